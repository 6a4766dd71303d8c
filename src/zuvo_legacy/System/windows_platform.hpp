// The platform operations the Windows layer stands on.
//
// The Windows layer's logic (output handling of execute, process-name
// matching, window lists) does not depend on Windows: it calls the platform
// through this interface. The POSIX implementation starts real children
// with the shared subprocess helper (an argument vector directly, a command
// line through /bin/sh -c) and looks programs up in PATH; the
// process-table, window and handle operations exist only on Windows and
// fail with NotImplementedError there.
// Tests install an in-memory platform (tests/support/windows_fake_platform.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/subprocess.hpp"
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

// The platform's numbers the layer passes on. Each carries the Windows
// API's name with a "k" in front: the Windows headers define those names as
// macros, and the adapter includes them together with this header.

/// Access rights and flags the layer passes to the platform.
inline constexpr std::uint32_t kKEY_READ = 0x20019;
inline constexpr std::uint32_t kKEY_WRITE = 0x20006;
inline constexpr std::uint32_t kKEY_WOW64_64KEY = 0x0100;
inline constexpr std::uint32_t kKEY_WOW64_32KEY = 0x0200;
inline constexpr std::uint32_t kREG_SZ = 1;
inline constexpr std::uint32_t kREG_DWORD = 4;
inline constexpr std::uint32_t kREG_QWORD = 11;
inline constexpr unsigned kDRIVE_NO_ROOT_DIR = 1;
inline constexpr std::uint32_t kCONNECT_UPDATE_PROFILE = 1;
inline constexpr std::uint32_t kRESOURCETYPE_DISK = 1;
inline constexpr int kERROR_NOT_CONNECTED = 2250;
inline constexpr int kNERR_UserNotFound = 2221;
inline constexpr std::uint32_t kUSER_PRIV_USER = 1;
inline constexpr std::uint32_t kUF_SCRIPT = 0x0001;
inline constexpr std::uint32_t kUF_NORMAL_ACCOUNT = 0x0200;
inline constexpr std::uint32_t kDOMAIN_GROUP_RID_USERS = 0x201;
inline constexpr std::uint32_t kPERF_DETAIL_WIZARD = 400;
inline constexpr std::uint32_t kPDH_FMT_LONG = 0x100;

/// One page of NetLocalGroupEnum or NetLocalGroupGetMembers; `more`: the
/// listing goes on with the resume handle the call left.
struct NamePage {
  std::vector<std::string> items;
  bool more = false;
};

/// GetDiskFreeSpace's four numbers.
struct DiskFreeSpace {
  std::uint64_t sectorsPerCluster = 0;
  std::uint64_t bytesPerSector = 0;
  std::uint64_t freeClusters = 0;
  std::uint64_t totalClusters = 0;
};

/// The network resource passed to WNetAddConnection2.
struct NetResource {
  std::uint32_t type = kRESOURCETYPE_DISK;
  std::string localName;
  std::string remoteName;
  std::optional<std::string> provider;
};

/// The user record of NetUserAdd (information level 1 takes name,
/// password, priv, home_dir and flags; the others ride along).
struct UserRecord {
  std::string name;
  std::string password;
  std::uint32_t priv = kUSER_PRIV_USER;
  std::optional<std::string> home_dir;
  std::uint32_t flags = kUF_NORMAL_ACCOUNT | kUF_SCRIPT;
  std::string full_name;
  std::optional<std::string> home_dir_drive;
  std::uint32_t primary_group_id = kDOMAIN_GROUP_RID_USERS;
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

// ---- sessions, desktops, tokens ----

inline constexpr int kWTSActive = 0, kWTSConnected = 1, kWTSConnectQuery = 2, kWTSShadow = 3, kWTSDisconnected = 4,
                     kWTSIdle = 5, kWTSListen = 6, kWTSReset = 7, kWTSDown = 8, kWTSInit = 9;
inline constexpr int kWTS_PROTOCOL_TYPE_CONSOLE = 0, kWTS_PROTOCOL_TYPE_ICA = 1, kWTS_PROTOCOL_TYPE_RDP = 2;
inline constexpr int kWTSUserName = 5, kWTSDomainName = 7, kWTSClientProtocolType = 16;

inline constexpr std::uint32_t kDELETE = 0x00010000, kREAD_CONTROL = 0x00020000, kWRITE_DAC = 0x00040000,
                               kWRITE_OWNER = 0x00080000, kMAXIMUM_ALLOWED = 0x02000000;
inline constexpr std::uint32_t kGENERIC_READ = 0x80000000u, kGENERIC_WRITE = 0x40000000, kGENERIC_EXECUTE = 0x20000000,
                               kGENERIC_ALL = 0x10000000;
inline constexpr std::uint32_t kDESKTOP_READOBJECTS = 0x0001, kDESKTOP_CREATEWINDOW = 0x0002,
                               kDESKTOP_CREATEMENU = 0x0004, kDESKTOP_HOOKCONTROL = 0x0008,
                               kDESKTOP_JOURNALRECORD = 0x0010, kDESKTOP_JOURNALPLAYBACK = 0x0020,
                               kDESKTOP_ENUMERATE = 0x0040, kDESKTOP_WRITEOBJECTS = 0x0080,
                               kDESKTOP_SWITCHDESKTOP = 0x0100;
inline constexpr std::uint32_t kWINSTA_ENUMDESKTOPS = 0x0001, kWINSTA_READATTRIBUTES = 0x0002,
                               kWINSTA_ACCESSCLIPBOARD = 0x0004, kWINSTA_CREATEDESKTOP = 0x0008,
                               kWINSTA_WRITEATTRIBUTES = 0x0010, kWINSTA_ACCESSGLOBALATOMS = 0x0020,
                               kWINSTA_EXITWINDOWS = 0x0040, kWINSTA_ENUMERATE = 0x0100, kWINSTA_READSCREEN = 0x0200;
inline constexpr std::uint32_t kDF_ALLOWOTHERACCOUNTHOOK = 0x0001;
inline constexpr std::uint32_t kTOKEN_ASSIGN_PRIMARY = 0x0001, kTOKEN_DUPLICATE = 0x0002, kTOKEN_QUERY = 0x0008,
                               kTOKEN_ADJUST_PRIVILEGES = 0x0020, kTOKEN_READ = 0x00020008,
                               kTOKEN_WRITE = 0x000200E0;
inline constexpr std::uint32_t kSE_PRIVILEGE_ENABLED = 0x0002;
inline constexpr std::uint32_t kSE_GROUP_LOGON_ID = 0xC0000000u;
inline constexpr int kSecurityIdentification = 1;
inline constexpr int kTokenPrimary = 1;
inline constexpr std::uint32_t kNORMAL_PRIORITY_CLASS = 0x0020, kCREATE_NEW_CONSOLE = 0x0010,
                               kCREATE_NO_WINDOW = 0x08000000;
inline constexpr std::uint32_t kSTARTF_USESHOWWINDOW = 0x0001, kSTARTF_USESTDHANDLES = 0x0100;
inline constexpr int kSW_NORMAL = 1;
inline constexpr int kLOGON32_LOGON_INTERACTIVE = 2, kLOGON32_LOGON_NETWORK = 3, kLOGON32_LOGON_NEW_CREDENTIALS = 9;
inline constexpr int kLOGON32_PROVIDER_DEFAULT = 0;
inline constexpr int kACL_REVISION = 2;
inline constexpr int kACCESS_ALLOWED_ACE_TYPE = 0, kACCESS_DENIED_ACE_TYPE = 1, kSYSTEM_AUDIT_ACE_TYPE = 2,
                     kACCESS_ALLOWED_OBJECT_ACE_TYPE = 5, kACCESS_DENIED_OBJECT_ACE_TYPE = 6,
                     kSYSTEM_AUDIT_OBJECT_ACE_TYPE = 7;
inline constexpr std::uint32_t kOBJECT_INHERIT_ACE = 0x01, kCONTAINER_INHERIT_ACE = 0x02,
                               kNO_PROPAGATE_INHERIT_ACE = 0x04, kINHERIT_ONLY_ACE = 0x08;
inline constexpr const char* kSE_SHUTDOWN_NAME = "SeShutdownPrivilege";
inline constexpr const char* kSE_DEBUG_NAME = "SeDebugPrivilege";

/// One entry of WTSEnumerateSessions.
struct SessionEntry {
  std::uint32_t sessionId = 0;
  int state = 0;
  std::string winStationName;
};

/// One access-control entry: its type, flags, mask and SID (text form);
/// object entries also carry their object types, audit entries what they
/// audit.
struct Ace {
  int type = kACCESS_ALLOWED_ACE_TYPE;
  std::uint32_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;
  std::string objectType;
  std::string inheritedObjectType;
  bool auditSuccess = false;
  bool auditFailure = false;
  bool operator==(const Ace&) const = default;
};

/// An access-control list with its revision.
struct Acl {
  int revision = kACL_REVISION;
  std::vector<Ace> entries;
};

/// A security descriptor carrying a discretionary list.
struct SecurityDescriptor {
  std::optional<Acl> dacl;
  bool daclPresent = true;
  bool daclDefaulted = false;
};

/// CreateProcess's and CreateProcessAsUser's startup information.
struct StartupInfo {
  std::string desktop;
  std::uint32_t flags = 0;
  int showWindow = 0;
  /// The child's standard handles, with kSTARTF_USESTDHANDLES.
  Handle stdInput = 0;
  Handle stdOutput = 0;
  Handle stdError = 0;
};

/// CreateProcess's and CreateProcessAsUser's arguments (no application
/// name, no process or thread security attributes).
struct ProcessCreation {
  std::string commandLine;
  bool inheritHandles = false;
  std::uint32_t creationFlags = 0;
  /// None: the caller's environment.
  std::optional<Environment> environment;
  /// None: the caller's working directory.
  std::optional<std::string> currentDirectory;
  StartupInfo startupInfo;
};

struct ProcessInformation {
  Handle process = 0;
  Handle thread = 0;
  std::uint32_t processId = 0;
  std::uint32_t threadId = 0;
};

/// A process creation call: the platform's CreateProcess or the
/// session-aware one of windows_child_processes.hpp.
using ProcessCreator = std::function<ProcessInformation(const ProcessCreation&)>;

/// How a child is started. A command line given as text (`line`) goes
/// through the command interpreter with `shell`, else it is the command
/// line as it is; an argument vector (`argv`, with an empty `line`) always
/// starts its program directly, each item reaching it as it is (joined
/// with the C runtime's quoting on Windows), never through the interpreter.
struct ChildStart {
  bool shell = true;
  std::string line;
  std::vector<std::string> argv;
  Environment env;
  /// Empty: the caller's working directory.
  std::string cwd;
  bool pipeStdin = false;
  /// False: the program's own standard output.
  bool pipeStdout = true;
  /// Standard error: a pipe of its own, merged into standard output, or the
  /// program's own standard error.
  enum class Err { pipe, merge, inherit } err = Err::pipe;
  /// The creation call the Windows platform starts the child with (the
  /// process suspended until it is placed in its job); empty: the
  /// platform's own CreateProcess. The POSIX platform has no such call.
  ProcessCreator create;
};

/// A started child with its pipe ends. Reads never block. On Windows the
/// child and what it starts sit in a job that ends with this object (or
/// with the program): whoever drops it before the child ended ends them.
using ChildProcess = common::subprocess::PlatformChild;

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
  /// Orders two environment or file names as the system does without
  /// letter case: negative, zero (one name to the system) or positive. By
  /// default the running system's own comparison
  /// (common::windows::compareNamesWithoutCase: the system's ordinal
  /// comparison on Windows, ICU's simple case folding elsewhere).
  virtual int compareNames(std::string_view a, std::string_view b);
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
  /// One page of the local groups' names (level 0), from `resume` on.
  virtual NamePage netLocalGroupEnum(const std::string& server, std::uintptr_t& resume) = 0;
  /// One page of a local group's members (level 0): their SIDs in text form.
  virtual NamePage netLocalGroupGetMembers(const std::string& server, const std::string& group,
                                           std::uintptr_t& resume) = 0;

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

  // ---- sessions ----
  virtual std::vector<SessionEntry> wtsEnumerateSessions() = 0;
  /// kWTSUserName and kWTSDomainName as text, kWTSClientProtocolType as a number.
  virtual Value wtsQuerySessionInformation(std::uint32_t sessionId, int infoClass) = 0;
  virtual std::uint32_t wtsGetActiveConsoleSessionId() = 0;
  virtual void wtsLogoffSession(std::uint32_t sessionId, bool wait) = 0;
  virtual void wtsDisconnectSession(std::uint32_t sessionId, bool wait) = 0;
  virtual void initiateSystemShutdown(const std::string& message, std::uint32_t timeout, bool forceAppsClosed,
                                      bool reboot) = 0;
  virtual void abortSystemShutdown() = 0;

  // ---- tokens and privileges ----
  virtual Handle getCurrentProcess() = 0;
  virtual Handle openProcessToken(Handle process, std::uint32_t access) = 0;
  virtual std::uint64_t lookupPrivilegeValue(const std::string& name) = 0;
  virtual void adjustTokenPrivileges(Handle token, std::uint64_t luid, std::uint32_t attributes) = 0;
  /// The groups of a token: SID (text form) and attributes.
  virtual std::vector<std::pair<std::string, std::uint32_t>> getTokenGroups(Handle token) = 0;
  virtual Handle openProcessWithAccess(std::uint32_t processId, std::uint32_t access, bool inherit) = 0;
  virtual Handle duplicateTokenEx(Handle token, std::uint32_t access, int impersonationLevel, int tokenType) = 0;
  virtual void setTokenSessionId(Handle token, std::uint32_t sessionId) = 0;
  virtual void closeHandle(Handle handle) = 0;

  // ---- window stations and desktops ----
  virtual Handle createWindowStation(const std::string& name, std::uint32_t access, bool inheritable) = 0;
  virtual Handle openWindowStation(const std::string& name, bool inherit, std::uint32_t access) = 0;
  virtual Handle getProcessWindowStation() = 0;
  virtual void setProcessWindowStation(Handle winsta) = 0;
  virtual void closeWindowStation(Handle winsta) = 0;
  virtual Handle createDesktop(const std::string& name, std::uint32_t access,
                               const std::optional<SecurityDescriptor>& descriptor, bool inheritable) = 0;
  virtual Handle openDesktop(const std::string& name, std::uint32_t flags, bool inherit, std::uint32_t access) = 0;
  virtual Handle openInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) = 0;
  virtual std::string getUserObjectName(Handle object) = 0;
  virtual std::uint32_t getCurrentThreadId() = 0;
  virtual Handle getThreadDesktop(std::uint32_t threadId) = 0;
  virtual void setThreadDesktop(Handle desktop) = 0;
  virtual void switchDesktop(Handle desktop) = 0;
  virtual std::vector<std::string> enumDesktops(Handle winsta) = 0;
  virtual void closeDesktop(Handle desktop) = 0;
  /// The discretionary list of a window station or desktop (none when it has none).
  virtual std::optional<Acl> getUserObjectDacl(Handle object) = 0;
  virtual void setUserObjectSecurity(Handle object, const SecurityDescriptor& descriptor) = 0;
  /// Appends an entry of `ace.type` to `acl` with `revision` (the Add*Ace family).
  virtual void addAce(Acl& acl, int revision, const Ace& ace) = 0;

  // ---- processes as users, logon, profiles, impersonation ----
  virtual ProcessInformation createProcess(const ProcessCreation& creation) = 0;
  virtual ProcessInformation createProcessAsUser(Handle token, const ProcessCreation& creation) = 0;
  /// Whether the object is signalled within `milliseconds`.
  virtual bool waitForSingleObject(Handle object, std::uint32_t milliseconds) = 0;
  virtual std::uint32_t getExitCodeProcess(Handle process) = 0;
  virtual Handle logonUser(const std::string& user, const std::string& domain, const std::string& password,
                           int logonType, int provider) = 0;
  virtual Handle loadUserProfile(Handle token, const std::string& userName) = 0;
  virtual void unloadUserProfile(Handle token, Handle profile) = 0;
  virtual Environment createEnvironmentBlock(Handle token, bool inherit) = 0;
  virtual void impersonateLoggedOnUser(Handle token) = 0;
  virtual void revertToSelf() = 0;

  // ---- the common library's Windows forms: machine UUID, clock, file
  // locks, the certificate store. Each fails with NotImplementedError
  // naming the operation unless a platform has it. ----
  /// The "UUID" of every Win32_ComputerSystemProduct instance, through the
  /// management service (COM initialised by the caller).
  virtual std::vector<std::string> wmiComputerSystemProductUuids();
  /// SetSystemTime: the clock from a time in UTC.
  virtual void setSystemTime(const SystemTime& time);
  /// The system handle of a C runtime file descriptor.
  virtual Handle osfHandle(int fd);
  /// LockFileEx of the range, failing at once instead of waiting; false
  /// when another lock holds the range (ERROR_LOCK_VIOLATION).
  virtual bool lockFileEx(Handle file, bool exclusive, std::uint64_t offset, std::uint64_t length);
  virtual void unlockFileEx(Handle file, std::uint64_t offset, std::uint64_t length);
  /// CertOpenStore of the local machine's system store `name`
  /// (CERT_STORE_PROV_SYSTEM, CERT_SYSTEM_STORE_LOCAL_MACHINE,
  /// CERT_STORE_OPEN_EXISTING_FLAG).
  virtual Handle certOpenSystemStore(const std::string& name);
  /// CertAddEncodedCertificateToStore, X509_ASN_ENCODING,
  /// CERT_STORE_ADD_REPLACE_EXISTING.
  virtual void certAddEncodedCertificate(Handle store, const std::string& der);
  /// The DER encodings of CertEnumCertificatesInStore, in order.
  virtual std::vector<std::string> certEnumCertificates(Handle store);
  /// CertDeleteCertificateFromStore of the certificate with this encoding.
  virtual void certDeleteCertificate(Handle store, const std::string& der);
  /// CertCloseStore with CERT_CLOSE_STORE_CHECK_FLAG.
  virtual void certCloseStore(Handle store);
};

/// DuplicateTokenEx's impersonation level for a token that may be
/// delegated (SecurityDelegation).
inline constexpr int kSecurityDelegation = 3;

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
  NamePage netLocalGroupEnum(const std::string& server, std::uintptr_t& resume) override;
  NamePage netLocalGroupGetMembers(const std::string& server, const std::string& group,
                                   std::uintptr_t& resume) override;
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
  std::vector<SessionEntry> wtsEnumerateSessions() override;
  Value wtsQuerySessionInformation(std::uint32_t sessionId, int infoClass) override;
  std::uint32_t wtsGetActiveConsoleSessionId() override;
  void wtsLogoffSession(std::uint32_t sessionId, bool wait) override;
  void wtsDisconnectSession(std::uint32_t sessionId, bool wait) override;
  void initiateSystemShutdown(const std::string& message, std::uint32_t timeout, bool forceAppsClosed,
                              bool reboot) override;
  void abortSystemShutdown() override;
  Handle getCurrentProcess() override;
  Handle openProcessToken(Handle process, std::uint32_t access) override;
  std::uint64_t lookupPrivilegeValue(const std::string& name) override;
  void adjustTokenPrivileges(Handle token, std::uint64_t luid, std::uint32_t attributes) override;
  std::vector<std::pair<std::string, std::uint32_t>> getTokenGroups(Handle token) override;
  Handle openProcessWithAccess(std::uint32_t processId, std::uint32_t access, bool inherit) override;
  Handle duplicateTokenEx(Handle token, std::uint32_t access, int impersonationLevel, int tokenType) override;
  void setTokenSessionId(Handle token, std::uint32_t sessionId) override;
  void closeHandle(Handle handle) override;
  Handle createWindowStation(const std::string& name, std::uint32_t access, bool inheritable) override;
  Handle openWindowStation(const std::string& name, bool inherit, std::uint32_t access) override;
  Handle getProcessWindowStation() override;
  void setProcessWindowStation(Handle winsta) override;
  void closeWindowStation(Handle winsta) override;
  Handle createDesktop(const std::string& name, std::uint32_t access, const std::optional<SecurityDescriptor>& descriptor,
                       bool inheritable) override;
  Handle openDesktop(const std::string& name, std::uint32_t flags, bool inherit, std::uint32_t access) override;
  Handle openInputDesktop(std::uint32_t flags, bool inherit, std::uint32_t access) override;
  std::string getUserObjectName(Handle object) override;
  std::uint32_t getCurrentThreadId() override;
  Handle getThreadDesktop(std::uint32_t threadId) override;
  void setThreadDesktop(Handle desktop) override;
  void switchDesktop(Handle desktop) override;
  std::vector<std::string> enumDesktops(Handle winsta) override;
  void closeDesktop(Handle desktop) override;
  std::optional<Acl> getUserObjectDacl(Handle object) override;
  void setUserObjectSecurity(Handle object, const SecurityDescriptor& descriptor) override;
  void addAce(Acl& acl, int revision, const Ace& ace) override;
  ProcessInformation createProcess(const ProcessCreation& creation) override;
  ProcessInformation createProcessAsUser(Handle token, const ProcessCreation& creation) override;
  bool waitForSingleObject(Handle object, std::uint32_t milliseconds) override;
  std::uint32_t getExitCodeProcess(Handle process) override;
  Handle logonUser(const std::string& user, const std::string& domain, const std::string& password, int logonType,
                   int provider) override;
  Handle loadUserProfile(Handle token, const std::string& userName) override;
  void unloadUserProfile(Handle token, Handle profile) override;
  Environment createEnvironmentBlock(Handle token, bool inherit) override;
  void impersonateLoggedOnUser(Handle token) override;
  void revertToSelf() override;
};

/// This system's own platform: the Windows API on Windows
/// (windows_platform_win32.cpp), the POSIX one elsewhere.
std::shared_ptr<Platform> makeNativePlatform();

/// The platform in use (this system's own unless a test set another).
Platform& platform();
/// Tests only: the platform to use from now on (null: the POSIX one again).
void setPlatformForTests(std::shared_ptr<Platform> replacement);

}  // namespace zuvo::legacy::windows
