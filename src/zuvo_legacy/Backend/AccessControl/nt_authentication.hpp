// The Windows authentication module of the access-control layer: logons
// through the platform's LogonUser and group names from the local groups,
// over the Windows layer's platform interface (so the same logic runs over
// the real Windows API and over the in-memory platform of the tests).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zuvo_legacy/Backend/AccessControl/authentication.hpp"

namespace zuvo::legacy::backend {

class NTAuthentication : public AuthenticationModule {
 public:
  /// With `adminGroupSid`, the administrators' group is the account name of
  /// that SID; a failed lookup is logged and the configured group stays.
  explicit NTAuthentication(std::optional<std::string> adminGroupSid = std::nullopt);
  const std::optional<std::string>& adminGroupSid() const { return adminGroupSid_; }

  std::shared_ptr<AuthenticationModule> get_instance() const override;
  /// A network logon of the local account. Throws BackendAuthenticationError
  /// "Win32security authentication failed for user '<user>': <error>".
  void authenticate(const std::string& username, const std::string& password) override;
  /// The local groups that have a member of that name (letter case aside),
  /// lower-cased, in the platform's order.
  std::vector<std::string> get_groupnames(const std::string& username) override;
  /// The looked-up name, else the configured group; lower-cased.
  std::string get_admin_groupname() override;

 private:
  std::optional<std::string> adminGroupSid_;
  std::optional<std::string> adminGroupName_;
};

}  // namespace zuvo::legacy::backend
