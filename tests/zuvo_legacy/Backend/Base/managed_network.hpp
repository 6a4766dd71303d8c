// A small managed network for tests of the extended layer and the replicator:
// a config server, three depot servers (one not a master), three clients,
// products on the depots, configs with states, groups, property states and
// inventory, read from fixtures/managed_network.json into a memory store.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/backend/memory_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend::testing {

/// A temporary directory holding the hardware-audit table of the fixture (one class, MEMORY).
class HardwareConfigDir {
 public:
  HardwareConfigDir() {
    char pattern[] = "/tmp/zuvo-network-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::ofstream(dir_ / "hw.json") << R"json([{"Class": {"Zuvo": "MEMORY", "UI": "Memory"}, "Values": [
        {"Zuvo": "name", "Type": "varchar(50)", "Scope": "g", "UI": "Name"},
        {"Zuvo": "slot", "Type": "varchar(10)", "Scope": "i", "UI": "Slot"}]}])json";
  }
  ~HardwareConfigDir() { std::filesystem::remove_all(dir_); }
  std::string file() const { return (dir_ / "hw.json").string(); }

 private:
  std::filesystem::path dir_;
};

/// Store options for a memory store that reads the fixture's hardware table.
inline Map storeOptions(const HardwareConfigDir& hw) {
  return Map{{"depotId", "config.net.test"}, {"auditHardwareConfigFile", hw.file()}};
}

/// Inserts the fixture's objects, type by type in the data interface's order,
/// with the store's existence tests off meanwhile.
inline void seedManagedNetwork(Backend& store) {
  std::ifstream in(std::string(ZUVO_TEST_SOURCE_DIR) + "/zuvo_legacy/Backend/Base/fixtures/managed_network.json");
  std::stringstream text;
  text << in.rdbuf();
  Value data = common::from_json(text.str());
  store.backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", false}}));
  for (const DataType& type : ConfigDataBackend::dataTypes())
    if (const Value* objects = data.asMap().find(type.prefix))
      for (const Value& v : objects->asList()) {
        Map hash = v.asMap();
        if (!hash.contains("type")) hash.set("type", type.cls->name());
        store.call(type.prefix + "_insertObject", List{Value(std::move(hash))});
      }
  store.backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", true}}));
}

/// The sorted ident texts of a list of objects.
inline std::vector<std::string> identTexts(const Value& objects) {
  std::vector<std::string> out;
  for (const Value& v : common::forceList(objects)) out.push_back(common::asBaseObject(v)->identText());
  std::sort(out.begin(), out.end());
  return out;
}

/// The fixture in a memory store under an extended layer.
class ManagedNetwork : public ::testing::Test {
 protected:
  ManagedNetwork() { seedManagedNetwork(store); }
  ~ManagedNetwork() override { common::resetHardwareConfigForTests(); }

  void setOption(const char* name, bool on) { layer.backend_setOptions(Value(Map{{name, on}})); }
  /// The stored objects of a type matching the filter.
  List storedWhere(const char* prefix, Map filter = {}) {
    return common::forceList(store.call(std::string(prefix) + "_getObjects", List{}, std::move(filter)));
  }
  Value host(const char* id) {
    List hosts = storedWhere("host", Map{{"id", id}});
    return hosts.empty() ? Value() : hosts.front();
  }

  HardwareConfigDir hw;
  MemoryConfigDataBackend store{storeOptions(hw)};
  ExtendedConfigDataBackend layer{store};
};

}  // namespace zuvo::legacy::backend::testing
