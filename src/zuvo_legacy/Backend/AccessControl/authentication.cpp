/*
 * Checks a user name and password through PAM and turns the account's system groups into
 * lower-case names. The service name is fixed at construction, and each login then runs one PAM
 * transaction that calls back into `converse` for the password. Transactions take turns on a
 * process-wide lock, while the optional configuration directory has a lock of its own. Group
 * lookup is separate from the login and reads the system's user and group databases. The admin and
 * read-only group names come from the main configuration.
 */
#include "zuvo_legacy/Backend/AccessControl/authentication.hpp"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "zuvo_legacy/System/distribution.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

std::mutex pamMutex;  // libpam modules are not all safe for parallel transactions
std::mutex confDirMutex;
std::optional<std::string> pamConfDir;

// What the conversation answers: the password for the first prompt
// without echo; nothing for the others.
struct Conversation {
  // Borrowed, so the string must outlive the PAM transaction that uses it.
  const std::string* password;
  bool answered = false;
};

// libpam may call this several times in one transaction with the same `data`, so `answered`
// carries over between calls. Zeroed memory leaves a null `resp` for each prompt that gets no
// answer. On success libpam takes over the array; on failure it is freed here and `responses`
// stays untouched.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  auto* conversation = static_cast<Conversation*>(data);
  auto* answers = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (!answers) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF && !conversation->answered) {
      answers[i].resp = ::strdup(conversation->password->c_str());  // libpam frees it
      if (!answers[i].resp) {
        std::free(answers);
        return PAM_BUF_ERR;
      }
      conversation->answered = true;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

// A missing, non-text or empty value and a failed read all end in the fallback, so a broken
// configuration does not stop the caller.
std::string groupSetting(std::string_view key, const char* fallback) {
  try {
    Value value = common::config::ZuvoConfig::instance().get("groups", key);
    if (value.isText() && !value.asText().empty()) return value.asText().str();
  } catch (const std::exception& e) {
    logger().debug(fmt::format("Failed to read groups.{} of the main configuration: {}", key, e.what()));
  }
  return fallback;
}

// The dedicated service file wins over the distribution's default, so the order of the checks
// matters.
std::string chooseService() {
  if (std::filesystem::exists(common::systemPath("/etc/pam.d/zuvo-auth"))) return "zuvo-auth";
  if (isSLES() || isOpenSUSE()) return "sshd";
  if (isCentOS() || isRHEL()) return "system-auth";
  return "common-auth";
}

}  // namespace

std::string AuthenticationModule::get_admin_groupname() {
  return groupSetting("admingroup", common::config::DEFAULT_ADMIN_GROUP);
}

std::vector<std::string> AuthenticationModule::get_read_only_groupnames() {
  std::vector<std::string> names;
  std::string listed = groupSetting("readonly", "");
  std::size_t start = 0;
  // With "ops, ,helpdesk" the pieces are "ops", " " and "helpdesk"; the blank one trims to nothing
  // and is dropped. Moving `start` past the end of the text ends the loop.
  while (start <= listed.size()) {
    std::size_t comma = listed.find(',', start);
    if (comma == std::string::npos) comma = listed.size();
    std::string name = listed.substr(start, comma - start);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    if (!name.empty()) names.push_back(name);
    start = comma + 1;
  }
  return names;
}

PAMAuthentication::PAMAuthentication(std::optional<std::string> service)
    : service_(service ? std::move(*service) : chooseService()) {}

std::shared_ptr<AuthenticationModule> PAMAuthentication::get_instance() const {
  // Passing the chosen name on keeps a configured service and avoids choosing again.
  return std::make_shared<PAMAuthentication>(service_);
}

void PAMAuthentication::authenticate(const std::string& username, const std::string& password) {
  std::string secret = password;
  Conversation conversation{&secret};
  pam_conv conv{converse, &conversation};
  std::optional<std::string> confDir;
  {
    // Copied under its own short lock, so changing the directory never waits for a running login.
    std::lock_guard lock(confDirMutex);
    confDir = pamConfDir;
  }
  std::string reason;
  {
    std::lock_guard lock(pamMutex);
    pam_handle_t* handle = nullptr;
    int rc = confDir ? pam_start_confdir(service_.c_str(), username.c_str(), &conv, confDir->c_str(), &handle)
                     : pam_start(service_.c_str(), username.c_str(), &conv, &handle);
    // Each step runs only if the one before succeeded, so `rc` keeps the first failure for the
    // message and for `pam_end`.
    if (rc == PAM_SUCCESS) rc = pam_authenticate(handle, 0);
    if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, 0);
    if (rc == PAM_SUCCESS) rc = pam_setcred(handle, PAM_REINITIALIZE_CRED);
    if (rc != PAM_SUCCESS) reason = pam_strerror(handle, rc);
    if (handle) pam_end(handle, rc);
  }
  // Wipes the local copy before the throw below, so it happens on both outcomes.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!reason.empty())
    throw BackendAuthenticationError(fmt::format("PAM authentication failed for user '{}': {}", username, reason));
}

std::vector<std::string> PAMAuthentication::get_groupnames(const std::string& username) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(username.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    throw BackendMissingDataError(fmt::format("User '{}' not found in the user database", username));
  // Copied out now because the loop below reuses `buffer`, which holds the strings of this entry.
  gid_t primary = found->pw_gid;
  std::vector<gid_t> ids(64);
  int count = static_cast<int>(ids.size());
  // `count` goes in as capacity and comes out as the number of groups. For 70 groups the first
  // call fails with 64 slots and sets 70, and the second call fills them.
  if (getgrouplist(username.c_str(), primary, ids.data(), &count) < 0) {
    ids.resize(static_cast<std::size_t>(count));
    getgrouplist(username.c_str(), primary, ids.data(), &count);
  }
  ids.resize(static_cast<std::size_t>(count));
  // The primary group goes first. It is usually in the list already, and the name check below
  // drops the repeat.
  ids.insert(ids.begin(), primary);
  std::vector<std::string> names;
  for (gid_t id : ids) {
    group groupEntry{};
    group* groupFound = nullptr;
    if (getgrgid_r(id, &groupEntry, buffer.data(), buffer.size(), &groupFound) != 0 || !groupFound) {
      logger().warning(fmt::format("Failed to get group name for gid {}", id));
      continue;
    }
    std::string name = common::forceUnicodeLower(Value(groupFound->gr_name));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

void PAMAuthentication::setConfigDirForTests(std::optional<std::string> directory) {
  std::lock_guard lock(confDirMutex);
  pamConfDir = std::move(directory);
}

}  // namespace zuvo::legacy::backend
