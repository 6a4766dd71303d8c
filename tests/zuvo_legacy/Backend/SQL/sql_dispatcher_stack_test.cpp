// The SQL data stores at the bottom of a stack that the backend manager
// builds from backend configuration files: the dispatcher loads them by
// their kinds ("SQLite", "MySQL") and the extended layer above it works
// through them. A client and its products on client go in, come back, change
// and go out again with the client.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/backend/sql_schema_template.hpp"
#include "support/mariadb_server.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/Manager/backend_manager.hpp"
#include "zuvo_legacy/Backend/Manager/backend_registry.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy::backend {
namespace {

/// The Python literal of a text option (the values here hold no quote).
std::string literal(const Value& value) {
  // Booleans come first because Python needs the bare names True and False. Any other kind of
  // value, a number included, is turned into text and quoted, so the configuration receives a
  // string.
  if (value.isBool()) return value.asBool() ? "True" : "False";
  return "'" + common::forceUnicode(value) + "'";
}

// Writes the two assignments of a backend configuration file. Options {"a": "b", "c": true} give
// the line config = {'a': 'b', 'c': True}, and an empty map gives config = {}. Nothing is escaped,
// so keys and values must be free of quotes and backslashes.
std::string backendFile(std::string_view module, const Map& options) {
  std::string config;
  for (const auto& [key, value] : options) {
    if (!config.empty()) config += ", ";
    config += "'" + key.str() + "': " + literal(value);
  }
  // Doubled braces print as one literal brace, so the pattern around config yields an opening
  // brace, the joined options and a closing brace.
  return fmt::format("module = '{}'\nconfig = {{{}}}\n", module, config);
}

// One way of spreading the calls over the stores. The name ends up in the test's name, where
// GoogleTest accepts only letters, digits and underscores.
struct StackCase {
  const char* name;
  const char* dispatch;  // the dispatch configuration file
};

// Both stores are prepared for each case, and the dispatch file alone decides which of them the
// calls reach.
class SQLStack : public ::testing::TestWithParam<StackCase> {
 protected:
  void SetUp() override {
    registerStandardBackendKinds();
    std::filesystem::create_directory(dir / "backends");
    // No test here creates tables, so each store starts from a ready schema: a copied file for
    // SQLite, a cloned database for MariaDB.
    testing::copySQLiteSchema(dir / "store.sqlite");
    test::writeFile(dir / "backends/sqlite.conf", backendFile("SQLite", testing::sqliteStoreOptions(dir / "store.sqlite")));
    // The database has to exist first, since its name goes into both the schema clone and the
    // configuration file.
    database = std::make_unique<test::TestDatabase>();
    testing::cloneMariaDBSchema(database->name());
    test::writeFile(dir / "backends/mysql.conf", backendFile("MySQL", testing::mysqlStoreOptions(database->name())));
    test::writeFile(dir / "dispatch.conf", GetParam().dispatch);
  }
  // Builds an independent stack from the files written by SetUp. Two calls share nothing but those
  // files and the stored data, which lets a test tell persisted values from ones held in memory.
  std::unique_ptr<BackendManager> manager() {
    return std::make_unique<BackendManager>(Map{{"dispatchConfigFile", Value(dir / "dispatch.conf")},
                                                {"backendConfigDir", Value(dir / "backends")},
                                                {"extensionConfigDir", Value("")},
                                                {"extend", true},
                                                {"hostControlBackend", false},
                                                {"hostControlSafeBackend", false}});
  }

  test::TempDir dir;
  std::unique_ptr<test::TestDatabase> database;
};

// Calls a read method with an empty attribute list and the filter as keyword arguments. The JSON
// text can be searched for fragments, and "[]" stands for no result.
std::string hashes(BackendManager& m, std::string_view method, Map filter = {}) {
  return json_encode(m.call(method, {Value(List{})}, std::move(filter)));
}

TEST_P(SQLStack, ClientAndProductsOnClientRoundTrip) {
  auto stack = manager();
  ASSERT_EQ(stack->layerNames().front(), "BackendDispatcher");
  // The description holds a non-ASCII letter, so the comparison after reading back also covers the
  // text encoding on the way through the store.
  const Value client = json_decode(
      R"({"type":"ZuvoClient","id":"client.example.org","description":"Straße","hardwareAddress":"aa:bb:cc:dd:ee:ff"})");
  stack->call("host_createObjects", {Value(List{client})});
  stack->call("product_createObjects",
              {json_decode(R"([{"type":"LocalbootProduct","id":"editor","productVersion":"1.0","packageVersion":"2","name":"Editor"},
                               {"type":"NetbootProduct","id":"setup","productVersion":"3","packageVersion":"1","name":"Setup"}])")});
  // These records name the client and the products by id, so they are created last. Each leaves
  // out something the other sets: "editor" has no actionRequest, "setup" no installationStatus.
  stack->call("productOnClient_createObjects",
              {json_decode(R"([{"type":"ProductOnClient","productId":"editor","productType":"LocalbootProduct","clientId":"client.example.org","installationStatus":"installed","productVersion":"1.0","packageVersion":"2"},
                               {"type":"ProductOnClient","productId":"setup","productType":"NetbootProduct","clientId":"client.example.org","actionRequest":"setup"}])")});

  // A new stack over the same files reads what the first one wrote.
  stack.reset();
  // The reset above matters: a plain assignment would build the new stack while the old one was
  // still alive.
  stack = manager();
  const List hosts = common::forceList(stack->call("host_getObjects", {Value(List{})}, Map{{"id", "client.example.org"}}));
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(common::asBaseObject(hosts[0])->get("description"), Value("Straße"));
  EXPECT_EQ(common::asBaseObject(hosts[0])->get("hardwareAddress"), Value("aa:bb:cc:dd:ee:ff"));
  const std::string onClient = hashes(*stack, "productOnClient_getHashes", Map{{"clientId", "client.example.org"}});
  // The fragments rely on JSON without spaces after the colon. They show that a value occurs in
  // the result, not which record carries it.
  EXPECT_NE(onClient.find(R"("productId":"editor")"), std::string::npos) << onClient;
  EXPECT_NE(onClient.find(R"("installationStatus":"installed")"), std::string::npos) << onClient;
  EXPECT_NE(onClient.find(R"("actionRequest":"setup")"), std::string::npos) << onClient;
  EXPECT_EQ(common::forceList(stack->call("productOnClient_getObjects", {Value(List{})}, Map{{"clientId", "client.example.org"}})).size(), 2u);

  // A partial update changes what it names only.
  stack->call("productOnClient_updateObjects",
              {json_decode(R"([{"type":"ProductOnClient","productId":"editor","productType":"LocalbootProduct","clientId":"client.example.org","actionRequest":"uninstall"}])")});
  const List editor = common::forceList(stack->call("productOnClient_getObjects", {Value(List{})},
                                                    Map{{"clientId", "client.example.org"}, {"productId", "editor"}}));
  ASSERT_EQ(editor.size(), 1u);
  // Only actionRequest was sent beside the identifying values. The status and version checked next
  // date from the creation and would be lost if the update replaced the whole record.
  EXPECT_EQ(common::asBaseObject(editor[0])->get("actionRequest"), Value("uninstall"));
  EXPECT_EQ(common::asBaseObject(editor[0])->get("installationStatus"), Value("installed"));
  EXPECT_EQ(common::asBaseObject(editor[0])->get("productVersion"), Value("1.0"));

  // Deleting the client takes its products on client with it.
  stack->call("host_deleteObjects", {Value(List{client})});
  EXPECT_EQ(hashes(*stack, "host_getHashes", Map{{"id", "client.example.org"}}), "[]");
  // In the "Both" case the client is in MySQL and these records are in SQLite, so no cascade
  // inside one database could remove them; the layer above the stores has to do it.
  EXPECT_EQ(hashes(*stack, "productOnClient_getHashes"), "[]");
  // Products belong to no client, so "editor" and "setup" both remain.
  EXPECT_EQ(common::forceList(stack->call("product_getObjects")).size(), 2u);
}

// In "Both" the specific pattern stands before ".*", which matches the productOnClient_ methods as
// well.
INSTANTIATE_TEST_SUITE_P(Stores, SQLStack,
                         ::testing::Values(StackCase{"SQLite", ".*: sqlite\n"}, StackCase{"MySQL", ".*: mysql\n"},
                                           StackCase{"Both", "^productOnClient_: sqlite\n.*: mysql\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvo::legacy::backend
