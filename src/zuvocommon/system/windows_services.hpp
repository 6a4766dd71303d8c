// The Windows operations under the common library's own Windows forms: the
// machine UUID, the clock, the file lock, the start of child processes
// (session-aware for the program's process class), the session
// environment, and the local machine's "Root" certificate store.
//
// The Windows platform interface lies in the older library
// (zuvo_legacy/System/windows_platform.hpp), which stands on this one.
// When its facade chooses the Windows layer it installs these operations
// over the platform in use (the Windows API, or a test's in-memory
// platform; zuvo::legacy::Windows::installCommonServices), so the forms
// here and the older library's layer reach the same one platform. Until
// something is installed every operation fails with NotImplementedError.
//
// Every operation fails with the platform's error (an OSError carrying the
// platform's error code).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::windows {

using Handle = std::uintptr_t;

/// CertCloseStore's status for a store whose final close waits for
/// contexts still in use (CRYPT_E_PENDING_CLOSE); counts as closed.
inline constexpr long kCRYPT_E_PENDING_CLOSE = -2146885617;

struct Services {
  /// The "UUID" of every Win32_ComputerSystemProduct instance, in the
  /// management service's order.
  std::function<std::vector<std::string>()> computerSystemProductUuids;
  /// Sets the system time from a time in UTC (milliseconds 0).
  std::function<void(const DateTime& utc)> setSystemTime;
  /// Locks the byte range of the file open on descriptor `fd` without
  /// waiting; false when another handle holds a conflicting lock.
  std::function<bool(int fd, bool exclusive, std::uint64_t offset, std::uint64_t length)> lockFile;
  std::function<void(int fd, std::uint64_t offset, std::uint64_t length)> unlockFile;
  /// The environment block of the user of the session's "explorer.exe"
  /// (not inheriting this program's environment). RuntimeError "Failed to
  /// find 'explorer.exe' in session <id>" when there is none.
  std::function<std::map<std::string, std::string>(std::uint32_t sessionId)> sessionUserEnvironment;
  /// Orders two environment names as the platform's system does without
  /// letter case (negative, zero, positive); zero when Windows sees one
  /// variable in them.
  std::function<int(std::string_view a, std::string_view b)> compareNames;
  /// Installs the session-aware process creation.
  std::function<void()> patchCreateProcess;
  /// Starts `argv` directly (never through the command interpreter) with
  /// the options' environment (complete, as given), working directory and
  /// standard streams (input: inherit or pipe; output: pipe or inherit;
  /// error: pipe, merge or inherit). A child whose environment carries
  /// the session markers ("_zuvo_popen_session_*") is started by the
  /// session-aware process creation, which takes them out; any other goes
  /// through the process creation in use. Failures of the start are the
  /// platform's errors.
  std::function<std::unique_ptr<subprocess::PlatformChild>(const subprocess::Argv& argv,
                                                           const subprocess::StartOptions& options)>
      startProcess;
  /// The local machine's system store "Root", opened existing.
  std::function<Handle()> openRootStore;
  /// Adds a DER certificate, replacing an equal one.
  std::function<void(Handle store, const std::string& der)> addCertificate;
  /// The DER encodings of the store's certificates, in its order.
  std::function<std::vector<std::string>(Handle store)> certificates;
  /// Deletes the store's certificate with this DER encoding.
  std::function<void(Handle store, const std::string& der)> deleteCertificate;
  /// Closes the store, checking that nothing still uses it.
  std::function<void(Handle store)> closeStore;
};

/// Makes `services` the operations of the Windows forms.
void installServices(Services services);

/// The installed operations; NotImplementedError "Windows platform not
/// available" when none are.
const Services& services();

/// The installed operations; null when none are.
const Services* installedServices();

}  // namespace zuvo::common::windows
