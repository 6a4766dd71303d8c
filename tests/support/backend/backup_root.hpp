// A temporary system root with a configuration directory, a file data
// store, a DHCP configuration file and the backend files that name them,
// and verbs to snapshot trees and to write archives member by member.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/run_process.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backup_archive.hpp"
#include "zuvocommon/package/archive_stream.hpp"

namespace zuvo::legacy::testing {

/// One line per entry below `dir` (type, mode, owner, time, content digest
/// or link target), keyed by relative path; "" for a missing tree.
std::map<std::string, std::string> snapshot(const std::string& dir);

/// Hex SHA-1 of a text.
std::string sha1Hex(const std::string& text);

/// One member of a hand-made archive.
struct Member {
  std::string name;
  common::package::MemberType type = common::package::MemberType::file;
  std::string content{};  // file content, or link target
  bool checksum = true;  // whether CONTROL/checksums gets a correct line
  std::uint32_t mode = 0644;
};

/// Writes a plain tar archive of `members` with both control members.
void writeArchive(const std::string& path, const std::vector<Member>& members,
                  const std::string& sysinfo = "hostname: backup\n");

/// Runs `body` in a child process killed (SIGKILL) after `delayMs`
/// milliseconds, or left to end when `delayMs` is negative. Returns the
/// child's wait status; the child exits with 1 when `body` throws.
int runKilledAfter(int delayMs, const std::function<void()>& body);

/// Runs `body` in a child process with a private mount namespace (mounts
/// made there vanish with it); its exit code, 77 when there is no such
/// namespace here, 4 when `body` throws (the error goes to standard error).
int inPrivateMounts(const std::function<int()>& body);

class BackupRoot : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Writes "/etc/zuvo/backends/<file>" (below the root).
  void backendFile(const std::string& file, const std::string& text);
  /// Writes "/etc/zuvo/backendManager/dispatch.conf".
  void dispatch(const std::string& text);
  /// Creates an archive of configuration, file store and DHCP file.
  std::filesystem::path create(const std::string& compression = "");

  std::string at(const std::string& rel) const { return root / rel; }
  std::string conf() const { return at("etc/zuvo"); }
  std::string base() const { return at("var/lib/zuvo/config"); }
  std::string dhcp() const { return at("etc/dhcp/dhcpd.conf"); }
  std::string backups() const { return at("backups"); }

  test::TempDir root;
};

}  // namespace zuvo::legacy::testing
