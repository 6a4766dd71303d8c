#include "zuvocommon/package/archive_member.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/copy_data.hpp"
#include "zuvocommon/system/unique_fd.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::common::package {

namespace fs = std::filesystem;

namespace {

// Calls `take` with each part of `path` in turn, empty parts and "."
// left out.
template <class Take>
void eachComponent(std::string_view path, Take take) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") take(part);
    pos = slash + 1;
  }
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  eachComponent(path, [&](std::string_view part) { out.push_back(part); });
  return out;
}

// The next field of `line` from `pos` on, after the blanks before it;
// `pos` ends behind it.
std::string_view field(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  return line.substr(start, pos - start);
}

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

[[noreturn]] void refuse(const ArchiveMember& member, std::string_view reason) {
  throw ValueError(fmt::format("Refusing archive member '{}': {}", escaped_utf8(member.name), escaped_utf8(reason)));
}

}  // namespace

std::string ArchiveMemberValidator::relative(const std::string& name, const ArchiveMember& member,
                                             std::string_view what) const {
  if (name.empty()) refuse(member, fmt::format("empty {}", what));
  if (name.front() == '/' && rules_ != MemberRules::packages) refuse(member, fmt::format("absolute {}", what));
  std::string rel;
  rel.reserve(name.size());
  eachComponent(name, [&](std::string_view part) {
    if (part == "..") refuse(member, fmt::format("'..' in {}", what));
    if (!rel.empty()) rel += '/';
    rel += part;
  });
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

const ArchiveMemberValidator::Seen* ArchiveMemberValidator::seen(std::string_view name) const {
  const auto found = seen_.find(name);
  return found == seen_.end() ? nullptr : &found->second;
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
  Seen* self = nullptr;
  if (!rel.empty()) {
    self = &seen_[rel];
    if (self->named) refuse(member, "the name is given twice");
    self->named = true;
  }
  // The directory the member lies in: the same as the last accepted
  // member's (members come directory by directory) passed the checks below
  // with it, and nothing since changed what they read of its way.
  const std::size_t lastSlash = rel.rfind('/');
  const std::string_view parent(rel.data(), lastSlash == std::string::npos ? 0 : lastSlash);
  const bool sameWay = !parent.empty() && parent == lastParent_;
  // Nothing is written through a link of the same archive, nor below one
  // of its files (GNU cpio would pass over such a member in silence).
  for (std::size_t slash = rel.find('/'); !sameWay && slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    std::string_view prefix(rel.data(), slash);
    if (!symlinks_.empty() && symlinks_.count(prefix)) refuse(member, fmt::format("lies below the symbolic link '{}'", prefix));
    if (const Seen* way = seen(prefix); way && way->named && !way->directory)
      refuse(member, fmt::format("lies below '{}', which is no directory", prefix));
  }
  // Nor does a later member replace a directory that earlier ones lie in.
  if (member.type != MemberType::directory && self && self->directory)
    refuse(member, "earlier members lie below that name: it would replace their directory");
  for (std::size_t slash = rel.find('/'); !sameWay && slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string_view prefix(rel.data(), slash);
    if (const auto found = seen_.find(prefix); found != seen_.end()) found->second.directory = true;
    else seen_.emplace(std::string(prefix), Seen{false, true, false});
  }
  if (member.type == MemberType::directory && self) self->directory = true;
  auto isFile = [this](const std::string& name) {
    const Seen* entry = seen(name);
    return entry && entry->file;
  };
  if (member.type == MemberType::symlink) {
    checkLinkTarget(member, rel, member.link_target);
    symlinks_.insert_or_assign(rel, member.link_target);
  } else if (member.type == MemberType::hardlink && strict) {
    std::string target = strictRelative(member.link_target, member, "hard link target");
    if (!isFile(target)) refuse(member, "hard link to a name that is no earlier file of the same tree");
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
    } else if (rules_ != MemberRules::config_backup && !isFile(target)) {
      // Anything else would be linked to whatever the destination holds.
      refuse(member, "hard link to a name that is no earlier file of the archive");
    } else if (self) {
      self->file = true;
    }
  } else if (member.type == MemberType::file && self) {
    self->file = true;
  }
  lastParent_.assign(parent);
  return rel;
}

std::string ArchiveMemberValidator::hardlink_target(const ArchiveMember& member) const {
  if (rules_ == MemberRules::backup_restore) return strictRelative(member.link_target, member, "hard link target");
  return relative(member.link_target, member, "hard link target");
}

// ---- GNU tar's own listing ----

const std::vector<std::string>& tar_listing_options() {
  static const std::vector<std::string> options = {"--list", "--verbose", "--quoting-style=c", "--numeric-owner",
                                                   "--full-time", "--blocking-factor=256"};
  return options;
}

namespace {

// Appends the byte that the escape behind a backslash stands for, the
// escape beginning at `pos` (the character after the backslash). Gives the
// position behind the escape, or npos for an escape GNU tar never writes.
std::size_t append_unescaped(std::string_view text, std::size_t pos, std::string& out) {
  if (pos >= text.size()) return std::string_view::npos;
  const char e = text[pos++];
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
      if (e < '0' || e > '7') return std::string_view::npos;
      int value = e - '0';
      for (int i = 0; i < 2 && pos < text.size() && text[pos] >= '0' && text[pos] <= '7'; ++i)
        value = value * 8 + (text[pos++] - '0');
      out += static_cast<char>(value);
    }
  }
  return pos;
}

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
    pos = append_unescaped(line, pos, out);
    if (pos == std::string_view::npos) return std::nullopt;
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

// The lines of a listing that are not empty.
std::vector<std::string_view> listingLines(std::string_view listing) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < listing.size();) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    if (end > start) lines.push_back(listing.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::vector<ArchiveMember> members_of_tar_listing(std::string_view listing) {
  std::vector<ArchiveMember> out;
  for (std::string_view line : listingLines(listing)) {
    // Extracting, GNU tar tells of each directory it makes that the archive
    // does not list ("<mode>   Creating directory: "<name>""): no member.
    // A member's mode is followed by its owner by number.
    if (const std::size_t text = line.find_first_not_of(' ', line.find(' '));
        text != std::string_view::npos && line.substr(text).starts_with("Creating directory: \""))
      continue;
    // Mode, owner and group by number, size and time never hold a quote:
    // the first one opens the name.
    std::size_t pos = line.find('"');
    std::optional<std::string> name = unquoted(line, pos);
    if (!name) throw ValueError(fmt::format("Unreadable line in the archive listing: {}", escaped_utf8(line)));
    ArchiveMember member;
    member.name = std::move(*name);
    member.type = typeOfListing(line.front());
    // "<mode> <uid>/<gid> <size> <date> <time> ": the size is the third field.
    std::size_t at = 0;
    const std::string_view head = line.substr(0, line.find('"'));
    field(head, at);
    field(head, at);
    if (const std::string_view size = field(head, at); allDigits(size) && size.size() <= 18)
      member.size = std::stoll(std::string(size));
    std::string_view rest = line.substr(pos);
    std::string_view arrow = member.type == MemberType::symlink    ? " -> "
                             : member.type == MemberType::hardlink ? " link to "
                                                                   : "";
    if (!arrow.empty()) {
      if (!rest.starts_with(arrow))
        throw ValueError(fmt::format("Unreadable line in the archive listing: {}", escaped_utf8(line)));
      pos += arrow.size();
      std::optional<std::string> target = unquoted(line, pos);
      if (!target) throw ValueError(fmt::format("Unreadable line in the archive listing: {}", escaped_utf8(line)));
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

// ---- GNU cpio's own listing ----

const std::vector<std::string>& cpio_listing_command() {
  static const std::vector<std::string> command = {"cpio", "--extract", "--list", "--verbose", "--numeric-uid-gid",
                                                   "--quiet"};
  return command;
}

std::vector<ArchiveMember> members_of_cpio_listing(std::string_view listing) {
  // "<mode> <links> <uid> <gid> <size> <Mon> <day> <hh:mm or year> <name>",
  // a device's size being "<major>, <minor>"; a symbolic link's name is
  // followed by " -> " and its target, which is <size> bytes long.
  std::vector<ArchiveMember> out;
  for (std::string_view line : listingLines(listing)) {
    auto unreadable = [&] {
      return ValueError(fmt::format("Unreadable line in the archive listing: {}", escaped_utf8(line)));
    };
    std::size_t pos = 0;
    std::string_view mode = field(line, pos);
    if (mode.size() != 10) throw unreadable();
    ArchiveMember member;
    member.type = typeOfListing(mode.front());
    if (mode.front() == 'C' || mode.front() == 'h') member.type = MemberType::other;
    const std::string_view links = field(line, pos);
    if (!allDigits(links) || links.size() > 18 || !allDigits(field(line, pos)) || !allDigits(field(line, pos)))
      throw unreadable();
    member.links = std::stoull(std::string(links));
    std::string_view size = field(line, pos);
    if (member.type == MemberType::device) {
      if (size.size() < 2 || size.back() != ',' || !allDigits(size.substr(0, size.size() - 1)) ||
          !allDigits(field(line, pos)))
        throw unreadable();
    } else if (!allDigits(size) || size.size() > 18) {
      throw unreadable();
    } else {
      member.size = std::stoll(std::string(size));
    }
    for (int i = 0; i < 3; ++i)
      if (field(line, pos).empty()) throw unreadable();
    if (pos >= line.size() || line[pos] != ' ') throw unreadable();
    std::string_view rest = line.substr(pos + 1);
    if (member.type == MemberType::symlink) {
      const std::size_t length = std::stoull(std::string(size));
      if (rest.size() < length + 5 || rest.substr(rest.size() - length - 4, 4) != " -> ") throw unreadable();
      member.link_target = std::string(rest.substr(rest.size() - length));
      rest.remove_suffix(length + 4);
    }
    member.name = std::string(rest);
    out.push_back(std::move(member));
  }
  return out;
}

namespace {

// A member name as the path it makes: no leading "/", no empty or "."
// components, no final "/".
std::string pathOf(const std::string& name) {
  std::string out;
  for (auto part : components(name)) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Whether two member names make the same path.
bool samePath(const std::string& a, const std::string& b) { return a == b || pathOf(a) == pathOf(b); }

bool sameMember(const ArchiveMember& a, const ArchiveMember& b) {
  if (a.type != b.type || !samePath(a.name, b.name)) return false;
  if (a.type == MemberType::symlink && a.link_target != b.link_target) return false;
  if (a.type == MemberType::hardlink && !samePath(a.link_target, b.link_target)) return false;
  if (a.type == MemberType::file && a.size >= 0 && b.size >= 0 && a.size != b.size) return false;
  if (a.type == MemberType::file && a.links > 0 && b.links > 0 && a.links != b.links) return false;
  return true;
}

}  // namespace

void require_same_members(const std::vector<ArchiveMember>& program, const std::vector<ArchiveMember>& library,
                          const std::string& shown) {
  const std::size_t common = std::min(program.size(), library.size());
  for (std::size_t i = 0; i <= common; ++i) {
    const ArchiveMember* a = i < program.size() ? &program[i] : nullptr;
    const ArchiveMember* b = i < library.size() ? &library[i] : nullptr;
    if (!a && !b) return;
    if (a && b && sameMember(*a, *b)) continue;
    const std::string& name = a ? a->name : b->name;
    throw ValueError(fmt::format("Refusing archive '{}': its readers disagree at member '{}'", escaped_utf8(shown),
                                 escaped_utf8(name)));
  }
}

void MemberMatch::program(std::vector<ArchiveMember>& members) {
  std::lock_guard guard(lock_);
  for (ArchiveMember& member : members) take(std::move(member), true);
  members.clear();
}

void MemberMatch::library(ArchiveMember member) {
  std::lock_guard guard(lock_);
  take(std::move(member), false);
}

void MemberMatch::take(ArchiveMember member, bool fromProgram) {
  if (differs_) return;
  if (ahead_.empty() || programAhead_ == fromProgram) {
    programAhead_ = fromProgram;
    ahead_.push_back(std::move(member));
    return;
  }
  if (sameMember(ahead_.front(), member)) {
    ahead_.pop_front();
    return;
  }
  // Named as the program read it.
  differs_ = fromProgram ? std::move(member.name) : ahead_.front().name;
}

void MemberMatch::finish(const std::string& shown) {
  std::lock_guard guard(lock_);
  // A side that ended early differs at the other's next member.
  if (!differs_ && !ahead_.empty()) differs_ = ahead_.front().name;
  if (differs_)
    throw ValueError(fmt::format("Refusing archive '{}': its readers disagree at member '{}'", escaped_utf8(shown),
                                 escaped_utf8(*differs_)));
}

// ---- GNU cpio's hard links ----

std::vector<ArchiveMember> CpioLinks::take(ArchiveMember member) {
  if (member.type != MemberType::file || member.links < 2) return {std::move(member)};
  if (deferring_ && member.size == 0) {
    waiting_.push_back(std::move(member));
    return {};
  }
  const std::pair key{member.device, member.inode};
  if (auto first = first_.find(key); first != first_.end()) {
    member.type = MemberType::hardlink;
    member.link_target = first->second;
    return {std::move(member)};
  }
  first_.emplace(key, member.name);
  std::vector<ArchiveMember> out;
  out.push_back(std::move(member));
  const ArchiveMember& made = out.front();
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->device != made.device || it->inode != made.inode) {
      ++it;
      continue;
    }
    it->type = MemberType::hardlink;
    it->link_target = made.name;
    out.push_back(std::move(*it));
    it = waiting_.erase(it);
  }
  return out;
}

std::vector<ArchiveMember> CpioLinks::finish() {
  std::vector<ArchiveMember> out;
  for (ArchiveMember& member : waiting_) {
    const std::pair key{member.device, member.inode};
    if (auto first = first_.find(key); first != first_.end()) {
      member.type = MemberType::hardlink;
      member.link_target = first->second;
    } else {
      first_.emplace(key, member.name);
    }
    out.push_back(std::move(member));
  }
  waiting_.clear();
  return out;
}

std::vector<ArchiveMember> cpio_members_as_made(const std::vector<ArchiveMember>& library, bool deferring) {
  CpioLinks links(deferring);
  std::vector<ArchiveMember> out;
  for (const ArchiveMember& member : library)
    for (ArchiveMember& made : links.take(member)) out.push_back(std::move(made));
  for (ArchiveMember& made : links.finish()) out.push_back(std::move(made));
  return out;
}

std::string tar_unescaped(std::string_view listed) {
  std::string out;
  out.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size();) {
    if (listed[i] == '\\') {
      const std::size_t next = append_unescaped(listed, i + 1, out);
      if (next != std::string_view::npos) {
        i = next;
        continue;
      }
    }
    out += listed[i++];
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

namespace {
void archive_logger_removal(const fs::path& path) {
  logging::get_logger("zuvocommon.package")
      .notice(fmt::format("Removing '{}', left behind by an extraction that ended without cleaning up",
                          escaped_utf8(path.string())));
}
}  // namespace

StagingArea::StagingArea(const fs::path& destination, StagingOptions options) : options_(options) {
  fs::create_directories(destination);
  if (options_.planted) {
    // A destination reached through a link this installation made could
    // lie anywhere.
    fs::path prefix;
    for (const auto& part : fs::absolute(destination)) {
      prefix /= part;
      struct stat st {};
      if (::lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && options_.planted->contains(st.st_dev, st.st_ino))
        throw ValueError(fmt::format("Refusing to extract into '{}': '{}' is a symbolic link this installation made",
                                     escaped_utf8(destination.string()), escaped_utf8(prefix.string())));
    }
  }
  destination_ = fs::canonical(destination);
  std::string templ = (destination_ / ".zuvo-extract-XXXXXX").string();
  if (!::mkdtemp(templ.data())) OSError::raiseFromErrno(errno, templ);
  path_ = templ;
  // Held while the area lives: a later run that can take it knows that
  // the process which made the area is gone (abandoned_staging_removed).
  lock_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (lock_ >= 0) ::flock(lock_, LOCK_EX | LOCK_NB);
}

StagingArea::~StagingArea() {
  try {
    remove_tree(path_);
  } catch (const std::exception&) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  if (lock_ >= 0) ::close(lock_);
}

AbandonedStaging abandoned_staging_removed(const fs::path& directory) {
  AbandonedStaging out;
  std::error_code ec;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(directory, ec))
    if (entry.path().filename().string().starts_with(".zuvo-extract-")) found.push_back(entry.path());
  for (const fs::path& path : found) {
    const std::string name = path.filename().string();
    Fd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      archive_logger_removal(path);
      remove_tree(path);
      ++out.removed;
    } else {
      out.in_use.push_back(name);
    }
  }
  return out;
}

void StagingArea::listed_directory(std::string rel) {
  if (rel.empty()) return;
  std::lock_guard guard(listedLock_);
  listed_.insert(std::move(rel));
}

void StagingArea::without_owners() { withoutOwners_ = true; }

void StagingArea::written_by_engine() { engineWrote_ = true; }

void StagingArea::written_by_program() { programWrote_ = true; }

namespace {
std::atomic<std::uint64_t> stagedWalks{0};
}  // namespace

std::uint64_t staged_walks_for_tests() { return stagedWalks.load(); }

namespace {

// The walk of a staged tree before it is moved in.
struct StagedWalk {
  ArchiveMemberValidator validator;
  const std::set<std::string, std::less<>>& listed;
  mode_t directoryMode;
  bool ownersRestored;  // by root, from the archive
  struct Linked {
    std::string name;
    nlink_t links = 0, seen = 0;
  };
  std::map<std::pair<dev_t, ino_t>, Linked> linked;

  [[noreturn]] static void refuse(const std::string& name, std::string_view reason) {
    throw ValueError(fmt::format("Refusing archive member '{}': {}", escaped_utf8(name), escaped_utf8(reason)));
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
        // A listed one has its set-user and set-group bits only with the
        // owner restored (by root), as a file has.
        if (isListed && (st.st_mode & 06000) && !ownersRestored) {
          if (::fchmodat(dirfd, name.c_str(), st.st_mode & 01777, 0) != 0) OSError::raiseFromErrno(errno, path);
          st.st_mode &= ~static_cast<mode_t>(06000);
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
        // Set-user and set-group bits only with the owner restored (by root).
        if ((st.st_mode & 06000) && !ownersRestored && ::fchmodat(dirfd, name.c_str(), st.st_mode & 01777, 0) != 0)
          OSError::raiseFromErrno(errno, path);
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

// The copies made across file systems of files with more than one name,
// by the file copied: a later name of the same file is linked to its copy.
using CopiedFiles = std::map<std::pair<dev_t, ino_t>, fs::path>;

// Puts `from` (lying on another file system) at `to`, where nothing is,
// by copying, keeping mode, times and (as root) owner, and hard links as
// links; `from` is removed afterwards.
void copyAcross(const fs::path& from, const fs::path& to, CopiedFiles& copied) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) OSError::raiseFromErrno(errno, from.string());
  const bool root = ::geteuid() == 0;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(to.c_str(), 0700) != 0) OSError::raiseFromErrno(errno, to.string());
    for (const auto& e : fs::directory_iterator(from)) copyAcross(e.path(), to / e.path().filename(), copied);
    if (root && ::lchown(to.c_str(), st.st_uid, st.st_gid) != 0) OSError::raiseFromErrno(errno, to.string());
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) OSError::raiseFromErrno(errno, to.string());
    ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (::rmdir(from.c_str()) != 0) OSError::raiseFromErrno(errno, from.string());
    return;
  }
  // Written beside the target and renamed over it.
  std::string temporary = (to.parent_path() / ".zuvo-move-XXXXXX").string();
  const auto copy = S_ISREG(st.st_mode) ? copied.find({st.st_dev, st.st_ino}) : copied.end();
  if (copy != copied.end() && ::link(copy->second.c_str(), to.c_str()) == 0) {
    // Another name of a file copied before: linked to its copy.
  } else if (S_ISREG(st.st_mode)) {
    Fd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (out.get() < 0) OSError::raiseFromErrno(errno, temporary);
    try {
      Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (in.get() < 0) OSError::raiseFromErrno(errno, from.string());
      copy_file_data(in.get(), out.get(), from.string(), to.string());
      if (root && ::fchown(out.get(), st.st_uid, st.st_gid) != 0) OSError::raiseFromErrno(errno, to.string());
      if (::fchmod(out.get(), st.st_mode & 07777) != 0) OSError::raiseFromErrno(errno, to.string());
      ::futimens(out.get(), times);
      if (::rename(temporary.c_str(), to.c_str()) != 0) OSError::raiseFromErrno(errno, to.string());
      if (st.st_nlink > 1) copied[{st.st_dev, st.st_ino}] = to;
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) OSError::raiseFromErrno(errno, from.string());
    target.resize(static_cast<std::size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) != 0) OSError::raiseFromErrno(errno, to.string());
    if (root) ::lchown(to.c_str(), st.st_uid, st.st_gid);
    ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
  } else {
    throw ValueError(fmt::format("Refusing to move '{}': not a file, directory or link", escaped_utf8(from.string())));
  }
  if (::unlink(from.c_str()) != 0) OSError::raiseFromErrno(errno, from.string());
}

// Renames `from` to `to`, where nothing is; a directory its owner may not
// write (which rename() must update) is made writable for the move.
void moveInto(const fs::path& from, const fs::path& to, const struct stat& s, CopiedFiles& copied) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  int err = errno;
  if (err == EXDEV) return copyAcross(from, to, copied);
  if (err == EACCES && S_ISDIR(s.st_mode) && !(s.st_mode & S_IWUSR) &&
      ::chmod(from.c_str(), (s.st_mode & 07777) | S_IWUSR) == 0) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
      if (::chmod(to.c_str(), s.st_mode & 07777) != 0) OSError::raiseFromErrno(errno, to.string());
      return;
    }
    err = errno;
    ::chmod(from.c_str(), s.st_mode & 07777);
    if (err == EXDEV) return copyAcross(from, to, copied);
  }
  OSError::raiseFromErrno(err, to.string());
}

// Notes every symbolic link at or below `path` (never following one).
void notePlanted(const fs::path& path, PlantedLinks& planted) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) planted.add(st.st_dev, st.st_ino);
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) notePlanted(it->path(), planted);
}

// Walks the staged tree against the destination, first only checking
// (check()), then putting every entry into place (move()). A failure while
// moving puts back what was moved (undo()): entries the destination held
// are set aside beside themselves, not removed, until the last move is done.
struct Merge {
  const StagingOptions& options;
  const std::set<std::string, std::less<>>& listed;
  const fs::path& destination;
  std::string tag;  // makes the names of entries set aside unique

  struct Step {
    enum Kind { placed, setAside, directory } kind;
    fs::path to, aside;
    mode_t mode = 0;
    timespec times[2] = {};
  };
  std::vector<Step> steps;
  std::set<std::string> writable;  // directories found writable
  CopiedFiles copied;               // files with more than one name copied across

  [[noreturn]] static void refuse(const std::string& rel, std::string_view reason) {
    throw ValueError(fmt::format("Refusing to extract '{}': {}", escaped_utf8(rel), reason));
  }

  // The place of `to` (a followed link) relative to the destination, or
  // nothing when it lies outside.
  std::optional<std::string> inside(const fs::path& to) const {
    std::error_code ec;
    const fs::path real = fs::canonical(to, ec);
    if (ec) return std::nullopt;
    const fs::path rel = real.lexically_relative(destination);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return rel == "." ? std::string() : rel.string();
  }

  // A symbolic link at or below the staged `from` is judged where it will
  // finally lie, at `realRel`, when a followed link moved that place.
  void judgeLinks(const fs::path& from, const std::string& realRel) const {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) OSError::raiseFromErrno(errno, from.string());
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(from, ec);
      if (ec) OSError::raiseFromErrno(ec.value(), from.string());
      ArchiveMemberValidator(options.rules).check({realRel, MemberType::symlink, target.string()});
    } else if (S_ISDIR(st.st_mode)) {
      for (const auto& e : fs::directory_iterator(from))
        judgeLinks(e.path(), realRel + "/" + e.path().filename().string());
    }
  }

  void runIn(const fs::path& staged, const fs::path& target, const std::string& rel, const std::string& realRel,
             bool move) {
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(staged)) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    for (const auto& from : entries) {
      std::string name = from.filename().string();
      std::string entryRel = rel.empty() ? name : rel + "/" + name;
      std::string entryReal = realRel.empty() ? name : realRel + "/" + name;
      fs::path to = target / name;
      struct stat s {}, t {};
      if (::lstat(from.c_str(), &s) != 0) OSError::raiseFromErrno(errno, from.string());
      bool exists = ::lstat(to.c_str(), &t) == 0;
      if (!exists && errno != ENOENT) OSError::raiseFromErrno(errno, to.string());
      const bool stagedDir = S_ISDIR(s.st_mode);
      bool throughLink = false;
      if (exists && S_ISLNK(t.st_mode) && stagedDir) {
        // Only a link of the system itself is followed: root's, there
        // before this installation began, leading to a directory inside
        // the destination.
        struct stat followed {};
        std::optional<std::string> real;
        throughLink = options.follow_root_links && t.st_uid == 0 &&
                      !(options.planted && options.planted->contains(t.st_dev, t.st_ino)) &&
                      ::stat(to.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode) && (real = inside(to));
        if (!throughLink) refuse(entryRel, "the destination holds a symbolic link there");
        t = followed;
        entryReal = *real;
      }
      if (exists && S_ISDIR(t.st_mode) && !stagedDir) refuse(entryRel, "it would replace a directory");
      if (exists && S_ISDIR(t.st_mode)) {
        runIn(from, to, entryRel, entryReal, move);
        if (move && !throughLink && listed.count(entryRel)) {
          // A directory the archive lists takes the mode and time it gave.
          Step step{Step::directory, to, {}, t.st_mode & 07777, {t.st_atim, t.st_mtim}};
          steps.push_back(step);
          ::fchmodat(AT_FDCWD, to.c_str(), s.st_mode & 07777, 0);
          timespec times[2] = {s.st_atim, s.st_mtim};
          ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        continue;
      }
      if (!move) {
        if (entryReal != entryRel) judgeLinks(from, entryReal);
        // The directory that receives the entry must let us write it.
        if (writable.insert(target.string()).second &&
            ::faccessat(AT_FDCWD, target.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
          OSError::raiseFromErrno(errno, target.string());
        continue;
      }
      if (exists) {
        fs::path aside = target / fmt::format(".zuvo-old-{}-{}", tag, steps.size());
        if (::renameat2(AT_FDCWD, to.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
          OSError::raiseFromErrno(errno, to.string());
        steps.push_back({Step::setAside, to, aside});
      }
      steps.push_back({Step::placed, to, {}});
      moveInto(from, to, s, copied);
      if (options.planted) notePlanted(to, *options.planted);
    }
  }

  // Puts back what the moves changed, last change first.
  void undo() noexcept {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      try {
        switch (it->kind) {
          case Step::placed: remove_tree(it->to); break;
          case Step::setAside:
            if (::rename(it->aside.c_str(), it->to.c_str()) != 0) OSError::raiseFromErrno(errno, it->to.string());
            break;
          case Step::directory:
            ::fchmodat(AT_FDCWD, it->to.c_str(), it->mode, 0);
            ::utimensat(AT_FDCWD, it->to.c_str(), it->times, AT_SYMLINK_NOFOLLOW);
            break;
        }
      } catch (const std::exception& e) {
        logging::get_logger("zuvocommon.package").error(fmt::format("Failed to put back '{}': {}", escaped_utf8(it->to.string()), e.what()));
      }
    }
    steps.clear();
  }

  // Removes the entries set aside, once every move is done.
  void finish() {
    for (const Step& step : steps) {
      if (step.kind != Step::setAside) continue;
      try {
        remove_tree(step.aside);
      } catch (const std::exception& e) {
        logging::get_logger("zuvocommon.package").warning(fmt::format("Failed to remove '{}': {}", escaped_utf8(step.aside.string()), e.what()));
      }
    }
    steps.clear();
  }
};

}  // namespace

void StagingArea::verify() {
  Fd top(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) OSError::raiseFromErrno(errno, path_.string());
  StagedWalk walk{ArchiveMemberValidator(options_.rules), listed_, static_cast<mode_t>(0777 & ~current_umask()),
                  ::geteuid() == 0 && !withoutOwners_, {}};
  stagedWalks.fetch_add(1);
  walk.walk(top.get(), path_.string(), "");
  walk.finish();
}

void StagingArea::commit() {
  // What the engine's writer made was checked member by member as it was
  // made: the tree is checked once.
  if (!engineWrote_ || programWrote_) verify();
  commit_walked();
}

void StagingArea::commit_walked() {
  Merge merge{options_, listed_, destination_, path_.filename().string().substr(sizeof ".zuvo-extract-" - 1), {}, {}, {}};
  merge.runIn(path_, destination_, "", "", false);
  try {
    merge.runIn(path_, destination_, "", "", true);
  } catch (...) {
    merge.undo();
    throw;
  }
  merge.finish();
}

}  // namespace zuvo::common::package
