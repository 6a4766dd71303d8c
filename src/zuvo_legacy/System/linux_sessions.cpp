/*
 * Finds desktop sessions by reading the environments of running processes and matching on their
 * DISPLAY value, and runs commands, optionally with a session's environment. Listing, describing
 * and granting access each take a fresh scan, so nothing is cached between calls and a session can
 * vanish from one call to the next. Running a command in a session first obtains an environment
 * through Posix::grant_session_access, then starts the child and either hands it to the caller or
 * polls it to its end while collecting its output.
 */
#include "zuvo_legacy/System/linux_sessions.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/network.hpp"
#include "zuvocommon/system/process_list.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {

namespace sp = common::subprocess;
using system_log::errorText;
using system_log::logger;

namespace {

struct ProcessEnv {
  common::ProcessInfo info;
  Environment env;
};

// Every process whose environment can be read, in pid order.
std::vector<ProcessEnv> readableProcesses() {
  std::vector<ProcessEnv> out;
  for (auto& p : common::listProcesses()) {
    try {
      // A process can end between the listing and this read, so the try sits inside the loop: one
      // failure drops one entry and the scan goes on.
      out.push_back({p, common::processEnvironment(p.pid)});
    } catch (const std::exception& e) {
      logger().debug(fmt::format("Skipping process {}: {}", p.pid, errorText(e)));
    }
  }
  return out;
}

// A missing variable and an empty one both give an empty string; callers that must tell them apart
// ask env.contains.
std::string get(const Environment& env, const char* key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

// ":0" sorts as 0, ":10.0" as 100; names without digits after all others.
std::pair<bool, unsigned long long> displayKey(const std::string& display) {
  std::string digits;
  for (char c : display) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // The first part of the pair decides before the number does, and false sorts before true, which
  // puts names without digits last.
  if (digits.empty()) return {true, 0};
  // Eighteen digits fit into unsigned long long, so stoull cannot overflow here; longer numbers
  // compare by their first 18 digits.
  return {false, std::stoull(digits.substr(0, 18))};
}

// An empty variable counts as unset and the next one is tried; when none has a value, the name of
// the real user id is used.
std::string currentLoginName() {
  for (const char* var : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  return common::userName(::getuid());
}

}  // namespace

std::vector<std::string> linuxActiveSessionIds(const Value&, const Value&) {
  std::vector<std::string> user, login;
  for (const auto& p : readableProcesses()) {
    const std::string display = get(p.env, "DISPLAY");
    if (get(p.env, "USER").empty() || display.empty() || display == ":1024") continue;
    auto& set = get(p.env, "XDG_SESSION_CLASS") == "greeter" ? login : user;
    // Many processes share one display, so a display already in its list is not added again.
    if (std::find(set.begin(), set.end(), display) == set.end()) set.push_back(display);
  }
  // Greeter displays are reported when no user session was found, and are left out otherwise.
  std::vector<std::string> ids = user.empty() ? login : user;
  // Equal keys keep the order in which they were found: ":1.0" and ":10" both give 10, so the one
  // with the lower pid stays first.
  std::stable_sort(ids.begin(), ids.end(),
                   [](const std::string& a, const std::string& b) { return displayKey(a) < displayKey(b); });
  return ids;
}

Map linuxSessionInformation(const std::string& sessionId) {
  Map info{{"SessionId", Value(sessionId)}, {"DomainName", Value()}, {"UserName", Value()}};
  for (const auto& p : readableProcesses()) {
    // The first matching process in pid order supplies the names; without a match UserName stays
    // None and the session id is not rejected.
    if (get(p.env, "DISPLAY") != sessionId || get(p.env, "USER").empty()) continue;
    info.set("UserName", Value(get(p.env, "USER")));
    if (p.env.contains("HOST")) info.set("DomainName", Value(get(p.env, "HOST")));
    break;
  }
  const Value& domain = info.at("DomainName");
  // HOST may be present but empty, which is treated like a missing one: the local host name in
  // upper case takes its place.
  if (domain.isNone() || (domain.isText() && domain.asText().empty())) {
    std::string host = common::hostResolver()->hostName();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::toupper(c); });
    info.set("DomainName", Value(host));
  }
  return info;
}

Environment linuxGrantSessionAccess(const std::string& username, const std::string& session_id) {
  std::optional<std::string> sessionUser;
  Environment sessionEnv;
  for (const auto& p : readableProcesses()) {
    if (get(p.env, "DISPLAY") != session_id || !p.env.contains("XAUTHORITY")) continue;
    // The owner comes from the process's uid, not from its USER variable, because sudo below has
    // to run as the account that holds the display's XAUTHORITY.
    sessionUser = common::userName(p.info.uid);
    sessionEnv = p.env;
    const std::string sessionClass = get(p.env, "XDG_SESSION_CLASS");
    logger().debug(fmt::format("Found process of user {} with XDG_SESSION_CLASS {}", quoteText(*sessionUser),
                               quoteText(sessionClass)));
    // A greeter match is kept as a fallback while the search goes on. The first other match
    // replaces it and ends the loop; if there are only greeters, the last one stands.
    if (sessionClass != "greeter") break;
  }
  if (!sessionUser) throw ValueError(fmt::format("Session {} not found", session_id));
  // The session's values override the program's in the merge below, so these two are removed first
  // to keep the program's own settings for them.
  sessionEnv.erase("LD_PRELOAD");
  sessionEnv.erase("PATH");
  Environment env = common::programEnvironment();
  for (const auto& [k, v] : sessionEnv) env[k] = v;
  env = common::get_subprocess_environment(env);

  // xhost must run as the session's user to be let into the display; "+si:localuser:<name>" then
  // adds that local account to its access list.
  List argv{Value(which("sudo")), Value("-u"), Value(*sessionUser), Value("xhost"),
            Value("+si:localuser:" + username)};
  logger().info(fmt::format("Running command {}", Value(argv).repr()));
  ExecuteOptions options;
  options.shell = false;
  options.env = env;
  options.ignoreExitCode = Value(true);
  options.encoding = "utf-8";
  auto lines = execute(Value(std::move(argv)), options);
  std::string output;
  for (std::size_t i = 0; i < lines.size(); ++i) output += (i ? "\n" : "") + lines[i];
  logger().debug(fmt::format("xhost output: {}", output));
  return env;
}

SessionCommandResult runCommandInSession(const Value& command, const std::optional<std::string>& sessionId,
                                         const Value&, const Value&, const Value& waitForProcessEnding,
                                         const Value& timeoutSeconds, const Value&, bool shell) {
  sp::Argv argv;
  std::string shown;
  if (command.isList()) {
    for (const auto& item : command.asList()) argv.push_back(item.isText() ? item.asText() : item.str());
    shown = sp::argvRepr(argv);
    // sh takes just the first item after -c as its script; further list items become $0, $1 and so
    // on within it.
    if (shell) argv.insert(argv.begin(), {"/bin/sh", "-c"});
  } else {
    shown = common::forceUnicode(command);
    // Without a shell the text is not split: "ls -l" is taken as the name of one program.
    argv = shell ? sp::shellArgv(shown) : sp::Argv{shown};
  }
  const bool wait = common::forceBool(waitForProcessEnding);
  const std::int64_t timeout = common::forceInt(timeoutSeconds);
  logger().notice(fmt::format("Executing: '{}'", shown));

  Environment env = common::get_subprocess_environment();
  if (sessionId) {
    const std::string user = currentLoginName();
    // A failed grant is logged and the command still runs, with the ordinary subprocess
    // environment set above.
    try {
      env = Posix::grant_session_access(user, *sessionId);
    } catch (const std::exception& e) {
      logger().error(fmt::format("Failed to grant access to session {} to user {}: {}", *sessionId, user, errorText(e)),
                     e);
    }
  }

  sp::StartOptions start;
  start.env = env;
  start.in = sp::Stdio::pipe;
  start.out = sp::Stdio::pipe;
  // With stderr merged into stdout there is a single pipe to empty while waiting.
  start.err = sp::Stdio::merge;
  sp::Process process = sp::start(argv, start);
  ::fcntl(process.stdoutFd(), F_SETFL, ::fcntl(process.stdoutFd(), F_GETFL) | O_NONBLOCK);
  const pid_t pid = process.pid();
  logger().info(fmt::format("Process started, pid: {}", pid));
  if (!wait) {
    SessionCommandResult started;
    // Ownership of the process and its pipes passes to the caller, whose reads from stdout are
    // then non-blocking. The pid was taken before this move.
    started.process.emplace(std::move(process));
    started.processId = pid;
    return started;
  }

  logger().info(fmt::format("Waiting for process ending: {} (timeout: {} seconds)", shown, timeout));
  std::string output;
  // Reads what is there now and stops at end of file or when the pipe is empty. This relies on
  // O_NONBLOCK set above; a blocking read would hold up the loop below and its timeout check.
  auto drain = [&] {
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(process.stdoutFd(), buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  };
  auto clock = common::clock();
  double counted = 0;
  std::optional<int> exitCode;
  while (!(exitCode = process.poll())) {
    // The limit is tested before the next step is added, and 0.1 is not exact in binary: with a
    // timeout of 1, ten steps add up to 0.9999999999999999, so an eleventh follows and the count
    // reported is about 1.1.
    if (timeout != 0 && counted >= static_cast<double>(timeout)) {
      process.killGroup();
      process.wait();
      throw RuntimeError(
          fmt::format("Timed out after {} seconds while waiting for process {}", floatRepr(counted), pid));
    }
    if (timeout != 0) counted += 0.1;
    clock->sleep(0.1);
    // Emptying the pipe on each turn matters: a child that fills it would block in its write and
    // not exit.
    drain();
  }
  // Picks up what the child wrote between the last drain and its exit.
  drain();
  // Decoding waits until all bytes are collected, so a character split between two reads is whole
  // again.
  const std::string text = sp::decodeOutput(output);
  const int level = *exitCode == 0 ? common::logging::INFO : common::logging::WARNING;
  logger().log(level, "Process output:\n" + text);
  logger().log(*exitCode == 0 ? common::logging::NOTICE : common::logging::WARNING,
               fmt::format("Process {} ended with exit code {}", pid, *exitCode));
  // The exit code reaches the log but not the caller, and a non-zero one does not throw.
  return {};
}

}  // namespace zuvo::legacy
