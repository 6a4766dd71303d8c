/*
 * Builds the MySQL flavour of the SQL store and replaces the generic row reading for products and
 * product properties when side values are wanted. The query makes the server fold the joined side
 * rows into one text per main row, and the result loop turns those texts back into lists. Other
 * reads go to the base class unchanged.
 */
#include "zuvo_legacy/Backend/MySQL/mysql_backend.hpp"

#include <fmt/format.h>

#include "zuvo_legacy/Backend/MySQL/mysql.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

/// A concatenation of side values split at line feeds; absent or empty
/// text is an empty list.
List splitConcatenation(const Value& text) {
  List values;
  if (text.isNone()) return values;
  const std::string all = text.isBytes() ? text.asBytes().data : common::forceUnicode(text);
  if (all.empty()) return values;
  std::size_t start = 0;
  for (;;) {
    // With "a\nb" the first pass finds the line feed at 1 and stores "a", the second starts at 2,
    // finds none and stores "b" before leaving.
    const std::size_t end = all.find('\n', start);
    values.emplace_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return values;
}

/// "`alias`.`column`, ..." of the attribute list, or "`alias`.*".
std::string qualifiedColumns(std::string_view alias, const List& attributes) {
  if (attributes.empty()) return quoteName(alias) + ".*";
  std::string columns;
  for (const Value& attribute : attributes) {
    if (!columns.empty()) columns += ", ";
    columns += quoteName(alias) + "." + quoteName(common::forceUnicode(attribute));
  }
  return columns;
}

}  // namespace

MySQLBackend::MySQLBackend(const Map& kwargs) : SQLBackend(kwargs) {
  // The base class is constructed first without this connection; code that uses db() depends on it
  // being installed here.
  setConnection(std::make_unique<MySQL>(kwargs));
  common::logging::get_logger("zuvo.general").debug(fmt::format("MySQLBackend created: {}", textForm()));
}

List MySQLBackend::readRows(Session& session, const DataType& type, std::string_view table, const List& attributes,
                            const Map& filter, bool withSideValues) {
  const bool product = type.prefix == "product";
  if ((!product && type.prefix != "productProperty") || !withSideValues)
    return SQLBackend::readRows(session, type, table, attributes, filter, withSideValues);
  // The separator is a literal line feed inside the quotes, which means the
  // same whatever the server's sql_mode says of backslash escapes.
  std::string text;
  if (product) {
    // The left join keeps products without a software id: their concatenation is NULL and ends up
    // as an empty list. There is no ORDER BY inside, so the order of the ids is not fixed.
    text = fmt::format(
        "select {}, GROUP_CONCAT(`wp`.`windowsSoftwareId` SEPARATOR '\n') as `windowsSoftwareIds` "
        "from `PRODUCT` as `p` left join `WINDOWS_SOFTWARE_ID_TO_PRODUCT` as `wp` on `p`.`productId` = `wp`.`productId`",
        qualifiedColumns("p", attributes));
  } else {
    // GROUP_CONCAT skips NULL, so the IF leaves just the defaults in the second list: values a, b,
    // c with b as default give "a\nb\nc" and "b".
    text = fmt::format(
        "select {}, GROUP_CONCAT(`ppv`.`value` ORDER BY `ppv`.`product_property_id` SEPARATOR '\n') as "
        "`possibleValues`, GROUP_CONCAT(IF(`ppv`.`isDefault`, `ppv`.`value`, NULL) ORDER BY "
        "`ppv`.`product_property_id` SEPARATOR '\n') as `defaultValues` "
        "from `PRODUCT_PROPERTY` as `pp` left join `PRODUCT_PROPERTY_VALUE` as `ppv` on "
        "`ppv`.`productId` = `pp`.`productId` and `ppv`.`productVersion` = `pp`.`productVersion` and "
        "`ppv`.`packageVersion` = `pp`.`packageVersion` and `ppv`.`propertyId` = `pp`.`propertyId`",
        qualifiedColumns("pp", attributes));
  }
  const std::string_view alias = product ? "p" : "pp";
  // The alias must match the one in the from clause, because both joined tables have columns such
  // as `productId`.
  const SQLCondition where = _filterToSql(filter, alias);
  if (!where.empty()) text += " where " + where.text();
  // Grouping by the full identity gives one row per product version or property, however many side
  // rows were joined.
  text += product ? " group by `p`.`productId`, `p`.`productVersion`, `p`.`packageVersion`"
                  : " group by `pp`.`productId`, `pp`.`productVersion`, `pp`.`packageVersion`, `pp`.`propertyId`";
  common::logging::get_logger("zuvo.general").debug(fmt::format("Created query: {}", text));
  List rows = db().getSet(session, text, where.params());
  for (Value& value : rows) {
    Map& row = value.asMap();
    // A row has the columns of one query form, hence the lookup. The text is split completely
    // before set replaces the value it was read from.
    for (const char* name : {"windowsSoftwareIds", "possibleValues", "defaultValues"})
      if (const Value* concatenated = row.find(name)) row.set(name, Value(splitConcatenation(*concatenated)));
  }
  return rows;
}

// The cast is unchecked and relies on the constructor having installed a MySQL connection.
MySQL& MySQLBackend::mysql() const { return static_cast<MySQL&>(db()); }

void MySQLBackend::_createTableSoftwareConfig() {
  db().session([&](Session& session) { createTable(session, "SOFTWARE_CONFIG", mysqlSoftwareConfigStatement(db())); });
}

}  // namespace zuvo::legacy::backend
