/*
 * Checks the readers of the pci.ids and usb.ids databases, which map vendor, device and subsystem
 * ids to names. The number of leading tabs gives a line's level, and each indented line belongs to
 * the last accepted line above it. Reading happens at the first lookup or through parse, and a bad
 * line is logged without stopping the rest. An id that is well formed but not listed gives
 * nullopt, while a malformed one throws.
 */
#include "zuvo_legacy/Util/File/pciids_file.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/require.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy {
namespace {

using backend::testing::LogCapture;
using test::TempDir;
using test::writeFile;

// Good entries are mixed with lines that must fail alone: a device with no vendor above it, a
// vendor id of eight digits and a subsystem id that is not hexadecimal. "C 00" starts the class
// list.
const char* const kPciIds =
    "# pci.ids excerpt\n"
    "\t0001  Device before any vendor\n"
    "8086  Intel Corporation\n"
    "\t10d3  82574L Gigabit Network Connection\n"
    "\t\t8086 a01f  Gigabit CT Desktop Adapter\n"
    "\t\t103c 1785  NC112i\n"
    "\t\tzz 1  broken subsystem\n"
    "\t1502  82579LM Gigabit Network Connection\n"
    "12345678  Too long vendor\n"
    "\t9999  device of the too long vendor goes to the previous vendor\n"
    "10ec  Realtek\n"
    "\t8168  RTL8111\n"
    "8086  Intel Corporation (renamed)\n"
    "\t1503  82579V\n"
    "C 00  Unclassified device\n"
    "\t00  Non-VGA unclassified device\n"
    "ffff  After the class list\n";

// The lines with two tabs describe interfaces and hold one short id, not the pair of ids a PCI
// subsystem line has.
const char* const kUsbIds =
    "1d6b  Linux Foundation\n"
    "\t0002  2.0 root hub\n"
    "\t0003  3.0 root hub\n"
    "0bda  Realtek Semiconductor Corp.\n"
    "\t8153  RTL8153 Gigabit Ethernet Adapter\n"
    "\t\t00  Interface zero\n"
    "\t\t01  Interface one\n";

TEST(PciidsFile, ReadsVendorsDevicesAndSubsystems) {
  TempDir dir;
  writeFile(dir / "pci.ids", kPciIds);
  PciidsFile ids(dir / "pci.ids");
  // The file is read by the first lookup below, so the capture has to exist before it.
  LogCapture log;
  // 8086 is listed twice, and the later name replaces the earlier one.
  EXPECT_EQ(ids.getVendor("8086"), "Intel Corporation (renamed)");
  // A vendor listed twice keeps its devices.
  EXPECT_EQ(ids.getDevice("8086", "10D3"), "82574L Gigabit Network Connection");
  // 1503 stands under the second listing of 8086, so both listings feed one vendor.
  EXPECT_EQ(ids.getDevice("8086", "1503"), "82579V");
  // Ids are matched in either case, both in the file and in the query.
  EXPECT_EQ(ids.getSubDevice("8086", "10d3", "103C", "1785"), "NC112i");
  EXPECT_EQ(ids.getSubDevice("8086", "10d3", "8086", "A01F"), "Gigabit CT Desktop Adapter");
  EXPECT_EQ(ids.getDevice("10EC", "8168"), "RTL8111");
  EXPECT_EQ(ids.getVendor("1234"), std::nullopt);
  // The line for 0001 comes before any vendor, so it is logged and attached to none.
  EXPECT_EQ(ids.getDevice("8086", "0001"), std::nullopt);
  // Subsystems belong to one device: 8086:A01F is listed under 10D3 and must not be found under
  // 1502.
  EXPECT_EQ(ids.getSubDevice("8086", "1502", "8086", "A01F"), std::nullopt);
  // The class list ends the reading.
  EXPECT_EQ(ids.getVendor("FFFF"), std::nullopt);
  // A bad vendor line fails alone; its device line lands under the vendor before.
  EXPECT_EQ(ids.getDevice("8086", "9999"), "device of the too long vendor goes to the previous vendor");

  // The message repeats the whole line, with its leading tab.
  const std::string prefix = "Parse error in file '" + (dir / "pci.ids") + "': ";
  EXPECT_TRUE(log.contains(common::logging::ERROR, prefix + "\t0001  Device before any vendor")) << log.joined();
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Bad hardware vendor id '12345678'")) << log.joined();
  // The file has "zz". The id is put into upper case before it is checked, so the message shows
  // 'ZZ'.
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Bad hardware vendor id 'ZZ'")) << log.joined();
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "Parsing ids file " + (dir / "pci.ids")));
}

// The ids are too short ("808" and "1") or not hexadecimal ("xyz1"). In the last call device 0001
// is not listed either, but the malformed id still throws instead of giving nullopt.
TEST(PciidsFile, LookupsCoerceTheirIds) {
  PciidsFile ids("unused");
  ids.parse({"8086  Intel\n"});
  EXPECT_THROW(ids.getVendor("808"), ValueError);
  EXPECT_THROW(ids.getDevice("8086", "xyz1"), ValueError);
  EXPECT_THROW(ids.getSubDevice("8086", "0001", "1", "0001"), ValueError);
}

// The one-field interface lines are reported as bad ids because "00" does not have four digits.
// The device above them keeps its name.
TEST(UsbidsFile, InterfaceLinesAreSkipped) {
  UsbidsFile ids("unused");
  LogCapture log;
  Lines lines;
  std::string text = kUsbIds;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    // Every line of kUsbIds ends with a newline, so find always succeeds here. Text added without
    // a final newline would need the npos case handled.
    end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start + 1));
  }
  ids.parse(lines);
  EXPECT_EQ(ids.getVendor("0BDA"), "Realtek Semiconductor Corp.");
  EXPECT_EQ(ids.getDevice("0bda", "8153"), "RTL8153 Gigabit Ethernet Adapter");
  EXPECT_EQ(ids.getDevice("1d6b", "0003"), "3.0 root hub");
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Bad hardware vendor id '00'")) << log.joined();
}

// Debian's own databases, read whole.
TEST(PciidsFile, DebianDatabases) {
  // Both databases must be installed on the machine that runs the test, so their absence is
  // reported with the command that provides them.
  for (const char* path : {"/usr/share/misc/pci.ids", "/usr/share/misc/usb.ids"}) {
    ZUVO_REQUIRE(std::filesystem::exists(path), path << " is missing: run scripts/bootstrap");
  }
  PciidsFile pci("/usr/share/misc/pci.ids");
  EXPECT_EQ(pci.getVendor("8086"), "Intel Corporation");
  // Only the presence of a name is checked, so its wording may differ between releases of the
  // database.
  EXPECT_TRUE(pci.getDevice("8086", "100e").has_value());
  UsbidsFile usb("/usr/share/misc/usb.ids");
  EXPECT_EQ(usb.getDevice("1d6b", "0002"), "2.0 root hub");
}

}  // namespace
}  // namespace zuvo::legacy
