// Filters to SQL: the statement text and bound values of each case, and the
// rows the statement selects on a real SQLite file and on the real MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "support/backend/log_capture.hpp"
#include "support/backend/sql_schema_template.hpp"
#include "support/mariadb_server.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/MySQL/mysql_backend.hpp"
#include "zuvo_legacy/Backend/SQLite/sqlite_backend.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::backend {
namespace {

using testing::LogCapture;
using testing::withPlaceholders;

/// Stands for the dialect's escaped asterisk in a filter value of the table.
constexpr std::string_view kEsc = "{ESC}";

// A row of the test table. The test gives the name to the trace, turns the filter into a
// statement, compares its text and bound values, then runs it and compares the host ids. The
// filter may hold {ESC}, because the real spelling of the escaped asterisk is known only once a
// store exists. The rows may stand in any order, since the test sorts them.
struct FilterCase {
  const char* name;
  Map filter;
  const char* text;    // the select, placeholders written "?"
  const char* params;  // the bound values, in order, as a list's text form
  std::vector<const char*> rows;
};

// The host rows every case runs against: id, description, maxBandwidth, isMasterDepot.
struct HostRow {
  const char* id;
  // Value() is the none value. Its column matches no comparison, so a row without a bandwidth is
  // missing even from the result of "<> 2".
  Value description, bandwidth, master;
};
// The descriptions come in near pairs, so that a lost escape changes the selected rows: an
// unescaped percent in "100%*" would also find "100 percent", an unescaped underscore in "a_*"
// would also find "axb", and "star*" read as a wildcard would also find "starry".
const std::vector<HostRow>& hostRows() {
  static const std::vector<HostRow> rows{
      {"a.test.x", "100%", 10, true},
      {"b.test.x", "100 percent", 2, false},
      {"c.test.x", "a_b", Value(), Value()},
      {"d.test.x", "axb", 1, Value()},
      {"e.test.x", "star*", Value(), Value()},
      {"f.test.x", "starry", Value(), Value()},
      {"*.test.x", "back\\slash", Value(), Value()},
  };
  return rows;
}

List texts(std::initializer_list<const char*> values) {
  List out;
  for (const char* v : values) out.emplace_back(v);
  return out;
}

// Starts with one wildcard id and one plain stored id and fills up with ids that no row has.
// hostIds(10) ends at n9.test.x and hostIds(11) at n10.test.x; a count below two still gives the
// first two.
List hostIds(std::size_t count) {
  List out = texts({"*.test.x", "b.test.x"});
  for (std::size_t i = out.size(); i < count; ++i) out.emplace_back("n" + std::to_string(i) + ".test.x");
  return out;
}

std::vector<FilterCase> filterCases() {
  const std::vector<const char*> all{"*.test.x", "a.test.x", "b.test.x", "c.test.x",
                                     "d.test.x", "e.test.x", "f.test.x"};
  // Backslashes are doubled twice here, by the C++ literal and by the list's text form: '\\\\'
  // stands for one bound backslash, and '100\\\\%%' for 100\%%, an escaped percent followed by the
  // wildcard. Ten and eleven ids lie on both sides of a limit: with ten, "*.test.x" becomes a LIKE
  // and finds all rows, with eleven it is a plain member of the IN list and finds just the host of
  // that name. A none value alone sets no condition, but inside a list it becomes "is NULL".
  return {
      {"empty filter", Map{}, "select * from `HOST`", "[]", all},
      {"absent value", Map{{"description", Value()}}, "select * from `HOST`", "[]", all},
      {"empty list", Map{{"description", List{}}}, "select * from `HOST`", "[]", all},
      {"escaped asterisk",
       Map{{"description", "star{ESC}"}},
       "select * from `HOST` where (`description` = ?)",
       "['star*']",
       {"e.test.x"}},
      {"escaped asterisk beside a wildcard",
       Map{{"description", "st*r{ESC}"}},
       "select * from `HOST` where (`description` LIKE ? ESCAPE ?)",
       "['st%r*', '\\\\']",
       {"e.test.x"}},
      {"comparison 10.5 compares with 10",
       Map{{"maxBandwidth", ">=10.5"}},
       "select * from `HOST` where (`maxBandwidth` >= ?)",
       "[10]",
       {"a.test.x"}},
      {"comparison 1.5",
       Map{{"maxBandwidth", ">=1.5"}},
       "select * from `HOST` where (`maxBandwidth` >= ?)",
       "[1.5]",
       {"a.test.x", "b.test.x"}},
      {"inequality",
       Map{{"maxBandwidth", " <> 2"}},
       "select * from `HOST` where (`maxBandwidth` <> ?)",
       "[2]",
       {"a.test.x", "d.test.x"}},
      {"ten texts: wildcards", Map{{"hostId", hostIds(10)}},
       "select * from `HOST` where (`hostId` LIKE ? ESCAPE ? or `hostId` = ? or `hostId` = ? or `hostId` = ? or "
       "`hostId` = ? or `hostId` = ? or `hostId` = ? or `hostId` = ? or `hostId` = ? or `hostId` = ?)",
       "['%.test.x', '\\\\', 'b.test.x', 'n2.test.x', 'n3.test.x', 'n4.test.x', 'n5.test.x', 'n6.test.x', "
       "'n7.test.x', 'n8.test.x', 'n9.test.x']",
       all},
      {"eleven texts: one IN, asterisk literal",
       Map{{"hostId", hostIds(11)}},
       "select * from `HOST` where (`hostId` in (?,?,?,?,?,?,?,?,?,?,?))",
       "['*.test.x', 'b.test.x', 'n2.test.x', 'n3.test.x', 'n4.test.x', 'n5.test.x', 'n6.test.x', 'n7.test.x', "
       "'n8.test.x', 'n9.test.x', 'n10.test.x']",
       {"*.test.x", "b.test.x"}},
      {"boolean true",
       Map{{"isMasterDepot", true}},
       "select * from `HOST` where (`isMasterDepot` = 1)",
       "[]",
       {"a.test.x"}},
      {"boolean false",
       Map{{"isMasterDepot", false}},
       "select * from `HOST` where (`isMasterDepot` = 0)",
       "[]",
       {"b.test.x"}},
      {"literal percent beside a wildcard",
       Map{{"description", "100%*"}},
       "select * from `HOST` where (`description` LIKE ? ESCAPE ?)",
       "['100\\\\%%', '\\\\']",
       {"a.test.x"}},
      {"literal underscore beside a wildcard",
       Map{{"description", "a_*"}},
       "select * from `HOST` where (`description` LIKE ? ESCAPE ?)",
       "['a\\\\_%', '\\\\']",
       {"c.test.x"}},
      {"literal backslash beside a wildcard",
       Map{{"description", "back\\sl*"}},
       "select * from `HOST` where (`description` LIKE ? ESCAPE ?)",
       "['back\\\\\\\\sl%', '\\\\']",
       {"*.test.x"}},
      {"alternatives and keys",
       Map{{"maxBandwidth", List{Value(1), Value(), Value(2.0)}}, {"description", "a*"}},
       "select * from `HOST` where (`maxBandwidth` = ? or `maxBandwidth` is NULL or `maxBandwidth` = ?) and "
       "(`description` LIKE ? ESCAPE ?)",
       "[1, 2.0, 'a%', '\\\\']",
       {"c.test.x", "d.test.x"}},
  };
}

// Searches from the start after each replacement, so the escaped form must not contain {ESC}
// itself, or the loop would not end.
std::string withDialectEscape(std::string text, std::string_view escaped) {
  for (std::size_t at; (at = text.find(kEsc)) != std::string::npos;) text.replace(at, kEsc.size(), escaped);
  return text;
}

// Replaces {ESC} in values that are texts themselves. Lists pass through unchanged, so a case must
// not put {ESC} inside a list.
Map dialectFilter(const Map& filter, std::string_view escaped) {
  Map out;
  for (const auto& [key, value] : filter)
    out.set(key, value.isText() ? Value(withDialectEscape(value.asText().str(), escaped)) : value);
  return out;
}

/// One store per dialect, its HOST table filled with hostRows().
class FilterOnDatabase : public ::testing::TestWithParam<const char*> {
 protected:
  // The schema has to be in place before the store is used, as the inserts below need the HOST
  // table. Any parameter other than "SQLite" takes the MariaDB branch.
  void SetUp() override {
    if (std::string_view(GetParam()) == "SQLite") {
      testing::copySQLiteSchema(dir.path() + "/store.sqlite");
      store = std::make_unique<SQLiteBackend>(testing::sqliteStoreOptions(dir.path() + "/store.sqlite"));
    } else {
      database = std::make_unique<test::TestDatabase>();
      testing::cloneMariaDBSchema(database->name());
      store = std::make_unique<MySQLBackend>(testing::mysqlStoreOptions(database->name()));
    }
    SQL& sql = *store->sql();
    // All rows go in through one session, with the same insert call for both dialects.
    sql.session([&](Session& s) {
      for (const HostRow& row : hostRows())
        sql.insert(s, "HOST",
                   Map{{"hostId", row.id},
                       {"type", "ZuvoClient"},
                       {"description", row.description},
                       {"maxBandwidth", row.bandwidth},
                       {"isMasterDepot", row.master}});
    });
  }
  void TearDown() override {
    // The store is still null if SetUp threw before creating it, and GoogleTest calls TearDown
    // even then.
    if (store) store->backend_exit();
  }

  // Runs the statement with its own bound values, so the query must select hostId. The ids are
  // sorted because the statements have no ORDER BY and the database may return rows in any order.
  std::vector<std::string> select(const SQLQuery& query) {
    SQL& sql = *store->sql();
    std::vector<std::string> ids;
    sql.session([&](Session& s) {
      for (const Value& row : sql.getSet(s, query.text, query.params)) ids.push_back(row.asMap().at("hostId").str());
    });
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Members are destroyed in reverse order: first the store, then the MariaDB database, then the
  // directory with the SQLite file. Keep the store last, so that it goes before the data it has
  // open.
  test::TempDir dir;
  std::unique_ptr<test::TestDatabase> database;
  std::unique_ptr<SQLBackend> store;
};

TEST_P(FilterOnDatabase, TextBoundValuesAndRows) {
  const std::string escaped(store->sql()->ESCAPED_ASTERISK());
  for (const FilterCase& c : filterCases()) {
    SCOPED_TRACE(c.name);
    // Must exist before _createQuery, whose debug line is checked below. A new capture per case
    // keeps the line of an earlier case from satisfying the check.
    LogCapture log("zuvo.general", common::logging::DEBUG);
    SQLQuery query = store->_createQuery("HOST", {}, dialectFilter(c.filter, escaped));
    // SQLite compares the (number) column maxBandwidth with a number as a number.
    const std::string text = GetParam() == std::string("SQLite")
                                 ? std::regex_replace(c.text, std::regex("`maxBandwidth` (?=[<>=])"),
                                                      "CAST(`maxBandwidth` AS NUMERIC) ")
                                 : std::string(c.text);
    // The lookahead above leaves the operator in place and skips "is NULL": "`maxBandwidth` >= ?"
    // gets the CAST, "`maxBandwidth` is NULL" stays as it is.
    EXPECT_EQ(withPlaceholders(query.text), text);
    List params;
    for (const auto& [name, value] : query.params) params.push_back(value);
    // The text form also shows the type of a value: 2.0 differs from 2, and a number from a quoted
    // text.
    EXPECT_EQ(Value(params).repr(), c.params);
    EXPECT_TRUE(log.contains(common::logging::DEBUG, "Created query: " + query.text)) << log.joined();
    std::vector<std::string> expected(c.rows.begin(), c.rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(select(query), expected);
  }
}

TEST_P(FilterOnDatabase, AttributesAndAliasEnterTheTextBackquoted) {
  SQLQuery query =
      store->_createQuery("HOST", List{Value("hostId"), Value("description")}, Map{{"type", "ZuvoClient"}});
  EXPECT_EQ(withPlaceholders(query.text), "select `hostId`,`description` from `HOST` where (`type` = ?)");
  // SetUp gave all hosts the type ZuvoClient, so the condition selects all of them.
  EXPECT_EQ(select(query).size(), hostRows().size());
  SQLCondition aliased = store->_filterToSql(Map{{"hostId", "a.test.x"}}, "h");
  EXPECT_EQ(withPlaceholders(aliased.text()), "(`h`.`hostId` = ?)");
  // A backquote inside a key would end the quoted column name early, so such a key is refused with
  // an error.
  EXPECT_THROW(store->_filterToSql(Map{{"host`Id", "x"}}), ValueError);
}

TEST_P(FilterOnDatabase, OperatorRunsThatAreNoComparisonAreRefused) {
  for (const char* value : {"==1", "<<1", "<=>1", "=<1", "><2"}) {
    SCOPED_TRACE(value);
    try {
      store->_filterToSql(Map{{"maxBandwidth", value}});
      // Reached when the call returns normally. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const BackendBadValueError& e) {
      // The message has to quote the value exactly as given, for example '<=>1'.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + value + "'"), std::string::npos) << e.what();
    }
  }
}

// The generator uses the dialect as the name suffix, so the two runs can be told apart and
// filtered by name.
INSTANTIATE_TEST_SUITE_P(Dialects, FilterOnDatabase, ::testing::Values("SQLite", "MySQL"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zuvo::legacy::backend
