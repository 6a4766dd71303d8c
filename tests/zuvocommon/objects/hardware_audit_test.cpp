// The hardware-inventory classes with and without a loaded configuration.
#include "zuvocommon/objects/hardware_audit.hpp"

#include <gtest/gtest.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"

namespace zuvo::common {
namespace {

// Builds one attribute row of the configuration. Scope "g" marks an attribute of the device
// itself, "i" one that belongs to the device on a particular host.
Value attribute(const char* name, const char* type, const char* scope) {
  return Value::map({{"Zuvo", name}, {"Type", type}, {"Scope", scope}});
}

// Wraps the attribute rows in the nested shape that setHardwareConfig reads: the class name sits
// under Class, the rows under Values.
Value hardwareClass(const char* name, List values) {
  return Value::map({{"Class", Value::map({{"Zuvo", name}})}, {"Values", Value(std::move(values))}});
}

/// MEMORY: name varchar(5) and capacity bigint of device scope, slot of host scope.
List memoryConfig() {
  // Each class covers a special case: MEMORY mixes both scopes, CHASSIS has no device attribute at
  // all, and PCI_DEVICE has a capitalised name and a column of type "text", which is not
  // supported.
  return List{hardwareClass("MEMORY", List{attribute("name", "varchar(5)", "g"), attribute("capacity", "bigint", "g"),
                                           attribute("slot", "varchar(10)", "i")}),
              hardwareClass("CHASSIS", List{attribute("serialNumber", "varchar(50)", "i")}),
              hardwareClass("PCI_DEVICE", List{attribute("vendorId", "varchar(8)", "g"),
                                               attribute("deviceId", "varchar(4)", "g"),
                                               attribute("Description", "varchar(100)", "g"),
                                               attribute("notes", "text", "g"), attribute("speed", "double", "g")})};
}

// Loads the same configuration for both hardware classes before each test. The attribute tables
// are global, so they are cleared before and after.
class HardwareAudit : public ::testing::Test {
 protected:
  void SetUp() override {
    resetHardwareConfigForTests();
    // Each class keeps its own table, filtered by scope from the same list, so both have to be
    // loaded.
    setHardwareConfig(device(), memoryConfig());
    setHardwareConfig(perHost(), memoryConfig());
  }
  void TearDown() override { resetHardwareConfigForTests(); }

  static const ObjectClass& device() { return OBJECT_CLASSES.at("AuditHardware"); }
  static const ObjectClass& perHost() { return OBJECT_CLASSES.at("AuditHardwareOnHost"); }
  // Appends the hardware class after the caller's keys. It still comes first in the hash form, so
  // that order does not simply follow the arguments.
  static ObjectHandle memory(Map more) {
    more.append("hardwareClass", "MEMORY");
    return BaseObject::create(device(), std::move(more));
  }
  static ObjectHandle memoryOnHost(Map more) {
    more.append("hardwareClass", "MEMORY");
    more.append("hostId", "client.domain.test");
    return BaseObject::create(perHost(), std::move(more));
  }
};

TEST_F(HardwareAudit, TablesAndIdentOrder) {
  auto deviceTable = hardware_attributes(device());
  EXPECT_EQ(deviceTable->at("MEMORY").size(), 2u);
  // A class whose attributes are all of host scope stays in the device table with an empty entry;
  // at would fail if it were dropped.
  EXPECT_TRUE(deviceTable->at("CHASSIS").empty());
  EXPECT_EQ(hardware_attributes(perHost())->at("MEMORY").size(), 3u);

  // The fixed attributes come first and the configured ones follow alphabetically: capacity stands
  // before name although the configuration lists name first.
  EXPECT_EQ(memory({})->getIdentAttributes(), (std::vector<std::string>{"hardwareClass", "capacity", "name"}));
  EXPECT_EQ(memoryOnHost({})->getIdentAttributes(),
            (std::vector<std::string>{"hostId", "hardwareClass", "capacity", "name", "slot"}));
  // identText joins the values in that same ident order, so capacity 8 precedes the name even
  // though it was passed second.
  EXPECT_EQ(memory({{"name", "DIMM"}, {"capacity", 8}})->identText(), "MEMORY;8;DIMM");
}

TEST_F(HardwareAudit, AttributesAreFilteredAndConverted) {
  auto m = memory({{"name", "  ABCDEFGHIJ  "}, {"capacity", "4096"}, {"bogus", 1}});
  // Blanks are trimmed before the cut to five characters. Cutting first would leave "  ABC" and
  // then "ABC".
  EXPECT_EQ(m->get("name"), Value("ABCDE"));
  EXPECT_EQ(m->get("capacity"), Value(4096));
  EXPECT_FALSE(m->has("bogus"));
  // slot has host scope, so a plain device does not have it, not even as an absent value.
  EXPECT_FALSE(m->has("slot"));
  EXPECT_EQ(m->toHash().keys(), (std::vector<std::string>{"hardwareClass", "name", "capacity", "type"}));

  auto onHost = memoryOnHost({{"capacity", "8 GB"}});
  // On a host, configured attributes that were not passed exist with an absent value.
  EXPECT_TRUE(onHost->has("slot"));
  EXPECT_TRUE(onHost->get("slot").isNone());
  EXPECT_TRUE(onHost->get("capacity").isNone()) << "an unreadable number becomes absent";
  EXPECT_EQ(onHost->toHash().keys(), (std::vector<std::string>{"firstseen", "lastseen", "state", "hostId",
                                                                "hardwareClass", "capacity", "name", "slot", "type"}));
}

TEST_F(HardwareAudit, NamesTypesAndVendorIds) {
  // Both SPEED and speed are passed to show that the upper-case key is dropped and does not
  // disturb the configured one.
  auto pci = BaseObject::create(device(), {{"hardwareClass", "PCI_DEVICE"}, {"vendorId", "8086"}, {"deviceId", "abcd"},
                                           {"description", "NIC"}, {"SPEED", 1}, {"speed", "2.5"}});
  EXPECT_EQ(pci->get("deviceId"), Value("ABCD"));
  EXPECT_EQ(pci->get("Description"), Value("NIC")) << "a lower-case key fills a configured name with capitals";
  EXPECT_FALSE(pci->has("description"));
  EXPECT_FALSE(pci->has("SPEED"));
  EXPECT_EQ(pci->get("speed"), Value(2.5));
  EXPECT_TRUE(pci->get("notes").isNone()) << "an unknown type is only refused for a given value";
  // With a value the column has to be converted, and the unsupported type "text" makes that fail
  // as a configuration error.
  EXPECT_THROW(BaseObject::create(device(), {{"hardwareClass", "PCI_DEVICE"}, {"notes", "x"}}),
               BackendConfigurationError);
  // An id of five characters is refused, not cut, although the column is varchar(8). An empty one
  // is accepted and kept.
  EXPECT_THROW(BaseObject::create(device(), {{"hardwareClass", "PCI_DEVICE"}, {"vendorId", "80861"}}), ValueError);
  auto empty = BaseObject::create(device(), {{"hardwareClass", "PCI_DEVICE"}, {"vendorId", ""}});
  EXPECT_EQ(empty->get("vendorId"), Value(""));
  EXPECT_EQ(pci->textForm(), "<AuditHardware(hardwareClass=PCI_DEVICE, vendorId='8086', deviceId='ABCD')>");
}

TEST_F(HardwareAudit, EqualityFromHashAndToAuditHardware) {
  // The two objects differ in lastseen alone, and equality must ignore that.
  auto a = memoryOnHost({{"name", "DIMM"}, {"capacity", 8}, {"slot", "A1"}, {"lastseen", "2024-01-01 00:00:00"}});
  auto b = memoryOnHost({{"name", "DIMM"}, {"capacity", 8}, {"slot", "A1"}, {"lastseen", "2024-02-01 00:00:00"}});
  EXPECT_TRUE(*a == *b);
  EXPECT_EQ(b->getLastseen(), Value("2024-02-01 00:00:00"));

  // Converting to the plain device drops the host and every attribute of host scope. The local
  // name hides the fixture's device() for the rest of this test.
  auto device = a->toAuditHardware();
  EXPECT_EQ(device->getType(), "AuditHardware");
  EXPECT_EQ(device->get("capacity"), Value(8));
  EXPECT_FALSE(device->has("slot"));
  EXPECT_FALSE(device->has("hostId"));

  Map wire = a->serialize();
  // fromHash takes the map over, so wire must not be used afterwards.
  auto back = fromHash(perHost(), std::move(wire));
  EXPECT_TRUE(*back == *a);
  // hostId is a required argument of the class, and leaving it out is a TypeError rather than an
  // absent value.
  EXPECT_THROW(fromHash(perHost(), Map{{"hardwareClass", "MEMORY"}}), TypeError);
}

TEST_F(HardwareAudit, ASecondConfigurationReplacesTheFirst) {
  // Loading replaces the whole table instead of merging, so MEMORY disappears.
  setHardwareConfig(device(), List{hardwareClass("CPU", List{attribute("cores", "int", "g")})});
  EXPECT_FALSE(hardware_attributes(device())->contains("MEMORY"));
  // The Class map has no name. The error must come before the stored table is touched, which the
  // next check confirms.
  EXPECT_THROW(setHardwareConfig(device(), List{Value::map({{"Class", Value::map({})}})}), KeyError);
  EXPECT_TRUE(hardware_attributes(device())->contains("CPU")) << "a failed load keeps the previous table";
}

TEST(HardwareAuditWithoutConfiguration, KeepsEveryKey) {
  // Needed because this test does not use the fixture and the tables are global.
  resetHardwareConfigForTests();
  auto m = BaseObject::create("AuditHardware", {{"hardwareClass", "MEMORY"}, {"Whatever", "  x "}, {"ident", "i"}});
  // Without a table any key is kept in the spelling it was passed, and text is still trimmed.
  EXPECT_EQ(m->get("Whatever"), Value("x"));
  EXPECT_EQ(m->get("ident"), Value("i"));
  // No configured attributes are known, so the hardware class alone identifies a device; on a
  // host, hostId is added in front.
  EXPECT_EQ(m->getIdentAttributes(), (std::vector<std::string>{"hardwareClass"}));
  auto h = BaseObject::create("AuditHardwareOnHost", {{"hardwareClass", "MEMORY"}, {"hostId", "c.domain.test"}});
  EXPECT_EQ(h->getIdentAttributes(), (std::vector<std::string>{"hostId", "hardwareClass"}));
}

}  // namespace
}  // namespace zuvo::common
