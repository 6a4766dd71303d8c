// The per-call caches of the file data store's reads: one call of the ident
// scan or the read engine parses each INI file, each product control file
// and the host-key file at most once. A cache lives for one call only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "zuvo_legacy/Util/File/Zuvo/host_key_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_control_file.hpp"
#include "zuvo_legacy/Util/File/ini_document.hpp"

namespace zuvo::legacy::backend::file {

struct ReadCache {
  struct Ini {
    IniDocument document;
    /// Whether the old product-state section names were converted yet.
    bool converted = false;
  };

  /// The parsed INI file (section case kept). A missing file throws
  /// FileNotFoundError, an unreadable one the INI layer's error.
  Ini& ini(const std::string& path);
  /// The INI file with "LocalbootProduct_product_states" and
  /// "NetbootProduct_product_states" moved into "localboot_product_states"
  /// and "netboot_product_states"; a file that held one is rewritten at once
  /// (never through a link: a link at the path fails the rewrite).
  Ini& convertedIni(const std::string& path);
  PackageControlFile& control(const std::string& path);
  HostKeyFile& hostKeys(const std::string& path);

 private:
  std::map<std::string, Ini> inis_;
  std::map<std::string, std::unique_ptr<PackageControlFile>> controls_;
  std::unique_ptr<HostKeyFile> hostKeys_;
};

}  // namespace zuvo::legacy::backend::file
