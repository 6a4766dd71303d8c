/*
 * Checks that a TOML text can be edited in place with nothing but the wanted key or table
 * changing. Two tests compare the edited text byte for byte. A third runs a set of edits over many
 * file shapes, flattens the parsed document before and after into paths and values, and compares
 * those maps. The editor may refuse an edit, and then the text has to stay as it was.
 */
#include "zuvocommon/config/toml_editor.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <map>
#include <optional>
#include <sstream>

namespace zuvo::common::config {
namespace {

// One call of setString(table, key, value) on the text before, which has to give exactly the text
// after.
struct EditCase {
  const char* name;
  const char* before;
  const char* table;
  const char* key;
  const char* value;
  const char* after;
};

TEST(TomlEditor, ChangesOnlyTheKeyItSets) {
  // A new key goes straight after the last key of its table, ahead of the blank line, so that a
  // comment such as "# next" stays with the table below it. In the append case the text lacks a
  // final line break, so one is added before the separating blank line.
  const EditCase cases[] = {
      {"replace keeps spacing and comment", "[host]\nid  =   \"\"   # the id\nkey = \"k\"\n", "host", "id", "a.b.c",
       "[host]\nid  =   \"a.b.c\"   # the id\nkey = \"k\"\n"},
      {"insert after last key of the table", "# head\n[host]\nkey = \"k\"\n\n# next\n[groups]\nadmingroup = \"x\"\n",
       "host", "id", "a.b.c", "# head\n[host]\nkey = \"k\"\nid = \"a.b.c\"\n\n# next\n[groups]\nadmingroup = \"x\"\n"},
      {"insert right after an empty table's header", "[host]\n[service]\nurl = \"u\"\n", "host", "id", "x",
       "[host]\nid = \"x\"\n[service]\nurl = \"u\"\n"},
      {"append a missing table", "[groups]\nadmingroup = \"x\"", "service", "url", "https://localhost:4447",
       "[groups]\nadmingroup = \"x\"\n\n[service]\nurl = \"https://localhost:4447\"\n"},
      {"same key in another table untouched", "[a]\nid = \"1\"\n[host]\n", "host", "id", "2",
       "[a]\nid = \"1\"\n[host]\nid = \"2\"\n"},
      {"escapes", "", "host", "key", "q\"\\\n", "[host]\nkey = \"q\\\"\\\\\\n\"\n"},
      {"unquoted old value replaced", "[host]\nid = 5 # c\n", "host", "id", "x", "[host]\nid = \"x\" # c\n"},
      {"quoted header name", "[\"host\"]\n", "host", "id", "x", "[\"host\"]\nid = \"x\"\n"},
  };
  for (const auto& c : cases) {
    TomlEditor e(c.before);
    EXPECT_TRUE(e.setString(c.table, c.key, c.value)) << c.name;
    EXPECT_EQ(e.text(), c.after) << c.name;
  }
}

// Every leaf value of a document by its path ("host.id", "a[0].b"), as text.
using Leaves = std::map<std::string, std::string>;

// Walks the tree depth first and extends the path on the way down: [host] with id = "a" gives
// host.id, and the second element of an array x gives x[1].
void collectLeaves(const toml::node& n, const std::string& path, Leaves& out) {
  if (const toml::table* t = n.as_table()) {
    // An empty table has no leaves, so it gets the marker "{}"; otherwise its loss or creation
    // would go unnoticed. The document itself has an empty path and gets no marker, so an empty
    // file gives an empty map.
    if (t->empty() && !path.empty()) out[path + "{}"] = "";
    for (const auto& [k, v] : *t)
      collectLeaves(v, path.empty() ? std::string(k.str()) : path + "." + std::string(k.str()), out);
  } else if (const toml::array* a = n.as_array()) {
    if (a->empty()) out[path + "[]"] = "";
    for (std::size_t i = 0; i < a->size(); ++i) collectLeaves(*a->get(i), path + "[" + std::to_string(i) + "]", out);
  } else {
    std::ostringstream text;
    // The node type stands before the value, so a change of kind shows up as well as a change of
    // content.
    n.visit([&](const auto& v) { text << static_cast<int>(n.type()) << ":" << v; });
    out[path] = text.str();
  }
}

// No value means that the text does not parse, which differs from the empty map of a valid empty
// file.
std::optional<Leaves> leavesOf(const std::string& text) {
  try {
    Leaves out;
    collectLeaves(toml::parse(text), "", out);
    return out;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Valid files, among them the shapes that line editing used to break.
const char* const kFiles[] = {
    "",
    "# only a comment",
    "[host]\nid = \"\"\nkey = \"\"\n",
    "host.key = \"k\"\n",
    "host.key = \"k\"\n\n[groups]\nadmingroup = \"a\"\n",
    "[host]\nkey = \"\"\"\nid = \"x\"\n[service]\nurl = \"y\"\n\"\"\"\n",
    "[host]\nkey = '''\nline\n'''\n[service]\n",
    "[[host]]\nid = \"a\"\n",
    "[host]\nid.sub = \"x\"\n",
    "[host]\nid = [\n  \"a\",\n  \"b\",\n]  # list\nkey = \"k\"\n",
    "[host]\nid = \"\"\"\nmulti\nline\"\"\"\n",
    "host = { key = \"k\" }\n",
    "host = {}\nservice = { url = \"u\" }\n",
    "[host.sub]\nx = 1\n",
    "[host.sub]\nx = 1\n[host]\nkey = \"k\"\n[host.other]\ny = 2\n",
    "\"host\" = { id = \"\" }\n",
    "[ \"host\" ]  # comment\n\"Grüße\" = \"ü\"   # é\nid = \"\"\n",
    "[host]\nid = \"\"\n# trailing comment without line break",
    "x = 1\n[service]\nurl = \"\"\n[[service.list]]\na = 1\n[[service.list]]\na = 2\n",
    "[a]\nhost.id = \"nested\"\n",
    "host = \"text\"\n",
    "[host]\nkey = \"k\"\n[service]\nurl = 'https://old'\n",
};

struct Edit {
  const char* table;
  const char* key;  // nullptr: ensureTable
  // Not read when key is null.
  const char* value;
};

// The key "new key" can't be written bare and its value needs escapes, so both kinds of quoting
// are run against each file shape.
const Edit kEdits[] = {
    {"host", "id", "client.example.org"},  {"host", "key", "0123456789abcdef"},
    {"host", "server-role", "depotserver"}, {"service", "url", "https://localhost:4447"},
    {"host", "new key", "x \"y\"\n"},      {"groups", "admingroup", "b"},
    {"host", nullptr, nullptr},             {"service", nullptr, nullptr},
};

// Every edit of every file gives a valid file in which the key set reads
// back with its new value and every other value is unchanged; an edit the
// editor refuses leaves the text as it was.
TEST(TomlEditor, EditsChangeNothingElse) {
  for (const char* file : kFiles) {
    auto before = leavesOf(file);
    ASSERT_TRUE(before) << file;
    for (const Edit& edit : kEdits) {
      // Each edit gets a fresh editor, so a failure points to one file and one edit and not to a
      // sequence.
      TomlEditor e(file);
      const bool ok = edit.key ? e.setString(edit.table, edit.key, edit.value) : e.ensureTable(edit.table);
      const std::string table = edit.table;
      const std::string what = std::string(file) + " | " + table + "." + (edit.key ? edit.key : "[]");
      // A refusal is accepted for any file here, as long as the text is untouched. Which shapes
      // must be refused or must work is fixed by the tests with listed cases.
      if (!ok) {
        EXPECT_EQ(e.text(), file) << what;
        continue;
      }
      auto after = leavesOf(e.text());
      ASSERT_TRUE(after) << what << "\n--- gave ---\n" << e.text();
      Leaves expected = *before;
      if (edit.key) {
        const std::string path = table + "." + edit.key;
        // The first key ends the table's emptiness: host = {} has the leaf host{} before the edit
        // and host.id after it.
        expected.erase(table + "{}");
        // An old array value has leaves such as host.id[0] and host.id[1], or host.id[] when
        // empty. They share the prefix "host.id[" and disappear when a string takes the array's
        // place.
        std::erase_if(expected, [&](const auto& leaf) { return leaf.first.rfind(path + "[", 0) == 0; });
        std::ostringstream text;
        // Built the same way as in collectLeaves, through a TOML value, so that quoting and
        // escapes match.
        text << static_cast<int>(toml::node_type::string) << ":" << toml::value<std::string>(edit.value);
        expected[path] = text.str();
      } else {
        bool present = false;
        // A table exists if a leaf lies below it or its empty marker is there. [host.sub] alone
        // counts as host, through host.sub.x, and then ensureTable must not alter the values.
        for (const auto& [path, v] : expected) present = present || path.rfind(table + ".", 0) == 0 || path == table + "{}";
        if (!present) expected[table + "{}"] = "";
      }
      EXPECT_EQ(*after, expected) << what << "\n--- gave ---\n" << e.text();
    }
  }
}

TEST(TomlEditor, PlacesKeysByTheDocument) {
  // The form already used in the document decides the place. Keys written as host.key are joined
  // by host.id, since TOML forbids a [host] header for a table that dotted keys have defined.
  // After [host.sub] alone that header is still allowed and is appended. In UTF-8 ü, ß and é take
  // two bytes, so a position counted in characters would cut the non-ASCII line in the wrong
  // place.
  const EditCase cases[] = {
      {"dotted keys get a dotted key", "host.key = \"k\"\n\n[groups]\n", "host", "id", "x",
       "host.key = \"k\"\nhost.id = \"x\"\n\n[groups]\n"},
      {"a line inside a multi-line string is not a key", "[host]\nkey = \"\"\"\nid = \"x\"\n\"\"\"\n[service]\n", "host",
       "id", "y", "[host]\nkey = \"\"\"\nid = \"x\"\n\"\"\"\nid = \"y\"\n[service]\n"},
      {"a multi-line value is replaced whole", "[host]\nid = [\n  \"a\",\n]  # c\n", "host", "id", "x",
       "[host]\nid = \"x\"  # c\n"},
      {"inline table", "host = { key = \"k\" }\n", "host", "id", "x", "host = { key = \"k\", id = \"x\" }\n"},
      {"empty inline table", "host = {}\n", "host", "id", "x", "host = { id = \"x\" }\n"},
      {"table defined by a sub-table header", "[host.sub]\nx = 1\n", "host", "id", "x",
       "[host.sub]\nx = 1\n\n[host]\nid = \"x\"\n"},
      {"own header after a sub-table", "[host.sub]\nx = 1\n[host]\nkey = \"k\"\n[host.other]\n", "host", "id", "x",
       "[host.sub]\nx = 1\n[host]\nkey = \"k\"\nid = \"x\"\n[host.other]\n"},
      {"non-ASCII before the value", "[host]\n\"Grüße\" = \"ü\" # é\nid = \"é\" # c\n", "host", "id", "x",
       "[host]\n\"Grüße\" = \"ü\" # é\nid = \"x\" # c\n"},
  };
  for (const auto& c : cases) {
    TomlEditor e(c.before);
    EXPECT_TRUE(e.setString(c.table, c.key, c.value)) << c.name;
    EXPECT_EQ(e.text(), c.after) << c.name;
  }
}

TEST(TomlEditor, RefusesWhatItCannotSetAlone) {
  // In turn: host is an array of tables, id is itself a table, host is a string, and the text does
  // not parse. Setting host.id would mean guessing an element or discarding other data.
  for (const char* file : {"[[host]]\nid = \"a\"\n", "[host]\nid.sub = \"x\"\n", "host = \"text\"\n", "not toml ="}) {
    TomlEditor e(file);
    EXPECT_FALSE(e.setString("host", "id", "x")) << file;
    EXPECT_EQ(e.text(), file);
  }
  TomlEditor arrays("[[host]]\n");
  EXPECT_FALSE(arrays.ensureTable("host"));
}

TEST(TomlEditor, EnsureTableIsIdempotent) {
  TomlEditor e("[host]\nid = \"x\"\n");
  // True says that the table is there, not that the text has changed.
  EXPECT_TRUE(e.ensureTable("host"));
  EXPECT_EQ(e.text(), "[host]\nid = \"x\"\n");
}

}  // namespace
}  // namespace zuvo::common::config
