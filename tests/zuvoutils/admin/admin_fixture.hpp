// The fake service's answers for the admin tool's tests: its interface
// description and data methods (tests/support/fake_service/fixtures/admin_*).
#pragma once

#include <string>

#include "support/run_process.hpp"

namespace zuvo::test {

inline std::string adminFixture(const std::string& name) {
  return readFile(std::string(ZUVO_TEST_SOURCE_DIR) + "/support/fake_service/fixtures/" + name);
}

/// The scenario that makes the fake answer the admin tool's calls.
inline std::string adminScenario() {
  return R"({"rpc_results": {"backend_getInterface": )" + adminFixture("admin_interface.json") +
         R"(, "host_getObjects": )" + adminFixture("admin_hosts.json") +
         R"(, "result_with_error": {"error": "boom", "result": null})" +
         R"(, "result_with_null_error": {"error": null, "result": 1}}})";
}

}  // namespace zuvo::test
