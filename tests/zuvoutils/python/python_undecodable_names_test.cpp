// File names that are not UTF-8 where scripts and extension files meet
// them: every boundary gives them as Python's file-system text (surrogate
// escapes, as os.listdir does) and takes them back as the same bytes; a text
// bound for a data store is valid UTF-8 or refused, naming it. One script
// per boundary, run by zuvo-python in the sandbox, over a table of names:
// UTF-8, a Latin-1 byte, bytes that are text in no encoding.
#include "zuvoutils/python/library_script_test.hpp"

namespace zuvo::utils {
namespace {

// The tests differ in the script they hand over. The fixture puts the helper `fails` and the table
// of names in front of it, and a test passes when the script reaches its last line, print("done").
class PythonUndecodableNamesTest : public LibraryScriptTest {
 protected:
  // The output must be "done\n" and nothing else, so a stray print in a script fails its test. A
  // failed assert in Python ends the script with a non-zero exit status, and the message then
  // shows both streams with the traceback. The ASSERT leaves this helper, not the calling test,
  // which is why the tests call it last.
  void expectDone(const std::string& text) {
    auto r = runScript(std::string(kFailsHelper) + kNames + text);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "done\n") << r.err;
  }
  static constexpr const char* kNames = R"PY(
import os
NAMES = [os.fsdecode(b) for b in (b"caf\xc3\xa9.txt", b"caf\xe9.txt", b"\xff\xfe-raw.bin")]

def writeNames(directory):
    os.makedirs(directory, exist_ok=True)
    for name in NAMES:
        with open(os.path.join(directory, name), "w") as f:
            f.write("content of %r\n" % name)
)PY";
};

// A name from content() goes back in as the extraction pattern, so it has to select the very
// member it was read from. Every name gets a target directory of its own, and the listing there
// shows both a missed member and one too many.
TEST_F(PythonUndecodableNamesTest, ArchiveContentNamesSelectTheirOwnMembers) {
  expectDone(R"PY(
from ZUVO.Util.File.Archive import TarArchive, CpioArchive

writeNames("WORK/src")
for kind, compression in ((TarArchive, None), (TarArchive, "gzip"), (CpioArchive, None), (CpioArchive, "gzip")):
    path = "WORK/archive-%s-%s" % (kind.__name__, compression)
    archive = kind(path, compression=compression)
    archive.create(sorted(os.listdir("WORK/src")), baseDir="WORK/src")
    content = kind(path).content()
    assert sorted(content) == sorted(NAMES), (kind, compression, content)
    for name in content:
        target = "WORK/out-%s-%s-%d" % (kind.__name__, compression, NAMES.index(name))
        kind(path).extract(target, patterns=[name])
        assert os.listdir(target) == [name], (kind, compression, name, os.listdir(target))
        with open(os.path.join(target, name)) as f:
            assert f.read() == "content of %r\n" % name
print("done")
)PY");
}

// The directory in CLIENT_DATA carries the Latin-1 name itself and holds all three files, so four
// entries are expected: the directory and three paths below it. The paths are relative to the
// product's directory "demo", the id in the control file, and joining them to it must lead to
// existing files.
TEST_F(PythonUndecodableNamesTest, ClientDataFilesNameTheInstalledFiles) {
  expectDone(R"PY(
import ZUVO.Util.Product as P

os.makedirs("WORK/src/ZUVO")
with open("WORK/src/ZUVO/control", "w") as f:
    f.write("[Package]\nversion: 2\ndepends: \n\n[Product]\ntype: localboot\nid: demo\n"
            "name: Demo\nversion: 1.0\npriority: 0\n")
writeNames("WORK/src/CLIENT_DATA/" + NAMES[1])
for fmt in ("tar", "cpio"):
    os.makedirs("WORK/out-" + fmt)
    package = P.ProductPackageSource("WORK/src", packageFileDestDir="WORK/out-" + fmt, tempDir="WORK",
                                     format=fmt, compression="gzip").pack()
    read = P.ProductPackageFile(package, tempDir="WORK")
    read.getMetaData()
    os.makedirs("WORK/depot-" + fmt)
    read.setClientDataDir("WORK/depot-" + fmt)
    read.extractData()
    files = read.getClientDataFiles()
    expected = [NAMES[1]] + [os.path.join(NAMES[1], name) for name in NAMES]
    assert sorted(files) == sorted(expected), (fmt, files)
    for name in files:
        assert os.path.exists(os.path.join("WORK/depot-" + fmt, "demo", name)), (fmt, name)
    read.cleanup()
print("done")
)PY");
}

// The extension is a Python file that the script writes into extend.d before the extender is built
// on that directory. ext_exists returns each path beside its result: True shows that the right
// bytes reached the file system, the equal path that the text came back unchanged.
TEST_F(PythonUndecodableNamesTest, ExtensionMethodsTakeAndGiveTheSameBytes) {
  expectDone(R"PY(
from ZUVO.Backend import ExtendedConfigDataBackend
from ZUVO.Backend.Manager.Extender import BackendExtender
from ZUVO.Backend.SQLite import SQLiteBackend

writeNames("WORK/names")
os.makedirs("WORK/extend.d")
with open("WORK/extend.d/10_names.conf", "w") as f:
    f.write('''
import os

def ext_names(self, directory):
    return sorted(os.listdir(directory))

def ext_exists(self, paths):
    return [(path, os.path.exists(path)) for path in paths]
''')
store = SQLiteBackend(database="WORK/store.sqlite")
extender = BackendExtender(ExtendedConfigDataBackend(store), extensionConfigDir="WORK/extend.d")
# Results: the names the extension listed, each naming its file here.
assert extender.ext_names("WORK/names") == sorted(NAMES), extender.ext_names("WORK/names")
# Arguments: each path reaches the extension as the same bytes.
paths = [os.path.join("WORK/names", name) for name in NAMES]
assert extender.ext_exists(paths) == [(path, True) for path in paths], extender.ext_exists(paths)
print("done")
)PY");
}

TEST_F(PythonUndecodableNamesTest, DataStoresRefuseTextsThatAreNotUtf8NamingThem) {
  // The File store's accounts exist only in the sandbox's own files.
  box_->writeSystemFile("/etc/passwd", test::readFile("/etc/passwd") +
                                           "zuvoconfd:x:4711:4711::/nonexistent:/usr/sbin/nologin\n");
  // The present text of both files is kept in front, so accounts already known still resolve. The
  // user gets this group through the member list, as its primary group in the passwd line is 4711.
  box_->writeSystemFile("/etc/group", test::readFile("/etc/group") + "zuvofileadmins:x:4712:zuvoconfd\n");
  // The UTF-8 name comes first in NAMES, so the client already exists when the refused updates
  // run, and its description must still be that first text. Surrogates are not printable, which is
  // how isprintable() tells the cases apart. The error shows the raw bytes: for b"caf\xe9.txt" it
  // holds 'file caf\xe9.txt' with the backslash written out.
  expectDone(R"PY(
from ZUVO.Backend.File import FileBackend
from ZUVO.Backend.SQLite import SQLiteBackend
from ZUVO.Exceptions import BackendBadValueError
from ZUVO.Object import ZuvoClient, UnicodeConfig

open("WORK/pckeys", "w").close()
for store in (FileBackend(baseDir="WORK/filestore", hostKeyFile="WORK/pckeys"),
              SQLiteBackend(database="WORK/store.sqlite")):
    store.backend_createBase()
    for name in NAMES:
        text = "file " + name
        if name.isprintable():
            # UTF-8 is kept and read back as it was.
            store.host_insertObject(ZuvoClient("client.example.org", description=text))
            assert store.host_getObjects(id="client.example.org")[0].description == text
            continue
        shown = "file " + os.fsencode(name).decode("ascii", "backslashreplace")
        fails(BackendBadValueError, "'description' holds a text that is not UTF-8: '" + shown + "'",
              store.host_insertObject, ZuvoClient("client.example.org", description=text))
        fails(BackendBadValueError, "'description' holds a text that is not UTF-8",
              store.host_updateObject, ZuvoClient("client.example.org", description=text))
        fails(BackendBadValueError, "'possibleValues' holds a text that is not UTF-8: '" + shown,
              store.config_insertObject, UnicodeConfig("some.config", defaultValues=[], possibleValues=["a", text]))
        # Nothing of it was stored.
        assert store.host_getObjects(id="client.example.org")[0].description == "file " + NAMES[0]
        assert store.config_getObjects(id="some.config") == []
print("done")
)PY");
}

}  // namespace
}  // namespace zuvo::utils
