// The file data store's ident scan and read engine on a hand-made tree.
#include <gtest/gtest.h>

#include <functional>

#include "support/backend/log_capture.hpp"
#include "store_tree.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::backend::testing {
namespace {

using Names = std::vector<std::string>;

// A handle, so that the object outlives the list it came in.
common::ObjectHandle objectAt(const List& objects, std::size_t i) {
  // Calls such as objectAt(read(...), 0) pass a temporary list that is gone at the end of the
  // statement. shared_from_this makes the returned handle a further owner, so the object stays
  // valid after that; a raw pointer kept from asBaseObject could dangle.
  return common::asBaseObject(objects.at(i))->shared_from_this();
}

// gtest builds a new fixture for each test, so a test may delete or rewrite files in its tree
// without another test seeing it.
class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override { tree.fill(); }
  // An empty attribute list asks for whole objects, and an empty filter leaves no stored object
  // out. Errors of _read pass through to the test, which
  // MissingClientsDirectoryFailsWithTheSystemError relies on.
  List read(std::string_view type, List attributes = {}, Map filter = {}) {
    return tree.store()->_read(type, attributes, filter);
  }
  StoreTree tree;
};

// The expected strings are in the form of describeAll: the class, a colon, then the ident values
// joined by semicolons. A product on a client also shows "=status:request" when these two were
// read, as in "ProductOnClient:firefox;LocalbootProduct;client1.test.local=installed:setup". The
// lists are compared element by element, so the order in which the store gives its objects counts
// too.
struct ReadRow {
  std::string type;
  List attributes;
  Map filter;
  Names expected;
};

// Which class an object comes back as depends on the attributes asked for. A Config read with just
// "id" is a plain Config, and a Product read with just "id" a plain Product, while an empty list
// brings out the stored subclass. A ProductProperty keeps its subclass even when just
// "description" is read.
TEST_F(FileReadTest, EveryClassReadsAsStoredWithAndWithoutAttributeLists) {
  const std::vector<ReadRow> rows = {
      {"Config", {}, {}, {"UnicodeConfig:clientconfig.depot.id", "BoolConfig:some.flag", "UnicodeConfig:flag.editable"}},
      {"Config", {"id"}, {}, {"Config:clientconfig.depot.id", "Config:some.flag", "Config:flag.editable"}},
      // Without the flags read, the stored class decides (a guess from the
      // values would make flag.editable a BoolConfig).
      {"Config",
       {"possibleValues"},
       {},
       {"UnicodeConfig:clientconfig.depot.id", "BoolConfig:some.flag", "UnicodeConfig:flag.editable"}},
      {"ZuvoClient", {}, {}, {"ZuvoClient:client1.test.local", "ZuvoClient:client2.test.local"}},
      {"ZuvoClient", {"description"}, {{"id", "client2*"}}, {"ZuvoClient:client2.test.local"}},
      {"ZuvoDepotserver", {}, {}, {"ZuvoDepotserver:config.test.local", "ZuvoDepotserver:depot.test.local"}},
      {"ZuvoConfigserver", {}, {}, {"ZuvoConfigserver:config.test.local"}},
      {"ConfigState",
       {},
       {},
       {"ConfigState:clientconfig.depot.id;config.test.local", "ConfigState:clientconfig.depot.id;client1.test.local"}},
      {"ConfigState", {"values"}, {{"objectId", "client1.test.local"}},
       {"ConfigState:clientconfig.depot.id;client1.test.local"}},
      {"Product", {}, {}, {"LocalbootProduct:firefox;1.0;2", "NetbootProduct:winpe;5.0;1"}},
      {"Product", {"id"}, {}, {"Product:firefox;1.0;2", "Product:winpe;5.0;1"}},
      {"LocalbootProduct", {}, {}, {"LocalbootProduct:firefox;1.0;2"}},
      {"NetbootProduct", {"name"}, {}, {"NetbootProduct:winpe;5.0;1"}},
      {"ProductProperty",
       {},
       {},
       {"UnicodeProductProperty:firefox;1.0;2;lang", "BoolProductProperty:firefox;1.0;2;desktopicon"}},
      {"ProductProperty",
       {"description"},
       {},
       {"UnicodeProductProperty:firefox;1.0;2;lang", "BoolProductProperty:firefox;1.0;2;desktopicon"}},
      {"ProductDependency", {}, {}, {"ProductDependency:firefox;1.0;2;setup;javavm"}},
      {"ProductOnDepot", {}, {}, {"ProductOnDepot:firefox;LocalbootProduct;1.0;2;config.test.local"}},
      {"ProductOnClient",
       {},
       {},
       {"ProductOnClient:firefox;LocalbootProduct;client1.test.local=installed:setup",
        "ProductOnClient:later;LocalbootProduct;client1.test.local=not_installed:none",
        "ProductOnClient:firefox;LocalbootProduct;client2.test.local=installed:uninstall"}},
      {"ProductOnClient",
       {"actionProgress"},
       {{"clientId", "client1.test.local"}},
       {"ProductOnClient:firefox;LocalbootProduct;client1.test.local",
        "ProductOnClient:later;LocalbootProduct;client1.test.local"}},
      {"ProductPropertyState", {}, {}, {"ProductPropertyState:firefox;lang;client1.test.local"}},
      {"Group", {}, {}, {"ProductGroup:browsers", "HostGroup:office"}},
      {"Group", {"description"}, {}, {"ProductGroup:browsers", "HostGroup:office"}},
      {"HostGroup", {}, {}, {"HostGroup:office"}},
      {"ProductGroup", {}, {}, {"ProductGroup:browsers"}},
      {"ObjectToGroup", {}, {}, {"ObjectToGroup:ProductGroup;browsers;firefox", "ObjectToGroup:HostGroup;office;client1.test.local"}},
  };
  // The rows share one filled tree. Reading product states may rewrite a client file from its old
  // form, as OldProductStateSectionIsRewrittenOnceOnFirstRead shows, so a row added after those
  // may meet the rewritten file.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type + " " + Value(row.attributes).repr() + " " + Value(row.filter).repr());
    EXPECT_EQ(describeAll(read(row.type, row.attributes, row.filter)), row.expected);
  }
}

TEST_F(FileReadTest, AttributesComeFromTheirFilesAndOnlyAskedOnesStay) {
  // The host key is kept apart from the client's INI file, as HostKeysAndProductsLandInTheirFiles
  // in file_write_test.cpp shows, so this one object has to be put together from two files.
  const List clients = read("ZuvoClient", {}, {{"id", "client1.test.local"}});
  ASSERT_EQ(clients.size(), 1u);
  const auto client = objectAt(clients, 0);
  EXPECT_EQ(client->get("zuvoHostKey"), Value("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(client->get("notes"), Value("line one\nline two"));
  // The "#" belongs to the value and must not cut it off to "INV" as the start of a comment.
  EXPECT_EQ(client->get("inventoryNumber"), Value("INV#7"));
  EXPECT_EQ(client->get("hardwareAddress"), Value("00:11:22:33:44:55"));
  EXPECT_EQ(client->get("created"), Value("2024-01-02 03:04:05"));

  // Just "description" is asked for, so the host key and the notes have to be None here, whether
  // or not the files hold them.
  const auto second = objectAt(read("ZuvoClient", {"description"}, {{"id", "client2.test.local"}}), 0);
  EXPECT_EQ(second->get("description"), Value("Second client"));
  EXPECT_TRUE(second->get("zuvoHostKey").isNone());
  EXPECT_TRUE(second->get("notes").isNone());

  const auto server = objectAt(read("ZuvoConfigserver"), 0);
  EXPECT_EQ(server->get("isMasterDepot"), Value(true));
  EXPECT_EQ(server->get("networkAddress"), Value("192.168.1.0/24"));
  EXPECT_EQ(server->get("maxBandwidth"), Value(100));
  EXPECT_EQ(server->get("depotRemoteUrl"), Value("smb://config/zuvo_depot"));
  EXPECT_EQ(server->get("zuvoHostKey"), Value("fedcba9876543210fedcba9876543210"));
  const auto branch = objectAt(read("ZuvoDepotserver", {}, {{"id", "depot.test.local"}}), 0);
  EXPECT_EQ(branch->get("isMasterDepot"), Value(false));
  EXPECT_EQ(branch->get("masterDepotId"), Value("config.test.local"));

  const auto config = objectAt(read("Config", {}, {{"id", "clientconfig.depot.id"}}), 0);
  EXPECT_EQ(config->get("possibleValues"), Value::list({"config.test.local", "depot.test.local"}));
  EXPECT_EQ(config->get("editable"), Value(false));

  // Priority is None in this read though the product has one: the full read below gives 10 for the
  // same product. The None therefore comes from the attribute list and not from a missing value.
  const auto product = objectAt(read("LocalbootProduct", {"name"}), 0);
  EXPECT_EQ(product->get("name"), Value("Firefox"));
  EXPECT_TRUE(product->get("priority").isNone());
  const auto fullProduct = objectAt(read("LocalbootProduct"), 0);
  EXPECT_EQ(fullProduct->get("priority"), Value(10));
  EXPECT_EQ(fullProduct->get("setupScript"), Value("setup.zuvoscript"));
  EXPECT_TRUE(objectAt(read("Product", {"id"}), 0)->get("name").isNone());
  EXPECT_EQ(objectAt(read("NetbootProduct"), 0)->get("pxeConfigTemplate"), Value("winpe.cfg"));

  const auto property = objectAt(read("ProductProperty", {"description"}, {{"propertyId", "lang"}}), 0);
  EXPECT_EQ(property->get("description"), Value("Language"));
  EXPECT_TRUE(property->get("possibleValues").isNone());

  const auto onDepot = objectAt(read("ProductOnDepot"), 0);
  EXPECT_EQ(onDepot->get("locked"), Value(false));
  // Both conditions have to hold. "client1*" leaves out client2.test.local, where firefox is
  // installed too, and "firefox" leaves out the product "later" on client1, so element 0 is the
  // one object left.
  const auto onClient = objectAt(read("ProductOnClient", {}, {{"productId", "firefox"}, {"clientId", "client1*"}}), 0);
  EXPECT_EQ(onClient->get("actionResult"), Value("successful"));
  EXPECT_EQ(onClient->get("modificationTime"), Value("2024-03-04 05:06:07"));
  EXPECT_EQ(objectAt(read("ProductPropertyState"), 0)->get("values"), Value::list({"en"}));
  EXPECT_EQ(objectAt(read("ConfigState", {}, {{"objectId", "config.test.local"}}), 0)->get("values"),
            Value::list({"config.test.local"}));
  EXPECT_EQ(objectAt(read("HostGroup"), 0)->get("description"), Value("Office computers"));
}

// _getIdents gives maps with the ident attributes of the objects that exist and leaves the rest
// out: for ProductOnClient the product id, product type and client, but not the installation
// status.
TEST_F(FileReadTest, IdentScanListsWhatExists) {
  auto store = tree.store();
  EXPECT_EQ(Value(store->_getIdents("ProductOnClient", {{"clientId", "client2.test.local"}})),
            Value(List{Value(Map{{"productId", "firefox"}, {"productType", "LocalbootProduct"}, {"clientId", "client2.test.local"}})}));
  EXPECT_EQ(Value(store->_getIdents("ProductProperty", {{"productId", "firefox"}, {"propertyId", "lang"}})),
            Value(List{Value(Map{{"productId", "firefox"}, {"productVersion", "1.0"}, {"packageVersion", "2"}, {"propertyId", "lang"}})}));
  EXPECT_EQ(store->_getIdents("ProductOnDepot", {{"depotId", "depot.test.local"}}).size(), 0u);
  EXPECT_EQ(store->_getIdents("Group", {{"type", "HostGroup"}}).size(), 1u);
}

// A row: an optional change of the tree, a read, and either the objects it
// gives or the error it fails with, and a log line it must write.
struct EdgeRow {
  std::string name;
  // Null when the filled tree is used as it is. Otherwise it runs before the store is made, so the
  // store meets the changed files from the start.
  std::function<void(const StoreTree&)> prepare;
  std::string type;
  List attributes;
  Map filter;
  Names expected;
  // A part of the message; empty means that the read has to succeed.
  std::string error = {};
  int logLevel = 0;
  std::string log = {};
};

TEST_F(FileReadTest, EdgeCases) {
  using common::logging::DEBUG;
  using common::logging::ERROR;
  using common::logging::TRACE;
  using common::logging::WARNING;
  const std::string unable = "Unable to determine config file for object type ";
  // A group type given in the filter decides which file is read, so it must be exactly the text
  // "HostGroup" or "ProductGroup". The base class name "Group" or a list, even one with a single
  // valid type, is refused with an error. With depots the direction matters: a configuration
  // server is also a depot, so a ZuvoConfigserver read accepts the type ZuvoDepotserver, whereas a
  // ZuvoDepotserver read filtered for ZuvoConfigserver is empty.
  const std::vector<EdgeRow> rows = {
      {"depots as configuration servers", nullptr, "ZuvoDepotserver", {}, {{"type", "ZuvoConfigserver"}}, {}},
      {"configuration server as depot", nullptr, "ZuvoConfigserver", {}, {{"type", "ZuvoDepotserver"}},
       {"ZuvoConfigserver:config.test.local"}},
      {"clients are no depots", nullptr, "ZuvoClient", {}, {{"type", "ZuvoDepotserver"}}, {}, "", DEBUG,
       "Object type 'ZuvoClient' does not match filter"},
      {"configs as stored", nullptr, "Config", {}, {{"type", "BoolConfig"}}, {"BoolConfig:some.flag"}},
      {"configs with id alone", nullptr, "Config", {"id"}, {{"id", "some.flag"}}, {"Config:some.flag"}},
      {"product without state option",
       nullptr,
       "ProductOnClient",
       {"installationStatus", "actionRequest"},
       {{"productId", "later"}},
       {"ProductOnClient:later;LocalbootProduct;client1.test.local=not_installed:none"}},
      {"state without colon",
       [](const StoreTree& t) {
         // A state is stored as "status:request", for example "installed:setup". A bare
         // "installed" cannot be split into the two attributes, and the read fails instead of
         // guessing the request.
         t.write("clients/client3.test.local.ini",
                 "[localboot_product_states]\nfirefox = installed\n\n[firefox-state]\nproducttype = LocalbootProduct\n");
       },
       "ProductOnClient",
       {},
       {{"clientId", "client3.test.local"}},
       {},
       "No ':' found in section 'localboot_product_states' in option 'firefox' in '"},
      {"member with 0 is none", nullptr, "ObjectToGroup", {}, {{"groupId", "office"}},
       {"ObjectToGroup:HostGroup;office;client1.test.local"}, "", DEBUG,
       "Skipping 'client2.test.local' in section 'office' with False-value '0'"},
      {"member that is no host id", nullptr, "ObjectToGroup", {}, {{"groupType", "HostGroup"}},
       {"ObjectToGroup:HostGroup;office;client1.test.local"}, "", ERROR,
       "Found invalid option 'bad_host' in section 'office' in file '"},
      {"membership group type as text", nullptr, "ObjectToGroup", {}, {{"groupType", "ProductGroup"}},
       {"ObjectToGroup:ProductGroup;browsers;firefox"}},
      {"membership group type as list", nullptr, "ObjectToGroup", {}, {{"groupType", List{"HostGroup"}}}, {},
       unable + "'ObjectToGroup' and ident {'groupType': ['HostGroup']}"},
      {"membership group type Group", nullptr, "ObjectToGroup", {}, {{"groupType", "Group"}}, {},
       unable + "'ObjectToGroup' and ident {'groupType': 'Group'}"},
      {"group type as text", nullptr, "Group", {}, {{"type", "HostGroup"}}, {"HostGroup:office"}},
      {"group type Group", nullptr, "Group", {}, {{"type", "Group"}}, {}, unable + "'Group' and ident {'type': 'Group'}"},
      {"group type as list", nullptr, "Group", {}, {{"type", List{"HostGroup", "ProductGroup"}}}, {},
       unable + "'Group' and ident {'type': ['HostGroup', 'ProductGroup']}"},
      {"client file without host id name", nullptr, "ZuvoClient", {"id"}, {},
       {"ZuvoClient:client1.test.local", "ZuvoClient:client2.test.local"}, "", WARNING,
       "Ignoring invalid client file 'no_fqdn.ini'"},
      {"client entry without .ini", nullptr, "ZuvoClient", {"id"}, {},
       {"ZuvoClient:client1.test.local", "ZuvoClient:client2.test.local"}, "", TRACE,
       "Ignoring invalid client file 'README'"},
      {"product file not matching the pattern", nullptr, "Product", {"id"}, {},
       {"Product:firefox;1.0;2", "Product:winpe;5.0;1"}, "", WARNING,
       "Ignoring invalid product file 'bad name_1.0-1.localboot'"},
      {"product entry of another ending", nullptr, "Product", {"id"}, {},
       {"Product:firefox;1.0;2", "Product:winpe;5.0;1"}, "", TRACE, "Ignoring invalid product file 'notes.txt'"},
      {"host file without host id name", nullptr, "ConfigState", {}, {{"objectId", "client1.test.local"}},
       {"ConfigState:clientconfig.depot.id;client1.test.local"}, "", WARNING, "Ignoring invalid file 'no_fqdn.ini': "},
      {"missing depots directory",
       [](const StoreTree& t) { std::filesystem::remove_all(t.path("depots")); },
       "ZuvoDepotserver",
       {},
       {},
       {},
       "/config/depots does not exist"},
      {"unhandled class", nullptr, "LicenseContract", {}, {}, {}, "Mapping not found for object type 'LicenseContract'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own tree, since a prepare step may delete a whole directory or add a
    // broken client file that later rows would trip over.
    StoreTree fresh;
    fresh.fill();
    if (row.prepare) row.prepare(fresh);
    LogCapture logs;
    auto store = fresh.store();
    if (!row.error.empty()) {
      try {
        store->_read(row.type, row.attributes, row.filter);
        ADD_FAILURE() << "no error";
      } catch (const ZuvoError& e) {
        EXPECT_NE(e.message().find(row.error), std::string::npos) << e.message();
      }
      continue;
    }
    EXPECT_EQ(describeAll(store->_read(row.type, row.attributes, row.filter)), row.expected);
    if (!row.log.empty()) {
      EXPECT_TRUE(logs.contains(row.logLevel, row.log)) << logs.joined();
    }
  }
}

// The file of client2 still has its product states in an older form. The first read both gives the
// states and converts the file; the second must leave it alone.
TEST_F(FileReadTest, OldProductStateSectionIsRewrittenOnceOnFirstRead) {
  LogCapture logs;
  EXPECT_EQ(describeAll(read("ProductOnClient", {}, {{"clientId", "client2.test.local"}})),
            Names{"ProductOnClient:firefox;LocalbootProduct;client2.test.local=installed:uninstall"});
  const std::string rewritten = tree.read("clients/client2.test.local.ini");
  // The whole file is compared: the sections come out sorted by name, each followed by a blank
  // line, and the state is one option "product = status:request".
  EXPECT_EQ(rewritten,
            "[firefox-state]\nproducttype = LocalbootProduct\n\n"
            "[info]\ndescription = Second client\n\n"
            "[localboot_product_states]\nfirefox = installed:uninstall\n\n");
  // An unchanged time stamp shows that the second read did not write. The content is compared
  // again too, which would catch a change made too quickly to move the time stamp.
  const auto before = std::filesystem::last_write_time(tree.path("clients/client2.test.local.ini"));
  EXPECT_EQ(read("ProductOnClient", {}, {{"clientId", "client2.test.local"}}).size(), 1u);
  EXPECT_EQ(std::filesystem::last_write_time(tree.path("clients/client2.test.local.ini")), before);
  EXPECT_EQ(tree.read("clients/client2.test.local.ini"), rewritten);
}

TEST_F(FileReadTest, LogLinesLeaveSecretsOut) {
  LogCapture logs;
  // The type cannot match a client, so the store logs the mismatch. The filter holds a password
  // and a host key, the two values that must stay out of that line.
  EXPECT_TRUE(read("ZuvoClient", {}, {{"type", "ZuvoDepotserver"}, {"oneTimePassword", "otpsecret1"},
                                      {"zuvoHostKey", "0123456789abcdef0123456789abcdef"}})
                  .empty());
  // Needed first: if nothing had been logged, the two checks below would pass without proving
  // anything.
  EXPECT_TRUE(logs.any("does not match filter")) << logs.joined();
  EXPECT_FALSE(logs.any("otpsecret1")) << logs.joined();
  EXPECT_FALSE(logs.any("0123456789abcdef0123456789abcdef")) << logs.joined();
}

TEST_F(FileReadTest, MissingClientsDirectoryFailsWithTheSystemError) {
  std::filesystem::remove_all(tree.path("clients"));
  // A missing directory must not pass for a store without clients, which would read as an empty
  // list.
  EXPECT_THROW(read("ZuvoClient"), FileNotFoundError);
  std::filesystem::remove(tree.path("clientgroups.ini"));
  EXPECT_THROW(read("HostGroup"), FileNotFoundError);
}

}  // namespace
}  // namespace zuvo::legacy::backend::testing
