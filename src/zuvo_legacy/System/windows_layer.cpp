/*
 * Runs commands and handles processes on Windows, turning loosely typed values into plain settings
 * for the platform interface. Both ways to run a command share childStart, which settles program,
 * arguments and environment; execute then polls the child until it ends and judges its exit code,
 * while executeGetHandle hands the running child to its caller. The process functions ask the
 * platform afresh on each call and build on one another, as getPid does on getPids. What stays
 * between calls is the cache behind which and the fixed list of exported names.
 */
#include "zuvo_legacy/System/windows_layer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <fmt/format.h>

#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/windows_child_processes.hpp"
#include "zuvo_legacy/System/windows_command_line.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/lru_cache.hpp"

namespace zuvo::legacy::Windows {

namespace {

using system_log::logger;
namespace sp = common::subprocess;

// The form of the command used in log lines and error texts only; childStart builds what is really
// run.
std::string commandText(const Value& cmd) {
  if (cmd.isList()) return cmd.str();
  return common::forceUnicode(cmd);
}

// Both callers run this before their try block, so a value that cannot be coerced or a refused
// environment leaves as its own error and is not wrapped as a failed command. The stream settings
// are left for the caller to fill in.
windows::ChildStart childStart(const Value& cmd, const ExecuteOptions& options) {
  windows::ChildStart start;
  start.shell = common::forceBool(options.shell);
  if (cmd.isList()) {
    // An argument vector starts its program directly, whatever `shell`
    // says: through the interpreter an item could run a command of its own.
    for (const auto& item : cmd.asList()) start.argv.push_back(common::forceUnicode(item));
  } else {
    // A command line given as text runs as such, through the interpreter
    // with `shell`.
    start.line = common::forceUnicode(cmd);
  }
  // The caller's map is refused as a whole when it holds one name in two
  // letter cases; each of its entries replaces the program's variable of
  // that name, whatever its letter case.
  common::checkWindowsEnvironment(options.env);
  // Works on a copy, so neither the caller's entries nor the removal of the markers changes the
  // program's own environment. The removal has to come after the merge: done earlier, it would let
  // a marker in options.env through to the child.
  start.env = get_subprocess_environment();
  for (const auto& [name, value] : options.env) common::setVariable(start.env, name, value);
  // The session markers are the program's process class's own: a command
  // run here never starts in another session through them.
  common::eraseVariablesStartingWith(start.env, common::POPEN_MARKER_PREFIX);
  return start;
}

// Zero is accepted whatever `ignore` holds. True accepts every code, a list accepts the numbers in
// it, and any other value, a lone number included, accepts nothing more: with [1, 3] the code 3
// passes and 2 fails.
bool exitCodeAccepted(std::int64_t code, const Value& ignore) {
  if (code == 0 || (ignore.isBool() && ignore.asBool())) return true;
  if (!ignore.isList()) return false;
  return std::any_of(ignore.asList().begin(), ignore.asList().end(),
                     [&](const Value& item) { return (item.isInt() || item.isFloat()) && item == Value(code); });
}

/// Feeds the child's standard input on a thread of its own while the
/// caller reads the child's output, then closes it: a child that writes
/// while it reads never waits for a reader that waits for it. The child
/// is killed first when the input is still being written as the object
/// goes (a failure or time-out of the caller).
class InputFeeder {
 public:
  // `data` is held by reference and read on the other thread, so it must outlive this object. The
  // thread starts in the constructor body, when the flag and the error slot it uses are already
  // set up.
  InputFeeder(windows::ChildProcess& child, const std::string& data) : child_(child) {
    thread_ = std::thread([this, &data] {
      try {
        child_.writeStdin(data);
      } catch (...) {
        error_ = std::current_exception();
      }
      // Runs after a failed write too, so a child that reads to the end of its input sees that
      // end. The flag is set last: a reader that sees it true also sees the final error_, which
      // has no lock of its own.
      child_.closeStdin();
      done_ = true;
    });
  }
  ~InputFeeder() {
    // A write can block on a full pipe for as long as the child lives without reading; ending the
    // child first lets the join below return.
    if (!done_) child_.kill();
    thread_.join();
  }
  InputFeeder(const InputFeeder&) = delete;
  InputFeeder& operator=(const InputFeeder&) = delete;
  /// True once all input is written (or the child stopped reading it);
  /// a failure to write is thrown here.
  bool done() {
    if (!done_) return false;
    // Emptying the slot makes the failure surface once; a later call returns true.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return true;
  }

 private:
  windows::ChildProcess& child_;
  std::atomic<bool> done_{false};
  std::exception_ptr error_;
  std::thread thread_;
};

// Lines at each line feed, decoded in code page 850, carriage returns
// removed, a last empty line dropped.
std::vector<std::string> outputLines(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound includes the size itself: after a final line feed, start equals the size and one
  // more empty piece is taken, which the check after the loop removes.
  while (start <= bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    std::string piece = bytes.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::erase(piece, '\r');
    lines.push_back(sp::decodeOutput(piece, "CP850"));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Keeps the error number of an OSError and uses 0 for other errors. The time-out and
// standard-error failures that execute throws inside its own try block pass through here as well,
// so their text ends up below this first line.
[[noreturn]] void failWrapped(const std::string& shown, const std::exception& error) {
  const auto* os = dynamic_cast<const OSError*>(&error);
  throw IOError(fmt::format("Command '{}' failed:\n{}", shown, system_log::errorText(error)), os ? os->errnum() : 0);
}

// Keeps the low 32 bits of the coerced number, the width of a Windows process id.
std::uint32_t processIdOf(const Value& processId) { return static_cast<std::uint32_t>(common::forceInt(processId)); }

}  // namespace

const std::vector<std::string>& exports() {
  static const std::vector<std::string> names = {
      "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "hooks", "SystemSpecificHook", "addSystemHook",
      "removeSystemHook", "get_subprocess_environment", "getArchitecture", "getZuvoHotfixName", "getHostname",
      "getFQDN", "getFileVersionInfo", "getProgramFilesDir", "getSystemDrive", "getNetworkInterfaces",
      "getDefaultNetworkInterfaceName", "getSystemProxySetting", "NetworkPerformanceCounter",
      "NetworkPerformanceCounterWMI", "NetworkPerformanceCounterPDH", "copyACL", "adjustPrivilege",
      "getRegistryValue", "setRegistryValue", "createRegistryKey", "getFreeDrive", "getDiskSpaceUsage", "mount",
      "umount", "getActiveConsoleSessionId", "getActiveDesktopName", "getActiveSessionIds", "getActiveSessionId",
      "getSessionInformation", "getActiveSessionInformation", "getUserSessionIds", "getUEFISecureBootCertificates",
      "getUEFISecureBootEnabled", "inUEFIMode", "logoffSession", "logoffCurrentUser", "lockSession",
      "lockWorkstation", "reboot", "shutdown", "abortShutdown", "createWindowStation", "createDesktop",
      "getDesktops", "switchDesktop", "addUserToDesktop", "addUserToWindowStation", "which", "execute", "getPids",
      "getPid", "getProcessName", "getProcessHandle", "getProcessWindowHandles", "closeProcessWindows",
      "terminateProcess", "getUserToken", "runCommandInSession", "createUser", "deleteUser", "existsUser",
      "getUserSidFromHandle", "getUserSid", "getAdminGroupName", "setLocalSystemTime", "Impersonate",
      "get_available_drive_letter"};
  return names;
}

// Being in exports() is the whole test, so a name added to that list counts as implemented at once
// and requireImplemented stops throwing for it.
bool isImplemented(std::string_view name) {
  const auto& all = exports();
  return std::find(all.begin(), all.end(), name) != all.end();
}

void requireImplemented(std::string_view name) {
  if (!isImplemented(name)) throw NotImplementedError(fmt::format("{} not implemented", name));
}

void registerLayer() { legacy::registerLayer(Layer{"windows", exports(), nullptr}); }

// ---- commands ----

namespace {

// Created on the first call and shared by the whole process. The loader relies on which passing
// exactly one text value. A found path is served from the cache even if the search path changes
// later, until the entry is displaced or the cache is cleared.
common::FrozenLruCache& whichCache() {
  static common::FrozenLruCache cache(
      [](const std::vector<Value>& args) {
        const std::string cmd(args.front().asText());
        auto found = windows::platform().searchPath(cmd);
        if (!found) throw CommandNotFoundException("Command '" + cmd + "' not found in PATH");
        return Value(*found);
      },
      100);
  return cache;
}

}  // namespace

std::string which(const std::string& cmd) { return std::string(whichCache()({Value(cmd)}).asText()); }

void clearWhichCacheForTests() { whichCache().cache_clear(); }

Environment get_subprocess_environment() { return common::get_subprocess_environment(); }

// Only the start is guarded here. The time-out, the accepted exit codes, exitOnStderr and
// stdin_data are not looked at: the caller gets an open standard input and does the writing,
// reading and waiting.
std::unique_ptr<windows::ChildProcess> executeGetHandle(const Value& cmd, const ExecuteOptions& options) {
  const std::string shown = commandText(cmd);
  windows::ChildStart start = childStart(cmd, options);
  start.pipeStdin = true;
  // Merged, so the caller has a single stream to read; execute asks for a separate pipe because it
  // must be able to tell error output apart.
  start.err = common::forceBool(options.captureStderr) ? windows::ChildStart::Err::merge
                                                        : windows::ChildStart::Err::inherit;
  logger().info(fmt::format("Executing: {}", shown));
  try {
    return startChild(std::move(start));
  } catch (const std::exception& e) {
    failWrapped(shown, e);
  }
}

std::vector<std::string> execute(const Value& cmd, const ExecuteOptions& options) {
  const std::string shown = commandText(cmd);
  // Coerced, but the result is not used: the loop below waits for the end in either case.
  common::forceBool(options.waitForEnding);
  const bool exitOnStderr = common::forceBool(options.exitOnStderr);
  const bool captureStderr = common::forceBool(options.captureStderr);
  const std::int64_t timeout = common::forceInt(options.timeout);
  windows::ChildStart start = childStart(cmd, options);
  start.pipeStdin = !options.stdin_data.empty();
  // With captureStderr off the child inherits standard error, nothing of it is read here, and
  // exitOnStderr then has no effect.
  start.err = captureStderr ? windows::ChildStart::Err::pipe : windows::ChildStart::Err::inherit;

  logger().info(fmt::format("Executing: {}", shown));
  const auto began = common::clock_now();
  std::string buffer;
  std::optional<std::int64_t> exitCode;
  try {
    // Passed without a move, since start.pipeStdin is still read below. The child is declared
    // before the feeder so that, on any exit from this block, the feeder is destroyed first and
    // its thread never outlives the child it writes to.
    auto child = startChild(start);
    std::optional<InputFeeder> input;
    if (start.pipeStdin) input.emplace(*child, options.stdin_data);
    for (;;) {
      // Asked before the reads, not after: once the child is seen as ended, the reads below come
      // after its last write. In the other order, output written between the read and the check
      // would be lost.
      const std::optional<int> ended = child->exitCode();
      buffer += child->readStdout();
      if (captureStderr) {
        const std::string err = child->readStderr();
        if (!err.empty() && exitOnStderr) {
          child->kill();
          throw IOError(fmt::format("Command '{}' failed: {}", shown, sp::decodeOutput(err, "CP850")));
        }
        // Error text goes behind the output read in the same round, so the order between the two
        // streams is that of the polling, not necessarily that of the child's writes.
        buffer += err;
      }
      // The input goes on while something still reads it, under the same time-out.
      if (ended && (!input || input->done())) {
        // Windows exit codes are unsigned 32-bit numbers.
        exitCode = static_cast<std::uint32_t>(*ended);
        break;
      }
      // A safe point: a console Ctrl-C does not reach the child (it has no
      // console), so the interrupt ends it here with what it started.
      if (zuvo::interruptRequested() && zuvo::interruptsReachThisThread()) {
        logger().info("Interrupted: ending the child processes");
        child->kill();
        child->waitFor(std::nullopt);
        throw Interrupted{};
      }
      const double elapsed = std::chrono::duration<double>(common::clock_now() - began).count();
      // Zero or a negative value means no limit. The check follows the test for the end, so a
      // child that has finished, with its input done, is not failed for being late. Elapsed
      // seconds are cut to whole ones in the message: 5.9 shows as 5.
      if (timeout > 0 && elapsed >= static_cast<double>(timeout)) {
        child->kill();
        throw IOError(fmt::format("Command '{}' timed out atfer {} seconds", shown, static_cast<std::int64_t>(elapsed)));
      }
      // Keeps the polling from using a full processor while still emptying the pipes often enough
      // that a talkative child is not held up for long.
      common::clock_sleep(std::chrono::milliseconds(1));
    }
  } catch (const std::exception& e) {
    failWrapped(shown, e);
  }

  const std::vector<std::string> lines = outputLines(buffer);
  for (const auto& line : lines) logger().debug(fmt::format(">>> {}", line));
  // The loop is left normally only after exitCode is set, and failWrapped does not return, so the
  // value is present here.
  logger().debug(fmt::format("Exit code: {}", *exitCode));
  if (exitCodeAccepted(*exitCode, options.ignoreExitCode)) return lines;
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  // The message shows the unsigned code, while the error number is cast back to int: 4294967295 in
  // the text goes with -1 as the number.
  throw IOError(fmt::format("Command '{}' failed ({}):\n{}", shown, *exitCode, joined), static_cast<int>(*exitCode));
}

// ---- processes ----

std::optional<std::vector<std::uint32_t>> getPids(const Value& process, const Value& sessionId) {
  const std::string name = common::forceUnicode(process);
  std::optional<std::int64_t> session;
  if (!sessionId.isNone()) session = common::forceInt(sessionId);
  const std::string sessionShown = session ? std::to_string(*session) : "None";
  logger().info(fmt::format("Searching pids of process name {} (session id: {})", name, sessionShown));
  logger().trace("Getting first process");
  const auto snapshot = windows::platform().processSnapshot();
  if (!snapshot) {
    logger().error("Failed to get first process");
    return std::nullopt;
  }
  const std::string wanted = common::text_parts::lowerAscii(name);
  std::vector<std::uint32_t> pids;
  // The session is looked up for every entry, matching or not, because the trace line reports it.
  for (const auto& entry : *snapshot) {
    const std::string exe = sp::decodeOutput(entry.exeFile, "CP1252");
    const auto entrySession = windows::platform().processIdToSessionId(entry.processId);
    const std::string entrySessionShown = entrySession ? std::to_string(*entrySession) : "unknown";
    logger().trace(fmt::format("   got process {} with pid {} in session {}", exe, entry.processId, entrySessionShown));
    // The whole name must match, so "cmd" does not find "cmd.exe". Case is ignored for ASCII
    // letters only.
    if (common::text_parts::lowerAscii(exe) != wanted) continue;
    logger().info(fmt::format("Found process {} with matching name (pid {}, session {})", wanted, entry.processId,
                              entrySessionShown));
    // Without a requested session each match counts, even one whose session is unknown; with one,
    // an unknown session is left out.
    if (!session || (entrySession && static_cast<std::int64_t>(*entrySession) == *session)) {
      pids.push_back(entry.processId);
    }
  }
  if (pids.empty()) logger().debug(fmt::format("No process with name {} found (session id: {})", name, sessionShown));
  return pids;
}

// Returns 0 both for a failed snapshot and for no match; callers that must tell them apart need
// getPids.
std::uint32_t getPid(const Value& process, const Value& sessionId) {
  const auto pids = getPids(process, sessionId);
  return pids && !pids->empty() ? pids->front() : 0;
}

std::optional<std::string> getProcessName(const Value& processId) {
  const std::uint32_t pid = processIdOf(processId);
  logger().notice(fmt::format("Searching name of process {}", pid));
  logger().info("Getting first process");
  const auto snapshot = windows::platform().processSnapshot();
  if (!snapshot) {
    logger().error("Failed getting first process");
    return std::nullopt;
  }
  for (const auto& entry : *snapshot) {
    if (entry.processId == pid) return sp::decodeOutput(entry.exeFile, "CP1252");
  }
  return std::string();
}

Handle getProcessHandle(const Value& processId) { return windows::platform().openProcess(processIdOf(processId)); }

std::vector<Handle> getProcessWindowHandles(const Value& processId) {
  const std::string shown = common::forceUnicode(processId);
  const std::uint32_t pid = processIdOf(processId);
  logger().info(fmt::format("Getting window handles of process with id {}", shown));
  std::vector<Handle> windows;
  for (const auto& [window, owner] : windows::platform().enumWindows()) {
    if (owner != pid) continue;
    logger().debug(fmt::format("Found window {} of process with id {}", window, shown));
    windows.push_back(window);
  }
  return windows;
}

void closeProcessWindows(const Value& processId) {
  logger().info(fmt::format("Closing windows of process with id {}", common::forceUnicode(processId)));
  // The handles are collected before the first message goes out, so windows opened in response are
  // not included. WM_CLOSE is a request that a program may answer with a prompt or ignore, so the
  // process can still be running afterwards.
  for (const Handle window : getProcessWindowHandles(processId)) {
    logger().debug(fmt::format("Sending WM_CLOSE message to window {}", window));
    windows::platform().sendCloseMessage(window);
  }
}

void terminateProcess(std::optional<Handle> processHandle, const Value& processId) {
  if (!processHandle && processId.isNone()) throw ValueError("Neither process handle not process id given");
  // A given handle wins and processId is then not looked at, even when both are passed.
  const Handle handle = processHandle ? *processHandle : getProcessHandle(Value(common::forceInt(processId)));
  windows::platform().terminateProcess(handle, 0);
}

}  // namespace zuvo::legacy::Windows
