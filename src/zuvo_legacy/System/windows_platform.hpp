// The platform operations the Windows layer stands on.
//
// The Windows layer's logic (output handling of execute, process-name
// matching, window lists) does not depend on Windows: it calls the platform
// through this interface. The POSIX implementation starts real children
// with the shared subprocess helper (a command line through /bin/sh -c)
// and looks programs up in PATH; the process-table, window and handle
// operations exist only on Windows and fail with NotImplementedError there.
// Tests install an in-memory platform (tests/support/windows_fake_platform.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::windows {

using Environment = std::map<std::string, std::string>;
using Handle = std::uintptr_t;

/// One entry of a process snapshot: the id and the executable's file name
/// as the platform stores it (bytes in code page Windows-1252).
struct ProcessEntry {
  std::uint32_t processId = 0;
  std::string exeFile;
};

/// How a child is started.
struct ChildStart {
  /// Through the command interpreter: `line`; else `argv`.
  bool shell = true;
  std::string line;
  std::vector<std::string> argv;
  Environment env;
  bool pipeStdin = false;
  /// Standard error: a pipe of its own, merged into standard output, or the
  /// program's own standard error.
  enum class Err { pipe, merge, inherit } err = Err::pipe;
};

/// A started child with its pipe ends. Reads never block.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  /// The exit code once the child has ended.
  virtual std::optional<int> exitCode() = 0;
  /// What the child has written so far to standard output or error.
  virtual std::string readStdout() = 0;
  virtual std::string readStderr() = 0;
  virtual void writeStdin(std::string_view data) = 0;
  virtual void closeStdin() = 0;
  /// Ends the child (and what it started); never throws.
  virtual void kill() = 0;
  /// Hands the readable end of standard output to the caller, who owns it.
  virtual int releaseStdout() = 0;
};

/// Access rights and flags the layer passes to the platform.
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;
inline constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr std::uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_QWORD = 11;
inline constexpr unsigned DRIVE_NO_ROOT_DIR = 1;
inline constexpr std::uint32_t CONNECT_UPDATE_PROFILE = 1;
inline constexpr std::uint32_t RESOURCETYPE_DISK = 1;
inline constexpr int ERROR_NOT_CONNECTED = 2250;
inline constexpr int NERR_UserNotFound = 2221;
inline constexpr std::uint32_t USER_PRIV_USER = 1;
inline constexpr std::uint32_t UF_SCRIPT = 0x0001;
inline constexpr std::uint32_t UF_NORMAL_ACCOUNT = 0x0200;
inline constexpr std::uint32_t DOMAIN_GROUP_RID_USERS = 0x201;
inline constexpr std::uint32_t PERF_DETAIL_WIZARD = 400;
inline constexpr std::uint32_t PDH_FMT_LONG = 0x100;

/// GetDiskFreeSpace's four numbers.
struct DiskFreeSpace {
  std::uint64_t sectorsPerCluster = 0;
  std::uint64_t bytesPerSector = 0;
  std::uint64_t freeClusters = 0;
  std::uint64_t totalClusters = 0;
};

/// The network resource passed to WNetAddConnection2.
struct NetResource {
  std::uint32_t type = RESOURCETYPE_DISK;
  std::string localName;
  std::string remoteName;
  std::optional<std::string> provider;
};

/// The user record of NetUserAdd (information level 1 takes name,
/// password, priv, home_dir and flags; the others ride along).
struct UserRecord {
  std::string name;
  std::string password;
  std::uint32_t priv = USER_PRIV_USER;
  std::optional<std::string> home_dir;
  std::uint32_t flags = UF_NORMAL_ACCOUNT | UF_SCRIPT;
  std::string full_name;
  std::optional<std::string> home_dir_drive;
  std::uint32_t primary_group_id = DOMAIN_GROUP_RID_USERS;
  std::uint32_t password_expired = 0;
};

/// SetSystemTime's and SetLocalTime's fields.
struct SystemTime {
  int year = 0, month = 0, dayOfWeek = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
  bool operator==(const SystemTime&) const = default;
};

/// Of an adapter record: its description and first gateway address (bytes
/// as the platform stores them; empty in an unfilled slot).
struct AdapterSlot {
  std::string description;
  std::string gatewayAddress;
};

/// Of an interface-table row: the description bytes and the two counts.
struct InterfaceRow {
  std::string description;
  std::uint32_t inOctets = 0;
  std::uint32_t outOctets = 0;
};

/// One instance of the raw network-interface performance class.
struct WmiInterfaceData {
  std::string name;
  std::uint64_t bytesReceived = 0;
  std::uint64_t bytesSent = 0;
};

/// PdhEnumObjectItems' two lists.
struct PdhObjectItems {
  std::vector<std::string> counters;
  std::vector<std::string> instances;
};

/// PdhMakeCounterPath's elements (no machine, no parent instance).
struct PdhCounterPath {
  std::string objectName;
  std::string instanceName;
  int instanceIndex = -1;
  std::string counterName;
};

/// An error of the platform: its error number is the platform's code and
/// it shows as "[Error <code>] <message>".
class WindowsError : public OSError {
 public:
  using OSError::OSError;
  std::string_view kindName() const override { return "WindowsError"; }
  std::string text() const override { return "[Error " + std::to_string(errnum()) + "] " + message(); }
};

/// Platform operations fail with WindowsError.
class Platform {
 public:
  virtual ~Platform() = default;
  /// Search-path lookup of an executable.
  virtual std::optional<std::string> searchPath(const std::string& cmd) = 0;
  /// Process start with pipes and an environment map. Throws OSError.
  virtual std::unique_ptr<ChildProcess> startProcess(const ChildStart& start) = 0;
  /// A snapshot of all processes in the platform's order; absent when its
  /// first entry cannot be read.
  virtual std::optional<std::vector<ProcessEntry>> processSnapshot() = 0;
  /// The session of a process; absent when it cannot be found.
  virtual std::optional<std::uint32_t> processIdToSessionId(std::uint32_t processId) = 0;
  /// A handle with terminate access; throws the platform's error.
  virtual Handle openProcess(std::uint32_t processId) = 0;
  /// Every top-level window with the id of its owning process, in order.
  virtual std::vector<std::pair<Handle, std::uint32_t>> enumWindows() = 0;
  /// A synchronous close request.
  virtual void sendCloseMessage(Handle window) = 0;
  virtual void terminateProcess(Handle process, unsigned exitCode) = 0;

  // ---- host facts ----
  /// Whether this program is a 64-bit one.
  virtual bool is64BitProgram() = 0;
  /// IsWow64Process of this process.
  virtual bool isWow64Process() = 0;
  /// The running system's major and minor version.
  virtual std::pair<int, int> systemVersion() = 0;
  /// GetComputerName.
  virtual std::string computerName() = 0;
  /// The resolver's fully qualified name of this host.
  virtual std::string fullyQualifiedName() = 0;

  // ---- registry ----
  virtual Handle regOpenKeyEx(Handle key, const std::string& subKey, std::uint32_t access) = 0;
  virtual Value regQueryValueEx(Handle key, const std::string& valueName) = 0;
  virtual Handle regCreateKeyEx(Handle key, const std::string& subKey, std::uint32_t access) = 0;
  virtual void regSetValueEx(Handle key, const std::string& valueName, std::uint32_t type, const Value& data) = 0;
  virtual Handle regCreateKey(Handle key, const std::string& subKey) = 0;
  virtual void regCloseKey(Handle key) = 0;

  // ---- drives and shares ----
  virtual unsigned getDriveType(const std::string& rootPath) = 0;
  /// Root paths separated by zero characters.
  virtual std::string getLogicalDriveStrings() = 0;
  virtual DiskFreeSpace getDiskFreeSpace(const std::string& path) = 0;
  virtual void wnetCancelConnection2(const std::string& name, std::uint32_t flags, bool force) = 0;
  virtual void wnetAddConnection2(const NetResource& resource, const std::optional<std::string>& password,
                                  const std::optional<std::string>& userName, std::uint32_t flags) = 0;

  // ---- accounts and clock ----
  virtual void netUserAdd(const std::string& server, int level, const UserRecord& user) = 0;
  virtual void netLocalGroupAddMembers(const std::string& server, const std::string& group, int level,
                                       const std::vector<std::string>& domainAndNames) = 0;
  virtual void netUserDel(const std::string& server, const std::string& userName) = 0;
  /// The account names of one NetUserEnum call.
  virtual std::vector<std::string> netUserEnum(const std::string& server, int level) = 0;
  virtual void deleteProfile(const std::string& sid) = 0;
  /// LookupAccountName on the local system, its SID in text form.
  virtual std::string lookupAccountName(const std::string& accountName) = 0;
  /// LookupAccountSid on the local system of a SID in text form: the name.
  virtual std::string lookupAccountSid(const std::string& sid) = 0;
  /// Sets the clock from a local time.
  virtual void setLocalTime(const SystemTime& time) = 0;

  // ---- network adapters and counters ----
  /// GetAdaptersInfo into a buffer of `slots` records.
  virtual std::vector<AdapterSlot> getAdaptersInfo(std::size_t slots) = 0;
  /// GetIfTable into a table with room for `capacity` rows.
  virtual std::vector<InterfaceRow> getIfTable(std::size_t capacity) = 0;
  virtual void coInitialize() = 0;
  virtual void coUninitialize() = 0;
  /// The instances of the raw network-interface performance class.
  virtual std::vector<WmiInterfaceData> wmiNetworkInterfaces() = 0;
  /// The localised name of an English performance object or counter name.
  virtual std::string pdhLocalizedName(const std::string& englishName) = 0;
  virtual PdhObjectItems pdhEnumObjectItems(const std::string& objectName, std::uint32_t detailLevel) = 0;
  virtual Handle pdhOpenQuery() = 0;
  virtual std::string pdhMakeCounterPath(const PdhCounterPath& path) = 0;
  virtual Handle pdhAddCounter(Handle query, const std::string& counterPath) = 0;
  virtual void pdhCollectQueryData(Handle query) = 0;
  virtual std::int64_t pdhGetFormattedCounterValue(Handle counter, std::uint32_t format) = 0;
  virtual void pdhRemoveCounter(Handle counter) = 0;
  virtual void pdhCloseQuery(Handle query) = 0;
};

/// The POSIX implementation (real children; Windows-only operations throw
/// NotImplementedError naming the operation).
class PosixPlatform : public Platform {
 public:
  std::optional<std::string> searchPath(const std::string& cmd) override;
  std::unique_ptr<ChildProcess> startProcess(const ChildStart& start) override;
  std::optional<std::vector<ProcessEntry>> processSnapshot() override;
  std::optional<std::uint32_t> processIdToSessionId(std::uint32_t processId) override;
  Handle openProcess(std::uint32_t processId) override;
  std::vector<std::pair<Handle, std::uint32_t>> enumWindows() override;
  void sendCloseMessage(Handle window) override;
  void terminateProcess(Handle process, unsigned exitCode) override;
  bool is64BitProgram() override;
  bool isWow64Process() override;
  std::pair<int, int> systemVersion() override;
  std::string computerName() override;
  std::string fullyQualifiedName() override;
  Handle regOpenKeyEx(Handle key, const std::string& subKey, std::uint32_t access) override;
  Value regQueryValueEx(Handle key, const std::string& valueName) override;
  Handle regCreateKeyEx(Handle key, const std::string& subKey, std::uint32_t access) override;
  void regSetValueEx(Handle key, const std::string& valueName, std::uint32_t type, const Value& data) override;
  Handle regCreateKey(Handle key, const std::string& subKey) override;
  void regCloseKey(Handle key) override;
  unsigned getDriveType(const std::string& rootPath) override;
  std::string getLogicalDriveStrings() override;
  DiskFreeSpace getDiskFreeSpace(const std::string& path) override;
  void wnetCancelConnection2(const std::string& name, std::uint32_t flags, bool force) override;
  void wnetAddConnection2(const NetResource& resource, const std::optional<std::string>& password,
                          const std::optional<std::string>& userName, std::uint32_t flags) override;
  void netUserAdd(const std::string& server, int level, const UserRecord& user) override;
  void netLocalGroupAddMembers(const std::string& server, const std::string& group, int level,
                               const std::vector<std::string>& domainAndNames) override;
  void netUserDel(const std::string& server, const std::string& userName) override;
  std::vector<std::string> netUserEnum(const std::string& server, int level) override;
  void deleteProfile(const std::string& sid) override;
  std::string lookupAccountName(const std::string& accountName) override;
  std::string lookupAccountSid(const std::string& sid) override;
  void setLocalTime(const SystemTime& time) override;
  std::vector<AdapterSlot> getAdaptersInfo(std::size_t slots) override;
  std::vector<InterfaceRow> getIfTable(std::size_t capacity) override;
  void coInitialize() override;
  void coUninitialize() override;
  std::vector<WmiInterfaceData> wmiNetworkInterfaces() override;
  std::string pdhLocalizedName(const std::string& englishName) override;
  PdhObjectItems pdhEnumObjectItems(const std::string& objectName, std::uint32_t detailLevel) override;
  Handle pdhOpenQuery() override;
  std::string pdhMakeCounterPath(const PdhCounterPath& path) override;
  Handle pdhAddCounter(Handle query, const std::string& counterPath) override;
  void pdhCollectQueryData(Handle query) override;
  std::int64_t pdhGetFormattedCounterValue(Handle counter, std::uint32_t format) override;
  void pdhRemoveCounter(Handle counter) override;
  void pdhCloseQuery(Handle query) override;
};

/// The platform in use (the POSIX one unless a test set another).
Platform& platform();
/// Tests only: the platform to use from now on (null: the POSIX one again).
void setPlatformForTests(std::shared_ptr<Platform> replacement);

}  // namespace zuvo::legacy::windows
