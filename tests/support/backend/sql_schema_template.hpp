// The one SQL schema template of a test run.
//
// backend_createBase runs once per test run (guarded by a lock file in the
// MariaDB test server's directory, which lives as long as the run) into the
// template MariaDB database and the template SQLite file, with the sample
// hardware-audit configuration. Tests that need a schema clone it: a file
// copy for SQLite; on MariaDB the template's SHOW CREATE TABLE statements
// replayed (foreign keys kept) and its `ZUVO_SCHEMA` row copied. Only the
// schema tests themselves run backend_createBase.
#pragma once

#include <string>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::backend::testing {

/// The hardware-audit configuration the template is built with.
std::string schemaTemplateHardwareConfig();

/// Options of an SQLiteBackend on `file` (sample hardware configuration,
/// a fixed depot id).
Map sqliteStoreOptions(const std::string& file);
/// Options of a MySQLBackend on `database` of the test server (as root,
/// over its socket).
Map mysqlStoreOptions(const std::string& database);

/// Writes a copy of the template SQLite database to `file`.
void copySQLiteSchema(const std::string& file);
/// Creates the template's tables in the empty `database` of the test server.
void cloneMariaDBSchema(const std::string& database);

/// Statement text with its generated placeholders (":w<n>") written "?", so
/// tests can compare texts.
std::string withPlaceholders(const std::string& text);

}  // namespace zuvo::legacy::backend::testing
