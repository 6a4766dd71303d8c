// The process object on Windows, where every child is one of the Windows
// platform (started through windows::Services::startProcess, which
// registers it with the interrupt handler):
// the POSIX runner of subprocess.cpp (fork, process groups, poll) has no
// Windows form, so here the object hands its calls to the platform child
// and owns the C runtime descriptors of its pipe ends. Every wait for a
// child is a safe point here (wait() as well as waitInterruptibly()): it
// waits on the process and on the interrupt event of the console's control
// handler (process_state.hpp) together, and an interrupt ends the child
// with everything it started (its job).
#include "zuvocommon/system/subprocess.hpp"

#include <fmt/format.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/windows_services.hpp"
// Last: its macros (ERROR) clash with the logger's names.
#include <windows.h>

namespace zuvo::common::subprocess {

// The waits without a safe point: the destructor's, and the one for
// children an interrupt has already ended.
struct ProcessAccess {
  static int waitToEnd(Process& p) {
    if (p.child_ && !p.exitCode_) {
      p.child_->waitFor(std::nullopt);
      p.exitCode_ = p.child_->exitCode();
    }
    return p.exitCode_.value_or(0);
  }

  /// Waits on the process and the interrupt event together, up to
  /// `seconds` (absent: until the child ends), with interruptionPoint()
  /// each time either wakes the wait.
  static void waitWatching(Process& p, std::optional<double> seconds) {
    const HANDLE event = static_cast<HANDLE>(interruptEvent());
    const HANDLE process = static_cast<HANDLE>(p.child_->waitHandle());
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
      interruptionPoint({&p});
      if (p.poll()) return;
      // The platform's wait takes at most 2^32 - 2 milliseconds (2^32 - 1
      // means no limit); without both objects the state is looked at
      // every 10 ms.
      DWORD step = event && process ? INFINITE - 1 : 10;
      if (seconds) {
        const double left =
            *seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (left <= 0) return;
        step = static_cast<DWORD>(std::min(left * 1000.0 + 1.0, static_cast<double>(step)));
      }
      if (event && process) {
        const HANDLE both[2] = {process, event};
        ::WaitForMultipleObjects(2, both, FALSE, step);
      } else {
        p.child_->waitFor(step);
      }
    }
  }
};

Process::~Process() {
  closeAll();
  ProcessAccess::waitToEnd(*this);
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

// Every wait for a child is a safe point on the thread that interrupts
// reach: a console Ctrl-C does not reach a child started without a console
// of its own, so the wait would otherwise outlast it.
int Process::wait() { return waitInterruptibly(); }

int Process::waitInterruptibly() {
  if (!child_ || exitCode_ || !interruptsReachThisThread()) return ProcessAccess::waitToEnd(*this);
  ProcessAccess::waitWatching(*this, std::nullopt);
  return *exitCode_;
}

int Process::wait(const Timeout& timeout) {
  if (!timeout.limited()) return wait();
  if (child_ && !exitCode_) {
    if (interruptsReachThisThread())
      ProcessAccess::waitWatching(*this, timeout.seconds());
    else
      waitForChild(*child_, timeout.seconds());
  }
  if (!poll()) throw TimeoutError(fmt::format("Process {} did not end within {} seconds", pid_, timeout.seconds()));
  return *exitCode_;
}

void Process::killGroup() {
  if (child_) child_->kill();
}

Process start(const Argv& argv, const StartOptions& options) {
  // The platform registers the child, so that a second interrupt ends it
  // before the program ends (killChildGroups).
  return Process(windows::services().startProcess(argv, options));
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
  for (Process* p : children) ProcessAccess::waitToEnd(*p);
}

void interruptionPoint(const std::vector<Process*>& children) {
  if (!interruptRequested() || !interruptsReachThisThread()) return;
  common::logging::get_logger("zuvocommon.general").info("Interrupted: ending the child processes");
  endInterrupted(children);
  throw Interrupted{};
}

}  // namespace zuvo::common::subprocess
