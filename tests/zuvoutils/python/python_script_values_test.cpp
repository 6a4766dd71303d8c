// What a script hands the library is checked where it crosses, and what a
// script does cannot crash or hang the tool: scripts run by zuvo-python in
// the sandbox, each a table of cases that checks its own results (a failed
// assertion ends it with its trace and exit code 1) and prints "done".
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/pty_terminal.hpp"
#include "zuvoutils/python/library_script_test.hpp"

namespace zuvo::utils {
namespace {

namespace fs = std::filesystem;

class PythonScriptValuesTest : public LibraryScriptTest {
 protected:
  void expectDone(const std::string& text) {
    test::ProcessResult r = runScript(std::string(kExpectHelper) + text);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "done\n") << r.err;
  }
};

// A NUL in a path, a name or a command item is refused before anything is
// done (Python's own "embedded null byte"); an integer beyond the C++
// parameter's range raises OverflowError naming the argument; a value of the
// wrong type raises TypeError naming the argument and the type expected, and
// is never taken as its text form.
TEST_F(PythonScriptValuesTest, ValuesAreCheckedWhereTheyCross) {
  expectDone(R"PY(
import os
import ZUVO.System as S
import ZUVO.Util as U
import ZUVO.Util.File as F
import ZUVO.Util.Sync as Y
from ZUVO.Util.Message import ProgressSubject
from ZUVO.Util.Thread import ThreadPool

os.makedirs("WORK/x/keep/sub")
with open("WORK/x/file", "w") as f:
    f.write("kept")
cases = [
    (lambda: F.File("WORK/x/file\0.bak").delete(), ValueError, "argument 'filename': embedded null byte"),
    (lambda: U.removeDirectory("WORK/x/keep\0/sub"), ValueError, "argument 'directory': embedded null byte"),
    (lambda: S.execute(["touch", "WORK/x/made\0more"]), ValueError, "embedded null byte"),
    (lambda: S.execute("touch WORK/x/made", env={"A\0": "b"}), ValueError, "embedded null byte"),
    (lambda: S.mkdir("WORK/x/new\0dir"), ValueError, "embedded null byte"),
    (lambda: ThreadPool(size=2**32 + 2), OverflowError, "argument 'size' is out of range"),
    (lambda: ThreadPool(size=2**70), OverflowError, ""),
    (lambda: U.randomString(2**40), ValueError, "beyond"),
    (lambda: U.randomString(-1), ValueError, "argument 'length' must not be negative"),
    (lambda: S.execute(None), TypeError, "argument 'cmd' must be str or list, not NoneType"),
    (lambda: S.execute(["touch", None]), TypeError, "must be str, not NoneType"),
    (lambda: S.which(None), TypeError, "argument 'cmd' must be str, not NoneType"),
    (lambda: S.mkdir(None), TypeError, "argument 'newDir' must be str, not NoneType"),
    (lambda: U.removeDirectory(7), TypeError, "argument 'directory' must be str, not int"),
    (lambda: F.File(None), TypeError, "argument 'filename' must be str, not NoneType"),
    (lambda: Y.librsyncSignature(None), TypeError, "argument 'filename' must be str, not NoneType"),
    (lambda: U.md5sum(["WORK/x/file"]), TypeError, "argument 'filename' must be str, not list"),
    (lambda: ThreadPool(size=None), TypeError, "argument 'size' must be int, not NoneType"),
    (lambda: ProgressSubject("p").setEnd([1]), TypeError, "argument 'end' must be int, not list"),
]
for call, kind, text in cases:
    expect(call, kind, text)
assert os.path.exists("WORK/x/file") and os.path.isdir("WORK/x/keep/sub")
assert sorted(os.listdir("WORK/x")) == ["file", "keep"], os.listdir("WORK/x")
assert not os.path.exists("WORK/x/None") and not os.path.exists("None")
# Data keeps its NUL: written as it is.
f = F.File("WORK/x/data")
f.open("w")
f.write("a\0b")
f.close()
assert open("WORK/x/data", "rb").read() == b"a\0b"
print("done")
)PY");
}

// A made DHCP component whose key, comment or head would change the file's
// statements is refused as the host operations refuse such a key; a value
// of another type is refused, never written as its text form; a made
// component placed on a line that holds a comment is written on a line of
// its own, not into the comment.
TEST_F(PythonScriptValuesTest, MadeDhcpComponentsCannotChangeTheStatements) {
  expectDone(R"PY(
import ZUVO.Util.File as F
from ZUVO.Exceptions import BackendBadValueError

with open("WORK/dhcpd.conf", "w") as f:
    f.write('option domain-name "example.org";\n# a comment\nsubnet 10.0.0.0 netmask 255.0.0.0 {\n}\n')
conf = F.DHCPDConfFile("WORK/dhcpd.conf")
conf.parse()
g = conf.getGlobalBlock()
cases = [
    (lambda: F.DHCPDConf_Parameter(-1, g, "filename", None), TypeError, "argument 'value' must be str, bool or int"),
    (lambda: F.DHCPDConf_Parameter(-1, g, "filename", ["a"]), TypeError, "argument 'value'"),
    (lambda: F.DHCPDConf_Parameter(-1, g, "next-server x; filename", "a"), BackendBadValueError,
     "Bad dhcpd parameter name"),
    (lambda: F.DHCPDConf_Parameter(-1, g, "a#b", "a"), BackendBadValueError, "Bad dhcpd parameter name"),
    (lambda: F.DHCPDConf_Option(-1, g, "routers{", ["10.0.0.1"]), BackendBadValueError, "Bad dhcpd parameter name"),
    (lambda: F.DHCPDConf_Comment(-1, g, " x\nnext-server 10.9.9.9;"), BackendBadValueError, "no line break"),
    (lambda: F.DHCPDConf_Block(-1, g, "host", ["host", "a;b"]), BackendBadValueError, "Bad dhcpd block head word"),
    (lambda: F.DHCPDConf_Block(-1, g, "host {", ["host"]), BackendBadValueError, "Bad dhcpd block head word"),
]
for call, kind, text in cases:
    expect(call, kind, text)
# Quoted heads stay possible.
F.DHCPDConf_Block(-1, g, "class", ["class", '"my class"'])
# On the comment's line: its own line after it.
g.addComponent(F.DHCPDConf_Parameter(2, g, "filename", "pxelinux.0"))
conf.generate()
lines = open("WORK/dhcpd.conf").read().split("\n")
assert lines[1] == "# a comment", lines
assert lines[2] == 'filename "pxelinux.0";', lines
print("done")
)PY");
}

// The parser takes any list of lines (a text split at its line feeds, empty
// lines, a text holding several lines) without reading outside it;
// randomString refuses a negative or huge length; addToState cannot
// overflow.
TEST_F(PythonScriptValuesTest, ParserLengthsAndCounters) {
  expectDone(R"PY(
import ZUVO.Util as U
import ZUVO.Util.File as F
from ZUVO.Util.Message import ProgressSubject

text = '# head\noption domain-name "x";\n\nsubnet 10.0.0.0 netmask 255.0.0.0 {\n  next-server 10.0.0.2;\n}\n'
cases = [
    ([""], ["DHCPDConf_EmptyLine"]),
    (["", ""], ["DHCPDConf_EmptyLine", "DHCPDConf_EmptyLine"]),
    (text.split("\n"), ["DHCPDConf_Comment", "DHCPDConf_Option", "DHCPDConf_EmptyLine", "DHCPDConf_Block",
                        "DHCPDConf_EmptyLine"]),
    ([text], ["DHCPDConf_Comment", "DHCPDConf_Option", "DHCPDConf_EmptyLine", "DHCPDConf_Block"]),
    (["# a", "option routers 10.0.0.1;"], ["DHCPDConf_Comment", "DHCPDConf_Option"]),
]
for lines, kinds in cases:
    conf = F.DHCPDConfFile("WORK/none.conf")
    conf.parse(lines)
    got = [type(c).__name__ for c in conf.getGlobalBlock().getComponents()]
    assert got == kinds, (lines, got)
conf = F.DHCPDConfFile("WORK/none.conf")
conf.parse(text.split("\n"))
[subnet] = conf.getGlobalBlock().getBlocks("subnet")
assert subnet.getParameters_hash() == {"next-server": "10.0.0.2"}

expect(lambda: U.randomString(-1), ValueError, "must not be negative")
expect(lambda: U.randomString(2**62), ValueError, "beyond")
assert len(U.randomString(5)) == 5 and U.randomString(0) == ""

p = ProgressSubject("p", end=100)
p.setState(50)
p.addToState(2**63 - 1)
assert p.getState() == 100, p.getState()
p.addToState(-2**63)
assert p.getState() == 0, p.getState()
print("done")
)PY");
}

// A damaged delta whose copy reads past the old file's end fails with an
// error naming the delta (it made the patch spin for ever).
TEST_F(PythonScriptValuesTest, ADamagedDeltaFailsNamingIt) {
  expectDone(R"PY(
import faulthandler, random
import ZUVO.Util.Sync as Y

old = random.Random(7).randbytes(300000)
with open("WORK/old", "wb") as f:
    f.write(old)
with open("WORK/new", "wb") as f:
    f.write(old[:250000] + b"tail")
Y.librsyncDeltaFile("WORK/new", Y.librsyncSignature("WORK/old", False), "WORK/delta")
with open("WORK/short", "wb") as f:
    f.write(old[:10000])
# A patch that spins ends the script with its trace.
faulthandler.dump_traceback_later(300, exit=True)
expect(lambda: Y.librsyncPatchFile("WORK/short", "WORK/delta", "WORK/out"), RuntimeError,
       "the delta file WORK/delta copies from beyond the end of the old file")
import os
assert not os.path.exists("WORK/out")
Y.librsyncPatchFile("WORK/old", "WORK/delta", "WORK/out")
assert open("WORK/out", "rb").read() == open("WORK/new", "rb").read()
print("done")
)PY");
}

// A KeyboardInterrupt the interpreter raised itself and the script caught
// is spent: the next call that starts a child works.
TEST_F(PythonScriptValuesTest, ACaughtInterruptIsSpent) {
  expectDone(R"PY(
import os, signal, time
import ZUVO.System as S

for attempt in range(2):
    try:
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(1000):
            time.sleep(0.01)
        raise AssertionError("no KeyboardInterrupt")
    except KeyboardInterrupt:
        pass
    assert S.execute("echo ok")[0] == "ok"
print("done")
)PY");
}

// SIGTERM or a closed terminal while a call has children running (a
// command, a child whose handle the script holds): the children's process
// groups are ended before zuvo-python ends.
TEST_F(PythonScriptValuesTest, TerminationEndsTheChildrenOfTheCallInFlight) {
  const std::string work = dir_ / "work";
  fs::create_directories(work);
  struct Case {
    std::string how, call;
  };
  const std::vector<Case> cases = {
      {"SIGTERM", "S.execute('echo $$ > " + work + "/pid.tmp; mv " + work + "/pid.tmp " + work + "/pid; exec sleep 60')"},
      {"hang-up", "S.execute('echo $$ > " + work + "/pid.tmp; mv " + work + "/pid.tmp " + work + "/pid; exec sleep 60')"},
      {"SIGTERM", "p = S.execute('echo $$ > " + work + "/pid.tmp; mv " + work + "/pid.tmp " + work +
                      "/pid; exec sleep 60', getHandle=True)\nimport time\ntime.sleep(120)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how + ": " + c.call);
    fs::remove(work + "/pid");
    const std::string path = dir_ / "script.py";
    test::writeFile(path, "import ZUVO.System as S\n" + c.call + "\n");
    test::Terminal t(box_->command("zuvo-python", {path}), {{"HOME", box_->home()}});
    ASSERT_TRUE(test::eventually([&] { return fs::exists(work + "/pid"); }, 120)) << t.shown();
    const pid_t child = static_cast<pid_t>(std::stol(test::readFile(work + "/pid")));
    int code = 0;
    if (c.how == "SIGTERM") {
      ::kill(t.pid(), SIGTERM);
      code = t.finish();
    } else {
      code = t.hangUp();
    }
    EXPECT_EQ(code, 128 + (c.how == "SIGTERM" ? SIGTERM : SIGHUP)) << t.shown();
    EXPECT_TRUE(test::eventually([&] { return test::processEnded(child); }, 30)) << child;
  }
}

// The pool: a job's callback gets the error itself (SystemExit and
// KeyboardInterrupt too), addJob takes the function, its positional
// arguments, the callback and its keyword arguments, the process-wide pool
// is one object, a pool stopped from its own job or dropped while busy
// does not wait its minute per worker, and a script that ends while a job
// runs Python code ends normally.
TEST_F(PythonScriptValuesTest, ThreadPoolJobsCallbacksAndEnds) {
  expectDone(R"PY(
import threading, time
import ZUVO.Util.File as F
from ZUVO.Util.Thread import ThreadPool, getGlobalThreadPool
from ZUVO.Exceptions import BackendBadValueError

pool = ThreadPool(2)
got = []
done = threading.Event()


def callback(success, result, error):
    got.append((success, result, error))
    done.set()


class Mine(Exception):
    pass


def add(x, y=0):
    return x + y


def fail(kind):
    raise kind("from the job")


def library_error():
    F.DHCPDConf_Parameter(-1, None, "a;b", "x")


cases = [
    (lambda: pool.addJob(add, 1, callback=callback, y=5), (True, 6, None)),
    (lambda: pool.addJob(fail, Mine, callback=callback), (False, None, Mine)),
    (lambda: pool.addJob(fail, SystemExit, callback=callback), (False, None, SystemExit)),
    (lambda: pool.addJob(fail, KeyboardInterrupt, callback=callback), (False, None, KeyboardInterrupt)),
    (lambda: pool.addJob(library_error, callback=callback), (False, None, BackendBadValueError)),
]
for add_it, (success, result, kind) in cases:
    got.clear()
    done.clear()
    add_it()
    assert done.wait(60), "no callback"
    [(s, r, e)] = got
    assert (s, r) == (success, result), got
    assert (e is None) if kind is None else isinstance(e, kind), got

assert getGlobalThreadPool() is getGlobalThreadPool()

# Stopped from its own job: the job goes on at once.
stopped = threading.Event()


def stop_own_pool():
    pool.stop()
    stopped.set()


started = time.monotonic()
pool.addJob(stop_own_pool)
assert stopped.wait(120)
assert time.monotonic() - started < 30, time.monotonic() - started

# Dropped while a job runs Python code: gone without the minute's wait.
busy = ThreadPool(1)
running = threading.Event()


def spin():
    running.set()
    end = time.monotonic() + 1
    while time.monotonic() < end:
        pass


busy.addJob(spin)
assert running.wait(60)
started = time.monotonic()
del busy
assert time.monotonic() - started < 30, time.monotonic() - started

# Ends while a job runs Python code, and while others start.
last = ThreadPool(1)
running.clear()


def forever():
    running.set()
    while True:
        sum(range(100))


last.addJob(forever)
assert running.wait(60)
# Jobs that start while the interpreter ends, or after it ended.
later = [ThreadPool(1) for _ in range(4)]
for p in later:
    p.addJob(forever)
print("done")
)PY");
}

}  // namespace
}  // namespace zuvo::utils
