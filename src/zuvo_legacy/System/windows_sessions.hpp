// The Windows layer's sessions, shutdown, window stations and desktops,
// user tokens, commands in a session and impersonation, over the platform
// interface of windows_platform.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zuvo_legacy/System/windows_platform.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::Windows {

using windows::Handle;

/// Session states and protocols: platform value and name, in table order.
using NamedValues = std::vector<std::pair<int, std::string>>;
const NamedValues& WTS_STATES();
const NamedValues& WTS_PROTOCOLS();

// ---- sessions ----

/// Ids of the sessions with a user in the given states (default: active
/// and disconnected) and of the given protocol; values or names.
std::vector<std::int64_t> getActiveSessionIds(const Value& protocol = {}, const Value& states = {});
std::optional<std::int64_t> getActiveSessionId();
/// The session's entry with user, protocol, domain, state and protocol
/// names; empty when there is no such session.
Map getSessionInformation(const Value& sessionId);
std::vector<Map> getActiveSessionInformation();
/// The sessions of a user ("DOMAIN\name" matches "name" in any case).
std::vector<std::int64_t> getUserSessionIds(const Value& username);
/// Logs off the given session, else the user's, else the console
/// session; session 0 never.
void logoffSession(const Value& session_id = {}, const Value& username = {});
void logoffCurrentUser(const Value& session_id = {}, const Value& username = {});
/// Disconnects a session, chosen as by logoffSession.
void lockSession(const Value& session_id = {}, const Value& username = {});
void lockWorkstation(const Value& session_id = {}, const Value& username = {});
/// The console session's id; 1 (with a warning) when it cannot be read.
std::int64_t getActiveConsoleSessionId();
std::string getActiveDesktopName();

// ---- shutdown and privileges ----

void reboot(const Value& wait = Value(10));
void shutdown(const Value& wait = Value(10));
void abortShutdown();
void adjustPrivilege(const Value& priv, const Value& enable = Value(1));

// ---- window stations, desktops, access lists ----

std::optional<Handle> createWindowStation(const Value& name);
/// Creates a desktop with the access list of "default"; with runCommand,
/// starts that command line on it.
std::optional<Handle> createDesktop(const Value& name, const Value& runCommand = {});
std::vector<std::string> getDesktops(std::optional<Handle> winsta = std::nullopt);
void switchDesktop(const Value& name);
/// Appends the entries of `src` to `dest`; answers their number.
std::size_t copyACL(const windows::Acl& src, windows::Acl& dest);
std::vector<std::size_t> addUserToDesktop(Handle desktop, const std::string& userSid);
std::vector<std::size_t> addUserToWindowStation(Handle winsta, const std::string& userSid);

// ---- tokens and commands in a session ----

/// The token's logon SID.
std::optional<std::string> getUserSidFromHandle(Handle token);
/// A new primary token (owned by the caller) made from the token of the
/// process `duplicateFrom` in the session.
Handle getUserToken(const Value& sessionId = {}, const Value& duplicateFrom = Value("winlogon.exe"));
/// Starts a command as the session's user on a desktop of the session.
/// Without waiting: the process information (its handles owned by the
/// caller); after waiting: nothing.
std::optional<windows::ProcessInformation> runCommandInSession(
    const Value& command, const Value& sessionId = {}, const Value& desktop = Value("default"),
    const Value& duplicateFrom = Value("winlogon.exe"), const Value& waitForProcessEnding = Value(true),
    const Value& timeoutSeconds = Value(0), const Value& noWindow = Value(false), const Value& shell = Value(true));

/// Logs a user on (or takes a given token), optionally with a desktop of
/// its own, a loaded profile and environment, and impersonates it on the
/// calling thread; end() (or destruction) undoes it all.
class Impersonate {
 public:
  /// The password is registered with the secret filter here and wiped once
  /// the logon has used it. A given token belongs to the object.
  explicit Impersonate(const Value& username = Value(""), const Value& password = Value(""),
                       std::optional<Handle> userToken = std::nullopt, const Value& desktop = Value("default"));
  ~Impersonate();
  Impersonate(const Impersonate&) = delete;
  Impersonate& operator=(const Impersonate&) = delete;

  void start(const Value& logonType = Value("INTERACTIVE"), const Value& newDesktop = Value(false),
             const Value& createEnvironment = Value(false));
  std::optional<windows::ProcessInformation> runCommand(const Value& command,
                                                        const Value& waitForProcessEnding = Value(true),
                                                        const Value& timeoutSeconds = Value(0),
                                                        const std::optional<windows::Environment>& environment = {});
  /// Undoes start step by step; never throws.
  void end();

  const std::string& username() const { return username_; }
  const std::string& domain() const { return domain_; }
  bool holdsPassword() const { return !password_.empty(); }
  const std::string& winsta() const { return winsta_; }
  const std::string& desktop() const { return desktop_; }
  const std::optional<Handle>& userToken() const { return userToken_; }
  const std::optional<std::string>& logonType() const { return logonType_; }
  const std::optional<windows::Environment>& userEnvironment() const { return userEnvironment_; }

 private:
  void grantAccess(Handle winsta, Handle desktop);

  std::string username_;
  std::string domain_;
  std::string password_;
  std::string winsta_;
  std::string desktop_;
  std::optional<Handle> userToken_;
  std::optional<std::string> logonType_;
  std::optional<Handle> userProfile_;
  std::optional<windows::Environment> userEnvironment_;
  std::optional<Handle> saveWindowStation_;
  std::optional<Handle> saveDesktop_;
  std::optional<Handle> newWindowStation_;
  std::optional<Handle> newDesktop_;
};

}  // namespace zuvo::legacy::Windows
