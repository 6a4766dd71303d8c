// What scripts reach as ZUVO.Config: the group, user and path constants.
#include "zuvo_legacy/config.hpp"
#include "zuvo_legacy/script_table.hpp"

namespace zuvo::legacy::scripts {

Module configModule() {
  Module m;
  m.constants.set("ZUVO_ADMIN_GROUP", Config::ZUVO_ADMIN_GROUP());
  m.constants.set("FILE_ADMIN_GROUP", Config::FILE_ADMIN_GROUP());
  m.constants.set("DEFAULT_DEPOT_USER", std::string(Config::DEFAULT_DEPOT_USER));
  m.constants.set("DEFAULT_DEPOT_USER_HOME", std::string(Config::DEFAULT_DEPOT_USER_HOME));
  m.constants.set("ZUVO_GLOBAL_CONF", std::string(Config::ZUVO_GLOBAL_CONF));
  m.constants.set("ZUVOCONFD_USER", std::string(Config::ZUVOCONFD_USER));
  return m;
}

}  // namespace zuvo::legacy::scripts
