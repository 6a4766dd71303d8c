// Service-user credentials of ConfigDataBackend: the password file holds one
// line "<user>:<password encrypted with the depot's host key>" per user.
//
// The file is read under a shared lock and rewritten under one exclusive lock
// held from reading to writing, so no concurrent update is lost. Neither a
// password nor a private key is ever logged.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"
#include "zuvo_legacy/Util/File/file.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy::backend {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Guards homeLookupOverride, which is shared by the whole process.
std::mutex homeLookupMutex;
std::function<std::optional<std::string>(const std::string&)> homeLookupOverride;

/// The home directory the user database gives for `user`.
std::optional<std::string> homeDirectory(const std::string& user) {
  {
    std::lock_guard lock(homeLookupMutex);
    // The replacement runs with the lock held, so it must not call setHomeDirectoryLookupForTests,
    // which takes the same non-recursive mutex.
    if (homeLookupOverride) return homeLookupOverride(user);
  }
  struct passwd pw, *found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown user gives return code 0 with a null result, so both are tested. An entry too big
  // for the buffer is an error code and also ends as no directory.
  if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  // pw_dir points into the local buffer, so the text is copied before the buffer goes away.
  return std::string(found->pw_dir);
}

struct PasswdLine {
  std::string user;
  std::string encrypted;
};

/// The user and encrypted password of a raw line, or nothing for a comment,
/// a blank line or a line of another form.
std::optional<PasswdLine> parseLine(const std::string& path, const std::string& raw) {
  // The user is the text up to the first colon, and the encrypted part may not contain whitespace.
  // "anna: 0a1b" gives "anna" and "0a1b"; a line without a colon does not match.
  static const common::Regex pattern(R"(^\s*([^:]+):\s*(\S+)\s*$)");
  ConfigFile file(path);
  // ConfigFile is used here just to clean a single line held in memory. No line left over means
  // there was no entry on it.
  Lines cleaned = file.parse(Lines{raw});
  if (cleaned.size() != 1) return std::nullopt;
  auto m = pattern.match(cleaned[0]);
  if (!m) return std::nullopt;
  return PasswdLine{m->group(1), m->group(2)};
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
Lines splitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Also takes off a carriage return, so lines with Windows endings are written back with a plain
// newline.
std::string rstrip(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.pop_back();
  return s;
}

const BaseObject* firstObject(const List& objects) {
  return objects.empty() ? nullptr : common::asBaseObject(objects.front());
}

}  // namespace

void ConfigDataBackend::setHomeDirectoryLookupForTests(
    std::function<std::optional<std::string>(const std::string&)> lookup) {
  std::lock_guard lock(homeLookupMutex);
  homeLookupOverride = std::move(lookup);
}

// Decrypts the stored password with the depot's key and, when a host is given, encrypts it again
// with that host's key, so that host can read it with its own key. Without a host id the result
// holds the password in plain form.
Map ConfigDataBackend::user_getCredentials(const Value& username, const Value& hostId) {
  std::string user = common::forceUnicodeLower(username);
  std::optional<std::string> host;
  if (!hostId.isNone()) host = common::forceHostId(hostId);

  std::optional<std::string> encrypted;
  {
    ConfigFile file(passwdFile_);
    for (const std::string& line : file.parse()) {
      auto entry = parseLine(passwdFile_, line);
      if (entry && entry->user == user) {
        // The first entry of the user wins; later ones are not looked at.
        encrypted = entry->encrypted;
        break;
      }
    }
  }
  if (!encrypted)
    throw BackendMissingDataError(fmt::format("Username '{}' not found in '{}'", user, passwdFile_));

  // The depot comes from this backend itself, not through the context.
  List depots = common::forceList(call("host_getObjects", List{}, Map{{"id", depotId_}}));
  const BaseObject* depot = firstObject(depots);
  if (!depot) throw BackendMissingDataError(fmt::format("Depot '{}'' not found in backend", depotId_));
  const Value& depotKey = depot->get("zuvoHostKey");
  if (!depotKey.truthy()) throw BackendMissingDataError(fmt::format("Host key for depot '{}' not found", depotId_));
  std::string password = blowfishDecrypt(depotKey.asText(), *encrypted);

  std::string privateKey;
  if (user == "fennick") {
    // The private key is optional: an Exception in this block leaves it empty, and the password is
    // still returned.
    try {
      std::optional<std::string> home = homeDirectory(user);
      if (!home) throw KeyError(fmt::format("getpwnam(): name not found: '{}'", user));
      std::string path = *home + "/.ssh/id_rsa";
      std::ifstream in(path, std::ios::binary);
      if (!in) throw FileNotFoundError(fmt::format("Cannot read '{}'", path));
      std::stringstream text;
      text << in.rdbuf();
      privateKey = text.str();
    } catch (const Exception& e) {
      logger().debug(fmt::format("Failed to read private key: {}", e.text()));
      privateKey.clear();
    }
  }

  if (host) {
    List hosts = contextGetObjects("host", List{}, Map{{"id", *host}});
    const BaseObject* target = firstObject(hosts);
    if (!target) throw BackendMissingDataError(fmt::format("Host '{}' not found in backend", *host));
    std::string key = common::forceUnicode(target->get("zuvoHostKey"));
    password = blowfishEncrypt(key, password);
    // An empty private key stays an empty string, so the caller can still tell that there is none.
    if (!privateKey.empty()) privateKey = blowfishEncrypt(key, privateKey);
  }
  return Map{{"password", password}, {"rsaPrivateKey", privateKey}};
}

void ConfigDataBackend::user_setCredentials(const Value& username, const Value& password) {
  std::string user = common::forceUnicodeLower(username);
  std::string secret = common::forceUnicode(password);
  // Registered with the log filter before anything below can fail or write a message.
  common::logging::add_secret(secret);
  if (secret.find('"') != std::string::npos) throw ValueError("Character '\"' not allowed in password");

  List depots = contextGetObjects("host", List{}, Map{{"id", depotId_}});
  const BaseObject* depot = firstObject(depots);
  if (!depot)
    throw BackendMissingDataError(
        fmt::format("Depot {} not found in backend {}", depotId_, _getContext().textForm()));
  // Encrypting before the file is touched means a missing depot or a failed encryption leaves the
  // password file as it was.
  std::string encrypted = blowfishEncrypt(common::forceUnicode(depot->get("zuvoHostKey")), secret);

  // A new file is made group-readable and -writable (less the umask).
  int created = ::open(passwdFile_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (created >= 0)
    ::close(created);
  else if (errno != EEXIST)
    OSError::raiseFromErrno(errno, passwdFile_);

  LockableFile file(passwdFile_);
  file.open("r+");  // exclusive lock from reading to writing
  Lines kept;
  for (const std::string& raw : splitLines(file.read())) {
    auto entry = parseLine(passwdFile_, raw);
    // Drops every old entry of this user but keeps comments, blank lines and lines of another
    // form. With "# note", "anna:01" and "bert:02", setting anna's password writes "# note",
    // "bert:02" and then the new anna line.
    if (!entry || entry->user != user) kept.push_back(rstrip(raw));
  }
  kept.push_back(user + ":" + encrypted);
  std::string text;
  for (const std::string& line : kept) text += line + "\n";
  // Reading left the position at the end, so it goes back to the start, and the old content is cut
  // off; otherwise the tail of a longer old text could remain.
  file.seek(0);
  file.truncate(0);
  file.write(text);
  file.close();
}

}  // namespace zuvo::legacy::backend
