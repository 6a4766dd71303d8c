// The older library's file models, configuration readers, relays, workers
// and modification trackers as administrators' scripts reach them, run by
// zuvo-python in the sandbox. Each script checks its own results (a failed
// assertion ends it with its trace and exit code 1) and prints "done".
#include <filesystem>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "zuvoutils/python/library_script_test.hpp"

namespace zuvo::utils {
namespace {

using test::ProcessResult;
using test::Sandbox;

class PythonLibraryUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the Sandbox is made, so box_ is still null at this point.
    ZUVO_REQUIRE_SANDBOX();
    box_ = std::make_unique<Sandbox>();
    // /var/lock leads to /run/lock on the machine: the tool gets a directory
    // of its own there.
    box_->makeSystemDirs({"/var/lock"});
  }
  /// Runs `text` with the stand-ins first on PATH ("WORK" stands for a
  /// scratch directory) and expects it to print "done". The script may use
  /// expect(call, kind, text): the call fails with `kind` naming `text`.
  void expectDone(std::string text) {
    // A subdirectory of its own keeps the files a script makes apart from script.py, which lies
    // one level above.
    const std::string work = dir_ / "work";
    // The scripts open files such as WORK/dhcpd.conf for writing straight away, which needs the
    // directory to exist. An existing directory is no error here.
    std::filesystem::create_directories(work);
    // Replaces each occurrence, also inside longer words and inside expected texts, so a script
    // must not use these four capitals for anything else. "WORK/t" becomes the scratch path
    // followed by "/t". The search resumes at the start of the inserted path, not behind it, so
    // that path must not contain "WORK" itself or the loop would never end; the lower-case "work"
    // above respects this.
    for (std::size_t at = text.find("WORK"); at != std::string::npos; at = text.find("WORK", at))
      text.replace(at, 4, work);
    const std::string path = dir_ / "script.py";
    // The helper goes in front because the scripts call expect() without importing it. Each raw
    // string begins with a line break, so the script's first import starts on a fresh line. Line
    // numbers in a Python trace count from the top of the helper, not from the top of the raw
    // string.
    test::writeFile(path, std::string(kExpectHelper) + text);
    ProcessResult r =
        box_->run("zuvo-python", {path}, {}, {{"PATH", standIns_.binDir() + ":/usr/sbin:/usr/bin:/sbin:/bin"}});
    // A failed assert in the script shows up here, with its trace in the message. EXPECT rather
    // than ASSERT lets the output check below, and checks a test makes after expectDone, run as
    // well.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The comparison is exact: a script that ends early with code 0 fails for want of "done", and
    // a leftover debugging print fails too. What goes to stderr is shown but not judged.
    EXPECT_EQ(r.out, "done\n") << r.err;
  }

  test::TempDir dir_;
  test::StandIns standIns_;
  std::unique_ptr<Sandbox> box_;
};

TEST_F(PythonLibraryUtilTest, DHCPFileComponentsAndLock) {
  expectDone(R"PY(
import fcntl, os
import ZUVO.Util.File as F
from ZUVO.Exceptions import BackendMissingDataError

with open("WORK/dhcpd.conf", "w") as f:
    f.write('# top\noption domain-name "example.org";\nsubnet 10.0.0.0 netmask 255.0.0.0 {\n'
            '  next-server 10.0.0.2;\n  group {\n    filename "linux/pxelinux.0";\n'
            '    host a { fixed-address 10.0.0.5; }\n  }\n}\n')
conf = F.DHCPDConfFile("WORK/dhcpd.conf")
assert conf.getGlobalBlock() is None
conf.parse()
top = conf.getGlobalBlock()
assert isinstance(top, F.DHCPDConf_GlobalBlock) and isinstance(top, F.DHCPDConf_Block)
assert [type(c).__name__ for c in top.getComponents()] == \
    ["DHCPDConf_Comment", "DHCPDConf_Option", "DHCPDConf_Block"], top.getComponents()
comment, option, subnet = top.getComponents()
assert (comment._data, str(comment), comment.parentBlock.type) == (" top", "<DHCPDConf_Comment(1, 1)>", "global")
assert option.asHash() == {"domain-name": ["example.org"]} and option.key == "domain-name"
assert (subnet.type, subnet.settings, subnet.startLine, subnet.endLine) == \
    ("subnet", ["subnet", "10.0.0.0", "netmask", "255.0.0.0"], 3, 9)
[host] = top.getBlocks("host", recursive=True)
assert top.getBlocks("host") == []
assert host.settings == ["host", "a"] and host.getShifting() == "    " and host.parentBlock.type == "group"
assert host.getParameters_hash() == {"fixed-address": "10.0.0.5"}
assert host.getParameters_hash("global") == \
    {"fixed-address": "10.0.0.5", "filename": "linux/pxelinux.0", "next-server": "10.0.0.2"}
assert [p.key for p in host.getParameters("global")] == ["fixed-address", "filename", "next-server"]
assert [o.value for o in subnet.getOptions("global")] == [["example.org"]]
assert subnet.getOptions_hash() == {}

# Components a script makes and adds.
flag = F.DHCPDConf_Parameter(-1, None, "ddns-updates", "on")
assert flag.value is True and flag.asText() == "ddns-updates on;" and flag.parentBlock is None
top.addComponent(flag)
assert flag.parentBlock.type == "global"
group = F.DHCPDConf_Block(-1, None, "group", ["group"])
routers = F.DHCPDConf_Option(-1, group, "routers", "10.0.0.1")
assert routers.value == ["10.0.0.1"] and routers.parentBlock.type == "group"
group.addComponent(routers)
subnet.addComponent(group)
assert routers.getShifting() == "\t\t" and group.parentBlock.startLine == 3
conf.generate()
text = open("WORK/dhcpd.conf").read()
assert "\tgroup {\n\t\toption routers 10.0.0.1;\n\t}\n}\nddns-updates on;\n" in text, text
assert F.DHCPDConf_GlobalBlock().getComponents() == []

# Error paths: a component not in the block, one added twice, a parent that
# is no block, one that a removal or a new reading took away.
expect(lambda: top.removeComponent(F.DHCPDConf_EmptyLine(5, None)), BackendMissingDataError,
       "Component '<DHCPDConf_EmptyLine(5, 5)>' not found")
expect(lambda: top.addComponent(flag), ValueError, "belongs to a block already")
expect(lambda: F.DHCPDConf_Comment(1, "global", "x"), TypeError, "Not a DHCPDConf component")
expect(lambda: F.DHCPDConf_Comment(1, flag, "x"), TypeError, "Not the component class")
host.parentBlock.removeComponent(host)
expect(lambda: host.asText(), ValueError, "no longer part of its file or block")
conf.parse()
expect(lambda: subnet.getComponents(), ValueError, "no longer part of its file or block")
assert len(conf.getGlobalBlock().getBlocks("host", recursive=True)) == 1

# The DHCP lock: the holder line, and a failing body gives the lock up at once.
with F.dhcpd_lock("config_update"):
    holder = open("/var/lock/zuvo-dhcpd-lock").read().splitlines()[-1].split(";")
    probe = os.open("/var/lock/zuvo-dhcpd-lock", os.O_RDONLY)
    try:
        fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
        raise AssertionError("the lock was free")
    except BlockingIOError:
        pass
assert holder[1:] == ["zuvo-python", str(os.getpid()), "config_update"], holder
try:
    with F.dhcpd_lock(lockType="config_reload"):
        raise KeyError("inside")
except KeyError:
    pass
fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
fcntl.flock(probe, fcntl.LOCK_UN)
os.remove("/var/lock/zuvo-dhcpd-lock")
os.symlink("WORK/elsewhere", "/var/lock/zuvo-dhcpd-lock")
try:
    with F.dhcpd_lock():
        raise AssertionError("locked through a link")
except OSError:
    pass
assert not os.path.exists("WORK/elsewhere")
print("done")
)PY");
  // Seen from the host, the link the script put in place of the lock file must still be a link, so
  // dhcpd_lock has neither replaced nor removed it when it refused. is_symlink looks at the link
  // itself, so it does not matter that its target was never created.
  EXPECT_TRUE(std::filesystem::is_symlink(box_->hostPath("/var/lock/zuvo-dhcpd-lock")));
}

// Readers are tried with good input and with input they must refuse, where the error has to name
// the offending text. The truncate steps show both forms: "abcdef" is cut to "abcd" at position 4,
// then to "abc" by size=3. In the INI comments, the key "[]" holds what stands above the section
// header itself. A package file name is split at its last underscore, so my_prod_1.0-2 gives
// my_prod and 1.0-2, and a name without one gives None.
TEST_F(PythonLibraryUtilTest, FilesAndConfigurationReaders) {
  // The archive probe at the end of the script expects True for this version line, whatever pigz
  // the machine has.
  standIns_.add("pigz", "pigz 2.8\n");
  // zstd is present on PATH but fails when run, so the False expected for it comes from the
  // failing command and not from a missing one.
  standIns_.add("zstd");
  standIns_.failAlways("zstd", "zstd: broken");
  // C++ passes the backslashes of a raw string on unchanged, so Python alone interprets them: the
  // doubled ones in the txtsetup.oem lines reach the parser as single ones. Order matters for the
  // rc file: readZuvorc() must return an empty dict before the file is written. Afterwards the
  // unknown key "other" is dropped, and "password file" turns into "password" with the blanks and
  // line break around the file's content stripped. In the content listing a directory has size 0
  // and an empty checksum, and the quote in it's.txt is escaped on writing and restored on
  // parsing.
  expectDone(R"PY(
import hashlib, os
import ZUVO.Util.File as F
import ZUVO.Util.File.Zuvo as Z
import ZUVO.Util.File.Archive as A

# truncate acts on the open stream; without a size at the current position.
with open("WORK/t", "w") as f:
    f.write("abcdef")
t = F.File("WORK/t")
t.open("r+")
t.seek(4)
t.truncate()
t.truncate(size=3)
t.close()
assert open("WORK/t").read() == "abc"
expect(lambda: t.truncate(), OSError, "File not opened")

# INI files with their comments, read and written back.
with open("WORK/c.ini", "w") as f:
    f.write("; head\n[one]\n# about key\nkey = 1\n")
ini = F.IniFile("WORK/c.ini")
parser, comments = ini.parse(returnComments=True)
assert parser.get("one", "key") == "1"
assert comments == {"one": {"[]": ["; head"], "key": ["# about key"]}}, comments
parser.set("one", "other", "2")
ini.generate(parser, comments)
assert open("WORK/c.ini").read() == "; head\n[one]\n# about key\nkey = 1\nother = 2\n", open("WORK/c.ini").read()
expect(lambda: F.IniFile("WORK/missing.ini").parse(returnComments=True), OSError, "missing.ini")
expect(lambda: ini.generate(None), ValueError, "Got no data to write")

# txtsetup.oem: the lists as read.
oem = F.TxtSetupOemFile("WORK/txtsetup.oem")
oem.parse(['[Disks]', 'd1 = "Storage Driver", \\iaStor.sys, \\drivers', '[Defaults]', 'scsi = iaStor',
           '[scsi]', 'iaStor = "Intel RAID", iaStor', '[Files.scsi.iaStor]', 'driver = d1, iaStor.sys, iaStor',
           '[HardwareIds.scsi.iaStor]', 'id = "PCI\\VEN_8086&DEV_2822&CC_0104", "iaStor"',
           '[Config.iaStor]', 'value = "", Tag, REG_DWORD, 1'])
assert oem.componentNames == ["scsi"] and oem.serviceNames == ["iaStor"]
assert oem.componentOptions == [{"componentName": "scsi", "description": "Intel RAID", "componentId": "iaStor",
                                 "optionName": "iaStor"}], oem.componentOptions
assert oem.defaultComponentIds == [{"componentName": "scsi", "componentId": "iaStor"}]
assert oem.driverDisks == [{"diskName": "d1", "description": "Storage Driver", "tagfile": "iaStor.sys",
                            "driverDir": "drivers"}], oem.driverDisks
assert oem.files[0]["filename"] == "iaStor.sys" and oem.files[0]["fileType"] == "driver", oem.files
assert oem.configs == [{"keyName": '""', "valueName": "Tag", "valueType": "REG_DWORD", "value": "1",
                        "componentId": "iaStor"}], oem.configs
assert oem.getDevices()[0]["device"] == "2822"
expect(lambda: oem.parse(["[Defaults]", "no separator"]), ValueError, "no separator")

# The zsync side file, written without its modification time and read back.
with open("WORK/pkg.zuvo", "wb") as f:
    f.write(os.urandom(5000))
F.ZsyncFile("WORK/pkg.zuvo.zsync").generate("WORK/pkg.zuvo")
side = F.ZsyncFile("WORK/pkg.zuvo.zsync")
side.parse()
assert side.header["Length"] == "5000" and not [k for k in side.header if k.lower() == "mtime"], side.header
assert isinstance(side.data, bytes) and side.data
assert open("WORK/pkg.zuvo.zsync", "rb").read().endswith(b"\n\n" + side.data)
with open("WORK/bad.zsync", "w") as f:
    f.write("no colon here\n\n")
expect(lambda: F.ZsyncFile("WORK/bad.zsync").parse(), ValueError, "no colon here")

# The content listing of a client-data directory, and package file names.
os.makedirs("WORK/cd/bin")
with open("WORK/cd/bin/it's.txt", "w") as f:
    f.write("abc")
listing = Z.PackageContentFile("WORK/product.files")
listing.setProductClientDataDir("WORK/cd")
listing.setClientDataFiles(["bin", "bin/it's.txt"])
assert listing.getClientDataFiles() == ["bin", "bin/it's.txt"]
listing.generate()
assert open("WORK/product.files").read() == \
    "d 'bin' 0 \nf 'bin/it\\'s.txt' 3 %s\n" % hashlib.md5(b"abc").hexdigest()
assert Z.PackageContentFile("WORK/product.files").parse() == {
    "bin": {"type": "d", "size": 0, "md5sum": "", "target": ""},
    "bin/it's.txt": {"type": "f", "size": 3, "md5sum": hashlib.md5(b"abc").hexdigest(), "target": ""}}
expect(lambda: listing.parse(["f 'x' many 0123"]), ValueError, "many")
info = Z.parseFilename("/depot/my_prod_1.0-2.zuvo.zsync")
assert info == ("my_prod", "1.0-2") and info.productId == "my_prod" and info.version == "1.0-2"
assert Z.parseFilename("noversion.zuvo") is None

# The per-user rc file and the LDAP settings of the main configuration.
assert Z.getZuvorcPath() == os.path.expanduser("~/.zuvo-user/zuvorc")
assert Z.readZuvorc() == {}
os.makedirs(os.path.dirname(Z.getZuvorcPath()))
with open(os.path.expanduser("~/secret"), "w") as f:
    f.write(" s3cret \n")
with open(Z.getZuvorcPath(), "w") as f:
    f.write("# mine\naddress = https://server.example.org:4447/rpc\nusername = ann\npassword file = ~/secret\n"
            "other = x\n")
assert Z.readZuvorc() == {"address": "https://server.example.org:4447/rpc", "username": "ann",
                          "password": "s3cret"}, Z.readZuvorc()
with open("WORK/zuvorc", "w") as f:
    f.write("password file = ~/missing\n")
expect(lambda: Z.readZuvorc(filename="WORK/zuvorc"), OSError, "missing")
conf = Z.ZuvoConfFile("WORK/zuvo.conf")
conf.parse(["[ldap_auth]\n", "ldap_url = ldaps://ldap.example.org\n", "bind_user = admin\n"])
assert conf.get_ldap_auth_config() == {"ldap_url": "ldaps://ldap.example.org", "bind_user": "admin"}, \
    conf.get_ldap_auth_config()
without_url = Z.ZuvoConfFile("WORK/zuvo.conf")
without_url.parse(["[ldap_auth]\n", "bind_user = admin\n"])
assert without_url.get_ldap_auth_config() is None
expect(lambda: conf.parse(["ldap_url = x\n"]), ValueError, "not in a section")

# The archive probes: pigz new enough, zstd failing.
assert A.is_pigz_available() is True and A.is_zstd_available() is False
print("done")
)PY");
}

// The relay is attached to its source twice, yet state 5 reaches the watcher once, so a repeated
// attach must not double the notifications. The trackers differ in what they keep: with
// lastModificationOnly an insert followed by an update leaves just the update, while the other one
// stores four rows in order of arrival, deletions in the order of the list passed in.
TEST_F(PythonLibraryUtilTest, RelaysWorkersPauseEventsAndModificationTrackers) {
  // The worker part depends on its order. The pool's only thread must be held by the first job,
  // which started.wait() ensures, before the script makes its own worker; only that worker is then
  // free to compute 21 * 2 = 42. The callback stores its result before setting done, so the list
  // is filled once done.wait() returns. release is set before pool.stop(), as the first job cannot
  // end without it. Gate answers False once and True from then on, so a count of at least 2 proves
  // that the download asked again instead of going ahead.
  expectDone(R"PY(
import os, sqlite3, threading
import ZUVO.Util.Message as M
import ZUVO.Util.Thread as T
import ZUVO.Util.Repository as R
from ZUVO.Backend.SQL import SQLBackendObjectModificationTracker
from ZUVO.Backend.SQLite import SQLiteObjectBackendModificationTracker
from ZUVO.Object import ZuvoClient

# A relay re-publishes what its sources do; a SubjectsObserver follows it.
class Watcher(M.SubjectsObserver):
    def __init__(self):
        super().__init__()
        self.seen = []
    def subjectsChanged(self, subjects):
        self.seen.append(("subjects", [s.getId() for s in subjects]))
    def progressChanged(self, subject, state, percent, timeSpend, timeLeft, speed):
        self.seen.append(("progress", subject.getId(), state))
    def messageChanged(self, subject, message):
        self.seen.append(("message", subject.getId(), message))
source = M.ProgressSubject("source")
relay = M.ProgressSubjectProxy("relay", end=10)
assert isinstance(relay, M.MessageSubjectProxy) and isinstance(relay, M.ProgressSubject)
assert relay.getClass() == "ProgressSubjectProxy" and M.ChoiceSubjectProxy("c").getClass() == "ChoiceSubjectProxy"
source.attachObserver(relay)
source.attachObserver(relay)
watcher = Watcher()
watcher.setSubjects([relay])
source.setEnd(10)
source.setState(5)
source.setMessage("half", 3)
assert (relay.getEnd(), relay.getState(), relay.getMessage(), relay.getSeverity()) == (10, 5, "half", 3)
# The source's new end re-applies its state (0) on the relay, whose own new
# end does the same.
assert watcher.seen == [("subjects", ["relay"]), ("progress", "relay", 0), ("progress", "relay", 0),
                        ("progress", "relay", 5), ("message", "relay", "half")], watcher.seen
choices = M.ChoiceSubject("choices")
choices.attachObserver(relay)
choices.setChoices(["a", "b"])
assert relay.getChoices() == ["a", "b"] and relay.getSelectedIndexes() == [0]
relay.messageChanged(source, "direct")
assert relay.getMessage() == "direct"
watcher.removeSubject(relay)
source.detachObserver(relay)
source.setMessage("unseen")
assert relay.getMessage() == "direct" and watcher.getSubjects() == [] and watcher.seen[-1] == ("subjects", [])
expect(lambda: relay.messageChanged("source", "x"), TypeError, "Not a subject")
expect(lambda: source.attachObserver(M.ProgressSubject("plain")), TypeError, "Not an observer")

# A worker of a script's own takes jobs from the pool's queue.
pool = T.ThreadPool(size=1)
started, release, done = threading.Event(), threading.Event(), threading.Event()
pool.addJob(lambda: (started.set(), release.wait()))
started.wait()
worker = T.Worker(pool, 7)
assert (worker.name, worker.threadPool is not None, worker.stopped) == (7, True, False)
results = []
pool.addJob(lambda x: x * 2, 21, callback=lambda ok, result, error: (results.append((ok, result, error)), done.set()))
done.wait()
assert results == [(True, 42, None)], results
release.set()
worker.stop()
assert worker.stopped
pool.stop()
expect(lambda: T.Worker("pool", 1), TypeError, "Not a ThreadPool")

# A download waits while its pause event is clear.
os.makedirs("WORK/depot")
with open("WORK/depot/file.bin", "wb") as f:
    f.write(b"x" * 3000)
class Gate:
    def __init__(self):
        self.asked = 0
    def is_set(self):
        self.asked += 1
        return self.asked > 1
gate = Gate()
repository = R.getRepository("file://WORK/depot")
repository.download("file.bin", "WORK/got.bin", pauseEvent=gate)
assert open("WORK/got.bin", "rb").read() == b"x" * 3000 and gate.asked >= 2, gate.asked
event = threading.Event()
event.set()
repository.download("file.bin", "WORK/again.bin", pauseEvent=event)
assert os.path.getsize("WORK/again.bin") == 3000
expect(lambda: repository.download("file.bin", "WORK/never.bin", pauseEvent=object()), TypeError, "is_set")

# Modification trackers record in their SQL table.
one = ZuvoClient(id="one.example.org")
two = ZuvoClient(id="two.example.org")
latest = SQLiteObjectBackendModificationTracker(database="WORK/latest.sqlite", lastModificationOnly=True)
assert isinstance(latest, SQLBackendObjectModificationTracker) and latest._lastModificationOnly
latest.objectInserted(None, one)
latest.objectUpdated(None, one)
assert [(m["command"], m["objectClass"], m["ident"]) for m in latest.getModifications()] == \
    [("update", "ZuvoClient", "one.example.org")], latest.getModifications()
every = SQLiteObjectBackendModificationTracker(database="WORK/every.sqlite")
every.objectInserted(None, one)
every.objectUpdated(None, one)
every.objectsDeleted(None, [two, one])
rows = sqlite3.connect("WORK/every.sqlite").execute(
    "SELECT command, ident FROM OBJECT_MODIFICATION_TRACKER ORDER BY id").fetchall()
assert rows == [("insert", "one.example.org"), ("update", "one.example.org"), ("delete", "two.example.org"),
                ("delete", "one.example.org")], rows
every.clearModifications(objectClass="ZuvoClient")
assert every.getModifications() == []
expect(lambda: every._trackModification("rename", one), ValueError, "Unhandled command 'rename'")
print("done")
)PY");
}

}  // namespace
}  // namespace zuvo::utils
