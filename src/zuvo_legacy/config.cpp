/*
 * Works out the two admin group names and passes on the built-in MySQL password. Each name sits in
 * a function-local static, which C++ initialises once even with several threads, so later edits of
 * the configuration go unseen while the process runs.
 */
#include "zuvo_legacy/config.hpp"

#include <grp.h>

#include <vector>

#include "zuvo_legacy/Util/File/Zuvo/zuvo_conf_file.hpp"

namespace zuvo::legacy::Config {

namespace {

bool systemGroupExists(const char* name) {
  struct group gr {}, *found = nullptr;
  std::vector<char> buf(16384);
  // An unknown group is reported as success with a null result, hence both tests.
  return ::getgrnam_r(name, &gr, buf.data(), buf.size(), &found) == 0 && found;
}

}  // namespace

const std::string& ZUVO_ADMIN_GROUP() {
  static const std::string value = [] {
    try {
      return ZuvoConfFile().getZuvoAdminGroup();
    } catch (...) {
      return std::string("zuvoadmin");
    }
  }();
  return value;
}

const std::string& FILE_ADMIN_GROUP() {
  static const std::string value = [] {
    try {
      // Both reads must succeed; the admin group is read first.
      ZUVO_ADMIN_GROUP();
      ZuvoConfFile().getZuvoAdminGroup();
      return ZuvoConfFile().getZuvoFileAdminGroup();
    } catch (...) {
      return std::string(systemGroupExists("fennick") ? "fennick" : "zuvofileadmins");
    }
  }();
  return value;
}

std::string_view DEFAULT_MYSQL_PASSWORD() { return ZUVO_DEFAULT_MYSQL_PASSWORD; }

}  // namespace zuvo::legacy::Config
