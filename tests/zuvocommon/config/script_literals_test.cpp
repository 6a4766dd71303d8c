/*
 * Checks the parser for configuration files written as Python-like assignments of literals.
 * Accepted text is compared after encoding the result as JSON, refused text must end in a
 * ValueError. parseBackendConfig yields a module name and an optional config map,
 * parseScriptAssignments yields a map of the assigned names, and read_backend_config_file starts
 * from a path and hands back the config map.
 */
#include "zuvocommon/config/script_literals.hpp"

#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::common::config {
namespace {

TEST(ScriptLiterals, AcceptsTheDocumentedForms) {
  const char* text = R"(# backend for the service
module = 'JSONRPC'   # trailing comment

config = {
    "address": "https://cfg.example.org:4447/rpc",
    'username': "depot.example.org",
    "password": 'it\'s \"quoted\" \\ \u00e9',
    "port": 4447, "ratio": 1.5, "exp": -2e3,
    "on": True, "off": False, "nothing": None,
    "list": [1, 'two', [3,],],
    "tuple": (1, 2),
    "one": (5),
    "empty": {},  # trailing comma and comment inside
}
)";
  BackendConfigFile f = parseBackendConfig(text);
  EXPECT_EQ(f.module, "JSONRPC");
  ASSERT_TRUE(f.config.has_value());
  // One JSON comparison covers values, kinds and key order: -2e3 stays a float and prints as
  // -2000.0, the tuple turns into a list, and (5) has no comma and so is plain 5.
  EXPECT_EQ(json_encode(Value(*f.config)),
            R"({"address":"https://cfg.example.org:4447/rpc","username":"depot.example.org",)"
            R"("password":"it's \"quoted\" \\ é","port":4447,"ratio":1.5,"exp":-2000.0,"on":true,"off":false,)"
            R"("nothing":null,"list":[1,"two",[3]],"tuple":[1,2],"one":5,"empty":{}})");
}

TEST(ScriptLiterals, LaterAssignmentReplacesEarlier) {
  BackendConfigFile f = parseBackendConfig("module = 'A'\nmodule = \"B\"\n");
  EXPECT_EQ(f.module, "B");
  // An absent config stays distinct from an empty map.
  EXPECT_FALSE(f.config.has_value());
  EXPECT_EQ(parseBackendConfig("").module, "");
}

TEST(ScriptLiterals, RefusesEverythingElse) {
  // Several entries are valid literals of the wrong kind, such as module = 5 and config = [1]. The
  // last one opens 1001 lists and must end in a ValueError, not in an exhausted stack.
  const std::string bad[] = {
      "config = dict(a=1)\n",
      "config = __import__('os').system('id')\n",
      "import os\n",
      "config = {'a': 1} + {}\n",
      "config = {'a': x}\n",
      "config = {1: 'a'}\n",
      "config = {'a': 1}; module = 'x'\n",
      "config = {'a': 1 if True else 2}\n",
      "module = 'a' 'b'\n",
      "module = '''x'''\n",
      "module = 'unterminated\n",
      "config = {'a': 1\n",
      "other = 1\n",
      "module = 5\n",
      "config = [1]\n",
      "module.x = 'a'\n",
      "module == 'a'\n",
      "config = {'a': 0777}\n",
      "config = {'a': 1_}\n",
      "config = {'a': [" + std::string(1000, '[') + "]}\n",
  };
  for (const auto& t : bad) EXPECT_THROW(parseBackendConfig(t), ValueError) << t;
}

TEST(ScriptLiterals, GlobalDeclarationsOnlyWhereAllowed) {
  const std::vector<std::string> allowed{"ZUVO_HARDWARE_CLASSES"};
  Map m = parseScriptAssignments("global ZUVO_HARDWARE_CLASSES  # declared\nZUVO_HARDWARE_CLASSES = [1]\n", allowed);
  EXPECT_EQ(Value(m), Value(Map{{"ZUVO_HARDWARE_CLASSES", Value::list({1})}}));
  EXPECT_THROW(parseScriptAssignments("global ZUVO_HARDWARE_CLASSES\n"), ValueError);
  EXPECT_THROW(parseScriptAssignments("global OTHER\n", allowed), ValueError);
  EXPECT_THROW(parseScriptAssignments("global ZUVO_HARDWARE_CLASSES x\n", allowed), ValueError);
  // Followed by an equals sign, global is an ordinary name and not a declaration.
  EXPECT_EQ(Value(parseScriptAssignments("global = 1\n", allowed)), Value(Map{{"global", 1}}));
}

TEST(ScriptLiterals, ErrorsNameTheLineButNotTheText) {
  // An unquoted password must not reach the error text.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"a = 1\n\nb = foo\n", "line 3: a name is not a literal value"},
      {"config = {'password': hunter2x}\n", "line 1: a name is not a literal value"},
      {"config = {'password': 0123secret}\n", "line 1: bad number"},
      {"config = {'password': 99999999999999999999}\n", "line 1: integer out of range"},
  };
  for (const auto& c : cases) {
    try {
      parseScriptAssignments(c.text);
      ADD_FAILURE() << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

TEST(BackendConfigFileReader, MissingInvalidAndValidFiles) {
  test::TempDir dir;
  // A missing file means no configuration and is not an error.
  EXPECT_TRUE(read_backend_config_file(dir / "missing.conf").empty());
  test::writeFile(dir / "ok.conf", "module = 'MySQL'\nconfig = {'address': 'localhost'}\n");
  EXPECT_EQ(read_backend_config_file(dir / "ok.conf").at("address"), Value("localhost"));
  test::writeFile(dir / "noconfig.conf", "module = 'MySQL'\n");
  test::writeFile(dir / "bad.conf", "config = open('/etc/shadow').read()\n");
  for (const char* name : {"noconfig.conf", "bad.conf"}) {
    try {
      read_backend_config_file(dir / name);
      FAIL() << name;
    } catch (const ValueError& e) {
      // The path has to be in the message, as the caller may read several such files.
      EXPECT_NE(e.message().find(dir / name), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace zuvo::common::config
