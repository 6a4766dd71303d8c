// An in-memory Windows platform: process snapshot, sessions, windows,
// registry, drives, connections, accounts, adapters and counters are tables
// the test fills, and every changing call is recorded; process start and
// the search path stay the POSIX ones, so commands run as real children.
// A failure is injected by naming the operation in `failures` with the
// platform error it gives.
#pragma once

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

class FakeWindowsPlatform : public legacy::windows::PosixPlatform {
 public:
  using Handle = legacy::windows::Handle;

  /// Absent: the first entry of a snapshot cannot be read.
  std::optional<std::vector<legacy::windows::ProcessEntry>> processes = std::vector<legacy::windows::ProcessEntry>{};
  std::map<std::uint32_t, std::uint32_t> sessions;
  std::vector<std::pair<Handle, std::uint32_t>> windows;
  std::vector<Handle> closed;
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
    std::uint32_t access;
  };
  std::map<std::pair<Handle, std::string>, std::map<std::string, Value>> registry;
  std::vector<RegistryCall> registryCalls;
  std::vector<std::tuple<std::string, std::uint32_t, Value>> writtenValues;
  std::map<Handle, std::pair<Handle, std::string>> openKeys;
  std::vector<Handle> closedKeys;
  Handle nextKey = 0x5000;
  Handle regOpenKeyEx(Handle key, const std::string& subKey, std::uint32_t access) override {
    registryCalls.push_back({"RegOpenKeyEx", key, subKey, access});
    failIfAsked("RegOpenKeyEx");
    if (!registry.count({key, subKey})) throw legacy::windows::WindowsError("The system cannot find the file specified", 2);
    openKeys[++nextKey] = {key, subKey};
    return nextKey;
  }
  Value regQueryValueEx(Handle key, const std::string& valueName) override {
    failIfAsked("RegQueryValueEx");
    const auto& values = registry.at(openKeys.at(key));
    auto it = values.find(valueName);
    if (it == values.end()) throw legacy::windows::WindowsError("The system cannot find the file specified", 2);
    return it->second;
  }
  Handle regCreateKeyEx(Handle key, const std::string& subKey, std::uint32_t access) override {
    registryCalls.push_back({"RegCreateKeyEx", key, subKey, access});
    failIfAsked("RegCreateKeyEx");
    registry[{key, subKey}];
    openKeys[++nextKey] = {key, subKey};
    return nextKey;
  }
  void regSetValueEx(Handle key, const std::string& valueName, std::uint32_t type, const Value& data) override {
    failIfAsked("RegSetValueEx");
    writtenValues.emplace_back(valueName, type, data);
    registry[openKeys.at(key)][valueName] = data;
  }
  Handle regCreateKey(Handle key, const std::string& subKey) override {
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
  std::vector<Connection> added;
  std::vector<std::tuple<std::string, std::uint32_t, bool>> cancelled;
  unsigned getDriveType(const std::string& rootPath) override {
    driveTypeQueries.push_back(rootPath);
    return drivesInUse.count(rootPath.at(0)) ? 3u : legacy::windows::DRIVE_NO_ROOT_DIR;
  }
  std::string getLogicalDriveStrings() override {
    std::string out;
    for (char letter : drivesInUse) out += std::string(1, static_cast<char>(letter - 'a' + 'A')) + ":\\" + '\0';
    return out + '\0';
  }
  legacy::windows::DiskFreeSpace getDiskFreeSpace(const std::string& path) override {
    diskQueries.push_back(path);
    return diskSpace;
  }
  void wnetCancelConnection2(const std::string& name, std::uint32_t flags, bool force) override {
    cancelled.emplace_back(name, flags, force);
    failIfAsked("WNetCancelConnection2");
    if (!connections.erase(name)) throw legacy::windows::WindowsError("This network connection does not exist.", 2250);
  }
  void wnetAddConnection2(const legacy::windows::NetResource& resource, const std::optional<std::string>& password,
                          const std::optional<std::string>& userName, std::uint32_t flags) override {
    failIfAsked("WNetAddConnection2");
    added.push_back({resource, password, userName, flags});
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
    failIfAsked("NetUserAdd");
    createdUsers.push_back(user);
    accounts[user.name] = "S-1-5-21-1-" + std::to_string(1000 + accounts.size());
  }
  void netLocalGroupAddMembers(const std::string& server, const std::string& group, int level,
                               const std::vector<std::string>& members) override {
    accountCalls.push_back("NetLocalGroupAddMembers " + server + " " + std::to_string(level));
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
    for (const auto& [name, sid] : accounts) names.push_back(name);
    return names;
  }
  void deleteProfile(const std::string& sid) override {
    failIfAsked("DeleteProfile");
    deletedProfiles.push_back(sid);
  }
  std::string lookupAccountName(const std::string& accountName) override {
    accountCalls.push_back("LookupAccountName " + accountName);
    const std::string user = accountName.substr(accountName.rfind('\\') + 1);
    auto it = accounts.find(user);
    if (it == accounts.end()) throw legacy::windows::WindowsError("No mapping between account names and security IDs was done.", 1332);
    return it->second;
  }
  std::string lookupAccountSid(const std::string& sid) override {
    accountCalls.push_back("LookupAccountSid " + sid);
    return sid == "S-1-5-32-544" ? "Administratoren" : "";
  }
  void setLocalTime(const legacy::windows::SystemTime& time) override { clockSets.push_back(time); }

  // ---- adapters and counters (read by sampling threads: guarded) ----
  std::mutex tableMutex;
  std::vector<legacy::windows::AdapterSlot> adapters;
  std::vector<legacy::windows::InterfaceRow> interfaces;
  std::vector<legacy::windows::WmiInterfaceData> wmiInstances;
  int comInitialised = 0;
  int comReleased = 0;
  std::map<std::string, std::string> localizedNames;
  legacy::windows::PdhObjectItems pdhItems;
  std::vector<std::string> pdhCalls;
  std::function<std::int64_t(Handle)> pdhValue = [](Handle) { return 0; };
  std::vector<legacy::windows::AdapterSlot> getAdaptersInfo(std::size_t slots) override {
    std::lock_guard lock(tableMutex);
    failIfAsked("GetAdaptersInfo");
    // A buffer too small for every adapter is left unfilled.
    if (adapters.size() > slots) return std::vector<legacy::windows::AdapterSlot>(slots);
    auto filled = adapters;
    filled.resize(slots);
    return filled;
  }
  std::vector<legacy::windows::InterfaceRow> getIfTable(std::size_t capacity) override {
    std::lock_guard lock(tableMutex);
    if (interfaces.size() > capacity) return {};
    return interfaces;
  }
  void setInterfaces(std::vector<legacy::windows::InterfaceRow> rows) {
    std::lock_guard lock(tableMutex);
    interfaces = std::move(rows);
  }
  void coInitialize() override {
    std::lock_guard lock(tableMutex);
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
    return 0x900;
  }
  std::string pdhMakeCounterPath(const legacy::windows::PdhCounterPath& path) override {
    return "\\" + path.objectName + "(" + path.instanceName + ")\\" + path.counterName;
  }
  Handle pdhAddCounter(Handle query, const std::string& counterPath) override {
    std::lock_guard lock(tableMutex);
    pdhCalls.push_back("PdhAddCounter " + counterPath);
    failIfAsked("PdhAddCounter " + counterPath);
    return query + 1 + pdhCalls.size();
  }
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
  std::vector<std::string> pdhCallsSoFar() {
    std::lock_guard lock(tableMutex);
    return pdhCalls;
  }
};

}  // namespace zuvo::test
