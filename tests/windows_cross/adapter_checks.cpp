// Checks of the Windows API platform, run under wine by CTest: every
// operation wine implements is called through the platform interface and
// its answer checked; an operation wine does not implement must fail with
// the error listed for it below. Nothing that changes the machine (shutdown,
// the clock, logging a session off) is called. Exit code 0 when every check
// holds; each failed check is printed.
//
// The program is also its own child process (check_program.hpp).
#include "check_program.hpp"

#include <io.h>
#include <iphlpapi.h>
#include <pdhmsg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "windows_checks.hpp"
#include "zuvo_legacy/System/windows_platform.hpp"

namespace w = zuvo::legacy::windows;
using zuvo::test::windows::Checks;
using zuvo::test::windows::childMain;
using zuvo::test::windows::lower;
using zuvo::test::windows::ownPath;
using zuvo::test::windows::userName;

namespace {

/// Waits up to ten seconds for the child to end and collects its output.
struct Finished {
  // Empty while the child still runs, so a child that outlasts the wait leaves it empty. The
  // checks compare value_or(-1), which makes a timeout show up as exit code -1.
  std::optional<int> code;
  std::string out, err;
};
// Polls 1000 times with 10 ms between polls, which makes the ten seconds. It does not end a child
// that is still running then; the caller gets the output so far and an empty code.
Finished finish(w::ChildProcess& child) {
  Finished f;
  // The exit code is fetched in the loop condition, so the loop stops on the first pass that finds
  // one. Both pipes are emptied on each pass, because a child that fills a pipe nobody reads would
  // block and never exit.
  for (int i = 0; i < 1000 && !(f.code = child.exitCode()); ++i) {
    f.out += child.readStdout();
    f.err += child.readStderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The pass that sees the exit code skips the loop body, so whatever the child wrote after the
  // previous read is still in the pipes. Without these last reads the end of the output would be
  // lost.
  f.out += child.readStdout();
  f.err += child.readStderr();
  return f;
}

// ---- a program's version resource ----

/// The version strings of `file` as Windows reads them (first translation).
std::map<std::string, std::string> versionStrings(const std::wstring& file, const std::vector<std::wstring>& keys) {
  std::map<std::string, std::string> out;
  DWORD ignored = 0;
  // Size 0 means the file is absent or has no version resource. The caller then gets an empty map,
  // and its comparison fails with nothing found rather than with an error here.
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) return out;
  std::vector<BYTE> data(size);
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return out;
  // One entry of the translation table: two 16-bit numbers that together name a block of strings.
  // VerQueryValueW points into the data buffer, so there is nothing to free, and the pointer holds
  // only as long as data does.
  struct Translation {
    WORD language, codePage;
  }* translation = nullptr;
  UINT length = 0;
  // For this query the length is counted in bytes, so anything shorter than one language and code
  // page pair is treated as no translation. Further pairs in the table are not looked at.
  if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof(Translation))
    return out;
  wchar_t prefix[64];
  // Four hex digits each for language and code page: language 0x0409 with code page 0x04b0 gives
  // \StringFileInfo\040904b0\. That is 25 characters and a terminator, well within the 64.
  std::swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", translation->language, translation->codePage);
  for (const auto& key : keys) {
    wchar_t* value = nullptr;
    // A key the resource lacks is left out of the map instead of being stored empty, so the
    // caller's comparison can tell a missing string from an empty one.
    if (::VerQueryValueW(data.data(), (prefix + key).c_str(), reinterpret_cast<void**>(&value), &length) && value) {
      // Cuts each wide character down to one byte, which keeps the key intact only for ASCII names
      // such as those passed in below.
      std::string narrowKey(key.begin(), key.end());
      // With -1 as the length the count includes the closing zero, so the string is made one
      // shorter. "Café Suite" takes 11 bytes in UTF-8, n is 12, and the second call's zero lands
      // on the string's own terminator.
      const int n = ::WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
      std::string text(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
      ::WideCharToMultiByte(CP_UTF8, 0, value, -1, text.data(), n, nullptr, nullptr);
      out[narrowKey] = text;
    }
  }
  return out;
}

// Asks Windows directly rather than the platform interface, which is why it takes no Platform. It
// pins down what the fixture's resource really says, as a reference for the layer's own reader.
void versionChecks(Checks& c) {
  // version_probe.exe is built beside this program from the resource script
  // that the layer's own reader is tested with.
  std::string self = ownPath();
  // Keeps the directory with its closing backslash. Without any backslash rfind gives npos, npos +
  // 1 wraps to 0, and the probe is looked up by its bare name. Widening byte by byte needs an
  // ASCII path.
  const std::wstring probe(self.begin(), self.begin() + static_cast<long>(self.rfind('\\') + 1));
  const auto strings = versionStrings(probe + L"version_probe.exe",
                                      {L"CompanyName", L"FileDescription", L"FileVersion", L"ProductName",
                                       L"ProductVersion", L"Build Label"});
  // Whole maps are compared, so a missing key fails as well as a wrong text. "Build Label" covers
  // a key with a blank outside the usual names, and the \xc3\xa9 bytes check the conversion to
  // UTF-8.
  c.equal("version strings as Windows reads them", strings,
          std::map<std::string, std::string>{{"Build Label", "nightly"},
                                             {"CompanyName", "Example Tools"},
                                             {"FileDescription", "Version fixture"},
                                             {"FileVersion", "1.2.3.4"},
                                             {"ProductName", "Caf\xc3\xa9 Suite"},
                                             {"ProductVersion", "1.2"}});
}

// ---- registry ----

void registryChecks(Checks& c, w::Platform& os) {
  // All keys and values of this section lie below this one key, so the single tree deletion at the
  // end removes them again.
  const std::string path = "Software\\ZuvoWineChecks";
  const w::Handle root = 0x80000001u;  // the layer's HKEY_CURRENT_USER
  const w::Handle written = os.regCreateKeyEx(root, path, w::kKEY_WRITE | w::kKEY_WOW64_64KEY);
  os.regSetValueEx(written, "text", w::kREG_SZ, zuvo::Value("Grüße aus Zürich"));
  // 4294967295 is the largest 32-bit number. Read back through a signed 32-bit type it would come
  // out as -1.
  os.regSetValueEx(written, "small", w::kREG_DWORD, zuvo::Value(4294967295LL));
  // 4294967296 is one more than a REG_DWORD can hold; cut to 32 bits it would read back as 0.
  os.regSetValueEx(written, "large", w::kREG_QWORD, zuvo::Value(4294967296LL));
  os.regCloseKey(written);
  // The key is created and its handle closed at once. Whether it exists is then asked of the
  // registry directly, so the layer's own answer is not taken as proof.
  os.regCloseKey(os.regCreateKey(root, path + "\\Sub"));
  HKEY sub = nullptr;
  c.check("RegCreateKey: the sub-key exists",
          ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\ZuvoWineChecks\\Sub", 0, KEY_READ, &sub) == ERROR_SUCCESS);
  // sub stays null when the open fails, and then there is no key to close.
  if (sub) ::RegCloseKey(sub);

  const w::Handle read = os.regOpenKeyEx(root, path, w::kKEY_READ | w::kKEY_WOW64_64KEY);
  c.equal("REG_SZ read back", os.regQueryValueEx(read, "text"), zuvo::Value("Grüße aus Zürich"));
  c.equal("REG_DWORD read back", os.regQueryValueEx(read, "small"), zuvo::Value(4294967295LL));
  c.equal("REG_QWORD read back", os.regQueryValueEx(read, "large"), zuvo::Value(4294967296LL));
  // Error 2 is ERROR_FILE_NOT_FOUND, which the registry reports for a missing value and for a
  // missing key alike.
  c.failsWith("missing value", 2, [&] { os.regQueryValueEx(read, "absent"); });

  // The values as the registry itself lists them: names and types.
  std::vector<std::pair<std::string, DWORD>> listed;
  // The loop has no upper bound: it ends at the first index for which the call does not succeed,
  // which is how the registry reports the end of the list.
  for (DWORD i = 0;; ++i) {
    wchar_t name[64];
    // size goes in as the room in characters and comes back as the length of the name without its
    // zero. It has to be set to 64 again on each pass, or the next name would get only the room of
    // the last one.
    DWORD size = 64, type = 0;
    // The layer's handle is cast straight to HKEY, so this call needs the layer to hand out the
    // system's own key handle as a number.
    if (::RegEnumValueW(reinterpret_cast<HKEY>(read), i, name, &size, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    std::string n;
    for (DWORD k = 0; k < size; ++k) n.push_back(static_cast<char>(name[k]));
    listed.emplace_back(n, type);
  }
  // The registry promises no order when listing values, so the list is sorted by name before it is
  // compared with the expected one.
  std::sort(listed.begin(), listed.end());
  c.check("the three values with their types",
          listed == std::vector<std::pair<std::string, DWORD>>{{"large", REG_QWORD}, {"small", REG_DWORD}, {"text", REG_SZ}});
  os.regCloseKey(read);

  // A REG_QWORD above the largest signed 64-bit integer has no exact form
  // in a value.
  HKEY raw = nullptr;
  // This is 18364758544493064720 in decimal, more than a signed 64-bit value can carry. It
  // therefore cannot be passed through zuvo::Value and is written with the API directly.
  const unsigned long long above = 0xFEDCBA9876543210ull;
  c.check("REG_QWORD 0xFEDCBA9876543210 written",
          ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\ZuvoWineChecks", 0, KEY_SET_VALUE, &raw) == ERROR_SUCCESS &&
              ::RegSetValueExW(raw, L"huge", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&above), sizeof above) ==
                  ERROR_SUCCESS);
  if (raw) ::RegCloseKey(raw);
  const w::Handle again = os.regOpenKeyEx(root, path, w::kKEY_READ | w::kKEY_WOW64_64KEY);
  // Here the text of the error is compared, not a number: it has to name the value and give both
  // its content and the limit.
  c.equal("REG_QWORD above the largest signed integer is refused, naming it",
          c.error([&] { os.regQueryValueEx(again, "huge"); }),
          std::string("Registry value 'huge' holds 18364758544493064720, above the largest integer 9223372036854775807"));
  os.regCloseKey(again);

  c.failsWith("missing key", 2, [&] { os.regOpenKeyEx(root, path + "\\Absent", w::kKEY_READ); });
  // Deletes the key together with "Sub" and all values, so that a later run in the same prefix
  // starts without them. The open that follows confirms that the key is gone.
  c.check("key tree deleted", ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\ZuvoWineChecks") == ERROR_SUCCESS);
  c.failsWith("deleted key", 2, [&] { os.regOpenKeyEx(root, path, w::kKEY_READ); });
}

// ---- processes ----

void processChecks(Checks& c, w::Platform& os) {
  const std::string self = ownPath();
  const auto cmd = os.searchPath("cmd");
  // The first test guards the dereference when nothing was found. The path is lowered because the
  // case of the file name depends on the system.
  c.check("cmd found in the search path", cmd && lower(*cmd).size() > 7 && lower(*cmd).ends_with("\\cmd.exe"));
  c.check("an unknown program is not found", !os.searchPath("zuvo-no-such-program"));

  // With shell false the program is started from argv without the command interpreter. The first
  // argument after the path selects what this same program does as a child.
  w::ChildStart echo;
  echo.shell = false;
  echo.argv = {self, "child-echo"};
  echo.env = {{"ZUVO_CHECK", "wert mit leerzeichen"}, {"SystemRoot", "C:\\windows"}};
  echo.pipeStdin = true;
  auto child = os.startProcess(echo);
  child->writeStdin("erste zeile\nsecond line\n");
  // Closing the pipe is what gives the child the end of its input. A child that reads until then
  // would otherwise run into the time limit of finish.
  child->closeStdin();
  Finished f = finish(*child);
  c.equal("child exit code", f.code.value_or(-1), 3);
  // The lines were sent with \n alone and are expected back with \r\n. The last line shows that a
  // variable whose value holds blanks arrives whole.
  c.equal("child output", f.out, std::string("ERSTE ZEILE\r\nSECOND LINE\r\nenv=wert mit leerzeichen\r\n"));
  c.equal("child standard error", f.err, std::string("to stderr\r\n"));

  // Copies program, variables and the input pipe from echo and changes only where standard error
  // goes. Nothing is written to the input this time, so only the variable's line and the error
  // line are expected.
  w::ChildStart merged = echo;
  merged.err = w::ChildStart::Err::merge;
  child = os.startProcess(merged);
  child->closeStdin();
  f = finish(*child);
  c.equal("merged output", f.out, std::string("env=wert mit leerzeichen\r\nto stderr\r\n"));

  w::ChildStart shell;
  // There is no blank before the & because the interpreter's echo would print it, giving "hello "
  // instead of "hello". The exit sets the interpreter's own exit code.
  shell.line = "echo hello& exit 7";
  shell.env = {{"SystemRoot", "C:\\windows"}};
  child = os.startProcess(shell);
  f = finish(*child);
  c.equal("command interpreter exit code", f.code.value_or(-1), 7);
  c.equal("command interpreter output", f.out, std::string("hello\r\n"));

  // A quoted program path holding a blank and a quoted argument through
  // the command interpreter.
  ::CreateDirectoryW(L"C:\\zuvo check dir", nullptr);
  const std::wstring selfWide(self.begin(), self.end());
  // FALSE lets the copy replace one left by an earlier run, so running the checks again in the
  // same prefix does not fail here.
  c.check("program copied to a path with a blank",
          ::CopyFileW(selfWide.c_str(), L"C:\\zuvo check dir\\q.exe", FALSE) != 0);
  w::ChildStart quoted = shell;
  // The output puts each argument on its own line, so "a b" has to appear as one line. If the
  // quotes were lost on the way, a and b would come out as separate arguments.
  quoted.line = "\"C:\\zuvo check dir\\q.exe\" child-args \"a b\" c";
  child = os.startProcess(quoted);
  f = finish(*child);
  c.equal("quoted program and argument: exit code", f.code.value_or(-1), 0);
  c.equal("quoted program and argument: output", f.out, std::string("a b\r\nc\r\n"));

  w::ChildStart sleeper;
  sleeper.shell = false;
  sleeper.argv = {self, "child-sleep"};
  child = os.startProcess(sleeper);
  // The child is ended while it sleeps. finish is still needed afterwards, because it polls for
  // the exit code, which kill sets to 1.
  child->kill();
  f = finish(*child);
  c.equal("killed child's exit code", f.code.value_or(-1), 1);

  // The handed-over standard output is an ordinary descriptor.
  w::ChildStart handed = shell;
  handed.line = "echo handed over";
  child = os.startProcess(handed);
  // From here on the descriptor belongs to this function, which reads it to the end and closes it
  // with _close.
  const int fd = child->releaseStdout();
  std::string read;
  char buffer[256];
  // _read gives 0 at the end of the output and -1 on an error, and both end the loop. It can give
  // back less than a full buffer, so the pieces are appended until then.
  for (int n; (n = ::_read(fd, buffer, sizeof buffer)) > 0;) read.append(buffer, static_cast<std::size_t>(n));
  ::_close(fd);
  c.equal("released standard output", read, std::string("handed over\r\n"));
  finish(*child);

  // Snapshot, sessions and termination by process id: the sleeping child
  // is the process of this program's name that the second snapshot adds.
  const auto before = os.processSnapshot();
  // Started between the two snapshots, so its id is in the second list and not in the first. This
  // program's own process has the same file name but is in both lists, which keeps it out of
  // added.
  child = os.startProcess(sleeper);
  const auto snapshot = os.processSnapshot();
  c.check("process snapshots read", before.has_value() && snapshot.has_value());
  const DWORD ownId = ::GetCurrentProcessId();
  bool foundSelf = false;
  std::vector<std::uint32_t> added;
  for (const auto& entry : snapshot.value_or(std::vector<w::ProcessEntry>{})) {
    if (entry.processId == ownId) foundSelf = lower(entry.exeFile) == "adapter_checks.exe";
    const bool old = std::any_of(before->begin(), before->end(),
                                 [&](const w::ProcessEntry& e) { return e.processId == entry.processId; });
    if (!old && lower(entry.exeFile) == "adapter_checks.exe") added.push_back(entry.processId);
  }
  c.check("this process in the snapshot by its file name", foundSelf);
  c.equal("the sleeping child added to the snapshot", added.size(), std::size_t{1});
  c.check("session of this process", os.processIdToSessionId(ownId).has_value());
  const std::uint32_t sleeperId = added.empty() ? 0 : added.front();
  const w::Handle process = os.openProcess(sleeperId);
  // Exit code 0 is chosen here while kill leaves 1, so the check below can tell which of the two
  // ended the child.
  os.terminateProcess(process, 0);
  os.closeHandle(process);
  f = finish(*child);
  c.equal("child ended by TerminateProcess with exit code 0", f.code.value_or(-1), 0);
  // The id is meant to belong to no process; Windows answers that with error 87,
  // ERROR_INVALID_PARAMETER.
  c.failsWith("OpenProcess of no process", 87, [&] { os.openProcess(0x7ffffffc); });

  // CreateProcess on the default desktop, waited for.
  w::ProcessCreation creation;
  // The quotes keep the program path one word even if it holds a blank. The number after
  // child-exit is the exit code expected back below.
  creation.commandLine = "\"" + self + "\" child-exit 5";
  creation.inheritHandles = false;
  creation.creationFlags = w::kCREATE_NEW_CONSOLE;
  creation.currentDirectory = "c:\\";
  creation.startupInfo.desktop = "winsta0\\default";
  const w::ProcessInformation started = os.createProcess(creation);
  // Waits at most 10000 ms. The wait has to come before the exit code is read, because a process
  // that is still running reports 259, STILL_ACTIVE, instead of its own code.
  c.check("CreateProcess child ended", os.waitForSingleObject(started.process, 10000));
  c.equal("CreateProcess exit code", os.getExitCodeProcess(started.process), 5u);
  c.check("CreateProcess ids", started.processId != 0 && started.threadId != 0);
  // CreateProcess hands out one handle for the thread and one for the process, and the caller has
  // to close both.
  os.closeHandle(started.thread);
  os.closeHandle(started.process);
}

// ---- windows ----

void windowChecks(Checks& c, w::Platform& os) {
  // Wine without a display makes no windows (creating one fails), so
  // there is nothing for the listing to read back.
  c.equal("EnumWindows: wine without a display lists no windows", os.enumWindows().size(), std::size_t{0});
}

// ---- host facts, drives ----

void hostChecks(Checks& c, w::Platform& os) {
  c.check("a 64-bit program", os.is64BitProgram());
  c.check("not under WOW64", !os.isWow64Process());
  const auto [major, minor] = os.systemVersion();
  c.note("system version " + std::to_string(major) + "." + std::to_string(minor));
  c.check("system version 6.x or later", major >= 6);
  wchar_t name[64];
  // placeholder
  DWORD size = 64;
  ::GetComputerNameW(name, &size);
  std::string expected;
  for (DWORD i = 0; i < size; ++i) expected.push_back(static_cast<char>(name[i]));
  // size was 64 on the way in and comes back as the length of the name without its zero, so the
  // copy above takes just the name.
  c.equal("computer name", os.computerName(), expected);
  const std::string fqdn = os.fullyQualifiedName();
  c.note("fully qualified name " + fqdn);
  c.check("fully qualified name", !fqdn.empty());

  const std::string drives = os.getLogicalDriveStrings();
  // The zero is added as a character because a string literal converted to std::string stops at
  // its first zero. With it, the entry is matched together with its end.
  c.check("drive c: listed", drives.find(std::string("C:\\") + '\0') != std::string::npos);
  // Each drive string ends in a zero and the list in one more, so a list with the single drive c:
  // is "C:\", zero, zero.
  c.check("list closed by two zeros", drives.size() >= 2 && drives.ends_with(std::string(2, '\0')));
  // 3 is DRIVE_FIXED, and 1 in the next check is DRIVE_NO_ROOT_DIR, the answer for a letter with
  // no drive behind it.
  c.equal("c: is a fixed drive", os.getDriveType("c:"), 3u);
  c.equal("q: has no root directory", os.getDriveType("q:"), 1u);
  const w::DiskFreeSpace space = os.getDiskFreeSpace("c:\\");
  c.check("disk space numbers", space.bytesPerSector > 0 && space.sectorsPerCluster > 0 && space.totalClusters > 0 &&
                                    space.freeClusters <= space.totalClusters);
  // Error 3 is ERROR_PATH_NOT_FOUND. The check needs a prefix in which q: is not mapped.
  c.failsWith("disk space of a missing drive", 3, [&] { os.getDiskFreeSpace("q:\\"); });
}

// ---- accounts, tokens, logon ----

void accountChecks(Checks& c, w::Platform& os) {
  // S-1-5-32-544 is the same on every Windows system, but the name is translated, so this check
  // expects an English one.
  c.equal("administrators' group by SID", os.lookupAccountSid("S-1-5-32-544"), std::string("Administrators"));
  // 1337 is ERROR_INVALID_SID: the text cannot be read as a SID at all. An unknown account name
  // below gives 1332, ERROR_NONE_MAPPED.
  c.failsWith("malformed SID", 1337, [&] { os.lookupAccountSid("S-1-x"); });
  const std::string sid = os.lookupAccountName(userName());
  // S-1-5-21- begins the SIDs of machine and domain accounts; the numbers after it differ between
  // prefixes, so only the beginning is compared.
  c.check("this user's SID", sid.rfind("S-1-5-21-", 0) == 0);
  c.equal("SID back to the name", os.lookupAccountSid(sid), userName());
  c.failsWith("unknown account", 1332, [&] { os.lookupAccountName("zuvo-no-such-user"); });
}

void tokenChecks(Checks& c, w::Platform& os) {
  // Each right is needed further down: query to list privileges and groups, adjust to switch the
  // privilege, duplicate to copy the token.
  const w::Handle token =
      os.openProcessToken(os.getCurrentProcess(), w::kTOKEN_QUERY | w::kTOKEN_ADJUST_PRIVILEGES | w::kTOKEN_DUPLICATE);
  const std::uint64_t shutdown = os.lookupPrivilegeValue(w::kSE_SHUTDOWN_NAME);
  // The system assigns these identifiers and they need not stay the same after a restart, so the
  // check asks only that they are not zero and differ.
  c.check("privilege identifiers", shutdown != 0 && os.lookupPrivilegeValue(w::kSE_DEBUG_NAME) != shutdown);
  c.failsWith("unknown privilege", 1313, [&] { os.lookupPrivilegeValue("SeNoSuchPrivilege"); });
  // The privilege as the token lists it, by its identifier.
  auto privilegeState = [&](std::uint64_t luid) -> std::optional<DWORD> {
    // The first call has no buffer and only reports the size needed; the second one fills a buffer
    // of that size.
    DWORD size = 0;
    ::GetTokenInformation(reinterpret_cast<HANDLE>(token), TokenPrivileges, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(reinterpret_cast<HANDLE>(token), TokenPrivileges, buffer.data(), size, &size))
      return std::nullopt;
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
      const LUID& id = privileges->Privileges[i].Luid;
      // Joins the two 32-bit halves into the single number the layer uses: HighPart 1 and LowPart
      // 2 give 0x100000002.
      if ((static_cast<std::uint64_t>(static_cast<DWORD>(id.HighPart)) << 32 | id.LowPart) == luid)
        return privileges->Privileges[i].Attributes;
    }
    // Empty means the token does not hold the privilege, which differs from attributes of 0, where
    // it is held but disabled. The checks below test for a value first for that reason.
    return std::nullopt;
  };
  // Disabled first and enabled afterwards, so that both checks see a change made here, whatever
  // state the token started in.
  os.adjustTokenPrivileges(token, shutdown, 0);
  c.check("privilege disabled: the token lists it so",
          privilegeState(shutdown) && !(*privilegeState(shutdown) & SE_PRIVILEGE_ENABLED));
  os.adjustTokenPrivileges(token, shutdown, w::kSE_PRIVILEGE_ENABLED);
  c.check("privilege enabled: the token lists it so",
          privilegeState(shutdown) && (*privilegeState(shutdown) & SE_PRIVILEGE_ENABLED));
  const auto groups = os.getTokenGroups(token);
  bool admins = false;
  for (const auto& [sid, attributes] : groups) admins = admins || sid == "S-1-5-32-544";
  c.check("token groups hold the administrators", admins);
  // The rights come from the duplicate access asked for when the token was opened. The copy is a
  // handle of its own and is closed separately.
  const w::Handle primary =
      os.duplicateTokenEx(token, w::kMAXIMUM_ALLOWED, w::kSecurityIdentification, w::kTokenPrimary);
  c.check("duplicated token", primary != 0);
  os.closeHandle(primary);
  os.closeHandle(token);
  const w::Handle self = os.openProcessWithAccess(::GetCurrentProcessId(), w::kMAXIMUM_ALLOWED, false);
  os.closeHandle(self);

  // Profile, environment and impersonation with this process's own token.
  const w::Handle own = os.openProcessToken(os.getCurrentProcess(), w::kMAXIMUM_ALLOWED);
  // The inner call runs first, as an argument, so unloadUserProfile is reached only if loading
  // succeeds. The expected error therefore comes from loading.
  c.failsWith("LoadUserProfile", ERROR_INSUFFICIENT_BUFFER, [&] { os.unloadUserProfile(own, os.loadUserProfile(own, userName())); });
  const w::Environment env = os.createEnvironmentBlock(own, false);
  // Both spellings are tried because Windows ignores case in variable names, while the block may
  // hold either form.
  c.check("environment block of the token", env.count("SystemRoot") || env.count("SYSTEMROOT"));
  c.note("environment block: " + std::to_string(env.size()) + " variables");
  // Impersonation changes the identity of this thread until it is reverted, so revertToSelf
  // follows at once and the later checks run as before.
  os.impersonateLoggedOnUser(own);
  os.revertToSelf();
  os.closeHandle(own);

  // A logon: wine accepts any account and password and hands out a token
  // that no other call takes.
  const w::Handle logon =
      os.logonUser("zuvo-check", ".", "secret", w::kLOGON32_LOGON_NETWORK, w::kLOGON32_PROVIDER_DEFAULT);
  c.check("logon token", logon != 0);
  // Error 6 is ERROR_INVALID_HANDLE. The logon token is not null, yet it cannot be closed either,
  // so no close follows.
  c.failsWith("closing the logon token", 6, [&] { os.closeHandle(logon); });
}

// ---- window stations and desktops ----

void desktopChecks(Checks& c, w::Platform& os) {
  // Kept until the end of this function, where the process is put back on it.
  const w::Handle station = os.getProcessWindowStation();
  c.equal("process window station", lower(os.getUserObjectName(station)), std::string("winsta0"));
  const auto desktops = os.enumDesktops(station);
  std::string listed;
  // A comma follows each name, so the search for "default," does not match a longer name that
  // merely begins with default.
  for (const auto& d : desktops) listed += lower(d) + ",";
  c.note("desktops: " + listed);
  c.check("desktop default listed", listed.find("default,") != std::string::npos);
  const w::Handle thread = os.getThreadDesktop(os.getCurrentThreadId());
  c.equal("thread desktop", lower(os.getUserObjectName(thread)), std::string("default"));

  c.check("wine's desktops carry no discretionary list", !os.getUserObjectDacl(thread));
  const w::Handle created = os.createDesktop("zuvo-check", w::kMAXIMUM_ALLOWED, std::nullopt, false);
  c.equal("created desktop's name", os.getUserObjectName(created), std::string("zuvo-check"));
  // A second handle to the desktop just created, found by its name. Each of the two has to be
  // closed.
  const w::Handle opened = os.openDesktop("zuvo-check", 0, false, w::kMAXIMUM_ALLOWED);
  os.setThreadDesktop(opened);
  c.equal("SetThreadDesktop: the thread's desktop", os.getUserObjectName(os.getThreadDesktop(os.getCurrentThreadId())),
          std::string("zuvo-check"));
  // The thread must leave the desktop before its handles are closed below, because Windows refuses
  // to close a desktop handle that a thread of the process is using.
  os.setThreadDesktop(thread);
  c.equal("SetThreadDesktop back: the thread's desktop",
          lower(os.getUserObjectName(os.getThreadDesktop(os.getCurrentThreadId()))), std::string("default"));
  // Opens the input desktop afresh on each call, so a switch made in between would show in the
  // name, and closes its handle before returning.
  auto inputDesktop = [&] {
    const w::Handle input = os.openInputDesktop(0, false, w::kMAXIMUM_ALLOWED);
    const std::string name = lower(os.getUserObjectName(input));
    os.closeDesktop(input);
    return name;
  };
  c.equal("OpenInputDesktop: the input desktop's name", inputDesktop(), std::string("default"));
  os.switchDesktop(opened);
  // Wine takes the switch and keeps the input on its default desktop.
  c.equal("SwitchDesktop: wine keeps the input desktop", inputDesktop(), std::string("default"));
  os.closeDesktop(opened);
  os.closeDesktop(created);
  c.failsWith("desktop of no name", 2, [&] { os.openDesktop("zuvo-no-such-desktop", 0, false, w::kMAXIMUM_ALLOWED); });

  const w::Handle newStation = os.createWindowStation("zuvo-check-station", w::kMAXIMUM_ALLOWED, true);
  // Write access to the access list is asked for because setUserObjectSecurity is called on this
  // handle below, and read access because the list is read back.
  const w::Handle reopened = os.openWindowStation("zuvo-check-station", false, w::kREAD_CONTROL | w::kWRITE_DAC);
  c.equal("window station reopened", os.getUserObjectName(reopened), std::string("zuvo-check-station"));
  w::Acl acl;
  w::Ace allowed;
  allowed.mask = w::kGENERIC_ALL;
  allowed.sid = "S-1-5-32-544";
  os.addAce(acl, w::kACL_REVISION, allowed);
  c.check("AddAce: the entry appended", acl.entries.size() == 1 && acl.entries[0] == allowed);
  c.equal("AddAce: the list's revision", acl.revision, static_cast<int>(w::kACL_REVISION));
  w::Ace object;
  object.type = w::kACCESS_ALLOWED_OBJECT_ACE_TYPE;
  object.flags = w::kCONTAINER_INHERIT_ACE;
  object.mask = w::kREAD_CONTROL;
  object.sid = "S-1-5-11";
  object.objectType = "{00299570-246D-11D0-A768-00AA006E0529}";
  // Wine's object entries are not implemented (ERROR_INVALID_FUNCTION); the list stays as it was.
  c.failsWith("AddAce of an object entry", ERROR_INVALID_FUNCTION, [&] { os.addAce(acl, w::kACL_REVISION, object); });
  // A copy of the entry that was accepted, with only the SID changed, so that the error can come
  // from nothing else.
  w::Ace malformed = allowed;
  malformed.sid = "S-1-x";
  c.failsWith("AddAce with a malformed SID", 1337, [&] { os.addAce(acl, w::kACL_REVISION, malformed); });
  // Still one entry after the two refused additions: a failed addAce leaves the list as it was.
  c.equal("entries", acl.entries.size(), std::size_t{1});
  os.setUserObjectSecurity(reopened, w::SecurityDescriptor{acl, true, false});
  c.check("SetUserObjectSecurity: wine keeps no list of a window station", !os.getUserObjectDacl(reopened));
  const w::Handle described =
      os.createDesktop("zuvo-check-2", w::kMAXIMUM_ALLOWED, w::SecurityDescriptor{acl, true, false}, false);
  c.equal("CreateDesktop with a descriptor: its name", os.getUserObjectName(described), std::string("zuvo-check-2"));
  c.check("CreateDesktop with a descriptor: wine keeps no list of a desktop", !os.getUserObjectDacl(described));
  os.closeDesktop(described);
  os.setProcessWindowStation(newStation);
  c.equal("SetProcessWindowStation: the process's station", os.getUserObjectName(os.getProcessWindowStation()),
          std::string("zuvo-check-station"));
  // The process goes back to its first station before the handles are closed, since Windows does
  // not close the station a process is assigned to. The sections that follow also rely on running
  // on winsta0.
  os.setProcessWindowStation(station);
  c.equal("SetProcessWindowStation back: the process's station",
          lower(os.getUserObjectName(os.getProcessWindowStation())), std::string("winsta0"));
  os.closeWindowStation(reopened);
  os.closeWindowStation(newStation);
}

// ---- network ----

void networkChecks(Checks& c, w::Platform& os) {
  // The result has as many slots as were asked for, whatever number of adapters exists. Slots
  // without an adapter have an empty description, which the loop below skips.
  const auto slots = os.getAdaptersInfo(10);
  c.equal("ten adapter slots", slots.size(), std::size_t{10});
  std::string adapters;
  for (const auto& slot : slots)
    if (!slot.description.empty()) adapters += slot.description + " (gateway '" + slot.gatewayAddress + "'); ";
  c.note("adapters: " + adapters);
  const auto rows = os.getIfTable(32);
  std::string interfaces;
  for (const auto& row : rows) interfaces += row.description + "; ";
  c.note("interfaces: " + interfaces);
  c.check("interface table read", !rows.empty());

  // The table as the system gives it with the room it asks for.
  ULONG size = 0;
  ::GetIfTable(nullptr, &size, FALSE);
  std::vector<BYTE> buffer(size);
  auto* table = reinterpret_cast<MIB_IFTABLE*>(buffer.data());
  c.check("system's interface table", ::GetIfTable(table, &size, FALSE) == NO_ERROR);
  const std::size_t count = table->dwNumEntries;
  c.equal("every interface with room for 32", rows.size(), std::min<std::size_t>(count, 32));
  c.equal("every interface with room for exactly them", os.getIfTable(count).size(), count);
  // Room for fewer rows than there are interfaces gives an empty table.
  c.equal("room for one row fewer", os.getIfTable(count - 1).size(), std::size_t{0});
  // With one interface, room for one row is enough and gives that row. With two, the same room is
  // too small and gives no rows at all.
  c.equal("room for one row", os.getIfTable(1).size(), count == 1 ? std::size_t{1} : std::size_t{0});
}

// ---- sessions, accounts, shares, counters: what wine answers ----

void sessionChecks(Checks& c, w::Platform& os) {
  // Wine lists no sessions but answers for its one session, 1, on the console.
  c.equal("sessions listed", os.wtsEnumerateSessions().size(), std::size_t{0});
  c.equal("console session", os.wtsGetActiveConsoleSessionId(), 1u);
  c.equal("session's user", os.wtsQuerySessionInformation(1, w::kWTSUserName), zuvo::Value(userName()));
  c.equal("session's protocol", os.wtsQuerySessionInformation(1, w::kWTSClientProtocolType),
          zuvo::Value(w::kWTS_PROTOCOL_TYPE_CONSOLE));
  const w::Handle own = os.openProcessToken(os.getCurrentProcess(), w::kMAXIMUM_ALLOWED);
  // CreateProcessAsUser takes a primary token. Setting the session on this copy also leaves the
  // token of the running process untouched.
  const w::Handle primary = os.duplicateTokenEx(own, w::kMAXIMUM_ALLOWED, w::kSecurityIdentification, w::kTokenPrimary);
  os.setTokenSessionId(primary, 1);
  w::ProcessCreation creation;
  creation.commandLine = "\"" + ownPath() + "\" child-exit 4";
  creation.startupInfo.desktop = "winsta0\\default";
  const auto started = os.createProcessAsUser(primary, creation);
  // As with CreateProcess, the wait comes first so that the exit code read next is the child's own
  // and not STILL_ACTIVE.
  c.check("CreateProcessAsUser child ended", os.waitForSingleObject(started.process, 10000));
  c.equal("CreateProcessAsUser exit code", os.getExitCodeProcess(started.process), 4u);
  os.closeHandle(started.thread);
  os.closeHandle(started.process);
  os.closeHandle(primary);
  os.closeHandle(own);
}

void userChecks(Checks& c, w::Platform& os) {
  const auto users = os.netUserEnum("", 0);
  c.check("this user among the accounts", std::find(users.begin(), users.end(), userName()) != users.end());
  // Wine keeps no local groups.
  std::uintptr_t resume = 0;
  const w::NamePage groups = os.netLocalGroupEnum("", resume);
  c.check("no local groups", groups.items.empty() && !groups.more);
  // The call takes the place to go on from in resume and may change it, so it is set back to 0
  // before each new listing.
  resume = 0;
  const w::NamePage members = os.netLocalGroupGetMembers("", "Administrators", resume);
  c.check("no members", members.items.empty() && !members.more);
  // An account is added and removed within the prefix; a second removal
  // fails as the in-memory platform's does.
  w::UserRecord user;
  // The name is used again below for the group and for the removal. Those calls must name the same
  // account, or it would stay behind in the prefix.
  user.name = "zuvo-check";
  user.password = "Secret-123";
  os.netUserAdd("", 1, user);
  // Wine keeps the account for the removal below but lists only the
  // logged-on user.
  c.equal("NetUserAdd: wine lists only the logged-on user", os.netUserEnum("", 0), std::vector<std::string>{userName()});
  // At level 3 a member is given as domain\name, and the dot stands for this machine.
  os.netLocalGroupAddMembers("", "Administrators", 3, {".\\zuvo-check"});
  resume = 0;
  c.check("NetLocalGroupAddMembers: wine keeps no group members",
          os.netLocalGroupGetMembers("", "Administrators", resume).items.empty());
  // 0 is the success code of the network calls, so this line expects the removal to go through.
  // That also shows that the account was kept although it was not listed.
  c.failsWith("NetUserDel: the added account was kept and is removed", 0, [&] { os.netUserDel("", "zuvo-check"); });
  const auto afterDel = os.netUserEnum("", 0);
  c.check("NetUserDel: the account no longer listed",
          std::find(afterDel.begin(), afterDel.end(), "zuvo-check") == afterDel.end());
  // Has to come after the removal above: the same call with the same name now reports that there
  // is no such user.
  c.failsWith("removing a removed account", w::kNERR_UserNotFound, [&] { os.netUserDel("", "zuvo-check"); });
}

void shareChecks(Checks& c, w::Platform& os) {
  constexpr long kNoNetwork = 1222;  // ERROR_NO_NETWORK: wine has no network provider
  c.failsWith("WNetCancelConnection2", kNoNetwork,
              [&] { os.wnetCancelConnection2("q:", w::kCONNECT_UPDATE_PROFILE, true); });
  w::NetResource share;
  // Local name and remote share for the mapping. As no network provider answers, the call is
  // expected to fail and q: stays unmapped.
  share.localName = "q:";
  share.remoteName = "\\\\127.0.0.1\\zuvo-check";
  c.failsWith("WNetAddConnection2", kNoNetwork, [&] { os.wnetAddConnection2(share, std::nullopt, std::nullopt, 0); });
}

void counterChecks(Checks& c, w::Platform& os) {
  // COM has to be set up on this thread before WMI is asked, and each coInitialize is paired with
  // one coUninitialize.
  os.coInitialize();
  c.equal("WMI network interfaces", os.wmiNetworkInterfaces().size(), std::size_t{0});
  os.coUninitialize();
  // Wine's performance counters know no network objects.
  c.failsWith("PdhLookupPerfIndexByName", static_cast<int>(PDH_STRING_NOT_FOUND), [&] { os.pdhLocalizedName("Network Interface"); });
  // PDH codes have their top bit set, so the cast to int turns them negative: 0xC0000BB9, the
  // missing counter below, becomes -1073738823.
  c.failsWith("PdhEnumObjectItems", static_cast<int>(PDH_NOT_IMPLEMENTED),
              [&] { os.pdhEnumObjectItems("Network Interface", w::kPERF_DETAIL_WIZARD); });
  // Opened outside the failing call, so the query is still there to be closed after the counter
  // has been refused.
  const w::Handle query = os.pdhOpenQuery();
  c.failsWith("PdhAddCounter", static_cast<int>(PDH_CSTATUS_NO_COUNTER),
              [&] { os.pdhAddCounter(query, "\\Network Interface(eth0)\\Bytes In/sec"); });
  os.pdhCloseQuery(query);
  // Wine writes the instance index -1 out as a number.
  c.equal("PdhMakeCounterPath", os.pdhMakeCounterPath(w::PdhCounterPath{"Network Interface", "eth0", -1, "Bytes In/sec"}),
          std::string("\\Network Interface(eth0#4294967295)\\Bytes In/sec"));
}

}  // namespace

int main(int argc, char** argv) {
  // Any argument makes this run a child. This has to come before the checks, or each child would
  // run them all and start children of its own.
  if (argc > 1) return childMain(argc, argv);
  Checks c;
  w::Platform& os = w::platform();
  // Each group of checks runs as a named section, and all of them record into the same Checks
  // object, from which the exit code is taken at the end.
  c.section("version resource", [&] { versionChecks(c); });
  c.section("registry", [&] { registryChecks(c, os); });
  c.section("processes", [&] { processChecks(c, os); });
  c.section("windows", [&] { windowChecks(c, os); });
  c.section("host", [&] { hostChecks(c, os); });
  c.section("accounts", [&] { accountChecks(c, os); });
  c.section("tokens", [&] { tokenChecks(c, os); });
  c.section("desktops", [&] { desktopChecks(c, os); });
  c.section("network", [&] { networkChecks(c, os); });
  c.section("sessions", [&] { sessionChecks(c, os); });
  c.section("users", [&] { userChecks(c, os); });
  c.section("shares", [&] { shareChecks(c, os); });
  c.section("counters", [&] { counterChecks(c, os); });
  return c.result();
}
