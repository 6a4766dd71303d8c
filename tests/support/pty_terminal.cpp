/*
 * Forks a program onto a new pseudo-terminal and keeps the master end, through which keys go in
 * and output comes back. All reading goes through readSome, which appends to shown_, so waiting,
 * draining and finishing share one growing text. The child is reaped once: by finish or hangUp,
 * which set exited_, or else by the destructor, which kills it first.
 */
#include "support/pty_terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace zuvo::test {

namespace {
// Follows the shell: exit 3 gives 3, death by SIGKILL (9) gives 137.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
}  // namespace

Terminal::Terminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Terminal::~Terminal() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

bool Terminal::waitFor(const std::string& text, std::size_t from, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (shown_.find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end || !readSome(100)) return shown_.find(text, from) != std::string::npos;
  }
  return true;
}

void Terminal::readAvailable() {
  // Starting one above the size forces a first pass; the loop ends when a pass adds nothing.
  for (std::size_t before = shown_.size() + 1; before != shown_.size();) {
    before = shown_.size();
    if (!readSome(0)) return;
  }
}

void Terminal::type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }

int Terminal::finish() {
  // A silent 20 seconds only starts the next read; the loop ends when the terminal closes.
  // Draining before waitpid keeps the child from blocking on a full terminal.
  while (readSome(20000)) {
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exited_ = true;
  return exitCodeOf(status);
}

int Terminal::finishWithin(int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (!readSome(200)) return finish();
  }
  ::kill(pid_, SIGKILL);
  finish();
  return -1;
}

int Terminal::hangUp() {
  ::close(master_);
  master_ = -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exited_ = true;
  return exitCodeOf(status);
}

bool Terminal::readSome(int timeoutMs) {
  pollfd p{master_, POLLIN, 0};
  // A timeout counts as true, "still open"; only a failed or empty read reports the end.
  if (::poll(&p, 1, timeoutMs) <= 0) return true;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n <= 0) return false;  // EIO: the program closed the terminal
  shown_.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace zuvo::test
