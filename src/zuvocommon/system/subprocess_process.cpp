// The parts of the process object that are the same on every system:
// taking over a platform child, moving, handing over pipe ends.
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
      child_(std::move(o.child_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    new (this) Process(std::move(o));
  }
  return *this;
}

int Process::releaseStdout() { return std::exchange(out_, -1); }
int Process::releaseStdin() { return std::exchange(in_, -1); }
int Process::releaseStderr() { return std::exchange(err_, -1); }

}  // namespace zuvo::common::subprocess
