// One suite over both dialects: SQLite on a file and the real MariaDB test
// server.
#include "zuvo_legacy/Backend/SQL/sql.hpp"
#include "zuvo_legacy/Backend/SQL/connection.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/backend/log_capture.hpp"
#include "support/mariadb_server.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/MySQL/mysql.hpp"
#include "zuvo_legacy/Backend/SQLite/sqlite.hpp"

namespace zuvo::legacy {
namespace {

using backend::testing::LogCapture;

using test::TempDir;

// Each test runs once per dialect on its own new, empty database holding a single table `ITEM`.
// The helpers add, names and column each open a session of their own, so what add wrote is
// committed before the next helper reads it.
class DialectTest : public ::testing::TestWithParam<std::string> {
 protected:
  // A parameter other than "sqlite" takes the MariaDB branch.
  void SetUp() override {
    if (GetParam() == "sqlite") {
      db = std::make_unique<SQLite>(Map{{"database", Value(dir / "test.sqlite")}});
    } else {
      // Made before the connection, since its name goes into the connection options.
      mysqlDb = std::make_unique<test::TestDatabase>();
      db = std::make_unique<MySQL>(Map{{"address", Value(test::testMariaDB().socket)},
                                       {"username", Value("root")},
                                       {"password", Value("")},
                                       {"database", Value(mysqlDb->name())}});
    }
    // The table is made after the connection, so a table listing taken while connecting does not
    // know `ITEM`. GetTablesWithoutSessionAndEmptyCacheFails depends on this order.
    db->session([&](Session& s) {
      db->execute(s, fmt("CREATE TABLE `ITEM` (`id` INTEGER NOT NULL {}, `name` VARCHAR(100), "
                         "`description` VARCHAR(200), `amount` INTEGER, `ratio` DOUBLE, `flag` INTEGER, "
                         "PRIMARY KEY (`id`))"));
    });
  }
  // The connection goes before the test database it points to. The temporary directory outlives
  // both, as it is the first member declared and so the last destroyed.
  void TearDown() override {
    db.reset();
    mysqlDb.reset();
  }

  // Puts the dialect's auto-increment keyword in place of the first "{}"; a text without one comes
  // back unchanged. Reads db, so it can be called only after db is set.
  std::string fmt(const std::string& text) const {
    std::string out = text;
    auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, std::string(db->AUTOINCREMENT()));
    return out;
  }

  // Inserts one row in a committed session and returns its new id. Tests that match on the
  // description, or that update it to the same text, count on the default "d".
  std::int64_t add(std::string_view name, Value description = Value("d")) {
    return db->session([&](Session& s) {
      return db->insert(s, "ITEM", Map{{"name", Value(name)}, {"description", std::move(description)}});
    });
  }

  // Sorted by id, so the names come in the order of insertion and can be compared with a fixed
  // list.
  List names() {
    return db->session([&](Session& s) {
      List out;
      for (auto& row : db->getRows(s, "SELECT `name` FROM `ITEM` ORDER BY `id`")) out.push_back(row.asList().at(0));
      return out;
    });
  }

  // The id is bound as a parameter, but a column name cannot be, so it goes through quoteName into
  // the text. The row must exist: getRow gives an empty list when nothing matches.
  Value column(std::int64_t id, std::string_view col) {
    return db->session([&](Session& s) {
      return db->getRow(s, "SELECT " + quoteName(col) + " FROM `ITEM` WHERE `id` = :id", Map{{"id", Value(id)}})
          .at(0);
    });
  }

  TempDir dir;
  std::unique_ptr<test::TestDatabase> mysqlDb;
  std::unique_ptr<SQL> db;
};

TEST_P(DialectTest, NestedScopeCommitsAtItsEndAndOuterErrorRollsBackOnlyWhatFollowed) {
  EXPECT_THROW(db->session([&](Session& outer) {
    db->insert(outer, "ITEM", Map{{"name", Value("a")}});
    db->session([&](Session& inner) {
      // A nested call gets the running session, not a second one, so its commit also covers what
      // the outer scope wrote before it.
      EXPECT_EQ(&inner, &outer);
      db->insert(inner, "ITEM", Map{{"name", Value("b")}});
    });
    db->insert(outer, "ITEM", Map{{"name", Value("c")}});
    throw std::runtime_error("outer fails");
  }),
               std::runtime_error);
  // "a" and "b" were committed when the inner scope ended; only "c" came later and is rolled back
  // by the throw.
  EXPECT_EQ(Value(names()), Value::list({"a", "b"}));
}

TEST_P(DialectTest, ErrorInScopeRollsBackAndReachesTheCaller) {
  add("kept");
  try {
    db->session([&](Session& s) {
      db->insert(s, "ITEM", Map{{"name", Value("gone")}});
      // Fails after a good insert in the same scope, so "gone" must be taken back, while "kept"
      // was committed by its own session.
      db->execute(s, "INSERT INTO `NO_SUCH_TABLE` (`x`) VALUES (1)");
    });
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_NE(e.code(), 0);
  }
  EXPECT_EQ(Value(names()), Value::list({"kept"}));
}

TEST_P(DialectTest, SessionWithoutCommitKeepsNothing) {
  // The second argument turns off the commit at the scope's end; names() then looks from a new
  // session.
  db->session([&](Session& s) { db->insert(s, "ITEM", Map{{"name", Value("x")}}); }, false);
  EXPECT_TRUE(names().empty());
}

TEST_P(DialectTest, SelectOnlyRule) {
  add("row");
  struct Case {
    const char* query;
    bool allowed;
  };
  // Leading white space is skipped and upper or lower case does not matter. Only the start of the
  // text is checked, so "selectnothing" gets through to the database, while a WITH query is
  // refused although it only reads.
  for (const Case& c : {Case{"  \n\tSELECT `name` FROM `ITEM`", true}, Case{"selectnothing", false},
                        Case{"DELETE FROM `ITEM`", false}, Case{"WITH x AS (SELECT 1) SELECT * FROM x", false}}) {
    SCOPED_TRACE(c.query);
    db->session([&](Session& s) {
      if (c.allowed) {
        EXPECT_EQ(db->getSet(s, c.query).size(), 1u);
        return;
      }
      // The three reads share one signature, so one loop can check that each applies the rule.
      for (auto read : {&SQL::getSet, &SQL::getRows, &SQL::getRow}) {
        // Errors are caught inside the callback, so one session serves all three reads and ends
        // normally.
        try {
          (db.get()->*read)(s, c.query, Map{});
          if (std::string_view(c.query) != "selectnothing") ADD_FAILURE() << "not refused";
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "Only queries to SELECT/SHOW/PRAGMA data are allowed.");
        } catch (const DatabaseError&) {
          // "selectnothing" passes the prefix rule and fails in the database.
          EXPECT_EQ(std::string_view(c.query), "selectnothing");
        }
      }
    });
  }
  // The refused DELETE must not have reached the table.
  EXPECT_EQ(Value(names()), Value::list({"row"}));
}

TEST_P(DialectTest, ValuesRoundTripAndMatchExactly) {
  // Texts with characters that mean something in SQL, in placeholders or in escapes; bound as
  // values, they must stay plain data.
  const std::vector<std::string> texts = {"it's",      "back\\slash", "colon:x", "question?", ":name",
                                          "' OR 1=1 --", "-dash",     "Grüße, 日本", "[]",        "{}"};
  // All texts are stored before the first lookup, so finding exactly one row also shows that a
  // text matches no other.
  for (const auto& t : texts) add(t);
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto rows = db->session([&](Session& s) {
      return db->getSet(s, "SELECT `id`, `name` FROM `ITEM` WHERE `name` = :name", Map{{"name", Value(t)}});
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].asMap().at("name"), Value(t));
    EXPECT_TRUE(rows[0].asMap().at("id").isInt());
  }
  // A bool comes back as the integer 1, since `flag` is an INTEGER column, and an empty Value is
  // stored as NULL. 2.5 is exact in binary, so the DOUBLE can be compared for equality.
  auto id = db->session([&](Session& s) {
    return db->insert(s, "ITEM", Map{{"name", Value("typed")}, {"amount", Value(-7)}, {"ratio", Value(2.5)},
                                     {"flag", Value(true)}, {"description", Value()}});
  });
  EXPECT_EQ(column(id, "amount"), Value(-7));
  EXPECT_TRUE(column(id, "amount").isInt());
  EXPECT_EQ(column(id, "ratio"), Value(2.5));
  EXPECT_EQ(column(id, "flag"), Value(1));
  EXPECT_TRUE(column(id, "description").isNone());
}

TEST_P(DialectTest, GetRowReadsTheFirstOfManyAndTheSessionGoesOn) {
  for (auto n : {"a", "b", "c"}) add(n);
  db->session([&](Session& s) {
    // Two of the three rows are left unread here. The statements that follow on the same session
    // must not be disturbed by that rest.
    EXPECT_EQ(Value(db->getRow(s, "SELECT `name` FROM `ITEM` ORDER BY `id`")), Value::list({"a"}));
    EXPECT_EQ(db->getRows(s, "SELECT `name` FROM `ITEM`").size(), 3u);
    db->insert(s, "ITEM", Map{{"name", Value("d")}});
  });
  EXPECT_EQ(names().size(), 4u);
}

TEST_P(DialectTest, InsertReturnsTheNewId) {
  auto first = add("a");
  auto second = add("b");
  EXPECT_GT(first, 0);
  // Holds because the table is new and nothing else inserts into it.
  EXPECT_EQ(second, first + 1);
}

TEST_P(DialectTest, UpdateCountsMatchedRowsAlsoUnchangedOnes) {
  add("same");
  add("same");
  add("other");
  // Both "same" rows already have the description "d" from add, so the update changes nothing and
  // must still report 2. MySQL by default counts only changed rows, which would give 0.
  auto matched = db->session([&](Session& s) {
    return db->update(s, "ITEM", SQLCondition::of("`name` = ?", {Value("same")}), Map{{"description", Value("d")}});
  });
  EXPECT_EQ(matched, 2);
}

TEST_P(DialectTest, UpdateWhereNone) {
  auto id = add("x", Value("kept"));
  auto where = SQLCondition::of("`id` = ?", {Value(id)});
  db->session([&](Session& s) {
    // By default an empty Value is left out of the update: the name changes, the description stays
    // "kept".
    db->update(s, "ITEM", where, Map{{"name", Value("y")}, {"description", Value()}});
  });
  EXPECT_EQ(column(id, "description"), Value("kept"));
  EXPECT_EQ(column(id, "name"), Value("y"));
  db->session([&](Session& s) {
    // With the last argument true, the empty Value is written as NULL.
    db->update(s, "ITEM", where, Map{{"name", Value("z")}, {"description", Value()}}, true);
  });
  EXPECT_TRUE(column(id, "description").isNone());
}

TEST_P(DialectTest, NoValuesGiven) {
  add("x");
  SQLCondition where("`name` = :n", Map{{"n", Value("x")}});
  // Case 2 gives a value, but an empty one; it is left out by default, so nothing remains to set
  // and the error is the same as for an empty map.
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    try {
      db->session([&](Session& s) {
        if (which == 0) db->insert(s, "ITEM", Map{});
        if (which == 1) db->update(s, "ITEM", where, Map{});
        if (which == 2) db->update(s, "ITEM", where, Map{{"description", Value()}});
      });
      ADD_FAILURE() << "no error";
    } catch (const BackendBadValueError& e) {
      EXPECT_EQ(e.message(), "No values given");
    }
  }
}

TEST_P(DialectTest, ReadsWithoutRows) {
  // No match is not an error: each read returns an empty container, so callers must check before
  // taking a first row or cell.
  db->session([&](Session& s) {
    EXPECT_TRUE(db->getRow(s, "SELECT `name` FROM `ITEM`").empty());
    EXPECT_TRUE(db->getRows(s, "SELECT `name` FROM `ITEM`").empty());
    EXPECT_TRUE(db->getSet(s, "SELECT `name` FROM `ITEM`").empty());
  });
}

TEST_P(DialectTest, CombinedConditionsAndDelete) {
  for (auto n : {"a", "b", "c"}) add(n);
  auto a = SQLCondition::of("`name` = ?", {Value("a")});
  auto b = SQLCondition::of("`name` = ?", {Value("b")});
  auto c = SQLCondition::of("`description` = ?", {Value("d")});
  auto either = a || b;
  // AND binds tighter than OR in SQL, so the either-part is put in parentheses before it is joined
  // with `c`. Its parameters are handed over along with the text. Every row has the description
  // "d", so "a" and "b" go and "c" stays.
  auto where = SQLCondition("(" + either.text() + ")", either.params()) && c;
  auto deleted = db->session([&](Session& s) { return db->delete_(s, "ITEM", where); });
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(Value(names()), Value::list({"c"}));
}

TEST_P(DialectTest, TablesAreListedUpperCasedWithTheirColumns) {
  db->session([&](Session& s) { createSchemaVersionTable(*db, s); });
  // The call with a session reads the tables anew and fills the cache.
  SQLTables tables = db->session([&](Session& s) { return db->getTables(&s); });
  ASSERT_TRUE(tables.count("ITEM"));
  EXPECT_EQ(tables["ITEM"], (std::vector<std::string>{"id", "name", "description", "amount", "ratio", "flag"}));
  EXPECT_EQ(tables["ZUVO_SCHEMA"], (std::vector<std::string>{"version", "updateStarted", "updateEnded"}));
  // Served from the cache, with no session, and equal to the listing just read.
  EXPECT_EQ(db->getTables(nullptr, true), tables);
}

// Without a session only a filled cache can answer, so allowing the cache does not help while it
// is empty.
TEST_P(DialectTest, GetTablesWithoutSessionAndEmptyCacheFails) {
  // The listing at connection found an empty database.
  for (bool cached : {true, false}) {
    try {
      db->getTables(nullptr, cached);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Session required to get tables, if allow_cached is False");
    }
  }
}

TEST_P(DialectTest, NamesAreCheckedBeforeTheyEnterStatements) {
  // Table and column names become part of the statement text, so each is checked for foreign
  // characters and refused with ValueError before anything runs.
  db->session([&](Session& s) {
    EXPECT_THROW(db->insert(s, "ITEM`; DROP TABLE `ITEM", Map{{"name", Value("x")}}), ValueError);
    EXPECT_THROW(db->insert(s, "ITEM", Map{{"name` = 1 --", Value("x")}}), ValueError);
  });
  EXPECT_EQ(db->session([&](Session& s) { return db->getTables(&s); }).count("ITEM"), 1u);
}

TEST_P(DialectTest, ValuesNeverReachTheLog) {
  LogCapture log;
  db->log_queries = true;
  db->session([&](Session& s) { db->insert(s, "ITEM", Map{{"name", Value("value-not-for-logs")}}); });
  // The logged statement carries the placeholder `:name` where the value would stand.
  EXPECT_TRUE(log.any("insert: INSERT INTO `ITEM` (`name`) VALUES (:name)")) << log.joined();
  EXPECT_FALSE(log.any("value-not-for-logs")) << log.joined();
}

// The parameter also serves as the test name's suffix, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Dialects, DialectTest, ::testing::Values("sqlite", "mysql"),
                         [](const auto& info) { return info.param; });

TEST(SQLStatements, PlaceholdersOutsideQuotesOnly) {
  Map params{{"a", Value(1)}, {"b", Value("x")}};
  // The marks inside single quotes, backticks and double quotes stay, also after a
  // backslash-escaped quote. Outside, each use gets its own "?": `:a`, `:b`, `:a` give the three
  // values 1, "x", 1.
  auto p = sql::toPositional("SELECT ':a', `c:a`, \"it\\\":b\" FROM t WHERE x = :a AND y = :b AND z = :a", params);
  EXPECT_EQ(p.text, "SELECT ':a', `c:a`, \"it\\\":b\" FROM t WHERE x = ? AND y = ? AND z = ?");
  ASSERT_EQ(p.values.size(), 3u);
  EXPECT_EQ(*p.values[1], Value("x"));
  EXPECT_THROW(sql::toPositional("SELECT :missing", params), ValueError);
  // A bare "?" is refused, as it would have no value and would shift the positions of the others.
  EXPECT_THROW(sql::toPositional("SELECT ?", params), ValueError);
}

TEST(SQLStatements, ConditionsJoinAndMerge) {
  auto a = SQLCondition::of("`x` = ?", {Value(1)});
  auto b = SQLCondition::of("`y` = ?", {Value(2)});
  // The count of "?" must equal the count of values; here two marks meet one value.
  EXPECT_THROW(SQLCondition::of("`x` = ? and `y` = ?", {Value(1)}), ValueError);
  auto both = a && b;
  EXPECT_EQ(both.params().size(), 2u);
  EXPECT_NE(both.text().find(" and "), std::string::npos);
  EXPECT_NE((a || b).text().find(" or "), std::string::npos);
  // An empty condition is neutral: joining it adds neither text nor " and ".
  EXPECT_EQ((SQLCondition() && a).text(), a.text());
  // Merging cannot keep two different values under one parameter name, so it throws instead of
  // dropping one.
  EXPECT_THROW(SQLCondition("x = :p", Map{{"p", Value(1)}}) && SQLCondition("y = :p", Map{{"p", Value(2)}}),
               ValueError);
}

TEST(SQLStatements, DateAndTimeCellsAsText) {
  struct Case {
    const char* text;
    Value expected;
  };
  // The fraction counts as microseconds, filled up on the right: ".5" is 500000, ".000123" is 123.
  // All-zero dates become an empty Value. A text that departs from the form, by a short month,
  // missing seconds, a seventh digit or another separator, is returned unchanged as text.
  const Case cases[] = {
      {"2024-02-29", Value(Date{2024, 2, 29})},
      {"2024-02-29 13:04:05", Value(DateTime{2024, 2, 29, 13, 4, 5, 0})},
      {"2024-02-29T13:04:05", Value(DateTime{2024, 2, 29, 13, 4, 5, 0})},
      {"2024-02-29 13:04:05.5", Value(DateTime{2024, 2, 29, 13, 4, 5, 500000})},
      {"2024-02-29 13:04:05.000123", Value(DateTime{2024, 2, 29, 13, 4, 5, 123})},
      {"0000-00-00", Value()},
      {"0000-00-00 00:00:00", Value()},
      {"2024-2-29", Value("2024-2-29")},
      {"2024-02-29 13:04", Value("2024-02-29 13:04")},
      {"2024-02-29 13:04:05.1234567", Value("2024-02-29 13:04:05.1234567")},
      {"2024-02-29 13:04:05.12a", Value("2024-02-29 13:04:05.12a")},
      {"2024-02-29x13:04:05", Value("2024-02-29x13:04:05")},
      {"+024-02-29", Value("+024-02-29")},
      {"", Value("")},
  };
  for (const Case& c : cases) {
    const Value got = sql::dateTimeFromText(c.text);
    EXPECT_EQ(got, c.expected) << c.text << " gave " << got.repr();
    // Compares the kind as well, so that a value which is equal but of another type does not pass.
    EXPECT_EQ(got.kind(), c.expected.kind()) << c.text;
  }
}

TEST(SQLStatements, QuoteNameAcceptsOnlyWordCharacters) {
  EXPECT_EQ(quoteName("HARDWARE_DEVICE_1"), "`HARDWARE_DEVICE_1`");
  // The empty name is refused too, and "ä" shows that only ASCII letters count.
  for (auto bad : {"", "a b", "a`b", "a-b", "ä", "a;b"}) EXPECT_THROW(quoteName(bad), ValueError) << bad;
}

TEST(SQLStatements, EscapesAndDuration) {
  SQLite lite;
  EXPECT_EQ(lite.escapeAsterisk("a*b"), "a**b");
  // Each escape handles only its own character: the "_" stays as it is here.
  EXPECT_EQ(lite.escapePercent("5%_"), "5\\%_");
  EXPECT_EQ(lite.escapeUnderscore("a_b"), "a\\_b");
  EXPECT_EQ(durationText(0), "0:00:00");
  // 3723.5 is 1 * 3600 + 2 * 60 + 3.5 seconds. The fraction is written with six digits, and left
  // out when it is zero, as in the line above.
  EXPECT_EQ(durationText(3723.5), "1:02:03.500000");
}

TEST(SQLStatements, TimeQueryLogsStartAndEndAlsoOnError) {
  LogCapture log("zuvo.general", 30);
  try {
    // Logs the start when constructed and the end when destroyed, so unwinding from the throw
    // writes the second line before the handler runs.
    timeQuery t("SELECT 1");
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  std::vector<std::string> lines;
  for (const auto& [level, message] : log.records()) lines.push_back(message);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "start query SELECT 1");
  // The closing parenthesis is not part of this check, because a measured duration may go on with
  // a fraction.
  EXPECT_TRUE(lines[1].starts_with("ended query (duration: 0:00:00")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(") SELECT 1")) << lines[1];
}

TEST(SQLStatements, DeprecatedEntriesOnlyWarn) {
  SQLite lite;
  LogCapture log("zuvo.general", 60);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  lite.connect();
  lite.close();
#pragma GCC diagnostic pop
  // Compares the whole captured log, so a further message from either call would fail the test.
  EXPECT_EQ(log.joined(), "Method 'connect' is deprecated\nMethod 'close' is deprecated\n");
}

}  // namespace
}  // namespace zuvo::legacy
