#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/System/darwin_layer.hpp"
#include "zuvo_legacy/System/hardware.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"
#include "zuvocommon/utils/json.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using zuvo::legacy::backend::testing::LogCapture;
using zuvo::test::TempDir;

namespace {

// Ends in a slash, because file names are appended to it directly.
const std::string kFixtures = std::string(ZUVO_TEST_SOURCE_DIR) + "/support/darwin/";

Value fixtureJson(const std::string& name) { return json_decode(test::readFile(kFixtures + name)); }

std::vector<std::string> lines(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

// Every newline ends a line, so blank lines are kept but a final newline adds no empty entry:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // Text after the last newline is still a line; without this an unterminated last line would be
  // lost.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// ---- trees ----

TEST(DarwinTreeTest, ProfilerSectionsAndUnits) {
  const Map tree = Darwin::parse_profiler_output(lines({
      "Memory:",
      "",
      "    Memory Slots:",
      "      ECC: Disabled",
      "        BANK 0:",
      "          Size: 16 GB",
      "          Manufacturer: ,Hynix,",
      "Hardware:",
      "    Model: Book",
      "no colon here",
  }));
  // Sizes with a unit become byte counts: 16 GB is 16 * 1024 * 1024 * 1024 = 17179869184.
  EXPECT_EQ(Darwin::get_tree_value(tree, "Memory//Memory Slots//BANK 0//Size"), Value(17179869184LL));
  // The commas around ",Hynix," are stripped from the value.
  EXPECT_EQ(Darwin::get_tree_value(tree, "Memory//Memory Slots//BANK 0//Manufacturer"), Value("Hynix"));
  EXPECT_EQ(Darwin::get_tree_value(tree, "Memory//Memory Slots//ECC"), Value("Disabled"));
  EXPECT_EQ(Darwin::get_tree_value(tree, "Hardware//Model"), Value("Book"));
  // The unindented "Hardware:" closes the Memory section and starts a second top-level one, and
  // the line without a colon leaves no key behind.
  EXPECT_EQ(tree.keys(), (std::vector<std::string>{"Memory", "Hardware"}));
}

TEST(DarwinTreeTest, SysctlKeysAndFailures) {
  // The dots in a sysctl name become levels of the tree, so hw.memsize is found at hw//memsize.
  // Values are trimmed but remain text, unlike the profiler's sizes.
  const Map tree = Darwin::parse_sysctl_output(lines({"hw.memsize: 1024", "kern.ostype:  Darwin "}));
  EXPECT_EQ(Darwin::get_tree_value(tree, "hw//memsize"), Value("1024"));
  EXPECT_EQ(Darwin::get_tree_value(tree, "kern//ostype"), Value("Darwin"));
  EXPECT_THROW(Darwin::parse_sysctl_output(lines({"hw.memsize: 1", "no separator"})), ValueError);
  // "hw.memsize" is a leaf; "hw.memsize.low" would need it to be a section.
  EXPECT_THROW(Darwin::parse_sysctl_output(lines({"hw.memsize: 1", "hw.memsize.low: 2"})), ValueError);
}

TEST(DarwinTreeTest, IoregNodesAndPropertyKeys) {
  const Map tree = Darwin::parse_ioreg_output(splitLines(test::readFile(kFixtures + "ioreg.txt")));
  EXPECT_EQ(tree.keys(), (std::vector<std::string>{"Root", "MacBookPro15,1"}));
  EXPECT_EQ(Darwin::get_tree_value(tree, "Root//\"IOKitBuildVersion\""), Value("\"Darwin Kernel Version 19.6.0\""));
  // Property keys keep the drawing characters and quotes that ioreg prints before and around them,
  // so a path has to repeat them exactly, spaces included.
  EXPECT_EQ(Darwin::get_tree_value(tree, "MacBookPro15,1//|   \"IOPlatformSerialNumber\""), Value("\"C02XK1ZZJG5J\""));
  EXPECT_EQ(Darwin::get_tree_value(tree, "MacBookPro15,1//AppleUSBXHCI@14000000//| |   \"name\""),
            Value("<\"XHC1\">"));
  EXPECT_EQ(Darwin::get_tree_value(tree, "MacBookPro15,1//AppleSMC//|     \"Version\""), Value("\"2.46f12\""));
}

TEST(DarwinTreeTest, SetAndGet) {
  Map tree;
  Darwin::set_tree_value(tree, {"a", "b"}, "c", Value("x"));
  // A second write to the same path replaces the value rather than failing or adding to it.
  Darwin::set_tree_value(tree, {"a", "b"}, "c", Value("y"));
  EXPECT_EQ(Darwin::get_tree_value(tree, "a//b//c"), Value("y"));
  EXPECT_TRUE(Darwin::get_tree_value(tree, "a//b").isMap());
  // Reading never fails on a bad path: an unknown key, a step below the leaf c, an unknown top
  // level and a trailing separator all give none.
  for (const char* missing : {"a//x", "a//b//c//d", "z", "a//b//c//"}) {
    SCOPED_TRACE(missing);
    EXPECT_TRUE(Darwin::get_tree_value(tree, missing).isNone());
  }
  try {
    // Writing is stricter than reading: c already holds a value, so it cannot become a section,
    // and the error names the path to it.
    Darwin::set_tree_value(tree, {"a", "b", "c"}, "d", Value("z"));
    FAIL() << "a step through a leaf was taken";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("a//b//c"), std::string::npos) << e.what();
  }
}

// ---- the collector with stand-in tools ----

/// Stand-in system_profiler, sysctl and ioreg first on PATH: each records
/// its arguments and prints its fixture (or a text a test sets).
class DarwinInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns null for an unset variable, and building a std::string from null is
    // undefined, hence the fallback.
    savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const char* tool : {"system_profiler", "sysctl", "ioreg"}) {
      const std::string name = tool == std::string("system_profiler") ? "system_profiler.txt" : std::string(tool) + ".txt";
      setOutput(tool, test::readFile(kFixtures + name));
      const std::string script = dir_ / tool;
      // printf repeats its format for each argument, so the .args file holds one argument per
      // line, and each run overwrites it. The script ends with status 3 on purpose: the inventory
      // must still be built from the output of a tool that reports failure.
      test::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / tool) + ".args'\ncat '" + (dir_ / tool) +
                                  ".out'\nexit 3\n");
      // The scripts need the execute bit, or the search along PATH would not run them.
      std::filesystem::permissions(script, std::filesystem::perms(0755));
    }
    ::setenv("PATH", (dir_.path() + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  // The script reads this file when it runs, so a test can change a tool's output after SetUp
  // without touching the script.
  void setOutput(const std::string& tool, const std::string& text) { test::writeFile(dir_ / (tool + ".out"), text); }
  std::vector<std::string> args(const std::string& tool) const {
    auto l = splitLines(test::readFile(dir_ / (tool + ".args")));
    return l;
  }

  // Builds a configuration list with a single class: its source goes under "OSX" in "Class", and
  // each pair becomes a "Values" entry that maps an inventory name to a key in the tool's output.
  // Tests that need several classes take element 0 of several such lists.
  static Value classConfig(const std::string& cls, const std::string& source, std::initializer_list<std::pair<const char*, const char*>> values) {
    List list;
    for (const auto& [name, osx] : values) list.push_back(Value(Map{{"Zuvo", Value(name)}, {"OSX", Value(osx)}}));
    return Value(List{Value(Map{{"Class", Value(Map{{"Zuvo", Value(cls)}, {"OSX", Value(source)}})}, {"Values", Value(list)}})});
  }

  TempDir dir_;
  std::string savedPath_;
};

TEST_F(DarwinInventoryTest, InventoryOfTheFixtures) {
  Map inventory = Darwin::hardwareInventory(fixtureJson("osx_config.json"));
  const Value* scan = inventory.find("SCANPROPERTIES");
  ASSERT_NE(scan, nullptr);
  // Only the length of the scan time is checked, and the section is erased afterwards, so that the
  // rest can be compared with a fixed file.
  EXPECT_EQ(scan->asList().at(0).asMap().at("scantime").str().size(), 19u);
  inventory.erase("SCANPROPERTIES");
  EXPECT_EQ(json_encode(Value(inventory)), json_encode(fixtureJson("expected_inventory.json")));

  std::vector<std::string> profilerArgs = args("system_profiler");
  // The data types are passed as separate arguments, so the count, both ends and one in the middle
  // are checked to hold the order.
  ASSERT_EQ(profilerArgs.size(), 23u);
  EXPECT_EQ(profilerArgs.front(), "SPParallelATADataType");
  EXPECT_EQ(profilerArgs[10], "SPHardwareDataType");
  EXPECT_EQ(profilerArgs.back(), "SPSoftwareDataType");
  EXPECT_EQ(args("sysctl"), (std::vector<std::string>{"-a"}));
  EXPECT_EQ(args("ioreg"), (std::vector<std::string>{"-l"}));
}

TEST_F(DarwinInventoryTest, EmptyConfiguration) {
  LogCapture log;
  EXPECT_TRUE(Darwin::hardwareInventory(Value(List{})).empty());
  EXPECT_TRUE(log.contains(common::logging::ERROR, "hardwareInventory: no config given"));
}

TEST_F(DarwinInventoryTest, SysctlSectionIsOneDevice) {
  // The source names the tool in brackets and then the path of the section. State and type below
  // do not come from this configuration; the collector adds them to the device.
  const Map inventory = Darwin::hardwareInventory(classConfig("X", "[sysctl]hw", {{"memsize", "memsize"}, {"ncpu", "ncpu"}}));
  const List& devices = inventory.at("X").asList();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].asMap().at("memsize"), Value("17179869184"));
  EXPECT_EQ(devices[0].asMap().at("ncpu"), Value("12"));
  EXPECT_EQ(devices[0].asMap().at("state"), Value("1"));
  EXPECT_EQ(devices[0].asMap().at("type"), Value("AuditHardwareOnHost"));
}

TEST_F(DarwinInventoryTest, OnlySubSectionsBecomeDevices) {
  LogCapture log;
  const Map inventory = Darwin::hardwareInventory(classConfig("M", "[profiler]Memory//Memory Slots", {{"size", "Size"}}));
  const List& devices = inventory.at("M").asList();
  ASSERT_EQ(devices.size(), 2u);  // ECC and Upgradeable Memory are values, not devices
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "found device BANK 0/ChannelA-DIMM0 for singleclass Memory//Memory Slots"))
      << log.joined();
}

TEST_F(DarwinInventoryTest, AttributeAlternatives) {
  // Keys split by "||" are tried from left to right and the first one found wins. "Missing||Model
  // Name" therefore gives the model name, two missing keys give none, and "Model Identifier||Model
  // Name" stops at the identifier.
  const Map inventory = Darwin::hardwareInventory(classConfig(
      "C", "[profiler]Hardware",
      {{"second", "Missing||Model Name"}, {"none", "Missing||Also Missing"}, {"first", "Model Identifier||Model Name"}}));
  const Map& device = inventory.at("C").asList().at(0).asMap();
  EXPECT_EQ(device.at("second"), Value("MacBook Pro"));
  EXPECT_TRUE(device.at("none").isNone());
  EXPECT_EQ(device.at("first"), Value("MacBookPro15,1"));
}

TEST_F(DarwinInventoryTest, FailingAttributeChainBlanksTheValue) {
  LogCapture log;
  // Memory was already converted to the number 17179869184, which has no upper(). The failure
  // costs only this attribute, which becomes an empty text, and a warning is logged.
  const Map inventory = Darwin::hardwareInventory(classConfig("C", "[profiler]Hardware", {{"mem", "Memory.upper()"}}));
  EXPECT_EQ(inventory.at("C").asList().at(0).asMap().at("mem"), Value(""));
  EXPECT_TRUE(log.contains(common::logging::WARNING, "Class C: Failed to excecute '17179869184.upper()': "))
      << log.joined();
}

// A chain that fails in the class filter after ":" ends the whole run, whereas a failing chain on
// an attribute only blanks that value.
TEST_F(DarwinInventoryTest, RunFailures) {
  // A filter whose chain fails, a source without "]", a bad sysctl line.
  EXPECT_THROW(Darwin::hardwareInventory(classConfig("N", "[profiler]Network:Type.nosuchop()", {{"n", "Type"}})), ValueError);
  EXPECT_THROW(Darwin::hardwareInventory(classConfig("N", "profiler Network", {{"n", "Type"}})), ValueError);
  // Set only now, so that the two errors expected above cannot come from the bad sysctl line.
  setOutput("sysctl", "hw.ncpu: 1\nnot a sysctl line\n");
  EXPECT_THROW(Darwin::hardwareInventory(classConfig("N", "[sysctl]hw", {{"n", "ncpu"}})), ValueError);
}

TEST_F(DarwinInventoryTest, UnknownCommandOrNonMapData) {
  // A names an unknown tool and B's path leads to a value instead of a section; both stay in the
  // result with no devices. C shows a single "|" giving alternatives for the source: Nothing is
  // not found, so Hardware is used.
  const Map inventory = Darwin::hardwareInventory(Value(List{
      classConfig("A", "[lshw]Hardware", {{"n", "x"}}).asList()[0],
      classConfig("B", "[profiler]Hardware//Hardware Overview//Model Name", {{"n", "x"}}).asList()[0],
      classConfig("C", "[profiler]Nothing|Hardware", {{"n", "Model Name"}}).asList()[0]}));
  EXPECT_TRUE(inventory.at("A").asList().empty());
  EXPECT_TRUE(inventory.at("B").asList().empty());
  EXPECT_EQ(inventory.at("C").asList().size(), 1u);
}

// ---- the layer through the facade ----

class DarwinLayerTest : public DarwinInventoryTest {
 protected:
  void SetUp() override {
    DarwinInventoryTest::SetUp();
    setSystemNameForTests("Darwin");
    common::resetHardwareConfigForTests();
  }
  void TearDown() override {
    // Passing nullopt lifts the override, so later tests see the real system name again.
    setSystemNameForTests(std::nullopt);
    common::resetHardwareConfigForTests();
    DarwinInventoryTest::TearDown();
  }
};

TEST_F(DarwinLayerTest, FacadeNamesAndEntries) {
  const auto& names = systemLayer().exports;
  // The exact count makes an added or dropped export show up here, even if it is neither of the
  // two names looked up below.
  EXPECT_EQ(names.size(), 60u);
  EXPECT_NE(std::find(names.begin(), names.end(), "mount"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "is_mounted"), names.end());
  EXPECT_EQ(getActiveSessionIds(), (std::vector<std::string>{"1"}));
  EXPECT_TRUE(inUEFIMode());
  EXPECT_FALSE(getUEFISecureBootEnabled());
  EXPECT_TRUE(getUEFISecureBootCertificates().empty());
}

TEST_F(DarwinLayerTest, AuditHardwareReachesTheCollector) {
  Value config = fixtureJson("osx_config.json");
  // Unlike the entries from classConfig, this one also carries Type and Scope for its value, since
  // it goes through auditHardware, which builds objects rather than plain maps.
  config.asList().push_back(Value(Map{
      {"Class", Value(Map{{"Zuvo", Value("BIOS")}, {"OSX", Value("[profiler]Hardware")}})},
      {"Values", Value(List{Value(Map{{"Zuvo", Value("version")}, {"Type", Value("varchar(100)")}, {"Scope", Value("g")},
                                      {"OSX", Value("Boot ROM Version")}})})}}));
  const List objects = auditHardware(config, "client.example.org");
  std::map<std::string, int> perClass;
  for (const Value& o : objects) {
    const Map hash = common::asBaseObject(o)->toHash();
    // The map starts a new class at 0, so a class that produced no object reads as 0 in the checks
    // below and fails them.
    ++perClass[hash.at("hardwareClass").str()];
    if (hash.at("hardwareClass").str() == "BIOS") { EXPECT_EQ(hash.at("version"), Value("220.0.0.0.0")); }
  }
  EXPECT_EQ(perClass["MEMORY_MODULE"], 2);
  EXPECT_EQ(perClass["COMPUTER_SYSTEM"], 1);
  EXPECT_EQ(perClass["BIOS"], 1);
}

TEST_F(DarwinLayerTest, PredefinedFirmwareValues) {
  List values;
  for (const char* name : {"UEFIBootActive", "SecureBootActive", "SecureBootWindowsCA2023"})
    values.push_back(Value(Map{{"Zuvo", Value(name)}, {"predefined", Value(true)}}));
  const Value config = Value(List{Value(Map{{"Class", Value(Map{{"Zuvo", Value("BIOS")}})}, {"Values", Value(values)}})});
  // The entries name no macOS source and the inventory passed in is empty, so the three values can
  // come only from the layer's own firmware answers.
  const Map out = hardwarePredefinedInventory(config, Map{});
  const Map& bios = out.at("BIOS").asList().at(0).asMap();
  EXPECT_EQ(bios.at("UEFIBootActive"), Value(true));
  EXPECT_EQ(bios.at("SecureBootActive"), Value(false));
  EXPECT_EQ(bios.at("SecureBootWindowsCA2023"), Value(false));
}

}  // namespace
