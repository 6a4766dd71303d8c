/*
 * Checks lock_file() with both of its methods: the default one between two open descriptions in
 * this process, and record locks against a forked child. The waits run in real time, so the
 * timeouts are fractions of a second.
 */
#include "zuvocommon/system/file_lock.hpp"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

using namespace zuvo::common;

namespace {

// An open file description of its own (flock locks conflict between them).
struct OpenFile {
  explicit OpenFile(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {}
  ~OpenFile() { ::close(fd); }
  int fd;
};

std::string lockFailure(int fd, bool exclusive, double timeout) {
  try {
    // The lock ends with the try block, so a successful probe holds nothing when the function
    // returns.
    auto lock = lock_file(fd, exclusive, timeout);
  } catch (const zuvo::TimeoutError& e) {
    return e.text();
  }
  return "<locked>";
}

}  // namespace

TEST(FileLock, SharedLocksCoexistExclusiveWaitsAndFails) {
  zuvo::test::TempDir dir;
  OpenFile first(dir / "f"), second(dir / "f");
  {
    auto shared = lock_file(first.fd);
    EXPECT_EQ(lockFailure(second.fd, false, 0), "<locked>");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(lockFailure(second.fd, true, 0.3), "Failed to lock file after 0.30 seconds");
    // Shows that the call kept waiting for its whole timeout and did not give up at the first
    // conflict.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  }
  EXPECT_EQ(lockFailure(second.fd, true, 0), "<locked>");  // released at scope end
}

TEST(FileLock, RecordLockAgainstAnotherProcess) {
  zuvo::test::TempDir dir;
  OpenFile file(dir / "f");
  // Record locks are per process: the conflicting holder must be another one.
  pid_t child = fork();
  if (child == 0) {
    int fd = ::open((dir / "f").c_str(), O_RDWR);
    // The empty braces leave l_start and l_len at 0, which together with SEEK_SET covers the whole
    // file.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fd, F_SETLK, &fl);
    ::sleep(3);
    ::_exit(0);
  }
  ::usleep(300000);
  try {
    // Even a shared request conflicts with the child's write lock. The child holds it for 3
    // seconds, well past the 0.3 second pause and this 0.2 second timeout.
    auto lock = lock_file(file.fd, false, 0.2, LockMethod::lockf);
    ADD_FAILURE() << "locked";
  } catch (const zuvo::TimeoutError& e) {
    EXPECT_EQ(e.text(), "Failed to lock file after 0.20 seconds");
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The kernel drops record locks when their process ends, so after the kill and the wait the
  // exclusive lock is free; a timeout would throw here and fail the test.
  auto lock = lock_file(file.fd, true, 1, LockMethod::lockf);
}
