#include "zuvocommon/system/process_state.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "zuvocommon/exceptions.hpp"

namespace zuvo {

namespace {
std::vector<std::string>& args() {
  static std::vector<std::string> a;
  return a;
}
volatile sig_atomic_t g_interrupted = 0;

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

}  // namespace zuvo
