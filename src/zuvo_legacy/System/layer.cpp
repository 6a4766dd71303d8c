/*
 * Picks a platform layer by the running system's name and sends the replaceable operations through
 * the table which that layer filled. The first use starts from the POSIX versions, lets the
 * layer's install function overwrite entries, and stores table and choice in one state guarded by
 * a mutex; later calls reuse them. A layer registered after that first use has no effect until
 * setSystemNameForTests() clears the choice. The facade functions at the end only forward to the
 * table or combine its session calls.
 */
#include "zuvo_legacy/System/layer.hpp"

#include <fmt/format.h>
#include <mutex>
#include <sys/utsname.h>

#include "zuvo_legacy/System/darwin_layer.hpp"
#include "zuvo_legacy/System/linux_hardware.hpp"
#include "zuvo_legacy/System/linux_layer.hpp"
#include "zuvo_legacy/System/linux_mounts.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/windows_child_processes.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/child_environment.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/text_parts.hpp"

namespace zuvo::legacy {

namespace {

using system_log::logger;

// `entries` belongs to `chosen` and is meaningful only while that is set. `chosen` is a copy, so
// replacing a layer in the registry does not change the one in use.
struct LayerState {
  std::mutex mutex;
  std::map<std::string, Layer> registry;
  std::optional<std::string> testName;
  std::optional<Layer> chosen;
  PosixEntries entries;
};

// Allocated once and not deleted, so static objects elsewhere can use it while they are built or
// destroyed. Registry keys are lower case, as the lookup expects.
LayerState& state() {
  static LayerState* s = [] {
    auto* st = new LayerState;
    st->registry.emplace("linux", Layer{"linux", linuxLayerExports(), installLinuxVersions});
    st->registry.emplace("darwin", Darwin::layer());
    return st;
  }();
  return *s;
}

// The running system of the common library (the one seam tests set), named
// as the kernel names it.
std::string kernelSystemName() {
  // The kernel is asked only when the common library names neither Windows nor Darwin; a failing
  // uname counts as Linux.
  if (common::SYSTEM() == "windows") return "Windows";
  if (common::SYSTEM() == "darwin") return "Darwin";
  utsname u{};
  if (::uname(&u) != 0) return "Linux";
  return u.sysname;
}

}  // namespace

const std::vector<std::string>& linuxLayerExports() {
  static const std::vector<std::string> names = {
      "CommandNotFoundException", "Distribution", "Harddisk", "NetworkPerformanceCounter", "SysInfo",
      "SystemSpecificHook", "addSystemHook", "auditHardware", "configureInterface", "daemonize", "execute",
      "getActiveConsoleSessionId", "getActiveSessionId", "getActiveSessionIds", "getActiveSessionInformation",
      "getBlockDeviceBusType", "getBlockDeviceContollerInfo", "getDHCPDRestartCommand", "getDHCPResult",
      "getDHCPServiceName", "getDefaultNetworkInterfaceName", "getDiskSpaceUsage", "getEthernetDevices", "getFQDN",
      "getHarddisks", "getHostname", "getKernelParams", "getNetworkDeviceConfig", "getNetworkInterfaces",
      "getSambaServiceName", "getServiceNames", "getSessionInformation", "getSystemProxySetting",
      "getUEFISecureBootCertificates", "getUEFISecureBootEnabled", "get_subprocess_environment", "halt",
      "hardwareExtendedInventory", "hardwareInventory", "hooks", "ifconfig", "inUEFIMode", "isCentOS", "isDebian",
      "isOpenSUSE", "isRHEL", "isSLES", "isUCS", "isUbuntu", "locateDHCPDConfig", "locateDHCPDInit", "mount",
      "reboot", "removeSystemHook", "runCommandInSession", "setLocalSystemTime", "shutdown", "terminateProcess",
      "umount", "which"};
  return names;
}

void registerLayer(Layer layer) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The key is taken before `layer` is moved from. Lower case lets a layer registered as "Windows"
  // be found from either spelling.
  std::string key = common::text_parts::lowerAscii(layer.system);
  s.registry.insert_or_assign(key, std::move(layer));
}

std::string systemName() {
  auto& s = state();
  {
    // The lock covers only the test name, which is returned as a copy because a test may replace
    // it.
    std::lock_guard lock(s.mutex);
    if (s.testName) return *s.testName;
  }
  return kernelSystemName();
}

const Layer& systemLayer() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  if (s.chosen) return *s.chosen;
  // Reads the test name directly: systemName() would lock the same mutex again, and std::mutex is
  // not recursive.
  const std::string name = s.testName ? *s.testName : kernelSystemName();
  auto found = s.registry.find(common::text_parts::lowerAscii(name));
  if (found == s.registry.end()) {
    // Released first, so that logging does not run under the lock. Nothing has been stored, so the
    // next call tries again.
    lock.unlock();
    logger().error(fmt::format("Unable to import System library for system {}", name));
    throw RuntimeError(fmt::format("Unable to import System library for system {}", name));
  }
  // Built in a local, so an install function that throws leaves the state unchosen. Install runs
  // with the mutex held and must not call back into systemName(), systemLayer() or
  // registerLayer(). A layer without an install function keeps the POSIX versions.
  PosixEntries entries = Posix::posixVersions();
  if (found->second.install) found->second.install(entries);
  // On Windows the common library's own forms run over the same platform.
  if (found->first == "windows") Windows::installCommonServices();
  s.entries = std::move(entries);
  s.chosen = found->second;
  return *s.chosen;
}

const PosixEntries& posixEntries() {
  // Called for its effect: it fills the table on first use and throws when the system has no
  // layer, so an unfilled table is not handed out.
  systemLayer();
  return state().entries;
}

void setSystemNameForTests(std::optional<std::string> name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.testName = std::move(name);
  // The next use refills the table. References obtained from systemLayer() before this call are no
  // longer valid.
  s.chosen.reset();
}

// ---- the POSIX versions ----

namespace Posix {

PosixEntries posixVersions() {
  PosixEntries e;
  // The name is looked up at each call, not when the table is built. On other systems the answer
  // is false without looking at the mounts.
  e.is_mounted = [](const std::string& devOrMountpoint) {
    return common::text_parts::lowerAscii(systemName()) == "linux" && linuxIsMounted(devOrMountpoint);
  };
  // Entries with no general POSIX form throw, so a layer that does not replace them reports the
  // operation as not implemented when it is called.
  e.mount = [](const std::string&, const std::string&, const Map&) {
    throw NotImplementedError(fmt::format("mount not implemented on {}", systemName()));
  };
  e.getActiveSessionIds = [](const Value&, const Value&) { return std::vector<std::string>{}; };
  // Echoes the id without checking that such a session exists.
  e.getSessionInformation = [](const std::string& sessionId) { return Map{{"SessionId", Value(sessionId)}}; };
  e.grant_session_access = [](const std::string&, const std::string&) { return common::get_subprocess_environment(); };
  e.hardwareInventory = [](const Value& config, ProgressSubject*) -> Map { return linuxHardwareInventory(config); };
  e.inUEFIMode = []() -> bool { throw NotImplementedError(fmt::format("inUEFIMode not implemented on {}", systemName())); };
  e.getUEFISecureBootEnabled = []() -> bool {
    throw NotImplementedError(fmt::format("getUEFISecureBootEnabled not implemented on {}", systemName()));
  };
  e.getUEFISecureBootCertificates = []() -> std::vector<common::ssl::X509Certificate> {
    throw NotImplementedError(fmt::format("getUEFISecureBootCertificates not implemented on {}", systemName()));
  };
  return e;
}

bool is_mounted(const std::string& devOrMountpoint) { return posixEntries().is_mounted(devOrMountpoint); }

Environment grant_session_access(const std::string& username, const std::string& session_id) {
  return posixEntries().grant_session_access(username, session_id);
}

}  // namespace Posix

void mount(const std::string& dev, const std::string& mountpoint, const Map& options) {
  posixEntries().mount(dev, mountpoint, options);
}

std::vector<std::string> getActiveSessionIds(const Value& protocol, const Value& states) {
  return posixEntries().getActiveSessionIds(protocol, states);
}

Map getSessionInformation(const std::string& sessionId) { return posixEntries().getSessionInformation(sessionId); }

Map hardwareInventory(const Value& config, ProgressSubject* progressSubject) {
  return posixEntries().hardwareInventory(config, progressSubject);
}

std::optional<std::string> getActiveSessionId() {
  auto ids = getActiveSessionIds();
  // The POSIX version lists no sessions, so without a layer's own version the result is absent.
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

std::optional<std::string> getActiveConsoleSessionId() { return getActiveSessionId(); }

std::vector<Map> getActiveSessionInformation() {
  std::vector<Map> out;
  // One lookup per session; if one throws, the results gathered so far are lost.
  for (const auto& id : getActiveSessionIds()) out.push_back(getSessionInformation(id));
  return out;
}

}  // namespace zuvo::legacy
