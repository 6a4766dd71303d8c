// Names of the older library that scripts and extension files reach beside
// the others of their modules: each on its main path and one error path,
// one script per module family, run by zuvo-python in the sandbox. Each
// script checks its results itself (an assertion that fails ends it with its
// trace and exit code 1) and prints "done" last.
#include "zuvoutils/python/library_script_test.hpp"

namespace zuvo::utils {
namespace {

using test::ProcessResult;

// Runs one Python script per test and judges it by its exit code and its output. A test first
// prepares what the script will find, system files through box_ and programs through standIns_,
// and then calls expectDone, which goes through script to the base class's runScript. The scripts
// use a function fails(type, text, call, arguments...) without defining it; it comes with the
// helper text put in front of them, and hands back the error it caught, which some scripts go on
// to examine.
class PythonLibraryNamesTest : public LibraryScriptTest {
 protected:
  ProcessResult script(const std::string& text) {
    return runScript(std::string(kFailsHelper) + text, {{"PATH", standIns_.binDir() + ":/usr/sbin:/usr/bin:/sbin:/bin"}});
  }
  // Asks for exactly "done" and a newline, so a script that ends early with exit code 0, or prints
  // anything besides, fails as well. The fatal assertion leaves only this helper and not the test
  // that called it; a check added to a test after this call would therefore still run after a
  // failed script.
  void expectDone(const std::string& text) {
    auto r = script(text);
    // Checked before the output, because a script that failed has its trace among the printed
    // streams, which says more than a missing "done".
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "done\n") << r.err;
  }

  test::StandIns standIns_;
};

// A tracking layer over a store tells its listeners about changes that succeeded. Inserting
// one.example.org and deleting it again gives four events: inserted, modified, deleted, modified.
// The refused insert of "not a name" and the plain read between them add none. The listener was
// registered twice but is told once, and a single removal is enough to end it. Removing it a
// second time, or removing one that was never registered, is no error, while an object that is no
// listener raises TypeError on adding and on removing.
TEST_F(PythonLibraryNamesTest, BackendBaseAndModificationTracking) {
  // The recorder is made inside an extension file, so listeners have to work across that border:
  // the file's methods take the script's tracked backend and hand the events back. The SQL tracker
  // stays registered after the recorder has left, hence its three rows: insert one, delete one,
  // insert two. The failing listener raises at each insert, yet the insert itself goes through and
  // the "modified" event still follows. The tracking made inside ext_trackedInsert is a layer of
  // its own over the same store, so three.example.org ends up there beside two.example.org.
  expectDone(R"PY(
import os
import ZUVO.Backend as B
import ZUVO.Backend.Base as Base
from ZUVO.Backend.Base import ModificationTrackingBackend, BackendModificationListener, ExtendedConfigDataBackend
from ZUVO.Backend.Manager.Extender import BackendExtender
from ZUVO.Backend.SQLite import SQLiteBackend, SQLiteObjectBackendModificationTracker
from ZUVO.Object import ZuvoClient

# The base classes where the layout puts them, the same as ZUVO.Backend's.
for name in ("Backend", "ExtendedBackend", "ExtendedConfigDataBackend", "ModificationTrackingBackend",
             "BackendModificationListener"):
    assert getattr(Base, name) is getattr(B, name), name

store = SQLiteBackend(database="WORK/store.sqlite")
store.backend_createBase()
tracked = ModificationTrackingBackend(ExtendedConfigDataBackend(store))
assert isinstance(tracked, B.Backend)

# A listener of an extension file, registered twice, told once per event.
os.makedirs("WORK/extend.d")
with open("WORK/extend.d/10_watch.conf", "w") as f:
    f.write('''
from ZUVO.Backend.Base import BackendModificationListener, ModificationTrackingBackend

class Recorder(BackendModificationListener):
    def __init__(self):
        self.events = []
    def objectInserted(self, backend, obj):
        self.events.append(("inserted", obj.id, type(backend).__name__))
    def objectsDeleted(self, backend, objs):
        self.events.append(("deleted", [o.id for o in objs]))
    def backendModified(self, backend):
        self.events.append(("modified",))

RECORDERS = []

def ext_watch(self, tracked):
    recorder = Recorder()
    tracked.addBackendChangeListener(recorder)
    tracked.addBackendChangeListener(recorder)
    RECORDERS.append(recorder)

def ext_forget(self, tracked):
    tracked.removeBackendChangeListener(RECORDERS[0])
    return RECORDERS[0].events

def ext_trackedInsert(self, hostId):
    # The extender this method gets, tracked for the call.
    recorder = Recorder()
    tracked = ModificationTrackingBackend(self)
    tracked.addBackendChangeListener(recorder)
    tracked.host_insertObject(ZuvoClient(hostId))
    return recorder.events
''')
extender = BackendExtender(ExtendedConfigDataBackend(store), extensionConfigDir="WORK/extend.d")
extender.ext_watch(tracked)

# The SQL tracker of the store's kind is a listener too; one that fails does
# not keep the others from being told.
sql = SQLiteObjectBackendModificationTracker(database="WORK/changes.sqlite")
tracked.addBackendChangeListener(sql)
class Failing(BackendModificationListener):
    def objectInserted(self, backend, obj):
        raise KeyError("listener fails")
tracked.addBackendChangeListener(Failing())

tracked.host_insertObject(ZuvoClient("one.example.org"))
fails(Exception, "", tracked.host_insertObject, {"type": "ZuvoClient", "id": "not a name"})
tracked.host_getObjects()
tracked.host_deleteObjects([ZuvoClient("one.example.org")])
events = extender.ext_forget(tracked)
assert events == [("inserted", "one.example.org", "ModificationTrackingBackend"), ("modified",),
                  ("deleted", ["one.example.org"]), ("modified",)], events
tracked.host_insertObject(ZuvoClient("two.example.org"))
assert extender.ext_forget(tracked) == events
assert [(m["command"], m["ident"]) for m in sql.getModifications()] == \
    [("insert", "one.example.org"), ("delete", "one.example.org"), ("insert", "two.example.org")], \
    sql.getModifications()
tracked.removeBackendChangeListener(BackendModificationListener())
assert extender.ext_trackedInsert("three.example.org") == \
    [("inserted", "three.example.org", "ModificationTrackingBackend"), ("modified",)]
assert sorted(h.id for h in store.host_getObjects()) == ["three.example.org", "two.example.org"]

fails(TypeError, "Not a backend modification listener: 5", tracked.addBackendChangeListener, 5)
fails(TypeError, "Not a backend modification listener: 5", tracked.removeBackendChangeListener, 5)
fails(TypeError, "Not a backend", ModificationTrackingBackend, object())
print("done")
)PY");
}

// Loading a backend file gives a new dictionary each time: the key "other" put into the first
// result must not show up in the second. The factory is then run twice on the same files. The
// request path ["backend", "sqlite"] gives a manager on that one backend, so get_jsonrpc_backend()
// returns None; the empty path uses dispatch.conf, where host_ methods go to sqlite and the others
// to jsonrpc. The host read succeeds in both rounds with no JSON-RPC server running, because
// connectoninit is off.
TEST_F(PythonLibraryNamesTest, BackendConfigurationFilesAndTheManagerFactory) {
  // The calls of backend_exit are counted in the log file, which is why the logger is set up, at
  // debug level, before a manager exists. The log grows through both rounds, so each takes its own
  // starting count. If the first scope adds 2 lines, step is 2, and the scope left by KeyError
  // must bring the total to before + 4: an error ends the backend just as fully. After the loop,
  // found is still the dispatched round's backend, so that round has to stay last. Opening a FIFO
  // for reading normally waits for a writer, so without the refusal the script would hang.
  expectDone(R"PY(
import os
import ZUVO.Backend.BackendManager as M
from ZUVO.Backend import Backend
from ZUVO.Backend.JSONRPC import JSONRPCBackend
from ZUVO.Backend.Manager import BackendManager
from ZUVO.Backend.SQLite import SQLiteBackend
from ZUVO.Exceptions import BackendConfigurationError
from ZUVO.Logger import LOG_DEBUG, Logger
from ZUVO.Object import ZuvoClient

store = SQLiteBackend(database="WORK/store.sqlite")
store.backend_createBase()
store.host_insertObject(ZuvoClient("client.example.org"))
os.makedirs("WORK/backends")
with open("WORK/backends/sqlite.conf", "w") as f:
    f.write("module = 'SQLite'\nconfig = {'database': 'WORK/store.sqlite'}\n")

config = M.loadBackendConfig("WORK/backends/sqlite.conf")
assert config == {"module": "SQLite", "config": {"database": "WORK/store.sqlite"}}, config
config["config"]["other"] = 1
assert "other" not in M.loadBackendConfig("WORK/backends/sqlite.conf")["config"]
fails(BackendConfigurationError, "Backend config file 'WORK/missing.conf' not found", M.loadBackendConfig,
      "WORK/missing.conf")
# A directory is no configuration: reading it fails as the system says; a
# FIFO is refused without waiting for a writer.
os.mkfifo("WORK/fifo.conf")
for path, error, text in (("WORK/backends", IsADirectoryError, "Is a directory: 'WORK/backends'"),
                          ("WORK/fifo.conf", BackendConfigurationError,
                           "Backend config file 'WORK/fifo.conf' is not a regular file")):
    fails(error, text, M.loadBackendConfig, path)

# The factory's manager: the manager's own methods, and a scope that ends
# with backend_exit (the manager logs it), also when an error leaves it.
Logger().setLogFile("WORK/manager.log")
Logger().setFileLevel(LOG_DEBUG)
def exits():
    with open("WORK/manager.log") as f:
        return f.read().count("Calling backend_exit() on backend")
with open("WORK/backends/jsonrpc.conf", "w") as f:
    f.write("module = 'JSONRPC'\nconfig = {'address': 'https://127.0.0.1:4447', 'connectoninit': False}\n")
with open("WORK/dispatch.conf", "w") as f:
    f.write("host_.* : sqlite\n.* : jsonrpc\n")
os.makedirs("WORK/extend.d")
# name, request path, the class of get_jsonrpc_backend()
for name, postpath, jsonrpc in (("one backend", ["backend", "sqlite"], type(None)),
                                ("dispatched", [], JSONRPCBackend)):
    manager = M.backendManagerFactory(None, None, "WORK/dispatch.conf", "WORK/backends", "WORK/extend.d", "", "",
                                      postpath, None)
    assert type(manager) is BackendManager and isinstance(manager, Backend), (name, type(manager))
    found = manager.get_jsonrpc_backend()
    assert type(found) is jsonrpc, (name, found)
    before = exits()
    with manager as entered:
        assert entered is manager
        assert [h.id for h in manager.host_getObjects()] == ["client.example.org"], name
        assert exits() == before, name
    step = exits() - before  # one line per layer the exit passes
    assert step >= 1, name
    try:
        with manager:
            raise KeyError("stop")
    except KeyError:
        pass
    assert exits() == before + 2 * step, (name, exits())
assert found.hostname == "127.0.0.1", found.hostname
fails(TypeError, "not built by scripts", BackendManager)
fails(ValueError, "Extension config path '..' refused", M.backendManagerFactory, None, None, "WORK/dispatch.conf",
      "WORK/backends", "WORK/extend.d", "", "", ["extend", ".."], None)
print("done")
)PY");
}

// The archive is used as a Python scope, and leaving the scope closes it. An error inside does not
// throw the work away: broken.tar can be opened afterwards, verifies and holds the configuration.
// It holds no file backend, although one is configured, because only backupConfiguration was
// called. When the close itself fails, its error is the one raised, and the KeyError that was
// under way stays reachable as its __context__.
TEST_F(PythonLibraryNamesTest, BackupArchiveAsAScopeAndTheSystemComparison) {
  box_->writeSystemFile("/etc/zuvo/zuvo.conf", "[host]\nid = \"config.example.org\"\n");
  // The backend's name is the file name without its ending, and the dispatch line below has to use
  // the same one: file.conf and "file".
  box_->writeSystemFile("/etc/zuvo/backends/file.conf", "module = 'File'\nconfig = {}\n");
  box_->writeSystemFile("/etc/zuvo/backendManager/dispatch.conf", ".* : file\n");
  // The name taken.tar is occupied while the archive is still open, so the clash can only come to
  // light at the close. The final directory listing must show just the three archive names, which
  // also rules out a temporary file left beside them. The comparison of system data returns the
  // entries of its first argument that differ: a changed hostname and the additional key "extra"
  // are reported, while blanks around the fqdn make no difference. With one argument it compares
  // against the present system, and it can be called on the class as well as on an object.
  expectDone(R"PY(
import os
from ZUVO.Exceptions import ZuvoBackupFileError
from ZUVO.Util.File.Zuvo import ZuvoBackupArchive, getSysInfo
from ZUVO.Util.Task.Backup import ZuvoBackup

system = getSysInfo()
assert ZuvoBackupArchive.getSysInfo() == system, ZuvoBackupArchive.getSysInfo()
fails(TypeError, "", ZuvoBackupArchive.getSysInfo, "extra")

with ZuvoBackupArchive("WORK/backup.tar", "w") as archive:
    archive.backupConfiguration()
with ZuvoBackupArchive("WORK/backup.tar", mode="r") as archive:
    assert archive.verify() and archive.hasConfiguration()
    taken = archive.sysinfo
# Left by an error, the scope closes the archive: the parts written stay.
try:
    with ZuvoBackupArchive("WORK/broken.tar", "w") as archive:
        archive.backupConfiguration()
        raise KeyError("stop")
except KeyError:
    pass
with ZuvoBackupArchive("WORK/broken.tar") as archive:
    assert archive.verify() and archive.hasConfiguration() and not archive.hasFileBackend()
# A close that fails at the end of the scope (the name was taken meanwhile)
# raises, leaves the other file alone and nothing of its own behind.
try:
    with ZuvoBackupArchive("WORK/taken.tar", "w") as archive:
        archive.backupConfiguration()
        with open("WORK/taken.tar", "w") as f:
            f.write("someone else's")
        raise KeyError("stop")
except ZuvoBackupFileError as e:
    assert "Backup files are immutable." in str(e) and isinstance(e.__context__, KeyError), repr(e)
with open("WORK/taken.tar") as f:
    assert f.read() == "someone else's"
assert sorted(os.listdir("WORK")) == ["backup.tar", "broken.tar", "taken.tar"], os.listdir("WORK")

assert ZuvoBackup.getDifferencesInSysConfig(taken) == {}
other = dict(taken, hostname="elsewhere", extra="only here")
assert ZuvoBackup.getDifferencesInSysConfig(other, system) == {"hostname": "elsewhere", "extra": "only here"}
assert ZuvoBackup().getDifferencesInSysConfig({"fqdn": " " + system["fqdn"] + " "}, sysInfo=system) == {}
fails(Exception, "", ZuvoBackup.getDifferencesInSysConfig, 5)
print("done")
)PY");
}

// Repositories, package sources and package files, each through the names scripts read from them.
// HTTP and WebDAV repositories tell their host name without the port, and a file repository has no
// such method at all. The text form carries the name of the object's own class, so the subclass
// Mirror prints as Mirror. In the DAV listing the href "sub%20dir/" becomes the directory "sub
// dir" of size 0, and a.zuvo a file of 42 bytes; bytes and text give the same result, and a
// listing without a response element is an error.
TEST_F(PythonLibraryNamesTest, RepositoryNamesTextFormsAndControlFiles) {
  // The temporary directory of the package source is WORK itself, so its .zuvo.pack. directories
  // can be counted there: one after pack(), none after cleanup(), while the finished package
  // stays. The second source is bound to no name, so it is gone once pack() has returned, and
  // gc.collect() picks up what reference counting might leave; its directory has to go with it.
  // For a package file the order matters: packageControlFile is None until getMetaData() has read
  // the package, and a script cannot assign it.
  expectDone(R"PY(
import gc
import os
import ZUVO.Util.Repository as R
import ZUVO.Util.Product as P
from ZUVO.Exceptions import RepositoryError
from ZUVO.Util.File.Zuvo import PackageControlFile

http = R.HTTPRepository("https://depot.example.org:4447/repository")
assert http.hostname() == "depot.example.org", http.hostname()
dav = R.WebDAVRepository("webdavs://depot.example.org:4447/repository")
assert dav.hostname() == "depot.example.org"
assert not hasattr(R.FileRepository("file://WORK"), "hostname")
files = R.FileRepository("file://WORK")
class Mirror(R.FileRepository):
    pass
for repository, text in ((http, "<HTTPRepository(https://depot.example.org:4447/repository)>"),
                         (dav, "<WebDAVRepository(webdavs://depot.example.org:4447/repository)>"),
                         (files, "<FileRepository(file://WORK)>"),
                         (Mirror("file://WORK"), "<Mirror(file://WORK)>")):
    assert str(repository) == repr(repository) == text, (str(repository), repr(repository))

document = b"""<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:">
 <D:response><D:href>/repository/sub%20dir/</D:href><D:propstat><D:prop>
  <D:resourcetype><D:collection/></D:resourcetype></D:prop></D:propstat></D:response>
 <D:response><D:href>/repository/a.zuvo</D:href><D:propstat><D:prop>
  <D:getcontentlength>42</D:getcontentlength><D:resourcetype/></D:prop></D:propstat></D:response>
</D:multistatus>"""
infos = dav.getFileInfosFromDavXML(document)
assert [(i["name"], i["type"], i["size"]) for i in infos] == [("sub dir", "dir", 0), ("a.zuvo", "file", 42)], infos
assert http.getFileInfosFromDavXML(document.decode()) == infos
fails(RepositoryError, "No valid davxml given", dav.getFileInfosFromDavXML,
      b"<D:multistatus xmlns:D=\"DAV:\"><D:other/></D:multistatus>")

for name, text in (("ZUVO/control", "[Package]\nversion: 2\ndepends: \n\n[Product]\ntype: localboot\nid: demo\n"
                                     "name: Demo\nversion: 1.0\npriority: 0\n"),
                   ("CLIENT_DATA/data.txt", "data\n")):
    os.makedirs(os.path.dirname("WORK/src/" + name), exist_ok=True)
    with open("WORK/src/" + name, "w") as f:
        f.write(text)
def packDirs():
    return [name for name in os.listdir("WORK") if name.startswith(".zuvo.pack.")]
source = P.ProductPackageSource("WORK/src", packageFileDestDir="WORK", tempDir="WORK")
assert isinstance(source.packageControlFile, PackageControlFile)
assert source.packageControlFile.getProduct().id == "demo"
source.cleanup()  # nothing packed yet: nothing to remove
packed = source.pack()
assert len(packDirs()) == 1, os.listdir("WORK")
source.cleanup()
assert packDirs() == [] and os.path.isfile(packed), os.listdir("WORK")
# A source that goes without its cleanup takes its pack directory along.
P.ProductPackageSource("WORK/src", packageFileDestDir="WORK", tempDir="WORK").pack()
gc.collect()
assert packDirs() == [], os.listdir("WORK")
package = P.ProductPackageFile(packed, tempDir="WORK")
assert package.packageControlFile is None
control = package.getMetaData()
assert package.packageControlFile.getProduct().id == control.getProduct().id == "demo"
package.cleanup()
fails(AttributeError, "", setattr, package, "packageControlFile", control)
print("done")
)PY");
}

// Image names and languages are read from a WIM and written into product properties. The default
// of imagename is kept as long as it is still offered. Starting from "x", writing A, B makes A the
// default, since "x" is no longer among the values; writing C, A then keeps A although C comes
// first; writing D alone makes D the default. The script repeats this on an SQLite store, a File
// store, two layers over a store and an object that merely forwards its calls, reading each result
// from the store beneath.
TEST_F(PythonLibraryNamesTest, WindowsImageRecordsWrittenFromAnExtensionFile) {
  // The script's install.wim is plain text, so the image data can only come from this canned
  // output. The second image has no default language on purpose: it must be read as None. The two
  // blanks between en-US and de-DE must not produce an empty third language. The file still has to
  // exist, as parseWIM raises an OSError for a missing one.
  standIns_.add("wimlib-imagex",
                "WIM Information:\nPath: /medium/sources/install.wim\n\n"
                "Index: 1\nName: Pro\nLanguages: en-US  de-DE\nDefault Language: de-DE\n\n"
                "Index: 2\nName: Home\nLanguages: en-US\n\n");
  // The File store's accounts exist only in the sandbox's own files.
  box_->writeSystemFile("/etc/passwd", test::readFile("/etc/passwd") +
                                           "zuvoconfd:x:4711:4711::/nonexistent:/usr/sbin/nologin\n");
  // The new lines go behind the machine's own entries, so the accounts the sandbox already relies
  // on stay known. The user is also listed as a member of this group, whose id 4712 differs from
  // the primary group 4711 in the line above.
  box_->writeSystemFile("/etc/group", test::readFile("/etc/group") + "zuvofileadmins:x:4712:zuvoconfd\n");
  // Results read back from a store are sorted before they are compared, so the order of values is
  // checked with the Recording object instead, which sees the lists as they are handed over. It
  // shows that repeats stay, that a tuple serves like a list, and that a bare string counts as one
  // language and not as its letters. Without a default language the old default "x" stays, even
  // though it is not among fr-FR and de-DE; this differs from image names, where the first one
  // steps in.
  expectDone(R"PY(
import os
import ZUVO.Util.WIM as W
from ZUVO.Backend import ExtendedConfigDataBackend
from ZUVO.Backend.File import FileBackend
from ZUVO.Backend.Manager.Extender import BackendExtender
from ZUVO.Backend.SQLite import SQLiteBackend
from ZUVO.Object import LocalbootProduct, UnicodeProductProperty

with open("WORK/install.wim", "w") as f:
    f.write("not really a WIM")
images = W.parseWIM("WORK/install.wim")
assert [type(i) for i in images] == [W.Image, W.Image]
assert [(i.name, i.languages, i.default_language) for i in images] == \
    [("Pro", {"en-US", "de-DE"}, "de-DE"), ("Home", {"en-US"}, None)], images
fails(OSError, "File 'WORK/missing.wim' not found!", W.parseWIM, "WORK/missing.wim")

def productOn(backend):
    backend.backend_createBase()
    backend.product_insertObject(LocalbootProduct("win10", "1.0", "1"))
    for propertyId in ("imagename", "system_language", "winpe_uilanguage", "winpe_uilanguage_fallback"):
        backend.productProperty_insertObject(
            UnicodeProductProperty("win10", "1.0", "1", propertyId, possibleValues=["x"], defaultValues=["x"]))
    return backend

def property(backend, propertyId):
    return backend.productProperty_getObjects(productId="win10", propertyId=propertyId)[0]

# An extension file writes a medium's image names into the product on a
# local store, through the extender its method gets.
os.makedirs("WORK/extend.d")
with open("WORK/extend.d/20_images.conf", "w") as f:
    f.write('''
from ZUVO.Util.WIM import parseWIM, writeImageInformation

def ext_writeImages(self, productId, wimPath):
    images = parseWIM(wimPath)
    writeImageInformation(self, productId, [i.name for i in images], images[0].languages,
                          images[0].default_language)
    return [i.name for i in images]
''')
store = productOn(SQLiteBackend(database="WORK/store.sqlite"))
extender = BackendExtender(ExtendedConfigDataBackend(store), extensionConfigDir="WORK/extend.d")
assert extender.ext_writeImages("win10", "WORK/install.wim") == ["Pro", "Home"]
names = property(store, "imagename")
assert (sorted(names.possibleValues), names.defaultValues) == (["Home", "Pro"], ["Pro"]), names
language = property(store, "winpe_uilanguage")
assert (sorted(language.possibleValues), language.defaultValues) == (["de-DE", "en-US"], ["de-DE"]), language

# Every backend of the library, and a script's own object, is a backend here.
open("WORK/pckeys", "w").close()
class Forwarding:
    def __init__(self, backend):
        self.backend = backend
    def __getattr__(self, name):
        return getattr(self.backend, name)
file_store = productOn(FileBackend(baseDir="WORK/filestore", hostKeyFile="WORK/pckeys"))
sqlite = productOn(SQLiteBackend(database="WORK/other.sqlite"))
for backend, read in ((store, store), (ExtendedConfigDataBackend(store), store), (extender, store),
                      (file_store, file_store), (sqlite, sqlite), (Forwarding(sqlite), sqlite)):
    W.writeImageInformation(backend, "win10", ["A", "B"])
    W.writeImageInformation(backend, "win10", ["C", "A"])
    names = property(read, "imagename")
    assert (sorted(names.possibleValues), names.defaultValues) == (["A", "C"], ["A"]), (backend, names)
    W.writeImageInformation(backend, "win10", ["D"])
    assert property(read, "imagename").defaultValues == ["D"], backend
fails(TypeError, "Not a backend: 5", W.writeImageInformation, 5, "win10", ["Pro"])

# The languages are written as given: in their order, repeats kept. The
# backend is an object of the script's own with the three data methods.
class Recording:
    def __init__(self):
        self.written = {}
    def productProperty_getObjects(self, attributes=[], **filter):
        return [UnicodeProductProperty("win10", "1.0", "1", filter["propertyId"], defaultValues=["x"])]
    def productProperty_updateObject(self, productProperty):
        self.written[productProperty.propertyId] = (productProperty.possibleValues, productProperty.defaultValues)
    def productOnDepot_getObjects(self, attributes=[], **filter):
        return []
for languages, default, written in (
        (["en-US", "de-DE", "en-US"], "de-DE", (["en-US", "de-DE", "en-US"], ["de-DE"])),
        (("fr-FR", "de-DE"), None, (["fr-FR", "de-DE"], ["x"])),
        ("it-IT", "it-IT", (["it-IT"], ["it-IT"]))):
    recording = Recording()
    W.writeImageInformation(recording, "win10", ["B", "A", "B"], languages, default)
    assert recording.written == {"imagename": (["B", "A", "B"], ["B"]), "system_language": written,
                                 "winpe_uilanguage": written, "winpe_uilanguage_fallback": written}, \
        (languages, recording.written)
fails(TypeError, "argument 'languages' must be str or list, not int", W.writeImageInformation, Recording(),
      "win10", ["A"], 5)
print("done")
)PY");
}

// A backend is recognised by the methods it has, not by its class. Hosts offers just a read and an
// insert, and that is enough: host_createObjects on the extending layer ends in its
// host_insertObject, and the tracking layer inserts through it too, which brings the list to three
// hosts. An object without a single backend method, such as object(), is refused with TypeError as
// soon as a layer or the replicator is built on it.
TEST_F(PythonLibraryNamesTest, ScriptObjectsAreBackendsByTheirMethods) {
  // Reader answers names that end in _getObjects and raises AttributeError for the rest, so the
  // replication can succeed only if it needs nothing but reads from its source. Its "without"
  // argument hides one of these reads. The replicator built on such a Reader must still come into
  // being, because it is made before fails is called and an error there would end the script; the
  // missing method is reported only when replicate() needs it. The same holds for the extending
  // layer, which complains when product_getObjects is looked up.
  expectDone(R"PY(
from ZUVO.Backend import ExtendedConfigDataBackend, ModificationTrackingBackend
from ZUVO.Backend.Replicator import BackendReplicator
from ZUVO.Backend.SQLite import SQLiteBackend
from ZUVO.Exceptions import BackendError
from ZUVO.Object import ZuvoClient

store = SQLiteBackend(database="WORK/store.sqlite")
store.backend_createBase()
store.host_insertObject(ZuvoClient("one.example.org"))

# Objects of the script's own without backend_getInterface: their backend
# methods are what the layers and the replicator take.
class Hosts:
    def __init__(self):
        self.hosts = [ZuvoClient("mine.example.org")]
    def host_getObjects(self, attributes=[], **filter):
        return [h for h in self.hosts if filter.get("id") in (None, h.id)]
    def host_insertObject(self, host):
        self.hosts.append(host)

class Reader:
    # Every object type's reading method of a store, and nothing else.
    def __init__(self, backend, without=None):
        self.backend, self.without = backend, without
    def __getattr__(self, name):
        if name.endswith("_getObjects") and name != self.without:
            return getattr(self.backend, name)
        raise AttributeError(name)

hosts = Hosts()
extended = ExtendedConfigDataBackend(hosts)
assert [h.id for h in extended.host_getObjects()] == ["mine.example.org"]
extended.host_createObjects([ZuvoClient("two.example.org")])
assert [h.id for h in hosts.hosts] == ["mine.example.org", "two.example.org"]
tracked = ModificationTrackingBackend(hosts)
tracked.host_insertObject(ZuvoClient("three.example.org"))
assert len(hosts.hosts) == 3

copy = SQLiteBackend(database="WORK/copy.sqlite")
copy.backend_createBase()
BackendReplicator(Reader(store), copy).replicate(audit=False, licenses=False)
assert [h.id for h in copy.host_getObjects()] == ["one.example.org"]

# A missing method is named where it is needed; an object with no backend
# method at all is no backend.
fails(AttributeError, "'product_getObjects'", getattr, extended, "product_getObjects")
fails(BackendError, "Method 'productOnDepot_getObjects' not found in "
      "<ExtendedConfigDataBackend(configDataBackend=<Reader()>)>",
      BackendReplicator(Reader(store, without="productOnDepot_getObjects"), copy).replicate, audit=False,
      licenses=False)
fails(TypeError, "offers no backend method", ExtendedConfigDataBackend, object())
fails(TypeError, "offers no backend method", BackendReplicator, object(), copy)
print("done")
)PY");
}

// A listener must not be kept alive by the tracking layer once it has been removed. The test holds
// weak references, which give None after their object is gone, and notes the listeners' ids and
// counts instead of the listeners, since one ordinary reference would keep them alive and spoil
// the check. It covers listeners from an extension file, a class of the script's own and the SQL
// tracker, which may each be released in a different way.
TEST_F(PythonLibraryNamesTest, RemovedTrackingListenersAreReleased) {
  // The Leaving listener is created in the call that registers it, so nothing else refers to it,
  // and it removes itself while it is being told. It has to survive until its method returns and
  // be gone afterwards. The list of notes proves the removal as well: had the first Leaving stayed
  // registered, three.example.org would appear twice. Plain has no listener base class and is
  // accepted for its objectInserted method, while the number 5 is refused. The del in the loop
  // matters, because the loop's own variable would otherwise hold the object.
  expectDone(R"PY(
import gc
import os
import weakref
from ZUVO.Backend import ExtendedConfigDataBackend, ModificationTrackingBackend
from ZUVO.Backend.Manager.Extender import BackendExtender
from ZUVO.Backend.SQLite import SQLiteBackend
from ZUVO.Object import ZuvoClient

store = SQLiteBackend(database="WORK/store.sqlite")
store.backend_createBase()
tracked = ModificationTrackingBackend(ExtendedConfigDataBackend(store))

# In an extension file: listeners added and removed are let go, also one
# that removes itself while it is told (its last reference is the stack's).
os.makedirs("WORK/extend.d")
with open("WORK/extend.d/10_listeners.conf", "w") as f:
    f.write('''
import gc
import weakref
from ZUVO.Backend.Base import BackendModificationListener
from ZUVO.Object import ZuvoClient

class Counting(BackendModificationListener):
    def __init__(self):
        self.told = 0
    def objectInserted(self, backend, obj):
        self.told += 1

class Leaving(BackendModificationListener):
    def __init__(self, tracked, notes):
        self.tracked, self.notes = tracked, notes
    def objectInserted(self, backend, obj):
        self.tracked.removeBackendChangeListener(self)
        self.notes.told.append(obj.id)
        self.notes.gone.append(weakref.ref(self))

def ext_cycle(self, tracked, hostId, notes):
    listener = Counting()
    tracked.addBackendChangeListener(listener)
    tracked.host_insertObject(ZuvoClient(hostId))
    tracked.removeBackendChangeListener(listener)
    notes.told.append(listener.told)
    notes.gone.append(weakref.ref(listener))

def ext_leaving(self, tracked, hostId, notes):
    tracked.addBackendChangeListener(Leaving(tracked, notes))
    tracked.host_insertObject(ZuvoClient(hostId))
''')
class Notes:
    def __init__(self):
        self.told, self.gone = [], []
extender = BackendExtender(ExtendedConfigDataBackend(store), extensionConfigDir="WORK/extend.d")
notes = Notes()
extender.ext_cycle(tracked, "one.example.org", notes)
extender.ext_leaving(tracked, "two.example.org", notes)
extender.ext_leaving(tracked, "three.example.org", notes)
gc.collect()
assert notes.told == [1, "two.example.org", "three.example.org"], notes.told
assert [ref() for ref in notes.gone] == [None, None, None], notes.gone

# The same for a script's own listener, and for the store's SQL tracker.
from ZUVO.Backend.SQLite import SQLiteObjectBackendModificationTracker
class Plain:
    def objectInserted(self, backend, obj):
        pass
for make in (Plain, lambda: SQLiteObjectBackendModificationTracker(database="WORK/changes.sqlite")):
    listener = make()
    reference = weakref.ref(listener)
    tracked.addBackendChangeListener(listener)
    tracked.removeBackendChangeListener(listener)
    del listener
    gc.collect()
    assert reference() is None, make
# Removing one that is not registered does nothing; a non-listener is refused.
tracked.removeBackendChangeListener(Plain())
fails(TypeError, "Not a backend modification listener: 5", tracked.removeBackendChangeListener, 5)
print("done")
)PY");
}

// Names the library does not offer raise NotImplementedError with the full name and a reason, so
// that a script's writer learns more than from a missing attribute. Python's hasattr catches only
// AttributeError, so asking it for one of these names raises as well. The second half checks the
// printed forms: a subclass shows its own name, as in <Mine(id='client.example.org')>, both
// through str and through repr, and the library's classes show theirs.
TEST_F(PythonLibraryNamesTest, LeftOutNamesSayWhyAndSubclassesNameThemselves) {
  // Each entry of the table is a lambda, because three of them merely read an attribute and would
  // raise while the table is still being built. Every call is made twice, once for the name at the
  // front of the message and once for the reason. Nothing here needs a terminal, a running worker
  // or a server: getScreen is called on the class with None as its object, the pool is made
  // without starting, and the remote backend does not connect when it is created.
  expectDone(R"PY(
from ZUVO.Backend.JSONRPC import JSONRPCBackend
from ZUVO.Object import ZuvoClient, LocalbootProduct
from ZUVO.UI import UI, SnackUI
from ZUVO.Util.Message import MessageSubject, ProgressSubject
from ZUVO.Util.Thread import ThreadPool

# The dummy interface has no screen; the names left out say so and why.
assert UI().getScreen() is None
pool = ThreadPool(size=1, autostart=False)
remote = JSONRPCBackend("https://127.0.0.1:4447", connectoninit=False)
for name, call, why in (
        ("SnackUI.getScreen", lambda: SnackUI.getScreen(None), "the newt screen"),
        ("ThreadPool.worker", lambda: pool.worker, "threads the pool makes and ends itself"),
        ("ThreadPool.workerLock", lambda: pool.workerLock, "lock of the pool's own state"),
        ("ThreadPool.jobQueue", lambda: pool.jobQueue, "addJob adds one"),
        ("JSONRPCBackend.connection_established", lambda: remote.connection_established(None), "binding the remote"),
        ("JSONRPCBackend.connection_failed", lambda: remote.connection_failed(None, None), "raises that error")):
    fails(NotImplementedError, name + " is not offered to scripts: ", call)
    fails(NotImplementedError, why, call)
pool.stop()
# Scripts reach the configuration service through BackendManager: the
# replacement its warning names is not offered here.
fails(ImportError, "zuvocommon", __import__, "zuvocommon")

# A script's subclass prints its own class name; the library's classes theirs.
class Mine(ZuvoClient):
    pass
class Watched(MessageSubject):
    pass
for made, text in ((Mine("client.example.org"), "<Mine(id='client.example.org')>"),
                   (ZuvoClient("client.example.org"), "<ZuvoClient(id='client.example.org')>"),
                   (Watched(id="w", type="t"), "<Watched type: t, id: w>"),
                   (ProgressSubject(id="p", type="t"), "<ProgressSubject type: t, id: p>")):
    assert str(made) == text, (str(made), text)
assert repr(Mine("client.example.org")) == "<Mine(id='client.example.org')>"
assert str(LocalbootProduct("demo", "1.0", "1")).startswith("<LocalbootProduct(")
print("done")
)PY");
}

// Hooks receive the Python error object itself, not a copy. For WORK/tree the size of "sub" is
// asked for in a nested call, where the hook changes the path to "sub-missing". That call fails
// with FileNotFoundError, and the error hook answers with Stop. Stop then passes through the outer
// call, whose error hook gets it in turn, and reaches the script as the same object. The recorded
// order is therefore sub-missing, then tree, and a comparison with "is" holds for the second
// entry.
TEST_F(PythonLibraryNamesTest, HooksGetTheErrorItselfAndShareOneRegistry) {
  // The three modules share one list object, so a hook appended through one of them is seen by the
  // others and takes effect at once. Adding the same hook twice leaves one entry, and a value that
  // is no hook is refused and not stored. After del the hook is no longer told: the recorded
  // errors are cleared first, and the failing call on WORK/nowhere must leave them empty. For the
  // repository's copy hook only the class and the text of the error are compared, not its
  // identity.
  expectDone(R"PY(
import os
import ZUVO.System as S
import ZUVO.System.Posix as P
import ZUVO.System.Linux as L
import ZUVO.Util.Repository as R
from ZUVO.Exceptions import RepositoryError

# One list in the facade and both layers; editing it registers hooks.
assert S.hooks is P.hooks is L.hooks

class Stop(Exception):
    pass

class Hook(S.SystemHook):
    def __init__(self):
        self.errors = []
    def pre_getDirectorySize(self, path):
        # The nested directory "sub" is looked for where it is not.
        return path + "-missing" if path.endswith("/sub") else path
    def error_getDirectorySize(self, path, result, exception):
        self.errors.append((os.path.basename(path), exception))
        if path.endswith("-missing"):
            raise Stop("from the hook")

os.makedirs("WORK/tree/sub")
hook = Hook()
S.hooks.append(hook)
assert L.hooks[-1] is hook and hook in P.hooks
stop = fails(Stop, "from the hook", S.getDirectorySize, "WORK/tree")
assert [name for name, _ in hook.errors] == ["sub-missing", "tree"], hook.errors
assert isinstance(hook.errors[0][1], FileNotFoundError), hook.errors
assert hook.errors[1][1] is stop, hook.errors

S.removeSystemHook(hook)
S.addSystemHook(hook)
S.addSystemHook(hook)
assert [h for h in S.hooks if h is hook] == [hook]
fails(TypeError, "Not a hook object: 5", S.hooks.append, 5)
assert 5 not in S.hooks
del S.hooks[S.hooks.index(hook)]
hook.errors.clear()
fails(FileNotFoundError, "", S.getDirectorySize, "WORK/nowhere")
assert hook.errors == []

# A repository's copy hooks get the library's error as its class.
class CopyHook(R.RepositoryHook):
    def error_Repository_copy(self, source, destination, overallProgressSubject, currentProgressSubject,
                              exception):
        self.error = exception
repository = R.FileRepository("file://WORK/tree")
copyHook = CopyHook()
repository.addHook(copyHook)
raised = fails(RepositoryError, "Failed to get file info", repository.copy, "missing", "WORK/copy")
assert isinstance(copyHook.error, RepositoryError) and str(copyHook.error) == str(raised), copyHook.error
print("done")
)PY");
}

TEST_F(PythonLibraryNamesTest, FileNamesThatAreNotUtf8CrossWithoutLoss) {
  expectDone(R"PY(
import os
from ZUVO.Util import findFiles
import ZUVO.Util.Repository as R

os.makedirs(b"WORK/names/sub")
with open(b"WORK/names/caf\xe9.txt", "wb") as f:
    f.write(b"old share")
open(b"WORK/names/sub/na\xefve", "wb").close()
name = os.listdir("WORK/names")[0] if "sub" != os.listdir("WORK/names")[0] else os.listdir("WORK/names")[1]
assert name == "caf\udce9.txt", ascii(name)

assert sorted(findFiles("WORK/names")) == ["caf\udce9.txt", "sub", "sub/na\udcefve"], ascii(findFiles("WORK/names"))
assert findFiles("WORK/names", includeFile="^caf", returnDirs=False) == ["caf\udce9.txt"]
repository = R.FileRepository("file://WORK/names")
assert sorted(repository.listdir()) == sorted(os.listdir("WORK/names")), ascii(repository.listdir())
assert [e["name"] for e in repository.content("sub")] == ["na\udcefve"]
assert repository.isfile(name) and repository.fileInfo(name)["size"] == 9
repository.download(name, "WORK/copy-" + name)
with open(b"WORK/copy-caf\xe9.txt", "rb") as f:
    assert f.read() == b"old share"
assert sorted(findFiles("", repository=repository)) == ["caf\udce9.txt", "sub", "sub/na\udcefve"]
fails(UnicodeEncodeError, "surrogates not allowed", repository.listdir, "\ud800")
print("done")
)PY");
}

}  // namespace
}  // namespace zuvo::utils
