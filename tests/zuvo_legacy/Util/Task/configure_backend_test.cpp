// Backend configuration files: reading the settings, rewriting the `config`
// setting, and the host description.
#include "zuvo_legacy/Util/Task/configure_backend.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/Python/interpreter.hpp"
#include "zuvocommon/config/script_literals.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/network.hpp"

namespace zuvo::legacy {
namespace {

using backend::testing::LogCapture;
namespace logging = common::logging;

class ConfigureBackend : public ::testing::Test {
 protected:
  // Always writes the same "mysql.conf", so a second call within a test replaces the first file,
  // and earlier returned paths then lead to the new text.
  std::string file(const std::string& text) {
    test::writeFile(dir / "mysql.conf", text);
    return dir / "mysql.conf";
  }
  test::TempDir dir;
};

// The file holds near misses on purpose: "configx" begins like the setting but must be left alone,
// while the indented "  config" is the setting and must be found.
TEST_F(ConfigureBackend, UpdateKeepsWhatStandsBeforeTheSettingAndReadsBack) {
  const std::string path = file(
      "# -*- coding: utf-8 -*-\r\n"
      "module = 'MySQL'\n"
      "configx = 1\n"
      "  config = {\n"
      "    'address': 'localhost',\n"
      "    'password': 'old'\n"
      "}\n"
      "# trailing line\n");
  std::vector<std::string> heard;
  // The values cover each kind of literal: the text "true" beside the boolean, none, a number, a
  // mixed list, and text with quotes and non-ASCII letters.
  updateConfigFile(path,
                   Map{{"address", "db.example.org"}, {"flag", true}, {"off", false}, {"word", "true"},
                       {"none", Value()}, {"port", 3306}, {"list", List{"a", 1}}, {"name", "Grüße \"x\""}},
                   [&](const std::string& m) { heard.push_back(m); });
  // The function is told twice, before and after the rewrite, and both messages name the file.
  EXPECT_EQ(heard, (std::vector<std::string>{"Updating backend config '" + path + "'",
                                             "Backend config '" + path + "' updated"}));
  // Lines before the setting keep their bytes, including the "\r\n" of the first one. Everything
  // from the setting to the end of the file is replaced, so the trailing comment line is gone and
  // the old indentation too.
  EXPECT_EQ(test::readFile(path),
            "# -*- coding: utf-8 -*-\r\n"
            "module = 'MySQL'\n"
            "configx = 1\n"
            "config = {\n"
            "    \"address\": \"db.example.org\",\n"
            "    \"flag\": True,\n"
            "    \"off\": False,\n"
            "    \"word\": \"true\",\n"
            "    \"none\": None,\n"
            "    \"port\": 3306,\n"
            "    \"list\": [\n"
            "        \"a\",\n"
            "        1\n"
            "    ],\n"
            "    \"name\": \"Grüße \\\"x\\\"\"\n"
            "}\n");
  // Read back by the script-syntax reader ("configx" is no backend setting).
  const Value backValue = common::config::parseScriptAssignments(test::readFile(path)).get("config", Value());
  // `asMap` below needs a map, so the test has to stop here otherwise.
  ASSERT_TRUE(backValue.isMap());
  const Map& back = backValue.asMap();
  EXPECT_EQ(back.get("flag", Value()), Value(true));
  EXPECT_EQ(back.get("off", Value()), Value(false));
  EXPECT_EQ(back.get("word", Value()), Value("true"));
  // The default of 1 tells a stored none from a missing key: a missing key would give 1 and fail
  // the check.
  EXPECT_TRUE(back.get("none", Value(1)).isNone());
  EXPECT_EQ(back.get("name", Value()), Value("Grüße \"x\""));
  EXPECT_EQ(back.get("list", Value()), Value(List{"a", 1}));
}

TEST_F(ConfigureBackend, AFileWithoutSettingKeepsAllLinesAndGetsItAppended) {
  // The last line has no line end. The update must add one, or the setting would be glued to the
  // comment and read as part of it.
  const std::string path = file("module = 'File'\n# no line end at the end");
  updateConfigFile(path, Map{{"baseDir", "/var/lib/zuvo/config"}});
  EXPECT_EQ(test::readFile(path),
            "module = 'File'\n# no line end at the end\nconfig = {\n    \"baseDir\": \"/var/lib/zuvo/config\"\n}\n");
  // A file without the setting gives an empty map, not an error. This call overwrites the file
  // checked above, so it has to come last.
  EXPECT_EQ(Value(getBackendConfiguration(file("module = 'File'\n"))), Value(Map()));
}

TEST_F(ConfigureBackend, MissingAndInvalidFiles) {
  const std::string missing = dir / "none.conf";
  EXPECT_THROW(getBackendConfiguration(missing), FileNotFoundError);
  EXPECT_THROW(updateConfigFile(missing, Map{}), FileNotFoundError);
  // A failed update must not leave a new file behind.
  EXPECT_FALSE(std::filesystem::exists(missing));
  try {
    // A function call is not a literal, so reading the setting fails with a ValueError, whose text
    // has to name the file.
    getBackendConfiguration(file("config = {'a': os.system('x')}\n"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(e.text().find("mysql.conf"), std::string::npos) << e.text();
  }
}

TEST_F(ConfigureBackend, UpdateKeepsOwnerGroupAndModeAndLeavesNoTemporaryFile) {
  ZUVO_REQUIRE_ROOT("needs root to give the file to nobody");
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string path = file("module = 'MySQL'\nconfig = {}\n");
  // Owner, group and mode are set to values that a file newly created by root would not normally
  // have, so a rewrite that forgets to carry them over shows up.
  ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  updateConfigFile(path, Map{{"password", "new secret"}});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);
  // The mask removes the file type bits and keeps the permissions with the setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // A temporary file left by the rewrite would be a second name in this list.
  EXPECT_EQ(names, std::vector<std::string>{"mysql.conf"});
}

TEST_F(ConfigureBackend, ThePasswordNeverShowsInTheLogWhateverItsLength) {
  LogCapture log("zuvo.general", logging::DEBUG);
  const Map config = getBackendConfiguration(file("module = 'MySQL'\nconfig = {'username': 'zuvo', 'password': 'pw'}\n"));
  // The caller still gets the real password; just the log text differs.
  EXPECT_EQ(config.get("password", Value()), Value("pw"));
  // "/" binds tighter than "+", so the path is joined before the quotes are added around it.
  EXPECT_TRUE(log.contains(logging::INFO, "Loading backend config '" + dir / "mysql.conf" + "'"));
  EXPECT_TRUE(log.contains(logging::DEBUG, "Current backend config: ")) << log.joined();
  EXPECT_FALSE(log.any("'pw'")) << log.joined();
  // Shows that the configuration really was printed, so the missing password above is not just the
  // result of an empty log.
  EXPECT_TRUE(log.any("'zuvo'"));
}

TEST_F(ConfigureBackend, ScriptsReachTheOperationsAsLibraryFunctions) {
  const std::string path = file("module = 'File'\nconfig = {}\n");
  // Runs the same operations from Python, where True and None must survive the way into the file
  // and back, and a bound method such as `heard.append` serves as the notification function.
  python::execute(
      "from ZUVO.Util.Task.ConfigureBackend import updateConfigFile, getBackendConfiguration, _getSysConfig\n"
      "heard = []\n"
      "updateConfigFile(" + fmt::format("'{}'", path) + ", {'flag': True, 'none': None}, heard.append)\n"
      "assert heard[-1].endswith(\"updated\"), heard\n"
      "assert getBackendConfiguration(" + fmt::format("'{}'", path) + ") == {'flag': True, 'none': None}\n"
      "assert callable(_getSysConfig)\n");
  // A failing notification function stops the update with its error.
  EXPECT_THROW(python::execute("import ZUVO.Util.Task.ConfigureBackend as C\n"
                               "def fail(message):\n    raise ValueError('refused')\n"
                               "C.updateConfigFile(" + fmt::format("'{}'", path) + ", {}, fail)\n"),
               ValueError);
  // The refused update carried an empty map, yet the earlier content still stands: the first
  // notification comes before the file is written, so its error prevents the change.
  EXPECT_EQ(test::readFile(path), "module = 'File'\nconfig = {\n    \"flag\": True,\n    \"none\": None\n}\n");
}

// Fixes the host's own name and lets both lookups fail, so the result does not depend on the
// network of the machine running the test.
struct FixedResolver : common::HostResolver {
  std::string ownFqdn() override { return "server.example.org"; }
  HostEntry reverseLookup(const std::string&) override { throw OSError("no reverse lookup"); }
  HostEntry lookupName(const std::string&) override { throw OSError("unknown host"); }
};

TEST(SysConfig, AlignedLinesAndAnEmptyNetmaskWhenNoAddressIsFound) {
  // The resolver is set for the whole process, as is the host id, so both are undone straight
  // after the call and before the checks.
  common::setHostResolverForTests(std::make_shared<FixedResolver>());
  ::setenv("ZUVO_HOST_ID", "server.example.org", 1);
  LogCapture log("zuvo.general", logging::NOTICE);
  const Map config = _getSysConfig();
  ::unsetenv("ZUVO_HOST_ID");
  common::setHostResolverForTests(nullptr);
  EXPECT_EQ(config.get("fqdn", Value()), Value("server.example.org"));
  // The host name is the first label of the full name: "server.example.org" gives "server".
  EXPECT_EQ(config.get("hostname", Value()), Value("server"));
  // With 1 as the default, a missing key would fail here; the key has to be present with an empty
  // text.
  EXPECT_EQ(config.get("netmask", Value(1)), Value(""));
  EXPECT_EQ(config.get("ipAddress", Value(1)), Value(""));
  std::vector<std::string> lines;
  for (const auto& [level, message] : log.records()) lines.push_back(message);
  // Guards the iterator arithmetic below, since `lines.end() - 7` needs at least seven entries.
  ASSERT_GE(lines.size(), 7u);
  // Just the last seven messages are compared, so messages logged while the address lookup fails
  // may come before them. The labels are padded so that the colons line up.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 7, lines.end()),
            (std::vector<std::string>{"System information:", "   ip address   : ", "   netmask      : ",
                                      "   subnet       : ", "   broadcast    : ", "   fqdn         : server.example.org",
                                      "   hostname     : server"}));
  EXPECT_EQ(lines.front(), "Getting current system config");
}

}  // namespace
}  // namespace zuvo::legacy
