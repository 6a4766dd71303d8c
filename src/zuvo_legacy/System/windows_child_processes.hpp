// Child processes in a user's desktop session on Windows, and the Windows
// operations of the common library's own forms, over the platform
// interface of windows_platform.hpp.
//
// The common library's process class marks a child that is to start in a
// session with the "_zuvo_popen_session_*" entries of its environment
// (zuvocommon/system/child_environment.hpp); CreateProcess, once installed
// by patch_create_process, takes them out again and starts the child as the
// session's user on the session's desktop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zuvo_legacy/System/windows_platform.hpp"

namespace zuvo::legacy::Windows {

using windows::Handle;

/// The first process named `name` in session `sessionId`. Names are
/// compared ignoring letter case (file names on Windows); a process whose
/// session cannot be read is passed over.
std::optional<windows::ProcessEntry> get_process(const std::string& name, std::uint32_t sessionId);

/// The access token of the process (opened with MAXIMUM_ALLOWED); with
/// `duplicate`, a primary token duplicated from it with the delegation
/// level. The caller owns the handle. Fails with the platform's error.
Handle get_process_user_token(std::uint32_t processId, bool duplicate = false);

/// The environment block of the user of the session's "explorer.exe", not
/// inheriting this program's environment. RuntimeError "Failed to find
/// 'explorer.exe' in session <id>" without one.
windows::Environment sessionUserEnvironment(std::uint32_t sessionId);

/// The session-aware replacement of the platform's CreateProcess. Without a
/// non-empty session marker in the environment it is the platform's call.
/// With one, the markers are taken out; the token of "winlogon.exe"
/// (elevated) or "explorer.exe" of that session, duplicated into a primary
/// token, starts the process on the marked desktop ("WinSta0\" put in front
/// of a name without backslash). RuntimeError "Failed to find '<name>' in
/// session <id>"; ValueError "Invalid desktop '<desktop>'" when the
/// desktop's last part is neither "default" nor "winlogon" (any case).
/// The caller owns the returned handles.
// The Windows headers define CreateProcess as a macro; here it is this
// function's own name (a caller that includes them first undefines it).
#pragma push_macro("CreateProcess")
#undef CreateProcess
windows::ProcessInformation CreateProcess(const windows::ProcessCreation& creation);
#pragma pop_macro("CreateProcess")

/// From now on createProcess() goes through CreateProcess.
void patch_create_process();
bool createProcessPatched();
/// The process creation in use: CreateProcess once patched, else the platform's.
windows::ProcessInformation createProcess(const windows::ProcessCreation& creation);

/// Starts a child through the platform (windows::platform().startProcess)
/// with the process creation in use; a child whose environment carries a
/// session marker is always created by CreateProcess, which takes the
/// markers out, so that they never reach it. On Windows the child is
/// registered with the interrupt handler (registerChildGroup) while it may
/// run, so that a second Ctrl-C ends it; its job, which holds what it
/// starts, ends with the returned object or with the program.
std::unique_ptr<windows::ChildProcess> startChild(windows::ChildStart start);

/// Makes the common library's Windows forms (machine UUID, clock, file
/// lock, child processes, session environment, the "Root" store) work through the platform
/// in use (windows::platform(), looked up at each call).
void installCommonServices();

}  // namespace zuvo::legacy::Windows
