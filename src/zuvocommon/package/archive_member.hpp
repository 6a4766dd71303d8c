// The one check of archive member names that every extractor of the system
// uses, and the staging area that keeps a refused archive out of its
// destination.
//
// Rule sets:
//   packages       a leading "/" is dropped (a directory member "/" stands
//                  for the destination itself); ".." components, symbolic
//                  links whose target lies outside the destination, hard
//                  links to anything outside and device files are refused.
//   no_absolute    as packages, but absolute names are refused.
//   config_backup  symbolic links are recreated with their recorded target,
//                  whatever it is (never followed); absolute names and ".."
//                  are refused; hard links must point inside.
//   backup_restore config_backup, stricter, for one step of a backup
//                  restore: every name lies below the step's prefix (whole
//                  components: "file" never takes "file2/x") and has no
//                  empty, "." or ".." part; only files, directories,
//                  symbolic links and hard links to a regular file member
//                  checked earlier by the same validator are accepted.
// In every rule set a name given twice (as the same path) is refused: one
// reader keeps the first, another lets the later replace it. A member below
// a symbolic link of the same archive is refused, so nothing is ever written through a link, and a hard link to a
// symbolic link of the archive is judged as that symbolic link placed at the
// hard link's own name (link() links the symbolic link itself).
//
// Extraction goes into a StagingArea: a private directory inside the
// destination, walked (never following a link) and then moved into place by
// commit(), and removed with everything in it when the area is destroyed
// uncommitted. The walk judges what the extracting program really wrote,
// whatever its reading of the archive was; commit() refuses to move
// anything below a link already in the destination (server data into "/"
// may go through links of the system itself) and leaves the destination as
// it was when it fails. A staging area holds a lock on its directory while
// it lives, so that one a killed process left is known and removed.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "zuvocommon/utils/json.hpp"

namespace zuvo::common::package {

enum class MemberRules { packages, no_absolute, config_backup, backup_restore };

enum class MemberType { file, directory, symlink, hardlink, device, fifo, other };

struct ArchiveMember {
  std::string name;
  MemberType type = MemberType::file;
  std::string link_target;  // symlink target or hard-link target member name
  std::int64_t size = -1;   // content size of a file as recorded (-1: not known)
  // A cpio header's link facts (links 0: not known).
  std::uint64_t links = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

/// GNU cpio's hard links: a regular member with more than one link whose
/// device and inode an earlier member of the archive had is made as a hard
/// link to that earlier member's name, whatever that name is by then, and
/// its data are dropped. In the newc and crc formats a member without data
/// waits for the member that carries them (and is linked to it when that
/// one is made) or, failing that, for the end of the archive. take() turns
/// the members in archive order into what the program makes, in the order
/// it makes them.
class CpioLinks {
 public:
  /// `deferring`: the newc or crc format.
  explicit CpioLinks(bool deferring) : deferring_(deferring) {}
  /// What is made for `member` now: nothing (it waits), the member itself
  /// (a file, or a hard link to the earlier name), then members that
  /// waited for it (hard links).
  std::vector<ArchiveMember> take(ArchiveMember member);
  /// What is made at the end: the members that still wait.
  std::vector<ArchiveMember> finish();

 private:
  bool deferring_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> first_;
  std::vector<ArchiveMember> waiting_;
};

/// The members `library` (libarchive's reading of a cpio archive, in
/// archive order) as GNU cpio makes them (CpioLinks).
std::vector<ArchiveMember> cpio_members_as_made(const std::vector<ArchiveMember>& library, bool deferring);

/// Checks the members of one archive, in archive order.
class ArchiveMemberValidator {
 public:
  explicit ArchiveMemberValidator(MemberRules rules = MemberRules::packages) : rules_(rules) {}
  /// The backup_restore rules below `prefix` (a member name without a
  /// final "/"); check() answers names relative to it.
  ArchiveMemberValidator(MemberRules rules, std::string prefix) : rules_(rules), prefix_(std::move(prefix)) {}

  /// Whether `name` is `prefix` or lies below it, by whole components.
  static bool below(std::string_view name, std::string_view prefix);

  /// The member's path relative to the destination ("" for the destination
  /// itself), with "." components removed. Throws ValueError naming the
  /// member and the reason when the member is refused.
  std::string check(const ArchiveMember& member);

  /// A hard-link target in its relative form (call after check()).
  std::string hardlink_target(const ArchiveMember& member) const;

 private:
  std::string relative(const std::string& name, const ArchiveMember& member, std::string_view what) const;

  std::string strictRelative(const std::string& name, const ArchiveMember& member, std::string_view what) const;
  /// Refuses a symbolic link at `rel` whose `target` would lead outside.
  void checkLinkTarget(const ArchiveMember& member, const std::string& rel, const std::string& target) const;

  MemberRules rules_;
  std::string prefix_;
  std::map<std::string, std::string, std::less<>> symlinks_;  // relative name -> link target
  /// What the members so far say of a relative name.
  struct Seen {
    bool named = false;      // a member of that name
    bool directory = false;  // a directory member, or a directory on a member's way
    bool file = false;       // a file (or a hard link to one): what a hard link may name
  };
  /// The name's entry, or nullptr.
  const Seen* seen(std::string_view name) const;

  std::map<std::string, Seen, std::less<>> seen_;
  std::string lastParent_;  // the directory of the last member accepted
};

/// The members GNU tar reports in its verbose listing ("--list --verbose
/// --quoting-style=c --numeric-owner --full-time", run in the "C" locale),
/// in archive order: what its extraction of the same bytes writes; also
/// what it prints extracting with "--verbose" twice (the lines that tell of
/// a directory it makes unlisted are no members). Throws ValueError for a
/// line it cannot read.
std::vector<ArchiveMember> members_of_tar_listing(std::string_view listing);
/// The options that make GNU tar list its members in that form.
const std::vector<std::string>& tar_listing_options();

/// The members GNU cpio reports in its verbose listing ("--extract --list
/// --verbose --numeric-uid-gid --quiet", run in the "C" locale), in archive
/// order: what its extraction of the same bytes writes. GNU cpio prints
/// names unquoted: a link's target is told apart from its name by its
/// length (the member's size). Throws ValueError for a line it cannot read.
std::vector<ArchiveMember> members_of_cpio_listing(std::string_view listing);
/// The command that lists a cpio archive on standard input in that form.
const std::vector<std::string>& cpio_listing_command();

/// Refuses the archive `shown` (ValueError naming the first member they
/// differ in) unless the extracting program's reading `program` and the
/// library's reading `library` of the same bytes hold the same members in
/// the same order: names (compared as the paths they make), kinds, link
/// targets and, for files, sizes and (where both tell) link counts. Two
/// readers that agree leave no name unchecked that the listing of one
/// could hide (GNU cpio prints names unquoted), nor bytes that one reads
/// as data and the other as headers.
void require_same_members(const std::vector<ArchiveMember>& program, const std::vector<ArchiveMember>& library,
                          const std::string& shown);

/// require_same_members for two readings that arrive as they are read, on
/// two threads: each side hands its members in archive order; what one
/// side read ahead of the other waits for it, and a member is dropped once
/// both sides had it, so that only the distance between the readers is
/// kept. finish() (once both sides are done) refuses the archive as
/// require_same_members would, naming the same member.
class MemberMatch {
 public:
  /// Takes the program's next members (and leaves `members` empty).
  void program(std::vector<ArchiveMember>& members);
  void library(ArchiveMember member);
  void finish(const std::string& shown);

 private:
  void take(ArchiveMember member, bool fromProgram);  // with lock_ held

  std::mutex lock_;
  std::deque<ArchiveMember> ahead_;  // read by one side only so far
  bool programAhead_ = false;        // which side ahead_ holds
  std::optional<std::string> differs_;  // the first member the readings differ in
};

using zuvo::escaped_utf8;

/// A name as GNU tar lists it in its escape style (no quotes around it):
/// "\\" for a backslash, "\a" ... "\v" and octal digits for the bytes it
/// does not show, taken back to the name's bytes. A backslash that begins
/// no such escape stays as it is.
std::string tar_unescaped(std::string_view listed);

/// The process's file-creation mask, read without changing it.
mode_t current_umask();

/// Removes `path` with everything below it, never following a link, making
/// directories without owner permissions writable first. Throws OSError.
void remove_tree(const std::filesystem::path& path);

/// The symbolic links that the commits of one installation made (by
/// device and inode), so that a later commit of the same installation
/// never goes through one of them.
class PlantedLinks {
 public:
  void add(dev_t device, ino_t inode) { links_.insert({device, inode}); }
  bool contains(dev_t device, ino_t inode) const { return links_.count({device, inode}) > 0; }

 private:
  std::set<std::pair<dev_t, ino_t>> links_;
};

struct StagingOptions {
  /// The rules the staged tree is walked with (packages or no_absolute).
  MemberRules rules = MemberRules::packages;
  /// commit() goes on into a directory through a link in the destination
  /// that root owns (a link of the system itself, "/lib" -> "usr/lib"),
  /// that leads to a directory inside the destination and that no commit
  /// noted in `planted` made; every other link there is refused. Links
  /// below such a link are judged where they finally lie.
  bool follow_root_links = false;
  /// Where the commit notes every link it puts into the destination; a
  /// destination whose path holds a link noted there is refused.
  PlantedLinks* planted = nullptr;
};

struct AbandonedStaging {
  std::size_t removed = 0;           // staging directories removed
  std::vector<std::string> in_use;  // names of those an extraction holds
};
/// Removes the staging directories in `directory` whose extraction ended
/// without removing them (killed: nobody holds their lock any more).
AbandonedStaging abandoned_staging_removed(const std::filesystem::path& directory);

/// A private directory inside the destination that receives an extraction.
class StagingArea {
 public:
  /// Creates `destination` (with parents) and the private directory in it.
  explicit StagingArea(const std::filesystem::path& destination, StagingOptions options = {});
  StagingArea(const StagingArea&) = delete;
  StagingArea& operator=(const StagingArea&) = delete;
  /// Removes the private directory and whatever is still in it, whatever
  /// modes it holds.
  ~StagingArea();

  /// The canonical destination (no links in its path).
  const std::filesystem::path& destination() const { return destination_; }
  const std::filesystem::path& path() const { return path_; }

  /// Notes a directory member of the archive (its name relative to the
  /// destination): its mode and time are the archive's, also where the
  /// destination holds it already. A directory the archive does not list
  /// is made as tar makes it, 0777 less the umask. Safe from any thread:
  /// the program's listing and the engine's reading note theirs side by
  /// side.
  void listed_directory(std::string rel);

  /// The extraction leaves the members' owners to the extracting user even
  /// as root (cpio, which GNU cpio extracts without owners): the walk then
  /// takes every set-user and set-group bit away, as it does for a user
  /// other than root, whichever way wrote the members (GNU cpio keeps them
  /// as root).
  void without_owners();

  /// The engine's own writer writes members into the area: each member is
  /// checked before it is made, relative to the area's open descriptor by
  /// calls that follow no link, and nothing but files, directories and
  /// links is made, with the modes the walk would give. Unless a program
  /// writes there too, commit() moves the tree in without walking it again.
  void written_by_engine();
  /// A program writes into the area (held in by the kernel only): commit()
  /// walks the tree before it moves anything.
  void written_by_program();

  /// Walks the staged tree without following links and refuses, naming the
  /// member ("Refusing archive member '<name>': <reason>", ValueError), a
  /// device, fifo or socket, a symbolic link whose target leads outside the
  /// destination (by the rules) and a hard link to a file outside the
  /// staging. Gives the directories the archive does not list their mode.
  void verify();

  /// verify() (unless only the engine's writer wrote the area), then moves
  /// everything into the destination: entries that
  /// are missing there are renamed into place whole (copied onto another
  /// file system), directories are merged, other entries replace what is
  /// there. Before moving anything it checks the whole tree and throws
  /// ValueError when an entry would go below a link in the destination
  /// (see StagingOptions) or a non-directory would replace a directory,
  /// and PermissionError naming a directory it may not write. When a move
  /// fails all the same, every earlier one is put back (replaced entries
  /// wait beside themselves until the last move is done) before the error
  /// goes on: the destination is as it was.
  void commit();
  /// commit() without the walk, for a staging area whose every part came
  /// from commits of inner staging areas (walked then).
  void commit_walked();

 private:
  std::filesystem::path destination_;
  std::filesystem::path path_;
  int lock_ = -1;
  StagingOptions options_;
  std::mutex listedLock_;
  std::set<std::string, std::less<>> listed_;
  bool withoutOwners_ = false;
  bool engineWrote_ = false, programWrote_ = false;
};

/// The number of staged trees walked by this process (for tests).
std::uint64_t staged_walks_for_tests();

}  // namespace zuvo::common::package
