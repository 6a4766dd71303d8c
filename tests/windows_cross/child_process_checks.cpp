// Checks, under wine, of what reaches a Windows child and what it holds:
// a batch program receives each item as it was given (through the
// interpreter, which Windows runs for it) or the start is refused naming the
// item, and no item runs a command of its own; a child inherits only its own
// standard handles, so a quick child's output reaches its end when it ends
// although other children start at the same moment; large input to a filter
// never stalls the command runner, whose time-out holds while the input is
// still being written; and the small limits: letter case of environment
// names, NUL characters, exit codes above 2^31, long waits and long command
// lines.
// The Windows headers come with check_program.hpp.
#include "check_program.hpp"

#include <io.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "windows_checks.hpp"
#include "zuvo_legacy/System/windows_child_processes.hpp"
#include "zuvo_legacy/System/windows_layer.hpp"
#include "zuvo_legacy/System/windows_platform.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/popen.hpp"
#include "zuvocommon/system/process_state.hpp"

namespace W = zuvo::legacy::Windows;
namespace w = zuvo::legacy::windows;
namespace sp = zuvo::common::subprocess;
using zuvo::List;
using zuvo::Value;
using zuvo::test::windows::Checks;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return zuvo::test::windows::childMain(argc, argv);
  Checks c;
  c.section("batch programs", [&] { batchChecks(c); });
  c.section("pipe ends", [&] { pipeChecks(c); });
  c.section("large input", [&] { inputChecks(c); });
  c.section("limits", [&] { limitChecks(c); });
  c.section("interrupts", [&] { interruptChecks(c); });
  const int result = c.result();
  if (g_hung) ::ExitProcess(static_cast<UINT>(result == 0 ? 1 : result));
  return result;
}
