// The older library's names on their main paths as scripts call them: one
// script per area, run by zuvo-python in the sandbox over the stand-ins the
// C++ tests of the same names use (recording programs first on PATH, fixture
// files, the fake service over loopback, tmpfs mounts in the sandbox's own
// mount namespace). Each script checks its results (an assertion that fails
// ends it with its trace and exit code 1); the test then checks what the
// stand-ins recorded.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/System/harddisk_fixture.hpp"
#include "zuvoutils/python/library_script_test.hpp"

namespace zuvo::utils {
namespace {

namespace disk_test = legacy::disk_test;
namespace fs = std::filesystem;
using test::ProcessResult;
using test::Sandbox;

// Shared setup for the script tests. A test lays out files and recording programs first, then
// calls script() once, and last reads the recorded calls back through standIns_. GoogleTest builds
// a new fixture object for each test, so directories, recordings and the sandbox do not carry over
// from one test to the next.
class PythonMainPathTest : public ::testing::Test {
 protected:
  // The sandbox is created here and not in the constructor, so the requirement macro runs first,
  // before anything touches box_.
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    box_ = std::make_unique<Sandbox>();
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the last byte
    // stays zero. POSIX leaves open whether a truncated name is terminated; with the spare zero
    // and strnlen the string below is bounded either way.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    const std::string host(name, ::strnlen(name, sizeof name));
    // Puts the machine's real host name into the sandbox's hosts file, with the qualified form
    // first because the first name on a hosts line is the canonical one. config.example.org is the
    // host id that script() passes in ZUVO_HOST_ID, so it has to resolve here as well.
    box_->writeSystemFile("/etc/hosts", "127.0.0.1 localhost\n127.0.1.1 " + host + ".example.org " + host +
                                            "\n10.0.0.2 config.example.org\n");
    // Other names are looked up at the loopback address only, where nothing answers.
    box_->writeSystemFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    // The scripts write straight into WORK without creating it, so it must exist before script()
    // runs.
    fs::create_directories(work());
  }
  // A subdirectory of its own keeps the files a script makes apart from script.py and the sfdisk
  // texts, which lie directly in dir_.
  std::string work() const { return dir_ / "work"; }
  /// Runs `text` as a script with the stand-ins first on PATH; in the text
  /// WORK stands for a scratch directory and each key of `names` for its value.
  ProcessResult script(std::string text, std::map<std::string, std::string> names = {}) {
    // Assigned after the caller's map is taken, so WORK and STANDINS hold these values even if a
    // caller passes the same keys.
    names["WORK"] = work();
    names["STANDINS"] = standIns_.binDir();
    // Plain text replacement, key by key in the map's sorted order. A key is also replaced inside
    // a longer word: WORKGROUP in the sessions script becomes the scratch path followed by GROUP,
    // on both sides of its comparison. The search goes on behind the inserted value, so a value
    // that contains its own key cannot loop. New keys must not occur in script text that should
    // stay as it is.
    for (const auto& [key, value] : names)
      for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    // The helper text goes in front of the script and supplies the fails() calls, which take an
    // exception type, a text, the callable and its arguments. Line numbers in a Python trace
    // therefore count from the top of the helper. A second call in the same test would overwrite
    // this file.
    const std::string path = dir_ / "script.py";
    test::writeFile(path, std::string(kFailsHelper) + text);
    // The system directories stay on PATH behind the recording programs, so scripts can still
    // start real tools such as sleep, and a program without a recording twin is the real one.
    return box_->run("zuvo-python", {path}, {},
                     {{"PATH", standIns_.binDir() + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                      {"ZUVO_HOST_ID", "config.example.org"}});
  }
  /// A mount stand-in that records the call and mounts a tmpfs in place of
  /// a share, so that the mounts table shows the mount and the real umount
  /// takes it away again (all inside the sandbox's mount namespace). The
  /// sandbox's own overlays pass through to the real program; other mounts
  /// are only recorded.
  void mountsTmpfs() {
    // The program is added first and then given its behaviour; the calls stay recorded under the
    // name "mount", where shareMounts() finds them.
    standIns_.add("mount");
    // The shell text picks a branch by the first two arguments. For "-t cifs -o OPTIONS
    // //server/share WORK/mnt" the empty for loop leaves the last argument, WORK/mnt, in $last,
    // and a tmpfs is mounted there. The full path /usr/bin/mount is needed: a bare "mount" would
    // find this same program first on PATH and call itself again. A call such as "-o ro DEVICE
    // POINT" matches no branch.
    standIns_.behaveBy("mount", "case \"$1 $2\" in\n"
                                "  '-t overlay') exec /usr/bin/mount \"$@\" ;;\n"
                                "  '-t cifs') for last; do :; done; exec /usr/bin/mount -t tmpfs stand-in \"$last\" ;;\n"
                                "esac\n");
  }
  /// Stand-ins of the disk tools for the disk image `device`: sfdisk answers
  /// with fixed texts (two partitions, whose nodes are plain files made here,
  /// so no write waits for them), the others only record.
  void diskStandIns(const std::string& device) {
    // These are added without output. A test that needs an answer from hwinfo or lshw adds the
    // program again with its text after calling this method.
    for (const char* p : {"sfdisk", "blkid", "partprobe", "modprobe", "hwinfo", "lshw"}) standIns_.add(p);
    // The two nodes get different letters so that a script can tell which partition it read:
    // HarddiskOperations expects 512 times B from partition 2, and A on both sides of the bytes it
    // changes in partition 1.
    test::writeFile(device + "1", std::string(1024, 'A'));
    test::writeFile(device + "2", std::string(1024, 'B'));
    // The numbers must agree with each other. 20971520 times 1024 and 41943040 times 512 are both
    // 21474836480, the disk.size that HarddiskExamples expects. Partition 1 covers sectors 2048 to
    // 1050623, which is 1048576 sectors, and partition 2 follows directly with 41943039 - 1050624
    // + 1 = 40892416. The expected table lines and fill sizes in the tests below are derived from
    // these values.
    disk_test::stubSfdisk(standIns_, dir_.path(), 20971520,
                          disk_test::listing(device, 41943040, 512,
                                             device + "1  *       2048  1050623  1048576  512M  c W95 FAT32 (LBA)\n" +
                                                 device + "2      1050624 41943039 40892416 19.5G  7 HPFS/NTFS/exFAT\n"));
  }
  /// The recorded calls of the mount stand-in that mounted a share.
  std::vector<test::StandInCall> shareMounts() const {
    // The second argument decides: "-t cifs" counts, while overlay mounts and the "-o ro" mount of
    // a partition are left out. The size check keeps the index valid for calls with fewer than two
    // arguments.
    std::vector<test::StandInCall> out;
    for (auto& call : standIns_.calls("mount"))
      if (call.argv.size() > 1 && call.argv[1] == "cifs") out.push_back(call);
    return out;
  }

  // Members are destroyed in reverse order of declaration, so the sandbox goes first, then the
  // recording programs, and last the directory that holds the files they work on. Keep this order
  // when adding members.
  test::TempDir dir_;
  test::StandIns standIns_;
  std::unique_ptr<Sandbox> box_;
};

// One long script over the system functions. Its steps build on each other: WORK/mnt is mounted
// and unmounted twice, and the list of units starts empty and is filled later.
TEST_F(PythonMainPathTest, SystemProcessesMountsSessionsAndNetwork) {
  // The session checks compare whole lists, [":7"] while the sleep process lives and [] after it,
  // so a process outside the sandbox that has a user and a display must not be visible.
  box_->usePrivateProcesses();
  // The script expects no ethernet device and no default interface, which holds in a network with
  // just the loopback device, whatever the machine itself has.
  box_->usePrivateNetwork();
  mountsTmpfs();
  // It records and prints nothing, so configureInterface("lo", ...) leaves the real address of lo
  // alone.
  standIns_.add("ifconfig");
  standIns_.add("ip", "default via 127.0.0.254 dev lo\n127.0.0.0/8 dev lo scope link\n");
  standIns_.add("udevadm");
  standIns_.add("service");
  // The systemctl program below prints this file at the time of the call. It has to exist before
  // the script starts so that cat succeeds, and the script later writes units into it to change
  // the answer without a new program. From that text the heading and ssh.socket give no service
  // name.
  test::writeFile(work() + "/units", "");
  standIns_.add("systemctl");
  standIns_.behaveBy("systemctl", "cat '" + work() + "/units'\n");
  // The bus type is the word in the brackets of "Attached to", found through the device file:
  // /dev/sda gives SATA, and /dev/sdq, which is not in the text, gives None.
  standIns_.add("hwinfo", "27: IDE 00.0: 10600 Disk\n  Device File: /dev/sda (/dev/sg0)\n"
                          "  Attached to: #9 (SATA controller)\n");
  // The disk at /0/1/0.0.0 lies below the storage entry /0/1, and that makes the entry its
  // controller; 8086 and 2922 come from its square brackets. With a listing that has no such entry
  // the script expects None.
  standIns_.add("lshw", "/0/1 scsi0 storage SATA Controller [8086:2922]\n/0/1/0.0.0 /dev/sda disk 500GB Disk\n");
  // The pipe in the daemonize part ends the read loop only when no process holds its write end any
  // more. The script therefore closes its own copy before reading, and the grandchild's copy
  // closes at os._exit. The daemon reports through this pipe because the script cannot wait for
  // it: waitpid sees just the direct child.
  auto r = script(R"PY(
import os, subprocess
import ZUVO.System as S
import ZUVO.System.Posix as P

# daemonize: the caller ends at once, the grandchild carries on in "/",
# outside the caller's session, with /dev/null as its standard input.
reader, writer = os.pipe()
child = os.fork()
if child == 0:
    os.close(reader)
    S.daemonize()
    report = "%s %s %s" % (os.getsid(0) == os.getpid(), os.getcwd(), os.readlink("/proc/self/fd/0"))
    os.write(writer, report.encode())
    os._exit(0)
os.close(writer)
assert os.waitpid(child, 0)[1] == 0
report = b""
while True:
    part = os.read(reader, 100)
    if not part:
        break
    report += part
assert report == b"False / /dev/null", report

# mount and umount: a share through the mount program, taken away by umount.
os.makedirs("WORK/mnt")
S.mount("smb://server/share", "WORK/mnt", username="alice", password="pw")
assert P.is_mounted("WORK/mnt")
with open("WORK/mnt/file", "w") as f:
    f.write("on the share")
S.umount("WORK/mnt")
assert not P.is_mounted("WORK/mnt") and not os.path.exists("WORK/mnt/file")
fails(Exception, "Cannot mount unknown fs type 'nfs://server/export'", S.mount, "nfs://server/export", "WORK/mnt")
S.mount("smb://server/share", "WORK/mnt")
busy = subprocess.Popen(["sleep", "60"], cwd="WORK/mnt")
fails(RuntimeError, "Failed to umount 'WORK/mnt'", S.umount, "WORK/mnt", max_attempts=1)
busy.kill()
busy.wait()
S.umount("WORK/mnt")
assert not P.is_mounted("WORK/mnt")

# Sessions: a process with a user and a display is a session.
session = subprocess.Popen(["sleep", "60"], env={"USER": "alice", "DISPLAY": ":7", "HOST": "WORKGROUP"})
assert S.getActiveSessionIds() == [":7"], S.getActiveSessionIds()
assert S.getActiveSessionId() == ":7" and S.getActiveConsoleSessionId() == ":7"
expected = {"SessionId": ":7", "DomainName": "WORKGROUP", "UserName": "alice"}
assert S.getSessionInformation(":7") == expected, S.getSessionInformation(":7")
assert S.getActiveSessionInformation() == [expected]
assert S.getSessionInformation(":8")["UserName"] is None
session.kill()
session.wait()
assert S.getActiveSessionIds() == []

# runCommandInSession: waited for, started, timed out.
assert S.runCommandInSession("echo ran > WORK/ran") == (None, None, None, None)
assert open("WORK/ran").read() == "ran\n"
process, thread, pid, threadId = S.runCommandInSession(["/bin/sh", "-c", "exit 3"], shell=False,
                                                       waitForProcessEnding=False)
assert process.pid == pid and process.wait() == 3 and thread is None and threadId is None
fails(RuntimeError, "Timed out after", S.runCommandInSession, "exec sleep 60", timeoutSeconds=1)

# Network: the loopback device of the sandbox's own network, its gateway from "ip route".
config = S.getNetworkDeviceConfig("lo")
assert (config["device"], config["ipAddress"], config["netmask"], config["gateway"]) == \
    ("lo", "127.0.0.1", "255.0.0.0", "127.0.0.254"), config
fails(ValueError, "No device given", S.getNetworkDeviceConfig, "")
# The loopback device is no ethernet device: there is no default interface.
assert S.getEthernetDevices() == [] and S.getDefaultNetworkInterfaceName() is None
counter = S.NetworkPerformanceCounter("lo")
assert counter.interface == "lo"
assert counter.getBytesInPerSecond() >= 0 and counter.getBytesOutPerSecond() >= 0
counter.stop()
fails(ValueError, "No interface given", S.NetworkPerformanceCounter)
S.configureInterface("lo", "10.1.2.3", "255.255.0.0")
S.ifconfig("lo", "10.1.2.4")
fails(ValueError, "10.1.2", S.configureInterface, "lo", "10.1.2")
with open("WORK/leases", "w") as f:
    f.write('lease {\n  interface "eth0";\n  fixed-address 10.0.0.5;\n  option subnet-mask 255.255.255.0;\n'
            '  option routers 10.0.0.1;\n}\n')
lease = S.getDHCPResult("eth0", leasesFile="WORK/leases")
assert (lease["ip"], lease["netmask"], lease["gateways"]) == ("10.0.0.5", "255.255.255.0", "10.0.0.1"), lease
fails(ValueError, "No device given", S.getDHCPResult, "")

# Block devices: bus type from hwinfo, controller from lshw.
assert S.getBlockDeviceBusType("/dev/sda") == "SATA" and S.getBlockDeviceBusType("/dev/sdq") is None
controller = S.getBlockDeviceContollerInfo("/dev/sda")
assert (controller["hwPath"], controller["vendorId"], controller["deviceId"]) == ("/0/1", "8086", "2922"), controller
assert S.getBlockDeviceContollerInfo("/dev/sda", lshwoutput=["/0/1 /dev/sda disk 500GB Disk"]) is None

# Service names: none while systemctl lists none, then the listed units.
assert S.getServiceNames() == set()
fails(RuntimeError, "Could not get samba service name.", S.getSambaServiceName, staticFallback=False)
assert S.getDHCPServiceName() is None
with open("WORK/units", "w") as f:
    f.write("UNIT FILE STATE\nsmbd.service enabled\nisc-dhcp-server.service enabled\nssh.socket enabled\n")
assert S.getServiceNames() == {"smbd", "isc-dhcp-server"}
assert S.getSambaServiceName() == "smbd" and S.getDHCPServiceName() == "isc-dhcp-server"
assert S.getDHCPDRestartCommand() == "STANDINS/service isc-dhcp-server restart", S.getDHCPDRestartCommand()
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The last statement of the script prints this word, so a script that ended early with code 0
  // would still fail here. The exact comparison also shows that nothing else was written to
  // standard output.
  EXPECT_EQ(r.out, "done\n");
  const auto mounts = shareMounts();
  // The script calls S.mount three times, but the nfs address is refused before a mount program
  // runs, so two calls are left.
  ASSERT_EQ(mounts.size(), 2u);
  ASSERT_EQ(mounts[0].argv.size(), 6u);
  EXPECT_EQ(mounts[0].argv[1], "cifs");
  EXPECT_EQ(mounts[0].argv[4], "//server/share");
  const std::string options = mounts[0].argv[3];
  // Takes the file name behind the last slash of the options, which requires the credentials path
  // to be the last thing in them. Without a slash, rfind gives npos, npos + 1 wraps to 0, and the
  // whole option text is looked up; the assertion below then fails and prints it.
  const std::string credentials = options.substr(options.rfind('/') + 1);
  ASSERT_TRUE(mounts[0].files.contains(credentials)) << options;
  // Compares the content recorded with the call, so the check does not depend on the credentials
  // file still being there after the script.
  EXPECT_EQ(mounts[0].files.at(credentials).first, "username=alice\npassword=pw\n");
  const auto ifconfig = standIns_.calls("ifconfig");
  // The two calls come from configureInterface with a netmask and from ifconfig without one.
  // Reading the configuration of lo adds none, and neither does the refused address "10.1.2".
  ASSERT_EQ(ifconfig.size(), 2u);
  EXPECT_EQ(ifconfig[0].argv, (std::vector<std::string>{"lo", "10.1.2.3", "netmask", "255.255.0.0"}));
  EXPECT_EQ(ifconfig[1].argv, (std::vector<std::string>{"lo", "10.1.2.4"}));
  // Just the first controller query runs the program. The second passes its own text as
  // lshwoutput, which is used in place of a call.
  EXPECT_EQ(standIns_.calls("lshw").size(), 1u);
}

// The disk object as an administrator's script uses it, on an image file standing in
// for the device: sfdisk answers from fixed texts, the byte edits land in the image.
TEST_F(PythonMainPathTest, HarddiskExamples) {
  const std::string device = work() + "/mbr";
  // A pattern, not zeros, so that each edit checked later changes its byte. The value is (i * 7 +
  // 1) modulo 256: offset 450 starts as 0x4F, 462 as 0xA3, 482 as 0x2F and 498 as 0x9F, and none
  // of these equals what the script expects after its edits.
  std::string bytes(1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  // The disk signature lies at offset 440 with its lowest byte first, so 78 56 34 12 is read as
  // 0x12345678.
  bytes[440] = 0x78, bytes[441] = 0x56, bytes[442] = 0x34, bytes[443] = 0x12;
  test::writeFile(device, bytes);
  diskStandIns(device);
  // The offsets follow from the layout of the master boot record: entry n starts at 446 + 16 * (n
  // - 1), with the boot flag in its first byte and the type at +4. The type of partition 1 is thus
  // at 450, of 3 at 482 and of 4 at 498, and the boot flag of partition 2 is at 462. After the
  // hook the script checks both 498 and 450, to show that partition 4 was changed and partition 1
  // was not.
  auto r = script(R"PY(
import ZUVO.System as S

disk = S.Harddisk("WORK/mbr")
assert [(p["number"], p["type"], p["boot"], p["secStart"]) for p in disk.partitions] == \
    [(1, "c", True, 2048), (2, "7", False, 1050624)], disk.partitions
assert disk.getPartition(2)["device"] == "WORK/mbr2" and disk.size == 21474836480

def byte(offset):
    with open("WORK/mbr", "rb") as f:
        return f.read()[offset]
disk.setPartitionId(1, "fat32")
disk.setPartitionId(3, "8e")
assert (byte(450), byte(482)) == (0x0C, 0x8E)
disk.setPartitionBootable(2, True)
assert byte(462) == 0x80
disk.setPartitionBootable(2, False)
assert byte(462) == 0x00
assert disk.getSignature() == 0x12345678 and disk.signature == 0x12345678
for call, args, text in ((disk.setPartitionId, (5, "83"), "Partition has to be int value between 1 and 4"),
                         (disk.setPartitionId, (1, "vfat"), "Partition type 'vfat' not supported!"),
                         (disk.getPartition, (3,), "Partition 3 does not exist"),
                         (disk.setDiskLabelType, ("zfs",), "Unknown disk label 'zfs'")):
    fails(ValueError, text, call, *args)
assert disk.readMasterBootRecord()[440:444] == b"\x78\x56\x34\x12"

# A pre hook that returns another partition number makes the edit act on it.
class Elsewhere(S.SystemHook):
    def pre_Harddisk_setPartitionId(self, harddisk, partition, id):
        return 4, id
hook = Elsewhere()
S.addSystemHook(hook)
disk.setPartitionId(1, "83")
S.removeSystemHook(hook)
assert (byte(498), byte(450)) == (0x83, 0x0C)

# In sector mode the table is written from the sector fields.
disk.setBlockAlignment(True)
disk.writePartitionTable()
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
  // Keeps the calls that start with -L, the form that writes a table, and leaves out the queries
  // that sfdisk answers while the disk object reads its data.
  std::vector<test::StandInCall> writes;
  for (auto& c : standIns_.calls("sfdisk"))
    if (!c.argv.empty() && c.argv[0] == "-L") writes.push_back(c);
  // A single write means that setPartitionId and setPartitionBootable changed the image directly
  // and did not go through sfdisk.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].argv, (std::vector<std::string>{"-L", "--no-reread", "-uS", "-f", device}));
  // One line for each of the four primary entries as start,size,type with * for the bootable one,
  // 0,0 for an unused entry, and an empty line at the end. The values come from the fixed listing,
  // not from the image, so the types written into entries 3 and 4 of the image do not show up
  // here.
  EXPECT_EQ(writes[0].input, "2048,1048576,c,*\n1050624,40892416,7\n0,0\n0,0\n\n");
}

// The disk a hook is given is the script's own, and its partition list is
// the same list at each call, brought up to date with the table.
TEST_F(PythonMainPathTest, TheDiskAndItsPartitionListAreTheScriptsOwn) {
  const std::string device = work() + "/mbr";
  // The content does not matter in this test: the two partitions come from the sfdisk listing, not
  // from these bytes.
  test::writeFile(device, std::string(1024, '\0'));
  diskStandIns(device);
  // Identity is checked with "is", since an equal copy would pass a comparison by value. The hook
  // is added after the disk has been built, so the read in the constructor is not counted and the
  // list holds exactly one pair. Calling getPartitions() from inside the hook also shows that the
  // list can be reached while a read is under way.
  auto r = script(R"PY(
import ZUVO.System as S

disk = S.Harddisk("WORK/mbr")
partitions = disk.getPartitions()
assert disk.getPartitions() is partitions and disk.partitions is partitions and len(partitions) == 2
given = []
class Hook(S.SystemHook):
    def pre_Harddisk_readPartitionTable(self, harddisk):
        given.append((harddisk, harddisk.getPartitions()))
hook = Hook()
S.addSystemHook(hook)
try:
    disk.readPartitionTable()
finally:
    S.removeSystemHook(hook)
assert [(d is disk, p is partitions) for d, p in given] == [(True, True)], given
assert disk.getPartitions() is partitions and [p["number"] for p in partitions] == [1, 2], partitions
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

// HTTP and WebDAV repositories against the fake service over loopback, the
// synchroniser over the WebDAV one, a CIFS share through the mount stand-in.
TEST_F(PythonMainPathTest, RepositoriesAndTheSynchroniser) {
  test::FakeService fake;
  // Starting at byte 5 skips "http " and leaves "data", the text the script expects in its
  // download.
  test::writeFile(fake.repositoryRoot() + "/pkg/file.bin", "http data");
  const std::string dav = fake.path("webdav_root") + "/repo";
  // The script compares the complete recursive listing, so the directory must hold nothing but the
  // three files written next and their parent directories.
  fs::remove_all(dav);
  test::writeFile(dav + "/a.txt", "alpha");
  test::writeFile(dav + "/prod/sub/b.txt", "beta!\n");
  test::writeFile(dav + "/prod/c.txt", "gamma\n");
  mountsTmpfs();
  // The listing is checked before prod.files is written, because that file would appear in it. A
  // file line holds name, size and MD5 sum, for example 'c.txt' with 6 for "gamma\n". The later
  // entry d.txt gives the right size, 3 for "xyz", so the expected error comes from the sum alone.
  // The CIFS part finds an empty tmpfs at its mount point, which is why the script creates "dir"
  // there itself before listing it.
  auto r = script(R"PY(
import hashlib, os
import ZUVO.Util.Repository as R
from ZUVO.Exceptions import RepositoryError

http = R.getRepository("HTTPURL", caCertFile="CACERT")
assert type(http) is R.HTTPRepository
http.download("pkg/file.bin", "WORK/file.bin", startByteNumber=5)
assert open("WORK/file.bin").read() == "data"
fails(RepositoryError, "Failed to download", http.download, "pkg/missing.bin", "WORK/missing.bin")
assert not os.path.exists("WORK/missing.bin")

dav = R.getRepository("DAVURL", username="USER", password="PASSWORD", caCertFile="CACERT")
assert isinstance(dav, R.WebDAVRepository) and isinstance(dav, R.HTTPRepository)
assert sorted((e["type"], e["path"]) for e in dav.content("", recursive=True)) == \
    [("dir", "prod"), ("dir", "prod/sub"), ("file", "a.txt"), ("file", "prod/c.txt"), ("file", "prod/sub/b.txt")]
assert dav.fileInfo("a.txt")["size"] == 5 and dav.isdir("prod") and dav.isfile("a.txt")
with open("WORK/up", "w") as f:
    f.write("uploaded")
dav.upload("WORK/up", "new/up.txt")
dav.download("new/up.txt", "WORK/down")
assert open("WORK/down").read() == "uploaded"
dav.delete("new/up.txt")
assert not dav.exists("new/up.txt")
fails(RepositoryError, "File not found", dav.fileInfo, "missing")

# The synchroniser mirrors a product of the depot by its listing.
lines = []
for name in ("c.txt", "sub", "sub/b.txt"):
    path = "DAVROOT/prod/" + name
    if os.path.isdir(path):
        lines.append("d '%s' 0 " % name)
    else:
        data = open(path, "rb").read()
        lines.append("f '%s' %d %s" % (name, len(data), hashlib.md5(data).hexdigest()))
with open("DAVROOT/prod/prod.files", "w") as f:
    f.write("\n".join(lines) + "\n")
sync = R.DepotToLocalDirectorySychronizer(dav, "WORK/local", productIds=["prod"])
sync.synchronize()
assert open("WORK/local/prod/sub/b.txt").read() == "beta!\n" and open("WORK/local/prod/c.txt").read() == "gamma\n"
with open("DAVROOT/prod/prod.files", "a") as f:
    f.write("f 'd.txt' 3 00000000000000000000000000000000\n")
with open("DAVROOT/prod/d.txt", "w") as f:
    f.write("xyz")
fails(Exception, "MD5sum mismatch", R.DepotToLocalDirectorySychronizer(dav, "WORK/local", productIds=["prod"]).synchronize)

# A CIFS share: mounted at a mount point of its own, listed, taken away.
cifs = R.getRepository("smb://server/share/dir", username="alice", password="pw")
assert type(cifs) is R.CIFSRepository
point = cifs.getMountPoint()
os.makedirs(point + "/dir")
with open(point + "/dir/x.txt", "w") as f:
    f.write("on the share")
assert cifs.listdir() == ["x.txt"] and cifs.fileInfo("x.txt")["size"] == 12
cifs.disconnect()
assert not os.path.exists(point)
fails(RepositoryError, "Bad smb/cifs url: 'smb://server'", R.CIFSRepository, "smb://server")
print("done")
)PY",
                  {{"HTTPURL", fake.repositoryUrl("https")},
                   {"DAVURL", "webdavs://127.0.0.1:" + std::to_string(fake.port()) + "/dav/repo"},
                   {"DAVROOT", dav},
                   {"CACERT", fake.caCert()},
                   {"USER", test::FakeService::kUser},
                   {"PASSWORD", test::FakeService::kPassword}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
  const auto mounts = shareMounts();
  ASSERT_EQ(mounts.size(), 1u);
  // Just server and share are handed to mount. The "dir" of the address is a path below the mount
  // point, as the script's listing of x.txt shows.
  EXPECT_EQ(mounts[0].argv.at(4), "//server/share");
}

// A file data store and a DHCP configuration backed up and restored
// through ZUVO.Util.File.Zuvo, in the sandbox's /etc and /var.
TEST_F(PythonMainPathTest, BackupCreateAndRestore) {
  // This and the following files are the originals that the script saves, overwrites and compares
  // again after the restore. A change to one of the four texts checked there must be made in the
  // script's assertions too.
  box_->writeSystemFile("/etc/zuvo/zuvo.conf", "[host]\nid = \"config.example.org\"\n");
  box_->writeSystemFile("/etc/zuvo/pckeys", "client1.example.org:0123456789abcdef0123456789abcdef\n");
  // The name of the file is the name of the backend: "file" is what the dispatch rules use and
  // what the script looks for in read.backends. The two paths in it tell the backup which store
  // and which key file to save.
  box_->writeSystemFile("/etc/zuvo/backends/file.conf",
                        "module = 'File'\nconfig = {'baseDir': '/var/lib/zuvo/config', 'hostKeyFile': '/etc/zuvo/pckeys'}\n");
  box_->writeSystemFile("/etc/zuvo/backends/dhcpd.conf",
                        "module = 'DHCPD'\nconfig = {'dhcpdConfigFile': '/etc/dhcp/dhcpd.conf', 'reloadConfigCommand': 'x'}\n");
  // Each rule maps a pattern of method names to backends. Methods starting with backend_ go to
  // both, everything else to the file store.
  box_->writeSystemFile("/etc/zuvo/backendManager/dispatch.conf", "backend_.* : file, dhcpd\n.* : file\n");
  box_->writeSystemFile("/var/lib/zuvo/config/clients/client1.example.org.ini", "[info]\ndescription = one\n");
  box_->writeSystemFile("/etc/dhcp/dhcpd.conf", "subnet 10.0.0.0 netmask 255.0.0.0 {}\n");
  // The four files are overwritten with "changed" between saving and restoring, so the final
  // comparisons can hold only if the archive brought the contents back. The backend settings and
  // dispatch rules are not overwritten and stay as they were. The second archive holds just the
  // configuration and gives the error for a missing file backend.
  auto r = script(R"PY(
import os
from ZUVO.Util.File.Zuvo import ZuvoBackupArchive
from ZUVO.Exceptions import ZuvoBackupBackendNotFound

STORE = "/var/lib/zuvo/config/clients/client1.example.org.ini"
archive = ZuvoBackupArchive("WORK/backup.tar.bz2", "w")
archive.backupConfiguration()
archive.backupFileBackend()
archive.backupDHCPBackend()
archive.close()
for path in (STORE, "/etc/dhcp/dhcpd.conf", "/etc/zuvo/pckeys", "/etc/zuvo/zuvo.conf"):
    with open(path, "w") as f:
        f.write("changed\n")

read = ZuvoBackupArchive("WORK/backup.tar.bz2")
assert read.verify() and read.hasConfiguration() and read.hasFileBackend() and read.hasDHCPBackend()
assert "file" in [b["name"] for b in read.backends], read.backends
read.restoreConfiguration()
read.restoreFileBackend()
read.restoreDHCPBackend()
read.close()
assert open(STORE).read() == "[info]\ndescription = one\n"
assert open("/etc/zuvo/pckeys").read() == "client1.example.org:0123456789abcdef0123456789abcdef\n"
assert open("/etc/dhcp/dhcpd.conf").read() == "subnet 10.0.0.0 netmask 255.0.0.0 {}\n"
assert open("/etc/zuvo/zuvo.conf").read() == '[host]\nid = "config.example.org"\n'

plain = ZuvoBackupArchive("WORK/plain.tar.bz2", "w")
plain.backupConfiguration()
plain.close()
fails(ZuvoBackupBackendNotFound, "No File Backend found in backup archive",
      ZuvoBackupArchive("WORK/plain.tar.bz2").restoreFileBackend)
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

// The file store and the DHCP backend of a script: one entry created, read
// and deleted in each.
TEST_F(PythonMainPathTest, FileAndDHCPStores) {
  // The store's accounts exist only in the overlay's own files.
  box_->writeSystemFile("/etc/passwd", test::readFile("/etc/passwd") +
                                           "zuvoconfd:x:4711:4711::/nonexistent:/usr/sbin/nologin\n");
  // Appended to the existing text, so the accounts and groups already there stay known in the
  // sandbox. The user's primary group id is 4711, and it belongs to group 4712 through the member
  // list at the end of this line.
  box_->writeSystemFile("/etc/group", test::readFile("/etc/group") + "zuvofileadmins:x:4712:zuvoconfd\n");
  // The DHCP file is parsed by a new DHCPDConfFile object after each change, so the checks see
  // what was written to disk and not the backend's memory. The entry is looked up by its short
  // name, pc1 for pc1.example.org. The reload command "true" succeeds and does nothing, so no DHCP
  // server is needed.
  auto r = script(R"PY(
import os
from ZUVO.Backend import Backend
from ZUVO.Backend.File import FileBackend
from ZUVO.Backend.DHCPD import DHCPDBackend
from ZUVO.Object import ZuvoClient
import ZUVO.Util.File as F

open("WORK/pckeys", "w").close()
store = FileBackend(baseDir="WORK/store", hostKeyFile="WORK/pckeys")
assert isinstance(store, Backend)
store.backend_createBase()
store.host_insertObject(ZuvoClient("client1.example.org", description="one"))
assert [(h.id, h.description) for h in store.host_getObjects(id="client1.example.org")] == \
    [("client1.example.org", "one")]
assert os.path.exists("WORK/store/clients/client1.example.org.ini")
store.host_deleteObjects([ZuvoClient("client1.example.org")])
assert store.host_getObjects() == [] and not os.path.exists("WORK/store/clients/client1.example.org.ini")
fails(Exception, "not a name", store.host_insertObject, {"type": "ZuvoClient", "id": "not a name"})

with open("WORK/dhcpd.conf", "w") as f:
    f.write("subnet 10.0.0.0 netmask 255.0.0.0 {\n}\n")
dhcpd = DHCPDBackend(dhcpdConfigFile="WORK/dhcpd.conf", reloadConfigCommand="true")
client = ZuvoClient("pc1.example.org", hardwareAddress="aa:bb:cc:00:00:01", ipAddress="10.0.0.5")
dhcpd.dhcpd_updateHost(client)
conf = F.DHCPDConfFile("WORK/dhcpd.conf")
conf.parse()
host = conf.getHost("pc1")
assert host["hardware"] == "ethernet aa:bb:cc:00:00:01" and host["fixed-address"] == "10.0.0.5", host
dhcpd.dhcpd_deleteHost(client)
conf = F.DHCPDConfFile("WORK/dhcpd.conf")
conf.parse()
assert conf.getHost("pc1") is None
# A client without a hardware address gets no entry (the backend says so in its log).
dhcpd.dhcpd_updateHost(ZuvoClient("pc2.example.org"))
conf = F.DHCPDConfFile("WORK/dhcpd.conf")
conf.parse()
assert conf.getHost("pc2") is None
dhcpd.backend_exit()
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

// The disk object's other operations, each once on its main path, with
// recording stand-ins of the tools they run.
TEST_F(PythonMainPathTest, HarddiskOperations) {
  // The path is also a prefix of the partition nodes disk1 and disk2, which the searches for it in
  // the recorded arguments below rely on.
  const std::string device = work() + "/disk";
  test::writeFile(device, std::string(1024, 'M'));
  diskStandIns(device);
  mountsTmpfs();
  // umount is replaced here, unlike in the other tests that mount: "mount -o ro" of a partition is
  // recorded without mounting anything, so the real umount would have nothing to take away.
  for (const char* p : {"ms-sys", "mkfs.ext3", "ntfsresize", "shred", "umount"}) standIns_.add(p);
  // 20446208k is the size of partition 2, 40892416 sectors of 512 bytes, so the report reads as a
  // complete run of zeroFill(2).
  standIns_.add("dd_rescue", "dd_rescue: (info): ipos: 20446208.0k, opos: 20446208.0k, xferd: 20446208.0k\n"
                             "  avg.rate: 2048kB/s\nSummary for /dev/zero\n");
  standIns_.add("partclone.fat32");
  // The progress text goes to standard error, and the doubled percent signs are for printf, which
  // prints one. The rate is expected back in other units: 1.50 GB/min times 1024 is the "1536.0"
  // MB/min in the script's result.
  standIns_.behaveBy("partclone.fat32",
                     "printf 'Calculating bitmap... Please wait...\\nUsed: 1 MB\\n' >&2\n"
                     "printf 'Total Time: 00:01:02, Ave. Rate:   1.50GB/min, 100.00%% completed!\\n' >&2\n"
                     "printf 'Partclone successfully cloned the device\\n' >&2\n");
  // Added again after diskStandIns, now with an answer for this image; the word IDE in the
  // brackets is the bus type the script expects.
  standIns_.add("hwinfo", "  Device File: " + device + "\n  Attached to: #3 (IDE interface)\n");
  // An AHCI controller without a device column serves any disk.
  standIns_.add("lshw", "/0/100/4 storage Sunrise Point AHCI Controller [8086:a102]\n");
  // The start sector is stored at byte 28 as four bytes with the lowest first, so 2048 becomes 00
  // 08 00 00. Reading bytes 24 to 35 shows the letters in front and behind untouched. In the
  // controller result the device id a102 comes back in capitals, and the device is the disk's own
  // path, since the lshw line names none.
  auto r = script(R"PY(
import os
import ZUVO.System as S
from ZUVO.Util.Message import ProgressSubject

disk = S.Harddisk("WORK/disk")
assert disk.readPartitionBootRecord(2) == b"B" * 512
disk.readPartitionTable()
assert len(disk.getPartitions()) == 2
disk.writeMasterBootRecord(system="winxp")
disk.createFilesystem(1, fs="ext3")
fails(ValueError, "Creation of filesystem 'vfat' not supported!", disk.createFilesystem, 1, fs="vfat")
disk.resizeFilesystem(2, size=1048576 * 100, fs="ntfs")
disk.mountPartition(1, "WORK/point", ro="")
disk.umountPartition(1)
disk.shred(2, iterations=1)
disk.zeroFill(2)
disk.setNTFSPartitionStartSector(1)
with open("WORK/disk1", "rb") as f:
    assert f.read()[24:36] == b"AAAA\x00\x08\x00\x00AAAA"  # sector 2048
disk.setDosCompatibility(False)
assert disk.dosCompatibility is False
progress = ProgressSubject("save")
saved = disk.saveImage(1, "WORK/p1.img", progressSubject=progress)
assert saved == {"TotalTime": "00:01:02", "AveRate": "1536.0", "AveUnit": "MB/min"}, saved
assert disk.getBusType() == "IDE"
assert disk.getControllerInfo() == {"hwPath": "/0/100/4", "device": "WORK/disk", "description": "Sunrise Point AHCI Controller",
                                    "vendorId": "8086", "deviceId": "A102"}, disk.getControllerInfo()
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
  // Joins the recorded arguments of each program and looks for the image path in them. A program
  // that never ran leaves an empty text, so this also fails for a call that is missing altogether.
  for (const auto& program : {"ms-sys", "mkfs.ext3", "ntfsresize", "shred", "partclone.fat32", "dd_rescue"}) {
    auto calls = disk_test::argvOf(standIns_, program);
    std::string all;
    for (const auto& c : calls) all += c + "\n";
    EXPECT_NE(all.find(device), std::string::npos) << program << ": " << all;
  }
  EXPECT_EQ(disk_test::argvOf(standIns_, "mkfs.ext3"), std::vector<std::string>{"-F " + device + "1"});
  EXPECT_EQ(disk_test::argvOf(standIns_, "shred"), std::vector<std::string>{"-v -n 1 " + device + "2"});
  // The mount recordings can also hold the sandbox's own overlay calls, so they are narrowed down
  // to those that name the disk. The empty value in ro="" becomes a bare "ro" with no equals sign.
  std::vector<std::string> partitionMounts;
  for (const auto& line : disk_test::argvOf(standIns_, "mount"))
    if (line.find(device) != std::string::npos) partitionMounts.push_back(line);
  EXPECT_EQ(partitionMounts, std::vector<std::string>{"-o ro " + device + "1 " + work() + "/point"});
}

// The disk operations that wait for the kernel and the tools (seconds in
// each) run at once, one zuvo-python process a name, each on a disk image
// of its own, so the test lasts about as long as the longest of them.
TEST_F(PythonMainPathTest, HarddiskOperationsThatWait) {
  // This disk serves as a model: its listing is copied and renamed for each image below, and no
  // script opens the image path itself.
  diskStandIns(work() + "/disk");
  const std::string twoPartitions = test::readFile(dir_.path() + "/list");
  // The names serve both as image names and, apart from "gone", as names of the functions in the
  // script, so the two lists must match. "gone" is the image that the deletePartitionTable process
  // removes to provoke its error.
  for (const char* name : {"writePartitionBootRecord", "createPartition", "deletePartition", "deletePartitionTable",
                           "restoreImage", "fill", "randomFill", "gone"}) {
    const std::string device = work() + "/" + name;
    const std::string model = work() + "/disk";
    std::string list = twoPartitions;
    // Rewrites the node names for this image, so "WORK/disk1" becomes "WORK/fill1" for the name
    // fill. The search goes on behind the inserted path and does not look at it again.
    for (std::size_t at = list.find(model); at != std::string::npos; at = list.find(model, at + device.size()))
      list.replace(at, model.size(), device);
    // The new partition's image has only its first partition.
    if (std::string(name) == "createPartition") list = list.substr(0, list.rfind(device + "2"));
    // With a listing of its own each image describes its own partition nodes, so processes running
    // at the same time work on different files.
    test::writeFile(device + ".list", list);
    // Four sectors of a pattern that is not all zeros, so that deletePartitionTable can show two
    // things: the first 512 bytes become zero, and the 1536 behind them stay the same.
    std::string bytes(2048, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
    test::writeFile(device, bytes);
    // Both nodes exist for each image, also for createPartition, whose listing has one partition:
    // the node of the new partition 2 is already in place when the operation looks for it.
    test::writeFile(device + "1", std::string(1024, 'A'));
    test::writeFile(device + "2", std::string(1024, 'B'));
  }
  standIns_.add("ms-sys", "FAT32 boot record successfully written to partition\n");
  standIns_.add("dd_rescue", "dd_rescue: (info): ipos: 1024.0k, opos: 1024.0k, xferd: 1024.0k\nSummary for input\n");
  standIns_.add("partclone.restore");
  standIns_.behaveBy("partclone.restore",
                     "printf 'Partclone v0.3.23\\nFile system:  FAT32\\nDevice size:  1 MB\\n' >&2\n"
                     "printf 'Partclone successfully restored the image\\n' >&2\n");
  // The script has two roles. Without an argument it starts one child for each entry of CALLS;
  // with a name it runs that function and exits. Through /proc/self/exe a child runs the same
  // interpreter binary as its parent, whatever PATH holds. The parent waits for all children
  // before it asserts, so one failure does not hide the others, and the assertion lists the failed
  // names.
  auto r = script(R"PY(
import os, subprocess, sys
import ZUVO.System as S

def image(name):
    with open("WORK/" + name, "rb") as f:
        return f.read()

def writePartitionBootRecord():
    disk = S.Harddisk("WORK/writePartitionBootRecord")
    fails(ValueError, "Partition 3 does not exist", disk.writePartitionBootRecord, 3)
    disk.writePartitionBootRecord(1, fsType="fat32")

def createPartition():
    disk = S.Harddisk("WORK/createPartition")
    disk.setBlockAlignment(True)
    fails(ValueError, "Filesystem 'vfat' not supported!", disk.createPartition, "600M", "1200M", "vfat")
    disk.createPartition("600M", "1200M", "ext3")

def deletePartition():
    disk = S.Harddisk("WORK/deletePartition")
    disk.setBlockAlignment(True)
    fails(ValueError, "two", disk.deletePartition, "two")
    disk.deletePartition(2)

def deletePartitionTable():
    before = image("deletePartitionTable")
    S.Harddisk("WORK/deletePartitionTable").deletePartitionTable()
    after = image("deletePartitionTable")
    assert after[:512] == bytes(512) and after[512:] == before[512:]
    gone = S.Harddisk("WORK/gone")
    os.remove("WORK/gone")
    fails(OSError, "WORK/gone", gone.deletePartitionTable)

def restoreImage():
    with open("WORK/p1.img", "wb") as f:
        f.write(b"partclone-image\0" + bytes(200))
    disk = S.Harddisk("WORK/restoreImage")
    fails(ValueError, "Unknown image type.", disk.restoreImage, 1, "WORK/writePartitionBootRecord")
    disk.restoreImage(1, "WORK/p1.img")

def fill():
    disk = S.Harddisk("WORK/fill")
    fails(ValueError, "No input file given", disk.fill, 1)
    disk.fill(1, infile="WORK/fill2")

def randomFill():
    disk = S.Harddisk("WORK/randomFill")
    fails(ValueError, "Partition 3 does not exist", disk.randomFill, 3)
    disk.randomFill(2)

CALLS = {call.__name__: call for call in (writePartitionBootRecord, createPartition, deletePartition,
                                         deletePartitionTable, restoreImage, fill, randomFill)}
if len(sys.argv) > 1:
    CALLS[sys.argv[1]]()
    sys.exit(0)
# This same program runs each name as a process of its own.
children = {name: subprocess.Popen(["zuvo-python", sys.argv[0], name], executable="/proc/self/exe") for name in CALLS}
failed = [name for name, child in children.items() if child.wait() != 0]
assert not failed, failed
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
  const std::string w = work() + "/";
  EXPECT_EQ(disk_test::argvOf(standIns_, "ms-sys"),
            std::vector<std::string>{"-p --fat32 " + w + "writePartitionBootRecord1"});
  EXPECT_EQ(disk_test::argvOf(standIns_, "partclone.restore"),
            std::vector<std::string>{"--source " + w + "p1.img --overwrite " + w + "restoreImage1"});
  auto fills = disk_test::argvOf(standIns_, "dd_rescue");
  // The fill and randomFill processes run side by side and may record in either order; sorting
  // makes the comparison fixed.
  std::sort(fills.begin(), fills.end());
  // The limits are the partition sizes in units of 1024 bytes: 40892416 sectors give 20446208k for
  // partition 2, and 1048576 sectors give 524288k for partition 1.
  EXPECT_EQ(fills, (std::vector<std::string>{"-m 20446208k /dev/urandom " + w + "randomFill2",
                                             "-m 524288k " + w + "fill2 " + w + "fill1"}));
  // Keyed by the device, the last argument, so the order of the processes does not matter; of
  // several writes to one device the last is kept. Comparing the whole map also shows that the
  // other operations wrote no table through sfdisk.
  std::map<std::string, std::string> tables;
  for (auto& c : standIns_.calls("sfdisk"))
    if (!c.argv.empty() && c.argv[0] == "-L") tables[c.argv.back()] = c.input;
  // 600M is 600 * 2048 = 1228800 sectors, the start of the new partition. Its length of 1230848 is
  // the 1228800 sectors between 600M and 1200M plus one step of 2048, and ext3 gives type 83.
  // Deleting partition 2 turns its line into 0,0, so the input still has four entries.
  EXPECT_EQ(tables, (std::map<std::string, std::string>{
                        {w + "createPartition", "2048,1048576,c,*\n1228800,1230848,83\n0,0\n0,0\n\n"},
                        {w + "deletePartition", "2048,1048576,c,*\n0,0\n0,0\n0,0\n\n"}}));
}

// The PXE backend of a script sends its update to a daemon that the script
// itself serves on a unix socket, after caching the client's data.
TEST_F(PythonMainPathTest, PXEBootConfigurationUpdate) {
  // The cache directory lies in the overlay (the machine's /var/run is a link to /run).
  box_->makeSystemDirs({"/var/run/zuvopxeconfd"});
  // The client keeps its connection open while it waits for the reply, so the daemon takes a pause
  // of 0.05 seconds as the end of a command. It stores the command before it replies, and the
  // script checks the list after backend_exit(). There are two replies for two updates: the call
  // without a clientId must send nothing, otherwise commands[1] would not be the one for pc2. The
  // update without data names no cache file.
  auto r = script(R"PY(
import os, socket, threading
from ZUVO.Backend.ZuvoPXEConfd import ZuvoPXEConfdBackend

# The daemon: one command a connection, read until the client pauses, then its reply.
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind("WORK/pxe.socket")
server.listen(4)
commands, replies = [], ["ok", "(ERROR) no such client"]
def serve():
    for reply in replies:
        connection, _ = server.accept()
        connection.settimeout(20)
        command = connection.recv(4096)
        connection.settimeout(0.05)
        try:
            while True:
                part = connection.recv(4096)
                if not part:
                    break
                command += part
        except socket.timeout:
            pass
        commands.append(command.decode())
        connection.sendall(reply.encode())
        connection.close()
daemon = threading.Thread(target=serve)
daemon.start()

pxe = ZuvoPXEConfdBackend(port="WORK/pxe.socket")
pxe.zuvopxeconfd_updatePXEBootConfiguration("pc1.example.org", {"host": None})
assert open("/var/run/zuvopxeconfd/pc1.example.org.json").read() == '{"host": null}'
pxe.backend_exit()
assert commands == ["update pc1.example.org /var/run/zuvopxeconfd/pc1.example.org.json"], commands
fails(TypeError, "clientId", pxe.zuvopxeconfd_updatePXEBootConfiguration)
# A failing daemon is reported in the log; the call itself returns.
pxe = ZuvoPXEConfdBackend(port="WORK/pxe.socket")
pxe.zuvopxeconfd_updatePXEBootConfiguration("pc2.example.org")
pxe.backend_exit()
daemon.join(60)
assert commands[1] == "update pc2.example.org", commands
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
  // The failure shows up in the log on standard error alone, while the exit code checked above is
  // 0: the error reply from the daemon did not reach the script as an exception.
  EXPECT_NE(r.err.find("Failed to update PXE boot configuration for client 'pc2.example.org': Command 'update "
                       "pc2.example.org' failed: (ERROR) no such client"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace zuvo::utils
