/*
 * Translates between the backend's classes and the SQL tables: it builds WHERE conditions, SELECT
 * statements and row maps, and keeps the hardware configuration. For a read, _adjustAttributes()
 * must run before _createQuery(), which quotes names as given and does not turn "id" into a column
 * such as "hostId"; _adjustResult() later turns that column back into "id". _createQuery() passes
 * its filter to _filterToSql(), which binds values through SQLCondition. For a write,
 * _objectToDatabaseHash() gives the row and _uniqueCondition() the condition that finds it.
 * Filters and cached table listings need `_sql`, which db() checks.
 */
#include "zuvo_legacy/Backend/SQL/sql_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

/// A long list of texts becomes one IN condition (no wildcard handling).
constexpr std::size_t kInListThreshold = 10;
/// Bytes of a product changelog that fit a TEXT column.
constexpr std::size_t kChangelogBytes = 65534;

/// A comparison at the start of a filter text: the operator run and the
/// number (one digit, an optional point directly after it, more digits).
const common::Regex& comparisonPattern() {
  // The operator and at least one digit are both required, so ">= 250" is a comparison while
  // ">abc" does not match and is handled as ordinary text.
  static const common::Regex pattern(R"(^\s*([>=<]+)\s*(\d\.?\d*))");
  return pattern;
}

const common::Regex& namePattern() {
  static const common::Regex pattern("^[A-Za-z0-9_]+$");
  return pattern;
}

// Lists the column types a hardware attribute may have. "varchar(255)" and "INT unsigned" match,
// while "text", "double unsigned" and "varchar(255) not null" do not. With dollarEndOnly the "$"
// matches only at the very end of the text, so a trailing newline is refused.
const common::Regex& columnTypePattern() {
  static const common::Regex pattern(
      R"(^(?:varchar(?:\(\d+\))?|(?:tinyint|smallint|mediumint|int|integer|bigint)(?:\(\d+\))?(?: unsigned)?|double)$)",
      common::Regex::caseless | common::Regex::dollarEndOnly);
  return pattern;
}

// The comparison pattern takes any run of the three characters, including "=>" and "==". The
// operator is written into the statement text and cannot be bound like a value, so only these six
// spellings may pass.
bool isComparisonOperator(std::string_view op) {
  static constexpr std::array<std::string_view, 6> kOperators{"<", "<=", ">", ">=", "=", "<>"};
  return std::find(kOperators.begin(), kOperators.end(), op) != kOperators.end();
}

/// The number of a comparison: whole when it has no point.
Value comparisonNumber(const std::string& digits) {
  // "250" becomes the whole number 250, "1.5" and "5." become decimals. Digits beyond the 64-bit
  // range make stoll throw out_of_range, and control then falls through to stod.
  if (digits.find('.') == std::string::npos) {
    try {
      return Value(static_cast<std::int64_t>(std::stoll(digits)));
    } catch (const std::out_of_range&) {
      // Too long for a whole number: compare as a decimal number.
    }
  }
  return Value(std::stod(digits));
}

/// `text` split at each occurrence of `separator` (left to right).
std::vector<std::string> splitAt(std::string_view text, std::string_view separator) {
  // Gives one part more than there are separators: "a\*b" split at "\*" gives "a" and "b", and a
  // separator at the end leaves an empty last part. `separator` must not be empty, because the
  // search position would then never advance.
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size())
    parts.emplace_back(text.substr(start, at - start));
  parts.emplace_back(text.substr(start));
  return parts;
}

// Undoes splitAt() when given the same separator. textCondition() passes a plain "*" instead,
// which turns every escaped asterisk into a literal one.
std::string joinParts(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

/// The condition of one text value of a filter key.
SQLCondition textCondition(const SQL& db, const std::string& column, const std::string& text) {
  // Comparisons are tried first, so a text like "> 5*" is never taken for a wildcard. "<= 250"
  // gives the numeric operand of the column, "<=" and a placeholder bound to the number 250.
  if (auto m = comparisonPattern().search(text)) {
    const std::string& op = m->group(1);
    // A malformed operator is an error and does not fall back to comparing the text literally.
    if (!isComparisonOperator(op))
      throw BackendBadValueError(
          fmt::format("Invalid comparison operator '{}' in filter value '{}' for {}", op, text, column));
    return SQLCondition::of(fmt::format("{} {} ?", db.numericOperand(column), op), {comparisonNumber(m->group(2))});
  }
  // An escaped asterisk is a literal "*" and no wildcard.
  std::vector<std::string> parts = splitAt(text, db.ESCAPED_ASTERISK());
  // The escaped asterisks went away with the split, so any "*" still found in a part is a real
  // wildcard. "a\*b" has none and becomes an equality with "a*b".
  const bool wildcard =
      std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.find('*') != std::string::npos; });
  if (!wildcard) return SQLCondition::of(column + " = ?", {Value(joinParts(parts, "*"))});
  for (std::string& part : parts) {
    // The escape character is the backslash on both dialects, so a literal
    // backslash must be escaped too.
    std::string escaped;
    // The order of these steps matters. Backslashes are doubled first, or the ones added for "%"
    // and "_" would be doubled too; "*" becomes "%" last, or the wildcard itself would be escaped.
    // With the default escapes, "50%_*" becomes "50\%\_%".
    for (char c : part) {
      if (c == '\\')
        escaped += "\\\\";
      else
        escaped += c;
    }
    escaped = db.escapePercent(escaped);
    escaped = db.escapeUnderscore(escaped);
    std::replace(escaped.begin(), escaped.end(), '*', '%');
    part = std::move(escaped);
  }
  // Joining with "*" restores the escaped asterisks, which LIKE treats as ordinary characters:
  // "a\*b*" ends as "a*b%". The escape character is bound as a value too, so no backslash literal
  // has to be quoted in the statement text.
  return SQLCondition::of(column + " LIKE ? ESCAPE ?", {Value(joinParts(parts, "*")), Value("\\")});
}

/// The condition comparing `column` with one value exactly.
SQLCondition equalsCondition(const std::string& column, const Value& value) {
  // A boolean is written as the constant 1 or 0 and needs no placeholder, so this condition has no
  // parameters.
  if (value.isBool()) return SQLCondition(column + (value.asBool() ? " = 1" : " = 0"));
  return SQLCondition::of(column + " = ?", {value});
}

/// A filter's condition for one value that is no text: a number compares
/// numerically.
SQLCondition filterValueCondition(const SQL& db, const std::string& column, const Value& value) {
  if (value.isInt() || value.isFloat()) return SQLCondition::of(db.numericOperand(column) + " = ?", {value});
  return equalsCondition(column, value);
}

bool isA(const common::ObjectClass& cls, std::string_view name) {
  // An unknown class name gives false and no error.
  const common::ObjectClass* other = common::OBJECT_CLASSES.find(name);
  return other && cls.derivesFrom(*other);
}

bool containsText(const List& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [&](const Value& v) { return v.isText() && v.asText() == text; });
}

/// The entry's value under `key`; BackendConfigurationError naming it when missing.
const Value& required(const Map& map, std::string_view key, std::string_view where) {
  // The returned reference points into `map`, which must outlive its use.
  const Value* value = map.find(key);
  if (!value) throw BackendConfigurationError(fmt::format("Hardware-audit configuration: {} has no '{}'", where, key));
  return *value;
}

/// The first `maxBytes` bytes of UTF-8 text, without a character cut in two.
std::string cutUtf8(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // `end` is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back to that character's first byte. "aé" takes three bytes;
  // cut at 2 it gives "a".
  std::size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

SQLBackend::SQLBackend(const Map& kwargs) : ConfigDataBackend(kwargs) {
  const Value config = auditHardware_getConfig();
  // A result that is not a list counts as an empty configuration. A malformed list throws out of
  // the constructor, but names and column types are not examined until _checkAuditHardwareConfig()
  // is called.
  _setAuditHardwareConfig(config.isList() ? config.asList() : List{});
  // Only this exact spelling is recognised.
  if (const Value* unique = kwargs.find("unique_hardware_addresses"))
    unique_hardware_addresses_ = common::forceBool(*unique);
}

SQLBackend::~SQLBackend() = default;

SQL& SQLBackend::db() const {
  if (!_sql) throw BackendIOError("The SQL backend has no database connection");
  return *_sql;
}

void SQLBackend::_setAuditHardwareConfig(const List& config) {
  // The new configuration is built here and moved into the member only at the end, so an error in
  // any entry leaves the previous one in place. An entry has the form {"Class": {"Zuvo": name},
  // "Values": [{"Zuvo": name, "Type": type, "Scope": scope}]}.
  HardwareMap map;
  std::size_t number = 0;
  for (const Value& entry : config) {
    ++number;
    const std::string where = fmt::format("class entry {}", number);
    if (!entry.isMap())
      throw BackendConfigurationError(fmt::format("Hardware-audit configuration: {} is no map", where));
    const Value& cls = required(entry.asMap(), "Class", where);
    if (!cls.isMap())
      throw BackendConfigurationError(fmt::format("Hardware-audit configuration: 'Class' of {} is no map", where));
    const std::string className = common::forceUnicode(required(cls.asMap(), "Zuvo", where));
    const Value& values = required(entry.asMap(), "Values", where);
    HardwareAttributes attributes;
    for (const Value& item : common::forceList(values)) {
      const std::string itemWhere = fmt::format("a value of class '{}'", className);
      if (!item.isMap())
        throw BackendConfigurationError(fmt::format("Hardware-audit configuration: {} is no map", itemWhere));
      const Map& v = item.asMap();
      std::string name = common::forceUnicode(required(v, "Zuvo", itemWhere));
      const std::string valueWhere = fmt::format("value '{}' of class '{}'", name, className);
      HardwareAttribute attribute{common::forceUnicode(required(v, "Type", valueWhere)),
                                  common::forceUnicode(required(v, "Scope", valueWhere))};
      // A repeated attribute name replaces the earlier definition but keeps its position, so the
      // order is that of first appearance.
      auto it = std::find_if(attributes.begin(), attributes.end(), [&](const auto& a) { return a.first == name; });
      if (it != attributes.end())
        it->second = std::move(attribute);
      else
        attributes.emplace_back(std::move(name), std::move(attribute));
    }
    // A repeated class replaces the earlier attribute list as a whole; the two lists are not
    // merged.
    auto it = std::find_if(map.begin(), map.end(), [&](const auto& c) { return c.first == className; });
    if (it != map.end())
      it->second = std::move(attributes);
    else
      map.emplace_back(className, std::move(attributes));
  }
  _auditHardwareConfig = std::move(map);
}

void SQLBackend::_checkAuditHardwareConfig() const {
  // Stops at the first class name, attribute name or type that fails its pattern. An empty
  // configuration passes.
  for (const auto& [className, attributes] : _auditHardwareConfig) {
    if (!namePattern().matches(className))
      throw BackendConfigurationError(fmt::format("Invalid hardware class name '{}'", className));
    for (const auto& [name, attribute] : attributes) {
      if (!namePattern().matches(name))
        throw BackendConfigurationError(
            fmt::format("Invalid attribute name '{}' of hardware class '{}'", name, className));
      if (!columnTypePattern().matches(attribute.type))
        throw BackendConfigurationError(
            fmt::format("Invalid type '{}' of attribute '{}' of hardware class '{}'", attribute.type, name, className));
    }
  }
}

// ---- filters and queries ----

SQLCondition SQLBackend::_filterToSql(const Map& filter, std::string_view tableAlias) const {
  const SQL& sql = db();
  SQLCondition all;
  for (const auto& [key, rawValue] : filter) {
    // A key with None or an empty list adds no condition: it leaves the rows unrestricted and does
    // not mean "match nothing". A None inside a list is different and becomes "is NULL" below.
    if (rawValue.isNone()) continue;
    const List values = common::forceList(rawValue);
    if (values.empty()) continue;
    const std::string column =
        tableAlias.empty() ? quoteName(key) : fmt::format("{}.{}", quoteName(tableAlias), quoteName(key));
    SQLCondition condition;
    // Only the first value decides, and all are then bound as they stand: with eleven texts "ab*"
    // matches just that literal text, while with ten it is still a wildcard.
    if (values.size() > kInListThreshold && values.front().isText()) {
      std::string markers;
      // SQLCondition::of() needs exactly one "?" per value, so three values would give "?,?,?".
      for (std::size_t i = 0; i < values.size(); ++i) markers += i ? ",?" : "?";
      condition = SQLCondition::of(fmt::format("{} in ({})", column, markers),
                                   std::vector<Value>(values.begin(), values.end()));
    } else {
      for (const Value& value : values) {
        SQLCondition one;
        if (value.isNone())
          one = SQLCondition(column + " is NULL");
        else if (value.isText())
          one = textCondition(sql, column, value.asText().str());
        else
          one = filterValueCondition(sql, column, value);
        // Values of one key are alternatives. The first step starts from an empty condition, which
        // simply yields the other side.
        condition = condition || one;
      }
    }
    // The parentheses are needed because AND binds tighter than OR in SQL. {"a": ["x", "y"], "b":
    // "z"} gives "(`a` = .. or `a` = ..) and (`b` = ..)"; without them any row with a = "x" would
    // match whatever its b.
    all = all && SQLCondition("(" + condition.text() + ")", condition.params());
  }
  return all;
}

SQLQuery SQLBackend::_createQuery(std::string_view table, const List& attributes, const Map& filter) const {
  std::string columns;
  for (const Value& attribute : attributes) {
    if (!columns.empty()) columns += ',';
    columns += quoteName(common::forceUnicode(attribute));
  }
  // An empty attribute list selects every column. Table and column names pass through quoteName(),
  // which throws on a name it does not accept.
  SQLQuery query{fmt::format("select {} from {}", columns.empty() ? std::string_view("*") : std::string_view(columns),
                             quoteName(table)),
                 {}};
  SQLCondition condition = _filterToSql(filter);
  if (!condition.empty()) {
    query.text += " where " + condition.text();
    query.params = condition.params();
  }
  // The text holds placeholders where values are bound, so those values do not reach the log.
  logger().debug(fmt::format("Created query: {}", query.text));
  return query;
}

// ---- attributes, rows and objects ----

std::string SQLBackend::_objectAttributeToDatabaseAttribute(const common::ObjectClass& cls,
                                                            std::string_view attribute) {
  if (attribute == "id") {
    // The first base class that matches decides, so a class derived from "Host" also uses
    // "hostId". A class matching none of them keeps "id".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kIdColumns{{
        {"Product", "productId"},
        {"Host", "hostId"},
        {"Group", "groupId"},
        {"Config", "configId"},
        {"LicenseContract", "licenseContractId"},
        {"SoftwareLicense", "softwareLicenseId"},
        {"LicensePool", "licensePoolId"},
    }};
    for (const auto& [base, column] : kIdColumns)
      if (isA(cls, base)) return std::string(column);
  }
  return std::string(attribute);
}

// A read of a class: every name must be a possible attribute of the class;
// `id` is read from the class's id column; a `type` filter naming the class
// itself is dropped (so its derived classes match too); and a non-empty
// attribute list gains "type" (for entities) and the mandatory parameters of
// the class and its derived classes, so that objects can be built from the
// rows. An empty list stays empty (every column).
std::pair<List, Map> SQLBackend::_adjustAttributes(const common::ObjectClass& cls, const List& attributes,
                                                   const Map& filter) const {
  const std::string idColumn = _objectAttributeToDatabaseAttribute(cls, "id");
  List newAttributes;
  if (!attributes.empty()) {
    newAttributes = common::forceUnicodeList(Value(attributes));
    for (const Value& attr : newAttributes)
      if (!cls.isPossibleAttribute(attr.asText()))
        throw ValueError(fmt::format("Invalid attribute '{}'", attr.asText()));
  }
  Map newFilter;
  if (!filter.empty()) {
    newFilter = filter;
    // Names are checked while they are still attribute names of the class, before "id" is replaced
    // by its column name.
    for (const auto& [key, value] : newFilter)
      if (!cls.isPossibleAttribute(key)) throw ValueError(fmt::format("Invalid attribute '{}' in filter", key.str()));
    if (newFilter.contains("id")) {
      Value id = newFilter.pop("id");
      newFilter.set(idColumn, std::move(id));
    }
    // The filter is dropped as soon as the class's own name is among its values, even when other
    // type names stand beside it.
    if (const Value* type = newFilter.find("type"); type && containsText(common::forceList(*type), cls.name()))
      newFilter.erase("type");
  }
  auto it = std::find_if(newAttributes.begin(), newAttributes.end(),
                         [](const Value& v) { return v.asText() == std::string_view("id"); });
  if (it != newAttributes.end()) {
    newAttributes.erase(it);
    newAttributes.emplace_back(idColumn);
  }
  if (!newAttributes.empty()) {
    if (isA(cls, "Entity") && !containsText(newAttributes, "type")) newAttributes.emplace_back("type");
    std::vector<const common::ObjectClass*> classes{&cls};
    classes.insert(classes.end(), cls.subClasses.begin(), cls.subClasses.end());
    for (const common::ObjectClass* c : classes)
      for (const std::string& arg : common::mandatory_constructor_args(*c)) {
        // Derived classes use the id column of the requested class as well, so a single id column
        // is read for all of them. Columns already in the list are not added twice.
        std::string column = arg == "id" ? idColumn : arg;
        if (!containsText(newAttributes, column)) newAttributes.emplace_back(std::move(column));
      }
  }
  return {std::move(newAttributes), std::move(newFilter)};
}

Map SQLBackend::_adjustResult(const common::ObjectClass& cls, Map row) const {
  const std::string idColumn = _objectAttributeToDatabaseAttribute(cls, "id");
  // Reverses the renaming done for the read: "productId" becomes "id" again. A row without the id
  // column is returned unchanged.
  if (idColumn != "id" && row.contains(idColumn)) {
    Value id = row.pop(idColumn);
    row.set("id", std::move(id));
  }
  return row;
}

Map SQLBackend::_objectToDatabaseHash(const BaseObject& object) const {
  Map hash = object.toHash();
  const std::string type = object.getType();
  if (type == "ProductOnClient") hash.erase("actionSequence");
  if (type == "AuditSoftware") {
    // No session is passed, so this relies on a table listing cached earlier.
    const SQLTables tables = db().getTables(nullptr, /*allow_cached=*/true);
    auto software = tables.find("SOFTWARE");
    // The value is dropped only when the listing shows the table with columns but without this
    // one. If the table is not listed, or listed without columns, nothing is known about it and
    // the value stays.
    if (software != tables.end() && !software->second.empty() &&
        std::find(software->second.begin(), software->second.end(), "isOperatingSystem") == software->second.end())
      hash.erase("isOperatingSystem");
  }
  if (object.isA("Product")) {
    if (Value* changelog = hash.find("changelog"); changelog && changelog->isText())
      *changelog = Value(cutUtf8(changelog->asText().str(), kChangelogBytes));
  }
  if (object.isA("Relationship")) hash.erase("type");
  Map row;
  row.reserve(hash.size());
  // Values are moved out of `hash`, which must not be read afterwards.
  for (auto& [key, value] : hash)
    row.set(_objectAttributeToDatabaseAttribute(object.objectClass(), key), std::move(value));
  return row;
}

SQLCondition SQLBackend::_uniqueCondition(const BaseObject& object) const {
  SQLCondition condition;
  for (const std::string& arg : common::mandatory_constructor_args(object.objectClass())) {
    const Value& value = object.get(arg);
    // Unset parameters are left out, so the condition compares only what the object has. If all
    // are None and the type adds nothing below, the result is empty and restricts no rows.
    if (value.isNone()) continue;
    const std::string column = quoteName(_objectAttributeToDatabaseAttribute(object.objectClass(), arg));
    // Values are compared exactly: unlike in a filter, "*" or "> 5" in an object's value has no
    // special meaning here.
    condition = condition && equalsCondition(column, value);
  }
  const std::string type = object.getType();
  // Without the type, a host group and a product group with equal key values would match each
  // other's rows.
  if (type == "HostGroup" || type == "ProductGroup")
    condition = condition && SQLCondition::of("`type` = ?", {Value(type)});
  return condition;
}

void SQLBackend::backend_exit() {
  logger().debug(fmt::format("{} backend_exit", textForm()));
  // `_sql` itself stays set, so the backend can still be used after this call and then opens new
  // connections.
  if (_sql) {
    logger().debug(fmt::format("{} dispose engine", textForm()));
    _sql->disconnect();
  }
}

}  // namespace zuvo::legacy::backend
