#include "zuvo_legacy/Backend/Manager/reading_caches.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "zuvocommon/config/script_literals.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/unique_fd.hpp"

namespace zuvo::legacy::backend {

namespace fs = std::filesystem;

namespace {

struct Caches {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, std::string, std::less<>> codeTexts;  // extension files, checked when read
  std::map<std::string, DispatchRules, std::less<>> rules;
  std::map<std::string, std::vector<std::string>, std::less<>> extensionFiles;
};

Caches& caches() {
  static Caches c;
  return c;
}

/// Everything left to read of `fd`; a failing read (a directory answers
/// EISDIR) raises the system's error naming `path`.
std::string readAll(int fd, const std::string& path) {
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raiseFromErrno(errno, path);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

/// The text of a backend configuration file. A directory fails as reading
/// it does (EISDIR); any other file that is not a regular one (a FIFO, a
/// device) is refused without waiting on it.
std::string readWhole(const std::string& path) {
  const auto file = zuvo::common::UniqueFd::open(path, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) OSError::raiseFromErrno(errno, path);
  if (S_ISDIR(st.st_mode)) OSError::raiseFromErrno(EISDIR, path);
  if (!S_ISREG(st.st_mode))
    throw BackendConfigurationError(fmt::format("Backend config file '{}' is not a regular file", path));
  return readAll(file.get(), path);
}

/// The text of an extension file, judged on the descriptor it is read from
/// (a link by the file it leads to): running it runs code with the rights
/// of this process, so, as with sudoers, it must be owned by root or by the
/// user running it and writable by nobody else.
std::string readTrustedCode(const std::string& path) {
  const auto file = zuvo::common::UniqueFd::open(path, O_RDONLY);
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) OSError::raiseFromErrno(errno, path);
  auto refuse = [&](const std::string& why) {
    throw BackendConfigurationError(fmt::format("Refusing to run extension file '{}': {}", path, why));
  };
  if (!S_ISREG(st.st_mode)) refuse("not a regular file");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) refuse(fmt::format("owned by uid {}, not by root", st.st_uid));
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    refuse(fmt::format("writable by {} (mode {:04o})", (st.st_mode & S_IWOTH) ? "others" : "its group",
                       st.st_mode & 07777));
  return readAll(fd, path);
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

std::string cachedExtensionText(const std::string& path) {
  auto& c = caches();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.codeTexts.find(path); it != c.codeTexts.end()) return it->second;
  }
  std::string text = readTrustedCode(path);
  std::lock_guard lock(c.mutex);
  return c.codeTexts.try_emplace(path, std::move(text)).first->second;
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
  c.codeTexts.clear();
}

}  // namespace zuvo::legacy::backend
