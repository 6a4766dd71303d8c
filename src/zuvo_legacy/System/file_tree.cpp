// Copy rules (copyPath):
//   file onto file overwrites; file onto an existing directory copies into
//   it; file onto a missing path creates the missing directories and copies
//   to that path; directory onto an existing regular file fails when the
//   directory is created; directory onto an existing directory copies the
//   directory into it; directory onto a missing path creates the path and
//   copies the directory's content into it; "dir/*" copies the content into
//   the target, creating it when missing.
#include "zuvo_legacy/System/file_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zuvo_legacy/System/hooks.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/copy_data.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy {

namespace fs = std::filesystem;

namespace {

using system_log::logger;

// os.path.abspath: absolute and lexically normal, no trailing "/".
std::string absPath(const Value& path) {
  std::string p = common::forceFilename(path);
  // The path is normalised as text only, without looking at the disk: "/a/link/../b" becomes
  // "/a/b" even when link points elsewhere.
  fs::path abs = fs::absolute(fs::path(p)).lexically_normal();
  // Normalising keeps a final slash, as in "/data/", and baseName would then return an empty name.
  // The size test in the loop leaves the root "/" intact.
  std::string out = abs.string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string baseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name without a slash gives an empty string, meaning the working directory; callers test for
// that before they check or create the parent.
std::string dirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  std::string head = path.substr(0, slash);
  // "/a" -> "/", "a//b" -> "a"
  while (head.size() > 1 && head.back() == '/') head.pop_back();
  return head.empty() ? "/" : head;
}

std::vector<std::string> listDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) OSError::raiseFromErrno(errno, path);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err) OSError::raiseFromErrno(err, path);
  // The order in which a file system returns names is not defined; sorting makes walks and copies
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

enum class Kind { missing, link, file, directory, other };

// A failed stat of any sort counts as missing, a denied search permission as much as an absent
// name. With followLinks set, link is never returned: a link takes the kind of its target, and a
// dangling one is missing.
Kind kindOf(const std::string& path, bool followLinks) {
  struct stat st {};
  if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return Kind::missing;
  if (S_ISLNK(st.st_mode)) return Kind::link;
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  return Kind::other;
}

std::int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) OSError::raiseFromErrno(errno, path);
  return st.st_size;
}

bool isDirectory(const std::string& path) { return kindOf(path, true) == Kind::directory; }

void makeDirs(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) OSError::raiseFromErrno(ec.value(), path);
  // Success must mean that a directory is there, so a path that exists as something else is
  // reported as EEXIST.
  if (!isDirectory(path)) OSError::raiseFromErrno(EEXIST, path);
}

}  // namespace

std::int64_t getDirectorySize(const Value& path) {
  HookArgs args(HookId::getDirectorySize);
  args["path"] = Value(absPath(path));
  return runHooked(std::move(args), [](HookArgs& a, Value& partial) {
           const std::string dir = a["path"].asText();
           std::int64_t size = 0;
           partial = Value(0);
           for (const auto& name : listDirectory(dir)) {
             const std::string entry = join(dir, name);
             // Links are examined themselves, not followed, so they add nothing to the sum and a
             // link to a parent directory cannot make the walk endless.
             Kind kind = kindOf(entry, false);
             if (kind == Kind::file) {
               size += fileSize(entry);
             } else if (kind == Kind::directory) {
               // The recursion goes through the public function, so each subdirectory passes
               // through runHooked with arguments of its own.
               size += getDirectorySize(Value(entry));
             }
             // Updated after each entry, so partial holds the sum reached so far if a later entry
             // throws.
             partial = Value(size);
           }
           return Value(size);
         })
      .asInt();
}

namespace {

// getSize and countFiles: one walk, the count of a regular file differs.
std::int64_t sizeOrCount(HookId id, const Value& path) {
  // Works by recursion, with the hook id choosing what a regular file is worth. For a directory
  // holding files of 10 and 20 bytes, getSize adds 10 and 20 to 30, and countFiles adds 1 and 1 to
  // 2. Directories themselves add nothing to either result.
  HookArgs args(id);
  args["path"] = Value(absPath(path));
  return runHooked(std::move(args), [id](HookArgs& a, Value& partial) {
           const std::string p = a["path"].asText();
           partial = Value(0);
           switch (kindOf(p, false)) {
             case Kind::file:
               return Value(id == HookId::getSize ? fileSize(p) : 1);
             case Kind::directory: {
               logger().debug(id == HookId::getSize ? fmt::format("Getting size of files in dir '{}'", p)
                                                    : fmt::format("Counting files in dir '{}'", p));
               std::int64_t sum = 0;
               for (const auto& name : listDirectory(p)) {
                 sum += sizeOrCount(id, Value(join(p, name)));
                 partial = Value(sum);
               }
               return Value(sum);
             }
             // Links, devices and missing paths count as 0 without an error, whereas a directory
             // that cannot be listed throws.
             default:
               return Value(0);
           }
         })
      .asInt();
}

}  // namespace

std::int64_t getSize(const Value& path) { return sizeOrCount(HookId::getSize, path); }

std::int64_t countFiles(const Value& path) { return sizeOrCount(HookId::countFiles, path); }

std::pair<std::int64_t, std::int64_t> getCountAndSize(const Value& path) {
  HookArgs args(HookId::getCountAndSize);
  args["path"] = Value(absPath(path));
  Value result = runHooked(std::move(args), [](HookArgs& a, Value& partial) {
    const std::string p = a["path"].asText();
    std::int64_t count = 0, size = 0;
    partial = Value::tuple({0, 0});
    // Links are followed here, unlike in getSize and countFiles, so a link to a file counts with
    // its target's size. copyPath follows links too, which keeps these totals in step with what a
    // copy transfers.
    switch (kindOf(p, true)) {
      case Kind::file:
        count = 1;
        size = fileSize(p);
        break;
      case Kind::directory:
        logger().debug(fmt::format("Counting and getting sizes of files in dir {}", p));
        for (const auto& name : listDirectory(p)) {
          auto [c, s] = getCountAndSize(Value(join(p, name)));
          count += c;
          size += s;
          partial = Value::tuple({count, size});
        }
        break;
      default:
        break;
    }
    return Value::tuple({count, size});
  });
  const List& pair = result.asList();
  // The pair comes back from runHooked as a general Value, so its length is checked before the two
  // elements are read.
  if (pair.size() != 2) throw ValueError(fmt::format("Bad count and size: {}", result.repr()));
  return {common::forceInt(pair[0]), common::forceInt(pair[1])};
}

void mkdir(const Value& newDir, int mode) {
  const std::string dir = absPath(newDir);
  Kind kind = kindOf(dir, true);
  // An existing directory is a success and keeps its present mode; mode applies only to
  // directories created here.
  if (kind == Kind::directory) return;
  if (kind == Kind::file) {
    throw OSError(fmt::format("A file with the same name as the desired dir, '{}', already exists.", dir));
  }
  const std::string parent = dirName(dir);
  const std::string last = baseName(dir);
  // Missing parents are made first, from the top down, with the same mode. For "/a/b/c" where only
  // "/a" exists, the call for "/a/b" finishes before "c" is created.
  if (!parent.empty() && !isDirectory(parent)) mkdir(Value(parent), mode);
  if (last.empty()) return;
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) OSError::raiseFromErrno(errno, dir);
  // The file-creation mask must not apply.
  if (::chmod(dir.c_str(), static_cast<mode_t>(mode)) != 0) OSError::raiseFromErrno(errno, dir);
}

namespace {

// State of one whole copy, passed by reference through the recursion so that file numbers run on
// across directories. progress is not owned and may be null; totalFiles then stays 0 and is not
// read.
struct CopyRun {
  ProgressSubject* progress = nullptr;
  std::int64_t fileNumber = 0;
  std::int64_t totalFiles = 0;
};

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Data, permission bits and times of `src` into `dst`. Only setting the
// permission bits and times may meet EPERM without failing (a file system
// that keeps its own owners); the data itself must arrive.
void copyFile(const std::string& src, const std::string& dst) {
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) OSError::raiseFromErrno(errno, src);
  struct stat st {};
  // Taken from the open descriptor, so mode and times belong to the very file whose data is read,
  // even if the name is changed meanwhile.
  if (::fstat(in.fd, &st) != 0) OSError::raiseFromErrno(errno, src);
  // A new file moved over the name once whole: what another account put
  // at the name in a folder it may write is replaced, never written through.
  common::ReplacingFile out(dst);
  common::copy_file_data(in.fd, out.fd(), src, dst);
  // Reads errno, so it must be given the result of a system call directly, with no other call in
  // between that could change errno.
  auto tolerated = [&](int rc, const char* what) {
    if (rc == 0) return;
    if (errno != EPERM) OSError::raiseFromErrno(errno, dst);
    logger().debug(fmt::format("Failed to set {} of '{}': {}", what, dst, std::strerror(EPERM)));
  };
  tolerated(::fchmod(out.fd(), st.st_mode & 07777), "mode");
  // Times are set after the data, because writing would move the modification time again, and
  // before the commit, so that the file takes its final name with its attributes already in place.
  timespec times[2] = {st.st_atim, st.st_mtim};
  tolerated(::futimens(out.fd(), times), "times");
  out.commit(common::ReplacingFile::Sync::no);
}

// Gives the width to which the running file number is padded: 120 files give 3, so the seventh
// file shows as "[  7/120]".
int digits(std::int64_t n) { return static_cast<int>(std::to_string(n).size()); }

// Copies one source and calls itself for the content of directories. copySrcContent matters only
// when src and dst are both existing directories: false puts src inside dst under its own name,
// true merges the content. Links are followed, and a source that is neither file nor directory is
// passed over.
void copyPath(const std::string& src, std::string dst, bool copySrcContent, CopyRun& run) {
  const Kind kind = kindOf(src, true);
  if (kind == Kind::file) {
    ++run.fileNumber;
    // The parent may be missing even inside a recursion, because the directory branch below can
    // extend dst by a name without creating it.
    if (kindOf(dst, false) == Kind::missing) {
      const std::string parent = dirName(dst);
      if (!parent.empty() && kindOf(parent, false) == Kind::missing) makeDirs(parent);
    }
    const std::int64_t size = fileSize(src);
    if (run.progress) {
      run.progress->setMessage(fmt::format("[{:>{}}/{}] {} ({})", run.fileNumber, digits(run.totalFiles),
                                           run.totalFiles, baseName(src), formatFileSize(size)));
    }
    // Decided before copyFile, which needs the final file name: "/a/x" onto the directory "/b"
    // becomes "/b/x".
    if (isDirectory(dst)) dst = join(dst, baseName(src));
    copyFile(src, dst);
    // Added only after the file is complete, so the state counts the bytes of finished files.
    if (run.progress) run.progress->addToState(size);
  } else if (kind == Kind::directory) {
    if (!isDirectory(dst)) {
      makeDirs(dst);
    } else if (!copySrcContent) {
      dst = join(dst, baseName(src));
    }
    // The content flag is true from here on, because each child's own name is already joined to
    // dst. Copying "/a" into an existing "/b" first makes dst "/b/a", and the child x then goes to
    // "/b/a/x", not a level deeper.
    for (const auto& name : listDirectory(src)) copyPath(join(src, name), join(dst, name), true, run);
  }
}

}  // namespace

void copy(const Value& src, const Value& dst, ProgressSubject* progressSubject) {
  HookArgs args(HookId::copy);
  args["src"] = src;
  args["dst"] = dst;
  args.progressSubject = progressSubject;
  runHooked(std::move(args), [](HookArgs& a, Value&) {
    std::string from = common::forceFilename(a["src"]);
    const std::string to = common::forceFilename(a["dst"]);
    bool content = false;
    for (std::string_view suffix : {"/*.*", "\\*.*", "/*", "\\*"}) {
      if (from.size() >= suffix.size() && from.compare(from.size() - suffix.size(), suffix.size(), suffix) == 0) {
        from.erase(from.size() - suffix.size());
        content = true;
        break;
      }
    }
    // Without this test a missing directory would be passed over silently by copyPath, and a
    // regular file would be copied as a file although its content as a directory was asked for.
    if (content && !isDirectory(from)) throw OSError(fmt::format("Source directory '{}' not found", from));
    logger().info(fmt::format("Copying from '{}' to '{}'", from, to));
    CopyRun run;
    run.progress = a.progressSubject;
    std::int64_t totalSize = 0;
    // The totals need a walk over the whole source before the first byte is copied, so it is done
    // only when someone watches the progress.
    if (run.progress) {
      run.progress->reset();
      auto [count, size] = getCountAndSize(Value(from));
      run.totalFiles = count;
      totalSize = size;
      run.progress->setEnd(totalSize);
    }
    copyPath(from, to, content, run);
    logger().info("Copy done");
    // Brings the state to the announced end even when files changed size between the counting walk
    // and the copy.
    if (run.progress) run.progress->setState(totalSize);
    return Value();
  });
}

}  // namespace zuvo::legacy
