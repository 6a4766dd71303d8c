/*
 * Checks how get_subprocess_environment() and popenEnvironment() derive a child's variables from a
 * given map. The outcome also depends on state outside that map: PackedScope sets _ZUVO_UNPACK_DIR
 * in the test's own process, and while it is set the library path is filtered or restored too.
 * Each packed test therefore creates its scope before the call.
 */
#include "zuvocommon/system/child_environment.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "zuvocommon/system/subprocess.hpp"

using zuvo::common::ChildEnvironment;
using zuvo::common::get_subprocess_environment;

namespace {

// Pretends, for the test's lifetime, that the program runs packed from `dir`.
class PackedScope {
 public:
  explicit PackedScope(const std::string& dir) { setenv("_ZUVO_UNPACK_DIR", dir.c_str(), 1); }
  ~PackedScope() { unsetenv("_ZUVO_UNPACK_DIR"); }
};

// Resolves the link to the running binary and goes up two levels, so /a/b/test gives /a.
std::string exeParent() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
}

}  // namespace

TEST(ChildEnvironment, NotPackedOnlyDropsOpenSslModules) {
  ChildEnvironment given{{"LD_LIBRARY_PATH", "/x:/y"}, {"OPENSSL_MODULES", "/m"}, {"A", "1"}};
  auto env = get_subprocess_environment(given);
  EXPECT_EQ(env, (ChildEnvironment{{"LD_LIBRARY_PATH", "/x:/y"}, {"A", "1"}}));
  EXPECT_EQ(given.size(), 3u);  // the given map is never changed
}

// In the first row the unpack directory, the zuvoconfd directory and the blank entry go, and the
// system directory stays. The last row shows that directory names are compared whole: zuvo-agent
// goes while zuvo-agent2 stays.
TEST(ChildEnvironment, PackedLibraryPathKeepsOnlySystemDirectories) {
  PackedScope packed("/tmp/_unpack1");
  struct Case {
    std::string libraryPath;
    std::optional<std::string> expected;
  } cases[] = {
      {"/tmp/_unpack1:/usr/lib/zuvoconfd/lib: :/usr/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"},
      {"/tmp/_unpack1", std::nullopt},
      {exeParent() + ":/lib", "/lib"},
      {"/usr/lib/zuvo-agent:/usr/lib/zuvo-agent2", "/usr/lib/zuvo-agent2"},
  };
  for (const auto& c : cases) {
    ChildEnvironment given{{"_ZUVO_UNPACK_DIR", "/tmp/_unpack1"}, {"LD_LIBRARY_PATH", c.libraryPath},
                           {"_ZUVO_ARCHIVE", "a"}, {"KEEP", "k"}};
    auto env = get_subprocess_environment(given);
    auto it = env.find("LD_LIBRARY_PATH");
    // A missing variable becomes nullopt, so the rows that expect nullopt demand that it is gone,
    // not left empty.
    EXPECT_EQ(it == env.end() ? std::nullopt : std::optional(it->second), c.expected) << c.libraryPath;
    EXPECT_FALSE(env.contains("_ZUVO_UNPACK_DIR"));
    EXPECT_FALSE(env.contains("_ZUVO_ARCHIVE"));
    EXPECT_EQ(env["KEEP"], "k");
  }
}

TEST(ChildEnvironment, PackedPrefersTheLaunchersSavedLibraryPath) {
  PackedScope packed("/tmp/_unpack2");
  auto env = get_subprocess_environment(ChildEnvironment{
      {"LD_LIBRARY_PATH", "/tmp/_unpack2:/opt/x"}, {"LD_LIBRARY_PATH_ORIG", "/opt/orig"}});
  // The saved value wins over filtering the current one, so /opt/x does not show up.
  EXPECT_EQ(env["LD_LIBRARY_PATH"], "/opt/orig");
  EXPECT_EQ(env["LD_LIBRARY_PATH_ORIG"], "/opt/orig");
}

TEST(ChildEnvironment, PopenEnvironmentCleansPathAndReservedNames) {
  auto env = zuvo::common::popenEnvironment(
      {{"PATH", "/usr/bin::/bin:/usr/bin"}, {"_zuvo_popen_session_id", "1"}, {"OPENSSL_MODULES", "/m"}});
  EXPECT_EQ(env, (ChildEnvironment{{"PATH", "/usr/bin:/bin"}}));
}
