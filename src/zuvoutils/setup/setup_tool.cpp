/*
 * Sets the rights on the server's files when asked to, and answers the deprecated task options
 * with a warning. zuvosetupMain sets up default logging, calls zuvosetup_main and turns its
 * outcome into an exit code. zuvosetup_main has parseCommandLine split the process arguments with
 * getopt_long, answers help and version, insists on root, and only then acts on the remaining
 * options. The table in longOptions() is shared by the parser, the error texts and the warnings,
 * so a long option is declared there once.
 */
#include "zuvoutils/setup/setup_tool.hpp"

#include <getopt.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>

#include "zuvocommon/config/permissions.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/version.hpp"
#include "zuvoutils/version.hpp"

namespace zuvo::utils {

namespace {

namespace logging = common::logging;

const logging::Logger& logger() { return logging::get_logger("zuvo.general"); }

const std::string kPostStart =
    "The task is performed automatically at the start of zuvoconfd or by running 'zuvoconfd setup'.";

// Long options and what each deprecated one says before it ends the run
// (empty: not deprecated).
struct LongOption {
  // Points to a string literal, so the pointer can be copied into getopt's own table.
  const char* name;
  // Either no_argument or required_argument. rejectedLong treats whatever is not no_argument as
  // requiring a value.
  int hasArg;
  std::string warning;
};

// Built on the first call and kept until the process ends, so the pointers that rejectedLong and
// warningFor take into it stay valid.
const std::vector<LongOption>& longOptions() {
  static const std::vector<LongOption> table = {
      {"help", no_argument, ""},
      {"version", no_argument, ""},
      {"log-file", required_argument, ""},
      {"set-rights", no_argument, ""},
      {"init-current-config", no_argument,
       "init-current-config is deprecated. The task is performed automatically at the start of zuvoconfd."},
      {"register-depot", no_argument, "register-depot is deprecated. Use `zuvoconfd setup --register-depot` instead."},
      {"configure-mysql", no_argument,
       "configure-mysql is deprecated. Use `zuvoconfd setup --configure-mysql` instead."},
      {"update-mysql", no_argument,
       "update-mysql is deprecated. The task is performed automatically at the start of zuvoconfd or by running "
       "'zuvoconfd setup'"},
      {"file-to-mysql", no_argument, "file-to-mysql is deprecated. " + kPostStart},
      {"cleanup-backend", no_argument, "cleanup-backend is deprecated. " + kPostStart},
      {"update-from", required_argument, "update-from is deprecated."},
      {"auto-configure-samba", no_argument, "auto-configure-samba is deprecated. " + kPostStart},
      {"auto-configure-dhcpd", no_argument,
       "auto-configure-dhcp is deprecated. " + kPostStart +
           " Please make sure that '\"enabled\": True' is set in /etc/zuvo/backends/dhcpd.conf."},
      {"patch-sudoers-file", no_argument, "patch-sudoers-file is deprecated. " + kPostStart},
      {"ip-address", required_argument, ""},
      {"backend-config", required_argument, ""},
      {"edit-config-defaults", no_argument, ""},
      {"unattended", required_argument, ""},
      {"no-backup", no_argument, ""},
      {"no-restart", no_argument, ""},
  };
  return table;
}

// The options keep the order of the command line, repeated ones included. A long option stands
// here under its full name even when it was typed abbreviated.
struct Parsed {
  std::vector<std::pair<std::string, std::string>> options;  // "-h", "--set-rights", ... and the value
  std::vector<std::string> arguments;
};

// The long option a rejected "--word" meant, for the error text.
std::string rejectedLong(const std::string& word) {
  // The position of '=' counts from the start of the word, so 2 is taken off for the dashes: in
  // "--help=x" it is 6, which leaves the four letters "help".
  std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos : word.find('=') - 2);
  std::vector<const LongOption*> matches;
  for (const auto& o : longOptions()) {
    // A word that names an option exactly can have been rejected only for its argument: one given
    // where none is allowed, or one missing. The exact name is tested before the prefixes count.
    if (name == o.name) return o.hasArg == no_argument ? "option --" + name + " must not have an argument"
                                                       : "option --" + name + " requires argument";
    // Collects the options the word abbreviates. "--up" fits both update-mysql and update-from and
    // is reported as not unique; a single match is reported under its full name.
    if (std::string_view(o.name).starts_with(name)) matches.push_back(&o);
  }
  if (matches.size() > 1) return "option --" + name + " not a unique prefix";
  if (matches.size() == 1) {
    const std::string full = matches.front()->name;
    return matches.front()->hasArg == no_argument ? "option --" + full + " must not have an argument"
                                                  : "option --" + full + " requires argument";
  }
  return "option --" + name + " not recognized";
}

// Expects the program name as the first word, since getopt starts reading at the second.
Parsed parseCommandLine(const std::vector<std::string>& args) {
  // getopt takes writable char pointers, so the words are copied and `argv` points into the
  // copies. `words` must not change while those pointers are in use.
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // The closing null pointer ends the array as C expects; it is left out of the count passed to
  // getopt_long.
  argv.push_back(nullptr);
  std::vector<option> table;
  // Distinct values, so that a prefix of two options is ambiguous even
  // when both take the same kind of argument.
  int value = 1000;
  // The rows keep the order of longOptions(). With a null flag getopt_long returns the last field,
  // and values from 1000 up cannot be taken for a short option's character.
  for (const auto& o : longOptions()) table.push_back({o.name, o.hasArg, nullptr, value++});
  table.push_back({nullptr, 0, nullptr, 0});

  Parsed parsed;
  // Keeps getopt from printing messages of its own; the texts thrown below take their place.
  opterr = 0;
  optind = 0;  // full re-initialisation of the parser's state
  for (;;) {
    int index = -1;
    // The "+" stops parsing at the first word that is not an option, so "--set-rights /srv -l 5"
    // leaves the three arguments "/srv", "-l" and "5". The ":" after it makes a missing argument
    // come back as ':' and not as '?'.
    const int c = getopt_long(static_cast<int>(argv.size() - 1), argv.data(), "+:hVl:", table.data(), &index);
    if (c == -1) break;
    const std::string word = words[static_cast<std::size_t>(optind - 1)];
    if (c == '?' || c == ':') {
      if (word.starts_with("--")) throw RuntimeError(rejectedLong(word));
      const std::string opt(1, static_cast<char>(optopt));
      throw RuntimeError(c == ':' ? "option -" + opt + " requires argument" : "option -" + opt + " not recognized");
    }
    std::string value = optarg ? optarg : "";
    // getopt_long sets the index for long options only, so -1 marks a short one. Taking the name
    // from the table expands abbreviations: "--set-r" is stored as "--set-rights".
    if (index >= 0) {
      parsed.options.emplace_back(std::string("--") + table[static_cast<std::size_t>(index)].name, value);
    } else {
      parsed.options.emplace_back(std::string{'-', static_cast<char>(c)}, value);
    }
  }
  for (std::size_t i = static_cast<std::size_t>(optind); i < words.size(); ++i) parsed.arguments.push_back(words[i]);
  return parsed;
}

// Returns null for an option that is not deprecated. The comparison needs the full name, which
// parseCommandLine provides.
const std::string* warningFor(const std::string& option) {
  for (const auto& o : longOptions())
    if (option == std::string("--") + o.name && !o.warning.empty()) return &o.warning;
  return nullptr;
}

// Formats the words like a Python list, with a backslash before each quote and backslash: the
// words a and it's give ['a', 'it\'s'], and no words give [].
std::string pythonList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += "'";
    for (char c : words[i]) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    out += "'";
  }
  return out + "]";
}

int wholeNumber(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that does not fit, so "5x" is caught by the end test
  // and a number too large for int by the error code. A leading minus is accepted, a plus sign or
  // a blank is not.
  if (text.empty() || ec != std::errc() || ptr != end)
    throw ValueError("invalid log level '" + text + "': not a whole number");
  return value;
}

}  // namespace

void zuvosetupUsage() {
  // One branch is a temporary and the other an existing string, so the conditional yields a
  // temporary copy; binding it to the reference keeps it alive until the function ends.
  const std::string& argv0 = processArguments().empty() ? std::string("zuvo-setup") : processArguments().front();
  const std::string name = std::filesystem::path(argv0).filename().string();
  std::string text = "\nUsage: " + name + " [options]\n\nOptions:\n";
  text += "   -h, --help     show this help\n";
  text += "   -l             log-level 0..9\n";
  text += "   -V, --version  Show version info and exit.\n\n";
  text += "   --log-file <path>             path to log file\n";
  text += "   --set-rights [path]           set default rights on zuvo files (in [path] only)\n\n";
  std::fputs(text.c_str(), stdout);
  // Flushed at once because the error block on stderr may follow, and the usage text should come
  // out before it.
  std::fflush(stdout);
}

void zuvosetup_main() {
  const auto& all = processArguments();
  Parsed parsed;
  try {
    parsed = parseCommandLine(std::vector<std::string>(all.begin(), all.end()));
  } catch (const Exception&) {
    zuvosetupUsage();
    throw;
  }

  // Help and version are looked for among all options before anything else is acted on. They
  // therefore need no root, and "-l abc -h" shows the help without stumbling over the level.
  for (const auto& [option, value] : parsed.options) {
    if (option == "-h" || option == "--help") {
      zuvosetupUsage();
      return;
    }
    if (option == "-V" || option == "--version") {
      std::printf("%s [zuvo-common=%s]\n", ZUVO_UTILS_VERSION, common::ZUVO_COMMON_VERSION);
      std::fflush(stdout);
      return;
    }
  }

  if (::geteuid() != 0) throw RuntimeError("This script must be startet as root");

  bool setRights = false;
  // The options act in the order given, so a logging option applies to the warnings of those after
  // it. An option with neither a branch here nor a warning, such as "--no-backup", is accepted and
  // has no effect.
  for (const auto& [option, value] : parsed.options) {
    if (option == "--log-file") {
      logging::LoggingConfig config;
      config.log_file = value;
      // The file level is 7 whatever "-l" says, since "-l" sets only the level of stderr.
      config.file_level = 7;
      logging::logging_config(config);
    } else if (option == "-l") {
      logging::LoggingConfig config;
      config.stderr_level = wholeNumber(value);
      logging::logging_config(config);
    } else if (option == "--set-rights") {
      // Only noted here. The work waits until all options and arguments have been looked at.
      setRights = true;
    } else if (const std::string* warning = warningFor(option)) {
      // A deprecated option ends the run at once, so "--set-rights --register-depot" only warns
      // and sets no rights. The plain return makes the exit code 0.
      logger().warning(*warning);
      return;
    }
  }

  std::optional<std::string> path;
  if (!parsed.arguments.empty()) {
    logger().debug("Additional arguments are: " + pythonList(parsed.arguments));
    // One path is allowed, and only together with "--set-rights"; without that option even a
    // single argument is too many.
    if (setRights && parsed.arguments.size() == 1) {
      // A relative path is resolved against the working directory and its dots are removed on the
      // text alone, without following links. Under /home, "srv/../data/" becomes "/home/data/",
      // and the next line drops the last slash but leaves a plain "/" as it is.
      path = std::filesystem::absolute(parsed.arguments.front()).lexically_normal().string();
      if (path->size() > 1 && path->back() == '/') path->pop_back();
    } else {
      zuvosetupUsage();
      throw RuntimeError("Too many arguments");
    }
  }

  // Without a path the whole tree from "/" is named.
  if (setRights) common::config::set_rights(path.value_or("/"));
}

void zuvosetupMain() {
  {
    logging::LoggingConfig config;
    // These defaults are in place before the command line is read, so that its errors can be
    // logged; "-l" may change the level later.
    config.stderr_level = 5;
    config.stderr_format = std::string(logging::DEFAULT_COLORED_FORMAT);
    logging::logging_config(config);
  }
  try {
    zuvosetup_main();
  } catch (const ExitRequest&) {
    throw;
  } catch (const Exception& e) {
    // Errors of the project's own kind are shown by text(), others by what() in the next handler.
    // Both go to the log and, as a block, to stderr.
    logger().error(e.text(), e);
    std::fprintf(stderr, "\nERROR: %s\n\n", e.text().c_str());
    std::fflush(stderr);
    throw ExitRequest{1};
  } catch (const std::exception& e) {
    logger().error(e.what(), e);
    std::fprintf(stderr, "\nERROR: %s\n\n", e.what());
    std::fflush(stderr);
    throw ExitRequest{1};
  }
  // Each normal return of zuvosetup_main counts as success, including those after the help, the
  // version and a deprecation warning.
  throw ExitRequest{0};
}

}  // namespace zuvo::utils
