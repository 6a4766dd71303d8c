// System authentication for the access-control layer: the module interface
// and the POSIX module on PAM.
//
// PAMAuthentication runs one PAM transaction per login (start, authenticate,
// account check, credentials, end) under one process-wide lock, answering
// the first prompt without echo with the password. The password is never
// logged; the module's copy is wiped after the transaction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zuvo::legacy::backend {

class AuthenticationModule {
 public:
  virtual ~AuthenticationModule() = default;
  /// A fresh module of the same kind and settings (one per authentication).
  virtual std::shared_ptr<AuthenticationModule> get_instance() const;
  /// Throws BackendAuthenticationError unless the credentials are good
  /// (the base: always, "Not implemented").
  virtual void authenticate(const std::string& username, const std::string& password);
  /// The user's group names (the base: none).
  virtual std::vector<std::string> get_groupnames(const std::string& username);
  /// The administrators' group: `admingroup` of the main configuration's
  /// groups ("zuvoadmin" when not set).
  virtual std::string get_admin_groupname();
  /// The groups listed under `readonly` in the main configuration's groups.
  virtual std::vector<std::string> get_read_only_groupnames();

  bool user_is_admin(const std::string& username);
  /// Whether any of the forced groups (when given) or of the user's groups is read-only.
  bool user_is_read_only(const std::string& username,
                         const std::optional<std::vector<std::string>>& forcedGroups = std::nullopt);
};

class PAMAuthentication : public AuthenticationModule {
 public:
  /// Without a service: "zuvo-auth" when "/etc/pam.d/zuvo-auth" exists
  /// (system root), "sshd" on SLES and openSUSE, "system-auth" on CentOS and
  /// RHEL, else "common-auth".
  explicit PAMAuthentication(std::optional<std::string> service = std::nullopt);
  const std::string& service() const { return service_; }

  std::shared_ptr<AuthenticationModule> get_instance() const override;
  /// Throws BackendAuthenticationError "PAM authentication failed for user
  /// '<user>': <reason>".
  void authenticate(const std::string& username, const std::string& password) override;
  /// Primary group, then every group of the user, lower-cased. Throws
  /// BackendMissingDataError for a user the user database does not hold.
  std::vector<std::string> get_groupnames(const std::string& username) override;

  /// A private PAM configuration directory (pam_start_confdir); absent:
  /// the system's. For tests only.
  static void setConfigDirForTests(std::optional<std::string> directory);

 private:
  std::string service_;
};

/// The module of the system the program runs on: NTAuthentication on
/// Windows, else PAMAuthentication with `pamService`.
std::shared_ptr<AuthenticationModule> systemAuthenticationModule(const std::optional<std::string>& pamService);

}  // namespace zuvo::legacy::backend
