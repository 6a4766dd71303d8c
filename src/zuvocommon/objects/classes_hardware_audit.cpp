// The hardware-inventory classes AuditHardware and AuditHardwareOnHost: their
// attributes, ident and constructor come from the loaded hardware-audit
// configuration instead of a fixed table.
#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/class_support.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::common {
namespace {

constexpr std::string_view kAuditHardware = "AuditHardware";
constexpr std::string_view kAuditHardwareOnHost = "AuditHardwareOnHost";

// The mutex guards the two pointers only. A table is const once it is published here and is
// replaced as a whole, never edited. Both pointers start with an empty table, so readers need no
// null check.
struct Tables {
  std::mutex mutex;
  std::shared_ptr<const HardwareAttributeTable> device = std::make_shared<HardwareAttributeTable>();
  std::shared_ptr<const HardwareAttributeTable> perHost = std::make_shared<HardwareAttributeTable>();
};

Tables& tables() {
  // A local static is built on first use, so the tables do not depend on the initialization order
  // of other globals.
  static Tables t;
  return t;
}

bool isPerHost(const ObjectClass& cls) {
  // The match is by exact name, and any other class gets a TypeError. The functions below call
  // this first, before they touch a table or an object.
  if (cls.name() == kAuditHardwareOnHost) return true;
  if (cls.name() == kAuditHardware) return false;
  throw TypeError(fmt::format("{} has no hardware configuration", cls.name()));
}

std::string strip(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  // Empty or all-blank text has no first character to keep and has to leave here, before the
  // length is computed. For " ab " b is 1 and e is 2, which gives a length of 2.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string asciiLower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of UTF-8 text can be.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

/// The length limit of a "varchar(<n>)" type, or -1 when none can be read.
long varcharLength(const std::string& type) {
  // "varchar(50)" and "varchar( 50 )" both give 50, as spaces are dropped. "varchar", "varchar()"
  // and a number too big for long give -1, which the caller takes as no limit.
  auto open = type.find('(');
  if (open == std::string::npos) return -1;
  auto close = type.find(')', open + 1);
  if (close == std::string::npos) return -1;
  std::string digits;
  for (char c : type.substr(open + 1, close - open - 1))
    if (c != ' ') digits += c;
  if (digits.empty()) return -1;
  try {
    std::size_t used = 0;
    long n = std::stol(digits, &used);
    // stol stops at the first character it cannot use, so "50x" would pass as 50 without this
    // check.
    return used == digits.size() ? n : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

/// Cuts UTF-8 text to `count` code points; returns whether it was longer.
bool truncateCodePoints(std::string& text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted. The cut therefore
    // falls on the start of the next one: "héllo" with count 2 is cut at byte 3 and leaves "hé"
    // whole. Text of exactly count code points is untouched.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == count) {
      text.resize(i);
      return true;
    }
    ++seen;
  }
  return false;
}

Value convertByType(const std::string& attr, const std::string& type, const Value& value,
                    const std::string& className) {
  const auto& log = logging::get_logger("zuvocommon.general");
  // None is passed on before the type is looked at, so an unknown type raises an error only once a
  // real value arrives.
  if (value.isNone()) return value;
  if (type.starts_with("varchar")) {
    std::string text = strip(forceString(value));
    long limit = varcharLength(type);
    if (limit >= 0 && truncateCodePoints(text, static_cast<std::size_t>(limit))) {
      log.warning(fmt::format("Truncating value of attribute {} of hardware class {} to length {}", attr, className,
                              limit));
      // The cut can leave a space at the end: "ab cd" with limit 3 becomes "ab " and then "ab".
      text = strip(text);
    }
    return Value(std::move(text));
  }
  // Any type name that contains "int" counts as whole-numbered, "bigint" and "tinyint" included.
  if (type.find("int") != std::string::npos) {
    try {
      return Value(forceInt(value));
    } catch (const ValueError& e) {
      // A value that cannot be read as a number becomes None, with a trace message only, so one
      // odd reading does not reject the whole record. The double branch does the same.
      log.trace(e.message());
      return Value();
    }
  }
  if (type == "double") {
    try {
      return Value(forceFloat(value));
    } catch (const ValueError& e) {
      log.trace(e.message());
      return Value();
    }
  }
  throw BackendConfigurationError(
      fmt::format("Attribute '{}' of hardware class '{}' has unknown type '{}'", attr, className, type));
}

const HardwareAttributeTypes* findClass(const HardwareAttributeTable& table, const std::string& className) {
  // The returned pointer leads into the table, so the caller has to hold its shared_ptr for as
  // long as the pointer is used.
  auto it = table.find(className);
  return it == table.end() ? nullptr : &it->second;
}

const std::string* findType(const HardwareAttributeTypes& types, std::string_view attr) {
  for (const auto& [name, type] : types)
    if (name == attr) return &type;
  return nullptr;
}

void constructHardware(BaseObject& object, Map&& arguments) {
  // Construction runs in a fixed order: check the mandatory arguments, take out the fixed fields,
  // match the rest with the configured names, convert and store them, then apply the given
  // per-host fields and normalize the vendor and device ids.
  const ObjectClass& cls = object.objectClass();
  const bool perHost = isPerHost(cls);
  for (const auto& name : cls.mandatoryConstructorArgs)
    if (!arguments.contains(name))
      throw TypeError(fmt::format("{}.__init__() missing required argument: '{}'", cls.name(), name));

  // The fixed fields are popped so that the loops over arguments further down see hardware
  // attributes only.
  Value hardwareClass = arguments.pop("hardwareClass");
  Map given;  // firstseen, lastseen, state of a per-host record
  if (perHost) {
    Value hostId = arguments.pop("hostId");
    // These three are set to None now and assigned at the end only if a value was given, through
    // set and not store.
    for (const char* attr : {"firstseen", "lastseen", "state"}) {
      given.append(attr, arguments.pop(attr));
      object.store(attr, Value());
    }
    object.set("hostId", hostId);
  }
  object.set("hardwareClass", hardwareClass);

  const std::string className = hardwareClass.str();
  // Holding the shared_ptr keeps types valid even if setHardwareConfig swaps in a new table
  // meanwhile.
  auto table = hardware_attributes(cls);
  const HardwareAttributeTypes* types = findClass(*table, className);
  if (types) {
    // Each configured attribute gets an entry, None if it was not passed. A lower-case spelling is
    // accepted too: with "vendorId" configured, an argument "vendorid" is moved to that name.
    for (const auto& [name, type] : *types) {
      if (arguments.contains(name)) continue;
      std::string lower = asciiLower(name);
      if (lower != name && arguments.contains(lower)) arguments.append(name, arguments.pop(lower));
      else arguments.append(name, Value());
    }
  }
  if (types && !types->empty()) {
    for (auto& [key, value] : arguments) {
      const std::string* type = findType(*types, key);
      // With a configuration for this class, arguments it does not name, or names with an empty
      // type, are not stored.
      if (!type || type->empty()) continue;
      object.store(key, convertByType(key, *type, value, className));
    }
  } else {
    // Without configured attributes there is nothing to check against, so all arguments are stored
    // as they come, with only the texts stripped.
    for (auto& [key, value] : arguments) object.store(key, value.isText() ? Value(strip(value.asText())) : value);
  }
  for (const auto& [attr, value] : given)
    if (!value.isNone()) object.set(attr, value);
  // This has to follow the storing above, as it reads the ids back from the object. Empty ones are
  // skipped, so they never reach the coercion.
  for (const char* attr : {"vendorId", "subsystemVendorId"})
    if (object.get(attr).truthy()) object.store(attr, Value(forceHardwareVendorId(object.get(attr))));
  for (const char* attr : {"deviceId", "subsystemDeviceId"})
    if (object.get(attr).truthy()) object.store(attr, Value(forceHardwareDeviceId(object.get(attr))));
}

ObjectHandle hardwareFromHash(const ObjectClass& cls, Map& hash) {
  // The type entry only picks the class. Left in, it would reach constructHardware as an argument
  // and be stored as an attribute when the class has no configuration.
  hash.erase("type");
  return BaseObject::create(cls, hash);
}

std::vector<std::string> hardwareIdentAttributes(const BaseObject& object) {
  const bool perHost = isPerHost(object.objectClass());
  std::vector<std::string> ident;
  if (perHost) ident.push_back("hostId");
  ident.push_back("hardwareClass");
  // The table is read at the time of the call, so the ident follows the configuration now loaded.
  // A hardware class it does not know is identified by the fixed attributes alone.
  auto table = hardware_attributes(object.objectClass());
  if (const auto* types = findClass(*table, object.get("hardwareClass").str())) {
    std::vector<std::string> names;
    for (const auto& entry : *types) names.push_back(entry.first);
    // Sorting makes the ident independent of the order in the configuration: "vendorId", "name"
    // gives "name", "vendorId".
    std::sort(names.begin(), names.end());
    ident.insert(ident.end(), names.begin(), names.end());
  }
  return ident;
}

std::string auditHardwareTextForm(const BaseObject& object) {
  objects_detail::TextForm form(object);
  form.bareIf("hardwareClass", object.get("hardwareClass").truthy());
  // The name is shown as soon as the attribute exists, even when empty, while the others need a
  // true value.
  form.quotedIf("name", object.has("name"));
  for (const char* attr : {"vendorId", "subsystemVendorId", "deviceId", "subsystemDeviceId"})
    form.quotedIf(attr, object.get(attr).truthy());
  return form.str();
}

std::string auditHardwareOnHostTextForm(const BaseObject& object) {
  return objects_detail::TextForm(object)
      .quoted("hostId")
      .bareIf("hardwareClass", object.get("hardwareClass").truthy())
      .quotedIf("name", object.has("name"))
      .str();
}

}  // namespace

void setHardwareConfig(const ObjectClass& cls, const List& config) {
  const bool perHost = isPerHost(cls);
  // The new table is built completely before the lock is taken, so an exception while reading the
  // entries leaves the current one in place. If a class occurs twice, the later entry wins.
  auto table = std::make_shared<HardwareAttributeTable>();
  for (const auto& entry : config) {
    const Map& e = entry.asMap();
    std::string className = e.at("Class").asMap().at("Zuvo").str();
    HardwareAttributeTypes types;
    for (const auto& v : e.at("Values").asList()) {
      const Map& attr = v.asMap();
      std::string name = attr.at("Zuvo").str();
      std::string type = attr.at("Type").str();
      std::string scope = attr.at("Scope").str();
      // AuditHardware takes only the attributes of scope "g"; the per-host class takes those of
      // every scope.
      if (!perHost && scope != "g") continue;
      types.emplace_back(std::move(name), std::move(type));
    }
    (*table)[className] = std::move(types);
  }
  Tables& t = tables();
  // The lock covers just the pointer swap. Whoever obtained the old table earlier can go on using
  // it.
  std::lock_guard lock(t.mutex);
  (perHost ? t.perHost : t.device) = std::move(table);
}

std::shared_ptr<const HardwareAttributeTable> hardware_attributes(const ObjectClass& cls) {
  const bool perHost = isPerHost(cls);
  Tables& t = tables();
  std::lock_guard lock(t.mutex);
  // The caller gets its own shared_ptr, copied under the lock, and can read that table without
  // locking.
  return perHost ? t.perHost : t.device;
}

void resetHardwareConfigForTests() {
  Tables& t = tables();
  // Both tables are replaced under one lock, by empty tables and not null, as readers dereference
  // them unchecked.
  std::lock_guard lock(t.mutex);
  t.device = std::make_shared<HardwareAttributeTable>();
  t.perHost = std::make_shared<HardwareAttributeTable>();
}

ObjectHandle BaseObject::toAuditHardware() const {
  if (getType() != kAuditHardwareOnHost)
    throw TypeError(fmt::format("'{}' object has no attribute 'toAuditHardware'", getType()));
  const ObjectClass& device = OBJECT_CLASSES.at(kAuditHardware);
  Map hash;
  hash.append("type", Value(std::string(kAuditHardware)));
  hash.append("hardwareClass", get("hardwareClass"));
  // The names come from the table of AuditHardware, not from that of this object, so attributes
  // configured only per host are left behind. An unknown hardware class yields just the type and
  // hardwareClass.
  auto table = hardware_attributes(device);
  if (const auto* types = findClass(*table, get("hardwareClass").str()))
    for (const auto& [name, type] : *types)
      if (has(name)) hash.set(name, get(name));
  return fromHash(device, std::move(hash));
}

namespace objects_detail {

void addHardwareAuditClasses(std::vector<ClassSpec>& out) {
  // Both classes share the hooks for construction, reading from a hash and ident; these tell the
  // two apart through isPerHost. Only the text form is set per class.
  ClassHooks hooks;
  hooks.construct = constructHardware;
  hooks.fromHash = hardwareFromHash;
  hooks.identAttributes = hardwareIdentAttributes;

  ClassSpec device;
  device.name = std::string(kAuditHardware);
  device.base = "Entity";
  device.backendMethodPrefix = "auditHardware";
  device.foreignIdAttributes = std::vector<std::string>{};
  // Only the fixed argument is listed; constructHardware accepts the configured attributes in
  // addition to it.
  device.parameters = {mandatory("hardwareClass")};
  device.keyOrder = std::vector<std::string>{"hardwareClass"};
  device.attributes = {{"hardwareClass", ZUVO_COERCE(forceString)}};
  device.hooks = hooks;
  device.hooks.textForm = auditHardwareTextForm;
  out.push_back(std::move(device));

  ClassSpec onHost;
  onHost.name = std::string(kAuditHardwareOnHost);
  onHost.base = "Relationship";
  onHost.backendMethodPrefix = "auditHardwareOnHost";
  onHost.foreignIdAttributes = std::vector<std::string>{};
  onHost.parameters = {mandatory("hardwareClass"), mandatory("hostId"), optional("firstseen"), optional("lastseen"),
                       optional("state")};
  onHost.keyOrder = std::vector<std::string>{"firstseen", "lastseen", "state", "hostId", "hardwareClass"};
  onHost.attributes = {{"hardwareClass", ZUVO_COERCE(forceString)},
                       {"hostId", ZUVO_COERCE(forceHostId)},
                       {"firstseen", ZUVO_COERCE(forceZuvoTimestamp)},
                       {"lastseen", ZUVO_COERCE(forceZuvoTimestamp)},
                       {"state", ZUVO_COERCE(forceAuditState)}};
  // The timestamps are given as a function and not as a value, because a value would be computed
  // once, when the table is built, and shared by all records.
  onHost.defaultsAfterBase = {fillGenerated("firstseen", currentUtcTimestamp),
                              fillGenerated("lastseen", currentUtcTimestamp), fillBySetter("state", 1)};
  onHost.hooks = hooks;
  onHost.hooks.textForm = auditHardwareOnHostTextForm;
  out.push_back(std::move(onHost));
}

}  // namespace objects_detail
}  // namespace zuvo::common
