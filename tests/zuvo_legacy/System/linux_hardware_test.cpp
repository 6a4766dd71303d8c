#include <gtest/gtest.h>

#include <filesystem>

#include "support/backend/log_capture.hpp"
#include "support/require.hpp"
#include "support/run_process.hpp"
#include "support/system_tree.hpp"
#include "zuvo_legacy/System/hardware.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/regex.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using zuvo::legacy::backend::testing::LogCapture;
namespace fs = std::filesystem;

namespace {

// Built from the source directory, so the tests do not depend on the directory they are started
// in.
const std::string kFixtures = std::string(ZUVO_TEST_SOURCE_DIR) + "/support/hwaudit/linux";

Value json(const std::string& text) { return zuvo::json_decode(text); }

/// Compares an inventory with the JSON text of the expected one.
#define EXPECT_INVENTORY(actual, expectedJson) \
  EXPECT_EQ(Value(actual), json(expectedJson)) << "actual: " << zuvo::json_encode(Value(actual))

// Parsed anew on each call, so a test can edit the value it gets without changing what others see.
Value sampleConfig() {
  return json(test::readFile(std::string(ZUVO_TEST_SOURCE_DIR) + "/support/hwaudit/sample_config.json"));
}

/// One class entry: `partsText` is the class's `Linux` text, `values` pairs of
/// attribute name and `Linux` path.
Value classEntry(const std::string& name, const std::string& partsText,
                 std::initializer_list<std::pair<std::string, std::string>> values) {
  List entries;
  // The pair {"vendor", "Vendor"} becomes {"Zuvo": "vendor", "Linux": "Vendor"}: the attribute to
  // fill, then where to read it.
  for (const auto& [attribute, path] : values) entries.push_back(Value(Map{{"Zuvo", attribute}, {"Linux", path}}));
  Map cls{{"Zuvo", Value(name)}, {"Linux", Value(partsText)}};
  return Value(Map{{"Class", Value(std::move(cls))}, {"Values", Value(std::move(entries))}});
}

// Stand-in lshw, lspci, lsusb and dmidecode print the recorded fixtures
// (or a test's own output) and record their arguments and environment.
class LinuxHardwareTest : public ::testing::Test {
 protected:
  // All four tools need an output even for a test about one of them, because a run starts each of
  // them whatever sections the configuration names.
  void SetUp() override {
    output("lshw", test::readFile(kFixtures + "/lshw.xml"));
    output("lspci", test::readFile(kFixtures + "/lspci.txt"));
    output("lsusb", test::readFile(kFixtures + "/lsusb.txt"));
    output("dmidecode", test::readFile(kFixtures + "/dmidecode.txt"));
    fs::create_directories(tree.scratch("root-proc"));
  }

  /// The stand-in `tool` prints `text` and exits with `code`.
  void output(const std::string& tool, const std::string& text, int code = 0) {
    const std::string data = tree.scratch(tool + ".out");
    test::writeFile(data, text);
    // The text goes through a file, so quotes in XML need no shell escaping. "calls" is appended
    // to and shows repeated runs, while the environment file holds the latest run only. The line
    // on stderr is there to show that only stdout is parsed. $0 is the full path, which is why
    // tests look for "/" before a tool name.
    tree.program(tool, "echo \"$0 $*\" >> '" + tree.scratch("calls") + "'\nenv > '" + tree.scratch(tool + ".env") +
                           "'\necho noise >&2\ncat '" + data + "'\nexit " + std::to_string(code));
  }
  /// Copies the recorded sound-codec files to /proc/asound of the tree.
  void soundCards() {
    for (const auto& entry : fs::recursive_directory_iterator(kFixtures + "/asound")) {
      if (!entry.is_regular_file()) continue;
      // The path below asound is kept, so a codec file lands in the directory of its own card.
      tree.file("/proc/asound/" + fs::relative(entry.path(), kFixtures + "/asound").string(),
                test::readFile(entry.path()));
    }
  }
  // The first tool to run creates the file, so its absence means that no tool ran.
  std::string calls() const { return fs::exists(tree.scratch("calls")) ? test::readFile(tree.scratch("calls")) : ""; }
  std::string environment(const std::string& tool) const { return test::readFile(tree.scratch(tool + ".env")); }
  Map inventory(const Value& config) {
    Map out = hardwareInventory(config);
    // The scan time differs from run to run and would break every comparison with fixed JSON.
    out.erase("SCANPROPERTIES");
    return out;
  }

  test::SystemTree tree;
};

TEST_F(LinuxHardwareTest, SampleConfigurationGivesTheRecordedInventory) {
  soundCards();
  LogCapture log;
  Map result = hardwareInventory(sampleConfig());

  const Value* scan = result.find("SCANPROPERTIES");
  ASSERT_NE(scan, nullptr);
  const std::string scantime = scan->asList().at(0).asMap().at("scantime").str();
  // Only the form of the time can be checked; the entry is then removed so that the rest can be
  // compared as a whole.
  EXPECT_TRUE(common::Regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)").matches(scantime)) << scantime;
  result.erase("SCANPROPERTIES");
  const Value expected = json(test::readFile(kFixtures + "/expected_inventory.json"));
  EXPECT_EQ(Value(result), expected) << zuvo::json_encode(Value(result));

  // Each tool ran once, whatever the number of classes; LC_ALL=C reached lshw alone.
  const std::string ran = calls();
  for (const char* tool : {"lshw -xml", "lspci -vn", "lsusb -v", "dmidecode"}) {
    SCOPED_TRACE(tool);
    std::size_t count = 0;
    // Starting one character after the last hit finds every further occurrence, so a tool run
    // twice gives 2.
    for (std::size_t at = ran.find(std::string("/") + tool); at != std::string::npos;
         at = ran.find(std::string("/") + tool, at + 1))
      ++count;
    EXPECT_EQ(count, 1u) << ran;
  }
  // The newlines on both sides make this match a whole line of the environment and not the end of
  // a longer name.
  EXPECT_NE(environment("lshw").find("\nLC_ALL=C\n"), std::string::npos);
  for (const char* tool : {"lspci", "lsusb", "dmidecode"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(environment(tool).find("\nLC_ALL=C\n"), std::string::npos);
    // Either the sbin directories were appended to PATH or /usr/sbin was in it already; both let
    // the tools be found.
    EXPECT_TRUE(common::Regex(R"(\nPATH=[^\n]*:/usr/local/sbin:/usr/sbin:/sbin\n|\nPATH=[^\n]*/usr/sbin)")
                    .matches(environment(tool)));
  }

  EXPECT_TRUE(log.contains(common::logging::DEBUG, "Processing class 'COMPUTER_SYSTEM' : '[lshw]system'"));
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "Found hdaudio card 'card0'"));
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "   Found hdaudio codec 'codec#2'"));
  EXPECT_FALSE(log.contains(common::logging::DEBUG, "card10")) << "card10 has two digits";
  // These errors and warnings come from the run that gave the full expected inventory above: an
  // unknown descriptor, a missing key or a missing attribute is logged, and reading goes on.
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Unknown descriptor 'binary object store'"));
  EXPECT_TRUE(log.contains(common::logging::ERROR, "No descriptor"));
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Key 'endpoint' not found") ||
              log.contains(common::logging::WARNING, "expected str instance"));
  EXPECT_TRUE(log.contains(common::logging::WARNING, "Attribute part 'SKU Number' not found"));
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "Result of hardware inventory: {"));
}

TEST_F(LinuxHardwareTest, AuditHardwareTurnsTheInventoryIntoObjects) {
  soundCards();
  // The predefined firmware values are the pipeline's own business.
  Value config = sampleConfig();
  for (Value& entry : config.asList()) {
    // The kept items are gathered in a new list and set afterwards, so the list is not changed
    // while the loop walks through it.
    List kept;
    for (const Value& item : entry.asMap().at("Values").asList())
      if (!item.asMap().contains("predefined")) kept.push_back(item);
    entry.asMap().set("Values", Value(std::move(kept)));
  }
  // Reset on both sides of the call, so that no hardware configuration is carried into this test
  // or out of it.
  common::resetHardwareConfigForTests();
  const List objects = auditHardware(config, "client.domain.test");
  common::resetHardwareConfigForTests();
  std::map<std::string, int> perClass;
  for (const Value& o : objects) ++perClass[common::asBaseObject(o)->get("hardwareClass").str()];
  const std::map<std::string, int> expected{{"AUDIO_CONTROLLER", 1}, {"BIOS", 1},           {"COMPUTER_SYSTEM", 1},
                                            {"HDAUDIO_DEVICE", 2},   {"MEMORY_MODULE", 2},  {"NETWORK_CONTROLLER", 2},
                                            {"PROCESSOR", 1},        {"USB_DEVICE", 2}};
  // Comparing whole maps also catches a class that should not be there, and it shows that the two
  // class checks below each have an object to look at.
  EXPECT_EQ(perClass, expected);
  for (const Value& o : objects) {
    const auto& object = *common::asBaseObject(o);
    if (object.get("hardwareClass") == Value("COMPUTER_SYSTEM")) {
      EXPECT_EQ(object.get("sku"), Value("To Be Filled By O.E.M."));
      EXPECT_EQ(object.get("vendor"), Value("QEMU"));
      // The second argument of auditHardware ends up as the host id of the object.
      EXPECT_EQ(object.get("hostId"), Value("client.domain.test"));
    }
    if (object.get("hardwareClass") == Value("AUDIO_CONTROLLER")) {
      EXPECT_EQ(object.get("subsystemVendorId"), Value("1028"));
      EXPECT_EQ(object.get("revision"), Value("10"));
    }
  }
}

TEST_F(LinuxHardwareTest, EmptyConfigurationRunsNoTool) {
  LogCapture log;
  EXPECT_TRUE(hardwareInventory(Value(List{})).empty());
  EXPECT_TRUE(log.contains(common::logging::ERROR, "hardwareInventory: no config given"));
  // The empty configuration is noticed before any tool is started, and the result is an empty map
  // instead of an exception.
  EXPECT_EQ(calls(), "");
}

TEST_F(LinuxHardwareTest, DmidecodeMergesIntoTheOneLshwSystemOrAddsOneMapPerRecord) {
  // A semicolon separates the sections that feed one class. In "vendor||Manufacturer" the first
  // name fits the lshw node and the second the dmidecode record, so one path serves both sources.
  const Value both = Value(List{classEntry("COMPUTER_SYSTEM", "[dmidecode]System Information;[lshw]system",
                                           {{"vendor", "vendor||Manufacturer"}, {"model", "Product Name"}})});
  Map merged = inventory(both);
  // The record's non-empty values win over what lshw showed.
  EXPECT_INVENTORY(merged, (R"({"COMPUTER_SYSTEM": [{"vendor": "Dell Inc.", "model": "OptiPlex 7070"}]})"));

  // With no lshw section to merge into, each memory record becomes its own map. A size is
  // converted to bytes, 8589934592 being 8 times 1024 cubed, while a text that is no size stays as
  // it is.
  const Value alone =
      Value(List{classEntry("MEMORY_MODULE", "[dmidecode]Memory Device", {{"locator", "Locator"}, {"size", "Size"}})});
  EXPECT_INVENTORY(inventory(alone), (R"({"MEMORY_MODULE": [{"locator": "DIMM1", "size": 8589934592},
                                       {"locator": "DIMM2", "size": "No Module Installed"}]})"));

  // A filter on an option keeps the records whose value passes the chain.
  const Value filtered = Value(List{classEntry("MEMORY_MODULE", "[dmidecode]Memory Device:Type.startswith('DDR')",
                                               {{"locator", "Locator"}})});
  // The second memory record has no type that starts with DDR, so only DIMM1 is left.
  EXPECT_INVENTORY(inventory(filtered), (R"({"MEMORY_MODULE": [{"locator": "DIMM1"}]})"));
}

TEST_F(LinuxHardwareTest, EqualCharacteristicsListsAreOneDevice) {
  // Handles 0 and 1 are equal in every value and become one device; handle 2 has a shorter list
  // and stays separate. The record of type 127 ends the reading, so the vendor of handle 4 must
  // not appear.
  output("dmidecode",
         "Handle 0x0000, DMI type 0, 26 bytes\nBIOS Information\n\tVendor: Acme\n\tCharacteristics:\n"
         "\t\tPCI is supported\n\t\tBIOS is upgradeable\n\n"
         "Handle 0x0001, DMI type 0, 26 bytes\nBIOS Information\n\tVendor: Acme\n\tCharacteristics:\n"
         "\t\tPCI is supported\n\t\tBIOS is upgradeable\n\n"
         "Handle 0x0002, DMI type 0, 26 bytes\nBIOS Information\n\tVendor: Acme\n\tCharacteristics:\n"
         "\t\tPCI is supported\n\nHandle 0x0003, DMI type 127, 4 bytes\nEND OF TABLE\n"
         "Handle 0x0004, DMI type 0, 26 bytes\nBIOS Information\n\tVendor: After the end\n");
  const Value config = Value(List{classEntry("BIOS", "[dmidecode]BIOS Information",
                                             {{"vendor", "Vendor"}, {"characteristics", "Characteristics"}})});
  EXPECT_INVENTORY(inventory(config), (R"({"BIOS": [{"vendor": "Acme", "characteristics": ["PCI is supported", "BIOS is upgradeable"]},
                              {"vendor": "Acme", "characteristics": ["PCI is supported"]}]})"));
}

TEST_F(LinuxHardwareTest, DmidecodeLineErrorsAreLoggedAndReadingGoesOn) {
  // A line before any option of a record, and text before the first handle.
  output("dmidecode",
         "# dmidecode 3.4\n\tVendor: before any handle\nHandle 0x0000, DMI type 0, 26 bytes\nBIOS Information\n"
         "\tVendor: Acme\n\tVersion: 1.0 \n");
  const Value config =
      Value(List{classEntry("BIOS", "[dmidecode]BIOS Information", {{"vendor", "Vendor"}, {"version", "Version"}})});
  // The vendor line before the first handle belongs to no record and is dropped. "1.0 " loses its
  // trailing space and becomes the number 1.0.
  EXPECT_INVENTORY(inventory(config), (R"({"BIOS": [{"vendor": "Acme", "version": 1.0}]})"));
}

TEST_F(LinuxHardwareTest, FailingDmidecodeChainBlanksTheValue) {
  LogCapture log;
  // zfill needs a number, so the first chain fails. In the second path "Nosuch" is not found, and
  // the alternative after "||" supplies the value.
  const Value config = Value(List{classEntry("BIOS", "[dmidecode]BIOS Information",
                                             {{"vendor", "Vendor.zfill('x')"}, {"version", "Nosuch || Version.upper()"}})});
  EXPECT_INVENTORY(inventory(config), (R"({"BIOS": [{"vendor": "", "version": "1.18.0"}]})"));
  // The message holds the value with the chain put after it. "Dell Inc." ends in a dot of its own,
  // hence the two dots in a row.
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Failed to excecute 'Dell Inc..zfill('x')': ")) << log.joined();
}

TEST_F(LinuxHardwareTest, LshwAttributePaths) {
  output("lshw",
         R"(<?xml version="1.0" standalone="yes" ?>
<node id="box" class="system" handle="DMI:0001">
 <node id="network:0" class="network" handle="PCI:0000:00:19.0">
  <product>Ethernet Connection</product>
  <vendor></vendor>
  <subvendor>Acme Subvendor</subvendor>
  <serial>aa:bb:cc:dd:ee:ff</serial>
  <businfo>pci@0000:00:19.0</businfo>
  <configuration>
   <setting id="driver" value="e1000e" />
   <setting id="speed" value="1Gbit/s" />
  </configuration>
 </node>
</node>
)");
  // This address is matched with the businfo pci@0000:00:19.0 without its leading domain. The ids
  // come from here, since the lshw node has none: 8086 is the vendor and 0869 the second half of
  // the subsystem.
  output("lspci", "00:19.0 0200: 8086:15bb (rev 10)\n\tSubsystem: 1028:0869\n");
  LogCapture log;
  // A path with a slash reads the setting of that id below configuration. The empty vendor counts
  // as absent, so subvendor is used. Upper-casing "1Gbit/s" and cutting it to [0:1] leaves "1". A
  // failing chain on product keeps the plain value here, whereas dmidecode and lsusb values become
  // empty.
  const Value config = Value(List{classEntry("NETWORK_CONTROLLER", "[lshw]network",
                                             {{"driver", "configuration/driver"},
                                              {"vendor", "vendor || subvendor"},
                                              {"handle", "handle"},
                                              {"mac", "serial.upper()"},
                                              {"speed", "configuration/speed.upper()[0:1]"},
                                              {"bad", "product.zfill('x')"},
                                              {"vendorId", "vendorId"},
                                              {"subsystemDeviceId", "subsystemDeviceId"},
                                              {"revision", "revision"}})});
  EXPECT_INVENTORY(inventory(config), (R"({"NETWORK_CONTROLLER": [{
      "driver": "e1000e", "vendor": "Acme Subvendor", "handle": "PCI:0000:00:19.0", "mac": "AA:BB:CC:DD:EE:FF",
      "speed": "1", "bad": "Ethernet Connection", "vendorId": "8086", "subsystemDeviceId": "0869",
      "revision": "10"}]})"));
  // The warning is logged although a value is found, because handle is an XML attribute of the
  // node and not a child element.
  EXPECT_TRUE(log.contains(common::logging::WARNING, "Attribute part 'handle' not found"));
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Failed to excecute 'Ethernet Connection.zfill('x')': "))
      << log.joined();
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "Eval: aa:bb:cc:dd:ee:ff.upper()"));
}

TEST_F(LinuxHardwareTest, LshwIdPatternsAndFilters) {
  output("lshw",
         R"(<?xml version="1.0" ?>
<node id="box" class="system">
 <node id="disk:0" class="disk"><product>First</product><logicalname mode="ro">/dev/sda</logicalname></node>
 <node id="cdrom" class="disk"><product>Optical</product><logicalname>/dev/sr0</logicalname></node>
 <node id="disk:1" class="disk" removable="yes"><product>Stick</product></node>
 <node id="volume" class="volume"><product>Part</product></node>
</node>
)");
  // Each text is tried on the same document with a single attribute, so a difference in the result
  // comes from the section text alone.
  const auto names = [&](const std::string& partsText) {
    Value config = Value(List{classEntry("C", partsText, {{"name", "product"}})});
    return inventory(config);
  };
  // Without a filter a candidate is taken by its id and again by its class;
  // the copies go when duplicates are removed.
  EXPECT_INVENTORY(names("[lshw]disk:disk"), (R"({"C": [{"name": "First"}, {"name": "Stick"}, {"name": "Optical"}]})"));
  // The parts are class pattern, id pattern and filter; "." fits any id. The optical drive fails
  // on /dev/sr0, and the stick has no logicalname at all.
  EXPECT_INVENTORY(names("[lshw]disk:.:logicalname.startswith('/dev/sd')"), (R"({"C": [{"name": "First"}]})"));
  // Here the filter reads an XML attribute of the node itself, which only disk:1 carries, and
  // compares the result of the chain.
  EXPECT_INVENTORY(names("[lshw]disk:disk:removable.upper() == 'YES'"), (R"({"C": [{"name": "Stick"}]})"));
  // The class pattern is a regular expression, so "|" takes both classes, with the devices in
  // document order.
  EXPECT_INVENTORY(names("[lshw]disk|volume"), (R"({"C": [{"name": "First"}, {"name": "Optical"}, {"name": "Stick"}, {"name": "Part"}]})"));
  // A node that matches but lacks the wanted child still counts as a device, with an empty value.
  EXPECT_INVENTORY(names("[lshw]system"), (R"({"C": [{"name": ""}]})"));
  // A failing chain on a child's attribute counts as false; on a child's text it ends the run.
  EXPECT_INVENTORY(names("[lshw]disk:disk:mode.nosuch()"), (R"({"C": []})"));
  EXPECT_THROW(names("[lshw]disk:.:logicalname.nosuch()"), Exception);
  // The pattern is compiled as it stands, so an open bracket ends the run with an error instead of
  // matching nothing.
  EXPECT_THROW(names("[lshw](unclosed"), ValueError);
}

TEST_F(LinuxHardwareTest, LshwDocumentIsReadWithoutEntitiesOrOutsideFiles) {
  const std::string secret = tree.scratch("secret.txt");
  // The file exists and can be read, so an empty name in the result shows that the entity was left
  // unexpanded, not that its file was absent. The DTD named below does not exist, so a reader that
  // tried to load it would be noticed.
  test::writeFile(secret, "must not appear");
  output("lshw", "<?xml version=\"1.0\"?>\n<!DOCTYPE node SYSTEM \"file://" + tree.scratch("missing.dtd") +
                     "\" [<!ENTITY leak SYSTEM \"file://" + secret +
                     "\">]>\n<node id=\"box\" class=\"system\"><product>&leak;</product>"
                     "<vendor>Acme \x01\xc2\xbd\xc3\xaf Corp</vendor></node>\n");
  const Value config = Value(List{classEntry("C", "[lshw]system", {{"name", "product"}, {"vendor", "vendor"}})});
  // The five bytes between "Acme" and "Corp" are one control character and two characters of two
  // bytes each. They give three dots, so the replacement works by character and not by byte.
  EXPECT_INVENTORY(inventory(config), (R"({"C": [{"name": "", "vendor": "Acme ... Corp"}]})"));

  // Markup that is not well formed ends the run; it is not treated as an inventory without
  // devices.
  output("lshw", "<node><unclosed></node>\n");
  EXPECT_THROW(hardwareInventory(config), ValueError);
}

TEST_F(LinuxHardwareTest, FailingToolsEndTheRunButLsusbOnlyLogs) {
  LogCapture log;
  output("lsusb", "Bus 001 Device 002: ID 046d:c52b Logitech, Inc. Unifying Receiver\n", 1);
  const Value config = Value(List{classEntry("USB_DEVICE", "[lsusb]", {{"x", "device/idVendor"}})});
  // The output is discarded because of the exit code, although its device line could be read. The
  // class keeps its key with an empty list.
  EXPECT_INVENTORY(inventory(config), (R"({"USB_DEVICE": []})"));
  EXPECT_TRUE(log.contains(common::logging::ERROR, "failed (1)")) << log.joined();

  // The configuration names lsusb only, yet a failure of any of these tools ends the run. A tool
  // broken in one turn stays broken in the next, so the order matters: the run has to meet lshw
  // before lspci, and lspci before dmidecode, for the error to name the tool of the current turn.
  for (const char* tool : {"dmidecode", "lspci", "lshw"}) {
    SCOPED_TRACE(tool);
    output(tool, "", 1);
    try {
      hardwareInventory(config);
      FAIL() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_NE(e.message().find(tool), std::string::npos) << e.message();
      EXPECT_NE(e.message().find("failed (1)"), std::string::npos) << e.message();
    }
  }
}

TEST_F(LinuxHardwareTest, BadHardwareIdsEndTheRun) {
  const Value config = Value(List{classEntry("C", "[hdaudio]", {{"v", "vendorId"}})});
  // The device id has five hex digits instead of four, and the run ends even though the
  // configuration asks only for sound devices.
  output("lspci", "00:19.0 0200: 8086:15bbb (rev 10)\n");
  EXPECT_THROW(hardwareInventory(config), Exception);
  // A valid line again, so the second error can come only from the codec file, whose vendor id is
  // not a hex number.
  output("lspci", "00:19.0 0200: 8086:15bb\n");
  tree.file("/proc/asound/card1/codec#0", "Codec: Broken\nVendor Id: 0xzz\n");
  EXPECT_THROW(hardwareInventory(config), Exception);
}

TEST_F(LinuxHardwareTest, LsusbSectionsContinuationsAndKeys) {
  output("lsusb",
         "Bus 002 Device 003: ID 046d:c52b Logitech, Inc.\n"
         "Device Descriptor:\n"
         "  idVendor           0x046d Logitech, Inc.\n"
         "  bmAttributes         0xa0\n"
         "      (Bus Powered)\n"
         "      Remote Wakeup\n"
         "  Report Descriptors:\n"
         "      ** UNAVAILABLE **\n"
         "      deeper after a key line\n"
         "  iProduct                2\n"
         "Hub Descriptor:\n"
         "  nNbrPorts            4\n"
         "Device Status:     0x0000\n"
         "  (Bus Powered)\n"
         "\n"
         "Bus 002 Device 004: ID 1234:abcd Other\n"
         "Device Descriptor:\n"
         "  idVendor           0x1234 Other\n");
  // The word before "Descriptor:" names the section in lower case, so "Hub Descriptor:" is read as
  // hub/nNbrPorts. "Device Status:" has its value on its own line and is reached as plain
  // "status". split()[0] cuts "0x046d Logitech, Inc." down to the number.
  const Value config = Value(List{classEntry("USB_DEVICE", "[lsusb]",
                                             {{"vendor", "device/idVendor.split()[0]"},
                                              {"attributes", "device/bmAttributes"},
                                              {"product", "device/iProduct"},
                                              {"ports", "hub/nNbrPorts"},
                                              {"status", "status"},
                                              {"missing", "device/nosuch"},
                                              {"chainFails", "device/idVendor.zfill('x')"}})});
  LogCapture log;
  // More deeply indented lines continue the last key and are joined with ", ". "Report
  // Descriptors:" and the UNAVAILABLE line are passed over without closing bmAttributes, so the
  // deeper line after them still goes there. The second device lacks most keys and gets empty
  // strings, so both maps have the same attributes.
  EXPECT_INVENTORY(inventory(config), (R"js({"USB_DEVICE": [
      {"vendor": "0x046d", "attributes": "0xa0, (Bus Powered), Remote Wakeup, deeper after a key line",
       "product": "2", "ports": "4", "status": "0x0000, (Bus Powered)",
       "missing": "", "chainFails": ""},
      {"vendor": "0x1234", "attributes": "", "product": "", "ports": "", "status": "", "missing": "",
       "chainFails": ""}]})js"));
  // A missing key costs an empty value and an error in the log, but neither the device nor the
  // run.
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Key 'nosuch' not found"));
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Key 'status' not found"));
}

// The machine's own tools, where they are installed; dmidecode is a stand-in
// where the machine has no DMI tables (containers, some virtual machines).
TEST(LinuxHardwareRealTools, InventoryOfThisMachine) {
  for (const char* tool : {"lshw", "lspci", "lsusb"})
    ZUVO_REQUIRE(fs::exists(std::string("/usr/bin/") + tool) || fs::exists(std::string("/usr/sbin/") + tool),
                 tool << " is not installed: run scripts/bootstrap");
  // The exit code is zero only when dmidecode is installed and can read its tables; anything else
  // selects the recorded output.
  const bool dmiWorks = std::system("dmidecode >/dev/null 2>&1") == 0;
  test::SystemTree tree;
  if (!dmiWorks) tree.program("dmidecode", "cat '" + kFixtures + "/dmidecode.txt'");
  // The devices depend on the machine, so what follows checks only the shape: one computer system,
  // and for every class a list of maps.
  const Map result = hardwareInventory(sampleConfig());
  ASSERT_NE(result.find("SCANPROPERTIES"), nullptr);
  const Value* systems = result.find("COMPUTER_SYSTEM");
  ASSERT_NE(systems, nullptr);
  // ASSERT stops the test here, as the pointer was checked just above and the rest makes sense
  // only with a usable result.
  ASSERT_EQ(systems->asList().size(), 1u);
  for (const auto& [cls, devices] : result) {
    SCOPED_TRACE(cls.str());
    ASSERT_TRUE(devices.isList());
    for (const Value& device : devices.asList()) EXPECT_TRUE(device.isMap());
  }
}

}  // namespace
