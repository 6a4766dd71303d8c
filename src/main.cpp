#include "zuvoutils/dispatcher.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#endif

int main(int argc, char** argv) { return zuvo::utils::processMain(argc, argv); }

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime of this compiler records each thread's
// dynamic thread-local blocks (those of the interpreter module, loaded
// later) as __tls_get_addr hands them out, and guesses a block's extent: one
// that begins 16 bytes past a page boundary is taken for the layout of an
// old C library, whose block header it reads from the 16 bytes before. Under
// its own allocator those are a chunk header: the range is wild, and the
// leak checker's scan of a thread holding such a block (a pool worker inside
// a script's job when the process ends) dies in the checker ("Tracer caught
// signal 11"), with no report. Without the interception the checker still
// finds every dynamic block, through the thread's vector of them, which the
// C library keeps in the thread's static thread-local area that it scans.
// The environment's ASAN_OPTIONS come after these and may change them.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace {

// This compiler's sanitizer runtime takes none of its allocator's locks
// around fork: a child made while another thread was inside an allocation
// inherits that lock held for good, and the leak check at its exit, which
// takes every allocator lock, waits for ever (a script that forks right
// after starting a pool's workers, whose starts allocate). Such a check
// would scan threads that do not exist in the child anyway; it is left out
// there. A child of a process with one thread is checked as before.
std::atomic<bool> gThreadsAtFork{false};
std::atomic<bool> gForkedWithThreads{false};

// The number of threads of this process (field 20 of /proc/self/stat),
// read without allocating.
long threadCount() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buffer[n] = '\0';
  // The name (field 2) is in parentheses and may hold spaces: fields are
  // counted from the last ')'.
  const char* p = buffer + n;
  while (p > buffer && *p != ')') --p;
  int field = 2;
  for (; *p != '\0'; ++p) {
    if (*p == ' ' && ++field == 20) return std::strtol(p + 1, nullptr, 10);
  }
  return 0;
}

[[maybe_unused]] const bool gForkHandlers = [] {
  ::pthread_atfork([] { gThreadsAtFork.store(threadCount() > 1); }, nullptr,
                   [] { gForkedWithThreads.store(gThreadsAtFork.load()); });
  return true;
}();

}  // namespace

extern "C" int __lsan_is_turned_off() { return gForkedWithThreads.load() ? 1 : 0; }
#endif
