// Linux distribution facts, this host's facts, the distribution tests and
// the names and paths of the system services other parts restart (the DHCP
// server, Samba).
//
// The distribution facility reads name, version and code name from
// os-release (through the system-root seam) and the distributor id from
// /etc/lsb-release ("DISTRIB_ID") or "lsb_release -i".
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

class Distribution {
 public:
  /// (name, version text, code name).
  using Information = std::tuple<std::string, std::string, std::string>;

  /// Without `distribution_information` the facility's facts are used.
  /// Throws FileNotFoundError on a system without os-release.
  explicit Distribution(const std::optional<Information>& distribution_information = std::nullopt);

  std::string distribution;  // name, blanks at both ends removed
  std::string id;            // code name
  std::string versionText;
  std::string hostname;         // kernel node name
  std::string kernel;           // kernel release
  std::string detailedVersion;  // kernel version
  std::string arch;             // machine type
  std::string distributor;      // distributor id, or ""

  /// The version text as numbers (a text holding "errata" loses its double
  /// quotes at the ends and is cut at its first "-"). Throws ValueError for
  /// a part that is not a number.
  std::vector<std::int64_t> version() const;
  /// "<name> <version text> <code name>".
  std::string str() const;
  /// "Distribution(distribution_information=('<name>', '<version>', '<code name>'))".
  std::string repr() const;
};

/// Facts of this host, computed anew on every read.
class SysInfo {
 public:
  SysInfo();
  std::string hostname() const;
  std::string fqdn() const;
  std::string domainname() const;
  std::string distribution() const;
  std::vector<std::int64_t> sysVersion() const;
  std::string distributionId() const;
  std::string ipAddress() const;
  /// Absent when no ethernet device carries ipAddress().
  std::optional<std::string> hardwareAddress() const;
  std::string netmask() const;
  std::string broadcast() const;
  std::string subnet() const;

 private:
  Distribution distribution_;
};

bool isCentOS();
bool isDebian();
bool isOpenSUSE();
bool isRHEL();
bool isSLES();
bool isUbuntu();
bool isUCS();

/// First existing of the known dhcpd.conf paths, else `default_`; throws
/// RuntimeError "Could not locate dhcpd.conf." without a default.
std::string locateDHCPDConfig(const std::optional<std::string>& default_ = std::nullopt);
/// First existing of the known init scripts, else `default_`; throws
/// RuntimeError "Could not locate dhcpd init file." without a default.
std::string locateDHCPDInit(const std::optional<std::string>& default_ = std::nullopt);
/// "<service> <unit> restart", "<init script> restart" or `default_`;
/// throws RuntimeError "Could not find DHCPD restart command.".
std::string getDHCPDRestartCommand(const std::optional<std::string>& default_ = std::nullopt);
/// The DHCP server's unit name, or absent.
std::optional<std::string> getDHCPServiceName();
/// Samba's unit name; throws RuntimeError "Could not get samba service name.".
std::string getSambaServiceName(const std::optional<std::string>& default_ = std::nullopt, bool staticFallback = true);
/// Unit names of "systemctl list-unit-files" (or of the given lines).
std::set<std::string> getServiceNames(const std::optional<std::vector<std::string>>& _serviceStatusOutput = std::nullopt);

/// Forgets the distributor id and the DHCP and Samba unit names (tests only).
void resetDistributionCachesForTests();

namespace Posix {
using zuvo::legacy::getDHCPDRestartCommand;
using zuvo::legacy::locateDHCPDConfig;
}  // namespace Posix

}  // namespace zuvo::legacy
