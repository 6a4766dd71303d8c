#include "zuvocommon/system/subprocess.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <iconv.h>
#include <mutex>
#include <optional>
#include <termios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/process_family.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/system/text_parts.hpp"

namespace zuvo::common::subprocess {

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }

// The size of a relay's pipes and of the chunks it hands on.
constexpr int kRelayPipe = 1 << 20;
constexpr int kRelayPauseMs = 1;
// The longest pause before a range of a file is topped up (see runPipeline).
constexpr int kRangePauseMaxMs = 8;
constexpr std::uint64_t kRelayBatch = 128 * 1024;
constexpr unsigned kRelayGatherBelowCores = 4;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) { reset(); fd_ = std::exchange(o.fd_, -1); }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct PipePair {
  Fd read, write;
};

PipePair makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) OSError::raiseFromErrno(errno);
  return {Fd(fds[0]), Fd(fds[1])};
}

int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int exitCodeFromStatus(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

// The program's path: argv[0] itself when it holds a "/", else the first
// executable match in the child's PATH ("/bin:/usr/bin" when unset).
std::string resolveProgram(const std::string& program, const Environment& env) {
  auto it = env.find("PATH");
  auto found = findProgram(program, it == env.end() ? std::nullopt : std::optional<std::string>(it->second));
  if (!found) OSError::raiseFromErrno(ENOENT, program);
  return *found;
}

std::vector<std::string> envStrings(const Environment& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

[[noreturn]] void childFail(int errPipe, int err) {
  while (::write(errPipe, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
// A child stays in the tool's process group (the shell's job) unless
// `ownGroup` (the tool has no terminal) or `detach` says otherwise.
[[noreturn]] void childExec(const char* path, char* const* argv, char* const* envp, int stdio[3], int errPipe,
                            const Credentials* user, const char* cwd, bool detach, const std::vector<int>& keepFds,
                            const ChildSetup* setup, bool ownGroup) {
  if (detach) {
    if (::setsid() < 0) childFail(errPipe, errno);
  } else if (ownGroup && ::setpgid(0, 0) != 0) {
    childFail(errPipe, errno);
  }
  // The tool's own handlers never run in the child (exec would drop them
  // anyway; a signal before it must end the child, not note an interrupt).
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) ::signal(s, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  for (int i = 0; i < 3; ++i) {
    if (stdio[i] < 0) continue;
    if (stdio[i] == i) {
      ::fcntl(i, F_SETFD, 0);
    } else if (::dup2(stdio[i], i) < 0) {
      childFail(errPipe, errno);
    }
  }
  for (int fd : keepFds)
    if (::fcntl(fd, F_SETFD, 0) != 0) childFail(errPipe, errno);
  if (cwd && *cwd && ::chdir(cwd) != 0) childFail(errPipe, errno);
  if (user) {
    if (::setgid(user->gid) != 0) childFail(errPipe, errno);
    if (::setgroups(user->groups.size(), user->groups.data()) != 0) childFail(errPipe, errno);
    if (::setuid(user->uid) != 0) childFail(errPipe, errno);
  }
  if (setup)
    if (int err = setup->inChild(); err != 0) childFail(errPipe, err);
  ::execve(path, argv, envp);
  childFail(errPipe, errno);
}

}  // namespace

// ---- the family of a child ----

// The processes a child started that were sent SIGTERM: by process
// descriptor, so that a later SIGKILL never reaches a process that took a
// reused id. Orphans among them (their parent, the child, has ended) are
// still reached through them.
struct Process::FamilyRecord {
  bool ownGroup = false;  // the child leads a process group of its own
  std::vector<std::pair<pid_t, int>> remembered;  // id, process descriptor

  explicit FamilyRecord(bool own) : ownGroup(own) {}
  ~FamilyRecord() {
    for (auto& [pid, fd] : remembered)
      if (fd >= 0) ::close(fd);
  }
  FamilyRecord(const FamilyRecord&) = delete;
  FamilyRecord& operator=(const FamilyRecord&) = delete;
};

struct ProcessAccess {
  static Process make(pid_t pid, int in, int out, int err) {
    Process p;
    p.pid_ = pid;
    p.in_ = in;
    p.out_ = out;
    p.err_ = err;
    return p;
  }
  static void startFamily(Process& p, bool ownGroup) { p.family_ = std::make_shared<Process::FamilyRecord>(ownGroup); }
  /// SIGTERM to the child and what it started, asking them to end on their
  /// own; they are remembered for killGroup().
  static void terminateGroup(Process& p) {
    if (p.child_) {
      p.child_->kill();
      return;
    }
    if (p.pid_ <= 0 || p.exitCode_) return;
    p.signalFamily(SIGTERM);
  }
};

namespace {

bool alive(int pidFd, int signal = 0) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0) == 0;
#else
  (void)pidFd;
  (void)signal;
  return false;
#endif
}

}  // namespace

void Process::signalFamily(int signal) {
  if (pid_ <= 0) return;
  const bool kill = signal == SIGKILL;
  std::vector<pid_t> parents, groups;
  // A reaped child's id may belong to another process by now; its group id
  // cannot while the group has members.
  if (!exitCode_) parents.push_back(pid_);
  if (family_ && family_->ownGroup) groups.push_back(pid_);
  if (family_) {
    for (auto& [pid, fd] : family_->remembered)
      if (fd >= 0 && alive(fd, kill ? SIGSTOP : 0)) parents.push_back(pid);
  }
  auto members = std::make_unique<family::Members>();
  const family::Roots roots{parents.data(), static_cast<int>(parents.size()), groups.data(),
                            static_cast<int>(groups.size())};
  if (!family::collect(roots, *members, kill)) {
    // No /proc: the child and its group are all that can be reached.
    if (!groups.empty()) ::kill(-pid_, signal);
  }
  family::signalAll(*members, signal);
  if (kill) return;
  if (!family_) family_ = std::make_shared<FamilyRecord>(false);
  for (int i = 0; i < members->count; ++i) {
    const pid_t pid = members->ids[i];
    const bool known = std::any_of(family_->remembered.begin(), family_->remembered.end(),
                                   [&](const auto& entry) { return entry.first == pid; });
    if (!known) family_->remembered.emplace_back(pid, openPidFd(pid));
  }
}

// ---- the terminal ----
//
// Job control belongs to the shell. Where the tool has a controlling
// terminal, its children stay in its process group (the shell's job) and
// the terminal's foreground is never handed around: Ctrl-C, Ctrl-Z, `bg`,
// `fg` and a hang-up reach the tool and its children together, and a child
// that reads the terminal while the job is in the background stops the
// whole job (the kernel signals the group), which the shell reports and
// `fg` continues. Without a terminal each child leads a group of its own.
//
// The terminal's modes as the tool found them before its first running
// child are put back when a child ends by a signal (a prompt ended with its
// echo off), as a shell does for a job ended so, while the tool's group
// holds the terminal's foreground.

namespace {

std::mutex g_terminalMutex;
int g_terminalChildren = 0;           // started (or starting) while the tool had a terminal
std::vector<pid_t> g_terminalPids;    // those of them that run
std::optional<termios> g_modesFound;  // before the first of them

int openTerminal() { return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

// Whether the tool has a controlling terminal; when so, the child about to
// start is counted (terminalChildStarted() or terminalChildEnded() follows).
bool terminalChildStarting() {
  Fd tty(openTerminal());
  if (tty.get() < 0) return false;
  std::lock_guard lock(g_terminalMutex);
  if (g_terminalChildren++ == 0) {
    termios modes{};
    if (::tcgetattr(tty.get(), &modes) == 0) g_modesFound = modes;
  }
  return true;
}

void terminalChildStarted(pid_t pid) {
  std::lock_guard lock(g_terminalMutex);
  g_terminalPids.push_back(pid);
}

bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// `pid` 0: a child that never started. Returns whether `pid` was one.
bool terminalChildEnded(pid_t pid, int status) {
  std::lock_guard lock(g_terminalMutex);
  if (pid != 0) {
    auto it = std::find(g_terminalPids.begin(), g_terminalPids.end(), pid);
    if (it == g_terminalPids.end()) return false;
    g_terminalPids.erase(it);
  }
  if (pid != 0 && WIFSIGNALED(status) && g_modesFound) {
    Fd tty(openTerminal());
    termios now{};
    if (tty.get() >= 0 && ::tcgetpgrp(tty.get()) == ::getpgrp() && ::tcgetattr(tty.get(), &now) == 0 &&
        !sameModes(now, *g_modesFound))
      ::tcsetattr(tty.get(), TCSANOW, &*g_modesFound);
  }
  if (--g_terminalChildren == 0) g_modesFound.reset();
  return true;
}

void childReaped(pid_t pid, int status) {
  unregisterChildGroup(pid);
  if (!terminalChildEnded(pid, status) || !WIFSIGNALED(status)) return;
  // The terminal's Ctrl-C or hang-up reached the tool's whole group: it is
  // noted here already, in case the handler runs on another thread after
  // the waiting one has seen the child end by it.
  if (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGHUP) noteInterrupt(WTERMSIG(status));
}

}  // namespace

Argv shellArgv(std::string line) { return {"/bin/sh", "-c", std::move(line)}; }

std::string shellQuote(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_./-+:=@%,").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::optional<std::string> findProgram(const std::string& name, const std::optional<std::string>& searchPath) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? std::optional(name) : std::nullopt;
  if (name.empty()) return std::nullopt;
  for (const auto& dir : text_parts::split(searchPath.value_or("/bin:/usr/bin"), ':')) {
    std::string candidate = dir.empty() ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
    if (executable(candidate)) return candidate;
  }
  return std::nullopt;
}

Environment defaultEnvironment() {
  return popenPatched() ? popenEnvironment(programEnvironment()) : programEnvironment();
}

// ---- Process ----

Process::~Process() {
  closeAll();
  if (pid_ > 0 && !exitCode_) wait();
}

void Process::closeAll() {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Process::closeStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

std::optional<int> Process::poll() {
  if (child_) {
    if (!exitCode_) exitCode_ = child_->exitCode();
    return exitCode_;
  }
  if (exitCode_ || pid_ <= 0) return exitCode_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exitCode_ = exitCodeFromStatus(status);
    childReaped(pid_, status);
  }
  return exitCode_;
}

int Process::wait() {
  if (child_) {
    if (!exitCode_ && child_->waitFor(std::nullopt)) exitCode_ = child_->exitCode();
    return exitCode_.value_or(0);
  }
  if (exitCode_ || pid_ <= 0) return exitCode_.value_or(0);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  exitCode_ = r == pid_ ? exitCodeFromStatus(status) : -SIGKILL;
  childReaped(pid_, r == pid_ ? status : 0);
  return *exitCode_;
}

int Process::waitInterruptibly() {
  if (child_ || pid_ <= 0 || exitCode_ || !interruptsReachThisThread()) return wait();
  const int wakeFd = interruptWakeFd();
  Fd pidFd(openPidFd(pid_));
  for (;;) {
    interruptionPoint({this});
    if (poll()) {
      interruptionPoint({this});  // the child was ended by the terminal's signal
      return *exitCode_;
    }
    pollfd fds[2] = {{pidFd.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // Without a process descriptor (old kernels) the state is looked at every 10 ms.
    ::poll(fds, 2, pidFd.get() >= 0 && wakeFd >= 0 ? -1 : 10);
  }
}

int Process::wait(const Timeout& timeout) {
  if (!timeout.limited()) return wait();
  if (poll()) return *exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout.seconds());
  if (child_) {
    waitForChild(*child_, timeout.seconds());
  } else if (pid_ > 0) {
    const int pidFd = openPidFd(pid_);
    while (!poll() && std::chrono::steady_clock::now() < deadline) {
      const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      // Without a process descriptor (old kernels) the state is looked at every 10 ms.
      pollfd one{pidFd, POLLIN, 0};
      const int waitMs = static_cast<int>(left * 1000.0) + 1;
      if (pidFd >= 0) ::poll(&one, 1, waitMs);
      else ::poll(nullptr, 0, std::min(waitMs, 10));
    }
    if (pidFd >= 0) ::close(pidFd);
  }
  if (!poll()) throw TimeoutError(fmt::format("Process {} did not end within {} seconds", pid_, timeout.seconds()));
  return *exitCode_;
}

void Process::killGroup() {
  if (child_) {
    child_->kill();
    return;
  }
  // What the child started outlives it (a grandchild in the child's group or
  // one sent SIGTERM before): it is reached even once the child has ended.
  signalFamily(SIGKILL);
}

// ---- interrupts ----

int interruptWakeFd() { return interruptsReachThisThread() ? zuvo::interruptWakeFd() : -1; }

void endInterrupted(const std::vector<Process*>& children) {
  for (Process* p : children) {
    p->closeStdin();
    ProcessAccess::terminateGroup(*p);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kInterruptGraceSeconds);
  for (Process* p : children) {
    if (p->pid() <= 0) continue;
    Fd pidFd(openPidFd(p->pid()));
    while (!p->poll() && std::chrono::steady_clock::now() < deadline) {
      const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      const int waitMs = static_cast<int>(left * 1000.0) + 1;
      pollfd one{pidFd.get(), POLLIN, 0};
      ::poll(&one, 1, pidFd.get() >= 0 ? waitMs : std::min(waitMs, 10));
    }
  }
  // What is left of each group (a grandchild that ignored SIGTERM, too).
  for (Process* p : children) p->killGroup();
  for (Process* p : children) p->wait();
}

void interruptionPoint(const std::vector<Process*>& children) {
  if (!interruptRequested() || !interruptsReachThisThread()) return;
  logger().info("Interrupted: ending the child processes");
  endInterrupted(children);
  throw Interrupted{};
}

// ---- start ----

namespace {

Process startImpl(const Argv& argv, const StartOptions& options, bool detach) {
  if (argv.empty()) throw ValueError("Empty command");
  for (int fd : options.keepFds)
    if (fd <= 2 || ::fcntl(fd, F_GETFD) < 0)
      throw ValueError(fmt::format("Cannot pass descriptor {} to {}: not an open descriptor above 2", fd, argv[0]));
  Environment env = options.env ? *options.env : defaultEnvironment();
  std::string path = resolveProgram(argv[0], env);

  std::vector<std::string> argStrings(argv.begin(), argv.end());
  std::vector<std::string> envList = envStrings(env);
  std::vector<char*> cArgv = cStrings(argStrings);
  std::vector<char*> cEnv = cStrings(envList);

  Fd devNull;
  auto needNull = [&] {
    if (devNull.get() < 0) {
      devNull = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (devNull.get() < 0) OSError::raiseFromErrno(errno, "/dev/null");
    }
    return devNull.get();
  };
  PipePair inPipe, outPipe, errPipe;
  int stdio[3] = {-1, -1, -1};
  if (options.in == Stdio::pipe) {
    inPipe = makePipe();
    stdio[0] = inPipe.read.get();
  } else if (options.in == Stdio::null) {
    stdio[0] = needNull();
  } else if (options.in == Stdio::fd) {
    stdio[0] = options.inFd;
  }
  if (options.out == Stdio::pipe) {
    outPipe = makePipe();
    stdio[1] = outPipe.write.get();
  } else if (options.out == Stdio::null) {
    stdio[1] = needNull();
  } else if (options.out == Stdio::fd) {
    stdio[1] = options.outFd;
  }
  if (options.err == Stdio::pipe) {
    errPipe = makePipe();
    stdio[2] = errPipe.write.get();
  } else if (options.err == Stdio::null) {
    stdio[2] = needNull();
  } else if (options.err == Stdio::merge) {
    stdio[2] = stdio[1] >= 0 ? stdio[1] : 1;
  } else if (options.err == Stdio::fd) {
    stdio[2] = options.errFd;
  }
  PipePair report = makePipe();

  const bool terminal = !detach && terminalChildStarting();
  pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    if (terminal) terminalChildEnded(0, 0);
    OSError::raiseFromErrno(err);
  }
  if (pid == 0) {
    if (detach) {
      // Intermediate process: the grandchild is reparented once we leave.
      pid_t grandchild = ::fork();
      if (grandchild < 0) childFail(report.write.get(), errno);
      if (grandchild > 0) ::_exit(0);
    }
    childExec(path.c_str(), cArgv.data(), cEnv.data(), stdio, report.write.get(),
              options.user ? &*options.user : nullptr, options.cwd.c_str(), detach, options.keepFds,
              options.childSetup, !terminal);
  }
  if (!detach) {
    // Made here too, so that the group exists before the child runs on.
    if (!terminal) ::setpgid(pid, pid);
    registerChildGroup(pid);
  }
  if (terminal) terminalChildStarted(pid);
  report.write.reset();
  inPipe.read.reset();
  outPipe.write.reset();
  errPipe.write.reset();

  Process process = ProcessAccess::make(pid, inPipe.write.release(), outPipe.read.release(), errPipe.read.release());
  if (!detach) ProcessAccess::startFamily(process, !terminal);
  if (detach) process.wait();  // reaps the intermediate process at once

  int childErrno = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof childErrno) {
    process.closeStdin();
    if (!detach) process.wait();
    OSError::raiseFromErrno(childErrno, argv[0]);
  }
  logger().trace(fmt::format("Process {} started: {}", pid, argv[0]));
  return process;
}

// Writes as much of `data` from `offset` as the pipe takes without blocking.
// A reader that has gone makes the rest of the input moot (returns true: done).
bool writeSome(int fd, std::string_view data, std::size_t& offset) {
  PipeSignalHeld held;
  bool done = false;
  while (offset < data.size()) {
    ssize_t n = ::write(fd, data.data() + offset, data.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno == EPIPE) {
        done = true;
      }
      break;
    }
  }
  return done || offset >= data.size();
}

// Reads what the pipe has into `chunk` and appends it to `into` (when
// given). Returns false once the pipe is at its end (or broken). A pipe's
// read returns less than asked only when it has emptied the pipe: the pipe
// is not asked again (its end, if it came, is seen in a later round).
bool drain(int fd, std::string* into, std::string& chunk) {
  char buffer[65536];
  chunk.clear();
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      chunk.append(buffer, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) == sizeof buffer) continue;
      if (into) *into += chunk;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    bool stillOpen = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (into) *into += chunk;
    return stillOpen;
  }
}

}  // namespace

Process start(const Argv& argv, const StartOptions& options) { return startImpl(argv, options, false); }

void startDetached(const Argv& argv, const std::optional<Environment>& env) {
  StartOptions options;
  options.env = env;
  options.in = options.out = options.err = Stdio::null;
  startImpl(argv, options, true);
}

// ---- run ----

Result run(const Argv& argv, const RunOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  StartOptions startOptions;
  startOptions.env = options.env;
  startOptions.in = options.input ? Stdio::pipe : Stdio::inherit;
  startOptions.out = Stdio::pipe;
  startOptions.err = options.err;
  startOptions.cwd = options.cwd;
  Process process = start(argv, startOptions);

  Result result;
  try {
    Fd pidFd(openPidFd(process.pid()));
    const int wakeFd = interruptWakeFd();
    int outFd = process.stdoutFd(), errFd = process.stderrFd();
    setNonBlocking(outFd);
    if (errFd >= 0) setNonBlocking(errFd);
    std::size_t inputOffset = 0;
    if (options.input) {
      setNonBlocking(process.stdinFd());
      if (options.input->empty()) process.closeStdin();
    }
    bool outOpen = true, errOpen = errFd >= 0;
    std::string chunk;

    // One round: standard output first, then standard error.
    auto readRound = [&] {
      if (outOpen) {
        outOpen = drain(outFd, &result.out, chunk);
        if (!chunk.empty() && options.onOutput) options.onOutput(Stream::out, chunk);
      }
      if (errOpen) {
        errOpen = drain(errFd, &result.err, chunk);
        if (!chunk.empty() && options.onOutput) options.onOutput(Stream::err, chunk);
      }
    };

    for (;;) {
      std::vector<pollfd> fds;
      if (outOpen) fds.push_back({outFd, POLLIN, 0});
      if (errOpen) fds.push_back({errFd, POLLIN, 0});
      if (process.stdinFd() >= 0) fds.push_back({process.stdinFd(), POLLOUT, 0});
      if (pidFd.get() >= 0) fds.push_back({pidFd.get(), POLLIN, 0});
      if (wakeFd >= 0) fds.push_back({wakeFd, POLLIN, 0});
      int waitMs = pidFd.get() >= 0 ? -1 : 10;
      if (options.timeout.limited()) {
        double left = options.timeout.seconds() - std::chrono::duration<double>(Clock::now() - started).count();
        int leftMs = left <= 0 ? 0 : static_cast<int>(left * 1000.0) + 1;
        waitMs = waitMs < 0 ? leftMs : std::min(waitMs, leftMs);
      }
      if (::poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR) OSError::raiseFromErrno(errno);
      interruptionPoint({&process});

      if (process.stdinFd() >= 0 && writeSome(process.stdinFd(), *options.input, inputOffset)) process.closeStdin();
      readRound();
      if (process.poll()) {
        readRound();  // what the child wrote before it ended
        interruptionPoint({&process});  // the child was ended by the terminal's signal
        break;
      }
      if (options.timeout.limited() &&
          std::chrono::duration<double>(Clock::now() - started).count() >= options.timeout.seconds()) {
        process.killGroup();
        process.wait();
        throw TimeoutError(fmt::format("Command '{}' timed out after {} seconds", argv[0], options.timeout.seconds()));
      }
    }
  } catch (...) {
    process.killGroup();
    process.closeStdin();
    process.wait();
    throw;
  }
  result.exitCode = *process.poll();
  logger().trace(fmt::format("Process {} ended with exit code {}", process.pid(), result.exitCode));
  if (!options.quiet && logger().isEnabledFor(logging::TRACE)) {
    logger().trace(fmt::format("Process {} output: {}{}", process.pid(), result.out, result.err));
  }
  return result;
}

// ---- pipelines ----

PipelineResult runPipeline(const std::vector<Argv>& commands, const PipelineOptions& options) {
  using Clock = std::chrono::steady_clock;
  if (commands.empty()) throw ValueError("Empty pipeline");
  const auto started = Clock::now();
  const std::size_t n = commands.size();
  Environment env = options.env ? *options.env : defaultEnvironment();

  Fd inputFile;
  if (!options.inputFile.empty()) {
    inputFile = Fd(::open(options.inputFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (inputFile.get() < 0) OSError::raiseFromErrno(errno, options.inputFile);
  }
  // The output goes to a new file that is moved over the name when the
  // pipeline ends (or is cut short): whatever another account put at the
  // name is replaced, never written through or waited on.
  std::optional<ReplacingFile> outputFile;
  if (!options.outputFile.empty()) outputFile.emplace(options.outputFile, ReplacingFile::IfCut::kept);

  std::vector<Process> processes;
  processes.reserve(n);
  PipelineResult result;
  result.err.resize(n);
  auto killAll = [&] {
    for (auto& p : processes) {
      p.killGroup();
      p.closeStdin();
    }
    for (auto& p : processes) p.wait();
  };
  const bool relayed = static_cast<bool>(options.relayTo);
  if (relayed && options.relayFrom + 1 >= n) throw ValueError("A relay needs a process after it");
  const bool sliced = options.inputFd >= 0 && options.inputLength >= 0 && options.inputFile.empty();
  try {
    Fd previousOut;  // read end of the pipe between the last started process and the next
    for (std::size_t i = 0; i < n; ++i) {
      StartOptions so;
      so.env = env;
      so.childSetup = options.childSetup;
      if (i < options.cwd.size()) so.cwd = options.cwd[i];
      Stdio err = i < options.err.size() ? options.err[i] : Stdio::pipe;
      so.err = err == Stdio::null ? Stdio::null : Stdio::pipe;
      if (i == 0) {
        if (sliced) {
          so.in = Stdio::pipe;
        } else if (inputFile.get() >= 0 || options.inputFd >= 0) {
          so.in = Stdio::fd;
          so.inFd = inputFile.get() >= 0 ? inputFile.get() : options.inputFd;
        } else {
          so.in = options.feed ? Stdio::pipe : Stdio::null;
        }
      } else if (relayed && i == options.relayFrom + 1) {
        so.in = Stdio::pipe;
      } else {
        so.in = Stdio::fd;
        so.inFd = previousOut.get();
      }
      PipePair link;
      if (relayed && i == options.relayFrom) {
        so.out = Stdio::pipe;
      } else if (i + 1 < n) {
        link = makePipe();
        so.out = Stdio::fd;
        so.outFd = link.write.get();
      } else if (outputFile) {
        so.out = Stdio::fd;
        so.outFd = outputFile->fd();
      } else {
        so.out = Stdio::pipe;
      }
      processes.push_back(start(commands[i], so));
      previousOut = std::move(link.read);
    }
    inputFile.reset();

    Process& first = processes.front();
    Process& last = processes.back();
    std::string pending;
    std::size_t pendingOffset = 0;
    bool inputDone = first.stdinFd() < 0;
    if (!inputDone) setNonBlocking(first.stdinFd());
    // A range of a file goes into the first process's pipe by splice(2).
    loff_t sliceAt = options.inputOffset;
    std::int64_t sliceLeft = sliced ? options.inputLength : 0;
    int rangePipe = 0;
    if (sliced) {
      rangePipe = ::fcntl(first.stdinFd(), F_SETPIPE_SZ, kRelayPipe);
      if (rangePipe <= 0) rangePipe = ::fcntl(first.stdinFd(), F_GETPIPE_SZ);
    }
    // Splices what the pipe takes. A full pipe holds milliseconds of the
    // first process's input: it is topped up after a pause, not at each
    // read that makes room (a decompressor reads a few KiB at a time). The
    // pause follows the pace at which the process takes its input: about
    // as long as it takes to empty half the pipe, so that a slow reader
    // (a decompressor held back by what comes after it) is not looked at
    // every millisecond, and a fast one never finds the pipe empty.
    bool rangeFull = false;
    int rangePauseMs = kRelayPauseMs;
    std::optional<Clock::time_point> rangeFullAt;  // when the pipe was last found full
    std::int64_t rangeMoved = 0;                  // what went in since
    auto spliceRange = [&] {
      rangeFull = false;
      while (!inputDone) {
        if (sliceLeft == 0) {
          first.closeStdin();
          inputDone = true;
          break;
        }
        const ssize_t m = ::splice(options.inputFd, &sliceAt, first.stdinFd(), nullptr,
                                   static_cast<std::size_t>(std::min<std::int64_t>(sliceLeft, kRelayPipe)),
                                   SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        if (m > 0) {
          sliceLeft -= m;
          rangeMoved += m;
          if (options.inputHanded) *options.inputHanded += m;
        } else if (m == 0) {
          throw OSError(fmt::format("The input ended {} bytes before the end of its range", sliceLeft), EIO);
        } else if (errno == EAGAIN) {
          rangeFull = true;
          const auto now = Clock::now();
          if (rangeFullAt && rangePipe > 0) {
            const double ms = std::chrono::duration<double, std::milli>(now - *rangeFullAt).count();
            // The reader took `rangeMoved` bytes in `ms`.
            const double halfPipeMs = rangeMoved > 0 ? ms * (rangePipe / 2.0) / static_cast<double>(rangeMoved)
                                                     : static_cast<double>(kRangePauseMaxMs);
            rangePauseMs = std::clamp(static_cast<int>(halfPipeMs), kRelayPauseMs, kRangePauseMaxMs);
          }
          rangeFullAt = now;
          rangeMoved = 0;
          break;
        } else if (errno == EPIPE) {
          first.closeStdin();  // the reader has gone: the rest of the input is moot
          inputDone = true;
        } else if (errno != EINTR) {
          OSError::raiseFromErrno(errno);
        }
      }
    };
    bool outOpen = last.stdoutFd() >= 0;
    if (outOpen) setNonBlocking(last.stdoutFd());
    const bool outLate = outOpen && options.outputLatencyMs > 0;
    if (outLate) ::fcntl(last.stdoutFd(), F_SETPIPE_SZ, kRelayPipe);
    std::vector<bool> errOpen(n);
    for (std::size_t i = 0; i < n; ++i) {
      errOpen[i] = processes[i].stderrFd() >= 0;
      if (errOpen[i]) setNonBlocking(processes[i].stderrFd());
    }
    // The relay's pipes go to the caller, which moves the stream on.
    if (relayed) {
      Process& source = processes[options.relayFrom];
      Process& target = processes[options.relayFrom + 1];
      // Larger pipes: fewer wake-ups for a fast stream.
      ::fcntl(source.stdoutFd(), F_SETPIPE_SZ, kRelayPipe);
      ::fcntl(target.stdinFd(), F_SETPIPE_SZ, kRelayPipe);
      const int from = source.releaseStdout();
      options.relayTo(from, target.releaseStdin());
    }

    // A round reads only the outputs that poll() found readable (all of
    // them in the first round and at the end), and asks for the exit of a
    // process only once its descriptor said it has ended: a round costs no
    // system call for what has not changed.
    std::string chunk;
    bool readAll = true;
    bool outReady = false;
    Clock::time_point outDue{};  // when output that is not waited for is read next
    std::vector<bool> errReady(n, false);
    auto readRound = [&] {
      if (outOpen && (readAll || outReady || (outLate && Clock::now() >= outDue))) {
        if (outLate) outDue = Clock::now() + std::chrono::milliseconds(options.outputLatencyMs);
        outOpen = drain(last.stdoutFd(), options.keepOutput ? &result.out : nullptr, chunk);
        if (!chunk.empty() && options.onOutput) options.onOutput(n - 1, Stream::out, chunk);
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (!errOpen[i] || !(readAll || errReady[i])) continue;
        errOpen[i] = drain(processes[i].stderrFd(), &result.err[i], chunk);
        if (!chunk.empty() && options.onOutput) options.onOutput(i, Stream::err, chunk);
      }
    };
    const int wakeFd = interruptWakeFd();
    std::vector<Process*> all;
    std::vector<Fd> pidFds;  // readable once the process has ended
    for (auto& p : processes) {
      all.push_back(&p);
      pidFds.emplace_back(openPidFd(p.pid()));
    }
    std::vector<bool> mayHaveEnded(n);
    for (std::size_t i = 0; i < n; ++i) mayHaveEnded[i] = pidFds[i].get() < 0;
    auto ended = [&](std::size_t i) { return mayHaveEnded[i] && processes[i].poll().has_value(); };
    auto allEnded = [&] {
      bool done = true;
      for (std::size_t i = 0; i < n; ++i) done = ended(i) && done;
      return done;
    };
    // The writes into the pipes below fail with EPIPE once a reader has
    // gone; the signal is held once for the whole run.
    PipeSignalHeld held;
    for (;;) {
      interruptionPoint(all);
      // Hand the first process more input while it takes it.
      if (sliced) spliceRange();
      while (!inputDone && !sliced) {
        if (pendingOffset >= pending.size()) {
          pending.clear();
          pendingOffset = 0;
          if (!options.feed(pending)) {
            first.closeStdin();
            inputDone = true;
            break;
          }
          continue;
        }
        bool readerGone = writeSome(first.stdinFd(), pending, pendingOffset);
        if (readerGone && pendingOffset < pending.size()) {
          first.closeStdin();  // the reader has gone: the rest of the input is moot
          inputDone = true;
        }
        if (pendingOffset < pending.size()) break;  // the pipe is full
      }
      readRound();
      if (allEnded()) {
        readAll = true;
        readRound();
        break;
      }
      if (options.onRound) options.onRound();
      std::vector<pollfd> fds;
      const std::size_t outAt = fds.size();
      if (outOpen && !outLate) fds.push_back({last.stdoutFd(), POLLIN, 0});
      std::vector<std::size_t> errAt(n, SIZE_MAX), pidAt(n, SIZE_MAX);
      for (std::size_t i = 0; i < n; ++i)
        if (errOpen[i]) {
          errAt[i] = fds.size();
          fds.push_back({processes[i].stderrFd(), POLLIN, 0});
        }
      int inputPauseMs = -1;
      if (!inputDone && rangeFull) inputPauseMs = rangePauseMs;
      else if (!inputDone) fds.push_back({first.stdinFd(), POLLOUT, 0});
      if (wakeFd >= 0) fds.push_back({wakeFd, POLLIN, 0});
      // Exits wake the loop through the processes' descriptors; without
      // them, the processes are polled every 10 ms.
      int waitMs = -1;
      bool running = false;
      for (std::size_t i = 0; i < n; ++i) {
        if (ended(i)) continue;
        running = true;
        if (pidFds[i].get() >= 0) {
          pidAt[i] = fds.size();
          fds.push_back({pidFds[i].get(), POLLIN, 0});
        } else {
          waitMs = 10;
        }
      }
      if (options.timeout.limited()) {
        double left = options.timeout.seconds() - std::chrono::duration<double>(Clock::now() - started).count();
        if (left <= 0) {
          killAll();
          throw TimeoutError(fmt::format("Command '{}' timed out after {} seconds", pipelineText(commands),
                                         options.timeout.seconds()));
        }
        const int leftMs = static_cast<int>(left * 1000.0) + 1;
        waitMs = waitMs < 0 ? leftMs : std::min(waitMs, leftMs);
      }
      for (const int pauseMs : {outLate ? options.outputLatencyMs : -1, inputPauseMs})
        if (pauseMs >= 0) waitMs = waitMs < 0 ? pauseMs : std::min(waitMs, pauseMs);
      // Nothing to wait for when the last process ended since the check.
      if (!running) waitMs = 0;
      const int polled = ::poll(fds.data(), fds.size(), waitMs);
      if (polled < 0 && errno != EINTR) OSError::raiseFromErrno(errno);
      // A failed or interrupted poll() says nothing: every output is read.
      readAll = polled < 0;
      outReady = outOpen && !outLate && (readAll || fds[outAt].revents != 0);
      for (std::size_t i = 0; i < n; ++i) {
        errReady[i] = errAt[i] != SIZE_MAX && (readAll || fds[errAt[i]].revents != 0);
        if (pidAt[i] != SIZE_MAX && fds[pidAt[i]].revents != 0) mayHaveEnded[i] = true;
      }
    }
  } catch (...) {
    killAll();
    throw;
  }
  for (auto& p : processes) result.exitCodes.push_back(*p.poll());
  if (outputFile) outputFile->commit(ReplacingFile::Sync::no);
  return result;
}

bool writeToPipe(int fd, std::string_view data, std::size_t& offset) { return writeSome(fd, data, offset); }

namespace {
// How many PipeSignalHeld this thread is inside: only the outermost one
// changes the mask, so that a loop that holds the signal for its whole run
// makes no system call for the holds of the writes inside it.
thread_local int pipeSignalDepth = 0;
}  // namespace

PipeSignalHeld::PipeSignalHeld() : outermost_(pipeSignalDepth++ == 0) {
  if (!outermost_) return;
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  sigset_t pending;
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

PipeSignalHeld::~PipeSignalHeld() {
  --pipeSignalDepth;
  if (!outermost_) return;
  sigset_t pending;
  sigpending(&pending);
  if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
    timespec zero{0, 0};
    ::sigtimedwait(&pipe_, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

PipeRelay::PipeRelay(int from, std::vector<int> to)
    : from_(from), gathers_(usableCores() < kRelayGatherBelowCores) {
  for (int fd : to) copies_.push_back({fd});
}

PipeRelay::~PipeRelay() {
  closeCopies();
  if (from_ >= 0) ::close(from_);
  if (dropFd_ >= 0) ::close(dropFd_);
}

void PipeRelay::closeCopies() {
  for (const Copy& copy : copies_) ::close(copy.fd);
  copies_.clear();
}

std::size_t PipeRelay::ahead(std::size_t want) {
  // A copy can only take from the pipe's head (tee(2)): one that took
  // less than another waits for it there, and the caller takes no more
  // than every copy holds. Positions count the bytes of the stream.
  PipeSignalHeld held;
  while (want > 0 && !copies_.empty()) {
    std::uint64_t lowest = UINT64_MAX, lead = head_;
    for (const Copy& copy : copies_) {
      lowest = std::min(lowest, copy.at);
      lead = std::max(lead, copy.at);
    }
    if (lowest > head_) return static_cast<std::size_t>(std::min<std::uint64_t>(want, lowest - head_));
    if (gathers_) gather();
    for (std::size_t i = 0; i < copies_.size();) {
      Copy& copy = copies_[i];
      if (copy.at != head_) {
        ++i;
        continue;
      }
      // All the pipe holds, or what the copy ahead has.
      const std::size_t asked = lead > head_ ? static_cast<std::size_t>(lead - head_) : kRelayPipe;
      const ssize_t n = ::tee(from_, copy.fd, asked, 0);
      if (n > 0) {
        copy.at += static_cast<std::uint64_t>(n);
        lead = std::max(lead, copy.at);
        ++i;
      } else if (n == 0) {
        return 0;  // the writer has gone and the pipe is empty: the end of the stream
      } else if (errno == EPIPE) {
        ::close(copy.fd);  // its reader has gone
        copies_.erase(copies_.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (errno != EINTR) {
        OSError::raiseFromErrno(errno);
      }
    }
  }
  return want;  // nobody else reads: the caller's own read finds the end
}

void PipeRelay::gather() {
  // A writer of small pieces (pigz: 32 KiB) would wake this thread, and
  // through it the readers of the pipes, for each piece. Where they all
  // share few cores, every wake-up takes a core from the writer: once a
  // wait has brought some, the next one, if the pipe is empty, is a pause
  // of a moment, and what came meanwhile moves in one go (the pipe holds
  // far more than the moment brings); a pause that brought little goes
  // back to waiting for the writer. With cores to spare each piece moves
  // at once, so that the stream never waits for it.
  int available = 0;
  if (::ioctl(from_, FIONREAD, &available) != 0 || available > 0) return;
  const std::uint64_t moved = head_ - std::exchange(waitedAt_, head_);
  paused_ = paused_ ? moved >= kRelayBatch : moved > 0;
  if (paused_) ::poll(nullptr, 0, kRelayPauseMs);
}

void PipeRelay::finish() {
  try {
    if (dropFd_ < 0) dropFd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (dropFd_ < 0) OSError::raiseFromErrno(errno, "/dev/null");
    for (;;) {
      const std::size_t allowed = ahead(kRelayPipe);
      if (allowed == 0) break;
      const ssize_t n = ::splice(from_, nullptr, dropFd_, nullptr, allowed, 0);
      if (n > 0) took(static_cast<std::size_t>(n));
      else if (n == 0) break;
      else if (errno != EINTR) OSError::raiseFromErrno(errno);
    }
  } catch (...) {
    closeCopies();
    throw;
  }
  closeCopies();
}

std::string pipelineText(const std::vector<Argv>& commands) {
  auto quoted = [](const std::string& arg) {
    bool plain = !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                       "0123456789-_./=:,+%@") == std::string::npos;
    if (plain) return arg;
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string out;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i) out += " | ";
    for (std::size_t j = 0; j < commands[i].size(); ++j) {
      if (j) out += ' ';
      out += quoted(commands[i][j]);
    }
  }
  return out;
}

// ---- text ----

namespace {

// Length of the longest prefix of `s` that starts a valid UTF-8 sequence
// (0 when the first byte cannot start one); `complete` tells whether the
// prefix is a whole character.
std::size_t utf8Prefix(std::string_view s, bool& complete) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  complete = false;
  unsigned char c = b(0);
  if (c < 0x80) { complete = true; return 1; }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) { need = 2; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) { need = 3; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) { need = 3; hi = 0x8F; }
  else return 0;
  std::size_t i = 1;
  for (; i <= need && i < s.size(); ++i) {
    unsigned char x = b(i);
    if (x < lo || x > hi) return i;
    lo = 0x80;
    hi = 0xBF;
  }
  complete = i == need + 1;
  return i;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string decodeUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    bool complete = false;
    std::size_t n = utf8Prefix(bytes.substr(i), complete);
    if (complete) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      i += n == 0 ? 1 : n;
    }
  }
  return out;
}


}  // namespace

std::string decodeOutput(std::string_view bytes, std::string_view encoding) {
  std::string enc = text_parts::lowerAscii(encoding);
  if (enc == "utf-8" || enc == "utf8") return decodeUtf8(bytes);
  iconv_t cd = ::iconv_open("UTF-8", enc.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // Python-style names such as "latin-1" are known to iconv without the dash.
    std::string compact;
    for (char c : enc)
      if (c != '-' && c != '_') compact += c;
    cd = ::iconv_open("UTF-8", compact.c_str());
  }
  if (cd == reinterpret_cast<iconv_t>(-1)) throw LookupError("unknown encoding: " + std::string(encoding));
  std::string out;
  std::string in(bytes);
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    std::size_t r = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      out.append(kReplacement);  // undecodable or truncated byte
      ++inPtr;
      --inLeft;
    }
  }
  ::iconv_close(cd);
  return out;
}

std::string argvRepr(const Argv& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ", ";
    out += quoteText(argv[i]);
  }
  return out + "]";
}

}  // namespace zuvo::common::subprocess
