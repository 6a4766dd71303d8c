/*
 * Reads the Linux kernel options and the machine's UUID, and sets the clock. The UUID and clock
 * functions pick their platform branch at run time: Windows goes through the installed services
 * table, while the other branches mostly run system tools as child processes. Linux paths pass
 * through systemPath() before they are opened, yet messages show the plain path. No result is
 * cached, so each call asks the system again.
 */
#include "zuvocommon/system/system_facts.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/execute.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/system/windows_services.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::common {

using text_parts::trim;

const std::string_view CMDLINE_PATH = "/proc/cmdline";

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }

// "ioreg -d 2 -c IOPlatformExpertDevice": the first line with the quoted
// key "IOPlatformUUID" and a quoted value of letters, digits and "-".
std::string macosSystemUuid() {
  const std::string output = execute({"ioreg", "-d", "2", "-c", "IOPlatformExpertDevice"}).stdout_;
  static const Regex pattern(R"re("IOPlatformUUID"[ \t]*=[ \t]*"([A-Za-z0-9-]+)")re");
  for (const auto& line : text_parts::split(output, '\n')) {
    // Group 1 is the value without its quotes, so a line with "IOPlatformUUID" = "AB-12" returns
    // "ab-12".
    if (auto found = pattern.search(line)) return text_parts::lowerAscii(found->group(1));
  }
  throw RuntimeError("Failed to find IOPlatformUUID in ioreg output: " + output);
}

std::string windowsSystemUuid() {
  const auto uuids = windows::services().computerSystemProductUuids();
  // front() on an empty vector is undefined, so the empty list has to be refused first.
  if (uuids.empty()) throw RuntimeError("Failed to find UUID in Win32_ComputerSystemProduct");
  return text_parts::lowerAscii(uuids.front());
}

std::string linuxSystemUuid() {
  std::string path = systemPath("/sys/class/dmi/id/product_uuid");
  // The open itself is the test: a file that is missing or that the caller may not read falls
  // through to dmidecode.
  if (std::ifstream in(path); in) {
    std::stringstream text;
    text << in.rdbuf();
    return text_parts::lowerAscii(trim(text.str()));
  }
  logger().debug(fmt::format("'{}' not available, trying dmidecode", "/sys/class/dmi/id/product_uuid"));
  subprocess::RunOptions options(subprocess::Timeout::seconds(10));
  auto result = subprocess::run({"dmidecode", "-s", "system-uuid"}, options);
  if (result.exitCode != 0) {
    throw RuntimeError(fmt::format("Command failed: {} - {}{}", result.exitCode, subprocess::decodeOutput(result.err),
                                   subprocess::decodeOutput(result.out)));
  }
  std::string uuid = text_parts::lowerAscii(trim(subprocess::decodeOutput(result.out)));
  if (uuid.empty()) throw RuntimeError("Failed to get system uuid from dmidecode");
  return uuid;
}

}  // namespace

std::map<std::string, std::string> get_kernel_params() {
  std::string path = systemPath(CMDLINE_PATH);
  logger().debug(fmt::format("Reading {}", CMDLINE_PATH));
  std::ifstream in(path);
  if (!in) OSError::raiseFromErrno(errno, std::string(CMDLINE_PATH));
  std::stringstream text;
  text << in.rdbuf();
  std::map<std::string, std::string> params;
  std::istringstream options(trim(subprocess::decodeOutput(text.str())));
  for (std::string option; options >> option;) {
    auto eq = option.find('=');
    std::string key = text_parts::lowerAscii(trim(option.substr(0, eq)));
    // Only the first '=' splits: "root=UUID=ab" gives the key "root" and the value "UUID=ab". For
    // "quiet", eq is npos, so the substr above took the whole word as the key.
    params[key] = eq == std::string::npos ? std::string() : trim(option.substr(eq + 1));
  }
  return params;
}

std::string get_system_uuid() {
  if (is_macos()) return macosSystemUuid();
  if (is_windows()) return windowsSystemUuid();
  // Whatever is neither macOS nor Windows is treated as Linux.
  return linuxSystemUuid();
}

void set_system_datetime(const DateTime& utc) {
  if (is_windows()) {
    windows::services().setSystemTime(utc);
    return;
  }
  // Zero padding keeps the fixed form both date commands read, such as "2024-03-05 07:08:09"; the
  // clock is set to whole seconds.
  std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", utc.year, utc.month, utc.day, utc.hour,
                                 utc.minute, utc.second);
  // The text carries no zone of its own, so each form has to say that it is UTC, or date would
  // take it as local time. On macOS the appended " UTC" also matches the %Z of the format.
  const subprocess::Argv argv = is_macos() ? subprocess::Argv{"date", "-f", "%Y-%m-%d %H:%M:%S %Z", "-u", text + " UTC"}
                                           : subprocess::Argv{"date", "--utc", "--set", text};
  // The clock is set within seconds or not at all; a hanging "date" must
  // not hold the caller.
  subprocess::RunOptions options(subprocess::Timeout::seconds(60));
  auto result = subprocess::run(argv, options);
  if (result.exitCode != 0) {
    throw RuntimeError(fmt::format("Failed to set system time as uid {}: {} - {}", ::geteuid(), result.exitCode,
                                   subprocess::decodeOutput(result.err)));
  }
}

}  // namespace zuvo::common
