// zuvo_mariadb_test_server start|stop <state file>: the CTest fixture that
// starts the one MariaDB test server of a test run and stops it again.
#include <cstdio>
#include <exception>
#include <string>

#include <unistd.h>

#include "support/mariadb_server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s start|stop <state file>\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1], state = argv[2];
  try {
    if (command == "start") {
      // A server left behind by an interrupted run is stopped first.
      try {
        zuvo::test::stopMariaDBServer(zuvo::test::readMariaDBState(state));
      } catch (const std::exception&) {
      }
      auto server = zuvo::test::startMariaDBServer();
      zuvo::test::writeMariaDBState(state, server);
      std::printf("MariaDB test server pid %d, socket %s, port %d\n", server.pid, server.socket.c_str(), server.port);
      return 0;
    }
    if (command == "stop") {
      zuvo::test::stopMariaDBServer(zuvo::test::readMariaDBState(state));
      ::unlink(state.c_str());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "unknown command '%s'\n", command.c_str());
  return 2;
}
