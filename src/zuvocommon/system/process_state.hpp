// Process-wide facts the tool entries read: the argument vector the process
// was started with, and the keyboard-interrupt flag.
#pragma once

#include <chrono>
#include <string>
#include <csignal>
#include <sys/types.h>
#include <vector>

namespace zuvo {

/// Stores the process's argument vector (called once by main()).
void setProcessArguments(int argc, char** argv);

/// The cores this process may run on (its affinity, which its children
/// inherit), at least one.
unsigned usableCores();
/// The argument vector, argv[0] first.
const std::vector<std::string>& processArguments();

/// Installs one handler for SIGINT, SIGTERM and SIGHUP (a closed terminal;
/// on Windows the console's control events stand for them)
/// that only notes the signal (no SA_RESTART, so blocking calls return
/// EINTR): each of them ends the tool through the same clean-up. A second
/// one while the first is still pending kills the children still running
/// and what they started (registerChildGroup) and ends the process at
/// once with "Interrupted" and exit code 1.
void installInterruptHandler();
/// True once a keyboard interrupt (or SIGTERM, SIGHUP) arrived.
bool interruptRequested();
/// The signal that was noted (SIGINT when noteInterrupt() noted it), or 0.
int interruptSignal();
/// A descriptor that becomes readable once an interrupt is noted, for
/// waits that sleep in poll() (the signal may reach another thread). It
/// stays readable until clearInterrupt(); -1 only when none can be made.
int interruptWakeFd();
#ifdef _WIN32
/// Windows: the event (a HANDLE) that is set once an interrupt is noted,
/// for waits in WaitForMultipleObjects; reset by clearInterrupt().
/// interruptWakeFd() is -1 there.
void* interruptEvent();
#endif
/// The children this process waits for (the id of each, which is also its
/// process group's where the child leads one): the handler's second signal
/// kills them and everything they started before the process ends, so that
/// no child is left running as an orphan (async-signal-safe).
void registerChildGroup(pid_t group);
void unregisterChildGroup(pid_t group);
/// SIGKILL to every registered child and what it started (the processes
/// below it, the members of a group it leads; async-signal-safe), for tools
/// with signal handlers of their own.
void killChildGroups();
#ifndef _WIN32
/// Ends the registered children as an interrupt ends the children of a
/// tool: SIGTERM to each and what it started, up to `grace` for the
/// children to end, then SIGKILL to what is left of them (also to an
/// orphan that ignored SIGTERM). For a tool that ends on a signal with the
/// call in flight (from a thread of its own, never from a handler).
void endChildGroups(std::chrono::duration<double> grace);
#endif
/// Notes an interrupt as the handler of installInterruptHandler does, for
/// tools with signal handlers of their own (async-signal-safe).
void noteInterrupt(int signal = SIGINT);
/// Throws Interrupted when a keyboard interrupt arrived.
void checkInterrupted();
/// Forgets a pending interrupt (for tools that handle it themselves).
void clearInterrupt();

/// The safe points of long work (between files, between blocks, while a
/// call waits for its answer): throws Interrupted when a keyboard
/// interrupt arrived, on the process's main thread and outside an
/// InterruptShield. Worker threads go on to the end of their piece of work;
/// the main thread decides what becomes of it.
void interruptionPoint();
/// Whether interruptionPoint() would throw on this thread once an interrupt
/// arrived (the main thread, no shield).
bool interruptsReachThisThread();
/// Whether an InterruptShield exists on this thread.
bool interruptShielded();
/// Sleeps on the process clock (common::clock_sleep), with interruptionPoint()
/// at least every tenth of a second.
void sleepInterruptibly(std::chrono::duration<double> duration);

/// While one exists on a thread, interrupts do not end that thread's work:
/// for steps that must run to their end once begun (releasing what a run
/// holds, waiting for a service that is installing). A second interrupt
/// still ends the process.
class InterruptShield {
 public:
  InterruptShield();
  ~InterruptShield();
  InterruptShield(const InterruptShield&) = delete;
  InterruptShield& operator=(const InterruptShield&) = delete;
};

}  // namespace zuvo
