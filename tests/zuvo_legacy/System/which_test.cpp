/*
 * Checks how which turns a program name into a path: the first executable match in PATH order
 * wins, a found path is remembered, and a failed search is not. Each test puts its programs into a
 * temporary directory and points PATH there through PathScope, which also empties the cache on
 * both ends so that no result passes between tests.
 */
#include "zuvo_legacy/System/which.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "zuvo_legacy/System/command_not_found_exception.hpp"

using zuvo::legacy::which;
namespace fs = std::filesystem;

namespace {

// PATH set to the given directories for the test's lifetime; empty cache.
class PathScope {
 public:
  explicit PathScope(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
    zuvo::legacy::clearWhichCacheForTests();
  }
  ~PathScope() {
    setenv("PATH", old_.c_str(), 1);
    zuvo::legacy::clearWhichCacheForTests();
  }

 private:
  std::string old_;
};

void writeProgram(const std::string& path) {
  zuvo::test::writeFile(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

TEST(Which, FindsTheFirstMatchInPathOrder) {
  zuvo::test::TempDir dir;
  writeProgram(dir / "a/tool");
  writeProgram(dir / "b/tool");
  // Earlier in PATH than b/plain, but without execute permission, so the search has to go on to b.
  zuvo::test::writeFile(dir / "a/plain", "not executable");
  writeProgram(dir / "b/plain");
  PathScope path(dir / "a" + ":" + dir / "b");
  EXPECT_EQ(which("tool"), dir / "a/tool");
  EXPECT_EQ(which("plain"), dir / "b/plain");
  EXPECT_EQ(which(dir / "b/tool"), dir / "b/tool");
}

TEST(Which, FailureIsNotRememberedButSuccessIs) {
  zuvo::test::TempDir dir;
  PathScope path(dir.path());
  try {
    which("zuvo-later");
    FAIL() << "no exception";
  } catch (const zuvo::legacy::CommandNotFoundException& e) {
    EXPECT_EQ(e.message(), "Command 'zuvo-later' not found in PATH");
    EXPECT_EQ(e.kindName(), "CommandNotFoundException");
  }
  writeProgram(dir / "zuvo-later");
  EXPECT_EQ(which("zuvo-later"), dir / "zuvo-later");
  fs::remove(dir / "zuvo-later");
  EXPECT_EQ(which("zuvo-later"), dir / "zuvo-later");  // remembered
}

TEST(Which, RemembersOnlyTheHundredLatestNames) {
  zuvo::test::TempDir dir;
  PathScope path(dir.path());
  // 101 names, p0 to p100, are one more than the cache holds, so looking up p100 drops p0, the
  // oldest.
  for (int i = 0; i <= 100; ++i) writeProgram(dir / ("p" + std::to_string(i)));
  for (int i = 0; i <= 100; ++i) which("p" + std::to_string(i));
  fs::remove(dir / "p0");
  fs::remove(dir / "p100");
  EXPECT_THROW(which("p0"), zuvo::legacy::CommandNotFoundException);  // pushed out by p100
  // The file is gone, so only the cache can still give this path.
  EXPECT_EQ(which("p100"), dir / "p100");
}
