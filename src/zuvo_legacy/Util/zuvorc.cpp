/*
 * Reads the per-user settings file into a map of connection settings. readZuvorc decodes the whole
 * file, strips and splits its lines one by one and picks the action by key. A "password file" line
 * leads to readPasswordLine, and what that finds is stored under the same "password" key that an
 * inline password uses. Log messages along the way are built so that passwords do not appear in
 * them.
 */
#include "zuvo_legacy/Util/zuvorc.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/codec.hpp"
#include "zuvo_legacy/Util/File/file.hpp"
#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/system/unique_fd.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// An empty HOME counts as unset. The next choice is the database entry of the real user id, and
// "/" is used when there is none, so a path always comes back.
std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return common::systemPath(home);
  passwd pw{}, *found = nullptr;
  // getpwuid_r puts the strings of the entry into this buffer and pw_dir points into it, so the
  // buffer has to live until the path has been made.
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
    // Closes the file before the read or decoding error goes on to the caller.
    file.close();
    throw;
  }
  file.close();
  return content;
}

// The first line of a password file as UTF-8 text. Only a regular file is
// read (a FIFO would block, a device such as /dev/zero never ends), and only
// up to kMaxPasswordLine bytes.
constexpr std::size_t kMaxPasswordLine = 64 * 1024;

std::string readPasswordLine(const std::string& path) {
  // O_NONBLOCK keeps the open itself from waiting for a writer when the path is a FIFO; the type
  // check comes only afterwards. That check uses the descriptor, so it describes the very file
  // that is read.
  const auto file = zuvo::common::UniqueFd::open(path, O_RDONLY | O_NONBLOCK);
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) OSError::raiseFromErrno(errno, path);
  if (!S_ISREG(st.st_mode)) throw ValueError(fmt::format("Password file '{}' is not a regular file", path));
  std::string bytes;
  char buf[4096];
  // Ends at a line break, at the end of the file or once more than 65536 bytes are held. The last
  // read may overshoot the limit, which the check below settles.
  while (bytes.find('\n') == std::string::npos && bytes.size() <= kMaxPasswordLine) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raiseFromErrno(errno, path);
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t end = bytes.find('\n');
  // A line of exactly 65536 bytes passes, with or without a line break after it; one of 65537 is
  // refused rather than cut, since a shortened password would be wrong.
  if (end == std::string::npos ? bytes.size() > kMaxPasswordLine : end > kMaxPasswordLine)
    throw ValueError(fmt::format("Password file '{}': the first line is longer than {} bytes", path, kMaxPasswordLine));
  // Without a line break `end` is npos, the largest size, so min() keeps all the bytes.
  bytes.resize(std::min(end, bytes.size()));
  try {
    return codec::decode(bytes, "utf-8", "strict");
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("{} in file '{}'", e.message(), path));
  }
}

// A line without "=" for the trace log: it may hold a password ("password:
// x"), so only the text before the first character that may separate a key
// from a value is shown.
std::string unsplitLineForLog(const std::string& line) {
  // "password: x" stops at n = 8 and gives "password: ***secret***"; "password x" gives "password
  // ***secret***". The cast is needed because isalnum is undefined for negative char values, which
  // UTF-8 bytes can be.
  std::size_t n = 0;
  while (n < line.size() && (std::isalnum(static_cast<unsigned char>(line[n])) || line[n] == '_')) ++n;
  if (n == line.size()) return line;
  return line.substr(0, n) + (line[n] == ' ' || line[n] == '\t' ? "" : line.substr(n, 1)) + " ***secret***";
}

}  // namespace

// Worked out anew on each call, so a changed HOME takes effect.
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
    // Only the first "=" separates: "password = a=b" gives the value "a=b".
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      logger().trace(fmt::format("Unable to split line {}", unsplitLineForLog(line)));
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
      const std::string password = text::strip(readPasswordLine(path));
      common::logging::add_secret(password);
      config.set("password", password);
    } else {
      logger().debug(fmt::format("Ignoring unknown key {}", key));
    }
  }
  std::string keys;
  // Lists the keys alone, as the values may include the password.
  for (const auto& key : config.keys()) keys += (keys.empty() ? "" : ", ") + key;
  logger().debug(fmt::format("Found the following usable keys in {}: {}", filename, keys));
  return config;
}

}  // namespace zuvo::legacy
