/*
 * Parses files on first request and keeps the parsed objects, so later requests for the same path
 * share one object and see earlier changes to it. INI and control files are kept by path, the host
 * keys in a single slot. convertedIni works on the entry that ini returns, so both hand out the
 * same document.
 */
#include "zuvo_legacy/Backend/File/read_cache.hpp"

#include <fmt/format.h>

#include "zuvo_legacy/Backend/File/file_io.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy::backend::file {

namespace {

constexpr std::pair<std::string_view, std::string_view> kOldSections[] = {
    {"LocalbootProduct_product_states", "localboot_product_states"},
    {"NetbootProduct_product_states", "netboot_product_states"},
};

}  // namespace

ReadCache::Ini& ReadCache::ini(const std::string& path) {
  auto it = inis_.find(path);
  if (it == inis_.end()) {
    // A failing readIni throws before anything is stored, so the next request reads again. Map
    // nodes stay put, so returned references survive later inserts.
    it = inis_.emplace(path, Ini{readIni(path), false}).first;
  }
  return it->second;
}

ReadCache::Ini& ReadCache::convertedIni(const std::string& path) {
  Ini& entry = ini(path);
  if (entry.converted) return entry;
  IniDocument& doc = entry.document;
  bool changed = false;
  for (const auto& [oldName, newName] : kOldSections) {
    if (!doc.hasSection(oldName)) continue;
    if (!doc.hasSection(newName)) doc.addSection(std::string(newName));
    // An option present in both sections ends up with the old section's value; options found only
    // in the new section stay.
    for (auto& [option, value] : doc.items(oldName)) doc.set(newName, option, value);
    doc.removeSection(oldName);
    changed = true;
  }
  if (changed) {
    common::logging::get_logger("zuvo.general").info(fmt::format("Converting old product states sections of '{}'", path));
    writeIni(path, doc);
  }
  entry.converted = true;
  return entry;
}

PackageControlFile& ReadCache::control(const std::string& path) {
  auto& slot = controls_[path];
  if (!slot) slot = std::make_unique<PackageControlFile>(path);
  return *slot;
}

HostKeyFile& ReadCache::hostKeys(const std::string& path) {
  if (!hostKeys_) {
    hostKeys_ = std::make_unique<HostKeyFile>(path);
    hostKeys_->parse();
  }
  return *hostKeys_;
}

}  // namespace zuvo::legacy::backend::file
