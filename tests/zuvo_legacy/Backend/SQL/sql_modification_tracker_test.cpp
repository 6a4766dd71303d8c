// The SQL modification tracker on a real SQLite file and on the MariaDB test
// server.
#include "zuvo_legacy/Backend/SQL/sql_modification_tracker.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/backend/log_capture.hpp"
#include "support/backend/sql_schema_template.hpp"
#include "support/mariadb_server.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"

namespace zuvo::legacy::backend {
namespace {

using common::BaseObject;
using testing::LogCapture;

// Upcasts the shared pointer to ValueObject so that it can be held in a Value, the form in which
// the tracker callbacks take objects.
Value client(const std::string& id) {
  return Value(std::static_pointer_cast<ValueObject>(BaseObject::create("ZuvoClient", {{"id", Value(id)}})));
}

/// The backend argument of the callbacks (unused by the tracker).
Backend& anyBackend() {
  // Static, so it is built on first use and the returned reference stays valid for later calls.
  static ConfigDataBackend backend(Map{{"depotId", "depot.test.local"}});
  return backend;
}

// There is no SetUp: each test opens its own tracker, because whether only the last modification
// is kept is decided by an option at construction.
class Tracker : public ::testing::TestWithParam<const char*> {
 protected:
  bool mysql() const { return std::string_view(GetParam()) == "MySQL"; }
  // Repeated calls within one test reach the same database or file, so a second tracker meets the
  // table and rows of the first. The caller owns the returned tracker.
  std::unique_ptr<SQLBackendObjectModificationTracker> open(bool lastOnly) {
    if (mysql()) {
      if (!database) database = std::make_unique<test::TestDatabase>();
      Map options = testing::mysqlStoreOptions(database->name());
      options.set("lastModificationOnly", Value(lastOnly));
      return std::make_unique<MySQLBackendObjectModificationTracker>(options);
    }
    // The option key is in upper case here and in mixed case for MySQL.
    // LastModificationOnlyKeepsTheLatestRow runs both spellings and expects the option to take
    // effect.
    return std::make_unique<SQLiteObjectBackendModificationTracker>(
        Map{{"database", Value(dir.path() + "/tracker.sqlite")}, {"LASTMODIFICATIONONLY", Value(lastOnly)}});
  }
  // Keeps the order of the rows, unlike a sorted comparison, because the tests check the order of
  // recording too.
  static std::vector<std::string> column(const List& rows, const char* name) {
    std::vector<std::string> out;
    for (const Value& row : rows) out.push_back(common::forceUnicode(row.asMap().get(name, Value())));
    return out;
  }
  // Writes the row directly instead of through the callbacks, which have no parameter for a date,
  // so that the tests can place rows at exact times.
  void insertDated(SQLBackendObjectModificationTracker& t, const char* cls, const char* ident, const char* date) {
    SQL& sql = *t.sql();
    sql.session([&](Session& s) {
      sql.insert(s, "OBJECT_MODIFICATION_TRACKER",
                 Map{{"command", "insert"}, {"objectClass", cls}, {"ident", ident}, {"date", date}});
    });
  }

  test::TempDir dir;
  std::unique_ptr<test::TestDatabase> database;
};

TEST_P(Tracker, CreatesItsTableOnceAndRecordsInOrder) {
  // The capture has to exist before open(), since the table is created while the tracker is being
  // constructed.
  LogCapture log("zuvo.general", common::logging::DEBUG);
  auto tracker = open(false);
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "Creating table OBJECT_MODIFICATION_TRACKER")) << log.joined();
  tracker->objectInserted(anyBackend(), client("a.test.local"));
  tracker->objectUpdated(anyBackend(), client("a.test.local"));
  EXPECT_EQ(column(tracker->getModifications(), "command"), (std::vector<std::string>{"insert", "update"}));
  EXPECT_TRUE(log.any("seconds to track modification of objectClass ZuvoClient, ident a.test.local"))
      << log.joined();

  // One call with three objects must give three rows. The idents are deliberately not in
  // alphabetical order, so sorting by ident would show up below.
  tracker->objectsDeleted(anyBackend(), Value(List{client("c.test.local"), client("b.test.local"),
                                                   client("a0.test.local")}));
  const List rows = tracker->getModifications();
  // Two earlier rows plus three deletions. Fatal, since index 2 is read further down; that index
  // is the first deleted object.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(column(rows, "ident"), (std::vector<std::string>{"a.test.local", "a.test.local", "c.test.local",
                                                             "b.test.local", "a0.test.local"}));
  EXPECT_EQ(column(rows, "objectClass")[2], "ZuvoClient");

  // A second tracker leaves the table and its rows.
  LogCapture again("zuvo.general", common::logging::DEBUG);
  auto second = open(false);
  EXPECT_FALSE(again.any("Creating table")) << again.joined();
  EXPECT_EQ(second->getModifications().size(), 5u);

  try {
    // Calls the recording step directly, because the callbacks offer no way to pass a command of
    // one's own.
    tracker->_trackModification("replace", client("a.test.local"));
    ADD_FAILURE() << "recorded";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unhandled command 'replace'");
  }
}

TEST_P(Tracker, LastModificationOnlyKeepsTheLatestRow) {
  auto tracker = open(true);
  EXPECT_TRUE(tracker->lastModificationOnly());
  tracker->objectInserted(anyBackend(), client("a.test.local"));
  tracker->objectUpdated(anyBackend(), client("a.test.local"));
  tracker->objectInserted(anyBackend(), client("b.test.local"));
  // Three events leave two rows. The update of a.test.local displaced its insert, while
  // b.test.local has a different ident and keeps its own insert.
  const List rows = tracker->getModifications();
  EXPECT_EQ(column(rows, "command"), (std::vector<std::string>{"update", "insert"}));
  EXPECT_EQ(column(rows, "ident"), (std::vector<std::string>{"a.test.local", "b.test.local"}));
}

TEST_P(Tracker, SinceDateAndClassSelectRows) {
  auto tracker = open(false);
  // One second before midnight, next to a row at exactly midnight: the pair shows that the limit
  // includes its own instant and nothing earlier.
  insertDated(*tracker, "ZuvoClient", "late.test.local", "2024-02-29 23:59:59");
  insertDated(*tracker, "ZuvoClient", "midnight.test.local", "2024-03-01 00:00:00");
  insertDated(*tracker, "ProductOnClient", "p;x.test.local", "2024-03-02 10:00:00");
  insertDated(*tracker, "ProductOnClient", "p;y.test.local", "2024-02-01 10:00:00");
  // A date alone counts from the start of the day.
  EXPECT_EQ(column(tracker->getModifications(Value("2024-03-01")), "ident"),
            (std::vector<std::string>{"midnight.test.local", "p;x.test.local"}));

  // `left` lists the idents expected to remain after the clearing, in order of insertion.
  struct Case {
    const char* name;
    Value objectClass, sinceDate;
    std::vector<std::string> left;
  };
  // With both conditions a row must meet the two together: p;y has the class but is too early, and
  // midnight is late enough but a ZuvoClient, so only p;x is removed. With neither condition the
  // table is emptied.
  const std::vector<Case> cases{
      {"class only", Value("ProductOnClient"), Value(), {"late.test.local", "midnight.test.local"}},
      {"since only", Value(), Value("2024-03-01 00:00:00"), {"late.test.local", "p;y.test.local"}},
      {"both", Value("ProductOnClient"), Value("2024-03-01"),
       {"late.test.local", "midnight.test.local", "p;y.test.local"}},
      {"neither", Value(), Value(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing without arguments removes the rows of the previous case, so each case starts from
    // the same four rows.
    tracker->clearModifications();
    insertDated(*tracker, "ZuvoClient", "late.test.local", "2024-02-29 23:59:59");
    insertDated(*tracker, "ZuvoClient", "midnight.test.local", "2024-03-01 00:00:00");
    insertDated(*tracker, "ProductOnClient", "p;x.test.local", "2024-03-02 10:00:00");
    insertDated(*tracker, "ProductOnClient", "p;y.test.local", "2024-02-01 10:00:00");
    tracker->clearModifications(c.objectClass, c.sinceDate);
    EXPECT_EQ(column(tracker->getModifications(), "ident"), c.left);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Tracker, ::testing::Values("SQLite", "MySQL"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace zuvo::legacy::backend
