/*
 * Gathers host and network facts by combining /proc and sysfs files, resolver lookups and the
 * output of tools such as ip, udevadm and pump. Device names come from /proc/net/dev, each becomes
 * a map of settings, and both the default-interface search and Posix::getNetworkConfiguration walk
 * those maps in file order. The lookups keep no results between calls, so each call reads files
 * and runs programs again. Many sources are optional: their failures are logged and leave a value
 * absent or at a fallback, while a missing device name or a missing ip program reaches the caller
 * as an exception.
 */
#include "zuvo_legacy/System/network_facts.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>

#include "zuvo_legacy/System/command_not_found_exception.hpp"
#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/network.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {

using common::text_parts::lowerAscii;
using common::text_parts::trim;

namespace {

using system_log::errorText;
using system_log::logger;

// Runs a program from an argument vector, never through a shell.
std::vector<std::string> runArgv(const std::vector<std::string>& argv) {
  List cmd;
  for (const auto& a : argv) cmd.emplace_back(a);
  ExecuteOptions options;
  options.shell = false;
  return execute(Value(std::move(cmd)), options);
}

std::vector<std::string> splitWords(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Reads the whole file before returning. A stream that fails to open need not leave errno set, so
// ENOENT stands in for 0 and the caller still gets an error that names the path.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  if (!in) OSError::raiseFromErrno(errno ? errno : ENOENT, path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// First dotted part of an address is "127" or "169".
bool restricted(const std::string& address) {
  // Without a dot, find gives npos and the whole text is compared. An empty address is therefore
  // not restricted, which getNetworkConfiguration relies on when it has no address yet.
  auto part = address.substr(0, address.find('.'));
  return part == "127" || part == "169";
}

// A PCI id of a network device: from sysfs, else from udevadm's property
// `udevKey`; coerced, absent when neither gives one.
Value pciId(const std::string& device, const char* file, const char* udevKey, const char* what, bool virtio,
            std::string (*coerce)(const Value&)) {
  // Turns text such as "0x1af4" into four hex digits: the prefix goes, base 16 gives 6900, and
  // "{:04x}" writes "1af4" for the coercion. With virtio set, 4095 is added first, so "0x0001"
  // becomes 4096 and then "1000". Text that is no number, or has characters left over, throws,
  // which sends the caller on to its next source.
  auto fromText = [&](std::string text) {
    text = trim(text);
    if (text.starts_with("0x") || text.starts_with("0X")) text = text.substr(2);
    std::size_t used = 0;
    long number = std::stol(text, &used, 16);
    if (used != text.size() || text.empty()) throw ValueError(fmt::format("Bad hexadecimal id: '{}'", text));
    if (virtio) number += 4095;
    std::string id = coerce(Value(fmt::format("{:04x}", number)));
    logger().notice(fmt::format("device {} {} ID is {}", device, what, id));
    return Value(id);
  };
  // The conversion sits inside the try as well, so an unreadable file, an empty one and a
  // malformed or rejected id all lead to udevadm instead of ending the lookup.
  try {
    auto lines = readLines(common::systemPath(fmt::format("/sys/class/net/{}/device/{}", device, file)));
    if (lines.empty()) throw ValueError("empty id file");
    return fromText(lines.front());
  } catch (const std::exception&) {
    logger().debug(fmt::format("Failed to get {} id for network device {}, trying alternative", what, device));
  }
  try {
    for (const auto& line : runArgv({which("udevadm"), "info", "/sys/class/net/" + device})) {
      // The key is looked for anywhere in the line, so "VENDOR_ID" also finds "E:
      // ID_VENDOR_ID=0x8086", whose second part is the id. The first line holding the key decides:
      // if it has no "=", the loop ends and the throw below reports the id as not found.
      if (line.find(udevKey) == std::string::npos) continue;
      auto parts = common::text_parts::split(line, '=');
      if (parts.size() < 2) break;
      return fromText(parts[1]);
    }
    throw ValueError(fmt::format("no {} line", udevKey));
  } catch (const std::exception&) {
    logger().debug(fmt::format("Alternative failed, no {} ID for device {} found", what, device));
  }
  return Value();
}

}  // namespace

std::string getHostname() { return common::forceHostname(Value(common::hostResolver()->hostName())); }

std::string getFQDN() {
  auto resolver = common::hostResolver();
  const std::string host = resolver->hostName();
  std::string name = host;
  // A failed lookup is not an error here: the catch puts the plain host name back. Otherwise the
  // canonical name is tried before the aliases, so canonical "pc1" with alias "pc1.local" gives
  // "pc1.local".
  try {
    auto entry = resolver->lookupName(host);
    name = entry.name;
    std::vector<std::string> candidates{entry.name};
    candidates.insert(candidates.end(), entry.aliases.begin(), entry.aliases.end());
    for (const auto& c : candidates) {
      if (c.find('.') != std::string::npos) {
        name = c;
        break;
      }
    }
  } catch (const std::exception&) {
    name = host;
  }
  return lowerAscii(name);
}

Map getKernelParams() {
  logger().debug("Reading /proc/cmdline");
  std::string line;
  {
    std::ifstream in(common::systemPath("/proc/cmdline"));
    if (!in) throw OSError(fmt::format("Error reading '/proc/cmdline': {}", std::strerror(errno ? errno : ENOENT)));
    std::getline(in, line);
  }
  Map params;
  for (const auto& word : splitWords(trim(line))) {
    auto parts = common::text_parts::split(word, '=');
    // Lower-casing applies to the key and not to the value: "Root=UUID=12" is stored as "root"
    // with "UUID", and a bare word such as "quiet" gets an empty text.
    std::string key = lowerAscii(trim(parts[0], " "));
    params.set(key, Value(parts.size() > 1 ? trim(parts[1], " ") : std::string()));
  }
  return params;
}

std::vector<std::string> getEthernetDevices() {
  std::vector<std::string> devices;
  for (const auto& line : readLines(common::systemPath("/proc/net/dev"))) {
    auto colon = line.find(':');
    // The two heading lines of /proc/net/dev hold no colon and drop out here, as blank lines do.
    if (trim(line).empty() || colon == std::string::npos) continue;
    std::string name = trim(line.substr(0, colon));
    // The prefix must stand at the start of the name, so "veth0" is not taken for "eth". The break
    // keeps a name from being added twice should prefixes ever overlap.
    for (std::string_view prefix : {"eth", "ens", "eno", "tr", "br", "enp", "enx"}) {
      if (name.starts_with(prefix)) {
        logger().info(fmt::format("Found ethernet device: '{}'", name));
        devices.push_back(name);
        break;
      }
    }
  }
  return devices;
}

// Starts with absent values so that callers can use at() on each key whatever could be found out.
// Address lookup errors are logged and leave those entries as they are; the route query is outside
// that try, so a missing ip program ends the call.
Map getNetworkDeviceConfig(const std::string& device) {
  if (device.empty()) throw ValueError("No device given");
  Map result{{"device", Value(device)},    {"hardwareAddress", Value()}, {"ipAddress", Value()},
             {"broadcast", Value()},       {"netmask", Value()},         {"gateway", Value()},
             {"vendorId", Value()},        {"deviceId", Value()}};
  try {
    for (const auto& entry : common::listInterfaceAddresses()) {
      if (entry.name != device) continue;
      // One interface may be listed several times, once per address. IPv4 entries fill the three
      // address fields together, so the last one wins as a set; the AF_PACKET entry carries the
      // hardware address.
      if (entry.family == AF_INET) {
        result.set("ipAddress", Value(entry.address));
        result.set("broadcast", entry.broadcast ? Value(*entry.broadcast) : Value());
        result.set("netmask", entry.netmask ? Value(*entry.netmask) : Value());
      } else if (entry.family == AF_PACKET) {
        result.set("hardwareAddress", Value(entry.address));
      }
    }
  } catch (const std::exception&) {
    logger().warning(fmt::format("Failed to get address info for device {}", device));
  }

  static const common::Regex via(R"(via (\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}) dev (\S+))");
  const std::string lowerDevice = lowerAscii(device);
  for (const auto& line : runArgv({which("ip"), "route"})) {
    auto m = via.search(lowerAscii(trim(line)));
    if (m && (*m)[2] == lowerDevice) result.set("gateway", Value(common::forceIpAddress(Value((*m)[1]))));
  }

  Value vendor = pciId(device, "vendor", "VENDOR_ID", "vendor", false, common::forceHardwareVendorId);
  result.set("vendorId", vendor);
  // The vendor id must be known before the device id, because it decides whether pciId adds the
  // virtio offset. The comparison is case-sensitive and needs the upper-case form from the vendor
  // coercion, since pciId itself formats lower-case digits.
  const bool virtio = vendor.isText() && vendor.asText() == "1AF4";
  result.set("deviceId", pciId(device, "device", "MODEL_ID", "device", virtio, common::forceHardwareDeviceId));
  return result;
}

// An exception for one device ends the whole listing, so callers get either a map for each device
// or no list.
std::vector<Map> getNetworkInterfaces() {
  std::vector<Map> out;
  for (const auto& device : getEthernetDevices()) out.push_back(getNetworkDeviceConfig(device));
  return out;
}

// Builds the configuration of every ethernet device before looking for a gateway, so the cost
// grows with the number of devices even when the first one qualifies.
std::optional<std::string> getDefaultNetworkInterfaceName() {
  for (const auto& config : getNetworkInterfaces()) {
    if (!config.at("gateway").isNone()) {
      const std::string& name = config.at("device").asText();
      logger().info(fmt::format("Default network interface found: {}", name));
      return name;
    }
  }
  logger().info("Default network interface not found");
  return std::nullopt;
}

namespace {

// One row of the lease-line table: what a line begins with, the keys it
// sets and which part of the line is the value.
enum class LeaseValue { quoted, afterTwo, afterOne };
// The views point at string literals in the static table below, which outlive each use. A row with
// two keys stores the same value under both names.
struct LeaseRow {
  std::string_view prefix;
  std::vector<std::string_view> keys;
  LeaseValue value;
};

// Prefixes end in a blank so that "option domain-name " cannot match an "option
// domain-name-servers" line. That keeps the rows independent of their order, although readLeases
// stops at the first match.
const std::vector<LeaseRow>& leaseRows() {
  static const std::vector<LeaseRow> rows = {
      {"filename ", {"bootfile", "filename"}, LeaseValue::quoted},
      {"option domain-name ", {"domain", "domain-name"}, LeaseValue::quoted},
      {"option domain-name-servers ", {"nameservers", "domain-name-servers"}, LeaseValue::afterTwo},
      {"fixed-address ", {"ip", "fixed-address"}, LeaseValue::afterOne},
      {"option host-name ", {"hostname", "host-name"}, LeaseValue::quoted},
      {"option subnet-mask ", {"netmask", "subnet-mask"}, LeaseValue::afterTwo},
      {"option routers ", {"gateways", "routers"}, LeaseValue::afterTwo},
      {"option netbios-name-servers ", {"netbios-name-servers"}, LeaseValue::afterTwo},
      {"option dhcp-server-identifier ", {"bootserver", "dhcp-server-identifier"}, LeaseValue::afterTwo},
      {"renew ", {"renew"}, LeaseValue::afterOne},
      {"rebind ", {"rebind"}, LeaseValue::afterOne},
      {"expire ", {"expire"}, LeaseValue::afterOne},
  };
  return rows;
}

// Quotes that enclose nothing give an empty text, while a missing opening or closing quote throws.
std::string betweenQuotes(const std::string& line) {
  auto open = line.find('"');
  auto close = open == std::string::npos ? std::string::npos : line.find('"', open + 1);
  if (close == std::string::npos) throw ValueError(fmt::format("No quoted value in '{}'", line));
  return trim(line.substr(open + 1, close - open - 1));
}

std::string afterBlanks(const std::string& line, int blanks) {
  std::size_t at = 0;
  for (int i = 0; i < blanks; ++i) {
    at = line.find(' ', at);
    if (at == std::string::npos) throw ValueError(fmt::format("Too few words in '{}'", line));
    ++at;
  }
  return line.substr(at);
}

// Tracks the interface named last and ignores lines until it equals the device. Later leases
// overwrite earlier ones key by key, and as dhclient appends to its file, the newest values win. A
// malformed line stops the reading with a warning, and what was set before it stays in the result.
void readLeases(const std::string& path, const std::string& device, Map& result) {
  try {
    std::string current;
    for (const auto& raw : readLines(path)) {
      std::string line = trim(raw);
      // The semicolon has to go before the values are cut out, as afterBlanks returns the line up
      // to its end.
      if (!line.empty() && line.back() == ';') line = trim(line.substr(0, line.size() - 1));
      if (line.starts_with("interface ")) current = betweenQuotes(line);
      if (current != device) continue;
      for (const auto& row : leaseRows()) {
        if (!line.starts_with(row.prefix)) continue;
        std::string value = row.value == LeaseValue::quoted     ? betweenQuotes(line)
                            : row.value == LeaseValue::afterTwo ? afterBlanks(line, 2)
                                                                : afterBlanks(line, 1);
        for (auto key : row.keys) result.set(key, Value(value));
        break;
      }
    }
  } catch (const std::exception& e) {
    logger().warning(errorText(e));
  }
}

void readPump(const std::string& device, Map& result) {
  try {
    for (const auto& raw : runArgv({which("pump"), "-s", "-i", device})) {
      std::string line = trim(raw);
      std::string key, value;
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        key = line.substr(0, colon);
        auto next = line.find(':', colon + 1);
        auto words = splitWords(line.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1));
        if (words.empty()) throw ValueError(fmt::format("No value in pump output line '{}'", line));
        value = words.front();
      } else if (line.starts_with("Boot server") || line.starts_with("Next server")) {
        auto words = splitWords(line);
        if (words.size() < 3) throw ValueError(fmt::format("No value in pump output line '{}'", line));
        key = line.substr(0, 11);
        value = words[2];
      } else {
        continue;
      }
      std::string normal;
      for (char c : key) {
        if (c != ' ') normal += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      result.set(normal, Value(value));
    }
  } catch (const std::exception& e) {
    logger().warning(errorText(e));
  }
}

}  // namespace

Map getDHCPResult(const std::string& device, const std::optional<std::string>& leasesFile) {
  if (device.empty()) throw ValueError("No device given");
  const std::string file = leasesFile.value_or(std::string(Posix::DHCLIENT_LEASES_FILE));
  const std::string path = common::systemPath(file);
  Map result;
  // Opening the file decides the source, so an unreadable file also leads to pump. A readable file
  // without a lease for the device gives an empty map and pump is not asked.
  std::ifstream probe(path);
  if (probe) {
    probe.close();
    readLeases(path, device, result);
  } else {
    logger().debug(fmt::format("Leases file {} does not exist.", file));
    logger().debug("Trying to use pump for getting dhclient info.");
    readPump(device, result);
  }
  return result;
}

void configureInterface(const std::string& device, const Value& address, const Value& netmask) {
  // Both values are coerced before a program is looked up, so a rejected address or netmask
  // changes nothing on the system.
  const std::string ip = common::forceIpAddress(address);
  std::optional<std::string> mask;
  if (!netmask.isNone()) mask = common::forceNetmask(netmask);
  std::string program;
  // The try covers just the lookup of ifconfig: a failure while running it is not retried with ip.
  // The ip form joins address and netmask with a slash, and without a netmask passes the bare
  // address.
  try {
    program = which("ifconfig");
  } catch (const CommandNotFoundException&) {
    runArgv({which("ip"), "address", "add", mask ? ip + "/" + *mask : ip, "dev", device});
    return;
  }
  std::vector<std::string> argv{program, device, ip};
  if (mask) {
    argv.emplace_back("netmask");
    argv.push_back(*mask);
  }
  runArgv(argv);
}

void ifconfig(const std::string& device, const Value& address, const Value& netmask) {
  logger().warning("Method 'ifconfig' is deprecated. Use 'configureInterface' instead!");
  configureInterface(device, address, netmask);
}

void getSystemProxySetting() { logger().notice("Not Implemented yet"); }

// Works on each dotted part alone: 130 under mask part 192 gives subnet 130 & 192 = 128 and
// broadcast 130 | 63 = 191. Mask parts that are missing count as 0, and a part that does not start
// with a number makes std::stoi throw.
std::pair<std::string, std::string> subnetAndBroadcast(const std::string& address, const std::string& netmask) {
  auto a = common::text_parts::split(address, '.');
  auto m = common::text_parts::split(netmask, '.');
  std::string subnet, broadcast;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const int ai = std::stoi(a[i]);
    const int mi = i < m.size() ? std::stoi(m[i]) : 0;
    subnet += (i ? "." : "") + std::to_string(ai & mi);
    broadcast += (i ? "." : "") + std::to_string(ai | (mi ^ 255));
  }
  return {subnet, broadcast};
}

namespace Posix {

std::string getLocalFqdn() { return common::forceHostId(Value(getfqdn())); }

Map getNetworkConfiguration(const std::optional<std::string>& ipAddress) {
  Map result{{"hardwareAddress", Value("")}, {"ipAddress", Value("")}, {"broadcast", Value("")},
             {"subnet", Value("")},          {"netmask", Value("")}};
  std::string fqdn;
  if (ipAddress) {
    result.set("ipAddress", Value(*ipAddress));
  } else {
    try {
      fqdn = getLocalFqdn();
      auto entry = common::hostResolver()->lookupName(fqdn);
      if (entry.addresses.empty()) throw OSError(fmt::format("No IPv4 address for {}", fqdn));
      result.set("ipAddress", Value(entry.addresses.front()));
    } catch (const std::exception& e) {
      logger().warning(fmt::format("Failed to get ip address: {}", errorText(e)));
      return result;
    }
  }
  // Reads the address afresh on each call, because the steps below replace it. An absent value
  // reads as empty, which means that an address is still wanted.
  auto current = [&] { return result.at("ipAddress").isText() ? result.at("ipAddress").asText() : std::string(); };
  if (restricted(current())) {
    logger().info(fmt::format("Not using IP {} because of restricted network block.", current()));
    result.set("ipAddress", Value());
  }
  for (const auto& config : getNetworkInterfaces()) {
    const Value& address = config.at("ipAddress");
    if (!address.isText() || restricted(address.asText())) continue;
    // With no usable address so far, the first interface with an unrestricted one supplies it, and
    // the next test then matches at once. Otherwise the loop looks for the interface that carries
    // the address already chosen.
    if (current().empty()) result.set("ipAddress", address);
    if (current() == address.asText()) {
      result.set("netmask", config.at("netmask"));
      result.set("hardwareAddress", config.at("hardwareAddress"));
      break;
    }
  }
  if (current().empty()) {
    logger().warning(fmt::format("Failed to get a valid ip address for fqdn {}", quoteText(fqdn)));
    return result;
  }
  const Value& netmask = result.at("netmask");
  // Covers both an address that no interface carries and an interface without a netmask;
  // subnetAndBroadcast needs a text here.
  if (!netmask.isText() || netmask.asText().empty()) result.set("netmask", Value("255.255.255.0"));
  auto [subnet, broadcast] = subnetAndBroadcast(current(), result.at("netmask").asText());
  result.set("subnet", Value(subnet));
  result.set("broadcast", Value(broadcast));
  return result;
}

}  // namespace Posix

}  // namespace zuvo::legacy
