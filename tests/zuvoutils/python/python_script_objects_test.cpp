// Objects and errors crossing between the library and a script, run by
// zuvo-python in the sandbox: what a library object keeps of the script
// (subjects, observers) it owns, or holds for the whole use; cycles that a
// script makes are refused or freed; the script meets its own objects and
// its own errors again, whatever path they took through the library. Each
// script checks its own results and prints "done"; a crash ends it with a
// signal instead.
#include <gtest/gtest.h>

#include "zuvoutils/python/library_script_test.hpp"

namespace zuvo::utils {
namespace {

using test::ProcessResult;

// Lifetimes and identity across the language border are tested by scripts that drop references,
// build cycles or raise errors, and then check what the library still holds or hands back. Most
// tests go through expectDone, which adds the shared helper, runs the script and compares exit
// code and output. The terminal test writes and starts its own script, because its result comes
// back through a file. Python's "is" does much of the checking: an equal copy of an object or an
// error is not enough.
class PythonScriptObjectsTest : public LibraryScriptTest {
 protected:
  /// Runs `text` ("WORK" stands for a scratch directory) and expects it to
  /// print "done" and end with 0; gives the run.
  ProcessResult expectDone(const std::string& text) {
    // The helper and the gc import must precede the text, which uses both without setting them up.
    // The result is kept in a variable because it is also returned to the test.
    ProcessResult r = runScript(std::string(kExpectHelper) + "import gc\n" + text);
    // A failure here does not stop the function, so the caller still gets the run and can report
    // what the log held.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // An exact comparison also catches a script that exits with 0 before its last statement.
    EXPECT_EQ(r.out, "done\n") << r.err;
    return r;
  }
};

// The progress subject is given to the constructor and used much later, by create() and content().
// The archive therefore has to own a share of it, since the script lets go of its own in between.
TEST_F(PythonScriptObjectsTest, ArchivesKeepTheSubjectTheyReportTo) {
  // All subjects report into the same list, so a wrong one would be noticed: if the archive wrote
  // to one of the 50 later subjects, "other" would appear in told. The list is emptied after those
  // are attached, so it holds just what the archive's own work reports. The three makers cover
  // both direct classes and the one that chooses by format.
  expectDone(R"PY(
import os
import ZUVO.Util.File.Archive as A
from ZUVO.Util.Message import ProgressSubject, ProgressObserver

os.makedirs("WORK/in/sub")
for name in ("a", "sub/b"):
    with open("WORK/in/" + name, "w") as f:
        f.write("x")
told = []
class Told(ProgressObserver):
    def endChanged(self, subject, end):
        told.append(subject.getId())
    def progressChanged(self, subject, state, percent, timeSpend, timeLeft, speed):
        told.append(subject.getId())

makers = [("tar", lambda s: A.TarArchive("WORK/made.tar", progressSubject=s)),
          ("cpio", lambda s: A.CpioArchive("WORK/made.cpio", compression="gzip", progressSubject=s)),
          ("by format", lambda s: A.Archive("WORK/made2.tar", format="tar", progressSubject=s))]
for name, make in makers:
    # The script drops its subject; others take its place meanwhile.
    subject = ProgressSubject("given")
    subject.attachObserver(Told())
    archive = make(subject)
    del subject
    gc.collect()
    others = [ProgressSubject("other") for _ in range(50)]
    for other in others:
        other.attachObserver(Told())
    del told[:]
    archive.create(["a", "sub/b"], baseDir="WORK/in")
    assert told and set(told) == {"given"}, (name, told)
    assert sorted(archive.content()) == ["a", "sub/b"], name
    assert set(told) == {"given"}, (name, told)
print("done")
)PY");
}

// The dialog box on a terminal follows subjects the script no longer holds,
// and lets go of them when it goes.
TEST_F(PythonScriptObjectsTest, ADualProgressBoxKeepsTheSubjectsItFollows) {
  ZUVO_REQUIRE_TMUX();
  // The dialog takes up the terminal, so the script reports its end through this file instead of
  // printing "done".
  const std::string result = dir_ / "work/result";
  const std::string path = dir_ / "dual.py";
  // The path is joined in front because a raw string cannot take a C++ value. This text does not
  // pass through expectDone, so it imports gc itself. The overall subject is a temporary that the
  // box alone can keep. "current" is replaced before setState(5), so that change must not reach
  // the box through the old link. After the box is deleted, setState(6) and the changes of the
  // others must not call an observer that is gone.
  test::writeFile(path, "RESULT = '" + result + "'\n" + R"PY(
import gc
import ZUVO.UI as U
from ZUVO.Util.Message import ProgressSubject
ui = U.UIFactory("snack")
box = ui.createCopyDualProgressBox(total=100, title="Dual")
box.setOverallProgressSubject(ProgressSubject("overall", end=10))
current = ProgressSubject("current", end=10)
box.setCurrentProgressSubject(current)
box.setCurrentProgressSubject(ProgressSubject("replaced", end=10))
gc.collect()
others = [ProgressSubject("other", end=10) for _ in range(50)]
current.setState(5)
del box
gc.collect()
for other in others:
    other.setState(3)
current.setState(6)
ui.exit()
with open(RESULT, "w") as f:
    f.write("ended")
)PY");
  test::TmuxSession term;
  auto started = startOnTerminal(term, path);
  // ASSERT is needed here: if the script did not start, the wait below would have nothing to wait
  // for.
  ASSERT_EQ(started.exitCode, 0) << started.err;
  // The file may be read only after this mark, since the script writes it as its last step.
  term.waitFor("script-ended-0");
  // The text is written after ui.exit(), so an error in any earlier step leaves the file without
  // it.
  EXPECT_EQ(test::readFile(result), "ended");
}

// A lent subject belongs to the library's running operation, not to the script. Using it in a call
// extends the loan until that call ends, even on another thread; keeping it longer is refused.
TEST_F(PythonScriptObjectsTest, ALentSubjectIsHeldForItsWholeUseOnAnyThread) {
  // The two events fix the order. The Lender starts the copy and waits for inside; pre_copy sets
  // it and waits for returned; the Lender sets that and returns while the copy is still running.
  // If the synchroniser did not wait for the copy, seen could be empty when synchronize() comes
  // back, instead of holding the size 4194304. TarArchive is refused at once because it would keep
  // the subject beyond the loan. copyWith also sets inside on a refusal, so that the Lender does
  // not sit out its 60 seconds.
  expectDone(R"PY(
import hashlib
import os
import threading
import ZUVO.System as S
import ZUVO.Util.File.Archive as A
import ZUVO.Util.Repository as R
from ZUVO.Util.Message import ProgressObserver

# A depot whose synchroniser lends its product subject to the observer.
os.makedirs("WORK/depot/prod")
data = b"y" * 1000
with open("WORK/depot/prod/a.bin", "wb") as f:
    f.write(data)
with open("WORK/depot/prod/prod.files", "w") as f:
    f.write("f 'a.bin' %d %s\n" % (len(data), hashlib.md5(data).hexdigest()))
with open("WORK/big", "wb") as f:
    f.write(os.urandom(4 << 20))

inside = threading.Event()
returned = threading.Event()
seen = []
kept = []

class Pause(S.SystemHook):
    # The copy has the subject when the observer that lent it returns.
    def pre_copy(self, src, dst, progressSubject):
        inside.set()
        returned.wait(60)
        return src, dst, progressSubject
    def post_copy(self, src, dst, progressSubject):
        seen.append(("copied", os.path.getsize(dst)))

def copyWith(subject):
    try:
        S.copy("WORK/big", "WORK/copied", progressSubject=subject)
    except ReferenceError as e:
        seen.append(("refused", str(e)))
        inside.set()

class Lender(ProgressObserver):
    def messageChanged(self, subject, message):
        if kept:
            return
        kept.append(subject)
        expect(lambda: A.TarArchive("WORK/t.tar", progressSubject=subject), ValueError, "lent to the script")
        threading.Thread(target=copyWith, args=(subject,)).start()
        assert inside.wait(60)
        returned.set()

hook = Pause()
S.addSystemHook(hook)
try:
    R.DepotToLocalDirectorySychronizer(R.getRepository("file://WORK/depot"), "WORK/local",
                                       productIds=["prod"]).synchronize(productProgressObserver=Lender())
finally:
    S.removeSystemHook(hook)
# The synchroniser's step waited for the copy that used its subject.
assert seen == [("copied", 4 << 20)], seen
assert open("WORK/local/prod/a.bin", "rb").read() == data
# Once the loan is over, the subject kept is refused on any thread.
thread = threading.Thread(target=copyWith, args=(kept[0],))
thread.start()
thread.join(60)
assert seen[-1][0] == "refused" and "lent to the script" in seen[-1][1], seen
print("done")
)PY");
}

// Relays pass changes on, so a ring of them would publish without end. Rings made of relays alone
// are refused when the closing link is attached; a ring through script code can only be stopped
// while it runs.
TEST_F(PythonScriptObjectsTest, RelayRingsAreRefusedAndEachRelayToldOncePerChange) {
  // The links are a to b and b to c. Attaching a to c would give a, b, c, a, and attaching b to c
  // would give b, c, b, so the check has to follow the chain and not just compare neighbours. In
  // the second part "two" goes from b to c, from c through Back to a, and from a to b again. There
  // b is still publishing the same change, so it stops, and its observer is told once.
  expectDone(R"PY(
from ZUVO.Util.Message import MessageSubjectProxy, ProgressSubjectProxy, MessageObserver, MessageSubject

a, b, c = MessageSubjectProxy("a"), ProgressSubjectProxy("b"), MessageSubjectProxy("c")
a.attachObserver(b)
b.attachObserver(c)
for subject, relay in ((a, a), (b, a), (c, a), (c, b)):
    expect(lambda: subject.attachObserver(relay), ValueError, "would publish its own changes to itself")
told = []
class Told(MessageObserver):
    def messageChanged(self, subject, message):
        told.append((subject.getId(), message))
for relay in (a, b, c):
    relay.attachObserver(Told())
a.setMessage("one")
assert sorted(told) == [("a", "one"), ("b", "one"), ("c", "one")], told

# A ring that passes through a script's observer ends too: a change that
# comes back to a relay while it publishes it is the same change.
class Back(MessageObserver):
    def __init__(self, target):
        self.target = target
    def messageChanged(self, subject, message):
        self.target.setMessage(message)
del told[:]
c.attachObserver(Back(a))
b.setMessage("two")
assert ("c", "two") in told and told.count(("b", "two")) == 1, told
print("done")
)PY");
}

// The observer refers to its subject in Python while the subject refers to the observer in C++.
// Reference counts alone cannot free such a cycle, so the collector must be able to see the C++
// half.
TEST_F(PythonScriptObjectsTest, ObserversThatHoldTheirSubjectAreFreedWhenDropped) {
  // In relayed() the cycle is s, b, c, h and back to s, with b and c held by no script variable.
  // Holder.__new__ skips __init__, which would attach h to s directly and bypass the relays. Weak
  // references count the survivors, because they do not keep the holders alive themselves. The
  // last part checks the other side: a collector told too much about these links could free b and
  // c while s is still reachable through kept, and the message would not arrive.
  expectDone(R"PY(
import weakref
from ZUVO.Util.Message import MessageSubject, ProgressSubject, MessageObserver, SubjectsObserver
from ZUVO.Util.Message import MessageSubjectProxy, ProgressSubjectProxy

class Holder(MessageObserver):
    def __init__(self, subject):
        self.subject = subject
        self.messages = []
        subject.attachObserver(self)
    def messageChanged(self, subject, message):
        self.messages.append(message)

class Watch(SubjectsObserver):
    pass

def holders():
    s = MessageSubject("held")
    return Holder(s)
def watches():
    w = Watch()
    w.setSubjects([ProgressSubject("p%d" % i) for i in range(3)])
    return w
def relayed():
    # The subject's changes reach the holder through two relays that only
    # the subject and the relay before keep.
    s, b, c = MessageSubjectProxy("s"), MessageSubjectProxy("b"), ProgressSubjectProxy("c")
    s.attachObserver(b)
    b.attachObserver(c)
    h = Holder.__new__(Holder)
    h.subject, h.messages = s, []
    c.attachObserver(h)
    return h
for make in (holders, watches, relayed):
    refs = [weakref.ref(make()) for _ in range(500)]
    gc.collect()
    alive = sum(r() is not None for r in refs)
    assert alive == 0, (make.__name__, alive)

# One the script keeps lives on and is told.
kept = Holder(MessageSubject("kept"))
gc.collect()
kept.subject.setMessage("still here")
assert kept.messages == ["still here"], kept.messages
kept = relayed()
gc.collect()
kept.subject.setMessage("still told")
assert kept.messages == ["still told"], kept.messages
print("done")
)PY");
}

// Converting a value can run the script's own code, and that code may empty the very container
// being walked. The conversion has to hold its own references to the container's members while it
// works.
TEST_F(PythonScriptObjectsTest, ConversionsHoldWhatTheScriptsCodeMayDrop) {
  // While the first Vanishing is converted, a lookup of a missing attribute runs holder.clear(),
  // which drops the dict's references to both values, including the one in hand. The methods look
  // up holder when they are called, so after it is assigned again they clear the new dict. In the
  // list case Emptying clears items during the conversion of its second member, and the text of
  // the first, "2021-05-06", must still come out.
  expectDone(R"PY(
import datetime
from ZUVO.Util import toJson

class Vanishing:
    def __getattr__(self, name):
        holder.clear()
        raise AttributeError(name)
holder = {"first": Vanishing(), "second": [Vanishing()]}
assert "Vanishing" in toJson(holder)

class Shifting(datetime.datetime):
    def utcoffset(self):
        holder.clear()
        return None
holder = {"when": Shifting(2020, 1, 2, 3, 4, 5), "list": [1]}
text = toJson(holder)
assert "2020-01-02" in text, text
items = [Shifting(2021, 5, 6, 7, 8, 9)]
class Emptying(datetime.datetime):
    def utcoffset(self):
        items.clear()
        return None
items.append(Emptying(2022, 1, 1))
assert "2021-05-06" in toJson(items) and "2022-01-01" in toJson([Emptying(2022, 1, 1)])
print("done")
)PY");
}

// A Python object can be created without running its constructor, so the library may meet a handle
// with nothing behind it. It must refuse it both as the object a method is called on and as an
// argument.
TEST_F(PythonScriptObjectsTest, AHandleMadeWithoutItsConstructorIsRefused) {
  // Handle.__new__ gives such an empty handle, and storing it in _h replaces the real one. The
  // collection runs before the first use because the collector may visit the empty handle too, and
  // must cope with it. The number 42 tests a different check: it is not a handle at all, so it
  // gives a TypeError instead of a ValueError.
  expectDone(R"PY(
import ZUVO.Util.Message as M
import ZUVO.Util.File as F

subject = M.MessageSubject("s")
Handle = type(subject._h)
for target in (subject, F.IniFile("WORK/x.ini")):
    target._h = Handle.__new__(Handle)
    gc.collect()
    expect(lambda: target.getFilename() if isinstance(target, F.IniFile) else target.getId(), ValueError, "not set up")
expect(lambda: M.MessageSubject("other").attachObserver(subject), ValueError, "not set up")
subject._h = 42
expect(lambda: subject.getId(), TypeError, "Not a handle of the library")
print("done")
)PY");
}

// An exception raised in script code passes through C++ on its way to the calling script. It must
// arrive as the same object, not as a new one with the same type or text.
TEST_F(PythonScriptObjectsTest, ErrorsOfObserversAndHooksReachTheCallerAsThemselves) {
  // The list holds errors that are hard to carry over: 2 ** 70 fits no 64-bit exit code, and
  // Unprintable fails when its text is asked for. SystemExit and KeyboardInterrupt do not derive
  // from Exception, which is why BaseException is caught here. The missing-error case stands in
  // the else branch, where its AssertionError is not caught by the except above. Each hook is
  // removed before the next error is tried, so one round cannot raise the error of another.
  expectDone(R"PY(
import ZUVO.System as S
from ZUVO.Util.Message import MessageSubject, MessageObserver

class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")

class Raising(MessageObserver):
    def __init__(self, error):
        self.error = error
    def messageChanged(self, subject, message):
        raise self.error

class RaisingHook(S.SystemHook):
    def __init__(self, error):
        self.error = error
    def pre_getSize(self, path):
        raise self.error

def byObserver(error):
    subject = MessageSubject("s")
    subject.attachObserver(Raising(error))
    subject.setMessage("m")

def byHook(error):
    hook = RaisingHook(error)
    S.addSystemHook(hook)
    try:
        S.getSize("WORK")
    finally:
        S.removeSystemHook(hook)

errors = [SystemExit(2 ** 70), SystemExit("bye"), SystemExit(), SystemExit(3), Unprintable("x"),
          KeyError("k"), KeyboardInterrupt()]
for path in (byObserver, byHook):
    for error in errors:
        try:
            path(error)
        except BaseException as e:
            assert e is error, (path.__name__, repr(error), repr(e))
        else:
            raise AssertionError((path.__name__, repr(error), "no error"))
print("done")
)PY");
}

// Here the error starts in the library, so a Python object has to be made for it. It may be made
// just once, because the hooks and the caller must all receive the same one.
TEST_F(PythonScriptObjectsTest, AnErrorHookGetsTheVeryErrorTheCallerGets) {
  // Two hooks are registered because a single one would not show whether a new object is made per
  // hook. For the missing directory, got must hold two entries, both identical to the caught e,
  // with errno, text and file name filled in. The AssertionError inside the try is not a
  // FileNotFoundError, so it passes the except clause and fails the script.
  expectDone(R"PY(
import errno
import ZUVO.System as S

got = []
class Watch(S.SystemHook):
    def error_getDirectorySize(self, path, partial, error):
        got.append(error)
hooks = [Watch(), Watch()]
for hook in hooks:
    S.addSystemHook(hook)
cases = [(lambda: S.getDirectorySize("WORK/missing"), FileNotFoundError, "WORK/missing")]
try:
    for call, kind, filename in cases:
        del got[:]
        try:
            call()
            raise AssertionError("no error")
        except kind as e:
            assert len(got) == 2 and got[0] is e and got[1] is e, (got, e)
            assert (e.errno, e.strerror, e.filename) == (errno.ENOENT, "No such file or directory", filename),                 (e.errno, e.strerror, e.filename)
finally:
    for hook in hooks:
        S.removeSystemHook(hook)
print("done")
)PY");
}

// The job's error goes to the callback, but an error of the callback itself has no caller to
// return to on the pool's thread, so it has to appear in the log.
TEST_F(PythonScriptObjectsTest, APoolJobsErrorReachesItsCallbackAndTheCallbacksInterruptIsLoggedAsSuch) {
  // The callback records its arguments and sets the event before it raises; otherwise the script
  // would wait 60 seconds and fail. The tuple comparison and the "is" check together show that
  // success is False, there is no result, and the error is the raised object itself.
  ProcessResult r = expectDone(R"PY(
import threading
from ZUVO.Util.Thread import ThreadPool

raised = FileNotFoundError(2, "No such file or directory", "WORK/missing")
def job():
    raise raised
outcome = []
called = threading.Event()
def callback(success, result, error):
    outcome.append((success, result, error))
    called.set()
    raise KeyboardInterrupt()
pool = ThreadPool(size=1)
pool.addJob(job, callback=callback)
assert called.wait(60)
pool.stop()
assert outcome == [(False, None, raised)] and outcome[0][2] is raised, outcome
print("done")
)PY");
  // A KeyboardInterrupt() without arguments has an empty text, so the log line must take the name
  // from the exception's type.
  EXPECT_NE(r.err.find("job callback failed: KeyboardInterrupt"), std::string::npos) << r.err;
  // This excludes a line from a general fallback, which would hide what the callback raised.
  EXPECT_EQ(r.err.find("unknown error"), std::string::npos) << r.err;
}

// An override works only where the library calls back into Python. For relays it does; for the
// file classes' own methods it does not, so such a subclass is refused when it is defined instead
// of being silently ignored.
TEST_F(PythonScriptObjectsTest, TheLibraryCallsTheOverridesOfAScriptsRelayAndRefusesOnesItWouldNotCall) {
  // "quiet" goes from source to the override, which passes "QUIET" to the base method; that sets
  // the relay's message and tells its observer. Detaching must find the same relay that was
  // attached, or "gone" would add a second entry to told. The lambda builds the class with type(),
  // so the TypeError is raised by the definition, before any instance exists. Extended may add
  // sections(), because that is no method the library calls on an IniFile.
  expectDone(R"PY(
import ZUVO.Util.File as F
from ZUVO.Util.Message import MessageSubject, MessageSubjectProxy, MessageObserver

class Shouting(MessageSubjectProxy):
    def messageChanged(self, subject, message):
        super().messageChanged(subject, message.upper())
source = MessageSubject("source")
relay = Shouting("relay")
source.attachObserver(relay)
told = []
class Told(MessageObserver):
    def messageChanged(self, subject, message):
        told.append((subject is relay, message))
relay.attachObserver(Told())
source.setMessage("quiet")
assert told == [(True, "QUIET")] and relay.getMessage() == "QUIET", told
source.detachObserver(relay)
source.setMessage("gone")
assert told == [(True, "QUIET")], told

# The file classes call their own methods in C++: an override of one is
# refused, a method of another name is the subclass's own.
for base, name in ((F.IniFile, "readlines"), (F.TextFile, "open"), (F.ConfigFile, "parse")):
    expect(lambda: type("Mine", (base,), {name: lambda self: None}), TypeError,
           "." + name + ": the library calls its own " + name)
class Extended(F.IniFile):
    def sections(self):
        return self.parse().sections()
with open("WORK/e.ini", "w") as f:
    f.write("[one]\na = 1\n")
assert Extended("WORK/e.ini").sections() == ["one"]
print("done")
)PY");
}

// A callback must get the script's own object and not a second wrapper around the same C++ object.
// A new wrapper would lose the script's subclass and could not be compared with "is".
TEST_F(PythonScriptObjectsTest, CallbacksReceiveTheObjectsTheScriptHolds) {
  // Mine is a subclass, so a wrapper built from the C++ type alone would be a plain
  // ProgressSubject. Two messages are sent to show that the second call gets the same object as
  // the first. The two tracking backends share one SQLite store, so the store cannot tell them
  // apart; the listener relies on its backend argument. The insert through first yields (True,
  // False, "one.example.org"), and the one through second has the two flags reversed.
  expectDone(R"PY(
from ZUVO.Backend.Base import ModificationTrackingBackend, BackendModificationListener, ExtendedConfigDataBackend
from ZUVO.Backend.SQLite import SQLiteBackend
from ZUVO.Object import ZuvoClient
from ZUVO.Util.Message import MessageSubject, ProgressSubject, MessageObserver

got = []
class Told(MessageObserver):
    def messageChanged(self, subject, message):
        got.append(subject)
class Mine(ProgressSubject):
    pass
for subject in (MessageSubject("plain"), Mine("mine")):
    subject.attachObserver(Told())
    subject.setMessage("m")
    subject.setMessage("n")
    assert got[-2] is subject and got[-1] is subject, (got, subject)

# One listener on two tracking backends tells them apart.
store = SQLiteBackend(database="WORK/store.sqlite")
store.backend_createBase()
first = ModificationTrackingBackend(ExtendedConfigDataBackend(store))
second = ModificationTrackingBackend(ExtendedConfigDataBackend(store))
seen = []
class Listener(BackendModificationListener):
    def objectInserted(self, backend, obj):
        seen.append((backend, obj.id))
listener = Listener()
first.addBackendChangeListener(listener)
second.addBackendChangeListener(listener)
first.host_insertObject(ZuvoClient("one.example.org"))
second.host_insertObject(ZuvoClient("two.example.org"))
assert [(b is first, b is second, i) for b, i in seen] == \
    [(True, False, "one.example.org"), (False, True, "two.example.org")], seen
print("done")
)PY");
}

}  // namespace
}  // namespace zuvo::utils
