#include "zuvo_legacy/Util/File/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// A child process that holds `path` under a lock until it is told to let go.
class LockHolder {
 public:
  LockHolder(const std::string& path, int operation) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);  // else the read below never sees the end of the pipe
      int fd = ::open(path.c_str(), O_RDWR);
      char c = ::flock(fd, operation) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
    release_ = release[1];
  }
  void release() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  ~LockHolder() { release(); }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST(LockableFile, ExclusiveLockOfAnotherProcessTimesOutAndLeavesContent) {
  TempDir dir;
  const std::string path = dir / "locked";
  writeFile(path, "old content\n");
  LockHolder holder(path, LOCK_SH);
  LockableFile file(path, 300);
  try {
    file.open("w");
    FAIL() << "open succeeded under a foreign lock";
  } catch (const OSError& e) {
    EXPECT_EQ(e.message(), "Failed to lock file '" + path + "' after 300 millis");
  }
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(readFile(path), "old content\n");
  // Readers share: a read open under the shared lock succeeds.
  file.open("r");
  file.close();
}

TEST(LockableFile, ReaderWaitsForWriterAndGetsTheLockWhenReleased) {
  TempDir dir;
  const std::string path = dir / "f";
  writeFile(path, "x");
  auto holder = std::make_unique<LockHolder>(path, LOCK_EX);
  LockableFile blocked(path, 200);
  EXPECT_THROW(blocked.open("r"), OSError);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    holder->release();
  });
  LockableFile waiting(path, 2000);
  waiting.open("w", "utf-8");
  waiting.write("new");
  waiting.close();
  releaser.join();
  EXPECT_EQ(readFile(path), "new");
}

// A writer that waits for the lock of a file which another writer then
// replaces (a new file moved over the name) writes into the new file, not
// into the old one that no longer has the name.
TEST(LockableFile, AWriterWaitingForAReplacedFileLocksTheNewOne) {
  TempDir dir;
  const std::string path = dir / "f";
  writeFile(path, "old");
  ASSERT_EQ(::link(path.c_str(), (dir / "before").c_str()), 0);
  struct stat old {};
  ASSERT_EQ(::stat(path.c_str(), &old), 0);
  auto holder = std::make_unique<LockHolder>(path, LOCK_EX);
  LockableFile waiting(path, 60000);
  std::thread writer([&] {
    waiting.open("w", "utf-8");
    waiting.write("new");
    waiting.close();
  });
  // Once the writer has the old file open (and waits for its lock), the
  // file is replaced and the old one's lock let go.
  auto opened = [&] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) == 0 && st.st_ino == old.st_ino && st.st_dev == old.st_dev) return true;
    }
    return false;
  };
  for (int i = 0; i < 6000 && !opened(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  writeFile(dir / "f.new", "replaced");
  EXPECT_EQ(::rename((dir / "f.new").c_str(), path.c_str()), 0);
  holder->release();
  writer.join();
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(readFile(dir / "before"), "old");
}

TEST(LockableFile, ZeroTimeoutFailsAtOnce) {
  TempDir dir;
  writeFile(dir / "f", "");
  LockableFile file(dir / "f", 0);
  EXPECT_THROW(file.open("r"), OSError);
}

TEST(TextFile, ReadlinesDecodesAndKeepsLineEnds) {
  TempDir dir;
  struct Case {
    std::string bytes;
    Lines lines;
  } cases[] = {
      {"a\r\nb", {"a\r\n", "b"}},
      {"", {}},
      {"gr\xc3\xbc\xc3\x9f\n", {"gr\xc3\xbc\xc3\x9f\n"}},
      {"caf\xe9\n", {"caf\xc3\xa9\n"}},                 // not UTF-8: Latin-1
      {std::string("\xff\xfe" "a\0\n\0b\0", 8), {"a\n", "b"}},  // UTF-16 with BOM
      {"x\xe2\x80\xa8y\rz", {"x\xe2\x80\xa8", "y\r", "z"}},
  };
  for (const auto& c : cases) {
    writeFile(dir / "t", c.bytes);
    TextFile file(dir / "t");
    EXPECT_EQ(file.readlines(), c.lines) << c.bytes;
  }
  TextFile missing(dir / "missing");
  EXPECT_THROW(missing.readlines(), FileNotFoundError);
}

// UTF-16 text in either byte order: the mark at the start fixes the order
// of every later line, read and write.
TEST(File, Utf16StreamReadsLinesInItsByteOrder) {
  TempDir dir;
  const std::string le("\xff\xfe" "a\0\n\0\xfc\0\n\0" "=\xd8\x00\xde" "z\0", 16);   // "a\n", "ü\n", U+1F600 "z"
  const std::string be("\xfe\xff" "\0a\0\n\0\xfc\0\n" "\xd8=\xde\x00" "\0z", 16);
  const std::string bare("a\0\n\0\xfc\0\n\0" "=\xd8\x00\xde" "z\0", 14);            // no mark: little-endian
  const std::string lastLine = "\xf0\x9f\x98\x80z";
  struct Case {
    const char* what;
    std::string bytes;
    const char* errors;
    std::vector<std::string> lines;
  } cases[] = {
      {"little-endian", le, "strict", {"a\n", "\xc3\xbc\n", lastLine}},
      {"big-endian", be, "strict", {"a\n", "\xc3\xbc\n", lastLine}},
      {"without mark", bare, "strict", {"a\n", "\xc3\xbc\n", lastLine}},
      {"stray last byte", le + "x", "replace", {"a\n", "\xc3\xbc\n", lastLine + "\xef\xbf\xbd"}},
      {"newline byte inside a character", std::string("\xff\xfe\x0a\x01\n\0", 6), "strict", {"\xc4\x8a\n"}},
      {"empty", "", "strict", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(dir / "u", c.bytes);
    LockableFile file(dir / "u");
    file.open("r", "utf-16", c.errors);
    std::vector<std::string> lines;
    for (std::string line; !(line = file.readline()).empty();) lines.push_back(line);
    file.close();
    EXPECT_EQ(lines, c.lines);
  }

  // A stray last byte is an error naming the file when strict.
  writeFile(dir / "u", le + "x");
  LockableFile strict(dir / "u");
  strict.open("r", "utf-16", "strict");
  strict.readline();
  strict.readline();
  try {
    strict.readline();
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(e.message().find(dir / "u"), std::string::npos) << e.message();
  }
  strict.close();

  // After a line, read() takes the rest in the same order; a write goes on
  // in it too.
  for (const auto& bytes : {le, be}) {
    writeFile(dir / "u", bytes);
    LockableFile file(dir / "u");
    file.open("r+", "utf-16", "strict");
    EXPECT_EQ(file.readline(), "a\n");
    EXPECT_EQ(file.read(), "\xc3\xbc\n" + lastLine);
    file.write("\xc3\xa9");
    file.close();
    LockableFile again(dir / "u");
    again.open("r", "utf-16", "strict");
    EXPECT_EQ(again.read(), "a\n\xc3\xbc\n" + lastLine + "\xc3\xa9");
    again.close();
  }
}

// A write that does not start the file keeps to the file's own byte order
// and writes no second mark: in append mode, and before any read.
TEST(File, Utf16WriteGoesOnInTheFilesByteOrder) {
  TempDir dir;
  const std::string le("\xff\xfe" "a\0", 4), be("\xfe\xff" "\0a", 4);
  struct Case {
    const char* what;
    std::string before;  // absent file when empty
    const char* mode;
    std::string after;
  } cases[] = {
      {"append to little-endian", le, "a", le + std::string("b\0", 2)},
      {"append to big-endian", be, "a", be + std::string("\0b", 2)},
      {"append, reading too", be, "a+", be + std::string("\0b", 2)},
      {"append to a new file", "", "a", std::string("\xff\xfe" "b\0", 4)},
      {"write before read, big-endian", be, "r+", std::string("\xfe\xff" "\0b", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir / "u");
    if (!c.before.empty()) writeFile(dir / "u", c.before);
    LockableFile file(dir / "u");
    file.open(c.mode, "utf-16", "strict");
    if (std::string(c.mode) == "r+") file.seek(2, SEEK_SET);
    file.write("b");
    file.close();
    EXPECT_EQ(readFile(dir / "u"), c.after);
  }
}

TEST(TextFile, WritelinesAppendsSeparatorToStoredLines) {
  TempDir dir;
  TextFile file(dir / "t");
  EXPECT_THROW(file.writelines({"a"}), OSError);
  file.open("w");
  file.writelines({"one", "two"});
  file.close();
  EXPECT_EQ(readFile(dir / "t"), "one\ntwo\n");
  EXPECT_EQ(file.getLines(), (Lines{"one\n", "two\n"}));
  file.open("r");
  EXPECT_TRUE(file.readlines().empty());  // a stream is open: nothing is read
  file.close();
}

TEST(ConfigFile, CutsCommentsOutsideQuotes) {
  ConfigFile file("/nonexistent");
  const Lines cleaned = file.parse({
      "  ; whole line comment\n",
      "a = 'x;y' ; comment\n",
      "b = x\\;y\n",
      "c = \"q#\" # c\n",
      "\n",
      "  d = 1  \n",
  });
  EXPECT_EQ(cleaned, (Lines{"a = 'x;y' ", "b = x\\;y", "c = \"q#\" ", "d = 1"}));
  ConfigFile keepLeft("/nonexistent", 2000, {"#"}, false);
  EXPECT_EQ(keepLeft.parse({"  d = 1  \n"}), Lines{"  d = 1"});
}

TEST(File, CreateChmodAndChownNeverFollowLinks) {
  TempDir dir;
  File file(dir / "new");
  file.create({}, {}, "640");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  writeFile(dir / "target", "t");
  ::chmod((dir / "target").c_str(), 0600);
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  File link(dir / "link");
  EXPECT_THROW(link.chmod(0777), OSError);
  ASSERT_EQ(::stat((dir / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The owner change applies to the link itself, never to its target.
  link.chown(static_cast<int>(::getuid()), static_cast<int>(::getgid()));
  EXPECT_THROW(link.chown("no-such-user-zuvo", Value()), ValueError);

  file.remove();
  EXPECT_FALSE(file.exists());
  file.remove();  // missing: nothing happens
}

TEST(File, WritingModesRefuseALinkAndReadingFollowsIt) {
  TempDir dir;
  writeFile(dir / "target", "kept\n");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "missing").c_str(), (dir / "dangling").c_str()), 0);
  for (const char* mode : {"w", "a", "r+", "wb", "x"}) {
    SCOPED_TRACE(mode);
    for (const char* name : {"link", "dangling"}) {
      LockableFile file(dir / name);
      try {
        file.open(mode);
        ADD_FAILURE() << "opened " << name;
      } catch (const OSError& e) {
        EXPECT_NE(e.text().find(dir / name), std::string::npos) << e.text();
      }
    }
  }
  EXPECT_EQ(readFile(dir / "target"), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  LockableFile reader(dir / "link");
  reader.open("r");
  EXPECT_EQ(reader.read(), "kept\n");
}

}  // namespace
}  // namespace zuvo::legacy
