/*
 * Checks which system the program believes it runs on and what it reads about the Linux
 * distribution. ScopedSystem swaps the system name for a block, and SystemTree puts release files
 * of the test's choice in place of the real ones. Release data is read once per tree, so a test
 * that needs other contents creates a new tree.
 */
#include "zuvocommon/system/platform.hpp"

#include <gtest/gtest.h>

#include "zuvocommon/exceptions.hpp"
#include "support/scoped_system.hpp"
#include "support/system_tree.hpp"

using namespace zuvo::common;

TEST(Platform, SystemIsLinux) {
  EXPECT_TRUE(is_linux());
  EXPECT_TRUE(is_posix());
  EXPECT_FALSE(is_windows() || is_macos());
}

TEST(Platform, RunningSystemIsSetForTestsAndPicksTheChecks) {
  struct Case {
    std::string_view name;
    bool isLinux, isWindows, isMacos, isPosix;
  } cases[] = {{"windows", false, true, false, false}, {"darwin", false, false, true, true}, {"linux", true, false, false, true}};
  for (const auto& c : cases) {
    // Ends with each round of the loop; the check after the loop relies on the real name being
    // back.
    zuvo::test::ScopedSystem system(c.name);
    EXPECT_EQ(SYSTEM(), c.name);
    EXPECT_EQ(is_linux(), c.isLinux) << c.name;
    EXPECT_EQ(is_windows(), c.isWindows) << c.name;
    EXPECT_EQ(is_macos(), c.isMacos) << c.name;
    EXPECT_EQ(is_posix(), c.isPosix) << c.name;
    EXPECT_EQ(is_unix(), c.isPosix) << c.name;
  }
  EXPECT_EQ(SYSTEM(), "linux");
  try {
    setSystemForTests("sunos");
    FAIL() << "an unknown system was taken";
  } catch (const zuvo::RuntimeError& e) {
    EXPECT_EQ(e.message(), "Unsupported system: sunos");
  }
  // The refused name left the current system as it was.
  EXPECT_EQ(SYSTEM(), "linux");
}

TEST(Platform, DistributionFactsFromOsRelease) {
  // The set joins ID with the words of ID_LIKE, with or without quotes. The package family follows
  // from any of them: linuxmint counts as deb-based through debian and manjaro as pacman-based
  // through arch, while gentoo belongs to none.
  struct Case {
    std::string osRelease;
    std::set<std::string> idLike;
    bool deb, rpm, pacman;
  } cases[] = {
      {"ID=debian\nVERSION=\"12 (bookworm)\"\nVERSION_ID=\"12\"\n", {"debian"}, true, false, false},
      {"ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n", {"opensuse-leap", "suse", "opensuse"}, false, true, false},
      {"ID=linuxmint\nID_LIKE='ubuntu debian'\n", {"linuxmint", "ubuntu", "debian"}, true, false, false},
      {"ID=manjaro\nID_LIKE=arch\n", {"manjaro", "arch"}, false, false, true},
      {"ID=gentoo\n", {"gentoo"}, false, false, false},
  };
  for (const auto& c : cases) {
    zuvo::test::SystemTree tree;
    tree.file("/etc/os-release", c.osRelease);
    EXPECT_EQ(linux_distro_id_like(), c.idLike) << c.osRelease;
    EXPECT_EQ(is_deb_based(), c.deb) << c.osRelease;
    EXPECT_EQ(is_rpm_based(), c.rpm) << c.osRelease;
    EXPECT_EQ(is_pacman_based(), c.pacman) << c.osRelease;
  }
}

TEST(Platform, EntriesAndMissingData) {
  zuvo::test::SystemTree tree;
  tree.file("/etc/os-release", "ID=\"opensuse-leap\"\nVERSION=\"15.5\"\nVERSION_ID=\"15.5\"\nNAME=\"a \\\"b\\\"\"\n");
  EXPECT_EQ(linux_distro_id(), "opensuse-leap");
  EXPECT_EQ(linux_distro_version(), "15.5");
  EXPECT_EQ(linux_distro_version_id(), "15.5");
  // There is no ID_LIKE line here, so the match comes from the id opensuse-leap alone.
  EXPECT_TRUE(linux_distro_id_like_contains("suse"));
  EXPECT_FALSE(linux_distro_id_like_contains({"debian", "arch"}));
  tree.file("/etc/os-release", "ID=changed\n");
  EXPECT_EQ(linux_distro_id(), "opensuse-leap");  // read once

  zuvo::test::SystemTree bare;
  // The failed read is not remembered: once the fallback file exists, the same call in the same
  // tree succeeds.
  EXPECT_THROW(linux_distro_id(), zuvo::FileNotFoundError);
  bare.file("/usr/lib/os-release", "ID=fallback\n");
  EXPECT_EQ(linux_distro_id(), "fallback");
  // A file without the entry is a different error from a missing file.
  EXPECT_THROW(linux_distro_version(), zuvo::KeyError);
}

TEST(Platform, UcsNeedsARegularLsbReleaseNamingUnivention) {
  {
    zuvo::test::SystemTree tree;
    tree.file("/etc/lsb-release", "DISTRIB_ID=Univention\n");
    EXPECT_TRUE(is_ucs());
  }
  {
    zuvo::test::SystemTree tree;
    tree.file("/etc/lsb-release", "DISTRIB_ID=Ubuntu\n");
    EXPECT_FALSE(is_ucs());
  }
  // No release file at all means no, not an error.
  zuvo::test::SystemTree tree;
  EXPECT_FALSE(is_ucs());
}
