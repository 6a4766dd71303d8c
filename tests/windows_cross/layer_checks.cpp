// Checks of the Windows layer and the Windows authentication module over
// the Windows API platform, run under wine by CTest: the layer's own
// functions (the logic the Linux tests run over the in-memory platform)
// with what the system itself answers as the expected value. Exit code 0
// when every check holds; each failed check is printed.
//
// The program is also its own child process (check_program.hpp).
// Before the Windows headers, which define ERROR as a macro.
#include "zuvo_legacy/Logger/logger.hpp"

#include "check_program.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "windows_checks.hpp"
#include "zuvo_legacy/Backend/AccessControl/nt_authentication.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/windows_layer.hpp"
#include "zuvo_legacy/System/windows_sessions.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace W = zuvo::legacy::Windows;
namespace w = zuvo::legacy::windows;
using zuvo::List;
using zuvo::Map;
using zuvo::Value;
using zuvo::test::windows::Checks;
using zuvo::test::windows::childMain;
using zuvo::test::windows::lower;
using zuvo::test::windows::ownDirectory;
using zuvo::test::windows::ownPath;
using zuvo::test::windows::userName;

namespace {

// Exact comparison of whole strings, letter case included, so a caller that needs to ignore case
// has to lower both sides first.
bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// ---- drives and disk usage ----

void driveChecks(Checks& c) {
  // The letters in use as the system lists them.
  const DWORD used = ::GetLogicalDrives();
  // The expected answers are worked out from the system's bit mask, where bit 0 stands for a:. The
  // range is half open: `to` itself is not tried, so a caller that wants z included passes 'z' +
  // 1. With a: and b: free and c: in use, a start at 'a' gives "a" and a start at 'c' gives "d".
  auto firstFree = [&](char from, char to) -> std::optional<std::string> {
    for (char letter = from; letter < to; ++letter)
      if (!(used & (1u << (letter - 'a')))) return std::string(1, letter);
    return std::nullopt;
  };
  c.check("drive c: in use", used & (1u << 2));
  // getFreeDrive may hand out z: and adds a colon to the letter. If no letter were free, the
  // expected text would be "?:", which is no drive.
  c.equal("free drive from a", W::getFreeDrive(Value("a")), firstFree('a', 'z' + 1).value_or("?") + ":");
  c.equal("free drive from D (letter case aside)", W::getFreeDrive(Value("D")), firstFree('d', 'z' + 1).value_or("?") + ":");
  // Here the second letter is an exclusive end and the answer is a bare letter without a colon,
  // unlike getFreeDrive.
  c.equal("available letter from c", W::get_available_drive_letter(Value("c"), Value("z")), firstFree('c', 'z'));
  // With the end left out, c..d holds only c, whose bit is set, so no candidate remains.
  c.check("no available letter in c..d (c: is in use)", !W::get_available_drive_letter(Value("c"), Value("d")));
  c.equal("two-letter start refused", c.error([] { W::get_available_drive_letter(Value("cd"), Value("z")); }),
          std::string("Drive letters must be single characters, got 'cd' and 'z'"));

  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  ::GetDiskFreeSpaceW(L"c:\\", &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters);
  // Widened to 64 bits before multiplying, so that the capacity computed from it cannot wrap. With
  // 8 sectors of 512 bytes a cluster is 4096 bytes, and 2,000,000 clusters make 8,192,000,000
  // bytes, more than a DWORD holds.
  const std::int64_t cluster = std::int64_t{sectorsPerCluster} * bytesPerSector;
  const Map usage = W::getDiskSpaceUsage(Value("c"));
  const std::int64_t capacity = usage.at("capacity").asInt(), available = usage.at("available").asInt();
  c.equal("capacity", capacity, std::int64_t{totalClusters} * cluster);
  // Free space can change between the system call above and the layer's own reading, so the check
  // is a range and not equality with freeClusters. The capacity does not move in that way and is
  // compared exactly.
  c.check("available within the capacity", available > 0 && available <= capacity);
  c.equal("used", usage.at("used").asInt(), capacity - available);
  // The fraction is a rounded floating-point quotient, hence the small tolerance. With 100 bytes
  // of capacity and 25 available it is 0.75.
  c.check("usage fraction",
          std::abs(usage.at("usage").asDouble() - static_cast<double>(capacity - available) / capacity) < 1e-12);
  // This relies on the prefix having no drive q:.
  c.failsWith("disk usage of a drive without a root", ERROR_PATH_NOT_FOUND, [] { W::getDiskSpaceUsage(Value("q")); });
}

// ---- registry: the value types the layer chooses ----

void registryChecks(Checks& c) {
  const std::string path = "Software\\ZuvoLayerChecks";
  struct Case {
    const char* name;
    Value value;
    DWORD type;
    // Kept apart from `value` because the registry does not keep every type: true is stored as a
    // DWORD and comes back as the number 1, and 1.5 comes back as the text "1.5".
    Value readBack;
  };
  // The registry type follows the type of the value, not its look: the text "42" stays REG_SZ.
  // Among numbers the size decides: 4294967295 is the last that fits 32 bits, and one more needs
  // REG_QWORD.
  const std::vector<Case> cases = {
      {"text", Value("Grüße"), REG_SZ, Value("Grüße")},
      {"number as text", Value("42"), REG_SZ, Value("42")},
      {"largest DWORD", Value(4294967295LL), REG_DWORD, Value(4294967295LL)},
      {"smallest QWORD", Value(4294967296LL), REG_QWORD, Value(4294967296LL)},
      {"true", Value(true), REG_DWORD, Value(1)},
      {"false", Value(false), REG_DWORD, Value(0)},
      {"float as text", Value(1.5), REG_SZ, Value("1.5")},
  };
  // Nothing creates the key beforehand, so the first write has to. That is why the key is opened
  // for the raw queries only after this loop.
  for (const auto& item : cases) W::setRegistryValue(W::kHKEY_CURRENT_USER, Value(path), Value(item.name), item.value);
  HKEY key = nullptr;
  c.check("key written", ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\ZuvoLayerChecks", 0, KEY_READ, &key) == 0);
  for (const auto& item : cases) {
    // Zero is REG_NONE, which no case expects, so a query that fails cannot pass for a match. The
    // type is asked of the Windows API directly, since the layer's own reader returns only the
    // value.
    DWORD type = 0;
    // Widening char by char is right only for ASCII, which all the case names are. A name with an
    // umlaut would need a real conversion from UTF-8.
    const std::wstring name(item.name, item.name + std::char_traits<char>::length(item.name));
    ::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, nullptr);
    c.equal(std::string("registry type of ") + item.name, type, item.type);
    c.equal(std::string("read back: ") + item.name,
            W::getRegistryValue(W::kHKEY_CURRENT_USER, Value(path), Value(item.name)), item.readBack);
  }
  ::RegCloseKey(key);
  c.failsWith("missing value", ERROR_FILE_NOT_FOUND,
              [&] { W::getRegistryValue(W::kHKEY_CURRENT_USER, Value(path), Value("absent")); });
  // The new key lies below the test path, so the tree deletion at the end removes it together with
  // the values written above.
  W::createRegistryKey(W::kHKEY_CURRENT_USER, Value(path + "\\Created"));
  c.check("created key exists",
          ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\ZuvoLayerChecks\\Created", 0, KEY_READ, &key) == 0);
  ::RegCloseKey(key);
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\ZuvoLayerChecks");
}

// ---- commands ----

/// Waits up to ten seconds for `path` to appear.
bool appears(const std::string& path) {
  // Callers delete the marker before they start the command, since a file left from an earlier run
  // would satisfy the first look. One hundred looks, 100 ms apart, make up the ten seconds.
  for (int i = 0; i < 100; ++i) {
    if (::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    ::Sleep(100);
  }
  return false;
}

/// How many processes of this program's name run besides this one, after
/// up to ten seconds for ended ones to go.
std::size_t otherInstances() {
  std::size_t others = 0;
  for (int i = 0; i < 100; ++i) {
    const auto pids = W::getPids(Value("layer_checks.exe"));
    // The list includes this process, so one is taken off: three ids mean two others. The lookup
    // goes by file name, so copies running under another name, such as q.exe, are not counted.
    others = pids ? pids->size() - 1 : 0;
    if (others == 0) break;
    ::Sleep(100);
  }
  // When the wait runs out, the last count is returned, and the caller's comparison with zero then
  // fails and shows how many were left.
  return others;
}

// Returned by value, so a caller can add input, environment or a time-out without changing the
// options of another check.
W::ExecuteOptions direct_options() {
  W::ExecuteOptions direct;
  direct.shell = Value(false);
  return direct;
}

void executeChecks(Checks& c) {
  using Lines = std::vector<std::string>;
  // Quoted for use inside command lines, where a blank in the path would otherwise split it.
  // Argument lists take ownPath() without quotes.
  const std::string self = "\"" + ownPath() + "\"";
  // No blank stands before the "&", because the interpreter's echo would print it as part of the
  // line.
  c.equal("output lines", W::execute(Value("echo one& echo two")), Lines{"one", "two"});
  // The command's own exit code travels in the errnum of the exception. The check after it pins
  // the text, which also carries the output collected before the failure.
  c.failsWith("exit code as the error number", 3, [] { W::execute(Value("echo out& exit 3")); });
  c.equal("text of a failed exit", c.error([] { W::execute(Value("echo out& exit 3")); }),
          std::string("[Errno 3] Command 'echo out& exit 3' failed (3):\nout"));
  W::ExecuteOptions ignore;
  // Listing the code turns the same command from a failure into a normal return, with its output
  // intact.
  ignore.ignoreExitCode = Value(List{Value(3)});
  c.equal("ignored exit code", W::execute(Value("echo out& exit 3"), ignore), Lines{"out"});

  // A program path holding a blank and quoted arguments, through the
  // command interpreter (the default) and without it.
  ::CreateDirectoryA("C:\\zuvo layer dir", nullptr);
  // The copy is this same program, so it understands the child-args mode, which prints each
  // argument on a line of its own.
  c.check("program copied to a path with a blank",
          ::CopyFileA(ownPath().c_str(), "C:\\zuvo layer dir\\q.exe", FALSE) != 0);
  // The line begins with a quotation mark and holds four in all. In such a case cmd /c can strip
  // the first and the last one, which would break the path at its first blank, so the expected two
  // lines show that the layer's quoting holds.
  c.equal("quoted program and argument through the interpreter",
          W::execute(Value("\"C:\\zuvo layer dir\\q.exe\" child-args \"a b\" c")), Lines{"a b", "c"});
  // The quotation mark inside x"y has to be escaped on the command line the child receives, or its
  // argument parser would take it as the start of a quoted part and drop it.
  c.equal("argument list starts the program directly",
          W::execute(Value(List{Value("C:\\zuvo layer dir\\q.exe"), Value("child-args"), Value("a b"), Value("x\"y")})),
          Lines{"a b", "x\"y"});
  // An argument list never reaches the interpreter, whose own commands are
  // no programs.
  const std::string builtin = c.error([] { W::execute(Value(List{Value("echo"), Value("hello")})); });
  // Error 2 is the system's "file not found". Only the start is compared, since the rest of the
  // text comes from the system.
  c.check("interpreter's own command as an argument list is not run: " + builtin,
          builtin.starts_with("[Errno 2] Command '['echo', 'hello']' failed:"));

  // Every item of an argument list arrives as it was, with or without
  // `shell`: the interpreter's metacharacters stay text.
  const Lines items = {"a&b", "x|y", "<in", "out>", "(p)", "p^q", "%PATH%", "!PATH!", "say \"a&b\"", "\"", "",
                       "a\\\"b\\", "tab\there", "^&|<>()%!", "& echo injected"};
  // Some items test the quoting itself rather than the interpreter: the empty one vanishes unless
  // written as "", the tab separates arguments unless quoted, and backslashes before a quotation
  // mark must be doubled to come through. The whole list is compared, so a lost or split item
  // shows as well.
  List table{Value(ownPath()), Value("child-args")};
  for (const auto& item : items) table.push_back(Value(item));
  c.equal("metacharacters in an argument list (shell true)", W::execute(Value(table)), items);
  c.equal("metacharacters in an argument list (shell false)", W::execute(Value(table), direct_options()), items);
  W::ExecuteOptions direct = direct_options();
  c.equal("argument list without the interpreter",
          W::execute(Value(List{Value("C:\\zuvo layer dir\\q.exe"), Value("child-args"), Value("a b"), Value("")}), direct),
          Lines{"a b", ""});

  // Input, environment and standard error.
  W::ExecuteOptions echo = direct;
  echo.stdin_data = "first\nsecond\n";
  echo.env = {{"ZUVO_CHECK", "x y"}};
  // child-echo ends with exit code 3, which would otherwise fail the command before its output
  // could be compared.
  echo.ignoreExitCode = Value(List{Value(3)});
  Lines echoed = W::execute(Value(List{Value(ownPath()), Value("child-echo")}), echo);
  // Standard output and standard error arrive through separate streams, so the order of their
  // lines is not fixed. Sorted by byte value, the capitals come before the lower-case lines.
  std::sort(echoed.begin(), echoed.end());
  c.equal("input, environment and standard error", echoed, Lines{"FIRST", "SECOND", "env=x y", "to stderr"});
  // Exit code 3 is still ignored in these options, so the failure can come only from the text on
  // standard error.
  echo.exitOnStderr = Value(true);
  const std::string onStderr = c.error([&] { W::execute(Value(List{Value(ownPath()), Value("child-echo")}), echo); });
  c.check("output on standard error fails the command: " + onStderr,
          onStderr.find("failed") != std::string::npos && onStderr.find("to stderr") != std::string::npos);

  // The time-out ends the command and its process.
  W::ExecuteOptions limited;
  limited.timeout = Value(1);
  // Both start values fail the checks below if no exception is thrown: -1 is not the expected 0,
  // and "ok" does not start with "Command".
  long code = -1;
  std::string timedOut = "ok";
  try {
    W::execute(Value(self + " child-sleep"), limited);
  } catch (const zuvo::OSError& e) {
    code = e.errnum();
    timedOut = e.text();
  }
  // The wording is matched letter for letter as the layer produces it, so a change of the message
  // there has to be made here too.
  c.check("time-out: " + timedOut, timedOut.starts_with("Command '" + self + " child-sleep' failed:") &&
                                       timedOut.find("timed out atfer") != std::string::npos);
  // A time-out is not a system error, so it carries 0 where a failed exit carries the command's
  // code.
  c.equal("time-out's error number", code, 0L);
  // The command was given as text and so ran through the interpreter, which makes the sleeping
  // program a grandchild. Ending only the interpreter would leave it running, and it would be
  // counted here.
  c.equal("the timed-out program ended", otherInstances(), std::size_t{0});
}

// ---- users and SIDs ----

void userChecks(Checks& c) {
  w::Platform& os = w::platform();
  c.equal("administrators' group name", W::getAdminGroupName(), std::string("Administrators"));
  const std::string sid = W::getUserSid(Value(userName()));
  // S-1-5-21- begins the SIDs of accounts issued by a machine or a domain, as opposed to built-in
  // groups such as S-1-5-32-544.
  c.check("this user's SID", sid.starts_with("S-1-5-21-"));
  c.equal("the SID names this user", os.lookupAccountSid(sid), userName());
  // For a local account the machine name serves as the domain. It is given in lower case, so the
  // lookup must also disregard case there.
  c.equal("the SID with the domain given", W::getUserSid(Value(lower(W::getHostname()) + "\\" + userName())), sid);
  c.failsWith("SID of an unknown user", 1332, [] { W::getUserSid(Value("zuvo-no-such-user")); });
  c.check("this user exists", W::existsUser(Value(userName())));
  std::string upper = userName();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // non-ASCII letter has where char is signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  c.check("this user exists in other letter case", W::existsUser(Value(upper)));
  c.check("an unknown user does not exist", !W::existsUser(Value("zuvo-no-such-user")));
  c.equal("account created with a group", c.error([] {
    W::createUser(Value("zuvo-layer"), Value("Secret-123"), Value(List{Value("Administrators")}));
  }), std::string("ok"));
  c.equal("account removed", c.error([] { W::deleteUser(Value("zuvo-layer"), Value(false)); }), std::string("ok"));
  // Asked of the platform directly: the layer's deleteUser does not throw for a missing account,
  // so a second call to it could not prove the removal.
  c.failsWith("the account gone", w::kNERR_UserNotFound, [&] { os.netUserDel("", "zuvo-layer"); });
  // A missing account is only logged, with or without its profile.
  c.equal("removing a missing account", c.error([] { W::deleteUser(Value("zuvo-layer"), Value(true)); }),
          std::string("ok"));
}

// ---- sessions and desktops ----

void sessionChecks(Checks& c) {
  // Wine answers for its one console session, 1, but lists no sessions.
  c.equal("console session", W::getActiveConsoleSessionId(), std::int64_t{1});
  c.equal("wine lists no active sessions", W::getActiveSessionIds().size(), std::size_t{0});
  c.check("so there is no active session", !W::getActiveSessionId());
  c.equal("wine lists no sessions, so none is described", W::getSessionInformation(Value(1)).size(), std::size_t{0});
  c.equal("wine lists no sessions of this user", W::getUserSessionIds(Value(userName())).size(), std::size_t{0});
}

void desktopChecks(Checks& c) {
  c.check("desktop default listed", contains(W::getDesktops(), "default"));
  const std::string marker = ownDirectory() + "desktop-ran.txt";
  ::DeleteFileA(marker.c_str());
  // The program and the marker path are quoted separately, as either may hold blanks.
  const auto created = W::createDesktop(Value("zuvo-layer-desk"), Value("\"" + ownPath() + "\" child-touch \"" + marker + "\""));
  c.check("desktop created", created.has_value());
  c.equal("created desktop's name", created ? w::platform().getUserObjectName(*created) : "", std::string("zuvo-layer-desk"));
  c.check("created desktop listed", contains(W::getDesktops(), "zuvo-layer-desk"));
  // createDesktop hands back the desktop and no process to wait for, so the marker file is the
  // evidence that the command ran.
  c.check("the command started on the new desktop ran", appears(marker));
  W::switchDesktop(Value("zuvo-layer-desk"));
  c.equal("active desktop (wine keeps the input on its default desktop)", lower(W::getActiveDesktopName()),
          std::string("default"));
  c.failsWith("switch to a desktop of no name", ERROR_FILE_NOT_FOUND, [] { W::switchDesktop(Value("zuvo-no-such-desktop")); });
  // The handle is kept until here because Windows drops a desktop once its last handle is closed
  // and no process uses it. Closed earlier, the desktop could be gone before it is listed or
  // switched to.
  if (created) w::platform().closeDesktop(*created);
}

// ---- user tokens, commands in a session, impersonation ----

void tokenChecks(Checks& c) {
  const w::Handle token = W::getUserToken(Value(1), Value("layer_checks.exe"));
  c.check("user token from this program's process", token != 0);
  // Starts at 99 so that a failed query cannot pass for session 1.
  DWORD session = 99, size = 0;
  ::GetTokenInformation(reinterpret_cast<HANDLE>(token), TokenSessionId, &session, sizeof session, &size);
  c.equal("the token's session", session, DWORD{1});
  TOKEN_TYPE type{};
  ::GetTokenInformation(reinterpret_cast<HANDLE>(token), TokenType, &type, sizeof type, &size);
  c.equal("a primary token", static_cast<int>(type), static_cast<int>(TokenPrimary));
  // The token belongs to the caller, who has to close it.
  w::platform().closeHandle(token);
  c.equal("no process to take the token from", c.error([] { W::getUserToken(Value(1), Value("zuvo-no-such.exe")); }),
          std::string("Failed to get user token, pid of 'zuvo-no-such.exe' not found in session '1'"));
}

void runInSessionChecks(Checks& c) {
  const std::string marker = ownDirectory() + "session-ran.txt";
  ::DeleteFileA(marker.c_str());
  const std::string self = "\"" + ownPath() + "\"";
  // With waiting on, the call returns only after the command has ended or the 30 seconds have
  // passed, so no process is handed back.
  const auto waited = W::runCommandInSession(Value(self + " child-touch \"" + marker + "\""), Value(1), Value("default"),
                                             Value("layer_checks.exe"), Value(true), Value(30));
  c.check("waited for: nothing handed back", !waited);
  c.check("the command ran", appears(marker));
  const auto started = W::runCommandInSession(Value(self + " child-exit 4"), Value(1), Value("default"),
                                              Value("layer_checks.exe"), Value(false));
  c.check("not waited for: the process handed back", started.has_value());
  if (started) {
    w::Platform& os = w::platform();
    // The wait has to come before the exit code is read: for a process still running Windows
    // reports 259 (STILL_ACTIVE) in place of one.
    c.check("the process ended", os.waitForSingleObject(started->process, 10000));
    c.equal("its exit code", os.getExitCodeProcess(started->process), 4u);
    // A process that was not waited for comes with two handles, for the thread and the process,
    // and both are the caller's to close.
    os.closeHandle(started->thread);
    os.closeHandle(started->process);
  }
  const std::string timedOut = c.error([&] {
    W::runCommandInSession(Value(self + " child-sleep"), Value(1), Value("default"), Value("layer_checks.exe"),
                           Value(true), Value(1));
  });
  // The limit is given as the whole number 1 but appears in the message as a decimal.
  c.check("time-out: " + timedOut, timedOut.starts_with("Timed out after 1.0"));
  c.equal("the timed-out process ended", otherInstances(), std::size_t{0});
}

void impersonationChecks(Checks& c) {
  w::Platform& os = w::platform();
  const w::Handle own = os.openProcessToken(os.getCurrentProcess(), w::kMAXIMUM_ALLOWED);
  const w::Handle primary = os.duplicateTokenEx(own, w::kMAXIMUM_ALLOWED, w::kSecurityIdentification, w::kTokenPrimary);
  // The duplicate is a token of its own, so the original can be closed at once.
  os.closeHandle(own);
  const std::string marker = ownDirectory() + "impersonated-ran.txt";
  ::DeleteFileA(marker.c_str());
  {
    // A ready token is passed in, so the empty password plays no part in a logon.
    W::Impersonate impersonated(Value(userName()), Value(""), primary);
    impersonated.start(Value("INTERACTIVE"));
    HANDLE threadToken = nullptr;
    // OpenThreadToken succeeds only while the thread carries a token of its own, which makes it a
    // direct test of impersonation. TRUE has the access checked against the process and not
    // against the impersonated user.
    c.check("the thread impersonates", ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken) != 0);
    if (threadToken) ::CloseHandle(threadToken);
    impersonated.runCommand(Value("\"" + ownPath() + "\" child-touch \"" + marker + "\""));
    c.check("the command as the user ran", appears(marker));
    impersonated.end();
    // Cleared because the first handle may already be closed: if the next call fails, as expected,
    // the old value would otherwise be closed a second time.
    threadToken = nullptr;
    c.check("impersonation ended", ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken) == 0);
    if (threadToken) ::CloseHandle(threadToken);
  }
  c.equal("an unknown logon type", c.error([] {
    W::Impersonate impersonated(Value(userName()), Value("secret"));
    impersonated.start(Value("BATCH"));
  }), std::string("Invalid logon type 'BATCH'"));
  // The constructor itself refuses this, before any start().
  c.equal("neither user nor token", c.error([] { W::Impersonate impersonated(Value("")); }),
          std::string("Neither username nor user token given"));
  // Wine accepts any logon but its token is a placeholder no other call takes.
  c.failsWith("impersonating wine's logon token", ERROR_INVALID_HANDLE, [] {
    W::Impersonate impersonated(Value("zuvo-check"), Value("secret"));
    impersonated.start(Value("INTERACTIVE"));
  });
}

// ---- shares: the layer's checks before the network call ----

void shareChecks(Checks& c) {
  struct Case {
    const char* device;
    const char* mountpoint;
    std::string outcome;
  };
  // Wine has no network provider: a share that passes the layer's checks
  // ends at the connection with ERROR_NO_NETWORK.
  const std::string noNetwork = "Failed to mount '\\\\127.0.0.1\\zuvo-share': [Error 1222] ";
  // The scheme is matched in any letter case, and a folder below the share is left out of the
  // connection: /sub does not appear in the message. "dynamic" is accepted only as a whole word,
  // so "dynamics" is refused just as "qq" is.
  const std::vector<Case> cases = {
      {"smb://127.0.0.1/zuvo-share", "Q:", noNetwork},
      {"CIFS://127.0.0.1/zuvo-share/sub", "dynamic", noNetwork},
      {"smb://127.0.0.1/zuvo-share", "qq", "Invalid mountpoint 'qq'"},
      {"smb://127.0.0.1/zuvo-share", "dynamics", "Invalid mountpoint 'dynamics'"},
      {"smb://127.0.0.1", "q:", "Bad smb/cifs uri 'smb://127.0.0.1'"},
      {"nfs://127.0.0.1/zuvo-share", "q:", "Mounting fs type 'nfs://127.0.0.1/zuvo-share' not implemented"},
  };
  for (const auto& item : cases) {
    const std::string got = c.error([&] { W::mount(Value(item.device), Value(item.mountpoint)); });
    // Only the start is compared, because the text after the error number is the system's.
    c.check(std::string("mount ") + item.device + " on " + item.mountpoint + ": " + got, got.starts_with(item.outcome));
  }
}

// ---- the Windows forms of the neighbours answer as the product's ----

void neighbourChecks(Checks& c) {
  namespace sp = zuvo::common::subprocess;
  struct Decoding {
    std::string bytes, encoding, text;
  };
  // Literals are split after a hexadecimal escape where the next letter would be read as one more
  // digit, as in "\xff" "b". The explicit lengths keep zero bytes that would otherwise end the
  // string. Input that cannot be decoded becomes U+FFFD instead of an error, including a single
  // byte left over in UTF-16.
  const std::vector<Decoding> decodings = {
      {"caf\x82 \x9a", "CP850", "caf\xc3\xa9 \xc3\x9c"},
      {"caf\xe9", "cp1252", "caf\xc3\xa9"},
      {"a\xff" "b", "UTF-8", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "utf-8", "\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("a\0\xac\x20", 4), "UTF-16LE", "a\xe2\x82\xac"},
      {std::string("\x00\xd8" "a\0", 4), "UTF-16LE", "\xef\xbf\xbd" "a"},
      {std::string("a\0b", 3), "UTF-16LE", "a\xef\xbf\xbd"},
  };
  for (const auto& d : decodings)
    c.equal("decoded from " + d.encoding, sp::decodeOutput(d.bytes, d.encoding), d.text);
  // A bare "cp", an unassigned page and a number too large for any integer type must all end in
  // the same message, not in a number conversion error.
  for (const char* unknown : {"no-such-encoding", "cp", "cp99999", "cp123456789012345678901234567890"})
    c.equal(std::string("unknown encoding ") + unknown, c.error([&] { sp::decodeOutput("x", unknown); }),
            std::string("unknown encoding: ") + unknown);

  c.equal("lower case beyond ASCII", zuvo::common::forceUnicodeLower(Value("\xc3\x84Ö-ABC")), std::string("\xc3\xa4ö-abc"));
  c.equal("upper case beyond ASCII", zuvo::common::forceUnicodeUpper(Value("\xc3\xa4ö-abc")), std::string("\xc3\x84Ö-ABC"));
  c.equal("Unicode white space around a number", zuvo::common::forceInt(Value("\xe3\x80\x80 42\xc2\xa0")), std::int64_t{42});
  c.equal("decimal point in any locale", zuvo::common::forceFloat(Value("1.5e3")), 1500.0);
  // The byte C2 opens a two-byte sequence, but the blank after it cannot continue one, so it must
  // not be skipped like the no-break space C2 A0 above.
  c.check("invalid UTF-8 is no white space",
          c.error([] { zuvo::common::forceInt(Value("\xc2 42")); }).starts_with("Bad int value"));

  using zuvo::common::Regex;
  c.check("\"$\" before a final line feed", Regex("^a$").matches("a\n"));
  c.check("\"$\" only at the end with dollarEndOnly", !Regex("^a$", Regex::dollarEndOnly).matches("a\n"));
  c.check("caseless", Regex("^(smb|cifs)://", Regex::caseless).matches("CIFS://x"));
  const auto m = Regex("^(\\d{4})-(\\d{1,2})(x)?$").match("2026-12");
  // The optional third group took no part in the match, which matched(3) tells apart from a group
  // that matched an empty text.
  c.check("groups of a match", m && m->group(1) == "2026" && m->group(2) == "12" && !m->matched(3));
  c.check("a subject too long for this build's matcher is refused",
          c.error([] { Regex("a").matches(std::string(5000, 'a')); }) != "ok");
  c.check("PCRE-only syntax is refused", c.error([] { Regex("(?i)a"); }) != "ok");
}

// ---- the version reader on a program built in the run ----

void versionChecks(Checks& c) {
  // version_probe.exe has to lie in the same directory as this program.
  const auto info = W::getFileVersionInfo(Value(ownDirectory() + "version_probe.exe"));
  const std::map<std::string, std::string> expected = {
      {"CompanyName", "Example Tools"}, {"FileDescription", "Version fixture"}, {"FileVersion", "1.2.3.4"},
      {"ProductName", "Caf\xc3\xa9 Suite"}, {"ProductVersion", "1.2"}, {"Build Label", "nightly"}};
  // "(none)" separates a key that is missing from one that is present but empty, a difference the
  // next check depends on.
  for (const auto& [key, value] : expected) c.equal("version string " + key, info.count(key) ? info.at(key) : "(none)", value);
  c.equal("a standard key the program lacks is empty", info.count("LegalCopyright") ? info.at("LegalCopyright") : "(none)",
          std::string());
  const auto none = W::getFileVersionInfo(Value(ownDirectory() + "no-such-program.exe"));
  // all_of holds for an empty map too, so the map must also be shown to have entries.
  c.check("a missing file gives only empty standard keys",
          !none.empty() && std::all_of(none.begin(), none.end(), [](const auto& kv) { return kv.second.empty(); }));
}

// ---- process lookup ----

void processLookupChecks(Checks& c) {
  const std::uint32_t self = ::GetCurrentProcessId();
  // The name is what follows the last backslash. Without one, rfind gives npos, and npos + 1 wraps
  // to 0, which leaves the whole text.
  const std::string name = lower(ownPath().substr(ownPath().rfind('\\') + 1));
  c.equal("own file name", name, std::string("layer_checks.exe"));
  const auto pids = W::getPids(Value(name));
  c.check("own process among the ids of its name", pids && std::find(pids->begin(), pids->end(), self) != pids->end());
  const auto upper = W::getPids(Value("LAYER_CHECKS.EXE"));
  // The two lists come from separate lookups, so they agree only if no process of this name starts
  // or ends in between. The sections that start children of this name run after this one.
  c.check("the name matched without letter case", upper && pids && *upper == *pids);
  c.equal("no process of an unknown name", W::getPid(Value("zuvo-no-such-program.exe")), std::uint32_t{0});
  c.equal("own process name", W::getProcessName(Value(static_cast<std::int64_t>(self))), std::optional<std::string>(name));
  // An id without a process gives an empty text, not an empty optional, so callers have to test
  // for both.
  c.equal("no name for no process", W::getProcessName(Value(std::int64_t{0x7ffffffc})), std::optional<std::string>(""));
  DWORD session = 0;
  ::ProcessIdToSessionId(self, &session);
  const auto inSession = W::getPids(Value(name), Value(static_cast<std::int64_t>(session)));
  c.check("own process in its session", inSession && std::find(inSession->begin(), inSession->end(), self) != inSession->end());
  const auto otherSession = W::getPids(Value(name), Value(static_cast<std::int64_t>(session + 7)));
  // A session without a match gives a list with no entries, which is different from no list at
  // all.
  c.check("none in another session", otherSession && otherSession->empty());
}

// ---- the authentication module and the layer's registration ----

void authenticationChecks(Checks& c) {
  namespace b = zuvo::legacy::backend;
  // S-1-5-32-544 is the built-in administrators' group on every Windows system. The module gives
  // its name in lower case, while getAdminGroupName keeps the capital.
  c.equal("administrators' group by SID", b::NTAuthentication("S-1-5-32-544").get_admin_groupname(),
          std::string("administrators"));
  // A SID that resolves to no account, like the malformed one after it, is not an error: the
  // module falls back to its configured group.
  c.equal("an unknown SID keeps the configured group", b::NTAuthentication("S-1-5-21-1-2-3-4242").get_admin_groupname(),
          std::string("zuvoadmin"));
  c.equal("a malformed SID keeps the configured group", b::NTAuthentication("S-1-x").get_admin_groupname(),
          std::string("zuvoadmin"));
  const auto module = b::systemAuthenticationModule(std::nullopt);
  c.check("the system's module is the Windows one", dynamic_cast<b::NTAuthentication*>(module.get()) != nullptr);
  // The temporary that get_instance() returns lives until the end of the full expression, so the
  // pointer is valid for the cast but must not be kept.
  c.check("its fresh instance too", dynamic_cast<b::NTAuthentication*>(module->get_instance().get()) != nullptr);
  // Wine accepts every logon; its token is a placeholder the close refuses,
  // which the module only logs.
  c.equal("logon accepted", c.error([&] { module->authenticate(userName(), "any password"); }), std::string("ok"));
  // Wine keeps no local groups: nobody is in any, so nobody is an administrator.
  c.equal("groups of this user", module->get_groupnames(userName()).size(), std::size_t{0});
  c.check("this user is no administrator", !module->user_is_admin(userName()));
}

void registrationChecks(Checks& c) {
  // Registration has to come before systemLayer() is read, since the checks below look at what it
  // put there.
  W::registerLayer();
  const auto& layer = zuvo::legacy::systemLayer();
  c.equal("registered layer's system", layer.system, std::string("windows"));
  c.check("registered layer's exports", layer.exports == W::exports() && contains(layer.exports, "execute"));
}

// The older library's terminal colour codes are empty texts on Windows.
void colourChecks(Checks& c) {
  for (std::size_t i = 0; i < zuvo::legacy::COLORS_AVAILABLE.size(); ++i)
    c.equal("colour code " + std::to_string(i), std::string(zuvo::legacy::COLORS_AVAILABLE[i]), std::string());
  c.equal("level colour", std::string(zuvo::legacy::COMMENT_COLOR), std::string());
}

}  // namespace

int main(int argc, char** argv) {
  // The checks start this same program with arguments for a child's role. Without this branch
  // ahead of them, each child would run the whole set again and start children of its own.
  if (argc > 1) return childMain(argc, argv);
  Checks c;
  c.section("drives", [&] { driveChecks(c); });
  c.section("registry", [&] { registryChecks(c); });
  c.section("version reader", [&] { versionChecks(c); });
  // Placed before the sections that start further copies of this program, as it compares two
  // listings of the processes with this name.
  c.section("process lookup", [&] { processLookupChecks(c); });
  c.section("commands", [&] { executeChecks(c); });
  c.section("users", [&] { userChecks(c); });
  c.section("sessions", [&] { sessionChecks(c); });
  c.section("desktops", [&] { desktopChecks(c); });
  c.section("tokens", [&] { tokenChecks(c); });
  c.section("commands in a session", [&] { runInSessionChecks(c); });
  c.section("impersonation", [&] { impersonationChecks(c); });
  c.section("shares", [&] { shareChecks(c); });
  c.section("neighbours", [&] { neighbourChecks(c); });
  c.section("authentication", [&] { authenticationChecks(c); });
  c.section("registration", [&] { registrationChecks(c); });
  c.section("colours", [&] { colourChecks(c); });
  return c.result();
}
