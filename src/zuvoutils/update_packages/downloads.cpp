// Bringing packages into the package directory: the choice between a zsync
// transfer from a local older package and a whole download, the digest
// check with one whole retry, and the tidy-up with the side files.
//
// A new package file takes its name only once it is complete and verified:
// a whole download goes to "<file>.part", a zsync transfer patches the
// older package into "<file>.zsync-tmp" (the older package keeps its name
// and content until the tidy-up), and either is renamed to the package's
// name after the digest check. A failed or interrupted transfer leaves the
// package directory as it was, apart from leftovers of interrupted patches
// that the next transfer uses. A zsync transfer that fails for a package
// without digest is followed by a whole download at once, since nothing
// else would notice.
#include "zuvoutils/update_packages/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "blockmend/patch_file.hpp"
#include "blockmend/patch_instructions.hpp"
#include "blockmend/zsync_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_content_file.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/client/http.hpp"
#include "zuvocommon/config/permissions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/unique_fd.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/environment.hpp"
#include "zuvocommon/utils/file_hash.hpp"
#include "zuvoutils/update_packages/notifier.hpp"
#include "zuvoutils/update_packages/updater.hpp"

namespace zuvo::utils::update_packages {

namespace fs = std::filesystem;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.package_updater"); }

constexpr std::size_t kBlock = 32768;
constexpr double kZsyncFileTimeout = 1800;
constexpr double kDownloadTimeout = 28800;

std::string repr(std::string_view text) { return Value(std::string(text)).repr(); }

double now() { return common::clock()->monotonic(); }

std::map<std::string, std::string> plainHeaders(const Map& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) out.emplace(name, value.str());
  return out;
}

common::http::Request getRequest(const Map& headers, const std::string& url, double timeout) {
  common::http::Request request;
  request.url = url;
  for (const auto& [name, value] : headers) request.headers.set(name, value.str());
  request.read_timeout = timeout;
  return request;
}

/// A new file at `path` for writing: whatever is at that name (a leftover,
/// a planted link) is removed first, and the new file is never a link.
int createFresh(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) OSError::raiseFromErrno(errno, path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) OSError::raiseFromErrno(errno, path);
  return fd;
}

void writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      OSError::raiseFromErrno(errno, path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

/// Closes `fd`, naming `path` when the close reports a failed write (a
/// full disk on a network file system shows only here).
void closeChecked(common::UniqueFd& fd, const std::string& path) {
  if (::close(fd.release()) != 0 && errno != EINTR) OSError::raiseFromErrno(errno, path);
}

/// The unfinished outputs of earlier zsync patches of `target` beside it
/// ("<file>.zsync-tmp" and what begins so), oldest name first.
std::vector<fs::path> zsyncLeftovers(const std::string& target) {
  const std::string prefix = fs::path(target).filename().string() + ".zsync-tmp";
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(target).parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError) && !it->is_symlink(typeError) &&
        it->path().filename().string().starts_with(prefix))
      out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void removeFiles(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    std::error_code ec;
    if (fs::remove(file, ec)) logger().info(fmt::format("Removed '{}'", file.string()));
  }
}

/// Whether `error` says that the disk (or the quota) is full.
bool diskFull(const std::exception& error) {
  if (const auto* os = dynamic_cast<const OSError*>(&error)) return os->errnum() == ENOSPC || os->errnum() == EDQUOT;
  if (const auto* system = dynamic_cast<const std::system_error*>(&error))
    return system->code() == std::errc::no_space_on_device ||
           (system->code().category() == std::generic_category() && system->code().value() == EDQUOT);
  return false;
}

/// Removes the file at the end of the scope unless released.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

std::string statusError(const std::string& prefix, int status, std::string_view body) {
  return fmt::format("{}: {} - {}", prefix, status, body);
}

/// Logs the patch progress each time the rounded percentage changes.
class ZsyncProgress : public blockmend::ProgressListener {
 public:
  explicit ZsyncProgress(std::string url) : url_(std::move(url)) {}
  void progress_changed(blockmend::Patcher&, std::uint64_t position, std::uint64_t total,
                        std::uint64_t perSecond) override {
    const int percent = total ? static_cast<int>(std::lround(static_cast<double>(position) * 100.0 / total)) : 100;
    if (percent == last_) return;
    last_ = percent;
    logger().info(fmt::format("Zsyncing {}: {}% - {:0.2f}/{:0.2f} MB - {:0.0f} kB/s", repr(url_), percent,
                              position / 1e6, total / 1e6, perSecond / 1e3));
  }

 private:
  std::string url_;
  int last_ = -1;
};

}  // namespace

// ---- Range fetcher and analysis guard ------------------------------------------------

SessionRangePatcher::SessionRangePatcher(common::http::HttpSession& session, std::string url,
                                         std::vector<blockmend::PatchInstruction> instructions, int target_fd,
                                         std::map<std::string, std::string> headers)
    : blockmend::HTTPPatcher(std::move(instructions), target_fd, std::move(url),
                             blockmend::HTTPPatcherOptions{nullptr, std::move(headers), kMaxRangesPerRequest,
                                                           kReadTimeout}),
      session_(session) {}

std::pair<int, blockmend::CaseInsensitiveDict> SessionRangePatcher::_send_request() { return sendThrough(session_); }

ZsyncAnalysisGuard::ZsyncAnalysisGuard() : lastTime_(now()) {}

bool ZsyncAnalysisGuard::operator()(std::uint64_t position, std::uint64_t) {
  const double time = now();
  const double elapsed = time - lastTime_;
  const double current =
      elapsed > 0 ? static_cast<double>(position >= lastPosition_ ? position - lastPosition_ : 0) / elapsed : 0.0;
  rate_ = static_cast<std::int64_t>(0.7 * static_cast<double>(rate_) + 0.3 * current);
  lastTime_ = time;
  lastPosition_ = position;
  if (position >= kMinPosition && rate_ < kMinRate) {
    logger().info(fmt::format(
        "Your system is too slow ({:0.3f} MB/s) to analyze local files in time, aborting zsync at position {}.",
        static_cast<double>(rate_) / 1e6, position));
    return true;
  }
  return false;
}

// ---- Engine operations -------------------------------------------------------------

PackageList ZuvoPackageUpdater::get_packages(BaseNotifier* report, bool all_packages) {
  const List installed = getInstalledProducts();
  const auto selection = get_new_packages_per_repository();
  PackageList result;
  if (std::all_of(selection.begin(), selection.end(), [](const auto& e) { return e.second.empty(); })) {
    logger().warning("No downloadable packages found");
    return result;
  }
  const bool ignoreErrors = config.values.get("ignoreErrors", Value(false)).truthy();
  const bool forceDownload = config.values.get("forceDownload", Value(false)).truthy();
  const std::string packageDir = config.values.get("packageDir", Value()).str();
  std::vector<RepositoryPtr> repositories;
  for (const auto& entry : selection) repositories.push_back(entry.first);
  for (const auto& repository : sort_repository_list(repositories)) {
    const auto& packages =
        std::find_if(selection.begin(), selection.end(), [&](const auto& e) { return e.first == repository; })->second;
    auto session = makeSession(repository);
    for (const auto& package : packages) {
      const std::string target = (fs::path(packageDir) / package.filename).string();
      try {
        const Map* product = get_installed_package(package, installed);
        if (!all_packages && !is_install_needed(package, product)) continue;
        auto local = get_local_package_info(package.product_id, packageDir);
        const bool zsync = _useZsync(*session, package, local);
        bool ok = is_download_needed(local ? &*local : nullptr, package, forceDownload, report)
                      ? get_package(package, local, *session, report, zsync)
                      : _verifyDownloadedPackage(target, package);
        if (!ok && zsync) {
          logger().info(fmt::format("{}: zsync download has failed, trying full download", package.product_id));
          ok = get_package(package, local, *session, report, false);
        }
        if (!ok) throw HashsumMissmatchError(package.product_id + ": md5sum mismatch");
        cleanupPackages(package);
        result.push_back(package);
      } catch (const std::exception& e) {
        // On a full disk the unfinished outputs of zsync patches would keep
        // it full.
        if (diskFull(e)) removeFiles(zsyncLeftovers(target));
        if (!ignoreErrors) throw;
        logger().error(fmt::format("Ignoring Error for package {}: {}", package.product_id, e.what()), e);
        if (report) report->appendLine("Ignoring Error for package " + package.product_id + ": " + e.what());
      }
    }
  }
  return result;
}

bool ZuvoPackageUpdater::get_package(const RepositoryPackageInfo& package, const std::optional<LocalPackageInfo>& local,
                                     RepositorySession& session, BaseNotifier* report, bool zsync) {
  const std::string target =
      (fs::path(config.values.get("packageDir", Value()).str()) / package.filename).string();
  if (!zsync || !local) return downloadPackage(package, session, report);

  const std::string result = zsyncResultPath(target);
  RemoveOnExit removeResult(result);
  try {
    zsyncPackage(package, local->package_file, target, session);
    const std::string message = fmt::format("Zsync of '{}' completed", package.package_file);
    logger().info(message);
    if (report) report->appendLine(message);
  } catch (const std::exception& e) {
    if (std::string_view(e.what()) == "Aborted by progress callback")
      logger().info("Zsync aborted");
    else
      logger().error(fmt::format("Zsync of {} failed: {}", repr(package.package_file), e.what()), e);
    // The whole download that follows needs the room.
    if (diskFull(e)) removeFiles(zsyncLeftovers(target));
    // Without a digest nothing would notice a failed transfer later: fetch
    // the whole package now.
    if (!package.md5_hash && !package.blake3_hash) return downloadPackage(package, session, report);
    return false;
  }
  if (!_verifyDownloadedPackage(result, package)) return false;
  fs::rename(result, target);
  removeResult.release();
  return true;
}

bool ZuvoPackageUpdater::_useZsync(RepositorySession& session, const RepositoryPackageInfo& package,
                                   const std::optional<LocalPackageInfo>& local) {
  if (!config.values.get("useZsync", Value(true)).truthy()) return false;
  if (!local) {
    logger().info("Cannot use zsync, no local package found");
    return false;
  }
  if (!package.zsync_file) {
    logger().info("Cannot use zsync, no zsync file on server found");
    return false;
  }
  common::http::Request head = getRequest(httpHeaders, package.package_file, common::http::Request{}.read_timeout);
  head.method = "HEAD";
  auto [answer, body] = session.http().fetch(head);
  std::string ranges = answer.headers.get("Accept-Ranges").value_or("");
  std::transform(ranges.begin(), ranges.end(), ranges.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ranges.find("bytes") == std::string::npos) {
    logger().info("Cannot use zsync, server or proxy does not accept byte ranges");
    return false;
  }
  return true;
}

void ZuvoPackageUpdater::zsyncPackage(const RepositoryPackageInfo& package, const std::string& localFile,
                                      const std::string& target, RepositorySession& session) {
  logger().info(fmt::format("Zsyncing {} to {}", package.package_file, target));
  if (!fs::exists(localFile)) throw FileNotFoundError(fmt::format("Package file {} not found", localFile));
  const std::string output = zsyncResultPath(target);

  // The control file, stored beside the target while it is read.
  const std::string url = package.zsync_file.value_or("");
  blockmend::ZsyncFileInfo info;
  {
    auto answer = session.http().send(getRequest(httpHeaders, url, kZsyncFileTimeout));
    if (answer.status_code < 200 || answer.status_code > 299) {
      const std::string body = answer.readAll(1 << 20);
      logger().error(fmt::format("Failed to fetch zsync file from {}: {} - {}", url, answer.status_code, body));
      throw ConnectionError(statusError("Failed to fetch zsync file from " + url, answer.status_code, body));
    }
    const std::string download = target + ".zsync-download";
    RemoveOnExit removeDownload(download);
    common::UniqueFd fd(createFresh(download));
    std::string buffer(kBlock, '\0');
    for (std::size_t n; (n = answer.read(buffer.data(), buffer.size())) > 0;) writeAll(fd.get(), buffer.data(), n, download);
    closeChecked(fd, download);
    info = blockmend::read_zsync_file(download);
  }

  // Local sources: the local package and the leftovers of interrupted
  // patches of the target (among them an unverified earlier result).
  std::vector<fs::path> sources{localFile};
  const std::vector<fs::path> leftovers = zsyncLeftovers(target);
  sources.insert(sources.end(), leftovers.begin(), leftovers.end());
  // Whatever becomes of this patch, the leftovers it took as sources go (the
  // result's own name is the caller's): a failed patch leaves only its own
  // unfinished output, so failed runs never pile up more than one such
  // file per package.
  struct RemoveUsed {
    std::vector<fs::path> files;
    ~RemoveUsed() { removeFiles(files); }
  } removeUsed{leftovers};
  std::erase(removeUsed.files, fs::path(output));

  ZsyncAnalysisGuard guard;
  auto instructions = blockmend::get_patch_instructions(
      info, sources, [&guard](std::uint64_t position, std::uint64_t total) { return guard(position, total); }, true);
  std::uint64_t remote = 0;
  for (const auto& instruction : instructions)
    if (instruction.source == blockmend::SOURCE_REMOTE) remote += instruction.size;
  const double speedup =
      info.length ? static_cast<double>(info.length - remote) * 100.0 / static_cast<double>(info.length) : 0.0;
  logger().info(fmt::format("Need to fetch {}/{} bytes from remote, speedup is {:0.1f}%", remote, info.length, speedup));

  ZsyncProgress progress(package.package_file);
  const auto headers = plainHeaders(httpHeaders);
  blockmend::PatchFileOptions options;
  options.output_file = fs::path(output);
  // The local package stays until the result is verified and the tidy-up
  // removes it; the used leftovers go below.
  options.delete_files = false;
  const std::string sha1 = blockmend::patch_file(
      sources, instructions,
      [&](std::vector<blockmend::PatchInstruction> remoteInstructions, int targetFd) {
        logger().info(fmt::format("Fetching ranges from {}", package.package_file));
        auto patcher = std::make_unique<SessionRangePatcher>(session.http(), package.package_file,
                                                             std::move(remoteInstructions), targetFd, headers);
        patcher->register_progress_listener(&progress);
        return std::unique_ptr<blockmend::Patcher>(std::move(patcher));
      },
      options);
  if (sha1 != info.sha1) throw ValueError("Failed to patch file, SHA-1 mismatch");
}

bool ZuvoPackageUpdater::downloadPackage(const RepositoryPackageInfo& package, RepositorySession& session,
                                         BaseNotifier* report) {
  const std::string url = package.package_file;
  const std::string target =
      (fs::path(config.values.get("packageDir", Value()).str()) / package.filename).string();
  common::http::Request request = getRequest(httpHeaders, url, kDownloadTimeout);
  request.headers.set("Accept-Encoding", "identity");
  request.decode_content = false;
  const auto& repository = session.repository();
  auto answer = [&] {
    try {
      return session.http().send(request);
    } catch (const common::http::HttpTransportError& e) {
      // The transport's text names the address only: say which repository.
      throw ConnectionError(fmt::format("Failed to download Package from repository '{}' ({}): {}", repository.name,
                                        common::redact_url_password(repository.baseUrl), e.message()));
    }
  }();
  if (answer.status_code < 200 || answer.status_code > 299) {
    const std::string body = answer.readAll(1 << 20);
    logger().error(fmt::format("Failed to download Package from {}: {} - {}", repr(url), answer.status_code, body));
    throw ConnectionError(statusError("Failed to download Package from " + repr(url), answer.status_code, body));
  }
  const auto length = answer.headers.get("Content-Length");
  if (!length) throw ValueError(fmt::format("Failed to download Package from {}: no Content-Length", repr(url)));
  const std::int64_t size = common::forceInt(Value(*length));
  logger().info(fmt::format("Downloading {} ({:0.2f} MB) to {}", repr(url), static_cast<double>(size) / 1e6, target));

  const std::string part = target + ".part";
  RemoveOnExit removePart(part);
  common::UniqueFd fd(createFresh(part));
  std::string buffer(kBlock, '\0');
  std::int64_t position = 0;
  int lastPercent = -1;
  double speed = 0;
  double lastTime = now();
  std::int64_t lastPosition = 0;
  for (;;) {
    std::size_t n = 0;
    try {
      n = answer.read(buffer.data(), buffer.size());
    } catch (const common::http::HttpTransportError& e) {
      // A body cut short: the size check below names what arrived.
      logger().warning(fmt::format("Reading {} from repository '{}' failed: {}", repr(url), repository.name, e.what()));
    }
    if (n == 0) break;
    writeAll(fd.get(), buffer.data(), n, part);
    position += static_cast<std::int64_t>(n);
    const int percent = size > 0 ? static_cast<int>(position * 100 / size) : 100;
    if (percent == lastPercent) continue;
    lastPercent = percent;
    const double time = now();
    if ((speed == 0 || time - lastTime > 2) && time > lastTime) {
      speed = 8.0 * std::floor(static_cast<double>(position - lastPosition) / (time - lastTime)) / 1000.0;
      lastTime = time;
      lastPosition = position;
    }
    logger().info(fmt::format("Downloading {}: {}% ({:0.2f} kbit/s)", repr(url), percent, speed));
  }
  // The digest check below reads the file back; a file lost to a crash
  // after the rename fails that check in the next run.
  closeChecked(fd, part);
  if (position != size)
    throw ConnectionError(
        fmt::format("Failed to complete download, only {} of {} bytes transferred", position, size));
  if (!_verifyDownloadedPackage(part, package)) return false;
  fs::rename(part, target);
  removePart.release();
  const std::string message = fmt::format("Download of '{}' completed (~{})", url, legacy::formatFileSize(size, 10));
  logger().info(message);
  if (report) report->appendLine(message);
  return true;
}

bool ZuvoPackageUpdater::_verifyDownloadedPackage(const std::string& packageFile, const RepositoryPackageInfo& package) {
  logger().info(fmt::format("Verifying download of package '{}'", packageFile));
  if (!package.blake3_hash && !package.md5_hash) {
    logger().warning(fmt::format("{}: Cannot verify download of package: neither blake3 nor md5 hash available",
                                 package.product_id));
    return true;
  }
  const bool blake3 = package.blake3_hash.has_value();
  const char* kind = blake3 ? "blake3" : "md5";
  std::string digest;
  try {
    digest = common::compute_file_hash(packageFile, kind);
  } catch (const std::exception& e) {
    logger().info(fmt::format("{}: cannot read '{}': {}", package.product_id, packageFile, e.what()));
  }
  if (digest != (blake3 ? *package.blake3_hash : *package.md5_hash)) {
    logger().info(fmt::format("{}: {} hash mismatch, package download failed", package.product_id, kind));
    return false;
  }
  logger().info(fmt::format("{}: {} hash match, package download verified", package.product_id, kind));
  return true;
}

void ZuvoPackageUpdater::cleanupPackages(const RepositoryPackageInfo& package) {
  const std::string packageDir = config.values.get("packageDir", Value()).str();
  logger().info(fmt::format("Cleaning up in {}", packageDir));
  const auto setRights = [](const std::string& path, std::string_view what) {
    try {
      common::config::set_rights(path);
    } catch (const std::exception& e) {
      logger().warning(fmt::format("Failed to set rights on {} '{}': {}", what, path, e.what()));
    }
  };
  setRights(packageDir, "directory");

  for (const auto& entry : fs::directory_iterator(packageDir)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // The package is verified: unfinished zsync outputs of it are of no
    // further use.
    if (name.ends_with(".zs-old") || name.ends_with(".zsync-download") ||
        name.starts_with(package.filename + ".zsync-tmp")) {
      fs::remove(entry.path());
      continue;
    }
    const auto info = legacy::zuvo_file::parseFilename(name);
    if (!info) continue;
    if (common::forceProductId(Value(info->productId)) != package.product_id || info->version == package.version)
      continue;
    logger().info(fmt::format("Deleting obsolete package file '{}'", entry.path().string()));
    fs::remove(entry.path());
  }

  const std::string packageFile = (fs::path(packageDir) / package.filename).string();
  const std::string md5File = packageFile + ".md5";
  logger().info(fmt::format("Creating md5sum file '{}'", md5File));
  {
    const std::string digest = common::compute_file_hash(packageFile, "md5");
    RemoveOnExit removeMd5(md5File);
    common::UniqueFd fd(createFresh(md5File));
    writeAll(fd.get(), digest.data(), digest.size(), md5File);
    closeChecked(fd, md5File);
    removeMd5.release();
  }
  setRights(md5File, "file");

  const std::string zsyncFile = packageFile + ".zsync";
  logger().info(fmt::format("Creating zsync file '{}'", zsyncFile));
  try {
    blockmend::create_zsync_file(packageFile, zsyncFile, true);
  } catch (const std::exception& e) {
    logger().error(fmt::format("Failed to create zsync file '{}': {}", zsyncFile, e.what()));
  }
  if (fs::exists(zsyncFile)) setRights(zsyncFile, "file");
}

}  // namespace zuvo::utils::update_packages
