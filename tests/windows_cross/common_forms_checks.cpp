// Checks, under wine, of the Windows platform operations under the common
// library's Windows forms: the management query for the product UUID, the
// byte-range file lock held against a second handle, the local machine's
// "Root" certificate store (add without duplicates, find, remove, an
// addition kept between openings; in the run's own wine prefix), and the process and token lookup of a session.
// Then the same through the layer above (process lookup in a session, the
// session's token, the operations the common library's forms call). The
// clock-setting operation is never called: wine would pass it on to the
// clock of the machine running the tests.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "check_program.hpp"
#include "windows_checks.hpp"
#include "zuvo_legacy/System/windows_child_processes.hpp"
#include "zuvo_legacy/System/windows_platform.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/popen.hpp"
#include "zuvocommon/system/windows_services.hpp"

// The layer's own CreateProcess, not the Windows headers' macro.
#undef CreateProcess

namespace w = zuvo::legacy::windows;
using zuvo::test::windows::Checks;
using zuvo::test::windows::lower;

namespace {

// A self-signed CA certificate with the common name "zuvo wine check CA"
// (SHA-1 BB8A2ADF8EF6D8159AE3DA6226CB9D5BFB394A70), made for these checks.
const std::string kCertificate(
    "\x30\x82\x01\x91\x30\x82\x01\x37\xa0\x03\x02\x01\x02\x02\x14\x70"
    "\x20\xba\xd2\x30\xdc\x2a\x56\xe2\xd7\x19\x1c\x1e\x31\xf0\x17\x8c"
    "\xf1\x1c\x9a\x30\x0a\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02\x30"
    "\x1d\x31\x1b\x30\x19\x06\x03\x55\x04\x03\x0c\x12\x7a\x75\x76\x6f"
    "\x20\x77\x69\x6e\x65\x20\x63\x68\x65\x63\x6b\x20\x43\x41\x30\x20"
    "\x17\x0d\x32\x36\x31\x32\x31\x35\x31\x38\x32\x35\x34\x38\x5a\x18"
    "\x0f\x32\x31\x32\x36\x31\x31\x32\x31\x31\x38\x32\x35\x34\x38\x5a"
    "\x30\x1d\x31\x1b\x30\x19\x06\x03\x55\x04\x03\x0c\x12\x7a\x75\x76"
    "\x6f\x20\x77\x69\x6e\x65\x20\x63\x68\x65\x63\x6b\x20\x43\x41\x30"
    "\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86"
    "\x48\xce\x3d\x03\x01\x07\x03\x42\x00\x04\x5e\x94\x8d\x72\xe9\x3d"
    "\x62\xa7\x96\xf9\xe7\x55\x6d\x5a\x5f\xd6\x48\xaa\x90\x12\xf4\xb7"
    "\xf8\x48\xf9\xf9\xce\xaa\xce\x5b\x61\xd1\x0d\x8a\x6c\xdf\x4b\x2d"
    "\xf5\x16\x38\x05\x11\x27\xb3\xf7\x98\xc9\x06\x06\x02\xb9\xf2\xf0"
    "\x24\x7b\xc9\x2c\x07\x66\x34\x6c\xaa\x3f\xa3\x53\x30\x51\x30\x1d"
    "\x06\x03\x55\x1d\x0e\x04\x16\x04\x14\xe0\x1b\x08\x17\x8e\xa5\xa6"
    "\x5a\xd3\x48\x4a\xdf\xaf\x71\xe3\x77\x97\x3d\x9b\x42\x30\x1f\x06"
    "\x03\x55\x1d\x23\x04\x18\x30\x16\x80\x14\xe0\x1b\x08\x17\x8e\xa5"
    "\xa6\x5a\xd3\x48\x4a\xdf\xaf\x71\xe3\x77\x97\x3d\x9b\x42\x30\x0f"
    "\x06\x03\x55\x1d\x13\x01\x01\xff\x04\x05\x30\x03\x01\x01\xff\x30"
    "\x0a\x06\x08\x2a\x86\x48\xce\x3d\x04\x03\x02\x03\x48\x00\x30\x45"
    "\x02\x20\x2e\x86\xec\x3d\x9e\x50\xf1\xa7\xf6\x27\xd7\x48\xf0\x7b"
    "\x50\xd5\x52\xfd\x53\x66\x6e\x1f\xfc\x19\xde\xc7\x71\xa3\x39\xa3"
    "\xae\x87\x02\x21\x00\xcc\xc2\xaa\x38\xf4\x61\xb3\x48\xe1\x93\xf2"
    "\x8f\x4a\xa3\xd9\x02\x16\xed\xbd\xce\x55\x3e\x80\x55\x93\xc0\x61"
    "\xd1\xdc\xc6\x1f\x5b",
    405);

constexpr long kCRYPT_E_NOT_FOUND = -2146885628;
constexpr long kCRYPT_E_PENDING_CLOSE = -2146885617;
constexpr long kERROR_NOT_LOCKED = 158;

bool looksLikeUuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

void uuidChecks(Checks& c, w::Platform& os) {
  os.coInitialize();
  const auto uuids = os.wmiComputerSystemProductUuids();
  os.coUninitialize();
  c.check("Win32_ComputerSystemProduct has an instance", !uuids.empty());
  if (!uuids.empty()) {
    c.check("its UUID has the form 8-4-4-4-12 of hexadecimal digits: " + uuids.front(), looksLikeUuid(uuids.front()));
  }
}

/// A file in the prefix's temporary directory, opened twice: two handles.
struct TwoHandles {
  std::string path;
  int first = -1, second = -1;
  explicit TwoHandles(const char* name) {
    char dir[MAX_PATH];
    ::GetTempPathA(MAX_PATH, dir);
    path = std::string(dir) + name;
    first = ::_open(path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
    second = ::_open(path.c_str(), _O_RDWR | _O_BINARY);
  }
  ~TwoHandles() {
    if (first >= 0) ::_close(first);
    if (second >= 0) ::_close(second);
    ::DeleteFileA(path.c_str());
  }
};

void lockChecks(Checks& c, w::Platform& os) {
  struct Range {
    const char* what;
    std::uint64_t length;
  } ranges[] = {{"0x7FFF0000 bytes", 0x7FFF0000ull}, {"high part 0x7FFF0000", 0x7FFF0000ull << 32}};
  for (const auto& range : ranges) {
    TwoHandles file("zuvo-lock-check.bin");
    c.check(std::string(range.what) + ": the file opens twice", file.first >= 0 && file.second >= 0);
    if (file.first < 0 || file.second < 0) continue;
    const w::Handle a = os.osfHandle(file.first), b = os.osfHandle(file.second);
    c.check(std::string(range.what) + ": two distinct handles", a != b);
    const std::string what = range.what;
    c.check(what + ": exclusive lock on the first handle", os.lockFileEx(a, true, 0, range.length));
    c.check(what + ": shared lock of the second handle refused", !os.lockFileEx(b, false, 0, range.length));
    c.check(what + ": exclusive lock of the second handle refused", !os.lockFileEx(b, true, 0, range.length));
    os.unlockFileEx(a, 0, range.length);
    c.check(what + ": after the unlock the second handle locks shared", os.lockFileEx(b, false, 0, range.length));
    c.check(what + ": and the first shares it", os.lockFileEx(a, false, 0, range.length));
    c.check(what + ": exclusive is refused while shared locks are held", !os.lockFileEx(a, true, 0, range.length));
    os.unlockFileEx(a, 0, range.length);
    os.unlockFileEx(b, 0, range.length);
    const long code = c.code([&] { os.unlockFileEx(a, 0, range.length); });
    c.check(what + ": unlocking a range that is not locked fails (Windows: not locked, wine: lock violation)",
            code == kERROR_NOT_LOCKED || code == ERROR_LOCK_VIOLATION);
    c.check(what + ": unlocked, the first handle locks exclusively again", os.lockFileEx(a, true, 0, range.length));
    os.unlockFileEx(a, 0, range.length);
  }
  c.failsWith("no system handle for a closed descriptor", ERROR_INVALID_HANDLE, [&] { os.osfHandle(4711); });
}

std::size_t copiesIn(const std::vector<std::string>& certificates) {
  return static_cast<std::size_t>(std::count(certificates.begin(), certificates.end(), kCertificate));
}

void closeStore(Checks& c, w::Platform& os, w::Handle store, const std::string& what) {
  const long code = c.code([&] { os.certCloseStore(store); });
  c.check(what + ": the store closes (or its close is pending)", code == 0 || code == kCRYPT_E_PENDING_CLOSE);
}

void storeChecks(Checks& c, w::Platform& os) {
  w::Handle store = os.certOpenSystemStore("Root");
  c.equal("the check certificate is not in the fresh prefix's store", copiesIn(os.certEnumCertificates(store)),
          std::size_t{0});
  const std::size_t before = os.certEnumCertificates(store).size();
  os.certAddEncodedCertificate(store, kCertificate);
  os.certAddEncodedCertificate(store, kCertificate);
  c.equal("added twice, it is there once", copiesIn(os.certEnumCertificates(store)), std::size_t{1});
  c.equal("and the store grew by one", os.certEnumCertificates(store).size(), before + 1);
  os.certDeleteCertificate(store, kCertificate);
  c.equal("deleted, it is gone", copiesIn(os.certEnumCertificates(store)), std::size_t{0});
  c.equal("and only it", os.certEnumCertificates(store).size(), before);
  c.failsWith("deleting it again", kCRYPT_E_NOT_FOUND, [&] { os.certDeleteCertificate(store, kCertificate); });
  closeStore(c, os, store, "after the removal");

  // Between openings an addition is kept (in the registry, as on Windows).
  store = os.certOpenSystemStore("Root");
  os.certAddEncodedCertificate(store, kCertificate);
  closeStore(c, os, store, "with the certificate added");
  store = os.certOpenSystemStore("Root");
  c.equal("a new opening holds the addition once", copiesIn(os.certEnumCertificates(store)), std::size_t{1});
  os.certDeleteCertificate(store, kCertificate);
  c.equal("removed in that opening, it is gone from it", copiesIn(os.certEnumCertificates(store)), std::size_t{0});
  closeStore(c, os, store, "after removing the kept addition");
  // Wine (unlike Windows) does not keep that removal: the next opening
  // shows the certificate again. Noted, not checked.
  store = os.certOpenSystemStore("Root");
  c.note("after the removal the next opening holds it " + std::to_string(copiesIn(os.certEnumCertificates(store))) +
         " time(s)");
  closeStore(c, os, store, "at the end");
}

void sessionProcessChecks(Checks& c, w::Platform& os) {
  const std::uint32_t own = ::GetCurrentProcessId();
  DWORD ownSession = 0;
  ::ProcessIdToSessionId(own, &ownSession);
  const auto processes = os.processSnapshot();
  c.check("a process snapshot", processes.has_value());
  if (!processes) return;
  std::string ownName;
  for (const auto& entry : *processes)
    if (entry.processId == own) ownName = entry.exeFile;
  c.equal("this program is in the snapshot under its file name", ownName, std::string("common_forms_checks.exe"));
  // The lookup of a process by name and session, as the session-aware
  // process creation makes it.
  std::vector<std::uint32_t> found;
  for (const auto& entry : *processes) {
    if (entry.exeFile != ownName) continue;
    const auto session = os.processIdToSessionId(entry.processId);
    if (session && *session == ownSession) found.push_back(entry.processId);
  }
  c.check("found by name in its session", std::find(found.begin(), found.end(), own) != found.end());
  bool elsewhere = false;
  for (const auto& entry : *processes) {
    const auto session = os.processIdToSessionId(entry.processId);
    if (entry.exeFile == ownName && session && *session == ownSession + 1) elsewhere = true;
  }
  c.check("not found in another session", !elsewhere);

  const w::Handle process = os.openProcessWithAccess(own, w::kMAXIMUM_ALLOWED, false);
  const w::Handle token = os.openProcessToken(process, w::kMAXIMUM_ALLOWED);
  const w::Handle primary = os.duplicateTokenEx(token, w::kMAXIMUM_ALLOWED, w::kSecurityDelegation, w::kTokenPrimary);
  TOKEN_TYPE type{};
  DWORD size = 0;
  ::GetTokenInformation(reinterpret_cast<HANDLE>(primary), TokenType, &type, sizeof type, &size);
  c.check("the duplicated token is a primary token", type == TokenPrimary);
  const auto groups = os.getTokenGroups(primary);
  c.check("the duplicated token carries the process user's groups", !groups.empty());
  const auto original = os.getTokenGroups(token);
  c.equal("as many as the process token", groups.size(), original.size());
  os.closeHandle(primary);
  os.closeHandle(token);
  os.closeHandle(process);
  c.failsWith("no process with id 0 to take a token from", ERROR_INVALID_PARAMETER,
              [&] { os.openProcessWithAccess(0, w::kMAXIMUM_ALLOWED, false); });
}

namespace W = zuvo::legacy::Windows;
namespace sp = zuvo::common::subprocess;

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (int n; (n = ::_read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

/// The program's process class over the platform's process creation.
void popenChecks(Checks& c) {
  W::installCommonServices();
  const std::string self = zuvo::test::windows::ownPath();
  sp::StartOptions options;
  options.env = zuvo::common::programEnvironment();
  (*options.env)["ZUVO_CHECK"] = "x & y";
  (*options.env)["_zuvo_popen_session_id"] = "4711";
  options.in = sp::Stdio::pipe;
  auto echo = zuvo::common::Popen({self, "child-echo"}, options);
  c.check("a process id", echo.pid() > 0);
  c.equal("input written", ::_write(echo.stdinFd(), "first\nsecond\n", 13), 13);
  echo.closeStdin();
  c.equal("output, with the given environment", readAll(echo.stdoutFd()),
          std::string("FIRST\r\nSECOND\r\nenv=x & y\r\n"));
  c.equal("standard error", readAll(echo.stderrFd()), std::string("to stderr\r\n"));
  c.equal("exit code", echo.wait(), 3);
  c.equal("exit code once more", echo.poll(), std::optional<int>(3));

  // Working directory, environment without the planted marker; standard
  // error merged into standard output.
  options.in = sp::Stdio::inherit;
  options.err = sp::Stdio::merge;
  options.cwd = "C:\\windows";
  auto where = zuvo::common::Popen({self, "child-env", "ZUVO_CHECK", "_zuvo_popen_session_id"}, options);
  c.equal("working directory and environment", lower(readAll(where.stdoutFd())),
          std::string("c:\\windows\r\nzuvo_check=x & y\r\n_zuvo_popen_session_id\r\n"));
  c.equal("merged: no standard error pipe", where.stderrFd(), -1);
  c.equal("its exit code", where.wait(), 0);

  // Time-out: the child keeps running until it is killed.
  auto sleeper = zuvo::common::Popen({self, "child-sleep"});
  std::string timedOut = "ok";
  try {
    sleeper.wait(sp::Timeout::seconds(0.2));
  } catch (const zuvo::TimeoutError& e) {
    timedOut = e.text();
  }
  c.check("wait with a time-out: " + timedOut, timedOut.find("did not end within 0.2 seconds") != std::string::npos);
  c.check("still running after the time-out", !sleeper.poll());
  sleeper.killGroup();
  c.equal("killed", sleeper.wait(sp::Timeout::seconds(120)), 1);

  c.failsWith("a program that does not exist", ERROR_FILE_NOT_FOUND,
              [] { zuvo::common::Popen({"C:\\no\\such\\program.exe"}); });

  // In this program's own session (wine runs an explorer.exe there), once
  // patched: the session-aware creation starts the child as that
  // explorer.exe's user on the session's default desktop and takes the
  // markers out of its environment.
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  // Wine starts the session's explorer.exe beside the first program of a
  // new prefix, so on a busy machine it may not be there yet: wait until it
  // is (bounded), as a program started at logon waits for the shell. Asking
  // for the desktop window makes wine start it where it has not (it holds
  // that window).
  ::GetDesktopWindow();
  bool explorer = false;
  for (int tries = 0; tries < 1200 && !(explorer = W::get_process("explorer.exe", session).has_value()); ++tries)
    ::Sleep(100);
  c.check("an explorer.exe in this session", explorer);
  zuvo::common::patch_popen();
  c.check("patched", W::createProcessPatched());
  options.cwd.clear();
  const sp::Argv printEnv = {self, "child-env", "ZUVO_CHECK", "_zuvo_popen_session_id", "_zuvo_popen_session_elevated",
                             "_zuvo_popen_session_desktop"};
  const std::string expected =
      "zuvo_check=x & y\r\n_zuvo_popen_session_id\r\n_zuvo_popen_session_elevated\r\n_zuvo_popen_session_desktop\r\n";
  for (const zuvo::common::SessionOptions& inSession :
       {zuvo::common::SessionOptions{.session_id = session, .session_env = false, .session_desktop = "default"},
        zuvo::common::SessionOptions{.session_id = session}}) {
    const std::string what = inSession.session_env.has_value() ? "without" : "with";
    auto child = zuvo::common::Popen(printEnv, options, inSession);
    std::string printed = lower(readAll(child.stdoutFd()));
    printed = printed.substr(printed.find('\n') + 1);  // after the working directory
    c.equal("in the session, " + what + " the session user's environment: no markers", printed, expected);
    c.equal("in the session: exit code", child.wait(), 0);
  }
}

void layerChecks(Checks& c) {
  const std::uint32_t own = ::GetCurrentProcessId();
  DWORD session = 0;
  ::ProcessIdToSessionId(own, &session);
  auto found = W::get_process("COMMON_FORMS_CHECKS.EXE", session);
  c.check("get_process finds this program in its session, in any letter case", found && found->processId == own);
  c.check("and not in another session", !W::get_process("common_forms_checks.exe", session + 1));
  c.check("nor a name that is only a prefix", !W::get_process("common_forms_checks", session));

  w::Platform& os = w::platform();
  const w::Handle token = W::get_process_user_token(own);
  const w::Handle primary = W::get_process_user_token(own, true);
  TOKEN_TYPE type{};
  DWORD size = 0;
  ::GetTokenInformation(reinterpret_cast<HANDLE>(primary), TokenType, &type, sizeof type, &size);
  c.check("get_process_user_token with duplicate gives a primary token", type == TokenPrimary);
  c.equal("with the groups of the process's own token", os.getTokenGroups(primary).size(),
          os.getTokenGroups(token).size());
  os.closeHandle(primary);
  os.closeHandle(token);

  w::ProcessCreation creation;
  creation.commandLine = "cmd.exe /c exit 0";
  creation.environment = w::Environment{{"_zuvo_popen_session_id", "4711"}};
  c.equal("CreateProcess in a session without explorer.exe", c.error([&] { W::CreateProcess(creation); }),
          std::string("Failed to find 'explorer.exe' in session 4711"));
  c.equal("the session user's environment of such a session", c.error([] { W::sessionUserEnvironment(4711); }),
          std::string("Failed to find 'explorer.exe' in session 4711"));

  W::installCommonServices();
  const auto& services = zuvo::common::windows::services();
  const auto uuids = services.computerSystemProductUuids();
  c.check("the common forms read the product UUID", !uuids.empty() && looksLikeUuid(uuids.front()));
  TwoHandles file("zuvo-lock-layer.bin");
  c.check("the common forms lock a descriptor's range exclusively",
          services.lockFile(file.first, true, 0, 0x7FFF0000ull));
  c.check("against a second descriptor of the file", !services.lockFile(file.second, false, 0, 0x7FFF0000ull));
  services.unlockFile(file.first, 0, 0x7FFF0000ull);
  c.check("which locks once the first is unlocked", services.lockFile(file.second, false, 0, 0x7FFF0000ull));
  services.unlockFile(file.second, 0, 0x7FFF0000ull);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return zuvo::test::windows::childMain(argc, argv);
  // Wine starts the session's explorer.exe from the first program that
  // asks for the desktop. This program asks first and waits until it runs
  // (bounded): explorer.exe started by one of its children would sit in
  // that child's job and end with it.
  ::GetDesktopWindow();
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  for (int tries = 0; tries < 1200 && !W::get_process("explorer.exe", session); ++tries) ::Sleep(100);
  Checks c;
  w::Platform& os = w::platform();
  c.section("product uuid", [&] { uuidChecks(c, os); });
  c.section("byte-range locks", [&] { lockChecks(c, os); });
  c.section("root store", [&] { storeChecks(c, os); });
  c.section("session processes", [&] { sessionProcessChecks(c, os); });
  c.section("layer", [&] { layerChecks(c); });
  c.section("process class", [&] { popenChecks(c); });
  return c.result();
}
