// The older library as administrators' scripts reach it: one script per
// module, run by zuvo-python in the sandbox with recording stand-ins first
// on PATH. Each script checks its results itself (an assertion that fails
// ends it with its trace and exit code 1); the test then checks what the
// stand-ins recorded.
#include <filesystem>

#include "zuvoutils/python/library_script_test.hpp"

namespace zuvo::utils {
namespace {

using test::ProcessResult;
using test::Sandbox;

// A driver disk's txtsetup.oem: two options of one component, a vendor-only id.
constexpr const char* kTxtSetup = R"TXT([Disks]
d1 = "Intel Storage Driver", \iaStor.sys, \drivers
d2 = "Second disk", \tag2, \other

[Defaults]
scsi = iaStor_x86

[scsi]
iaStor_x86 = "Intel RAID (x86)", iaStor
iaStor_amd64 = "Intel RAID (x64)"

[Files.scsi.iaStor_x86]
driver = d1, iaStor.sys, iaStor
inf = d1, iaStor.inf

[Files.scsi.iaStor_amd64]
driver = d1, iaStor64.sys, iaStor

[HardwareIds.scsi.iaStor_x86]
id = "PCI\VEN_8086&DEV_2822&CC_0104", "iaStor"
id = "PCI\VEN_10DE", "nvStor"

[HardwareIds.scsi.iaStor_amd64]
id = "PCI\VEN_8086&DEV_2822&CC_0104", "iaStor"
)TXT";

class PythonLibraryTest : public LibraryScriptTest {
 protected:
  /// Runs `text` as a script with the stand-ins first on PATH.
  ProcessResult script(const std::string& text) {
    return runScript("TXTSETUP = r\"\"\"" + std::string(kTxtSetup) + "\"\"\"\n" + text,
                     {{"PATH", standIns_.binDir() + ":/usr/sbin:/usr/bin:/sbin:/bin"}});
  }

  // Supplies the directory that script() puts first on PATH. A command that was not added here is
  // looked up in the system directories, so any command that would change the machine has to be
  // added before the script runs.
  test::StandIns standIns_;
};

// Walks through the facade in one script because the parts build on each other: the hook
// registered early is still active during the size, copy and reboot calls, and is removed only
// after the shutdown mark has been seen.
TEST_F(PythonLibraryTest, SystemFacade) {
  // Replaces the real date command, since the script sets the system time. It has to be in place
  // before script() is called.
  standIns_.add("date");
  // The detached shutdown command leaves a mark the script waits for.
  standIns_.add("shutdown");
  // The script polls for WORK/shut-down, so this path must be the same directory as the script's
  // WORK, with the same file name. If either is changed alone, the script waits for 600 rounds of
  // 0.05 seconds, about 30 seconds, and then fails.
  standIns_.behaveBy("shutdown", "touch " + std::string(dir_ / "work/shut-down"));
  // The tree holds a (3 bytes), sub/b (5 bytes) and a link to a. getSize gives 3 + 5 = 8, so the
  // link adds nothing, although the hook still sees it. countFiles finds 2, and the hook adds 100
  // only for the path ending in "tree", which makes 102. getCountAndSize does follow the link: 3
  // files and 3 + 5 + 3 = 11 bytes. The hook is added twice and removed twice to show that it is
  // registered once and that removing an absent hook is harmless.
  auto r = script(R"PY(
import os, signal, socket, subprocess, time
import ZUVO.System as S
from ZUVO.Exceptions import CommandNotFoundException

# Every name the facade offers on Linux is there.
for name in ("CommandNotFoundException Distribution Harddisk NetworkPerformanceCounter SysInfo SystemSpecificHook "
             "addSystemHook auditHardware configureInterface daemonize execute getActiveConsoleSessionId "
             "getActiveSessionId getActiveSessionIds getActiveSessionInformation getBlockDeviceBusType "
             "getBlockDeviceContollerInfo getDHCPDRestartCommand getDHCPResult getDHCPServiceName "
             "getDefaultNetworkInterfaceName getDiskSpaceUsage getEthernetDevices getFQDN getHarddisks getHostname "
             "getKernelParams getNetworkDeviceConfig getNetworkInterfaces getSambaServiceName getServiceNames "
             "getSessionInformation getSystemProxySetting getUEFISecureBootCertificates getUEFISecureBootEnabled "
             "get_subprocess_environment halt hardwareExtendedInventory hardwareInventory hooks ifconfig inUEFIMode "
             "isCentOS isDebian isOpenSUSE isRHEL isSLES isUCS isUbuntu locateDHCPDConfig locateDHCPDInit mount "
             "reboot removeSystemHook runCommandInSession setLocalSystemTime shutdown terminateProcess umount which "
             "SystemHook getDirectorySize getSize countFiles getCountAndSize mkdir copy "
             "hardwarePredefinedInventory").split():
    assert hasattr(S, name), name
assert S.CommandNotFoundException is CommandNotFoundException

# execute: lines, exit codes, handle mode, keyword names.
assert S.execute("printf 'a\\nb\\n'") == ["a", "b", ""]
assert S.execute(["printf", "%s", "x y"], shell=False) == ["x y"]
assert S.execute("exit 1", ignoreExitCode=[1]) == []
try:
    S.execute("echo out; exit 2")
    raise AssertionError("no error")
except RuntimeError as e:
    assert "failed (2):\nout" in str(e), str(e)
with S.execute("printf handle", getHandle=True) as stream:
    assert stream.read() == b"handle"
assert S.execute("cat", stdin_data=b"in") == ["in"]
try:
    S.execute("true", timeoutt=1)
    raise AssertionError("no error")
except TypeError as e:
    assert "unexpected keyword argument 'timeoutt'" in str(e), str(e)

# which, the child environment.
assert S.which("sh").endswith("/sh")
try:
    S.which("no-such-program-here")
    raise AssertionError("no error")
except CommandNotFoundException as e:
    assert str(e) == "Command 'no-such-program-here' not found in PATH", str(e)
env = S.get_subprocess_environment({"PATH": "/bin"}, add_lc_all_C=True, add_path_sbin=True)
assert env["LC_ALL"] == "C" and env["PATH"] == "/bin:/usr/local/sbin:/usr/sbin:/sbin", env

# Processes and the clock.
child = subprocess.Popen(["sleep", "60"])
S.terminateProcess(processId=child.pid)
assert child.wait() == -signal.SIGKILL
try:
    S.terminateProcess()
    raise AssertionError("no error")
except ValueError as e:
    assert "Process id must be given" in str(e)
S.setLocalSystemTime("2014-07-15 13:20:24.085661")
try:
    S.setLocalSystemTime("")
    raise AssertionError("no error")
except ValueError as e:
    assert "Invalid timestring given" in str(e)

# Hooks: a script's SystemHook sees the facade's walks and steers reboot.
seen = []
class Hook(S.SystemHook):
    def pre_getSize(self, path):
        seen.append(os.path.basename(path))
        return path
    def post_countFiles(self, path, result):
        return result + 100 if path.endswith("tree") else result
    def pre_reboot(self, wait):
        return 0
    def error_copy(self, src, dst, progressSubject, exception):
        seen.append("error_copy")
hook = Hook()
S.addSystemHook(hook)
S.addSystemHook(hook)
assert S.hooks == [hook], S.hooks
os.makedirs("WORK/tree/sub")
for name, size in (("a", 3), ("sub/b", 5)):
    with open("WORK/tree/" + name, "w") as f:
        f.write("x" * size)
os.symlink("WORK/tree/a", "WORK/tree/link")
assert S.getSize("WORK/tree") == 8
assert sorted(seen) == ["a", "b", "link", "sub", "tree"], seen
assert S.countFiles("WORK/tree") == 102
assert S.getDirectorySize("WORK/tree") == 8
assert S.getCountAndSize("WORK/tree") == (3, 11)
S.mkdir("WORK/new/deeper")
assert oct(os.stat("WORK/new/deeper").st_mode & 0o777) == "0o750"
try:
    S.mkdir("WORK/tree/a/below")
    raise AssertionError("no error")
except OSError as e:
    assert "already exists" in str(e), str(e)
S.copy("WORK/tree/*", "WORK/copied")
assert sorted(os.listdir("WORK/copied")) == ["a", "link", "sub"]
try:
    S.copy("WORK/missing/*", "WORK/elsewhere")
    raise AssertionError("no error")
except OSError as e:
    assert "Source directory" in str(e) and seen[-1] == "error_copy", (str(e), seen)
S.reboot()
for _ in range(600):
    if os.path.exists("WORK/shut-down"):
        break
    time.sleep(0.05)
assert os.path.exists("WORK/shut-down")
S.removeSystemHook(hook)
S.removeSystemHook(hook)
assert S.hooks == []

# Host, network, distribution and disk-space facts.
assert S.getHostname() == socket.gethostname().split(".")[0], S.getHostname()
assert isinstance(S.getKernelParams(), dict)
assert isinstance(S.getEthernetDevices(), list)
assert isinstance(S.getNetworkInterfaces(), list)
assert S.isDebian() and not S.isRHEL() and not S.isUCS()
assert S.locateDHCPDConfig("/etc/dhcp/default.conf").startswith("/etc/")
usage = S.getDiskSpaceUsage("/")
assert usage["capacity"] >= usage["used"] >= 0, usage
d = S.Distribution()
assert d.distribution and isinstance(d.version, tuple), (d.distribution, d.version)
assert S.SysInfo().hostname == S.getHostname()
assert S.getActiveSessionIds() == [] or isinstance(S.getActiveSessionIds()[0], str)
assert S.inUEFIMode() in (True, False)
print("done")
)PY");
  // Fatal on purpose: when the script has failed, the records checked below would only add
  // misleading failures. The script's output and error text are streamed in so that the Python
  // trace appears in the test report.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Shows that the script ran to its last line and that neither the library nor its child commands
  // wrote anything else to standard output.
  EXPECT_EQ(r.out, "done\n");
  // The script sets the time twice, but the empty string must be refused before any command is
  // started, so exactly one call is expected.
  auto dates = standIns_.calls("date");
  // Must be fatal because dates[0] is read next, which would be undefined for an empty vector.
  ASSERT_EQ(dates.size(), 1u);
  // The month is passed on without its leading zero, so 2014-07-15 becomes 2014-7-15, while the
  // microseconds are kept. The comparison is on the exact argument, so a change in how the date is
  // formatted shows up here.
  EXPECT_EQ(dates[0].argv, std::vector<std::string>{"--set=2014-7-15 13:20:24.085661"});
  // Read only after the script has ended. The command is detached from the script, which is why
  // the script waits for the mark before it finishes.
  auto shutdowns = standIns_.calls("shutdown");
  ASSERT_EQ(shutdowns.size(), 1u);
  // The hook's pre_reboot returns 0 as the wait, and a wait of 0 reaches the command as "now". The
  // parentheses around the vector are needed because the macro would otherwise split its arguments
  // at the comma between the braces.
  EXPECT_EQ(shutdowns[0].argv, (std::vector<std::string>{"-r", "now"}));
}

// Checks the layers below the facade. Posix and Linux can be imported here, while Darwin and
// Windows must refuse with an ImportError that names both the wanted and the running system. The
// legacy package name must lead to the very same module object, not to a second copy with its own
// hooks.
TEST_F(PythonLibraryTest, PlatformLayersAsTheRunningSystemChooses) {
  // This script prints no "done"; its output is the two refusals. If an import succeeded, the
  // AssertionError raised after it would not be caught by the ImportError handler, so the script
  // would end with exit code 1. The last lines also check that an empty certificate payload gives
  // an empty list instead of an error.
  auto r = script(R"PY(
import ZUVO.System.Posix as P
import ZUVO.System.Linux as L
import ZUVO.System as S
assert P.DHCLIENT_LEASES_FILE == "/var/lib/dhcp/dhclient.leases" and P.x86_64 is True
assert P.LD_LIBRARY_EXCLUDE_LIST == ["/usr/lib/zuvoclientd"]
assert P.is_mounted("/proc") is True and P.is_mounted("/no/such/mount") is False
assert P.getLocalFqdn().endswith(".example.org"), P.getLocalFqdn()
assert L.execute("echo linux") == ["linux", ""]
for name in ("Darwin", "Windows"):
    try:
        __import__("ZUVO.System." + name)
        raise AssertionError("imported " + name)
    except ImportError as e:
        print(e)
from ZUVO.System.util import _get_secure_boot_certificates_from_efivar_payload as parse
assert parse(b"") == []
import zuvo_legacy.System
assert zuvo_legacy.System is S
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // The order follows the loop in the script, Darwin first and then Windows. The adjacent literals
  // join into two lines, so the spaces at the ends of the pieces are part of the expected text.
  EXPECT_EQ(r.out,
            "ZUVO.System.Darwin: The Darwin layer is offered only where the running system is Darwin (this system "
            "is Linux)\n"
            "ZUVO.System.Windows: The Windows layer is offered only where the running system is Windows (this "
            "system is Linux)\n");
}

// Goes through the helper functions one after another, with values chosen at their edges:
// rounding, empty keys, networks with host bits set, and names reached both through the package
// and through its submodules.
TEST_F(PythonLibraryTest, UtilityCore) {
  // Sizes are rounded to whole units with halves going to the even number: 1536 is 1.5 KiB and
  // gives 2KiB, and 2560 is 2.5 KiB and also gives 2KiB. removeUnit counts bytes in steps of 1024,
  // so "4 GB" is 4 * 1024^3 = 4294967296, but hertz in steps of 1000. Eight characters encrypt to
  // 16, one Blowfish block of 8 bytes at two characters each, so a full block gets no extra
  // padding. truncateLogData keeps the last 8 characters, "e2\nline3", and then drops the broken
  // first line, leaving "line3".
  auto r = script(R"PY(
import hashlib, os, re
import ZUVO.Util as U
from ZUVO.Object import ZuvoClient

assert U.objectToBeautifiedText([1, {"a": "\u00e9"}]) == '[\n    1,\n    {\n        "a": "\\u00e9"\n    }\n]'
assert U.objectToBash([[1], {"k": 2}], {}) == {"RESULT": '(\nRESULT1=${RESULT1[*]}\nRESULT2=${RESULT2[*]}\n)',
                                                "RESULT1": '(\n"1"\n)', "RESULT2": '(\nk="2"\n)'}
assert U.objectToHtml({"a": [True, None]}) == \
    '{<div style="padding-left: 3em;"><font class="json_key">"a"</font>: [<div style="padding-left: 3em;">true,<br />\nnull</div>]</div>}'
assert U.replaceSpecialHTMLCharacters("<a\tb>") == "&lt;a&nbsp;&nbsp;&nbsp;b&gt;"
client = ZuvoClient("client.example.org")
assert U.fromJson(U.toJson(client)) == client
assert U.fromJson('{"id": "c.example.org"}', "ZuvoClient").getType() == "ZuvoClient"
assert U.deserialize({"type": "ZuvoClient", "id": "c.example.org"}).id == "c.example.org"
assert U.serialize(client)["type"] == "ZuvoClient"
assert U.timestamp(0, dateOnly=True).count("-") == 2
key = U.generateZuvoHostKey()
assert re.fullmatch("[0-9a-f]{32}", key)
assert U.blowfishDecrypt(key, U.blowfishEncrypt(key, "secret")) == "secret"
assert U.blowfishEncrypt(key, "12345678") and len(U.blowfishEncrypt(key, "12345678")) == 16
try:
    U.blowfishEncrypt("", "x")
    raise AssertionError("no error")
except U.BlowfishError as e:
    assert isinstance(e, U.CryptoError) and isinstance(e, ValueError) and "Missing key" in str(e), repr(e)
assert U.compareVersions("1.0-2", "<", "1.0-10") and not U.compareVersions("2.0", "==", "2.1")
with open("WORK/file", "wb") as f:
    f.write(b"content")
assert U.md5sum("WORK/file") == hashlib.md5(b"content").hexdigest()
try:
    U.md5sum("WORK/missing")
    raise AssertionError("no error")
except FileNotFoundError:
    pass
assert len(U.randomString(10)) == 10 and set(U.randomString(20, "ab")) <= {"a", "b"}
assert [U.formatFileSize(n) for n in (1023, 1024, 1536, 2560)] == ["1023B", "1KiB", "2KiB", "2KiB"]
assert U.formatFileSize(1500, base=10) == "2kB"
assert U.removeUnit("4 GB") == 4294967296 and U.removeUnit("2.4 GHz") == 2.4e9 and U.removeUnit("abc") == "abc"
os.makedirs("WORK/tree/skip")
os.makedirs("WORK/tree/dir")
for name in ("a.txt", "b.log", "dir/c.txt", "skip/d.txt"):
    open("WORK/tree/" + name, "w").close()
assert sorted(U.findFiles("WORK/tree", excludeDir="skip", includeFile=r"\.txt$")) == ["a.txt", "dir", "dir/c.txt"]
assert sorted(U.findFilesGenerator("WORK/tree", returnDirs=False, excludeFile=re.compile("log"))) == \
    ["a.txt", "dir/c.txt", "skip/d.txt"]
assert U.isRegularExpressionPattern(re.compile("x")) and not U.isRegularExpressionPattern("x")
assert U.ipAddressInNetwork("10.1.2.3", "10.1.0.0/16") and not U.ipAddressInNetwork("10.2.0.1", "10.1.0.0/16")
try:
    U.ipAddressInNetwork("10.1.2.3", "10.1.0.1/16")
    raise AssertionError("no error")
except ValueError:
    pass
os.environ["ZUVO_HOST_ID"] = "named.example.org"
assert U.getfqdn() == "named.example.org"
U.removeDirectory("WORK/tree")
assert not os.path.exists("WORK/tree")
assert list(U.chunk(range(5), 2)) == [(0, 1), (2, 3), (4,)]
assert U.truncateLogData("line1\nline2\nline3", 8) == "line3"
from ZUVO.Util.Log import truncateLogData
from ZUVO.Util.Path import cd
assert truncateLogData is U.truncateLogData and cd is U.cd
before = os.getcwd()
with U.cd("/"):
    assert os.getcwd() == "/"
assert os.getcwd() == before
class One(metaclass=U.Singleton):
    pass
assert One() is One()
assert U.BLOWFISH_IV == b"WAVE7590" and U.RANDOM_DEVICE == "/dev/urandom"
print("done")
)PY");
  // Several checks in this script compare long escaped strings, so the streamed trace is the
  // quickest way to find which assertion ended it.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}


// Covers the file classes by writing small files, reading them through the library and, for the
// formats that can be generated, writing them back. This is the only test that uses the TXTSETUP
// table.
TEST_F(PythonLibraryTest, FileClasses) {
  // In the driver disk table both components list 8086:2822. Asking for x64 picks iaStor_amd64,
  // and asking for no architecture gives iaStor_x86. A file path is built from the disk's
  // directory and the file name, so d1 with \drivers and iaStor.sys becomes drivers/iaStor.sys,
  // and the file types match in either case. Device 10DE:0001 is known only through the id that
  // names a vendor and no device, whereas vendor 1000 appears nowhere and must raise an error.
  // After generate the file must have Windows line ends.
  auto r = script(R"PY(
import os
import ZUVO.Util.File as F

# INI files: a RawConfigParser in and out, comments and order kept by the file.
with open("WORK/x.ini", "w") as f:
    f.write("; top\n[one]\nKey = 1\n\n[two]\nb = x\n")
ini = F.IniFile("WORK/x.ini")
parser = ini.parse()
assert parser.sections() == ["one", "two"] and parser.get("one", "key") == "1", parser.items("one")
parser.set("two", "c", "y")
ini.generate(parser)
assert "c = y" in open("WORK/x.ini").read()
assert isinstance(ini, F.ConfigFile) and isinstance(ini, F.File)
try:
    F.IniFile("WORK/missing.ini").parse()
    raise AssertionError("no error")
except OSError:
    pass
class Mine(F.IniFile):
    def sections(self):
        return self.parse().sections()
assert Mine("WORK/x.ini").sections() == ["one", "two"]

# Text files.
text = F.TextFile("WORK/t.txt")
text.open("w")
text.writelines(["a", "b"])
text.close()
assert open("WORK/t.txt").read() == "a\nb\n"
assert [line.rstrip("\n") for line in F.TextFile("WORK/t.txt").readlines()] == ["a", "b"]

# Changelogs.
log = F.ChangelogFile("WORK/changelog")
log.setEntries([{"package": "pkg", "version": "1.0-1", "release": "stable", "urgency": "low",
                 "changelog": ["  * first"], "maintainerName": "Ann", "maintainerEmail": "ann@example.org",
                 "date": 1700000000}])
log.generate()
assert F.ChangelogFile("WORK/changelog").getEntries()[0]["package"] == "pkg"
try:
    log.addEntry({"package": "pkg"})
    raise AssertionError("no error")
except KeyError as e:
    assert "Missing key" in str(e), str(e)

# The DHCP server's configuration file.
with open("WORK/dhcpd.conf", "w") as f:
    f.write("subnet 10.0.0.0 netmask 255.0.0.0 {\n  option routers 10.0.0.1;\n}\n")
conf = F.DHCPDConfFile("WORK/dhcpd.conf")
conf.parse()
conf.addHost("client", "00:11:22:33:44:55", "10.0.0.5", "10.0.0.5", {"next-server": "10.0.0.2"})
host = conf.getHost("client")
assert host["fixed-address"] == "10.0.0.5" and host["next-server"] == "10.0.0.2", host
conf.generate()
assert "host client {" in open("WORK/dhcpd.conf").read()
assert conf.getHost("other") is None
conf.deleteHost("client")
assert conf.getHost("client") is None
try:
    F.DHCPDConfFile("WORK/missing.conf").parse()
    raise AssertionError("no error")
except OSError:
    pass

# Driver databases.
with open("WORK/pci.ids", "w") as f:
    f.write("8086  Intel Corporation\n\t1229  82557 Ethernet\n\t\t8086 0001  EtherExpress\n")
ids = F.PciidsFile("WORK/pci.ids")
assert ids.getVendor("8086") == "Intel Corporation" and ids.getDevice("8086", "1229") == "82557 Ethernet"
assert ids.getSubDevice("8086", "1229", "8086", "0001") == "EtherExpress" and ids.getVendor("1234") is None
with open("WORK/driver.inf", "w") as f:
    f.write('[Version]\nClass = Net\n[Manufacturer]\n%Intel% = Intel\n[Intel]\n%Dev% = Install, PCI\\VEN_8086&DEV_1229\n'
            '[Strings]\nIntel = "Intel"\nDev = "Device"\n')
inf = F.InfFile("WORK/driver.inf")
assert inf.isDeviceKnown("8086", "1229") and not inf.isDeviceKnown("8086", "1230")
assert inf.getDevices()[0]["vendor"] == "8086", inf.getDevices()
with open("WORK/txtsetup.oem", "w") as f:
    f.write(TXTSETUP)
oem = F.TxtSetupOemFile("WORK/txtsetup.oem")
assert oem.getDevice("8086", "2822", architecture="x64")["componentId"] == "iaStor_amd64"
assert oem.getDevice("8086", "2822")["componentId"] == "iaStor_x86"
assert oem.getFilesForDevice("8086", "2822", fileTypes=["DRIVER", "inf"]) == ["drivers/iaStor.sys", "drivers/iaStor.inf"]
assert oem.getComponentOptionsForDevice("8086", "2822")["description"] == "Intel RAID (x86)"
assert oem.isDeviceKnown("10DE", "0001") and not oem.isDeviceKnown("1000", "0031")
try:
    oem.getDevice("1000", "0031")
    raise AssertionError("no error")
except RuntimeError as e:
    assert "Device '1000:0031' not found" in str(e), str(e)
oem.applyWorkarounds()
oem.generate()
assert open("WORK/txtsetup.oem", "rb").read().count(b"\r\n") > 10

# The older configuration files and the constants.
import ZUVO.Util.File.Zuvo as Z
import ZUVO.Config as C
open("WORK/pckeys", "w").close()
keys = Z.HostKeyFile("WORK/pckeys")
keys.setZuvoHostKey("client.example.org", "0123456789abcdef0123456789abcdef")
keys.generate()
assert Z.HostKeyFile("WORK/pckeys").getZuvoHostKey("client.example.org") == "0123456789abcdef0123456789abcdef"
try:
    keys.setZuvoHostKey("client", "0123456789abcdef0123456789abcdef")
    raise AssertionError("no error")
except ValueError:
    pass
assert Z.BackendDispatchConfigFile("WORK/dispatch.conf").parse(["backend_.* : file, mysql\n"]) == \
    [("backend_.*", ["file", "mysql"])]
zuvo_conf = Z.ZuvoConfFile("WORK/zuvo.conf")
zuvo_conf.parse(["[groups]\n", "admingroup = admins\n"])
assert zuvo_conf.getZuvoAdminGroup() == "admins" and zuvo_conf.getZuvoFileAdminGroup() == "fennick"
assert isinstance(zuvo_conf, F.IniFile)
assert C.DEFAULT_DEPOT_USER == "fennick" and C.ZUVO_ADMIN_GROUP == "zuvoadmin"
print("done")
)PY");
  // The script works on files it wrote itself under WORK, so a failure here points to the parsing
  // or writing of one format and not to the machine the test runs on.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

// Python subclasses of the observer classes must be called back by the library, both when a script
// changes a subject itself and when a long operation such as copy moves it.
TEST_F(PythonLibraryTest, SubjectsAndObserversOfScripts) {
  // The watcher is attached twice but must hear each change once, hence the count of exactly 1.
  // Copying the single file of 5 bytes sets both the end and the state to 5 and sends the message
  // "[1/1] a (5B)". After detaching, setEnd(9) must leave no entry. A choice subject has one
  // callback per choice: with index 1 selected only the second callback runs, and it appends the
  // selected indexes, so picked is [[1]] and not ["a"].
  auto r = script(R"PY(
import os
import ZUVO.Util.Message as M
import ZUVO.System as S

seen = []
class Watcher(M.ProgressObserver):
    def endChanged(self, subject, end):
        seen.append(("end", subject.getId(), end))
    def messageChanged(self, subject, message):
        seen.append(("message", message))
progress = M.ProgressSubject("copy", title="Copying")
watcher = Watcher()
progress.attachObserver(watcher)
progress.attachObserver(watcher)
os.makedirs("WORK/src")
with open("WORK/src/a", "w") as f:
    f.write("12345")
S.copy("WORK/src", "WORK/dst", progress)
assert progress.getState() == progress.getEnd() == 5, (progress.getState(), progress.getEnd())
assert seen.count(("end", "copy", 5)) == 1, seen
assert ("message", "[1/1] a (5B)") in seen, seen
progress.detachObserver(watcher)
progress.setEnd(9)
assert seen.count(("end", "copy", 9)) == 0
try:
    progress.attachObserver(5)
    raise AssertionError("no error")
except TypeError as e:
    assert "Not an observer" in str(e), str(e)
message = M.MessageSubject("m")
message.setMessage("hello", severity=2)
assert (message.getMessage(), message.getSeverity(), message.getClass()) == ("hello", 2, "MessageSubject")
choice = M.ChoiceSubject("c", choices=["a", "b"])
picked = []
choice.setCallbacks([lambda subject: picked.append("a"), lambda subject: picked.append(subject.getSelectedIndexes())])
choice.setSelectedIndexes([1])
choice.selectChoice()
assert choice.getChoices() == ["a", "b"] and picked == [[1]], picked
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

TEST_F(PythonLibraryTest, WindowsImagesAndPing) {
  // The two images differ on purpose. The first has two languages, separated by two spaces, and a
  // default language; the second has one language and no default, which must come out as None. The
  // listed path does not match the script's file, so the results must come from the image entries
  // alone.
  standIns_.add("wimlib-imagex",
                "WIM Information:\nPath: /somewhere/install.wim\n\n"
                "Index: 1\nName: Pro\nLanguages: en-US  de-DE\nDefault Language: de-DE\n\n"
                "Index: 2\nName: Home\nLanguages: en-US\n");
  // Names are looked up at the loopback address only, where nothing answers.
  box_->writeSystemFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  // Backend is a minimal Python object with just the methods this call is given to use, and it
  // keeps each updated property so the script can inspect it. Of the names written, the first one,
  // "Pro", must become the default. An empty list of names has to be refused, since there would be
  // no default to take. The name ending in .invalid is reserved and never resolves, and the
  // resulting error must also be catchable as an OSError.
  auto r = script(R"PY(
import ZUVO.Util.WIM as W
import ZUVO.Util.Ping as P
from ZUVO.Object import UnicodeProductProperty

with open("WORK/install.wim", "w") as f:
    f.write("not really a WIM")
assert W.parseWIM("WORK/install.wim") == [("Pro", {"de-DE", "en-US"}, "de-DE"), ("Home", {"en-US"}, None)]
assert W.getImageInformation("WORK/install.wim")[1]["name"] == "Home"

class Backend:
    def __init__(self):
        self.updated = []
    def productProperty_getObjects(self, **filter):
        return [UnicodeProductProperty("win10", "1.0", "1", filter["propertyId"], possibleValues=[], defaultValues=[])]
    def productProperty_updateObject(self, productProperty):
        self.updated.append(productProperty)
    def productOnDepot_getObjects(self, **filter):
        return []
backend = Backend()
W.writeImageInformation(backend, "win10", ["Pro", "Home"], ["de-DE"], "de-DE")
names = [p for p in backend.updated if p.propertyId == "imagename"][0]
assert names.possibleValues == ["Pro", "Home"] and names.defaultValues == ["Pro"], names
try:
    W.writeImageInformation(backend, "win10", [])
    raise AssertionError("no error")
except ValueError as e:
    assert "No image names given" in str(e), str(e)

delay = P.ping("127.0.0.1", 5)
assert isinstance(delay, float) and delay >= 0, delay
try:
    P.ping("no-such-host.invalid", 1)
    raise AssertionError("no error")
except P.HostResolutionError as e:
    assert isinstance(e, OSError)
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
  // parseWIM and getImageInformation each run the tool once, so nothing is kept between the calls.
  // Calling either of them again in the script changes this number.
  EXPECT_EQ(standIns_.calls("wimlib-imagex").size(), 2u);
}

// Checks how results and errors come back from worker threads, what a stopped pool refuses, and
// that a thread in an endless loop can be ended from outside.
TEST_F(PythonLibraryTest, ThreadPoolAndKillableThreads) {
  // The pool keeps the callback keyword for itself and passes the rest on, so job gets 1 and y=2
  // and returns 3. The division by zero must arrive at the callback as a failure and not kill the
  // worker. The two jobs may finish in either order, so the script waits for both and looks
  // results up by content. Spinner is terminated once before it starts, which must not stop it
  // from running later. Its loop has no exit, so the join can succeed only because the second
  // terminate ended it.
  auto r = script(R"PY(
import threading, time
import ZUVO.Util.Thread as T

results = []
both = threading.Event()
def job(x, y=0):
    return x + y
def callback(success, result, error):
    results.append((success, result if success else error))
    if len(results) == 2:
        both.set()
pool = T.ThreadPool(size=2)
pool.addJob(job, 1, callback=callback, y=2)
pool.addJob(lambda: 1 / 0, callback=callback)
assert both.wait(60)
assert (True, 3) in results and isinstance([r for r in results if not r[0]][0][1], ZeroDivisionError), results
pool.stop()
assert pool.started is False
try:
    pool.addJob(job, 1)
    raise AssertionError("no error")
except T.ThreadPoolException as e:
    assert "Pool is not running." in str(e), str(e)
try:
    pool.adjustSize(0)
    raise AssertionError("no error")
except T.ThreadPoolException as e:
    assert "Threadpool size 0 is invalid" in str(e), str(e)
shared = T.getGlobalThreadPool()
assert T.getGlobalThreadPool(size=30).size == 30 and shared.usageCount >= 2

running = threading.Event()
class Spinner(T.KillableThread):
    def run(self):
        running.set()
        while True:
            time.sleep(0.01)
spinner = Spinner()
spinner.terminate()
spinner.start()
assert running.wait(60)
spinner.terminate()
spinner.join(60)
assert not spinner.is_alive()
print("done")
)PY");
  // The waits in the script are limited to 60 seconds each, so a lost callback or a thread that
  // will not end shows up as a failed assertion here, not as a wait without end.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

// Scripts read these names on the class itself as well as on its instances, so both forms are
// compared. Class attributes must also be protected: assigning identSeparator on Host has to raise
// AttributeError.
TEST_F(PythonLibraryTest, ClassLevelNamesOfTheObjectClasses) {
  // from_json is given a text whose type says ZuvoDepotserver but is called on ZuvoClient, and the
  // class it is called on must win. Text that is not JSON must raise ValueError. The last part
  // imports a module deep below ZUVO.Util first and only then uses names of the package, once as
  // an attribute and once by a from-import, because both ways must find them.
  auto r = script(R"PY(
from ZUVO.Object import BaseObject, Host, ZuvoClient, ZuvoDepotserver, ZuvoConfigserver, ProductOnClient, Entity

assert list(Host.subClasses) == ["ZuvoClient", "ZuvoDepotserver", "ZuvoConfigserver"], Host.subClasses
assert Host.subClasses["ZuvoDepotserver"] is ZuvoDepotserver and ZuvoConfigserver.subClasses == {}
assert Host.identSeparator == ";" and ZuvoClient("c.example.org").identSeparator == ";"
assert Host.backendMethodPrefix == "host" and Entity.backendMethodPrefix == ""
assert ZuvoClient.foreignIdAttributes == ZuvoClient("c.example.org").foreignIdAttributes
assert "clientId" in ZuvoClient.foreignIdAttributes
client = ZuvoClient.from_json('{"id": "c.example.org", "type": "ZuvoDepotserver"}')
assert type(client) is ZuvoClient and client.id == "c.example.org", repr(client)
try:
    Host.identSeparator = ","
    raise AssertionError("no error")
except AttributeError:
    pass
try:
    ZuvoClient.from_json("{not json")
    raise AssertionError("no error")
except ValueError:
    pass

# A package that exists before its table is built takes its names at first use.
import ZUVO.Util
import ZUVO.Util.Task.ConfigureBackend
assert ZUVO.Util.formatFileSize(1024) == "1KiB"
from ZUVO.Util import compareVersions
assert compareVersions("1", "<", "2")
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

// Archives are written by one class and read back through the general Archive constructor, which
// must return the matching class. The delta functions are checked by a full round trip rather than
// by comparing delta bytes.
TEST_F(PythonLibraryTest, ArchivesAndDeltas) {
  // Only the files are listed in the archive, so content shows a and sub/b, and extracting must
  // create the directory sub by itself. The new file differs from the old one by a line in the
  // middle: 500 equal lines, "changed", then 500 equal lines, so the delta has to combine old data
  // on both sides with new data. Passing False gives the signature as bytes, while the default
  // gives text. The last handler catches every Exception, including the AssertionError "no error",
  // but that text lacks "missing" and so still fails the check.
  auto r = script(R"PY(
import os
import ZUVO.Util.File.Archive as A
import ZUVO.Util.Sync as Y

os.makedirs("WORK/in/sub")
for name, text in (("a", "first"), ("sub/b", "second")):
    with open("WORK/in/" + name, "w") as f:
        f.write(text)
A.TarArchive("WORK/x.tar.gz", compression="gzip").create(["a", "sub/b"], baseDir="WORK/in")
archive = A.Archive("WORK/x.tar.gz")
assert isinstance(archive, A.TarArchive) and archive.getCompression() == "gzip"
assert sorted(archive.content()) == ["a", "sub/b"], archive.content()
archive.extract("WORK/out")
assert open("WORK/out/sub/b").read() == "second"
assert A.getFileType("WORK/x.tar.gz") == ".gz", A.getFileType("WORK/x.tar.gz")
cpio = A.CpioArchive("WORK/x.cpio")
cpio.create(["a"], baseDir="WORK/in")
assert A.Archive("WORK/x.cpio").content() == ["a"]
try:
    A.TarArchive("WORK/y.tar", compression="lzma")
    raise AssertionError("no error")
except ValueError as e:
    assert "Compression 'lzma' not supported" in str(e), str(e)

with open("WORK/old", "w") as f:
    f.write("line\n" * 1000)
with open("WORK/new", "w") as f:
    f.write("line\n" * 500 + "changed\n" + "line\n" * 500)
signature = Y.librsyncSignature("WORK/old", False)
Y.librsyncDeltaFile("WORK/new", signature, "WORK/delta")
Y.librsyncPatchFile("WORK/old", "WORK/delta", "WORK/patched")
assert open("WORK/patched").read() == open("WORK/new").read()
assert isinstance(signature, bytes) and isinstance(Y.librsyncSignature("WORK/old"), str)
try:
    Y.librsyncSignature("WORK/missing")
    raise AssertionError("no error")
except Exception as e:
    assert "missing" in str(e), repr(e)
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

// Uses a repository on the local disk, so listing, copying, partial download and deletion can be
// checked without a server, together with hooks written in Python.
TEST_F(PythonLibraryTest, RepositoriesAndCopyHooks) {
  // The two files hold 5 and 2 bytes, hence (2, 7). The copy hook must run once before and once
  // after the whole tree, not once per file, and its pre method has to return all four arguments
  // because they are handed on. For a download, both byte numbers count from zero and the end is
  // included: bytes 1 to 2 of "12345" are "23". Objects that are not hooks and addresses with an
  // unsupported scheme must be refused with their own error types.
  auto r = script(R"PY(
import os
import ZUVO.Util.Repository as R
from ZUVO.Exceptions import RepositoryError
from ZUVO.Util.Message import ProgressSubject

os.makedirs("WORK/depot/product/sub")
for name, text in (("product/a", "12345"), ("product/sub/b", "67")):
    with open("WORK/depot/" + name, "w") as f:
        f.write(text)
repository = R.getRepository("file://WORK/depot", maxBandwidth=0)
assert isinstance(repository, R.FileRepository) and str(repository) == "<FileRepository(file://WORK/depot)>"
assert repository.listdir("product") == ["a", "sub"] or sorted(repository.listdir("product")) == ["a", "sub"]
assert repository.getCountAndSize("product") == (2, 7)
assert repository.fileInfo("product/a") == {"name": "a", "path": "product/a", "type": "file", "size": 5}
assert repository.isdir("product/sub") and repository.isfile("product/a") and not repository.exists("product/c")

seen = []
class Hook(R.RepositoryHook):
    def pre_Repository_copy(self, source, destination, overall, current):
        seen.append(("pre", source))
        return (source, destination, overall, current)
    def post_Repository_copy(self, source, destination, overall, current):
        seen.append(("post", destination))
hook = Hook()
repository.addHook(hook)
overall = ProgressSubject("overall")
repository.copy("product", "WORK/copy", overall)
assert open("WORK/copy/sub/b").read() == "67" and seen == [("pre", "product"), ("post", "WORK/copy")], seen
repository.removeHook(hook)
try:
    repository.addHook(object())
    raise AssertionError("no error")
except ValueError as e:
    assert "Not a RepositoryHook" in str(e), str(e)
repository.upload("WORK/depot/product/a", "uploaded")
repository.download("uploaded", "WORK/downloaded", startByteNumber=1, endByteNumber=2)
assert open("WORK/downloaded").read() == "23"
repository.makeDirectory("made")
repository.delete("uploaded")
assert repository.isdir("made") and not repository.exists("uploaded")
repository.disconnect()
try:
    R.getRepository("ftp://somewhere/x")
    raise AssertionError("no error")
except RepositoryError as e:
    assert "Repository url 'ftp://somewhere/x' not supported" in str(e), str(e)
assert R._("text") == "text"
try:
    R.DepotToLocalDirectorySychronizer(repository, "WORK/local", ["product"]).synchronize()
    raise AssertionError("no error")
except Exception as e:
    assert "product" in str(e), repr(e)
print("done")
)PY");
  // The script works with several objects that move files, so the trace matters here: a wrong
  // directory often shows only at a later check.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

// Two SQLite stores in the work directory serve as source and target, so the replicated state can
// be read back independently of the replicator.
TEST_F(PythonLibraryTest, DataStoresAndTheReplicator) {
  // backend_createBase comes first for each store, before any host is inserted or replicated.
  // Audit and license data are switched off, leaving the single client as the object to follow
  // through replication, the extended backend and the clean-up tasks, and it must survive them
  // unchanged. The remaining checks are about wrong input: a plain object is not accepted as a
  // backend, and an unknown method must raise AttributeError, as ordinary Python objects do.
  auto r = script(R"PY(
from ZUVO.Backend import Backend
from ZUVO.Backend.SQLite import SQLiteBackend
from ZUVO.Backend.Replicator import BackendReplicator
from ZUVO.Object import ZuvoClient

source = SQLiteBackend(database="WORK/source.sqlite")
assert isinstance(source, Backend)
source.backend_createBase()
source.host_insertObject(ZuvoClient("client.example.org"))
assert [h.id for h in source.host_getObjects()] == ["client.example.org"]
target = SQLiteBackend(database="WORK/target.sqlite")
target.backend_createBase()
replicator = BackendReplicator(readBackend=source, writeBackend=target)
replicator.replicate(audit=False, licenses=False)
assert [h.id for h in target.host_getObjects(type="ZuvoClient")] == ["client.example.org"]
assert replicator.getOverallProgressSubject().getClass() == "ProgressSubject"
from ZUVO.Backend import ExtendedConfigDataBackend
extended = ExtendedConfigDataBackend(target)
assert extended.host_getIdents() == ["client.example.org"], extended.host_getIdents()

from ZUVO.Util.Task.CleanupBackend import cleanUpGroups, cleanUpProducts
from ZUVO.Util.Task.Backup import ZuvoBackup
cleanUpProducts(target)
cleanUpGroups(target)
assert [h.id for h in target.host_getObjects()] == ["client.example.org"]
try:
    cleanUpGroups(object())
    raise AssertionError("no error")
except TypeError:
    pass
from ZUVO.Exceptions import ZuvoBackupFileNotFound
try:
    ZuvoBackup().verify(["WORK/missing.tar.bz2"])
    raise AssertionError("no error")
except ZuvoBackupFileNotFound as e:
    assert "nonexisting file" in str(e), repr(e)
try:
    source.no_such_method()
    raise AssertionError("no error")
except AttributeError:
    pass
try:
    BackendReplicator(source, object())
    raise AssertionError("no error")
except TypeError as e:
    assert "Not a backend" in str(e), str(e)
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

// Replays recorded output of the inventory commands, so the result can be compared in full with a
// stored one, whatever hardware the test runs on.
TEST_F(PythonLibraryTest, HardwareInventoryOfTheRecordedMachine) {
  // The path is compiled in, so the recordings are found from any working directory. It is later
  // placed between single quotes in the script and must therefore not contain one.
  const std::string fixtures = std::string(ZUVO_TEST_SOURCE_DIR) + "/support/hwaudit";
  // All four commands need their recording, since the expected inventory is compared as a whole: a
  // tool left out would run for real or fail, and its classes would differ.
  standIns_.add("lshw", test::readFile(fixtures + "/linux/lshw.xml"));
  standIns_.add("lspci", test::readFile(fixtures + "/linux/lspci.txt"));
  standIns_.add("lsusb", test::readFile(fixtures + "/linux/lsusb.txt"));
  standIns_.add("dmidecode", test::readFile(fixtures + "/linux/dmidecode.txt"));
  // Two classes are taken out before comparing. HDAUDIO_DEVICE is read from the running machine,
  // which may have none, so its removal from the inventory tolerates a missing key, while the
  // stored result must contain it. SCANPROPERTIES is checked only for having one entry. When the
  // comparison fails, the whole inventory is printed as JSON, ready to be compared with the stored
  // file. An empty command list for BIOS must give an empty result, and a host name without a
  // domain must be refused.
  auto r = script("FIXTURES = '" + fixtures + "'\n" + R"PY(
import json
import ZUVO.System as S

config = json.load(open(FIXTURES + "/sample_config.json"))
expected = json.load(open(FIXTURES + "/linux/expected_inventory.json"))
# The sound codecs come from the machine's own /proc/asound.
expected.pop("HDAUDIO_DEVICE")
inventory = S.hardwareInventory(config)
assert len(inventory.pop("SCANPROPERTIES")) == 1
inventory.pop("HDAUDIO_DEVICE", None)
assert inventory == expected, json.dumps(inventory)
assert S.hardwareExtendedInventory([], {"BIOS": []}) == {}
predefined = S.hardwarePredefinedInventory(config, {})
assert isinstance(predefined, dict)
objects = S.auditHardware(config, "client.example.org")
classes = {o.getHardwareClass() for o in objects}
assert {"BIOS", "PROCESSOR", "USB_DEVICE"} <= classes and {o.hostId for o in objects} == {"client.example.org"}, classes
try:
    S.auditHardware(config, "client")
    raise AssertionError("no error")
except ValueError as e:
    assert "Bad fqdn" in str(e), str(e)
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

// Builds a disk object from prepared listings, so no real block device is opened and the numbers
// are known in advance.
TEST_F(PythonLibraryTest, DisksFromTheirListings) {
  // Added without any output, these keep the library from running the real partitioning and
  // probing tools. Only sfdisk is given answers, further down.
  for (const char* p : {"sfdisk", "blkid", "partprobe", "modprobe", "hwinfo", "lshw"}) standIns_.add(p);
  // The size is in blocks of 1024 bytes: 488386584 * 1024 = 500107862016 bytes, the value the
  // script expects. The same count appears in the data passed to getHarddisks, so the numbers must
  // be changed together.
  test::writeFile(dir_ / "size", "488386584\n");
  // The byte count agrees with the size above, and 976773168 sectors of 512 bytes give the same
  // total. The table ends after its heading with no rows, which is why the script expects an empty
  // partition list.
  test::writeFile(dir_ / "list",
                  "Disk /dev/sda: 20 GiB, 500107862016 bytes, 976773168 sectors\n"
                  "Units: sectors of 1 * 512 = 512 bytes\n\nDevice     Boot   Start      End  Sectors  Size Id Type\n");
  // Answers the separate geometry question asked with -g.
  test::writeFile(dir_ / "geometry", "/dev/x: 2610 cylinders, 255 heads, 63 sectors/track\n");
  standIns_.behaveBy("sfdisk", "case \"$*\" in\n"
                               "  '--no-reread -s '*) cat '" + dir_ / "size" + "'; exit 0 ;;\n"
                               "  '--no-reread -l '*|'--no-reread -uS -l '*) cat '" + dir_ / "list" + "'; exit 0 ;;\n"
                               "  '-g '*) cat '" + dir_ / "geometry" + "'; exit 0 ;;\n"
                               "esac\n");
  // The "total:" line looks like a device line but must not become a disk: with /dev/sda present
  // exactly one disk is returned, and with the total alone the call must fail. The handler there
  // catches every Exception, so the check of the message is what tells the wanted error from the
  // script's own "no error".
  auto r = script(R"PY(
import ZUVO.System as S

disks = S.getHarddisks(data=["/dev/sda: 488386584", "total: 488386584 blocks"])
assert [d.device for d in disks] == ["/dev/sda"] and disks[0].size == 500107862016, [(d.device, d.size) for d in disks]
disk = disks[0]
assert isinstance(disk, S.Harddisk) and disk.getPartitions() == [] and disk.bytesPerSector == 512
try:
    S.getHarddisks(data=["total: 488386584 blocks"])
    raise AssertionError("no error")
except Exception as e:
    assert "No harddisks found!" in str(e), str(e)
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

// A full round trip: a source tree is packed, and the resulting file is opened again through the
// reading class, so both sides must agree on the format.
TEST_F(PythonLibraryTest, ProductPackagesBuiltAndRead) {
  // The file name is made from the control data: product id, product version and package version,
  // here testprod, 1.0 and 2, giving testprod_1.0-2.zuvo. The client data directory has to be set
  // before extractData, as that is where the files go. The list of client files also names
  // directories, so "files" stands beside files/data.txt. A missing package must be reported with
  // its name.
  auto r = script(R"PY(
import os
import ZUVO.Util.Product as P
from ZUVO.Util.File.Zuvo import PackageControlFile

for name, text in (("ZUVO/control", "[Package]\nversion: 2\ndepends: \n\n[Product]\ntype: localboot\nid: testprod\n"
                                     "name: Test product\nversion: 1.0\npriority: 0\nsetupScript: setup.sh\n"),
                   ("CLIENT_DATA/setup.sh", "setup\n"), ("CLIENT_DATA/files/data.txt", "data\n")):
    os.makedirs(os.path.dirname("WORK/src/" + name), exist_ok=True)
    with open("WORK/src/" + name, "w") as f:
        f.write(text)
os.makedirs("WORK/out")
package = P.ProductPackageSource("WORK/src", packageFileDestDir="WORK/out", tempDir="WORK").pack()
assert package == "WORK/out/testprod_1.0-2.zuvo", package
read = P.ProductPackageFile(package, tempDir="WORK")
control = read.getMetaData()
assert isinstance(control, PackageControlFile) and control.getProduct().id == "testprod"
os.makedirs("WORK/depot")
read.setClientDataDir("WORK/depot")
read.extractData()
assert sorted(read.getClientDataFiles()) == ["files", "files/data.txt", "setup.sh"], read.getClientDataFiles()
read.cleanup()
try:
    P.ProductPackageFile("WORK/missing.zuvo", tempDir="WORK").getMetaData()
    raise AssertionError("no error")
except Exception as e:
    assert "missing.zuvo" in str(e), repr(e)
print("done")
)PY");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

// Backs up the configuration alone and reads the archive again. The system files it needs are
// written into the sandbox first.
TEST_F(PythonLibraryTest, BackupArchiveOfTheConfiguration) {
  // Gives the configuration a host id of its own inside the sandbox.
  box_->writeSystemFile("/etc/zuvo/zuvo.conf", "[host]\nid = \"config.example.org\"\n");
  // The archive must report one backend called "file", which is the name of this file without its
  // ending.
  box_->writeSystemFile("/etc/zuvo/backends/file.conf", "module = 'File'\nconfig = {}\n");
  // Sends every method to the file backend, so the dispatch rules and the backend configuration
  // above name the same backend.
  box_->writeSystemFile("/etc/zuvo/backendManager/dispatch.conf", ".* : file\n");
  // The archive is closed before it is opened for reading, because its end is written only then.
  // Only the configuration was added, so hasFileBackend must be false even though a file backend
  // is configured: the configuration and the backend's data are separate parts. The stored system
  // information is compared with that of the running sandbox, which works because both are taken
  // in the same script.
  auto r = script(R"PY(
from ZUVO.Util.File.Zuvo import ZuvoBackupArchive, getSysInfo
from ZUVO.Exceptions import ZuvoBackupFileError

archive = ZuvoBackupArchive("WORK/backup.tar.bz2", "w")
archive.backupConfiguration()
archive.close()
read = ZuvoBackupArchive("WORK/backup.tar.bz2")
assert read.hasConfiguration() and not read.hasFileBackend() and read.verify()
assert [b["name"] for b in read.backends] == ["file"], read.backends
assert read.sysinfo["hostname"] == getSysInfo()["hostname"], read.sysinfo
read.close()
try:
    ZuvoBackupArchive("WORK/missing.tar.bz2")
    raise AssertionError("no error")
except ZuvoBackupFileError:
    pass
print("done")
)PY");
  // The system files above are part of what is tested, so when this fails, check that they still
  // match what the script expects before looking at the archive code.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n");
}

}  // namespace
}  // namespace zuvo::utils
