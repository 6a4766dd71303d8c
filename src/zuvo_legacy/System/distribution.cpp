/*
 * Determines which distribution and release the process runs on, the host's names and IPv4
 * settings, and which units, init scripts and configuration files serve DHCP and Samba. A
 * Distribution is filled in its constructor from release data, uname and the distributor id;
 * SysInfo draws on one and looks up network facts again at each call. Service lookups compare
 * fixed candidate names, in order of preference, with the unit files systemctl lists. The
 * distributor id and the service names found sit in one process-wide cache, whose mutex is not
 * held while commands run.
 */
#include "zuvo_legacy/System/distribution.hpp"

#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <sys/utsname.h>

#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/network_facts.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/network.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {

using common::text_parts::lowerAscii;
using common::text_parts::trim;

namespace {

using system_log::errorText;
using system_log::logger;

// Values determined at most once per process once found.
struct Caches {
  // Guards all three values below; an unset optional means that the lookup has yet to give
  // something to keep.
  std::mutex mutex;
  // May hold an empty string: a failed lookup is stored too, so lsb_release is not run again for
  // it.
  std::optional<std::string> distributor;
  // Stored only when a candidate was found, so a failed lookup is repeated at the next call.
  std::optional<std::string> dhcpService;
  std::optional<std::string> sambaService;
};
Caches& caches() {
  static Caches c;
  return c;
}

// The distribution facility: name, version text and code name.
Distribution::Information facilityInformation() {
  auto data = common::read_os_release();
  auto get = [&](const char* key) {
    auto it = data.find(key);
    return it == data.end() ? std::string() : it->second;
  };
  std::string codename = get("VERSION_CODENAME");
  // Without VERSION_CODENAME the name is taken from the parentheses in VERSION: "12 (bookworm)"
  // gives "bookworm". With no such pair it stays empty.
  if (codename.empty()) {
    std::string version = get("VERSION");
    auto open = version.find('('), close = version.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      codename = trim(version.substr(open + 1, close - open - 1));
    }
  }
  return {get("NAME"), get("VERSION_ID"), codename};
}

// Returns the value of the first DISTRIB_ID line without its surrounding quotes, so
// DISTRIB_ID="Ubuntu" gives Ubuntu. A missing file or line gives an empty string, which makes
// distributorId() ask the lsb_release command.
std::string lsbReleaseDistributorId() {
  std::ifstream in(common::systemPath("/etc/lsb-release"));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("DISTRIB_ID=")) continue;
    std::string value = trim(line.substr(11));
    // The length check keeps a single quote character from counting as a pair, which would make
    // size() - 2 wrap around.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

// Takes the lock twice, for reading and for storing, so other users of the cache do not wait for
// the command. Two threads may therefore both do the first lookup; the later result stays.
std::string distributorId() {
  auto& c = caches();
  {
    std::lock_guard lock(c.mutex);
    if (c.distributor) return *c.distributor;
  }
  std::string id = lsbReleaseDistributorId();
  if (id.empty()) {
    try {
      ExecuteOptions options;
      options.shell = false;
      auto lines = execute(Value::list({Value(which("lsb_release")), Value("-i")}), options);
      if (lines.empty()) throw RuntimeError("lsb_release gave no output");
      // A line such as "Distributor ID: Debian" splits at the colon, and the trimmed second part
      // is the id.
      auto parts = common::text_parts::split(lines.front(), ':');
      if (parts.size() < 2) throw RuntimeError(fmt::format("Bad lsb_release output: {}", lines.front()));
      id = trim(parts[1]);
    } catch (const std::exception& e) {
      logger().debug(fmt::format("Failed to get distributor id: {}", errorText(e)));
      id.clear();
    }
  }
  std::lock_guard lock(c.mutex);
  c.distributor = id;
  return id;
}

// True when the distribution name contains at least one of the texts, ignoring letter case. Each
// call builds a new SysInfo and so reads the system again; a failure there is logged and answered
// with false.
bool nameContains(std::initializer_list<std::string_view> texts) {
  try {
    const std::string name = lowerAscii(SysInfo().distribution());
    for (auto t : texts) {
      if (name.find(lowerAscii(t)) != std::string::npos) return true;
    }
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Failed to check for Distribution: {}", errorText(e)));
  }
  return false;
}

// Only the line is lowered, so `text` must be given in lower case. A file that cannot be read
// gives false.
bool osReleaseLineContains(std::string_view text) {
  std::ifstream in(common::systemPath("/etc/os-release"));
  for (std::string line; std::getline(in, line);) {
    if (lowerAscii(line).find(text) != std::string::npos) return true;
  }
  return false;
}

// stat() follows symbolic links, so a link whose target is gone counts as missing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(common::systemPath(path).c_str(), &st) == 0;
}

// The order of `paths` is the order of preference. The result is the path as listed, not the one
// systemPath() made for the check.
std::optional<std::string> firstExisting(std::initializer_list<const char*> paths) {
  for (const char* p : paths) {
    if (exists(p)) return std::string(p);
  }
  return std::nullopt;
}

constexpr std::initializer_list<const char*> kDhcpdInitScripts = {"/etc/init.d/dhcpd", "/etc/init.d/isc-dhcp-server",
                                                                  "/etc/init.d/dhcp3-server"};

}  // namespace

// ---- Distribution ----

Distribution::Distribution(const std::optional<Information>& distribution_information) {
  // Information passed in replaces the release data alone; the kernel fields and the distributor
  // id still come from the running machine.
  Information info;
  if (distribution_information) {
    info = *distribution_information;
  } else {
    info = facilityInformation();
    logger().debug(fmt::format("distribution information: ('{}', '{}', '{}')", std::get<0>(info), std::get<1>(info),
                               std::get<2>(info)));
  }
  distribution = trim(std::get<0>(info));
  versionText = std::get<1>(info);
  id = std::get<2>(info);
  utsname u{};
  if (::uname(&u) == 0) {
    hostname = u.nodename;
    kernel = u.release;
    detailedVersion = u.version;
    arch = u.machine;
  }
  distributor = distributorId();
}

// Splits the version text into numbers: "10.04" gives {10, 4}. Text containing "errata" first
// loses its outer quotes and everything from the first hyphen, so "4.1-2 errata200" gives {4, 1}.
// A part that is no plain number raises ValueError.
std::vector<std::int64_t> Distribution::version() const {
  std::string text = versionText;
  if (text.find("errata") != std::string::npos) {
    text = trim(text, "\"");
    text = text.substr(0, text.find('-'));
  }
  std::vector<std::int64_t> numbers;
  for (const auto& part : common::text_parts::split(text, '.')) {
    std::size_t used = 0;
    std::int64_t n = 0;
    try {
      n = std::stoll(part, &used, 10);
    } catch (const std::exception&) {
      // No part has this length, so a failed or overflowing conversion is rejected by the check
      // below.
      used = std::string::npos;
    }
    // stoll alone is too lenient: it skips leading blanks, accepts a plus sign and stops at the
    // first other character. For "7a" it uses one of two characters, and the mismatch raises the
    // error.
    if (used != part.size() || part.empty() || !std::isdigit(static_cast<unsigned char>(part.back())) ||
        part.find_first_of(" \t+") != std::string::npos) {
      throw ValueError(fmt::format("invalid literal for int() with base 10: {}", quoteText(part)));
    }
    numbers.push_back(n);
  }
  return numbers;
}

std::string Distribution::str() const { return fmt::format("{} {} {}", distribution, versionText, id); }

std::string Distribution::repr() const {
  return fmt::format("Distribution(distribution_information=('{}', '{}', '{}'))", distribution, versionText, id);
}

// ---- SysInfo ----

SysInfo::SysInfo() = default;

std::string SysInfo::fqdn() const { return lowerAscii(getfqdn()); }

// Takes the part before the first dot; a name without a dot is used whole, because substr()
// accepts npos as "to the end".
std::string SysInfo::hostname() const {
  std::string name = getfqdn();
  return common::forceHostname(Value(name.substr(0, name.find('.'))));
}

// Everything after the first dot: "pc1.example.org" gives "example.org".
std::string SysInfo::domainname() const {
  std::string name = fqdn();
  auto dot = name.find('.');
  return common::forceDomain(Value(dot == std::string::npos ? std::string() : name.substr(dot + 1)));
}

std::string SysInfo::distribution() const { return distribution_.distribution; }
std::vector<std::int64_t> SysInfo::sysVersion() const { return distribution_.version(); }
std::string SysInfo::distributionId() const { return distribution_.id; }

// Resolves the short host name and uses the first address returned, so the result depends on name
// resolution and not on the interfaces themselves.
std::string SysInfo::ipAddress() const {
  auto entry = common::hostResolver()->lookupName(hostname());
  if (entry.addresses.empty()) throw OSError(fmt::format("No IPv4 address for {}", hostname()));
  return common::forceIpAddress(Value(entry.addresses.front()));
}

namespace {
// The interface configuration carrying `address` (not a restricted one).
std::optional<Map> interfaceCarrying(const std::string& address) {
  for (const auto& config : getNetworkInterfaces()) {
    const Value& ip = config.at("ipAddress");
    if (!ip.isText() || ip.asText().starts_with("127") || ip.asText().starts_with("169")) continue;
    if (ip.asText() == address) return config;
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> SysInfo::hardwareAddress() const {
  auto config = interfaceCarrying(ipAddress());
  if (!config) return std::nullopt;
  return common::forceHardwareAddress(config->at("hardwareAddress"));
}

std::string SysInfo::netmask() const {
  auto config = interfaceCarrying(ipAddress());
  if (!config) return "255.255.255.0";
  return common::forceNetmask(config->at("netmask"));
}

std::string SysInfo::broadcast() const { return subnetAndBroadcast(ipAddress(), netmask()).second; }
std::string SysInfo::subnet() const { return subnetAndBroadcast(ipAddress(), netmask()).first; }

// ---- distribution tests ----

bool isCentOS() { return nameContains({"CentOS", "Rocky Linux", "AlmaLinux"}); }
bool isDebian() { return nameContains({"Debian"}); }
bool isRHEL() { return nameContains({"Red Hat Enterprise Linux"}); }
bool isUbuntu() { return nameContains({"Ubuntu", "Zorin OS"}); }
// Checks the distribution name first and turns to the distributor id, which may need a command on
// first use, only when that fails.
bool isUCS() {
  if (nameContains({"Univention"})) return true;
  return lowerAscii(distributorId()).find("univention") != std::string::npos;
}
bool isOpenSUSE() { return osReleaseLineContains("opensuse"); }
bool isSLES() { return osReleaseLineContains("suse linux enterprise server"); }

// ---- services ----

std::string locateDHCPDConfig(const std::optional<std::string>& default_) {
  // An existing file wins over the default, which is returned without checking that it exists.
  if (auto found = firstExisting({"/etc/dhcpd.conf", "/etc/dhcp/dhcpd.conf", "/etc/dhcp3/dhcpd.conf"})) return *found;
  if (default_) return *default_;
  throw RuntimeError("Could not locate dhcpd.conf.");
}

std::string locateDHCPDInit(const std::optional<std::string>& default_) {
  if (auto found = firstExisting(kDhcpdInitScripts)) return *found;
  if (default_) return *default_;
  throw RuntimeError("Could not locate dhcpd init file.");
}

// Tries the service command with the detected unit, then an init script, then the default, and
// throws when all are missing. A failure to find the service command is only logged, so the init
// scripts still get their turn.
std::string getDHCPDRestartCommand(const std::optional<std::string>& default_) {
  if (auto unit = getDHCPServiceName()) {
    try {
      return fmt::format("{} {} restart", which("service"), *unit);
    } catch (const std::exception& e) {
      logger().debug(fmt::format("Ooops, getting the path to service failed: {}", errorText(e)));
    }
  }
  if (auto script = firstExisting(kDhcpdInitScripts)) return *script + " restart";
  if (default_) {
    logger().debug(fmt::format(
        "Could not find dhcpd restart command but default is given. Making use of default: {}", *default_));
    return *default_;
  }
  throw RuntimeError("Could not find DHCPD restart command.");
}

// Unlike getSambaServiceName(), this logs a failing systemctl call and returns none, so callers
// can go on to their own fallbacks.
std::optional<std::string> getDHCPServiceName() {
  auto& c = caches();
  {
    std::lock_guard lock(c.mutex);
    if (c.dhcpService) return c.dhcpService;
  }
  try {
    const auto names = getServiceNames();
    // When several of these units are installed, the earliest in this list wins.
    for (const char* candidate : {"dhcpd", "univention-dhcp", "isc-dhcp-server", "dhcp3-server"}) {
      if (names.contains(candidate)) {
        std::lock_guard lock(c.mutex);
        c.dhcpService = candidate;
        return c.dhcpService;
      }
    }
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Failed to get DHCP service name: {}", errorText(e)));
  }
  return std::nullopt;
}

// Looks in the cache, then at the distribution name, then at the installed units. Errors from
// getServiceNames() pass to the caller. Answers from the static fallback or the default are not
// cached, so a unit installed later can still be found.
std::string getSambaServiceName(const std::optional<std::string>& default_, bool staticFallback) {
  auto& c = caches();
  {
    std::lock_guard lock(c.mutex);
    if (c.sambaService) return *c.sambaService;
  }
  // Locks the mutex itself, and std::mutex is not recursive, so it must be called without the lock
  // held.
  auto remember = [&](std::string name) {
    std::lock_guard lock(c.mutex);
    c.sambaService = name;
    return name;
  };
  std::optional<Distribution> distribution;
  try {
    distribution.emplace();
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Failed to get distribution: {}", errorText(e)));
  }
  if (distribution && distribution->distribution == "SUSE Linux Enterprise Server") return remember("smb");
  const auto names = getServiceNames();
  for (const char* candidate : {"samba", "smb", "smbd"}) {
    if (names.contains(candidate)) return remember(candidate);
  }
  if (staticFallback && distribution) {
    const std::string name = lowerAscii(distribution->distribution);
    if (name == "debian") {
      // Debian 6 gets "samba", other releases "smbd". version() throws ValueError if the version
      // text is not numeric.
      auto version = distribution->version();
      return !version.empty() && version.front() == 6 ? "samba" : "smbd";
    }
    if (name == "ubuntu") return "smbd";
    if (name == "opensuse" || name == "centos" || name == "red hat enterprise linux server") return "smb";
  }
  if (default_) return *default_;
  throw RuntimeError("Could not get samba service name.");
}

std::set<std::string> getServiceNames(const std::optional<std::vector<std::string>>& _serviceStatusOutput) {
  std::vector<std::string> lines;
  if (_serviceStatusOutput) {
    lines = *_serviceStatusOutput;
  } else {
    ExecuteOptions options;
    options.shell = false;
    lines = execute(Value::list({Value(which("systemctl")), Value("list-unit-files")}), options);
  }
  static const common::Regex unit(R"(([A-Za-z0-9_\-@]+)\.service)");
  std::set<std::string> names;
  for (const auto& line : lines) {
    if (auto m = unit.search(trim(line))) names.insert((*m)[1]);
  }
  std::string shown;
  for (const auto& n : names) shown += (shown.empty() ? "" : ", ") + quoteText(n);
  logger().debug(fmt::format("Found the following services: {{{}}}", shown));
  return names;
}

// Clears all three values under one lock, so the next lookups query the system again.
void resetDistributionCachesForTests() {
  auto& c = caches();
  std::lock_guard lock(c.mutex);
  c.distributor.reset();
  c.dhcpService.reset();
  c.sambaService.reset();
}

}  // namespace zuvo::legacy
