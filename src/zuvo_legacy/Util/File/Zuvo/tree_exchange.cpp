#include "zuvo_legacy/Util/File/Zuvo/tree_exchange.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "blockmend/checksums.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backup_archive_detail.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/system/system_root.hpp"

namespace zuvo::legacy::detail {

namespace fs = std::filesystem;

namespace {

SwapHook& hook() {
  static SwapHook h;
  return h;
}

int beforeChange() { return hook() ? hook()(false) : 0; }
void afterChange() {
  if (hook()) hook()(true);
}

std::string errnoText(int err) { return std::generic_category().message(err); }

bool present(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string hex(const std::string& text) { return text.empty() ? "-" : blockmend::to_hex(text); }

std::string unhex(const std::string& text) {
  if (text == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

struct Attrs {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  timespec atime{}, mtime{};
};

Attrs attrsOf(const struct stat& st) { return Attrs{st.st_mode & 07777, st.st_uid, st.st_gid, st.st_atim, st.st_mtim}; }

Attrs attrsOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) OSError::raiseFromErrno(errno, path.string());
  return attrsOf(st);
}

std::string timeText(const timespec& t) { return fmt::format("{}.{}", static_cast<long long>(t.tv_sec), t.tv_nsec); }

timespec parseTime(const std::string& text) {
  const auto dot = text.find('.');
  return timespec{static_cast<time_t>(std::stoll(text.substr(0, dot))), std::stol(text.substr(dot + 1))};
}

/// Owner, mode and times of a directory; false (errno set) on failure.
bool applyAttrs(const fs::path& dir, const Attrs& a);

/// The last step of an undo or a finish: the target gets `a` back. A
/// failure (unless the target has them all the same) is the step's
/// failure, so that its journal stays for the next run to try again.
std::vector<std::string> giveBackAttrs(const fs::path& dir, const Attrs& a) {
  int err = beforeChange();
  if (err == 0) {
    const bool applied = applyAttrs(dir, a);
    err = applied ? 0 : errno;
    afterChange();
    if (applied) return {};
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && st.st_uid == a.uid && st.st_gid == a.gid && (st.st_mode & 07777) == a.mode &&
      st.st_mtim.tv_sec == a.mtime.tv_sec && st.st_mtim.tv_nsec == a.mtime.tv_nsec)
    return {};
  return {fmt::format("cannot give back the owner, mode and times of '{}': {}", dir.string(), errnoText(err))};
}

bool applyAttrs(const fs::path& dir, const Attrs& a) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const timespec times[2] = {a.atime, a.mtime};
  const bool ok = ::fchown(fd, a.uid, a.gid) == 0 && ::fchmod(fd, a.mode) == 0 && ::futimens(fd, times) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

/// Renames `from` to `to` unless something is there. A file system that
/// refuses the flag gets a plain rename after a check that `to` is absent.
int renameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (present(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

/// Removes `path` and everything below it, each removal a change of its
/// own. Returns 0, or the errno of the first removal that failed (logged;
/// the rest of the tree stays).
int removeTree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) {
      backupLogger().warning(fmt::format("Failed to remove '{}': {}", path.string(), ec.message()));
      return ec.value();
    }
    for (const fs::path& entry : entries)
      if (const int err = removeTree(entry)) return err;
  }
  int err = beforeChange();
  if (err == 0 && (S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) err = errno;
  if (err == 0) afterChange();
  if (err == ENOENT) return 0;
  if (err) backupLogger().warning(fmt::format("Failed to remove '{}': {}", path.string(), errnoText(err)));
  return err;
}

/// Removes a journal; the directory that held it (the target itself when
/// the staging lay inside) keeps its times. False (errno set) on failure.
bool unlinkKeepingTime(const fs::path& file) {
  struct stat st {};
  const fs::path dir = file.parent_path();
  const bool known = ::lstat(dir.c_str(), &st) == 0;
  const NotedTimes noted = known ? noteTimes(dir, st.st_atim, st.st_mtim) : NotedTimes{};
  if (::unlink(file.c_str()) != 0) {
    const int err = errno;
    dropNotedTimes(dir, noted);
    errno = err;
    return false;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (known) ::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW);
  dropNotedTimes(dir, noted);
  return true;
}

/// One journal line, parsed.
struct Record {
  std::string op;
  fs::path a, b;
  Attrs attrs;
  // A staged entry's modification time when it moved in: one that differs
  // at the undo tells that something was written into it meanwhile.
  std::optional<timespec> stamp{};
  // When it moved in (the wall clock just before, never behind the times
  // the file system gave what was staged): an entry below it changed later
  // (a file updated in place, which leaves its directory's time alone)
  // tells the same.
  std::optional<timespec> moved{};
};

std::string lineOf(const Record& r) {
  std::string line = r.op;
  if (r.op == "commit" || r.op == "undo" || r.op == "undone" || r.op == "kept") return line + "\n";
  line += " " + hex(r.a.string()) + " " + hex(r.b.string());
  if (r.op == "move" && r.stamp) line += " " + timeText(*r.stamp);
  if (r.op == "move" && r.stamp && r.moved) line += " " + timeText(*r.moved);
  if (r.op == "root" || r.op == "attrs")
    line += fmt::format(" {:o} {} {} {} {}", r.attrs.mode, r.attrs.uid, r.attrs.gid, timeText(r.attrs.atime),
                        timeText(r.attrs.mtime));
  return line + "\n";
}

std::vector<Record> readJournal(const fs::path& file) {
  std::vector<Record> records;
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) OSError::raiseFromErrno(errno, file.string());
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::istringstream in(text.substr(start, nl - start));
    Record r;
    std::string a, b, mode, atime, mtime;
    in >> r.op;
    if (r.op == "move" || r.op == "mkdir" || r.op == "rmdir" || r.op == "root" || r.op == "attrs") {
      in >> a >> b;
      r.a = unhex(a);
      r.b = unhex(b);
    }
    if (std::string stamp; r.op == "move" && in >> stamp && stamp.find('.') != std::string::npos) {
      r.stamp = parseTime(stamp);
      if (std::string moved; in >> moved && moved.find('.') != std::string::npos) r.moved = parseTime(moved);
    }
    if (r.op == "root" || r.op == "attrs") {
      in >> mode >> r.attrs.uid >> r.attrs.gid >> atime >> mtime;
      if (!in) throw ValueError(fmt::format("Damaged journal '{}'", file.string()));
      r.attrs.mode = static_cast<mode_t>(std::stoul(mode, nullptr, 8));
      r.attrs.atime = parseTime(atime);
      r.attrs.mtime = parseTime(mtime);
    }
    records.push_back(std::move(r));
  }
  return records;  // a line cut short by a kill has no change behind it
}

/// Where a journal's step stands: the last of its "commit", "undo",
/// "undone" and "kept" lines. Before a commit, and after an "undo" line,
/// the step is put back; after "undone" what was written into staged
/// entries meanwhile is to be kept; after "kept" only the staging and the
/// old-entries directory are left to remove.
enum class Phase { changing, committed, undoing, undone, kept };

Phase phaseOf(const std::vector<Record>& records) {
  Phase phase = Phase::changing;
  for (const Record& r : records) {
    if (r.op == "commit") phase = Phase::committed;
    else if (r.op == "undo") phase = Phase::undoing;
    else if (r.op == "undone") phase = Phase::undone;
    else if (r.op == "kept") phase = Phase::kept;
  }
  return phase;
}

/// Where an old entry goes when something new took its place meanwhile
/// (a service recreated a directory while it lay aside): the first free
/// name of "<entry>.zuvo-written-meanwhile", "-2", ... beside it.
fs::path meanwhileName(const fs::path& entry) {
  const std::string head = entry.string() + ".zuvo-written-meanwhile";
  fs::path name = head;
  for (int n = 2; present(name); ++n) name = head + "-" + std::to_string(n);
  return name;
}

/// Undoes the changes in reverse order, up to the first that fails (what
/// comes before it in the journal depends on it). Each undo is judged by
/// the tree (a rename that never replaces leaves its source or its
/// destination, never both) and nothing is removed here, so that a run
/// killed at any point may undo the same records again. An old entry is
/// always moved back: where something new took its place, that is kept
/// beside it under a name that says so (meanwhileName). Returns the
/// failure (empty when the tree is as before).
std::vector<std::string> reverse(const std::vector<Record>& records) {
  std::vector<std::string> failures;
  const std::string aside = records.front().b.string() + "-old";
  auto isOldEntry = [&](const fs::path& p) { return p == aside || p.string().starts_with(aside + "/"); };
  auto change = [&](const char* what, const fs::path& path, const std::function<bool()>& act) {
    int err = beforeChange();
    if (err == 0 && !act()) err = errno;
    if (err == 0) afterChange();
    if (err) failures.push_back(fmt::format("{} '{}': {}", what, path.string(), errnoText(err)));
    return err == 0;
  };
  for (auto it = records.rbegin(); it != records.rend() && failures.empty(); ++it) {
    const Record& r = *it;
    if (r.op == "move") {
      if (!present(r.b)) continue;  // never made, or moved back already
      if (present(r.a)) {
        // A staged entry that never moved in stays in the staging; an old
        // entry's place was taken by something new meanwhile.
        if (!isOldEntry(r.b)) continue;
        const fs::path kept = meanwhileName(r.a);
        if (!change("cannot move aside what was written meanwhile at", r.a,
                    [&] { return (errno = renameNoReplace(r.a, kept)) == 0; }))
          continue;
        backupLogger().warning(fmt::format("'{}' was written while the old tree was set aside; the old entry is put "
                                           "back and what was written is kept as '{}'",
                                           r.a.string(), kept.string()));
      }
      change("cannot move back", r.b, [&] { return (errno = renameNoReplace(r.b, r.a)) == 0; });
    } else if (r.op == "mkdir") {
      if (isDirectory(r.a)) change("cannot remove", r.a, [&] { return ::rmdir(r.a.c_str()) == 0; });
    } else if (r.op == "rmdir") {
      if (!present(r.a)) change("cannot make again", r.a, [&] { return ::mkdir(r.a.c_str(), 0700) == 0; });
    } else if (r.op == "attrs") {
      change("cannot give back the owner, mode and times of", r.a, [&] { return applyAttrs(r.a, r.attrs); });
    }
  }
  return failures;
}

/// After the undo, before anything goes: a staged entry that was in the
/// target's place and was written into there meanwhile is kept beside its
/// old entry instead of going with the staging. False when one could not
/// be moved (the staging then stays).
/// Whether an entry below the directory `dir` changed after `since`
/// (its status change time is later).
bool changedBelow(const fs::path& dir, const timespec& since) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (st.st_ctim.tv_sec > since.tv_sec || (st.st_ctim.tv_sec == since.tv_sec && st.st_ctim.tv_nsec > since.tv_nsec))
      return true;
    if (S_ISDIR(st.st_mode) && changedBelow(it->path(), since)) return true;
  }
  return false;
}

bool keepWritten(const std::vector<Record>& records) {
  const Record& root = records.front();
  for (const Record& r : records) {
    struct stat st {};
    if (r.op != "move" || !r.stamp || ::lstat(r.a.c_str(), &st) != 0) continue;
    const bool sameTime = st.st_mtim.tv_sec == r.stamp->tv_sec && st.st_mtim.tv_nsec == r.stamp->tv_nsec;
    if (sameTime && !(r.moved && S_ISDIR(st.st_mode) && changedBelow(r.a, *r.moved))) continue;
    const fs::path kept = meanwhileName(r.b);
    int err = beforeChange();
    if (err == 0) err = renameNoReplace(r.a, kept);
    if (err == 0) afterChange();
    if (err) {
      backupLogger().warning(fmt::format("Keeping '{}', which was written into while it was in the place of '{}': {}",
                                         root.b.string(), r.b.string(), errnoText(err)));
      return false;
    }
    backupLogger().warning(fmt::format("'{}' was written into while the new tree was in place; the old entry is put "
                                       "back and what was written is kept as '{}'",
                                       r.b.string(), kept.string()));
  }
  return true;
}

/// After the undo and keepWritten: the staging (unless a rename's marker
/// still names it) and the old-entries directory go, and the
/// target gets its own attributes back (removing a staging that lay
/// inside changed its time). The old-entries directory is empty then; one
/// that is not (it holds old entries) is only ever kept.
std::vector<std::string> removeUndone(const std::vector<Record>& records) {
  const Record& root = records.front();
  // The copy a rename puts back stays while its marker names it: a failed
  // put-back leaves both to the next run or the administrator.
  if (!present(root.b.string() + ".pending")) removeTree(root.b);
  const fs::path aside = root.b.string() + "-old";
  if (present(aside)) {
    int err = beforeChange();
    if (err == 0 && ::rmdir(aside.c_str()) != 0) err = errno;
    if (err == 0) afterChange();
    if (err && err != ENOENT)
      backupLogger().warning(fmt::format("Keeping '{}', which holds old entries: {}", aside.string(), errnoText(err)));
  }
  for (const Record& r : records)
    if (r.op == "attrs" && r.a == root.a) return giveBackAttrs(r.a, r.attrs);
  return {};
}

/// After the commit: the old entries and the staging go, the target gets
/// the staged root's attributes (last, so that the removals above do not
/// change its time). Every part may run again.
std::vector<std::string> finish(const std::vector<Record>& records) {
  const Record& root = records.front();
  removeTree(root.b.string() + "-old");
  removeTree(root.b);
  const bool entries = std::any_of(records.begin(), records.end(), [](const Record& r) { return r.op == "attrs"; });
  if (entries) return giveBackAttrs(root.a, root.attrs);
  return {};
}

/// A journal being written by this run.
class Journal {
 public:
  /// A new journal.
  explicit Journal(fs::path file) : file_(std::move(file)) {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) OSError::raiseFromErrno(errno, file_.string());
  }
  /// The journal an earlier run left, holding `records`, to be continued.
  Journal(fs::path file, std::vector<Record> records) : file_(std::move(file)), records_(std::move(records)) {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) OSError::raiseFromErrno(errno, file_.string());
    // A line cut short by a kill stays a line of its own.
    struct stat st {};
    char last = '\n';
    const int in = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in >= 0 && ::fstat(in, &st) == 0 && st.st_size > 0) {
      if (::pread(in, &last, 1, st.st_size - 1) != 1) last = '\n';
    }
    if (in >= 0) ::close(in);
    cutShort_ = last != '\n';
  }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() {
    if (fd_ >= 0) ::close(fd_);
  }

  /// Writes `r` (a process killed after this has it on record).
  void add(Record r) { add(std::vector<Record>{std::move(r)}); }
  /// Writes the records in one write: on record together or not at all.
  void add(std::vector<Record> rs) {
    std::string line = std::exchange(cutShort_, false) ? "\n" : "";
    for (const Record& r : rs) line += lineOf(r);
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) OSError::raiseFromErrno(errno, file_.string());
      done += static_cast<std::size_t>(n);
    }
    for (Record& r : rs) records_.push_back(std::move(r));
  }

  /// A line that changes what the journal stands for ("commit", "undo",
  /// "undone"), on disk before the step that it allows. Throws OSError.
  void mark(const char* op) {
    if (const int err = beforeChange()) OSError::raiseFromErrno(err, file_.string());
    add(Record{op, {}, {}, {}});
    if (::fdatasync(fd_) != 0) OSError::raiseFromErrno(errno, file_.string());
    afterChange();
  }
  /// The commit line, on disk before anything old is removed.
  void commit() { mark("commit"); }

  /// Brings the step to an end, whatever its phase: finishes it after a
  /// commit, else puts the target back. Returns the failures of the
  /// undo (the journal then stays, for the next run to try again).
  std::vector<std::string> complete() {
    switch (phaseOf(records_)) {
      case Phase::committed:
        return finish(records_);
      case Phase::changing:
      case Phase::undoing:
        if (std::vector<std::string> failures = reverse(records_); !failures.empty()) return failures;
        try {
          mark("undone");  // before anything goes
        } catch (const std::exception& e) {
          return {e.what()};
        }
        [[fallthrough]];
      case Phase::undone:
        // What was written into staged entries is out of the staging
        // before its removal changes their times.
        if (!keepWritten(records_)) return {"cannot keep what was written meanwhile"};
        try {
          mark("kept");
        } catch (const std::exception& e) {
          return {e.what()};
        }
        [[fallthrough]];
      case Phase::kept:
        return removeUndone(records_);
    }
    return {};
  }

  /// complete() after a committed step; a failure there leaves the
  /// journal for the next run and fails the run.
  void completeOrKeep() {
    if (std::vector<std::string> failures = complete(); !failures.empty())
      throw OSError(fmt::format("Failed to complete the change of '{}': {}; the next run completes it from the journal "
                                "'{}'",
                                records_.front().a.string(), fmt::join(failures, "; "), file_.string()));
  }

  const std::vector<Record>& records() const { return records_; }

  /// The step is done: the journal goes.
  void remove() {
    ::close(fd_);
    fd_ = -1;
    if (const int err = beforeChange()) {
      backupLogger().warning(fmt::format("Failed to remove '{}': {}", file_.string(), errnoText(err)));
      return;
    }
    const bool removed = unlinkKeepingTime(file_);
    if (removed) afterChange();
    if (!removed)
      backupLogger().warning(fmt::format("Failed to remove '{}': {}", file_.string(), errnoText(errno)));
  }

  /// After a failure: undo, then the journal goes; when the undo fails it
  /// stays for the next run and the error says so.
  [[noreturn]] void rollBack(const std::exception_ptr& error) {
    std::string reason;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    if (records_.empty()) {
      remove();
      std::rethrow_exception(error);
    }
    // After a commit line the journal must say that the step is put back
    // before anything is, else the next run would finish half of it.
    const bool committed = phaseOf(records_) == Phase::committed;
    try {
      mark("undo");
    } catch (const std::exception& e) {
      if (committed)
        throw OSError(fmt::format("{}; the next run completes the change of '{}' from the journal '{}'", reason,
                                  records_.front().a.string(), file_.string()));
    }
    std::vector<std::string> failures = complete();
    if (failures.empty()) {
      remove();
      std::rethrow_exception(error);
    }
    throw OSError(fmt::format("{}; putting back '{}' failed ({}); the next run puts it back from the journal '{}'",
                              reason, records_.front().a.string(), fmt::join(failures, "; "), file_.string()));
  }

  // The changes, each on record before it is made.
  int move(const fs::path& from, const fs::path& to) {
    add(Record{"move", from, to, {}});
    if (const int err = beforeChange()) return err;
    const int err = renameNoReplace(from, to);
    afterChange();
    return err;
  }
  void mustMove(const fs::path& from, const fs::path& to) {
    if (const int err = move(from, to)) OSError::raiseFromErrno(err, err == EEXIST ? to.string() : from.string());
  }
  /// Moves a staged entry in, with its modification time on record.
  void moveIn(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) OSError::raiseFromErrno(errno, from.string());
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    add(Record{"move", from, to, {}, st.st_mtim, now});
    int err = beforeChange();
    if (err == 0) err = renameNoReplace(from, to);
    if (err) OSError::raiseFromErrno(err, err == EEXIST ? to.string() : from.string());
    afterChange();
  }
  void makeDir(const fs::path& dir) {
    add(Record{"mkdir", dir, {}, {}});
    if (const int err = beforeChange()) OSError::raiseFromErrno(err, dir.string());
    if (::mkdir(dir.c_str(), 0700) != 0) OSError::raiseFromErrno(errno, dir.string());
    afterChange();
  }
  void removeDir(const fs::path& dir) {
    add(Record{"rmdir", dir, {}, {}});
    if (const int err = beforeChange()) OSError::raiseFromErrno(err, dir.string());
    if (::rmdir(dir.c_str()) != 0) OSError::raiseFromErrno(errno, dir.string());
    afterChange();
  }
  void keepAttrs(const fs::path& dir) { add(Record{"attrs", dir, {}, attrsOf(dir)}); }
  void setAttrs(const fs::path& dir, const Attrs& attrs) {
    if (const int err = beforeChange()) OSError::raiseFromErrno(err, dir.string());
    if (!applyAttrs(dir, attrs))
      backupLogger().warning(fmt::format("Failed to restore file permissions on {}: {}", dir.string(), errnoText(errno)));
    afterChange();
  }

 private:
  fs::path file_;
  int fd_ = -1;
  std::vector<Record> records_;
  bool cutShort_ = false;
};

/// Whether two regular files (or two links) are the same in content,
/// owner, mode and time, so that the old one can stay. Files with more
/// than one name are never taken as the same.
bool sameFile(const fs::path& a, const fs::path& b) {
  struct stat x {}, y {};
  if (::lstat(a.c_str(), &x) != 0 || ::lstat(b.c_str(), &y) != 0) return false;
  if ((x.st_mode & S_IFMT) != (y.st_mode & S_IFMT) || x.st_uid != y.st_uid || x.st_gid != y.st_gid) return false;
  if (S_ISLNK(x.st_mode)) {
    std::error_code e1, e2;
    return fs::read_symlink(a, e1) == fs::read_symlink(b, e2) && !e1 && !e2;
  }
  if (!S_ISREG(x.st_mode) || x.st_nlink != 1 || y.st_nlink != 1 || x.st_size != y.st_size ||
      (x.st_mode & 07777) != (y.st_mode & 07777) || x.st_mtim.tv_sec != y.st_mtim.tv_sec ||
      x.st_mtim.tv_nsec != y.st_mtim.tv_nsec)
    return false;
  const int fa = ::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int fb = fa < 0 ? -1 : ::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (same) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    if (na <= 0) {
      same = na == 0;
      break;
    }
    ssize_t nb = 0;
    while (nb < na) {
      const ssize_t n = ::read(fb, bb.data() + nb, static_cast<std::size_t>(na - nb));
      if (n <= 0) break;
      nb += n;
    }
    same = nb == na && std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

/// The entries of `target` are moved into `old` and those of `staging`
/// (none when null) into `target`; a directory that cannot be moved as a
/// whole (an overlay keeps it in a lower layer) gets its own entries moved.
void exchangeDir(Journal& journal, const fs::path* staging, const fs::path& target, const fs::path& old,
                 const std::set<std::string>& skip) {
  journal.keepAttrs(target);
  std::set<std::string> staged, settled;
  if (staging)
    for (std::string& name : namesIn(*staging)) staged.insert(std::move(name));
  for (const std::string& name : namesIn(target)) {
    if (skip.count(name)) continue;
    const fs::path from = target / name, aside = old / name;
    const bool replaced = staged.count(name) != 0;
    if (replaced && sameFile(*staging / name, from)) {
      settled.insert(name);  // the old file is the new one
      continue;
    }
    const int err = journal.move(from, aside);
    if (err == 0) continue;
    if (err != EXDEV || !isDirectory(from)) OSError::raiseFromErrno(err, from.string());
    journal.makeDir(aside);
    const fs::path inner = replaced ? *staging / name : fs::path();
    const bool both = replaced && isDirectory(inner);
    // Taken before moving its entries out changes the staged directory.
    const Attrs wanted = both ? attrsOf(inner) : Attrs{};
    exchangeDir(journal, both ? &inner : nullptr, from, aside, {});
    if (both) {
      journal.setAttrs(from, wanted);
      settled.insert(name);
    } else {
      journal.removeDir(from);
    }
  }
  for (const std::string& name : staged)
    if (!settled.count(name)) journal.moveIn(*staging / name, target / name);
}

}  // namespace

void setSwapHook(SwapHook h) { hook() = std::move(h); }
int hookBeforeChange() { return beforeChange(); }
void hookAfterChange() { afterChange(); }

namespace {

// Beside a staging that lies inside its target, the journal would change
// the target's own time: it goes beside the target unless that directory
// cannot be written.
fs::path outsideJournal(const fs::path& staging) {
  return staging.parent_path().parent_path() / (staging.filename().string() + ".journal");
}

fs::path journalFor(const fs::path& target, const fs::path& staging) {
  if (staging.parent_path() == target && ::access(target.parent_path().c_str(), W_OK) == 0)
    return outsideJournal(staging);
  return staging.string() + ".journal";
}

constexpr const char* kNotedTimes = "user.zuvo.restore-times";
// A note holds two times and an absolute path.
constexpr std::size_t kNoteBytes = 2 * 64 + PATH_MAX;

std::string timesText(const timespec& atime, const timespec& mtime) {
  return fmt::format("{}.{:09} {}.{:09}", static_cast<long long>(atime.tv_sec), atime.tv_nsec,
                     static_cast<long long>(mtime.tv_sec), mtime.tv_nsec);
}

/// Sets the times of such a text on `dir`; false (errno set) when that
/// fails. A text that does not parse sets nothing.
bool setTimesFromText(const fs::path& dir, const std::string& text) {
  long long as = 0, an = 0, ms = 0, mn = 0;
  if (std::sscanf(text.c_str(), "%lld.%lld %lld.%lld", &as, &an, &ms, &mn) != 4) return true;
  const timespec times[2] = {{static_cast<time_t>(as), static_cast<long>(an)},
                             {static_cast<time_t>(ms), static_cast<long>(mn)}};
  return ::utimensat(AT_FDCWD, dir.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

/// The absolute path of a directory, as a note names it.
fs::path absoluteOf(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir, ec).lexically_normal();
  if (ec) p = dir.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

bool within(const fs::path& path, const fs::path& dir) {
  const auto [end, rest] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return end == dir.end();
}

fs::path besideFile(const fs::path& dir) {
  const fs::path abs = absoluteOf(dir);
  return abs.parent_path() / ("." + abs.filename().string() + ".zuvo-restore-times");
}

/// The files in the tool's own directories outside `dir` that may hold
/// its times, in the order they are tried.
std::vector<fs::path> outsideFiles(const fs::path& dir) {
  const fs::path abs = absoluteOf(dir);
  blockmend::Sha1 sha1;
  sha1.update(abs.native().data(), abs.native().size());
  const std::string name = ".zuvo-restore-times-" + blockmend::to_hex(sha1.digest());
  std::vector<fs::path> files;
  for (const char* own : {"/var/lib/zuvo/tmp", "/etc/zuvo"}) {
    const fs::path place = absoluteOf(common::systemPath(own));
    std::error_code ec1, ec2;
    const fs::path real = fs::weakly_canonical(place, ec1), realDir = fs::weakly_canonical(abs, ec2);
    if (!within(place, abs) && (ec1 || ec2 || !within(real, realDir))) files.push_back(place / name);
  }
  return files;
}

/// Writes the note `file` afresh and syncs it and its directory; false
/// (the file removed) when that fails.
bool writeNote(const fs::path& file, const std::string& text) {
  ::unlink(file.c_str());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  const int dirFd = ok ? ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  ok = dirFd >= 0 && ::fsync(dirFd) == 0;
  if (dirFd >= 0) ::close(dirFd);
  if (!ok) ::unlink(file.c_str());
  return ok;
}

/// Gives `dir` the times a note file holds for it, then removes the file.
/// A file that names another directory stays.
/// A name that is no regular file of this user or root within the bound
/// (a FIFO, a link, a huge file put there) is reported and left alone.
void giveBackNoteFile(const fs::path& dir, const fs::path& file) {
  std::string text;
  try {
    std::optional<std::string> read = common::readCheckedFile(file.string(), {kNoteBytes, false});
    if (!read) return;
    text = std::move(*read);
  } catch (const OSError& e) {
    backupLogger().warning(fmt::format("Not taking times for '{}' from {}", dir.string(), e.text()));
    return;
  }
  const auto newline = text.find('\n');
  // A file without its path is cut short by a kill while it was written:
  // no times were given to keep then.
  // A file that names no directory holds the times alone, as kept beside
  // a base by earlier versions.
  const std::string named = newline == std::string::npos ? std::string() : text.substr(newline + 1);
  if (!named.empty() && named != absoluteOf(dir).string() + "\n") return;
  if (newline != std::string::npos && !setTimesFromText(dir, text.substr(0, newline))) {
    backupLogger().warning(fmt::format("Failed to give '{}' back its times: {}", dir.string(), errnoText(errno)));
    return;  // kept still, for the next run
  }
  ::unlink(file.c_str());
}

}  // namespace

NotedTimes noteTimes(const fs::path& dir, const timespec& atime, const timespec& mtime, bool beside) {
  const std::string text = timesText(atime, mtime);
  const std::string withPath = text + "\n" + absoluteOf(dir).string() + "\n";
  if (::access(absoluteOf(dir).parent_path().c_str(), W_OK) == 0) {
    if (beside && writeNote(besideFile(dir), withPath)) return {NotedTimes::Where::file, besideFile(dir)};
    return {};
  }
  if (::lsetxattr(dir.c_str(), kNotedTimes, text.data(), text.size(), 0) == 0) return {NotedTimes::Where::attribute, {}};
  for (const fs::path& file : outsideFiles(dir)) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (::access(file.parent_path().c_str(), W_OK) == 0 && writeNote(file, withPath))
      return {NotedTimes::Where::file, file};
  }
  return {};
}

void dropNotedTimes(const fs::path& dir, const NotedTimes& noted) {
  if (noted.where == NotedTimes::Where::attribute) ::lremovexattr(dir.c_str(), kNotedTimes);
  if (noted.where == NotedTimes::Where::file) ::unlink(noted.file.c_str());
}

void giveBackNotedTimes(const fs::path& dir) {
  char text[96] = {};
  if (::lgetxattr(dir.c_str(), kNotedTimes, text, sizeof text - 1) > 0) {
    if (!setTimesFromText(dir, text))
      backupLogger().warning(fmt::format("Failed to give '{}' back its times: {}", dir.string(), errnoText(errno)));
    else
      ::lremovexattr(dir.c_str(), kNotedTimes);  // noted still otherwise, for the next run
  }
  giveBackNoteFile(dir, besideFile(dir));
  for (const fs::path& file : outsideFiles(dir)) giveBackNoteFile(dir, file);
}

fs::path journalOf(const fs::path& staging) {
  const fs::path beside = staging.string() + ".journal";
  return !present(beside) && present(outsideJournal(staging)) ? outsideJournal(staging) : beside;
}

void exchangeJournalled(const fs::path& staging, const fs::path& target, const std::set<std::string>& skip) {
  const Attrs own = attrsOf(target);  // before anything is made inside it, the journal included
  const fs::path file = journalFor(target, staging);
  // A journal inside the target is no change of it: the target keeps its
  // times also where a kill leaves the journal before its first line.
  const bool inside = file.parent_path() == target;
  const NotedTimes noted = inside ? noteTimes(target, own.atime, own.mtime) : NotedTimes{};
  std::optional<Journal> made;
  try {
    made.emplace(file);
  } catch (...) {
    dropNotedTimes(target, noted);
    throw;
  }
  Journal& journal = *made;
  if (inside) {
    const timespec times[2] = {own.atime, own.mtime};
    ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  dropNotedTimes(target, noted);
  try {
    // With the target's own attributes, which the undo gives back.
    journal.add(std::vector<Record>{{"root", target, staging, attrsOf(staging)}, {"attrs", target, {}, own}});
    const fs::path old = staging.string() + "-old";
    journal.makeDir(old);
    std::set<std::string> names = skip;
    if (old.parent_path() == target) {
      names.insert(old.filename().string());
      if (file.parent_path() == target) names.insert(file.filename().string());
    }
    exchangeDir(journal, &staging, target, old, names);
    journal.commit();
  } catch (...) {
    journal.rollBack(std::current_exception());
  }
  journal.completeOrKeep();
  journal.remove();
}

void replaceJournalled(const fs::path& staging, const fs::path& target) {
  Journal journal(journalFor(target, staging));
  try {
    journal.add(Record{"root", target, staging, attrsOf(staging)});
    journal.mustMove(target, staging.string() + "-old");
    journal.moveIn(staging, target);
    journal.commit();
  } catch (...) {
    journal.rollBack(std::current_exception());
  }
  journal.completeOrKeep();
  journal.remove();
}

bool recoverJournals(const fs::path& target, std::string_view kind) {
  const std::string head = fmt::format(".{}.zuvo-{}-", target.filename().string(), kind);
  bool complete = true;
  std::error_code ec;
  std::vector<fs::path> journals;
  // Beside the target, or inside it where the staging lay inside.
  for (const fs::path& dir : {target.parent_path(), target}) {
    if (!isDirectory(dir)) continue;
    giveBackNotedTimes(dir);  // a run killed between a removal there and setting the times back
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(head) && name.ends_with(".journal") && name.size() == head.size() + 6 + 8)
        journals.push_back(it->path());
    }
    ec.clear();
  }
  for (const fs::path& file : journals) {
    try {
      const std::vector<Record> records = readJournal(file);
      if (!records.empty() && (records.front().op != "root" || records.front().a != target)) continue;  // not ours
      if (!records.empty()) {
        if (phaseOf(records) == Phase::committed)
          backupLogger().notice(fmt::format("Completing the change of '{}' that an earlier run left ({})",
                                            target.string(), file.string()));
        else
          backupLogger().notice(fmt::format("Putting back '{}' as it was before an earlier run changed it ({})",
                                            target.string(), file.string()));
        Journal journal(file, records);
        if (const auto failures = journal.complete(); !failures.empty()) {
          backupLogger().error(fmt::format("Failed to put back '{}': {}; the journal '{}' stays", target.string(),
                                           fmt::join(failures, "; "), file.string()));
          complete = false;
          continue;
        }
      }
      if (const int err = hookBeforeChange()) OSError::raiseFromErrno(err, file.string());
      if (!unlinkKeepingTime(file)) OSError::raiseFromErrno(errno, file.string());
      hookAfterChange();
    } catch (const std::exception& e) {
      backupLogger().error(fmt::format("Failed to complete the journal '{}': {}", file.string(), e.what()));
      complete = false;
    }
  }
  return complete;
}

}  // namespace zuvo::legacy::detail
