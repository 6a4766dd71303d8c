// Script threads and the interpreter's end, run by zuvo-python in the
// sandbox: threads and pool jobs that are inside library calls when the
// script ends, pools whose workers cannot finish (after the end, in a child
// made by fork), and a pool that the system refuses a thread.
//
// Where a script must see another run of the tool end (or not), it runs
// zuvo-python itself as a child with a bound of tens of seconds; nothing
// here depends on how quickly a run ends within that bound.
#include <gtest/gtest.h>

#include "zuvo_legacy/script_table.hpp"
#include "zuvoutils/python/library_script_test.hpp"

namespace zuvo::utils {
namespace {

using test::ProcessResult;

// child(script_text, *args): runs zuvo-python on the text (written to a
// file) with the arguments; its exit code, output and error output. A run
// that has not ended after BOUND seconds is killed and fails the script.
constexpr const char* kChildHelper = R"PY(
import itertools, subprocess
BOUND = 90
_scripts = itertools.count()
def child(text, *args):
    path = "WORK/child%d.py" % next(_scripts)
    with open(path, "w") as f:
        f.write(text)
    try:
        r = subprocess.run(["zuvo-python", path, *args], executable="/proc/self/exe", capture_output=True,
                           text=True, timeout=BOUND)
    except subprocess.TimeoutExpired:
        raise AssertionError("%s %s: still running after %d s" % (path, args, BOUND)) from None
    return r.returncode, r.stdout, r.stderr

def clean(err):
    # Nothing but what the script itself wrote: no abort, no fatal error of
    # the interpreter, no sanitizer report.
    for sign in ("terminate called", "Fatal Python error", "Sanitizer", "runtime error:", "Segmentation"):
        assert sign not in err, err[-3000:]
)PY";

// Fixture for tests that are Python scripts on two levels: the text given to expectDone is one run
// of zuvo-python, and where a test must watch a run end, that script starts further runs through
// child(). The outer script therefore outlives the ends it examines and can assert on their exit
// codes and output.
class PythonScriptThreadsTest : public LibraryScriptTest {
 protected:
  // Passes only when the script reaches its last line. A failed assertion ends it with a trace and
  // exit code 1; a script that stopped early with code 0 would still lack the "done".
  void expectDone(const std::string& text) {
    // The helper goes in front, so its names are globals of each script: the fork test uses BOUND
    // without calling child(). Line numbers in a trace count the helper's lines too.
    ProcessResult r = runScript(std::string(kChildHelper) + text);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The match is exact, so a script may print nothing else on its output; diagnostics belong in
    // assertion messages, which reach the error output shown here.
    EXPECT_EQ(r.out, "done\n") << r.err;
  }
};

// Three runners, four calls and three repeats give 36 runs, one after another. The event is set
// only after a first call has returned, so the end always finds the work looping. Exit code 3
// tells the script's own sys.exit from a plain end (0) and from an uncaught exception (1).
TEST_F(PythonScriptThreadsTest, ThreadsInsideLibraryCallsWhenTheScriptEndsWaitQuietly) {
  // The scenario is a raw Python string inside a raw C++ one, so each \n in it reaches the child's
  // file as an escape. Without the r, "[s%d]\nkey" would become a line break inside a quoted
  // string and the child would fail to compile. In the own-pool case there are two endless jobs
  // for two workers, so neither is idle at the end.
  expectDone(R"PY(
# Each case: who runs the work (a daemon thread, a global-pool job, jobs of
# the script's own pool), and the library call it repeats until the script
# ends, which it does with an exit code of its own once the work runs.
scenario = r"""
import sys, threading
import ZUVO.Util as U
import ZUVO.System as S
import ZUVO.Util.File as F
import ZUVO.Util.Thread as T
from ZUVO.Util.Message import MessageSubject, MessageObserver

runner, call = sys.argv[1:3]
with open("WORK/big.ini", "w") as f:
    f.write("".join("[s%d]\nkey = value\n" % i for i in range(2000)))
ini = F.IniFile("WORK/big.ini")
class Busy(MessageObserver):
    def messageChanged(self, subject, message):
        sum(range(1000))
subject = MessageSubject("s")
subject.attachObserver(Busy())
calls = {
    "parse": ini.parse,
    "randomString": lambda: U.randomString(200000),
    "execute": lambda: S.execute("sleep 0.05"),
    "observer": lambda: subject.setMessage("x"),
}
running = threading.Event()
def work():
    while True:
        calls[call]()
        running.set()
if runner == "daemon":
    threading.Thread(target=work, daemon=True).start()
elif runner == "global pool":
    T.getGlobalThreadPool().addJob(work)
else:
    pool = T.ThreadPool(2)
    pool.addJob(work)
    pool.addJob(work)
running.wait()
print("ending")
sys.exit(3)
"""
for runner in ("daemon", "global pool", "own pool"):
    for call in ("parse", "randomString", "execute", "observer"):
        # The end meets the work at a different point each time.
        for _ in range(3):
            code, out, err = child(scenario, runner, call)
            clean(err)
            assert (code, out) == (3, "ending\n"), (runner, call, code, out, err[-3000:])
print("done")
)PY");
}

// Threads making their first use of the library's modules when the script
// ends at once: one of them may be inside a module's build (running its
// imports), the others waiting for it; the process still ends with the
// script's code. The end meets a build only now and then, more often on a
// busy machine: the runs go several at a time.
TEST_F(PythonScriptThreadsTest, ThreadsFillingModulesWhenTheScriptEndsLetItEnd) {
  // Unlike the test above, nothing waits for the threads before sys.exit, so they can still be in
  // their first call. The executor belongs to the outer script and only waits for processes; the
  // shared counter in child() gives each of the 96 runs its own file, as eight are in progress
  // together. A failure in a run is raised again when its result is read from map.
  expectDone(R"PY(
from concurrent.futures import ThreadPoolExecutor
scenario = r"""
import sys, threading
import ZUVO.Util as U
def work():
    while True:
        U.randomString(200000)
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
print("ending")
sys.exit(3)
"""
with ThreadPoolExecutor(8) as runs:
    for code, out, err in runs.map(lambda _: child(scenario), range(96)):
        clean(err)
        assert (code, out) == (3, "ending\n"), (code, out, err[-3000:])
print("done")
)PY");
}

// A module's build that runs script code which never returns (here an
// audit hook, run by the build's imports): the script's end goes on
// without it, and a child made by fork meanwhile, which has no thread to
// end that build, ends as well.
TEST_F(PythonScriptThreadsTest, AModuleBuildThatNeverEndsLetsTheScriptEnd) {
  // The flag is thread-local, so the hook holds only the worker and the main thread's own imports
  // pass. It is cleared before the wait, so the hook blocks once. The fork comes after
  // inside.wait(), hence with the build surely held. Nothing is printed before the fork, or the
  // child could write the same buffered text again. The child's 7 is printed by the parent, which
  // then exits with 3: (3, "7\n").
  expectDone(R"PY(
scenario = r"""
import os, sys, threading
import ZUVO.Util as U
inside, never = threading.Event(), threading.Event()
armed = threading.local()
def hook(event, args):
    if getattr(armed, "on", False) and event in ("compile", "exec", "import"):
        armed.on = False
        inside.set()
        never.wait()
sys.addaudithook(hook)
def work():
    armed.on = True
    U.randomString(10)
threading.Thread(target=work, daemon=True).start()
inside.wait()
pid = os.fork()
if pid == 0:
    sys.exit(7)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
sys.exit(3)
"""
code, out, err = child(scenario)
clean(err)
assert (code, out) == (3, "7\n"), (code, out, err[-3000:])
print("done")
)PY");
}

// The first part's barrier of 5 is two global jobs, two own jobs and the main thread, so the exit
// starts only when all four jobs run. In the second part n jobs meet at a barrier of n + 1, which
// proves that n workers exist. Each fork stops only the child's copy of the pool, so the parent's
// serves both rounds and is stopped last.
TEST_F(PythonScriptThreadsTest, PoolWaitsEndAtOnceWhereWorkersCannotFinish) {
  // settled() reads the first word of each thread's syscall file, "running" for a thread not
  // blocked; a thread that vanishes meanwhile is skipped. In the forked child, os._exit(7) after
  // stop() leaves out the interpreter's end, so stop() is tested alone, while sys.exit(7) goes
  // through it with the pools still live. Any other exception becomes os._exit(1), so the child
  // never runs on into the parent's loop.
  expectDone(R"PY(
import os, sys
import ZUVO.Util.Thread as T

# Jobs that would run far longer than the bound: the script ends while the
# global pool's workers and its own pool's run them.
ending_with_jobs = r"""
import sys, threading, time
import ZUVO.Util.Thread as T
running = threading.Barrier(5)
def job():
    running.wait()
    time.sleep(3600)
for _ in range(2):
    T.getGlobalThreadPool().addJob(job)
own = T.ThreadPool(2)
for _ in range(2):
    own.addJob(job)
running.wait()
sys.exit(3)
"""
code, out, err = child(ending_with_jobs)
clean(err)
assert code == 3, (code, err[-3000:])

# A child made by fork has none of its parent's workers: it stops the pool,
# or ends with it, at once (four workers, and the global pool's). The fork
# comes once every worker waits for jobs: under the sanitizers a thread
# inside an allocation at the fork (a worker starting, or ending a job)
# leaves the child the allocator's lock held for good, whatever the library
# does (the runtime takes none of its locks around fork).
import threading, time
pool = T.ThreadPool(4)
glob = T.getGlobalThreadPool(size=3)
for p, n in ((pool, 4), (glob, 3)):
    started = threading.Barrier(n + 1)
    for _ in range(n):
        p.addJob(lambda: started.wait(BOUND))
    started.wait(BOUND)
def settled():
    # Until every other thread waits in the kernel (a worker in its wait
    # for a job, the tool's own reader in a read) twice in a row.
    me = str(threading.get_native_id())
    deadline, calm = time.monotonic() + BOUND, 0
    while calm < 2:
        assert time.monotonic() < deadline, "workers still busy after %d s" % BOUND
        waiting = True
        for tid in os.listdir("/proc/self/task"):
            try:
                with open("/proc/self/task/%s/syscall" % tid) as f:
                    call = f.read().split()[0]
            except (OSError, IndexError):
                continue
            waiting = waiting and (tid == me or call != "running")
        calm = calm + 1 if waiting else 0
        time.sleep(0.01)
def waited(pid):
    # The child's status, or a failure once it has not ended after BOUND s.
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    raise AssertionError("the forked child %d still running after %d s" % (pid, BOUND))
for end in ("stop", "exit"):
    settled()
    pid = os.fork()
    if pid == 0:
        try:
            if end == "stop":
                pool.stop()
                assert not pool.started
                os._exit(7)
            sys.exit(7)
        except BaseException as e:
            if isinstance(e, SystemExit):
                raise
            os._exit(1)
    status = waited(pid)
    assert os.waitstatus_to_exitcode(status) == 7, (end, status)
pool.stop()
print("done")
)PY");
}

// The limit is the current size plus 64 MiB, measured anew for each case because earlier ones may
// have changed what is mapped. Only the soft limit is lowered, so it can be raised again, and the
// finally does so on every path; otherwise later steps would run short of memory. A pool that
// refused to grow must still report (2, True), an unstarted one (5000, False); a failed
// constructor leaves no object to check.
TEST_F(PythonScriptThreadsTest, AThreadTheSystemRefusesLeavesThePoolAsItWas) {
  // The callback appends the result before it sets the event, so the wait guarantees that [42] is
  // there. The unstarted pool is cut to size 1 before start(), since the limit is lifted by then
  // and 5000 threads would really be asked for.
  expectDone(R"PY(
import resource, threading
import ZUVO.Util.Thread as T

# The system refuses threads once the address space the process may map is
# nearly used: room for a few thread stacks, not for thousands.
def vm_size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
def refused(call):
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (64 << 20), hard))
    try:
        call()
    except RuntimeError as e:
        assert "Cannot start worker" in str(e), str(e)
        return
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    raise AssertionError("no thread was refused")

running = T.ThreadPool(2)
never_started = T.ThreadPool(5000, autostart=False)
cases = [
    (lambda: running.adjustSize(5000), running, (2, True)),
    (never_started.start, never_started, (5000, False)),
    (lambda: T.ThreadPool(5000), None, None),
]
for call, pool, before in cases:
    refused(call)
    if pool is not None:
        assert (pool.size, pool.started) == before, (pool.size, pool.started)

# The pool that stayed runs jobs, grows, shrinks and stops as before.
done = threading.Event()
results = []
running.addJob(lambda: 21 * 2, callback=lambda ok, result, error: (results.append(result), done.set()))
done.wait()
assert results == [42]
running.adjustSize(4)
running.adjustSize(1)
assert running.size == 1
running.stop()
never_started.adjustSize(1)
never_started.start()
never_started.stop()
print("done")
)PY");
}

// A first run with one thread records each module's public names, leaving out those that raise
// ImportError; 13 further runs (five "pair", seeds 0 to 7) compare against it. Each is a new
// process, so the modules are again unused. Submodules are not compared, as which ones show
// depends on what was imported before. Threads collect their errors in a list, because an
// exception in a thread would not fail the script.
TEST_F(PythonScriptThreadsTest, FirstUsesOfModulesFromManyThreadsFindThemWhole) {
  std::string modules = "Exceptions,Types,Object,Logger";
  // The comma goes before each name, so the list has none at its end, which split(",") would turn
  // into an empty module name.
  for (const auto& name : legacy::scripts::moduleNames()) modules += "," + name;
  // A seed fixes the eight threads' orders and ways of access, though not their timing. In the
  // "pair" plan dir(ZUVO.Util) sits in a lambda so that it is evaluated after the barrier,
  // alongside the import. The one-thread branch must exit before sys.argv[3] is read, as that run
  // is given no file.
  std::string text = R"PY(
import json

# What each module offers (its public names other than submodules), as one
# thread sees it in a run of its own.
scenario = r"""
import json, random, sys, threading, types
import ZUVO

def public(module):
    return sorted(name for name in dir(module)
                  if not name.startswith("_") and not isinstance(getattr(module, name), types.ModuleType))

def parent_and_leaf(name):
    parent, _, leaf = ("ZUVO." + name).rpartition(".")
    return parent, leaf

# The ways a script meets a module first: an import by either top-level name,
# a name of it read through its parent, dir() of it, a star import.
def imported(name):
    return __import__("ZUVO." + name, fromlist=["x"])
def aliased(name):
    return __import__("zuvo_legacy." + name, fromlist=["x"])
def through_parent(name):
    parent, leaf = parent_and_leaf(name)
    module = getattr(__import__(parent, fromlist=["x"]), leaf, None) or imported(name)
    dir(module)
    return module
def star(name):
    exec("from ZUVO.%s import *" % name, {})
    return imported(name)
ways = [imported, aliased, through_parent, star]

seed, names = sys.argv[1], sys.argv[2].split(",")
if seed == "one thread":
    seen = {}
    for name in names:
        try:
            seen[name] = public(imported(name))
        except ImportError:
            pass
    print(json.dumps(seen))
    sys.exit(0)
with open(sys.argv[3]) as f:
    expected = json.load(f)
rng = random.Random(int(seed)) if seed != "pair" else None
if rng is None:
    # One thread lists a package while another imports a module of it.
    plans = [[(lambda _: dir(ZUVO.Util), "Util")], [(imported, "Util.Log")]]
else:
    plans = [[(rng.choice(ways), name) for name in rng.sample(sorted(expected), len(expected))] for _ in range(8)]
barrier = threading.Barrier(len(plans))
errors = []
def run(plan):
    barrier.wait()
    for use, name in plan:
        try:
            use(name)
            got = public(imported(name))
            if got != expected[name]:
                errors.append((name, use.__name__, sorted(set(expected[name]) - set(got))))
        except Exception as e:
            errors.append((name, getattr(use, "__name__", "dir"), repr(e)))
threads = [threading.Thread(target=run, args=(plan,)) for plan in plans]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert not errors, errors[:5]
print("whole")
"""
modules = "MODULES"
code, out, err = child(scenario, "one thread", modules)
assert code == 0, err[-3000:]
with open("WORK/expected.json", "w") as f:
    f.write(out)
assert len(json.loads(out)) > 20, out
for seed in ["pair"] * 5 + [str(s) for s in range(8)]:
    code, out, err = child(scenario, seed, modules, "WORK/expected.json")
    clean(err)
    assert (code, out) == (0, "whole\n"), (seed, code, out, err[-3000:])
print("done")
)PY";
  // Replaces the first MODULES, 7 characters long; the search heeds case, so the lower-case
  // variable before it is passed over. Upper-case use of the word earlier in the script would be
  // replaced instead, and without the word replace() throws.
  text.replace(text.find("MODULES"), 7, modules);
  expectDone(text);
}

}  // namespace
}  // namespace zuvo::utils
