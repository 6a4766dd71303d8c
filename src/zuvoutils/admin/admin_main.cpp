// The admin tool's run: options, logging, per-user files, credentials, the
// connection, the one-shot and the interactive mode, exit codes and signals.
// One file because every step reads and writes the same run state.
#include "zuvoutils/admin/admin_main.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "zuvo_legacy/Util/zuvorc.hpp"
#include "zuvocommon/client/service_client_factory.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvoutils/admin/commands.hpp"
#include "zuvoutils/admin/rendering.hpp"
#include "zuvoutils/admin/service_connection.hpp"
#include "zuvoutils/admin/shell.hpp"
#include "zuvoutils/admin/terminal_screen.hpp"
#include "zuvoutils/admin/user_input.hpp"
#include "zuvoutils/options.hpp"
#include "zuvoutils/tool_error.hpp"
#include "zuvoutils/version.hpp"

namespace zuvo::utils {

namespace {

namespace logging = common::logging;

const logging::Logger& logger() { return logging::get_logger("zuvo.general"); }

// Process-wide state of the run.
std::atomic<int> g_pendingInterrupt{0};
// Both flags hold the number of the last noted signal, or 0 for none. The handler only stores into
// them; checkSignals takes the number out again, so a noted signal is acted on once.
std::atomic<int> g_pendingQuit{0};
// Not owned. Null until a shell is ready, and that is how checkSignals and the connection's
// interrupt check tell whether an interrupt ends the tool or goes to the shell.
Shell* g_currentShell = nullptr;
// Kept outside Options because adminMain needs it after shell_main has returned or thrown and its
// options are gone.
bool g_exitZero = false;

// The optional members tell an option that was not given from one given as empty. For the address,
// an empty option therefore skips the rc file and goes straight to the main configuration file.
struct Options {
  bool interactive = false, colorize = false, exitZero = false, direct = false, noDepot = false;
  bool noCheckCertificate = false, simple = false, shell = false, raw = false;
  std::optional<int> logLevel;
  std::optional<std::string> logFile, address, username, password, zuvorc;
  std::vector<std::string> command;
};

Options parseOptions(const std::vector<std::string>& args) {
  Options o;
  OptionParser parser("zuvo-admin", std::string("zuvo-admin ") + ZUVO_UTILS_VERSION);
  parser.version("-V,--version", std::string(ZUVO_UTILS_VERSION) + " [zuvo-legacy=" + ZUVO_LEGACY_VERSION + "]",
                 "Show version and exit");
  parser.option("-l,--log-level", &o.logLevel, "Set log level (0 to 9)", 0, 9, "LOG_LEVEL");
  parser.option("--log-file", &o.logFile, "Path to log file", "FILE");
  parser.option("-a,--address", &o.address, "URL of the zuvo service", "ADDRESS");
  parser.flag("--no-check-certificate", &o.noCheckCertificate, "Ignore certificate checks when connecting to server.");
  parser.option("-u,--username", &o.username, "Username (default: host_id or current user)", "USERNAME");
  parser.option("-p,--password", &o.password, "Password (default: host_key or prompt for password)", "PASSWORD");
  parser.option("--zuvorc", &o.zuvorc,
                "Path to the zuvorc file to use (default: ~/.zuvo-user/zuvorc)"
                "An zuvorc file contains login credentials to the web API.",
                "ZUVORC");
  parser.flag("-d,--direct", &o.direct, "Do not use zuvoconfd - DEPRECATED will be ignored");
  parser.flag("--no-depot", &o.noDepot, "Do not use depotserver backend - DEPRECATED will be ignored");
  parser.flag("-i,--interactive", &o.interactive, "Start in interactive mode");
  parser.flag("--exit-zero", &o.exitZero, "Always exit with exit code 0.");
  parser.flag("-c,--colorize", &o.colorize, "Colorize output");
  parser.group("Output");
  parser.flag("-S,--simple-output", &o.simple, "Simple output (only for scalars, lists)");
  parser.flag("-s,--shell-output", &o.shell, "Shell output");
  parser.flag("-r,--raw-output", &o.raw, "Raw output");
  parser.exclusive({"--simple-output", "--shell-output", "--raw-output"});
  parser.group("");
  parser.rest("command", &o.command, "Command to execute.");
  // The first argument is the program name and is skipped; an empty list is passed on as empty
  // instead of stepping past its end.
  parser.parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  return o;
}

// Acts on noted signals: the quit signal (and an interrupt before the shell
// exists) ends the tool with 0; an interrupt clears the shell's line.
void checkSignals() {
  // Quit is looked at first, so it wins when both kinds are pending. exchange reads and clears in
  // one step, so a signal that arrives between the two cannot be lost.
  if (int sig = g_pendingQuit.exchange(0)) {
    logger().info("Received signal " + std::to_string(sig));
    throw ExitRequest{0};
  }
  if (int sig = g_pendingInterrupt.exchange(0)) {
    logger().info("Received signal " + std::to_string(sig));
    if (!g_currentShell) throw ExitRequest{0};
    g_currentShell->sigint();
  }
}

// Publishes the shell for the length of a scope. Declare it after the shell: it is then destroyed
// first, also when an exception unwinds, and the global pointer never refers to a dead shell.
struct CurrentShell {
  explicit CurrentShell(Shell& shell) { g_currentShell = &shell; }
  ~CurrentShell() { g_currentShell = nullptr; }
};

// The main configuration file as the run reads it. The admin tool is one of
// the tools that create and convert the file, so it is read (and converted)
// once at the start whatever the command line gives. An error reading it is
// kept: a value that must come from the file raises it, naming the file;
// the run goes on without it when the command line or the rc file gives
// everything.
class MainConfig {
 public:
  MainConfig() {
    try {
      // The value is not used; the call is made for the error it may raise, which is stored so
      // that value can raise it later.
      common::config::ZuvoConfig::instance(true).get("host");
    } catch (const Exception& e) {
      error_ = std::current_exception();
      logger().debug("Cannot use the main configuration file: " + e.text());
    }
  }
  bool usable() const { return !error_; }
  /// A value, "" when the file has none; the file's error when it cannot be read.
  std::string value(std::string_view section, std::string_view key) const {
    if (error_) std::rethrow_exception(error_);
    Value v = common::config::ZuvoConfig::instance(true).get(section, key);
    return v.isNone() ? std::string() : v.str();
  }

 private:
  std::exception_ptr error_;
};

// A missing key and a None value both give "", so callers need only test for empty before they try
// the next source.
std::string rcText(const Map& rc, std::string_view key) {
  const Value* v = rc.find(key);
  return !v || v->isNone() ? std::string() : v->str();
}

const char* const kLogo[24] = {
    "                    .:=+*#%%%%#*+=:.",
    "                .-*%@@@@@@@@@@@@@@@@%*-.",
    "             .=#@@@@@@@@@@@@@@@@@@@@@@@@#=.",
    "           .*@@@@@@%*=-:..    ..:-=*%@@@@@@*.",
    "          =@@@@@#=.                  .=#@@@@@=",
    "        .#@@@@*:    ::::::::::::::::    :*@@@@#.",
    "       .%@@@%-      @@@@@@@@@@@@@@@@      -%@@@%.",
    "       %@@@#        ::::::::::::%@@@*       #@@@%",
    "      +@@@%                   .#@@@#.        %@@@+",
    "      %@@@:                  =@@@%-          :@@@%",
    "     .@@@%                 .#@@@*.            %@@@.",
    "     .@@@%                =@@@%-              %@@@.",
    "     .@@@%              .*@@@#.               %@@@.",
    "      %@@@:            -%@@@+                :@@@%",
    "      +@@@%          .*@@@%:                 %@@@+",
    "       %@@@#        -%@@@*::::::::::        #@@@%",
    "       .%@@@%-      @@@@@@@@@@@@@@@@      -%@@@%.",
    "        .#@@@@*:    ::::::::::::::::    :*@@@@#.",
    "          =@@@@@#=.                  .=#@@@@@=",
    "           .*@@@@@@%*=-:..    ..:-=*%@@@@@@*.",
    "             .=#@@@@@@@@@@@@@@@@@@@@@@@@#=.",
    "                .-*%@@@@@@@@@@@@@@@@%*-.",
    "                    .:=+*#%%%%#*+=:.",
    "                          z u v o",
};

// The parameter names of command words, for redacting the arg lines.
std::vector<std::string> wordNames(const List& interface, const std::vector<std::string>& words) {
  // Has one entry per word, so the caller can index both lists alike; words without a known
  // parameter name keep "".
  std::vector<std::string> names(words.size());
  if (words.size() < 2) return names;
  std::vector<std::string> params(words.begin() + 1, words.end());
  std::vector<std::string> found;
  if (words[0] == "method") found = CommandMethod(interface).parameterNames(params);
  if (words[0] == "task") found = CommandTask().parameterNames(params);
  // Shifted by one because params leaves out the command word: for "method", "m", "x" the name
  // found at index 1 belongs to "x" at index 2.
  for (std::size_t i = 0; i < found.size(); ++i) names[i + 1] = found[i];
  return names;
}

void bindCatalog() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The locale directory is looked for beside the running executable, or below the working
  // directory when the link cannot be read. The error_code forms keep a failure here from
  // throwing.
  const std::string dir = (ec ? std::filesystem::path(".") : exe.parent_path()).string() + "/zuvo-utils_data/locale";
  if (!std::filesystem::is_directory(dir, ec))
    logger().debug("Failed to load locale from " + dir + ": No such file or directory");
}

}  // namespace

void appendWelcome(Shell& shell) {
  for (const char* line : kLogo) shell.appendLine(line, COLOR_MAGENTA, false);
  shell.appendLine("", COLOR_MAGENTA, false);
  shell.appendLine(std::string("      zuvo-admin ") + ZUVO_UTILS_VERSION, COLOR_MAGENTA, false);
  shell.appendLine("", COLOR_MAGENTA, false);
  shell.appendLine(tr("Welcome to the interactive mode of zuvo-admin."), COLOR_NORMAL, false);
  shell.appendLine(tr("You can use syntax completion via [TAB]."), COLOR_NORMAL, false);
  shell.appendLine(tr("To exit zuvo-admin please type 'exit'."), COLOR_NORMAL, false);
  shell.appendLine("", COLOR_NORMAL, false);
}

// Runs in signal context, where logging, allocating or throwing is not allowed, so it just notes
// the number. The real work happens when the main flow next calls checkSignals.
void signalHandler(int signum) {
  if (signum == SIGQUIT) {
    g_pendingQuit.store(signum);
  } else if (signum == SIGTERM || signum == SIGHUP) {
    // Termination and a closed terminal end the tool as interrupted, also
    // a call in flight.
    noteInterrupt(signum);
    g_pendingQuit.store(signum);
  } else {
    g_pendingInterrupt.store(signum);
  }
}

// Starts a fresh log: the old content is cut, the start line is written, and only then is logging
// pointed at the path. With logging switched over first, the truncation could remove records
// already written. Called for --log-file and, through AdminState, while a shell runs.
void startLogFile(const std::string& path, int level) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) OSError::raiseFromErrno(errno, path);
  char stamp[128];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%a, %d %b %Y %H:%M:%S", &local);
  const std::string header = std::string("Starting log at: ") + stamp;
  bool ok = ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size());
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (!ok) OSError::raiseFromErrno(err, path);
  logging::LoggingConfig config;
  config.log_file = path;
  config.file_level = level;
  config.file_format = std::string(logging::DEFAULT_FORMAT);
  logging::logging_config(config);
}

// Gathers address, user and password, connects, then runs either the interactive shell or the
// given commands. Problems leave as exceptions, which adminMain turns into the exit code.
// checkSignals is called between the stages because the handler itself does not end the run;
// before a shell exists, a pending signal ends it there with code 0.
void shell_main() {
  ::umask(077);
  const Options options = parseOptions(processArguments());
  // Stored straight after parsing, so that it also covers errors in all the later steps.
  g_exitZero = options.exitZero;
  const int logLevel = options.logLevel.value_or(4);
  const std::string format = options.simple ? "SIMPLE" : options.shell ? "SHELL" : options.raw ? "RAW" : "JSON";

  AdminState state;
  // These two callbacks let code that holds the state start a log file or change its level later
  // in the run, without knowing the logging setup.
  state.startLogFile = [](const std::string& path, int level) { startLogFile(path, level); };
  state.setFileLogLevel = [](int level) {
    logging::LoggingConfig config;
    config.file_level = level;
    logging::logging_config(config);
  };
  if (options.logFile) {
    state.logFile = options.logFile;
    startLogFile(*options.logFile, logLevel);
  }
  {
    logging::LoggingConfig config;
    // In interactive mode the standard error level is 0 whatever --log-level says; the option then
    // sets just the level of the log file.
    config.stderr_level = options.interactive ? 0 : logLevel;
    config.stderr_format = std::string(logging::DEFAULT_COLORED_FORMAT);
    logging::logging_config(config);
  }
  if (options.direct) logger().info("Option --direct/-d is deprecated and can be omitted.");
  bindCatalog();
  checkSignals();

  const Map rc = options.zuvorc ? legacy::readZuvorc(*options.zuvorc) : legacy::readZuvorc();
  const MainConfig mainConfig;

  // The command line comes before the rc file, and the rc file before the main configuration file.
  // An empty text counts as not set, and the main file is asked only when the first two give
  // nothing.
  std::string address = options.address.value_or(rcText(rc, "address"));
  const bool addressFromConfig = address.empty();
  if (addressFromConfig) {
    address = mainConfig.value("service", "url");
    // A bad address from the file names where it came from.
    common::client::configuredAddress(address);
  }
  std::string username = options.username.value_or(rcText(rc, "username"));
  // Raises the stored file error when the main file could not be read. The login name below is
  // therefore used only when the file is readable but has no host id.
  if (username.empty()) username = mainConfig.value("host", "id");
  if (username.empty()) {
    const passwd* pw = getpwuid(getuid());
    if (!pw || !pw->pw_name) {
      // getpwuid may return null without setting errno when the user id has no entry; ENOENT then
      // supplies the reason.
      const std::string reason = std::strerror(errno ? errno : ENOENT);
      logger().error("Failed to get username: " + reason);
      throw RuntimeError("Failed to get username: " + reason);
    }
    username = pw->pw_name;
  }

  std::string password = options.password.value_or(rcText(rc, "password"));
  if (password.empty()) {
    // Without a readable file the user is no host of it: ask.
    const std::string hostId = mainConfig.usable() ? mainConfig.value("host", "id") : std::string();
    // The host key is taken only when the user is the host itself. With host id "h1" in the file,
    // user "h1" gets the key, while "-u admin" without a password is prompted.
    if (!hostId.empty() && username == hostId) {
      password = mainConfig.value("host", "key");
    } else {
      try {
        password = askPassword(checkSignals);
      } catch (const Exception& e) {
        logger().error("Failed to get password: " + e.text());
        throw;
      }
    }
  }
  checkSignals();

  // Both stay empty when HOME is unset or empty; the session is then neither read nor saved.
  std::optional<std::string> sessionPath;
  std::optional<std::string> sessionCookie;
  if (const char* home = std::getenv("HOME"); home && *home) {
    const std::string dir = std::string(home) + "/.zuvo-user";
    // An existing directory is the normal case. Other failures are just logged, since the run can
    // go on without a stored session.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      logger().info("Could not create " + dir + ": " + std::strerror(errno));
    sessionPath = dir + "/session";
    sessionCookie = readSessionFile(*sessionPath);
  }

  ConnectionSettings settings;
  settings.address = address;
  settings.username = username;
  settings.password = password;
  settings.sessionCookie = sessionCookie;
  settings.acceptAll = options.noCheckCertificate;
  settings.userAgent = std::string("zuvo-admin/") + ZUVO_UTILS_VERSION;
  // Signals that end the tool also end a call that waits (the connect
  // included); an interrupt once the shell exists lets the call go on.
  settings.interruptCheck = [] { return g_pendingQuit.load() != 0 || (g_pendingInterrupt.load() != 0 && !g_currentShell); };
  ServiceConnection service(settings);
  checkSignals();
  // Saved once the connection is made, so that the next run can offer this session through
  // readSessionFile.
  if (sessionPath)
    if (auto cookie = service.sessionCookie()) writeSessionFile(*sessionPath, *cookie);

  const std::string commandLine = assembleCommandLine(options.command);
  // The parameter names of a method come from the service's interface description, so the
  // arguments can be logged only after connecting. redactWord gets the name along with each word
  // to judge what must not appear in the log.
  const auto names = wordNames(service.interfaceDescription(), options.command);
  for (std::size_t i = 0; i < options.command.size(); ++i)
    logger().info("arg[" + std::to_string(i) + "]: " + redactWord(options.command[i], names[i]));
  const std::optional<std::string> piped = readPipedInput(checkSignals);
  const std::string prompt = username + "@zuvo-admin>";

  if (options.interactive) {
    logger().notice("Starting interactive mode");
    try {
      Shell shell(prompt, format, options.colorize, commandLine, &service, &state);
      shell.setPipedParameter(piped);
      shell.setInfoline("Connected to " + address, false);
      appendWelcome(shell);
      // From here to the end of the block an interrupt goes to the shell instead of ending the
      // tool.
      CurrentShell current(shell);
      shell.pollSignals = checkSignals;
      auto screen = makeTerminalScreen();
      shell.run(*screen);
    } catch (const Exception& e) {
      // Logged here with the exception at hand; LoggedError then carries just the text on to
      // adminMain.
      logger().error(e.text(), e);
      throw LoggedError(e.text());
    }
  } else if (!commandLine.empty() || piped) {
    // Starts with an empty command line, because the pieces are set one by one below.
    Shell shell(prompt, format, options.colorize, {}, &service, &state);
    shell.setStreamOutput(stdout);
    shell.setPipedParameter(piped);
    shell.ending = [] { return g_pendingQuit.load() != 0; };
    CurrentShell current(shell);
    // Each non-empty line is a command of its own: "a\n\nb" runs "a", then "b".
    std::vector<std::string> pieces = common::text_parts::split(commandLine, '\n');
    std::erase(pieces, std::string());
    if (pieces.empty()) pieces.emplace_back();  // the piped parameter alone
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      shell.setCmdline(pieces[i], false);
      // Armed just before the last command, so the piped input goes to that one and earlier
      // commands do not take it.
      if (i + 1 == pieces.size()) shell.armPipedParameter();
      shell.execute();
      // A quit signal stops here, before the remaining commands and before the printing below.
      checkSignals();
    }
    const std::vector<std::string> out = shell.takeOutputLines();
    for (const auto& line : out) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    // Raised after the flush, so the output is written before the error is reported; adminMain
    // gives this case its own exit code, 2.
    if (const auto& error = shell.resultError()) throw ErrorInResultException(error->str());
  } else {
    throw RuntimeError(tr("Not running in interactive mode and no commandline arguments given."));
  }
  service.stop();
}

// Ends by throwing ExitRequest with the exit code instead of returning, unless the process is
// replaced by zuvoconfd or starting that fails.
void adminMain() {
  const auto& argv = processArguments();
  // Runs before option parsing and looks only at the first "task" word that has a word after it.
  // "zuvo-admin task setFennickPassword X" becomes "zuvoconfd setup --set-depot-user-password X";
  // words after X are not passed on.
  for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
    if (argv[i] != "task") continue;
    if (argv[i + 1] == "setFennickPassword") {
      std::fputs((tr("Please run the command 'zuvoconfd setup --set-depot-user-password' instead!") + "\n").c_str(),
                 stderr);
      std::fflush(stderr);
      std::vector<std::string> args{"zuvoconfd", "setup", "--set-depot-user-password"};
      if (i + 2 < argv.size()) args.push_back(argv[i + 2]);
      std::vector<char*> cargs;
      // Points into the strings of args, which must not change from here until the exec call; the
      // array has to end with a null pointer.
      for (auto& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      ::execvp("zuvoconfd", cargs.data());
      // Reached only when execvp fails, as success replaces the process.
      OSError::raiseFromErrno(errno, "zuvoconfd");
    }
    break;
  }
  std::setlocale(LC_ALL, "");
  // Old state is cleared before the handlers are installed; the other way round, a signal arriving
  // in between would be forgotten.
  clearInterrupt();
  struct sigaction sa {};
  sa.sa_handler = signalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking reads return and the flags are looked at
  for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaction(signal, &sa, nullptr);

  int code = 0;
  try {
    try {
      shell_main();
    } catch (const Interrupted&) {
      // A call that a signal ended: the signal decides.
      checkSignals();
      // Used when no quit or interrupt is pending any more. ExitRequest must not derive from
      // std::exception, or the outer handler would turn this 0 into 1.
      throw ExitRequest{0};
    }
  } catch (const ErrorInResultException& e) {
    logger().warning("Error in result: " + e.text());
    code = 2;
  } catch (const std::exception& e) {
    logging::LoggingConfig config;
    // Set before the error is logged, because interactive mode had put the standard error level at
    // 0.
    config.stderr_level = 3;
    logging::logging_config(config);
    logToolError(logger(), "Error during execution: " + errorText(e), e);
    code = 1;
  }
  // Overrides codes 1 and 2 alike. An error raised while the options are parsed comes before the
  // flag is set and keeps its code.
  if (g_exitZero) code = 0;
  throw ExitRequest{code};
}

}  // namespace zuvo::utils
