// Write confinement of child processes with Landlock (Linux 5.13 and later;
// no privilege needed, root included).
//
// A WriteConfinement is a rule set made in the parent that lets a process
// create, write, truncate, link, rename or remove files only beneath one
// directory (and write to /dev/null); reading and executing stay allowed
// everywhere. A child started
// with it (subprocess::StartOptions::childSetup) restricts itself after
// PR_SET_NO_NEW_PRIVS, just before it executes the program, so the program
// and everything it starts are held by the kernel: a write outside fails
// with EACCES, whatever links the program made or follows.
//
// Landlock does not cover changes of mode, owner or times (a program that
// follows a link it made to a directory outside could change its mode):
// the child also takes a mount namespace of its own (as root, or in a user
// namespace of its own that keeps its ids) where every mount is read-only
// but a bind mount of the directory. Where the kernel gives neither, no
// rule set is made.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::common {

class WriteConfinement final : public subprocess::ChildSetup {
 public:
  /// The rule set for `directory`, or nullptr when the kernel has no
  /// Landlock, it is disabled, it is turned off for tests, or this process's
  /// children cannot make the read-only mount namespace. Throws
  /// OSError when the directory cannot be opened or the rule set not made.
  static std::unique_ptr<WriteConfinement> beneath(const std::filesystem::path& directory);
  ~WriteConfinement();
  WriteConfinement(const WriteConfinement&) = delete;
  WriteConfinement& operator=(const WriteConfinement&) = delete;

  /// In the forked child: the read-only mount namespace, no new
  /// privileges, then the rule set. 0 or the errno that failed.
  int inChild() const noexcept override;

  /// The Landlock ABI version the kernel offers (0: none or disabled).
  static int abiVersion();
  /// Whether beneath() gives rule sets (the kernel has Landlock, it is not
  /// turned off for tests, and children can make the read-only mount
  /// namespace).
  static bool available();

 private:
  explicit WriteConfinement(int rulesetFd) : rulesetFd_(rulesetFd) {}
  int rulesetFd_;
  std::string directory_, uidMap_, gidMap_;  // made in the parent: the child only reads them
};

/// Test seam: with `off`, beneath() answers nullptr as on a kernel without
/// Landlock, until it is called again with false.
void set_landlock_off_for_tests(bool off);

}  // namespace zuvo::common
