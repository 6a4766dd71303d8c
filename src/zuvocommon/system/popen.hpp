// The program's process class: every child started through it gets the
// environment of popenEnvironment(), and the Windows session options.
#pragma once

#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::common {

/// Starts `argv` as subprocess::start() does, after checkSessionOptions()
/// (which throws before anything starts) and with popenEnvironment() of
/// the given environment, or of the program's own when none is given (of
/// none at all when the session user's environment is taken). On Windows
/// the platform's process creation starts it (windows::Services::
/// startProcess; standard input inherit or pipe, output pipe or inherit,
/// error pipe, merge or inherit), in the given session when there is one.
/// Failures of the start reach the caller unchanged.
subprocess::Process Popen(const subprocess::Argv& argv, subprocess::StartOptions options = {},
                          const SessionOptions& session = {});

}  // namespace zuvo::common
