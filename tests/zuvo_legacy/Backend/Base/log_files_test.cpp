// Log files of ConfigDataBackend under a temporary system root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy::backend {
namespace {

namespace fs = std::filesystem;

// The tests write and read log files through ConfigDataBackend inside a temporary system root,
// which SetUp installs before a backend is built and TearDown takes away again. They check the
// results on disk: rotated names and contents, size limits, directory mode and the text that comes
// back. Two tests put links or a FIFO at the name of a log and check that the file behind it keeps
// its content. Most use one client id, whose log lies below instlog.
class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zuvo-logs-XXXXXX";
    root = ::mkdtemp(pattern);
    // The instlog directory is left out on purpose of the rotation test, which checks the mode
    // log_write gives it.
    fs::create_directories(root / "var/log/zuvo");
    common::setSystemRootForTests(root.string());
  }
  void TearDown() override {
    common::setSystemRootForTests("");
    fs::remove_all(root);
  }
  ConfigDataBackend backend(Map more = {}) {
    // Set last, so the depot id here replaces one passed in by the caller.
    more.set("depotId", "depot.domain.test");
    return ConfigDataBackend(more);
  }
  fs::path logPath(const std::string& name) const { return root / "var/log/zuvo/instlog" / name; }
  // A file that cannot be opened reads as empty text, so comparing with expected content also
  // catches a missing log. Links are followed, unlike in the backend's own reader.
  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  fs::path root;
  const Value client{"c1.domain.test"};
};

TEST_F(LogFiles, RotationKeepsTheConfiguredNumber) {
  struct Case {
    int keep;
    std::vector<std::pair<const char*, const char*>> files;  // name, content after three writes
  };
  // With 0 the earlier logs are gone after the third write. With 2 the numbers grow with age:
  // "two" has moved once to .1 and "one" twice to .2.
  const Case cases[] = {
      {0, {{"c1.domain.test.log", "three"}}},
      {2, {{"c1.domain.test.log", "three"}, {"c1.domain.test.log.1", "two"}, {"c1.domain.test.log.2", "one"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    // Each case starts without the directory, so the first write has to create it.
    fs::remove_all(root / "var/log/zuvo/instlog");
    auto b = backend(Map{{"keepRotatedLogs", c.keep}});
    testing::LogCapture log;
    b.log_write("instlog", "one", client);
    // The first write finds no log to rotate, which must not count as a failure.
    EXPECT_FALSE(log.any("Failed to rotate"));
    // Neither stray belongs to the kept set: x is no number and 3 lies above both limits. Later
    // rotations have to remove them.
    writeFile(logPath("c1.domain.test.log.x"), "stray");
    writeFile(logPath("c1.domain.test.log.3"), "stray");
    b.log_write("instlog", "two", client);
    b.log_write("instlog", "three", client);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "var/log/zuvo/instlog")) names.push_back(entry.path().filename());
    // The count shows that the strays are gone; the loop after it checks the names that should
    // remain.
    EXPECT_EQ(names.size(), c.files.size());
    for (const auto& [name, content] : c.files) EXPECT_EQ(readFile(logPath(name)), content) << name;
    struct stat st;
    ASSERT_EQ(::stat((root / "var/log/zuvo/instlog").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // The directory has the setgid bit and full rights for owner and group, less the umask: a mask
    // of 022 gives 02750.
    EXPECT_EQ(st.st_mode & 07777, 02770 & ~mask);
  }
}

TEST_F(LogFiles, AppendingOverTheMaximumRotatesFirst) {
  auto b = backend(Map{{"maxLogSize", 10}});
  b.log_write("instlog", "12345678", client, true);
  // 8 + 1 = 9 bytes stay within the maximum of 10, so the text is appended.
  b.log_write("instlog", "9", client, true);
  EXPECT_EQ(readFile(logPath("c1.domain.test.log")), "123456789");
  // 9 + 3 = 12 bytes would pass the maximum, so the old log is rotated away first and "abc" begins
  // a new one.
  b.log_write("instlog", "abc", client, true);
  EXPECT_EQ(readFile(logPath("c1.domain.test.log")), "abc");
}

TEST_F(LogFiles, HardLimitCutsAtALineBreak) {
  std::string line(99, 'x');
  line += '\n';
  std::string data;
  data.reserve(12000000);
  // 120000 lines of 100 bytes make 12000000 bytes, 2000000 more than the hard limit keeps.
  for (int i = 0; i < 120000; ++i) data += line;
  data.replace(2000000, 1, "y");  // the first byte kept lies in a line that is dropped
  backend().log_write("instlog", data, client);
  std::string written = readFile(logPath("c1.domain.test.log"));
  // The last 10000000 bytes begin with the line marked by y. That line is dropped up to its line
  // break, which leaves 9999900 bytes.
  EXPECT_EQ(written.size(), 10000000u - 100u);
  EXPECT_EQ(written.find('y'), std::string::npos);
  EXPECT_EQ(written.substr(0, 100), line);
}

TEST_F(LogFiles, ReadCases) {
  auto b = backend();
  b.log_write("instlog", "first line\nsecond line\n  third", client);
  fs::create_directories(root / "var/log/zuvo/zuvoconfd");
  // The byte 0xff is not valid UTF-8; the reader has to return the replacement character U+FFFD in
  // its place.
  writeFile(root / "var/log/zuvo/zuvoconfd/zuvoconfd.log", "service \xff log");
  struct Case {
    const char* type;
    Value objectId;
    Value maxSize;
    const char* text;
  };
  // The log has 30 bytes. Its last 10 hold a line break, and the part after it comes back without
  // its leading blanks as "third". Size 0 sets no limit, a size given as text counts as a number,
  // and a missing log reads as empty.
  const Case cases[] = {
      {"instlog", client, 0, "first line\nsecond line\n  third"},
      {"instlog", client, 10, "third"},
      {"instlog", client, 100, "first line\nsecond line\n  third"},
      {"instlog", client, "7", "third"},
      {"instlog", Value("missing.domain.test"), 0, ""},
      {"zuvoconfd", Value(), 0, "service \xEF\xBF\xBD log"},
  };
  for (const Case& c : cases) EXPECT_EQ(b.log_read(c.type, c.objectId, c.maxSize), c.text) << c.type;
  struct Failure {
    const char* type;
    Value objectId;
    const char* message;
  };
  const Failure failures[] = {
      {"instlog", Value(), "Log type 'instlog' requires objectId"},
      {"nosuch", client, "Unknown log type 'nosuch'"},
  };
  for (const Failure& f : failures) {
    try {
      b.log_read(f.type, f.objectId);
      ADD_FAILURE() << f.message;
    } catch (const BackendBadValueError& e) {
      EXPECT_EQ(e.message(), f.message);
    }
  }
  EXPECT_THROW(b.log_write("instlog", "x", Value()), BackendBadValueError);
  // The object id becomes part of the file name, so one with path parts is refused.
  EXPECT_THROW(b.log_write("instlog", "x", Value("../etc")), ValueError);
  // Through the method table as callers see it.
  EXPECT_EQ(b.call("log_read", List{"instlog", client, 10}), Value("third"));
}

TEST_F(LogFiles, PlantedLinksAreNeverFollowed) {
  fs::create_directories(root / "var/log/zuvo/instlog");
  fs::path target = root / "precious";
  writeFile(target, "keep");
  fs::create_symlink(target, logPath("c1.domain.test.log"));
  auto b = backend();
  // Appending and reading open the log where it stands, so both must fail on the link instead of
  // reaching its target.
  EXPECT_THROW(b.log_write("instlog", "append", client, true), OSError);
  EXPECT_THROW(b.log_read("instlog", client), OSError);
  EXPECT_EQ(readFile(target), "keep");
  // Rotation removes the link itself; the new log is a plain file.
  b.log_write("instlog", "fresh", client);
  EXPECT_EQ(readFile(target), "keep");
  EXPECT_FALSE(fs::is_symlink(logPath("c1.domain.test.log")));
  EXPECT_EQ(readFile(logPath("c1.domain.test.log")), "fresh");
}

// A FIFO or a hard link of another file that a member of the group put at
// a log's name is refused by the appending writer and by the reader, named
// in the error, never waited on nor written through.
TEST_F(LogFiles, PlantedFifosAndHardLinksAreRefusedWithoutWaiting) {
  fs::create_directories(root / "var/log/zuvo/instlog");
  const fs::path log = logPath("c1.domain.test.log"), victim = root / "precious";
  auto b = backend();
  enum class Put { fifo, hardLink };
  struct Case {
    Put put;
    bool reading;
    std::string error;
  } cases[] = {
      {Put::fifo, false, "'" + log.string() + "' is not a regular file but a FIFO"},
      {Put::fifo, true, "'" + log.string() + "' is not a regular file but a FIFO"},
      {Put::hardLink, false, "'" + log.string() + "' has 2 names (hard links), which are not written through"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + (c.reading ? ", reading" : ", appending"));
    // Removing the name leaves the victim in place, even when the last case made it a hard link.
    fs::remove(log);
    writeFile(victim, "keep");
    if (c.put == Put::fifo) ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    else fs::create_hard_link(victim, log);
    std::string error;
    // The call runs on its own thread so that the wait for it can be bounded. Errors other than
    // OSError come out at calling.get().
    auto calling = std::async(std::launch::async, [&] {
      try {
        if (c.reading) b.log_read("instlog", client);
        else b.log_write("instlog", "append", client, true);
      } catch (const OSError& e) {
        error = e.text();
      }
    });
    // Bounded: a call that waits on the FIFO is let go after a minute.
    if (calling.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting on '" << log.string() << "' after a minute";
      // Opening the other end of the FIFO releases a waiting reader, and closing it gives that
      // reader the end of the file. A waiting writer is released by reading instead.
      if (c.reading) ::close(::open(log.c_str(), O_WRONLY | O_NONBLOCK));
      else readFile(log);
    }
    // The thread has to end before error is read, since it writes to that variable.
    calling.get();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(readFile(victim), "keep");
  }
}

TEST_F(LogFiles, SystemConfigurationDefaults) {
  // Comparing the printed form also pins the order of the keys and log types.
  EXPECT_EQ(Value(backend().backend_getSystemConfiguration()).repr(),
            "{'log': {'size_limit': 5000000, 'keep_rotated': 0, 'types': ['bootimage', 'clientconnect', 'instlog', "
            "'zuvoconfd', 'userlogin', 'winpe']}}");
}

}  // namespace
}  // namespace zuvo::legacy::backend
