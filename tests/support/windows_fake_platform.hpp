// An in-memory Windows platform: process snapshot, sessions, windows,
// registry, drives, connections, accounts, adapters and counters are tables
// the test fills, and every changing call is recorded; process start and
// the search path stay the POSIX ones, so commands run as real children (a
// start through a creation call records that call first).
// A failure is injected by naming the operation in `failures` with the
// platform error it gives.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "zuvo_legacy/System/windows_platform.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::test {

// Keeps the state of a pretend Windows machine in public tables that a test fills beforehand and
// reads afterwards; the overrides answer from them. Methods that support injected failures call
// failIfAsked, and whether they log before or after that check decides if a failed call shows up
// in the records. Tokens, desktops, stores and started processes get their numbers from issue()
// and give them back through release(), so leftovers and double releases can be seen. Most adapter
// and counter calls lock tableMutex, as sampling threads use them; nothing outside that section
// locks.
class FakeWindowsPlatform : public legacy::windows::PosixPlatform {
 public:
  using Handle = legacy::windows::Handle;

  /// Absent: the first entry of a snapshot cannot be read.
  std::optional<std::vector<legacy::windows::ProcessEntry>> processes = std::vector<legacy::windows::ProcessEntry>{};
  // Session id by process id; a process missing here has no session, and the lookup gives nullopt.
  std::map<std::uint32_t, std::uint32_t> sessions;
  std::vector<std::pair<Handle, std::uint32_t>> windows;
  // A close message only lands here: the window stays in `windows` and its process in `processes`
  // until the test takes them out.
  std::vector<Handle> closed;
  // Handles from openProcess are logged as they are, so process 42 shows up as 0x102A.
  std::vector<std::pair<Handle, unsigned>> terminated;

  std::optional<std::vector<legacy::windows::ProcessEntry>> processSnapshot() override { return processes; }
  std::optional<std::uint32_t> processIdToSessionId(std::uint32_t pid) override {
    auto it = sessions.find(pid);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }
  /// The handle of a process is 0x1000 plus its id; an unknown id fails
  /// as the platform does.
  Handle openProcess(std::uint32_t pid) override {
    // With `processes` absent there is nothing to search, so every id ends in the error below.
    if (processes) {
      for (const auto& entry : *processes)
        if (entry.processId == pid) return 0x1000 + pid;
    }
    throw legacy::windows::WindowsError("The parameter is incorrect.", 87);
  }
  std::vector<std::pair<Handle, std::uint32_t>> enumWindows() override { return windows; }
  void sendCloseMessage(Handle window) override { closed.push_back(window); }
  void terminateProcess(Handle process, unsigned exitCode) override { terminated.emplace_back(process, exitCode); }

  // ---- injected failures ----
  std::map<std::string, legacy::windows::WindowsError> failures;
  // The name has to match exactly. The entry is not used up: the operation fails on each call
  // until the test erases it.
  void failIfAsked(const std::string& operation) {
    auto it = failures.find(operation);
    if (it != failures.end()) throw it->second;
  }

  // ---- host facts ----
  bool program64 = true;
  bool wow64 = false;
  std::pair<int, int> version{10, 0};
  std::string computer = "CLIENT01";
  std::string fqdn = "client01.domain.example";
  bool is64BitProgram() override { return program64; }
  bool isWow64Process() override {
    failIfAsked("IsWow64Process");
    return wow64;
  }
  std::pair<int, int> systemVersion() override { return version; }
  std::string computerName() override { return computer; }
  std::string fullyQualifiedName() override { return fqdn; }

  // ---- registry: keys by root and path, values by name ----
  struct RegistryCall {
    std::string operation;
    Handle key;
    std::string subKey;
    // 0 for RegCreateKey, which takes no access argument.
    std::uint32_t access;
  };
  // The key is the handle as passed plus the path as written. Case is not folded, and a path
  // opened below the handle of an open key is an entry of its own, not joined to the parent's
  // path.
  std::map<std::pair<Handle, std::string>, std::map<std::string, Value>> registry;
  std::vector<RegistryCall> registryCalls;
  std::vector<std::tuple<std::string, std::uint32_t, Value>> writtenValues;
  // Handle to the pair it was opened with. Closing does not remove the entry, so values can still
  // be read through a closed handle; closedKeys is where a test sees the closing.
  std::map<Handle, std::pair<Handle, std::string>> openKeys;
  std::vector<Handle> closedKeys;
  // Counted up before use, so the first key handle is 0x5001.
  Handle nextKey = 0x5000;
  Handle regOpenKeyEx(Handle key, const std::string& subKey, std::uint32_t access) override {
    // Logged before the failure check and the lookup, so attempts that fail are seen too.
    registryCalls.push_back({"RegOpenKeyEx", key, subKey, access});
    failIfAsked("RegOpenKeyEx");
    // Opening never creates: a test has to put the key into `registry` first, if only with no
    // values.
    if (!registry.count({key, subKey})) throw legacy::windows::WindowsError("The system cannot find the file specified.", 2);
    openKeys[++nextKey] = {key, subKey};
    return nextKey;
  }
  Value regQueryValueEx(Handle key, const std::string& valueName) override {
    failIfAsked("RegQueryValueEx");
    // The handle has to come from one of the open or create calls; another one makes at() throw
    // std::out_of_range, not a WindowsError.
    const auto& values = registry.at(openKeys.at(key));
    auto it = values.find(valueName);
    if (it == values.end()) throw legacy::windows::WindowsError("The system cannot find the file specified.", 2);
    return it->second;
  }
  Handle regCreateKeyEx(Handle key, const std::string& subKey, std::uint32_t access) override {
    registryCalls.push_back({"RegCreateKeyEx", key, subKey, access});
    failIfAsked("RegCreateKeyEx");
    // The bare index creates the key with no values when it is missing and leaves the values of an
    // existing one alone.
    registry[{key, subKey}];
    openKeys[++nextKey] = {key, subKey};
    return nextKey;
  }
  void regSetValueEx(Handle key, const std::string& valueName, std::uint32_t type, const Value& data) override {
    // Checked first, so a refused write leaves no record and no changed value.
    failIfAsked("RegSetValueEx");
    writtenValues.emplace_back(valueName, type, data);
    registry[openKeys.at(key)][valueName] = data;
  }
  Handle regCreateKey(Handle key, const std::string& subKey) override {
    // Unlike regCreateKeyEx, this call does not look at `failures`.
    registryCalls.push_back({"RegCreateKey", key, subKey, 0});
    registry[{key, subKey}];
    openKeys[++nextKey] = {key, subKey};
    return nextKey;
  }
  void regCloseKey(Handle key) override { closedKeys.push_back(key); }

  // ---- drives and shares ----
  std::set<char> drivesInUse = {'a', 'c'};
  std::vector<std::string> driveTypeQueries;
  std::vector<std::string> diskQueries;
  legacy::windows::DiskFreeSpace diskSpace{8, 512, 1000, 4000};
  struct Connection {
    legacy::windows::NetResource resource;
    std::optional<std::string> password;
    std::optional<std::string> userName;
    std::uint32_t flags;
  };
  std::map<std::string, Connection> connections;
  // The history of successful connects; entries stay here after the connection is cancelled, while
  // `connections` holds only the current ones.
  std::vector<Connection> added;
  std::vector<std::tuple<std::string, std::uint32_t, bool>> cancelled;
  unsigned getDriveType(const std::string& rootPath) override {
    driveTypeQueries.push_back(rootPath);
    // Only the first character counts, compared as written with the lower-case letters in the set:
    // with the default set "c:\" gives 3 and "d:\" no root directory. An empty path makes at()
    // throw.
    return drivesInUse.count(rootPath.at(0)) ? 3u : legacy::windows::kDRIVE_NO_ROOT_DIR;
  }
  std::string getLogicalDriveStrings() override {
    std::string out;
    // Gives each root its own terminator and the list one more: {'a', 'c'} becomes "A:\", NUL,
    // "C:\", NUL, NUL. The set keeps the letters in order.
    for (char letter : drivesInUse) out += std::string(1, static_cast<char>(letter - 'a' + 'A')) + ":\\" + '\0';
    return out + '\0';
  }
  legacy::windows::DiskFreeSpace getDiskFreeSpace(const std::string& path) override {
    diskQueries.push_back(path);
    // The same figures for every path; the path is only logged.
    return diskSpace;
  }
  void wnetCancelConnection2(const std::string& name, std::uint32_t flags, bool force) override {
    cancelled.emplace_back(name, flags, force);
    failIfAsked("WNetCancelConnection2");
    // erase() returns how many entries went, so 0 means the name was not connected. `force` is
    // recorded but changes nothing.
    if (!connections.erase(name)) throw legacy::windows::WindowsError("This network connection does not exist.", 2250);
  }
  void wnetAddConnection2(const legacy::windows::NetResource& resource, const std::optional<std::string>& password,
                          const std::optional<std::string>& userName, std::uint32_t flags) override {
    // Here the check comes before the record, so a refused connection is absent from `added`; a
    // refused cancel, by contrast, is in `cancelled`.
    failIfAsked("WNetAddConnection2");
    added.push_back({resource, password, userName, flags});
    // A second connect under the same local name replaces the first without an error, and
    // drivesInUse is not touched.
    connections[resource.localName] = added.back();
  }

  // ---- accounts and clock ----
  std::vector<std::string> accountCalls;
  std::map<std::string, std::string> accounts{{"Administrator", "S-1-5-21-1-500"}};
  std::vector<legacy::windows::UserRecord> createdUsers;
  std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> groupMembers;
  std::vector<std::string> deletedProfiles;
  std::vector<legacy::windows::SystemTime> clockSets;
  void netUserAdd(const std::string& server, int level, const legacy::windows::UserRecord& user) override {
    accountCalls.push_back("NetUserAdd " + server + " " + std::to_string(level));
    // A refused creation is in accountCalls but not in createdUsers or `accounts`.
    failIfAsked("NetUserAdd");
    createdUsers.push_back(user);
    // The right side is evaluated before the index inserts the name, so the size is that of the
    // table without it: the first user added to the default table gets S-1-5-21-1-1001.
    accounts[user.name] = "S-1-5-21-1-" + std::to_string(1000 + accounts.size());
  }
  void netLocalGroupAddMembers(const std::string& server, const std::string& group, int level,
                               const std::vector<std::string>& members) override {
    accountCalls.push_back("NetLocalGroupAddMembers " + server + " " + std::to_string(level));
    // Recorded only: localGroups is neither checked for the group nor given the members, so the
    // group listings below do not change.
    groupMembers.emplace_back(server, group, members);
  }
  void netUserDel(const std::string& server, const std::string& userName) override {
    accountCalls.push_back("NetUserDel " + server + " " + userName);
    failIfAsked("NetUserDel");
    if (!accounts.erase(userName)) throw legacy::windows::WindowsError("The user name could not be found.", 2221);
  }
  std::vector<std::string> netUserEnum(const std::string& server, int level) override {
    accountCalls.push_back("NetUserEnum " + server + " " + std::to_string(level));
    std::vector<std::string> names;
    // Names come out in the map's sorted order, not in order of creation.
    for (const auto& [name, sid] : accounts) names.push_back(name);
    return names;
  }
  void deleteProfile(const std::string& sid) override {
    // A refused deletion is not recorded, and the account itself is never touched here.
    failIfAsked("DeleteProfile");
    deletedProfiles.push_back(sid);
  }
  std::string lookupAccountName(const std::string& accountName) override {
    accountCalls.push_back("LookupAccountName " + accountName);
    // Drops the domain: "CORP\anna" is looked up as "anna". Without a backslash rfind gives npos,
    // and adding 1 wraps to 0, so the whole name is kept.
    const std::string user = accountName.substr(accountName.rfind('\\') + 1);
    auto it = accounts.find(user);
    if (it == accounts.end()) throw legacy::windows::WindowsError("No mapping between account names and security IDs was done.", 1332);
    return it->second;
  }
  /// Account names by SID beyond the administrators' group; a SID in
  /// `unmappedSids` fails as the platform does.
  std::map<std::string, std::string> sidNames;
  std::set<std::string> unmappedSids;
  std::string lookupAccountSid(const std::string& sid) override {
    accountCalls.push_back("LookupAccountSid " + sid);
    // Checked first, so a SID in this set fails even when sidNames has a name for it.
    if (unmappedSids.count(sid))
      throw legacy::windows::WindowsError("No mapping between account names and security IDs was done.", 1332);
    auto it = sidNames.find(sid);
    if (it != sidNames.end()) return it->second;
    // Without an entry in sidNames the administrators' group gets its German name, so code that
    // expects the English one is caught; other SIDs give an empty name, not an error.
    return sid == "S-1-5-32-544" ? "Administratoren" : "";
  }
  /// Local groups in listing order with their members' SIDs, handed out
  /// `pageSize` names at a time.
  std::vector<std::pair<std::string, std::vector<std::string>>> localGroups;
  // Has to be at least 1: with 0 a page is empty while `more` stays true, and a caller that loops
  // on it would not finish.
  std::size_t pageSize = 2;
  // Cuts one page and moves `resume` past it. Three names with a page size of 2: the first call
  // from 0 gives two names, resume 2 and more; the second gives one name, resume 3 and no more. A
  // resume at or past the end gives an empty page.
  legacy::windows::NamePage page(const std::vector<std::string>& all, std::uintptr_t& resume) {
    legacy::windows::NamePage out;
    for (std::size_t i = resume; i < all.size() && out.items.size() < pageSize; ++i) out.items.push_back(all[i]);
    resume += out.items.size();
    out.more = resume < all.size();
    return out;
  }
  legacy::windows::NamePage netLocalGroupEnum(const std::string& server, std::uintptr_t& resume) override {
    accountCalls.push_back("NetLocalGroupEnum " + server + " " + std::to_string(resume));
    failIfAsked("NetLocalGroupEnum");
    std::vector<std::string> names;
    for (const auto& [group, members] : localGroups) names.push_back(group);
    // The list is built anew for each page, so changing localGroups between two pages shifts what
    // `resume` points at.
    return page(names, resume);
  }
  legacy::windows::NamePage netLocalGroupGetMembers(const std::string& server, const std::string& group,
                                                    std::uintptr_t& resume) override {
    accountCalls.push_back("NetLocalGroupGetMembers " + server + " " + group + " " + std::to_string(resume));
    // The first group with this name answers, even with an empty page when it has no members; the
    // error is for a name not listed at all.
    for (const auto& [name, members] : localGroups)
      if (name == group) return page(members, resume);
    throw legacy::windows::WindowsError("The specified local group does not exist.", 2220);
  }
  void setLocalTime(const legacy::windows::SystemTime& time) override { clockSets.push_back(time); }

  // ---- adapters and counters (read by sampling threads: guarded) ----
  std::mutex tableMutex;
  // A test that changes this table while sampling threads run has to hold tableMutex itself;
  // setInterfaces does so for the interfaces.
  std::vector<legacy::windows::AdapterSlot> adapters;
  std::vector<legacy::windows::InterfaceRow> interfaces;
  std::vector<legacy::windows::WmiInterfaceData> wmiInstances;
  int comInitialised = 0;
  int comReleased = 0;
  // Read without the lock, so it has to be filled before sampling threads start.
  std::map<std::string, std::string> localizedNames;
  legacy::windows::PdhObjectItems pdhItems;
  std::vector<std::string> pdhCalls;
  // Called with tableMutex held. A replacement must not call methods that take the lock, such as
  // pdhCallsSoFar or setInterfaces: the mutex is not recursive, and the thread would block on
  // itself.
  std::function<std::int64_t(Handle)> pdhValue = [](Handle) { return 0; };
  std::vector<legacy::windows::AdapterSlot> getAdaptersInfo(std::size_t slots) override {
    std::lock_guard lock(tableMutex);
    failIfAsked("GetAdaptersInfo");
    // A buffer too small for every adapter is left unfilled.
    if (adapters.size() > slots) return std::vector<legacy::windows::AdapterSlot>(slots);
    auto filled = adapters;
    // The result has exactly `slots` elements: two adapters asked for with five slots are followed
    // by three default ones.
    filled.resize(slots);
    return filled;
  }
  std::vector<legacy::windows::InterfaceRow> getIfTable(std::size_t capacity) override {
    std::lock_guard lock(tableMutex);
    // A capacity that is too small gives an empty list, which looks the same as a machine without
    // interfaces; rows are never cut off.
    if (interfaces.size() > capacity) return {};
    return interfaces;
  }
  void setInterfaces(std::vector<legacy::windows::InterfaceRow> rows) {
    std::lock_guard lock(tableMutex);
    interfaces = std::move(rows);
  }
  void coInitialize() override {
    std::lock_guard lock(tableMutex);
    // Counted apart from the releases, so a test can compare both numbers; nothing here requires
    // the calls to pair up.
    ++comInitialised;
  }
  void coUninitialize() override {
    std::lock_guard lock(tableMutex);
    ++comReleased;
  }
  std::vector<legacy::windows::WmiInterfaceData> wmiNetworkInterfaces() override {
    std::lock_guard lock(tableMutex);
    failIfAsked("WMI");
    return wmiInstances;
  }
  std::string pdhLocalizedName(const std::string& englishName) override {
    auto it = localizedNames.find(englishName);
    // A name without a translation is returned unchanged, as on an English system.
    return it == localizedNames.end() ? englishName : it->second;
  }
  legacy::windows::PdhObjectItems pdhEnumObjectItems(const std::string& objectName, std::uint32_t detail) override {
    std::lock_guard lock(tableMutex);
    pdhCalls.push_back("PdhEnumObjectItems " + objectName + " " + std::to_string(detail));
    return pdhItems;
  }
  Handle pdhOpenQuery() override {
    std::lock_guard lock(tableMutex);
    pdhCalls.push_back("PdhOpenQuery");
    // A fixed number that does not come from issue(): an unclosed query shows only in pdhCalls,
    // not in openHandles.
    return 0x900;
  }
  std::string pdhMakeCounterPath(const legacy::windows::PdhCounterPath& path) override {
    // For object "Network Interface", instance "eth0" and counter "Bytes Sent/sec" this gives
    // "\Network Interface(eth0)\Bytes Sent/sec".
    return "\\" + path.objectName + "(" + path.instanceName + ")\\" + path.counterName;
  }
  Handle pdhAddCounter(Handle query, const std::string& counterPath) override {
    std::lock_guard lock(tableMutex);
    pdhCalls.push_back("PdhAddCounter " + counterPath);
    // The path is part of the failure's name, so one counter can fail while the others are added.
    failIfAsked("PdhAddCounter " + counterPath);
    // The log, with this call already in it, makes the number unique: open and then add gives
    // 0x900 + 1 + 2 = 0x903. A test that clears pdhCalls in between can get the same handle again.
    return query + 1 + pdhCalls.size();
  }
  // Nothing to collect: pdhValue makes the value at the moment it is read.
  void pdhCollectQueryData(Handle) override {}
  std::int64_t pdhGetFormattedCounterValue(Handle counter, std::uint32_t) override {
    std::lock_guard lock(tableMutex);
    return pdhValue(counter);
  }
  void pdhRemoveCounter(Handle counter) override {
    std::lock_guard lock(tableMutex);
    pdhCalls.push_back("PdhRemoveCounter " + std::to_string(counter));
  }
  void pdhCloseQuery(Handle query) override {
    std::lock_guard lock(tableMutex);
    pdhCalls.push_back("PdhCloseQuery " + std::to_string(query));
  }
  // Returns a copy made under the lock, so a test can look at the log while threads still add to
  // it.
  std::vector<std::string> pdhCallsSoFar() {
    std::lock_guard lock(tableMutex);
    return pdhCalls;
  }

  // ---- handles: each one handed out must come back exactly once ----
  std::map<Handle, std::string> openHandles;  // handle -> kind
  std::vector<std::string> released;          // "<kind>" in release order
  // Takes any handle released while not open. That covers a second release and also numbers
  // issue() never gave out, such as those from openProcess.
  std::vector<std::string> releasedTwice;
  Handle nextHandle = 0x10000;
  // Numbers only rise, so a released handle does not come back for another object and a second
  // release cannot hit the wrong one.
  Handle issue(const std::string& kind) {
    openHandles[++nextHandle] = kind;
    return nextHandle;
  }
  void release(Handle handle) {
    auto it = openHandles.find(handle);
    if (it == openHandles.end()) {
      releasedTwice.push_back(std::to_string(handle));
      return;
    }
    // The kind has to be copied before erase() invalidates the iterator.
    released.push_back(it->second);
    openHandles.erase(it);
  }

  // ---- sessions ----
  struct FakeSession {
    std::uint32_t id;
    int state;
    std::string user;
    int protocol = legacy::windows::kWTS_PROTOCOL_TYPE_RDP;
    std::string domain = "CORP";
  };
  std::vector<FakeSession> wtsSessions;
  std::uint32_t consoleSession = 1;
  std::vector<std::string> sessionCalls;
  std::vector<legacy::windows::SessionEntry> wtsEnumerateSessions() override {
    std::vector<legacy::windows::SessionEntry> entries;
    // The station name is made from the id whatever the protocol: session 3 is "RDP-Tcp#3".
    for (const auto& s : wtsSessions) entries.push_back({s.id, s.state, "RDP-Tcp#" + std::to_string(s.id)});
    return entries;
  }
  Value wtsQuerySessionInformation(std::uint32_t sessionId, int infoClass) override {
    for (const auto& s : wtsSessions) {
      if (s.id != sessionId) continue;
      if (infoClass == legacy::windows::kWTSUserName) return Value(s.user);
      if (infoClass == legacy::windows::kWTSDomainName) return Value(s.domain);
      if (infoClass == legacy::windows::kWTSClientProtocolType) return Value(s.protocol);
    }
    // Reached for an unknown session and also for a known one asked for a class other than the
    // three above.
    throw legacy::windows::WindowsError("The parameter is incorrect.", 87);
  }
  std::uint32_t wtsGetActiveConsoleSessionId() override {
    failIfAsked("WTSGetActiveConsoleSessionId");
    return consoleSession;
  }
  void wtsLogoffSession(std::uint32_t sessionId, bool wait) override {
    // Only logged: the session stays in wtsSessions until the test removes it, so code that waits
    // for it to vanish needs the test's help.
    sessionCalls.push_back("logoff " + std::to_string(sessionId) + (wait ? " wait" : ""));
  }
  void wtsDisconnectSession(std::uint32_t sessionId, bool wait) override {
    sessionCalls.push_back("disconnect " + std::to_string(sessionId) + (wait ? " wait" : ""));
  }
  void initiateSystemShutdown(const std::string& message, std::uint32_t timeout, bool force, bool reboot) override {
    // With a timeout of 30 and both flags the entry reads: shutdown 'bye' 30 force reboot.
    sessionCalls.push_back("shutdown '" + message + "' " + std::to_string(timeout) + (force ? " force" : "") +
                           (reboot ? " reboot" : ""));
  }
  void abortSystemShutdown() override { sessionCalls.push_back("abort"); }

  // ---- tokens and privileges ----
  std::vector<std::string> tokenCalls;
  std::vector<std::pair<std::string, std::uint32_t>> tokenGroups;
  // A fixed value outside openHandles: handing it to closeHandle would be noted in releasedTwice.
  Handle getCurrentProcess() override { return 0xffffffff; }
  Handle openProcessToken(Handle process, std::uint32_t access) override {
    tokenCalls.push_back("OpenProcessToken " + std::to_string(process) + " " + std::to_string(access));
    failIfAsked("OpenProcessToken");
    return issue("token");
  }
  std::uint64_t lookupPrivilegeValue(const std::string& name) override {
    tokenCalls.push_back("LookupPrivilegeValue " + name);
    // The name's length serves as its id: "SeDebugPrivilege" gives 16, which is what the
    // AdjustTokenPrivileges entry then shows. Names of equal length cannot be told apart there.
    return name.size();
  }
  void adjustTokenPrivileges(Handle, std::uint64_t luid, std::uint32_t attributes) override {
    tokenCalls.push_back("AdjustTokenPrivileges " + std::to_string(luid) + " " + std::to_string(attributes));
  }
  std::vector<std::pair<std::string, std::uint32_t>> getTokenGroups(Handle) override {
    failIfAsked("GetTokenInformation");
    return tokenGroups;
  }
  Handle openProcessWithAccess(std::uint32_t processId, std::uint32_t, bool) override {
    tokenCalls.push_back("OpenProcess " + std::to_string(processId));
    // Any process id is accepted, without a look at `processes`. Unlike the one from openProcess,
    // this handle is tracked and has to be closed.
    return issue("process");
  }
  Handle duplicateTokenEx(Handle, std::uint32_t access, int level, int type) override {
    tokenCalls.push_back("DuplicateTokenEx " + std::to_string(access) + " " + std::to_string(level) + " " +
                         std::to_string(type));
    return issue("token");
  }
  void setTokenSessionId(Handle, std::uint32_t sessionId) override {
    tokenCalls.push_back("SetTokenInformation " + std::to_string(sessionId));
  }
  void closeHandle(Handle handle) override { release(handle); }

  // ---- window stations and desktops ----
  static constexpr Handle kProcessWindowStation = 0x70;
  static constexpr Handle kThreadDesktop = 0x71;
  std::vector<std::string> desktopCalls;
  std::map<Handle, legacy::windows::Acl> dacls;
  std::vector<std::pair<Handle, legacy::windows::SecurityDescriptor>> securitySet;
  std::vector<std::pair<int, legacy::windows::Ace>> acesAdded;
  std::vector<std::string> desktops = {"Default", "Winlogon"};
  Handle createWindowStation(const std::string& name, std::uint32_t, bool) override {
    desktopCalls.push_back("CreateWindowStation " + name);
    failIfAsked("CreateWindowStation");
    return issue("winsta");
  }
  Handle openWindowStation(const std::string& name, bool, std::uint32_t access) override {
    desktopCalls.push_back("OpenWindowStation " + name + " " + std::to_string(access));
    failIfAsked("OpenWindowStation");
    return issue("winsta");
  }
  Handle getProcessWindowStation() override { return kProcessWindowStation; }
  void setProcessWindowStation(Handle winsta) override {
    desktopCalls.push_back("SetProcessWindowStation " + std::to_string(winsta));
    failIfAsked("SetProcessWindowStation");
  }
  void closeWindowStation(Handle winsta) override { release(winsta); }
  Handle createDesktop(const std::string& name, std::uint32_t, const std::optional<legacy::windows::SecurityDescriptor>&,
                       bool) override {
    desktopCalls.push_back("CreateDesktop " + name);
    failIfAsked("CreateDesktop");
    return issue("desktop");
  }
  Handle openDesktop(const std::string& name, std::uint32_t flags, bool inherit, std::uint32_t access) override {
    // Reads "OpenDesktop Default 0 inherit 256" with inheritance and "OpenDesktop Default 0 256"
    // without.
    desktopCalls.push_back("OpenDesktop " + name + " " + std::to_string(flags) + (inherit ? " inherit " : " ") +
                           std::to_string(access));
    failIfAsked("OpenDesktop");
    return issue("desktop");
  }
  // Not logged, but the handle is issued all the same and stays in openHandles until closeDesktop.
  Handle openInputDesktop(std::uint32_t, bool, std::uint32_t) override { return issue("desktop"); }
  std::string getUserObjectName(Handle) override { return "Default"; }
  std::uint32_t getCurrentThreadId() override { return 77; }
  // Like the process's window station this is a fixed handle that was never issued, so closing it
  // counts as a release too many.
  Handle getThreadDesktop(std::uint32_t) override { return kThreadDesktop; }
  void setThreadDesktop(Handle desktop) override {
    desktopCalls.push_back("SetThreadDesktop " + std::to_string(desktop));
    failIfAsked("SetThreadDesktop");
  }
  void switchDesktop(Handle desktop) override { desktopCalls.push_back("SwitchDesktop " + std::to_string(desktop)); }
  std::vector<std::string> enumDesktops(Handle) override { return desktops; }
  void closeDesktop(Handle desktop) override { release(desktop); }
  std::optional<legacy::windows::Acl> getUserObjectDacl(Handle object) override {
    failIfAsked("GetUserObjectSecurity");
    auto it = dacls.find(object);
    // No entry means that the object has no access list, which differs from an entry with an empty
    // list.
    if (it == dacls.end()) return std::nullopt;
    return it->second;
  }
  void setUserObjectSecurity(Handle object, const legacy::windows::SecurityDescriptor& descriptor) override {
    failIfAsked("SetUserObjectSecurity");
    // Recorded only: `dacls` keeps the earlier list, so reading the object again does not show the
    // new one.
    securitySet.emplace_back(object, descriptor);
  }
  void addAce(legacy::windows::Acl& acl, int revision, const legacy::windows::Ace& ace) override {
    acesAdded.emplace_back(revision, ace);
    // Changes the caller's list in place. The object's entry in `dacls` is not touched.
    acl.entries.push_back(ace);
  }

  // ---- processes as users, logon, profiles, impersonation ----
  struct Started {
    // Empty for a start through createProcess, set for one through createProcessAsUser.
    std::optional<Handle> token;
    legacy::windows::ProcessCreation creation;
  };
  std::vector<Started> started;
  // The number of waits that report "still running" before the end is reported.
  int pollsUntilEnd = 0;  // negative: never ends
  int polls = 0;
  std::uint32_t exitCode = 0;
  std::uint32_t startedPid = 4242;
  std::vector<std::string> logons;
  std::vector<std::string> impersonation;
  // Common end of both creation calls: records the creation and makes up its result without
  // running a program. The process and the thread handle are both issued, so the caller has to
  // close two; the thread id is the process id plus one, 4243 by default.
  legacy::windows::ProcessInformation startProcess(std::optional<Handle> token,
                                                   const legacy::windows::ProcessCreation& creation) {
    started.push_back({token, creation});
    return {issue("process"), issue("thread"), startedPid, startedPid + 1};
  }
  legacy::windows::ProcessInformation createProcess(const legacy::windows::ProcessCreation& creation) override {
    return startProcess(std::nullopt, creation);
  }
  /// A start with a creation call (the session-aware one) goes through it,
  /// recorded in `started` as the platform's creation; the real child then
  /// gets the environment the creation was given.
  std::unique_ptr<legacy::windows::ChildProcess> startProcess(const legacy::windows::ChildStart& start) override {
    // Without a creation call there is nothing to record, and the child starts the POSIX way.
    if (!start.create) return PosixPlatform::startProcess(start);
    legacy::windows::ProcessCreation creation;
    // A ready command line takes precedence over the argument list. Arguments are joined with
    // single spaces and not quoted, so {"cmd", "a b"} is recorded as "cmd a b"; the real child
    // below still starts from the original fields.
    for (const auto& item : start.line.empty() ? start.argv : std::vector<std::string>{start.line})
      creation.commandLine += (creation.commandLine.empty() ? "" : " ") + item;
    creation.inheritHandles = true;
    creation.environment = start.env;
    if (!start.cwd.empty()) creation.currentDirectory = start.cwd;
    // Remembered so that a creation call that records nothing here does not pick up the
    // environment of an earlier start.
    const auto before = started.size();
    start.create(creation);
    legacy::windows::ChildStart real = start;
    // The creation call has run by now; it is cleared on the copy so that the real start does not
    // carry it along.
    real.create = nullptr;
    // The call may have changed the environment, for instance to that of another user, so the last
    // record is used; without one the start's own environment stays.
    if (started.size() > before && started.back().creation.environment) real.env = *started.back().creation.environment;
    return PosixPlatform::startProcess(real);
  }
  legacy::windows::ProcessInformation createProcessAsUser(Handle token,
                                                          const legacy::windows::ProcessCreation& creation) override {
    // Checked before startProcess, so a refused start leaves no record and issues no handles.
    failIfAsked("CreateProcessAsUser");
    return startProcess(token, creation);
  }
  bool waitForSingleObject(Handle, std::uint32_t) override {
    ++polls;
    // The count is raised first: with 0 the first wait already reports the end, with 2 the third
    // does. It is shared by all handles and not reset by a new start, so a test with several
    // processes has to set `polls` back itself.
    return pollsUntilEnd >= 0 && polls > pollsUntilEnd;
  }
  std::uint32_t getExitCodeProcess(Handle) override { return exitCode; }
  Handle logonUser(const std::string& user, const std::string& domain, const std::string& password, int type,
                   int provider) override {
    // Logged before the failure check, so refused logons are listed as well.
    logons.push_back(domain + "\\" + user + " " + password + " " + std::to_string(type) + " " +
                     std::to_string(provider));
    failIfAsked("LogonUser");
    return issue("token");
  }
  Handle loadUserProfile(Handle, const std::string& userName) override {
    impersonation.push_back("LoadUserProfile " + userName);
    failIfAsked("LoadUserProfile");
    // Tracked like the tokens: a profile that is not unloaded stays in openHandles.
    return issue("profile");
  }
  void unloadUserProfile(Handle, Handle profile) override { release(profile); }
  legacy::windows::Environment createEnvironmentBlock(Handle, bool inherit) override {
    impersonation.push_back(std::string("CreateEnvironmentBlock") + (inherit ? " inherit" : ""));
    failIfAsked("CreateEnvironmentBlock");
    // The same single variable whatever the token and `inherit` are; the flag shows only in the
    // log.
    return {{"USERPROFILE", "C:\\Users\\someone"}};
  }
  void impersonateLoggedOnUser(Handle) override {
    // Logged even when it then fails, so an entry here does not prove that the impersonation took
    // hold.
    impersonation.push_back("ImpersonateLoggedOnUser");
    failIfAsked("ImpersonateLoggedOnUser");
  }
  void revertToSelf() override { impersonation.push_back("RevertToSelf"); }

  // ---- machine UUID, clock, byte-range locks, certificate stores ----
  std::vector<std::string> productUuids;
  std::vector<legacy::windows::SystemTime> systemTimeSets;
  std::vector<std::string> wmiComputerSystemProductUuids() override {
    failIfAsked("Win32_ComputerSystemProduct");
    return productUuids;
  }
  void setSystemTime(const legacy::windows::SystemTime& time) override {
    // A refused change is not recorded: systemTimeSets holds only the times that were accepted.
    failIfAsked("SetSystemTime");
    systemTimeSets.push_back(time);
  }
  /// A descriptor's handle is 0x5000 plus the descriptor.
  Handle osfHandle(int fd) override { return 0x5000 + static_cast<Handle>(fd); }
  struct RangeLock {
    Handle file;
    bool exclusive;
    std::uint64_t offset, length;
  };
  /// Locks held now; a test adds one for "another handle".
  std::vector<RangeLock> rangeLocks;
  std::vector<std::string> lockCalls;
  bool lockFileEx(Handle file, bool exclusive, std::uint64_t offset, std::uint64_t length) override {
    lockCalls.push_back(std::string(exclusive ? "LockFileEx exclusive " : "LockFileEx shared ") +
                        std::to_string(file) + " " + std::to_string(offset) + " " + std::to_string(length));
    failIfAsked("LockFileEx");
    for (const auto& held : rangeLocks) {
      // Ranges exclude their end: bytes 0 to 9 and a lock from offset 10 on do not overlap, while
      // one from offset 9 does.
      const bool overlap = offset < held.offset + held.length && held.offset < offset + length;
      // Shared locks may overlap each other; as soon as one side is exclusive the lock is refused,
      // even when the same handle holds the other. A refusal is a false result, apart from the
      // error an injected failure throws.
      if (overlap && (exclusive || held.exclusive)) return false;
    }
    rangeLocks.push_back({file, exclusive, offset, length});
    return true;
  }
  void unlockFileEx(Handle file, std::uint64_t offset, std::uint64_t length) override {
    lockCalls.push_back("UnlockFileEx " + std::to_string(file) + " " + std::to_string(offset) + " " +
                        std::to_string(length));
    for (auto it = rangeLocks.begin(); it != rangeLocks.end(); ++it) {
      // Handle, offset and length all have to match: giving back part of a locked range ends in
      // the error below. One call removes one lock, so a shared range locked twice needs two.
      if (it->file == file && it->offset == offset && it->length == length) {
        rangeLocks.erase(it);
        return;
      }
    }
    throw legacy::windows::WindowsError("The segment is already unlocked.", 158);
  }
  /// The stores by name, each a list of DER encodings.
  std::map<std::string, std::vector<std::string>> certStores{{"Root", {}}};
  std::map<Handle, std::string> openStores;
  std::vector<std::string> storeCalls;
  Handle certOpenSystemStore(const std::string& name) override {
    storeCalls.push_back("CertOpenStore " + name);
    failIfAsked("CertOpenStore");
    // A store has to be listed in certStores beforehand; opening does not create one.
    if (!certStores.contains(name)) throw legacy::windows::WindowsError("The system cannot find the file specified.", 2);
    const Handle store = issue("store");
    // Two opens of one name give two handles that lead to the same list.
    openStores[store] = name;
    return store;
  }
  // Returns a reference into certStores, so a change is seen through every handle of that store. A
  // handle already closed is gone from openStores, and at() throws std::out_of_range.
  std::vector<std::string>& storeOf(Handle store) { return certStores.at(openStores.at(store)); }
  void certAddEncodedCertificate(Handle store, const std::string& der) override {
    storeCalls.push_back("CertAddEncodedCertificateToStore");
    auto& certs = storeOf(store);
    // Adding a certificate that is already there succeeds and keeps the single copy.
    if (std::find(certs.begin(), certs.end(), der) == certs.end()) certs.push_back(der);
  }
  // Hands out a copy, so a caller can delete certificates while it walks the result.
  std::vector<std::string> certEnumCertificates(Handle store) override { return storeOf(store); }
  void certDeleteCertificate(Handle store, const std::string& der) override {
    storeCalls.push_back("CertDeleteCertificateFromStore");
    auto& certs = storeOf(store);
    auto it = std::find(certs.begin(), certs.end(), der);
    if (it == certs.end()) throw legacy::windows::WindowsError("Cannot find object or property.", -2146885628);
    certs.erase(it);
  }
  void certCloseStore(Handle store) override {
    storeCalls.push_back("CertCloseStore");
    openStores.erase(store);
    // The handle is given back before the failure check, so an injected close error does not also
    // show up as a leaked store.
    release(store);
    failIfAsked("CertCloseStore");
  }
};

}  // namespace zuvo::test
