// Per-class behaviour: hash-form round trip with key order for every class,
// and the setters with rules beyond their coercion.
#include <gtest/gtest.h>

#include <set>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/serialization.hpp"

namespace zuvo::common {
namespace {

using Keys = std::vector<std::string>;

// Creates an object by class name, the way most tests below do; attributes that are not passed
// stay absent or take the constructor's own value.
ObjectHandle make(std::string_view cls, Map args) { return BaseObject::create(cls, std::move(args)); }

Keys keysOf(const Map& m) { return m.keys(); }

// One class with the arguments to build it and the keys its hash form must show. The keys include
// attributes that were not passed, since these appear with absent values.
struct RoundTripCase {
  const char* cls;
  Map args;
  Keys keys;  // hash-form key order without "type"
};

// Must stay above the lists built from it: constants in one file are initialised from top to
// bottom, and hostKeys reads this one while kDepotKeys is being built.
const Keys kHostKeys = {"description", "notes", "id", "hardwareAddress", "ipAddress", "inventoryNumber", "systemUUID"};

// Host attributes come first in every host-derived class, followed by those the class adds.
Keys hostKeys(Keys more) {
  Keys k = kHostKeys;
  k.insert(k.end(), more.begin(), more.end());
  return k;
}

// Shared by depot server and config server, whose hash forms have the same keys.
const Keys kDepotKeys = hostKeys({"zuvoHostKey", "depotLocalUrl", "depotRemoteUrl", "depotWebdavUrl",
                                  "repositoryLocalUrl", "repositoryRemoteUrl", "networkAddress", "maxBandwidth",
                                  "isMasterDepot", "masterDepotId", "workbenchLocalUrl", "workbenchRemoteUrl"});
// Follows the order of the hash form, not that of the arguments: id and the two versions are last
// although callers pass them first.
const Keys kProductKeys = {"name",          "licenseRequired", "setupScript",     "uninstallScript",
                           "updateScript",  "alwaysScript",    "onceScript",      "customScript",
                           "userLoginScript", "priority",      "description",     "advice",
                           "changelog",     "productClassIds", "windowsSoftwareIds", "id",
                           "productVersion", "packageVersion"};
const Keys kConfigKeys = {"description", "possibleValues", "defaultValues", "editable", "multiValue", "id"};
// The same leading keys as a config, but the single id is replaced by the four attributes that
// identify a property.
const Keys kPropertyKeys = {"description", "possibleValues", "defaultValues", "editable",  "multiValue",
                            "productId",   "productVersion", "packageVersion", "propertyId"};
const Keys kLicenseKeys = {"maxInstallations", "boundToHost", "expirationDate", "id", "licenseContractId"};

// Works on its own copy of the list, so the shared constant passed in remains unchanged.
Keys with(Keys k, std::initializer_list<std::string> more) {
  k.insert(k.end(), more);
  return k;
}

// Builds the table afresh on each call, so one test cannot disturb the cases of another. The base
// maps hold the required arguments of a family of classes and are reused for its subclasses.
std::vector<RoundTripCase> roundTripCases() {
  const Map product{{"id", "prod"}, {"productVersion", "1.0"}, {"packageVersion", "2"}, {"name", "Prod"}};
  const Map property{{"productId", "prod"}, {"productVersion", "1.0"}, {"packageVersion", "2"}, {"propertyId", "p"}};
  // subVersion is empty on purpose: an empty text is a valid part of the identity and must survive
  // the round trip.
  const Map software{{"name", "Editor"}, {"version", "1.0"}, {"subVersion", ""}, {"language", "de"},
                     {"architecture", "x64"}};
  // The derived maps are copies with one more identifying key, so the plain software map stays
  // usable for AuditSoftware.
  Map softwareOnClient = software;
  softwareOnClient.append("clientId", "client.domain.test");
  Map softwareToPool = software;
  softwareToPool.append("licensePoolId", "pool1");
  // boundToHost is given so that the same map also serves the licence classes that are tied to a
  // host.
  const Map license{{"id", "lic1"}, {"licenseContractId", "contract1"}, {"boundToHost", "client.domain.test"}};
  // The abstract-looking classes at the top have no attributes and yield just "type". The two
  // hardware cases at the end expect name to be kept, which holds while no hardware configuration
  // is loaded; with one loaded, their keys would follow that table instead.
  return {
      {"BaseObject", {}, {}},
      {"Entity", {}, {}},
      {"Relationship", {}, {}},
      {"Object", {{"id", "obj1"}}, {"description", "notes", "id"}},
      {"User",
       {{"id", "admin"}, {"groups", Value::list({"a"})}, {"passwordHash", "h"}},
       {"created", "lastLogin", "mfaState", "otpSecret", "passwordHash", "encryptedPassword", "tokenHash", "groups",
        "id"}},
      {"Host", {{"id", "host.domain.test"}, {"ipAddress", "10.0.0.1"}}, kHostKeys},
      {"ZuvoClient",
       {{"id", "client.domain.test"}, {"hardwareAddress", "00:11:22:33:44:55"}, {"oneTimePassword", "otp"}},
       hostKeys({"zuvoHostKey", "created", "lastSeen", "oneTimePassword"})},
      {"ZuvoDepotserver",
       {{"id", "depot.domain.test"}, {"depotLocalUrl", "file:///var/lib/zuvo/depot"}, {"maxBandwidth", 10}},
       kDepotKeys},
      {"ZuvoConfigserver", {{"id", "config.domain.test"}, {"networkAddress", "10.0.0.0/24"}}, kDepotKeys},
      {"Config", {{"id", "cfg"}, {"possibleValues", Value::list({1, 2})}}, kConfigKeys},
      {"UnicodeConfig", {{"id", "cfg"}, {"defaultValues", Value::list({"a"})}}, kConfigKeys},
      {"BoolConfig", {{"id", "cfg"}, {"defaultValues", Value::list({true})}}, kConfigKeys},
      {"ConfigState",
       {{"configId", "cfg"}, {"objectId", "client.domain.test"}, {"values", Value::list({"x"})}},
       {"values", "configId", "objectId"}},
      {"Product", product, kProductKeys},
      {"LocalbootProduct", product, kProductKeys},
      {"NetbootProduct",
       {{"id", "net"}, {"productVersion", "1"}, {"packageVersion", "1"}, {"pxeConfigTemplate", "tpl"}},
       with(kProductKeys, {"pxeConfigTemplate"})},
      {"ProductProperty", property, kPropertyKeys},
      {"UnicodeProductProperty", property, kPropertyKeys},
      {"BoolProductProperty", property, kPropertyKeys},
      {"ProductPropertyState",
       {{"productId", "prod"}, {"propertyId", "p"}, {"objectId", "client.domain.test"}},
       {"values", "productId", "propertyId", "objectId"}},
      {"ProductDependency",
       {{"productId", "prod"},
        {"productVersion", "1.0"},
        {"packageVersion", "2"},
        {"productAction", "setup"},
        {"requiredProductId", "other"},
        {"requirementType", "before"}},
       {"requiredProductVersion", "requiredPackageVersion", "requiredAction", "requiredInstallationStatus",
        "requirementType", "productId", "productVersion", "packageVersion", "productAction", "requiredProductId"}},
      {"ProductOnDepot",
       {{"productId", "prod"},
        {"productType", "LocalbootProduct"},
        {"productVersion", "1.0"},
        {"packageVersion", "2"},
        {"depotId", "depot.domain.test"}},
       {"locked", "productId", "productType", "productVersion", "packageVersion", "depotId"}},
      {"ProductOnClient",
       {{"productId", "prod"}, {"productType", "netboot"}, {"clientId", "client.domain.test"}},
       {"targetConfiguration", "installationStatus", "actionRequest", "lastAction", "actionProgress", "actionResult",
        "productVersion", "packageVersion", "modificationTime", "actionSequence", "productId", "productType",
        "clientId"}},
      {"Group", {{"id", "g1"}, {"parentGroupId", "root"}}, {"description", "notes", "id", "parentGroupId"}},
      {"HostGroup", {{"id", "g1"}}, {"description", "notes", "id", "parentGroupId"}},
      {"ProductGroup", {{"id", "g1"}}, {"description", "notes", "id", "parentGroupId"}},
      {"ObjectToGroup",
       {{"groupType", "hostgroup"}, {"groupId", "g1"}, {"objectId", "client.domain.test"}},
       {"groupType", "groupId", "objectId"}},
      {"LicenseContract",
       {{"id", "contract1"}, {"partner", "ACME"}},
       {"description", "notes", "partner", "conclusionDate", "notificationDate", "expirationDate", "id"}},
      {"SoftwareLicense", license, kLicenseKeys},
      {"RetailSoftwareLicense", license, kLicenseKeys},
      {"OEMSoftwareLicense", license, kLicenseKeys},
      {"VolumeSoftwareLicense", license, kLicenseKeys},
      {"ConcurrentSoftwareLicense", license, kLicenseKeys},
      {"LicensePool", {{"id", "pool1"}, {"productIds", Value::list({"b", "a"})}}, {"description", "productIds", "id"}},
      {"AuditSoftwareToLicensePool", softwareToPool,
       {"name", "version", "subVersion", "language", "architecture", "licensePoolId"}},
      {"SoftwareLicenseToLicensePool",
       {{"softwareLicenseId", "lic1"}, {"licensePoolId", "pool1"}, {"licenseKey", "KEY-1"}},
       {"licenseKey", "softwareLicenseId", "licensePoolId"}},
      {"LicenseOnClient",
       {{"softwareLicenseId", "lic1"}, {"licensePoolId", "pool1"}, {"clientId", "client.domain.test"}},
       {"licenseKey", "notes", "softwareLicenseId", "licensePoolId", "clientId"}},
      {"AuditSoftware", software,
       {"windowsSoftwareId", "windowsDisplayName", "windowsDisplayVersion", "installSize", "name", "version",
        "subVersion", "language", "architecture", "isOperatingSystem"}},
      {"AuditSoftwareOnClient", softwareOnClient,
       {"uninstallString", "binaryName", "firstseen", "lastseen", "state", "usageFrequency", "lastUsed", "licenseKey",
        "name", "version", "subVersion", "language", "architecture", "clientId"}},
      {"AuditHardware", {{"hardwareClass", "MEMORY"}, {"name", "DIMM"}}, {"hardwareClass", "name"}},
      {"AuditHardwareOnHost",
       {{"hardwareClass", "MEMORY"}, {"hostId", "client.domain.test"}, {"name", "DIMM"}},
       {"firstseen", "lastseen", "state", "hostId", "hardwareClass", "name"}},
  };
}

// Guards the table itself: a class added to OBJECT_CLASSES without a case here fails by name, so
// the round-trip test cannot miss it unnoticed.
TEST(ObjectClasses, EveryClassHasARoundTripCase) {
  std::set<std::string> covered;
  for (const auto& c : roundTripCases()) covered.insert(c.cls);
  for (const ObjectClass* cls : OBJECT_CLASSES) EXPECT_TRUE(covered.count(cls->name())) << cls->name();
}

TEST(ObjectClasses, HashFormRoundTripKeepsKeyOrderAndValues) {
  for (const auto& c : roundTripCases()) {
    SCOPED_TRACE(c.cls);
    auto object = make(c.cls, c.args);
    // "type" is added here and not in the table, because it closes the hash form of each class.
    Keys expected = c.keys;
    expected.push_back("type");
    // Checked once before and once after setDefaults: defaults may change values but must neither
    // add keys nor move them.
    EXPECT_EQ(keysOf(object->toHash()), expected) << "before setDefaults";
    object->setDefaults();
    Map hash = object->toHash();
    EXPECT_EQ(keysOf(hash), expected) << "after setDefaults";
    EXPECT_EQ(hash.at("type"), Value(c.cls));

    // fromHash consumes its map, and the original is still needed for the comparison below.
    Map copy = hash;
    auto back = fromHash(OBJECT_CLASSES.at(c.cls), std::move(copy));
    EXPECT_EQ(back->getType(), c.cls);
    // Equality may look at fewer attributes than the hash form holds, so the values are compared
    // key by key as well.
    EXPECT_TRUE(*back == *object);
    Map backHash = back->toHash();
    for (const auto& [key, value] : hash) {
      // NetbootProduct has no userLoginScript parameter: the hash form loses it.
      if (std::string_view(c.cls) == "NetbootProduct" && key == "userLoginScript") continue;
      // A key missing from the rebuilt form reads as absent, so it fails exactly when the original
      // held a real value.
      EXPECT_EQ(backHash.get(key, Value()), value) << key;
    }

    // The wire form through JSON comes back as the same object.
    Value fromText = from_json(object->toJson());
    // Must be an ASSERT: the next line dereferences the pointer, which is null if the JSON did not
    // come back as an object.
    ASSERT_TRUE(asBaseObject(fromText)) << object->toJson();
    EXPECT_TRUE(*asBaseObject(fromText) == *object);
  }
}

TEST(ObjectClasses, EverySetterOfTheTablesIsReachableThroughItsAccessor) {
  auto client = make("ZuvoClient", {{"id", "client.domain.test"}});
  // The key is stored in lower case and has to be 32 hex digits long; the three-character one is
  // refused.
  client->setZuvoHostKey("ABCDEFABCDEFABCDEFABCDEFABCDEF12");
  EXPECT_EQ(client->getZuvoHostKey(), Value("abcdefabcdefabcdefabcdefabcdef12"));
  EXPECT_THROW(client->setZuvoHostKey("abc"), ValueError);
  // The accessors are shared by all classes, so the call compiles for a client. Whether the class
  // has the attribute is decided at run time, and both the accessor and set by name throw a
  // TypeError.
  EXPECT_THROW(client->getProductVersion(), TypeError);
  EXPECT_THROW(client->set("productVersion", "1"), TypeError);
}

// --- Hosts and users -------------------------------------------------------

TEST(Hosts, ClientIdAndDefaults) {
  auto client = make("ZuvoClient", {{"id", "Client.Domain.Test"}});
  EXPECT_EQ(client->getId(), Value("client.domain.test"));
  // Creating the object generates nothing: the host key and the texts stay absent until
  // setDefaults is called.
  EXPECT_TRUE(client->getZuvoHostKey().isNone());
  EXPECT_TRUE(client->getDescription().isNone());
  client->setDefaults();
  EXPECT_EQ(client->getDescription(), Value(""));
  EXPECT_EQ(client->getNotes(), Value(""));
  EXPECT_EQ(client->getInventoryNumber(), Value(""));
  // Remembered to prove further down that a second setDefaults does not generate a new key, which
  // would replace the client's identity.
  const std::string key = client->getZuvoHostKey().asText();
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // 19 characters is the length of a full timestamp such as 2024-01-01 00:00:00. The value itself
  // depends on the current time and cannot be compared.
  EXPECT_EQ(client->getCreated().asText().size(), 19u);
  EXPECT_EQ(client->getLastSeen().asText().size(), 19u);
  client->setDefaults();
  EXPECT_EQ(client->getZuvoHostKey(), Value(key)) << "setDefaults keeps a host key";
}

TEST(Hosts, SpecialSetters) {
  auto host = make("Host", {{"id", "host.domain.test"}});
  // Given a list, the setter takes the first address, then lowers the case and turns dashes into
  // colons.
  host->setHardwareAddress(Value::list({"AA-BB-CC-DD-EE-FF", "00:00:00:00:00:01"}));
  EXPECT_EQ(host->getHardwareAddress(), Value("aa:bb:cc:dd:ee:ff"));
  // An unreadable address becomes absent without an exception, while an empty text is kept as
  // empty. The two results must stay distinct.
  host->setIpAddress("not-an-ip");
  EXPECT_TRUE(host->getIpAddress().isNone());
  host->setIpAddress("");
  EXPECT_EQ(host->getIpAddress(), Value(""));
  // An IPv4 address in its IPv6-mapped form is reduced to the plain IPv4 text, so one host does
  // not end up with two spellings.
  host->setIpAddress("::ffff:192.168.1.5");
  EXPECT_EQ(host->getIpAddress(), Value("192.168.1.5"));
  host->setSystemUUID("");
  EXPECT_EQ(host->getSystemUUID(), Value(""));
  // 32 bare digits are regrouped as 8-4-4-4-12 and put in lower case.
  host->setSystemUUID("0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(host->getSystemUUID(), Value("01234567-89ab-cdef-0123-456789abcdef"));

  auto depot = make("ZuvoDepotserver", {{"id", "depot.domain.test"}, {"networkAddress", "10.0.0.1/24"}});
  EXPECT_TRUE(depot->getNetworkAddress().isNone()) << "a bad network address is caught";
  depot->setNetworkAddress("10.0.0.0/255.255.255.0");
  EXPECT_EQ(depot->getNetworkAddress(), Value("10.0.0.0/24"));
}

TEST(Hosts, DepotTextFormAndConfigserverDefaults) {
  // A value of false is treated in the text form like an absent one, so the attribute shows up
  // only after it is set to true.
  auto depot = make("ZuvoDepotserver", {{"id", "depot.domain.test"}, {"isMasterDepot", false}});
  EXPECT_EQ(depot->textForm(), "<ZuvoDepotserver(id='depot.domain.test')>");
  depot->setIsMasterDepot(true);
  EXPECT_EQ(depot->textForm(), "<ZuvoDepotserver(id='depot.domain.test', isMasterDepot=True)>");
  depot->setMasterDepotId("main.domain.test");
  EXPECT_EQ(depot->textForm(),
            "<ZuvoDepotserver(id='depot.domain.test', isMasterDepot=True, masterDepotId='main.domain.test')>");

  // A config server is a master depot by default, but an explicit false is a given value and
  // setDefaults must not override it.
  auto server = make("ZuvoConfigserver", {{"id", "config.domain.test"}, {"isMasterDepot", false}});
  server->setDefaults();
  EXPECT_EQ(server->getIsMasterDepot(), Value(false));
  auto fresh = make("ZuvoConfigserver", {{"id", "config.domain.test"}});
  fresh->setDefaults();
  EXPECT_EQ(fresh->getIsMasterDepot(), Value(true));
  EXPECT_EQ(fresh->textForm(), "<ZuvoConfigserver(id='config.domain.test', isMasterDepot=True)>");
}

TEST(Hosts, TextFormNeverShowsSecrets) {
  // Both secrets are really set here, so their absence from the text is a property of textForm and
  // not of missing values. The text form may end up in logs.
  auto client = make("ZuvoClient", {{"id", "client.domain.test"},
                                    {"zuvoHostKey", "0123456789abcdef0123456789abcdef"},
                                    {"oneTimePassword", "sesame-open"}});
  EXPECT_EQ(client->textForm(), "<ZuvoClient(id='client.domain.test')>");
}

TEST(Users, SettersAndDefaults) {
  // The repeated group "a" is stored once, leaving two. otpSecret receives a number to show that
  // this setter does no conversion to text.
  auto user = make("User", {{"id", "Admin"}, {"groups", Value::list({"a", "b", "a"})}, {"otpSecret", 12}});
  EXPECT_EQ(user->getId(), Value("admin"));
  EXPECT_EQ(user->getGroups().asList().size(), 2u);
  EXPECT_EQ(user->getOtpSecret(), Value(12)) << "stored unchanged";
  user->setDefaults();
  EXPECT_EQ(user->getMfaState(), Value("inactive"));
}

// --- Configurations ---------------------------------------------------------

TEST(Configs, ValueRules) {
  // Possible values are sorted and freed of duplicates. Of the defaults, "c" is not possible and
  // is dropped; one default remains, so multiValue may stay false.
  auto config = make("Config", {{"id", "cfg"},
                                {"possibleValues", Value::list({"b", "a", "b"})},
                                {"defaultValues", Value::list({"a", "c"})},
                                {"multiValue", false}});
  EXPECT_EQ(config->getPossibleValues(), Value::list({"a", "b"}));
  EXPECT_EQ(config->getDefaultValues(), Value::list({"a"}));
  EXPECT_EQ(config->getMultiValue(), Value(false));

  // Several valid defaults may remain: "z" and "x" are removed and "a" and "c" are kept, in sorted
  // order.
  auto several = make("Config", {{"id", "cfg"},
                                 {"possibleValues", Value::list({"a", "c"})},
                                 {"defaultValues", Value::list({"z", "a", "c", "x"})}});
  EXPECT_EQ(several->getDefaultValues(), Value::list({"a", "c"}));

  // Without possible values the defaults supply them. Two defaults contradict multiValue false,
  // and the defaults win: the flag becomes true without an error.
  auto onlyDefaults = make("Config", {{"id", "cfg"}, {"defaultValues", Value::list({"b", "a"})}, {"multiValue", false}});
  EXPECT_EQ(onlyDefaults->getPossibleValues(), Value::list({"a", "b"}));
  EXPECT_EQ(onlyDefaults->getMultiValue(), Value(true));
  // Clearing the possible values has no lasting effect while defaults exist, because they are
  // filled from the defaults again.
  onlyDefaults->setPossibleValues(Value(List()));
  EXPECT_EQ(onlyDefaults->getPossibleValues(), Value::list({"a", "b"}));
}

TEST(Configs, UnicodeAndBoolKinds) {
  // This kind converts its values to text, so 1 becomes "1", and its description is empty rather
  // than absent even before setDefaults.
  auto unicode = make("UnicodeConfig", {{"id", "cfg"}, {"possibleValues", Value::list({1, 2})}});
  EXPECT_EQ(unicode->getPossibleValues(), Value::list({"1", "2"}));
  EXPECT_EQ(unicode->getDescription(), Value(""));

  // Duplicates are removed before the values are counted, so true given twice is one default and
  // is accepted. The possible values are fixed to false and true.
  auto accepted = make("BoolConfig", {{"id", "flag"}, {"defaultValues", Value::list({true, true})}});
  EXPECT_EQ(accepted->getDefaultValues(), Value::list({true}));
  EXPECT_EQ(accepted->getPossibleValues(), Value::list({false, true}));
  try {
    // Two different values remain after removing duplicates. The message lists them sorted, which
    // puts False first although true was passed first.
    make("BoolConfig", {{"id", "flag"}, {"defaultValues", Value::list({true, false})}});
    FAIL();
  } catch (const BackendBadValueError& e) {
    EXPECT_EQ(e.message(), "Bool config cannot have multiple default values: [False, True]");
  }
  EXPECT_THROW(accepted->setDefaultValues(Value::list({true, false})), BackendBadValueError);
  // The setter must check before it stores, so that a refused call leaves the object as it was.
  EXPECT_EQ(accepted->getDefaultValues(), Value::list({true})) << "kept after the refusal";

  Map hash{{"type", "BoolConfig"}, {"id", "flag"}, {"editable", true}, {"multiValue", true},
           {"possibleValues", Value::list({"x"})}};
  // The "type" in the map outranks the class passed in: a request for Config yields a BoolConfig.
  // Its fixed rules then override the map, so editable and multiValue become false and "x" is not
  // taken over.
  auto fromMap = fromHash(OBJECT_CLASSES.at("Config"), std::move(hash));
  EXPECT_EQ(fromMap->getEditable(), Value(false));
  EXPECT_EQ(fromMap->getMultiValue(), Value(false));
  EXPECT_EQ(fromMap->getPossibleValues(), Value::list({false, true}));

  auto plain = make("BoolConfig", {{"id", "flag"}});
  plain->setDefaults();
  // With no default given, setDefaults chooses false, and the value is still held in a list.
  EXPECT_EQ(plain->getDefaultValues(), Value::list({false}));
  EXPECT_EQ(plain->textForm(), "<BoolConfig(id='flag', description='None', defaultValues=[False])>");
}

TEST(Configs, StateValuesSortAbsentLast) {
  // An absent entry is allowed among the values. It cannot be ordered against text, so the sort
  // puts it at the end.
  auto state = make("ConfigState", {{"configId", "my.config"},
                                    {"objectId", "client.domain.test"},
                                    {"values", Value::list({"b", Value(), "a"})}});
  EXPECT_EQ(state->getValues(), Value::list({"a", "b", Value()}));
  EXPECT_EQ(state->identText(), "my.config;client.domain.test");
  EXPECT_EQ(state->textForm(),
            "<ConfigState(configId='my.config', objectId='client.domain.test', values=['a', 'b', None])>");
}

// --- Products, properties, product records ----------------------------------

TEST(Products, CoercionsAndNetbootRules) {
  // The id is trimmed and lowered, and the priority is limited to the range -100 to 100, so 150
  // becomes 100.
  auto product = make("Product", {{"id", " My.Prod "}, {"productVersion", "1.2"}, {"packageVersion", "3"},
                                  {"priority", 150}, {"productClassIds", Value::list({"b", "a", "b"})}});
  EXPECT_EQ(product->getId(), Value("my.prod"));
  EXPECT_EQ(product->getPriority(), Value(100));
  // Sorted, but with the duplicate "b" kept, unlike the possible values of a config.
  EXPECT_EQ(product->getProductClassIds(), Value::list({"a", "b", "b"}));
  EXPECT_EQ(product->version(), "1.2-3");
  // Text is converted to a number first and limited afterwards: "-250" ends as -100.
  product->setPriority("-250");
  EXPECT_EQ(product->getPriority(), Value(-100));
  // Blanks around an id are trimmed, as at creation above, but one inside it is an error.
  EXPECT_THROW(product->setId("my prod"), ValueError);
  EXPECT_EQ(product->textForm(),
            "<Product(id='my.prod', name='None', productVersion='1.2', packageVersion='3')>");

  auto netboot = make("NetbootProduct", {{"id", "net"}, {"productVersion", "1"}, {"packageVersion", "1"}});
  EXPECT_TRUE(netboot->getPxeConfigTemplate().isNone());
  netboot->setDefaults();
  // setDefaults leaves the template absent, so callers have to expect that even on a completed
  // object.
  EXPECT_TRUE(netboot->getPxeConfigTemplate().isNone());
  EXPECT_EQ(netboot->getUserLoginScript(), Value(""));
  // A clone is built through the constructor, which has no userLoginScript parameter here. The
  // empty text set by setDefaults is therefore lost in the copy, and passing the attribute
  // directly is refused below.
  EXPECT_TRUE(netboot->clone()->getUserLoginScript().isNone());
  EXPECT_THROW(make("NetbootProduct", {{"id", "net"}, {"productVersion", "1"}, {"packageVersion", "1"},
                                       {"userLoginScript", "x"}}),
               TypeError);
}

TEST(ProductProperties, ValueRulesAndBoolKind) {
  const Map ident{{"productId", "prod"}, {"productVersion", "1"}, {"packageVersion", "1"}, {"propertyId", "p"}};
  // Combines the four identifying attributes with those a case adds, working on a copy so ident
  // can be used again.
  auto args = [&](std::initializer_list<Map::Entry> more) {
    Map m = ident;
    for (const auto& e : more) m.append(e.first, e.second);
    return m;
  };
  auto property = make("ProductProperty", args({{"defaultValues", Value::list({"a", "c"})}}));
  // Narrowing the possible values also removes defaults that no longer fit: of "a" and "c" just
  // "a" is left. multiValue was true because of the two defaults and does not fall back when one
  // is dropped.
  property->setPossibleValues(Value::list({"a", "b"}));
  EXPECT_EQ(property->getDefaultValues(), Value::list({"a"}));
  EXPECT_EQ(property->getMultiValue(), Value(true));
  property->setDefaultValues(Value::list({"a", "b"}));
  // With two defaults present the request for false is overruled silently.
  property->setMultiValue(false);
  EXPECT_EQ(property->getMultiValue(), Value(true));

  // When no default is allowed the result is an empty list, not an absent value, and creation
  // still succeeds.
  auto dropped = make("ProductProperty", args({{"possibleValues", Value::list({"a", "b"})},
                                               {"defaultValues", Value::list({"x", "y"})}}));
  EXPECT_EQ(dropped->getDefaultValues(), Value(List()));

  // A single value is accepted in place of a list, and the text "yes" is read as true.
  auto boolProperty = make("BoolProductProperty", args({{"defaultValues", "yes"}}));
  EXPECT_EQ(boolProperty->getDefaultValues(), Value::list({true}));
  // For the bool kind these attributes are fixed: the setters can be called but change nothing.
  boolProperty->setEditable(true);
  EXPECT_EQ(boolProperty->getEditable(), Value(false));
  boolProperty->setPossibleValues(Value::list({"x"}));
  EXPECT_EQ(boolProperty->getPossibleValues(), Value::list({false, true}));
  try {
    // Here duplicates are not removed before counting, so true given twice is refused, whereas
    // BoolConfig accepts the same list.
    boolProperty->setDefaultValues(Value::list({true, true}));
    FAIL();
  } catch (const BackendBadValueError& e) {
    EXPECT_EQ(e.message(), "Bool product property cannot have multiple default values: [True, True]");
  }
  auto fresh = make("BoolProductProperty", ident);
  fresh->setDefaults();
  EXPECT_EQ(fresh->getDefaultValues(), Value::list({false}));

  // Text and numbers in one list are a TypeError, since this class does not convert its values to
  // text.
  EXPECT_THROW(make("ProductProperty", args({{"possibleValues", Value::list({"a", 1})}})), TypeError);

  // Property states sort their values and keep repeated ones; a single text is wrapped in a list
  // by the setter.
  auto state = make("ProductPropertyState",
                    {{"productId", "prod"}, {"propertyId", "p"}, {"objectId", "c"}, {"values", Value::list({"c", "a", "c"})}});
  EXPECT_EQ(state->getValues(), Value::list({"a", "c", "c"}));
  state->setValues("single");
  EXPECT_EQ(state->getValues(), Value::list({"single"}));
}

TEST(ProductRecords, ActionProgressIsCutAt250CodePoints) {
  // The short form "localboot" is expanded to the class name when it is stored.
  auto poc = make("ProductOnClient",
                  {{"productId", "prod"}, {"productType", "localboot"}, {"clientId", "client.domain.test"}});
  EXPECT_EQ(poc->getProductType(), Value("LocalbootProduct"));
  EXPECT_EQ(poc->toHash().at("actionSequence"), Value(-1));
  // Exactly 250 characters is the longest value that is kept whole.
  std::string exact(250, 'x');
  poc->setActionProgress(exact);
  EXPECT_EQ(poc->getActionProgress(), Value(exact));
  std::string longer;
  for (int i = 0; i < 251; ++i) longer += "\xc3\xa4";  // "ä": two bytes, one code point
  poc->setActionProgress(longer);
  // 251 characters of two bytes make 502 bytes. Keeping 250 characters leaves 500 bytes; a limit
  // counted in bytes would have kept 125 characters.
  EXPECT_EQ(poc->getActionProgress().asText(), longer.substr(0, 500));
  poc->setActionRequest("Setup");
  EXPECT_EQ(poc->getActionRequest(), Value("setup"));
  // "undefined" clears the earlier "setup" to absent. Otherwise setDefaults, which fills just
  // absent attributes, would not arrive at "none".
  poc->setActionRequest("undefined");
  poc->setDefaults();
  EXPECT_EQ(poc->getActionRequest(), Value("none"));
  EXPECT_EQ(poc->getInstallationStatus(), Value("not_installed"));
  EXPECT_EQ(poc->textForm(),
            "<ProductOnClient(clientId='client.domain.test', productId='prod', installationStatus='not_installed', "
            "actionRequest='none')>");

  // "undefined" as the action and an empty requirement type are both stored as absent.
  auto dependency = make("ProductDependency", {{"productId", "prod"}, {"productVersion", "1"}, {"packageVersion", "1"},
                                               {"productAction", "undefined"}, {"requiredProductId", "other"},
                                               {"requirementType", ""}});
  EXPECT_TRUE(dependency->getProductAction().isNone());
  EXPECT_TRUE(dependency->getRequirementType().isNone());
  // An absent part leaves an empty place between the separators, so the later parts keep their
  // position in the ident.
  EXPECT_EQ(dependency->identText(), "prod;1;1;;other");
}

// An attribute the constructor always sets keeps its value when a map (a
// wire form with null, say) passes it as absent.
TEST(ObjectClasses, AttributesSetByEveryConstructorAreNeverAbsent) {
  // One attribute with the value the constructor gives it when nothing useful is passed.
  struct Case {
    const char* cls;
    Map args;
    const char* attr;
    Value expected;
  };
  const Map software{{"name", "Editor"}, {"version", "1"}, {"subVersion", ""}, {"language", ""}, {"architecture", ""}};
  const Map poc{{"productId", "prod"}, {"productType", "localboot"}, {"clientId", "client.domain.test"}};
  const std::vector<Case> cases = {
      {"ProductOnClient", poc, "actionSequence", Value(-1)},
      {"AuditSoftware", software, "isOperatingSystem", Value(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    Map args = c.args;
    // Passes the attribute explicitly as absent, which is not the same as leaving it out, and the
    // constructor's value must hold either way.
    args.append(c.attr, Value());
    EXPECT_EQ(make(c.cls, args)->get(c.attr), c.expected);
    // The same check through fromHash, since a map read from the wire takes a different way into
    // the object.
    Map hash = c.args;
    hash.append(c.attr, Value());
    hash.append("type", c.cls);
    EXPECT_EQ(fromHash(OBJECT_CLASSES.at(c.cls), std::move(hash))->get(c.attr), c.expected);
  }
}

// --- Groups and licences ----------------------------------------------------

TEST(Groups, IdsTypesAndTextForm) {
  // Group ids are trimmed and lowered like product ids, but a blank inside is allowed.
  auto group = make("HostGroup", {{"id", " Group 1 "}});
  EXPECT_EQ(group->getId(), Value("group 1"));
  group->setDefaults();
  // No parent is a valid state for a group, so setDefaults leaves it absent and the text form
  // prints 'None'.
  EXPECT_TRUE(group->getParentGroupId().isNone());
  EXPECT_EQ(group->textForm(), "<HostGroup(id='group 1', parentGroupId='None')>");
  // An id may not begin with a dash.
  EXPECT_THROW(make("Group", {{"id", "-x"}}), ValueError);
  // The group type is matched without regard to case and stored in the spelling of the class name.
  auto member = make("ObjectToGroup", {{"groupType", "HOSTGROUP"}, {"groupId", "g"}, {"objectId", "o"}});
  EXPECT_EQ(member->getGroupType(), Value("HostGroup"));
  auto productGroup = make("ProductGroup", {{"id", "group 1"}});
  // Equality depends on the class as well as the ident: two sibling classes with the same id
  // differ, but a Group on the left equals a HostGroup, which is derived from it.
  EXPECT_FALSE(*group == *productGroup);
  EXPECT_TRUE(*make("Group", {{"id", "group 1"}}) == *group);
}

TEST(Licenses, SettersAndTextForms) {
  // A negative count loses its sign, so -3 is stored as 3.
  auto license = make("SoftwareLicense", {{"id", "lic"}, {"licenseContractId", "c"}, {"maxInstallations", -3}});
  EXPECT_EQ(license->getMaxInstallations(), Value(3));
  // A count of 0 is left out of the text form, which then shows the two ids alone.
  license->setMaxInstallations(0);
  EXPECT_EQ(license->textForm(), "<SoftwareLicense(id='lic', licenseContractId='c')>");

  // An OEM licence covers one installation. The constructor reduces 5 to 1 without complaint,
  // whereas the setter throws for 2, accepts 0, and keeps the old value after the refusal.
  auto oem = make("OEMSoftwareLicense", {{"id", "lic"}, {"licenseContractId", "c"}, {"maxInstallations", 5}});
  EXPECT_EQ(oem->getMaxInstallations(), Value(1));
  oem->setMaxInstallations(0);
  EXPECT_EQ(oem->getMaxInstallations(), Value(0));
  EXPECT_THROW(oem->setMaxInstallations(2), BackendBadValueError);
  EXPECT_EQ(oem->getMaxInstallations(), Value(0));

  // A date without a time is completed with midnight.
  auto contract = make("LicenseContract", {{"id", "c"}, {"conclusionDate", "2024-01-02"}});
  EXPECT_EQ(contract->getConclusionDate(), Value("2024-01-02 00:00:00"));
  contract->setDefaults();
  // Dates that were not given become the all-zero timestamp, which stands for no date and is not a
  // real day.
  EXPECT_EQ(contract->getNotificationDate(), Value("0000-00-00 00:00:00"));
  EXPECT_EQ(contract->textForm(),
            "<LicenseContract(id='c', conclusionDate=2024-01-02 00:00:00, notificationDate=0000-00-00 00:00:00, "
            "expirationDate=0000-00-00 00:00:00)>");

  auto pool = make("LicensePool", {{"id", "pool"}, {"productIds", Value::list({"b", "A"})}});
  // Product ids are lowered before sorting; in plain byte order "A" would come before "b" for a
  // different reason, its case.
  EXPECT_EQ(pool->getProductIds(), Value::list({"a", "b"}));

  // In this class absent versions and architecture become empty text, so every part of the
  // identity has a value.
  auto link = make("AuditSoftwareToLicensePool", {{"name", "Editor"}, {"version", Value()}, {"subVersion", Value()},
                                                  {"language", "de_de"}, {"architecture", Value()},
                                                  {"licensePoolId", "pool"}});
  EXPECT_EQ(link->getVersion(), Value(""));
  // Language codes are brought to one spelling: lower-case language, dash, upper-case region.
  EXPECT_EQ(link->getLanguage(), Value("de-DE"));
  EXPECT_EQ(link->getArchitecture(), Value(""));
  EXPECT_THROW(link->setArchitecture("x86_64"), ValueError);
}

TEST(SoftwareAudit, EmptinessRulesAndDefaults) {
  // The same absent version as in the licence link above, but this class stores the text "none"
  // for it, so the two rules must not be merged.
  auto software = make("AuditSoftware", {{"name", "Editor"}, {"version", Value()}, {"subVersion", "ABC"},
                                         {"language", "EN_us"}, {"architecture", ""}});
  EXPECT_EQ(software->getVersion(), Value("none"));
  EXPECT_EQ(software->getSubVersion(), Value("abc"));
  EXPECT_EQ(software->getLanguage(), Value("en-US"));
  EXPECT_EQ(software->getArchitecture(), Value(""));
  EXPECT_EQ(software->getIsOperatingSystem(), Value(false));

  auto found = make("AuditSoftwareOnClient", {{"name", "Editor"}, {"version", "1"}, {"subVersion", ""},
                                              {"language", ""}, {"architecture", ""},
                                              {"clientId", "client.domain.test"}, {"firstseen", "20240102030405"}});
  // 14 digits without separators are read as year, month, day, hour, minute and second.
  EXPECT_EQ(found->getFirstseen(), Value("2024-01-02 03:04:05"));
  found->setDefaults();
  // The defaults mark the software as present with state 1, and its usage as unknown with -1 and
  // the all-zero timestamp.
  EXPECT_EQ(found->getState(), Value(1));
  EXPECT_EQ(found->getUsageFrequency(), Value(-1));
  EXPECT_EQ(found->getLastUsed(), Value("0000-00-00 00:00:00"));
  // The licence key is left absent by setDefaults, unlike the other attributes checked here.
  EXPECT_TRUE(found->getLicenseKey().isNone());
  // The state takes few values, and 2 is outside them.
  EXPECT_THROW(found->setState(2), ValueError);
  EXPECT_FALSE(*software == *found);
}

}  // namespace
}  // namespace zuvo::common
