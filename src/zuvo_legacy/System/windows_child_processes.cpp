#include "zuvo_legacy/System/windows_child_processes.hpp"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/system/windows_services.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::Windows {

namespace w = windows;

namespace {

w::Platform& os() { return w::platform(); }

std::atomic<bool> g_createProcessPatched{false};

/// Closes a handle on a path that already fails or is done with it.
void releaseHandle(Handle handle) noexcept {
  try {
    os().closeHandle(handle);
  } catch (const std::exception& e) {
    common::logging::get_logger().debug(fmt::format("Failed to close handle {}: {}", handle, e.what()));
  }
}

/// A session-bound process's duplicated primary token; RuntimeError
/// "Failed to find '<name>' in session <text>" without the process.
Handle sessionToken(const std::string& name, std::uint32_t sessionId, const std::string& sessionText) {
  auto process = get_process(name, sessionId);
  if (!process) throw RuntimeError(fmt::format("Failed to find '{}' in session {}", name, sessionText));
  return get_process_user_token(process->processId, true);
}

/// "WinSta0\" in front of a name without backslash; the last part must be
/// "default" or "winlogon" in any case.
std::string sessionDesktop(const std::string& name) {
  const std::string desktop = name.find('\\') == std::string::npos ? "WinSta0\\" + name : name;
  const std::string last = common::text_parts::lowerAscii(desktop.substr(desktop.rfind('\\') + 1));
  if (last != "default" && last != "winlogon") throw ValueError(fmt::format("Invalid desktop '{}'", desktop));
  return desktop;
}

w::SystemTime systemTimeOf(const DateTime& utc) {
  w::SystemTime time;
  time.year = utc.year;
  time.month = utc.month;
  time.day = utc.day;
  time.hour = utc.hour;
  time.minute = utc.minute;
  time.second = utc.second;
  time.milliseconds = 0;
  return time;
}

}  // namespace

std::optional<w::ProcessEntry> get_process(const std::string& name, std::uint32_t sessionId) {
  const std::string wanted = common::text_parts::lowerAscii(name);
  const auto processes = os().processSnapshot();
  if (!processes) return std::nullopt;
  for (const auto& entry : *processes) {
    if (common::text_parts::lowerAscii(entry.exeFile) != wanted) continue;
    const auto session = os().processIdToSessionId(entry.processId);
    if (session && *session == sessionId) return entry;
  }
  return std::nullopt;
}

Handle get_process_user_token(std::uint32_t processId, bool duplicate) {
  const Handle process = os().openProcessWithAccess(processId, w::kMAXIMUM_ALLOWED, false);
  std::optional<Handle> token;
  try {
    token = os().openProcessToken(process, w::kMAXIMUM_ALLOWED);
    if (duplicate) {
      const Handle primary =
          os().duplicateTokenEx(*token, w::kMAXIMUM_ALLOWED, w::kSecurityDelegation, w::kTokenPrimary);
      releaseHandle(*token);
      token = primary;
    }
  } catch (...) {
    if (token) releaseHandle(*token);
    releaseHandle(process);
    throw;
  }
  releaseHandle(process);
  return *token;
}

w::Environment sessionUserEnvironment(std::uint32_t sessionId) {
  auto explorer = get_process("explorer.exe", sessionId);
  if (!explorer) throw RuntimeError(fmt::format("Failed to find 'explorer.exe' in session {}", sessionId));
  const Handle token = get_process_user_token(explorer->processId);
  w::Environment env;
  try {
    env = os().createEnvironmentBlock(token, false);
  } catch (...) {
    releaseHandle(token);
    throw;
  }
  releaseHandle(token);
  return env;
}

w::ProcessInformation CreateProcess(const w::ProcessCreation& creation) {
  if (!creation.environment) return os().createProcess(creation);
  w::ProcessCreation session = creation;
  w::Environment& env = *session.environment;
  auto id = common::findVariable(env, common::POPEN_SESSION_ID);
  if (id == env.end() || id->second.empty()) return os().createProcess(creation);

  const std::string sessionText = id->second;
  const auto elevatedMarker = common::findVariable(env, common::POPEN_SESSION_ELEVATED);
  const bool elevated = elevatedMarker != env.end() && elevatedMarker->second == "1";
  std::optional<std::string> desktop;
  if (auto d = common::findVariable(env, common::POPEN_SESSION_DESKTOP); d != env.end()) desktop = d->second;
  common::eraseVariablesStartingWith(env, common::POPEN_MARKER_PREFIX);

  const auto sessionId = static_cast<std::uint32_t>(common::forceInt(Value(sessionText)));
  const Handle token = sessionToken(elevated ? "winlogon.exe" : "explorer.exe", sessionId, sessionText);
  w::ProcessInformation started;
  try {
    if (desktop) session.startupInfo.desktop = sessionDesktop(*desktop);
    started = os().createProcessAsUser(token, session);
  } catch (...) {
    releaseHandle(token);
    throw;
  }
  releaseHandle(token);
  return started;
}

void patch_create_process() { g_createProcessPatched = true; }
bool createProcessPatched() { return g_createProcessPatched; }

w::ProcessInformation createProcess(const w::ProcessCreation& creation) {
  return createProcessPatched() ? CreateProcess(creation) : os().createProcess(creation);
}

namespace {

/// A child registered with the interrupt handler while it may run: a
/// second Ctrl-C (or a closed console) ends it before the program ends,
/// whoever holds it and whether or not anything waits for it. It leaves
/// the register once it is seen ended, and when it goes.
class RegisteredChild : public w::ChildProcess {
 public:
  explicit RegisteredChild(std::unique_ptr<w::ChildProcess> child)
      : child_(std::move(child)), id_(static_cast<pid_t>(child_->processId())) {
    registerChildGroup(id_);
  }
  ~RegisteredChild() override { leave(); }
  RegisteredChild(const RegisteredChild&) = delete;
  RegisteredChild& operator=(const RegisteredChild&) = delete;

  std::optional<int> exitCode() override {
    auto code = child_->exitCode();
    if (code) leave();
    return code;
  }
  bool waitFor(std::optional<std::uint32_t> milliseconds) override {
    const bool ended = child_->waitFor(milliseconds);
    if (ended) leave();
    return ended;
  }
  std::uint32_t processId() override { return child_->processId(); }
  std::string readStdout() override { return child_->readStdout(); }
  std::string readStderr() override { return child_->readStderr(); }
  void writeStdin(std::string_view data) override { child_->writeStdin(data); }
  void closeStdin() override { child_->closeStdin(); }
  void kill() override { child_->kill(); }
  void* waitHandle() override { return child_->waitHandle(); }
  int releaseStdin() override { return child_->releaseStdin(); }
  int releaseStdout() override { return child_->releaseStdout(); }
  int releaseStderr() override { return child_->releaseStderr(); }

 private:
  void leave() {
    if (!registered_.exchange(false)) return;
    unregisterChildGroup(id_);
  }
  std::unique_ptr<w::ChildProcess> child_;
  pid_t id_;
  std::atomic<bool> registered_{true};
};

}  // namespace

std::unique_ptr<w::ChildProcess> startChild(w::ChildStart start) {
  auto id = common::findVariable(start.env, common::POPEN_SESSION_ID);
  const bool marked = id != start.env.end() && !id->second.empty();
  if (marked || createProcessPatched())
    start.create = [](const w::ProcessCreation& creation) { return CreateProcess(creation); };
#ifdef _WIN32
  return std::make_unique<RegisteredChild>(os().startProcess(start));
#else
  // Only a Windows process id names a process the interrupt handler may end;
  // elsewhere the platform is a stand-in.
  return os().startProcess(start);
#endif
}

void installCommonServices() {
  common::windows::Services services;
  services.computerSystemProductUuids = [] {
    os().coInitialize();
    std::vector<std::string> uuids;
    try {
      uuids = os().wmiComputerSystemProductUuids();
    } catch (...) {
      os().coUninitialize();
      throw;
    }
    os().coUninitialize();
    return uuids;
  };
  services.setSystemTime = [](const DateTime& utc) { os().setSystemTime(systemTimeOf(utc)); };
  services.lockFile = [](int fd, bool exclusive, std::uint64_t offset, std::uint64_t length) {
    return os().lockFileEx(os().osfHandle(fd), exclusive, offset, length);
  };
  services.unlockFile = [](int fd, std::uint64_t offset, std::uint64_t length) {
    os().unlockFileEx(os().osfHandle(fd), offset, length);
  };
  services.sessionUserEnvironment = [](std::uint32_t sessionId) { return sessionUserEnvironment(sessionId); };
  services.compareNames = [](std::string_view a, std::string_view b) { return os().compareNames(a, b); };
  services.patchCreateProcess = [] { patch_create_process(); };
  services.startProcess = [](const common::subprocess::Argv& argv, const common::subprocess::StartOptions& options) {
    using common::subprocess::Stdio;
    const auto supported = [](Stdio given, std::initializer_list<Stdio> kinds) {
      return std::find(kinds.begin(), kinds.end(), given) != kinds.end();
    };
    if (!supported(options.in, {Stdio::inherit, Stdio::pipe}) || !supported(options.out, {Stdio::pipe, Stdio::inherit}) ||
        !supported(options.err, {Stdio::pipe, Stdio::merge, Stdio::inherit}) || options.user || !options.keepFds.empty())
      throw NotImplementedError("Standard streams, descriptors or user not supported on 'windows'");
    if (argv.empty()) throw ValueError("Empty command");
    w::ChildStart start;
    start.shell = false;
    start.argv = argv;
    start.env = options.env ? *options.env : common::get_subprocess_environment();
    start.cwd = options.cwd;
    start.pipeStdin = options.in == Stdio::pipe;
    start.pipeStdout = options.out == Stdio::pipe;
    start.err = options.err == Stdio::pipe    ? w::ChildStart::Err::pipe
                : options.err == Stdio::merge ? w::ChildStart::Err::merge
                                              : w::ChildStart::Err::inherit;
    return startChild(std::move(start));
  };
  services.openRootStore = [] { return os().certOpenSystemStore("Root"); };
  services.addCertificate = [](Handle store, const std::string& der) { os().certAddEncodedCertificate(store, der); };
  services.certificates = [](Handle store) { return os().certEnumCertificates(store); };
  services.deleteCertificate = [](Handle store, const std::string& der) { os().certDeleteCertificate(store, der); };
  services.closeStore = [](Handle store) { os().certCloseStore(store); };
  common::windows::installServices(std::move(services));
}

}  // namespace zuvo::legacy::Windows
