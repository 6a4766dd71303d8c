// auditHardware_getConfig on configuration and translation files written
// from the format description.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy::backend {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// The tests run auditHardware_getConfig on a hardware class table written in a Python-like
// notation, together with translation files, and compare the answer with JSON. The fixture writes
// both into a temporary directory, and a new backend is built on those paths for each query.
// Virtual classes lend their attributes to the structural ones and drop out, then display names
// are added from the chosen language. The remaining tests cover JSON input, broken input and the
// use of the answer for checking hardware objects.
constexpr const char* kConfig = R"cfg(# Hardware classes of the inventory
global ZUVO_HARDWARE_CLASSES

ZUVO_HARDWARE_CLASSES = [
  {
    "Class": {"Type": "VIRTUAL", "Zuvo": "BASIC_INFO", "Super": []},
    "Values": [
      {"Type": "varchar(100)", "Scope": "g", "Zuvo": "name", "Linux": "id"},
      {"Type": "varchar(100)", "Scope": "g", "Zuvo": "description", "Linux": "description"},
    ],
  },
  {
    "Class": {"Type": "VIRTUAL", "Super": ["BASIC_INFO"], "Zuvo": "HARDWARE_DEVICE"},
    "Values": [
      {"Type": "varchar(50)", "Scope": "g", "Zuvo": "vendor", "Linux": "vendor"},
      {"Type": "varchar(100)", "Scope": "g", "Zuvo": "description", "Linux": "product||description"},
    ],
  },
  {
    "Class": {"Type": "STRUCTURAL", "Super": ["HARDWARE_DEVICE"], "Zuvo": "BIOS", "Linux": "[dmidecode]bios"},
    "Values": [
      {"Type": "varchar(20)", "Scope": "g", "Zuvo": "version", "Python": "#version#.strip()"},
      {"Type": "bool", "Scope": "i", "Zuvo": "SecureBootActive", "predefined": True},
    ],
  },
  {'Class': {'Type': 'STRUCTURAL', 'Super': ['NO_SUCH'], 'Zuvo': 'CHASSIS'},  # a missing super class
   'Values': [{'Type': 'varchar(50)', 'Scope': 'i', 'Zuvo': 'serialNumber', 'OSX': None}]},
  {"Class": {"Type": "STRUCTURAL", "Super": ["LOOP_B"], "Zuvo": "LOOP_A"}, "Values": []},
  {"Class": {"Type": "VIRTUAL", "Super": ["LOOP_A"], "Zuvo": "LOOP_B"}, "Values": []},
]
)cfg";

// BIOS takes name, description and vendor through HARDWARE_DEVICE before its own attributes. The
// description keeps its place from BASIC_INFO but has the Linux source "product||description" of
// the nearer class. LOOP_A is structural too, yet its cycle through LOOP_B keeps it out of the
// answer.
constexpr const char* kExpectedEnglish = R"json([
  {"Class": {"Zuvo": "BIOS", "Linux": "[dmidecode]bios", "UI": "BIOS-Info"},
   "Values": [
     {"Type": "varchar(100)", "Scope": "g", "Zuvo": "name", "Linux": "id", "UI": "Name"},
     {"Type": "varchar(100)", "Scope": "g", "Zuvo": "description", "Linux": "product||description", "UI": "description"},
     {"Type": "varchar(50)", "Scope": "g", "Zuvo": "vendor", "Linux": "vendor", "UI": "vendor"},
     {"Type": "varchar(20)", "Scope": "g", "Zuvo": "version", "Python": "#version#.strip()", "UI": "Version"},
     {"Type": "bool", "Scope": "i", "Zuvo": "SecureBootActive", "predefined": true, "UI": "Secure Boot"}]},
  {"Class": {"Zuvo": "CHASSIS", "UI": "CHASSIS"},
   "Values": [{"Type": "varchar(50)", "Scope": "i", "Zuvo": "serialNumber", "OSX": null, "UI": "serialNumber"}]}
])json";

class HardwareAuditConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/zuvo-hwaudit-XXXXXX";
    dir = ::mkdtemp(pattern);
    fs::create_directories(dir / "locales");
    write("hwaudit.conf", kConfig);
    // Blanks around the equals sign are optional, and the line without one must do no harm. A
    // translation is looked up under the class that declares the attribute: BASIC_INFO.name gives
    // BIOS its "Name".
    write("locales/en_US", "BIOS = BIOS-Info\nBIOS.version=Version\nBIOS.SecureBootActive = Secure Boot\n"
                           "HARDWARE_DEVICE = not structural\nBASIC_INFO.name = Name\nno equals sign\n");
    // This file leaves out SecureBootActive and BASIC_INFO.name, so it shows what happens to
    // attributes without a translation.
    write("locales/de_DE", "; Deutsch\nBIOS = BIOS-Infos\nBIOS.version = Fassung\n");
  }
  void TearDown() override {
    fs::remove_all(dir);
    // The last test installs a hardware configuration that outlives its backend; without the reset
    // it would reach the tests that follow.
    common::resetHardwareConfigForTests();
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // backend reads it. A file of the same name is replaced.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  ConfigDataBackend backend(const std::string& file = "hwaudit.conf") {
    return ConfigDataBackend(Map{{"depotId", "depot.domain.test"},
                                 {"auditHardwareConfigFile", (dir / file).string()},
                                 {"auditHardwareConfigLocalesDir", (dir / "locales").string()}});
  }
  fs::path dir;
};

TEST_F(HardwareAuditConfig, StructuralClassesTranslatedAndMerged) {
  LogCapture log;
  Value answer = backend().auditHardware_getConfig();
  EXPECT_EQ(answer, json_decode(kExpectedEnglish)) << answer.repr();
  // Pins the order of the keys: those from the file first, UI appended, with Type and Super gone.
  EXPECT_EQ(answer.asList().at(0).asMap().at("Class").asMap().keys(), (std::vector<std::string>{"Zuvo", "Linux", "UI"}));
  // A missing super class is logged, but CHASSIS stays in the answer with its own attribute.
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Super class 'NO_SUCH' of class 'CHASSIS' not found"));
  EXPECT_TRUE(log.contains(common::logging::ERROR, "Error in config file '" + (dir / "hwaudit.conf").string() + "'"));
}

TEST_F(HardwareAuditConfig, Languages) {
  auto bios = [](const Value& answer) { return answer.asList().at(0).asMap(); };
  // The language is given as "de-de" and still finds the file de_DE, so neither case nor the dash
  // matters.
  Map german = bios(backend().auditHardware_getConfig("de-de"));
  EXPECT_EQ(german.at("Class").asMap().at("UI"), Value("BIOS-Infos"));
  // Index 3 is version, after the inherited name, description and vendor.
  EXPECT_EQ(german.at("Values").asList().at(3).asMap().at("UI"), Value("Fassung"));
  // Without a German text the attribute shows its own name "name", not the English "Name".
  EXPECT_EQ(german.at("Values").asList().at(0).asMap().at("UI"), Value("name"));
  // No file exists for "fr", so the answer uses the en_US texts. The call goes by method name,
  // with its arguments in a list.
  Map fallback = bios(backend().call("auditHardware_getConfig", List{"fr"}));
  EXPECT_EQ(fallback.at("Class").asMap().at("UI"), Value("BIOS-Info"));
  // Text that cannot be a language is an error and does not fall back to English.
  EXPECT_THROW(backend().auditHardware_getConfig("not a language"), ValueError);
}

TEST_F(HardwareAuditConfig, JsonFilesPassThroughAndBrokenFilesGiveNothing) {
  // In the other format this virtual class would drop out; from a JSON file it comes back as it
  // stands, with no UI added.
  write("hwaudit.json", R"([{"Class": {"Type": "VIRTUAL", "Super": ["X"], "Zuvo": "A"}, "Values": []}])");
  EXPECT_EQ(backend("hwaudit.json").auditHardware_getConfig(),
            json_decode(R"([{"Class": {"Type": "VIRTUAL", "Super": ["X"], "Zuvo": "A"}, "Values": []}])"));
  EXPECT_EQ(backend("missing.json").auditHardware_getConfig(), Value(List{}));
  struct Case {
    const char* what;
    const char* text;
  };
  // Each text breaks a different rule: a statement besides the table, a table under another name,
  // a class without Type, and an attribute without its Zuvo name.
  const Case cases[] = {
      {"code", "import os\nZUVO_HARDWARE_CLASSES = []\n"},
      {"another name", "OTHER = []\n"},
      {"entry without Type", "ZUVO_HARDWARE_CLASSES = [{'Class': {'Zuvo': 'A'}, 'Values': []}]\n"},
      {"attribute without name", "ZUVO_HARDWARE_CLASSES = [{'Class': {'Zuvo': 'A', 'Type': 'STRUCTURAL'}, "
                                 "'Values': [{'Type': 'int'}]}]\n"},
  };
  for (const Case& c : cases) {
    write("broken.conf", c.text);
    // The capture lives for one pass, so a warning from an earlier case cannot satisfy this one.
    LogCapture log;
    EXPECT_EQ(backend("broken.conf").auditHardware_getConfig(), Value(List{})) << c.what;
    EXPECT_TRUE(log.contains(common::logging::WARNING, "Failed to read audit hardware configuration from file"))
        << c.what;
  }
  EXPECT_EQ(backend("none.conf").auditHardware_getConfig(), Value(List{}));
}

TEST_F(HardwareAuditConfig, ClassWithOnlyHostAttributesFailsTheClassTest) {
  auto b = backend();
  List config = b.auditHardware_getConfig().asList();
  // The answer becomes the configuration of AuditHardware before objects of that class are created
  // and checked against it.
  common::setHardwareConfig(common::OBJECT_CLASSES.at("AuditHardware"), config);
  auto chassis = common::BaseObject::create("AuditHardware", Map{{"hardwareClass", "CHASSIS"}});
  // The one attribute of CHASSIS has Scope "i"; BIOS has four with Scope "g" and passes.
  EXPECT_THROW(b._checkHardwareClass(*chassis), ValueError);
  auto bios = common::BaseObject::create("AuditHardware", Map{{"hardwareClass", "BIOS"}});
  EXPECT_NO_THROW(b._checkHardwareClass(*bios));
}

}  // namespace
}  // namespace zuvo::legacy::backend
