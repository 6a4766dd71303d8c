#include "blockmend/patch_file.hpp"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fmt/format.h>
#include <exception>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <openssl/evp.h>
#include <unistd.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"

namespace blockmend {

namespace fs = std::filesystem;

namespace {

const zuvo::common::logging::Logger& logger() { return zuvo::common::logging::get_logger("blockmend"); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

const EVP_MD* digestAlgorithm(const std::string& algorithm) {
  const EVP_MD* md = algorithm == "sha1" ? EVP_sha1() : algorithm == "sha256" ? EVP_sha256() : nullptr;
  if (!md) throw zuvo::ValueError(fmt::format("Invalid hash '{}', supported are 'sha1' and 'sha256'", algorithm));
  return md;
}

/// The pieces of the target written so far, as far as they reach without a
/// gap from its start.
class WrittenPrefix {
 public:
  static constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

  void add(std::uint64_t offset, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    std::uint64_t before = prefix_;
    if (offset <= prefix_) {
      prefix_ = std::max(prefix_, offset + size);
    } else {
      auto& end = ahead_[offset];
      end = std::max(end, offset + size);
    }
    while (!ahead_.empty() && ahead_.begin()->first <= prefix_) {
      prefix_ = std::max(prefix_, ahead_.begin()->second);
      ahead_.erase(ahead_.begin());
    }
    if (prefix_ != before) changed_.notify_all();
  }
  /// Writing has ended: everything in the file may be read; `abandoned`:
  /// the reader should stop.
  void close(bool abandoned) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    abandoned_ = abandoned;
    changed_.notify_all();
  }
  /// Waits until bytes past `position` are written; returns how far the
  /// file may be read (kAll once writing has ended), or 0 when abandoned.
  std::uint64_t waitBeyond(std::uint64_t position) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || prefix_ > position; });
    if (abandoned_) return 0;
    return closed_ ? kAll : prefix_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t prefix_ = 0;
  std::map<std::uint64_t, std::uint64_t> ahead_;  // start -> end, beyond a gap
  bool closed_ = false;
  bool abandoned_ = false;
};

/// The digest of `path`, read from its start as far as `written` allows
/// (every byte once it is closed); empty when abandoned.
std::string digestAsWritten(const fs::path& path, const EVP_MD* md, WrittenPrefix& written) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) zuvo::OSError::raiseFromErrno(errno, path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  std::string block(1 << 20, '\0');
  std::uint64_t position = 0;
  while (true) {
    std::uint64_t limit = written.waitBeyond(position);
    if (limit == 0) return {};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - position));
    ssize_t n = ::pread(in.fd, block.data(), want, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) zuvo::OSError::raiseFromErrno(errno, path.string());
    if (n == 0) break;  // only at the end: what is marked written is in the file
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
    position += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

}  // namespace

std::string patch_file(std::vector<fs::path> files, const std::vector<PatchInstruction>& instructions,
                       const PatcherFactory& patcher_factory, const PatchFileOptions& options) {
  const EVP_MD* md = options.return_hash.empty() ? nullptr : digestAlgorithm(options.return_hash);
  if (files.empty() && !options.output_file) throw zuvo::ValueError("No local file and no output file given");
  fs::path output = fs::absolute(options.output_file ? *options.output_file : files.front());
  auto ms = static_cast<long long>(std::floor(zuvo::common::clock()->wallClock() * 1000));
  fs::path temp = output.parent_path() / (output.filename().string() + ".zsync-tmp-" + std::to_string(ms));
  for (auto& f : files) {
    f = fs::absolute(f);
    if (f == temp) throw zuvo::ValueError(fmt::format("Invalid filename {}", f.string()));
  }

  std::map<int, std::vector<PatchInstruction>> bySource;
  for (const auto& i : instructions) {
    if (i.source != SOURCE_REMOTE && (i.source < 0 || static_cast<std::size_t>(i.source) >= files.size()))
      throw zuvo::ValueError(fmt::format("Instruction {} names no given local file", describe(i)));
    bySource[i.source].push_back(i);
  }

  std::string digest;
  {
    // The temporary name is made anew (O_EXCL): what stands there (a part
    // a failed run left, or a link another account put in a folder it may
    // write) goes first and is never written through.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) zuvo::OSError::raiseFromErrno(errno, temp.string());
    Fd target{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (target.fd < 0) zuvo::OSError::raiseFromErrno(errno, temp.string());
    // The local copies run on a thread of their own while the remote pieces
    // are fetched on this one (where the caller's progress listeners expect
    // to be called): every piece has its own place in the target, so the
    // result is the same as one after the other.
    std::vector<std::unique_ptr<Patcher>> local;
    std::unique_ptr<Patcher> remote;
    for (auto& [source, group] : bySource) {
      logger().debug(fmt::format("Processing {} instructions for source {}", group.size(), source));
      if (source == SOURCE_REMOTE)
        remote = patcher_factory(group, target.fd);
      else
        local.push_back(std::make_unique<FilePatcher>(group, target.fd, files[static_cast<std::size_t>(source)].string()));
    }
    // The digest is taken while the file is written: its reader follows the
    // pieces written without a gap from the start.
    WrittenPrefix writtenPrefix;
    auto observe = [&](std::uint64_t offset, std::uint64_t size) { writtenPrefix.add(offset, size); };
    std::exception_ptr digestError;
    std::thread digester;
    if (md) {
      for (auto& patcher : local) patcher->set_write_observer(observe);
      if (remote) remote->set_write_observer(observe);
      digester = std::thread([&] {
        try {
          digest = digestAsWritten(temp, md, writtenPrefix);
        } catch (...) {
          digestError = std::current_exception();
        }
      });
    }
    // The first failure stops the other side and is the one reported.
    std::mutex failureMutex;
    std::exception_ptr failure;
    auto fail = [&](std::exception_ptr error) {
      std::lock_guard lock(failureMutex);
      if (failure) return;
      failure = std::move(error);
      for (auto& patcher : local) patcher->abort();
      if (remote) remote->abort();
    };
    std::thread copier([&] {
      try {
        for (auto& patcher : local) patcher->run();
      } catch (...) {
        fail(std::current_exception());
      }
    });
    try {
      if (remote) remote->run();
    } catch (...) {
      fail(std::current_exception());
    }
    copier.join();
    writtenPrefix.close(failure != nullptr);
    if (digester.joinable()) digester.join();
    if (failure) std::rethrow_exception(failure);
    if (digestError) std::rethrow_exception(digestError);
    if (::close(target.fd) != 0) {
      target.fd = -1;
      zuvo::OSError::raiseFromErrno(errno, temp.string());
    }
    target.fd = -1;
  }
  // One step: at no moment is there neither the old nor the new output.
  fs::rename(temp, output);

  if (options.delete_files) {
    for (const auto& f : files) {
      std::error_code ec;
      if (!fs::exists(f, ec)) continue;
      if (fs::equivalent(f, output, ec)) continue;
      fs::remove(f);
    }
  }
  return digest;
}

}  // namespace blockmend
