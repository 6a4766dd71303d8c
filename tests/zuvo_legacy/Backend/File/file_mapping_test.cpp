// Values written into the store's INI files and read back by the store,
// and the file names built from ids.
#include <fmt/format.h>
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
  // The document starts empty and nothing is read from the path into it, so a test has to pass all
  // options it wants to see in the file.
  IniDocument doc;
  for (const auto& [section, option, value] : options) {
    // Several options may name the same section, as the three for "odd.values" do below; the
    // section is added at the first of them.
    if (!doc.hasSection(section)) doc.addSection(section);
    doc.set(section, option, value.str());
  }
  IniFile(path, 2000, false, true).generate(doc);
}

TEST(FileMapping, ValuesAreEncodedAsTheFilesHoldThem) {
  // json is the flag passed to encodeValue(). The stored form is a Value and not a string, because
  // a null value has to stay null instead of becoming a text.
  struct Row {
    Value value;
    bool json;
    Value stored;
  };
  // The flag changes the spelling of a boolean: "True" as text, "false" as JSON. In the text row
  // "%" is doubled, ";" and "#" get a backslash, and the line break becomes a backslash and an
  // "n".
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
    EXPECT_EQ(encodeValue(row.value, row.json, "notes"), row.stored);
  }
  // The way back: JSON restores the types, so true is a boolean again and not a text, while the
  // text form just undoes its escapes.
  EXPECT_EQ(decodeValue("[true,\"x\"]", true), Value::list({true, "x"}));
  EXPECT_EQ(decodeValue("a\\;b %% c\\#", false), Value("a;b % c#"));
}

TEST(FileMapping, TextsSurviveTheRoundTripThroughTheStore) {
  struct Row {
    std::string written, readBack;
  };
  // Backslashes decide the odd rows. "keep\;it" is stored with two backslashes before the ";", and
  // reading takes away the one that belongs to the ";". "%%" is stored as four percent signs and
  // comes back as two. Padding around a text is lost.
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
      // Six characters that look like an escape are six characters.
      {"C:\\u2028", "C:\\u2028"},
      {"p\\u2028q", "p\\u2028q"},
      {"C:\\temp\\u000dx", "C:\\temp\\u000dx"},
      {"%u0085%", "%u0085%"},
      {"end\\", "end\\"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.written);
    // A fresh tree for each row, so no row can read what an earlier one has written.
    StoreTree tree;
    tree.fill();
    writeIni(tree.path("clients/client1.test.local.ini"),
             {{"info", "notes", encodeValue(Value(row.written), false, "notes")}});
    // Reads through the store and not with decodeValue(), so the splitting into lines and options
    // by the INI reader is part of the round trip.
    const List read = tree.store()->_read("ZuvoClient", {"notes"}, {{"id", "client1.test.local"}});
    // ASSERT, because read[0] below needs an element.
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(common::asBaseObject(read[0])->get("notes"), Value(row.readBack));
  }
}

// Files written before: every stored text reads as it always read (a
// backslash is not escaped; only "\n", "\;", "\#" and "%%" are escapes), so
// six characters that look like a \u escape stay six characters.
TEST(FileMapping, TextsOfOlderFilesReadAsBefore) {
  struct Row {
    std::string stored, read;
  };
  // Escapes are found from left to right. In "%%%" the first two signs become one and the third
  // stays, which gives "%%". In "x\\n" the first backslash starts no escape and stays; the second
  // one forms a line break with the "n". Two backslashes before a "b" both stay.
  const std::vector<Row> rows = {
      {R"(p\u2028q)", "p\\u2028q"},
      {R"(C:\temp\u000dx)", "C:\\temp\\u000dx"},
      {R"(\u0085)", "\\u0085"},
      {R"(a\\b)", "a\\\\b"},
      {R"(end\)", "end\\"},
      {R"(x\\n)", "x\\\n"},
      {R"(%%u2028 %%% 50%%\; \#1\nnext)", "%u2028 %% 50%; #1\nnext"},
      {R"(keep\\;it)", "keep\\;it"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    StoreTree tree;
    tree.fill();
    const std::string path = tree.path("clients/client1.test.local.ini");
    // Written as raw text, past encodeValue() and the INI writer, since the current encoder would
    // not produce some of these forms.
    test::writeFile(path, "[info]\nnotes = " + row.stored + "\n");
    const List read = tree.store()->_read("ZuvoClient", {"notes"}, {{"id", "client1.test.local"}});
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(common::asBaseObject(read[0])->get("notes"), Value(row.read));
    // The same text given straight to the decoder must yield the same value, so the INI reader may
    // not change it on the way.
    EXPECT_EQ(decodeValue(row.stored, false), Value(row.read));
  }
}

// Every character at which the INI reader splits lines, alone and in
// company: in a JSON value it is stored so that the option stays on its line
// and reads back as written; the text escapes have no form for any but the
// line break, so a text holding another is refused, naming the attribute and
// the character.
TEST(FileMapping, EveryLineBoundaryOfTheReaderStaysOnTheOptionsLineOrIsRefused) {
  std::vector<std::string> boundaries;
  // The characters are found by asking splitlines() instead of being listed by hand. The UTF-8
  // form is put together from the code point: 0x85 becomes the bytes c2 85, and 0x2028 becomes e2
  // 80 a8.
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
    // The character stands between two letters because a line break at the end of a text starts no
    // further line: "a" with a break after it still counts as one line.
    if (common::pytext::splitlines("a" + character + "b").size() > 1) boundaries.push_back(character);
  }
  // Pins the result of the search. If splitlines() gains or loses a boundary, the test stops here,
  // because the expected messages below are worked out for just these characters.
  ASSERT_EQ(boundaries, (std::vector<std::string>{"\n", "\v", "\f", "\r", "\x1c", "\x1d", "\x1e", "\u0085", "\u2028",
                                                  "\u2029"}));
  // A pair that counts as one line break; the search above tries single characters and cannot find
  // it. Its refusal names the first of the two, U+000D.
  boundaries.push_back("\r\n");
  for (const std::string& boundary : boundaries) {
    SCOPED_TRACE(Value(boundary).repr());
    // The boundary alone, in the middle, and doubled next to the characters that have escapes of
    // their own.
    for (const std::string& text : {boundary, "a" + boundary + "b", boundary + boundary + "x;#%" + boundary}) {
      if (boundary == "\n") {
        const std::string stored = encodeValue(Value(text), false, "notes").str();
        EXPECT_FALSE(common::pytext::hasLineBreak(stored)) << stored;
        EXPECT_EQ(decodeValue(stored, false), Value(text));
      } else {
        // Works out the character named in the message from the first byte. In the list above 0xc2
        // starts just U+0085 and 0xe2 one of two characters; the rest are single bytes whose value
        // is the code point, so "\v" gives U+000B.
        const unsigned char first = static_cast<unsigned char>(boundary[0]);
        const std::string character = first == 0xc2 ? "U+0085"
                                      : first == 0xe2 ? (boundary == "\u2028" ? "U+2028" : "U+2029")
                                                      : fmt::format("U+{:04X}", first);
        try {
          encodeValue(Value(text), false, "description");
          ADD_FAILURE() << "encoded";
        } catch (const BackendBadValueError& e) {
          EXPECT_EQ(e.message(),
                    "Text of 'description' holds " + character + ", which the file store cannot keep");
        }
      }
      // The text is used as a list element, as a map key and as a map value, because keys need the
      // same escaping as values.
      const std::string json = encodeValue(Value::list({text, Value::map({{text, text}})}), true, "values").str();
      EXPECT_FALSE(common::pytext::hasLineBreak(json)) << json;
      EXPECT_EQ(decodeValue(json, true), Value::list({text, Value::map({{text, text}})}));
    }
  }
}

TEST(FileMapping, JsonValuesKeepSemicolonsAndIdsBecomeLowerCaseOptions) {
  StoreTree tree;
  tree.fill();
  writeIni(tree.path("config.ini"), {{"odd.values", "type", Value("UnicodeConfig")},
                                     {"odd.values", "possiblevalues", encodeValue(Value::list({"a;b", "c#d"}), true, "possibleValues")},
                                     {"odd.values", "defaultvalues", encodeValue(Value::list({"a;b"}), true, "defaultValues")}});
  // Looks at the raw file: inside JSON, ";" and "#" carry no backslash, and the INI layer must not
  // add one.
  EXPECT_NE(tree.read("config.ini").find(R"(possiblevalues = ["a;b","c#d"])"), std::string::npos);
  auto store = tree.store();
  const List configs = store->_read("Config", {}, {});
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(common::asBaseObject(configs[0])->get("possibleValues"), Value::list({"a;b", "c#d"}));

  // "Some.Config" and "Lang" are passed with capitals. The raw file is checked before the store
  // reads it, which shows that the names turn lower-case on writing; the idents read afterwards
  // are lower-case as a consequence.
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
  // "named" is the part of the message that tells which id was refused and what it was; the
  // wording around it is left open.
  struct Row {
    std::string type;
    Map ident;
    FileKind kind;
    std::string named;
  };
  // These ids become parts of file names. Joined unchecked, a product version of "../1" would give
  // "firefox_../1-2", a path with a further directory level, and a host id of ".." would climb out
  // of its directory. Versions are therefore held to the same rule as ids, for each kind of file.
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
      // Choosing the file is enough to trigger the refusal, so a bad id is reported before there
      // is a path to open.
      store->_getConfigFile(row.type, row.ident, row.kind);
      ADD_FAILURE() << "no error";
    } catch (const BackendBadValueError& e) {
      EXPECT_NE(e.message().find(row.named), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace zuvo::legacy::backend::testing
