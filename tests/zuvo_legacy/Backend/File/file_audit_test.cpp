// The file data store's inventory files: numbering, matching by values,
// the fast filter and the rewritten files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "store_ops.hpp"
#include "zuvo_legacy/Util/File/ini_file.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"

namespace zuvo::legacy::backend::testing {
namespace {

// Drives insert, update, get and remove on software and hardware entries, then checks the outcome
// both through the store and in the INI files under "audit/". Small builders make entries whose
// base values are fixed, so a test varies just the attribute it is about. Software is kept in
// "global.sw" or a client's own ".sw" file, and hardware in "global.hw" or a host's own ".hw"
// file. Some tests write a file by hand first, to start from section numbers or duplicates that
// plain inserts would not give.
constexpr const char* kHost = "client1.test.local";

// The fixed attributes are set after those in `more`, so `more` can add attributes but cannot
// override the sub-version, language or architecture.
Value software(const char* name, const char* version, Map more = {}) {
  more.set("name", name);
  more.set("version", version);
  more.set("subVersion", "");
  more.set("language", "");
  more.set("architecture", "x64");
  return objectOf("AuditSoftware", std::move(more));
}

// Builds on software() and replaces the type in a copy of its map. The version is fixed at "1.0",
// so entries from here differ by name, client and whatever `more` adds.
Value softwareOnClient(const char* name, const char* client, Map more = {}) {
  Map map = software(name, "1.0", std::move(more)).asMap();
  map.set("type", "AuditSoftwareOnClient");
  map.set("clientId", client);
  return Value(std::move(map));
}

// Name and slot are parameters because the hardware configuration of the fixture gives them
// different scopes. The host is fixed to kHost, so these entries land in that host's ".hw" file.
Value memory(const char* name, const char* slot, Map more = {}) {
  more.set("hardwareClass", "MEMORY");
  more.set("name", name);
  more.set("slot", slot);
  more.set("hostId", kHost);
  return objectOf("AuditHardwareOnHost", std::move(more));
}

// Adds a small hardware configuration to the store fixture, and readers that parse an inventory
// file themselves instead of asking the store, so that a test sees what was really written.
class FileAuditTest : public FileStoreTest {
 protected:
  void SetUp() override {
    FileStoreTest::SetUp();
    auto attribute = [](const char* name, const char* scope) {
      return Value::map({{"Zuvo", name}, {"Type", "varchar(50)"}, {"Scope", scope}});
    };
    // MEMORY gets one attribute of each scope: "name" with "g" is kept in both the device entry
    // and the host entry, while "slot" with "i" stays out of "global.hw".
    List config{Value::map({{"Class", Value::map({{"Zuvo", "MEMORY"}})},
                            {"Values", Value::list({attribute("name", "g"), attribute("slot", "i")})}})};
    // The configuration lives outside the fixture object, so it is cleared before it is set here
    // and again in TearDown; otherwise it would carry over between tests.
    common::resetHardwareConfigForTests();
    common::setHardwareConfig(common::OBJECT_CLASSES.at("AuditHardware"), config);
    common::setHardwareConfig(common::OBJECT_CLASSES.at("AuditHardwareOnHost"), config);
  }
  void TearDown() override { common::resetHardwareConfigForTests(); }

  std::vector<std::string> sections(const std::string& relative) {
    return IniFile(tree.path("audit/" + relative), 2000, true).parse().sections();
  }
  // Option names in the files are lower case, so callers pass "windowsdisplayname" for the
  // attribute windowsDisplayName.
  std::string option(const std::string& relative, const std::string& section, const std::string& name) {
    return IniFile(tree.path("audit/" + relative), 2000, true).parse().get(section, name);
  }
};

using Names = std::vector<std::string>;

TEST_F(FileAuditTest, SoftwareSectionsAreNumberedAboveTheHighest) {
  insert("auditSoftware", software("zip", "1"));
  EXPECT_EQ(sections("global.sw"), Names{"software_0"});
  insert("auditSoftware", software("tar", "2"));
  // Same name, version and other identifying values as the first entry: the display name takes no
  // part in the match, so software_0 is replaced and no software_2 appears.
  insert("auditSoftware", software("zip", "1", {{"windowsDisplayName", "Zip; the tool"}}));
  EXPECT_EQ(sections("global.sw"), (Names{"software_0", "software_1"}));
  // The semicolon is escaped in the file, and this reader returns the value with the backslash
  // still in it.
  EXPECT_EQ(option("global.sw", "software_0", "windowsdisplayname"), "Zip\\; the tool");
  EXPECT_EQ(option("global.sw", "software_0", "installsize"), "0");

  // With only software_7 present the next number is 8; the free numbers 0 to 6 are not filled.
  // Hardware numbering differs and takes the smallest free number.
  tree.write("audit/global.sw", "[software_7]\nname = old\nversion = 1\narchitecture = x64\n");
  insert("auditSoftware", software("new", "1"));
  EXPECT_EQ(sections("global.sw"), (Names{"software_7", "software_8"}));

  // A section name without a number makes the insert throw, since no next number can be derived
  // from it.
  tree.write("audit/global.sw", "[software]\nname = old\n");
  EXPECT_THROW(insert("auditSoftware", software("new", "1")), ValueError);
}

TEST_F(FileAuditTest, SoftwareReadsBackWithTheFastFilterAndTheDefaults) {
  insert("auditSoftware", software("zip", "1", {{"isOperatingSystem", true}, {"installSize", 42}}));
  insert("auditSoftware", software("tar", "2"));
  insert("auditSoftware", software("zap", "3"));
  const common::ObjectHandle zip = only(get("auditSoftware", {{"name", "zip"}}));
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->get("isOperatingSystem"), Value(false));  // stored but not read back
  EXPECT_EQ(zip->get("installSize"), Value(42));
  EXPECT_EQ(zip->get("architecture"), Value("x64"));
  // The fast filter and the matcher agree.
  EXPECT_EQ(describeAll(get("auditSoftware", {{"name", "zip"}})), describeAll(get("auditSoftware", {{"name", "zi*"}})));
  EXPECT_EQ(get("auditSoftware", {{"name", "z*"}}).size(), 2u);
  EXPECT_EQ(get("auditSoftware", {{"name", Value::list({"zip", "tar"})}}).size(), 2u);
  // Filter attributes must all match the same entry: zip exists with version 1, and version 2
  // belongs to tar.
  EXPECT_TRUE(get("auditSoftware", {{"name", "zip"}, {"version", "2"}}).empty());
}

TEST_F(FileAuditTest, SoftwareUpdateAndDelete) {
  // Nothing has been inserted yet, so there is no "global.sw" and the update fails on the file
  // itself. Once the file exists, a missing entry is reported as BackendMissingDataError instead.
  try {
    update("auditSoftware", software("zip", "1"));
    ADD_FAILURE() << "no error";
  } catch (const FileNotFoundError&) {
  }
  insert("auditSoftware", software("zip", "1"));
  update("auditSoftware", software("zip", "1", {{"windowsSoftwareId", "ZIP"}}));
  // The identifier was given as "ZIP" and is stored in lower case.
  EXPECT_EQ(option("global.sw", "software_0", "windowssoftwareid"), "zip");
  try {
    update("auditSoftware", software("tar", "1"));
    ADD_FAILURE() << "no error";
  } catch (const BackendMissingDataError& e) {
    // The text is checked in parts: the type in front, the ending, and the name of the entry in
    // between. The client variant below starts with a lower-case "a".
    EXPECT_TRUE(e.message().starts_with("AuditSoftware ")) << e.message();
    EXPECT_TRUE(e.message().ends_with(" not found")) << e.message();
    EXPECT_NE(e.message().find("tar"), std::string::npos) << e.message();
  }
  insert("auditSoftwareOnClient", softwareOnClient("zip", kHost));
  try {
    update("auditSoftwareOnClient", softwareOnClient("tar", kHost));
    ADD_FAILURE() << "no error";
  } catch (const BackendMissingDataError& e) {
    EXPECT_TRUE(e.message().starts_with("auditSoftwareOnClient ")) << e.message();
  }
  remove("auditSoftware", get("auditSoftware"));
  EXPECT_TRUE(sections("global.sw").empty());
  remove("auditSoftwareOnClient", get("auditSoftwareOnClient"));
  EXPECT_TRUE(sections(std::string(kHost) + ".sw").empty());
}

TEST_F(FileAuditTest, SoftwareOnClientsAndHardwareOfHostsStayApart) {
  insert("auditSoftwareOnClient", softwareOnClient("zip", kHost, {{"licenseKey", "K-1"}}));
  insert("auditSoftwareOnClient", softwareOnClient("zip", "client2.test.local"));
  insert("auditHardwareOnHost", memory("DIMM", "A1"));
  EXPECT_EQ(option(std::string(kHost) + ".sw", "software_0", "type"), "AuditSoftwareOnClient");
  EXPECT_EQ(option(std::string(kHost) + ".sw", "software_0", "clientid"), kHost);

  // The empty fields between the semicolons are the sub-version and the language. The client id
  // comes last and is what tells these two otherwise equal entries apart.
  EXPECT_EQ(describeAll(get("auditSoftwareOnClient")),
            (Names{"AuditSoftwareOnClient:zip;1.0;;;x64;client1.test.local",
                   "AuditSoftwareOnClient:zip;1.0;;;x64;client2.test.local"}));
  EXPECT_EQ(get("auditSoftwareOnClient", {{"clientId", "client2*"}}).size(), 1u);
  const common::ObjectHandle first = only(get("auditSoftwareOnClient", {{"clientId", kHost}}));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->get("licenseKey"), Value("K-1"));
  EXPECT_EQ(get("auditHardwareOnHost").size(), 1u);
  EXPECT_EQ(get("auditHardwareOnHost", {{"hostId", "client2.test.local"}}).size(), 0u);
}

// The INI reader strips white space at both ends of a value: an entry
// whose texts have blanks at an end is found again as it is stored, so
// inserting it again replaces it, and update and delete find it.
TEST_F(FileAuditTest, EntriesWithBlanksAtTextEndsAreFoundAsStored) {
  // The first round creates the entries and the later two must find them. If the given text were
  // compared unstripped with the stored text, each round would add another section.
  for (int round = 0; round < 3; ++round) {
    insert("auditSoftware", software(" pad ", "1.0\t"));
    insert("auditSoftwareOnClient", softwareOnClient(" pad ", kHost));
    insert("auditHardwareOnHost", memory(" DIMM ", "A1 "));
  }
  EXPECT_EQ(sections("global.sw"), Names{"software_0"});
  EXPECT_EQ(sections(std::string(kHost) + ".sw"), Names{"software_0"});
  EXPECT_EQ(sections("global.hw"), Names{"hardware_0"});
  EXPECT_EQ(sections(std::string(kHost) + ".hw"), Names{"hardware_0"});
  update("auditSoftware", software(" pad ", "1.0\t", {{"windowsDisplayName", "Pad"}}));
  EXPECT_EQ(option("global.sw", "software_0", "windowsdisplayname"), "Pad");
  update("auditHardwareOnHost", memory(" DIMM ", "A1 ", {{"state", 1}}));
  // An update of hardware that finds no match inserts, so the section count is what proves that
  // the stored entry was found.
  EXPECT_EQ(sections(std::string(kHost) + ".hw"), Names{"hardware_0"});
  // The removals pass the padded values as a caller would, not objects read back from the store,
  // so the match has to allow for the stripping.
  remove("auditSoftware", List{software(" pad ", "1.0\t")});
  remove("auditSoftwareOnClient", List{softwareOnClient(" pad ", kHost)});
  remove("auditHardwareOnHost", List{memory(" DIMM ", "A1 ")});
  EXPECT_TRUE(sections("global.sw").empty());
  EXPECT_TRUE(sections(std::string(kHost) + ".sw").empty());
  EXPECT_TRUE(sections(std::string(kHost) + ".hw").empty());
}

// A host's hardware entry the store cannot keep is refused before the
// device entry of "global.hw" is made: nothing is left behind.
TEST_F(FileAuditTest, RefusedHardwareOfAHostLeavesNothingBehind) {
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one. The bytes before it are the UTF-8 line separator.
  EXPECT_THROW(insert("auditHardwareOnHost", memory("a\xe2\x80\xa8" "b", "A1")), BackendBadValueError);
  EXPECT_THROW(insert("auditSoftwareOnClient", softwareOnClient("a\rb", kHost)), BackendBadValueError);
  EXPECT_TRUE(get("auditHardware").empty());
  EXPECT_TRUE(get("auditHardwareOnHost").empty());
  EXPECT_TRUE(get("auditSoftwareOnClient").empty());
}

TEST_F(FileAuditTest, HardwareMatchingNumberingAndTheDevice) {
  insert("auditHardwareOnHost", memory("DIMM", "A1", {{"lastseen", "2024-01-01 00:00:00"}}));
  // The device went to "global.hw" first, without the host's attributes.
  EXPECT_EQ(sections("global.hw"), Names{"hardware_0"});
  EXPECT_FALSE(IniFile(tree.path("audit/global.hw"), 2000, true).parse().hasOption("hardware_0", "slot"));
  EXPECT_EQ(option("global.hw", "hardware_0", "hardwareclass"), "MEMORY");

  // Only firstseen, lastseen and state differ: the same entry.
  insert("auditHardwareOnHost", memory("DIMM", "A1", {{"lastseen", "2024-02-02 00:00:00"}, {"state", 0}}));
  const std::string hostFile = std::string(kHost) + ".hw";
  EXPECT_EQ(sections(hostFile), Names{"hardware_0"});
  EXPECT_EQ(option(hostFile, "hardware_0", "lastseen"), "2024-02-02 00:00:00");
  // An update without a lastseen keeps the stored one.
  update("auditHardwareOnHost", memory("DIMM", "A1", {{"state", 1}}));
  EXPECT_EQ(option(hostFile, "hardware_0", "lastseen"), "2024-02-02 00:00:00");
  EXPECT_EQ(option(hostFile, "hardware_0", "state"), "1");
  // An update without an entry inserts.
  update("auditHardwareOnHost", memory("DIMM", "B1"));
  EXPECT_EQ(sections(hostFile), (Names{"hardware_0", "hardware_1"}));

  // The smallest free number.
  tree.write("audit/global.hw",
             "[hardware_0]\nhardwareclass = MEMORY\nname = a\n\n[hardware_2]\nhardwareclass = MEMORY\nname = b\n");
  insert("auditHardware", objectOf("AuditHardware", {{"hardwareClass", "MEMORY"}, {"name", "c"}}));
  EXPECT_EQ(sections("global.hw"), (Names{"hardware_0", "hardware_1", "hardware_2"}));

  const List hosts = get("auditHardwareOnHost", {{"slot", "A1"}});
  const common::ObjectHandle entry = only(hosts);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->get("hostId"), Value(kHost));
  EXPECT_EQ(entry->get("name"), Value("DIMM"));
  EXPECT_EQ(entry->get("lastseen"), Value("2024-02-02 00:00:00"));
  EXPECT_EQ(get("auditHardware", {{"name", "c"}}).size(), 1u);

  remove("auditHardwareOnHost", get("auditHardwareOnHost"));
  EXPECT_TRUE(sections(hostFile).empty());
}

// An earlier build wrote one entry several times (sections whose values
// are the same): the reads give every copy until a write of that entry,
// which leaves one entry holding what was written; a removal leaves none.
TEST_F(FileAuditTest, CopiesOfAnEntryAreHealedByItsNextWrite) {
  // One kind of entry with its file, the values first written, the same entry with one more
  // attribute, and the name of that attribute. The attribute must not take part in matching, or
  // the second write would make a new entry.
  struct Case {
    const char* prefix;
    std::string file;
    Value written;  // the entry, then the write
    Value changed;
    const char* attribute;
  };
  const std::string hostSw = std::string(kHost) + ".sw", hostHw = std::string(kHost) + ".hw";
  const Case cases[] = {
      {"auditSoftware", "global.sw", software("zip", "1"), software("zip", "1", {{"windowsSoftwareId", "z"}}),
       "windowsSoftwareId"},
      {"auditSoftwareOnClient", hostSw, softwareOnClient("zip", kHost),
       softwareOnClient("zip", kHost, {{"binaryName", "zip.exe"}}), "binaryName"},
      {"auditHardwareOnHost", hostHw, memory("DIMM", "A1"), memory("DIMM", "A1", {{"state", 1}}), "state"},
  };
  for (const Case& c : cases) {
    for (const char* write : {"insert", "update", "remove"}) {
      SCOPED_TRACE(fmt::format("{} {}", c.prefix, write));
      // Each combination starts without inventory files, so that sections left by the previous one
      // do not count.
      for (const std::string& name : {std::string("global.sw"), hostSw, std::string("global.hw"), hostHw})
        if (std::filesystem::exists(tree.path("audit/" + name))) std::filesystem::remove(tree.path("audit/" + name));
      insert(c.prefix, c.written);
      const std::string text = tree.read("audit/" + c.file);
      const std::string header = text.substr(0, text.find('\n') + 1);
      const std::string body = text.substr(header.size());
      // The second argument of substr is a length: in "[software_0]" the underscore is at index 9,
      // and nine characters from index 1 give "software_", underscore included. The copies then
      // become software_3 and software_7.
      const std::string kind = header.substr(1, header.find('_'));
      tree.write("audit/" + c.file, header + body + "[" + kind + "3]\n" + body + "[" + kind + "7]\n" + body);
      EXPECT_EQ(get(c.prefix).size(), 3u);

      // `write` is a plain character pointer; the string_view makes the comparison look at the
      // text and not at the address.
      if (std::string_view(write) == "remove") {
        // One value is passed, yet all three copies have to go.
        remove(c.prefix, List{c.written});
        EXPECT_TRUE(get(c.prefix).empty());
        continue;
      }
      if (std::string_view(write) == "insert") insert(c.prefix, c.changed);
      else update(c.prefix, c.changed);
      const List entries = get(c.prefix);
      ASSERT_EQ(entries.size(), 1u);
      // The surviving entry must hold the value just written, not one of the old copies. Both
      // sides are compared as text.
      EXPECT_EQ(common::asBaseObject(entries.front())->get(c.attribute).str(),
                c.changed.asMap().get(c.attribute, Value()).str());
    }
  }
}

// Section names sort as text, character by character, so hardware_10 comes before hardware_2.
// Eleven entries are the fewest that reach a two-digit number and show this.
TEST_F(FileAuditTest, FilesAreRewrittenInPlainNameOrder) {
  for (int i = 0; i < 11; ++i)
    insert("auditHardware", objectOf("AuditHardware", {{"hardwareClass", "MEMORY"}, {"name", "m" + std::to_string(i)}}));
  const Names names = sections("global.hw");
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names[1], "hardware_1");
  EXPECT_EQ(names[2], "hardware_10");
  EXPECT_EQ(names[3], "hardware_2");
}

}  // namespace
}  // namespace zuvo::legacy::backend::testing
