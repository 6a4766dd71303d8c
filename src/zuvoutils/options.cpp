// The only translation unit that includes the option-parser library.
#include "zuvoutils/options.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::utils {

// State behind an OptionParser. `owned` is set only for a top-level parser; a command's Impl
// leaves it null and points `app` at a sub-application of the parent. Members are destroyed in
// reverse order, so `commands` goes before the `owned` application those commands point into.
struct OptionParser::Impl {
  std::unique_ptr<CLI::App> owned;
  CLI::App* app;
  // Held by pointer, so the references that command() hands out stay valid when this vector grows.
  std::vector<std::unique_ptr<OptionParser>> commands;
  std::optional<std::string> fixedHelp;
  std::string program;
  // Applied to options and commands declared while it is set; empty leaves the library's own
  // grouping.
  std::string groupTitle;
  // Receives the free words; declared to the library only for the help.
  std::vector<std::string>* restTarget = nullptr;
  int helpExitCode = 0;
  std::vector<std::pair<std::string, std::string>> groupDescriptions;

  // The initialisers run in declaration order: `owned` copies `prog` and `app` reads `owned`
  // before `program` moves the string away.
  Impl(std::string prog, std::string description)
      : owned(std::make_unique<CLI::App>(std::move(description), prog)), app(owned.get()), program(std::move(prog)) {
    app->positionals_at_end(true);
    app->set_help_flag("-h,--help", "Show this help message and exit");
  }
  // A command's parser: the library's sub-application belongs to the parent.
  Impl(CLI::App* sub, std::string prog) : app(sub), program(std::move(prog)) {}

  CLI::Option* place(CLI::Option* opt) {
    if (!groupTitle.empty()) opt->group(groupTitle);
    return opt;
  }

  // A flag expects zero items and an undeclared name yields null, so both answer false.
  bool takesValue(const std::string& name) {
    const CLI::Option* opt = app->get_option_no_throw(name);
    return opt && opt->get_items_expected_max() > 0;
  }

  // Whether an option `name` of `app` or of one of its commands takes a value.
  static bool anyTakesValue(const CLI::App* app, const std::string& name) {
    const CLI::Option* opt = app->get_option_no_throw(name);
    if (opt && opt->get_items_expected_max() > 0) return true;
    // The filter that accepts everything lists all declared commands; without it the library lists
    // only those already met in a parse, and this runs before parsing.
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
      if (anyTakesValue(sub, name)) return true;
    return false;
  }

  // Index of the first free word: options (and their values) stand before
  // it, "--" ends them. Unknown option words count as options, so that the
  // library rejects them.
  std::size_t firstWord(const std::vector<std::string>& args) {
    // With "-l" taking a value, {"-l", "3", "foo"} moves from 0 past "-l" and its "3" to 2, the
    // index of "foo".
    std::size_t i = 0;
    while (i < args.size()) {
      const std::string& word = args[i];
      if (word == "--") return i + 1;
      // An empty word and a lone "-" count as free words.
      if (word.size() < 2 || word[0] != '-') return i;
      ++i;
      if (word[1] == '-') {
        // "--name=value" carries its value in itself; "--name value" uses up the next word too.
        if (word.find('=') == std::string::npos && takesValue(word)) ++i;
        continue;
      }
      // Letters are read until one takes a value. The rest of the word is that value, as in
      // "-fl3"; only when the letter stands last is the next word skipped.
      for (std::size_t j = 1; j < word.size(); ++j) {  // "-fa", "-l3", "-l 3"
        if (!takesValue(std::string{'-', word[j]})) continue;
        if (j + 1 == word.size()) ++i;
        break;
      }
    }
    // A value-taking option at the very end steps past the list: {"-l"} gives 2, cut back to 1, so
    // the library still sees the option and can report the lack of a value.
    return std::min(i, args.size());
  }

  // Prints the usage line cut from the library's generated help, then the message, and ends with
  // exit code 2 by throwing ExitRequest. Without a "Usage:" in the help that line is left empty.
  [[noreturn]] void reject(const std::string& message) {
    const std::string help = app->help();
    auto at = help.find("Usage:");
    std::string usage = at == std::string::npos ? std::string() : help.substr(at, help.find('\n', at) - at);
    std::fprintf(stderr, "%s\n%s: error: %s\n", usage.c_str(), program.c_str(), message.c_str());
    std::fflush(stderr);
    throw ExitRequest{2};
  }
};

OptionParser::OptionParser(std::string program, std::string description)
    : impl_(std::make_unique<Impl>(std::move(program), std::move(description))) {}

// Defined here because deleting the Impl needs its complete type.
OptionParser::~OptionParser() = default;

void OptionParser::group(std::string title) { impl_->groupTitle = std::move(title); }

// The library writes through `target` during parse(), so the variable must live until then. The
// same holds for the targets of the other declaring methods.
void OptionParser::flag(const std::string& names, bool* target, const std::string& help) {
  impl_->place(impl_->app->add_flag(names, *target, help));
}

// Adds to what `target` already holds: starting from 1, "-vvv" ends at 4.
void OptionParser::count(const std::string& names, int* target, const std::string& help) {
  impl_->place(impl_->app->add_flag_function(
      names, [target](std::int64_t n) { *target += static_cast<int>(n); }, help));
}

// `target` is assigned only when the option is given, so an absent option can be told from an
// empty value.
void OptionParser::option(const std::string& names, std::optional<std::string>* target, const std::string& help,
                          const std::string& valueName) {
  auto* opt = impl_->app->add_option_function<std::string>(
      names, [target](const std::string& v) { *target = v; }, help);
  if (!valueName.empty()) opt->type_name(valueName);
  impl_->place(opt);
}

void OptionParser::option(const std::string& names, std::optional<int>* target, const std::string& help, int min,
                          int max, const std::string& valueName) {
  auto* opt = impl_->app->add_option_function<int>(
      names, [target](int v) { *target = v; }, help);
  // A word that is no whole number is named as such, not as out of range.
  opt->check(CLI::Validator(
      [](std::string& v) {
        // The number is dropped; only whether the conversion succeeds matters. An empty string
        // returned from a validator means the value is accepted.
        int n = 0;
        return CLI::detail::lexical_cast(v, n) ? std::string() : "'" + v + "' is not a number";
      },
      ""));
  // Added second, so it runs after the number check. Both bounds are allowed values.
  opt->check(CLI::Range(min, max));
  if (!valueName.empty()) opt->type_name(valueName);
  impl_->place(opt);
}

void OptionParser::version(const std::string& names, const std::string& text, const std::string& help) {
  impl_->place(impl_->app->set_version_flag(names, text, help));
}

// The options must be declared before this call, since the lookup throws on an unknown name. An
// option is never paired with itself, which the library refuses.
void OptionParser::exclusive(const std::vector<std::string>& longNames) {
  std::vector<CLI::Option*> opts;
  for (const auto& name : longNames) opts.push_back(impl_->app->get_option(name));
  for (auto* a : opts)
    for (auto* b : opts)
      if (a != b) a->excludes(b);
}

void OptionParser::rest(const std::string& name, std::vector<std::string>* target, const std::string& help) {
  // The free words never pass through the library: its container handling
  // reads "[a,b]" as a bracketed list, splits it at its commas and drops
  // "[]", "{}" and empty words. The option is declared for the help only.
  impl_->app->add_option(name, help)->expected(0, CLI::detail::expected_max_vector_size);
  // Setting this makes parse() split off the free words itself.
  impl_->restTarget = target;
}

// Splits the arguments, gives the options to the library and turns its outcomes into output and
// ExitRequest. With rest() declared and "-l" taking a value, {"-l", "3", "--", "a"} gives `words`
// 3 and `options` 2: the library sees "-l" and "3", the rest target gets "a".
void OptionParser::parse(const std::vector<std::string>& args) {
  std::size_t words = impl_->restTarget ? impl_->firstWord(args) : args.size();
  std::size_t options = words > 0 && words <= args.size() && args[words - 1] == "--" ? words - 1 : words;
  // The library takes the arguments in reverse order. "--name=" is the
  // empty value: the library would take the next word instead, so it gets
  // the option and an empty word.
  std::vector<std::string> reversed;
  reversed.reserve(options + 1);
  bool optionsEnded = false;
  for (std::size_t i = 0; i < options; ++i) {
    const std::string& word = args[i];
    optionsEnded = optionsEnded || word == "--";
    // The first "=" must be the last character, so "--name=a=" passes unchanged, as do flags and
    // anything after "--". All commands are searched because the chosen one is not known yet.
    if (!optionsEnded && word.size() > 3 && word.starts_with("--") && word.find('=') == word.size() - 1 &&
        impl_->anyTakesValue(impl_->app, word.substr(0, word.size() - 1))) {
      reversed.push_back(word.substr(0, word.size() - 1));
      reversed.emplace_back();
    } else {
      reversed.push_back(word);
    }
  }
  std::reverse(reversed.begin(), reversed.end());
  // Help and version requests derive from ParseError in the library, so their handlers must stand
  // before the general one.
  try {
    impl_->app->parse(reversed);
    // Reached only after the library accepted the options; a help request or an error leaves the
    // target untouched.
    if (impl_->restTarget) impl_->restTarget->assign(args.begin() + static_cast<std::ptrdiff_t>(words), args.end());
  } catch (const CLI::CallForHelp&) {
    std::cout << help() << std::flush;
    throw ExitRequest{impl_->helpExitCode};
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n" << std::flush;
    throw ExitRequest{0};
  } catch (const CLI::ParseError& e) {
    impl_->reject(e.what());
  }
}

// A fixed text replaces everything. Otherwise each description is put right below its "title:"
// heading, and a title that does not appear in the help is skipped.
std::string OptionParser::help() const {
  if (impl_->fixedHelp) return *impl_->fixedHelp;
  std::string text = impl_->app->help();
  for (const auto& [title, description] : impl_->groupDescriptions) {
    const std::string heading = title + ":\n";
    auto at = text.find(heading);
    if (at == std::string::npos) continue;
    text.insert(at + heading.size(), "  " + description + "\n\n");
  }
  return text;
}

// Replaces the default "-h,--help"; the exit code is the one parse() throws after printing the
// help.
void OptionParser::helpFlag(const std::string& names, const std::string& help, int exitCode) {
  impl_->app->set_help_flag(names, help);
  impl_->helpExitCode = exitCode;
}

void OptionParser::groupDescription(const std::string& title, const std::string& description) {
  impl_->groupDescriptions.emplace_back(title, description);
}

// Call it after the option is declared, as it looks the option up and replaces its value name.
// With `allowed` {"a", "b"} and the alias "x" for "a", the help shows "{a,b,x}", "x" is stored as
// "a", and "c" is refused with "'c' not in {a,b,x}".
void OptionParser::choices(const std::string& longName, const std::vector<std::string>& allowed,
                           const std::vector<std::pair<std::string, std::string>>& aliases) {
  CLI::Option* opt = impl_->app->get_option(longName);
  std::vector<std::string> accepted = allowed;
  for (const auto& alias : aliases) accepted.push_back(alias.first);
  // The alias is mapped first; the check then sees the value stored.
  opt->transform([aliases](std::string value) {
    for (const auto& [from, to] : aliases)
      if (value == from) return to;
    return value;
  }, "", "");
  std::string shown = "{";
  for (std::size_t i = 0; i < accepted.size(); ++i) shown += (i ? "," : "") + accepted[i];
  shown += "}";
  // The refusal quotes the value (an empty one too) and lists what the help lists.
  opt->check(CLI::Validator(
      [allowed, shown](std::string& value) -> std::string {
        if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return {};
        return "'" + value + "' not in " + shown;
      },
      ""));
  opt->type_name(shown);
}

void OptionParser::positional(const std::string& name, std::optional<std::string>* target, const std::string& help) {
  // Options may stand before and after the positional word.
  impl_->app->positionals_at_end(false);
  // The empty type name keeps the library's type label out of the help.
  impl_->place(impl_->app->add_option_function<std::string>(
      name, [target](const std::string& v) { *target = v; }, help))->type_name("");
}

OptionParser::OptionParser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The returned parser belongs to this one and must not be used after it is gone. At most one
// command is accepted, and none is no error.
OptionParser& OptionParser::command(const std::string& name, const std::string& help) {
  CLI::App* sub = impl_->app->add_subcommand(name, help);
  if (!impl_->groupTitle.empty()) sub->group(impl_->groupTitle);
  impl_->app->require_subcommand(0, 1);
  impl_->commands.push_back(std::unique_ptr<OptionParser>(
      new OptionParser(std::make_unique<Impl>(sub, impl_->program + " " + name))));
  return *impl_->commands.back();
}

std::string OptionParser::chosenCommand() const {
  // Without a filter the library returns the commands met while parsing, so this is meaningful
  // only after parse(); with none chosen the result is empty.
  for (const CLI::App* sub : impl_->app->get_subcommands()) return sub->get_name();
  return {};
}

void OptionParser::repeated(const std::string& names, std::vector<std::string>* target, const std::string& help,
                            const std::string& valueName) {
  auto* opt = impl_->app->add_option_function<std::string>(
      names, [target](const std::string& v) { target->push_back(v); }, help);
  // Each occurrence takes exactly one word, and all occurrences are kept.
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->expected(1);
  // Runs the callback at each occurrence instead of once at the end, so given twice with "a" and
  // "b" it appends "a", then "b".
  opt->trigger_on_parse();
  if (!valueName.empty()) opt->type_name(valueName);
  impl_->place(opt);
}

// Three outcomes: absent leaves `target` unset, a bare option stores `whenLeftOut`, and a value is
// stored as given. An empty value, as from "--name=", counts as left out.
void OptionParser::optionalValue(const std::string& names, std::optional<std::string>* target,
                                 const std::string& help, const std::string& whenLeftOut,
                                 const std::string& valueName) {
  auto* opt = impl_->app->add_option_function<std::string>(
      names, [target, whenLeftOut](const std::string& v) { *target = v.empty() ? whenLeftOut : v; }, help);
  opt->expected(0, 1);
  if (!valueName.empty()) opt->type_name(valueName);
  impl_->place(opt);
}

// Unlike rest(), these words go through the library. A negative `max` means no upper limit.
void OptionParser::words(const std::string& name, std::vector<std::string>* target, const std::string& help,
                         int min, int max) {
  impl_->app->positionals_at_end(false);
  auto* opt = impl_->app->add_option(name, *target, help);
  opt->expected(min, max < 0 ? CLI::detail::expected_max_vector_size : max);
  // The expected count alone does not make the library complain when no word is given at all.
  if (min > 0) opt->required();
  impl_->place(opt);
}

// Changes only what help() returns; the usage line printed with errors still comes from the
// generated help.
void OptionParser::fixedHelp(std::string text) { impl_->fixedHelp = std::move(text); }

// Lets a caller refuse arguments after its own checks in the same form as a parse error; it does
// not return.
void OptionParser::error(const std::string& message) const { impl_->reject(message); }

}  // namespace zuvo::utils
