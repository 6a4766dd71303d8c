/*
 * Computes librsync signatures, deltas and patched files through a librsync that is loaded at run
 * time instead of linked. Each public operation turns its arguments into file names, gets the
 * resolved entries from api(), starts a job and lets runJob pump a file descriptor through it into
 * a spool, a replacing file or a partial file. The loaded entries and the library name are
 * process-wide and guarded by one mutex. Descriptors, temporary files, jobs and the loaded
 * signature are held by small owning objects, so an exception at any step releases them. Most
 * failures leave the operations as a RuntimeError that names the file and the cause.
 */
#include "zuvo_legacy/Util/sync.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <librsync.h>
#include <mutex>
#include <optional>
#include <random>
#include <unistd.h>

#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/utils/helpers.hpp"
#include "zuvocommon/utils/pytext.hpp"

namespace zuvo::legacy::sync {

namespace fs = std::filesystem;
namespace sp = zuvo::common::subprocess;

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// ---------------------------------------------------------------- loading

// The library's entries, resolved by name (librsync.h gives only the types).
struct Api {
  // Stays open once loading has succeeded, because the pointers below lead into the library.
  void* handle = nullptr;
  const char* (*strerror)(rs_result) = nullptr;
  // After a successful load exactly one of sig_begin and sig_begin_old is set, so callers must
  // test before they call.
  rs_job_t* (*sig_begin)(size_t, size_t, rs_magic_number) = nullptr;
  rs_job_t* (*sig_begin_old)(size_t, size_t) = nullptr;  // older releases: no magic number
  rs_job_t* (*loadsig_begin)(rs_signature_t**) = nullptr;
  rs_result (*build_hash_table)(rs_signature_t*) = nullptr;
  rs_job_t* (*delta_begin)(rs_signature_t*) = nullptr;
  rs_job_t* (*patch_begin)(rs_copy_cb*, void*) = nullptr;
  rs_result (*job_iter)(rs_job_t*, rs_buffers_t*) = nullptr;
  rs_result (*job_free)(rs_job_t*) = nullptr;
  void (*free_sumset)(rs_signature_t*) = nullptr;
};

// Guards libraryName and loadedApi. The spool limit is atomic instead, since Spool reads it
// without this lock.
std::mutex loadMutex;
std::string libraryName = "rsync";
std::optional<Api> loadedApi;
std::atomic<std::size_t> maxSpool{MAX_SPOOL};

// The path of lib<name>.so* in the dynamic linker's cache, for this
// process's word size.
std::optional<std::string> findLibrary(const std::string& name) {
  std::optional<std::string> ldconfig;
  for (const char* p : {"/sbin/ldconfig", "/usr/sbin/ldconfig"})
    if (::access(p, X_OK) == 0) {
      ldconfig = p;
      break;
    }
  // Without an ldconfig there is no cache to search, and api() reports the library as not found.
  if (!ldconfig) return std::nullopt;
  sp::RunOptions options(sp::Timeout::seconds(30));
  options.err = sp::Stdio::null;
  sp::Result result;
  try {
    result = sp::run({*ldconfig, "-p"}, options);
  } catch (const std::exception&) {
    // A run that throws is treated like a missing library, not passed on as an error of its own.
    return std::nullopt;
  }
  // For the name "rsync" this is "librsync.so". An entry such as "librsync.so.2 (libc6,x86-64) =>
  // /usr/lib/librsync.so.2" starts with it, is followed by '.', and yields the path after the
  // arrow.
  const std::string wanted = "lib" + name + ".so";
  std::optional<std::string> any;
  for (const auto& line : common::pytext::splitlines(result.out)) {
    std::string entry = common::pytext::strip(line);
    if (entry.rfind(wanted, 0) != 0) continue;
    char next = entry.size() > wanted.size() ? entry[wanted.size()] : ' ';
    // Rejects longer names that merely begin the same way, such as "librsync.sox".
    if (next != '.' && next != ' ') continue;
    auto arrow = entry.find("=> ");
    if (arrow == std::string::npos) continue;
    std::string path = common::pytext::strip(entry.substr(arrow + 3));
    bool wide = entry.find("64") != std::string::npos;
    // The word size is judged by "64" occurring anywhere in the entry. The first entry that agrees
    // with this process's pointer size wins; otherwise the first usable one is kept as a fallback.
    if (wide == (sizeof(void*) == 8)) return path;
    if (!any) any = path;
  }
  return any;
}

// Looks up one symbol and casts it to the pointer type of the field it fills. A missing symbol
// throws, so a partly usable library is rejected as a whole; the path serves just the message.
template <typename F>
void resolve(void* handle, const char* symbol, F& target, const std::string& path) {
  target = reinterpret_cast<F>(::dlsym(handle, symbol));
  if (!target) throw RuntimeError(fmt::format("Could not load librsync at '{}'", path));
}

const Api& api() {
  // Held for the whole load, so threads that arrive together load the library once. A failed load
  // stores nothing, and the next call searches again.
  std::lock_guard lock(loadMutex);
  if (loadedApi) return *loadedApi;
  std::optional<std::string> path;
  void* handle = nullptr;
  if (common::is_windows()) {
    // Windows: the system's loader looks the library up by its name.
    path = "lib" + libraryName;
    handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw RuntimeError("Could not load librsync, make sure it is installed");
  } else {
    path = findLibrary(libraryName);
    if (!path) throw RuntimeError("Could not find librsync, make sure it is installed");
    handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw RuntimeError(fmt::format("Could not load librsync at '{}'", *path));
  }
  // Filled in a local first: loadedApi is set after every entry has been resolved, so no caller
  // sees a half-filled table.
  Api a;
  a.handle = handle;
  try {
    resolve(handle, "rs_strerror", a.strerror, *path);
    // Older releases export the default strong length as a symbol and take
    // no magic number.
    if (::dlsym(handle, "RS_DEFAULT_STRONG_LEN"))
      resolve(handle, "rs_sig_begin", a.sig_begin_old, *path);
    else
      resolve(handle, "rs_sig_begin", a.sig_begin, *path);
    resolve(handle, "rs_loadsig_begin", a.loadsig_begin, *path);
    resolve(handle, "rs_build_hash_table", a.build_hash_table, *path);
    resolve(handle, "rs_delta_begin", a.delta_begin, *path);
    resolve(handle, "rs_patch_begin", a.patch_begin, *path);
    resolve(handle, "rs_job_iter", a.job_iter, *path);
    resolve(handle, "rs_job_free", a.job_free, *path);
    resolve(handle, "rs_free_sumset", a.free_sumset, *path);
  } catch (...) {
    ::dlclose(handle);
    throw;
  }
  loadedApi = a;
  return *loadedApi;
}

// ---------------------------------------------------------------- helpers

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it; the destructor then has nothing left to
  // do.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The mode 0666 matters only when the flags create a file. O_CLOEXEC keeps the descriptor out of
// programs started meanwhile.
int openOrRaise(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) OSError::raiseFromErrno(errno, path);
  return fd;
}

// A write may accept fewer bytes than offered, so the loop advances by what was taken. An
// interrupted call is repeated.
void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raiseFromErrno(errno);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Returns less than the requested size only at the end of the file. runJob relies on this: a
// result of 0 means the input is exhausted, not that a read came up short.
std::size_t readUpTo(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) OSError::raiseFromErrno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// A temporary file of our own, removed with the object.
class TempFile {
 public:
  TempFile() {
    path_ = (fs::temp_directory_path() / "zuvo-librsync-XXXXXX").string();
    // mkstemp writes the chosen letters over the X's in path_ itself, which is how the destructor
    // knows what to unlink.
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) OSError::raiseFromErrno(errno, path_);
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // A copy would close the same descriptor and unlink the same path a second time.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// The signature's bytes: in memory up to MAX_SPOOL, beyond that in a
// temporary file.
class Spool {
 public:
  void write(const char* data, std::size_t size) {
    // Checked before appending, so memory never exceeds the limit. With a limit of 10, 8 bytes
    // held and 3 arriving, the 8 move to the file first and the 3 follow. Once a file exists,
    // later writes go there too.
    if (!file_ && memory_.size() + size > maxSpool.load()) {
      file_.emplace();
      writeAll(file_->fd(), memory_.data(), memory_.size());
      memory_.clear();
      // clear() alone would keep the capacity, and the memory is what the move to a file is meant
      // to save.
      memory_.shrink_to_fit();
    }
    if (file_)
      writeAll(file_->fd(), data, size);
    else
      memory_.append(data, size);
  }
  std::string contents() {
    if (!file_) return memory_;
    // The offset at the end gives the size; the second seek rewinds for reading. Reading it all
    // leaves the offset at the end again.
    off_t end = ::lseek(file_->fd(), 0, SEEK_END);
    if (end < 0 || ::lseek(file_->fd(), 0, SEEK_SET) < 0) OSError::raiseFromErrno(errno);
    std::string out(static_cast<std::size_t>(end), '\0');
    out.resize(readUpTo(file_->fd(), out.data(), out.size()));
    return out;
  }

 private:
  std::string memory_;
  std::optional<TempFile> file_;
};

// Frees a job on every path.
struct Job {
  const Api& a;
  // May be null, in which case nothing is freed.
  rs_job_t* job;
  ~Job() {
    if (job) a.job_free(job);
  }
};

using Output = std::function<void(const char* data, std::size_t size)>;

// Feeds the input to the job in blocks of RS_JOB_BLOCKSIZE and hands what it
// produces to the output; input the job left unconsumed is read again.
void runJob(const Api& a, rs_job_t* job, int input, const Output& output) {
  std::string in(RS_JOB_BLOCKSIZE, '\0');
  std::string out(RS_JOB_BLOCKSIZE, '\0');
  // A damaged stream can leave the job asking for more at the input's end
  // without taking or giving anything: that ends the job.
  int idleAtEnd = 0;
  while (true) {
    zuvo::interruptionPoint();
    std::size_t got = readUpTo(input, in.data(), in.size());
    rs_buffers_t buffers{};
    buffers.next_in = in.data();
    buffers.avail_in = got;
    // The end is signalled by a pass with no input at all, so the job gets at least one call after
    // the last block to flush what it still holds.
    buffers.eof_in = got == 0 ? 1 : 0;
    buffers.next_out = out.data();
    buffers.avail_out = out.size();
    rs_result result = a.job_iter(job, &buffers);
    // Passed on before the result is examined, because the pass that returns RS_DONE can still
    // have produced bytes. An empty output function is allowed, as when a signature is loaded.
    if (output) output(out.data(), out.size() - buffers.avail_out);
    if (result == RS_DONE) break;
    if (result != RS_BLOCKED) throw LibrsyncError(a.strerror(result));
    const bool idle = buffers.avail_in == got && buffers.avail_out == out.size();
    // Counts consecutive passes only; any progress resets it. Two idle passes at the end are
    // tolerated and the third throws.
    idleAtEnd = got == 0 && idle ? idleAtEnd + 1 : 0;
    if (idleAtEnd > 2) throw LibrsyncError("unexpected end of input");
    // Steps back over the unconsumed rest, so the input must be seekable. If 65536 bytes were read
    // and 5536 are left, the offset moves back 5536 and the next block starts with them.
    if (buffers.avail_in > 0 && ::lseek(input, -static_cast<off_t>(buffers.avail_in), SEEK_CUR) < 0)
      OSError::raiseFromErrno(errno);
  }
}

std::string causeText(const std::exception& e) { return e.what(); }

// Whether two names are the same, or name one existing file.
bool sameFile(const std::string& a, const std::string& b) {
  // Comparing the text first catches equal names of a file that does not exist yet. The check
  // below also recognises links to one file, and an error there counts as different.
  if (a == b) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// The last line gets its newline too, and empty input gives an empty string. 100 raw bytes encode
// to 136 characters, which become lines of 76 and 60, 138 characters with their newlines.
std::string mimeBase64(const std::string& raw) {
  std::string encoded = common::base64_encode(raw);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 76 + 1);
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    out.append(encoded, i, 76);
    out += '\n';
  }
  return out;
}

struct OldFile {
  // Borrowed from the caller, which keeps it open while the patch job runs.
  int fd;
  /// Set when the delta asked for bytes beyond the old file's end.
  bool pastEnd = false;
};

// Called by librsync while a patch job runs, to fetch the old file's bytes at a position. It
// reports failure by result code and the pastEnd flag rather than by throwing, since librsync's C
// frames lie between it and runJob. For a 100-byte old file, a request for 20 bytes at 90 reads
// 10, then hits the end and returns RS_CORRUPT.
rs_result copyFromOld(void* opaque, rs_long_t pos, size_t* len, void** buf) {
  auto* old = static_cast<OldFile*>(opaque);
  if (pos < 0) {
    old->pastEnd = true;
    return ::RS_CORRUPT;
  }
  std::size_t got = 0;
  while (got < *len) {
    // pread takes an explicit position, so copies may jump around the old file without touching a
    // shared offset.
    ssize_t n = ::pread(old->fd, static_cast<char*>(*buf) + got, *len - got, static_cast<off_t>(pos) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ::RS_IO_ERROR;
    if (n == 0) {
      // A copy beyond the end: the delta was made for another file, or is
      // damaged. Giving fewer bytes would make the job ask again for ever.
      old->pastEnd = true;
      return ::RS_CORRUPT;
    }
    got += static_cast<std::size_t>(n);
  }
  *len = got;
  // The global qualifier is needed: this namespace has its own RS_DONE, an int that does not
  // convert to rs_result.
  return ::RS_DONE;
}

}  // namespace

void loadLibrsync() { api(); }

bool librsyncAvailable() {
  try {
    api();
    // A successful check leaves the library loaded for the operations that follow.
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void setLibrsyncNameForTests(const std::string& name) {
  std::lock_guard lock(loadMutex);
  libraryName = name.empty() ? "rsync" : name;
  loadedApi.reset();  // the handle stays open: entries may still be in use
}

void setMaxSpoolForTests(std::size_t bytes) { maxSpool = bytes ? bytes : MAX_SPOOL; }

std::string librsyncSignature(const Value& filename, bool base64) {
  std::string file = common::forceFilename(filename);
  logger().debug(fmt::format("Creating librsync signature of {}", file));
  try {
    const Api& a = api();
    Fd in(openOrRaise(file, O_RDONLY));
    Spool spool;
    // The newer entry is given the MD4 magic number explicitly, so both branches ask for the same
    // signature format.
    Job job{a, a.sig_begin_old ? a.sig_begin_old(RS_DEFAULT_BLOCK_LEN, RS_DEFAULT_STRONG_LEN)
                               : a.sig_begin(RS_DEFAULT_BLOCK_LEN, RS_DEFAULT_STRONG_LEN,
                                             static_cast<rs_magic_number>(RS_MD4_SIG_MAGIC))};
    runJob(a, job.job, in.get(), [&](const char* d, std::size_t n) { spool.write(d, n); });
    std::string raw = spool.contents();
    return base64 ? mimeBase64(raw) : raw;
  } catch (const std::exception& e) {
    throw RuntimeError(fmt::format("Failed to get librsync signature from {}: {}", file, causeText(e)));
  }
}

void librsyncDeltaFile(const Value& filename, const std::string& signature, const Value& deltafile) {
  std::string file = common::forceFilename(filename);
  std::string delta = common::forceFilename(deltafile);
  logger().debug(fmt::format("Creating librsync deltafile {} on base of {}", delta, file));
  // Tested before the try block, so the caller gets the ValueError itself and not a wrapped
  // RuntimeError.
  if (sameFile(file, delta)) throw ValueError("filename and deltafile are the same file");
  try {
    const Api& a = api();
    // runJob reads from a descriptor, so the signature goes through a temporary file. Writing
    // leaves the offset at the end, hence the rewind before loading.
    TempFile sigFile;
    writeAll(sigFile.fd(), signature.data(), signature.size());
    if (::lseek(sigFile.fd(), 0, SEEK_SET) < 0) OSError::raiseFromErrno(errno);
    rs_signature_t* sumset = nullptr;
    struct SumsetFree {
      const Api& a;
      // A reference to the pointer, not a copy: it is still null here and is filled in while the
      // load job runs. The destructor then frees whatever was loaded, even if a later step throws.
      rs_signature_t*& s;
      ~SumsetFree() {
        if (s) a.free_sumset(s);
      }
    } freeSumset{a, sumset};
    {
      // The inner scope ends the load job before the signature it produced is used.
      Job load{a, a.loadsig_begin(&sumset)};
      runJob(a, load.job, sigFile.fd(), {});
    }
    // Has to come after loading and before the delta job, which searches the signature through
    // this table.
    rs_result built = a.build_hash_table(sumset);
    if (built != RS_DONE) throw LibrsyncError(a.strerror(built));
    Fd in(openOrRaise(file, O_RDONLY));
    // A new file moved over the name once whole: the delta's folder (a
    // depot) may be written by others.
    common::ReplacingFile out(delta);
    // Declared after freeSumset and therefore destroyed first, so the signature outlives the job
    // that uses it.
    Job job{a, a.delta_begin(sumset)};
    runJob(a, job.job, in.get(), [&](const char* d, std::size_t n) { out.write(std::string_view(d, n)); });
    // Reached only when the job has finished; an exception before this point skips the commit.
    out.commit(common::ReplacingFile::Sync::no);
  } catch (const std::exception& e) {
    throw RuntimeError(fmt::format("Failed to write delta file {}: {}", delta, causeText(e)));
  }
}

void librsyncPatchFile(const Value& oldfile, const Value& deltafile, const Value& newfile) {
  std::string old = common::forceFilename(oldfile);
  std::string delta = common::forceFilename(deltafile);
  std::string fresh = common::forceFilename(newfile);
  logger().debug(fmt::format("Patching with librync: old file {}, delta file {}, new file {}", old, delta, fresh));
  if (sameFile(old, fresh)) throw ValueError("oldfile and newfile are the same file");
  if (sameFile(delta, fresh)) throw ValueError("deltafile and newfile are the same file");
  if (sameFile(delta, old)) throw ValueError("oldfile and deltafile are the same file");
  // The result is written under a temporary name beside the new file and
  // takes its name only when whole: a patch that fails (or a process that
  // ends) leaves nothing under the new file's name.
  const std::filesystem::path target(fresh);
  // The same folder keeps the later rename within one directory. "/depot/app.bin" gives
  // "/depot/.app.bin.XXXXXX", whose last six characters are replaced below.
  std::string partial = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  // Becomes true once this call has created the partial file, so the handlers never unlink a file
  // that someone else owns.
  bool made = false;
  try {
    const Api& a = api();
    Fd oldFd(openOrRaise(old, O_RDONLY));
    OldFile source{oldFd.get()};
    Fd in(openOrRaise(delta, O_RDONLY));
    // Created as the new file itself would be (0666 less the umask).
    Fd out;
    std::random_device random;
    for (int attempt = 0; out.get() < 0; ++attempt) {
      static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
      for (std::size_t i = partial.size() - 6; i < partial.size(); ++i) partial[i] = kLetters[random() % 62];
      const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      // A name already taken is tried again with new letters, up to the 102nd try (attempt 101),
      // which throws. Any other error throws at once.
      if (fd < 0 && (errno != EEXIST || attempt > 100)) OSError::raiseFromErrno(errno, partial);
      if (fd >= 0) out.reset(fd);
    }
    made = true;
    Job job{a, a.patch_begin(&copyFromOld, &source)};
    try {
      runJob(a, job.job, in.get(), [&](const char* d, std::size_t n) { writeAll(out.get(), d, n); });
    } catch (const LibrsyncError& e) {
      // librsync reports just a result code, so the flag set by copyFromOld is what tells a
      // mismatched old file from other damage.
      if (source.pastEnd)
        throw LibrsyncError(fmt::format("the delta file {} copies from beyond the end of the old file", delta));
      throw LibrsyncError(fmt::format("{} (delta file {})", e.message(), delta));
    }
    // Released first so that the Fd does not close it again. Closing by hand allows the result to
    // be checked, as some write errors surface only then, before the file takes its final name.
    const int fd = out.release();
    if (::close(fd) != 0) OSError::raiseFromErrno(errno, partial);
    if (::rename(partial.c_str(), fresh.c_str()) != 0) OSError::raiseFromErrno(errno, fresh);
  } catch (const std::exception& e) {
    if (made) ::unlink(partial.c_str());
    throw RuntimeError(fmt::format("Failed to patch file {}: {}", old, causeText(e)));
  } catch (...) {
    // Exceptions not derived from std::exception keep their type, but the partial file is still
    // removed.
    if (made) ::unlink(partial.c_str());
    throw;
  }
}

}  // namespace zuvo::legacy::sync
