// The Windows layer of the operating-system facade: its export list and
// constants, command execution and the process functions, host facts,
// registry, drives, shares, users, firmware and network counters; the
// sessions, desktops, tokens and impersonation are in windows_sessions.hpp.
// The logic runs in every build over the platform interface of
// windows_platform.hpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "zuvo_legacy/System/hooks.hpp"
#include "zuvo_legacy/System/windows_platform.hpp"
#include "zuvocommon/ssl/x509.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::Windows {

using windows::Environment;
using windows::Handle;

/// The registry's predefined root keys.
inline constexpr Handle kHKEY_CURRENT_USER = 0x80000001u;
inline constexpr Handle kHKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr int kTH32CS_SNAPPROCESS = 2;
inline constexpr int kMAX_INTERFACE_NAME_LEN = 256;
inline constexpr int kMAXLEN_IFDESCR = 256;
inline constexpr int kMAXLEN_PHYSADDR = 8;
inline constexpr int kMAX_INTERFACES = 32;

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
/// lines. A command line goes through the command interpreter with
/// `shell`; an argument list always starts its program directly, each item
/// reaching it as it is. The output lines are decoded in code page 850,
/// carriage returns removed, without a last empty line. Throws OSError (an input/output error) whose error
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

// ---- host facts ----

/// "x64" or "x86"; "x86" (logged) when the platform cannot tell.
std::string getArchitecture();
/// "patchroll-<system>-<architecture>-glb" from the running system's version.
std::string getZuvoHotfixName(const Value& unused = {});
/// The computer name, lower-cased.
std::string getHostname();
/// The computer name, then the resolver's domain when its name has two dots.
std::string getFQDN();
/// The twelve standard keys (empty unless found) and every other string of
/// the file's version resource. Never throws for a damaged file.
std::map<std::string, std::string> getFileVersionInfo(const Value& filename);
Value getProgramFilesDir();
/// SystemDrive from the environment, "c:" when unset.
std::string getSystemDrive();
/// No system proxy is read on Windows: always none.
Value getSystemProxySetting();

// ---- registry ----

Value getRegistryValue(Handle key, const Value& subKey, const Value& valueName, const Value& view = Value("sysnative"));
void setRegistryValue(Handle key, const Value& subKey, const Value& valueName, const Value& value,
                      const Value& view = Value("sysnative"));
void createRegistryKey(Handle key, const Value& subKey);

// ---- drives and shares ----

/// The first free drive from `startLetter` on, as "<letter>:". RuntimeError
/// "No free drive available" when there is none.
std::string getFreeDrive(const Value& startLetter = Value("a"));
/// A letter from `start` up to but not including `end` that no drive uses.
std::optional<std::string> get_available_drive_letter(const Value& start = Value("c"), const Value& end = Value("z"));
/// "capacity", "available", "used" (bytes) and "usage" (a fraction).
Map getDiskSpaceUsage(const Value& path);
/// Connects an smb, cifs, webdavs or https share as a drive ("dynamic":
/// the first available letter). Options: "username", "password", "domain".
void mount(const Value& dev, const Value& mountpoint, const Map& options = {});
void umount(const Value& mountpoint);

// ---- users and clock ----

void createUser(const Value& username, const Value& password, const Value& groups = Value(List{}));
/// Removes the account (and, with deleteProfile, its profile). A missing
/// account is only logged; any other failure of the removal is raised.
void deleteUser(const Value& username, const Value& deleteProfile = Value(true));
bool existsUser(const Value& username);
std::string getUserSid(const Value& username);
std::string getAdminGroupName();
/// Sets the clock to "YYYY-MM-DD HH:MM:SS.ffffff" taken as local time.
void setLocalSystemTime(const Value& timestring);

// ---- firmware ----

bool inUEFIMode();
bool getUEFISecureBootEnabled();
/// The certificates of the Secure Boot signature database "db".
std::vector<common::ssl::X509Certificate> getUEFISecureBootCertificates();

// ---- network adapters and counters ----

/// The 10 adapter slots: description and first gateway address.
std::vector<windows::AdapterSlot> getNetworkInterfaces();
/// The description of the first adapter with a gateway.
std::optional<std::string> getDefaultNetworkInterfaceName();
/// The Ratcliff/Obershelp similarity 2*M/T of two texts (1 for two empty ones).
double similarityRatio(std::string_view a, std::string_view b);

/// What the three counter classes share: the rates, the stop flag and the
/// sampling thread (started by the subclass, joined by stop-and-destroy).
class NetworkCounterBase {
 public:
  virtual ~NetworkCounterBase();
  NetworkCounterBase(const NetworkCounterBase&) = delete;
  NetworkCounterBase& operator=(const NetworkCounterBase&) = delete;
  double getBytesInPerSecond() const { return bytesIn_; }
  double getBytesOutPerSecond() const { return bytesOut_; }
  void stop() { stopped_ = true; }
  /// The chosen interface name.
  std::string interfaceName() const;

 protected:
  NetworkCounterBase() = default;
  /// Starts `body` on the sampling thread; an error there is written to
  /// standard error and ends the thread.
  void startThread(std::function<void()> body);
  /// Stops and waits for the thread (subclass destructors call it first).
  void join();
  /// Rates from cumulative counts (the interface-table and WMI rules).
  void record(std::uint64_t in, std::uint64_t out);
  void setInterface(std::string name);

  std::atomic<double> bytesIn_{0.0};
  std::atomic<double> bytesOut_{0.0};
  std::atomic<bool> stopped_{false};

 private:
  mutable std::mutex interfaceMutex_;
  std::string interface_;
  std::uint64_t lastIn_ = 0;
  std::uint64_t lastOut_ = 0;
  std::optional<double> lastTime_;
  std::thread thread_;
};

/// Samples the interface table once a second.
class NetworkPerformanceCounter : public NetworkCounterBase {
 public:
  explicit NetworkPerformanceCounter(const Value& interfaceName);
  ~NetworkPerformanceCounter() override;
};

/// Samples the raw performance data of the management instrumentation.
class NetworkPerformanceCounterWMI : public NetworkCounterBase {
 public:
  explicit NetworkPerformanceCounterWMI(const Value& interfaceName);
  ~NetworkPerformanceCounterWMI() override;
};

/// Averages ten performance-counter readings 0.1 s apart.
class NetworkPerformanceCounterPDH : public NetworkCounterBase {
 public:
  explicit NetworkPerformanceCounterPDH(const Value& interfaceName);
  ~NetworkPerformanceCounterPDH() override;
  std::string bytesInPerSecondCounter;
  std::string bytesOutPerSecondCounter;

 private:
  std::optional<Handle> query_;
  std::optional<Handle> inCounter_;
  std::optional<Handle> outCounter_;
};

}  // namespace zuvo::legacy::Windows

#include "zuvo_legacy/System/windows_sessions.hpp"
