/*
 * Starts programs for the tests and gathers what they print, with small helpers for temporary
 * directories, whole-file access and the state of a process. runProcess gives the child three
 * pipes, feeds its input and collects both outputs in one poll loop, then reaps it before
 * returning. Failing to set up the pipes or to start the program throws, whereas a program that
 * ends badly shows only in exitCode.
 */
#include "support/run_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zuvo::test {

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env, const std::string& argv0) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of the child, while the copies dup2 makes on 0, 1
  // and 2 stay open. A child holding the write end of its own input would never see end of file.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    auto eq = s.find('=');
    if (eq != std::string::npos) merged[s.substr(0, eq)] = s.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  // Pointers are taken only once envStrings is complete, since growing it later would leave them
  // dangling.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args = argv;
  if (!argv0.empty()) args[0] = argv0;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid;
  // argv must hold at least one entry. A bare name is searched in this process's PATH, not in one
  // passed through env.
  int rc = argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), envp.data())
               : posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("spawn failed: " + argv[0] + ": " + std::strerror(rc));
  }
  ProcessResult result;
  std::size_t written = 0;
  if (input.empty()) {
    close(inPipe[1]);
    inPipe[1] = -1;
  }
  int fds[3] = {outPipe[0], errPipe[0], inPipe[1]};
  // The end of both outputs ends the loop, even when the child has left part of its input unread.
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3];
    int n = 0;
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0) continue;
      p[n++] = pollfd{fds[i], static_cast<short>(i == 2 ? POLLOUT : POLLIN), 0};
    }
    if (poll(p, n, -1) < 0) continue;
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      // Closed slots are left out of p, so k and the slot number can differ: with standard output
      // closed, p[0] is standard error, slot 1.
      int i = p[k].fd == fds[0] ? 0 : p[k].fd == fds[1] ? 1 : 2;
      if (i == 2) {
        ssize_t w = write(fds[2], input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == input.size()) {
          close(fds[2]);
          fds[2] = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i], buf, sizeof buf);
      if (r <= 0) {
        close(fds[i]);
        fds[i] = -1;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  if (fds[2] >= 0) close(fds[2]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 gives 137, as in a shell.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string zuvoBinary() {
  const char* p = std::getenv("ZUVO_BINARY");
  if (!p) throw std::runtime_error("ZUVO_BINARY not set: run the tests through ctest");
  return p;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zuvo-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // An empty file sets the fail bit on s, yet str() still gives the empty string wanted here.
  s << f.rdbuf();
  return s.str();
}

bool processEnded(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string content;
  try {
    content.assign(std::istreambuf_iterator<char>(stat), {});
  } catch (const std::exception&) {
    return true;  // reaped between the opening and the reading ("No such process")
  }
  // The name in parentheses may itself hold a ")", so the last one counts: in "42 (a) b) Z 1" the
  // state letter stands two characters after it.
  const auto close = content.rfind(')');
  return close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
}

}  // namespace zuvo::test
