// Values written into the store's INI files and read back by the store,
// and the file names built from ids.
#include <gtest/gtest.h>

#include "store_tree.hpp"
#include "zuvo_legacy/Backend/File/file_mapping.hpp"
#include "zuvo_legacy/Util/File/ini_file.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/pytext.hpp"

namespace zuvo::legacy::backend::testing {
namespace {

using file::decodeValue;
using file::encodeValue;
using file::FileKind;

// Writes the options through the INI layer, as the store writes them.
void writeIni(const std::string& path, const std::vector<std::tuple<std::string, std::string, Value>>& options) {
  IniDocument doc;
  for (const auto& [section, option, value] : options) {
    if (!doc.hasSection(section)) doc.addSection(section);
    doc.set(section, option, value.str());
  }
  IniFile(path, 2000, false, true).generate(doc);
}

TEST(FileMapping, ValuesAreEncodedAsTheFilesHoldThem) {
  struct Row {
    Value value;
    bool json;
    Value stored;
  };
  const std::vector<Row> rows = {
      {Value(true), false, Value("True")},
      {Value(false), true, Value("false")},
      {Value(42), false, Value("42")},
      {Value::list({"a;b", "c d"}), true, Value(R"(["a;b","c d"])")},
      {Value(List{}), true, Value("[]")},
      {Value(Map{{"k", true}}), true, Value(R"({"k":true})")},
      {Value(DateTime{2024, 5, 6, 7, 8, 9, 0}), false, Value("2024-05-06 07:08:09")},
      {Value("50%; #1\nnext"), false, Value("50%%\\; \\#1\\nnext")},
      {Value(), false, Value()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value.repr());
    EXPECT_EQ(encodeValue(row.value, row.json), row.stored);
  }
  EXPECT_EQ(decodeValue("[true,\"x\"]", true), Value::list({true, "x"}));
  EXPECT_EQ(decodeValue("a\\;b %% c\\#", false), Value("a;b % c#"));
}

TEST(FileMapping, TextsSurviveTheRoundTripThroughTheStore) {
  struct Row {
    std::string written, readBack;
  };
  const std::vector<Row> rows = {
      {"semi;colon", "semi;colon"},
      {"hash#tag", "hash#tag"},
      {"100% sure", "100% sure"},
      {"two\nlines", "two\nlines"},
      {"%%", "%%"},
      // A backslash is not escaped: backslash-n reads back as a line break;
      // a backslash before ";" or "#" stays, as the ";" or "#" is escaped.
      {"back\\nslash", "back\nslash"},
      {"keep\\;it", "keep\\;it"},
      {"keep\\#it", "keep\\#it"},
      {"  padded  ", "padded"},
      {"Grüße", "Grüße"},
      // Every other line boundary of the reader is escaped, also at an end.
      {"carriage\rreturn", "carriage\rreturn"},
      {"windows\r\nline", "windows\r\nline"},
      {"\r\x0b\x0c\x1c\x1d\x1e", "\r\x0b\x0c\x1c\x1d\x1e"},
      {"pasted\u2028paragraph\u2029end\u0085", "pasted\u2028paragraph\u2029end\u0085"},
      // The escape is read wherever it stands, as backslash-n is.
      {"C:\\u2028", "C:\u2028"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.written);
    StoreTree tree;
    tree.fill();
    writeIni(tree.path("clients/client1.test.local.ini"), {{"info", "notes", encodeValue(Value(row.written), false)}});
    const List read = tree.store()->_read("ZuvoClient", {"notes"}, {{"id", "client1.test.local"}});
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(common::asBaseObject(read[0])->get("notes"), Value(row.readBack));
  }
}

// Every character at which the INI reader splits lines, alone and in
// company, is stored so that the option stays on its line and reads back as
// written: as text and inside a JSON string.
TEST(FileMapping, EveryLineBoundaryOfTheReaderStaysOnTheOptionsLine) {
  std::vector<std::string> boundaries;
  for (char32_t cp = 1; cp < 0x3000; ++cp) {
    std::string character;
    if (cp < 0x80) {
      character = std::string(1, static_cast<char>(cp));
    } else if (cp < 0x800) {
      character = {static_cast<char>(0xc0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3f))};
    } else {
      character = {static_cast<char>(0xe0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
                   static_cast<char>(0x80 | (cp & 0x3f))};
    }
    if (common::pytext::splitlines("a" + character + "b").size() > 1) boundaries.push_back(character);
  }
  ASSERT_EQ(boundaries, (std::vector<std::string>{"\n", "\v", "\f", "\r", "\x1c", "\x1d", "\x1e", "\u0085", "\u2028",
                                                  "\u2029"}));
  boundaries.push_back("\r\n");
  for (const std::string& boundary : boundaries) {
    SCOPED_TRACE(Value(boundary).repr());
    for (const std::string& text : {boundary, "a" + boundary + "b", boundary + boundary + "x;#%" + boundary}) {
      const std::string stored = encodeValue(Value(text), false).str();
      EXPECT_FALSE(common::pytext::hasLineBreak(stored)) << stored;
      EXPECT_EQ(decodeValue(stored, false), Value(text));
      const std::string json = encodeValue(Value::list({text, Value::map({{text, text}})}), true).str();
      EXPECT_FALSE(common::pytext::hasLineBreak(json)) << json;
      EXPECT_EQ(decodeValue(json, true), Value::list({text, Value::map({{text, text}})}));
    }
  }
}

TEST(FileMapping, JsonValuesKeepSemicolonsAndIdsBecomeLowerCaseOptions) {
  StoreTree tree;
  tree.fill();
  writeIni(tree.path("config.ini"), {{"odd.values", "type", Value("UnicodeConfig")},
                                     {"odd.values", "possiblevalues", encodeValue(Value::list({"a;b", "c#d"}), true)},
                                     {"odd.values", "defaultvalues", encodeValue(Value::list({"a;b"}), true)}});
  EXPECT_NE(tree.read("config.ini").find(R"(possiblevalues = ["a;b","c#d"])"), std::string::npos);
  auto store = tree.store();
  const List configs = store->_read("Config", {}, {});
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(common::asBaseObject(configs[0])->get("possibleValues"), Value::list({"a;b", "c#d"}));

  writeIni(tree.path("clients/client1.test.local.ini"),
           {{"generalconfig", "Some.Config", Value(R"(["x"])")}, {"firefox-install", "Lang", Value(R"(["de"])")}});
  const std::string stored = tree.read("clients/client1.test.local.ini");
  EXPECT_NE(stored.find("some.config = [\"x\"]"), std::string::npos) << stored;
  EXPECT_NE(stored.find("lang = [\"de\"]"), std::string::npos) << stored;
  EXPECT_EQ(describeAll(store->_read("ConfigState", {}, {{"objectId", "client1.test.local"}})),
            std::vector<std::string>{"ConfigState:some.config;client1.test.local"});
  EXPECT_EQ(describeAll(store->_read("ProductPropertyState", {}, {{"objectId", "client1.test.local"}})),
            std::vector<std::string>{"ProductPropertyState:firefox;lang;client1.test.local"});
}

TEST(FileMapping, IdsThatAreNoSinglePathComponentAreRefused) {
  StoreTree tree;
  tree.fill();
  auto store = tree.store();
  struct Row {
    std::string type;
    Map ident;
    FileKind kind;
    std::string named;
  };
  const std::vector<Row> rows = {
      {"ZuvoClient", {{"id", ".."}}, FileKind::ini, "client id '..'"},
      {"ZuvoDepotserver", {{"id", "a/b"}}, FileKind::ini, "depot id 'a/b'"},
      {"ConfigState", {{"configId", "x"}, {"objectId", ""}}, FileKind::ini, "depot id ''"},
      {"ProductOnClient", {{"productId", "x"}, {"productType", "LocalbootProduct"}, {"clientId", "."}}, FileKind::ini,
       "client id '.'"},
      {"LocalbootProduct", {{"id", "firefox"}, {"productVersion", "../1"}, {"packageVersion", "2"}}, FileKind::pro,
       "product version '../1'"},
      {"ProductProperty", {{"productId", "/etc"}, {"productVersion", "1"}, {"packageVersion", "2"}}, FileKind::pro,
       "product id '/etc'"},
      {"AuditSoftwareOnClient", {{"clientId", "../../etc/passwd"}}, FileKind::sw, "client id '../../etc/passwd'"},
      {"AuditHardwareOnHost", {{"hostId", ".."}}, FileKind::hw, "host id '..'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.named);
    try {
      store->_getConfigFile(row.type, row.ident, row.kind);
      ADD_FAILURE() << "no error";
    } catch (const BackendBadValueError& e) {
      EXPECT_NE(e.message().find(row.named), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace zuvo::legacy::backend::testing
