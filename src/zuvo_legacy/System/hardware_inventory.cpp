// The hardware-inventory pipeline around the platform's collector: the
// extended (computed) values, the predefined firmware values and
// auditHardware, which turns the inventory map into AuditHardwareOnHost
// objects.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "zuvo_legacy/System/hardware.hpp"
#include "zuvo_legacy/System/hardware_config.hpp"
#include "zuvo_legacy/System/hooks.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/value_operations.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {

namespace {

using system_log::logger;
using value_ops::isEmptyValue;
using hardware_config::className;
using hardware_config::emptyConfig;
using hardware_config::textOf;
using hardware_config::valueEntries;

constexpr std::string_view kNoConfig = "hardwareInventory: no config given";
constexpr std::string_view kScanProperties = "SCANPROPERTIES";
constexpr std::string_view kWindowsCa2023Prefix = "CN=Windows UEFI CA 2023,";

/// Held while a run sets the attribute table and builds its objects, so
/// that concurrent runs never build objects from each other's table.
std::mutex& auditMutex() {
  static std::mutex m;
  return m;
}

/// The device maps of a class (nullptr when the class has none).
const List* devicesOf(const Map& inventory, std::string_view cls) {
  const Value* devices = inventory.find(cls);
  if (!devices || !devices->isList() || devices->asList().empty()) return nullptr;
  return &devices->asList();
}

/// Stores `value` under `attribute` in every device map of `cls`, creating
/// one empty device map first when the class has none.
void storeInEveryDevice(Map& inventory, const std::string& cls, const std::string& attribute, const Value& value) {
  Value& devices = inventory[cls];
  if (!devices.isList()) devices = Value(List{});
  List& list = devices.asList();
  if (list.empty()) list.push_back(Value(Map{}));
  for (Value& device : list) {
    if (!device.isMap()) device = Value(Map{});
    device.asMap().set(attribute, value);
  }
}

/// The steps a Condition's search may take per byte of the value and per
/// byte of the pattern: a search that does not backtrack tries at most
/// every item of the pattern at each position of the value (an alternation
/// of ten words, each position starting one of them, tries all ten), so
/// its cost grows with both lengths; one that backtracks without bound
/// grows faster with the value's length and gives up
/// (bench/regex_within_bench.cpp).
constexpr std::uint64_t kConditionStepsPerByte = 16;

/// The steps per byte of the value that `pattern` may take.
std::uint64_t conditionStepsPerByte(const std::string& pattern) {
  return kConditionStepsPerByte * std::max<std::uint64_t>(pattern.size(), 1);
}

/// Whether the `Condition` lets the entry's expression run.

bool conditionHolds(const Map& inventory, const std::string& cls, const std::string& condition) {
  const std::size_t first = condition.find('=');
  if (first == std::string::npos)
    throw ValueError(fmt::format("Condition '{}' of class '{}' holds no '='", condition, cls));
  const std::size_t second = condition.find('=', first + 1);
  const std::string attribute = condition.substr(0, first);
  const std::string pattern =
      condition.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (attribute.empty() || pattern.empty()) return true;
  logger().info("Condition found, try to check the Condition");
  const Value* found = nullptr;
  if (const List* devices = devicesOf(inventory, cls)) {
    for (const Value& device : *devices) {
      if (!device.isMap()) continue;
      const Value* v = device.asMap().find(attribute);
      if (v && !isEmptyValue(*v)) {
        found = v;
        break;
      }
    }
  }
  if (!found) {
    logger().warning(fmt::format(
        "The Value of your condition '{}' doesn't exists, please check your zuvohwaudit.conf.", condition));
    return false;
  }
  const common::Regex regex(pattern);
  // A pattern that backtracks without bound (back-references, nested
  // repeats) can take time cubic in the value's length: the search is
  // bounded linearly, and one that gives up does not hold, with a warning.
  try {
    return regex.matchesWithin(found->str(), conditionStepsPerByte(pattern));
  } catch (const ValueError& e) {
    logger().warning(fmt::format("Condition '{}' of class '{}' not checked: {}", condition, cls, e.message()));
    return false;
  }
}

/// The source value of a source list: the first non-empty value of the
/// named attribute in the last device map of each named class.
std::optional<Value> sourceValue(const Map& inventory, std::string_view sourceList) {
  for (const auto& [cls, attribute] : value_ops::parseSourceList(sourceList)) {
    const List* devices = devicesOf(inventory, cls);
    if (!devices) continue;
    const Value& last = devices->back();
    const Value v = last.isMap() ? last.asMap().get(attribute, Value("")) : Value("");
    if (!isEmptyValue(v)) return v;
  }
  return std::nullopt;
}

/// The `Python` text with every "#<source list>#" standing as one text term.
std::vector<value_ops::ExpressionPart> splice(const std::string& python, const std::string& placeholder,
                                              const Value& term) {
  std::vector<value_ops::ExpressionPart> parts;
  std::size_t pos = 0;
  for (std::size_t hit = python.find(placeholder); hit != std::string::npos;
       hit = python.find(placeholder, pos)) {
    if (hit > pos) parts.push_back(value_ops::ExpressionPart::text(python.substr(pos, hit - pos)));
    parts.push_back(value_ops::ExpressionPart::term(term, placeholder));
    pos = hit + placeholder.size();
  }
  if (pos < python.size()) parts.push_back(value_ops::ExpressionPart::text(python.substr(pos)));
  return parts;
}

/// The value of one `Python` entry, or nullopt when the entry is skipped.
std::optional<Value> extendedValue(const Map& inventory, const std::string& cls, const Map& valueEntry) {
  const std::string python = textOf(valueEntry, "Python");
  const std::string condition = textOf(valueEntry, "Condition");
  if (python.empty() || condition.empty()) return std::nullopt;
  if (!conditionHolds(inventory, cls, condition)) return std::nullopt;
  const std::size_t last = python.rfind('#');
  if (last == std::string::npos || last == 0) return std::nullopt;
  const std::size_t before = python.rfind('#', last - 1);
  if (before == std::string::npos) return std::nullopt;
  const std::string sourceList = python.substr(before + 1, last - before - 1);
  const std::optional<Value> source = sourceValue(inventory, sourceList);
  if (!source) return Value();
  const std::string placeholder = python.substr(before, last - before + 1);
  return value_ops::evaluateExpression(splice(python, placeholder, Value(source->str())));
}

/// The predefined value of `cls`.`attribute` (no value outside the table).
Value predefinedValue(const std::string& cls, const std::string& attribute) {
  if (cls != "BIOS") return Value();
  if (attribute == "UEFIBootActive") return Value(inUEFIMode());
  if (attribute == "SecureBootActive") return Value(getUEFISecureBootEnabled());
  if (attribute == "SecureBootWindowsCA2023") {
    for (const auto& certificate : getUEFISecureBootCertificates()) {
      const std::string subject = certificate.subjectText();
      logger().debug(fmt::format("Checking UEFI Secure Boot certificate: {}", subject));
      if (subject.starts_with(kWindowsCa2023Prefix)) return Value(true);
    }
    return Value(false);
  }
  return Value();
}

/// Calls `visit(className, valueEntry)` for every value entry of every class
/// entry that has a class name, in order.
template <class Visit>
void forEachValueEntry(const Value& config, Visit&& visit) {
  for (const Value& entry : common::forceList(config)) {
    const std::optional<std::string> cls = className(entry);
    if (!cls) continue;
    logger().debug(fmt::format("Processing class '{}'", *cls));
    for (const Value& item : valueEntries(entry))
      if (item.isMap()) visit(*cls, item.asMap());
  }
}

}  // namespace

Map hardwareExtendedInventory(const Value& config, Map values) {
  if (emptyConfig(config)) {
    logger().error(kNoConfig);
    return Map{};
  }
  forEachValueEntry(config, [&](const std::string& cls, const Map& item) {
    const std::optional<Value> value = extendedValue(values, cls, item);
    if (value) storeInEveryDevice(values, cls, textOf(item, "Zuvo"), *value);
  });
  return values;
}

Map hardwarePredefinedInventory(const Value& config, Map values) {
  logger().info("Collecting hardware inventory predefined values");
  if (emptyConfig(config)) {
    logger().error(kNoConfig);
    return Map{};
  }
  forEachValueEntry(config, [&](const std::string& cls, const Map& item) {
    const Value* predefined = item.find("predefined");
    if (!predefined || isEmptyValue(*predefined)) return;
    const std::string attribute = textOf(item, "Zuvo");
    Value value;
    try {
      value = predefinedValue(cls, attribute);
      if (value.isNone()) logger().warning(fmt::format("Predefined value for '{}.{}' not found.", cls, attribute));
    } catch (const std::exception& e) {
      logger().error(
          fmt::format("Error getting predefined value for '{}.{}': {}", cls, attribute, system_log::errorText(e)));
      value = Value();
    }
    storeInEveryDevice(values, cls, attribute, value);
  });
  return values;
}

List auditHardware(const Value& config, const std::string& hostId, ProgressSubject* progressSubject) {
  HookArgs args(HookId::auditHardware);
  args["config"] = config;
  args["hostId"] = Value(hostId);
  args.progressSubject = progressSubject;
  const Value result = runHooked(std::move(args), [](HookArgs& a, Value&) -> Value {
    const std::string host = common::forceHostId(a["hostId"]);
    const Value& configuration = a["config"];
    const common::ObjectClass& onHost = common::OBJECT_CLASSES.at("AuditHardwareOnHost");
    List objects;
    std::lock_guard lock(auditMutex());
    common::setHardwareConfig(onHost, common::forceList(configuration));
    Map inventory = hardwareInventory(configuration);
    inventory = hardwareExtendedInventory(configuration, std::move(inventory));
    inventory = hardwarePredefinedInventory(configuration, std::move(inventory));
    for (const auto& [cls, devices] : inventory) {
      if (cls == kScanProperties || !devices.isList()) continue;
      for (const Value& device : devices.asList()) {
        Map hash;
        hash.set("hardwareClass", Value(cls));
        if (device.isMap())
          for (const auto& [attribute, value] : device.asMap()) hash.set(attribute, value);
        hash.set("hostId", Value(host));
        objects.push_back(Value(ObjectPtr(common::fromHash(onHost, std::move(hash)))));
      }
    }
    return Value(std::move(objects));
  });
  return common::forceList(result);
}

}  // namespace zuvo::legacy
