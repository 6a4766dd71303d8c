// The Windows layer's host facts, registry, drives, shares, local users,
// clock and firmware probes, over the platform interface.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>

#include "zuvo_legacy/System/efi_signature_list.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/windows_layer.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/base64_decode.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy::Windows {

namespace {

using system_log::errorText;
using system_log::logger;
namespace tp = common::text_parts;

windows::Platform& os() { return windows::platform(); }

// Closes a registry key when the scope ends, whatever happened in it.
class KeyCloser {
 public:
  explicit KeyCloser(Handle key) : key_(key) {}
  ~KeyCloser() {
    try {
      os().regCloseKey(key_);
    } catch (...) {
      // a key that cannot be closed is not worth hiding the real outcome
    }
  }
  KeyCloser(const KeyCloser&) = delete;
  KeyCloser& operator=(const KeyCloser&) = delete;

 private:
  Handle key_;
};

std::uint32_t viewFlag(const Value& view) {
  std::string name = common::forceUnicode(view);
  if (name == "sysnative") name = os().is64BitProgram() ? "64bit" : "32bit";
  if (name == "32bit") return windows::kKEY_WOW64_32KEY;
  if (name == "64bit") return windows::kKEY_WOW64_64KEY;
  return 0;
}

// "DOMAIN\user" gives the domain before the first and the user after the
// last backslash; without one there is no domain part.
struct AccountName {
  std::optional<std::string> domain;
  std::string user;
};

AccountName splitAccount(const std::string& name) {
  const auto first = name.find('\\');
  if (first == std::string::npos) return {std::nullopt, name};
  return {name.substr(0, first), name.substr(name.rfind('\\') + 1)};
}

// The account's domain upper-cased; only this computer's own is handled.
std::string localDomain(const AccountName& account) {
  const std::string host = common::forceUnicodeUpper(Value(getHostname()));
  const std::string domain = common::forceUnicodeUpper(Value(account.domain.value_or(host)));
  if (domain != host) throw ValueError("Can only handle domain " + host);
  return domain;
}

std::string serverName(const std::string& domain) { return "\\\\" + domain; }

bool isNotConnected(const std::exception& error) {
  const auto* os = dynamic_cast<const OSError*>(&error);
  return os && os->errnum() == windows::kERROR_NOT_CONNECTED;
}

// Runs a powershell script text with a 10-second limit; its standard
// output, stripped.
std::string powershell(const std::string& script) {
  ExecuteOptions options;
  options.shell = Value(false);
  options.captureStderr = Value(false);
  options.timeout = Value(10);
  const auto lines = execute(
      Value(List{Value("powershell"), Value("-ExecutionPolicy"), Value("ByPass"), Value("-c"), Value(script)}),
      options);
  return tp::trim(tp::join(lines, "\n"));
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

struct ParsedTime {
  windows::SystemTime time;
  int microseconds = 0;
};

// "%Y-%m-%d %H:%M:%S.%f": the fraction of a second must be there.
ParsedTime parseTimestring(const std::string& text) {
  static const common::Regex pattern(R"(^(\d{4})-(\d{1,2})-(\d{1,2}) (\d{1,2}):(\d{1,2}):(\d{1,2})\.(\d{1,6})$)",
                                     common::Regex::dollarEndOnly);
  const auto m = pattern.match(text);
  const auto fail = [&] {
    throw ValueError(fmt::format("time data '{}' does not match format '%Y-%m-%d %H:%M:%S.%f'", text));
  };
  if (!m) fail();
  ParsedTime parsed;
  auto& t = parsed.time;
  t.year = std::stoi((*m)[1]);
  t.month = std::stoi((*m)[2]);
  t.day = std::stoi((*m)[3]);
  t.hour = std::stoi((*m)[4]);
  t.minute = std::stoi((*m)[5]);
  t.second = std::stoi((*m)[6]);
  std::string fraction = (*m)[7];
  fraction.resize(6, '0');
  parsed.microseconds = std::stoi(fraction);
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysInMonth(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 61) {
    fail();
  }
  return parsed;
}

std::string timeText(const ParsedTime& parsed) {
  const auto& t = parsed.time;
  std::string text =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
  if (parsed.microseconds) text += fmt::format(".{:06}", parsed.microseconds);
  return text;
}

}  // namespace

// ---- host facts ----

std::string getArchitecture() {
  try {
    if (os().is64BitProgram()) return "x64";
    return os().isWow64Process() ? "x64" : "x86";
  } catch (const std::exception& e) {
    logger().error(fmt::format("Error determining OS-Architecture: '{}'; returning default: 'x86'", errorText(e)));
    return "x86";
  }
}

std::string getZuvoHotfixName(const Value&) {
  const std::string arch = getArchitecture();
  const bool x64 = arch == "x64";
  const auto [major, minor] = os().systemVersion();
  std::string system = "unknown";
  if (major == 6 && minor == 0) {
    system = "vista-win2008";
  } else if (major == 6 && minor == 1) {
    system = x64 ? "win7-win2008r2" : "win7";
  } else if (major == 6 && minor == 2) {
    system = x64 ? "win8-win2012" : "win8";
  } else if (major == 6 && minor == 3) {
    system = x64 ? "win81-win2012r2" : "win81";
  } else if (major == 10) {
    system = x64 ? "win10-win2016" : "win10";
  } else if (major == 11) {
    system = "win11";
  }
  return fmt::format("patchroll-{}-{}-glb", system, arch);
}

std::string getHostname() { return common::forceUnicodeLower(Value(os().computerName())); }

std::string getFQDN() {
  const std::string fqdn = common::forceUnicodeLower(Value(os().fullyQualifiedName()));
  if (std::count(fqdn.begin(), fqdn.end(), '.') < 2) return getHostname();
  return getHostname() + "." + fqdn.substr(fqdn.find('.') + 1);
}

Value getProgramFilesDir() {
  return getRegistryValue(kHKEY_LOCAL_MACHINE, Value("Software\\Microsoft\\Windows\\CurrentVersion"),
                          Value("ProgramFilesDir"));
}

std::string getSystemDrive() {
  const char* drive = std::getenv("SystemDrive");
  return drive ? std::string(drive) : "c:";
}

Value getSystemProxySetting() { return Value(); }

// ---- registry ----

Value getRegistryValue(Handle key, const Value& subKey, const Value& valueName, const Value& view) {
  const Handle opened = os().regOpenKeyEx(key, common::forceUnicode(subKey), windows::kKEY_READ | viewFlag(view));
  KeyCloser closer(opened);
  return os().regQueryValueEx(opened, common::forceUnicode(valueName));
}

void setRegistryValue(Handle key, const Value& subKey, const Value& valueName, const Value& value,
                      const Value& view) {
  const std::string name = common::forceUnicode(valueName);
  std::uint32_t type = windows::kREG_SZ;
  Value data;
  if (value.isBool() || value.isInt()) {
    const std::int64_t number = value.isBool() ? (value.asBool() ? 1 : 0) : value.asInt();
    type = number > 4294967295LL ? windows::kREG_QWORD : windows::kREG_DWORD;
    data = Value(number);
  } else {
    data = Value(common::forceUnicode(value));
  }
  const Handle opened = os().regCreateKeyEx(key, common::forceUnicode(subKey), windows::kKEY_WRITE | viewFlag(view));
  KeyCloser closer(opened);
  os().regSetValueEx(opened, name, type, data);
}

void createRegistryKey(Handle key, const Value& subKey) {
  const Handle created = os().regCreateKey(key, common::forceUnicode(subKey));
  KeyCloser closer(created);
}

// ---- drives and shares ----

std::string getFreeDrive(const Value& startLetter) {
  const std::string start = common::forceUnicodeLower(startLetter);
  bool begun = false;
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    const std::string drive = std::string(1, letter);
    if (!begun && drive == start) begun = true;
    if (!begun) continue;
    if (os().getDriveType(drive + ":") == windows::kDRIVE_NO_ROOT_DIR) return drive + ":";
  }
  throw RuntimeError("No free drive available");
}

std::optional<std::string> get_available_drive_letter(const Value& start, const Value& end) {
  const std::string from = common::forceUnicodeLower(start);
  const std::string to = common::forceUnicodeLower(end);
  if (from.size() != 1 || to.size() != 1) {
    throw ValueError(fmt::format("Drive letters must be single characters, got '{}' and '{}'", from, to));
  }
  std::string inUse;
  for (const auto& root : tp::split(os().getLogicalDriveStrings(), '\0')) {
    if (!root.empty()) inUse += tp::lowerAscii(root.substr(0, 1));
  }
  for (char letter = from[0]; letter < to[0]; ++letter) {
    if (inUse.find(letter) != std::string::npos) continue;
    const std::string found(1, letter);
    logger().info(fmt::format("Available drive letter '{}' found", found));
    return found;
  }
  return std::nullopt;
}

Map getDiskSpaceUsage(const Value& path) {
  std::string target = common::forceUnicode(path);
  if (target.size() == 1) target += ":";
  const auto space = os().getDiskFreeSpace(target);
  const std::uint64_t cluster = space.sectorsPerCluster * space.bytesPerSector;
  const std::uint64_t capacity = space.totalClusters * cluster;
  const std::uint64_t available = space.freeClusters * cluster;
  const std::uint64_t used = capacity - available;
  Map usage;
  usage["capacity"] = Value(capacity);
  usage["available"] = Value(available);
  usage["used"] = Value(used);
  // A volume that reports no clusters counts as unused rather than failing.
  usage["usage"] = Value(capacity ? static_cast<double>(used) / static_cast<double>(capacity) : 0.0);
  logger().info(fmt::format("Disk space usage for path '{}': {}", target, Value(usage).str()));
  return usage;
}

void mount(const Value& dev, const Value& mountpoint, const Map& options) {
  const std::string device = common::forceUnicode(dev);
  std::string drive = common::forceUnicode(mountpoint);
  static const common::Regex validMountpoint("^([a-z]:|dynamic)$", common::Regex::caseless);
  if (!validMountpoint.matches(drive)) {
    logger().error(fmt::format("Invalid mountpoint '{}'", drive));
    throw ValueError("Invalid mountpoint '" + drive + "'");
  }
  if (tp::lowerAscii(drive) == "dynamic") {
    const auto letter = get_available_drive_letter();
    if (!letter) throw RuntimeError("Dynamic mountpoint detection and no free mountpoint available");
    drive = *letter + ":";
  }
  const std::string scheme = tp::lowerAscii(device.substr(0, device.find("://") + 3));
  if (scheme != "smb://" && scheme != "cifs://" && scheme != "webdavs://" && scheme != "https://") {
    throw NotImplementedError("Mounting fs type '" + device + "' not implemented");
  }
  const auto option = [&](std::string_view name) -> std::optional<std::string> {
    const Value* found = options.find(name);
    if (!found || found->isNone()) return std::nullopt;
    std::string text = common::forceUnicode(*found);
    if (text.empty()) return std::nullopt;
    return text;
  };
  std::optional<std::string> username = option("username");
  const std::optional<std::string> password = option("password");
  if (password) common::logging::add_secret(*password);

  std::string remote;
  if (scheme == "smb://" || scheme == "cifs://") {
    static const common::Regex smbUri("^(smb|cifs)://([^/]+/.+)$", common::Regex::caseless);
    const auto m = smbUri.match(device);
    if (!m) throw ValueError("Bad smb/cifs uri '" + device + "'");
    const auto pieces = tp::split((*m)[2], '/');
    remote = "\\\\" + pieces.at(0) + "\\" + pieces.at(1);
    std::string domain = option("domain").value_or(getHostname());
    if (username) {
      const AccountName account = splitAccount(*username);
      if (account.domain) domain = *account.domain;
      username = domain + "\\" + account.user;
    }
  } else if (scheme == "webdavs://") {
    remote = "https://" + device.substr(scheme.size());
  } else {
    remote = device;
  }

  try {
    try {
      os().wnetCancelConnection2(drive, windows::kCONNECT_UPDATE_PROFILE, true);
    } catch (const std::exception& e) {
      if (!isNotConnected(e)) throw;
      logger().debug(fmt::format("Failed to umount '{}': {}", drive, errorText(e)));
    }
    logger().notice(fmt::format("Mounting '{}' to '{}'", remote, drive));
    windows::NetResource resource;
    resource.localName = drive;
    resource.remoteName = remote;
    os().wnetAddConnection2(resource, password, username, 0);
  } catch (const std::exception& e) {
    logger().error(fmt::format("Failed to mount '{}': {}", remote, errorText(e)));
    std::throw_with_nested(RuntimeError(fmt::format("Failed to mount '{}': {}", remote, errorText(e))));
  }
}

void umount(const Value& mountpoint) {
  const std::string drive = common::forceUnicode(mountpoint);
  try {
    os().wnetCancelConnection2(drive, windows::kCONNECT_UPDATE_PROFILE, true);
  } catch (const OSError& e) {
    if (!isNotConnected(e)) throw;
    logger().debug(fmt::format("Failed to umount '{}': {}", drive, errorText(e)));
  } catch (const std::exception& e) {
    logger().error(fmt::format("Failed to umount '{}': {}", drive, errorText(e)));
    throw RuntimeError(fmt::format("Failed to umount '{}': {}", drive, errorText(e)));
  }
}

// ---- users and clock ----

void createUser(const Value& username, const Value& password, const Value& groups) {
  const AccountName account = splitAccount(common::forceUnicode(username));
  const std::string secret = common::forceUnicode(password);
  const List groupNames = common::forceUnicodeList(groups);
  common::logging::add_secret(secret);
  const std::string domain = localDomain(account);
  windows::UserRecord record;
  record.name = account.user;
  record.password = secret;
  os().netUserAdd(serverName(domain), 1, record);
  for (const Value& group : groupNames) {
    const std::string name(group.asText());
    logger().info(fmt::format("Adding user '{}' to group '{}'", account.user, name));
    os().netLocalGroupAddMembers(serverName(domain), name, 3, {domain + "\\" + account.user});
  }
}

void deleteUser(const Value& username, const Value& deleteProfile) {
  const AccountName account = splitAccount(common::forceUnicode(username));
  const std::string domain = localDomain(account);
  if (common::forceBool(deleteProfile)) {
    std::optional<std::string> sid;
    try {
      sid = getUserSid(Value(account.user));
    } catch (const std::exception&) {
      // no account, no profile to remove
    }
    if (sid && !sid->empty()) {
      try {
        os().deleteProfile(*sid);
      } catch (const std::exception& e) {
        logger().info(fmt::format("Failed to delete user profile '{}' (sid {}): {}", account.user, *sid, errorText(e)));
      }
    }
  }
  try {
    os().netUserDel(serverName(domain), account.user);
  } catch (const OSError& e) {
    // Only an account that is not there counts as deleted.
    if (e.errnum() != windows::kNERR_UserNotFound) throw;
    logger().info(fmt::format("Failed to delete user '{}': {}", account.user, errorText(e)));
  }
}

bool existsUser(const Value& username) {
  const AccountName account = splitAccount(common::forceUnicode(username));
  const std::string domain = localDomain(account);
  const std::string wanted = common::forceUnicodeLower(Value(account.user));
  for (const auto& name : os().netUserEnum(serverName(domain), 0)) {
    if (common::forceUnicodeLower(Value(name)) == wanted) return true;
  }
  return false;
}

std::string getUserSid(const Value& username) {
  const AccountName account = splitAccount(common::forceUnicode(username));
  const std::string domain = common::forceUnicodeUpper(Value(account.domain.value_or(getHostname())));
  return os().lookupAccountName(domain + "\\" + account.user);
}

std::string getAdminGroupName() {
  const std::string name = os().lookupAccountSid("S-1-5-32-544");
  logger().info(fmt::format("Admin group name is '{}'", name));
  return name;
}

void setLocalSystemTime(const Value& timestring) {
  const std::string text = timestring.isNone() ? std::string() : common::forceUnicode(timestring);
  if (text.empty()) {
    throw ValueError("Invalid timestring given. It should be in format like: '2014-07-15 13:20:24.085661'");
  }
  try {
    const ParsedTime parsed = parseTimestring(text);
    logger().info(fmt::format("Setting Systemtime Time to {}", timeText(parsed)));
    // The given time is local time; the platform converts it to the
    // clock's universal time.
    os().setLocalTime(parsed.time);
  } catch (const std::exception& e) {
    logger().error(fmt::format("Failed to set System Time: '{}'", errorText(e)));
  }
}

// ---- firmware ----

bool inUEFIMode() {
  try {
    return powershell("Write-Host $env:firmware_type") == "UEFI";
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Failed to determine firmware type: {}", errorText(e)));
    return false;
  }
}

bool getUEFISecureBootEnabled() {
  try {
    return powershell("Confirm-SecureBootUEFI") == "True";
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Failed to determine Secure Boot status: {}", errorText(e)));
    return false;
  }
}

std::vector<common::ssl::X509Certificate> getUEFISecureBootCertificates() {
  try {
    const std::string payload =
        common::base64_decode(powershell("[Convert]::ToBase64String((Get-SecureBootUEFI -Name db).Bytes)"));
    return _get_secure_boot_certificates_from_efivar_payload(payload);
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Failed to get Secure Boot certificates: {}", errorText(e)));
    return {};
  }
}

}  // namespace zuvo::legacy::Windows
