// The older library's own reader of the main configuration file. It knows
// only the sections "groups", "packages" and "ldap_auth" and fails on any
// other section (so on the TOML form, whose first section is "host").
#pragma once

#include <string>

#include "zuvo_legacy/Util/File/ini_file.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

class ZuvoConfFile : public IniFile {
 public:
  /// `filename` empty: "/etc/zuvo/zuvo.conf" below the system root.
  explicit ZuvoConfFile(std::string filename = {}, int lockFailTimeout = 2000);

  /// The section values of `lines` (when not empty) or of the file. Throws
  /// ValueError "Parse error in line <n>: unknown section '<name>'" or
  /// "Parse error in line <n>: not in a section"; a missing file throws
  /// FileNotFoundError.
  const Map& parse(const Lines& lines = {});
  std::string getZuvoFileAdminGroup();
  std::string getZuvoAdminGroup();
  /// The list of group names under that key of "groups", or absent.
  Value getZuvoGroups(std::string_view groupType);
  bool isPigzEnabled();
  /// The "ldap_auth" map when it holds a non-empty "ldap_url", else absent.
  Value get_ldap_auth_config();

 protected:
  void parseOnDemand() override { parse(); }

 private:
  std::string groupValue(std::string_view key, std::string_view fallback);

  Map _zuvoConfig;
};

/// Whether the main configuration file (`filename` empty: the default one)
/// lets package archives use pigz, in whichever form the file has: the
/// older form as ZuvoConfFile reads it, or the TOML form's "use_pigz" of
/// table "packages"; true when the file holds no such setting. A missing or
/// unreadable file throws the platform's error (OSError); a file that
/// neither form reads throws ValueError naming the file.
bool isPigzEnabledByMainConfig(const std::string& filename = {});

}  // namespace zuvo::legacy
