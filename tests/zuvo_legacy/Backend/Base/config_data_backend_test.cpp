// ConfigDataBackend primitives on the in-memory store, under a context that
// records every call the store makes through it.
#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/backend/memory_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {
namespace {

using testing::MemoryConfigDataBackend;

/// Offers every method of the backend beneath and records each call with
/// its named arguments before passing it on.
class RecordingContext : public ExtendedBackend {
 public:
  // Sits on top of the given backend and passes calls down to it. It does not receive the calls
  // the lower backend makes itself until that backend is told to use it as its context, which the
  // fixture does.
  explicit RecordingContext(Backend& lower) : ExtendedBackend(lower) {}
  // Records before forwarding, so an outer call stands ahead of the nested calls it causes, and a
  // call that fails is recorded too. The arguments are copied into the record first because they
  // are moved away afterwards.
  Value _executeMethod(const std::string& name, Map named) override {
    calls.emplace_back(name, named);
    return ExtendedBackend::_executeMethod(name, std::move(named));
  }
  /// "name" for every recorded call of a method with that suffix; deletes
  /// also name the idents they were given.
  std::vector<std::string> steps(std::string_view suffix) const {
    std::vector<std::string> out;
    for (const auto& [name, named] : calls) {
      if (!name.ends_with(suffix)) continue;
      std::string step = name;
      if (suffix == "_deleteObjects") {
        // Cutting the suffix off leaves the prefix that names the object type:
        // "host_deleteObjects" becomes "host". The type is needed to turn the recorded argument
        // into objects with an ident.
        const DataType& type = ConfigDataBackend::dataType(name.substr(0, name.size() - suffix.size()));
        // Relies on the list of objects being the first named argument of a delete call; a
        // recorded delete without arguments would break this. Several objects add several idents
        // to the one step, separated by spaces.
        for (const Value& o : common::forceObjectClassList(named.entries().front().second, *type.cls))
          step += " " + common::asBaseObject(o)->identText();
      }
      out.push_back(step);
    }
    return out;
  }
  // Grows with each call through the context, including the inserts that prepare a test. Tests
  // that look at the steps of one operation clear it first.
  std::vector<std::pair<std::string, Map>> calls;
};

// Builds the map form of an object, with its class under "type". The map is taken by value, so
// adding the type does not touch the caller's attributes.
Value obj(const char* type, Map attributes) {
  attributes.set("type", type);
  return Value(std::move(attributes));
}

// Joins store and recorder in a ring: tests call the recorder, which passes down to the store, and
// the store sends its own follow-up calls back through the recorder. This is what makes the
// cascades of a deletion observable.
class ConfigDataPrimitives : public ::testing::Test {
 protected:
  // Both members are built before this body runs, so the address is valid. Without this step the
  // store would be its own context and its nested calls would go unrecorded.
  ConfigDataPrimitives() { store._setContext(&context); }

  void insert(const char* prefix, Value object) { context.call(std::string(prefix) + "_insertObject", List{object}); }
  void remove(const char* prefix, List objects) {
    // Drops the calls of the preparation, so the steps seen afterwards belong to this deletion
    // alone.
    context.calls.clear();
    // The whole list is wrapped as one argument; passing it unwrapped would spread the objects
    // over several positional arguments.
    context.call(std::string(prefix) + "_deleteObjects", List{Value(std::move(objects))});
  }
  std::vector<std::string> idents(const char* prefix) const {
    std::vector<std::string> out;
    // Looks into the store directly instead of calling through the context, so the check does not
    // depend on the method calls under test.
    for (const Value& v : store.stored(prefix)) out.push_back(common::asBaseObject(v)->identText());
    return out;
  }
  // The package version is fixed at "1", so the ident of version "2.0" of product "p" reads
  // "p;2.0;1".
  Value product(const char* id, const char* version) {
    return obj("LocalbootProduct", {{"id", id}, {"productVersion", version}, {"packageVersion", "1"}});
  }

  // Has to be declared before the context, which takes a reference to it on construction.
  MemoryConfigDataBackend store{Map{{"depotId", "depot.domain.test"}}};
  RecordingContext context{store};
};

TEST_F(ConfigDataPrimitives, IntegrityTestsWithTheOptionOnAndOff) {
  struct Case {
    const char* prefix;
    Value object;
    const char* always;  // message in both modes, else ""
    const char* option;  // message only while the checks are on
  };
  // Each object refers to something that does not exist. The two dependencies differ in the
  // required action: without it the object is refused in both modes, with it only the missing
  // product is left to object to.
  const Case cases[] = {
      {"configState", obj("ConfigState", {{"configId", "missing.config"}, {"objectId", "c1.domain.test"}}), "",
       "Config with id 'missing.config' not found"},
      {"productProperty",
       obj("UnicodeProductProperty",
           {{"productId", "nope"}, {"productVersion", "1.0"}, {"packageVersion", "1"}, {"propertyId", "p"}}),
       "", "Product with id 'nope', productVersion '1.0', packageVersion '1' not found"},
      {"productDependency",
       obj("ProductDependency", {{"productId", "nope"}, {"productVersion", "1.0"}, {"packageVersion", "1"},
                                 {"productAction", "setup"}, {"requiredProductId", "other"}}),
       "Either a required action or a required installation status must be given", ""},
      {"productDependency",
       obj("ProductDependency", {{"productId", "nope"}, {"productVersion", "1.0"}, {"packageVersion", "1"},
                                 {"productAction", "setup"}, {"requiredProductId", "other"},
                                 {"requiredAction", "setup"}}),
       "", "Product with id 'nope', productVersion '1.0', packageVersion '1' not found"},
      {"productOnDepot",
       obj("ProductOnDepot", {{"productId", "nope"}, {"productType", "LocalbootProduct"}, {"productVersion", "1.0"},
                              {"packageVersion", "1"}, {"depotId", "depot.domain.test"}}),
       "", "Product with id 'nope', productVersion '1.0', packageVersion '1' not found"},
      {"productPropertyState",
       obj("ProductPropertyState", {{"productId", "nope"}, {"propertyId", "p"}, {"objectId", "c1.domain.test"}}), "",
       "ProductProperty with id 'p' for product 'nope' not found"},
      {"group", obj("HostGroup", {{"id", "child"}, {"parentGroupId", "parent"}}), "",
       "Parent group 'parent' of group 'child' not found"},
      {"softwareLicense", obj("RetailSoftwareLicense", {{"id", "l1"}, {"licenseContractId", "c1"}}), "",
       "License contract with id 'c1' not found"},
      {"softwareLicenseToLicensePool",
       obj("SoftwareLicenseToLicensePool", {{"softwareLicenseId", "l1"}, {"licensePoolId", "p1"}}), "",
       "Software license with id 'l1' not found"},
  };
  // The order of the modes matters. With the checks on every insert is refused, so the second
  // round begins with an empty store. The other way round, the stored licence "l1" would satisfy
  // the first reference of the pool assignment and change its message.
  for (bool checks : {true, false}) {
    store.backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", checks}}));
    for (const Case& c : cases) {
      // A message for both modes takes precedence; otherwise the optional one applies while the
      // checks are on. An empty text means the insert has to succeed.
      std::string expected = *c.always ? c.always : checks ? c.option : "";
      SCOPED_TRACE(std::string(c.prefix) + (checks ? " checks on" : " checks off"));
      try {
        insert(c.prefix, c.object);
        // Reached when the insert raised nothing, so it fails for a case that should have been
        // refused.
        EXPECT_EQ(expected, "");
      } catch (const ZuvoError& e) {
        EXPECT_EQ(e.message(), expected);
        EXPECT_TRUE(e.kindName() == "BackendReferentialIntegrityError" || e.kindName() == "BackendBadValueError");
      }
    }
  }
  // With the checks off, everything but the always-tested dependency was stored.
  EXPECT_EQ(idents("productDependency").size(), 1u);
  EXPECT_EQ(idents("configState").size(), 1u);
}

TEST_F(ConfigDataPrimitives, LicenceReferencesResolveOnceTheyExist) {
  insert("licenseContract", obj("LicenseContract", {{"id", "c1"}}));
  // Accepted because its contract now exists. The integrity checks are on here by default.
  insert("softwareLicense", obj("RetailSoftwareLicense", {{"id", "l1"}, {"licenseContractId", "c1"}}));
  try {
    // The licence exists and the pool does not, so the message moves on to the pool. In the table
    // above the same object fails at its licence, which shows that the licence is tested first.
    insert("softwareLicenseToLicensePool",
           obj("SoftwareLicenseToLicensePool", {{"softwareLicenseId", "l1"}, {"licensePoolId", "p1"}}));
    ADD_FAILURE();
  } catch (const BackendReferentialIntegrityError& e) {
    EXPECT_EQ(e.message(), "License with id 'p1' not found");
  }
  insert("licensePool", obj("LicensePool", {{"id", "p1"}}));
  insert("softwareLicenseToLicensePool",
         obj("SoftwareLicenseToLicensePool", {{"softwareLicenseId", "l1"}, {"licensePoolId", "p1"}}));
  EXPECT_EQ(idents("softwareLicenseToLicensePool"), std::vector<std::string>{"l1;p1"});
}

TEST_F(ConfigDataPrimitives, ProductOnClientVersionRules) {
  // Product, type and client stay the same in every call. They form the ident, so later inserts
  // replace the stored entry instead of adding another.
  auto poc = [](const char* status, Map versions) {
    versions.set("productId", "firefox");
    versions.set("productType", "LocalbootProduct");
    versions.set("clientId", "c1.domain.test");
    versions.set("installationStatus", status);
    return obj("ProductOnClient", std::move(versions));
  };
  insert("productOnClient", poc("not_installed", {{"productVersion", "1.0"}, {"packageVersion", "1"}}));
  const BaseObject* stored = common::asBaseObject(store.stored("productOnClient").at(0));
  // A product that is not installed has no version: the values given with the insert are dropped
  // rather than refused.
  EXPECT_TRUE(stored->get("productVersion").isNone());
  EXPECT_TRUE(stored->get("packageVersion").isNone());
  try {
    // One of the two versions is not enough; with the package version missing the status
    // "installed" is refused.
    insert("productOnClient", poc("installed", {{"productVersion", "1.0"}}));
    ADD_FAILURE();
  } catch (const BackendReferentialIntegrityError& e) {
    EXPECT_EQ(e.message(),
              "Cannot set installationStatus for product 'firefox', client 'c1.domain.test' to 'installed' without "
              "productVersion and packageVersion");
  }
  insert("productOnClient", poc("installed", {{"productVersion", "1.0"}, {"packageVersion", "1"}}));
  // Fetched again because the insert replaced the entry. It is still at position 0, as the ident
  // is the same as before.
  stored = common::asBaseObject(store.stored("productOnClient").at(0));
  EXPECT_EQ(stored->get("productVersion"), Value("1.0"));
}

TEST_F(ConfigDataPrimitives, NamesAreValidatedExceptForHardware) {
  EXPECT_NO_THROW(context.call("host_getObjects", List{Value::list({"hardwareAddress"})}));
  try {
    context.call("host_getObjects", List{Value::list({"foo"})});
    ADD_FAILURE();
  } catch (const BackendBadValueError& e) {
    EXPECT_EQ(e.message(), "Class <class 'zuvocommon.objects.Host'> has no attribute 'foo'");
  }
  // Names in the filter are validated like those in the attribute list, and for hashes as well as
  // for objects.
  EXPECT_THROW(context.call("product_getHashes", List{}, Map{{"bar", 1}}), BackendBadValueError);
  // Hardware attributes come from a configuration loaded at run time, not from a fixed class, so
  // unknown names pass in both places.
  EXPECT_NO_THROW(context.call("auditHardware_getObjects", List{Value::list({"foo"})}, Map{{"bar", 1}}));
}

TEST_F(ConfigDataPrimitives, HardwareClassesAndTheDeviceOfAHost) {
  // The scope decides where a value is kept. As the end of this test shows, "g" attributes reach
  // the general device, while "i" attributes stay with the entry of the host.
  auto attribute = [](const char* name, const char* scope) {
    return Value::map({{"Zuvo", name}, {"Type", "varchar(50)"}, {"Scope", scope}});
  };
  List config{Value::map({{"Class", Value::map({{"Zuvo", "MEMORY"}})},
                          {"Values", Value::list({attribute("name", "g"), attribute("slot", "i")})}}),
              Value::map({{"Class", Value::map({{"Zuvo", "CHASSIS"}})},
                          {"Values", Value::list({attribute("serialNumber", "i")})}})};
  // The hardware configuration is global, so remains of another test are removed first. Both
  // classes need the new one, because an insert for a host also creates an object of the general
  // class.
  common::resetHardwareConfigForTests();
  common::setHardwareConfig(common::OBJECT_CLASSES.at("AuditHardware"), config);
  common::setHardwareConfig(common::OBJECT_CLASSES.at("AuditHardwareOnHost"), config);
  // Resets the configuration in a destructor, so it also happens when the ASSERT further down
  // returns from the test early.
  struct Reset {
    ~Reset() { common::resetHardwareConfigForTests(); }
  } reset;

  for (const char* unknown : {"GPU", "CHASSIS"}) {  // CHASSIS has no attribute of scope "g"
    try {
      // "GPU" is missing from the configuration and "CHASSIS" has a serial number of scope "i"
      // alone. Both leave the general device without attributes, and both give the same message.
      insert("auditHardware", obj("AuditHardware", {{"hardwareClass", unknown}}));
      ADD_FAILURE() << unknown;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(),
                "Attributes for hardware class '" + std::string(unknown) + "' not found, please check hwaudit.conf");
    }
  }
  // Removes the two refused inserts from the record, which would otherwise appear among the steps.
  context.calls.clear();
  insert("auditHardwareOnHost", obj("AuditHardwareOnHost", {{"hostId", "c1.domain.test"},
                                                            {"hardwareClass", "MEMORY"},
                                                            {"name", "DIMM"},
                                                            {"slot", "A1"}}));
  // One insert leads to two: the entry of the host comes first, then the general device derived
  // from it, and the second goes through the context.
  EXPECT_EQ(context.steps("_insertObject"),
            (std::vector<std::string>{"auditHardwareOnHost_insertObject", "auditHardware_insertObject"}));
  List devices = store.stored("auditHardware");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(common::asBaseObject(devices[0])->get("name"), Value("DIMM"));
  // From the name "DIMM" and the slot "A1" just the name is carried over. If the slot went along,
  // equal modules in different slots would become different devices.
  EXPECT_FALSE(common::asBaseObject(devices[0])->has("slot"));
  EXPECT_EQ(idents("auditHardwareOnHost").size(), 1u);
}

TEST_F(ConfigDataPrimitives, DeletingAClientUnbindsItsLicences) {
  const char* client = "c1.domain.test";
  insert("host", obj("ZuvoClient", {{"id", client}}));
  // The second client and its product entry further down are there to survive; they show that the
  // deletion filters by client.
  insert("host", obj("ZuvoClient", {{"id", "c2.domain.test"}}));
  insert("group", obj("HostGroup", {{"id", "g1"}}));
  insert("objectToGroup", obj("ObjectToGroup", {{"groupType", "HostGroup"}, {"groupId", "g1"}, {"objectId", client}}));
  insert("productOnClient",
         obj("ProductOnClient", {{"productId", "p"}, {"productType", "LocalbootProduct"}, {"clientId", client}}));
  insert("productOnClient", obj("ProductOnClient", {{"productId", "p"},
                                                    {"productType", "LocalbootProduct"},
                                                    {"clientId", "c2.domain.test"}}));
  insert("config", obj("UnicodeConfig", {{"id", "cfg"}}));
  insert("configState", obj("ConfigState", {{"configId", "cfg"}, {"objectId", client}}));
  insert("licenseContract", obj("LicenseContract", {{"id", "lc"}}));
  // The licence is bound to the client about to be deleted. It is a possession of its own, so it
  // has to be released and not removed.
  insert("softwareLicense",
         obj("RetailSoftwareLicense", {{"id", "l1"}, {"licenseContractId", "lc"}, {"boundToHost", client}}));
  insert("licensePool", obj("LicensePool", {{"id", "pool"}}));
  insert("licenseOnClient",
         obj("LicenseOnClient", {{"softwareLicenseId", "l1"}, {"licensePoolId", "pool"}, {"clientId", client}}));

  remove("host", List{obj("ZuvoClient", {{"id", client}})});
  // Dependents are deleted after the host, each type in a call of its own with full idents. Types
  // for which the lookup finds nothing, such as the property states, get no delete call.
  EXPECT_EQ(context.steps("_deleteObjects"),
            (std::vector<std::string>{"host_deleteObjects c1.domain.test",
                                      "objectToGroup_deleteObjects HostGroup;g1;c1.domain.test",
                                      "productOnClient_deleteObjects p;LocalbootProduct;c1.domain.test",
                                      "configState_deleteObjects cfg;c1.domain.test",
                                      "licenseOnClient_deleteObjects l1;pool;c1.domain.test"}));
  // Eight lookups search for things tied to the client. The ninth comes from storing the licence
  // again, because that insert tests its contract like any other.
  EXPECT_EQ(context.steps("_getObjects"),
            (std::vector<std::string>{"objectToGroup_getObjects", "productOnClient_getObjects",
                                      "productPropertyState_getObjects", "configState_getObjects",
                                      "auditSoftwareOnClient_getObjects", "auditHardwareOnHost_getObjects",
                                      "licenseOnClient_getObjects", "softwareLicense_getObjects",
                                      // the unbound licence's own insert test
                                      "licenseContract_getObjects"}));
  // Unbinding is done by inserting the licence again without its host, which overwrites the stored
  // one. The pool and contract are not touched.
  EXPECT_EQ(context.steps("_insertObject"), std::vector<std::string>{"softwareLicense_insertObject"});
  List licenses = store.stored("softwareLicense");
  ASSERT_EQ(licenses.size(), 1u);
  EXPECT_TRUE(common::asBaseObject(licenses[0])->get("boundToHost").isNone());
  EXPECT_EQ(idents("host"), std::vector<std::string>{"c2.domain.test"});
  EXPECT_EQ(idents("productOnClient"), std::vector<std::string>{"p;LocalbootProduct;c2.domain.test"});
}

TEST_F(ConfigDataPrimitives, DeletingADepotTouchesProductsOnDepotsOnly) {
  const char* depot = "depot2.domain.test";
  insert("host", obj("ZuvoDepotserver", {{"id", depot}}));
  insert("product", product("p", "1.0"));
  insert("productOnDepot", obj("ProductOnDepot", {{"productId", "p"},
                                                  {"productType", "LocalbootProduct"},
                                                  {"productVersion", "1.0"},
                                                  {"packageVersion", "1"},
                                                  {"depotId", depot}}));
  // Uses the depot's id as a client id, which gives the deletion something it could wrongly remove
  // if it treated a depot like a client.
  insert("productOnClient", obj("ProductOnClient",
                                {{"productId", "p"}, {"productType", "LocalbootProduct"}, {"clientId", depot}}));
  remove("host", List{obj("ZuvoDepotserver", {{"id", depot}})});
  EXPECT_TRUE(idents("productOnDepot").empty());
  EXPECT_EQ(idents("productOnClient").size(), 1u);
  // A surviving entry alone would not show whether it had been looked for, so the recorded lookups
  // are checked for the two client types as well.
  for (const std::string& step : context.steps("_getObjects")) {
    EXPECT_NE(step, "productOnClient_getObjects");
    EXPECT_NE(step, "licenseOnClient_getObjects");
  }
}

TEST_F(ConfigDataPrimitives, DeletingProductVersions) {
  // Creates what belongs to a single version: the product, its property and its presence on the
  // depot. The entries added after the two calls know just the product id and so belong to all
  // versions together.
  auto fill = [&](const char* version) {
    insert("product", product("p", version));
    insert("productProperty", obj("UnicodeProductProperty", {{"productId", "p"},
                                                             {"productVersion", version},
                                                             {"packageVersion", "1"},
                                                             {"propertyId", "prop"}}));
    insert("productOnDepot", obj("ProductOnDepot", {{"productId", "p"},
                                                    {"productType", "LocalbootProduct"},
                                                    {"productVersion", version},
                                                    {"packageVersion", "1"},
                                                    {"depotId", "depot.domain.test"}}));
  };
  fill("1.0");
  fill("2.0");
  insert("productOnClient", obj("ProductOnClient", {{"productId", "p"},
                                                    {"productType", "LocalbootProduct"},
                                                    {"clientId", "c1.domain.test"}}));
  insert("productPropertyState",
         obj("ProductPropertyState", {{"productId", "p"}, {"propertyId", "prop"}, {"objectId", "c1.domain.test"}}));
  // The product group "g" was not created; a group membership is stored without a test for its
  // group.
  insert("objectToGroup", obj("ObjectToGroup", {{"groupType", "ProductGroup"}, {"groupId", "g"}, {"objectId", "p"}}));

  // Version 2.0 remains, so entries tied to version 1.0 go and those tied to the product id have
  // to stay. Removing the latter now would lose the client's state for a product that still
  // exists.
  remove("product", List{product("p", "1.0")});
  EXPECT_EQ(idents("product"), std::vector<std::string>{"p;2.0;1"});
  EXPECT_EQ(idents("productProperty"), std::vector<std::string>{"p;2.0;1;prop"});
  EXPECT_EQ(idents("productOnDepot").size(), 1u);
  EXPECT_EQ(idents("productOnClient").size(), 1u);
  EXPECT_EQ(idents("productPropertyState").size(), 1u);
  EXPECT_EQ(idents("objectToGroup").size(), 1u);

  insert("product", product("p", "1.0"));
  // Both versions go in one call, so afterwards no version of "p" is left and the entries that
  // hold just its id are removed too. The deletion has to judge by what remains after the whole
  // list, not after each object.
  remove("product", List{product("p", "1.0"), product("p", "2.0")});
  for (const char* prefix : {"product", "productProperty", "productOnDepot", "productOnClient", "productPropertyState",
                             "objectToGroup"})
    EXPECT_TRUE(idents(prefix).empty()) << prefix;
}

TEST_F(ConfigDataPrimitives, PoolStillReferredToIsNotDeleted) {
  insert("licenseContract", obj("LicenseContract", {{"id", "lc"}}));
  insert("softwareLicense", obj("RetailSoftwareLicense", {{"id", "l1"}, {"licenseContractId", "lc"}}));
  insert("licensePool", obj("LicensePool", {{"id", "pool"}}));
  insert("softwareLicenseToLicensePool",
         obj("SoftwareLicenseToLicensePool", {{"softwareLicenseId", "l1"}, {"licensePoolId", "pool"}}));
  // A second reference to the pool, from the software side. It is not listed in the refusal, which
  // names just the licence assignment.
  insert("auditSoftwareToLicensePool", obj("AuditSoftwareToLicensePool", {{"name", "app"},
                                                                          {"version", "1"},
                                                                          {"subVersion", ""},
                                                                          {"language", ""},
                                                                          {"architecture", "x64"},
                                                                          {"licensePoolId", "pool"}}));
  try {
    remove("licensePool", List{obj("LicensePool", {{"id", "pool"}})});
    ADD_FAILURE();
  } catch (const BackendReferentialIntegrityError& e) {
    EXPECT_EQ(e.message(),
              "Refusing to delete license pool(s) ['pool'], one ore more licenses/keys refer to pool: "
              "[<SoftwareLicenseToLicensePool(softwareLicenseId='l1', licensePoolId='pool')>]");
  }
  EXPECT_EQ(idents("licensePool").size(), 1u);
  // The refusal has to come before any clean-up; otherwise the pool would survive without its
  // software assignment.
  EXPECT_EQ(idents("auditSoftwareToLicensePool").size(), 1u);
  EXPECT_TRUE(context.steps("_deleteObjects").size() == 1u);  // only the refused call itself
}

TEST_F(ConfigDataPrimitives, EmptyListsDeleteNothing) {
  for (const char* prefix : {"softwareLicense", "licensePool", "config", "softwareLicenseToLicensePool", "host",
                             "product", "group"}) {
    remove(prefix, List{});
    // The single recorded call is the deletion itself. Lookups are recorded too, so an empty list
    // must not even start a search for dependents.
    EXPECT_EQ(context.calls.size(), 1u) << prefix;
  }
}

TEST(MemoryStore, ScopeEndedByAnErrorExitsOnceAndKeepsTheSnapshot) {
  // The process id in the directory name keeps test processes that run at the same time from
  // sharing a snapshot.
  auto dir = std::filesystem::temp_directory_path() / ("memory-store-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string snapshot = (dir / "data.json").string();
  Map kwargs{{"depotId", "depot.domain.test"}};
  MemoryConfigDataBackend first(kwargs, snapshot);
  // The object is stored before the error is raised, so the test shows both that the error leaves
  // the scope unchanged in type and that it does not cost the data already written.
  EXPECT_THROW(withBackend(first,
                           [](MemoryConfigDataBackend& b) {
                             b.call("host_insertObject", List{obj("ZuvoClient", {{"id", "c1.domain.test"},
                                                                                 {"description", "Grüße"}})});
                             throw BackendTemporaryError("stop");
                           }),
               BackendTemporaryError);
  EXPECT_EQ(first.exitCount(), 1);
  // A new store over the same file stands for a restart: what it knows comes from the snapshot.
  // The umlauts in the description have to survive the way through the file.
  MemoryConfigDataBackend second(kwargs, snapshot);
  // The filter takes a wildcard: "Gr*" matches the description "Grüße".
  List hosts = common::forceList(second.call("host_getObjects", List{}, Map{{"description", "Gr*"}}));
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(common::asBaseObject(hosts[0])->getType(), "ZuvoClient");
  List hashes = common::forceList(second.call("host_getHashes", List{Value::list({"description"})}));
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].asMap().at("id"), Value("c1.domain.test"));
  // Only the description was asked for. The id is delivered regardless, and an attribute not asked
  // for is present as None instead of missing, so callers can read the key.
  EXPECT_TRUE(hashes[0].asMap().at("hardwareAddress").isNone());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zuvo::legacy::backend
