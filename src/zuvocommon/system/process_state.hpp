// Process-wide facts the tool entries read: the argument vector the process
// was started with, and the keyboard-interrupt flag.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zuvo {

/// Stores the process's argument vector (called once by main()).
void setProcessArguments(int argc, char** argv);
/// The argument vector, argv[0] first.
const std::vector<std::string>& processArguments();

/// Installs a SIGINT handler that only sets a flag (no SA_RESTART, so blocking
/// calls return EINTR). A second interrupt while the first is still pending
/// ends the process at once with "Interrupted" and exit code 1.
void installInterruptHandler();
/// True once a keyboard interrupt arrived.
bool interruptRequested();
/// Notes an interrupt as the handler of installInterruptHandler does, for
/// tools with signal handlers of their own (async-signal-safe).
void noteInterrupt();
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
