// Checks of the Windows layer and the Windows authentication module over
// the Windows API platform, run under wine by CTest: the layer's own
// functions (the logic the Linux tests run over the in-memory platform)
// with what the system itself answers as the expected value. Exit code 0
// when every check holds; each failed check is printed.
//
// The program is also its own child process (check_program.hpp).
#include "check_program.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "windows_checks.hpp"
#include "zuvo_legacy/Backend/AccessControl/nt_authentication.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/windows_layer.hpp"
#include "zuvo_legacy/System/windows_sessions.hpp"

namespace W = zuvo::legacy::Windows;
namespace w = zuvo::legacy::windows;
using zuvo::List;
using zuvo::Map;
using zuvo::Value;
using zuvo::test::windows::Checks;
using zuvo::test::windows::childMain;
using zuvo::test::windows::lower;
using zuvo::test::windows::ownDirectory;
using zuvo::test::windows::ownPath;
using zuvo::test::windows::userName;

namespace {

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// ---- drives and disk usage ----

void driveChecks(Checks& c) {
  // The letters in use as the system lists them.
  const DWORD used = ::GetLogicalDrives();
  auto firstFree = [&](char from, char to) -> std::optional<std::string> {
    for (char letter = from; letter < to; ++letter)
      if (!(used & (1u << (letter - 'a')))) return std::string(1, letter);
    return std::nullopt;
  };
  c.check("drive c: in use", used & (1u << 2));
  c.equal("free drive from a", W::getFreeDrive(Value("a")), firstFree('a', 'z' + 1).value_or("?") + ":");
  c.equal("free drive from D (letter case aside)", W::getFreeDrive(Value("D")), firstFree('d', 'z' + 1).value_or("?") + ":");
  c.equal("available letter from c", W::get_available_drive_letter(Value("c"), Value("z")), firstFree('c', 'z'));
  c.check("no available letter in c..d (c: is in use)", !W::get_available_drive_letter(Value("c"), Value("d")));
  c.equal("two-letter start refused", c.error([] { W::get_available_drive_letter(Value("cd"), Value("z")); }),
          std::string("Drive letters must be single characters, got 'cd' and 'z'"));

  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  ::GetDiskFreeSpaceW(L"c:\\", &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters);
  const std::int64_t cluster = std::int64_t{sectorsPerCluster} * bytesPerSector;
  const Map usage = W::getDiskSpaceUsage(Value("c"));
  const std::int64_t capacity = usage.at("capacity").asInt(), available = usage.at("available").asInt();
  c.equal("capacity", capacity, std::int64_t{totalClusters} * cluster);
  c.check("available within the capacity", available > 0 && available <= capacity);
  c.equal("used", usage.at("used").asInt(), capacity - available);
  c.check("usage fraction",
          std::abs(usage.at("usage").asDouble() - static_cast<double>(capacity - available) / capacity) < 1e-12);
  c.failsWith("disk usage of a drive without a root", ERROR_PATH_NOT_FOUND, [] { W::getDiskSpaceUsage(Value("q")); });
}

// ---- registry: the value types the layer chooses ----

void registryChecks(Checks& c) {
  const std::string path = "Software\\ZuvoLayerChecks";
  struct Case {
    const char* name;
    Value value;
    DWORD type;
    Value readBack;
  };
  const std::vector<Case> cases = {
      {"text", Value("Grüße"), REG_SZ, Value("Grüße")},
      {"number as text", Value("42"), REG_SZ, Value("42")},
      {"largest DWORD", Value(4294967295LL), REG_DWORD, Value(4294967295LL)},
      {"smallest QWORD", Value(4294967296LL), REG_QWORD, Value(4294967296LL)},
      {"true", Value(true), REG_DWORD, Value(1)},
      {"false", Value(false), REG_DWORD, Value(0)},
      {"float as text", Value(1.5), REG_SZ, Value("1.5")},
  };
  for (const auto& item : cases) W::setRegistryValue(W::kHKEY_CURRENT_USER, Value(path), Value(item.name), item.value);
  HKEY key = nullptr;
  c.check("key written", ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\ZuvoLayerChecks", 0, KEY_READ, &key) == 0);
  for (const auto& item : cases) {
    DWORD type = 0;
    const std::wstring name(item.name, item.name + std::char_traits<char>::length(item.name));
    ::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, nullptr);
    c.equal(std::string("registry type of ") + item.name, type, item.type);
    c.equal(std::string("read back: ") + item.name,
            W::getRegistryValue(W::kHKEY_CURRENT_USER, Value(path), Value(item.name)), item.readBack);
  }
  ::RegCloseKey(key);
  c.failsWith("missing value", ERROR_FILE_NOT_FOUND,
              [&] { W::getRegistryValue(W::kHKEY_CURRENT_USER, Value(path), Value("absent")); });
  W::createRegistryKey(W::kHKEY_CURRENT_USER, Value(path + "\\Created"));
  c.check("created key exists",
          ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\ZuvoLayerChecks\\Created", 0, KEY_READ, &key) == 0);
  ::RegCloseKey(key);
  ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\ZuvoLayerChecks");
}

// ---- the version reader on a program built in the run ----

void versionChecks(Checks& c) {
  const auto info = W::getFileVersionInfo(Value(ownDirectory() + "version_probe.exe"));
  const std::map<std::string, std::string> expected = {
      {"CompanyName", "Example Tools"}, {"FileDescription", "Version fixture"}, {"FileVersion", "1.2.3.4"},
      {"ProductName", "Caf\xc3\xa9 Suite"}, {"ProductVersion", "1.2"}, {"Build Label", "nightly"}};
  for (const auto& [key, value] : expected) c.equal("version string " + key, info.count(key) ? info.at(key) : "(none)", value);
  c.equal("a standard key the program lacks is empty", info.count("LegalCopyright") ? info.at("LegalCopyright") : "(none)",
          std::string());
  const auto none = W::getFileVersionInfo(Value(ownDirectory() + "no-such-program.exe"));
  c.check("a missing file gives only empty standard keys",
          !none.empty() && std::all_of(none.begin(), none.end(), [](const auto& kv) { return kv.second.empty(); }));
}

// ---- process lookup ----

void processLookupChecks(Checks& c) {
  const std::uint32_t self = ::GetCurrentProcessId();
  const std::string name = lower(ownPath().substr(ownPath().rfind('\\') + 1));
  c.equal("own file name", name, std::string("layer_checks.exe"));
  const auto pids = W::getPids(Value(name));
  c.check("own process among the ids of its name", pids && std::find(pids->begin(), pids->end(), self) != pids->end());
  const auto upper = W::getPids(Value("LAYER_CHECKS.EXE"));
  c.check("the name matched without letter case", upper && pids && *upper == *pids);
  c.equal("no process of an unknown name", W::getPid(Value("zuvo-no-such-program.exe")), std::uint32_t{0});
  c.equal("own process name", W::getProcessName(Value(static_cast<std::int64_t>(self))), std::optional<std::string>(name));
  c.equal("no name for no process", W::getProcessName(Value(std::int64_t{0x7ffffffc})), std::optional<std::string>(""));
  DWORD session = 0;
  ::ProcessIdToSessionId(self, &session);
  const auto inSession = W::getPids(Value(name), Value(static_cast<std::int64_t>(session)));
  c.check("own process in its session", inSession && std::find(inSession->begin(), inSession->end(), self) != inSession->end());
  const auto otherSession = W::getPids(Value(name), Value(static_cast<std::int64_t>(session + 7)));
  c.check("none in another session", otherSession && otherSession->empty());
}

// ---- the authentication module and the layer's registration ----

void authenticationChecks(Checks& c) {
  namespace b = zuvo::legacy::backend;
  c.equal("administrators' group by SID", b::NTAuthentication("S-1-5-32-544").get_admin_groupname(),
          std::string("administrators"));
  c.equal("an unknown SID keeps the configured group", b::NTAuthentication("S-1-5-21-1-2-3-4242").get_admin_groupname(),
          std::string("zuvoadmin"));
  c.equal("a malformed SID keeps the configured group", b::NTAuthentication("S-1-x").get_admin_groupname(),
          std::string("zuvoadmin"));
  const auto module = b::systemAuthenticationModule(std::nullopt);
  c.check("the system's module is the Windows one", dynamic_cast<b::NTAuthentication*>(module.get()) != nullptr);
  c.check("its fresh instance too", dynamic_cast<b::NTAuthentication*>(module->get_instance().get()) != nullptr);
  // Wine accepts every logon; its token is a placeholder the close refuses,
  // which the module only logs.
  c.equal("logon accepted", c.error([&] { module->authenticate(userName(), "any password"); }), std::string("ok"));
  // Wine keeps no local groups: nobody is in any, so nobody is an administrator.
  c.equal("groups of this user", module->get_groupnames(userName()).size(), std::size_t{0});
  c.check("this user is no administrator", !module->user_is_admin(userName()));
}

void registrationChecks(Checks& c) {
  W::registerLayer();
  const auto& layer = zuvo::legacy::systemLayer();
  c.equal("registered layer's system", layer.system, std::string("windows"));
  c.check("registered layer's exports", layer.exports == W::exports() && contains(layer.exports, "execute"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return childMain(argc, argv);
  Checks c;
  c.section("drives", [&] { driveChecks(c); });
  c.section("registry", [&] { registryChecks(c); });
  c.section("version reader", [&] { versionChecks(c); });
  c.section("process lookup", [&] { processLookupChecks(c); });
  c.section("authentication", [&] { authenticationChecks(c); });
  c.section("registration", [&] { registrationChecks(c); });
  return c.result();
}
