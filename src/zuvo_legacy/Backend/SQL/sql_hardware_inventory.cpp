// The hardware inventory of the SQL data store: devices (AuditHardware) and
// the devices found on hosts (AuditHardwareOnHost), over the two tables per
// hardware class of the hardware map (see sql_hardware_tables.cpp).
//
// A device is stored once per class and set of device values (the
// attributes of scope "g") and shared by every host that reports an
// identical one; a host record holds the host, the device's hardware_id,
// state, firstseen, lastseen and the per-host values (scope "i").
//
// Devices and host records are looked up exactly: every value compared
// with "=" (a text never as a wildcard or a comparison), an absent value as
// NULL. Caller filters follow the filter language of _filterToSql. Names in
// an attribute list never narrow a read: device attributes asked of host
// records come from the device row, per-host attributes asked of devices
// are left out. Hardware class patterns are globs: "*" stands for any run of
// characters, every other character for itself, and the pattern must match
// the whole class name.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zuvo_legacy/Backend/SQL/sql_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

// Stores and finds devices and host records by translating attribute maps into rows of two tables
// per hardware class. Writes split a map by attribute scope, look up the device's hardware_id by
// exact values, and address the host record through it. Reads go through forEachHardwareClass,
// which picks the classes, splits the filter and runs a callback per class, all in one session. A
// device must be stored before its host records, because hostRecordKey throws when it finds none.
// The four hooks answer false or nullopt for a type that is not theirs.
const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// The class name is appended to these prefixes unchanged to form a table name, so it has to be
// spelled as in the hardware map.
constexpr std::string_view kDevicePrefix = "HARDWARE_DEVICE_";
constexpr std::string_view kRecordPrefix = "HARDWARE_CONFIG_";

/// The columns of a host record besides the per-host attributes.
bool isRecordColumn(std::string_view key) {
  // hardware_id is not listed here: a map that carries it is checked against the class's
  // attributes like any other key, and refused or skipped when the class has none of that name.
  return key == "hostId" || key == "state" || key == "firstseen" || key == "lastseen";
}
/// The record columns that a lookup leaves out when they have no value
/// (they are never NULL in the table).
bool isStateOrTime(std::string_view key) { return key == "state" || key == "firstseen" || key == "lastseen"; }

// Only the pointer is converted; the resulting value holds the same object, not a copy.
Value objectValue(ObjectHandle object) { return Value(std::static_pointer_cast<ValueObject>(std::move(object))); }

/// Whether the glob `pattern` matches the whole of `name`.
bool globMatches(std::string_view pattern, std::string_view name) {
  // `star` is the place of the last "*" met and `mark` the position in the name up to which that
  // star has swallowed characters. For "A*C" against "ABCC", the star first takes "B", then "BC"
  // once the first "C" turns out not to be the end, and the match succeeds.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    // The star is tested before the literal comparison, so it stays a wildcard even where the name
    // itself holds a "*".
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one character more and the rest of the pattern is tried
      // again from there. Going back to an earlier star is never needed, since the last one can
      // absorb whatever the earlier one would.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over match an empty run, so "AB*" accepts "AB", while "ABC" does not because its
  // "C" is still unmatched.
  return p == pattern.size();
}

// Gives a pointer into the caller's configuration, or nullptr for an attribute the class does not
// have; callers must test it before reading the scope.
const HardwareAttribute* attributeOf(const HardwareAttributes& attributes, std::string_view name) {
  for (const auto& [attribute, config] : attributes)
    if (attribute == name) return &config;
  return nullptr;
}

/// Whether a value is absent: nothing, or the one-element list of nothing.
bool isAbsent(const Value& value) {
  // An empty list and a list of several nothings do not count as absent.
  return value.isNone() || (value.isList() && value.asList().size() == 1 && value.asList()[0].isNone());
}

/// "<column> = ?" (a truth value as 1 or 0) or, for an absent value,
/// "<column> is NULL".
SQLCondition exactly(std::string_view column, const Value& value) {
  // NULL needs its own form because "= NULL" is never true in SQL. Truth values are written into
  // the text and add no parameter, so the parameters must be taken from the condition and not
  // counted from the values.
  const std::string name = quoteName(column);
  if (isAbsent(value)) return SQLCondition(name + " is NULL");
  if (value.isBool()) return SQLCondition(name + (value.asBool() ? " = 1" : " = 0"));
  return SQLCondition::of(name + " = ?", {value});
}

/// "`hardware_id` in (...)" with one placeholder per id.
SQLCondition hardwareIdIn(const List& ids) {
  // `ids` must not be empty, since "in ()" is not valid MySQL; callers check that first. Ids 4 and
  // 7 give "`hardware_id` in (?, ?)" with both bound in that order.
  std::string pattern = "`hardware_id` in (";
  for (std::size_t i = 0; i < ids.size(); ++i) pattern += i ? ", ?" : "?";
  return SQLCondition::of(pattern + ")", std::vector<Value>(ids.begin(), ids.end()));
}

// An empty column list selects "*". The text holds only the placeholders of `where`, so whoever
// runs it must pass where.params() along with it.
std::string selectText(std::string_view table, const List& columns, const SQLCondition& where) {
  std::string names;
  for (const Value& column : columns) names += (names.empty() ? "" : ",") + quoteName(column.asText());
  std::string text = fmt::format("select {} from {}", names.empty() ? "*" : names, quoteName(table));
  if (!where.empty()) text += " where " + where.text();
  return text;
}

bool listed(const List& names, std::string_view name) {
  for (const Value& v : names)
    if (v.asText() == name) return true;
  return false;
}

/// The names of an attribute list without "hardwareClass".
List attributeNames(const List& attributes) {
  // hardwareClass is no table column; the reads add it to each result themselves. A list naming
  // nothing else becomes empty here, which the reads treat as a request for all columns.
  List names;
  for (const Value& name : common::forceUnicodeList(Value(attributes)))
    if (name.asText() != std::string_view("hardwareClass")) names.push_back(name);
  return names;
}

/// The filter of one class split into the host-record part (with
/// `recordColumns`: hostId, state, firstseen, lastseen; and the "i"
/// attributes) and the device part (the "g" attributes); nothing when the
/// class lacks a key of the filter.
std::optional<std::pair<Map, Map>> splitClassFilter(const std::string& hardwareClass,
                                                    const HardwareAttributes& config, const Map& filter,
                                                    bool recordColumns) {
  Map record, device;
  for (const auto& [key, value] : filter) {
    const std::string name = key.str();
    // Without `recordColumns` a key such as hostId is looked up as an attribute, so a device
    // search by hostId skips the classes that do not configure one.
    if (recordColumns && isRecordColumn(name)) {
      record.set(name, value);
      continue;
    }
    const HardwareAttribute* attribute = attributeOf(config, name);
    if (!attribute) {
      logger().debug(fmt::format("Skipping hardwareClass '{}', because of missing info for attribute '{}'",
                                 hardwareClass, name));
      // One unknown key rules out the whole class. Ignoring the key instead would widen the
      // result: with a filter on x and y, a class that has only x would return rows that were
      // never checked for y.
      return std::nullopt;
    }
    if (attribute->scope == "i")
      record.set(name, value);
    else if (attribute->scope == "g")
      device.set(name, value);
  }
  return std::make_pair(std::move(record), std::move(device));
}

}  // namespace

// ---- the hardware map ----

const HardwareAttributes* SQLBackend::hardwareClassConfig(std::string_view hardwareClass) const {
  // The comparison is exact, without globs or case folding, and the pointer refers into
  // _auditHardwareConfig.
  for (const auto& [name, attributes] : _auditHardwareConfig)
    if (name == hardwareClass) return &attributes;
  return nullptr;
}

std::vector<const std::pair<std::string, HardwareAttributes>*> SQLBackend::hardwareClassesOf(
    const Map& filter) const {
  std::vector<const std::pair<std::string, HardwareAttributes>*> classes;
  const Value* given = filter.find("hardwareClass");
  // No class, a class of nothing and an empty list all mean every class of the map.
  if (!given || given->isNone() || (given->isList() && given->asList().empty())) {
    for (const auto& entry : _auditHardwareConfig) classes.push_back(&entry);
    return classes;
  }
  const List patterns = common::forceUnicodeList(*given);
  for (const auto& entry : _auditHardwareConfig) {
    for (const Value& pattern : patterns) {
      if (globMatches(pattern.asText(), entry.first)) {
        classes.push_back(&entry);
        // Stopping at the first matching pattern keeps a class from being listed twice: "A*" and
        // "AB" both match "AB", which is added once. The result follows the order of the hardware
        // map, not that of the patterns.
        break;
      }
    }
  }
  return classes;
}

std::pair<Map, Map> SQLBackend::_extractAuditHardwareHash(const Map& hash) const {
  const Value* cls = hash.find("hardwareClass");
  const std::string hardwareClass = cls ? common::forceUnicode(*cls) : std::string();
  const HardwareAttributes* attributes = hardwareClassConfig(hardwareClass);
  // The class later becomes part of a table name by plain concatenation, so only a configured one
  // may get past this point.
  if (!attributes)
    throw BackendConfigurationError(fmt::format("Hardware class '{}' not found in config", hardwareClass));
  // These two entries are not columns. The device look-up skips them, hardwareInsert erases them
  // before writing, and hostRecordKey pops the class from the host part.
  Map device{{"type", "AuditHardware"}, {"hardwareClass", Value(hardwareClass)}};
  Map host{{"hardwareClass", Value(hardwareClass)}};
  for (const auto& [key, value] : hash) {
    const std::string name = key.str();
    if (name == "type" || name == "hardwareClass") continue;
    // Record columns are recognised before the attributes, so they go to the host part whatever
    // the class configures.
    if (isRecordColumn(name)) {
      host.set(name, value);
      continue;
    }
    // A write is stricter than a read here: an unknown attribute raises an error, whereas
    // splitClassFilter merely passes over the class.
    const HardwareAttribute* attribute = attributeOf(*attributes, name);
    if (!attribute)
      throw BackendConfigurationError(
          fmt::format("Attribute '{}' not found in config of hardware class '{}'", name, hardwareClass));
    (attribute->scope == "g" ? device : host).set(name, value);
  }
  return {std::move(device), std::move(host)};
}

SQLCondition SQLBackend::_uniqueAuditHardwareCondition(const Map& device) const {
  SQLCondition condition;
  // Only attributes present in the map narrow the look-up. One that is present but absent in value
  // must be NULL in the row, so a device with a known value and one without it are different
  // devices.
  for (const auto& [key, value] : device) {
    if (key.str() == "hardwareClass" || key.str() == "type") continue;
    condition = condition && exactly(key.str(), value);
  }
  return condition;
}

List SQLBackend::_getHardwareIds(Session& session, const Map& device) {
  // The class is read from the device map itself, so hardwareClass must still be in it when this
  // is called. The result may hold several ids, because the lock in hardwareInsert cannot keep
  // another process from adding an equal row.
  const std::string hardwareClass = common::forceUnicode(device.get("hardwareClass", Value()));
  logger().debug(fmt::format("Getting hardware ids, filter {}", Value(device).str()));
  const SQLCondition where = _uniqueAuditHardwareCondition(device);
  List ids;
  for (const Value& row :
       db().getRows(session, selectText(std::string(kDevicePrefix) + hardwareClass, List{"hardware_id"}, where),
                    where.params()))
    ids.push_back(row.asList().at(0));
  logger().debug(fmt::format("Found hardware ids: {}", Value(ids).str()));
  return ids;
}

SQLBackend::HostRecordKey SQLBackend::hostRecordKey(Session& session, const Map& hash) {
  // Runs in the caller's session, so that the device look-up and the statement built from the key
  // share it.
  auto [device, host] = _extractAuditHardwareHash(hash);
  HostRecordKey key;
  // Popping the class leaves only real columns in the host part, which is later both compared and
  // inserted as it stands.
  key.table = std::string(kRecordPrefix) + common::forceUnicode(host.pop("hardwareClass"));
  key.hardwareIds = _getHardwareIds(session, device);
  // Without an id there is nothing for the record to refer to, and the condition built from the
  // key would contain an empty "in" list.
  if (key.hardwareIds.empty()) {
    logger().error("Building unique AuditHardwareOnHost constraint impossible!");
    throw BackendReferentialIntegrityError(fmt::format("Hardware device '{}' not found", Value(device).str()));
  }
  key.host = std::move(host);
  return key;
}

SQLCondition SQLBackend::_uniqueAuditHardwareOnHostCondition(const HostRecordKey& key) const {
  SQLCondition condition;
  for (const auto& [name, value] : key.host) {
    // A state or time without a value says nothing about which record is meant, so it is left out.
    // A per-host attribute without a value does count and is compared as NULL.
    if (isStateOrTime(name.str()) && value.isNone()) continue;
    condition = condition && exactly(name.str(), value);
  }
  return condition && hardwareIdIn(key.hardwareIds);
}

Map SQLBackend::_auditHardwareOnHostObjectToDatabaseHash(const HostRecordKey& key) const {
  Map row = key.host;
  // A new record refers to the first id, while the look-up condition accepts all of them. With ids
  // 3 and 9 the row stores 3, yet a record that already refers to 9 is still found.
  row.set("hardware_id", key.hardwareIds.front());
  return row;
}

// ---- reads ----

List SQLBackend::forEachHardwareClass(const List& attributes, const Map& filter, bool recordColumns,
                                      const HardwareClassRead& read) {
  const auto classes = hardwareClassesOf(filter);
  Map rest = filter;
  // Neither key is an attribute, so leaving them in would make splitClassFilter rule out classes
  // that do match.
  rest.erase("hardwareClass");
  rest.erase("type");
  const List names = attributeNames(attributes);
  return db().session([&](Session& session) {
    List result;
    for (const auto* entry : classes) {
      auto parts = splitClassFilter(entry->first, entry->second, rest, recordColumns);
      if (!parts) continue;
      // The bundle handed over is a temporary that ends with this call, so `read` may use it but
      // must not keep it; results are appended to the shared list in class order.
      read(session, {entry->first, entry->second, rest, parts->first, parts->second, names}, result);
    }
    return result;
  });
}

List SQLBackend::_auditHardware_search(bool returnHardwareIds, const List& attributes, const Map& filter) {
  auto read = [&](Session& session, const HardwareClassFilter& c, List& result) {
    // The filter has keys, but none of them is a device attribute. Going on would run the query
    // without a condition and return every device of the class.
    if (c.device.empty() && !c.filter.empty()) return;
    List columns;
    if (!c.names.empty()) {
      for (const Value& name : c.names) {
        const HardwareAttribute* attribute = attributeOf(c.config, name.asText());
        if (attribute && attribute->scope == "g") columns.push_back(name);
      }
      // The id is added when no requested name is a device attribute, because an empty column list
      // would select everything. It is erased again from the maps below.
      if (returnHardwareIds || columns.empty()) columns.emplace_back("hardware_id");
    }
    logger().debug(fmt::format("Getting auditHardwares, hardwareClass '{}', filter: {}", c.hardwareClass,
                               Value(c.device).str()));
    const SQLCondition where = _filterToSql(c.device);
    for (Value& value : db().getSet(session, selectText(std::string(kDevicePrefix) + c.hardwareClass, columns, where),
                                    where.params())) {
      Map& row = value.asMap();
      if (returnHardwareIds) {
        result.push_back(row.get("hardware_id", Value()));
        continue;
      }
      row.erase("hardware_id");
      row.set("hardwareClass", Value(c.hardwareClass));
      // Device attributes that were not selected are filled in as nothing, so the maps of a class
      // share the same device keys. Asking for x alone in a class with x and y gives x with its
      // value and y with nothing.
      for (const auto& [name, attribute] : c.config)
        if (attribute.scope != "i" && !row.contains(name)) row.set(name, Value());
      result.push_back(std::move(value));
    }
  };
  return forEachHardwareClass(attributes, filter, /*recordColumns=*/false, read);
}

List SQLBackend::auditHardwareOnHostHashes(const List& attributes, const Map& filter) {
  auto read = [&](Session& session, const HardwareClassFilter& c, List& result) {
    const std::string deviceTable = std::string(kDevicePrefix) + c.hardwareClass;
    SQLCondition where = _filterToSql(c.record);
    if (!c.device.empty()) {
      // One text matches exactly; a list follows the filter language.
      SQLCondition device;
      for (const auto& [key, value] : c.device)
        device = device && (value.isList() ? _filterToSql(Map{{key.str(), value}}) : exactly(key.str(), value));
      const std::string ids = selectText(deviceTable, List{"hardware_id"}, device);
      // When no device fits, no host record can either, so the record table is not read at all.
      if (db().getRow(session, ids + " limit 1", device.params()).empty()) return;
      where = where && SQLCondition("`hardware_id` in (" + ids + ")", device.params());
    }
    List columns;
    if (!c.names.empty()) {
      for (const Value& name : c.names) {
        const HardwareAttribute* attribute = attributeOf(c.config, name.asText());
        // Names of device attributes are dropped from the column list without notice; their values
        // arrive with the device row further down.
        if (isRecordColumn(name.asText()) || (attribute && attribute->scope == "i")) columns.push_back(name);
      }
      // hardware_id is needed to find the device row of each record, and hostId to tell which host
      // a result belongs to, even if the caller asked for neither.
      for (const char* needed : {"hostId", "hardware_id"})
        if (!listed(columns, needed)) columns.emplace_back(needed);
    }
    logger().debug(fmt::format("Getting auditHardwareOnHosts, hardwareClass '{}', hardwareIds: {}, filter: {}",
                               c.hardwareClass, Value(c.device).str(), Value(c.record).str()));
    // Many hosts share a device, so its row is fetched once per call: 500 records of one device
    // cost a single device query. An entry left empty remembers that the row was not found, which
    // saves asking again.
    std::map<std::string, std::optional<Map>> devices;  // by hardware_id
    for (Value& value : db().getSet(session, selectText(std::string(kRecordPrefix) + c.hardwareClass, columns, where),
                                    where.params())) {
      Map& record = value.asMap();
      const Value hardwareId = record.get("hardware_id", Value());
      auto [it, added] = devices.try_emplace(hardwareId.str());
      if (added) {
        const SQLCondition byId = SQLCondition::of("`hardware_id` = ?", {hardwareId});
        List rows = db().getSet(session, selectText(deviceTable, {}, byId), byId.params());
        if (!rows.empty()) it->second = std::move(rows.front().asMap());
      }
      // A record whose device row is gone is logged and left out, and the read carries on with the
      // others.
      if (!it->second) {
        logger().error(fmt::format("Hardware device of class '{}' with hardware_id '{}' not found", c.hardwareClass,
                                   hardwareId.str()));
        continue;
      }
      // The cached device is copied because later records may need it again. Record cells are laid
      // over it, so on an equal name the record's value wins.
      Map hash = *it->second;
      for (auto& [key, cell] : record) hash.set(key.str(), std::move(cell));
      hash.set("hardwareClass", Value(c.hardwareClass));
      // The generated ids serve only to join the two tables and are not part of the result.
      hash.erase("hardware_id");
      hash.erase("config_id");
      // Here attributes of both scopes are filled in, since the map describes the device and the
      // host record together.
      for (const auto& [name, attribute] : c.config)
        if (!hash.contains(name)) hash.set(name, Value());
      result.emplace_back(std::move(hash));
    }
  };
  return forEachHardwareClass(attributes, filter, /*recordColumns=*/true, read);
}

// ---- the store hooks ----

bool SQLBackend::hardwareInsert(const DataType& type, const ObjectHandle& object) {
  if (type.prefix == "auditHardware") {
    logger().info(fmt::format("Inserting auditHardware: {}", object->textForm()));
    // The host part is not used for a device; only scope "g" values are stored.
    auto [device, host] = _extractAuditHardwareHash(object->toHash());
    const std::string table = std::string(kDevicePrefix) + common::forceUnicode(device.get("hardwareClass", Value()));
    // One process never makes twin device rows: the look-up and the insert
    // of equal devices are serialised.
    std::lock_guard lock(sqlUpsertLock(table, Value(device).str()));
    db().session([&](Session& session) {
      // All values of a device belong to its identity, so an equal row already holds everything
      // and nothing is written.
      if (!_getHardwareIds(session, device).empty()) return;
      // These are erased only now because _getHardwareIds needs the class from the same map, while
      // the insert must see nothing but columns.
      device.erase("hardwareClass");
      device.erase("type");
      db().insert(session, table, device);
    });
    return true;
  }
  if (type.prefix == "auditHardwareOnHost") {
    db().session([&](Session& session) {
      const HostRecordKey key = hostRecordKey(session, object->toHash());
      const SQLCondition where = _uniqueAuditHardwareOnHostCondition(key);
      // A record that already exists is left as it is. State and times take part in the comparison
      // when they are given, so a record with another lastseen is inserted as a row of its own.
      if (!db().getRow(session, selectText(key.table, List{"config_id"}, where) + " limit 1", where.params()).empty())
        return;
      db().insert(session, key.table, _auditHardwareOnHostObjectToDatabaseHash(key));
    });
    return true;
  }
  return false;
}

bool SQLBackend::hardwareUpdate(const DataType& type, const ObjectHandle& object) {
  if (type.prefix == "auditHardware") {
    logger().info(fmt::format("Updating auditHardware: {}", object->textForm()));
    auto [device, host] = _extractAuditHardwareHash(object->toHash());
    // There is nothing to change on a device, because a different value would make it a different
    // device. The update therefore only checks that it is stored.
    const bool stored = db().session([&](Session& session) { return !_getHardwareIds(session, device).empty(); });
    if (!stored) throw BackendMissingDataError(fmt::format("AuditHardware '{}' not found", object->identText()));
    return true;
  }
  if (type.prefix == "auditHardwareOnHost") {
    logger().info(fmt::format("Updating auditHardwareOnHost: {}", object->textForm()));
    Map hash = object->toHash();
    Map values;
    for (const char* name : {"state", "lastseen", "firstseen"}) {
      // The new values are taken out of the map before the key is built. Left in, they would be
      // part of the search: a record stored with lastseen 10:00 would not be found by an update
      // that sets 11:00.
      Value value = hash.pop(name);
      if (!value.isNone()) values.set(name, std::move(value));
    }
    // With nothing to write the device is not looked up either, so this succeeds even if it is not
    // stored.
    if (values.empty()) return true;
    db().session([&](Session& session) {
      const HostRecordKey key = hostRecordKey(session, hash);
      db().update(session, key.table, _uniqueAuditHardwareOnHostCondition(key), values);
    });
    return true;
  }
  return false;
}

std::optional<List> SQLBackend::hardwareRead(const DataType& type, const List& attributes, const Map& filter) {
  const bool devices = type.prefix == "auditHardware";
  // nullopt means the type is not handled here, as opposed to an empty list, which means that
  // nothing matched.
  if (!devices && type.prefix != "auditHardwareOnHost") return std::nullopt;
  logger().info(fmt::format("Getting {}s, filter: {}", type.prefix, Value(filter).str()));
  List objects;
  for (Value& hash :
       devices ? _auditHardware_search(false, attributes, filter) : auditHardwareOnHostHashes(attributes, filter))
    objects.push_back(objectValue(common::fromHash(*type.cls, std::move(hash.asMap()))));
  return objects;
}

bool SQLBackend::hardwareDelete(const DataType& type, const List& objects) {
  if (type.prefix == "auditHardware") {
    db().session([&](Session& session) {
      for (const Value& value : objects) {
        const BaseObject& object = *common::asBaseObject(value);
        logger().info(fmt::format("Deleting auditHardware: {}", object.textForm()));
        auto [device, host] = _extractAuditHardwareHash(object.toHash());
        const std::string hardwareClass = common::forceUnicode(device.get("hardwareClass", Value()));
        const List ids = _getHardwareIds(session, device);
        // A device that is not stored is passed over, so deleting it twice is no error.
        if (ids.empty()) continue;
        // The ids are collected first and the host records removed before the device rows, so that
        // no record is left referring to a device that is gone.
        db().delete_(session, std::string(kRecordPrefix) + hardwareClass, hardwareIdIn(ids));
        db().delete_(session, std::string(kDevicePrefix) + hardwareClass, hardwareIdIn(ids));
      }
    });
    return true;
  }
  if (type.prefix == "auditHardwareOnHost") {
    db().session([&](Session& session) {
      for (const Value& value : objects) {
        const BaseObject& object = *common::asBaseObject(value);
        logger().info(fmt::format("Deleting auditHardwareOnHost: {}", object.textForm()));
        // Unlike the deletion of a device, this throws when the device is not stored, which also
        // ends the loop for the objects after it.
        const HostRecordKey key = hostRecordKey(session, object.toHash());
        db().delete_(session, key.table, _uniqueAuditHardwareOnHostCondition(key));
      }
    });
    return true;
  }
  return false;
}

}  // namespace zuvo::legacy::backend
