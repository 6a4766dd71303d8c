// Test-only program: writes <count> records "row <n>" to the log database at
// <path> through a database handler, each in a batch of its own (a tight
// loop of write transactions), then closes the handler. Exits 1 with the
// error on standard error when a batch fails.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "zuvocommon/logging/sqlite_log_database.hpp"

using namespace zuvo::common::logging;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " <database> <count>\n";
    return 2;
  }
  try {
    SQLiteHandler handler(argv[1]);
    const int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i) {
      LogRecord r;
      r.level = INFO;
      r.message = "row " + std::to_string(i);
      r.filename = "log_database_writer.cpp";
      handler.handle(r);
      handler.flush();
    }
    handler.close();
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
