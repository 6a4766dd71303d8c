#include "zuvocommon/config/toml_editor.hpp"

#include <gtest/gtest.h>

namespace zuvo::common::config {
namespace {

struct EditCase {
  const char* name;
  const char* before;
  const char* table;
  const char* key;
  const char* value;
  const char* after;
};

TEST(TomlEditor, ChangesOnlyTheKeyItSets) {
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
    e.setString(c.table, c.key, c.value);
    EXPECT_EQ(e.text(), c.after) << c.name;
  }
}

TEST(TomlEditor, EnsureTableIsIdempotent) {
  TomlEditor e("[host]\nid = \"x\"\n");
  e.ensureTable("host");
  EXPECT_EQ(e.text(), "[host]\nid = \"x\"\n");
}

}  // namespace
}  // namespace zuvo::common::config
