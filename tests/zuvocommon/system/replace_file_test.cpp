#include "zuvocommon/system/replace_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "support/file_size_limit.hpp"
#include "support/require.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::common {
namespace {

namespace fs = std::filesystem;

// A file-size limit stands in for a full disk: the writers end with the
// system's error naming the file, and no partly written file passes.
TEST(WholeFileWrites, FailedWriteNamesTheFileAndLeavesNoPart) {
  test::TempDir dir;
  const std::string path = dir / "side.md5";
  const std::string big(200000, 'x');
  for (bool keepingRights : {false, true}) {
    SCOPED_TRACE(keepingRights);
    test::writeFile(path, "old");
    std::string error;
    {
      test::FileSizeLimit limit(65536);
      try {
        if (keepingRights) writeFileKeepingRights(path, big);
        else writeFileWhole(path, big);
      } catch (const OSError& e) {
        error = e.text();
      }
    }
    EXPECT_EQ(error, "[Errno 27] File too large: '" + path + "'");
    // Either leaves the old file as it was, and no part of the new one.
    EXPECT_EQ(test::readFile(path), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  writeFileWhole(path, big);
  EXPECT_EQ(test::readFile(path), big);
}

// What stands at the name in a folder others can write (a link to another
// file, a dangling link, a hard link of another file, a FIFO) is replaced
// by the new file and never written through nor waited on; the mode of a
// regular file replaced is kept.
TEST(WholeFileWrites, WhatStandsAtTheNameIsReplacedNeverWrittenThrough) {
  test::TempDir dir;
  const std::string path = dir / "side.md5", victim = dir / "victim";
  enum class Put { link, dangling, hardLink, fifo, file0640 };
  for (bool streamed : {false, true})
  for (Put put : {Put::link, Put::dangling, Put::hardLink, Put::fifo, Put::file0640}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(put)) + (streamed ? ", streamed" : ""));
    fs::remove(path);
    fs::remove(victim);
    if (put != Put::dangling) test::writeFile(victim, "precious");
    if (put == Put::link || put == Put::dangling) fs::create_symlink(victim, path);
    if (put == Put::hardLink) fs::create_hard_link(victim, path);
    if (put == Put::fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (put == Put::file0640) {
      test::writeFile(path, "old");
      fs::permissions(path, fs::perms(0640));
    }
    if (streamed) {
      ReplacingFile file(path, ReplacingFile::IfCut::kept);
      file.write("01");
      file.write("23");
      file.commit();
    } else {
      writeFileWhole(path, "0123");
    }
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(test::readFile(path), "0123");
    if (put == Put::dangling) EXPECT_FALSE(fs::exists(victim));
    else EXPECT_EQ(test::readFile(victim), "precious");
    if (put == Put::file0640) {
      EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
    }
  }
}

// A file written piece by piece that is never committed (its writer
// failed) leaves what stood at the name, or, for a download a later run
// resumes, moves the part written so far over the name; nothing else is
// left beside it.
TEST(WholeFileWrites, ACutFileLeavesWhatStoodThereOrItsPart) {
  test::TempDir dir;
  const std::string path = dir / "file.bin";
  for (auto ifCut : {ReplacingFile::IfCut::removed, ReplacingFile::IfCut::kept}) {
    SCOPED_TRACE(static_cast<int>(ifCut));
    test::writeFile(path, "the old file");
    {
      ReplacingFile file(path, ifCut);
      file.write("the first part");
      EXPECT_EQ(test::readFile(path), "the old file");
    }
    EXPECT_EQ(test::readFile(path), ifCut == ReplacingFile::IfCut::kept ? "the first part" : "the old file");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"file.bin"});
  }
}

// A file opened for appending at a name in a folder others can write is
// appended to only when it is a regular file with one name of this user or
// root, or made anew; a link, a hard link of another file, a FIFO (with or
// without a reader) or a directory is refused naming it, never written
// through nor waited on, and left as it was.
TEST(Appending, OnlyARegularFileWithOneNameIsAppendedTo) {
  test::TempDir dir;
  const std::string path = dir / "tool.log", victim = dir / "victim";
  enum class Put { nothing, file, link, dangling, hardLink, fifo, fifoRead, directory, foreign };
  struct Case {
    Put put;
    std::string error;  // empty: appended
  } cases[] = {
      {Put::nothing, ""},
      {Put::file, ""},
      {Put::link, "'" + path + "' is a symbolic link, which is not followed"},
      {Put::dangling, "'" + path + "' is a symbolic link, which is not followed"},
      {Put::hardLink, "'" + path + "' has 2 names (hard links), which are not written through"},
      {Put::fifo, "'" + path + "' is not a regular file but a FIFO"},
      {Put::fifoRead, "'" + path + "' is not a regular file but a FIFO"},
      {Put::directory, "[Errno 21] Is a directory: '" + path + "'"},
      {Put::foreign, "'" + path + "' belongs to user 65534, neither to this user nor to root"},
  };
  for (const Case& c : cases) {
    if (c.put == Put::foreign && ::geteuid() != 0) continue;  // only root makes a file of another user
    SCOPED_TRACE(static_cast<int>(c.put));
    fs::remove_all(path);
    fs::remove(victim);
    UniqueFd reader;
    switch (c.put) {
      case Put::nothing: break;
      case Put::file: test::writeFile(path, "old\n"); break;
      case Put::link: test::writeFile(victim, "precious"); fs::create_symlink(victim, path); break;
      case Put::dangling: fs::create_symlink(victim, path); break;
      case Put::hardLink: test::writeFile(victim, "precious"); fs::create_hard_link(victim, path); break;
      case Put::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Put::fifoRead:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        reader = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK));
        break;
      case Put::directory: fs::create_directory(path); break;
      case Put::foreign:
        test::writeFile(path, "old\n");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        break;
    }
    std::string error;
    try {
      UniqueFd fd = openForAppending(path, {.mode = 0640});
      ASSERT_EQ(::write(fd.get(), "new\n", 4), 4);
    } catch (const OSError& e) {
      error = e.text();
    }
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(test::readFile(path), c.put == Put::file ? "old\nnew\n" : "new\n");
      if (c.put == Put::nothing) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640 & ~mask));
      }
    }
    if (c.put == Put::link || c.put == Put::hardLink) {
      EXPECT_EQ(test::readFile(victim), "precious");
    }
    if (c.put == Put::dangling) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
    }
  }
}

// A name read from a folder others can write is taken only when it is a
// regular file of this user or root within the bound; anything else is
// refused naming the path and what it is, and a FIFO never blocks.
TEST(CheckedReads, OnlyARegularFileOfTheExpectedOwnerWithinTheBound) {
  ZUVO_REQUIRE_ROOT("a file of another user is made");
  test::TempDir dir;
  const std::string path = dir / "note";
  enum class Put { nothing, file, link, fifo, directory, foreign, big };
  struct Case {
    Put put;
    std::optional<std::string> read;
    std::string error;
  } cases[] = {
      {Put::nothing, std::nullopt, ""},
      {Put::file, "text", ""},
      {Put::link, std::nullopt, "'" + path + "' is a symbolic link, which is not followed"},
      {Put::fifo, std::nullopt, "'" + path + "' is not a regular file but a FIFO"},
      {Put::directory, std::nullopt, "'" + path + "' is not a regular file but a directory"},
      {Put::foreign, std::nullopt, "'" + path + "' belongs to user 65534, neither to this user nor to root"},
      {Put::big, std::nullopt, "'" + path + "' holds 3221225472 bytes, more than the 8192 such a file may hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove_all(path);
    switch (c.put) {
      case Put::nothing: break;
      case Put::file: test::writeFile(path, "text"); break;
      case Put::link:
        test::writeFile(dir / "target", "text");
        fs::create_symlink(dir / "target", path);
        break;
      case Put::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Put::directory: fs::create_directory(path); break;
      case Put::foreign:
        test::writeFile(path, "text");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        break;
      case Put::big:
        test::writeFile(path, "text");
        fs::resize_file(path, 3ull << 30);
        break;
    }
    std::string error;
    std::optional<std::string> read;
    try {
      read = readCheckedFile(path, {8192, false});
    } catch (const OSError& e) {
      error = e.text();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(read, c.read);
  }
}

}  // namespace
}  // namespace zuvo::common
