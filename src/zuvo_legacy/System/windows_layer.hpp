// The Windows layer of the operating-system facade: its export list and
// constants, command execution and the process functions. The logic runs
// in every build over the platform interface of windows_platform.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo_legacy/System/hooks.hpp"
#include "zuvo_legacy/System/windows_platform.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::Windows {

using windows::Environment;
using windows::Handle;

/// The registry's predefined root keys.
inline constexpr Handle HKEY_CURRENT_USER = 0x80000001u;
inline constexpr Handle HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr int TH32CS_SNAPPROCESS = 2;
inline constexpr int MAX_INTERFACE_NAME_LEN = 256;
inline constexpr int MAXLEN_IFDESCR = 256;
inline constexpr int MAXLEN_PHYSADDR = 8;
inline constexpr int MAX_INTERFACES = 32;

/// The names the facade offers with this layer, in order.
const std::vector<std::string>& exports();
/// True for an exported name this build implements.
bool isImplemented(std::string_view name);
/// Throws NotImplementedError "<name> not implemented" for an exported
/// name that is not implemented yet.
void requireImplemented(std::string_view name);

/// Makes the layer selectable under the system name "windows".
void registerLayer();

/// The hook list: the facade's one process-wide registry (one layer is
/// active per process, so the facade and the layer share it).
using legacy::addSystemHook;
using legacy::hooks;
using legacy::removeSystemHook;
using legacy::SystemSpecificHook;

/// The path of `cmd` in the search path; the 100 most recently found are
/// remembered, a failure is not. Throws CommandNotFoundException.
std::string which(const std::string& cmd);
void clearWhichCacheForTests();

/// A copy of the current child-process environment.
Environment get_subprocess_environment();

struct ExecuteOptions {
  Value waitForEnding = Value(true);  // coerced; the command is always waited for
  Value ignoreExitCode = Value(List{});
  Value exitOnStderr = Value(false);
  Value captureStderr = Value(true);
  Value encoding;  // accepted, not used: output is read in code page 850
  Value timeout = Value(0);
  Value shell = Value(true);
  Environment env;
  std::string stdin_data;
};

/// Runs `cmd` (a command line or an argument list) and returns its output
/// lines, decoded in code page 850, carriage returns removed, without a
/// last empty line. Throws OSError (an input/output error) whose error
/// number is the exit code for a failed exit, 0 for time-out and
/// standard-error failures.
std::vector<std::string> execute(const Value& cmd, const ExecuteOptions& options = {});

/// The getHandle mode: starts the command and returns the readable end of
/// its standard output (the caller owns it) and the child, which the caller
/// keeps while reading.
std::unique_ptr<windows::ChildProcess> executeGetHandle(const Value& cmd, const ExecuteOptions& options = {});

/// Process ids whose executable name matches `process` ignoring case
/// (only those of `sessionId` when given); absent when the snapshot fails.
std::optional<std::vector<std::uint32_t>> getPids(const Value& process, const Value& sessionId = {});
/// The first id of getPids, or 0.
std::uint32_t getPid(const Value& process, const Value& sessionId = {});
/// The executable name of `processId`; empty when none; absent when the
/// snapshot fails.
std::optional<std::string> getProcessName(const Value& processId);
Handle getProcessHandle(const Value& processId);
std::vector<Handle> getProcessWindowHandles(const Value& processId);
void closeProcessWindows(const Value& processId);
/// Ends the process with exit code 0. ValueError "Neither process handle
/// not process id given" with neither.
void terminateProcess(std::optional<Handle> processHandle = std::nullopt, const Value& processId = {});

}  // namespace zuvo::legacy::Windows
