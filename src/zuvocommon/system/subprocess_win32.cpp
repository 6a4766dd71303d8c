// The process object on Windows, where every child is one of the Windows
// platform (started through windows::Services::startProcess):
// the POSIX runner of subprocess.cpp (fork, process groups, poll) has no
// Windows form, so here the object hands its calls to the platform child
// and owns the C runtime descriptors of its pipe ends. A wait for a child
// is a safe point here too: it waits on the process and on the interrupt
// event of the console's control handler (process_state.hpp) together,
// and an interrupt ends the child with everything it started (its job).
#include "zuvocommon/system/subprocess.hpp"

#include <fmt/format.h>
#include <io.h>

#include <utility>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/windows_services.hpp"
// Last: its macros (ERROR) clash with the logger's names.
#include <windows.h>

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
  if (child_ && !exitCode_) {
    exitCode_ = child_->exitCode();
    if (exitCode_) unregisterChildGroup(pid_);
  }
  return exitCode_;
}

int Process::wait() {
  if (child_ && !exitCode_) {
    child_->waitFor(std::nullopt);
    exitCode_ = child_->exitCode();
    unregisterChildGroup(pid_);
  }
  return exitCode_.value_or(0);
}

int Process::waitInterruptibly() {
  if (!child_ || exitCode_ || !interruptsReachThisThread()) return wait();
  const HANDLE event = static_cast<HANDLE>(interruptEvent());
  const HANDLE process = static_cast<HANDLE>(child_->waitHandle());
  for (;;) {
    interruptionPoint({this});
    if (poll()) return *exitCode_;
    if (event && process) {
      const HANDLE both[2] = {process, event};
      ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
    } else {
      // Without both objects the state is looked at every 10 ms.
      child_->waitFor(10);
    }
  }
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
  Process process(windows::services().startProcess(argv, options));
  // A second interrupt ends it before the process ends (killChildGroups).
  registerChildGroup(process.pid());
  return process;
}

// ---- interrupts ----

int interruptWakeFd() { return -1; }

void endInterrupted(const std::vector<Process*>& children) {
  // Windows asks no program to end on its own: each child's job (the child
  // and everything it started) is ended at once.
  for (Process* p : children) {
    p->closeStdin();
    p->killGroup();
  }
  for (Process* p : children) p->wait();
}

void interruptionPoint(const std::vector<Process*>& children) {
  if (!interruptRequested() || !interruptsReachThisThread()) return;
  common::logging::get_logger("zuvocommon.general").info("Interrupted: ending the child processes");
  endInterrupted(children);
  throw Interrupted{};
}

}  // namespace zuvo::common::subprocess
