// The process-wide facts of process_state.hpp on Windows, where the
// console's control events stand for the signals: Ctrl-C for SIGINT,
// Ctrl-Break, a closed console window, a logoff and a shutdown for
// SIGTERM. The handler runs on a thread of its own (the system starts one
// per event); it notes the interrupt and sets an event that waits for
// children watch beside the child (WaitForMultipleObjects), so the main
// thread's work ends at its next safe point through the same clean-up as
// on POSIX systems. A second event while the first is pending ends the
// registered children and the process at once with "Interrupted" and 1,
// every other thread of the process stopped first.
#include "zuvocommon/system/process_state.hpp"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/child_slots.hpp"
#include "zuvocommon/system/clock.hpp"

namespace zuvo {

namespace {
std::vector<std::string>& args() {
  static std::vector<std::string> a;
  return a;
}
std::atomic<int> g_interrupted{0};
thread_local int t_shields = 0;
// Static initialisation runs on the process's main thread.
const DWORD g_mainThread = ::GetCurrentThreadId();

HANDLE eventHandle() {
  // Manual reset: it stays set until clearInterrupt().
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}


// Suspends every thread of the process but the calling one. A thread made
// meanwhile is found by the next pass. No allocation: a stopped thread may
// hold the heap's lock.
void suspendOtherThreads() {
  const DWORD self = ::GetCurrentThreadId(), process = ::GetCurrentProcessId();
  static DWORD suspended[4096];
  std::size_t count = 0;
  for (bool found = true; found && count < std::size(suspended);) {
    found = false;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) break;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more && count < std::size(suspended);
         more = ::Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
      if (std::find(suspended, suspended + count, entry.th32ThreadID) != suspended + count) continue;
      if (const HANDLE thread = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID)) {
        ::SuspendThread(thread);
        ::CloseHandle(thread);
      }
      suspended[count++] = entry.th32ThreadID;
      found = true;
    }
    ::CloseHandle(snapshot);
  }
}

BOOL WINAPI onControl(DWORD type) {
  const bool closing = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && !closing) return FALSE;
  if (g_interrupted.load()) {
    // Every other thread stops first: none may see its child end and act on
    // it (run its error path, or end the program as if nothing happened)
    // before the process ends here. The process then ends without running
    // anything of theirs (no DLL detach, which a stopped thread's lock could
    // block).
    suspendOtherThreads();
    killChildGroups();
    static const char msg[] = "Interrupted\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), msg, sizeof msg - 1, &written, nullptr);
    ::TerminateProcess(::GetCurrentProcess(), 1);
  }
  noteInterrupt(type == CTRL_C_EVENT ? SIGINT : SIGTERM);
  // The system ends the process once the handler of a closing console
  // returns: the handler waits while the main thread cleans up (the
  // process ends with it, or the system ends it at its own limit).
  if (closing) ::Sleep(INFINITE);
  return TRUE;
}
}  // namespace

void setProcessArguments(int argc, char** argv) { args().assign(argv, argv + argc); }

const std::vector<std::string>& processArguments() { return args(); }

void installInterruptHandler() {
  eventHandle();
  ::SetConsoleCtrlHandler(onControl, TRUE);
}

bool interruptRequested() { return g_interrupted.load() != 0; }

int interruptSignal() { return g_interrupted.load(); }

int interruptWakeFd() { return -1; }

void* interruptEvent() { return eventHandle(); }

void noteInterrupt(int signal) {
  g_interrupted.store(signal);
  if (const HANDLE event = eventHandle()) ::SetEvent(event);
}

void registerChildGroup(pid_t group) { detail::addChildSlot(group); }

void unregisterChildGroup(pid_t group) { detail::removeChildSlot(group); }

void killChildGroups() {
  detail::forEachChildSlot([](pid_t id) {
    if (const HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id))) {
      ::TerminateProcess(process, 1);
      ::CloseHandle(process);
    }
  });
}

void checkInterrupted() {
  if (g_interrupted.load()) throw Interrupted{};
}

void clearInterrupt() {
  g_interrupted.store(0);
  if (const HANDLE event = eventHandle()) ::ResetEvent(event);
}

bool interruptsReachThisThread() { return t_shields == 0 && ::GetCurrentThreadId() == g_mainThread; }

bool interruptShielded() { return t_shields > 0; }

void sleepInterruptibly(std::chrono::duration<double> duration) {
  common::clock()->sleepChecking(duration.count(), [] { interruptionPoint(); });
}

void interruptionPoint() {
  if (g_interrupted.load() && interruptsReachThisThread()) throw Interrupted{};
}

InterruptShield::InterruptShield() { ++t_shields; }
InterruptShield::~InterruptShield() { --t_shields; }

}  // namespace zuvo
