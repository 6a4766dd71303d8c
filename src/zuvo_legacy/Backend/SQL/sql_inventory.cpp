// The software inventory of the SQL data store (the catalogue, the software
// found on clients and the assignment of catalogue software to licence
// pools) and the caller queries getData and getRawData.
//
// Software types follow the common pattern: upsert on insert, partial
// update, filtered read, delete of exactly the given objects (nothing
// cascades). Their hash reads return the table rows as stored, generated ids
// included, without building objects.
//
// Caller queries must start with select, show or pragma and hold one
// statement; beyond that, the dialect refuses what could write (see
// SQL::runReadOnly), and nothing the query might change stays.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>

#include "zuvo_legacy/Backend/SQL/connection.hpp"
#include "zuvo_legacy/Backend/SQL/sql_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

// Writes and reads three software tables and runs read-only queries given by callers. The
// inventory hooks look up the table for a type and hand any type they do not find to the matching
// hardware hook, whose answer they return. inventoryRead builds objects from the rows of
// softwareHashes, which is also offered to callers directly through the method table. Caller
// queries pass two checks on their text before they reach the database, and their date-times come
// back as text.
const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

/// How one software type is stored and logged.
struct SoftwareType {
  // Must equal the prefix of the DataType, since that is what the hooks search by.
  std::string_view prefix;
  std::string_view table;
  /// "Deleting <name> %s" per object; empty: no line.
  std::string_view deleteName;
};

// The entries are static, so the returned pointer stays valid for the whole run. nullptr is the
// signal for the hooks to turn to the hardware side.
const SoftwareType* softwareType(std::string_view prefix) {
  static const std::array<SoftwareType, 3> types{{
      {"auditSoftware", "SOFTWARE", "auditSoftware"},
      {"auditSoftwareToLicensePool", "AUDIT_SOFTWARE_TO_LICENSE_POOL", ""},
      {"auditSoftwareOnClient", "SOFTWARE_CONFIG", "auditSoftwareOnClient"},
  }};
  for (const SoftwareType& t : types)
    if (t.prefix == prefix) return &t;
  return nullptr;
}

Value objectValue(ObjectHandle object) { return Value(std::static_pointer_cast<ValueObject>(std::move(object))); }

std::string two(int v) { return fmt::format("{:02d}", v); }

/// Date-times as "YYYY-MM-DD HH:MM:SS"; other values unchanged.
Value dateTimeAsText(const Value& v) {
  if (!v.isDateTime()) return v;
  const DateTime& d = v.asDateTime();
  // Each part is padded to a fixed width: 5 March 2024, 7:04:09 becomes "2024-03-05 07:04:09",
  // which also sorts correctly as text.
  return Value(fmt::format("{:04d}-{}-{} {}:{}:{}", d.year, two(d.month), two(d.day), two(d.hour), two(d.minute),
                           two(d.second)));
}

/// Whether `text` holds another statement after its first one: a ";"
/// outside quotes followed by anything but blanks.
bool holdsFurtherStatement(std::string_view text) {
  // Holds the quote character that opened the current quoted part, or 0 outside quotes; only the
  // same character closes it, so a double quote within single quotes is plain text.
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      // A backslash hides the next character in strings but not in backtick names. A doubled quote
      // needs no case of its own: in 'a''b;c' the string closes and reopens at once, so the ";"
      // still counts as quoted.
      if (c == '\\' && quote != '`') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == ';') {
      // The first ";" outside quotes settles the answer. "select 1; ;" holds one statement because
      // only blanks and semicolons follow, while "select 1; x" holds another.
      const std::string_view rest = text.substr(i + 1);
      return rest.find_first_not_of(" \t\r\n;") != std::string_view::npos;
    }
  }
  return false;
}

}  // namespace

// Equal table and ident pairs get the same mutex, while different pairs may share one of the 64,
// which costs only waiting. For that reason a thread holding one of these locks must not ask for a
// second: it could be the same mutex, which is not recursive. The locks work within one process
// only.
std::mutex& sqlUpsertLock(std::string_view table, const std::string& ident) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(std::string(table) + '\n' + ident) % locks.size()];
}

ClassMethodEntries SQLBackend::sqlMethodEntries() {
  ClassMethodEntries entries = configDataMethodEntries();
    for (std::string_view prefix : {"auditSoftware", "auditSoftwareToLicensePool", "auditSoftwareOnClient"}) {
      // The handler below keeps this pointer long after the loop, so it has to refer to the
      // lasting type entry and not to a local copy.
      const DataType* t = &dataType(prefix);
      entries.push_back(MethodSpec(t->method("_getHashes"))
                            .arg("attributes", List{})
                            .keywords("filter")
                            .doc(fmt::format("Returns the stored rows of the {} objects that match the filter.",
                                             t->cls->name()))
                            .handler([t](Backend& b, rpc::BoundArguments& a) {
                              // Casting to a reference throws std::bad_cast if the backend is not
                              // an SQLBackend, so the handler never goes on with a wrong one.
                              return Value(dynamic_cast<SQLBackend&>(b).softwareHashes(
                                  *t, common::forceList(a.positional[0]), a.keywords));
                            }));
    }
  entries.push_back(MethodSpec("auditHardware_getHashes")
                        .arg("attributes", List{})
                        .keywords("filter")
                        .doc("Returns the maps of the hardware devices that match the filter.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          // The leading false asks for maps of the devices rather than their
                          // hardware ids.
                          return Value(dynamic_cast<SQLBackend&>(b)._auditHardware_search(
                              false, common::forceList(a.positional[0]), a.keywords));
                        }));
  entries.push_back(MethodSpec("auditHardwareOnHost_getHashes")
                        .arg("attributes", List{})
                        .keywords("filter")
                        .doc("Returns the maps of the hardware records of hosts that match the filter.")
                        .handler([](Backend& b, rpc::BoundArguments& a) {
                          return Value(dynamic_cast<SQLBackend&>(b).auditHardwareOnHostHashes(
                              common::forceList(a.positional[0]), a.keywords));
                        }));
  return entries;
}

// Built on the first call and shared from then on; C++ makes the initialisation of a local static
// safe across threads.
const ClassMethodTable& SQLBackend::classMethodTable() {
  static const ClassMethodTable table(sqlMethodEntries());
  return table;
}

std::int64_t SQLBackend::deleteWhereIn(Session& session, std::string_view table, std::string_view column,
                                       const List& values) {
  // Limits the placeholders per statement: 2500 values become three deletes of 1000, 1000 and 500.
  // An empty list runs no statement and returns 0, so "in ()" never arises.
  constexpr std::size_t chunk = 1000;
  std::int64_t deleted = 0;
  for (std::size_t start = 0; start < values.size(); start += chunk) {
    const std::size_t end = std::min(values.size(), start + chunk);
    std::string pattern = quoteName(column) + " in (";
    std::vector<Value> bound;
    for (std::size_t i = start; i < end; ++i) {
      pattern += i == start ? "?" : ", ?";
      bound.push_back(values[i]);
    }
    pattern += ")";
    deleted += db().delete_(session, table, SQLCondition::of(pattern, std::move(bound)));
  }
  return deleted;
}

bool SQLBackend::inventoryInsert(const DataType& type, const ObjectHandle& object) {
  const SoftwareType* t = softwareType(type.prefix);
  if (!t) return hardwareInsert(type, object);
  const Map row = _objectToDatabaseHash(*object);
  const SQLCondition where = _uniqueCondition(*object);
  // The key is built from the unique condition and its values, so two inserts of the same object
  // wait for each other. Without it both could find no row and both insert one.
  std::lock_guard lock(sqlUpsertLock(t->table, where.text() + Value(where.params()).str()));
  db().session([&](Session& session) {
    const List found =
        db().getRow(session, "select * from " + quoteName(t->table) + " where " + where.text(), where.params());
    // A repeated insert overwrites the stored row. It passes updateWhereNone, which
    // inventoryUpdate does not, so the two differ in how they treat values that are nothing.
    if (!found.empty())
      db().update(session, t->table, where, row, /*updateWhereNone=*/true);
    else
      db().insert(session, t->table, row);
  });
  return true;
}

bool SQLBackend::inventoryUpdate(const DataType& type, const ObjectHandle& object) {
  const SoftwareType* t = softwareType(type.prefix);
  if (!t) return hardwareUpdate(type, object);
  const Map row = _objectToDatabaseHash(*object);
  const SQLCondition where = _uniqueCondition(*object);
  // The result of the update is not looked at: true tells the caller that the type was handled,
  // not that a row existed.
  db().session([&](Session& session) { db().update(session, t->table, where, row); });
  return true;
}

List SQLBackend::softwareHashes(const DataType& type, const List& attributes, const Map& filter) {
  const SoftwareType* t = softwareType(type.prefix);
  // inventoryRead has already sorted out other types before calling; this guards the direct calls
  // from the method table.
  if (!t) throw ValueError(fmt::format("No software type '{}'", type.prefix));
  auto [columns, where] = _adjustAttributes(*type.cls, attributes, filter);
  const SQLQuery query = _createQuery(t->table, columns, where);
  return db().session([&](Session& session) { return db().getSet(session, query.text, query.params); });
}

std::optional<List> SQLBackend::inventoryRead(const DataType& type, const List& attributes, const Map& filter) {
  const SoftwareType* t = softwareType(type.prefix);
  if (!t) return hardwareRead(type, attributes, filter);
  logger().info(fmt::format("Getting {}, filter: {}", type.prefix, Value(filter).str()));
  List objects;
  // The rows belong to this loop alone, so each map can be moved into its object.
  for (Value& row : softwareHashes(type, attributes, filter))
    objects.push_back(objectValue(common::fromHash(*type.cls, std::move(row.asMap()))));
  return objects;
}

bool SQLBackend::inventoryDelete(const DataType& type, const List& objects) {
  const SoftwareType* t = softwareType(type.prefix);
  if (!t) return hardwareDelete(type, objects);
  db().session([&](Session& session) {
    for (const Value& value : objects) {
      const BaseObject& object = *common::asBaseObject(value);
      // The licence pool assignments have an empty deleteName and are deleted without a log line.
      if (!t->deleteName.empty()) logger().info(fmt::format("Deleting {} {}", t->deleteName, object.textForm()));
      // Only the identifying values select the row, so an object whose other values are out of
      // date still deletes it.
      db().delete_(session, t->table, _uniqueCondition(object));
    }
  });
  return true;
}

List SQLBackend::callerQuery(const Value& query, bool asMaps) {
  const std::string text = common::forceUnicode(query);
  // Both checks run on the text before any connection is used, and a second statement is refused
  // with the same message as a query of the wrong kind.
  onlyAllowSelect(text);
  if (holdsFurtherStatement(text)) throw ValueError(std::string(kOnlySelectMessage));
  // The lambda limits the life of the timer to the query itself, so converting the rows below is
  // not counted.
  sql::StatementResult result = [&] {
    timeQuery timer(text);
    return db().runReadOnly(text);
  }();
  List rows;
  rows.reserve(result.rows.size());
  for (List& cells : result.rows) {
    // Done before the rows take either shape, so getData and getRawData show date-times alike.
    for (Value& value : cells) value = dateTimeAsText(value);
    if (!asMaps) {
      rows.emplace_back(std::move(cells));
      continue;
    }
    Map row;
    // Cells are matched to columns by position and the shorter of the two ends the loop. If two
    // columns have the same name the later cell replaces the earlier one in the map, while the
    // list form keeps both.
    for (std::size_t i = 0; i < cells.size() && i < result.columns.size(); ++i)
      row.set(result.columns[i], std::move(cells[i]));
    rows.emplace_back(std::move(row));
  }
  return rows;
}

// Rows come as maps by column name here, and as plain lists in select order from getRawData.
Value SQLBackend::getData(const Value& query) { return Value(callerQuery(query, true)); }
Value SQLBackend::getRawData(const Value& query) { return Value(callerQuery(query, false)); }

}  // namespace zuvo::legacy::backend
