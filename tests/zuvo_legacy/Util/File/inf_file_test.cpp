/*
 * Checks how InfFile turns the text of a Windows .inf file into device records and source disk
 * names. The fixture writes the sample text to a temporary directory before each of its tests, and
 * an InfFile reads its path at the first lookup, not in its constructor. Tests that need other
 * input hand lines straight to parse, which then serve the lookups instead of the file. Where log
 * messages are checked, a LogCapture is created before the parsing starts, because it has to be in
 * place when the messages are written.
 */
#include "zuvo_legacy/Util/File/inf_file.hpp"

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy {
namespace {

using backend::testing::LogCapture;
using test::TempDir;
using test::writeFile;

// A driver for two network chips, an audio codec and a USB and ACPI device,
// with the twists real .inf files have.
const char* const kInf = R"INF(; a comment line
[Version]
Signature = "$WINDOWS NT$"
Class     = %NetClass%
ClassGUID = {4d36e972-e325-11ce-bfc1-08002be10318}

[SourceDisksNames]
1 = %DiskName%,,,
2 = "Second disk" , file.tag
[SourceDisksNames.amd64]
1 = %DiskName%
3 = %Unknown% , x

[Manufacturer]
%Intel% = Intel, NTamd64.6.1, NTx86

[Intel.NTamd64.6.1]
%Nic1% = Install, \
         PCI\VEN_8086&DEV_10D3&SUBSYS_00008086, \
         PCI\VEN_8086&DEV_FFFF
%Nic2% = Install, PCI\VEN_8086&DEV_1502   ; inline comment
%Audio% = Install, HDAUDIO\FUNC_01&VEN_10EC&DEV_0662
%AudioPci% = Install, PCI\VEN_10EC&DEV_0662
%Broken% = Install, PCI\VEN_12345678&DEV_0001
%Usb% = Install, USB\VID_0BDA&PID_8153
%Acpi% = Install, ACPI\INT_-_33A0
%NoId% = Install
Garbage line without anything

[Intel.NTx86]
%Nic1% = Install, PCI\VEN_8086&DEV_10D3
%Later% = Install, PCI\VEN_1234&DEV_5678

[Intel.NTamd64.6.1]
%Again% = Install, PCI\VEN_AAAA&DEV_BBBB

[NotADeviceSection]
%X% = Install, PCI\VEN_CCCC&DEV_DDDD

[Strings.0407]
NetClass = "Netzwerk"
DiskName = "Treiberdiskette"

[Strings]
NetClass = "net"
DiskName  = "Intel Driver Disk"
Intel = "Intel"
)INF";

// Splits text into lines that keep their newline, as a line-wise file read would give them. "a\nb"
// becomes "a\n" and "b", and an empty text gives no lines.
Lines linesOf(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Without a final newline the length passed to substr is one too large, which substr clamps.
    // The next start is then past the end, so the loop stops.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

// The path is built from dir, so dir must stay declared before it. GoogleTest makes a new fixture
// for each test, so no test sees another's directory.
struct InfFileTest : ::testing::Test {
  TempDir dir;
  std::string path = dir / "net.inf";
  void SetUp() override { writeFile(path, kInf); }
};

TEST_F(InfFileTest, ReadsDevicesOfTheListedSectionsOnce) {
  InfFile inf(path);
  LogCapture log;
  const auto& devices = inf.getDevices();
  std::vector<std::tuple<std::string, std::string, std::string>> found;
  for (const auto& d : devices) {
    found.emplace_back(d.type, d.vendor, d.device);
    // A record carries the directory of the .inf file, not the path of the file itself.
    EXPECT_EQ(d.path, dir.path());
    // %NetClass% resolves through [Strings] to "net", although [Strings.0407] stands earlier with
    // another value.
    EXPECT_EQ(d.deviceClass, "net");
  }
  // The continued models line gives its first id once; HDAUDIO and PCI with
  // the same ids are two records; the decorated and undecorated sections
  // are read; the second [Intel.NTamd64.6.1] and unlisted sections are not.
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"PCI", "8086", "10D3"},     {"PCI", "8086", "1502"}, {"HDAUDIO", "10EC", "0662"},
      {"PCI", "10EC", "0662"},     {"USB", "0BDA", "8153"}, {"ACPI", "INT", "33A0"},
      {"PCI", "1234", "5678"},
  };
  // The vectors are compared in order, so records must follow the order of the sections and their
  // lines. 8086:10D3 stands again in [Intel.NTx86] but is expected once, and lines without a
  // hardware id add nothing.
  EXPECT_EQ(found, expected) << log.joined();
  // An eight-digit vendor fails its own line only.
  EXPECT_TRUE(log.contains(common::logging::ERROR,
                           "Parse error in inf file '" + path + "' line '%Broken% = Install, PCI\\VEN_12345678&DEV_0001'"))
      << log.joined();
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "   - Parsing device section: Intel.NTx86"));
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "Parsing inf file " + path));
}

// Names from [SourceDisksNames] and its .amd64 variant form one list, in which the repeated
// %DiskName% appears once. A resolved string loses its quotes, a literal keeps them, and a
// reference with no matching string stays as written.
TEST_F(InfFileTest, SourceDiskNamesUseTheFirstStringsSectionOnly) {
  InfFile inf(path);
  const std::vector<std::string> expected = {"Intel Driver Disk", "\"Second disk\"", "%Unknown%"};
  EXPECT_EQ(inf.getSourceDisksNames(), expected);
}

TEST_F(InfFileTest, LineWithoutSecondFieldIsSkippedWithWarning) {
  InfFile inf(path);
  LogCapture log;
  inf.parse(linesOf("[Manufacturer]\nM = Models\n[Models]\nA = x, ,\nB = one=two, PCI\\VEN_1111&DEV_2222\n"
                    "C = install, PCI\\VEN_3333&DEV_4444\n"));
  ASSERT_EQ(inf.getDevices().size(), 1u);
  EXPECT_EQ(inf.getDevices()[0].vendor, "3333");
  EXPECT_EQ(inf.getDevices()[0].deviceClass, "???");
  EXPECT_TRUE(log.contains(common::logging::WARNING, "Skipping bad line 'B = one=two, PCI\\VEN_1111&DEV_2222' in file"))
      << log.joined();
}

// Ids match in either case, and a given type must match too: 0BDA:8153 is listed under USB and is
// not found as PCI. 8086:FFFF is unknown because it is the second id of its models line, CCCC:DDDD
// because [Manufacturer] does not list its section.
TEST_F(InfFileTest, IsDeviceKnown) {
  InfFile inf(path);
  LogCapture log;
  EXPECT_TRUE(inf.isDeviceKnown("8086", "10d3"));
  EXPECT_TRUE(inf.isDeviceKnown("10ec", "0662", "HDAUDIO"));
  EXPECT_FALSE(inf.isDeviceKnown("0BDA", "8153", "PCI"));
  EXPECT_TRUE(inf.isDeviceKnown("0BDA", "8153", "USB"));
  EXPECT_FALSE(inf.isDeviceKnown("8086", "FFFF"));
  EXPECT_FALSE(inf.isDeviceKnown("CCCC", "DDDD"));
  // A malformed id is logged and answers false.
  EXPECT_FALSE(inf.isDeviceKnown("80861", "10D3"));
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Bad hardware vendor id '80861'")) << log.joined();
}

// A missing file shows up at the first lookup, not in the constructor, and the same object works
// once parse has been given lines. The input also mixes cases: %C% finds the string c, and
// lower-case ids come back in upper case.
TEST(InfFile, GivenLinesReplaceTheFileAndAMissingFileFails) {
  TempDir dir;
  InfFile inf(dir / "missing.inf");
  EXPECT_THROW(inf.getDevices(), FileNotFoundError);
  inf.parse(linesOf("[Version]\nClass=%C%\n[Strings]\nc=\"Display\"\n[Manufacturer]\nx=M\n[M]\nd=i, "
                    "pci\\ven_abcd&dev_ef01\n"));
  ASSERT_EQ(inf.getDevices().size(), 1u);
  // The string's value replaces the reference as it is written.
  EXPECT_EQ(inf.getDevices()[0].deviceClass, "Display");
  EXPECT_EQ(inf.getDevices()[0].vendor, "ABCD");
  EXPECT_EQ(inf.getDevices()[0].device, "EF01");
}

}  // namespace
}  // namespace zuvo::legacy
