// Minimal logger: writes warnings and worse to standard error. The full
// logging set-up (handlers, formats, colours, files) replaces this file.
#include "zuvocommon/logging/logger.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace zuvo::common::logging {

namespace {
std::mutex g_mutex;
std::set<std::string, std::greater<>>& secrets() {
  static std::set<std::string, std::greater<>> s;
  return s;
}
}  // namespace

bool Logger::isEnabledFor(int level) const { return level >= WARNING; }

void Logger::log(int level, std::string_view message, std::source_location) const {
  if (!isEnabledFor(level)) return;
  std::string line = mask_secrets(message);
  std::lock_guard lock(g_mutex);
  std::fprintf(stderr, "%s\n", line.c_str());
}

const Logger& get_logger(std::string_view name) {
  static std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::lock_guard lock(g_mutex);
  std::string key(name == "root" ? "" : name);
  auto it = loggers.find(key);
  if (it == loggers.end()) it = loggers.emplace(key, std::make_unique<Logger>(key)).first;
  return *it->second;
}

void add_secret(std::string_view secret) {
  if (secret.size() < 5) return;
  std::lock_guard lock(g_mutex);
  secrets().emplace(secret);
}

std::string mask_secrets(std::string_view text) {
  std::string out(text);
  std::lock_guard lock(g_mutex);
  for (const auto& s : secrets()) {
    for (std::size_t pos = out.find(s); pos != std::string::npos; pos = out.find(s, pos)) {
      out.replace(pos, s.size(), "***secret***");
      pos += 12;
    }
  }
  return out;
}

}  // namespace zuvo::common::logging
