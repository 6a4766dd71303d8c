/*
 * Implements the commands of the admin tool: calling a service method, changing settings, showing
 * help, history and log, and running fixed tasks. Each command receives the words after its own
 * name; completion positions count from 1 for the first of them. A method call looks its name up
 * in the interface description, turns the words into values, calls the service through the shell
 * and renders the answer, either straight to a stream or as lines the shell holds. The same
 * description drives completion and the parameter names used for redaction. Wrong input is mostly
 * reported by throwing, with translated messages.
 */
#include "zuvoutils/admin/commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <fstream>

#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/i18n.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvoutils/admin/admin_service.hpp"
#include "zuvoutils/admin/rendering.hpp"
#include "zuvoutils/admin/shell.hpp"

namespace zuvo::utils {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Only the first "%s" is replaced, and the inserted value is not searched again, so a value that
// itself holds "%s" stays as typed. A message without the marker comes back unchanged.
std::string fill(std::string_view message, std::string_view value) {
  std::string out(message);
  auto at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::vector<std::string> startingWith(const std::vector<std::string>& names, std::string_view typed) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (n.starts_with(typed)) out.push_back(n);
  return out;
}

// Anything that is no text counts as empty, so an interface entry with a missing or odd member is
// read without an exception.
std::string textOf(const Value& v) { return v.isText() ? v.asText() : std::string(); }

// A value that is no list gives an empty result; elements that are no text are turned into their
// text form.
std::vector<std::string> textList(const Value& v) {
  std::vector<std::string> out;
  if (v.isList())
    for (const auto& e : v.asList()) out.push_back(e.str());
  return out;
}

}  // namespace

std::string tr(std::string_view message) { return common::i18n::translate(common::i18n::UTILS_DOMAIN, message); }

// ---------------------------------------------------------------- interface entries

const Map* findInterfaceEntry(const List& description, std::string_view name) {
  // The first entry with the name wins. The pointer leads into `description`, so it holds only as
  // long as that list lives unchanged.
  for (const Value& e : description)
    if (e.isMap() && textOf(e.asMap().get("name", Value())) == name) return &e.asMap();
  return nullptr;
}

std::vector<std::string> entryParams(const Map& entry) { return textList(entry.get("params", Value())); }

// ---------------------------------------------------------------- Command

std::vector<std::string> Command::completion(const std::vector<std::string>&, int) { return {}; }

void Command::help(Shell& shell) { shell.appendLine(""); }

void Command::execute(Shell&, const std::vector<std::string>&) { throw RuntimeError(tr("Nothing to do.")); }

// One empty name per word: the result has to match `params` in length, and an empty name means
// that nothing is known about the word.
std::vector<std::string> Command::parameterNames(const std::vector<std::string>& params) const {
  return std::vector<std::string>(params.size());
}

// ---------------------------------------------------------------- method

CommandMethod::CommandMethod(const List& interface) : Command("method"), interface_(interface) {}

std::string CommandMethod::getDescription() const { return tr("Execute a config-interface-method"); }

void CommandMethod::help(Shell& shell) {
  shell.appendLine(tr("Methods are:"), {}, false);
  for (const Value& e : interface_)
    if (e.isMap()) shell.appendLine(textOf(e.asMap().get("name", Value())), {}, false);
  shell.display();
}

// Position 1 completes the method name, with the pseudo-method "list" offered first. Later
// positions give the parameter's name as a hint, not a value.
std::vector<std::string> CommandMethod::completion(const std::vector<std::string>& params, int position) {
  const std::string typed = params.empty() ? std::string() : params[0];
  if (position <= 1) {
    std::vector<std::string> out;
    if (std::string_view("list").starts_with(typed)) out.emplace_back("list");
    for (const Value& e : interface_) {
      if (!e.isMap()) continue;
      std::string name = textOf(e.asMap().get("name", Value()));
      if (name.starts_with(typed)) out.push_back(name);
    }
    return out;
  }
  const Map* entry = findInterfaceEntry(interface_, typed);
  if (!entry) return {};
  auto names = entryParams(*entry);
  // Position 2 is the first word after the method name and so belongs to parameter 0.
  auto index = static_cast<std::size_t>(position - 2);
  // `params` counts the method name too, hence the minus one. Once more words are typed than the
  // method has parameters, nothing is offered.
  if (names.size() >= params.size() - 1 && index < names.size()) return {names[index]};
  return {};
}

// The result runs parallel to `params`, with an empty name for the method itself at index 0. With
// args self, type, id and varargs "more", four words after the method are named type, id, more,
// more. For an unknown method all names stay empty.
std::vector<std::string> CommandMethod::parameterNames(const std::vector<std::string>& params) const {
  std::vector<std::string> names(params.size());
  if (params.empty()) return names;
  const Map* entry = findInterfaceEntry(interface_, params[0]);
  if (!entry) return names;
  auto args = textList(entry->get("args", Value()));
  if (!args.empty()) args.erase(args.begin());  // the instance's own name
  const std::string varargs = textOf(entry->get("varargs", Value()));
  for (std::size_t i = 1; i < params.size(); ++i) names[i] = i - 1 < args.size() ? args[i - 1] : varargs;
  return names;
}

// Builds the text for log and info line, so secrets must be gone before anything is joined: an
// argument with a secret name is replaced whole, any other goes through redactValue. `argNames`
// may be shorter than `args`; the surplus counts as unnamed.
std::string callSummary(const List& args, const std::vector<std::string>& argNames, const Map& kwargs) {
  std::string summary;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) summary += ", ";
    const std::string name = i < argNames.size() ? argNames[i] : std::string();
    summary += !name.empty() && isSecretName(name) ? std::string("***redacted***") : redactValue(args[i]).str();
  }
  if (!kwargs.empty()) {
    if (!summary.empty()) summary += ", ";
    summary += redactValue(Value(kwargs)).str();
  }
  // Cuts by code points, not bytes, so a character of several bytes is never split; the text ends
  // up with at most 203 characters.
  if (toCodePoints(summary).size() > 200) summary = toUtf8(toCodePoints(summary).substr(0, 200)) + "...";
  return summary;
}

// Runs one call from words to output. An unknown method or unusable keyword arguments end it
// before the service is asked.
void CommandMethod::execute(Shell& shell, const std::vector<std::string>& params) {
  if (params.empty()) {
    shell.appendLine(tr("No method defined"));
    return;
  }
  // Handled ahead of the lookup, so "list" is never passed to the service as a method name.
  if (params[0] == "list") {
    for (const Value& e : interface_) {
      if (!e.isMap()) continue;
      auto names = entryParams(e.asMap());
      std::string line = textOf(e.asMap().get("name", Value())) + "(";
      for (std::size_t i = 0; i < names.size(); ++i) line += (i ? ", '" : "'") + names[i] + "'";
      // A single parameter gets a trailing comma, as a one-element tuple is written: name('id',)
      // beside name('a', 'b') and name().
      if (names.size() == 1) line += ",";
      shell.appendLine(line + ")", {}, false);
    }
    shell.display();
    return;
  }
  const std::string& name = params[0];
  const Map* entry = findInterfaceEntry(interface_, name);
  if (!entry) throw ZuvoRpcError(fill(tr("Method '%s' is not valid"), name));

  std::vector<std::string> words(params.begin() + 1, params.end());
  Map kwargs;
  const auto args = textList(entry->get("args", Value()));
  // `args` still includes the instance's own name, so its size is one more than the words needed
  // for the named parameters. With args self, id the words x {"a":1} are 2 >= 2 and the last one
  // becomes the keyword arguments; x alone stays positional.
  if (!textOf(entry->get("keywords", Value())).empty() && words.size() >= args.size()) {
    Value kw = json_decode(words.back());
    words.pop_back();
    // Unlike positional words, this one has no fallback to plain text: a decoded value that is no
    // object ends the command.
    if (!kw.isMap()) throw ValueError("kwargs param is not a dict: " + kw.str());
    for (auto& [key, v] : kw.asMap()) kwargs.append(key, common::deserialize(std::move(v)));
  }
  // Taken from the full `params`, so names[0] stands for the method and names[i + 1] belongs to
  // words[i], even after the keyword word was removed.
  const auto names = parameterNames(params);
  List positional;
  for (std::size_t i = 0; i < words.size(); ++i) {
    try {
      // Each word is tried as JSON first: 5 becomes a number, "5" in double quotes a text, and
      // abc, being no JSON, is passed as the text it is. This is why the parser keeps double
      // quotes.
      positional.push_back(common::from_json(words[i]));
    } catch (const Exception& e) {
      logger().debug(fmt::format("Not a json string '{}': {}", redactWord(words[i], names[i + 1]), e.text()));
      positional.emplace_back(words[i]);
    }
  }

  // Made once, already redacted, and reused for each message about this call, so the raw arguments
  // do not get into them.
  const std::string summary = callSummary(positional, std::vector<std::string>(names.begin() + 1, names.end()), kwargs);
  const bool deprecated = entry->get("deprecated", Value(false)).truthy();
  const std::string deprecation = fmt::format("Method '{}' is deprecated and will be removed in future versions", name);
  if (deprecated) logger().warning(deprecation);
  const std::string executing = fmt::format("Executing:  {}({})", name, summary);
  logger().info(executing);
  shell.setInfoline(executing);

  // A steady clock keeps the duration right when the system time is changed during the call. If
  // the call throws, no duration is reported.
  const auto start = std::chrono::steady_clock::now();
  Value result = shell.service()->callMethod(name, positional, kwargs);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string tookText = fmt::format("Took {:0.3f} seconds to process: {}({})", took, name, summary);
  logger().debug(tookText);
  shell.setInfoline(tookText);
  // Set again after the timing, so that the deprecation is the last info line of the call.
  if (deprecated) shell.setInfoline(deprecation);

  const bool printedAsJson = shell.outputFormat() == "JSON" || shell.outputFormat() == "RAW";
  // The one-shot run writes its output as it is rendered, into a pending
  // shell command too; the shell holds it as lines.
  std::FILE* const stream = shell.streamOutput();
  const bool piped = !shell.pendingShellCommand().empty();
  // A list written as it is rendered is not turned into hash forms first:
  // the writer takes each object's hash form as it reaches it, so a large
  // answer is not held twice.
  const bool writtenAsItIs = stream && result.isList();
  if (!writtenAsItIs) result = legacy::serialize(result);
  if (logger().isEnabledFor(common::logging::TRACE))
    logger().trace("Serialized result: '" +
                   redactValue(writtenAsItIs ? legacy::serialize(result) : result).str() + "'");
  // Cleared for each call, also one without a result, so that an error from an earlier command
  // does not stick.
  shell.setResultError(std::nullopt);
  // An object is no list, so it has been serialized above and its members can be searched
  // directly. An "error" member counts only when truthy: a null there is a normal answer.
  if (printedAsJson && !piped && result.isMap()) {
    const Value* error = result.asMap().find("error");
    if (error && error->truthy()) shell.setResultError(*error);
  } else if (shell.streamOutput() && logger().isEnabledFor(common::logging::TRACE)) {
    // The one-shot run searches only a JSON object for an error.
    const std::string why = piped ? "the output went through a shell command"
                            : !printedAsJson ? fmt::format("the {} output is no JSON", shell.outputFormat())
                                             : fmt::format("the result is {}, no JSON object", result.kindName());
    logger().trace(fmt::format("Conversion to dict failed: {}", why));
  }
  // Nothing is printed for an empty answer, and a pending shell command is not started either.
  if (result.isNone()) return;

  // One-shot output is written as it is rendered, not held as lines.
  if (stream) {
    // Goes first because it shares the stream with the rendering: the order of the calls is the
    // order of the output.
    shell.writeOutputLines(stream);
    if (piped)
      streamThroughCommand(
          shell.pendingShellCommand(), [&](std::FILE* in) { writeRendering(in, result, shell.outputFormat(), RenderedLines::raw); }, stream,
          outputEncoding(), inputEncoding(), shell.ending);
    else
      writeRendering(stream, result, shell.outputFormat());
    // Moves the result away, so it has to stay behind the rendering, which still reads it by
    // reference.
    keepUntilExit(std::move(result));
    return;
  }
  // Without a stream the whole rendering is held as lines, also on its way through a shell
  // command.
  std::vector<std::string> lines = renderResult(result, shell.outputFormat());
  if (piped)
    lines = pipeThroughCommand(shell.pendingShellCommand(), lines, outputEncoding(), inputEncoding());
  for (const auto& line : lines) shell.appendLine(line, COLOR_GREEN, false);
  shell.display();
}

// ---------------------------------------------------------------- set

std::string CommandSet::getDescription() const { return tr("Settings"); }

// The second position depends on the option typed before it; "<filename>" is a hint for the user,
// not a usable value.
std::vector<std::string> CommandSet::completion(const std::vector<std::string>& params, int position) {
  if (position <= 1) return startingWith({"color", "log-file", "log-level"}, params.empty() ? "" : params[0]);
  if (position == 2 && !params.empty()) {
    if (params[0] == "color") return {"on", "off"};
    if (params[0] == "log-file") return {"<filename>", "off"};
    if (params[0] == "log-level") return {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  }
  return {};
}

// The option is checked before the value, so a misspelt option is reported as such even when the
// value is missing too. Further words are ignored.
void CommandSet::execute(Shell& shell, const std::vector<std::string>& params) {
  if (params.empty()) throw RuntimeError(tr("Missing option"));
  const std::string& option = params[0];
  if (option != "color" && option != "log-file" && option != "log-level")
    throw RuntimeError(fill(tr("Unknown option: %s"), option));
  if (params.size() < 2) throw RuntimeError(tr("Missing value"));
  const std::string& value = params[1];
  // May be null. Colour works without it, "log-file" then changes nothing, and "log-level" reports
  // that no log file is set.
  AdminState* state = shell.state();
  if (option == "color") {
    if (value != "on" && value != "off") throw RuntimeError(fill(tr("Bad value: %s"), value));
    shell.setColor(value == "on");
  } else if (option == "log-file") {
    if (value == "off") {
      // Only the level drops to 0; `logFile` stays set, so the log can still be shown and a later
      // "log-level" is accepted.
      if (state && state->setFileLogLevel) state->setFileLogLevel(0);
    } else if (state) {
      state->logFile = value;
      if (state->startLogFile) state->startLogFile(value, 7);
    }
  } else {
    // Checked before the number is read, since a level has no use without a file.
    if (!state || !state->logFile) throw RuntimeError(tr("No log-file set!"));
    const auto level = common::forceInt(Value(value));
    if (state->setFileLogLevel) state->setFileLogLevel(static_cast<int>(level));
  }
}

// ---------------------------------------------------------------- help, quit, exit

std::string CommandHelp::getDescription() const { return tr("Show this text"); }

// The name and its colon are padded to 20 columns: "method:" takes 7 and gets 13 blanks, so the
// descriptions line up.
void CommandHelp::execute(Shell& shell, const std::vector<std::string>&) {
  shell.appendLine(tr("Commands are:"), {}, false);
  for (const auto& command : shell.commands())
    shell.appendLine(fmt::format("\t{:<20}{}", command->getName() + ":", command->getDescription()), {}, false);
  shell.display();
}

std::string CommandQuit::getDescription() const { return tr("Exit zuvo-admin"); }

void CommandQuit::execute(Shell& shell, const std::vector<std::string>&) { shell.exit(); }

// ---------------------------------------------------------------- history, log

std::string CommandHistory::getDescription() const { return tr("show / clear command history"); }

std::vector<std::string> CommandHistory::completion(const std::vector<std::string>& params, int position) {
  if (position > 1) return {};
  return startingWith({"clear", "show"}, params.empty() ? "" : params[0]);
}

// Without a parameter the history is shown.
void CommandHistory::execute(Shell& shell, const std::vector<std::string>& params) {
  const std::string what = params.empty() ? "show" : params[0];
  if (what == "show") {
    for (const auto& entry : shell.history()) shell.appendLine(entry, {}, false);
    shell.display();
  } else if (what == "clear") {
    shell.history().clear();
    // Has to go with the clearing: an older position would refer to an entry that no longer
    // exists.
    shell.historyPosition() = -1;
  } else {
    throw RuntimeError(fill(tr("Unknown command: %s"), what));
  }
}

std::string CommandLog::getDescription() const { return tr("show log"); }

std::vector<std::string> CommandLog::completion(const std::vector<std::string>& params, int position) {
  if (position > 1) return {};
  return startingWith({"show"}, params.empty() ? "" : params[0]);
}

// Shows the file as it is on disk at this moment, read through a stream of its own and held
// completely as lines.
void CommandLog::execute(Shell& shell, const std::vector<std::string>& params) {
  const std::string what = params.empty() ? "show" : params[0];
  if (what != "show") throw RuntimeError(fill(tr("Unknown command: %s"), what));
  if (!shell.state() || !shell.state()->logFile) throw RuntimeError(tr("File logging is not activated"));
  std::ifstream in(*shell.state()->logFile);
  // `errno` is read right after the failed opening, before another call can change it.
  if (!in) OSError::raiseFromErrno(errno, *shell.state()->logFile);
  for (std::string line; std::getline(in, line);) shell.appendLine(line, {}, false);
  shell.display();
}

// ---------------------------------------------------------------- task

namespace {

// One task the tool knows. `params` serves completion, naming and the checks for missing words
// alike. `listsClients` marks tasks that are passed on to a service method of the same name and
// print the list it returns.
struct TaskRow {
  std::string_view name;
  std::vector<std::string> params;
  bool listsClients;
};

// Built on first use and kept for the whole run, so pointers to rows stay valid. Every row needs
// at least one parameter, because parameterNames() takes the last one for surplus words.
const std::vector<TaskRow>& tasks() {
  static const std::vector<TaskRow> rows = {
      {"setupWhereInstalled", {"productId"}, true},
      {"setupWhereNotInstalled", {"productId"}, true},
      {"updateWhereInstalled", {"productId"}, true},
      {"uninstallWhereInstalled", {"productId"}, true},
      {"setActionRequestWhereOutdated", {"actionRequest", "productId"}, true},
      {"setActionRequestWhereOutdatedWithDependencies", {"actionRequest", "productId"}, true},
      {"setActionRequestWithDependencies", {"actionRequest", "productId", "clientId"}, false},
      {"decodeFennickPassword", {"encodedPassword", "zuvoHostKey"}, false},
      {"setFennickPassword", {"*password"}, false},
      {"activateTOTP", {"userId"}, false},
  };
  return rows;
}

const TaskRow* findTask(std::string_view name) {
  for (const auto& row : tasks())
    if (row.name == name) return &row;
  return nullptr;
}

// Everything but the two named parameters falls to the client message, so a new checked parameter
// needs its own line here.
std::string missingMessage(std::string_view param) {
  if (param == "productId") return tr("Missing product-id");
  if (param == "actionRequest") return tr("Missing action request");
  return tr("Missing client-id");
}

}  // namespace

std::string CommandTask::getDescription() const { return tr("execute a task"); }

void CommandTask::help(Shell& shell) { shell.appendLine(""); }

// As with methods, position 2 means parameter 0: for setActionRequestWhereOutdated position 3
// gives "productId".
std::vector<std::string> CommandTask::completion(const std::vector<std::string>& params, int position) {
  if (position <= 1) {
    std::vector<std::string> names;
    for (const auto& row : tasks()) names.emplace_back(row.name);
    return startingWith(names, params.empty() ? "" : params[0]);
  }
  const TaskRow* row = params.empty() ? nullptr : findTask(params[0]);
  auto index = static_cast<std::size_t>(position - 2);
  if (row && index < row->params.size()) return {row->params[index]};
  return {};
}

// Words beyond the last parameter take its name, so both words after setFennickPassword are called
// "*password". An unknown task leaves all names empty.
std::vector<std::string> CommandTask::parameterNames(const std::vector<std::string>& params) const {
  std::vector<std::string> names(params.size());
  const TaskRow* row = params.empty() ? nullptr : findTask(params[0]);
  for (std::size_t i = 1; row && i < params.size(); ++i)
    names[i] = i - 1 < row->params.size() ? row->params[i - 1] : row->params.back();
  return names;
}

// No task name means nothing to do and is no error; an unknown one is.
void CommandTask::execute(Shell& shell, const std::vector<std::string>& params) {
  if (params.empty()) return;
  const TaskRow* row = findTask(params[0]);
  if (!row) throw RuntimeError(fill(tr("Unknown task: %s"), params[0]));
  const std::string& task = params[0];
  const std::vector<std::string> args(params.begin() + 1, params.end());

  if (row->listsClients) {
    // Reports the first parameter without a word. It must run before the call is built, which
    // reads args[i] unchecked.
    for (std::size_t i = 0; i < row->params.size(); ++i)
      if (i >= args.size()) throw RuntimeError(missingMessage(row->params[i]));
    logger().warning(fmt::format("The task '{}' is obsolete. Please use 'method {}' instead.", task, task));
    List call;
    for (std::size_t i = 0; i < row->params.size(); ++i) call.emplace_back(args[i]);
    Value clients = shell.service()->jsonrpc(task, call);
    if (clients.isList())
      for (const auto& id : clients.asList()) shell.appendLine(id.str());
    return;
  }
  if (task == "setActionRequestWithDependencies") {
    for (std::size_t i = 0; i < row->params.size(); ++i)
      if (i >= args.size()) throw RuntimeError(missingMessage(row->params[i]));
    // The words come as action request, product, client, but the service takes product, client,
    // action request: setup editor pc1 is sent as editor, pc1, setup. An empty word, typed as '',
    // makes the command end without a call.
    if (!args[0].empty() && !args[1].empty() && !args[2].empty())
      shell.service()->jsonrpc("setProductActionRequestWithDependencies", List{args[1], args[2], args[0]});
    return;
  }
  if (task == "decodeFennickPassword") {
    if (args.size() < 2) throw RuntimeError(tr("Missing argument"));
    // Done locally, without the service. The user types the password before the key, while the
    // function takes the key first.
    shell.appendLine(legacy::blowfishDecrypt(args[1], args[0]));
    return;
  }
  // The task remains in the table and is still completed, but running it only points to the other
  // command, whatever words follow.
  if (task == "setFennickPassword")
    throw RuntimeError(tr("Please run the command 'zuvoconfd setup --set-depot-user-password' instead"));
  // activateTOTP
  if (args.empty()) throw RuntimeError(tr("Missing argument"));
  Map kwargs{{"userId", args[0]}, {"type", "totp"}, {"returnType", "qrcode"}};
  Value qr = shell.service()->callMethod("user_updateMultiFactorAuth", {}, kwargs);
  // The code arrives as one text with line feeds; it is split so that each row becomes an output
  // line of its own.
  for (const auto& line : common::text_parts::split(qr.str(), '\n')) shell.appendLine(line);
}

}  // namespace zuvo::utils
