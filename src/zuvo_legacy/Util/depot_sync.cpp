/*
 * Brings a local directory into line with the products of a depot, using each product's ".files"
 * listing as the measure of what belongs there. For each product, synchronize downloads and checks
 * the listing, _synchronizeDirectories walks the depot's directories against it, and createLinks
 * runs last. The steps share _productId, _fileInfo and _linkFiles, which describe the product in
 * hand and are set anew for each one. Files are compared by size and MD5 sum, and only what
 * differs is downloaded. An exception in one product ends the whole run.
 */
#include "zuvo_legacy/Util/depot_sync.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/Util/product_detail.hpp"
#include "zuvo_legacy/Util/relative_path.hpp"
#include "zuvo_legacy/Util/repository.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/platform.hpp"

namespace fs = std::filesystem;

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

/// The non-empty parts of the path ("\" separates them too on Windows).
std::vector<std::string> components(const std::string& path) {
  // Empty parts would falsify the depth counts and prefix comparisons made with this list: "a//b/"
  // has to count as two components.
  std::vector<std::string> parts;
  for (std::string_view part : pathParts(path))
    if (!part.empty()) parts.emplace_back(part);
  return parts;
}

/// The target a listed link gets: one ".." in front for every component by
/// which the link path is longer than the target.
std::string linkTarget(const std::string& linkPath, const std::string& target) {
  // For the link "a/b/l" to "x" the depths are 3 and 1, so two "../" are added and the result
  // "../../x" leads from "a/b" back to "x". A target at least as deep as the link gets no prefix.
  std::string prefix;
  const auto linkDepth = components(linkPath).size(), targetDepth = components(target).size();
  for (std::size_t i = targetDepth; i < linkDepth; ++i) prefix += "../";
  return prefix + target;
}

// A path made of slashes alone gives an empty text.
std::string withoutLeadingSlashes(const std::string& path) {
  const auto first = path.find_first_not_of('/');
  return first == std::string::npos ? std::string() : path.substr(first);
}

/// Refuses a listing whose paths or link targets would leave the product
/// directory.
void checkListing(const PackageContent& content) {
  // Runs over the whole listing before synchronize acts on it, so one bad entry stops the product
  // before its other files are touched.
  for (const auto& [path, entry] : content) {
    if (!isPlainRelativePath(path))
      throw ValueError(fmt::format("Refusing listed path '{}': it leaves the product directory", path));
    if (entry.type != "l") continue;
    if (common::is_windows()) {
      // Windows copies the target, named from the product directory with
      // its leading "/" dropped.
      if (!isPlainRelativePath(withoutLeadingSlashes(entry.target)))
        throw ValueError(fmt::format("Refusing link '{}' to '{}': it leaves the product directory", path, entry.target));
      continue;
    }
    // An absolute target would ignore the product directory altogether, and an empty one names
    // nothing.
    if (entry.target.empty() || entry.target.front() == '/')
      throw ValueError(fmt::format("Refusing link '{}' to '{}': it leaves the product directory", path, entry.target));
    // A relative link is resolved from the directory that holds it, so the walk starts at the
    // link's path without its last component.
    std::vector<std::string> resolved = components(path);
    resolved.pop_back();
    // The walk uses the text createLinks will write, with its added "../", and not the listed
    // target, so what is checked is what ends up on disk.
    for (const std::string& part : components(linkTarget(path, entry.target))) {
      if (part == ".") continue;
      if (part != "..") {
        resolved.push_back(part);
        continue;
      }
      // Going up from the product directory itself means leaving it. For the link "l" to ".."
      // nothing is left after the link's own name is dropped, so the first ".." is refused.
      if (resolved.empty())
        throw ValueError(fmt::format("Refusing link '{}' to '{}': it leaves the product directory", path, entry.target));
      resolved.pop_back();
    }
  }
}

// lstat reports on a link itself and not on what it points to. When it fails for whatever reason,
// exists is false and the returned fields are zero.
struct stat lstatOrZero(const std::string& path, bool& exists) {
  struct stat st {};
  exists = ::lstat(path.c_str(), &st) == 0;
  return st;
}

/// Removes whatever is at `path`: a real directory with its tree, anything
/// else (links included) as a file.
void removeEntry(const std::string& path) {
  bool exists = false;
  struct stat st = lstatOrZero(path, exists);
  // A missing path is no error, so callers can clear a place without testing it first.
  if (!exists) return;
  if (S_ISDIR(st.st_mode)) removeDirectory(path);
  else if (::unlink(path.c_str()) != 0) OSError::raiseFromErrno(errno, path);
}

/// Appends the file `from` to the regular file `to` (never through a link).
void appendFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) OSError::raiseFromErrno(errno, from);
  int out = ::open(to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (out < 0) {
    // errno is saved first because close may change it before the error is raised.
    int err = errno;
    ::close(in);
    OSError::raiseFromErrno(err, to);
  }
  char buffer[65536];
  ssize_t n;
  int err = 0;
  while ((n = ::read(in, buffer, sizeof buffer)) > 0) {
    // write may take fewer bytes than asked for; done moves forward until the whole buffer is out.
    // A call interrupted by a signal is simply repeated.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        // This leaves only the inner loop; the test of err after it ends the reading too.
        break;
      }
      done += w;
    }
    if (err) break;
  }
  if (n < 0) err = errno;
  ::close(in);
  // Some write errors show up only at close, so its result counts as well, unless an earlier error
  // is already recorded.
  if (::close(out) != 0 && !err) err = errno;
  if (err) OSError::raiseFromErrno(err, to);
}

}  // namespace

DepotToLocalDirectorySychronizer::DepotToLocalDirectorySychronizer(Repository& sourceDepot,
                                                                   std::string destinationDirectory,
                                                                   std::vector<std::string> productIds,
                                                                   std::int64_t maxBandwidth, bool dynamicBandwidth)
    : _sourceDepot(sourceDepot), _destinationDirectory(std::move(destinationDirectory)),
      _productIds(std::move(productIds)) {
  // Only the last directory of the path is created here; its parent has to exist, or
  // create_directory throws.
  if (!fs::is_directory(_destinationDirectory)) fs::create_directory(_destinationDirectory);
  _sourceDepot.setBandwidth(Value(dynamicBandwidth), maxBandwidth);
}

// Handles one directory level and calls itself for listed subdirectories. Local entries the
// listing does not know are deleted first, then the depot's entries are fetched. Links are only
// noted for createLinks. It needs _productId and _fileInfo to be set for the current product.
void DepotToLocalDirectorySychronizer::_synchronizeDirectories(const std::string& source,
                                                               const std::string& destination,
                                                               ProgressSubject* progressSubject) {
  bool exists = false;
  struct stat st = lstatOrZero(destination, exists);
  // A file or a link in the directory's place is removed first, so that the files below are not
  // written through a link to somewhere else.
  if (!exists || !S_ISDIR(st.st_mode)) {
    if (exists) removeEntry(destination);
    fs::create_directory(destination);
  }
  const std::string listingName = _productId + ".files";
  // Listing keys start below the product, so the first component of source is cut off: source
  // "prod/sub" and name "x" give "sub/x".
  auto relativePath = [&source](const std::string& name) {
    std::string joined = source + "/" + name;
    auto slash = joined.find('/');
    return joined.substr(slash + 1);
  };

  for (const auto& entry : product_detail::sortedEntries(destination)) {
    const std::string relative = relativePath(entry);
    // The listing was downloaded into this directory but is not looked up in itself, so it is
    // spared by name. The comparison uses the relative path, so this holds only at the product's
    // top level.
    if (relative == listingName || _fileInfo.contains(relative)) continue;
    const std::string path = (fs::path(destination) / entry).string();
    logger().info(fmt::format("Deleting '{}'", relative));
    removeEntry(path);
  }

  for (const FileInfo& item : _sourceDepot.content(source)) {
    const std::string relative = relativePath(item.name);
    if (relative == listingName) continue;
    auto listed = _fileInfo.find(relative);
    // What the depot holds but the listing does not name is left out, just as such an entry would
    // be deleted locally.
    if (listed == _fileInfo.end()) continue;
    const PackageContentEntry& entry = listed->second;
    if (entry.type == "d") {
      _synchronizeDirectories(source + "/" + item.name, (fs::path(destination) / item.name).string(), progressSubject);
    } else if (entry.type == "l") {
      // Links wait until the whole product has been walked, because a target may lie in a
      // directory that has not been reached yet.
      _linkFiles[relative] = entry.target;
    } else if (entry.type == "f") {
      synchronizeFile(source + "/" + item.name, (fs::path(destination) / item.name).string(), item.name, entry,
                      progressSubject);
    }
  }
}

// Leaves a matching file alone, tries to complete a shorter one and otherwise downloads it whole.
// Whichever way a file was fetched, the MD5 sum is compared with the listing at the end.
void DepotToLocalDirectorySychronizer::synchronizeFile(const std::string& source, const std::string& path,
                                                       const std::string& name, const PackageContentEntry& entry,
                                                       ProgressSubject* progressSubject) {
  bool exists = false;
  struct stat st = lstatOrZero(path, exists);
  // A directory or a link where a file belongs counts as absent.
  if (exists && !S_ISREG(st.st_mode)) {
    removeEntry(path);
    exists = false;
  }
  std::int64_t localSize = 0;
  if (exists) {
    localSize = st.st_size;
    const std::string localDigest = md5sum(path);
    logger().debug(
        fmt::format("Destination file '{}' already exists (size: {}, md5sum: {})", path, localSize, localDigest));
    // The size alone is not enough, since a file can change and keep its length; both have to
    // match for the download to be skipped.
    if (localSize == entry.size && localDigest == entry.md5sum) return;
  }
  if (progressSubject) progressSubject->setMessage(fmt::format("Downloading file '{}'", name));

  // The parts lie next to the file, which keeps the later rename of head within one directory.
  const std::string tail = path + ".zuvo_sync_endpart";
  const std::string head = path + ".zuvo_sync_startpart";
  bool completed = false;
  // Only a shorter file can be the beginning of the wanted one. A file of equal or greater size
  // that did not match goes straight to the full download.
  if (exists && localSize < entry.size) {
    try {
      logger().info(fmt::format("Downloading file '{}' starting at byte number {}", name, localSize));
      removeEntry(tail);
      // With 600 of 1000 bytes present, the download starts at byte 600 and the tail is appended
      // to the 600 local bytes.
      _sourceDepot.download(source, tail, nullptr, localSize);
      appendFile(tail, path);
      // A mismatch suggests the local beginning differs. In the example the head is then fetched
      // up to byte 599 and the tail already downloaded is appended to it, so those 400 bytes are
      // not fetched again.
      if (md5sum(path) != entry.md5sum) {
        logger().info("MD5sum of composed file differs after downloading end part");
        logger().info(fmt::format("Downloading file '{}' ending at byte number {}", name, localSize - 1));
        removeEntry(head);
        _sourceDepot.download(source, head, nullptr, -1, localSize - 1);
        appendFile(tail, head);
        removeEntry(path);
        fs::rename(head, path);
        if (md5sum(path) != entry.md5sum) {
          logger().info("MD5sum of composed file differs after downloading start part");
          throw RuntimeError("MD5sum differs");
        }
      }
      completed = true;
    } catch (const std::exception& e) {
      // An error while completing the file is only logged; completed stays false and the full
      // download below takes over.
      logger().warning(fmt::format("Error completing a partially downloaded file '{}': {}", name, e.what()), e);
    }
  }
  // Both part files go in either case, since a leftover could be taken into a later run;
  // removeEntry accepts that they may not exist.
  removeEntry(tail);
  removeEntry(head);
  if (!completed) {
    // The local file may be half composed by now, so the full download starts from an empty place.
    removeEntry(path);
    logger().info(fmt::format("Downloading file '{}'", name));
    _sourceDepot.download(source, path, progressSubject);
  }
  const std::string localDigest = md5sum(path);
  if (localDigest != entry.md5sum) {
    std::string message = fmt::format("Failed to download '{}': MD5sum mismatch (local:{} != remote:{})", name,
                                      localDigest, entry.md5sum);
    logger().error(message);
    throw RuntimeError(message);
  }
}

namespace {

/// `relative` ("/"-separated, leading "/" dropped) below `directory`,
/// joined with the system's separator ("\" on Windows).
std::string below(const std::string& directory, const std::string& relative) {
  // Joining part by part drops doubled and leading slashes from the listed path.
  std::string path = directory;
  for (const std::string& part : components(relative)) path += fs::path::preferred_separator + part;
  return path;
}

/// Refuses a link that cannot become a copy: one at or inside its own
/// target (the copy would contain itself) and one whose target lies inside
/// it (removing the link path would remove the target).
void checkCopyableLink(const std::string& linkPath, const std::string& listedTarget) {
  const auto linkParts = components(linkPath), targetParts = components(listedTarget);
  // inner lies within outer when outer's components are the beginning of inner's. Comparing
  // components and not text keeps "ab" from counting as being inside "a". Equal paths count as
  // within.
  const auto within = [](const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
    return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
  };
  // The link "a/b" to "a" is refused here, as is a link to itself. The reverse case, "a" to "a/b",
  // is caught by the next test.
  if (within(linkParts, targetParts))
    throw ValueError(fmt::format("Refusing link '{}' to '{}': a copy would contain itself", linkPath, listedTarget));
  if (within(targetParts, linkParts))
    throw ValueError(fmt::format("Refusing link '{}' to '{}': its target lies inside it", linkPath, listedTarget));
}

/// Windows keeps no links: the listed target (a file or a directory tree)
/// is copied to the link path instead, links inside a copied tree stay links.
void copyInsteadOfLink(const std::string& productDirectory, const std::string& linkPath,
                       const std::string& listedTarget) {
  const std::string destination = below(productDirectory, linkPath);
  const std::string source = below(productDirectory, listedTarget);
  // fs::copy is called without an overwrite option and would fail on files that already exist, so
  // the old entry goes first.
  removeEntry(destination);
  logger().info(fmt::format("Symlink => copying '{}' to '{}'", source, destination));
  fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace

// Needs the _linkFiles gathered by _synchronizeDirectories and the product's files already in
// place, since on Windows the targets are copied.
void DepotToLocalDirectorySychronizer::createLinks(const std::string& productDirectory) {
  // std::map keeps the links in ascending order of their paths.
  // Every link is checked before the first one replaces anything.
  if (common::is_windows())
    for (const auto& [linkPath, listedTarget] : _linkFiles) checkCopyableLink(linkPath, listedTarget);
  for (const auto& [linkPath, listedTarget] : _linkFiles) {
    if (common::is_windows()) {
      copyInsteadOfLink(productDirectory, linkPath, listedTarget);
      continue;
    }
    const std::string path = (fs::path(productDirectory) / linkPath).string();
    // create_symlink fails when something already stands at the path, so even a link left by an
    // earlier run is removed and made again.
    removeEntry(path);
    const std::string target = linkTarget(linkPath, listedTarget);
    logger().info(fmt::format("Symlink '{}' to '{}'", linkPath, target));
    fs::create_symlink(target, path);
  }
}

void DepotToLocalDirectorySychronizer::synchronize(ProgressObserver* productProgressObserver,
                                                   ProgressObserver* overallProgressObserver) {
  // Without given ids the names at the depot's root are taken as products. They are stored in the
  // member, so a later call on the same object works from this list and does not ask the depot
  // again.
  if (_productIds.empty())
    for (const FileInfo& item : _sourceDepot.content()) _productIds.push_back(item.name);

  SubjectOptions overallOptions;
  overallOptions.message = "Synchronizing products";
  overallOptions.end = static_cast<std::int64_t>(_productIds.size());
  overallOptions.fireAlways = true;
  ProgressSubject overall("sync_products_overall", "product_sync", {}, overallOptions);
  if (overallProgressObserver) overall.attachObserver(overallProgressObserver);

  for (const std::string& productId : _productIds) {
    // _synchronizeDirectories reads this member to recognise the product's listing file.
    _productId = productId;
    SubjectOptions productOptions;
    productOptions.message = fmt::format("Synchronizing product {}", productId);
    productOptions.fireAlways = true;
    ProgressSubject subject("sync_product_" + productId, "product_sync", {}, productOptions);
    if (productProgressObserver) subject.attachObserver(productProgressObserver);
    // Without this, links noted for the previous product would also be created in this one's
    // directory.
    _linkFiles.clear();
    logger().notice(fmt::format("Syncing product {} of depot {} with local directory {}", productId,
                                _sourceDepot.url(), _destinationDirectory));
    // The id becomes a directory name and part of the listing's name, so it must be one single
    // component: "a/b" is refused, as is a path that leads upwards.
    if (!isPlainRelativePath(productId) || pathParts(productId).size() != 1)
      throw ValueError(fmt::format("Bad product id '{}'", productId));
    const std::string productDestination = (fs::path(_destinationDirectory) / productId).string();
    if (!fs::is_directory(fs::symlink_status(productDestination))) fs::create_directory(productDestination);

    const std::string listingPath = (fs::path(productDestination) / (productId + ".files")).string();
    try {
      logger().info("Downloading package content file");
      // The old listing is removed so that parse cannot read one from an earlier run.
      removeEntry(listingPath);
      _sourceDepot.download(productId + "/" + productId + ".files", listingPath);
      _fileInfo = PackageContentFile(listingPath).parse();
      // The check has to come before the walk, because the walk deletes and writes by the listed
      // paths.
      checkListing(_fileInfo);
      std::int64_t sizeSum = 0;
      // The sum covers all listed files, including those that turn out to be up to date. It is
      // shown in units of 1000 bytes, so 2500 bytes read as "2.50kByte".
      for (const auto& [path, entry] : _fileInfo) sizeSum += entry.size;
      subject.setMessage(fmt::format("Synchronizing product {} ({:.2f}kByte)", productId, sizeSum / 1000.0));
      subject.setEnd(sizeSum);
      subject.setEndChangable(false);
      _synchronizeDirectories(productId, productDestination, &subject);
      // Links come after the walk, which both fills _linkFiles and puts the targets in place.
      createLinks(productDestination);
    } catch (const std::exception& e) {
      subject.setMessage(fmt::format("Failed to sync product {}: {}", productId, e.what()));
      std::error_code ignored;
      // The overload with an error code does not throw, so a failed removal cannot take the place
      // of the error being handled.
      fs::remove(listingPath, ignored);
      if (productProgressObserver) subject.detachObserver(productProgressObserver);
      if (overallProgressObserver) overall.detachObserver(overallProgressObserver);
      // Passes on the original exception, so the products after this one are not synchronized in
      // this run.
      throw;
    }
    // Reached only when the product went through, so the overall state counts finished products.
    overall.addToState(1);
    if (productProgressObserver) subject.detachObserver(productProgressObserver);
  }
  if (overallProgressObserver) overall.detachObserver(overallProgressObserver);
}

}  // namespace zuvo::legacy
