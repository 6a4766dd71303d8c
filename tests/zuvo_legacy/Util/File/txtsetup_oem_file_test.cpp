/*
 * Checks TxtSetupOemFile, which reads the txtsetup.oem file of a Windows driver disk, answers
 * which driver and files belong to a device, and writes the file back. Parsing fills lists of
 * disks, defaults, component options, files, hardware ids and configs, linked by component name
 * and component id. A device lookup picks a hardware id record, and its component then leads to
 * the files and, through their disk names, to directories. Parsing happens at the first lookup or
 * through parse, which replaces what was read before. The last tests cover generate, whose output
 * must read back to the same lists.
 */
#include "zuvo_legacy/Util/File/txtsetup_oem_file.hpp"

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy {
namespace {

using backend::testing::LogCapture;
using test::readFile;
using test::TempDir;
using test::writeFile;

// A RAID driver disk for x86 and amd64, with a vendor-only id, an id with
// a subsystem, a dll and registry values.
const char* const kTxtSetup = R"TXT([Disks]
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
dll = d2, helper.dll
catalog = d1, iaStor.cat

[Files.scsi.iaStor_amd64]
driver = d1, iaStor64.sys, iaStor

[HardwareIds.scsi.iaStor_x86]
id = "PCI\VEN_8086&DEV_2822&CC_0104", "iaStor"
id = "PCI\VEN_1000&DEV_0030&SUBSYS_10001000", "iaStor"
id = "PCI\VEN_10DE", "nvStor"

[HardwareIds.scsi.iaStor_amd64]
id = "PCI\VEN_8086&DEV_2822&CC_0104", "iaStor"

[Config.iaStor_x86]
value = Parameters\PnpInterface, 5, REG_DWORD, 1
value = "", Tag, REG_DWORD, 1f

[Config.iaStor_amd64]
value = Parameters\PnpInterface, 5, REG_DWORD, 1
)TXT";

// Splits text into lines that keep their newline.
Lines linesOf(const std::string& text) {
  Lines lines;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    // For a last line without a newline, end is its last character, so the line is taken whole and
    // the next start equals the text size, which ends the loop.
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
  }
  return lines;
}

// The members depend on their order: path needs dir and file needs path. The file object is built
// before SetUp writes the text, which works because its constructor does not read the file.
struct TxtSetupOemFileTest : ::testing::Test {
  TempDir dir;
  std::string path = dir / "txtsetup.oem";
  TxtSetupOemFile file{path};
  void SetUp() override { writeFile(path, kTxtSetup); }
};

TEST_F(TxtSetupOemFileTest, ParsesEveryList) {
  LogCapture log;
  const auto& devices = file.getDevices();
  ASSERT_EQ(devices.size(), 4u);
  // What follows the device id is kept as one string with its leading ampersand. The type comes
  // from the text before the backslash.
  EXPECT_EQ(devices[0], (TxtSetupDevice{"8086", "2822", "&CC_0104", "PCI", "iaStor", "scsi", "iaStor_x86"}));
  EXPECT_EQ(devices[1].extra, "&SUBSYS_10001000");
  // An id without a DEV part has no device and no extra, which is different from empty strings.
  EXPECT_EQ(devices[2], (TxtSetupDevice{"10DE", std::nullopt, std::nullopt, "PCI", "nvStor", "scsi", "iaStor_x86"}));
  EXPECT_EQ(file.componentNames(), std::vector<std::string>{"scsi"});
  EXPECT_EQ(file.componentOptions()[0],
            (TxtSetupComponentOption{"scsi", "Intel RAID (x86)", "iaStor_x86", std::string("iaStor")}));
  // The amd64 line has only a description, so its optional second field is unset.
  EXPECT_EQ(file.componentOptions()[1].optionName, std::nullopt);
  EXPECT_EQ(file.defaultComponentIds(), (std::vector<TxtSetupDefault>{{"scsi", "iaStor_x86"}}));
  // Three ids name iaStor, but each service is listed once, in order of first use.
  EXPECT_EQ(file.serviceNames(), (std::vector<std::string>{"iaStor", "nvStor"}));
  // Tag file and directory lose their leading backslash, and the description loses its quotes.
  EXPECT_EQ(file.driverDisks()[0], (TxtSetupDriverDisk{"d1", "Intel Storage Driver", "iaStor.sys", "drivers"}));
  EXPECT_EQ(file.files().size(), 5u);
  // Here the quotes of the empty key name are kept, and the value stays text and is not converted
  // to a number.
  EXPECT_EQ(file.configs()[1], (TxtSetupConfig{"\"\"", "Tag", "REG_DWORD", "1f", "iaStor_x86"}));
  for (const char* step : {"Searching for component names and options", "Searching for default component ids",
                           "Searching for devices", "Searching for disks", "Searching for files",
                           "Searching for configs"})
    EXPECT_TRUE(log.contains(common::logging::INFO, step)) << step;
}

// 8086:2822 is listed for both the x86 and the amd64 component, so the architecture decides which
// record is returned. Its name may be in either case. For "all" and "arm64" the first record,
// iaStor_x86, is returned.
TEST_F(TxtSetupOemFileTest, DeviceLookupFollowsTheArchitecture) {
  struct Case {
    const char* architecture;
    const char* componentId;
  };
  for (const Case& c : {Case{"x86", "iaStor_x86"}, Case{"X64", "iaStor_amd64"}, Case{"all", "iaStor_x86"},
                        Case{"arm64", "iaStor_x86"}}) {
    EXPECT_EQ(file.getDevice("8086", "2822", "", c.architecture).componentId, c.componentId) << c.architecture;
  }
  // The capture starts after the loop, so the message must come from the x64 lookup below, which
  // passes over the x86 record before it reaches the amd64 one.
  LogCapture log;
  file.getDevice("8086", "2822", "PCI", "x64");
  EXPECT_TRUE(log.contains(common::logging::DEBUG,
                           "Skipping device with component id 'iaStor_x86' which does not seem to match "
                           "architecture 'x64'"));
  // A vendor-only id matches every device of that vendor.
  EXPECT_EQ(file.getDevice("10de", "abcd").serviceName, "nvStor");
  EXPECT_TRUE(file.isDeviceKnown("10DE", "0001"));
  // A vendor-only id still requires the right type.
  EXPECT_FALSE(file.isDeviceKnown("10DE", "0001", "USB"));
  // The record for vendor 1000 names device 0030, so another device of that vendor is unknown.
  EXPECT_FALSE(file.isDeviceKnown("1000", "0031"));
  try {
    file.getDevice("1000", "0031");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "Device '1000:0031' not found in txtsetup.oem file '" + path + "'");
  }
  // An unknown architecture and a malformed id are errors in the call itself. They throw
  // ValueError, not the RuntimeError of a device that is not found.
  EXPECT_THROW(file.getDevice("8086", "2822", "", "ia64"), ValueError);
  EXPECT_THROW(file.getDevice("80866", "2822"), ValueError);
}

// Each path is the directory of the file's disk, a slash and the file name: helper.dll is on d2,
// whose directory is other. The order is that of the [Files] section. An empty type list selects
// all types, and types match in either case. With x64 the files come from the amd64 component,
// which has just one.
TEST_F(TxtSetupOemFileTest, FilesForDevice) {
  using Paths = std::vector<std::string>;
  EXPECT_EQ(file.getFilesForDevice("8086", "2822"),
            (Paths{"drivers/iaStor.sys", "drivers/iaStor.inf", "other/helper.dll", "drivers/iaStor.cat"}));
  EXPECT_EQ(file.getFilesForDevice("8086", "2822", "", {"DRIVER", "inf"}),
            (Paths{"drivers/iaStor.sys", "drivers/iaStor.inf"}));
  EXPECT_EQ(file.getFilesForDevice("8086", "2822", "", {}, "x64"), Paths{"drivers/iaStor64.sys"});
}

// Parsing accepts a file entry that names an undefined disk. The error comes when the paths are
// built, because only then is the disk looked up.
TEST_F(TxtSetupOemFileTest, FileOnAnUnknownDiskFails) {
  std::string text = kTxtSetup;
  // "dll = d2" has 8 characters. Changing the sample text means changing this length as well.
  text.replace(text.find("dll = d2"), 8, "dll = d9");
  file.parse(linesOf(text));
  try {
    file.getFilesForDevice("8086", "2822");
    FAIL();
  } catch (const RuntimeError& e) {
    // The record is printed as a dictionary with None for an unset field. Only the driver line has
    // a third field, so optionName is unset for this dll.
    EXPECT_EQ(e.message(),
              "Driver disk for file {'fileType': 'dll', 'diskName': 'd9', 'filename': 'helper.dll', 'componentName': "
              "'scsi', 'componentId': 'iaStor_x86', 'optionName': None} not found in txtsetup.oem file '" +
                  path + "'");
  }
}

TEST_F(TxtSetupOemFileTest, NamesThatLeaveTheDriverDiskAreRefused) {
  struct Case {
    const char* from;
    const char* to;
  };
  // The first three cases change the directory of disk d1, the others the name of the inf file.
  // They cover a parent directory, an absolute path, a drive letter and a climb out of a
  // subdirectory, with both kinds of slash.
  for (const Case& c : {Case{"\\drivers\n", "\\..\\drivers\n"}, Case{"\\drivers\n", "\\\\abs\n"},
                        Case{"\\drivers\n", "\\C:\\x\n"}, Case{"iaStor.inf\n", "../../etc/passwd\n"},
                        Case{"iaStor.inf\n", "/etc/passwd\n"}, Case{"iaStor.inf\n", "sub\\..\\..\\x\n"}}) {
    std::string text = kTxtSetup;
    text.replace(text.find(c.from), std::string(c.from).size(), c.to);
    // Parsing must succeed with these names, since an exception here would fail the test. They are
    // refused when the paths are built.
    file.parse(linesOf(text));
    EXPECT_THROW(file.getFilesForDevice("8086", "2822"), ValueError) << c.to;
  }
  std::string text = kTxtSetup;
  // Two dots count as a parent directory only when they are a whole path component. "..x.." is an
  // ordinary name, so this path is accepted and its backslash is kept.
  text.replace(text.find("iaStor.inf\n"), 11, "sub/..x..\\ok.inf\n");
  file.parse(linesOf(text));
  EXPECT_EQ(file.getFilesForDevice("8086", "2822", "", {"inf"}), std::vector<std::string>{"drivers/sub/..x..\\ok.inf"});
}

TEST(TxtSetupOemFile, ComponentOptionsFoundInAnyCase) {
  TxtSetupOemFile file("unused");
  // The section is [SCSI], while the other headers say scsi, so the options are found only if the
  // case is ignored. The directory "\." becomes ".", which gives "./ahci.sys".
  file.parse(linesOf("[Disks]\nd1 = \"Disk\", \\tag, \\.\n[SCSI]\nahci = \"AHCI\"\n"
                     "[Files.scsi.ahci]\ndriver = d1, ahci.sys\n"
                     "[HardwareIds.scsi.ahci]\nid = \"PCI\\VEN_8086&DEV_2922\", \"ahci\"\n"));
  EXPECT_EQ(file.getComponentOptionsForDevice("8086", "2922").description, "AHCI");
  EXPECT_EQ(file.getFilesForDevice("8086", "2922"), std::vector<std::string>{"./ahci.sys"});
  // The second parse discards the first result. The device is still listed, but the component has
  // no option called ahci, so looking up its options fails.
  file.parse(linesOf("[Disks]\nd1 = \"Disk\", \\tag, \\.\n[SCSI]\nother = \"Other\"\n"
                     "[HardwareIds.scsi.ahci]\nid = \"PCI\\VEN_8086&DEV_2922\", \"ahci\"\n"));
  try {
    file.getComponentOptionsForDevice("8086", "2922");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(),
              "Component options for device {'vendor': '8086', 'device': '2922', 'extra': None, 'type': 'PCI', "
              "'serviceName': 'ahci', 'componentName': 'scsi', 'componentId': 'ahci'} not found in txtsetup.oem "
              "file 'unused'");
  }
}

// With no default in the file, the first component id listed becomes the default. All dll entries
// are removed, which leaves 4 of the 5 files.
TEST(TxtSetupOemFile, WorkaroundsSetADefaultAndDropDlls) {
  TempDir dir;
  std::string text = kTxtSetup;
  // The replaced text is 29 characters long, newlines included. The [Defaults] header stays, so
  // the section is present but empty.
  text.replace(text.find("[Defaults]\nscsi = iaStor_x86\n"), 29, "[Defaults]\n");
  writeFile(dir / "txtsetup.oem", text);
  TxtSetupOemFile file(dir / "txtsetup.oem");
  // applyWorkarounds is the first call that needs the content and triggers the parse, so the
  // capture only has to precede it.
  LogCapture log;
  file.applyWorkarounds();
  EXPECT_EQ(file.defaultComponentIds(), (std::vector<TxtSetupDefault>{{"scsi", "iaStor_x86"}}));
  EXPECT_TRUE(log.contains(common::logging::INFO,
                           "No default component ids found, using 'iaStor_x86' as default component id"));
  EXPECT_EQ(file.files().size(), 4u);
  for (const auto& f : file.files()) EXPECT_NE(f.fileType, "dll");
}

// A single malformed line, or a missing list of devices or disks, fails the whole parse, unlike
// the readers that skip a bad line.
TEST(TxtSetupOemFile, MalformedFilesFailTheParse) {
  const std::string disks = "[Disks]\nd1 = \"Disk\", \\tag, \\dir\n";
  const std::string ids = "[HardwareIds.scsi.a]\nid = \"PCI\\VEN_8086&DEV_2922\", \"svc\"\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // Each text is complete apart from one defect, so the expected message can only come from that
  // defect. The disks and ids strings supply the sections that must not be missing.
  const std::vector<Case> cases = {
      {disks, "No devices found in txtsetup file 'gone.oem'"},
      {ids, "No driver disks found in txtsetup file 'gone.oem'"},
      {"[Defaults]\nscsi\n" + disks + ids, "Bad line 'scsi' in txtsetup file 'gone.oem': missing '='"},
      {"[HardwareIds.scsi.a]\nid = \"PCI\\VEN_8086&DEV_2922\"\n" + disks,
       "Bad line 'id = \"PCI\\VEN_8086&DEV_2922\"' in txtsetup file 'gone.oem': missing ','"},
      {"[HardwareIds.scsi.a]\nid = \"PCI\\VEN_80866&DEV_2922\", \"x\"\n" + disks, "Bad hardware vendor id '80866'"},
      {ids + "[Disks]\nd1 = \"Disk\", \\tag\n", "expected description, tag file and driver directory"},
      {ids + disks + "[Files.scsi.a]\ndriver = d1\n", "expected disk name and file name"},
      {ids + disks + "[Files.scsi.a]\ndriver\n", "Bad line 'driver' in txtsetup file 'gone.oem': missing '='"},
      {ids + disks + "[Config.a]\nvalue = k, n, REG_SZ\n", "expected key name, value name, value type and value"},
  };
  for (const Case& c : cases) {
    TxtSetupOemFile file("gone.oem");
    try {
      file.parse(linesOf(c.text));
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const Exception& e) {
      // Some expected texts are only fragments, so the message is searched, not compared. Catching
      // the base class lets one loop cover the different exception types.
      EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
    }
    // The parsed flag stayed off: the next lookup parses the (missing) file.
    EXPECT_THROW(file.getDevices(), FileNotFoundError) << c.text;
  }
}

// The sample is parsed from lines, written to a new file and read back by a third object.
// Comparing all its lists with those of the fixture's file shows that writing loses nothing.
TEST_F(TxtSetupOemFileTest, GenerateWritesWhatParseReadsBack) {
  file.parse();
  const std::string out = dir / "out.oem";
  TxtSetupOemFile writer(out);
  // out.oem does not exist yet, so the writer gets its content from lines. Its path is used only
  // as the target of generate.
  writer.parse(linesOf(kTxtSetup));
  writer.generate();
  const std::string written = readFile(out);
  EXPECT_TRUE(written.starts_with("[Disks]\r\nd1 = \"Intel Storage Driver\", \\iaStor.sys, \\drivers\r\nd2 = \"Sec"))
      << written;
  // An id is put together again from its type, vendor, device and extra. The vendor-only id
  // checked next must come out without an empty DEV part.
  EXPECT_NE(written.find("id = \"PCI\\VEN_1000&DEV_0030&SUBSYS_10001000\", \"iaStor\"\r\n"), std::string::npos);
  EXPECT_NE(written.find("id = \"PCI\\VEN_10DE\", \"nvStor\"\r\n"), std::string::npos);
  EXPECT_NE(written.find("\r\n[Config.iaStor_amd64]\r\nvalue = Parameters\\PnpInterface, 5, REG_DWORD, 1\r\n"),
            std::string::npos);
  // Every line ends with CR LF, the empty ones too.
  std::size_t lines = 0;
  for (std::size_t pos = written.find('\n'); pos != std::string::npos; pos = written.find('\n', pos + 1)) {
    ++lines;
    // Testing pos first keeps the index from going below zero when the text starts with a newline.
    ASSERT_TRUE(pos > 0 && written[pos - 1] == '\r') << "line " << lines;
  }
  EXPECT_EQ(written.back(), '\n');
  EXPECT_NE(written.find("\r\n\r\n[scsi]\r\n"), std::string::npos);

  // A new object has to read the file from disk, so the comparison does not rest on what the
  // writer still holds.
  TxtSetupOemFile again(out);
  EXPECT_EQ(again.getDevices(), file.getDevices());
  EXPECT_EQ(again.componentNames(), file.componentNames());
  EXPECT_EQ(again.componentOptions(), file.componentOptions());
  EXPECT_EQ(again.defaultComponentIds(), file.defaultComponentIds());
  EXPECT_EQ(again.serviceNames(), file.serviceNames());
  EXPECT_EQ(again.driverDisks(), file.driverDisks());
  EXPECT_EQ(again.files(), file.files());
  EXPECT_EQ(again.configs(), file.configs());
}

// The records come from headers spelled scsi, the component from [SCSI]. If generate matched the
// names exactly, it would find no files or ids for the component and drop them. The written
// headers take the spelling of the component section.
TEST(TxtSetupOemFile, GenerateKeepsRecordsOfSectionsNamedInAnotherCase) {
  TempDir dir;
  TxtSetupOemFile file(dir / "txtsetup.oem");
  file.parse(linesOf("[Disks]\nd1 = \"Disk\", \\tag, \\dir\n[SCSI]\nahci = \"AHCI\"\n"
                     "[Files.scsi.ahci]\ndriver = d1, ahci.sys\n"
                     "[HardwareIds.scsi.ahci]\nid = \"PCI\\VEN_8086&DEV_2922\", \"ahci\"\n"));
  file.generate();
  const std::string written = readFile(dir / "txtsetup.oem");
  EXPECT_NE(written.find("[Files.SCSI.ahci]\r\ndriver = d1, ahci.sys\r\n"), std::string::npos) << written;
  EXPECT_NE(written.find("[HardwareIds.SCSI.ahci]\r\nid = \"PCI\\VEN_8086&DEV_2922\", \"ahci\"\r\n"),
            std::string::npos)
      << written;
}

// The input is UTF-8 and the output is Windows-1250, where each of these Czech letters is one
// byte: Ř is D8, č is E8, Š is 8A and Ě is CC.
TEST(TxtSetupOemFile, GenerateEncodesInWindows1250OrWritesNothing) {
  TempDir dir;
  const std::string path = dir / "txtsetup.oem";
  const std::string base = "[Disks]\nd1 = \"Disk\", \\tag, \\dir\n[HardwareIds.scsi.a]\nid = \"PCI\\VEN_8086\", \"s\"\n";
  writeFile(path, base + "[scsi]\na = \"Řadič ŠTĚRBA\"\n");
  TxtSetupOemFile file(path);
  file.parse();
  file.generate();
  const std::string written = readFile(path);
  // The literal is split after \xD8 because a hex escape takes all hex digits that follow and
  // would swallow the "ad" of the next letters.
  EXPECT_NE(written.find("a = \"\xD8" "adi\xE8 \x8AT\xCCRBA\"\r\n"), std::string::npos) << written;

  // These bytes are two Japanese characters in UTF-8, which Windows-1250 cannot represent.
  writeFile(path, base + "[scsi]\na = \"\xE6\x97\xA5\xE6\x9C\xAC\"\n");
  const std::string old = readFile(path);
  TxtSetupOemFile japanese(path);
  japanese.parse();
  EXPECT_THROW(japanese.generate(), ValueError);
  // The file that was read is also the target, so the text must be encoded in full before the file
  // is touched. Otherwise a failed generate would destroy the old content.
  EXPECT_EQ(readFile(path), old);
}

}  // namespace
}  // namespace zuvo::legacy
