// Checks, under wine, of what reaches a Windows child and what it holds:
// a batch program receives each item as it was given (through the
// interpreter, which Windows runs for it) or the start is refused naming the
// item, and no item runs a command of its own; a child inherits only its own
// standard handles, so a quick child's output reaches its end when it ends
// although other children start at the same moment; large input to a filter
// never stalls the command runner, whose time-out holds while the input is
// still being written; the small limits: letter case of environment
// names, NUL characters, exit codes above 2^31, long waits and long command
// lines; the program's own environment as its children get it (values
// beyond ASCII, one name in two letter cases, the proxy step); a console
// Ctrl-C during a wait for a child; and the command interpreter without
// ComSpec.
// The Windows headers come with check_program.hpp.
#include "check_program.hpp"

#include <io.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <cwchar>
#include <vector>

#include "../support/windows/name_case_table.hpp"
#include "windows_checks.hpp"
#include "zuvo_legacy/System/windows_child_processes.hpp"
#include "zuvo_legacy/System/windows_layer.hpp"
#include "zuvo_legacy/System/windows_platform.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/popen.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/windows_text.hpp"
#include "zuvocommon/utils/environment.hpp"

namespace W = zuvo::legacy::Windows;
namespace w = zuvo::legacy::windows;
namespace sp = zuvo::common::subprocess;
using zuvo::List;
using zuvo::Value;
using zuvo::test::windows::Checks;
using zuvo::test::windows::hexText;
using zuvo::test::windows::ownPath;
using Lines = std::vector<std::string>;

namespace {

const std::string kDir = "C:\\zuvo-children";
const std::string kInjected = kDir + "\\injected.txt";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool exists(const std::string& path) { return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (int n; (n = ::_read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

/// Runs `body` on a thread of its own and tells whether it ended within
/// `seconds` (a guard against a hanging product only: a hang is reported
/// and this program ends at its end without waiting for the thread).
bool endsWithin(double seconds, std::function<void()> body) {
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto ended = std::make_shared<bool>(false);
  std::thread([state, ended, body = std::move(body)] {
    body();
    std::lock_guard lock(state->first);
    *ended = true;
    state->second.notify_all();
  }).detach();
  std::unique_lock lock(state->first);
  return state->second.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return *ended; });
}

bool g_hung = false;

// ---- batch programs ----

/// A batch program that appends "zitem=[<item>]" to items.txt beside it for
/// each of its items (%~1 after each shift), without letting the
/// interpreter read an item as anything but text.
void writeBatch(const std::string& path) {
  std::ofstream(path, std::ios::binary) << "@echo off\r\n"
                                           "setlocal DisableDelayedExpansion\r\n"
                                           "set \"zout=%~dp0items.txt\"\r\n"
                                           ":next\r\n"
                                           "if [%1]==[] goto :eof\r\n"
                                           "set \"zitem=[%~1]\"\r\n"
                                           "set zitem>>\"%zout%\"\r\n"
                                           "shift\r\n"
                                           "goto next\r\n";
}

std::string expectedReport(const Lines& items) {
  std::string out;
  for (const auto& item : items) out += "zitem=[" + item + "]\r\n";
  return out;
}

void batchChecks(Checks& c) {
  W::installCommonServices();
  ::CreateDirectoryA(kDir.c_str(), nullptr);
  const Lines items = {"a&b", "x|y", "<in", "out>", "(p)", ")", "p^q", "^", "a^", "!PATH!", "a!b", "tab\there",
                       "^&|<>()!", "x&echo.>" + kInjected, "a b", "a=b,c;d", "=", ";", ",", "", "plain", "--opt=1",
                       "C:\\dir\\", "/?", "@x", "echo", ". ", "  ", "& echo injected"};
  const std::string report = kDir + "\\items.txt";
  for (const std::string& name : {std::string("report.bat"), std::string("Report.CMD")}) {
    const std::string batch = kDir + "\\" + name;
    writeBatch(batch);
    List table{Value(batch)};
    for (const auto& item : items) table.push_back(Value(item));
    sp::Argv argv(items.begin(), items.end());
    argv.insert(argv.begin(), batch);

    const std::vector<std::pair<std::string, std::function<void()>>> ways = {
        {"Popen", [&] { zuvo::common::Popen(argv).wait(); }},
        {"execute", [&] { W::execute(Value(table)); }},
        {"execute without shell",
         [&] {
           W::ExecuteOptions direct;
           direct.shell = Value(false);
           W::execute(Value(table), direct);
         }},
        {"executeGetHandle", [&] { W::executeGetHandle(Value(table))->waitFor(std::nullopt); }},
    };
    for (const auto& [way, run] : ways) {
      ::DeleteFileA(report.c_str());
      const std::string outcome = c.error(run);
      c.equal(name + " through " + way + ": started", outcome, std::string("ok"));
      c.equal(name + " through " + way + ": every item as given", readFile(report), expectedReport(items));
      c.check(name + " through " + way + ": no second command", !exists(kInjected));
    }

    // Items the interpreter cannot hand over unchanged are refused, naming them.
    const Lines refused = {"a b\"&echo.>" + kInjected + "&\"c", "%PATH%", "100%", "line\nbreak", "x\"", "cr\r"};
    for (const auto& item : refused) {
      const std::string outcome = c.error([&] { zuvo::common::Popen({batch, "first", item}).wait(); });
      c.check(name + ": refused naming the item: " + outcome,
              outcome.starts_with("Cannot pass argument 2 ") && outcome.find(zuvo::quoteText(item)) != std::string::npos);
      const std::string executed = c.error([&] { W::execute(Value(List{Value(batch), Value(item)})); });
      c.check(name + ": refused by execute: " + executed, executed.find("Cannot pass argument 1 ") != std::string::npos);
      c.check(name + ": nothing run for " + zuvo::quoteText(item), !exists(kInjected));
    }
  }
  // Windows ignores trailing dots and blanks of a file name: still a batch program.
  const std::string dotted = kDir + "\\report.bat.";
  ::DeleteFileA(report.c_str());
  c.equal("batch program named with a trailing dot", c.error([&] {
    zuvo::common::Popen({dotted, "a&b", "x&echo.>" + kInjected}).wait();
  }), std::string("ok"));
  c.equal("its items as given", readFile(report), expectedReport({"a&b", "x&echo.>" + kInjected}));
  c.check("and no second command", !exists(kInjected));
}

// ---- pipe ends ----

/// Reads `fd` to its end on a thread of its own; true when the end came
/// while each of `others` still runs (it can only come once nothing holds
/// the pipe's write end any more: a child that holds it runs 60 s unless
/// killed, far beyond the hang guard).
bool endsBeforeOthers(int fd, const std::function<bool()>& othersRunning, std::string* read = nullptr) {
  auto text = std::make_shared<std::string>();
  const bool ended = endsWithin(45, [fd, text] { *text = readAll(fd); });
  if (!ended) {
    g_hung = true;
    return false;
  }
  if (read) *read = *text;
  return othersRunning();
}

void pipeChecks(Checks& c) {
  W::installCommonServices();
  const std::string self = ownPath();
  w::Platform& os = w::platform();

  // Another child started while this one's pipes are open (here from inside
  // its creation) holds none of them.
  std::vector<std::unique_ptr<w::ChildProcess>> sleepers;
  w::ChildStart sleeper;
  sleeper.shell = false;
  sleeper.argv = {self, "child-sleep"};
  sleeper.env = zuvo::common::programEnvironment();
  sleeper.pipeStdin = true;
  w::ChildStart quick = sleeper;
  quick.argv = {self, "child-args", "quick"};
  quick.create = [&](const w::ProcessCreation& creation) {
    sleepers.push_back(os.startProcess(sleeper));
    return os.createProcess(creation);
  };
  auto child = os.startProcess(quick);
  const int out = child->releaseStdout(), err = child->releaseStderr();
  const auto sleeping = [&] { return !sleepers.front()->exitCode(); };
  std::string printed;
  c.check("a child started during another's creation holds none of its output", endsBeforeOthers(out, sleeping, &printed));
  c.check("nor its standard error", endsBeforeOthers(err, sleeping));
  c.equal("the quick child's output", printed, std::string("quick\r\n"));
  ::_close(out);
  ::_close(err);
  for (auto& s : sleepers) s->kill();
  sleepers.clear();
  if (g_hung) return;

  // Quick children started beside 40 others on other threads.
  std::vector<sp::Process> others;
  std::mutex othersLock;
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t)
    starters.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        sp::StartOptions options;
        options.in = sp::Stdio::pipe;
        auto started = zuvo::common::Popen({self, "child-sleep"}, options);
        std::lock_guard lock(othersLock);
        others.push_back(std::move(started));
      }
    });
  std::vector<sp::Process> quickOnes;
  for (int i = 0; i < 8; ++i) quickOnes.push_back(zuvo::common::Popen({self, "child-args", "quick"}));
  for (auto& t : starters) t.join();
  const auto allRunning = [&] {
    for (auto& o : others)
      if (o.poll()) return false;
    return true;
  };
  int ended = 0;
  for (auto& one : quickOnes) {
    std::string text;
    if (endsBeforeOthers(one.stdoutFd(), allRunning, &text) && text == "quick\r\n") ++ended;
    one.wait();
    if (g_hung) break;
  }
  c.equal("quick children beside 40 others: output at its end while the others run", ended, 8);
  for (auto& o : others) o.killGroup();
  for (auto& o : others) o.wait();
}

// ---- large input ----

void inputChecks(Checks& c) {
  const std::string self = ownPath();
  std::string input;
  for (int i = 0; input.size() < (1u << 20); ++i) input += "line " + std::to_string(i) + " of the input\n";
  W::ExecuteOptions filter;
  filter.shell = Value(false);
  filter.timeout = Value(120);
  filter.stdin_data = input;
  Lines lines;
  std::string outcome = "hung";
  const bool returned = endsWithin(300, [&] {
    outcome = c.error([&] { lines = W::execute(Value(List{Value(self), Value("child-copy")}), filter); });
  });
  c.check("1 MiB of input through a filter: execute returns", returned);
  if (!returned) {
    g_hung = true;
    return;
  }
  c.equal("and succeeds", outcome, std::string("ok"));
  std::string joined;
  for (const auto& line : lines) joined += line + "\n";
  c.check("the filter's output is its input", joined == input);

  // A child that reads nothing: the time-out ends it while the input is
  // still being written.
  W::ExecuteOptions deaf = filter;
  deaf.timeout = Value(1);
  std::string timedOut = "hung";
  const bool ended = endsWithin(300, [&] {
    timedOut = c.error([&] { W::execute(Value(List{Value(self), Value("child-sleep")}), deaf); });
  });
  c.check("a child not reading 1 MiB of input: execute returns", ended);
  if (!ended) {
    g_hung = true;
    return;
  }
  c.check("with its time-out: " + timedOut, timedOut.find("timed out atfer") != std::string::npos);
}

// ---- small limits ----

void limitChecks(Checks& c) {
  W::installCommonServices();
  const std::string self = ownPath();

  // Letter case of environment names: the caller's WINDIR replaces the
  // system's windir, in the command runner and in the process class.
  W::ExecuteOptions env;
  env.shell = Value(false);
  env.env = {{"WINDIR", "C:\\zuvo-windir"}, {"_ZUVO_POPEN_SESSION_ID", "4711"}};
  const Lines printed = W::execute(Value(List{Value(self), Value("child-env"), Value("windir"),
                                              Value("_zuvo_popen_session_id")}), env);
  c.equal("execute: the caller's variable replaces the system's in another letter case",
          Lines(printed.begin() + 1, printed.end()), Lines{"windir=C:\\zuvo-windir", "_zuvo_popen_session_id"});
  // In the process class: the reserved names in any letter case never
  // reach the child, the PATH step finds "Path", and a map holding one name
  // in two letter cases is refused.
  sp::StartOptions options;
  options.env = zuvo::common::programEnvironment();
  std::erase_if(*options.env, [](const auto& entry) { return zuvo::test::windows::lower(entry.first) == "path"; });
  (*options.env)["Path"] = "C:\\zuvo-a;C:\\windows\\system32;C:\\zuvo-a;C:\\windows";
  (*options.env)["_ZUVO_POPEN_SESSION_ID"] = "4711";
  auto child = zuvo::common::Popen({self, "child-env", "PATH", "_zuvo_popen_session_id"}, options);
  const std::string shown = readAll(child.stdoutFd());
  c.check("Popen: Path without repeats, no reserved name: " + shown,
          shown.ends_with("\r\nPATH=C:\\zuvo-a;C:\\windows\\system32;C:\\windows\r\n_zuvo_popen_session_id\r\n"));
  child.wait();
  (*options.env)["PATH"] = "C:\\windows";
  c.equal("Popen: one name in two letter cases refused",
          c.error([&] { zuvo::common::Popen({self, "child-exit", "0"}, options); }),
          std::string("Cannot pass environment variables 'PATH' and 'Path': Windows sees one variable"));

  // NUL characters are refused, naming the item or variable.
  const std::string nul("a\0b", 3);
  c.equal("a NUL in an argument", c.error([&] { zuvo::common::Popen({self, "child-args", nul}); }),
          std::string("Cannot pass argument 2 'a\\x00b' to '" + self + "': it holds a NUL character"));
  sp::StartOptions nulEnv;
  nulEnv.env = zuvo::common::programEnvironment();
  (*nulEnv.env)["ZUVO_CHECK"] = nul;
  c.equal("a NUL in an environment value", c.error([&] { zuvo::common::Popen({self, "child-exit", "0"}, nulEnv); }),
          std::string("Cannot pass environment variable 'ZUVO_CHECK': it holds a NUL character"));

  // Exit codes above 2^31 stay unsigned.
  W::ExecuteOptions crash;
  crash.shell = Value(false);
  crash.ignoreExitCode = Value(List{Value(3221225477LL)});
  c.equal("exit code 3221225477 ignored", c.error([&] {
    W::execute(Value(List{Value(self), Value("child-exit"), Value("3221225477")}), crash);
  }), std::string("ok"));
  crash.ignoreExitCode = Value(List{});
  const std::string failed =
      c.error([&] { W::execute(Value(List{Value(self), Value("child-exit"), Value("3221225477")}), crash); });
  c.check("exit code 3221225477 shown unsigned: " + failed, failed.find("failed (3221225477)") != std::string::npos);

  // A wait longer than 2^32 milliseconds lasts until the child ends.
  sp::StartOptions piped;
  piped.in = sp::Stdio::pipe;
  auto waiting = zuvo::common::Popen({self, "child-echo"}, piped);
  const int in = waiting.releaseStdin();
  std::thread closer([in] {
    ::Sleep(500);  // the wait has begun by then on any machine that this check does not wait for
    ::_close(in);
  });
  const std::string waited = c.error([&] { waiting.wait(sp::Timeout::seconds(4294967.3)); });
  closer.join();
  c.equal("a wait of 2^32 milliseconds ends with the child", waited, std::string("ok"));
  c.equal("its exit code", waiting.wait(), 3);

  // An argument beyond the longest command line is refused, not cut.
  const std::string longItem(40000, 'x');
  const std::string tooLong = c.error([&] { zuvo::common::Popen({self, "child-args", "short", longItem}); });
  c.check("an argument beyond 32767 characters refused: " + tooLong,
          tooLong.starts_with("Cannot pass argument 3 'xxxx") &&
              tooLong.ends_with("': the command line would be longer than 32766 characters"));
  auto fits = zuvo::common::Popen({self, "child-args", std::string(32000, 'y')});
  c.equal("one that fits arrives whole", readAll(fits.stdoutFd()), std::string(32000, 'y') + "\r\n");
  fits.wait();
}

// A wait for a child is a safe point: an interrupt noted on another
// thread (as the console's control handler notes Ctrl-C) wakes the wait,
// ends the child and raises Interrupted; on any thread but the main one
// the wait goes on to the child's end.
void interruptChecks(Checks& c) {
  const std::string self = ownPath();
  auto sleeping = zuvo::common::Popen({self, "child-sleep"});
  std::thread interrupter([] {
    ::Sleep(500);  // the wait has begun by then on any machine that this check does not wait for
    zuvo::noteInterrupt();
  });
  // A guard against a product that never ends the wait: it ends the child
  // after 30 s, which ends the wait without Interrupted.
  std::atomic<bool> waited{false}, guarded{false};
  std::thread guard([&] {
    for (int i = 0; i < 300 && !waited.load(); ++i) ::Sleep(100);
    if (!waited.load()) {
      guarded.store(true);
      sleeping.killGroup();
    }
  });
  bool interrupted = false;
  try {
    sleeping.waitInterruptibly();  // on the main thread, which interrupts reach
  } catch (const zuvo::Interrupted&) {
    interrupted = true;
  }
  waited.store(true);
  interrupter.join();
  guard.join();
  c.check("an interrupt ends the wait for a child with Interrupted", interrupted);
  c.check("at once, not by the guard", !guarded.load());
  c.check("and the child with it", sleeping.poll().has_value());
  zuvo::clearInterrupt();

  // After the interrupt is cleared, a wait goes on to the child's end.
  auto quick = zuvo::common::Popen({self, "child-exit", "7"});
  c.equal("a wait without an interrupt gives the exit code", quick.waitInterruptibly(), 7);
}


// ---- the program's own environment ----

/// What a run of this program as a parent printed, and how it ended.
struct ParentRun {
  bool ended = false;
  DWORD exitCode = 0;
  std::string output;
};

/// Starts this program as `args` (a parent mode) without a console of its
/// own, with `environment` (NAME=value entries; absent: this program's),
/// and waits up to `seconds` for it; a parent still running then is ended.
ParentRun runParent(const std::vector<std::string>& args, const std::vector<std::wstring>* environment,
                    double seconds) {
  ParentRun run;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &sa, 1 << 20)) return run;
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = L"\"";
  for (char ch : ownPath()) line.push_back(static_cast<wchar_t>(ch));
  line += L"\"";
  for (const auto& arg : args) {
    line += L" \"";
    for (char ch : arg) line.push_back(static_cast<wchar_t>(ch));
    line += L"\"";
  }
  std::wstring block;
  for (const auto& entry : environment ? *environment : std::vector<std::wstring>{}) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = writeEnd;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT,
                                        environment ? block.data() : nullptr, nullptr, &si, &pi);
  ::CloseHandle(writeEnd);
  if (started) {
    ::CloseHandle(pi.hThread);
    run.ended = ::WaitForSingleObject(pi.hProcess, static_cast<DWORD>(seconds * 1000)) == WAIT_OBJECT_0;
    if (!run.ended) {
      ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, INFINITE);
    }
    ::GetExitCodeProcess(pi.hProcess, &run.exitCode);
    ::CloseHandle(pi.hProcess);
    DWORD available = 0;
    while (::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      std::string chunk(available, '\0');
      DWORD read = 0;
      if (!::ReadFile(readEnd, chunk.data(), available, &read, nullptr)) break;
      run.output.append(chunk.data(), read);
    }
  }
  ::CloseHandle(readEnd);
  return run;
}

const char* const kUnicodeValue = "J\xc3\xbcrgen Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80";

/// The parent: what its children get of the variables `names` (separated
/// by ","; after the proxy step with `proxy` "proxy") of its own
/// environment, through the process class and through the command runner.
int parentEnvironment(const std::string& names, const std::string& proxy) {
  W::installCommonServices();
  if (proxy == "proxy") zuvo::common::prepare_proxy_environment("service.example", std::string("system"));
  sp::Argv argv = {ownPath(), "child-env-hex"};
  for (std::size_t at = 0; at <= names.size();) {
    const std::size_t comma = std::min(names.find(',', at), names.size());
    argv.push_back(names.substr(at, comma - at));
    at = comma + 1;
  }
  List table;
  for (const auto& item : argv) table.push_back(Value(item));
  try {
    auto child = zuvo::common::Popen(argv);
    std::string printed = readAll(child.stdoutFd());
    child.wait();
    std::erase(printed, '\r');
    std::printf("Popen\n%s", printed.c_str());
  } catch (const zuvo::Exception& e) {
    std::printf("Popen failed: %s\n", e.text().c_str());
  }
  try {
    W::ExecuteOptions direct;
    direct.shell = Value(false);
    std::printf("execute\n");
    for (const auto& line : W::execute(Value(table), direct)) std::printf("%s\n", line.c_str());
  } catch (const zuvo::Exception& e) {
    std::printf("execute failed: %s\n", e.text().c_str());
  }
  return 0;
}

void environmentChecks(Checks& c) {
  // Each parent has this program's environment without PATH, NO_PROXY and
  // ZUVO_UNICODE in any letter case, and the entries of its case.
  std::vector<std::wstring> base;
  wchar_t* own = ::GetEnvironmentStringsW();
  for (const wchar_t* p = own; *p; p += std::wcslen(p) + 1) {
    std::string name;
    for (const wchar_t* q = p; *q && (*q != L'=' || q == p); ++q) name.push_back(static_cast<char>(*q));
    name = zuvo::test::windows::lower(name);
    if (name != "path" && name != "no_proxy" && name != "zuvo_unicode") base.emplace_back(p);
  }
  ::FreeEnvironmentStringsW(own);
  base.push_back(L"PATH=C:\\windows\\system32");

  struct Case {
    std::string what;
    std::vector<std::wstring> entries;
    std::string names;
    std::string proxy;
    std::string expected;  // NAME=<hex> lines
  } cases[] = {
      {"a value beyond ASCII", {L"ZUVO_UNICODE=J\u00fcrgen Gr\u00fc\u00dfe \u65e5\u672c \U0001F600"}, "ZUVO_UNICODE", "",
       "ZUVO_UNICODE=" + hexText(kUnicodeValue) + "\n"},
      // The first of the two is the one the parent has.
      {"PATH and Path", {L"Path=C:\\zuvo-first;C:\\windows\\system32", L"PATH=C:\\zuvo-second"}, "PATH", "",
       "PATH=" + hexText("C:\\zuvo-first;C:\\windows\\system32") + "\n"},
      {"NO_PROXY, then the proxy step", {L"NO_PROXY=example.org"}, "NO_PROXY", "proxy",
       "NO_PROXY=" + hexText("example.org,::1,127.0.0.1,ip6-localhost,ip6-loopback,localhost") + "\n"},
  };
  for (const auto& one : cases) {
    std::vector<std::wstring> environment = base;
    if (one.what == "PATH and Path") environment.pop_back();
    environment.insert(environment.end(), one.entries.begin(), one.entries.end());
    const ParentRun run = runParent({"parent-environment", one.names, one.proxy}, &environment, 120);
    c.check(one.what + ": the parent ended", run.ended && run.exitCode == 0);
    std::string output = run.output;
    std::erase(output, '\r');
    c.equal(one.what + ": what the parent's children get", output,
            "Popen\n" + one.expected + "execute\n" + one.expected);
  }
}

// ---- a console Ctrl-C ----

/// The parent: waits for a child (started by `way`, "execute" or "Popen")
/// that has a child of its own, while `presses` console Ctrl-C are sent
/// to its console once the child noted both ids in `file`. With two
/// presses the wait runs as a step that must run to its end, which the
/// first does not end.
int parentCtrlC(const std::string& way, int presses, const std::string& file) {
  ::AllocConsole();
  zuvo::installInterruptHandler();
  W::installCommonServices();
  std::thread([presses, file] {
    for (int i = 0; i < 1200 && !exists(file); ++i) ::Sleep(50);
    for (int i = 0; i < presses; ++i) {
      // The second comes once the first is noted.
      for (int j = 0; i > 0 && j < 1200 && !zuvo::interruptRequested(); ++j) ::Sleep(50);
      ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    }
  }).detach();
  const std::string self = ownPath();
  std::optional<zuvo::InterruptShield> shield;
  if (presses > 1) shield.emplace();
  if (way == "worker") {
    // The wait runs on another thread, which the interrupt does not end:
    // once its child is killed it would go on to what follows the wait.
    std::thread worker([&] {
      try {
        zuvo::common::Popen({self, "child-tree", file}).wait();
      } catch (...) {
      }
      std::printf("the worker went on after its child's end\n");
      std::fflush(stdout);
    });
    worker.join();
    return 0;
  }
  try {
    if (way == "execute") {
      W::ExecuteOptions direct;
      direct.shell = Value(false);
      W::execute(Value(List{Value(self), Value("child-tree"), Value(file)}), direct);
    } else {
      zuvo::common::Popen({self, "child-tree", file}).wait();
    }
  } catch (const zuvo::Interrupted&) {
    std::printf("interrupted\n");
    return 3;
  } catch (const zuvo::Exception& e) {
    std::printf("failed: %s\n", e.text().c_str());
    return 4;
  }
  std::printf("waited to the end\n");
  return 0;
}

/// True when the process `id` has ended (or is gone), waiting up to 20 s.
bool processEnded(DWORD id) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id);
  if (!process) return true;
  const bool ended = ::WaitForSingleObject(process, 20000) == WAIT_OBJECT_0;
  if (!ended) ::TerminateProcess(process, 1);  // not to hold up what follows
  ::CloseHandle(process);
  return ended;
}

void ctrlCChecks(Checks& c) {
  ::CreateDirectoryA(kDir.c_str(), nullptr);
  struct Case {
    std::string way;
    int presses;
  } cases[] = {{"execute", 1}, {"Popen", 1}, {"execute", 2}, {"Popen", 2}, {"worker", 2}, {"worker", 2},
               {"worker", 2}, {"worker", 2}, {"worker", 2}, {"worker", 2}};
  for (const auto& one : cases) {
    const std::string what = one.way + " with " + std::to_string(one.presses) + " Ctrl-C";
    const std::string file = kDir + "\\tree-" + one.way + std::to_string(one.presses) + ".txt";
    ::DeleteFileA(file.c_str());
    // The child sleeps 60 s: a parent ended well before is ended by the Ctrl-C.
    const ParentRun run = runParent({"parent-ctrl-c", one.way, std::to_string(one.presses), file}, nullptr, 40);
    c.check(what + ": the parent ends at once", run.ended);
    std::string output = run.output;
    std::erase(output, '\r');
    if (one.presses == 1)
      c.equal(what + ": the wait ends with Interrupted", output, std::string("interrupted\n"));
    else
      c.equal(what + ": the second ends the program", run.exitCode, DWORD(1));
    if (one.way == "worker")
      c.check(what + ": no thread acts on a child's end", output.find("the worker went on") == std::string::npos);
    std::istringstream ids(readFile(file));
    DWORD child = 0, grandchild = 0;
    ids >> child >> grandchild;
    c.check(what + ": the child had started", child != 0 && grandchild != 0);
    c.check(what + ": no child is left", processEnded(child));
    c.check(what + ": nor what it started", processEnded(grandchild));
  }
}

// ---- names and texts beyond ASCII ----

std::wstring wideOf(const std::string& text) {
  const std::u16string units = zuvo::common::windows::utf16Of(text);
  return std::wstring(units.begin(), units.end());
}

/// The hexadecimal UTF-16 units of a text, as child-env-utf16 prints them.
std::string unitsOf(const std::u16string& units) {
  std::string out;
  char unit[8];
  for (char16_t u : units) {
    std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(u));
    out += unit;
  }
  return out;
}

/// What child-env-utf16 prints for `name` set to `value` (absent: unset).
std::string variableLine(const std::u16string& name, const std::optional<std::u16string>& value) {
  return unitsOf(name) + (value ? "=" + unitsOf(*value) : "");
}

/// What the children started through the process class (with this
/// program's environment) and through the command runner (with `env` laid
/// over it) print for `names`, each way's lines after its name.
std::string childrenSee(const std::vector<std::string>& names, const std::map<std::string, std::string>& env = {}) {
  sp::Argv argv = {ownPath(), "child-env-utf16"};
  argv.insert(argv.end(), names.begin(), names.end());
  std::string seen = "Popen\n";
  if (env.empty()) {
    auto child = zuvo::common::Popen(argv);
    seen += readAll(child.stdoutFd());
    child.wait();
  }
  seen += "execute\n";
  List items;
  for (const auto& item : argv) items.push_back(Value(item));
  W::ExecuteOptions options;
  options.shell = Value(false);
  options.env = env;
  for (const auto& line : W::execute(Value(items), options)) seen += line + "\n";
  std::erase(seen, '\r');
  return seen;
}

void unicodeChecks(Checks& c) {
  W::installCommonServices();
  // Names in two letter cases: what Windows itself sees, the platform's
  // comparison and the portable layer's agree on the table.
  for (const auto& one : zuvo::test::windows::kNameCases) {
    const std::string what = std::string(one.a) + " / " + one.b;
    ::SetEnvironmentVariableW(wideOf(one.a).c_str(), L"zuvo");
    wchar_t value[16];
    const bool windowsSeesOne = ::GetEnvironmentVariableW(wideOf(one.b).c_str(), value, 16) > 0;
    ::SetEnvironmentVariableW(wideOf(one.a).c_str(), nullptr);
    c.check(what + ": as Windows sees it", windowsSeesOne == one.oneVariable);
    c.check(what + ": the platform", (w::platform().compareNames(one.a, one.b) == 0) == one.oneVariable);
    c.check(what + ": the portable layer", zuvo::common::sameVariableName(one.a, one.b) == one.oneVariable);
  }

  // The caller's T8_äPFEL replaces the program's T8_ÄPFEL; both written by
  // the caller are refused, naming them.
  const std::string upper = "T8_\xC3\x84PFEL", lower = "T8_\xC3\xA4PFEL";
  ::SetEnvironmentVariableW(wideOf(upper).c_str(), L"prog");
  c.equal("the caller's variable in another letter case", childrenSee({upper}, {{lower, "zzz"}}),
          "Popen\nexecute\n" + variableLine(u"T8_\u00c4PFEL", u"zzz") + "\n");
  ::SetEnvironmentVariableW(wideOf(upper).c_str(), nullptr);
  const std::string twice = "Cannot pass environment variables 'T8_\xC3\x84X' and 'T8_\xC3\xA4X': Windows sees one variable";
  c.equal("one name in two letter cases (execute)",
          c.error([&] { childrenSee({"X"}, {{"T8_\xC3\x84X", "1"}, {"T8_\xC3\xA4X", "2"}}); }), twice);
  sp::StartOptions both;
  both.env = zuvo::common::programEnvironment();
  (*both.env)["T8_\xC3\x84X"] = "1";
  (*both.env)["T8_\xC3\xA4X"] = "2";
  c.equal("one name in two letter cases (Popen)",
          c.error([&] { zuvo::common::Popen({ownPath(), "child-exit", "0"}, both); }), twice);

  // The program's own lone surrogates reach its children as they are, in
  // values, names and argument items.
  const std::u16string lone = {u'a', 0xD800, u'b'};
  ::SetEnvironmentVariableW(L"T8_LONE", std::wstring(lone.begin(), lone.end()).c_str());
  const std::u16string loneName = {u'T', u'8', 0xDC00};
  ::SetEnvironmentVariableW(std::wstring(loneName.begin(), loneName.end()).c_str(), L"x");
  const std::string loneNameText = zuvo::common::windows::textOfUtf16(loneName);
  const std::string expected = variableLine(u"T8_LONE", lone) + "\n" + variableLine(loneName, u"x") + "\n";
  c.equal("lone surrogates of the program's block", c.error([&] {
    c.equal("what the children get", childrenSee({"T8_LONE", loneNameText}), "Popen\n" + expected + "execute\n" + expected);
  }), std::string("ok"));
  ::SetEnvironmentVariableW(L"T8_LONE", nullptr);
  ::SetEnvironmentVariableW(std::wstring(loneName.begin(), loneName.end()).c_str(), nullptr);

  // Bytes that are not UTF-8 are refused, naming the item or variable.
  const std::string bad = "a\xFFz";
  c.equal("an argument that is not UTF-8", c.error([&] { zuvo::common::Popen({ownPath(), "child-exit", bad}); }),
          "Cannot pass argument 2 " + zuvo::quoteText(bad) + " to '" + ownPath() + "': it is not valid Unicode");
  c.equal("a value that is not UTF-8", c.error([&] { childrenSee({"T8_BAD"}, {{"T8_BAD", bad}}); }),
          std::string("Cannot pass environment variable 'T8_BAD': its value is not valid Unicode"));
  c.equal("a name that is not UTF-8", c.error([&] { childrenSee({"X"}, {{"T8_" + bad, "1"}}); }),
          "Cannot pass environment variable " + zuvo::quoteText("T8_" + bad) + ": its name is not valid Unicode");

  // The current directories of other drives ("=Z:") reach the children.
  ::SetEnvironmentVariableW(L"=Z:", L"Z:\\zuvo-drive");
  const std::string drive = variableLine(u"=Z:", u"Z:\\zuvo-drive") + "\n";
  c.equal("the drive entries of the program's block", childrenSee({"=Z:"}), "Popen\n" + drive + "execute\n" + drive);
  ::SetEnvironmentVariableW(L"=Z:", nullptr);
}

// ---- the command interpreter ----

void interpreterChecks(Checks& c) {
  W::installCommonServices();
  // Without ComSpec a cmd.exe in the working directory (this program,
  // which refuses the interpreter's arguments) is never the interpreter.
  ::CreateDirectoryA(kDir.c_str(), nullptr);
  const std::string planted = kDir + "\\cmd.exe";
  c.check("cmd.exe planted", ::CopyFileA(ownPath().c_str(), planted.c_str(), FALSE) != 0);
  const std::string batch = kDir + "\\report.bat";
  writeBatch(batch);
  wchar_t comSpec[MAX_PATH];
  const DWORD kept = ::GetEnvironmentVariableW(L"ComSpec", comSpec, MAX_PATH);
  char directory[MAX_PATH];
  ::GetCurrentDirectoryA(MAX_PATH, directory);
  ::SetEnvironmentVariableW(L"ComSpec", nullptr);
  ::SetCurrentDirectoryA(kDir.c_str());
  c.equal("a command line through the interpreter",
          c.error([&] { c.equal("its output", W::execute(Value("echo zuvo-interpreter")), Lines{"zuvo-interpreter"}); }),
          std::string("ok"));
  ::DeleteFileA((kDir + "\\items.txt").c_str());
  c.equal("a batch program", c.error([&] { zuvo::common::Popen({batch, "a&b"}).wait(); }), std::string("ok"));
  c.equal("its item as given", readFile(kDir + "\\items.txt"), expectedReport({"a&b"}));
  // A ComSpec that is no absolute path to an existing file is not used
  // either: neither the working directory's copy runs nor does the missing
  // file fail the command as if the batch program were missing.
  ::CreateDirectoryA((kDir + "\\sub").c_str(), nullptr);
  c.check("sub\\cmd.exe planted", ::CopyFileA(ownPath().c_str(), (kDir + "\\sub\\cmd.exe").c_str(), FALSE) != 0);
  for (const wchar_t* value : {L"cmd.exe", L"sub\\cmd.exe", L"C:\\zuvo-missing\\cmd.exe"}) {
    const std::string what = "ComSpec=" + std::string(value, value + std::wcslen(value));
    ::SetEnvironmentVariableW(L"ComSpec", value);
    c.equal(what + ": a command line through the system's interpreter",
            c.error([&] { c.equal(what + ": its output", W::execute(Value("echo zuvo-interpreter")), Lines{"zuvo-interpreter"}); }),
            std::string("ok"));
    ::DeleteFileA((kDir + "\\items.txt").c_str());
    c.equal(what + ": a batch program", c.error([&] { zuvo::common::Popen({batch, "x"}).wait(); }), std::string("ok"));
    c.equal(what + ": its item as given", readFile(kDir + "\\items.txt"), expectedReport({"x"}));
  }
  ::SetEnvironmentVariableW(L"ComSpec", nullptr);
  ::DeleteFileA((kDir + "\\sub\\cmd.exe").c_str());
  ::SetCurrentDirectoryA(directory);
  if (kept > 0 && kept < MAX_PATH) ::SetEnvironmentVariableW(L"ComSpec", comSpec);
  ::DeleteFileA(planted.c_str());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "parent-environment") return parentEnvironment(argv[2], argv[3]);
  if (argc > 4 && std::string(argv[1]) == "parent-ctrl-c") return parentCtrlC(argv[2], std::atoi(argv[3]), argv[4]);
  if (argc > 1) return zuvo::test::windows::childMain(argc, argv);
  Checks c;
  c.section("batch programs", [&] { batchChecks(c); });
  c.section("pipe ends", [&] { pipeChecks(c); });
  c.section("large input", [&] { inputChecks(c); });
  c.section("limits", [&] { limitChecks(c); });
  c.section("interrupts", [&] { interruptChecks(c); });
  c.section("own environment", [&] { environmentChecks(c); });
  c.section("console Ctrl-C", [&] { ctrlCChecks(c); });
  c.section("command interpreter", [&] { interpreterChecks(c); });
  c.section("names and texts beyond ASCII", [&] { unicodeChecks(c); });
  const int result = c.result();
  if (g_hung) ::ExitProcess(static_cast<UINT>(result == 0 ? 1 : result));
  return result;
}
