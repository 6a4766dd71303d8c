#include "zuvo_legacy/System/windows_sessions.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/windows_layer.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::Windows {

namespace w = windows;

namespace {

using system_log::errorText;
using system_log::logger;

w::Platform& os() { return w::platform(); }

constexpr std::uint32_t kAllDesktopRights = w::kDESKTOP_CREATEMENU | w::kDESKTOP_CREATEWINDOW | w::kDESKTOP_ENUMERATE |
                                            w::kDESKTOP_HOOKCONTROL | w::kDESKTOP_JOURNALPLAYBACK |
                                            w::kDESKTOP_JOURNALRECORD | w::kDESKTOP_READOBJECTS |
                                            w::kDESKTOP_SWITCHDESKTOP | w::kDESKTOP_WRITEOBJECTS | w::kDELETE |
                                            w::kREAD_CONTROL | w::kWRITE_DAC | w::kWRITE_OWNER;
constexpr std::uint32_t kAllWindowStationRights =
    w::kWINSTA_ACCESSCLIPBOARD | w::kWINSTA_ACCESSGLOBALATOMS | w::kWINSTA_CREATEDESKTOP | w::kWINSTA_ENUMDESKTOPS |
    w::kWINSTA_ENUMERATE | w::kWINSTA_EXITWINDOWS | w::kWINSTA_READATTRIBUTES | w::kWINSTA_READSCREEN |
    w::kWINSTA_WRITEATTRIBUTES | w::kDELETE | w::kREAD_CONTROL | w::kWRITE_DAC | w::kWRITE_OWNER;
constexpr std::uint32_t kGenericRights = w::kGENERIC_READ | w::kGENERIC_WRITE | w::kGENERIC_EXECUTE | w::kGENERIC_ALL;
constexpr std::uint32_t kImpersonationDesktopAccess =
    w::kREAD_CONTROL | w::kWRITE_DAC | w::kDESKTOP_CREATEMENU | w::kDESKTOP_CREATEWINDOW | w::kDESKTOP_ENUMERATE |
    w::kDESKTOP_HOOKCONTROL | w::kDESKTOP_JOURNALPLAYBACK | w::kDESKTOP_JOURNALRECORD | w::kDESKTOP_READOBJECTS |
    w::kDESKTOP_SWITCHDESKTOP | w::kDESKTOP_WRITEOBJECTS;
constexpr std::uint32_t kUserTokenAccess = w::kTOKEN_ADJUST_PRIVILEGES | w::kTOKEN_QUERY | w::kTOKEN_DUPLICATE |
                                           w::kTOKEN_ASSIGN_PRIMARY | w::kTOKEN_READ | w::kTOKEN_WRITE;

std::string nameOf(const NamedValues& table, int value) {
  for (const auto& [v, name] : table)
    if (v == value) return name;
  return "unknown";
}

// A platform value of the table, or the value of a name in it.
std::optional<int> lookup(const NamedValues& table, const Value& given) {
  for (const auto& [value, name] : table) {
    if (given.isInt() && given.asInt() == value) return value;
    if (given.isText() && given.asText() == name) return value;
  }
  return std::nullopt;
}

std::string shown(const Value& value) { return value.isText() ? std::string(value.asText()) : value.str(); }

std::string queryText(std::uint32_t sessionId, int infoClass) {
  const Value v = os().wtsQuerySessionInformation(sessionId, infoClass);
  return v.isNone() ? std::string() : common::forceUnicode(v);
}

bool isBuiltinDesktop(const std::string& name) { return name == "default" || name == "winlogon"; }

// "winsta0\" in front of a name without a backslash.
std::string desktopPath(const std::string& desktop) {
  return desktop.find('\\') == std::string::npos ? "winsta0\\" + desktop : desktop;
}

// The session for logging off or disconnecting: the given id, else the
// user's, else the console's.
std::int64_t chosenSession(const Value& sessionId, const Value& username) {
  if (!sessionId.isNone()) {
    const std::int64_t id = common::forceInt(sessionId);
    if (id != 0) return id;
  }
  if (!username.isNone() && !common::forceUnicode(username).empty()) {
    const std::string name = common::forceUnicodeLower(username);
    for (const Map& info : getActiveSessionInformation()) {
      const Value* user = info.find("UserName");
      if (user && common::forceUnicodeLower(*user) == name) return info.find("SessionId")->asInt();
    }
    throw ValueError("Session of user " + common::forceUnicode(username) + " not found");
  }
  return getActiveConsoleSessionId();
}

void closeQuietly(Handle handle) {
  try {
    os().closeHandle(handle);
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Failed to close handle {}: {}", handle, errorText(e)));
  }
}

// Waits for the process, 0.1 s a pass; with a limit, the process is ended
// once the counter has reached it. Then logs the exit code and releases
// the process's handles. Each pass is a safe point: an interrupt that ends
// this thread's work ends the process and raises Interrupted. While the
// wait lasts, a second interrupt (which ends the program) ends the process
// too.
void waitForProcess(const w::ProcessInformation& process, std::int64_t timeoutSeconds) {
#ifdef _WIN32
  // Only a Windows process id names a process the interrupt handler may
  // end; elsewhere the platform is a stand-in.
  struct Registered {
    pid_t id;
    explicit Registered(pid_t processId) : id(processId) { registerChildGroup(id); }
    ~Registered() { unregisterChildGroup(id); }
  } registered(static_cast<pid_t>(process.processId));
#endif
  double waited = 0.0;
  while (!os().waitForSingleObject(process.process, 0)) {
    if (interruptRequested() && interruptsReachThisThread()) {
      logger().info("Interrupted: ending the child processes");
      try {
        os().terminateProcess(process.process, 1);
      } catch (const std::exception& e) {
        logger().debug(fmt::format("Killing process {} failed: {}", process.processId, errorText(e)));
      }
      closeQuietly(process.thread);
      closeQuietly(process.process);
      throw Interrupted{};
    }
    if (timeoutSeconds > 0) {
      if (waited >= static_cast<double>(timeoutSeconds)) {
        terminateProcess(std::nullopt, Value(process.processId));
        closeQuietly(process.thread);
        closeQuietly(process.process);
        throw RuntimeError(fmt::format("Timed out after {} seconds while waiting for process {}", Value(waited).str(),
                                       process.processId));
      }
      waited += 0.1;
    }
    common::clock()->sleep(0.1);
  }
  const std::uint32_t exitCode = os().getExitCodeProcess(process.process);
  const std::string message = fmt::format("Process {} ended with exit code {}", process.processId, exitCode);
  if (exitCode == 0) {
    logger().notice(message);
  } else {
    logger().warning(message);
  }
  closeQuietly(process.thread);
  closeQuietly(process.process);
}

// A desktop or window station's list with entries for `userSid` appended,
// written back; the indexes of the new entries.
std::vector<std::size_t> grant(Handle object, const std::vector<w::Ace>& added) {
  w::Acl acl;
  if (const auto current = os().getUserObjectDacl(object)) copyACL(*current, acl);
  std::vector<std::size_t> indexes;
  for (const auto& ace : added) {
    indexes.push_back(acl.entries.size());
    os().addAce(acl, w::kACL_REVISION, ace);
  }
  w::SecurityDescriptor descriptor;
  descriptor.dacl = std::move(acl);
  descriptor.daclPresent = true;
  descriptor.daclDefaulted = false;
  os().setUserObjectSecurity(object, descriptor);
  return indexes;
}

std::string aceText(const w::Ace& ace) {
  return fmt::format("type={} flags={:#x} mask={:#x} sid={}", ace.type, ace.flags, ace.mask, ace.sid);
}

}  // namespace

const NamedValues& WTS_STATES() {
  static const NamedValues table = {{w::kWTSActive, "active"},       {w::kWTSConnected, "connected"},
                                    {w::kWTSConnectQuery, "connect_query"}, {w::kWTSShadow, "shadow"},
                                    {w::kWTSDisconnected, "disconnected"}, {w::kWTSIdle, "idle"},
                                    {w::kWTSListen, "listen"},       {w::kWTSReset, "reset"},
                                    {w::kWTSDown, "down"},           {w::kWTSInit, "init"}};
  return table;
}

const NamedValues& WTS_PROTOCOLS() {
  static const NamedValues table = {
      {w::kWTS_PROTOCOL_TYPE_CONSOLE, "console"}, {w::kWTS_PROTOCOL_TYPE_ICA, "citrix"}, {w::kWTS_PROTOCOL_TYPE_RDP, "rdp"}};
  return table;
}

// ---- sessions ----

std::vector<std::int64_t> getActiveSessionIds(const Value& protocol, const Value& states) {
  std::vector<int> stateFilter;
  if (states.isNone()) {
    stateFilter = {w::kWTSActive, w::kWTSDisconnected};
  } else {
    for (const Value& state : common::forceList(states)) {
      if (const auto value = lookup(WTS_STATES(), state)) {
        stateFilter.push_back(*value);
      } else {
        logger().warning(fmt::format("Invalid session state '{}'", shown(state)));
      }
    }
  }
  std::optional<int> protocolFilter;
  if (!protocol.isNone()) {
    protocolFilter = lookup(WTS_PROTOCOLS(), protocol);
    if (!protocolFilter) logger().warning(fmt::format("Invalid session protocol '{}'", shown(protocol)));
  }
  std::vector<std::int64_t> ids;
  for (const auto& session : os().wtsEnumerateSessions()) {
    if (!stateFilter.empty() &&
        std::find(stateFilter.begin(), stateFilter.end(), session.state) == stateFilter.end()) {
      continue;
    }
    if (queryText(session.sessionId, w::kWTSUserName).empty()) continue;
    if (protocolFilter &&
        common::forceInt(os().wtsQuerySessionInformation(session.sessionId, w::kWTSClientProtocolType)) !=
            *protocolFilter) {
      continue;
    }
    ids.push_back(session.sessionId);
  }
  return ids;
}

std::optional<std::int64_t> getActiveSessionId() {
  const auto ids = getActiveSessionIds();
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

Map getSessionInformation(const Value& sessionId) {
  const std::int64_t id = common::forceInt(sessionId);
  for (const auto& session : os().wtsEnumerateSessions()) {
    if (static_cast<std::int64_t>(session.sessionId) != id) continue;
    const Value protocol = os().wtsQuerySessionInformation(session.sessionId, w::kWTSClientProtocolType);
    Map info;
    info["SessionId"] = Value(static_cast<std::int64_t>(session.sessionId));
    info["State"] = Value(session.state);
    info["WinStationName"] = Value(session.winStationName);
    info["UserName"] = Value(queryText(session.sessionId, w::kWTSUserName));
    info["Protocol"] = protocol;
    info["DomainName"] = Value(queryText(session.sessionId, w::kWTSDomainName));
    info["StateName"] = Value(nameOf(WTS_STATES(), session.state));
    info["ProtocolName"] =
        Value(protocol.isInt() ? nameOf(WTS_PROTOCOLS(), static_cast<int>(protocol.asInt())) : "unknown");
    return info;
  }
  return {};
}

std::vector<Map> getActiveSessionInformation() {
  std::vector<Map> infos;
  for (const auto id : getActiveSessionIds()) infos.push_back(getSessionInformation(Value(id)));
  return infos;
}

std::vector<std::int64_t> getUserSessionIds(const Value& username) {
  std::string name = username.isNone() ? std::string() : common::forceUnicodeLower(username);
  if (name.empty()) return {};
  name = name.substr(name.rfind('\\') == std::string::npos ? 0 : name.rfind('\\') + 1);
  std::vector<std::int64_t> ids;
  for (const Map& info : getActiveSessionInformation()) {
    const Value* user = info.find("UserName");
    if (!user || user->asText().empty() || common::forceUnicodeLower(*user) != name) continue;
    ids.push_back(info.find("SessionId")->asInt());
  }
  return ids;
}

void logoffSession(const Value& session_id, const Value& username) {
  const std::int64_t id = chosenSession(session_id, username);
  if (id != 0) os().wtsLogoffSession(static_cast<std::uint32_t>(id), false);
}

void logoffCurrentUser(const Value& session_id, const Value& username) { logoffSession(session_id, username); }

void lockSession(const Value& session_id, const Value& username) {
  const std::int64_t id = chosenSession(session_id, username);
  if (id != 0) os().wtsDisconnectSession(static_cast<std::uint32_t>(id), false);
}

void lockWorkstation(const Value& session_id, const Value& username) { lockSession(session_id, username); }

std::int64_t getActiveConsoleSessionId() {
  try {
    return os().wtsGetActiveConsoleSessionId();
  } catch (const std::exception& e) {
    logger().warning(fmt::format("Failed to get WTSGetActiveConsoleSessionId: {}, returning 1", errorText(e)));
    return 1;
  }
}

std::string getActiveDesktopName() {
  const Handle desktop = os().openInputDesktop(0, true, w::kMAXIMUM_ALLOWED);
  std::string name;
  try {
    name = os().getUserObjectName(desktop);
  } catch (...) {
    os().closeDesktop(desktop);
    throw;
  }
  os().closeDesktop(desktop);
  return name;
}

// ---- shutdown and privileges ----

void reboot(const Value& wait) {
  logger().notice(fmt::format("Rebooting in {} seconds", shown(wait)));
  const auto delay = static_cast<std::uint32_t>(common::forceInt(wait));
  adjustPrivilege(Value(w::kSE_SHUTDOWN_NAME));
  os().initiateSystemShutdown("Zuvo reboot", delay, true, true);
}

void shutdown(const Value& wait) {
  logger().notice(fmt::format("Shutting down in {} seconds", shown(wait)));
  const auto delay = static_cast<std::uint32_t>(common::forceInt(wait));
  adjustPrivilege(Value(w::kSE_SHUTDOWN_NAME));
  os().initiateSystemShutdown("Zuvo shutdown", delay, true, false);
}

void abortShutdown() {
  logger().notice("Aborting system shutdown");
  adjustPrivilege(Value(w::kSE_SHUTDOWN_NAME));
  os().abortSystemShutdown();
}

void adjustPrivilege(const Value& priv, const Value& enable) {
  const Handle token = os().openProcessToken(os().getCurrentProcess(), w::kTOKEN_ADJUST_PRIVILEGES | w::kTOKEN_QUERY);
  try {
    const std::uint64_t luid = os().lookupPrivilegeValue(common::forceUnicode(priv));
    os().adjustTokenPrivileges(token, luid, common::forceBool(enable) ? w::kSE_PRIVILEGE_ENABLED : 0);
  } catch (...) {
    closeQuietly(token);
    throw;
  }
  closeQuietly(token);
}

// ---- window stations, desktops, access lists ----

std::optional<Handle> createWindowStation(const Value& name) {
  const std::string station = common::forceUnicode(name);
  try {
    return os().createWindowStation(station, w::kMAXIMUM_ALLOWED, true);
  } catch (const std::exception& e) {
    logger().error(fmt::format("Failed to create window station '{}': {}", station, errorText(e)));
    return std::nullopt;
  }
}

std::optional<Handle> createDesktop(const Value& name, const Value& runCommand) {
  const std::string desktopName = common::forceUnicode(name);
  std::optional<w::SecurityDescriptor> descriptor;
  try {
    const Handle defaultDesktop = os().openDesktop("default", 0, false, w::kMAXIMUM_ALLOWED);
    try {
      w::SecurityDescriptor copy;
      copy.dacl = os().getUserObjectDacl(defaultDesktop);
      descriptor = std::move(copy);
    } catch (...) {
      os().closeDesktop(defaultDesktop);
      throw;
    }
    os().closeDesktop(defaultDesktop);
  } catch (const std::exception& e) {
    logger().error(errorText(e));
  }
  std::optional<Handle> desktop;
  try {
    desktop = os().createDesktop(desktopName, w::kMAXIMUM_ALLOWED, descriptor, false);
  } catch (const std::exception& e) {
    logger().error(fmt::format("Failed to create desktop '{}': {}", desktopName, errorText(e)));
  }
  if (!runCommand.isNone()) {
    w::ProcessCreation creation;
    creation.commandLine = common::forceUnicode(runCommand);
    creation.inheritHandles = true;
    creation.creationFlags = w::kCREATE_NEW_CONSOLE;
    creation.currentDirectory = "c:\\";
    creation.startupInfo.desktop = desktopName;
    const auto process = os().createProcess(creation);
    closeQuietly(process.thread);
    closeQuietly(process.process);
  }
  return desktop;
}

std::vector<std::string> getDesktops(std::optional<Handle> winsta) {
  std::vector<std::string> names;
  for (const auto& name : os().enumDesktops(winsta ? *winsta : os().getProcessWindowStation())) {
    names.push_back(common::forceUnicodeLower(Value(name)));
  }
  return names;
}

void switchDesktop(const Value& name) {
  const Handle desktop = os().openDesktop(common::forceUnicode(name), 0, false, w::kMAXIMUM_ALLOWED);
  try {
    os().switchDesktop(desktop);
  } catch (...) {
    os().closeDesktop(desktop);
    throw;
  }
  os().closeDesktop(desktop);
}

std::size_t copyACL(const w::Acl& src, w::Acl& dest) {
  logger().trace(fmt::format("copyACL: ace count is {}", src.entries.size()));
  for (std::size_t i = 0; i < src.entries.size(); ++i) {
    const w::Ace& ace = src.entries[i];
    logger().trace(fmt::format("copyACL: processing ace #{}", i));
    logger().trace(fmt::format("copyACL: ace: {}", aceText(ace)));
    w::Ace copy;
    copy.type = ace.type;
    copy.mask = ace.mask;
    copy.sid = ace.sid;
    switch (ace.type) {
      case w::kACCESS_ALLOWED_ACE_TYPE:
      case w::kACCESS_DENIED_ACE_TYPE:
        break;
      case w::kSYSTEM_AUDIT_ACE_TYPE:
        copy.auditSuccess = copy.auditFailure = true;
        break;
      case w::kACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case w::kACCESS_DENIED_OBJECT_ACE_TYPE:
      case w::kSYSTEM_AUDIT_OBJECT_ACE_TYPE:
        copy.flags = ace.flags;
        copy.objectType = ace.objectType;
        copy.inheritedObjectType = ace.inheritedObjectType;
        copy.auditSuccess = copy.auditFailure = ace.type == w::kSYSTEM_AUDIT_OBJECT_ACE_TYPE;
        break;
      default:
        continue;
    }
    os().addAce(dest, src.revision, copy);
  }
  return src.entries.size();
}

std::vector<std::size_t> addUserToDesktop(Handle desktop, const std::string& userSid) {
  w::Ace entry;
  entry.type = w::kACCESS_ALLOWED_ACE_TYPE;
  entry.mask = kAllDesktopRights;
  entry.sid = userSid;
  return grant(desktop, {entry});
}

std::vector<std::size_t> addUserToWindowStation(Handle winsta, const std::string& userSid) {
  w::Ace inherited;
  inherited.type = w::kACCESS_ALLOWED_ACE_TYPE;
  inherited.flags = w::kCONTAINER_INHERIT_ACE | w::kINHERIT_ONLY_ACE | w::kOBJECT_INHERIT_ACE;
  inherited.mask = kGenericRights;
  inherited.sid = userSid;
  w::Ace own;
  own.type = w::kACCESS_ALLOWED_ACE_TYPE;
  own.flags = w::kNO_PROPAGATE_INHERIT_ACE;
  own.mask = kAllWindowStationRights;
  own.sid = userSid;
  return grant(winsta, {inherited, own});
}

// ---- tokens and commands in a session ----

std::optional<std::string> getUserSidFromHandle(Handle token) {
  for (const auto& [sid, attributes] : os().getTokenGroups(token)) {
    if ((attributes & w::kSE_GROUP_LOGON_ID) == w::kSE_GROUP_LOGON_ID) return sid;
  }
  return std::nullopt;
}

Handle getUserToken(const Value& sessionId, const Value& duplicateFrom) {
  std::optional<std::int64_t> session;
  if (!sessionId.isNone()) session = common::forceInt(sessionId);
  const std::string program = common::forceUnicode(duplicateFrom);
  if (!session || *session < 0) session = getActiveSessionId();
  const Value sessionValue = session ? Value(*session) : Value();
  const std::uint32_t pid = getPid(Value(program), sessionValue);
  if (pid == 0) {
    throw RuntimeError(fmt::format("Failed to get user token, pid of '{}' not found in session '{}'", program,
                                   sessionValue.str()));
  }
  const Handle process = os().openProcessWithAccess(pid, w::kMAXIMUM_ALLOWED, false);
  std::optional<Handle> processToken;
  std::optional<Handle> token;
  try {
    processToken = os().openProcessToken(process, kUserTokenAccess);
    const std::uint64_t debugPrivilege = os().lookupPrivilegeValue(w::kSE_DEBUG_NAME);
    token = os().duplicateTokenEx(*processToken, w::kMAXIMUM_ALLOWED, w::kSecurityIdentification, w::kTokenPrimary);
    os().setTokenSessionId(*token, static_cast<std::uint32_t>(session.value_or(0)));
    os().adjustTokenPrivileges(*token, debugPrivilege, w::kSE_PRIVILEGE_ENABLED);
  } catch (...) {
    if (token) closeQuietly(*token);
    if (processToken) closeQuietly(*processToken);
    closeQuietly(process);
    throw;
  }
  closeQuietly(*processToken);
  closeQuietly(process);
  return *token;
}

std::optional<w::ProcessInformation> runCommandInSession(const Value& command, const Value& sessionId,
                                                         const Value& desktop, const Value& duplicateFrom,
                                                         const Value& waitForProcessEnding,
                                                         const Value& timeoutSeconds, const Value& noWindow,
                                                         const Value&) {
  const std::string commandLine = common::forceUnicode(command);
  std::optional<std::int64_t> session;
  if (!sessionId.isNone()) session = common::forceInt(sessionId);
  const std::string desktopName = desktopPath(common::forceUnicodeLower(desktop));
  const std::string program = common::forceUnicode(duplicateFrom);
  const bool wait = common::forceBool(waitForProcessEnding);
  const std::int64_t timeout = common::forceInt(timeoutSeconds);
  logger().debug(fmt::format("Session id given: {}", session ? std::to_string(*session) : "None"));
  if (!session || *session < 0) {
    logger().debug("No session id given, running in active session");
    session = getActiveSessionId();
  }
  const Value sessionValue = session ? Value(*session) : Value();
  const std::string ownName = desktopName.substr(desktopName.rfind('\\') + 1);
  if (!isBuiltinDesktop(ownName)) {
    logger().info(fmt::format("Creating new desktop '{}'", ownName));
    try {
      if (!createDesktop(Value(ownName))) logger().warning(fmt::format("Failed to create desktop '{}'", ownName));
    } catch (const std::exception& e) {
      logger().warning(fmt::format("Failed to create desktop '{}': {}", ownName, errorText(e)));
    }
  }
  const Handle token = getUserToken(sessionValue, Value(program));
  w::ProcessCreation creation;
  creation.commandLine = commandLine;
  creation.inheritHandles = true;
  creation.creationFlags = w::kNORMAL_PRIORITY_CLASS | (common::forceBool(noWindow) ? w::kCREATE_NO_WINDOW : 0);
  creation.startupInfo.desktop = desktopName;
  logger().notice(fmt::format("Executing: '{}' in session '{}' on desktop '{}'", commandLine, sessionValue.str(),
                              desktopName));
  w::ProcessInformation process;
  try {
    process = os().createProcessAsUser(token, creation);
  } catch (...) {
    closeQuietly(token);
    throw;
  }
  // The process holds what it needs of the token.
  closeQuietly(token);
  logger().info(fmt::format("Process startet, pid: {}", process.processId));
  if (!wait) return process;
  logger().info(fmt::format("Waiting for process ending: {} (timeout: {} seconds)", process.processId, timeout));
  waitForProcess(process, timeout);
  return std::nullopt;
}

// ---- impersonation ----

Impersonate::Impersonate(const Value& username, const Value& password, std::optional<Handle> userToken,
                         const Value& desktop) {
  const std::string name = username.isNone() ? std::string() : common::forceUnicode(username);
  if (name.empty() && !userToken) throw ValueError("Neither username nor user token given");
  std::string domain = getHostname();
  username_ = name;
  if (const auto first = name.find('\\'); first != std::string::npos) {
    domain = name.substr(0, first);
    username_ = name.substr(name.rfind('\\') + 1);
  }
  domain_ = common::forceUnicodeUpper(Value(domain));
  password_ = password.isNone() ? std::string() : common::forceUnicode(password);
  if (!password_.empty()) common::logging::add_secret(password_);
  std::string path = desktop.isNone() ? std::string() : common::forceUnicode(desktop);
  if (path.empty()) path = "default";
  path = desktopPath(path);
  const auto split = path.find('\\');
  winsta_ = common::forceUnicodeLower(Value(path.substr(0, split)));
  desktop_ = common::forceUnicodeLower(Value(path.substr(split + 1)));
  userToken_ = userToken;
}

Impersonate::~Impersonate() { end(); }

void Impersonate::grantAccess(Handle winsta, Handle desktop) {
  const auto sid = getUserSidFromHandle(*userToken_);
  if (!sid) {
    logger().warning(fmt::format("Failed to determine sid of user '{}'", username_));
    return;
  }
  logger().debug(fmt::format("Got sid of user '{}'", *sid));
  addUserToWindowStation(winsta, *sid);
  logger().debug("Added user to window station");
  addUserToDesktop(desktop, *sid);
  logger().debug("Added user to desktop");
}

void Impersonate::start(const Value& logonType, const Value& newDesktop, const Value& createEnvironment) {
  try {
    const std::string type = common::forceUnicode(logonType);
    int platformType;
    if (type == "NEW_CREDENTIALS") {
      platformType = w::kLOGON32_LOGON_NEW_CREDENTIALS;
    } else if (type == "INTERACTIVE") {
      platformType = w::kLOGON32_LOGON_INTERACTIVE;
    } else {
      throw ValueError("Invalid logon type '" + type + "'");
    }
    logonType_ = type;
    if (!userToken_) {
      logger().debug(fmt::format("Logon user: '{}\\{}'", domain_, username_));
      std::string password = std::exchange(password_, std::string());
      try {
        userToken_ = os().logonUser(username_, domain_, password, platformType, w::kLOGON32_PROVIDER_DEFAULT);
      } catch (...) {
        std::fill(password.begin(), password.end(), '\0');
        throw;
      }
      std::fill(password.begin(), password.end(), '\0');
    }
    if (common::forceBool(newDesktop)) {
      saveWindowStation_ = os().getProcessWindowStation();
      logger().debug("Got current window station");
      saveDesktop_ = os().getThreadDesktop(os().getCurrentThreadId());
      logger().debug("Got current desktop");
      newWindowStation_ = os().openWindowStation(winsta_, false, w::kREAD_CONTROL | w::kWRITE_DAC);
      os().setProcessWindowStation(*newWindowStation_);
      logger().debug("Process window station set");
      if (!isBuiltinDesktop(desktop_)) {
        logger().info(fmt::format("Creating new desktop '{}'", desktop_));
        newDesktop_ = createDesktop(Value(desktop_));
        if (!newDesktop_) logger().warning(fmt::format("Failed to create desktop '{}'", desktop_));
      }
      if (!newDesktop_) {
        newDesktop_ = os().openDesktop(desktop_, w::kDF_ALLOWOTHERACCOUNTHOOK, true, kImpersonationDesktopAccess);
      }
      os().setThreadDesktop(*newDesktop_);
      logger().debug("Thread desktop set");
      grantAccess(*newWindowStation_, *newDesktop_);
    } else if (type == "INTERACTIVE") {
      grantAccess(os().getProcessWindowStation(), os().getThreadDesktop(os().getCurrentThreadId()));
    }
    if (common::forceBool(createEnvironment)) {
      userProfile_ = os().loadUserProfile(*userToken_, username_);
      logger().debug("User profile loaded");
      userEnvironment_ = os().createEnvironmentBlock(*userToken_, false);
      logger().debug("Environment block created");
    }
    os().impersonateLoggedOnUser(*userToken_);
    logger().debug("User impersonated");
  } catch (const std::exception& e) {
    logger().error(errorText(e), e);
    end();
    throw;
  }
}

std::optional<w::ProcessInformation> Impersonate::runCommand(const Value& command, const Value& waitForProcessEnding,
                                                             const Value& timeoutSeconds,
                                                             const std::optional<w::Environment>& environment) {
  const std::string commandLine = common::forceUnicode(command);
  const bool wait = common::forceBool(waitForProcessEnding);
  const std::int64_t timeout = common::forceInt(timeoutSeconds);
  w::ProcessCreation creation;
  creation.commandLine = commandLine;
  creation.inheritHandles = false;
  creation.creationFlags = w::kCREATE_NEW_CONSOLE;
  creation.environment = environment ? environment : userEnvironment_;
  creation.startupInfo.flags = w::kSTARTF_USESHOWWINDOW | w::kSTARTF_USESTDHANDLES;
  creation.startupInfo.showWindow = w::kSW_NORMAL;
  creation.startupInfo.desktop = winsta_ + "\\" + desktop_;
  if (logonType_ == "INTERACTIVE") {
    logger().notice(fmt::format("Running command '{}' as user '{}' on desktop '{}'", commandLine, username_, desktop_));
  } else {
    logger().notice(fmt::format("Running command '{}' on desktop '{}', using network credentials of user '{}'",
                                commandLine, desktop_, username_));
  }
  const auto process = os().createProcessAsUser(userToken_.value_or(0), creation);
  logger().info(fmt::format("Process startet, pid: {}", process.processId));
  if (!wait) return process;
  logger().info(fmt::format("Waiting for process ending: {} (timeout: {} seconds)", process.processId, timeout));
  waitForProcess(process, timeout);
  return std::nullopt;
}

void Impersonate::end() {
  try {
    try {
      os().revertToSelf();
    } catch (...) {
      // not impersonating: nothing to revert
    }
    const auto step = [](std::optional<Handle>& held, std::string_view failure, const auto& release) {
      if (!held) return;
      const Handle handle = *std::exchange(held, std::nullopt);
      try {
        release(handle);
      } catch (const std::exception& e) {
        logger().debug(fmt::format("{}: {}", failure, errorText(e)));
      }
    };
    step(saveWindowStation_, "Failed to set process WindowStation",
         [](Handle h) { os().setProcessWindowStation(h); });
    step(saveDesktop_, "Failed to set thread Desktop", [](Handle h) { os().setThreadDesktop(h); });
    step(newDesktop_, "Failed to close Desktop", [](Handle h) { os().closeDesktop(h); });
    step(newWindowStation_, "Failed to close WindowStation", [](Handle h) { os().closeWindowStation(h); });
    if (userProfile_) logger().debug("Unloading user profile");
    step(userProfile_, "Failed to unload user profile",
         [this](Handle h) { os().unloadUserProfile(userToken_.value_or(0), h); });
    step(userToken_, "Failed to close user token", [](Handle h) { os().closeHandle(h); });
    userEnvironment_.reset();
    std::fill(password_.begin(), password_.end(), '\0');
    password_.clear();
  } catch (const std::exception& e) {
    logger().error(errorText(e), e);
  } catch (...) {
    logger().error("Failed to end impersonation");
  }
}

}  // namespace zuvo::legacy::Windows
