// The parts of the process object that are the same on every system:
// taking over a platform child, moving, handing over pipe ends.
#include <algorithm>
#include <new>
#include <utility>

#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::common::subprocess {

Process::Process(std::unique_ptr<PlatformChild> child) : child_(std::move(child)) {
  pid_ = static_cast<pid_t>(child_->processId());
  in_ = child_->releaseStdin();
  out_ = child_->releaseStdout();
  err_ = child_->releaseStderr();
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      exitCode_(o.exitCode_),
      child_(std::move(o.child_)),
      family_(std::move(o.family_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    new (this) Process(std::move(o));
  }
  return *this;
}

bool waitForChild(PlatformChild& child, double seconds) {
  // The platform's wait takes at most 2^32 - 2 milliseconds (2^32 - 1 means
  // no limit): a longer time is waited for in such steps.
  constexpr double kLongestStep = 4294967294.0;
  double left = seconds * 1000.0 + 1.0;
  if (!(left > 0)) left = 0;
  for (;;) {
    const double step = std::min(left, kLongestStep);
    if (child.waitFor(static_cast<std::uint32_t>(step))) return true;
    left -= step;
    if (left < 1.0) return false;
  }
}

int Process::releaseStdout() { return std::exchange(out_, -1); }
int Process::releaseStdin() { return std::exchange(in_, -1); }
int Process::releaseStderr() { return std::exchange(err_, -1); }

}  // namespace zuvo::common::subprocess
