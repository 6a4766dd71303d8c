// What every authentication module shares, and the module of the system
// the program runs on.
#include <algorithm>

#include "zuvo_legacy/Backend/AccessControl/authentication.hpp"
#include "zuvocommon/exceptions.hpp"
#ifdef _WIN32
#include "zuvo_legacy/Backend/AccessControl/nt_authentication.hpp"
#endif

namespace zuvo::legacy::backend {

// The base holds no state, so a default-constructed object is already a fresh instance. A derived
// module that inherits this gets back a plain base object, whose authenticate throws.
std::shared_ptr<AuthenticationModule> AuthenticationModule::get_instance() const {
  return std::make_shared<AuthenticationModule>();
}

void AuthenticationModule::authenticate(const std::string&, const std::string&) {
  throw BackendAuthenticationError("Not implemented");
}

std::vector<std::string> AuthenticationModule::get_groupnames(const std::string&) { return {}; }

bool AuthenticationModule::user_is_admin(const std::string& username) {
  // The comparison below is exact, letter case included, so a module that returns lower-cased
  // group names needs a lower-cased administrators' group to match.
  std::string admin = get_admin_groupname();
  for (const std::string& group : get_groupnames(username))
    if (group == admin) return true;
  return false;
}

bool AuthenticationModule::user_is_read_only(const std::string& username,
                                             const std::optional<std::vector<std::string>>& forcedGroups) {
  std::vector<std::string> readOnly = get_read_only_groupnames();
  // With no read-only groups the answer is settled, so the user's groups are not looked up and a
  // failing lookup cannot surface here.
  if (readOnly.empty()) return false;
  // Forced groups replace the user's own and skip the lookup. A given but empty list therefore
  // yields false.
  std::vector<std::string> groups = forcedGroups ? *forcedGroups : get_groupnames(username);
  for (const std::string& group : groups)
    if (std::find(readOnly.begin(), readOnly.end(), group) != readOnly.end()) return true;
  return false;
}

std::shared_ptr<AuthenticationModule> systemAuthenticationModule(const std::optional<std::string>& pamService) {
#ifdef _WIN32
  (void)pamService;
  return std::make_shared<NTAuthentication>();
#else
  return std::make_shared<PAMAuthentication>(pamService);
#endif
}

}  // namespace zuvo::legacy::backend
