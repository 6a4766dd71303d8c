/*
 * Looks a user or group name up with the reentrant database calls; a failed lookup and an unknown
 * name both give an absent result, and only the number outlives the local buffer.
 */
#include "zuvocommon/system/account_ids.hpp"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace zuvo::common {

std::optional<uid_t> userIdOf(const std::string& name) {
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return found->pw_uid;
}

std::optional<gid_t> groupIdOf(const std::string& name) {
  group gr{}, *found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return found->gr_gid;
}

}  // namespace zuvo::common
