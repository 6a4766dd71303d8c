// Process-wide facts the tool entries read: the argument vector the process
// was started with, and the keyboard-interrupt flag.
#pragma once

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

}  // namespace zuvo
