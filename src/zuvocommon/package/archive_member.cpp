#include "zuvocommon/package/archive_member.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common::package {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") out.push_back(part);
    pos = slash + 1;
  }
  return out;
}

[[noreturn]] void refuse(const ArchiveMember& member, std::string_view reason) {
  throw ValueError(fmt::format("Refusing archive member '{}': {}", member.name, reason));
}

}  // namespace

std::string ArchiveMemberValidator::relative(const std::string& name, const ArchiveMember& member,
                                             std::string_view what) const {
  if (name.empty()) refuse(member, fmt::format("empty {}", what));
  if (name.front() == '/' && rules_ != MemberRules::packages) refuse(member, fmt::format("absolute {}", what));
  std::string rel;
  for (auto part : components(name)) {
    if (part == "..") refuse(member, fmt::format("'..' in {}", what));
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  return rel;
}

bool ArchiveMemberValidator::below(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
         (name.size() == prefix.size() || name[prefix.size()] == '/');
}

std::string ArchiveMemberValidator::strictRelative(const std::string& name, const ArchiveMember& member,
                                                   std::string_view what) const {
  if (name.empty()) refuse(member, fmt::format("empty {}", what));
  if (name.front() == '/') refuse(member, fmt::format("absolute {}", what));
  if (!below(name, prefix_)) refuse(member, fmt::format("{} lies outside '{}'", what, prefix_));
  if (name.size() == prefix_.size()) return {};
  std::string rel = name.substr(prefix_.size() + 1);
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = rel.find('/', pos);
    std::string_view part(rel.data() + pos, (slash == std::string::npos ? rel.size() : slash) - pos);
    if (part.empty()) refuse(member, fmt::format("empty part in {}", what));
    if (part == "." || part == "..") refuse(member, fmt::format("'{}' in {}", part, what));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return rel;
}

void ArchiveMemberValidator::checkLinkTarget(const ArchiveMember& member, const std::string& rel,
                                             const std::string& target) const {
  if (target.empty()) refuse(member, "empty link target");
  if (rules_ == MemberRules::config_backup || rules_ == MemberRules::backup_restore) return;
  if (target.front() == '/') refuse(member, fmt::format("link target '{}' lies outside the destination", target));
  // ".." may only climb from the member's own directory, whose parts are
  // real directories; after a name it could climb out of a link.
  std::size_t depth = components(rel).size() - 1, climbs = 0;
  bool named = false;
  for (auto part : components(target)) {
    if (part != "..") {
      named = true;
    } else if (named) {
      refuse(member, fmt::format("link target '{}' climbs back through a name", target));
    } else if (++climbs > depth) {
      refuse(member, fmt::format("link target '{}' lies outside the destination", target));
    }
  }
}

std::string ArchiveMemberValidator::check(const ArchiveMember& member) {
  const bool strict = rules_ == MemberRules::backup_restore;
  std::string rel = strict ? strictRelative(member.name, member, "name") : relative(member.name, member, "name");
  if (member.type == MemberType::device) refuse(member, "device file");
  if (strict && member.type != MemberType::file && member.type != MemberType::directory &&
      member.type != MemberType::symlink && member.type != MemberType::hardlink)
    refuse(member, "not a file, directory or link");
  if (rel.empty() && member.type != MemberType::directory) refuse(member, "not a directory but names the destination");
  // Nothing is written through a link of the same archive.
  for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    std::string_view prefix(rel.data(), slash);
    if (symlinks_.count(prefix)) refuse(member, fmt::format("lies below the symbolic link '{}'", prefix));
  }
  if (member.type == MemberType::symlink) {
    checkLinkTarget(member, rel, member.link_target);
    symlinks_.insert_or_assign(rel, member.link_target);
  } else if (member.type == MemberType::hardlink && strict) {
    std::string target = strictRelative(member.link_target, member, "hard link target");
    if (!files_.count(target)) refuse(member, "hard link to a name that is no earlier file of the same tree");
  } else if (member.type == MemberType::hardlink) {
    std::string target = relative(member.link_target, member, "hard link target");
    if (target.empty()) refuse(member, "hard link to the destination");
    for (std::size_t slash = target.find('/'); slash != std::string::npos; slash = target.find('/', slash + 1)) {
      std::string_view prefix(target.data(), slash);
      if (symlinks_.count(prefix)) refuse(member, fmt::format("hard link target lies below the symbolic link '{}'", prefix));
    }
    // link() links a symbolic link itself: the member is that link at its own name.
    if (auto linked = symlinks_.find(target); linked != symlinks_.end()) {
      std::string linkTarget = linked->second;
      checkLinkTarget(member, rel, linkTarget);
      symlinks_.insert_or_assign(rel, std::move(linkTarget));
    }
  } else if (member.type == MemberType::file) {
    files_.insert(rel);
  }
  return rel;
}

std::string ArchiveMemberValidator::hardlink_target(const ArchiveMember& member) const {
  if (rules_ == MemberRules::backup_restore) return strictRelative(member.link_target, member, "hard link target");
  return relative(member.link_target, member, "hard link target");
}

// ---- StagingArea ----

StagingArea::StagingArea(const fs::path& destination) {
  fs::create_directories(destination);
  destination_ = fs::canonical(destination);
  std::string templ = (destination_ / ".zuvo-extract-XXXXXX").string();
  if (!::mkdtemp(templ.data())) OSError::raiseFromErrno(errno, templ);
  path_ = templ;
}

StagingArea::~StagingArea() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

// Walks the staged tree against the destination. With `move` false only
// checks; with `move` true puts every entry into place.
void merge(const fs::path& staged, const fs::path& target, const std::string& rel, bool move) {
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(staged)) entries.push_back(e.path());
  for (const auto& from : entries) {
    std::string name = from.filename().string();
    std::string entryRel = rel.empty() ? name : rel + "/" + name;
    fs::path to = target / name;
    struct stat s {}, t {};
    if (::lstat(from.c_str(), &s) != 0) OSError::raiseFromErrno(errno, from.string());
    bool exists = ::lstat(to.c_str(), &t) == 0;
    if (!exists && errno != ENOENT) OSError::raiseFromErrno(errno, to.string());
    bool stagedDir = S_ISDIR(s.st_mode);
    if (exists && S_ISLNK(t.st_mode) && stagedDir)
      throw ValueError(fmt::format("Refusing to extract '{}': the destination holds a symbolic link there", entryRel));
    if (exists && S_ISDIR(t.st_mode) && !stagedDir)
      throw ValueError(fmt::format("Refusing to extract '{}': it would replace a directory", entryRel));
    if (exists && S_ISDIR(t.st_mode)) {
      merge(from, to, entryRel, move);
      if (move) {
        // The merged directory takes the mode and time the archive gave it.
        ::fchmodat(AT_FDCWD, to.c_str(), s.st_mode & 07777, 0);
        timespec times[2] = {s.st_atim, s.st_mtim};
        ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
      }
      continue;
    }
    if (!move) continue;
    if (exists && stagedDir && ::unlink(to.c_str()) != 0) OSError::raiseFromErrno(errno, to.string());
    if (::rename(from.c_str(), to.c_str()) != 0) OSError::raiseFromErrno(errno, to.string());
  }
}

}  // namespace

void StagingArea::commit() {
  merge(path_, destination_, "", false);
  merge(path_, destination_, "", true);
}

}  // namespace zuvo::common::package
