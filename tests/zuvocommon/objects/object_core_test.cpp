// Shared mechanics of the object model: registry, idents, fromHash,
// equality, update, conversions of whole values, redaction.
#include <gtest/gtest.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/redaction.hpp"
#include "zuvocommon/objects/serialization.hpp"

namespace zuvo::common {
namespace {

// Builds objects by class name and checks registry lookups, construction, comparison, conversion
// and redaction against literal expected values. The small builders supply the fixtures: make
// passes a class name and an argument map to BaseObject::create, and the others wrap it with fixed
// ids. Objects then go through calls such as fromHash, update, serialize and forceObjectClass. The
// tests share the copy_from_hash switch, which must be off again when a test ends. Many
// expectations rest on exact attribute order and message text, so reordering attributes or
// rewording an error fails here.
ObjectHandle make(std::string_view cls, Map args) { return BaseObject::create(cls, std::move(args)); }

// The id has to be a full host name: values such as "x" or "not a host" are refused with "Bad
// fqdn". Passing another id gives a client that compares unequal to the default one.
ObjectHandle client(std::string id = "client.domain.test") { return make("ZuvoClient", {{"id", std::move(id)}}); }

// Sets just the two ident parts, so the joined ident is "my.config;client.domain.test".
ObjectHandle configState() {
  return make("ConfigState", {{"configId", "my.config"}, {"objectId", "client.domain.test"}});
}

/// Restores copy_from_hash after a test that switches it on.
struct CopyFromHashGuard {
  // Running in the destructor resets the switch even if an assertion returns early or an exception
  // leaves the test. It sets false rather than a remembered value, so false is taken as the normal
  // state.
  ~CopyFromHashGuard() { set_copy_from_hash(false); }
};

TEST(Registry, HoldsAll41ClassesWithTheirSubclasses) {
  EXPECT_EQ(OBJECT_CLASSES.size(), 41u);
  // Lists direct subclasses in the order the registry must report them, since vectors are compared
  // element by element. ZuvoConfigserver appears under both Host and ZuvoDepotserver. Adding a
  // class means changing its parent's entry and the count above.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"BaseObject", {"Entity", "Relationship"}},
      {"Entity",
       {"Object", "User", "Config", "Product", "ProductProperty", "LicenseContract", "SoftwareLicense", "LicensePool",
        "AuditSoftware", "AuditHardware"}},
      {"Relationship",
       {"ConfigState", "ProductDependency", "ProductOnDepot", "ProductOnClient", "ProductPropertyState",
        "ObjectToGroup", "AuditSoftwareToLicensePool", "SoftwareLicenseToLicensePool", "LicenseOnClient",
        "AuditSoftwareOnClient", "AuditHardwareOnHost"}},
      {"Object", {"Host", "Group"}},
      {"Host", {"ZuvoClient", "ZuvoDepotserver", "ZuvoConfigserver"}},
      {"ZuvoDepotserver", {"ZuvoConfigserver"}},
      {"Config", {"UnicodeConfig", "BoolConfig"}},
      {"Product", {"LocalbootProduct", "NetbootProduct"}},
      {"ProductProperty", {"UnicodeProductProperty", "BoolProductProperty"}},
      {"Group", {"HostGroup", "ProductGroup"}},
      {"SoftwareLicense",
       {"RetailSoftwareLicense", "OEMSoftwareLicense", "VolumeSoftwareLicense", "ConcurrentSoftwareLicense"}},
  };
  for (const ObjectClass* cls : OBJECT_CLASSES) {
    std::vector<std::string> subs;
    for (const ObjectClass* sub : cls->subClasses) subs.push_back(sub->name());
    auto it = expected.find(cls->name());
    // A class without an entry in the map is expected to be a leaf, so an unexpected subclass
    // there fails too.
    EXPECT_EQ(subs, it == expected.end() ? std::vector<std::string>{} : it->second) << cls->name();
    EXPECT_EQ(cls->identSeparator(), ";");
  }
  EXPECT_TRUE(OBJECT_CLASSES.at("ZuvoConfigserver").derivesFrom(OBJECT_CLASSES.at("ZuvoDepotserver")));
  // Looking up an unknown name throws here, while fromHash falls back to the class it was given.
  EXPECT_THROW(get_object_type("Nonsense"), KeyError);
}

// Foreign ids grow down the hierarchy: Object has objectId, ZuvoClient adds hostId and clientId.
// The client and config server classes share the method prefix "host".
TEST(Registry, ClassLevelValues) {
  struct Case {
    const char* cls;
    const char* prefix;
    std::vector<std::string> foreign;
    std::vector<std::string> ident;
  } cases[] = {
      {"BaseObject", "", {}, {}},
      {"Object", "", {"objectId"}, {"id"}},
      {"ZuvoClient", "host", {"objectId", "hostId", "clientId"}, {"id"}},
      {"ZuvoConfigserver", "host", {"objectId", "hostId", "depotId", "serverId"}, {"id"}},
      {"ConfigState", "configState", {}, {"configId", "objectId"}},
      {"LocalbootProduct", "product", {"productId"}, {"id", "productVersion", "packageVersion"}},
      {"Group", "group", {"objectId", "groupId"}, {"id"}},
      {"ProductOnDepot", "productOnDepot", {}, {"productId", "productType", "productVersion", "packageVersion", "depotId"}},
      {"AuditHardwareOnHost", "auditHardwareOnHost", {}, {"hostId"}},
  };
  for (const auto& c : cases) {
    const ObjectClass& cls = get_object_type(c.cls);
    EXPECT_EQ(get_backend_method_prefix(cls), c.prefix) << c.cls;
    EXPECT_EQ(get_foreign_id_attributes(cls), c.foreign) << c.cls;
    EXPECT_EQ(get_ident_attributes(cls), c.ident) << c.cls;
  }
  // The ident of this class is hostId alone, yet construction also demands hardwareClass, so ident
  // attributes can't stand in for the mandatory arguments.
  EXPECT_EQ(mandatory_constructor_args(get_object_type("AuditHardwareOnHost")),
            (std::vector<std::string>{"hardwareClass", "hostId"}));
  // The possible attributes of Host take in those of its subclasses: zuvoHostKey is listed
  // although constructing a plain Host with it fails. The extra name "type" is included as well.
  const auto& possible = get_possible_class_attributes(get_object_type("Host"));
  EXPECT_NE(std::find(possible.begin(), possible.end(), "zuvoHostKey"), possible.end());
  EXPECT_NE(std::find(possible.begin(), possible.end(), "type"), possible.end());
}

TEST(Ident, AllReturnShapes) {
  auto state = configState();
  EXPECT_EQ(state->getIdent(), Value("my.config;client.domain.test"));
  EXPECT_EQ(state->getIdent("list"), Value::list({"my.config", "client.domain.test"}));
  EXPECT_EQ(state->getIdent("tuple"), Value::tuple({"my.config", "client.domain.test"}));
  // "Dict" with a capital and "hash" give the same map, whose keys keep the ident order.
  Value dict = state->getIdent("Dict");
  EXPECT_EQ(dict.asMap().keys(), (std::vector<std::string>{"configId", "objectId"}));
  EXPECT_EQ(state->getIdent("hash"), dict);
}

TEST(FromHash, DecodesTheIdentAndRejectsAWrongCount) {
  // The ident splits at ";" into configId "my.config" and objectId "client.domain.test", and the
  // latter replaces the conflicting objectId given below.
  Map hash{{"ident", "my.config;client.domain.test"}, {"type", "ConfigState"}, {"values", Value::list({"x"})},
           {"objectId", "other.domain.test"}};
  auto state = fromHash(OBJECT_CLASSES.at("ConfigState"), std::move(hash));
  EXPECT_EQ(state->getObjectId(), Value("client.domain.test")) << "the ident wins over an explicit key";
  EXPECT_EQ(state->getValues(), Value::list({"x"}));

  // A list ident is matched to the ident attributes by position, with no splitting. Without a type
  // key the class argument decides.
  Map listIdent{{"ident", Value::list({"my.config", "client.domain.test"})}};
  EXPECT_EQ(fromHash(OBJECT_CLASSES.at("ConfigState"), std::move(listIdent))->identText(),
            "my.config;client.domain.test");

  // ConfigState needs exactly two parts; these idents give one and three. Both must fail with the
  // full text, which names the expected arguments in order.
  for (Value bad : {Value("my.config"), Value("a;b;c")}) {
    Map m{{"ident", bad}, {"type", "ConfigState"}};
    try {
      fromHash(OBJECT_CLASSES.at("ConfigState"), std::move(m));
      FAIL() << bad.str();
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), "Ident " + bad.str() +
                                 " does not match class 'ConfigState' constructor arguments ['configId', 'objectId']");
    }
  }
}

TEST(FromHash, PicksTheClassByType) {
  const ObjectClass& host = OBJECT_CLASSES.at("Host");
  // The type key overrides the Host passed in, so the client-only key is accepted. The unknownKey
  // entry is dropped silently, whereas the constructor itself throws on unknown arguments.
  Map clientMap{{"type", "ZuvoClient"}, {"id", "client.domain.test"},
                {"zuvoHostKey", "0123456789abcdef0123456789abcdef"}, {"unknownKey", 1}};
  EXPECT_EQ(fromHash(host, std::move(clientMap))->getType(), "ZuvoClient");

  Map withoutType{{"id", "client.domain.test"}, {"zuvoHostKey", "0123456789abcdef0123456789abcdef"}};
  EXPECT_THROW(fromHash(host, std::move(withoutType)), TypeError) << "a parameter of a subclass only";

  // The type key is not limited to subclasses of the class argument: ProductOnClient is a
  // relationship, unrelated to Host. Callers that need a Host must use forceObjectClass or check
  // the result.
  Map poc{{"type", "ProductOnClient"}, {"productId", "p"}, {"productType", "LocalbootProduct"},
          {"clientId", "client.domain.test"}};
  EXPECT_EQ(fromHash(host, std::move(poc))->getType(), "ProductOnClient");

  // An unregistered type name is ignored and the class argument is used instead.
  Map nonsense{{"type", "Nonsense"}, {"id", "host.domain.test"}};
  EXPECT_EQ(fromHash(host, std::move(nonsense))->getType(), "Host");
}

TEST(FromHash, ConsumesTheCallersMapUnlessCopyFromHashIsSet) {
  CopyFromHashGuard guard;
  const ObjectClass& cls = OBJECT_CLASSES.at("ConfigState");
  Map hash{{"type", "ConfigState"}, {"ident", "my.config;client.domain.test"}};
  // Passing the map as an lvalue lets fromHash edit it in place: type and ident are removed and
  // the decoded configId is added. A caller that needs the map afterwards must copy it first or
  // set the switch.
  fromHash(cls, hash);
  EXPECT_FALSE(hash.contains("type"));
  EXPECT_FALSE(hash.contains("ident"));
  EXPECT_TRUE(hash.contains("configId"));

  set_copy_from_hash(true);
  Map kept{{"type", "ConfigState"}, {"ident", "my.config;client.domain.test"}};
  // Snapshot taken before the call, so the comparison covers the whole map and not just the
  // removed keys.
  const Map before = kept;
  fromHash(cls, kept);
  EXPECT_EQ(Value(kept), Value(before));
}

TEST(Equality, IsAsymmetricAndGeneratedDefaultsEqualNothing) {
  auto host = make("Host", {{"id", "client.domain.test"}});
  auto c = client();
  // Operand order matters: a Host equals a ZuvoClient with the same id, but the reverse comparison
  // is false.
  EXPECT_TRUE(*host == *c);
  EXPECT_FALSE(*c == *host);
  EXPECT_TRUE(*c == *client());
  EXPECT_FALSE(*c == *client("other.domain.test"));
  EXPECT_EQ(c->hashValue(), client()->hashValue());

  c->setGeneratedDefault();
  // A generated default is unequal even to itself, so equality can't be used to find such an
  // object again.
  EXPECT_FALSE(*c == *c);
  // The generated-default entry is placed before type, which stays the last key.
  EXPECT_EQ(c->toHash().keys().back(), "type");
  EXPECT_EQ(c->toHash().at(std::string(kGeneratedDefaultKey)), Value(true));
  EXPECT_FALSE(c->clone()->isGeneratedDefault());
  // Values holding objects compare by the objects' own equality, not by address: these are two
  // separate instances.
  EXPECT_TRUE(Value(ObjectPtr(host)) == Value(ObjectPtr(client())));
}

TEST(Update, AppendsAttributesAndChecksTheClass) {
  auto host = make("Host", {{"id", "client.domain.test"}, {"notes", "kept"}});
  auto c = make("ZuvoClient", {{"id", "client.domain.test"}, {"zuvoHostKey", "0123456789abcdef0123456789abcdef"}});
  // Passing false skips None values of the source, so the client's empty notes do not erase
  // "kept".
  host->update(*c, false);
  EXPECT_EQ(host->getNotes(), Value("kept")) << "absent values left out";
  EXPECT_EQ(host->get("zuvoHostKey"), Value("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(host->attributes().keys().back(), "zuvoHostKey") << "appended";
  // By default None values are copied too. Notes is cleared, and the client attributes still
  // absent from the host are appended, ending with oneTimePassword.
  host->update(*c);
  EXPECT_TRUE(host->getNotes().isNone());
  EXPECT_EQ(host->attributes().keys().back(), "oneTimePassword");
  try {
    // Updating works from a derived class into its base, not the other way round.
    c->update(*make("Host", {{"id", "client.domain.test"}}));
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_EQ(e.message(), "Cannot update instance of ZuvoClient with instance of Host");
  }
}

TEST(EmptyValues, KeepsIdentAndNamedAttributes) {
  auto c = client();
  c->setDefaults();
  c->setNotes("n");
  // The id survives because it is the ident, notes because it is named here; everything else must
  // become None while its key stays present.
  c->emptyValues(Value::list({"notes"}));
  for (const auto& [key, value] : c->attributes()) {
    if (key == "id") EXPECT_EQ(value, Value("client.domain.test"));
    else if (key == "notes") EXPECT_EQ(value, Value("n"));
    else EXPECT_TRUE(value.isNone()) << key;
  }
}

TEST(Clone, RootRefusesOthersCopyOrKeepIdentOnly) {
  EXPECT_THROW(BaseObject::create("BaseObject")->clone(), NotImplementedError);
  auto c = client();
  c->setDefaults();
  // Passing true keeps the ident and leaves other attributes at None; the plain clone below
  // carries the values over.
  auto identOnly = c->clone(true);
  EXPECT_TRUE(identOnly->getZuvoHostKey().isNone());
  EXPECT_EQ(c->clone()->getZuvoHostKey(), c->getZuvoHostKey());
}

TEST(ObjectsDiffer, ComparesAttributesListsWithoutOrder) {
  auto a = client();
  auto b = client();
  a->setNotes("one");
  b->setNotes("two");
  EXPECT_TRUE(objects_differ(*a, *b));
  // The third argument names attributes to ignore. Notes is the sole difference between the two
  // clients, so they no longer differ.
  EXPECT_FALSE(objects_differ(*a, *b, Value::list({"notes"})));
  auto p1 = make("ProductPropertyState", {{"productId", "p"}, {"propertyId", "x"}, {"objectId", "o"}});
  // Cloning keeps the idents equal, so only the order of values, ["a", "b"] against ["b", "a"], is
  // under test.
  auto p2 = p1->clone();
  p1->store("values", Value::list({"a", "b"}));
  p2->store("values", Value::list({"b", "a"}));
  EXPECT_FALSE(objects_differ(*p1, *p2));
  EXPECT_TRUE(objects_differ(*a, *client("other.domain.test")));
}

TEST(WireForm, ClientJsonEndsWithTypeAndIdent) {
  // The created text comes out in JSON exactly as given, with a space between date and time.
  auto c = make("ZuvoClient", {{"id", "client.domain.test"}, {"created", "2024-01-02 03:04:05"}});
  EXPECT_EQ(c->toJson(),
            "{\"description\":null,\"notes\":null,\"id\":\"client.domain.test\",\"hardwareAddress\":null,"
            "\"ipAddress\":null,\"inventoryNumber\":null,\"systemUUID\":null,\"zuvoHostKey\":null,"
            "\"created\":\"2024-01-02 03:04:05\",\"lastSeen\":null,\"oneTimePassword\":null,"
            "\"type\":\"ZuvoClient\",\"ident\":\"client.domain.test\"}");
  // A DateTime value, in contrast, is serialized with a "T" separator.
  c->store("lastSeen", Value(DateTime{2024, 1, 2, 3, 4, 5, 0}));
  EXPECT_EQ(c->serialize().at("lastSeen"), Value("2024-01-02T03:04:05"));
}

TEST(Deserialize, ConvertsListsAndTypedMapsOnly) {
  // A map with an unregistered type comes back unchanged instead of raising an error.
  Value nonsense = Value::map({{"type", "Nonsense"}, {"id", "x"}});
  EXPECT_EQ(deserialize(nonsense), nonsense);

  Value hostMap = Value::map({{"type", "Host"}, {"id", "host.domain.test"}});
  Value nested = Value::list({Value::list({hostMap})});
  Value out = deserialize(nested);
  EXPECT_TRUE(asBaseObject(out.asList()[0].asList()[0]));

  // The outer map has no type, so by default its contents are not visited. The second argument
  // turns on descent into maps; setting the third leaves even typed maps unconverted.
  Value mapOfMaps = Value::map({{"h", hostMap}});
  EXPECT_TRUE(deserialize(mapOfMaps).asMap().at("h").isMap());
  EXPECT_TRUE(asBaseObject(deserialize(mapOfMaps, true).asMap().at("h")));
  EXPECT_TRUE(deserialize(nested, true, true).asList()[0].asList()[0].isMap());

  Value serialized = serialize(deserialize(mapOfMaps, true), true);
  EXPECT_EQ(serialized.asMap().at("h").asMap().at("ident"), Value("host.domain.test"));
  EXPECT_TRUE(asBaseObject(serialize(deserialize(mapOfMaps, true)).asMap().at("h"))) << "not deep: objects stay";
}

TEST(Deserialize, FailureMessageRedactsSecrets) {
  // The bad id makes construction fail after two secrets were supplied. The error text echoes the
  // input, so both must be masked in it; type is no longer among the printed keys.
  Value bad = Value::map({{"type", "ZuvoClient"},
                          {"id", "not a host"},
                          {"oneTimePassword", "sesame-open"},
                          {"zuvoHostKey", "0123456789abcdef0123456789abcdef"}});
  try {
    deserialize(bad);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(),
              "Failed to create object from dict {'id': 'not a host', 'oneTimePassword': '***redacted***', "
              "'zuvoHostKey': '***redacted***'}: Bad fqdn: 'not a host'");
  }
}

TEST(FromJson, ObjectTypeAppliesToATopLevelMapOnly) {
  // The class name fills in for the missing type of a single map. In the list below, the element's
  // own type Host stands.
  Value one = from_json(R"({"id": "client.domain.test"})", std::string("ZuvoClient"));
  ASSERT_TRUE(asBaseObject(one));
  EXPECT_EQ(asBaseObject(one)->getType(), "ZuvoClient");
  Value list = from_json(R"([{"type": "Host", "id": "a.domain.test"}])", std::string("ZuvoClient"));
  EXPECT_EQ(asBaseObject(list.asList()[0])->getType(), "Host");
  EXPECT_EQ(to_json(list), R"([{"description":null,"notes":null,"id":"a.domain.test","hardwareAddress":null,)"
                           R"("ipAddress":null,"inventoryNumber":null,"systemUUID":null,"type":"Host",)"
                           R"("ident":"a.domain.test"}])");
}

TEST(ForceObjectClass, AcceptsObjectsMapsAndJsonText) {
  const ObjectClass& host = OBJECT_CLASSES.at("Host");
  Value c{ObjectPtr(client())};
  // A client already counts as a Host, so the same object is returned rather than a copy.
  EXPECT_EQ(forceObjectClass(c, host).asObject(), c.asObject());
  EXPECT_EQ(asBaseObject(forceObjectClass(Value::map({{"id", "h.domain.test"}}), host))->getType(), "Host");
  EXPECT_EQ(asBaseObject(forceObjectClass(Value(R"({"id": "h.domain.test"})"), host))->getType(), "Host");
  // JSON that names a derived class builds that class (its own parameters included).
  Value clientJson(R"({"type": "ZuvoClient", "id": "c.domain.test", "zuvoHostKey": "0123456789abcdef0123456789abcdef"})");
  EXPECT_EQ(asBaseObject(forceObjectClass(clientJson, host))->getType(), "ZuvoClient");

  // Returns the error text, or "no error" if nothing was thrown, so a call that wrongly succeeds
  // shows up as a plain mismatch.
  auto message = [&](Value v) {
    try {
      forceObjectClass(std::move(v), host);
    } catch (const ValueError& e) {
      return e.message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(Value(5)), "5 is not a Host");
  // Unlike fromHash, an unregistered type is an error here.
  EXPECT_EQ(message(Value::map({{"type", "Nonsense"}})), "{'type': 'Nonsense'} is not a Host: Invalid object type: Nonsense");
  // A registered class that does not derive from Host is refused as well; only the start of the
  // reason is pinned down.
  EXPECT_NE(message(Value::map({{"type", "Product"}})).find("is not a Host: "), std::string::npos);
  EXPECT_EQ(message(Value::map({{"type", "ZuvoClient"}, {"id", "x"}, {"zuvoHostKey", "secret-key-text"}})),
            "{'id': 'x', 'zuvoHostKey': '***redacted***'} is not a Host: Bad fqdn: 'x'");
  // JSON text takes a longer route: the quoted input is compact JSON that still has its type, and
  // the reason nests the message from deserialize. Secrets are masked in both copies.
  EXPECT_EQ(message(Value(R"({"type": "ZuvoClient", "id": "x", "zuvoHostKey": "secret-key-text"})")),
            R"({"type":"ZuvoClient","id":"x","zuvoHostKey":"***redacted***"} is not a Host: )"
            R"(Failed to create object from dict {'id': 'x', 'zuvoHostKey': '***redacted***'}: Bad fqdn: 'x')");
  // Objects and plain maps may be mixed in one list.
  List hosts = forceObjectClassList(Value::list({c, Value::map({{"id", "h.domain.test"}})}), host);
  EXPECT_EQ(hosts.size(), 2u);
}

TEST(Redaction, ReplacesSecretValuesAtAnyDepth) {
  // Secrets sit in a list, a map and a map inside it. A None secret prints as None, so the output
  // still shows that it is unset.
  Value v = Value::list({Value::map({{"licenseKey", "AAAA-BBBB"}, {"name", "x"},
                                     {"inner", Value::map({{"passwordHash", "h"}, {"otpSecret", Value()}})}})});
  EXPECT_EQ(redactedDisplay(v),
            "[{'licenseKey': '***redacted***', 'name': 'x', 'inner': {'passwordHash': '***redacted***', "
            "'otpSecret': None}}]");
}

TEST(Constructor, RejectsUnknownAndMissingArguments) {
  EXPECT_THROW(make("Host", {{"id", "h.domain.test"}, {"bogus", 1}}), TypeError);
  EXPECT_THROW(make("ConfigState", {{"configId", "c"}}), TypeError);
  // Positional arguments fill configId and objectId in order, and named ones follow from the map.
  // The scalar 1 given for values is wrapped into the list [1].
  auto positional = BaseObject::create(OBJECT_CLASSES.at("ConfigState"), List{"c", "o"}, Map{{"values", 1}});
  EXPECT_EQ(positional->identText(), "c;o");
  EXPECT_EQ(positional->getValues(), Value::list({1}));
}

}  // namespace
}  // namespace zuvo::common
