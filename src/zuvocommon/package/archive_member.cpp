#include "zuvocommon/package/archive_member.hpp"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/unique_fd.hpp"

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
  if ((strict || rules_ == MemberRules::packages || rules_ == MemberRules::no_absolute) &&
      member.type != MemberType::file && member.type != MemberType::directory &&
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
    } else if (rules_ != MemberRules::config_backup && !files_.count(target)) {
      // Anything else would be linked to whatever the destination holds.
      refuse(member, "hard link to a name that is no earlier file of the archive");
    } else {
      files_.insert(rel);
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

// ---- GNU tar's own listing ----

const std::vector<std::string>& tar_listing_options() {
  static const std::vector<std::string> options = {"--list", "--verbose", "--quoting-style=c", "--numeric-owner",
                                                   "--full-time"};
  return options;
}

namespace {

// The C-quoted text that begins at `pos` (its opening quote); `pos` ends
// behind the closing quote. Nothing when the text is not such a string.
std::optional<std::string> unquoted(std::string_view line, std::size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string out;
  ++pos;
  while (pos < line.size()) {
    char c = line[pos++];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos >= line.size()) return std::nullopt;
    char e = line[pos++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\':
      case '"':
      case '\'':
      case '?': out += e; break;
      default: {
        if (e < '0' || e > '7') return std::nullopt;
        int value = e - '0';
        for (int i = 0; i < 2 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7'; ++i)
          value = value * 8 + (line[pos++] - '0');
        out += static_cast<char>(value);
      }
    }
  }
  return std::nullopt;
}

MemberType typeOfListing(char c) {
  switch (c) {
    case '-':
    case 'C': return MemberType::file;  // contiguous files are written as plain ones
    case 'd': return MemberType::directory;
    case 'l': return MemberType::symlink;
    case 'h': return MemberType::hardlink;
    case 'c':
    case 'b': return MemberType::device;
    case 'p': return MemberType::fifo;
    default: return MemberType::other;  // sockets, volume labels, continuations
  }
}

}  // namespace

std::vector<ArchiveMember> members_of_tar_listing(std::string_view listing) {
  std::vector<ArchiveMember> out;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    // Mode, owner and group by number, size and time never hold a quote:
    // the first one opens the name.
    std::size_t pos = line.find('"');
    std::optional<std::string> name = unquoted(line, pos);
    if (!name) throw ValueError(fmt::format("Unreadable line in the archive listing: {}", line));
    ArchiveMember member;
    member.name = std::move(*name);
    member.type = typeOfListing(line.front());
    std::string_view rest = line.substr(pos);
    std::string_view arrow = member.type == MemberType::symlink    ? " -> "
                             : member.type == MemberType::hardlink ? " link to "
                                                                   : "";
    if (!arrow.empty()) {
      if (!rest.starts_with(arrow))
        throw ValueError(fmt::format("Unreadable line in the archive listing: {}", line));
      pos += arrow.size();
      std::optional<std::string> target = unquoted(line, pos);
      if (!target) throw ValueError(fmt::format("Unreadable line in the archive listing: {}", line));
      member.link_target = std::move(*target);
      rest = line.substr(pos);
    }
    // Anything behind the name (a volume label's mark, a continuation's
    // offset) is a member that is no file, directory or link.
    if (!rest.empty()) member.type = MemberType::other;
    out.push_back(std::move(member));
  }
  return out;
}

mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 022;
}

// ---- removal ----

namespace {

using Fd = common::UniqueFd;

// The names in the open directory `dirfd` (without "." and ".."), read
// straight from the descriptor: a stream over a copy of it would cost five
// more system calls per directory, which counts in trees of many
// directories.
std::vector<std::string> namesIn(int dirfd, const std::string& shown) {
  if (::lseek(dirfd, 0, SEEK_SET) < 0) OSError::raiseFromErrno(errno, shown);
  std::vector<std::string> names;
  alignas(struct dirent64) char buffer[32768];
  for (;;) {
    const ssize_t got = ::getdents64(dirfd, buffer, sizeof buffer);
    if (got < 0) OSError::raiseFromErrno(errno, shown);
    if (got == 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      at += entry->d_reclen;
    }
  }
  return names;
}

// Opens the directory `name` of `dirfd` without following a link; one
// whose owner may not read or enter it is made so first.
int openDirectory(int dirfd, const std::string& name, const struct stat& st, const std::string& shown) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && ::fchmodat(dirfd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) == 0)
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) OSError::raiseFromErrno(errno, shown);
  return fd;
}

void removeBelow(int dirfd, const std::string& shown) {
  for (const std::string& name : namesIn(dirfd, shown)) {
    const std::string path = shown + "/" + name;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      OSError::raiseFromErrno(errno, path);
    }
    if (S_ISDIR(st.st_mode)) {
      // Entries of a directory go only when its owner may write it.
      if ((st.st_mode & S_IRWXU) != S_IRWXU && ::fchmodat(dirfd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) != 0)
        OSError::raiseFromErrno(errno, path);
      Fd child(openDirectory(dirfd, name, st, path));
      removeBelow(child.get(), path);
    }
    if (::unlinkat(dirfd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
      OSError::raiseFromErrno(errno, path);
  }
}

}  // namespace

void remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    OSError::raiseFromErrno(errno, path.string());
  }
  if (S_ISDIR(st.st_mode)) {
    if ((st.st_mode & S_IRWXU) != S_IRWXU && ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0)
      OSError::raiseFromErrno(errno, path.string());
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) OSError::raiseFromErrno(errno, path.string());
    removeBelow(dir.get(), path.string());
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) OSError::raiseFromErrno(errno, path.string());
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    OSError::raiseFromErrno(errno, path.string());
  }
}

// ---- StagingArea ----

StagingArea::StagingArea(const fs::path& destination, StagingOptions options) : options_(options) {
  fs::create_directories(destination);
  destination_ = fs::canonical(destination);
  std::string templ = (destination_ / ".zuvo-extract-XXXXXX").string();
  if (!::mkdtemp(templ.data())) OSError::raiseFromErrno(errno, templ);
  path_ = templ;
}

StagingArea::~StagingArea() {
  try {
    remove_tree(path_);
  } catch (const std::exception&) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
}

void StagingArea::listed_directory(std::string rel) {
  if (!rel.empty()) listed_.insert(std::move(rel));
}

namespace {

// The walk of a staged tree before it is moved in.
struct StagedWalk {
  ArchiveMemberValidator validator;
  const std::set<std::string, std::less<>>& listed;
  mode_t directoryMode;
  struct Linked {
    std::string name;
    nlink_t links = 0, seen = 0;
  };
  std::map<std::pair<dev_t, ino_t>, Linked> linked;

  [[noreturn]] static void refuse(const std::string& name, std::string_view reason) {
    throw ValueError(fmt::format("Refusing archive member '{}': {}", name, reason));
  }

  void walk(int dirfd, const std::string& shown, const std::string& rel) {
    for (const std::string& name : namesIn(dirfd, shown)) {
      const std::string entryRel = rel.empty() ? name : rel + "/" + name;
      const std::string path = shown + "/" + name;
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) OSError::raiseFromErrno(errno, path);
      if (S_ISDIR(st.st_mode)) {
        const bool isListed = listed.count(entryRel) > 0;
        // A directory made on the way keeps the group bit it inherited.
        const mode_t made = (st.st_mode & S_ISGID) | directoryMode;
        if (!isListed && (st.st_mode & 07777) != made) {
          if (::fchmodat(dirfd, name.c_str(), made, 0) != 0) OSError::raiseFromErrno(errno, path);
          st.st_mode = (st.st_mode & ~07777) | made;
        }
        Fd child(openDirectory(dirfd, name, st, path));
        walk(child.get(), path, entryRel);
        // A listed directory its owner could not enter gets its mode back.
        if (isListed && (st.st_mode & (S_IRUSR | S_IXUSR)) != (S_IRUSR | S_IXUSR) &&
            ::fchmod(child.get(), st.st_mode & 07777) != 0)
          OSError::raiseFromErrno(errno, path);
      } else if (S_ISLNK(st.st_mode)) {
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
        ssize_t n = ::readlinkat(dirfd, name.c_str(), target.data(), target.size());
        if (n < 0) OSError::raiseFromErrno(errno, path);
        target.resize(static_cast<std::size_t>(n));
        validator.check({entryRel, MemberType::symlink, target});
      } else if (S_ISREG(st.st_mode)) {
        if (st.st_nlink > 1) {
          Linked& l = linked[{st.st_dev, st.st_ino}];
          if (l.seen++ == 0) l.name = entryRel;
          l.links = st.st_nlink;
        }
      } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        refuse(entryRel, "device file");
      } else if (S_ISFIFO(st.st_mode)) {
        refuse(entryRel, "fifo");
      } else {
        refuse(entryRel, S_ISSOCK(st.st_mode) ? "socket" : "not a file, directory or link");
      }
    }
  }

  void finish() const {
    for (const auto& [id, l] : linked)
      if (l.seen < l.links) refuse(l.name, "hard link to a file outside the destination");
  }
};

// Puts `from` (lying on another file system) at `to` by copying, keeping
// mode, times and (as root) owner; `from` is removed afterwards.
void copyAcross(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) OSError::raiseFromErrno(errno, from.string());
  const bool root = ::geteuid() == 0;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), 0700) != 0) OSError::raiseFromErrno(errno, to.string());
    for (const auto& e : fs::directory_iterator(from)) copyAcross(e.path(), to / e.path().filename());
    if (root && ::lchown(to.c_str(), st.st_uid, st.st_gid) != 0) OSError::raiseFromErrno(errno, to.string());
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) OSError::raiseFromErrno(errno, to.string());
    ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (::rmdir(from.c_str()) != 0) OSError::raiseFromErrno(errno, from.string());
    return;
  }
  // Written beside the target and renamed over it.
  std::string temporary = (to.parent_path() / ".zuvo-move-XXXXXX").string();
  if (S_ISREG(st.st_mode)) {
    Fd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0) OSError::raiseFromErrno(errno, temporary);
    try {
      Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (in.get() < 0) OSError::raiseFromErrno(errno, from.string());
      for (;;) {
        ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) OSError::raiseFromErrno(errno, to.string());
        if (n == 0) break;
      }
      if (root && ::fchown(out.get(), st.st_uid, st.st_gid) != 0) OSError::raiseFromErrno(errno, to.string());
      if (::fchmod(out.get(), st.st_mode & 07777) != 0) OSError::raiseFromErrno(errno, to.string());
      ::futimens(out.get(), times);
      if (::rename(temporary.c_str(), to.c_str()) != 0) OSError::raiseFromErrno(errno, to.string());
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) OSError::raiseFromErrno(errno, from.string());
    target.resize(static_cast<std::size_t>(n));
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) OSError::raiseFromErrno(errno, to.string());
    if (::symlink(target.c_str(), to.c_str()) != 0) OSError::raiseFromErrno(errno, to.string());
    if (root) ::lchown(to.c_str(), st.st_uid, st.st_gid);
    ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  } else {
    throw ValueError(fmt::format("Refusing to move '{}': not a file, directory or link", from.string()));
  }
  if (::unlink(from.c_str()) != 0) OSError::raiseFromErrno(errno, from.string());
}

// Renames `from` to `to`; a directory its owner may not write (which
// rename() must update) is made writable for the move.
void moveInto(const fs::path& from, const fs::path& to, const struct stat& s) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  int err = errno;
  if (err == EXDEV) return copyAcross(from, to);
  if (err == EACCES && S_ISDIR(s.st_mode) && !(s.st_mode & S_IWUSR) &&
      ::chmod(from.c_str(), (s.st_mode & 07777) | S_IWUSR) == 0) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
      if (::chmod(to.c_str(), s.st_mode & 07777) != 0) OSError::raiseFromErrno(errno, to.string());
      return;
    }
    err = errno;
    ::chmod(from.c_str(), s.st_mode & 07777);
  }
  OSError::raiseFromErrno(err, to.string());
}

// Walks the staged tree against the destination. With `move` false only
// checks; with `move` true puts every entry into place.
struct Merge {
  const StagingOptions& options;
  const std::set<std::string, std::less<>>& listed;

  void run(const fs::path& staged, const fs::path& target, const std::string& rel, bool move) const {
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
      const bool stagedDir = S_ISDIR(s.st_mode);
      bool throughLink = false;
      if (exists && S_ISLNK(t.st_mode) && stagedDir) {
        struct stat followed {};
        throughLink = options.follow_root_links && t.st_uid == 0 && ::stat(to.c_str(), &followed) == 0 &&
                      S_ISDIR(followed.st_mode);
        if (!throughLink)
          throw ValueError(
              fmt::format("Refusing to extract '{}': the destination holds a symbolic link there", entryRel));
        t = followed;
      }
      if (exists && S_ISDIR(t.st_mode) && !stagedDir)
        throw ValueError(fmt::format("Refusing to extract '{}': it would replace a directory", entryRel));
      if (exists && S_ISDIR(t.st_mode)) {
        run(from, to, entryRel, move);
        if (move && !throughLink && listed.count(entryRel)) {
          // A directory the archive lists takes the mode and time it gave.
          ::fchmodat(AT_FDCWD, to.c_str(), s.st_mode & 07777, 0);
          timespec times[2] = {s.st_atim, s.st_mtim};
          ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        continue;
      }
      if (!move) continue;
      if (exists && stagedDir && ::unlink(to.c_str()) != 0) OSError::raiseFromErrno(errno, to.string());
      moveInto(from, to, s);
    }
  }
};

}  // namespace

void StagingArea::verify() {
  Fd top(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) OSError::raiseFromErrno(errno, path_.string());
  StagedWalk walk{ArchiveMemberValidator(options_.rules), listed_, static_cast<mode_t>(0777 & ~current_umask()), {}};
  walk.walk(top.get(), path_.string(), "");
  walk.finish();
}

void StagingArea::commit() {
  verify();
  commit_walked();
}

void StagingArea::commit_walked() {
  Merge merge{options_, listed_};
  merge.run(path_, destination_, "", false);
  merge.run(path_, destination_, "", true);
}

}  // namespace zuvo::common::package
