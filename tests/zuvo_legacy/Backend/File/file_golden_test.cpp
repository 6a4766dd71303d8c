// The files the store writes for a small fixed set of objects, compared
// with files made by hand from the layout: section order (the host sections
// first), option order, encodings and escapes, the empty line after each
// section.
#include <gtest/gtest.h>

#include "store_ops.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"

namespace zuvo::legacy::backend::testing {
namespace {

// The id becomes part of two file names, clients/golden.test.local.ini and
// audit/golden.test.local.sw, and the start of a line in the host key file.
constexpr const char* kClient = "golden.test.local";
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Adds nothing to the fixture; it gives these tests a suite name of their own while the tree and
// insert() are inherited.
class FileGoldenTest : public FileStoreTest {};

// Objects go in one at a time through the store, then the raw files are compared as whole texts,
// so one extra option or empty line fails. Several inserts share a file: the client's INI file is
// built up by the host, the config state, the product state and the property state, and each must
// keep what the earlier ones wrote.
TEST_F(FileGoldenTest, TheStoreWritesTheFilesOfTheLayout) {
  // The description holds ";", "#" and "%" and the notes a line break, so all text escapes occur:
  // the file has "Desk\; \#1 at 100%%" and "two\nlines" on one line each. The host key does not go
  // into the INI file but into the shared key file.
  insert("host", objectOf("ZuvoClient", {{"id", kClient},
                                         {"description", "Desk; #1 at 100%"},
                                         {"notes", "two\nlines"},
                                         {"hardwareAddress", "00:11:22:33:44:55"},
                                         {"ipAddress", "192.168.1.5"},
                                         {"created", "2024-01-02 03:04:05"},
                                         {"lastSeen", "2024-01-02 03:04:05"},
                                         {"zuvoHostKey", kKey}}));
  // One object spread over several sections: depotRemoteUrl ends up in [depotshare], maxBandwidth
  // in [repository] and isMasterDepot in [depotserver]. The 0 must be written as a value and not
  // be taken for a missing one.
  insert("host", objectOf("ZuvoConfigserver", {{"id", kServerId},
                                               {"isMasterDepot", true},
                                               {"maxBandwidth", 0},
                                               {"depotRemoteUrl", "smb://config/zuvo_depot"},
                                               {"zuvoHostKey", "fedcba9876543210fedcba9876543210"}}));
  // The id has capitals while the section is [clientconfig.depot.id]. The ";" appears in a text
  // and in a list on purpose: the description gets a backslash, the lists are stored as JSON and
  // keep it as it is.
  insert("config", objectOf("UnicodeConfig", {{"id", "Clientconfig.Depot.Id"},
                                              {"description", "Depot; of the client"},
                                              {"possibleValues", Value::list({"a;b", "c#d"})},
                                              {"defaultValues", Value::list({"a;b"})},
                                              {"editable", false},
                                              {"multiValue", false}}));
  // Just the id and the default are given, yet the file also has possiblevalues [false,true] and
  // false for editable and multivalue, so the values filled in for a BoolConfig are written out
  // too.
  insert("config", objectOf("BoolConfig", {{"id", "flag"}, {"defaultValues", Value::list({true})}}));
  // The state refers to the config in its mixed-case spelling and is stored as the lower-case
  // option of [generalconfig].
  insert("configState", objectOf("ConfigState", {{"configId", "Clientconfig.Depot.Id"},
                                                 {"objectId", kClient},
                                                 {"values", Value::list({"c#d"})}}));
  // The class decides both the ".localboot" suffix of the file and its "type: localboot" line.
  // Scripts that are not given still get their line, with nothing after the colon.
  insert("product", objectOf("LocalbootProduct", {{"id", "firefox"},
                                                  {"productVersion", "1.0"},
                                                  {"packageVersion", "2"},
                                                  {"name", "Firefox"},
                                                  {"priority", 10},
                                                  {"setupScript", "setup.zuvoscript"}}));
  // Goes into the same file as the product, found through the product id and the two versions. The
  // property id "Lang" is written as "lang", and the class shows up as "type: unicode".
  insert("productProperty", objectOf("UnicodeProductProperty", {{"productId", "firefox"},
                                                                {"productVersion", "1.0"},
                                                                {"packageVersion", "2"},
                                                                {"propertyId", "Lang"},
                                                                {"possibleValues", Value::list({"de", "en"})},
                                                                {"defaultValues", Value::list({"de"})},
                                                                {"editable", false},
                                                                {"multiValue", false}}));
  // Lands in the server's own file as [firefox-state], and "locked = False" is written although it
  // is not set here.
  insert("productOnDepot", objectOf("ProductOnDepot", {{"productId", "firefox"},
                                                       {"productType", "LocalbootProduct"},
                                                       {"productVersion", "1.0"},
                                                       {"packageVersion", "2"},
                                                       {"depotId", kServerId}}));
  // One object fills two sections. installationStatus and actionRequest are joined to
  // "installed:setup" in [localboot_product_states], whose name follows the product type; the
  // remaining attributes go to [firefox-state].
  insert("productOnClient", objectOf("ProductOnClient", {{"productId", "firefox"},
                                                         {"productType", "LocalbootProduct"},
                                                         {"clientId", kClient},
                                                         {"installationStatus", "installed"},
                                                         {"actionRequest", "setup"},
                                                         {"productVersion", "1.0"},
                                                         {"packageVersion", "2"},
                                                         {"lastAction", "setup"},
                                                         {"actionResult", "successful"},
                                                         {"modificationTime", "2024-03-04 05:06:07"}}));
  // Values that a host has for a product are kept in a section of their own, [firefox-install],
  // apart from the product's state.
  insert("productPropertyState", objectOf("ProductPropertyState", {{"productId", "firefox"},
                                                                   {"propertyId", "Lang"},
                                                                   {"objectId", kClient},
                                                                   {"values", Value::list({"en"})}}));
  insert("group", objectOf("HostGroup", {{"id", "Office"}, {"description", "Office; all"}}));
  // A membership has no section of its own: it becomes the option "golden.test.local = 1" inside
  // the group's section, next to the description and notes of the group.
  insert("objectToGroup", objectOf("ObjectToGroup", {{"groupType", "HostGroup"}, {"groupId", "Office"}, {"objectId", kClient}}));
  // The texts with ";" and "#" are escaped as in the other INI files. Attributes left out appear
  // with their defaults, such as state 1, usagefrequency -1 and a lastused made of zeros.
  insert("auditSoftwareOnClient", objectOf("AuditSoftwareOnClient", {{"name", "Zip; tool"},
                                                                     {"version", "1.0"},
                                                                     {"subVersion", ""},
                                                                     {"language", ""},
                                                                     {"architecture", "x64"},
                                                                     {"clientId", kClient},
                                                                     {"firstseen", "2024-01-01 00:00:00"},
                                                                     {"lastseen", "2024-01-02 00:00:00"},
                                                                     {"licenseKey", "K#1"}}));

  // [info], [generalconfig] and [localboot_product_states] come first and are not in alphabetical
  // order; the product sections follow, "firefox-install" before "firefox-state". Within a section
  // the options are sorted by name. The inventory number was never set and is still written as an
  // empty option.
  EXPECT_EQ(tree.read("clients/golden.test.local.ini"),
            "[info]\n"
            "created = 2024-01-02 03:04:05\n"
            "description = Desk\\; \\#1 at 100%%\n"
            "hardwareaddress = 00:11:22:33:44:55\n"
            "inventorynumber = \n"
            "ipaddress = 192.168.1.5\n"
            "lastseen = 2024-01-02 03:04:05\n"
            "notes = two\\nlines\n"
            "\n"
            "[generalconfig]\n"
            "clientconfig.depot.id = [\"c#d\"]\n"
            "\n"
            "[localboot_product_states]\n"
            "firefox = installed:setup\n"
            "\n"
            "[firefox-install]\n"
            "lang = [\"en\"]\n"
            "\n"
            "[firefox-state]\n"
            "actionresult = successful\n"
            "lastaction = setup\n"
            "modificationtime = 2024-03-04 05:06:07\n"
            "packageversion = 2\n"
            "producttype = LocalbootProduct\n"
            "productversion = 1.0\n"
            "\n");
  // Two spellings of booleans meet here: "ismasterdepot = true" is in the JSON form, "locked =
  // False" in the text form. [workbench] is written although it holds no options.
  EXPECT_EQ(tree.read("depots/config.test.local.ini"),
            "[depotserver]\n"
            "description = \n"
            "inventorynumber = \n"
            "ismasterdepot = true\n"
            "notes = \n"
            "\n"
            "[depotshare]\n"
            "remoteurl = smb://config/zuvo_depot\n"
            "\n"
            "[firefox-state]\n"
            "locked = False\n"
            "packageversion = 2\n"
            "producttype = LocalbootProduct\n"
            "productversion = 1.0\n"
            "\n"
            "[repository]\n"
            "maxbandwidth = 0\n"
            "\n"
            "[workbench]\n"
            "\n");
  // Lists and booleans are JSON in this file, while the description is escaped text, so a reader
  // has to know the form from the option.
  EXPECT_EQ(tree.read("config.ini"),
            "[clientconfig.depot.id]\n"
            "defaultvalues = [\"a;b\"]\n"
            "description = Depot\\; of the client\n"
            "editable = false\n"
            "multivalue = false\n"
            "possiblevalues = [\"a;b\",\"c#d\"]\n"
            "type = UnicodeConfig\n"
            "\n"
            "[flag]\n"
            "defaultvalues = [true]\n"
            "editable = false\n"
            "multivalue = false\n"
            "possiblevalues = [false,true]\n"
            "type = BoolConfig\n"
            "\n");
  EXPECT_EQ(tree.read("clientgroups.ini"),
            "[office]\n"
            "description = Office\\; all\n"
            "golden.test.local = 1\n"
            "notes = \n"
            "\n");
  // One "id:key" pair for each line, in the order of the inserts: the client comes before the
  // server, although sorting would put "config" first.
  EXPECT_EQ(test::readFile(tree.hostKeys()),
            "golden.test.local:0123456789abcdef0123456789abcdef\n"
            "config.test.local:fedcba9876543210fedcba9876543210\n");
  // Product files use "name: value" lines in a fixed order instead of sorted options, and names
  // such as setupScript keep their capitals. Booleans are written as True or False, while the
  // lists of a property are JSON.
  EXPECT_EQ(tree.read("products/firefox_1.0-2.localboot"),
            "[Package]\n"
            "version: 2\n"
            "depends: \n"
            "\n"
            "[Product]\n"
            "type: localboot\n"
            "id: firefox\n"
            "name: Firefox\n"
            "description: \n"
            "advice: \n"
            "version: 1.0\n"
            "priority: 10\n"
            "licenseRequired: False\n"
            "productClasses: \n"
            "setupScript: setup.zuvoscript\n"
            "uninstallScript: \n"
            "updateScript: \n"
            "alwaysScript: \n"
            "onceScript: \n"
            "customScript: \n"
            "userLoginScript: \n"
            "\n"
            "[ProductProperty]\n"
            "type: unicode\n"
            "name: lang\n"
            "multivalue: False\n"
            "editable: False\n"
            "values: [\"de\",\"en\"]\n"
            "default: [\"de\"]\n"
            "\n");
  // The section gets a numbered name, not one built from the software, and the identifying
  // attributes are ordinary options inside it. That is why the client id appears here too,
  // although it is already in the file name.
  EXPECT_EQ(tree.read("audit/golden.test.local.sw"),
            "[software_0]\n"
            "architecture = x64\n"
            "binaryname = \n"
            "clientid = golden.test.local\n"
            "firstseen = 2024-01-01 00:00:00\n"
            "language = \n"
            "lastseen = 2024-01-02 00:00:00\n"
            "lastused = 0000-00-00 00:00:00\n"
            "licensekey = K\\#1\n"
            "name = Zip\\; tool\n"
            "state = 1\n"
            "subversion = \n"
            "type = AuditSoftwareOnClient\n"
            "uninstallstring = \n"
            "usagefrequency = -1\n"
            "version = 1.0\n"
            "\n");
}

}  // namespace
}  // namespace zuvo::legacy::backend::testing
