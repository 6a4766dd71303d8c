// Texts holding the line boundaries of the File store's INI reader ("\r",
// "\v", U+2028, ...) go through the data operations of all three data stores
// (File on a temporary tree, SQLite, MySQL on the MariaDB test server): each
// reads back exactly, and the files stay readable for every other operation.
#include <fmt/format.h>
#include <gtest/gtest.h>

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
    // At the start, inside and at the end: the store's blank stripping must
    // not take a boundary at either end.
    const std::string text = boundary + "one" + boundary + "two;#%" + boundary;
    const std::string client = fmt::format("client{}.test.local", i);
    const std::string config = fmt::format("config.{}", i);
    const std::string group = fmt::format("group{}", i);
    const std::string property = fmt::format("property{}", i);

    insert("host", {{"type", "ZuvoClient"}, {"id", client}});
    update("host", {{"type", "ZuvoClient"}, {"id", client}, {"description", text}});
    update("host", {{"type", "ZuvoConfigserver"}, {"id", kServerId}, {"notes", text}});
    insert("config", {{"type", "UnicodeConfig"},
                      {"id", config},
                      {"description", text},
                      {"possibleValues", Value::list({text})},
                      {"defaultValues", Value::list({text})}});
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
    insert("group", {{"type", "HostGroup"}, {"id", group}, {"description", text}});

    const std::string one = Value(text).repr();
    const std::string list = Value::list({text}).repr();
    EXPECT_EQ(readBack("host", {{"id", client}}, "description").repr(), one);
    EXPECT_EQ(readBack("host", {{"id", kServerId}}, "notes").repr(), one);
    EXPECT_EQ(readBack("config", {{"id", config}}, "description").repr(), one);
    EXPECT_EQ(readBack("config", {{"id", config}}, "defaultValues").repr(), list);
    EXPECT_EQ(readBack("config", {{"id", config}}, "possibleValues").repr(), list);
    EXPECT_EQ(readBack("productPropertyState", {{"objectId", client}, {"propertyId", property}}, "values").repr(),
              list);
    EXPECT_EQ(readBack("configState", {{"objectId", client}, {"configId", config}}, "values").repr(), list);
    EXPECT_EQ(readBack("group", {{"id", group}}, "description").repr(), one);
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
