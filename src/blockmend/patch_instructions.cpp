#include "blockmend/patch_instructions.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blockmend/checksums.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace blockmend {

namespace fs = std::filesystem;

namespace {

const zuvo::common::logging::Logger& logger() { return zuvo::common::logging::get_logger("blockmend"); }

// A local file mapped read-only; bytes past its end read as zero (the
// zero padding of the last block).
class Mapped {
 public:
  explicit Mapped(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(fmt::format("Cannot read '{}': {}", path.string(), std::strerror(errno)));
    struct stat st {};
    ::fstat(fd, &st);
    size_ = static_cast<std::uint64_t>(st.st_size);
    if (size_ > 0) {
      // Mapped without reading: the scans populate the stretch ahead of
      // them and drop what lies behind, so the memory held stays the same
      // whatever the file's size.
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        ::close(fd);
        throw std::runtime_error(fmt::format("Cannot map '{}': {}", path.string(), std::strerror(errno)));
      }
      data_ = static_cast<const unsigned char*>(p);
      ::madvise(p, size_, MADV_SEQUENTIAL);
    }
    ::close(fd);
  }
  ~Mapped() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  std::uint64_t size() const { return size_; }
  /// Reads [from, to) in ahead of a scan (one call instead of a page fault
  /// per page; kernels without MADV_POPULATE_READ fault the pages in as
  /// they are read).
  void populate(std::uint64_t from, std::uint64_t to) const { advise(from, to, kPopulateRead); }
  /// Drops the pages of [from, to) from the mapping; they are read again
  /// from the file if touched later.
  void release(std::uint64_t from, std::uint64_t to) const { advise(from, to, MADV_DONTNEED); }
  unsigned char at(std::uint64_t x) const { return x < size_ ? data_[x] : 0; }
  /// `n` bytes from `x`, zero-padded, through `scratch` when needed.
  const unsigned char* window(std::uint64_t x, std::size_t n, std::vector<unsigned char>& scratch) const {
    if (x + n <= size_) return data_ + x;
    scratch.assign(n, 0);
    if (x < size_) std::memcpy(scratch.data(), data_ + x, static_cast<std::size_t>(size_ - x));
    return scratch.data();
  }

 private:
#ifdef MADV_POPULATE_READ
  static constexpr int kPopulateRead = MADV_POPULATE_READ;
#else
  static constexpr int kPopulateRead = 22;
#endif
  void advise(std::uint64_t from, std::uint64_t to, int advice) const {
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    from -= from % page;
    to = std::min(to, size_);
    // Pages are dropped only when wholly inside the stretch.
    if (advice == MADV_DONTNEED) to -= to % page;
    if (!data_ || from >= to) return;
    ::madvise(const_cast<unsigned char*>(data_) + from, static_cast<std::size_t>(to - from), advice);
  }

  const unsigned char* data_ = nullptr;
  std::uint64_t size_ = 0;
};

// How far a scan keeps the local file read ahead of its position, and how
// much it lets pile up behind it before dropping it.
constexpr std::uint64_t kReadAhead = std::uint64_t(16) << 20;
constexpr std::uint64_t kReleaseBatch = std::uint64_t(4) << 20;

struct Found {
  int source = SOURCE_REMOTE;
  std::uint64_t offset = 0;
};

// The weak checksums of the blocks: a bitmap prefilter in front of a sorted
// table, so that most positions cost one bit test.
class WeakIndex {
 public:
  WeakIndex(const ZsyncFileInfo& info, std::uint32_t mask) : mask_(mask) {
    std::size_t bits = 1 << 16;
    while (bits < info.block_info.size() * 16 && bits < (std::size_t(1) << 28)) bits <<= 1;
    shift_ = 32 - static_cast<int>(std::countr_zero(bits));
    bitmap_.assign(bits / 64, 0);
    for (std::uint32_t i = 0; i < info.block_info.size(); ++i) {
      std::uint32_t w = info.block_info[i].rsum & mask_;
      entries_.emplace_back(w, i);
      std::uint32_t h = hash(w);
      bitmap_[h / 64] |= std::uint64_t(1) << (h % 64);
    }
    std::sort(entries_.begin(), entries_.end());
  }
  bool maybe(std::uint32_t weak) const {
    std::uint32_t h = hash(weak & mask_);
    return bitmap_[h / 64] >> (h % 64) & 1;
  }
  template <typename F>
  void each(std::uint32_t weak, F&& f) const {
    weak &= mask_;
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::make_pair(weak, std::uint32_t(0)));
    for (; it != entries_.end() && it->first == weak; ++it) f(it->second);
  }
  std::uint32_t mask() const { return mask_; }

 private:
  std::uint32_t hash(std::uint32_t w) const { return (w * 0x9E3779B1u) >> shift_; }
  std::uint32_t mask_;
  int shift_;
  std::vector<std::uint64_t> bitmap_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries_;
};

std::uint32_t windowRsum(const Mapped& m, std::uint64_t x, std::size_t bs, std::vector<unsigned char>& scratch) {
  const unsigned char* w = m.window(x, bs, scratch);
  return rsum(std::string_view(reinterpret_cast<const char*>(w), bs));
}

}  // namespace

std::vector<PatchInstruction> get_patch_instructions(const ZsyncFileInfo& info, const std::vector<fs::path>& files,
                                                     const ProgressCallback& progress_callback, bool optimized) {
  const std::size_t bs = info.block_size;
  const std::size_t n = info.block_info.size();
  const std::size_t cb = static_cast<std::size_t>(info.checksum_bytes);
  const bool pairs = info.seq_matches >= 2;
  const std::uint32_t mask = info.rsum_bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * info.rsum_bytes)) - 1;
  std::vector<Found> found(n);
  std::vector<std::uint64_t> sizes;

  std::uint64_t total = 0;
  for (const auto& f : files) total += fs::file_size(f);
  std::uint64_t done = 0;
  WeakIndex index(info, mask);

  // Scans [from, to) of one mapped file into `into` (the first match of a
  // block wins); `report` gets the bytes scanned since its last call, every
  // MiB, and stops the scan by returning true.
  auto scan = [&](const Mapped& m, int source, std::uint64_t from, std::uint64_t to, std::vector<Found>& into,
                  const std::function<bool(std::uint64_t)>& report) {
    std::vector<unsigned char> scratch, scratch2;
    std::uint64_t x = from;
    std::uint64_t populatedTo = std::min(to + 2 * bs, from + kReadAhead);
    std::uint64_t releasedTo = from;
    m.populate(from, populatedTo);
    std::uint32_t r = windowRsum(m, x, bs, scratch), r2 = pairs ? windowRsum(m, x + bs, bs, scratch) : 0;
    std::uint64_t reported = from;
    std::uint64_t lastStrongAt = UINT64_MAX;
    unsigned char lastStrong[16];
    while (x < to) {
      bool matched = false;
      if (index.maybe(r)) {
        // The MD4 of each window is computed at most once per position,
        // however many blocks share its weak checksum.
        unsigned char here[16], next[16];
        bool haveHere = false, haveNext = false;
        auto strong = [&](std::uint64_t at, unsigned char* digest, bool& have, std::size_t block) {
          if (!have) {
            // After a pair matched, the second block's digest is the next
            // position's first.
            if (at == lastStrongAt) {
              std::memcpy(digest, lastStrong, 16);
            } else {
              md4_into(m.window(at, bs, scratch2), bs, digest);
              lastStrongAt = at;
              std::memcpy(lastStrong, digest, 16);
            }
            have = true;
          }
          return std::memcmp(digest, info.block_info[block].checksum.data(), cb) == 0;
        };
        index.each(r, [&](std::uint32_t i) {
          bool hasNext = pairs && i + 1 < n;
          if (hasNext && (r2 & mask) != (info.block_info[i + 1].rsum & mask)) return;
          if (!strong(x, here, haveHere, i)) return;
          if (hasNext && !strong(x + bs, next, haveNext, i + 1)) return;
          matched = true;
          if (into[i].source == SOURCE_REMOTE) into[i] = {source, x};
          if (hasNext && into[i + 1].source == SOURCE_REMOTE) into[i + 1] = {source, x + bs};
        });
      }
      if (matched) {
        // One block forward: the matched block cannot start another match.
        x += bs;
        // With pairs, the second window's checksum is the next first one.
        r = pairs ? r2 : windowRsum(m, x, bs, scratch);
        if (pairs) r2 = windowRsum(m, x + bs, bs, scratch);
      } else {
        r = update_rsum(r, m.at(x), m.at(x + bs), bs);
        if (pairs) r2 = update_rsum(r2, m.at(x + bs), m.at(x + 2 * bs), bs);
        ++x;
      }
      if (x - reported >= (1 << 20)) {
        if (populatedTo < to + 2 * bs && x + kReadAhead / 2 >= populatedTo) {
          std::uint64_t next = std::min(to + 2 * bs, x + kReadAhead);
          m.populate(populatedTo, next);
          populatedTo = next;
        }
        // Nothing before x is read again by this scan.
        if (x >= releasedTo + kReleaseBatch) {
          m.release(releasedTo, x);
          releasedTo = x;
        }
        std::uint64_t step = std::min(x, to) - reported;
        reported += step;
        if (report(step)) throw std::runtime_error("Aborted by progress callback");
      }
    }
    report(to - reported);
  };

  for (std::size_t source = 0; source < files.size(); ++source) {
    Mapped m(files[source]);
    sizes.push_back(m.size());
    if (m.size() == 0 || n == 0) continue;
    // Large files are scanned in parts on several threads; each part has
    // matches of its own, merged in file order.
    std::size_t parts = 1;
    if (m.size() >= (std::uint64_t(16) << 20))
      parts = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
    if (parts == 1) {
      std::uint64_t position = done;
      scan(m, static_cast<int>(source), 0, m.size(), found, [&](std::uint64_t step) {
        position += step;
        return progress_callback && progress_callback(position, total);
      });
    } else {
      std::vector<std::vector<Found>> partFound(parts, std::vector<Found>(n));
      std::atomic<std::uint64_t> scanned{0};
      std::atomic<bool> stop{false};
      std::mutex doneMutex;
      std::condition_variable doneSignal;
      std::size_t finished = 0;
      std::exception_ptr failure;
      std::vector<std::thread> workers;
      std::uint64_t partSize = m.size() / parts;
      for (std::size_t k = 0; k < parts; ++k) {
        std::uint64_t from = k * partSize, to = k + 1 == parts ? m.size() : (k + 1) * partSize;
        workers.emplace_back([&, k, from, to] {
          try {
            scan(m, static_cast<int>(source), from, to, partFound[k], [&](std::uint64_t step) {
              scanned += step;
              return stop.load();
            });
          } catch (...) {
            std::lock_guard lock(doneMutex);
            if (!failure && !stop) failure = std::current_exception();
          }
          std::lock_guard lock(doneMutex);
          ++finished;
          doneSignal.notify_all();
        });
      }
      // The progress callback runs on the caller's thread only.
      bool aborted = false;
      {
        std::unique_lock lock(doneMutex);
        while (finished < parts) {
          doneSignal.wait_for(lock, std::chrono::milliseconds(50));
          if (!aborted && progress_callback) {
            lock.unlock();
            aborted = progress_callback(done + scanned.load(), total);
            lock.lock();
            if (aborted) stop = true;
          }
        }
      }
      for (auto& w : workers) w.join();
      if (aborted) throw std::runtime_error("Aborted by progress callback");
      if (failure) std::rethrow_exception(failure);
      for (const auto& part : partFound)
        for (std::size_t i = 0; i < n; ++i)
          if (found[i].source == SOURCE_REMOTE && part[i].source != SOURCE_REMOTE) found[i] = part[i];
    }
    done += m.size();
    if (progress_callback && progress_callback(done, total)) throw std::runtime_error("Aborted by progress callback");
  }

  std::vector<PatchInstruction> out;
  auto push = [&](int source, std::uint64_t sourceOffset, std::uint64_t targetOffset, std::uint64_t size) {
    if (size == 0) return;
    if (!out.empty()) {
      auto& last = out.back();
      if (last.source == source && last.source_offset + last.size == sourceOffset &&
          last.target_offset + last.size == targetOffset) {
        last.size += size;
        return;
      }
    }
    out.push_back({source, sourceOffset, targetOffset, size});
  };
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t target = std::uint64_t(i) * bs;
    if (target >= info.length) break;
    std::uint64_t size = std::min<std::uint64_t>(bs, info.length - target);
    const Found& f = found[i];
    std::uint64_t local = 0;
    if (f.source != SOURCE_REMOTE) {
      // A match against the zero padding past a file's end cannot be copied.
      std::uint64_t available = sizes[static_cast<std::size_t>(f.source)] - std::min(f.offset, sizes[static_cast<std::size_t>(f.source)]);
      local = std::min(size, available);
      push(f.source, f.offset, target, local);
    }
    push(SOURCE_REMOTE, target + local, target + local, size - local);
  }
  if (logger().isEnabledFor(zuvo::common::logging::DEBUG)) {
    std::uint64_t remote = 0;
    for (const auto& i : out)
      if (i.source == SOURCE_REMOTE) remote += i.size;
    logger().debug(fmt::format("{} patch instructions, {} of {} bytes from the remote file", out.size(), remote, info.length));
  }
  if (optimized) return optimize_instructions(out);
  return out;
}

std::string describe(const PatchInstruction& i) {
  return fmt::format("<PatchInstruction source={} source_offset={} target_offset={} size={}>", i.source,
                     i.source_offset, i.target_offset, i.size);
}

std::string describe(const std::vector<PatchInstruction>& instructions) {
  std::string out = "[";
  for (std::size_t i = 0; i < instructions.size(); ++i) out += (i ? ", " : "") + describe(instructions[i]);
  return out + "]";
}

std::vector<std::pair<Range, std::vector<PatchInstruction>>> instructions_by_source_range(
    const std::vector<PatchInstruction>& instructions) {
  std::vector<std::pair<Range, std::vector<PatchInstruction>>> groups;
  std::map<Range, std::size_t> index;
  for (const auto& i : instructions) {
    Range range{i.source_offset, i.source_offset + i.size - 1};
    auto [it, inserted] = index.emplace(range, groups.size());
    if (inserted) groups.push_back({range, {}});
    groups[it->second].second.push_back(i);
  }
  return groups;
}

std::vector<PatchInstruction> optimize_instructions(std::vector<PatchInstruction>& instructions,
                                                    std::uint64_t min_remote_gap) {
  std::stable_sort(instructions.begin(), instructions.end(),
                   [](const PatchInstruction& a, const PatchInstruction& b) { return a.target_offset < b.target_offset; });
  std::vector<PatchInstruction> remote;
  const PatchInstruction* previous = nullptr;
  for (const auto& i : instructions) {
    if (i.source != SOURCE_REMOTE) continue;
    if (previous) {
      // Signed: overlapping pieces give a negative gap, which merges too.
      auto gap = static_cast<std::int64_t>(i.source_offset) -
                 static_cast<std::int64_t>(previous->source_offset + previous->size);
      if (gap < static_cast<std::int64_t>(min_remote_gap)) {
        remote.back().size = static_cast<std::uint64_t>(static_cast<std::int64_t>(remote.back().size) + gap +
                                                        static_cast<std::int64_t>(i.size));
        previous = &i;
        continue;
      }
    }
    remote.push_back(i.copy());
    previous = &i;
  }
  std::vector<PatchInstruction> out = remote;
  for (const auto& i : instructions) {
    if (i.source == SOURCE_REMOTE) continue;
    bool covered = std::any_of(remote.begin(), remote.end(), [&](const PatchInstruction& r) {
      return i.target_offset >= r.target_offset && i.target_offset + i.size <= r.target_offset + r.size;
    });
    if (!covered) out.push_back(i.copy());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PatchInstruction& a, const PatchInstruction& b) { return a.target_offset < b.target_offset; });
  return out;
}

}  // namespace blockmend
