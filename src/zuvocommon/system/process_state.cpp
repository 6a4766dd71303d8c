#include "zuvocommon/system/process_state.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/clock.hpp"

namespace zuvo {

namespace {
std::vector<std::string>& args() {
  static std::vector<std::string> a;
  return a;
}
volatile sig_atomic_t g_interrupted = 0;
thread_local int t_shields = 0;

bool onMainThread() {
  // The thread whose id is the process's own.
  return static_cast<pid_t>(::gettid()) == ::getpid();
}

extern "C" void onInterrupt(int) {
  if (g_interrupted) {
    static const char msg[] = "Interrupted\n";
    ssize_t r = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)r;
    ::_exit(1);
  }
  g_interrupted = 1;
}
}  // namespace

void setProcessArguments(int argc, char** argv) {
  args().assign(argv, argv + argc);
}

const std::vector<std::string>& processArguments() { return args(); }

void installInterruptHandler() {
  struct sigaction sa{};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(SIGINT, &sa, nullptr);
}

bool interruptRequested() { return g_interrupted != 0; }

void noteInterrupt() { g_interrupted = 1; }

void checkInterrupted() {
  if (g_interrupted) throw Interrupted{};
}

void clearInterrupt() { g_interrupted = 0; }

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

}  // namespace zuvo
