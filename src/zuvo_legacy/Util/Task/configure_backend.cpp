/*
 * Reads, rewrites and reports backend configuration, and describes the host it runs on. Reading
 * takes the whole file as text and has the parser turn it into a map. Writing goes the other way:
 * the map becomes JSON, its literals are respelled for the script syntax, and the result replaces
 * the old setting behind the lines kept from the file. The functions share no configuration state,
 * so a caller that changes a setting loads the map, edits it and passes it back whole.
 */
#include "zuvo_legacy/Util/Task/configure_backend.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "zuvo_legacy/System/network_facts.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/config/script_literals.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/redaction.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An open failure is reported with the path, before later calls can change errno.
  if (!in) OSError::raiseFromErrno(errno, path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // The check is on the input stream because an empty file sets the fail bit of the output buffer
  // only; such a file gives "". EIO stands in when the failed read left errno at 0.
  if (in.bad()) OSError::raiseFromErrno(errno ? errno : EIO, path);
  return buffer.str();
}

/// JSON text with the literals true, false and null outside of strings
/// written as the script syntax spells them.
std::string scriptLiterals(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      out += c;
      // The character after a backslash is copied unseen, so an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') inString = true;
    bool replaced = false;
    for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"true", "True"},
                            {"false", "False"},
                            {"null", "None"}}) {
      if (json.substr(i, from.size()) == from) {
        out += to;
        // The loop's own increment adds the last step: for "true" at index 5, i becomes 8 and the
        // scan goes on at 9.
        i += from.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += c;
  }
  return out;
}

}  // namespace

Map getBackendConfiguration(const std::string& path) {
  logger().info(fmt::format("Loading backend config '{}'", path));
  const std::string text = readText(path);
  Map config;
  try {
    config = common::config::parseBackendConfig(text).config.value_or(Map());
  } catch (const ValueError& e) {
    // The parser sees only text, so the path is added here for the message.
    throw ValueError("Invalid backend configuration file '" + path + "': " + e.message());
  }
  if (const Value* password = config.find("password"); password && password->isText())
    common::logging::add_secret(password->asText());
  logger().debug(fmt::format("Current backend config: {}",
                             common::redactSecrets(Value(config), &common::isSecretName).str()));
  return config;
}

std::string backendConfigText(const Map& config) {
  // The file is UTF-8 text: non-ASCII texts are written as they are rather
  // than as \u escapes (the reader refuses escaped surrogate pairs).
  JsonOptions options = beautifiedTextOptions();
  options.ensure_ascii = false;
  // Respelling works on the finished JSON, where quotes mark the strings: {"a": "true", "b": true}
  // keeps the first and turns the second into True.
  return scriptLiterals(json_encode(serialize(Value(config)), options));
}

void updateConfigFile(const std::string& path, const Map& config, const ConfigUpdateNotify& notify) {
  const ConfigUpdateNotify& tell = notify ? notify : [](const std::string& message) { logger().notice(message); };
  tell("Updating backend config '" + path + "'");
  const std::string text = readText(path);
  static const common::Regex configLine(R"(^\s*config\s*\=)");
  std::string kept;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    // The line includes its line feed, so kept lines are copied byte for byte; a last line without
    // one ends at the text's size.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + at, end - at);
    if (configLine.matches(line)) break;
    kept += line;
    at = end;
  }
  // A file whose last line has no line end gets one before the setting.
  if (!kept.empty() && kept.back() != '\n') kept += '\n';
  common::writeFileKeepingRights(path, kept + "config = " + backendConfigText(config) + "\n");
  tell("Backend config '" + path + "' updated");
}

Map _getSysConfig() {
  const auto& log = logger();
  log.notice("Getting current system config");
  const std::string fqdn = Posix::getLocalFqdn();
  // Without a dot, find gives npos and substr returns the whole name.
  Map sysConfig{{"fqdn", Value(fqdn)}, {"hostname", Value(fqdn.substr(0, fqdn.find('.')))}};
  const Map network = Posix::getNetworkConfiguration();
  for (const char* key : {"ipAddress", "hardwareAddress", "netmask", "broadcast", "subnet"})
    sysConfig.set(key, network.get(key, Value("")));
  // This asks the network map, since sysConfig already holds a netmask entry, possibly "".
  if (!network.find("netmask")) log.notice("No netmask found in the network configuration");
  log.notice("System information:");
  for (auto [label, key] : {std::pair<const char*, const char*>{"ip address", "ipAddress"},
                            {"netmask", "netmask"},
                            {"subnet", "subnet"},
                            {"broadcast", "broadcast"},
                            {"fqdn", "fqdn"},
                            {"hostname", "hostname"}})
    log.notice(fmt::format("   {:<13}: {}", label, sysConfig.get(key, Value("")).str()));
  return sysConfig;
}

}  // namespace zuvo::legacy
