// Texts holding the line boundaries of the File store's INI reader ("\r",
// "\v", U+2028, ...) go through the data operations of all three data stores
// (File on a temporary tree, SQLite, MySQL on the MariaDB test server). The
// SQL stores keep every text exactly. The File store keeps line breaks and
// every boundary inside JSON values; its text escapes have no form for the
// other boundaries, so a plain text holding one is refused, naming the
// attribute and the character, before any file changes. The files stay
// readable for every other operation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/backend/sql_schema_template.hpp"
#include "support/mariadb_server.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/File/store_tree.hpp"
#include "zuvo_legacy/Backend/MySQL/mysql_backend.hpp"
#include "zuvo_legacy/Backend/SQLite/sqlite_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {
namespace {

using testing::kServerId;

// Each character at which the INI reader splits lines, and "\r\n".
const std::vector<std::string> kLineBoundaries = {"\n",     "\r",     "\r\n",     "\v",      "\f",     "\x1c",
                                                  "\x1d",   "\x1e",   "\u0085", "\u2028", "\u2029"};

class StoreLineBreaks : public ::testing::TestWithParam<const char*> {
 protected:
  std::string kind() const { return GetParam(); }

  void SetUp() override {
    if (kind() == "File") {
      tree = std::make_unique<testing::StoreTree>();
      auto file = tree->store();
      file->backend_createBase();
      store = std::move(file);
    } else if (kind() == "SQLite") {
      testing::copySQLiteSchema(dir / "store.sqlite");
      store = std::make_unique<SQLiteBackend>(testing::sqliteStoreOptions(dir / "store.sqlite"));
    } else {
      database = std::make_unique<test::TestDatabase>();
      testing::cloneMariaDBSchema(database->name());
      store = std::make_unique<MySQLBackend>(testing::mysqlStoreOptions(database->name()));
    }
  }

  Value call(std::string_view method, List args = {}, Map kwargs = {}) {
    return store->call(method, std::move(args), std::move(kwargs));
  }
  void insert(std::string_view prefix, Map object) {
    call(std::string(prefix) + "_insertObject", {Value(std::move(object))});
  }
  void update(std::string_view prefix, Map object) {
    call(std::string(prefix) + "_updateObject", {Value(std::move(object))});
  }
  /// The attribute of the one object the filter selects.
  Value readBack(std::string_view prefix, Map filter, const std::string& attribute) {
    const List objects =
        common::forceList(call(std::string(prefix) + "_getObjects", {Value(List{})}, std::move(filter)));
    if (objects.size() != 1) {
      ADD_FAILURE() << prefix << " read gave " << objects.size() << " objects";
      return Value();
    }
    return common::asBaseObject(objects.front())->get(attribute);
  }
  std::size_t count(std::string_view prefix) {
    return common::forceList(call(std::string(prefix) + "_getObjects", {Value(List{})})).size();
  }

  test::TempDir dir;
  std::unique_ptr<testing::StoreTree> tree;
  std::unique_ptr<test::TestDatabase> database;
  std::unique_ptr<ConfigDataBackend> store;
};

TEST_P(StoreLineBreaks, EveryKindOfTextReadsBackExactly) {
  insert("host", {{"type", "ZuvoConfigserver"}, {"id", kServerId}, {"isMasterDepot", true}});
  insert("product", {{"type", "LocalbootProduct"}, {"id", "prod"}, {"productVersion", "1.0"}, {"packageVersion", "1"}});

  for (std::size_t i = 0; i < kLineBoundaries.size(); ++i) {
    const std::string& boundary = kLineBoundaries[i];
    SCOPED_TRACE(Value(boundary).repr());
    const bool kept = kind() != "File" || boundary == "\n";
    const std::string character = boundary.starts_with("\r")    ? "U+000D"
                                  : boundary.starts_with("\xc2") ? "U+0085"
                                  : boundary.starts_with("\xe2") ? (boundary == "\u2028" ? "U+2028" : "U+2029")
                                                                 : fmt::format("U+{:04X}", int(boundary[0]));
    // A text attribute set by an update: kept, or refused with nothing written.
    const auto updateText = [&](std::string_view prefix, Map object, const std::string& attribute,
                                const std::string& file) {
      if (kept) {
        update(prefix, std::move(object));
        return;
      }
      const std::string before = tree->read(file);
      const Map filter{{"id", object.get("id", Value())}};
      const Value stored = readBack(prefix, filter, attribute);
      try {
        update(prefix, std::move(object));
        ADD_FAILURE() << prefix << " " << attribute << " stored";
      } catch (const BackendBadValueError& e) {
        EXPECT_EQ(e.message(),
                  fmt::format("Text of '{}' holds {}, which the file store cannot keep", attribute, character));
      }
      EXPECT_EQ(tree->read(file), before) << file;
      EXPECT_EQ(readBack(prefix, filter, attribute), stored) << prefix << " " << attribute;
    };
    // At the start, inside and at the end: the store's blank stripping must
    // not take a boundary at either end.
    const std::string text = boundary + "one" + boundary + "two;#%" + boundary;
    const std::string client = fmt::format("client{}.test.local", i);
    const std::string config = fmt::format("config.{}", i);
    const std::string group = fmt::format("group{}", i);
    const std::string property = fmt::format("property{}", i);

    insert("host", {{"type", "ZuvoClient"}, {"id", client}});
    updateText("host", {{"type", "ZuvoClient"}, {"id", client}, {"description", text}}, "description",
               "clients/" + client + ".ini");
    updateText("host", {{"type", "ZuvoConfigserver"}, {"id", kServerId}, {"notes", text}}, "notes",
               "depots/" + std::string(kServerId) + ".ini");
    insert("config", {{"type", "UnicodeConfig"},
                      {"id", config},
                      {"possibleValues", Value::list({text})},
                      {"defaultValues", Value::list({text})}});
    updateText("config",
               {{"type", "UnicodeConfig"},
                {"id", config},
                {"description", text},
                {"possibleValues", Value::list({text})},
                {"defaultValues", Value::list({text})}},
               "description", "config.ini");
    insert("productProperty", {{"type", "UnicodeProductProperty"},
                               {"productId", "prod"},
                               {"productVersion", "1.0"},
                               {"packageVersion", "1"},
                               {"propertyId", property},
                               {"possibleValues", Value::list({"a", text})},
                               {"defaultValues", Value::list({"a"})},
                               {"editable", true}});
    insert("productPropertyState", {{"type", "ProductPropertyState"},
                                    {"productId", "prod"},
                                    {"propertyId", property},
                                    {"objectId", client},
                                    {"values", Value::list({text})}});
    insert("configState",
           {{"type", "ConfigState"}, {"configId", config}, {"objectId", client}, {"values", Value::list({text})}});
    insert("group", {{"type", "HostGroup"}, {"id", group}});
    updateText("group", {{"type", "HostGroup"}, {"id", group}, {"description", text}}, "description",
               "clientgroups.ini");

    const std::string one = Value(text).repr();
    const std::string list = Value::list({text}).repr();
    if (kept) {
      EXPECT_EQ(readBack("host", {{"id", client}}, "description").repr(), one);
      EXPECT_EQ(readBack("host", {{"id", kServerId}}, "notes").repr(), one);
      EXPECT_EQ(readBack("config", {{"id", config}}, "description").repr(), one);
      EXPECT_EQ(readBack("group", {{"id", group}}, "description").repr(), one);
    }
    EXPECT_EQ(readBack("config", {{"id", config}}, "defaultValues").repr(), list);
    EXPECT_EQ(readBack("config", {{"id", config}}, "possibleValues").repr(), list);
    EXPECT_EQ(readBack("productPropertyState", {{"objectId", client}, {"propertyId", property}}, "values").repr(),
              list);
    EXPECT_EQ(readBack("configState", {{"objectId", client}, {"configId", config}}, "values").repr(), list);
  }

  // Every other operation still reads and writes the files.
  EXPECT_EQ(count("host"), kLineBoundaries.size() + 1);
  EXPECT_EQ(count("config"), kLineBoundaries.size());
  EXPECT_EQ(count("group"), kLineBoundaries.size());
  EXPECT_EQ(count("configState"), kLineBoundaries.size());
  EXPECT_EQ(count("productPropertyState"), kLineBoundaries.size());
  insert("config", {{"type", "BoolConfig"}, {"id", "later.flag"}, {"defaultValues", Value::list({true})}});
  insert("group", {{"type", "HostGroup"}, {"id", "later"}, {"description", "plain"}});
  insert("objectToGroup", {{"type", "ObjectToGroup"}, {"groupType", "HostGroup"}, {"groupId", "group0"},
                           {"objectId", "client0.test.local"}});
  EXPECT_EQ(count("objectToGroup"), 1u);
  call("host_deleteObjects", {Value(List{Value(Map{{"type", "ZuvoClient"}, {"id", "client1.test.local"}})})});
  EXPECT_EQ(count("host"), kLineBoundaries.size());
  EXPECT_EQ(readBack("config", {{"id", "later.flag"}}, "defaultValues").repr(), "[True]");
}

// Two software entries whose names differ only in a six-character "\u2028"
// typed as text against the real U+2028 stay two entries in the SQL stores;
// the File store cannot keep the real character, so it refuses that entry
// (before the file changes) instead of taking it for the first one.
TEST_P(StoreLineBreaks, AuditSoftwareNamesStayApartOrAreRefused) {
  const auto software = [](const std::string& name) {
    return Map{{"type", "AuditSoftware"}, {"name", Value(name)}, {"version", "1.0"},
               {"subVersion", ""},        {"language", "de"},    {"architecture", "x64"}};
  };
  const std::string typed = "p\\u2028q";
  const std::string real = "p\u2028q";
  insert("auditSoftware", software(typed));
  if (kind() == "File") {
    const std::string before = tree->read("audit/global.sw");
    try {
      insert("auditSoftware", software(real));
      ADD_FAILURE() << "stored";
    } catch (const BackendBadValueError& e) {
      EXPECT_EQ(e.message(), "Text of 'name' holds U+2028, which the file store cannot keep");
    }
    EXPECT_EQ(tree->read("audit/global.sw"), before);
  } else {
    insert("auditSoftware", software(real));
  }
  std::vector<std::string> names;
  for (const Value& object : common::forceList(call("auditSoftware_getObjects", {Value(List{})})))
    names.push_back(common::forceUnicode(common::asBaseObject(object)->get("name")));
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected =
      kind() == "File" ? std::vector<std::string>{typed} : std::vector<std::string>{typed, real};
  EXPECT_EQ(names, expected);
}

// Inventory runs insert the same software again and again; a name or
// version with blanks at an end stays one entry in every store (the File
// store keeps the text without them, and finds its entry in that form).
TEST_P(StoreLineBreaks, SoftwareWithBlanksAtTextEndsStaysOneEntry) {
  insert("host", {{"type", "ZuvoClient"}, {"id", "client1.test.local"}});
  const Map software{{"type", "AuditSoftware"}, {"name", " pad "},     {"version", "1.0\t"},
                     {"subVersion", ""},        {"language", "de"},   {"architecture", "x64"}};
  Map onClient = software;
  onClient.set("type", "AuditSoftwareOnClient");
  onClient.set("clientId", "client1.test.local");
  for (int round = 0; round < 3; ++round) {
    insert("auditSoftware", software);
    insert("auditSoftwareOnClient", onClient);
  }
  EXPECT_EQ(count("auditSoftware"), 1u);
  EXPECT_EQ(count("auditSoftwareOnClient"), 1u);
  call("auditSoftware_deleteObjects", {Value(List{Value(software)})});
  call("auditSoftwareOnClient_deleteObjects", {Value(List{Value(onClient)})});
  EXPECT_EQ(count("auditSoftware"), 0u);
  EXPECT_EQ(count("auditSoftwareOnClient"), 0u);
}

// A filter names an entry by the texts it was written with, blanks at the
// ends included, on every store (the File store compares in the form it
// keeps the texts in).
TEST_P(StoreLineBreaks, EntriesWithBlanksAtTextEndsAreFoundByTheirOwnTexts) {
  insert("host", {{"type", "ZuvoClient"}, {"id", "client1.test.local"}});
  const Map software{{"type", "AuditSoftware"}, {"name", "tool "},   {"version", " 1.0\t"},
                     {"subVersion", ""},        {"language", "de"},  {"architecture", "x64"}};
  Map onClient = software;
  onClient.set("type", "AuditSoftwareOnClient");
  onClient.set("clientId", "client1.test.local");
  insert("auditSoftware", software);
  insert("auditSoftwareOnClient", onClient);
  const Map filters[] = {{{"name", "tool "}},
                         {{"name", "tool "}, {"version", " 1.0\t"}},
                         {{"name", List{Value("other"), Value("tool ")}}},
                         {{"name", "tool*"}, {"version", " 1.0\t"}}};
  for (const Map& filter : filters) {
    SCOPED_TRACE(Value(filter).repr());
    for (const char* prefix : {"auditSoftware", "auditSoftwareOnClient"}) {
      const Value name = readBack(prefix, filter, "name");
      EXPECT_EQ(common::forceUnicode(name).starts_with("tool"), true) << prefix;
    }
  }
}

// Products and their properties live in control files, whose reader splits
// lines where the INI reader does: the File store refuses such a text before
// any file is made, the SQL stores keep it.
TEST_P(StoreLineBreaks, ProductTextsAreKeptOrRefusedUnwritten) {
  insert("host", {{"type", "ZuvoConfigserver"}, {"id", kServerId}, {"isMasterDepot", true}});
  insert("product", {{"type", "LocalbootProduct"}, {"id", "prod"}, {"productVersion", "1.0"}, {"packageVersion", "1"}});
  const std::string text = "n\u2028m";
  const std::pair<const char*, Map> objects[] = {
      {"product",
       {{"type", "LocalbootProduct"}, {"id", "local"}, {"productVersion", "1.0"}, {"packageVersion", "1"},
        {"description", text}}},
      {"product",
       {{"type", "NetbootProduct"}, {"id", "net"}, {"productVersion", "1.0"}, {"packageVersion", "1"},
        {"advice", text}}},
      {"productProperty",
       {{"type", "UnicodeProductProperty"}, {"productId", "prod"}, {"productVersion", "1.0"},
        {"packageVersion", "1"}, {"propertyId", "p1"}, {"description", text}}},
  };
  for (const auto& [prefix, object] : objects) {
    SCOPED_TRACE(Value(object).repr());
    const std::string attribute = object.contains("advice") ? "advice" : "description";
    if (kind() != "File") {
      insert(prefix, object);
      const Map filter = object.contains("id") ? Map{{"id", object.get("id", Value())}}
                                               : Map{{"propertyId", object.get("propertyId", Value())}};
      EXPECT_EQ(readBack(prefix, filter, attribute), Value(text));
      continue;
    }
    const std::string before = tree->read("products/prod_1.0-1.localboot");
    try {
      insert(prefix, object);
      ADD_FAILURE() << "stored";
    } catch (const BackendBadValueError& e) {
      EXPECT_EQ(e.message(), fmt::format("Text of '{}' holds U+2028, which the file store cannot keep", attribute));
    }
    EXPECT_FALSE(std::filesystem::exists(tree->path("products/local_1.0-1.localboot")));
    EXPECT_FALSE(std::filesystem::exists(tree->path("products/net_1.0-1.netboot")));
    EXPECT_EQ(tree->read("products/prod_1.0-1.localboot"), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreLineBreaks, ::testing::Values("File", "SQLite", "MySQL"));

// Config and property ids become section and option names in the File
// store's files (group and host ids cannot hold a line boundary at all, and
// the coercion of config and property ids refuses the Unicode white space
// among them): an id that holds a line boundary is refused before any file
// changes, and the store stays readable.
TEST(FileStoreLineBreaks, IdsWithLineBoundariesAreRefusedUnwritten) {
  testing::StoreTree tree;
  tree.fill();
  auto store = tree.store();
  const std::vector<std::string> files = {"config.ini", "clients/client1.test.local.ini",
                                          "products/firefox_1.0-2.localboot"};
  std::vector<std::string> before;
  for (const std::string& file : files) before.push_back(tree.read(file));
  for (const std::string& boundary : kLineBoundaries) {
    SCOPED_TRACE(Value(boundary).repr());
    const std::string id = "a" + boundary + "b";
    const std::pair<const char*, Map> objects[] = {
        {"config", {{"type", "UnicodeConfig"}, {"id", id}}},
        {"configState",
         {{"type", "ConfigState"},
          {"configId", id},
          {"objectId", "client1.test.local"},
          {"values", Value::list({"x"})}}},
        {"productProperty",
         {{"type", "UnicodeProductProperty"},
          {"productId", "firefox"},
          {"productVersion", "1.0"},
          {"packageVersion", "2"},
          {"propertyId", id}}},
    };
    for (const auto& [prefix, object] : objects) {
      SCOPED_TRACE(prefix);
      EXPECT_ANY_THROW(store->call(std::string(prefix) + "_insertObject", {Value(object)}));
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(tree.read(files[i]), before[i]) << files[i];
  EXPECT_EQ(common::forceList(store->call("config_getObjects", {Value(List{})})).size(), 3u);
  EXPECT_EQ(common::forceList(store->call("productProperty_getObjects", {Value(List{})})).size(), 2u);
}

}  // namespace
}  // namespace zuvo::legacy::backend
