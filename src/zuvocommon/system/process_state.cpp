#include "zuvocommon/system/process_state.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdint>
#include <memory>
#include <utility>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/child_slots.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/process_family.hpp"

namespace zuvo {

namespace {
std::vector<std::string>& args() {
  static std::vector<std::string> a;
  return a;
}
volatile sig_atomic_t g_interrupted = 0;
thread_local int t_shields = 0;
std::atomic<int> g_wakeFd{-1};


void wake() {
  const int fd = g_wakeFd.load();
  if (fd < 0) return;
  const std::uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}

bool onMainThread() {
  // The thread whose id is the process's own.
  return static_cast<pid_t>(::gettid()) == ::getpid();
}

extern "C" void onInterrupt(int signal) {
  if (g_interrupted) {
    killChildGroups();
    static const char msg[] = "Interrupted\n";
    ssize_t r = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)r;
    ::_exit(1);
  }
  noteInterrupt(signal);
}
}  // namespace

void setProcessArguments(int argc, char** argv) {
  args().assign(argv, argv + argc);
}

const std::vector<std::string>& processArguments() { return args(); }

void installInterruptHandler() {
  interruptWakeFd();
  struct sigaction sa{};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // One signal at a time: the second one finds the first one noted.
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = 0;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

bool interruptRequested() { return g_interrupted != 0; }

int interruptSignal() { return g_interrupted; }

int interruptWakeFd() {
  int fd = g_wakeFd.load();
  if (fd >= 0) return fd;
  const int made = ::eventfd(g_interrupted ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (made < 0) return -1;
  if (!g_wakeFd.compare_exchange_strong(fd, made)) {
    ::close(made);
    return fd;
  }
  return made;
}

void noteInterrupt(int signal) {
  g_interrupted = signal;
  wake();
}

void registerChildGroup(pid_t group) { detail::addChildSlot(group); }

void unregisterChildGroup(pid_t group) { detail::removeChildSlot(group); }

namespace {

int childRoots(pid_t* roots) {
  int count = 0;
  detail::forEachChildSlot([&](pid_t id) {
    if (count < static_cast<int>(detail::kChildSlots)) roots[count++] = id;
  });
  return count;
}

}  // namespace

void killChildGroups() {
  // Static: no room for it on a signal handler's stack. The handler runs
  // once (a second signal ends the process).
  static family::Members members;
  members.count = 0;
  pid_t roots[detail::kChildSlots];
  const int count = childRoots(roots);
  // A child that leads a group of its own (no terminal) has it reached
  // too, even when its members left the tree.
  if (!family::collect({roots, count, roots, count}, members, true)) {
    for (int i = 0; i < count; ++i)
      if (::kill(-roots[i], SIGKILL) != 0) ::kill(roots[i], SIGKILL);
  }
  family::signalAll(members, SIGKILL);
}

void endChildGroups(std::chrono::duration<double> grace) {
  pid_t roots[detail::kChildSlots];
  const int count = childRoots(roots);
  auto members = std::make_unique<family::Members>();
  family::collect({roots, count, roots, count}, *members, false);
  for (int i = 0; i < count; ++i) ::kill(roots[i], SIGTERM);
  family::signalAll(*members, SIGTERM);
  // Remembered by process descriptor: the SIGKILL below must not reach a
  // process that took the id of one that ended meanwhile.
  std::vector<std::pair<pid_t, int>> remembered;
  for (int i = 0; i < members->count; ++i)
    remembered.emplace_back(members->ids[i], static_cast<int>(::syscall(SYS_pidfd_open, members->ids[i], 0)));
  // A leader has ended when its waiter reaped it (its slot is free), when it
  // is gone, or when it waits to be reaped.
  auto ended = [](pid_t leader) {
    bool registered = false;
    detail::forEachChildSlot([&](pid_t group) { registered = registered || group == leader; });
    if (!registered) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == leader;
  };
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline && !std::all_of(roots, roots + count, ended)) ::usleep(10000);
  // What is left (a grandchild that ignored SIGTERM, too), stopped first so
  // that none starts another process meanwhile.
  std::vector<pid_t> parents;
  for (int i = 0; i < count; ++i)
    if (!ended(roots[i])) parents.push_back(roots[i]);
  for (auto& [pid, fd] : remembered) {
    if (fd >= 0 && ::syscall(SYS_pidfd_send_signal, fd, SIGSTOP, nullptr, 0) == 0) parents.push_back(pid);
    if (fd >= 0) ::close(fd);
  }
  members->count = 0;
  family::collect({parents.data(), static_cast<int>(parents.size()), roots, count}, *members, true);
  family::signalAll(*members, SIGKILL);
}

void checkInterrupted() {
  if (g_interrupted) throw Interrupted{};
}

void clearInterrupt() {
  g_interrupted = 0;
  const int fd = g_wakeFd.load();
  std::uint64_t count = 0;
  if (fd >= 0) {
    ssize_t r = ::read(fd, &count, sizeof count);
    (void)r;
  }
}

bool interruptsReachThisThread() { return t_shields == 0 && onMainThread(); }

bool interruptShielded() { return t_shields > 0; }

void sleepInterruptibly(std::chrono::duration<double> duration) {
  common::clock()->sleepChecking(duration.count(), [] { interruptionPoint(); });
}

void interruptionPoint() {
  if (g_interrupted && interruptsReachThisThread()) throw Interrupted{};
}

InterruptShield::InterruptShield() { ++t_shields; }
InterruptShield::~InterruptShield() { --t_shields; }

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zuvo
