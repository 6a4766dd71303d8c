// Caller data that the file data store turns into INI section and option
// names: every id either reads back exactly as written or is refused before
// anything is written, and the store stays readable either way.
#include <gtest/gtest.h>

#include <functional>

#include "store_ops.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::backend::testing {
namespace {

constexpr const char* kClient = "client0.test.local";

// The characters an INI reader may take as syntax, plus a few it must not.
const std::vector<std::string> kCharacters = {";", "#", "[", "]", "=", ":", "\n", "%", "\\", "\"", "'"};
// Those that no section or option name of the store may hold.
bool breaksNames(const std::string& c) {
  return c == ";" || c == "#" || c == "[" || c == "]" || c == "=" || c == ":" || c == "\n";
}

// One store per case, driven from the table.
class FileNamesTest : public FileStoreTest {
 public:
  using FileStoreTest::get;
  using FileStoreTest::insert;
  using FileStoreTest::tree;
  void TestBody() override {}

  void prepare() {
    SetUp();
    insert("host", objectOf("ZuvoClient", {{"id", kClient}}));
    insert("host", objectOf("ZuvoConfigserver", {{"id", kServerId}}));
    insert("product", objectOf("LocalbootProduct", {{"id", "base"}, {"productVersion", "1.0"}, {"packageVersion", "1"}}));
  }

  /// Every read that the names of the store's INI files feed still works.
  void expectReadable(const std::string& where) {
    for (const char* prefix : {"host", "config", "configState", "product", "productProperty", "productOnClient",
                               "productPropertyState", "group", "objectToGroup", "auditSoftware",
                               "auditSoftwareOnClient"})
      EXPECT_NO_THROW(get(prefix)) << where << ": " << prefix << "_getObjects";
  }
};

struct Kind {
  std::string name;
  // Writes the objects carrying the id; throws when the store refuses it.
  std::function<void(FileNamesTest&, const std::string&)> write;
  // The ids read back (each object that carries it, in a fixed order).
  std::function<std::vector<std::string>(FileNamesTest&, const std::string&)> read;
  // Whether the coercion of the object model already refuses every character
  // that INI names cannot hold.
  bool coercedAway = false;
};

std::string attributeOf(const Value& object, const char* attribute) {
  return common::forceUnicode(common::asBaseObject(object)->get(attribute));
}

std::vector<std::string> attributes(const List& objects, const char* attribute) {
  std::vector<std::string> out;
  for (const Value& object : objects) out.push_back(attributeOf(object, attribute));
  return out;
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> list = {
      {"config id",
       [](FileNamesTest& t, const std::string& id) {
         t.insert("config", objectOf("UnicodeConfig", {{"id", id}, {"possibleValues", Value::list({"x", "y"})},
                                                       {"defaultValues", Value::list({"x"})}}));
         t.insert("configState", objectOf("ConfigState", {{"configId", id}, {"objectId", kClient},
                                                          {"values", Value::list({"y"})}}));
       },
       [](FileNamesTest& t, const std::string& id) {
         std::vector<std::string> out = attributes(t.get("config", {{"id", id}}), "id");
         for (const std::string& c : attributes(t.get("configState", {{"objectId", kClient}}), "configId"))
           out.push_back(c);
         return out;
       }},
      {"property id",
       [](FileNamesTest& t, const std::string& id) {
         t.insert("productProperty", objectOf("UnicodeProductProperty", {{"productId", "base"},
                                                                         {"productVersion", "1.0"},
                                                                         {"packageVersion", "1"},
                                                                         {"propertyId", id},
                                                                         {"possibleValues", Value::list({"x"})},
                                                                         {"defaultValues", Value::list({"x"})}}));
         t.insert("productPropertyState", objectOf("ProductPropertyState", {{"productId", "base"},
                                                                            {"propertyId", id},
                                                                            {"objectId", kClient},
                                                                            {"values", Value::list({"x"})}}));
       },
       [](FileNamesTest& t, const std::string&) {
         std::vector<std::string> out = attributes(t.get("productProperty", {{"productId", "base"}}), "propertyId");
         for (const std::string& p : attributes(t.get("productPropertyState", {{"objectId", kClient}}), "propertyId"))
           out.push_back(p);
         return out;
       }},
      {"product id",
       [](FileNamesTest& t, const std::string& id) {
         t.insert("product", objectOf("LocalbootProduct", {{"id", id}, {"productVersion", "1.0"}, {"packageVersion", "1"}}));
         t.insert("productOnClient", objectOf("ProductOnClient", {{"productId", id},
                                                                  {"productType", "LocalbootProduct"},
                                                                  {"clientId", kClient},
                                                                  {"installationStatus", "installed"}}));
       },
       [](FileNamesTest& t, const std::string& id) {
         std::vector<std::string> out = attributes(t.get("product", {{"id", id}}), "id");
         for (const std::string& p : attributes(t.get("productOnClient", {{"productId", id}}), "productId"))
           out.push_back(p);
         return out;
       },
       true},
      {"group id",
       [](FileNamesTest& t, const std::string& id) {
         t.insert("group", objectOf("HostGroup", {{"id", id}}));
         t.insert("objectToGroup",
                  objectOf("ObjectToGroup", {{"groupType", "HostGroup"}, {"groupId", id}, {"objectId", kClient}}));
       },
       [](FileNamesTest& t, const std::string& id) {
         std::vector<std::string> out = attributes(t.get("group", {{"id", id}}), "id");
         for (const std::string& g : attributes(t.get("objectToGroup", {{"objectId", kClient}}), "groupId"))
           out.push_back(g);
         return out;
       },
       true},
      {"audit name",
       [](FileNamesTest& t, const std::string& name) {
         const Map ident{{"name", name}, {"version", "1"}, {"subVersion", ""}, {"language", ""}, {"architecture", "x64"}};
         Map software = ident, onClient = ident;
         onClient.set("clientId", kClient);
         t.insert("auditSoftware", objectOf("AuditSoftware", software));
         t.insert("auditSoftwareOnClient", objectOf("AuditSoftwareOnClient", onClient));
       },
       [](FileNamesTest& t, const std::string&) {
         std::vector<std::string> out = attributes(t.get("auditSoftware"), "name");
         for (const std::string& n : attributes(t.get("auditSoftwareOnClient"), "name")) out.push_back(n);
         return out;
       }},
  };
  return list;
}

TEST(FileNames, EveryCharacterReadsBackOrIsRefusedBeforeWriting) {
  for (const Kind& kind : kinds()) {
    for (const std::string& c : kCharacters) {
      FileNamesTest t;
      t.prepare();
      const std::string id = "a" + c + "b";
      const std::string where = kind.name + " 'a" + (c == "\n" ? std::string("\\n") : c) + "b'";
      const std::string configBefore = t.tree.read("config.ini");
      const std::string clientBefore = t.tree.read("clients/" + std::string(kClient) + ".ini");
      bool refused = false;
      try {
        kind.write(t, id);
      } catch (const BackendBadValueError& e) {
        refused = true;
        EXPECT_NE(std::string(e.what()).find(id), std::string::npos) << where << ": " << e.what();
        EXPECT_EQ(t.tree.read("config.ini"), configBefore) << where;
        EXPECT_EQ(t.tree.read("clients/" + std::string(kClient) + ".ini"), clientBefore) << where;
      } catch (const ValueError& e) {
        // The object model's coercion refuses the id before the store sees it.
        EXPECT_TRUE(kind.coercedAway || c == "\n") << where << ": " << e.what();
        refused = true;
      }
      if (kind.name == "audit name") {
        EXPECT_FALSE(refused) << where;
      } else if (!kind.coercedAway) {
        EXPECT_EQ(refused, breaksNames(c)) << where;
      }
      if (!refused) {
        std::vector<std::string> read = kind.read(t, id);
        std::vector<std::string> expected(2, kind.name == "config id" || kind.name == "property id"
                                                 ? common::forceUnicodeLower(Value(id))
                                                 : id);
        EXPECT_EQ(read, expected) << where;
      }
      t.expectReadable(where);
    }
  }
}

// The INI reader strips white space (U+001F, U+00A0 and blanks among it) at
// both ends of a section or option name: an id beginning or ending with it
// is refused before anything is written, or reads back as itself, never as
// another id.
TEST(FileNames, IdsWithWhiteSpaceAtAnEndReadBackOrAreRefused) {
  const std::vector<std::string> ids = {"a\x1f", "\x1f" "a", " ", "a\u00a0", "\u3000a", "a\x1c"};
  for (const Kind& kind : kinds()) {
    // Audit names are no names in the files; product and group ids lose
    // white space at their ends to the object model's coercion before the
    // store sees them.
    if (kind.name == "audit name" || kind.coercedAway) continue;
    for (const std::string& id : ids) {
      FileNamesTest t;
      t.prepare();
      const std::string where = kind.name + " " + Value(id).repr();
      const std::string configBefore = t.tree.read("config.ini");
      const std::string clientBefore = t.tree.read("clients/" + std::string(kClient) + ".ini");
      const std::string groupsBefore = t.tree.read("clientgroups.ini");
      bool refused = false;
      try {
        kind.write(t, id);
      } catch (const BackendBadValueError& e) {
        refused = true;
        EXPECT_NE(std::string(e.what()).find(Value(id).repr()), std::string::npos) << where << ": " << e.what();
        EXPECT_EQ(t.tree.read("config.ini"), configBefore) << where;
        EXPECT_EQ(t.tree.read("clients/" + std::string(kClient) + ".ini"), clientBefore) << where;
        EXPECT_EQ(t.tree.read("clientgroups.ini"), groupsBefore) << where;
      } catch (const ValueError&) {
        refused = true;  // the object model's coercion refuses the id
      }
      if (!refused) {
        const std::string expected =
            kind.name == "config id" || kind.name == "property id" ? common::forceUnicodeLower(Value(id)) : id;
        EXPECT_EQ(kind.read(t, id), std::vector<std::string>(2, expected)) << where;
      }
      t.expectReadable(where);
    }
  }
}

// A JSON value whose strings hold quotes before a ";" or "#": the reader
// counts the escaped quotes too, so these must not end the line for it.
TEST(FileNames, JsonValuesWithQuotesBeforeCommentCharactersReadBack) {
  FileNamesTest t;
  t.prepare();
  const Value values = Value::list({"a\"#b", "plain;", "say \"hi\"; bye", "x'#"});  // in the stored order
  t.insert("config", objectOf("UnicodeConfig", {{"id", "quoted"}, {"possibleValues", values}, {"defaultValues", Value::list({"plain;"})}}));
  t.insert("configState", objectOf("ConfigState", {{"configId", "quoted"}, {"objectId", kClient}, {"values", values}}));
  const List configs = t.get("config", {{"id", "quoted"}});
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(common::asBaseObject(configs[0])->get("possibleValues"), values);
  const List states = t.get("configState", {{"configId", "quoted"}});
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(common::asBaseObject(states[0])->get("values"), values);
  // Without an escaped quote the value is written as it is.
  t.insert("config", objectOf("UnicodeConfig", {{"id", "semi"}, {"possibleValues", Value::list({"a;b"})}}));
  EXPECT_NE(t.tree.read("config.ini").find(R"(possiblevalues = ["a;b"])"), std::string::npos) << t.tree.read("config.ini");
  t.expectReadable("quoted values");
}

}  // namespace
}  // namespace zuvo::legacy::backend::testing
