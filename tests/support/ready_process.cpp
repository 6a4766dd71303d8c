/*
 * Spawns the helper with pipes on its standard input and output and blocks until its READY line
 * arrives, whose JSON becomes ready_. From then on only the write end of its input stays open, and
 * closing that in the destructor tells the helper to end.
 */
#include "support/ready_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "zuvocommon/utils/json.hpp"

extern char** environ;

namespace zuvo::test {

namespace {

// A bound for a machine under heavy load, never a speed check: the fake
// service makes its TLS keys at start, which alone took half a minute on
// eight cores busy with about thirty runnable jobs.
constexpr auto kStartTimeout = std::chrono::seconds(180);

// Lines before the READY line are dropped; "READY {}" returns "{}". A poll that times out or is
// interrupted goes back to the deadline check.
std::string readReadyLine(int fd, const std::string& name) {
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (true) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      if (line.rfind("READY ", 0) == 0) return line.substr(6);
      buffer.erase(0, nl + 1);
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error(name + " did not get ready");
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error(name + " ended before READY");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

ReadyProcess::ReadyProcess(const std::vector<std::string>& argv, const std::string& logFile,
                           const std::string& name) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // the input's write end would hide its closing from the helper. The copies made onto 0 and 1
  // lose the flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // With this copy left open, the read would never see the end of a helper that died early.
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start " + name);
  }
  pid_ = pid;
  stdinFd_ = in[1];
  try {
    ready_ = json_decode(readReadyLine(out[0], name));
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the child is ended and reaped
    // here.
    close(out[0]);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(stdinFd_);
    throw;
  }
  close(out[0]);
}

ReadyProcess::~ReadyProcess() {
  close(stdinFd_);
  // 50 waits of 20 ms give the helper about a second to end by itself.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(20000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace zuvo::test
