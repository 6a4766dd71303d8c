/*
 * Gives the rest of the program one shared object through which it reaches the operating system,
 * created on first use and replaceable by tests. On builds other than Windows that object can
 * search PATH, start child processes and tell the program's word size; the Windows calls defined
 * for it throw NotImplementedError with the name of the operation. A started child is wrapped so
 * that its output can be read without waiting, while writes to its input block until everything is
 * taken or the pipe breaks. The base class has refusing defaults of its own, compiled on every
 * system, for operations a platform does not override.
 */
#include "zuvo_legacy/System/windows_platform.hpp"

#include <mutex>

#include "zuvocommon/system/windows_text.hpp"

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/subprocess.hpp"
#endif

namespace zuvo::legacy::windows {

namespace {

// Guards the pointer below, not the calls made on the platform; those run after the lock is
// released and may overlap.
std::mutex g_mutex;
std::shared_ptr<Platform> g_platform;

}  // namespace

Platform& platform() {
  std::lock_guard lock(g_mutex);
  // The native platform is built while the lock is held, so its construction must not call
  // platform(): the mutex is not recursive and the thread would block on itself.
  if (!g_platform) g_platform = makeNativePlatform();
  // The reference carries no ownership. It stays valid as long as g_platform, or another owner,
  // keeps the object.
  return *g_platform;
}

// Drops this module's hold on the previous platform, so no thread should still be using a
// reference to it unless the test owns it too. Passing null makes the next platform() call build
// the native one again.
void setPlatformForTests(std::shared_ptr<Platform> replacement) {
  std::lock_guard lock(g_mutex);
  g_platform = std::move(replacement);
}

int Platform::compareNames(std::string_view a, std::string_view b) {
  return common::windows::compareNamesWithoutCase(a, b);
}

#ifndef _WIN32

namespace sp = common::subprocess;

namespace {

void setNonBlocking(int fd) {
  if (fd < 0) return;
  // The present flags are read first and extended, because F_SETFL replaces the whole set.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what is there without waiting.
std::string drain(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buffer[65536];
  // Reads until the pipe is empty for the moment or its writers have closed it. Both cases return
  // what was gathered, so an empty result does not tell whether the child is finished; exitCode()
  // has to answer that. The descriptor must be non-blocking, or the last read would wait for more
  // output.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A signal interrupted the read before any data came; this is no error, so it tries again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) OSError::raiseFromErrno(errno);
    return out;
  }
}

// Undoes setNonBlocking() for descriptors that are handed out. The flag belongs to the open pipe
// end and not to this class, so it would otherwise stay on after the release.
void setBlocking(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Adapts a started process to the platform's child interface. Both output pipes are made
// non-blocking for drain(), while the input pipe is left as it is, because writeStdin() counts on
// a write that waits for room. Streams that were not piped have a negative descriptor, which the
// helpers skip.
class PosixChild : public ChildProcess {
 public:
  explicit PosixChild(sp::Process process) : process_(std::move(process)) {
    setNonBlocking(process_.stdoutFd());
    setNonBlocking(process_.stderrFd());
  }
  std::optional<int> exitCode() override { return process_.poll(); }
  bool waitFor(std::optional<std::uint32_t> milliseconds) override {
    // No limit means waiting until the child ends, so this branch can return nothing but true.
    if (!milliseconds) {
      process_.wait();
      return true;
    }
    try {
      // Dividing by 1000.0 keeps fractions of a second: 1500 becomes 1.5, where whole-number
      // division would give 1.
      process_.wait(sp::Timeout::seconds(*milliseconds / 1000.0));
      return true;
    } catch (const TimeoutError&) {
      // Running out of time is an ordinary answer here, not an error, and the child is not killed.
      return false;
    }
  }
  std::uint32_t processId() override { return static_cast<std::uint32_t>(process_.pid()); }
  std::string readStdout() override { return drain(process_.stdoutFd()); }
  std::string readStderr() override { return drain(process_.stderrFd()); }
  void writeStdin(std::string_view data) override {
    const int fd = process_.stdinFd();
    // A child that stops reading breaks the pipe: the signal that would
    // end this program is held on this thread and taken back.
    sigset_t pipeSignal, old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    int err = 0;
    // A write may take just a part of the data, so the loop goes on with the rest. Without an
    // input pipe the data is dropped silently.
    while (!data.empty() && fd >= 0) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EPIPE) {  // the child does not read its input
          // The broken pipe has left a SIGPIPE pending on this thread. It is consumed here with a
          // zero timeout, which never waits; otherwise it would strike as soon as the old mask is
          // restored. The remaining data is given up without an error.
          const timespec now{0, 0};
          ::sigtimedwait(&pipeSignal, nullptr, &now);
        } else {
          // Kept for later, because throwing at this point would leave SIGPIPE blocked on the
          // thread.
          err = errno;
        }
        break;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err) OSError::raiseFromErrno(err);
  }
  void closeStdin() override { process_.closeStdin(); }
  void kill() override { process_.killGroup(); }
  // Needs no setBlocking(), since the constructor never changed the input pipe.
  int releaseStdin() override { return process_.releaseStdin(); }
  int releaseStdout() override {
    // The new holder may expect ordinary reads that wait for data, so the blocking mode is
    // restored before the descriptor is passed on.
    const int fd = process_.releaseStdout();
    setBlocking(fd);
    return fd;
  }
  int releaseStderr() override {
    const int fd = process_.releaseStderr();
    setBlocking(fd);
    return fd;
  }

 private:
  sp::Process process_;
};

// Being marked noreturn, it lets the functions below have a result type without returning
// anything. The text passed in opens the message, as in "OpenProcess not implemented".
[[noreturn]] void windowsOnly(std::string_view operation) {
  throw NotImplementedError(std::string(operation) + " not implemented");
}

}  // namespace

std::shared_ptr<Platform> makeNativePlatform() { return std::make_shared<PosixPlatform>(); }

std::optional<std::string> PosixPlatform::searchPath(const std::string& cmd) {
  const char* path = std::getenv("PATH");
  // An unset PATH is passed on as no value, which keeps it distinct from one that is set but
  // empty.
  return sp::findProgram(cmd, path ? std::optional<std::string>(path) : std::nullopt);
}

std::unique_ptr<ChildProcess> PosixPlatform::startProcess(const ChildStart& start) {
  // Without markers the session-aware creation is the platform's own; with
  // them it needs the Windows-only token and session operations.
  if (start.create && start.env.contains(std::string(common::POPEN_SESSION_ID)))
    windowsOnly("CreateProcessAsUser");
  sp::StartOptions options;
  options.env = start.env;
  options.cwd = start.cwd;
  // A stream that is not piped is shared with this program, so the child then reads or writes
  // where the parent does.
  options.in = start.pipeStdin ? sp::Stdio::pipe : sp::Stdio::inherit;
  options.out = start.pipeStdout ? sp::Stdio::pipe : sp::Stdio::inherit;
  // The error stream alone has a third choice, merging.
  options.err = start.err == ChildStart::Err::pipe    ? sp::Stdio::pipe
                : start.err == ChildStart::Err::merge ? sp::Stdio::merge
                                                      : sp::Stdio::inherit;
  // A non-empty line takes precedence over argv. With shell it goes to the shell; without, the
  // whole line becomes a single argument and is not split, so "tool -x" names a program with a
  // space in it. When the line is empty, argv is used as given, whatever shell says.
  const sp::Argv argv = !start.line.empty() && start.shell ? sp::shellArgv(start.line)
                        : !start.line.empty()              ? sp::Argv{start.line}
                                                           : sp::Argv(start.argv);
  return std::make_unique<PosixChild>(sp::start(argv, options));
}

// Although the result is optional, this throws rather than returning no value, so callers that
// must also run here have to handle the exception.
std::optional<std::vector<ProcessEntry>> PosixPlatform::processSnapshot() { windowsOnly("CreateToolhelp32Snapshot"); }
std::optional<std::uint32_t> PosixPlatform::processIdToSessionId(std::uint32_t) {
  windowsOnly("ProcessIdToSessionId");
}
Handle PosixPlatform::openProcess(std::uint32_t) { windowsOnly("OpenProcess"); }
std::vector<std::pair<Handle, std::uint32_t>> PosixPlatform::enumWindows() { windowsOnly("EnumWindows"); }
void PosixPlatform::sendCloseMessage(Handle) { windowsOnly("SendMessage"); }
void PosixPlatform::terminateProcess(Handle, unsigned) { windowsOnly("TerminateProcess"); }

// Judges this build by its pointer size, not the machine: a 32-bit build has 4-byte pointers and
// answers false on a 64-bit system too.
bool PosixPlatform::is64BitProgram() { return sizeof(void*) == 8; }
bool PosixPlatform::isWow64Process() { windowsOnly("IsWow64Process"); }
std::pair<int, int> PosixPlatform::systemVersion() { windowsOnly("GetVersionEx"); }
std::string PosixPlatform::computerName() { windowsOnly("GetComputerName"); }
std::string PosixPlatform::fullyQualifiedName() { windowsOnly("getfqdn"); }
Handle PosixPlatform::regOpenKeyEx(Handle, const std::string&, std::uint32_t) { windowsOnly("RegOpenKeyEx"); }
Value PosixPlatform::regQueryValueEx(Handle, const std::string&) { windowsOnly("RegQueryValueEx"); }
Handle PosixPlatform::regCreateKeyEx(Handle, const std::string&, std::uint32_t) { windowsOnly("RegCreateKeyEx"); }
void PosixPlatform::regSetValueEx(Handle, const std::string&, std::uint32_t, const Value&) {
  windowsOnly("RegSetValueEx");
}
Handle PosixPlatform::regCreateKey(Handle, const std::string&) { windowsOnly("RegCreateKey"); }
// The closing functions refuse like the opening ones. No handle can come from this class, so
// reaching one of them here means the handle came from somewhere else.
void PosixPlatform::regCloseKey(Handle) { windowsOnly("RegCloseKey"); }
unsigned PosixPlatform::getDriveType(const std::string&) { windowsOnly("GetDriveType"); }
std::string PosixPlatform::getLogicalDriveStrings() { windowsOnly("GetLogicalDriveStrings"); }
DiskFreeSpace PosixPlatform::getDiskFreeSpace(const std::string&) { windowsOnly("GetDiskFreeSpace"); }
void PosixPlatform::wnetCancelConnection2(const std::string&, std::uint32_t, bool) {
  windowsOnly("WNetCancelConnection2");
}
void PosixPlatform::wnetAddConnection2(const NetResource&, const std::optional<std::string>&,
                                       const std::optional<std::string>&, std::uint32_t) {
  windowsOnly("WNetAddConnection2");
}
void PosixPlatform::netUserAdd(const std::string&, int, const UserRecord&) { windowsOnly("NetUserAdd"); }
void PosixPlatform::netLocalGroupAddMembers(const std::string&, const std::string&, int,
                                            const std::vector<std::string>&) {
  windowsOnly("NetLocalGroupAddMembers");
}
void PosixPlatform::netUserDel(const std::string&, const std::string&) { windowsOnly("NetUserDel"); }
std::vector<std::string> PosixPlatform::netUserEnum(const std::string&, int) { windowsOnly("NetUserEnum"); }
void PosixPlatform::deleteProfile(const std::string&) { windowsOnly("DeleteProfile"); }
std::string PosixPlatform::lookupAccountName(const std::string&) { windowsOnly("LookupAccountName"); }
std::string PosixPlatform::lookupAccountSid(const std::string&) { windowsOnly("LookupAccountSid"); }
void PosixPlatform::setLocalTime(const SystemTime&) { windowsOnly("SetLocalTime"); }
// The resume value passed by reference is left untouched, since the throw comes before any use of
// it.
NamePage PosixPlatform::netLocalGroupEnum(const std::string&, std::uintptr_t&) { windowsOnly("NetLocalGroupEnum"); }
NamePage PosixPlatform::netLocalGroupGetMembers(const std::string&, const std::string&, std::uintptr_t&) {
  windowsOnly("NetLocalGroupGetMembers");
}
std::vector<AdapterSlot> PosixPlatform::getAdaptersInfo(std::size_t) { windowsOnly("GetAdaptersInfo"); }
// NetworkPerformanceCounter reads the table in its constructor, so on this platform creating one
// fails at once.
std::vector<InterfaceRow> PosixPlatform::getIfTable(std::size_t) { windowsOnly("GetIfTable"); }
// The WMI counter calls this on its sampling thread, so here its constructor still succeeds; the
// thread then ends before the first sample and the requested name remains.
void PosixPlatform::coInitialize() { windowsOnly("CoInitialize"); }
void PosixPlatform::coUninitialize() { windowsOnly("CoUninitialize"); }
// The message names the WMI class that would be queried, as there is no single function to name.
std::vector<WmiInterfaceData> PosixPlatform::wmiNetworkInterfaces() {
  windowsOnly("Win32_PerfRawData_Tcpip_NetworkInterface");
}
// This is the first platform call of the PDH counter, so its constructor fails here before any
// query or counter handle exists.
std::string PosixPlatform::pdhLocalizedName(const std::string&) { windowsOnly("PdhLookupPerfNameByIndex"); }
PdhObjectItems PosixPlatform::pdhEnumObjectItems(const std::string&, std::uint32_t) {
  windowsOnly("PdhEnumObjectItems");
}
Handle PosixPlatform::pdhOpenQuery() { windowsOnly("PdhOpenQuery"); }
std::string PosixPlatform::pdhMakeCounterPath(const PdhCounterPath&) { windowsOnly("PdhMakeCounterPath"); }
Handle PosixPlatform::pdhAddCounter(Handle, const std::string&) { windowsOnly("PdhAddCounter"); }
void PosixPlatform::pdhCollectQueryData(Handle) { windowsOnly("PdhCollectQueryData"); }
std::int64_t PosixPlatform::pdhGetFormattedCounterValue(Handle, std::uint32_t) {
  windowsOnly("PdhGetFormattedCounterValue");
}
void PosixPlatform::pdhRemoveCounter(Handle) { windowsOnly("PdhRemoveCounter"); }
void PosixPlatform::pdhCloseQuery(Handle) { windowsOnly("PdhCloseQuery"); }

std::vector<SessionEntry> PosixPlatform::wtsEnumerateSessions() { windowsOnly("WTSEnumerateSessions"); }
Value PosixPlatform::wtsQuerySessionInformation(std::uint32_t, int) { windowsOnly("WTSQuerySessionInformation"); }
std::uint32_t PosixPlatform::wtsGetActiveConsoleSessionId() { windowsOnly("WTSGetActiveConsoleSessionId"); }
void PosixPlatform::wtsLogoffSession(std::uint32_t, bool) { windowsOnly("WTSLogoffSession"); }
void PosixPlatform::wtsDisconnectSession(std::uint32_t, bool) { windowsOnly("WTSDisconnectSession"); }
void PosixPlatform::initiateSystemShutdown(const std::string&, std::uint32_t, bool, bool) {
  windowsOnly("InitiateSystemShutdown");
}
void PosixPlatform::abortSystemShutdown() { windowsOnly("AbortSystemShutdown"); }
Handle PosixPlatform::getCurrentProcess() { windowsOnly("GetCurrentProcess"); }
Handle PosixPlatform::openProcessToken(Handle, std::uint32_t) { windowsOnly("OpenProcessToken"); }
std::uint64_t PosixPlatform::lookupPrivilegeValue(const std::string&) { windowsOnly("LookupPrivilegeValue"); }
void PosixPlatform::adjustTokenPrivileges(Handle, std::uint64_t, std::uint32_t) { windowsOnly("AdjustTokenPrivileges"); }
std::vector<std::pair<std::string, std::uint32_t>> PosixPlatform::getTokenGroups(Handle) {
  windowsOnly("GetTokenInformation");
}
// Reports the same name as openProcess(), so the message alone does not tell which of the two was
// called.
Handle PosixPlatform::openProcessWithAccess(std::uint32_t, std::uint32_t, bool) { windowsOnly("OpenProcess"); }
Handle PosixPlatform::duplicateTokenEx(Handle, std::uint32_t, int, int) { windowsOnly("DuplicateTokenEx"); }
// Where method and Windows function differ in name, the message carries the Windows one; here a
// search for the message text has to look for SetTokenInformation.
void PosixPlatform::setTokenSessionId(Handle, std::uint32_t) { windowsOnly("SetTokenInformation"); }
void PosixPlatform::closeHandle(Handle) { windowsOnly("CloseHandle"); }
Handle PosixPlatform::createWindowStation(const std::string&, std::uint32_t, bool) { windowsOnly("CreateWindowStation"); }
Handle PosixPlatform::openWindowStation(const std::string&, bool, std::uint32_t) { windowsOnly("OpenWindowStation"); }
Handle PosixPlatform::getProcessWindowStation() { windowsOnly("GetProcessWindowStation"); }
void PosixPlatform::setProcessWindowStation(Handle) { windowsOnly("SetProcessWindowStation"); }
void PosixPlatform::closeWindowStation(Handle) { windowsOnly("CloseWindowStation"); }
Handle PosixPlatform::createDesktop(const std::string&, std::uint32_t, const std::optional<SecurityDescriptor>&, bool) {
  windowsOnly("CreateDesktop");
}
Handle PosixPlatform::openDesktop(const std::string&, std::uint32_t, bool, std::uint32_t) { windowsOnly("OpenDesktop"); }
Handle PosixPlatform::openInputDesktop(std::uint32_t, bool, std::uint32_t) { windowsOnly("OpenInputDesktop"); }
std::string PosixPlatform::getUserObjectName(Handle) { windowsOnly("GetUserObjectInformation"); }
std::uint32_t PosixPlatform::getCurrentThreadId() { windowsOnly("GetCurrentThreadId"); }
Handle PosixPlatform::getThreadDesktop(std::uint32_t) { windowsOnly("GetThreadDesktop"); }
void PosixPlatform::setThreadDesktop(Handle) { windowsOnly("SetThreadDesktop"); }
void PosixPlatform::switchDesktop(Handle) { windowsOnly("SwitchDesktop"); }
std::vector<std::string> PosixPlatform::enumDesktops(Handle) { windowsOnly("EnumDesktops"); }
void PosixPlatform::closeDesktop(Handle) { windowsOnly("CloseDesktop"); }
std::optional<Acl> PosixPlatform::getUserObjectDacl(Handle) { windowsOnly("GetUserObjectSecurity"); }
void PosixPlatform::setUserObjectSecurity(Handle, const SecurityDescriptor&) { windowsOnly("SetUserObjectSecurity"); }
void PosixPlatform::addAce(Acl&, int, const Ace&) { windowsOnly("AddAce"); }
ProcessInformation PosixPlatform::createProcess(const ProcessCreation&) { windowsOnly("CreateProcess"); }
// The message equals the one startProcess() gives when the environment holds the session marker,
// so the two are told apart by the call made and not by the text.
ProcessInformation PosixPlatform::createProcessAsUser(Handle, const ProcessCreation&) {
  windowsOnly("CreateProcessAsUser");
}
bool PosixPlatform::waitForSingleObject(Handle, std::uint32_t) { windowsOnly("WaitForSingleObject"); }
std::uint32_t PosixPlatform::getExitCodeProcess(Handle) { windowsOnly("GetExitCodeProcess"); }
Handle PosixPlatform::logonUser(const std::string&, const std::string&, const std::string&, int, int) {
  windowsOnly("LogonUser");
}
Handle PosixPlatform::loadUserProfile(Handle, const std::string&) { windowsOnly("LoadUserProfile"); }
void PosixPlatform::unloadUserProfile(Handle, Handle) { windowsOnly("UnloadUserProfile"); }
Environment PosixPlatform::createEnvironmentBlock(Handle, bool) { windowsOnly("CreateEnvironmentBlock"); }
void PosixPlatform::impersonateLoggedOnUser(Handle) { windowsOnly("ImpersonateLoggedOnUser"); }
void PosixPlatform::revertToSelf() { windowsOnly("RevertToSelf"); }

#endif  // !_WIN32

namespace {

// Needed beside windowsOnly(), which exists just in builds other than Windows, whereas the
// defaults below are compiled everywhere. Both produce the same exception and wording.
[[noreturn]] void notOnThisPlatform(std::string_view operation) {
  throw NotImplementedError(std::string(operation) + " not implemented");
}

}  // namespace

// A platform without its own version throws instead of returning an empty list, so a caller cannot
// mistake "not supported" for "none found".
std::vector<std::string> Platform::wmiComputerSystemProductUuids() { notOnThisPlatform("Win32_ComputerSystemProduct"); }
void Platform::setSystemTime(const SystemTime&) { notOnThisPlatform("SetSystemTime"); }
Handle Platform::osfHandle(int) { notOnThisPlatform("_get_osfhandle"); }
// Throwing keeps an unsupported lock apart from a false result, and no caller can go on as if the
// file were locked.
bool Platform::lockFileEx(Handle, bool, std::uint64_t, std::uint64_t) { notOnThisPlatform("LockFileEx"); }
void Platform::unlockFileEx(Handle, std::uint64_t, std::uint64_t) { notOnThisPlatform("UnlockFileEx"); }
Handle Platform::certOpenSystemStore(const std::string&) { notOnThisPlatform("CertOpenStore"); }
void Platform::certAddEncodedCertificate(Handle, const std::string&) {
  notOnThisPlatform("CertAddEncodedCertificateToStore");
}
std::vector<std::string> Platform::certEnumCertificates(Handle) { notOnThisPlatform("CertEnumCertificatesInStore"); }
void Platform::certDeleteCertificate(Handle, const std::string&) { notOnThisPlatform("CertDeleteCertificateFromStore"); }
// Refuses as well, so a platform that overrides certOpenSystemStore() has to override this too, or
// its stores could not be closed.
void Platform::certCloseStore(Handle) { notOnThisPlatform("CertCloseStore"); }

}  // namespace zuvo::legacy::windows
