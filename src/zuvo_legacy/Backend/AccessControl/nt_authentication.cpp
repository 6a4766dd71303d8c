/*
 * Checks Windows logons and derives a user's groups from the local group lists, with each system
 * call going through the platform interface. A logon only proves the password, so its token is
 * closed straight away. The group lookup walks the local groups page by page, resolves the
 * members' SIDs to account names and compares them with the user name in lower case. An
 * administrators' group SID is resolved once, on construction, and its name then takes precedence
 * over the configured group.
 */
#include "zuvo_legacy/Backend/AccessControl/nt_authentication.hpp"

#include <cstdint>
#include <exception>

#include <fmt/format.h>

#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/windows_platform.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

namespace w = windows;
using system_log::errorText;
using system_log::logger;

// The local computer (no server name) for the group listings; "." names
// the local account database for the logon.
const std::string kLocalServer;
const std::string kLocalDomain = ".";
constexpr int kNoneMapped = 1332;  // ERROR_NONE_MAPPED

std::string lower(const std::string& text) { return common::forceUnicodeLower(Value(text)); }

}  // namespace

NTAuthentication::NTAuthentication(std::optional<std::string> adminGroupSid)
    : adminGroupSid_(std::move(adminGroupSid)) {
  if (!adminGroupSid_) return;
  try {
    adminGroupName_ = w::platform().lookupAccountSid(*adminGroupSid_);
  } catch (const std::exception& e) {
    logger().error(fmt::format("Failed to lookup group with sid '{}': {}", *adminGroupSid_, errorText(e)));
  }
}

std::shared_ptr<AuthenticationModule> NTAuthentication::get_instance() const {
  // Passes on the SID, not the resolved name, so each new instance repeats the lookup.
  return std::make_shared<NTAuthentication>(adminGroupSid_);
}

void NTAuthentication::authenticate(const std::string& username, const std::string& password) {
  w::Platform& os = w::platform();
  w::Handle token = 0;
  try {
    token = os.logonUser(username, kLocalDomain, password, w::kLOGON32_LOGON_NETWORK, w::kLOGON32_PROVIDER_DEFAULT);
  } catch (const std::exception& e) {
    throw BackendAuthenticationError(
        fmt::format("Win32security authentication failed for user '{}': {}", username, errorText(e)));
  }
  // The credentials are already accepted here, so a failed close is only logged and does not turn
  // into a rejected login.
  try {
    os.closeHandle(token);
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Failed to close the logon token of user '{}': {}", username, errorText(e)));
  }
}

std::vector<std::string> NTAuthentication::get_groupnames(const std::string& username) {
  w::Platform& os = w::platform();
  const std::string wanted = lower(username);
  std::vector<std::string> groups;
  std::uintptr_t groupResume = 0;
  w::NamePage groupPage;
  do {
    groupPage = os.netLocalGroupEnum(kLocalServer, groupResume);
    for (const std::string& group : groupPage.items) {
      bool member = false;
      // Member paging starts from zero again for every group; the outer position in groupResume is
      // kept apart from it.
      std::uintptr_t memberResume = 0;
      w::NamePage memberPage;
      do {
        memberPage = os.netLocalGroupGetMembers(kLocalServer, group, memberResume);
        for (const std::string& sid : memberPage.items) {
          std::string name;
          try {
            name = os.lookupAccountSid(sid);
          } catch (const OSError& e) {
            // A member whose account was removed keeps its SID in the group.
            if (e.errnum() != kNoneMapped) throw;
            // Only an unmapped SID is skipped; another lookup error ends the whole listing.
            logger().debug(fmt::format("No account for sid '{}' in group '{}'", sid, group));
            continue;
          }
          // An account that resolves to an empty name never matches, even when the wanted name is
          // empty too.
          if (!name.empty() && lower(name) == wanted) member = true;
        }
      } while (memberPage.more);
      if (member) groups.push_back(lower(group));
    }
  } while (groupPage.more);
  return groups;
}

std::string NTAuthentication::get_admin_groupname() {
  // Lower-cased like the group names above, because user_is_admin compares the two exactly.
  return lower(adminGroupName_ ? *adminGroupName_ : AuthenticationModule::get_admin_groupname());
}

}  // namespace zuvo::legacy::backend
