/*
 * Files are listed, described and moved between a store and local paths, with the store's kind
 * picked from the URL scheme. The base class builds its lookups and the tree copy on the virtual
 * content, fileInfo and download, so a kind that supplies these gets copy as well. The local
 * directory kind turns each repository path into a path below its root before it touches the disk.
 * Its uploads and downloads run through one block loop, which asks the limiter after each block
 * how large the next may be. That block size and the byte counter are members of the repository,
 * shared by its transfers.
 */
#include "zuvo_legacy/Util/repository.hpp"
#include "zuvo_legacy/Util/relative_path.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <set>
#include <sys/stat.h>

#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/Util/repository_cifs.hpp"
#include "zuvo_legacy/Util/repository_http.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/types/coercion.hpp"
#include <cmath>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zuvo::legacy {
namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo_legacy.repository"); }

RepositoryError notImplemented() { return RepositoryError("Not implemented"); }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char above 127 can be, hence
    // the casts.
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string strip(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return std::string(text);
}

std::string joinLocal(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

}  // namespace

Map FileInfo::toMap() const {
  return Map{{"name", Value(name)}, {"path", Value(path)}, {"type", Value(type)}, {"size", Value(size)}};
}

// The limits themselves stay in the smaller unit: 1000 gives "1000 Byte", 1001 gives "1.00 kByte",
// 1000000 gives "1000.00 kByte" and 1500000 gives "1.50 MByte".
std::string repositorySizeText(std::int64_t size) {
  if (size > 1000000) return fmt::format("{:0.2f} MByte", static_cast<double>(size) / 1000000.0);
  if (size > 1000) return fmt::format("{:0.2f} kByte", static_cast<double>(size) / 1000.0);
  return fmt::format("{} Byte", size);
}

// --- Repository ---------------------------------------------------------------------------------

Repository::Repository(std::string url, const Map& options) : url_(std::move(url)) {
  // Keys other than these two are passed over without an error, and a None bandwidth counts as 0.
  for (const auto& [key, value] : options) {
    if (key == "maxBandwidth") maxBandwidth_ = value.isNone() ? 0 : value.asInt();
    if (key == "dynamicBandwidth") dynamicBandwidth_ = common::forceBool(value);
  }
  // The limiter is set after the loop, when both values are known, so the order of the options
  // does not matter.
  limiter_.set_bandwidth(maxBandwidth_, Value(dynamicBandwidth_));
}

// In this destructor the virtual call reaches Repository::disconnect and no override, as the
// derived part is already gone. A kind with its own disconnect therefore has to call
// disconnectQuietly from its own destructor.
Repository::~Repository() { disconnectQuietly(); }

// An exception that leaves a destructor ends the program, so whatever disconnect throws is dropped
// here.
void Repository::disconnectQuietly() noexcept {
  try {
    disconnect();
  } catch (...) {
  }
}

std::string Repository::toString() const { return fmt::format("<{}({})>", className(), url_); }

// listdir, getCountAndSize, the base fileInfo and the tree part of copy all rest on this method
// and fail with it where a kind does not override it.
std::vector<FileInfo> Repository::content(const std::string&, bool) { throw notImplemented(); }

std::vector<std::string> Repository::listdir(const std::string& source) {
  std::vector<std::string> names;
  for (const auto& entry : content(source, false)) names.push_back(entry.name);
  return names;
}

std::pair<std::int64_t, std::int64_t> Repository::getCountAndSize(const std::string& source) {
  std::int64_t count = 0;
  std::int64_t size = 0;
  for (const auto& entry : content(source, true)) {
    if (entry.type == "file") {
      ++count;
      size += entry.size;
    }
  }
  return {count, size};
}

// Looks the entry up in a listing of its parent: for "a/b/c.txt" it lists "a/b" and searches for
// "c.txt". The cost grows with the size of that folder, so a kind that can ask for one entry
// directly does better to override this.
FileInfo Repository::fileInfo(const std::string& source) {
  try {
    std::string parent;
    std::string name = source;
    if (auto slash = source.rfind('/'); slash != std::string::npos) {
      parent = source.substr(0, slash);
      name = source.substr(slash + 1);
    }
    for (const auto& entry : content(parent, false)) {
      if (entry.name == name) return entry;
    }
    // An empty name comes from "" or from a trailing slash such as "docs/". The listing above did
    // not throw, so the path is reported as a directory.
    if (name.empty()) return FileInfo{name, source, "dir", 0};
    throw RepositoryError("File not found");
  } catch (const std::exception& e) {
    throw RepositoryError(fmt::format("Failed to get file info for '{}': {}", source, e.what()));
  }
}

// Any failure of the lookup reads as false, a listing that could not be fetched included, so false
// does not prove that the entry is absent.
bool Repository::exists(const std::string& source) {
  try {
    fileInfo(source);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool Repository::islink(const std::string&) { return false; }

bool Repository::isfile(const std::string& source) {
  try {
    return fileInfo(source).type == "file";
  } catch (const std::exception&) {
    return false;
  }
}

bool Repository::isdir(const std::string& source) {
  try {
    return fileInfo(source).type == "dir";
  } catch (const std::exception&) {
    return false;
  }
}

void Repository::upload(const std::string&, const std::string&, ProgressSubject*) { throw notImplemented(); }

void Repository::download(const std::string&, const std::string&, ProgressSubject*, std::int64_t, std::int64_t,
                          const PauseEvent*) {
  throw notImplemented();
}

void Repository::delete_(const std::string&) { throw notImplemented(); }
void Repository::makeDirectory(const std::string&) { throw notImplemented(); }

void Repository::addHook(std::shared_ptr<RepositoryHook> hook) {
  if (!hook) throw ValueError("Not a RepositoryHook: None");
  // Hooks are compared by pointer and kept in the order they were added, which is also the order
  // in which copy calls them.
  if (std::find(hooks_.begin(), hooks_.end(), hook) == hooks_.end()) hooks_.push_back(std::move(hook));
}

void Repository::removeHook(const std::shared_ptr<RepositoryHook>& hook) {
  if (!hook) throw ValueError("Not a RepositoryHook: None");
  std::erase(hooks_, hook);
}

// The two single setters pass through here with the other value unchanged, which keeps the fields
// and the limiter in step.
void Repository::setBandwidth(const Value& dynamicBandwidth, std::int64_t maxBandwidth) {
  dynamicBandwidth_ = common::forceBool(dynamicBandwidth);
  maxBandwidth_ = maxBandwidth;
  limiter_.set_bandwidth(maxBandwidth_, Value(dynamicBandwidth_));
}

void Repository::setMaxBandwidth(std::int64_t maxBandwidth) { setBandwidth(Value(dynamicBandwidth_), maxBandwidth); }

void Repository::setDynamicBandwidth(const Value& dynamicBandwidth) { setBandwidth(dynamicBandwidth, maxBandwidth_); }

void Repository::disconnect() { limiter_.suspend(); }

// Moves data block by block until `size` bytes are through or the reader has no more. A short
// result is not an error here: the caller has to compare the returned count with the size it asked
// for. Exceptions from the reader or writer are logged and passed on.
std::int64_t Repository::transfer(const std::string& direction, const ByteReader& read, const ByteWriter& write,
                                  std::int64_t size, ProgressSubject* progressSubject, const PauseEvent* pauseEvent) {
  try {
    logger().debug(fmt::format("Transfer {} started, {} bytes to move", direction, size));
    limiter_.transfer_started(direction);
    bytesTransfered_ = 0;
    const double started = common::clock()->monotonic();
    std::vector<char> buffer;
    while (bytesTransfered_ < size) {
      // The event is asked before each block and then every half second, so a pause takes hold
      // between blocks and never splits one.
      if (pauseEvent) {
        while (!(*pauseEvent)()) {
          logger().debug("Transfer paused");
          common::clock()->sleep(0.5);
        }
      }
      const std::int64_t remaining = size - bytesTransfered_;
      // The last block shrinks to what is left: 70000 bytes with a steady block size of 32000 go
      // as 32000, 32000 and 6000.
      const std::int64_t want = remaining < bufferSize_ ? remaining : bufferSize_;
      // A block size of 0 or less from the limiter ends the loop here; without this the loop would
      // ask the reader for nothing or resize the buffer by a negative number.
      if (want <= 0) break;
      buffer.resize(static_cast<std::size_t>(want));
      const std::size_t got = read(buffer.data(), buffer.size());
      if (got == 0) {
        logger().warning("No more data to read, breaking transfer loop");
        break;
      }
      // Keeps a reader that reports more than it was asked for from making the writer run past the
      // end of the buffer.
      const auto length = static_cast<std::int64_t>(std::min<std::size_t>(got, static_cast<std::size_t>(want)));
      bytesTransfered_ += length;
      write(buffer.data(), static_cast<std::size_t>(length));
      if (progressSubject) progressSubject->addToState(length);
      // The answer stays in the member, so the next transfer of this repository starts with the
      // block size this one ended with.
      bufferSize_ = limiter_.limit(length);
    }
    limiter_.transfer_ended();
    // The lower bound keeps the speed below from dividing by zero when the clock has not moved.
    // The log shows whole seconds but uses the exact time for the speed: 3.7 seconds print as
    // "3.00".
    const double elapsed = std::max(common::clock()->monotonic() - started, 0.0000001);
    logger().info(fmt::format("Transferred {:0.3f} MB in {:0.2f} seconds, average speed was {:0.2f} MB/s",
                              static_cast<double>(bytesTransfered_) / 1000000.0, std::floor(elapsed),
                              static_cast<double>(bytesTransfered_) / 1000000.0 / elapsed));
    return bytesTransfered_;
  } catch (const std::exception& e) {
    logger().info(e.what(), e);
    throw;
  }
}

void Repository::copy(const std::string& sourceArg, const std::string& destinationArg,
                      ProgressSubject* overallProgressSubject, ProgressSubject* currentProgressSubject) {
  CopyArguments args{sourceArg, destinationArg, overallProgressSubject, currentProgressSubject, {}};
  // Each hook gets the arguments as the hook before it left them. This runs outside the try block,
  // so a hook that throws here stops the copy without the error hooks being called.
  for (const auto& hook : hooks_) args = hook->pre_Repository_copy(std::move(args));
  try {
    // Source and destination are copied because they change below, while the later hooks are to
    // see the arguments as the first round left them.
    std::string source = args.source;
    std::string destination = args.destination;
    ProgressSubject* overall = args.overallProgressSubject;
    ProgressSubject* current = args.currentProgressSubject;

    bool copySrcContent = false;
    if (endsWith(source, "/*.*") || endsWith(source, "\\*.*")) {
      source.resize(source.size() - 4);
      copySrcContent = true;
    } else if (endsWith(source, "/*") || endsWith(source, "\\*")) {
      source.resize(source.size() - 2);
      copySrcContent = true;
    }
    // isdir answers false on failure too, so this message also appears when the source could not
    // be looked up.
    if (copySrcContent && !isdir(source)) {
      throw RepositoryError(fmt::format("Source directory '{}' not found", source));
    }

    logger().info(fmt::format("Copying from '{}' to '{}'", source, destination));
    const FileInfo info = fileInfo(source);

    std::int64_t totalSize = 0;
    std::int64_t totalFiles = 0;
    std::vector<FileInfo> listing;
    if (info.type == "dir") {
      listing = content(source, true);
      // Entries must stay below the destination: nothing is written when one would not.
      for (const auto& entry : listing) {
        // A leading slash matters because joining an absolute path with fs::path drops the
        // directory on the left. The name is checked apart from the path, since the target file
        // below is built from the entry's folder and its name. A path such as "a/../b" is refused
        // as well, although it would end up inside.
        if (entry.path.empty() || entry.path.front() == '/' || entry.path.front() == '\\' ||
            hasParentComponent(entry.path) || entry.name.find('/') != std::string::npos || entry.name == ".." ||
            entry.name == ".") {
          throw RepositoryError(fmt::format("Refusing to copy listing entry '{}' of '{}'", entry.path, source));
        }
      }
      for (const auto& entry : listing) {
        if (entry.type == "file") {
          ++totalFiles;
          totalSize += entry.size;
        }
      }
    } else {
      totalSize = info.size;
    }
    if (overall) {
      // The overall subject counts listed bytes and moves on after each finished file, while the
      // current subject is handed to download to follow the single file.
      overall->reset();
      overall->setEnd(totalSize);
    }

    if (info.type == "file") {
      std::string target = destination;
      // A destination that does not exist is taken as the name of the new file and its missing
      // folders are made. An existing directory receives the file under its own name.
      if (!fs::exists(destination)) {
        const fs::path parent = fs::path(destination).parent_path();
        // A bare name such as "a.txt" has an empty parent, so there is no folder to create.
        if (!parent.empty()) fs::create_directories(parent);
      } else if (fs::is_directory(destination)) {
        target = joinLocal(destination, info.name);
      }
      if (overall) overall->setMessage(fmt::format("[1/1] {} ({})", info.name, repositorySizeText(info.size)));
      download(source, target, current);
      if (overall) overall->addToState(info.size);
    } else if (info.type == "dir") {
      if (!fs::exists(destination)) {
        fs::create_directories(destination);
      } else if (!fs::is_directory(destination)) {
        throw RepositoryError(fmt::format("Cannot copy directory '{}' into file '{}'", source, destination));
      } else if (!copySrcContent) {
        destination = joinLocal(destination, info.name);
        if (!fs::exists(destination)) fs::create_directories(destination);
      }
      // File numbers are padded to the width of the total so the messages line up: the seventh of
      // 120 files shows as "[  7/120]".
      const std::size_t width = std::to_string(totalFiles).size();
      std::int64_t fileCount = 0;
      for (const auto& entry : listing) {
        if (entry.type == "dir") {
          const std::string dir = joinLocal(destination, entry.path);
          if (!fs::exists(dir)) fs::create_directories(dir);
        } else if (entry.type == "file") {
          ++fileCount;
          if (overall) {
            overall->setMessage(fmt::format("[{:>{}}/{}] {} ({})", fileCount, width, totalFiles, entry.name,
                                            repositorySizeText(entry.size)));
          }
          // The folder is made here as well, so the copy does not depend on the listing naming a
          // directory before its files, or naming it at all.
          const fs::path targetDir = fs::path(joinLocal(destination, entry.path)).parent_path();
          if (!fs::exists(targetDir)) fs::create_directories(targetDir);
          // With an empty source this gives "/" and the path; FileRepository strips that slash
          // again in preparePath.
          download(source + "/" + entry.path, (targetDir / entry.name).string(), current);
          // Adds the listed size and not the bytes moved, so the steps add up to the end set
          // before the loop.
          if (overall) overall->addToState(entry.size);
        }
      }
    } else {
      throw RepositoryError(fmt::format("Failed to copy: unknown source type '{}'", source));
    }
    logger().info("Copy done");
    if (overall) overall->setState(totalSize);
  } catch (const std::exception& e) {
    // The error hooks get the arguments from the first round, and the exception then goes on to
    // the caller.
    for (const auto& hook : hooks_) hook->error_Repository_copy(args, e);
    throw;
  }
  // Standing after the try block, the closing hooks run only for a finished copy, and an exception
  // from one of them does not call the error hooks.
  for (const auto& hook : hooks_) hook->post_Repository_copy(args);
}

// --- FileRepository -----------------------------------------------------------------------------

namespace {

std::string fileRoot(const std::string& url) {
  if (!startsWithNoCase(url, "file://") || url.size() <= 7 || std::isspace(static_cast<unsigned char>(url[7]))) {
    throw RepositoryError(fmt::format("Bad file url: '{}'", url));
  }
  return url.substr(7);
}

}  // namespace

FileRepository::FileRepository(std::string url, const Map& options)
    : Repository(url, options) {
  path_ = fileRoot(url_);
}

FileRepository::FileRepository(std::string url, const Map& options, std::string rootPath)
    : Repository(std::move(url), options) {
  // The root is taken as the subclass gives it and the URL is not parsed, so the URL may have
  // another scheme.
  path_ = std::move(rootPath);
}

// With the root "/srv/depot", "/a/b/" becomes "/srv/depot/a/b", and "" or "/" becomes the root
// itself. The methods here that take a repository path call this before touching the disk, which
// is what applies the ".." rule to them.
std::string FileRepository::preparePath(const std::string& path) const {
  // On Windows "\" separates the parts too, and every "/" becomes one.
  const bool windows = common::is_windows();
  std::string slashed = path;
  if (windows) std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (hasParentComponent(slashed)) throw RepositoryError(fmt::format("Path '{}' leaves the repository", path));
  std::string stripped = strip(path, '/');
  std::string prepared = stripped.empty() ? path_ : path_ + "/" + stripped;
  if (windows) std::replace(prepared.begin(), prepared.end(), '/', '\\');
  return prepared;
}

std::vector<FileInfo> FileRepository::content(const std::string& source, bool recursive) {
  const std::string root = preparePath(source);
  std::vector<FileInfo> result;
  // Directories on the way down, by device and inode: a link back up is listed but not entered.
  std::set<std::pair<dev_t, ino_t>> ancestors;
  // `dir` is the path on disk and `relative` the path given to the caller, which grows from "" to
  // "a" to "a/b" on the way down. A directory is listed before its contents.
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                          const std::string& relative) {
    struct stat own {};
    // A directory that cannot be examined adds nothing, so listing a missing source gives an empty
    // result and no error.
    if (::stat(dir.c_str(), &own) != 0) return;
    const auto key = std::make_pair(own.st_dev, own.st_ino);
    if (!ancestors.insert(key).second) {
      logger().warning(fmt::format("Not following '{}': it leads back into a directory already listed", dir));
      return;
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // For the listed source itself this reaches the caller. For a directory further down, the
    // handler around its entry logs it and the listing goes on with the next entry.
    if (ec) throw RepositoryError(fmt::format("Failed to list dir '{}': {}", dir, ec.message()));
    for (const auto& entry : it) {
      try {
        const std::string name = entry.path().filename().string();
        const std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat st {};
        const bool isLink = entry.is_symlink();
        // stat follows links, so a link to a directory is listed, and entered, as a directory.
        if (::stat(entry.path().c_str(), &st) != 0) {
          if (isLink) continue;  // dangling link
          OSError::raiseFromErrno(errno, entry.path().string());
        }
        if (S_ISDIR(st.st_mode)) {
          result.push_back(FileInfo{name, path, "dir", 0});
          if (recursive) walk(entry.path().string(), path);
        } else {
          // Links to files are left out, unlike links to directories. What is neither a directory
          // nor a regular file, such as a pipe, is listed as a file of size 0.
          if (isLink) continue;
          result.push_back(FileInfo{name, path, "file", S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0});
        }
      } catch (const std::exception& e) {
        logger().error(e.what());
      }
    }
    // Only the directories above the current one stay in the set, so two links side by side to the
    // same directory are both listed in full.
    ancestors.erase(key);
  };
  walk(root, "");
  return result;
}

// Asks the file system for the one entry instead of listing its parent. `path` stands outside the
// try block so that the error text can name the full path once it has been prepared.
FileInfo FileRepository::fileInfo(const std::string& source) {
  std::string path = source;
  try {
    path = preparePath(source);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw RepositoryError("File not found");
    FileInfo info;
    // For an empty source this is the last part of the root, so copying a whole repository at
    // "/srv/depot" into an existing directory creates "depot" there.
    info.name = fs::path(path).filename().string();
    // Cuts off the root and the separator after it: with the root "/srv/depot", "/srv/depot/a/b"
    // gives "a/b", and the root itself gives an empty path.
    info.path = path.size() > path_.size() ? path.substr(std::min(path.size(), path_.size() + 1)) : std::string();
    info.type = S_ISDIR(st.st_mode) ? "dir" : "file";
    info.size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
    return info;
  } catch (const std::exception& e) {
    throw RepositoryError(fmt::format("Failed to get file info for '{}': {}", path, e.what()));
  }
}

bool FileRepository::exists(const std::string& source) {
  try {
    // preparePath is called inside the try block, here and in the three checks below, so a path
    // with ".." answers false and does not throw.
    return fs::exists(preparePath(source));
  } catch (const std::exception&) {
    return false;
  }
}

bool FileRepository::islink(const std::string& source) {
  try {
    return fs::is_symlink(preparePath(source));
  } catch (const std::exception&) {
    return false;
  }
}

bool FileRepository::isfile(const std::string& source) {
  try {
    // Follows links, so a link to a file answers true although content leaves it out. A pipe
    // answers false although fileInfo calls it a "file".
    return fs::is_regular_file(preparePath(source));
  } catch (const std::exception&) {
    return false;
  }
}

bool FileRepository::isdir(const std::string& source) {
  try {
    return fs::is_directory(preparePath(source));
  } catch (const std::exception&) {
    return false;
  }
}

std::int64_t FileRepository::transferLocal(const std::string& direction, const std::string& source,
                                          const std::string& destination, std::int64_t offset, std::int64_t size,
                                          ProgressSubject* progressSubject, const PauseEvent* pauseEvent) {
  std::ifstream in(source, std::ios::binary);
  // The source is opened first, so a file that cannot be read fails before anything is begun at
  // the destination.
  if (!in) OSError::raiseFromErrno(errno, source);
  if (offset > 0) in.seekg(offset);
  // The destination's folder (a depot, a download folder) may be written
  // by others: a new file moved over the name. A download cut short leaves
  // its part for a later run to resume; an upload leaves what stood there.
  common::ReplacingFile out(destination, direction == "in" ? common::ReplacingFile::IfCut::kept
                                                            : common::ReplacingFile::IfCut::removed);
  const std::int64_t moved = transfer(
      direction,
      [&](char* buffer, std::size_t n) {
        in.read(buffer, static_cast<std::streamsize>(n));
        // gcount is smaller than the request at the end of the file and 0 after it, which is the
        // sign that ends the transfer loop.
        return static_cast<std::size_t>(in.gcount());
      },
      [&](const char* data, std::size_t n) { out.write(std::string_view(data, n)); }, size, progressSubject,
      pauseEvent);
  // An exception from the transfer skips this step, and the choice made above then decides what
  // becomes of the part already written.
  out.commit(common::ReplacingFile::Sync::no);
  return moved;
}

void FileRepository::download(const std::string& sourceArg, const std::string& destination,
                              ProgressSubject* progressSubject, std::int64_t startByteNumber,
                              std::int64_t endByteNumber, const PauseEvent* pauseEvent) {
  std::string source = sourceArg;
  try {
    source = preparePath(sourceArg);
    std::int64_t size = static_cast<std::int64_t>(fs::file_size(source));
    // The end is inclusive, hence the 1. For a file of 100 bytes, 10 to 19 gives 20 - 10 = 10
    // bytes and a start of 10 alone gives 90. A start of 100 gives 0 bytes, and 120 gives -20 and
    // is refused.
    if (endByteNumber > -1) size = endByteNumber + 1;
    if (startByteNumber > -1) size -= startByteNumber;
    if (size < 0) throw RepositoryError(fmt::format("Bad byte range {}-{}", startByteNumber, endByteNumber));
    if (progressSubject) progressSubject->setEnd(size);
    const std::int64_t moved =
        transferLocal("in", source, destination, std::max<std::int64_t>(startByteNumber, 0), size, progressSubject,
                      pauseEvent);
    // An end beyond the file is noticed here: 0 to 199 of a file of 100 bytes moves 100 and fails
    // with "Only 100 of 200 bytes received".
    if (moved < size) throw RepositoryError(fmt::format("Only {} of {} bytes received", moved, size));
  } catch (const std::exception& e) {
    throw RepositoryError(fmt::format("Failed to download '{}' to '{}': {}", source, destination, e.what()));
  }
}

// The mirror of download: the source is a plain local path and only the destination is placed
// below the root. No pause event is passed on, so an upload runs through without waiting.
void FileRepository::upload(const std::string& source, const std::string& destinationArg,
                            ProgressSubject* progressSubject) {
  std::string destination = destinationArg;
  try {
    destination = preparePath(destinationArg);
    // Throws when the source is missing, before the destination is touched.
    const auto size = static_cast<std::int64_t>(fs::file_size(source));
    if (progressSubject) progressSubject->setEnd(size);
    const std::int64_t moved = transferLocal("out", source, destination, 0, size, progressSubject, nullptr);
    if (moved < size) throw RepositoryError(fmt::format("Only {} of {} bytes sent", moved, size));
  } catch (const std::exception& e) {
    throw RepositoryError(fmt::format("Failed to upload '{}' to '{}': {}", source, destination, e.what()));
  }
}

void FileRepository::delete_(const std::string& destination) {
  const std::string path = preparePath(destination);
  // unlink removes a link itself and not what it points to, and it fails on a directory. The
  // system error is raised as OSError, without the RepositoryError wrapping of upload and
  // download.
  if (::unlink(path.c_str()) != 0) OSError::raiseFromErrno(errno, path);
}

void FileRepository::makeDirectory(const std::string& destination) {
  const std::string path = preparePath(destination);
  // A directory that is there already counts as success. One level is made at a time, so a missing
  // parent is an error, and the process umask takes its bits off 0777.
  if (!fs::is_directory(path) && ::mkdir(path.c_str(), 0777) != 0) OSError::raiseFromErrno(errno, path);
}

// --- choosing the class -------------------------------------------------------------------------

std::unique_ptr<Repository> getRepository(const std::string& url, const Map& options) {
  if (startsWithNoCase(url, "file://")) return std::make_unique<FileRepository>(url, options);
  if (startsWithNoCase(url, "http://") || startsWithNoCase(url, "https://"))
    return std::make_unique<HTTPRepository>(url, options);
  if (startsWithNoCase(url, "webdav://") || startsWithNoCase(url, "webdavs://"))
    return std::make_unique<WebDAVRepository>(url, options);
  if (startsWithNoCase(url, "smb://") || startsWithNoCase(url, "cifs://"))
    return std::make_unique<CIFSRepository>(url, options);
  throw RepositoryError(fmt::format("Repository url '{}' not supported", url));
}

}  // namespace zuvo::legacy
