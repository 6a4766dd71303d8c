#include "zuvo_legacy/Util/zuvorc.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/file.hpp"
#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return common::systemPath(home);
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
    return common::systemPath(found->pw_dir);
  return common::systemPath("/");
}

// The whole file as UTF-8 text; ValueError when it is not valid UTF-8.
std::string readText(const std::string& path) {
  LockableFile file(path);
  file.open("r", "utf-8", "strict");
  std::string content;
  try {
    content = file.read();
  } catch (...) {
    file.close();
    throw;
  }
  file.close();
  return content;
}

}  // namespace

std::string getZuvorcPath() { return homeDirectory() + "/.zuvo-user/zuvorc"; }

Map readZuvorc(const std::string& filename) {
  Map config;
  if (!File(filename).exists()) {
    logger().debug(fmt::format(".zuvorc file {} does not exist.", filename));
    return config;
  }
  for (const std::string& raw : text::splitlines(readText(filename))) {
    const std::string line = text::strip(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      logger().trace(fmt::format("Unable to split line {}", line));
      continue;
    }
    const std::string key = text::strip(line.substr(0, eq));
    const std::string value = text::strip(line.substr(eq + 1));
    if (value.empty()) {
      logger().warning(fmt::format("There is no value for {} in zuvorc file {}, skipping.", key, filename));
      continue;
    }
    if (key == "address") {
      config.set("address", common::forceUrl(value));
    } else if (key == "username") {
      config.set("username", value);
    } else if (key == "password") {
      common::logging::add_secret(value);
      config.set("password", value);
    } else if (key == "password file") {
      std::string path = value;
      if (path.starts_with("~")) path = homeDirectory() + path.substr(1);
      const std::string password = text::strip(readText(path));
      common::logging::add_secret(password);
      config.set("password", password);
    } else {
      logger().debug(fmt::format("Ignoring unknown key {}", key));
    }
  }
  std::string keys;
  for (const auto& key : config.keys()) keys += (keys.empty() ? "" : ", ") + key;
  logger().debug(fmt::format("Found the following usable keys in {}: {}", filename, keys));
  return config;
}

}  // namespace zuvo::legacy
