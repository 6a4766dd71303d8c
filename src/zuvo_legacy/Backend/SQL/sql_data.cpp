// The data operations of the SQL data store: upsert on insert, partial
// update, filtered read and delete after the base cascade, for the types of
// hosts, configurations, products, groups and licence management. One table (sqlTypes) says how
// each type differs from the common pattern.
//
// Upserts of one object are serialised within the process: a lock keyed by
// table and ident is held from the look-up until the commit, so that the
// tables with generated ids (CONFIG_STATE, PRODUCT_PROPERTY_STATE,
// OBJECT_TO_GROUP) get no twin rows from concurrent threads.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "zuvo_legacy/Backend/SQL/sql_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/types/shared_text.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Names the multi-valued attributes that live in a table of their own, one row per value, instead
// of a column of the type's main table. sideAttributes(), sideCondition() and sideTable() each
// switch over it, so a new enumerator needs a case in all three; one they don't handle falls
// through to an empty answer.
enum class Side { none, configValues, propertyValues, windowsSoftwareIds, poolProductIds };

/// How one object type is stored.
struct SQLType {
  // Matched exactly against DataType::prefix by sqlType(); a prefix without an entry sends the
  // operation on to the software and hardware types.
  std::string_view prefix;
  // Written unquoted here and passed through quoteName() where a statement is assembled, which
  // GROUP needs because it is a reserved word in SQL.
  std::string_view table;
  /// Read log name ("Getting <name>, filter: %s"); empty: no read line.
  std::string_view readName;
  /// Delete log name ("Deleting <name> %s").
  std::string_view deleteName;
  /// The look-up columns of an insert when they differ from the unique condition.
  std::vector<std::string_view> insertKeys;
  // Any value but none makes inserts and updates run rewriteSide(), and makes reads go through
  // readRows() instead of the row-by-row path.
  Side side = Side::none;
  /// `values` stored as JSON text.
  bool jsonValues = false;
  /// Attributes never written.
  std::vector<std::string_view> dropped;
  /// Attributes a filter may not name (they live in no column of the table).
  std::vector<std::string_view> unfilterable;
};

// Entries are filled by position, so a field added in the middle of SQLType shifts the values of
// every entry. The vector is built once and never changed, which lets sqlType() hand out pointers
// that stay valid for the whole run.
const std::vector<SQLType>& sqlTypes() {
  static const std::vector<SQLType> types{
      {"host", "HOST", "hosts", "host", {}, Side::none, false, {"systemUUID"}, {}},
      {"config", "CONFIG", "configs", "config", {}, Side::configValues, false, {}, {}},
      {"configState", "CONFIG_STATE", "configStates", "configState", {}, Side::none, true, {}, {}},
      {"product", "PRODUCT", "products", "product", {}, Side::windowsSoftwareIds, false, {"productClassIds"},
       {"windowsSoftwareIds", "productClassIds"}},
      {"productProperty", "PRODUCT_PROPERTY", "product properties", "product property", {}, Side::propertyValues,
       false, {}, {"possibleValues", "defaultValues"}},
      {"productDependency", "PRODUCT_DEPENDENCY", "product dependencies", "product dependency", {}, Side::none,
       false, {}, {}},
      {"productOnDepot", "PRODUCT_ON_DEPOT", "", "productOnDepot", {"productId", "depotId"}, Side::none, false, {},
       {}},
      {"productOnClient", "PRODUCT_ON_CLIENT", "productOnClients", "productOnClient", {"productId", "clientId"},
       Side::none, false, {}, {}},
      {"productPropertyState", "PRODUCT_PROPERTY_STATE", "productPropertyStates", "productPropertyState", {},
       Side::none, true, {}, {}},
      {"group", "GROUP", "groups", "group", {}, Side::none, false, {}, {}},
      {"objectToGroup", "OBJECT_TO_GROUP", "objectToGroups", "objectToGroup", {}, Side::none, false, {}, {}},
      {"licenseContract", "LICENSE_CONTRACT", "licenseContracts", "licenseContract", {}, Side::none, false, {}, {}},
      {"softwareLicense", "SOFTWARE_LICENSE", "softwareLicenses", "softwareLicense", {}, Side::none, false, {}, {}},
      {"licensePool", "LICENSE_POOL", "licensePools", "licensePool", {}, Side::poolProductIds, false, {}, {}},
      {"softwareLicenseToLicensePool", "SOFTWARE_LICENSE_TO_LICENSE_POOL", "softwareLicenseToLicensePool",
       "softwareLicenseToLicensePool", {}, Side::none, false, {}, {}},
      {"licenseOnClient", "LICENSE_ON_CLIENT", "licenseOnClient", "licenseOnClient", {}, Side::none, false, {}, {}},
  };
  return types;
}

// A null answer is an ordinary case: each store operation then offers the type to its inventory
// counterpart, and to ConfigDataBackend if that declines too.
const SQLType* sqlType(std::string_view prefix) {
  for (const SQLType& t : sqlTypes())
    if (t.prefix == prefix) return &t;
  return nullptr;
}

/// The multi-valued attributes of a side table.
std::vector<std::string_view> sideAttributes(Side side) {
  switch (side) {
    case Side::configValues:
    case Side::propertyValues:
      return {"possibleValues", "defaultValues"};
    case Side::windowsSoftwareIds:
      return {"windowsSoftwareIds"};
    case Side::poolProductIds:
      return {"productIds"};
    case Side::none:
      break;
  }
  return {};
}

// Compares whole values, whereas containsName() looks only at text elements and skips the others.
bool contains(const List& list, const Value& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool containsName(const List& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const Value& v) { return v.isText() && v.asText() == name; });
}

/// The list under `key` (absent counts as empty).
List listOf(const Map& row, std::string_view key) {
  const Value* v = row.find(key);
  return v && !v->isNone() ? common::forceList(*v) : List{};
}

// Joins one bound equality per column. The row must hold every named column: an absent one is
// bound as an empty value, and in SQL an "=" comparison with NULL is never true.
SQLCondition columnsEqual(const Map& row, const std::vector<std::string_view>& columns) {
  SQLCondition condition;
  for (std::string_view column : columns) {
    const Value* v = row.find(column);
    condition = condition && SQLCondition::of(quoteName(column) + " = ?", {v ? *v : Value()});
  }
  return condition;
}

/// The side rows' condition of an object's row.
SQLCondition sideCondition(Side side, const Map& row) {
  switch (side) {
    case Side::configValues:
      return columnsEqual(row, {"configId"});
    case Side::propertyValues:
      // A property is identified by all four columns, so the same propertyId in another product or
      // package version keeps its own values.
      return columnsEqual(row, {"productId", "productVersion", "packageVersion", "propertyId"});
    case Side::windowsSoftwareIds:
      // The product id alone is the key here, so product rows that share a productId also share
      // these side rows.
      return columnsEqual(row, {"productId"});
    case Side::poolProductIds:
      return columnsEqual(row, {"licensePoolId"});
    case Side::none:
      break;
  }
  return {};
}

std::string_view sideTable(Side side) {
  switch (side) {
    case Side::configValues:
      return "CONFIG_VALUE";
    case Side::propertyValues:
      return "PRODUCT_PROPERTY_VALUE";
    case Side::windowsSoftwareIds:
      return "WINDOWS_SOFTWARE_ID_TO_PRODUCT";
    case Side::poolProductIds:
      return "PRODUCT_ID_TO_LICENSE_POOL";
    case Side::none:
      break;
  }
  return {};
}

/// Deletes the object's side rows and writes one per value, in list order.
void rewriteSide(SQL& db, Session& session, Side side, const Map& row, const Map& sideValues) {
  // The delete comes before the inserts, so values dropped from the object disappear and kept ones
  // don't collide with their old rows. A list missing from `sideValues` counts as empty, which
  // leaves just the delete. Callers run this in the session that writes the main row.
  if (side == Side::none) return;
  const std::string_view table = sideTable(side);
  db.delete_(session, table, sideCondition(side, row));
  if (side == Side::windowsSoftwareIds) {
    for (const Value& id : listOf(sideValues, "windowsSoftwareIds"))
      db.insert(session, table, Map{{"windowsSoftwareId", id}, {"productId", row.get("productId", Value())}});
    return;
  }
  if (side == Side::poolProductIds) {
    for (const Value& id : listOf(sideValues, "productIds"))
      db.insert(session, table, Map{{"licensePoolId", row.get("licensePoolId", Value())}, {"productId", id}});
    return;
  }
  // One row stands for both lists: possibleValues [a, b, c] with defaultValues [b] gives a/false,
  // b/true, c/false. A default that is not among the possible values gets no row.
  const List defaults = listOf(sideValues, "defaultValues");
  Map base;
  if (side == Side::configValues) {
    base.set("configId", row.get("configId", Value()));
  } else {
    for (const char* key : {"productId", "productVersion", "packageVersion", "propertyId"})
      base.set(key, row.get(key, Value()));
  }
  for (const Value& value : listOf(sideValues, "possibleValues")) {
    Map side_row = base;
    side_row.set("value", value);
    side_row.set("isDefault", Value(contains(defaults, value)));
    db.insert(session, table, side_row);
  }
}

/// Takes the multi-valued and never-stored attributes out of the row and
/// writes `values` as JSON text. Returns the multi-valued attributes.
Map prepareRow(const SQLType& t, Map& row) {
  // Has to run before the row reaches insert or update, because the names it removes are no
  // columns of the main table. The removed lists are handed back for rewriteSide(), while dropped
  // attributes such as systemUUID are discarded.
  Map sideValues;
  for (std::string_view name : sideAttributes(t.side)) {
    if (row.contains(name)) {
      Value v = row.pop(name);
      sideValues.set(name, std::move(v));
    }
  }
  for (std::string_view name : t.dropped) row.erase(name);
  // The list becomes a single text cell; storeRead() decodes it again when it builds the object.
  if (t.jsonValues) row.set("values", Value(json_encode(row.get("values", Value()))));
  return sideValues;
}

// Wraps the handle without copying the object: the returned value shares ownership with the other
// handles to it.
Value objectValue(ObjectHandle object) { return Value(std::static_pointer_cast<ValueObject>(std::move(object))); }

/// A filter value that counts as set: neither absent, nor an empty list or
/// text, nor false, nor zero.
bool countsAsSet(const Value& v) {
  if (v.isNone()) return false;
  // A list is judged by its length alone, so [false] is set and searches for the stored text "0",
  // while a bare false sets no condition.
  if (v.isList()) return !v.asList().empty();
  if (v.isText()) return v.asText().size() != 0;
  if (v.isBool()) return v.asBool();
  if (v.isInt()) return v.asInt() != 0;
  if (v.isFloat()) return v.asDouble() != 0.0;
  return true;
}

}  // namespace

void SQLBackend::_host_check_duplicates(Session& session, const BaseObject& host) const {
  // Runs inside the caller's session before the host row is written, so a refused host changes
  // nothing in HOST.
  if (!unique_hardware_addresses_) return;
  const Value& address = host.get("hardwareAddress");
  if (address.isNone() || !address.isText()) return;
  const std::string text = address.asText().str();
  // Addresses that start with "00:00:00" are exempt like empty ones, so several hosts may carry
  // the same one.
  if (text.empty() || text.rfind("00:00:00", 0) == 0) return;
  // The host's own row is excluded; otherwise storing a host again with an unchanged address would
  // be refused as a duplicate of itself.
  SQLCondition where = SQLCondition::of("`hostId` <> ? and `hardwareAddress` = ?", {host.get("id"), address});
  List row = db().getRow(session, "select `hostId` from `HOST` where " + where.text() + " limit 1", where.params());
  if (!row.empty())
    throw BackendBadValueError(
        fmt::format("Hardware address '{}' is already used by host '{}'", text, common::forceUnicode(row.at(0))));
}

// Look-up, write and side values share one session, and the lock around it keeps a second thread
// from looking up the same object before the first has committed. An object already stored is
// updated in place, so inserting twice leaves one row.
void SQLBackend::storeInsert(const DataType& type, const ObjectHandle& object) {
  const SQLType* t = sqlType(type.prefix);
  if (!t) {
    if (!inventoryInsert(type, object)) ConfigDataBackend::storeInsert(type, object);
    return;
  }
  Map row = _objectToDatabaseHash(*object);
  const Map sideValues = prepareRow(*t, row);
  // With insert keys, the look-up ignores the rest of the identity: a productOnDepot with a new
  // version finds the row of the same productId and depotId and overwrites it.
  const SQLCondition where = t->insertKeys.empty() ? _uniqueCondition(*object) : columnsEqual(row, t->insertKeys);
  std::string key = object->identText();
  // The lock must cover the same columns as the look-up. If two versions of one product on a depot
  // took different locks, both threads could find no row and both insert. The newline after each
  // part keeps "ab","c" apart from "a","bc".
  if (!t->insertKeys.empty()) {
    key.clear();
    for (std::string_view column : t->insertKeys) key += row.get(column, Value()).str() + '\n';
  }
  // Declared before the session call, so it is released only after that call has returned and its
  // work is committed.
  std::lock_guard lock(sqlUpsertLock(t->table, key));
  db().session([&](Session& session) {
    if (t->prefix == "host") _host_check_duplicates(session, *object);
    // The objectId of a property state has to name a row in HOST. Checking first gives the caller
    // a BackendReferentialIntegrityError that names the object, before anything is written.
    if (t->prefix == "productPropertyState") {
      SQLCondition host = SQLCondition::of("`hostId` = ?", {object->get("objectId")});
      if (db().getRow(session, "select `hostId` from `HOST` where " + host.text(), host.params()).empty())
        throw BackendReferentialIntegrityError(
            fmt::format("Object '{}' does not exist", common::forceUnicode(object->get("objectId"))));
    }
    const List found = db().getRow(session, "select * from " + quoteName(t->table) + " where " + where.text(),
                                   where.params());
    // The update asks for updateWhereNone because an insert replaces the stored object;
    // storeUpdate() leaves that flag at its default, being a partial update.
    if (!found.empty())
      db().update(session, t->table, where, row, /*updateWhereNone=*/true);
    else
      db().insert(session, t->table, row);
    rewriteSide(db(), session, t->side, row, sideValues);
  });
}

// Takes no upsert lock, since it never inserts into the main table. An object that isn't stored
// matches no row, and that is not reported as an error.
void SQLBackend::storeUpdate(const DataType& type, const ObjectHandle& object) {
  const SQLType* t = sqlType(type.prefix);
  if (!t) {
    if (!inventoryUpdate(type, object)) ConfigDataBackend::storeUpdate(type, object);
    return;
  }
  Map row = _objectToDatabaseHash(*object);
  const Map sideValues = prepareRow(*t, row);
  // Insert keys play no part here: the row is sought by the object's full unique condition, even
  // for productOnDepot and productOnClient.
  const SQLCondition where = _uniqueCondition(*object);
  db().session([&](Session& session) {
    if (t->prefix == "host") _host_check_duplicates(session, *object);
    const std::int64_t matched = db().update(session, t->table, where, row);
    // Config values change only with a stored config; product and property
    // values are rewritten in any case.
    if (t->side != Side::configValues || matched > 0) rewriteSide(db(), session, t->side, row, sideValues);
  });
}

List SQLBackend::readRows(Session& session, const DataType& type, std::string_view table, const List& attributes,
                          const Map& filter, bool withSideValues) {
  // Dereferenced without a check, so callers may pass only types listed in sqlTypes(); storeRead()
  // has established that before it calls.
  const SQLType& t = *sqlType(type.prefix);
  const SQLQuery query = _createQuery(table, attributes, filter);
  List rows = db().getSet(session, query.text, query.params);
  for (Value& value : rows) {
    Map& row = value.asMap();
    // These types have a plain list of ids as their side values. The attribute is set on every
    // row, and stays an empty list when side values weren't asked for.
    if (t.side == Side::windowsSoftwareIds || t.side == Side::poolProductIds) {
      const bool pool = t.side == Side::poolProductIds;
      List ids;
      if (withSideValues) {
        // The key is taken from the row just read, so its key columns must be among the selected
        // ones. Each row costs a further statement: 500 products with side values take 501.
        SQLCondition where = sideCondition(t.side, row);
        for (const Value& r : db().getRows(session,
                                           fmt::format("select {} from {} where {}",
                                                       pool ? "`productId`" : "`windowsSoftwareId`",
                                                       quoteName(sideTable(t.side)), where.text()),
                                           where.params()))
          ids.push_back(r.asList().at(0));
      }
      row.set(pool ? "productIds" : "windowsSoftwareIds", Value(std::move(ids)));
    } else if (t.side != Side::none) {
      // Rebuilds the two lists that rewriteSide() merged: cells a/0 and b/1 give possibleValues
      // [a, b] and defaultValues [b]. The select names no order, so the values come as the
      // database returns them.
      List possible, defaults;
      if (withSideValues) {
        SQLCondition where = sideCondition(t.side, row);
        for (const Value& r : db().getRows(
                 session, "select `value`, `isDefault` from " + quoteName(sideTable(t.side)) + " where " + where.text(),
                 where.params())) {
          const List& cells = r.asList();
          possible.push_back(cells.at(0));
          if (common::forceBool(cells.at(1))) defaults.push_back(cells.at(0));
        }
      }
      row.set("possibleValues", Value(std::move(possible)));
      row.set("defaultValues", Value(std::move(defaults)));
    }
  }
  return rows;
}

List SQLBackend::storeRead(const DataType& type, const List& attributes, const Map& filter) {
  const SQLType* t = sqlType(type.prefix);
  if (!t) {
    if (auto objects = inventoryRead(type, attributes, filter)) return std::move(*objects);
    return ConfigDataBackend::storeRead(type, attributes, filter);
  }
  if (!t->readName.empty()) logger().info(fmt::format("Getting {}, filter: {}", t->readName, Value(filter).str()));
  // Refused before any statement runs. A key whose value is none passes, but an empty list is
  // still rejected.
  for (std::string_view name : t->unfilterable)
    if (const Value* v = filter.find(name); v && !v->isNone())
      throw BackendBadValueError(fmt::format("Cannot filter {} by attribute '{}'", type.cls->name(), name));
  auto [columns, where] = _adjustAttributes(*type.cls, attributes, filter);
  const std::vector<std::string_view> sideNames = sideAttributes(t->side);
  // An empty attribute list means every attribute, side values included. This must be settled
  // before the erase below takes the side names out of the list.
  bool withSide = columns.empty();
  for (std::string_view name : sideNames)
    if (containsName(columns, name)) withSide = true;
  // These names are no columns of the main table and would make the select fail; readRows() and
  // addObject add their values afterwards.
  std::erase_if(columns, [&](const Value& c) {
    return c.asText() == std::string_view("productClassIds") ||
           std::find(sideNames.begin(), sideNames.end(), c.asText().str()) != sideNames.end();
  });
  if (t->prefix == "host") {
    if (const Value* types = where.find("type")) {
      List names = common::forceList(*types);
      // A config server also acts as a depot, so a filter for ["ZuvoDepotserver"] is widened to
      // return both types.
      if (containsName(names, "ZuvoDepotserver") && !containsName(names, "ZuvoConfigserver")) {
        names.emplace_back("ZuvoConfigserver");
        where.set("type", Value(std::move(names)));
      }
    }
  }
  return db().session([&](Session& session) {
    if (t->side == Side::configValues) {
      // Each round turns a value filter into a set of config ids, and the second searches only
      // within the first's result, so a config must satisfy both. If defaultValues [a] finds c1
      // and c2, and possibleValues [b] then finds c2 among them, only c2 is read.
      for (const char* key : {"defaultValues", "possibleValues"}) {
        if (!where.contains(key)) continue;
        // Popped even when it turns out to be unset, because CONFIG has no such column to filter
        // on.
        const Value wanted = where.pop(key);
        if (!countsAsSet(wanted)) continue;
        // Values are stored as text: a truth value is matched as the text
        // it was stored as ("1" or "0"), never as a number (which MySQL
        // would compare with every text converted to a number).
        List values;
        for (const Value& v : common::forceList(wanted))
          values.push_back(v.isBool() ? Value(v.asBool() ? "1" : "0") : v);
        Map sideFilter{{"value", Value(std::move(values))}};
        // The caller's own configId condition joins the search, so replacing it with the ids found
        // loses no restriction. A config with two matching values is listed twice but still read
        // once.
        if (const Value* ids = where.find("configId")) sideFilter.set("configId", *ids);
        SQLCondition condition = _filterToSql(sideFilter);
        if (std::string_view(key) == "defaultValues") condition = condition && SQLCondition("`isDefault` = 1");
        List ids;
        for (const Value& r :
             db().getRows(session, "select `configId` from `CONFIG_VALUE` where " + condition.text(), condition.params()))
          ids.push_back(r.asList().at(0));
        // No config can match any more, so the read ends here with an empty answer.
        if (ids.empty()) return List{};
        where.set("configId", Value(std::move(ids)));
      }
    }
    // Works like the config value filter, with productIds looked up in the side table and turned
    // into licensePoolId values.
    if (t->side == Side::poolProductIds && where.contains("productIds")) {
      const Value wanted = where.pop("productIds");
      // Narrower than countsAsSet(): only none, an empty list and an empty text are ignored, while
      // false and zero still filter.
      const bool set = !wanted.isNone() && !(wanted.isList() && wanted.asList().empty()) &&
                       !(wanted.isText() && wanted.asText().size() == 0);
      if (set) {
        Map sideFilter{{"productId", wanted}};
        if (const Value* ids = where.find("licensePoolId")) sideFilter.set("licensePoolId", *ids);
        const SQLCondition condition = _filterToSql(sideFilter);
        List ids;
        for (const Value& r : db().getRows(
                 session, "select `licensePoolId` from `PRODUCT_ID_TO_LICENSE_POOL` where " + condition.text(),
                 condition.params()))
          ids.push_back(r.asList().at(0));
        if (ids.empty()) return List{};
        where.set("licensePoolId", Value(std::move(ids)));
      }
    }
    List objects;
    // _adjustResult for every row, the id column looked up once.
    const std::string idColumn = _objectAttributeToDatabaseAttribute(*type.cls, "id");
    // Turns one row into an object and consumes the map; both read paths below use it, so they
    // yield the same objects.
    const auto addObject = [&](Map& hash) {
      if (idColumn != "id") {
        if (Value* id = hash.find(idColumn)) {
          // Moved out before the erase, which destroys the entry that `id` points to.
          Value moved = std::move(*id);
          hash.erase(idColumn);
          hash.set("id", std::move(moved));
        }
      }
      // The attribute is never stored, so every product read gets an empty list, whatever the
      // caller's object once held.
      if (t->prefix == "product") hash.set("productClassIds", Value(List{}));
      if (t->jsonValues) {
        // The key is missing when the caller's attribute list left `values` out, and then there is
        // nothing to decode.
        if (const Value* values = hash.find("values"); values && values->isText())
          hash.set("values", json_decode(values->asText().str()));
      }
      objects.push_back(objectValue(common::fromHash(*type.cls, std::move(hash))));
    };
    if (t->side == Side::none) {
      // Without side values each object is built as its row is read: no
      // result held whole beside the objects.
      const SQLQuery query = _createQuery(t->table, columns, where);
      // A large result takes its objects' maps and texts from large chunks,
      // as the decoders of large answers do.
      constexpr std::size_t kArenaRows = 4096, kBytesPerObject = 1024;
      std::optional<DecodeArena> arena;
      db().eachRowMap(session, query.text, query.params, [&](Map& row) {
        // The first 4096 objects are allocated normally, so small reads never pay for an arena.
        // The count equals 4096 once, just before object 4097 is built, and the arena is then
        // created with 4096 * 1024 = 4194304 bytes.
        if (objects.size() == kArenaRows) arena.emplace(kArenaRows * kBytesPerObject);
        addObject(row);
      });
      return objects;
    }
    // Types with side values need the whole result first, since readRows() runs further statements
    // in the same session for its rows.
    List rows = readRows(session, type, t->table, columns, where, withSide);
    objects.reserve(rows.size());
    for (Value& row : rows) addObject(row.asMap());
    return objects;
  });
}

void SQLBackend::storeDelete(const DataType& type, const List& objects) {
  const SQLType* t = sqlType(type.prefix);
  if (!t) {
    if (!inventoryDelete(type, objects)) ConfigDataBackend::storeDelete(type, objects);
    return;
  }
  // One session spans the whole list, so the objects are deleted as a unit of work rather than one
  // by one.
  db().session([&](Session& session) {
    for (const Value& value : objects) {
      const BaseObject& object = *common::asBaseObject(value);
      logger().info(fmt::format("Deleting {} {}", t->deleteName, object.textForm()));
      // Side rows go first, while the object still supplies their key, so none outlive the main
      // row. Only the key columns are read from `row`, which is why prepareRow() isn't needed
      // here.
      if (t->side != Side::none) {
        const Map row = _objectToDatabaseHash(object);
        db().delete_(session, sideTable(t->side), sideCondition(t->side, row));
      }
      // Matches the full unique condition, not the insert keys, and an object that is no longer
      // stored simply deletes nothing.
      db().delete_(session, t->table, _uniqueCondition(object));
    }
  });
}

}  // namespace zuvo::legacy::backend
