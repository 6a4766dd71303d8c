// Rebooting and powering off the machine after a wait.
#pragma once

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

/// Starts, detached, "<sleep> <wait>; <shutdown> -r now" (without the sleep
/// for a wait of 0 or below) and returns at once; hooked under "reboot".
/// Throws CommandNotFoundException when sleep or shutdown is missing.
void reboot(const Value& wait = Value(10));
/// The same with "-h now"; hooked under "halt".
void halt(const Value& wait = Value(10));
/// Another name of halt.
void shutdown(const Value& wait = Value(10));

}  // namespace zuvo::legacy
