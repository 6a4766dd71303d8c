// The script boundary as a script author meets it, run by zuvo-python in the
// sandbox: values that hold themselves or nest without end, objects a hook
// or an observer receives and keeps, components a file no longer holds,
// two threads on one object, and modules used from several threads. Each
// script checks its own results and prints "done"; a crash ends it with a
// signal instead.
#include <filesystem>

#include <gtest/gtest.h>

#include "zuvoutils/python/library_script_test.hpp"

namespace zuvo::utils {
namespace {

using test::ProcessResult;

// Scripts do the checking here: each test passes one Python text to expectDone, which puts the
// shared helper in front of it, runs it and compares the exit code and output. A failed assert in
// Python ends the script with a traceback and a nonzero code, so the C++ side needs no knowledge
// of the values. Several scripts drop an object, force a collection and then make new objects of
// the same kind, so that a stale pointer would show as a wrong id or value instead of passing by
// luck. The texts are raw strings, so backslashes in them reach Python unchanged.
class PythonScriptBoundaryTest : public LibraryScriptTest {
 protected:
  /// Runs `text` ("WORK" stands for a scratch directory) and expects it to
  /// print "done" and end with 0.
  void expectDone(const std::string& text) {
    // The helper comes first because the scripts call expect() without defining it, and gc is
    // imported here because they call gc.collect() without importing it. The newline after the
    // import keeps it apart from the script's first statement.
    ProcessResult r = runScript(std::string(kExpectHelper) + "import gc\n" + text);
    // EXPECT instead of ASSERT lets the output check below run as well. Both streams are printed
    // because a Python traceback goes to stderr, while whatever the script printed before it is on
    // stdout.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The whole output must match. A script that ended early with code 0 would pass the check
    // above but fails here, and so does one with a stray print.
    EXPECT_EQ(r.out, "done\n") << r.err;
  }
};

// Converting a container walks into its members, so a cycle or extreme depth would exhaust the C++
// stack. Both must end in a ValueError before that, whether the value arrives as an argument of
// which or of forceList, and the two causes have different messages.
TEST_F(PythonScriptBoundaryTest, ValuesThatHoldThemselvesOrNestWithoutEndAreRefused) {
  // The cases differ in where the cycle lies. t is a tuple whose list holds the tuple again, so
  // tuples need the check too; the dict with "x" is in no cycle itself but reaches l two levels
  // down. A depth of 50000 is refused and 100 is accepted, so the limit lies between them. The
  // shared list guards the opposite mistake: a check that remembered all containers met, instead
  // of those on the current path, would refuse [shared, shared].
  expectDone(R"PY(
import ZUVO.System as S
import ZUVO.Types as T

d = {}
d["a"] = d
l = []
l.append(l)
t = ([],)
t[0].append(t)
deep_list = []
for _ in range(50000):
    deep_list = [deep_list]
deep_dict = {}
for _ in range(50000):
    deep_dict = {"a": deep_dict}
cases = [(d, "holds itself"), (l, "holds itself"), (t, "holds itself"), ({"x": [1, {"y": l}]}, "holds itself"),
         (deep_list, "nested deeper"), (deep_dict, "nested deeper")]
for value, text in cases:
    expect(lambda: S.which(value), ValueError, text)
    expect(lambda: T.forceList(value), ValueError, text)
# A value met twice on different paths holds nothing of itself.
shared = [1]
assert T.forceList([shared, shared, {"a": shared}]) == [[1], [1], {"a": [1]}]
nested = []
for _ in range(100):
    nested = [nested]
assert T.forceList(nested) == nested
print("done")
)PY");
}

// Ownership is tested in both directions: an observer keeps a subject the library handed to it,
// and a hook returns new subjects that no Python variable holds. In the second case the library
// alone keeps them alive between the pre hook and the post hook.
TEST_F(PythonScriptBoundaryTest, ObjectsHandedToHooksAndObserversStayOwned) {
  // In round i the subject "kept<i>" loses its script variable, and five subjects named "other"
  // are made where its memory may have been. If the kept handle were a bare pointer, getId() could
  // answer "other". The repository copy moves two files of 1000 bytes, hence the overall state
  // 2000 in the post hook, and five copies give five equal tuples. The system hook is registered
  // with the module, so the finally block takes it out even when the copy fails.
  expectDone(R"PY(
import os
import ZUVO.System as S
from ZUVO.Util.Message import MessageSubject, ProgressSubject, MessageObserver
from ZUVO.Util.Repository import FileRepository, RepositoryHook

# A subject an observer keeps is its own subject, after the script dropped it
# and others took its place.
kept = []
class Keeper(MessageObserver):
    def messageChanged(self, subject, message):
        kept.append(subject)
for i in range(20):
    s = MessageSubject("kept%d" % i)
    s.attachObserver(Keeper())
    s.setMessage("m%d" % i)
    del s
    gc.collect()
    others = [MessageSubject("other") for _ in range(5)]
assert [k.getId() for k in kept] == ["kept%d" % i for i in range(20)], [k.getId() for k in kept]
assert [k.getMessage() for k in kept] == ["m%d" % i for i in range(20)]
# Each kept subject holds its observer, whose class holds this module: a
# cycle through C++ that the interpreter's end still frees (the leak checker
# of the sanitizer build sees what it would not).

# Subjects a hook returns live for as long as the operation writes to them.
os.makedirs("WORK/src/sub")
for name in ("a", "sub/b"):
    with open("WORK/src/" + name, "w") as f:
        f.write("x" * 1000)
made = []
class Hook(RepositoryHook):
    def pre_Repository_copy(self, source, destination, overallProgressSubject, currentProgressSubject):
        return source, destination, ProgressSubject("o"), ProgressSubject("c")
    def post_Repository_copy(self, source, destination, overallProgressSubject, currentProgressSubject):
        made.append((overallProgressSubject.getId(), overallProgressSubject.getState(),
                     currentProgressSubject.getId()))
repository = FileRepository("file://WORK/src")
repository.addHook(Hook())
for i in range(5):
    repository.copy("/*", "WORK/dst%d" % i)
    gc.collect()
assert made == [("o", 2000, "c")] * 5, made
assert open("WORK/dst4/sub/b").read() == "x" * 1000

class SystemCopyHook(S.SystemHook):
    def pre_copy(self, src, dst, progressSubject):
        return src, dst, ProgressSubject("system")
    def post_copy(self, src, dst, progressSubject):
        made.append(progressSubject.getId())
hook = SystemCopyHook()
S.addSystemHook(hook)
try:
    S.copy("WORK/src/a", "WORK/copied")
    gc.collect()
finally:
    S.removeSystemHook(hook)
assert made[-1] == "system", made
print("done")
)PY");
}

// An observer may change the subject's list while a notification walks it. One detached before its
// turn is not called any more, and one attached meanwhile is not called in that round.
TEST_F(PythonScriptBoundaryTest, ObserversDetachedDuringANotificationOrOutlivedByNoSubject) {
  // Row one attaches a different Named("b") than the one being detached; observers are matched by
  // identity, not by name, so "b" is still called. In row three b and c go while the walk stands
  // at the detacher, and d must still be reached, so removal may not shift the walk past it. The
  // Detacher holds its victims, so a missing call comes from the detaching and not from a freed
  // observer. At the end the same observer is attached twice per subject, yet 200 rounds give 200
  // calls, not 400.
  expectDone(R"PY(
import weakref
from ZUVO.Util.Message import MessageSubject, ProgressSubject, MessageObserver

calls = []
class Named(MessageObserver):
    def __init__(self, name):
        self.name = name
    def messageChanged(self, subject, message):
        calls.append(self.name)
class Detacher(MessageObserver):
    def __init__(self, victims):
        self.victims = victims
    def messageChanged(self, subject, message):
        calls.append("detacher")
        for victim in self.victims:
            subject.detachObserver(victim)
class Attacher(MessageObserver):
    def messageChanged(self, subject, message):
        calls.append("attacher")
        subject.attachObserver(Named("late"))

# Table: observers attached in order; what one notification calls.
for make, expected in [
    (lambda: [Detacher([Named("b")]), Named("b")], ["detacher", "b"]),  # another object: not attached
    (lambda: (lambda b: [Detacher([b]), b])(Named("b")), ["detacher"]),
    (lambda: (lambda b, c: [Detacher([b, c]), b, c, Named("d")])(Named("b"), Named("c")), ["detacher", "d"]),
    (lambda: [Attacher()], ["attacher"]),
]:
    subject = MessageSubject("s")
    observers = make()
    for o in observers:
        subject.attachObserver(o)
    del observers
    gc.collect()
    calls.clear()
    subject.setMessage("x")
    assert calls == expected, (calls, expected)

# An observer goes when its subject goes.
refs = []
for _ in range(200):
    o = Named("gone")
    subject = ProgressSubject("p")
    subject.attachObserver(o)
    refs.append(weakref.ref(o))
    del o, subject
gc.collect()
assert sum(r() is not None for r in refs) == 0

# A new subject where a dead one was still notifies its observer.
one = Named("one")
calls.clear()
for i in range(200):
    subject = MessageSubject("s%d" % i)
    subject.attachObserver(one)
    subject.attachObserver(one)
    subject.setMessage("x")
    del subject
assert calls == ["one"] * 200, len(calls)
print("done")
)PY");
}

// A handle to a DHCP component can outlive the component. Reading it, reading a parameter below
// it, or passing it as an argument must then raise a ValueError.
TEST_F(PythonScriptBoundaryTest, HeldDHCPComponentsNeverStandForLaterOnes) {
  expectDone(R"PY(
import ZUVO.Util.File as F

with open("WORK/dhcpd.conf", "w") as f:
    f.write("subnet 10.0.0.0 netmask 255.0.0.0 {\n  next-server 10.0.0.2;\n}\n"
            "host printer {\n  hardware ethernet 00:11:22:33:44:55;\n  fixed-address 10.0.0.9;\n}\n")
conf = F.DHCPDConfFile("WORK/dhcpd.conf")
conf.parse()

def host_block(name):
    for block in conf.getGlobalBlock().getBlocks("host", recursive=True):
        if block.settings[1] == name:
            return block

# Each way a component leaves its file, then new components take the freed
# places: the held one never stands for them.
def by_delete(old):
    conf.deleteHost(old)
def by_replace(old):
    conf.addHost(old, "00:11:22:33:44:66", "10.0.0.10", "10.0.0.10")
def by_remove(old):
    block = host_block(old)
    block.parentBlock.removeComponent(block)
def by_reading(old):
    conf.generate()
    conf.parse()
for i, leave in enumerate([by_delete, by_replace, by_remove, by_reading]):
    old = "old%d" % i
    conf.addHost(old, "00:11:22:33:44:%02x" % i, "10.0.1.%d" % i, "10.0.1.%d" % i)
    held = host_block(old)
    held_parameter = held.getParameters()[0]
    leave(old)
    for j in range(30):
        address = "10.%d.2.%d" % (i, j)
        conf.addHost("pc%d-%d" % (i, j), "00:11:22:%02x:55:%02x" % (i, j), address, address)
    expect(lambda: held.settings, ValueError, "no longer part of its file or block")
    expect(lambda: held_parameter.key, ValueError, "no longer part of its file or block")
    expect(lambda: conf.getGlobalBlock().removeComponent(held), ValueError, "no longer part of its file or block")
    assert all(host_block("pc%d-%d" % (i, j)) is not None for j in range(30))
print("done")
)PY");
}

// One thread reads a file object again while another uses its contents. Calls on the same object
// must not overlap inside it, and a component left from the previous reading may be refused but
// not followed.
TEST_F(PythonScriptBoundaryTest, TwoThreadsOnOneObjectTakeTurns) {
  // An exception in a Python thread does not reach the thread that joins it, so hammer collects
  // the errors and the main thread judges them. In the File case, others() opens and closes a
  // descriptor all the time, so a number freed by close() is soon in use again. A read through an
  // old number would return text of file.ini, such as "[s0]", which is not made of "d" alone. That
  // AssertionError is not among the exceptions read() swallows, so it is collected and raised. An
  // empty read passes, since the empty set is a subset.
  expectDone(R"PY(
import os, threading
import ZUVO.Util.File as F

with open("WORK/file.ini", "w") as f:
    f.write("".join("[s%d]\nkey = value %d\nother = %d\n" % (i, i, i) for i in range(200)))
with open("WORK/pci.ids", "w") as f:
    f.write("".join("%04x  Vendor %d\n\t%04x  Device %d\n" % (i, i, i, i) for i in range(1, 300)))
with open("WORK/changelog", "w") as f:
    for i in range(100):
        f.write("product (1.%d-1) stable; urgency=low\n\n  * change %d\n\n -- A B <a@b.c>  "
                "Mon, 01 Jan 2024 00:00:00 +0000\n\n" % (i, i))
with open("WORK/dhcpd.conf", "w") as f:
    f.write("".join("host h%d {\n  fixed-address 10.0.0.%d;\n}\n" % (i, i % 250) for i in range(200)))

def hammer(*work, rounds=60):
    errors = []
    def run(step):
        try:
            for _ in range(rounds):
                step()
        except Exception as e:
            errors.append(e)
    threads = [threading.Thread(target=run, args=(w,)) for w in work]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors

ini = F.IniFile("WORK/file.ini")
config = F.ConfigFile("WORK/file.ini")
pci = F.PciidsFile("WORK/pci.ids")
changelog = F.ChangelogFile("WORK/changelog")
dhcp = F.DHCPDConfFile("WORK/dhcpd.conf")
dhcp.parse()
cases = [
    (lambda: ini.parse(), lambda: ini.parse()),
    (lambda: config.parse(), lambda: config.getLines()),
    (lambda: pci.parse(), lambda: pci.getVendor("0001")),
    (lambda: changelog.parse(), lambda: changelog.getEntries()),
    (lambda: dhcp.parse(), lambda: [b.settings for b in dhcp.getGlobalBlock().getBlocks("host")]),
]
for reread, read in cases:
    for e in hammer(reread, read):
        # A component of the reading before is refused, never freed memory.
        assert isinstance(e, ValueError) and "no longer part" in str(e), repr(e)

# A File closed in one thread while another reads: each read finds the file
# open or closed, never a descriptor that is another file's now.
with open("WORK/data", "w") as f:
    f.write("d" * 100000)
shared = F.File("WORK/data")
def reopen():
    shared.open("r")
    shared.close()
def read():
    try:
        data = shared.read()
        assert set(data) <= {"d"}, data[:20]
    except (ValueError, OSError, RuntimeError):
        pass
def others():
    fd = os.open("WORK/file.ini", os.O_RDONLY)
    os.close(fd)
for e in hammer(reopen, read, others, rounds=300):
    raise e
print("done")
)PY");
}

// Module contents may be built during the first use, so a second thread could meet a half-filled
// module. The test also requires that names are complete for dir() and star imports, and that
// classes are the same object in different modules.
TEST_F(PythonScriptBoundaryTest, ModulesAreWholeForEveryThreadNameAndImporter) {
  // The barrier releases the eight threads together, so they compete for the same first use. The
  // loop has to come before the later imports, which would fill the modules beforehand. manager()
  // reaches its class by attributes alone, without an import of the submodule. The nonempty
  // fromlist makes __import__ return the named submodule; without it the result would be the top
  // package ZUVO. The identity checks matter for isinstance: with two Process classes, an object
  // from one module would fail a test against the other.
  expectDone(R"PY(
import threading
import ZUVO

# First uses from eight threads at once, of packages built with the library
# (filled at their first use) and of modules built at their import.
def first_use(use):
    barrier = threading.Barrier(8)
    errors = []
    def run():
        barrier.wait()
        try:
            use()
        except Exception as e:
            errors.append(repr(e))
    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [], errors

def util():
    from ZUVO.Util import removeDirectory, getfqdn
def manager():
    ZUVO.Backend.BackendManager.BackendDispatcher
def files():
    import ZUVO.Util.File
    ZUVO.Util.File.IniFile, ZUVO.Util.File.DHCPDConfFile, ZUVO.Util.File.dhcpd_lock
for use in (util, manager, files):
    first_use(use)

# dir() and star imports give every name of the table.
import ZUVO.Util.Message
assert {"ProgressSubject", "SubjectsObserver", "MessageObserver"} <= set(dir(ZUVO.Util.Message))
for module, names in [("ZUVO.Util", {"removeDirectory", "getfqdn"}), ("ZUVO.Backend", {"ExtendedConfigDataBackend"}),
                      ("ZUVO.Backend.BackendManager", {"BackendManager", "BackendDispatcher"}),
                      ("ZUVO.Util.Task.Backup", {"ZuvoBackup"})]:
    scope = {}
    exec("from %s import *" % module, scope)
    assert names <= set(scope), (module, names - set(scope))
    assert names <= set(dir(__import__(module, fromlist=["x"]))), module

# One Python class per C++ class, whichever module returned the object.
import ZUVO.System.Posix
import ZUVO.System
import ZUVO.System.Linux
assert ZUVO.System.Posix.Process is ZUVO.System.Process is ZUVO.System.Linux.Process
assert ZUVO.System.Posix.Harddisk is ZUVO.System.Harddisk
stream = ZUVO.System.execute("echo hello", getHandle=True)
assert stream.read() == b"hello\n"
print("done")
)PY");
}

}  // namespace
}  // namespace zuvo::utils
