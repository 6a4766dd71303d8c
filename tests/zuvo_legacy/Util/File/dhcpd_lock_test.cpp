/*
 * Checks a function that runs a callback while it holds an flock on a file under the system root,
 * and that logs each holder as a line in that file. The fixture points the root at a temporary
 * directory, so each test has its own lock file. Contention comes from a forked child, kept in
 * step through two pipes, and waiting is measured by the sleeps a fake clock records.
 */
#include "zuvo_legacy/Util/File/dhcpd_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/fake_clock.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy {
namespace {

class DHCPDLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / "var/lock");
    common::setSystemRootForTests(root.path());
  }
  void TearDown() override { common::setSystemRootForTests(""); }
  std::string lockFile() const { return root / "var/lock/zuvo-dhcpd-lock"; }

  /// A child process that holds the lock until release() is called.
  struct Holder {
    pid_t pid = -1;
    int releaseFd = -1;
    // Closing the pipe ends the child's blocking read, so it exits and the kernel drops its lock;
    // waitpid returns only after that. Setting pid to -1 makes a second call, such as the
    // destructor's, do nothing.
    void release() {
      if (pid < 0) return;
      ::close(releaseFd);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Holder() { release(); }
  };
  // The child sends its byte only once it has the lock, so the lock is held when this returns. If
  // the child fails, it exits without writing and the parent's read gets 0 instead of 1.
  std::unique_ptr<Holder> holdInOtherProcess() {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    const std::string path = lockFile();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char c = 'x';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      (void)::read(release[0], &c, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    auto holder = std::make_unique<Holder>();
    holder->pid = pid;
    holder->releaseFd = release[1];
    return holder;
  }

  test::TempDir root;
};

TEST_F(DHCPDLockTest, HolderLinesAreTrimmedTo101) {
  std::string old;
  for (int i = 0; i < 150; ++i) old += std::to_string(i) + ";old;1;config_read\n";
  test::writeFile(lockFile(), old);
  bool ran = false;
  dhcpd_lock("config_update", [&] { ran = true; });
  EXPECT_TRUE(ran);
  std::string text = test::readFile(lockFile());
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[0], "50;old;1;config_read");
  EXPECT_EQ(lines[99], "149;old;1;config_read");
  const std::string suffix = ";" + std::string(program_invocation_short_name) + ";" + std::to_string(::getpid()) +
                             ";config_update";
  EXPECT_TRUE(lines[100].ends_with(suffix)) << lines[100];
  EXPECT_NE(lines[100].find('.'), std::string::npos) << lines[100];
  struct stat st {};
  ASSERT_EQ(::stat(lockFile().c_str(), &st), 0);
  // A umask such as 022 would cut 0666 to 0644 at creation, so this exact mode has to be set
  // explicitly.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(DHCPDLockTest, HeldByAnotherProcessFailsAfter201AttemptsAndSucceedsOnceReleased) {
  auto holder = holdInOtherProcess();
  test::FakeClock clock;
  bool ran = false;
  EXPECT_THROW(dhcpd_lock("config_read", [&] { ran = true; }), OSError);
  EXPECT_FALSE(ran);
  // 201 attempts have 200 gaps between them, each a sleep of 0.1 s.
  EXPECT_EQ(clock.sleeps(), std::vector<double>(200, 0.1));
  holder->release();
  dhcpd_lock("config_read", [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(DHCPDLockTest, ReloadHoldsTheLockLongerUnlessTheBodyFails) {
  test::FakeClock clock;
  dhcpd_lock("config_reload", [] {});
  EXPECT_EQ(clock.sleeps(), std::vector<double>{WAIT_AFTER_RELOAD});
  EXPECT_THROW(dhcpd_lock("config_reload", [] { throw std::runtime_error("reload failed"); }), std::runtime_error);
  // The list spans both calls, so a size still at 1 means the throwing body added no wait.
  EXPECT_EQ(clock.sleeps().size(), 1u);
  // Released: another descriptor gets it at once.
  int fd = ::open(lockFile().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // An flock belongs to the open file description, so a lock still held would conflict even within
  // this process; LOCK_NB turns that into a failure instead of a hang.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(DHCPDLockTest, PlantedLinksAreRefused) {
  test::writeFile(root / "target", "precious\n");
  ASSERT_EQ(::symlink((root / "target").c_str(), lockFile().c_str()), 0);
  bool ran = false;
  EXPECT_THROW(dhcpd_lock("config_update", [&] { ran = true; }), OSError);
  // This removes the symlink, not its target, and frees the name, since link() fails on an
  // existing one.
  std::filesystem::remove(lockFile());
  ASSERT_EQ(::link((root / "target").c_str(), lockFile().c_str()), 0);
  EXPECT_THROW(dhcpd_lock("config_update", [&] { ran = true; }), OSError);
  EXPECT_FALSE(ran);
  EXPECT_EQ(test::readFile(root / "target"), "precious\n");
  struct stat st {};
  ASSERT_EQ(::stat((root / "target").c_str(), &st), 0);
  // Refusal has to come before the mode is widened, or the target would end up as 0666.
  EXPECT_NE(st.st_mode & 07777, 0666u);
}

}  // namespace
}  // namespace zuvo::legacy
