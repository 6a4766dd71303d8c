#include "zuvo_legacy/Util/File/Zuvo/tree_exchange.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <system_error>
#include <vector>

#include "blockmend/checksums.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backup_archive_detail.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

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

void removeTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) backupLogger().warning(fmt::format("Failed to remove '{}': {}", path.string(), ec.message()));
}

/// One journal line, parsed.
struct Record {
  std::string op;
  fs::path a, b;
  Attrs attrs;
};

std::string lineOf(const Record& r) {
  std::string line = r.op;
  if (r.op == "commit") return line + "\n";
  line += " " + hex(r.a.string()) + " " + hex(r.b.string());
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
    if (r.op != "commit") {
      in >> a >> b;
      r.a = unhex(a);
      r.b = unhex(b);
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

/// Undoes the records in reverse order, then removes the staging and the
/// old-entries directory and gives the target its own attributes back.
/// Returns the failures (empty when the tree is as before).
std::vector<std::string> undo(const std::vector<Record>& records) {
  std::vector<std::string> failures;
  auto failed = [&](const std::string& what, const fs::path& path, int err) {
    failures.push_back(fmt::format("{} '{}': {}", what, path.string(), errnoText(err)));
  };
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const Record& r = *it;
    if (r.op == "move") {
      if (present(r.b) && !present(r.a)) {
        if (const int err = renameNoReplace(r.b, r.a)) failed("cannot move back", r.b, err);
      }
    } else if (r.op == "mkdir") {
      if (isDirectory(r.a) && ::rmdir(r.a.c_str()) != 0) failed("cannot remove", r.a, errno);
    } else if (r.op == "rmdir") {
      if (!present(r.a) && ::mkdir(r.a.c_str(), 0700) != 0) failed("cannot make again", r.a, errno);
    } else if (r.op == "attrs") {
      if (!applyAttrs(r.a, r.attrs)) failed("cannot give back the owner, mode and times of", r.a, errno);
    }
  }
  if (!failures.empty() || records.empty() || records.front().op != "root") return failures;
  const Record& root = records.front();
  removeTree(root.b);
  removeTree(root.b.string() + "-old");
  // Removing a staging that lay inside changed the target's time.
  for (const Record& r : records)
    if (r.op == "attrs" && r.a == root.a) {
      if (!applyAttrs(r.a, r.attrs)) failed("cannot give back the owner, mode and times of", r.a, errno);
      break;
    }
  return failures;
}

/// After the commit: the old entries and the staging go, the target gets
/// the staged root's attributes (last, so that the removals above do not
/// change its time).
void finish(const std::vector<Record>& records) {
  const Record& root = records.front();
  removeTree(root.b.string() + "-old");
  afterChange();
  if (present(root.b)) removeTree(root.b);
  afterChange();
  const bool entries = std::any_of(records.begin(), records.end(), [](const Record& r) { return r.op == "attrs"; });
  if (entries && !applyAttrs(root.a, root.attrs))
    backupLogger().warning(
        fmt::format("Failed to restore file permissions on {}: {}", root.a.string(), errnoText(errno)));
}

/// A journal being written by this run.
class Journal {
 public:
  Journal(fs::path file) : file_(std::move(file)) {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) OSError::raiseFromErrno(errno, file_.string());
  }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() {
    if (fd_ >= 0) ::close(fd_);
  }

  /// Writes `r` (a process killed after this has it on record).
  void add(Record r) {
    const std::string line = lineOf(r);
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) OSError::raiseFromErrno(errno, file_.string());
      done += static_cast<std::size_t>(n);
    }
    records_.push_back(std::move(r));
  }

  /// The commit line, on disk before anything old is removed.
  void commit() {
    if (const int err = beforeChange()) OSError::raiseFromErrno(err, file_.string());
    add(Record{"commit", {}, {}, {}});
    if (::fdatasync(fd_) != 0) OSError::raiseFromErrno(errno, file_.string());
    afterChange();
  }

  const std::vector<Record>& records() const { return records_; }

  /// The step is done: the journal goes.
  void remove() {
    ::close(fd_);
    fd_ = -1;
    if (::unlink(file_.c_str()) != 0)
      backupLogger().warning(fmt::format("Failed to remove '{}': {}", file_.string(), errnoText(errno)));
  }

  /// After a failure: undo, then the journal goes; when the undo fails it
  /// stays for the next run and the error says so.
  [[noreturn]] void rollBack(const std::exception_ptr& error) {
    std::vector<std::string> failures = undo(records_);
    if (failures.empty()) {
      remove();
      std::rethrow_exception(error);
    }
    std::string reason;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      reason = e.what();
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
    if (!settled.count(name)) journal.mustMove(*staging / name, target / name);
}

}  // namespace

void setSwapHook(SwapHook h) { hook() = std::move(h); }
int hookBeforeChange() { return beforeChange(); }
void hookAfterChange() { afterChange(); }

fs::path journalOf(const fs::path& target, const fs::path& staging) {
  return target.parent_path() / (staging.filename().string() + ".journal");
}

void exchangeJournalled(const fs::path& staging, const fs::path& target, const std::set<std::string>& skip) {
  Journal journal(journalOf(target, staging));
  try {
    journal.add(Record{"root", target, staging, attrsOf(staging)});
    journal.keepAttrs(target);  // before anything is made inside it
    const fs::path old = staging.string() + "-old";
    journal.makeDir(old);
    std::set<std::string> names = skip;
    if (old.parent_path() == target) names.insert(old.filename().string());
    exchangeDir(journal, &staging, target, old, names);
    journal.commit();
  } catch (...) {
    journal.rollBack(std::current_exception());
  }
  finish(journal.records());
  journal.remove();
}

void replaceJournalled(const fs::path& staging, const fs::path& target) {
  Journal journal(journalOf(target, staging));
  try {
    journal.add(Record{"root", target, staging, attrsOf(staging)});
    journal.mustMove(target, staging.string() + "-old");
    journal.mustMove(staging, target);
    journal.commit();
  } catch (...) {
    journal.rollBack(std::current_exception());
  }
  finish(journal.records());
  journal.remove();
}

bool recoverJournals(const fs::path& target, std::string_view kind) {
  const std::string head = fmt::format(".{}.zuvo-{}-", target.filename().string(), kind);
  bool complete = true;
  std::error_code ec;
  std::vector<fs::path> journals;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(head) && name.ends_with(".journal") && name.size() == head.size() + 6 + 8)
      journals.push_back(it->path());
  }
  for (const fs::path& file : journals) {
    try {
      const std::vector<Record> records = readJournal(file);
      if (!records.empty() && (records.front().op != "root" || records.front().a != target)) continue;  // not ours
      const bool committed = !records.empty() && records.back().op == "commit";
      if (committed) {
        backupLogger().notice(fmt::format("Completing the change of '{}' that an earlier run left ({})",
                                          target.string(), file.string()));
        finish(records);
      } else if (!records.empty()) {
        backupLogger().notice(fmt::format("Putting back '{}' as it was before an earlier run changed it ({})",
                                          target.string(), file.string()));
        if (const auto failures = undo(records); !failures.empty()) {
          backupLogger().error(fmt::format("Failed to put back '{}': {}; the journal '{}' stays", target.string(),
                                           fmt::join(failures, "; "), file.string()));
          complete = false;
          continue;
        }
      }
      if (::unlink(file.c_str()) != 0) OSError::raiseFromErrno(errno, file.string());
    } catch (const std::exception& e) {
      backupLogger().error(fmt::format("Failed to complete the journal '{}': {}", file.string(), e.what()));
      complete = false;
    }
  }
  return complete;
}

}  // namespace zuvo::legacy::detail
