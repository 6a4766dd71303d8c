// The process object on Windows, where every child is one of the Windows
// platform (started through windows::Services::startProcess):
// the POSIX runner of subprocess.cpp (fork, process groups, poll) has no
// Windows form, so here the object hands its calls to the platform child
// and owns the C runtime descriptors of its pipe ends.
#include "zuvocommon/system/subprocess.hpp"

#include <fmt/format.h>
#include <io.h>
#include <utility>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/windows_services.hpp"

namespace zuvo::common::subprocess {

Process::~Process() {
  closeAll();
  if (child_ && !exitCode_) wait();
}

void Process::closeAll() {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) ::_close(*fd);
    *fd = -1;
  }
}

void Process::closeStdin() {
  if (in_ >= 0) ::_close(in_);
  in_ = -1;
}

std::optional<int> Process::poll() {
  if (child_ && !exitCode_) exitCode_ = child_->exitCode();
  return exitCode_;
}

int Process::wait() {
  if (child_ && !exitCode_) {
    child_->waitFor(std::nullopt);
    exitCode_ = child_->exitCode();
  }
  return exitCode_.value_or(0);
}

int Process::wait(const Timeout& timeout) {
  if (!timeout.limited()) return wait();
  if (child_ && !exitCode_) waitForChild(*child_, timeout.seconds());
  if (!poll()) throw TimeoutError(fmt::format("Process {} did not end within {} seconds", pid_, timeout.seconds()));
  return *exitCode_;
}

void Process::killGroup() {
  if (child_) child_->kill();
}

Process start(const Argv& argv, const StartOptions& options) {
  return Process(windows::services().startProcess(argv, options));
}

}  // namespace zuvo::common::subprocess
