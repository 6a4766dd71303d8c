// Driver of bench/sql_store_compare.sh: bulk writes and reads of clients and
// products on clients through the SQL data store, and the same work as SQL
// text for the databases' own client programs.
//
//   sql_store_compare create TARGET
//       creates the store's tables
//   sql_store_compare run TARGET CLIENTS PER_CLIENT
//       inserts CLIENTS clients and PER_CLIENT products on each client
//       (host_insertObject, productOnClient_insertObject: one transaction
//       each), then reads every one back as objects (host_getObjects,
//       productOnClient_getObjects); prints "writes <s>" and "reads <s>"
//   sql_store_compare read TARGET CLIENTS PER_CLIENT
//       only the reads of "run" (for profiling them on a filled store)
//   sql_store_compare sql TARGET CLIENTS PER_CLIENT WRITES_FILE READS_FILE
//       writes the same objects as SQL: per object the store's look-up
//       SELECT statements and its INSERT, in one transaction; the reads as
//       SELECT * of both tables
//
// TARGET is "sqlite FILE" or "mysql SOCKET DATABASE" (as root, no password).
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "zuvo_legacy/Backend/MySQL/mysql_backend.hpp"
#include "zuvo_legacy/Backend/SQLite/sqlite_backend.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/coercion.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using namespace zuvo::legacy::backend;

namespace {

/// The store options of both targets: no hardware classes (the benchmark
/// needs no inventory tables) and a fixed depot id.
Map commonOptions() {
  return Map{{"auditHardwareConfigFile", Value("/nonexistent/hwaudit.json")}, {"depotId", Value("depot.example.org")}};
}

struct Target {
  bool mysql = false;
  std::unique_ptr<SQLBackend> store;
};

/// Opens the store of "sqlite FILE" / "mysql SOCKET DATABASE" at argv[at];
/// advances `at` past it.
Target openTarget(char** argv, int argc, int& at) {
  Target target;
  if (at < argc && std::string(argv[at]) == "sqlite" && at + 1 < argc) {
    Map options = commonOptions();
    options.set("database", Value(argv[at + 1]));
    target.store = std::make_unique<SQLiteBackend>(options);
    at += 2;
  } else if (at < argc && std::string(argv[at]) == "mysql" && at + 2 < argc) {
    target.mysql = true;
    Map options = commonOptions();
    for (auto& [key, value] : Map{{"address", Value(argv[at + 1])},
                                  {"username", Value("root")},
                                  {"password", Value("")},
                                  {"database", Value(argv[at + 2])}})
      options.set(key, value);
    target.store = std::make_unique<MySQLBackend>(options);
    at += 3;
  } else {
    throw std::runtime_error("expected a target: sqlite FILE | mysql SOCKET DATABASE");
  }
  return target;
}

Value client(int i) {
  return Value(Map{{"type", "ZuvoClient"},
                   {"id", fmt::format("client{:05d}.example.org", i)},
                   {"description", fmt::format("Bench client {}", i)},
                   {"hardwareAddress", fmt::format("02:00:00:{:02x}:{:02x}:{:02x}", (i >> 16) & 255, (i >> 8) & 255, i & 255)},
                   {"ipAddress", fmt::format("198.18.{}.{}", (i >> 8) & 255, i & 255)}});
}

Value productOnClient(int i, int j) {
  return Value(Map{{"type", "ProductOnClient"},
                   {"productId", fmt::format("product{}", j)},
                   {"productType", "LocalbootProduct"},
                   {"clientId", fmt::format("client{:05d}.example.org", i)},
                   {"installationStatus", "installed"},
                   {"actionRequest", "none"},
                   {"productVersion", "1.0"},
                   {"packageVersion", "1"}});
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

/// A value as an SQL literal of the dialect.
std::string literal(const Value& v, bool mysql) {
  if (v.isNone()) return "NULL";
  if (v.isBool()) return v.asBool() ? "1" : "0";
  if (v.isInt() || v.isFloat()) return v.str();
  std::string text;
  if (v.isDateTime()) {
    text = isoFormat(v.asDateTime());
    if (text.size() > 10) text[10] = ' ';
  } else {
    text = common::forceUnicode(v);
  }
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    if (c == '\\' && mysql) out += '\\';
    out += c;
  }
  return out + "'";
}

/// The object as the store writes it (defaults filled, row of its table).
Map storedRow(const SQLBackend& store, std::string_view prefix, const Value& hash) {
  Map copy = hash.asMap();
  ObjectHandle object = common::fromHash(*ConfigDataBackend::dataType(prefix).cls, std::move(copy));
  object->setDefaults();
  Map row = store._objectToDatabaseHash(*object);
  row.erase("systemUUID");  // never stored
  return row;
}

std::string insertStatement(std::string_view table, const Map& row, bool mysql) {
  std::string columns, values;
  for (const auto& [name, value] : row) {
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += "`" + name.str() + "`";
    values += literal(value, mysql);
  }
  return fmt::format("INSERT INTO `{}` ({}) VALUES ({});\n", table, columns, values);
}

void writeSql(const Target& target, int clients, int perClient, const std::string& writesFile,
              const std::string& readsFile) {
  const bool mysql = target.mysql;
  std::ofstream out(writesFile);
  for (int i = 0; i < clients; ++i) {
    const Map host = storedRow(*target.store, "host", client(i));
    const std::string id = literal(host.get("hostId", Value()), mysql);
    out << "BEGIN;\n"
        << "SELECT `hostId` FROM `HOST` WHERE `hostId` <> " << id << " AND `hardwareAddress` = "
        << literal(host.get("hardwareAddress", Value()), mysql) << " LIMIT 1;\n"
        << "SELECT * FROM `HOST` WHERE `hostId` = " << id << ";\n"
        << insertStatement("HOST", host, mysql) << "COMMIT;\n";
  }
  for (int i = 0; i < clients; ++i) {
    for (int j = 0; j < perClient; ++j) {
      const Map poc = storedRow(*target.store, "productOnClient", productOnClient(i, j));
      out << "BEGIN;\n"
          << "SELECT * FROM `PRODUCT_ON_CLIENT` WHERE `productId` = " << literal(poc.get("productId", Value()), mysql)
          << " AND `clientId` = " << literal(poc.get("clientId", Value()), mysql) << ";\n"
          << insertStatement("PRODUCT_ON_CLIENT", poc, mysql) << "COMMIT;\n";
    }
  }
  std::ofstream(readsFile) << "SELECT * FROM `HOST`;\nSELECT * FROM `PRODUCT_ON_CLIENT`;\n";
}

/// Reads every client and product on client back as objects; returns the
/// time taken.
double readAll(const Target& target, int clients, int perClient) {
  SQLBackend& store = *target.store;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t hosts = common::forceList(store.call("host_getObjects")).size();
  const std::size_t pocs = common::forceList(store.call("productOnClient_getObjects")).size();
  const double reads = seconds(start);
  if (hosts != static_cast<std::size_t>(clients) || pocs != static_cast<std::size_t>(clients * perClient))
    throw std::runtime_error(fmt::format("read back {} hosts and {} products on clients", hosts, pocs));
  return reads;
}

void run(const Target& target, int clients, int perClient) {
  SQLBackend& store = *target.store;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) store.call("host_insertObject", {client(i)});
  for (int i = 0; i < clients; ++i)
    for (int j = 0; j < perClient; ++j) store.call("productOnClient_insertObject", {productOnClient(i, j)});
  const double writes = seconds(start);
  std::cout << fmt::format("writes {:.3f}\nreads {:.3f}\n", writes, readAll(target, clients, perClient));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw std::runtime_error("usage: sql_store_compare create|run|sql TARGET ...");
    const std::string mode = argv[1];
    int at = 2;
    Target target = openTarget(argv, argc, at);
    auto number = [&](int i) { return std::stoi(argv[i]); };
    if (mode == "create") {
      target.store->backend_createBase();
    } else if (mode == "run" && argc == at + 2) {
      run(target, number(at), number(at + 1));
    } else if (mode == "read" && argc == at + 2) {
      std::cout << fmt::format("reads {:.3f}\n", readAll(target, number(at), number(at + 1)));
    } else if (mode == "sql" && argc == at + 4) {
      writeSql(target, number(at), number(at + 1), argv[at + 2], argv[at + 3]);
    } else {
      throw std::runtime_error("bad arguments for " + mode);
    }
    target.store->backend_exit();
  } catch (const std::exception& e) {
    std::cerr << "sql_store_compare: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
