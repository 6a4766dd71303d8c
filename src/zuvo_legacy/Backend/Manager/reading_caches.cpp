#include "zuvo_legacy/Backend/Manager/reading_caches.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "zuvocommon/config/script_literals.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::backend {

namespace fs = std::filesystem;

namespace {

struct Caches {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, DispatchRules, std::less<>> rules;
  std::map<std::string, std::vector<std::string>, std::less<>> extensionFiles;
};

Caches& caches() {
  static Caches c;
  return c;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) OSError::raiseFromErrno(errno, path);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

std::string cachedFileText(const std::string& path) {
  auto& c = caches();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.texts.find(path); it != c.texts.end()) return it->second;
  }
  std::string text = readWhole(path);
  std::lock_guard lock(c.mutex);
  return c.texts.try_emplace(path, std::move(text)).first->second;
}

Map loadBackendConfig(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw BackendConfigurationError(fmt::format("Backend config file '{}' not found", path));
  Map assignments = common::config::parseScriptAssignments(cachedFileText(path));
  Value module = assignments.get("module", Value(""));
  Value config = assignments.get("config", Value(Map()));
  if (module.isNone()) module = Value("");
  if (config.isNone()) config = Value(Map());
  return Map{{"module", std::move(module)}, {"config", std::move(config)}};
}

DispatchRules cachedDispatchRules(const std::string& path) {
  auto& c = caches();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.rules.find(path); it != c.rules.end()) return it->second;
  }
  DispatchRules rules = BackendDispatchConfigFile(path).parse();
  std::lock_guard lock(c.mutex);
  return c.rules.try_emplace(path, std::move(rules)).first->second;
}

std::vector<std::string> cachedExtensionFiles(const std::string& directory) {
  auto& c = caches();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.extensionFiles.find(directory); it != c.extensionFiles.end()) return it->second;
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".conf") && !entry.is_directory()) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  std::lock_guard lock(c.mutex);
  return c.extensionFiles.try_emplace(directory, std::move(files)).first->second;
}

void resetReadingCachesForTests() {
  auto& c = caches();
  std::lock_guard lock(c.mutex);
  c.texts.clear();
  c.rules.clear();
  c.extensionFiles.clear();
}

}  // namespace zuvo::legacy::backend
