#include "zuvocommon/system/own_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::common {
namespace {

namespace fs = std::filesystem;

// One holder at a time; a holder that ends (its file removed) lets the
// next one lock the name's new file, also one that opened the old file
// while it waited.
TEST(OwnLockFile, OneHolderAtATimeAndTheNextLocksTheNamesFile) {
  test::TempDir dir;
  OwnLockFile first(dir.path(), "demo.lock");
  OwnLockFile second(dir.path(), "demo.lock");
  ASSERT_TRUE(first.tryLock());
  EXPECT_FALSE(second.tryLock());
  first.removeAndRelease();
  ASSERT_TRUE(second.tryLock());
  struct stat held {}, named {};
  ASSERT_EQ(::fstat(second.fd(), &held), 0);
  ASSERT_EQ(::lstat((dir / "demo.lock").c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
  OwnLockFile third(dir.path(), "demo.lock");
  EXPECT_FALSE(third.tryLock());
}

// What stands at the name: a symbolic link fails the lock and stays; a
// hard link of another file, a FIFO or a directory is replaced by a lock
// file of its own, the other file untouched.
TEST(OwnLockFile, WhatStandsAtTheNameIsNeverWrittenThrough) {
  test::TempDir dir;
  const std::string name = dir / "demo.lock";
  test::writeFile(dir / "victim", "precious");
  fs::create_symlink(dir / "victim", name);
  try {
    OwnLockFile lock(dir.path(), "demo.lock");
    ADD_FAILURE() << "a link at the name was taken";
  } catch (const OSError& e) {
    EXPECT_EQ(e.errnum(), ELOOP) << e.text();
  }
  EXPECT_TRUE(fs::is_symlink(name));
  fs::remove(name);
  enum class Put { hardLink, fifo, directory };
  for (Put put : {Put::hardLink, Put::fifo, Put::directory}) {
    SCOPED_TRACE(static_cast<int>(put));
    if (put == Put::hardLink) fs::create_hard_link(dir / "victim", name);
    if (put == Put::fifo) {
      ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    }
    if (put == Put::directory) fs::create_directory(name);
    OwnLockFile lock(dir.path(), "demo.lock");
    ASSERT_TRUE(lock.tryLock());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
    EXPECT_EQ(fs::hard_link_count(dir / "victim"), 1u);
    lock.removeAndRelease();
  }
  EXPECT_EQ(test::readFile(dir / "victim"), "precious");
}

}  // namespace
}  // namespace zuvo::common
