// The file data store's write and delete engines through its per-type
// operations: a round trip per type and the engines' edge cases.
#include <gtest/gtest.h>

#include "store_ops.hpp"
#include "support/backend/log_capture.hpp"
#include "zuvo_legacy/Backend/Manager/backend_dispatcher.hpp"
#include "zuvo_legacy/Util/File/ini_document.hpp"
#include "zuvo_legacy/Util/File/ini_file.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::backend::testing {
namespace {

// Its file is clients/client0.test.local.ini. Several tests write that path out in full, so a
// change of this id has to be made there too.
constexpr const char* kClient = "client0.test.local";

class FileWriteTest : public FileStoreTest {
 protected:
  /// What the round trips build on: a client, the configuration server, a
  /// config, a product with a property and a host group.
  void basics() {
    // The hosts come first because a state is written into the file of its host: a ConfigState for
    // a host without a file fails with BackendIOError, as MissingFilesAndRefusedCalls checks.
    insert("host", objectOf("ZuvoClient", {{"id", kClient}}));
    insert("host", objectOf("ZuvoConfigserver", {{"id", kServerId}}));
    insert("config", objectOf("UnicodeConfig", {{"id", "cfg.pre"}, {"possibleValues", Value::list({"a", "b"})}}));
    // Has to precede the property below, which is written into this product's control file,
    // products/firefox_1.0-2.localboot. Inserting the product later would also drop the property
    // again.
    insert("product", objectOf("LocalbootProduct",
                               {{"id", "firefox"}, {"productVersion", "1.0"}, {"packageVersion", "2"}, {"name", "FF"}}));
    insert("productProperty", objectOf("UnicodeProductProperty", {{"productId", "firefox"},
                                                                  {"productVersion", "1.0"},
                                                                  {"packageVersion", "2"},
                                                                  {"propertyId", "lang"},
                                                                  {"possibleValues", Value::list({"de", "en"})},
                                                                  {"defaultValues", Value::list({"de"})}}));
    insert("group", objectOf("HostGroup", {{"id", "grp.pre"}}));
  }
  // Parses the file afresh at each call, so a test sees what is on disk at that moment. An
  // IniDocument kept in a variable does not follow later writes.
  IniDocument ini(const std::string& relative) { return IniFile(tree.path(relative), 2000, false).parse(); }
};

struct RoundTrip {
  std::string prefix;
  Value inserted;
  Map change;  // attributes of the update besides the ident
  // Must match the row's object and nothing that basics() inserted: it has to find exactly one
  // object after the insert and none after the delete. So the config row asks for "cfg.row" and
  // not for "cfg.pre".
  Map filter;  // finds the object
};

// The inserted attributes that the store keeps read back with the values given.
void expectAttributes(const BaseObject* read, const Value& given, const std::string& where) {
  ASSERT_NE(read, nullptr) << where;
  // The given values are passed through the object model first, because what the store reads back
  // are objects of that model. Comparing with the raw input could fail on a mere difference of
  // form.
  const common::ObjectHandle expected =
      common::fromHash(common::get_object_type(given.asMap().get("type", Value()).str()), Map(given.asMap()));
  // Only the attributes given are compared, so defaults that were filled in on the way do not
  // matter. repr puts text in quotes, so a number read back as text is noticed.
  for (const auto& [key, value] : given.asMap())
    EXPECT_EQ(read->get(key).repr(), expected->get(key).repr()) << where << ": " << key;
}

TEST_F(FileWriteTest, EveryTypeRoundTrips) {
  basics();
  const Map poc{{"productId", "firefox"}, {"productType", "LocalbootProduct"}, {"clientId", kClient}};
  // Some values carry characters with a meaning in INI files: "Nine; #9 at 50%" has both comment
  // characters and a percent sign, the notes a line break, and the config value "x;y" a semicolon.
  // The states and the membership refer to cfg.pre, firefox, lang and grp.pre, which basics() has
  // to insert first.
  const std::vector<RoundTrip> rows = {
      {"host",
       objectOf("ZuvoClient", {{"id", "client9.test.local"}, {"description", "Nine; #9 at 50%"}, {"notes", "a\nb"}}),
       {{"description", "changed"}},
       {{"id", "client9.test.local"}}},
      {"host",
       objectOf("ZuvoDepotserver", {{"id", "depot9.test.local"},
                                    {"depotLocalUrl", "file:///var/lib/zuvo/depot"},
                                    {"isMasterDepot", true},
                                    {"maxBandwidth", 100}}),
       {{"workbenchLocalUrl", "file:///var/lib/zuvo/workbench"}},
       {{"id", "depot9.test.local"}}},
      {"config",
       objectOf("UnicodeConfig",
                {{"id", "cfg.row"}, {"possibleValues", Value::list({"x;y", "z"})}, {"defaultValues", Value::list({"z"})}}),
       {{"description", "A row"}},
       {{"id", "cfg.row"}}},
      {"configState",
       objectOf("ConfigState", {{"configId", "cfg.pre"}, {"objectId", kClient}, {"values", Value::list({"a"})}}),
       {{"values", Value::list({"b"})}},
       {{"configId", "cfg.pre"}}},
      {"product",
       objectOf("NetbootProduct",
                {{"id", "winpe"}, {"productVersion", "5.0"}, {"packageVersion", "1"}, {"pxeConfigTemplate", "pe.cfg"}}),
       {{"name", "WinPE"}},
       {{"id", "winpe"}}},
      {"productProperty",
       objectOf("BoolProductProperty", {{"productId", "firefox"},
                                        {"productVersion", "1.0"},
                                        {"packageVersion", "2"},
                                        {"propertyId", "icon"},
                                        {"defaultValues", Value::list({true})}}),
       {{"description", "Desktop icon"}},
       {{"propertyId", "icon"}}},
      {"productDependency",
       objectOf("ProductDependency", {{"productId", "firefox"},
                                      {"productVersion", "1.0"},
                                      {"packageVersion", "2"},
                                      {"productAction", "setup"},
                                      {"requiredProductId", "javavm"},
                                      {"requiredInstallationStatus", "installed"}}),
       {{"requirementType", "before"}},
       {{"requiredProductId", "javavm"}}},
      {"productOnDepot",
       objectOf("ProductOnDepot", {{"productId", "firefox"},
                                   {"productType", "LocalbootProduct"},
                                   {"productVersion", "1.0"},
                                   {"packageVersion", "2"},
                                   {"depotId", kServerId}}),
       {{"locked", true}},
       {{"productId", "firefox"}}},
      {"productOnClient",
       objectOf("ProductOnClient", {{"productId", "firefox"},
                                    {"productType", "LocalbootProduct"},
                                    {"clientId", kClient},
                                    {"installationStatus", "installed"},
                                    {"actionRequest", "setup"},
                                    {"productVersion", "1.0"},
                                    {"packageVersion", "2"}}),
       {{"actionRequest", "uninstall"}},
       {{"productId", "firefox"}}},
      {"productPropertyState",
       objectOf("ProductPropertyState",
                {{"productId", "firefox"}, {"propertyId", "lang"}, {"objectId", kClient}, {"values", Value::list({"de"})}}),
       {{"values", Value::list({"en"})}},
       {{"propertyId", "lang"}}},
      {"group",
       objectOf("ProductGroup", {{"id", "browsers"}, {"description", "Browsers"}}),
       {{"notes", "all of them"}},
       {{"id", "browsers"}}},
      {"objectToGroup",
       objectOf("ObjectToGroup", {{"groupType", "HostGroup"}, {"groupId", "grp.pre"}, {"objectId", kClient}}),
       {},
       {{"groupId", "grp.pre"}}},
  };
  // The rows run one after the other in the same tree. Each deletes its object at the end, so that
  // it leaves nothing a later filter could match.
  for (const RoundTrip& row : rows) {
    const std::string where = row.prefix + " " + row.inserted.repr();
    insert(row.prefix, row.inserted);
    expectAttributes(only(get(row.prefix, row.filter)).get(), row.inserted, where + " (inserted)");

    // The update sends the inserted attributes again with the changes laid over them, so
    // actionRequest goes from "setup" to "uninstall" while installationStatus is repeated. An
    // update that leaves attributes out is tested in ActionRequestUpdateKeepsTheStatus.
    Map changed = row.inserted.asMap();
    for (const auto& [key, value] : row.change) changed.set(key, value);
    update(row.prefix, Value(changed));
    expectAttributes(only(get(row.prefix, row.filter)).get(), Value(changed), where + " (updated)");

    List found = get(row.prefix, row.filter);
    remove(row.prefix, found);
    EXPECT_TRUE(get(row.prefix, row.filter).empty()) << where << " (deleted)";
  }
}

TEST_F(FileWriteTest, HostKeysAndProductsLandInTheirFiles) {
  basics();
  // basics() gives the client no key, so the 32 characters found here were generated on the way
  // into the store.
  const common::ObjectHandle client = only(get("host", {{"id", kClient}}));
  ASSERT_NE(client, nullptr);
  const std::string key = client->get("zuvoHostKey").str();
  EXPECT_EQ(key.size(), 32u);
  // The host key file holds the key in a line made of the host id, a colon and the key. It must be
  // absent from the client's own INI file, which the next check makes sure of.
  EXPECT_NE(test::readFile(tree.hostKeys()).find(std::string(kClient) + ":" + key + "\n"), std::string::npos);
  EXPECT_FALSE(ini("clients/client0.test.local.ini").hasOption("info", "zuvohostkey"));

  // The name is made of product id, version and package version, "firefox", "1.0" and "2" giving
  // firefox_1.0-2, and the ending tells the type: .localboot or .netboot.
  const std::string control = tree.read("products/firefox_1.0-2.localboot");
  EXPECT_NE(control.find("id: firefox"), std::string::npos) << control;
  EXPECT_NE(control.find("name: lang"), std::string::npos) << control;  // the property
  insert("product", objectOf("NetbootProduct", {{"id", "winpe"}, {"productVersion", "5.0"}, {"packageVersion", "1"}}));
  EXPECT_TRUE(std::filesystem::exists(tree.path("products/winpe_5.0-1.netboot")));
}

// _read lists config.test.local as a ZuvoDepotserver and, when asked for that class, as a
// ZuvoConfigserver; the host read must give it once, as the more specific class.
TEST_F(FileWriteTest, HostReadsGiveTheConfigurationServerInPlaceOfItsDepot) {
  basics();
  insert("host", objectOf("ZuvoDepotserver", {{"id", "depot.test.local"}}));
  using Names = std::vector<std::string>;
  EXPECT_EQ(describeAll(get("host")), (Names{"ZuvoConfigserver:config.test.local", "ZuvoDepotserver:depot.test.local",
                                             "ZuvoClient:client0.test.local"}));
  EXPECT_EQ(describeAll(get("host", {{"type", "ZuvoDepotserver"}})),
            (Names{"ZuvoConfigserver:config.test.local", "ZuvoDepotserver:depot.test.local"}));
  EXPECT_EQ(describeAll(get("host", {{"type", "ZuvoConfigserver"}})), (Names{"ZuvoConfigserver:config.test.local"}));
}

TEST_F(FileWriteTest, ActionRequestUpdateKeepsTheStatus) {
  basics();
  insert("productOnClient", objectOf("ProductOnClient", {{"productId", "firefox"},
                                                          {"productType", "LocalbootProduct"},
                                                          {"clientId", kClient},
                                                          {"installationStatus", "installed"},
                                                          {"productVersion", "1.0"},
                                                          {"packageVersion", "2"}}));
  // The option holds status and request in one text, "status:request". The request was not given
  // at the insert and is stored as "none".
  EXPECT_EQ(ini("clients/client0.test.local.ini").get("localboot_product_states", "firefox"), "installed:none");
  // installationStatus is left out here. As the file has just the one combined option, the old
  // "installed:none" has to be kept in its first half and replaced in its second, giving
  // "installed:setup"; writing the object as given would lose the status.
  update("productOnClient", objectOf("ProductOnClient", {{"productId", "firefox"},
                                                          {"productType", "LocalbootProduct"},
                                                          {"clientId", kClient},
                                                          {"actionRequest", "setup"}}));
  EXPECT_EQ(ini("clients/client0.test.local.ini").get("localboot_product_states", "firefox"), "installed:setup");
  EXPECT_EQ(describeAll(get("productOnClient")),
            std::vector<std::string>{"ProductOnClient:firefox;LocalbootProduct;client0.test.local=installed:setup"});
}

// A new client file starts from a template: the one named after the client if it exists, else
// pcproto.ini.
TEST_F(FileWriteTest, ClientsStartFromTheirTemplate) {
  tree.write("templates/pcproto.ini", "[info]\ndescription = from the default\n\n[shared]\nkey = default\n");
  tree.write("templates/own.test.local.ini",
             "[info]\ndescription = own\n\n[depotserver]\nx = 1\n\n[generalconfig]\nsome.config = [\"v\"]\n");
  insert("host", objectOf("ZuvoClient", {{"id", "own.test.local"}}));
  insert("host", objectOf("ZuvoClient", {{"id", "other.test.local"}, {"notes", "n"}}));

  const IniDocument own = ini("clients/own.test.local.ini");
  // The third argument is what get gives for a missing option. The result "" and not "none" shows
  // that the option exists and is empty, so neither was the template's text kept nor the option
  // left out.
  EXPECT_EQ(own.get("info", "description", "none"), "");  // "info" is replaced
  EXPECT_FALSE(own.hasSection("depotserver"));
  EXPECT_EQ(own.get("generalconfig", "some.config"), "[\"v\"]");
  const IniDocument other = ini("clients/other.test.local.ini");
  EXPECT_EQ(other.get("shared", "key"), "default");
  EXPECT_EQ(other.get("info", "notes"), "n");
  // lstat looks at the entry itself and does not follow a link. The mask 07777 keeps the
  // permission bits with the special ones and cuts off the file type, so st_mode can be compared
  // with kFileMode.
  struct stat st {};
  ASSERT_EQ(::lstat(tree.path("clients/other.test.local.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, FileBackend::kFileMode);

  // With neither an own nor a default template the insert fails, and it must not leave a client
  // file behind.
  std::filesystem::remove(tree.path("templates/pcproto.ini"));
  EXPECT_THROW(insert("host", objectOf("ZuvoClient", {{"id", "third.test.local"}})), FileNotFoundError);
  EXPECT_FALSE(std::filesystem::exists(tree.path("clients/third.test.local.ini")));
}

TEST_F(FileWriteTest, ALinkAtTheClientFileFailsTheInsert) {
  const std::string target = tree.outside("victim");
  test::writeFile(target, "untouched\n");
  // The link stands where the new client's file should go. A write through it would change a file
  // outside the store, so the insert must fail and the target keep its text.
  std::filesystem::create_symlink(target, tree.path("clients/link.test.local.ini"));
  EXPECT_THROW(insert("host", objectOf("ZuvoClient", {{"id", "link.test.local"}})), Exception);
  EXPECT_EQ(test::readFile(target), "untouched\n");

  // A template that is a link is not read into a client file.
  const std::string secret = tree.outside("secret");
  test::writeFile(secret, "[info]\nsecret = 1\n");
  std::filesystem::create_symlink(secret, tree.path("templates/peek.test.local.ini"));
  EXPECT_THROW(insert("host", objectOf("ZuvoClient", {{"id", "peek.test.local"}})), OSError);
  EXPECT_FALSE(std::filesystem::exists(tree.path("clients/peek.test.local.ini")));
}

TEST_F(FileWriteTest, TheConfigurationServerIsOnlyThisHost) {
  // The store is bound to the id config.test.local, so a configuration server with another id is
  // refused at the insert rather than stored beside it.
  try {
    insert("host", objectOf("ZuvoConfigserver", {{"id", "other.test.local"}}));
    ADD_FAILURE() << "no error";
  } catch (const BackendUnaccomplishableError& e) {
    EXPECT_EQ(e.message(), "Filebackend can only handle this config server 'config.test.local', not 'other.test.local'");
  }
  basics();
  LogCapture log;
  // The delete of the server is skipped with a warning and does not throw, so the host is still
  // listed and its id is still in the host key file afterwards.
  remove("host", get("host", {{"id", kServerId}}));
  EXPECT_TRUE(log.contains(common::logging::WARNING, "Cannot delete ZuvoConfigserver 'config.test.local', ignored."))
      << log.joined();
  EXPECT_EQ(get("host", {{"id", kServerId}}).size(), 1u);
  EXPECT_NE(test::readFile(tree.hostKeys()).find(kServerId), std::string::npos);
}

TEST_F(FileWriteTest, DeletingProductsOnClientsTouchesEachOwnFile) {
  basics();
  insert("host", objectOf("ZuvoClient", {{"id", "client1.test.local"}}));
  // Both clients get both products, and the delete below takes firefox from the first and winzip
  // from the second. Had it worked on the wrong file, or on both files for each object, one of the
  // four section checks would fail. basics() makes no product winzip; a state does not need one.
  for (const char* client : {kClient, "client1.test.local"})
    for (const char* product : {"firefox", "winzip"})
      insert("productOnClient", objectOf("ProductOnClient", {{"productId", product},
                                                             {"productType", "LocalbootProduct"},
                                                             {"clientId", client},
                                                             {"actionRequest", "setup"}}));
  remove("productOnClient",
         List{objectOf("ProductOnClient", {{"productId", "firefox"}, {"productType", "LocalbootProduct"}, {"clientId", kClient}}),
              objectOf("ProductOnClient",
                       {{"productId", "winzip"}, {"productType", "LocalbootProduct"}, {"clientId", "client1.test.local"}})});
  const IniDocument first = ini("clients/client0.test.local.ini");
  const IniDocument second = ini("clients/client1.test.local.ini");
  EXPECT_FALSE(first.hasSection("firefox-state"));
  EXPECT_TRUE(first.hasSection("winzip-state"));
  EXPECT_TRUE(second.hasSection("firefox-state"));
  EXPECT_FALSE(second.hasSection("winzip-state"));
  // The status option stays behind the deleted state section.
  EXPECT_TRUE(first.hasOption("localboot_product_states", "firefox"));
}

TEST_F(FileWriteTest, InsertingAProductAgainDropsItsPropertiesAndDependencies) {
  basics();
  insert("productDependency", objectOf("ProductDependency", {{"productId", "firefox"},
                                                              {"productVersion", "1.0"},
                                                              {"packageVersion", "2"},
                                                              {"productAction", "setup"},
                                                              {"requiredProductId", "javavm"},
                                                              {"requiredAction", "setup"}}));
  EXPECT_EQ(get("productProperty").size(), 1u);
  EXPECT_EQ(get("productDependency").size(), 1u);
  // Update mode merges into the stored product: the name "FF", which is not given, stays, and the
  // advice is added.
  update("product", objectOf("LocalbootProduct",
                             {{"id", "firefox"}, {"productVersion", "1.0"}, {"packageVersion", "2"}, {"advice", "Hi"}}));
  EXPECT_EQ(get("productProperty").size(), 1u);  // update mode keeps them
  const common::ObjectHandle product = only(get("product"));
  ASSERT_NE(product, nullptr);
  EXPECT_EQ(product->get("name"), Value("FF"));
  EXPECT_EQ(product->get("advice"), Value("Hi"));

  // The same ident again, but as an insert: the control file starts anew from this object, so the
  // property and the dependency that it held are gone. Callers have to insert them again after the
  // product.
  insert("product", objectOf("LocalbootProduct", {{"id", "firefox"}, {"productVersion", "1.0"}, {"packageVersion", "2"}}));
  EXPECT_TRUE(get("productProperty").empty());
  EXPECT_TRUE(get("productDependency").empty());
}

// A section name that would not read back (a hand-edited "[ ]" reads as
// the empty name, written "[]" it is no header at all) is never written: the
// write is refused and the file stays as it was.
TEST_F(FileWriteTest, SectionsTheReaderWouldRefuseAreNotWritten) {
  const std::string content = "[ ]\ndescription = blank\n\n[kept]\ndescription = x\n";
  // The bad section has nothing to do with the group inserted below. It matters because writing
  // one group writes the whole file again, and "[ ]" would go out as "[]".
  tree.write("clientgroups.ini", content);
  try {
    insert("group", objectOf("HostGroup", {{"id", "later"}}));
    ADD_FAILURE() << "written";
  } catch (const BackendBadValueError& e) {
    EXPECT_EQ(e.message(), "Refusing to write '" + tree.path("clientgroups.ini") +
                               "': the section name '' would not read back");
  }
  EXPECT_EQ(tree.read("clientgroups.ini"), content);
}

TEST_F(FileWriteTest, GroupsAndMemberships) {
  basics();
  insert("group", objectOf("HostGroup", {{"id", "office"}, {"description", "Office"}, {"notes", "n"}}));
  // A member is an option of the group's section, with the object id as name and "1" as value; the
  // client can therefore be in both groups.
  for (const char* group : {"office", "grp.pre"})
    insert("objectToGroup", objectOf("ObjectToGroup", {{"groupType", "HostGroup"}, {"groupId", group}, {"objectId", kClient}}));
  EXPECT_EQ(ini("clientgroups.ini").get("office", kClient), "1");

  // Inserting the group again keeps its members.
  insert("group", objectOf("HostGroup", {{"id", "office"}, {"description", "Office 2"}}));
  // Memberships survive although they share the section with the group's attributes, but the
  // attributes are replaced as a whole: notes was "n" and is now empty because the second insert
  // did not give it.
  EXPECT_EQ(ini("clientgroups.ini").get("office", kClient), "1");
  EXPECT_EQ(ini("clientgroups.ini").get("office", "notes"), "");

  remove("objectToGroup",
         List{objectOf("ObjectToGroup", {{"groupType", "HostGroup"}, {"groupId", "office"}, {"objectId", kClient}})});
  EXPECT_EQ(ini("clientgroups.ini").get("office", "description"), "Office 2");
  EXPECT_FALSE(ini("clientgroups.ini").hasOption("office", kClient));

  // Removing the group takes its section, and with it the membership in grp.pre. The one in office
  // was deleted above, so no ObjectToGroup is left.
  remove("group", List{objectOf("HostGroup", {{"id", "grp.pre"}})});
  EXPECT_FALSE(ini("clientgroups.ini").hasSection("grp.pre"));
  EXPECT_TRUE(get("objectToGroup").empty());

  // Built with a valid group type and then overwritten through store(), so that _delete is handed
  // a type it does not handle.
  const common::ObjectHandle bad = common::BaseObject::create(
      "ObjectToGroup", Map{{"groupType", "HostGroup"}, {"groupId", "g"}, {"objectId", kClient}});
  bad->store("groupType", Value("OtherGroup"));
  try {
    store->_delete(List{Value(std::static_pointer_cast<ValueObject>(bad))});
    ADD_FAILURE() << "no error";
  } catch (const BackendBadValueError& e) {
    EXPECT_EQ(e.message(), "Unhandled group type 'OtherGroup'");
  }
}

TEST_F(FileWriteTest, TheLastPropertyStateTakesItsSection) {
  basics();
  insert("productProperty", objectOf("BoolProductProperty", {{"productId", "firefox"},
                                                             {"productVersion", "1.0"},
                                                             {"packageVersion", "2"},
                                                             {"propertyId", "icon"}}));
  for (const char* property : {"lang", "icon"})
    insert("productPropertyState", objectOf("ProductPropertyState", {{"productId", "firefox"},
                                                                     {"propertyId", property},
                                                                     {"objectId", kClient},
                                                                     {"values", Value::list({"de"})}}));
  auto state = [&](const char* property) {
    return objectOf("ProductPropertyState", {{"productId", "firefox"}, {"propertyId", property}, {"objectId", kClient}});
  };
  // Both states are kept in the section "firefox-install" of the client's file. Deleting the first
  // must leave the section for "icon"; deleting the second leaves nothing in it, and the section
  // goes too.
  remove("productPropertyState", List{state("lang")});
  EXPECT_TRUE(ini("clients/client0.test.local.ini").hasSection("firefox-install"));
  remove("productPropertyState", List{state("icon")});
  EXPECT_FALSE(ini("clients/client0.test.local.ini").hasSection("firefox-install"));
}

TEST_F(FileWriteTest, MissingFilesAndRefusedCalls) {
  basics();
  // A state of a host without a file.
  EXPECT_THROW(insert("configState", objectOf("ConfigState", {{"configId", "cfg.pre"}, {"objectId", "none.test.local"}})),
               BackendIOError);
  // Update mode on a missing INI file.
  EXPECT_THROW(store->_write(*common::BaseObject::create("ZuvoClient", Map{{"id", "gone.test.local"}}),
                             FileBackend::WriteMode::update),
               FileNotFoundError);
  // A property of a product version without a control file.
  EXPECT_THROW(store->_write(*common::BaseObject::create("UnicodeProductProperty", Map{{"productId", "firefox"},
                                                                                      {"productVersion", "9.0"},
                                                                                      {"packageVersion", "1"},
                                                                                      {"propertyId", "p"}})),
               BackendError);
  // Writing a type without a mapping throws, whereas _delete below just logs a warning for it and
  // returns.
  try {
    store->_write(*common::BaseObject::create("LicenseContract", Map{{"id", "lc"}}));
    ADD_FAILURE() << "no error";
  } catch (const BackendUnaccomplishableError& e) {
    EXPECT_EQ(e.message(), "Mapping not found for object type 'LicenseContract'");
  }
  LogCapture log;
  store->_delete(List{Value(std::static_pointer_cast<ValueObject>(
      common::BaseObject::create("LicenseContract", Map{{"id", "lc"}})))});
  EXPECT_TRUE(log.contains(common::logging::WARNING, "_delete(): unhandled objType: 'LicenseContract' object: "))
      << log.joined();
  for (const char* method : {"getData", "getRawData"}) {
    try {
      store->call(method, List{Value("SELECT 1")});
      ADD_FAILURE() << method;
    } catch (const BackendConfigurationError& e) {
      EXPECT_EQ(e.message(), "You have tried to execute a method, that will not work with filebackend.");
    }
  }
  // Licence types are accepted and not stored.
  insert("licenseContract", objectOf("LicenseContract", {{"id", "lc"}}));
  // The insert by type succeeds where _write throws for the same class, but nothing is kept, so
  // the read is empty.
  EXPECT_TRUE(get("licenseContract").empty());
}

TEST_F(FileWriteTest, LicenceObjectsAreAcceptedWithAWarning) {
  LogCapture log;
  insert("licenseContract", objectOf("LicenseContract", {{"id", "contract1"}}));
  EXPECT_TRUE(log.contains(common::logging::WARNING, "The file backend does not keep licence management objects: "
                                                     "LicenseContract 'contract1' is not stored"))
      << log.joined();
  update("licenseContract", objectOf("LicenseContract", {{"id", "contract1"}, {"notes", "n"}}));
  // Counts the warnings rather than looking for the text: the one from the insert would satisfy a
  // plain search even if the update said nothing.
  std::size_t warnings = 0;
  for (const auto& [level, message] : log.records())
    warnings += level == common::logging::WARNING && message.find("does not keep licence") != std::string::npos;
  EXPECT_EQ(warnings, 2u) << "the update says it too: " << log.joined();
  // What a caller then meets: the contract is not there.
  try {
    insert("softwareLicense", objectOf("RetailSoftwareLicense", {{"id", "l1"}, {"licenseContractId", "contract1"}}));
    ADD_FAILURE() << "a licence of a contract the store does not hold was taken";
  } catch (const Exception& e) {
    EXPECT_NE(e.message().find("contract1"), std::string::npos) << e.message();
  }
}

TEST_F(FileWriteTest, SomeTypesCheckOnlyTheFilterNames) {
  basics();
  // "foo" is no attribute of the class. The types checked first let such a name pass in the
  // attribute list, and the read goes on: with no property state stored it gives 0 objects here,
  // and the group read further down still gives the one group.
  EXPECT_EQ(get("productPropertyState", {}, List{"foo"}).size(), 0u);
  for (const char* prefix : {"productDependency", "productOnDepot", "productOnClient", "group", "objectToGroup",
                             "auditSoftware", "auditSoftwareOnClient"})
    EXPECT_NO_THROW(get(prefix, {}, List{"foo"})) << prefix;
  EXPECT_EQ(get("group", {}, List{"foo"}).size(), 1u);
  // An unknown name in the filter is refused even for types that let it pass as an attribute.
  for (const char* prefix : {"productOnClient", "group"})
    EXPECT_THROW(get(prefix, {{"foo", "x"}}), BackendBadValueError) << prefix;
  for (const char* prefix : {"host", "config", "configState", "product", "productProperty"})
    EXPECT_THROW(get(prefix, {}, List{"foo"}), BackendBadValueError) << prefix;
}

TEST_F(FileWriteTest, DeletingAClientRemovesItsFileKeyAndStates) {
  basics();
  insert("configState", objectOf("ConfigState", {{"configId", "cfg.pre"}, {"objectId", kClient}, {"values", Value::list({"a"})}}));
  // Takes away the client's INI file, where its states are kept, and its key in the host key file.
  // The state read that follows must give an empty list although its filter names a host that is
  // gone.
  remove("host", get("host", {{"id", kClient}}));
  EXPECT_FALSE(std::filesystem::exists(tree.path("clients/client0.test.local.ini")));
  EXPECT_EQ(test::readFile(tree.hostKeys()).find(kClient), std::string::npos);
  EXPECT_TRUE(get("configState", {{"objectId", kClient}}).empty());
}

// The other tests call the store directly; here requests go by name through the dispatcher, which
// makes the store from file.conf.
TEST(FileStoreStack, TheDispatcherBuildsAFileStoreFromItsConfiguration) {
  StoreTree tree;
  test::TempDir config;
  std::filesystem::create_directory(config / "backends");
  // The owner and group are those of the running process, so that setting them on the store's
  // files needs no special rights.
  test::writeFile(config / "backends/file.conf",
                  "module = 'File'\n"
                  "config = {'baseDir': '" + tree.base() + "', 'hostKeyFile': '" + tree.hostKeys() +
                      "', 'fileUserName': '" + userName(::geteuid()) + "', 'fileGroupName': '" +
                      groupName(::getegid()) + "'}\n");
  // The pattern ".*" sends every method to the backend "file", the name being that of file.conf
  // without its ending.
  BackendDispatcher dispatcher(Map{{"backendConfigDir", Value(config / "backends")},
                                   {"dispatchConfig", Value::list({Value::list({".*", Value::list({"file"})})})}});
  // This test does not call tree.fill(), so the directories have to be made before the first
  // insert.
  dispatcher.call("backend_createBase");
  EXPECT_TRUE(std::filesystem::is_directory(tree.path("clients")));

  dispatcher.call("host_insertObject", List{objectOf("ZuvoClient", {{"id", kClient}})});
  dispatcher.call("product_insertObject",
                  List{objectOf("LocalbootProduct", {{"id", "firefox"}, {"productVersion", "1.0"}, {"packageVersion", "2"}})});
  dispatcher.call("productProperty_insertObject", List{objectOf("UnicodeProductProperty", {{"productId", "firefox"},
                                                                                          {"productVersion", "1.0"},
                                                                                          {"packageVersion", "2"},
                                                                                          {"propertyId", "lang"},
                                                                                          {"possibleValues", Value::list({"de", "en"})}})});
  dispatcher.call("productOnClient_insertObject", List{objectOf("ProductOnClient", {{"productId", "firefox"},
                                                                                     {"productType", "LocalbootProduct"},
                                                                                     {"clientId", kClient},
                                                                                     {"actionRequest", "setup"}})});
  auto read = [&](const char* method) {
    return describeAll(common::forceList(dispatcher.call(method, List{Value(List{})})));
  };
  EXPECT_EQ(read("host_getObjects"), std::vector<std::string>{"ZuvoClient:client0.test.local"});
  EXPECT_EQ(read("product_getObjects"), std::vector<std::string>{"LocalbootProduct:firefox;1.0;2"});
  EXPECT_EQ(read("productProperty_getObjects"), std::vector<std::string>{"UnicodeProductProperty:firefox;1.0;2;lang"});
  // The insert gave just the request "setup"; the status is filled in as "not_installed".
  EXPECT_EQ(read("productOnClient_getObjects"),
            std::vector<std::string>{"ProductOnClient:firefox;LocalbootProduct;client0.test.local=not_installed:setup"});
}

}  // namespace
}  // namespace zuvo::legacy::backend::testing
