// Repositories: file stores addressed by one URL (a local directory, an
// HTTP or HTTPS server, a WebDAV share, an SMB/CIFS share) behind one
// interface that lists, describes, downloads, uploads, deletes and copies
// whole trees to a local directory, with progress subjects, bandwidth
// limiting and copy hooks.
//
// Operations a kind lacks fail with RepositoryError "Not implemented";
// exists, isfile and isdir never fail (they answer false).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zuvo_legacy/Util/speed_limiter.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

class ProgressSubject;  // Util/message.hpp

/// Marker of translatable message texts: returns its text unchanged.
inline std::string _(std::string text) { return text; }

/// One entry of a listing: `path` is relative to the listed directory, "/"
/// as separator, no leading "/"; `type` is "file" or "dir"; `size` 0 for
/// directories.
struct FileInfo {
  std::string name;
  std::string path;
  std::string type = "file";
  std::int64_t size = 0;
  bool operator==(const FileInfo&) const = default;
  /// The map form with "name", "path", "type" and "size".
  Map toMap() const;
};

/// Whether the event is set: a transfer runs while it is set and waits
/// while it is clear (a script's event, asked between two blocks).
using PauseEvent = std::function<bool()>;

/// The arguments of a copy as the hooks see and replace them.
struct CopyArguments {
  std::string source;
  std::string destination;
  ProgressSubject* overallProgressSubject = nullptr;
  ProgressSubject* currentProgressSubject = nullptr;
  /// Owners of subjects a hook put in, kept for as long as the copy runs.
  std::vector<std::shared_ptr<const void>> keepAlive;
};

/// Copy hook: subclasses override what they need; the base changes nothing.
class RepositoryHook {
 public:
  virtual ~RepositoryHook() = default;
  virtual CopyArguments pre_Repository_copy(CopyArguments arguments) { return arguments; }
  virtual void post_Repository_copy(const CopyArguments& /*arguments*/) {}
  virtual void error_Repository_copy(const CopyArguments& /*arguments*/, const std::exception& /*error*/) {}
};

/// Reads up to `size` bytes into the buffer; 0 at the end.
using ByteReader = std::function<std::size_t(char* buffer, std::size_t size)>;
/// Writes the bytes.
using ByteWriter = std::function<void(const char* data, std::size_t size)>;

class Repository {
 public:
  /// Options: "maxBandwidth" (bytes per second, default 0) and
  /// "dynamicBandwidth" (default false).
  explicit Repository(std::string url, const Map& options = {});
  virtual ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  virtual std::string className() const { return "Repository"; }
  /// "<Class(url)>".
  std::string toString() const;
  const std::string& url() const { return url_; }
  const std::string& rootPath() const { return path_; }

  virtual std::vector<FileInfo> content(const std::string& source = {}, bool recursive = false);
  std::vector<std::string> listdir(const std::string& source = {});
  /// Number of files and the sum of their sizes below `source`.
  std::pair<std::int64_t, std::int64_t> getCountAndSize(const std::string& source = {});
  virtual FileInfo fileInfo(const std::string& source);
  virtual bool exists(const std::string& source);
  virtual bool islink(const std::string& source);
  virtual bool isfile(const std::string& source);
  virtual bool isdir(const std::string& source);
  /// Copies a repository file or tree to the local path `destination`.
  void copy(const std::string& source, const std::string& destination,
            ProgressSubject* overallProgressSubject = nullptr, ProgressSubject* currentProgressSubject = nullptr);
  virtual void upload(const std::string& source, const std::string& destination,
                      ProgressSubject* progressSubject = nullptr);
  /// Writes the file, or bytes startByteNumber to endByteNumber (inclusive;
  /// -1: from the start / to the end), to the local file `destination`.
  virtual void download(const std::string& source, const std::string& destination,
                        ProgressSubject* progressSubject = nullptr, std::int64_t startByteNumber = -1,
                        std::int64_t endByteNumber = -1, const PauseEvent* pauseEvent = nullptr);
  virtual void delete_(const std::string& destination);
  virtual void makeDirectory(const std::string& destination);

  /// Throws ValueError "Not a RepositoryHook: None" for a null hook; a hook
  /// present already is not added again.
  void addHook(std::shared_ptr<RepositoryHook> hook);
  void removeHook(const std::shared_ptr<RepositoryHook>& hook);
  const std::vector<std::shared_ptr<RepositoryHook>>& hooks() const { return hooks_; }

  void setBandwidth(const Value& dynamicBandwidth, std::int64_t maxBandwidth);
  void setMaxBandwidth(std::int64_t maxBandwidth);
  void setDynamicBandwidth(const Value& dynamicBandwidth);

  virtual void disconnect();

  SpeedLimiter& limiter() { return limiter_; }
  std::int64_t bufferSize() const { return bufferSize_; }

 protected:
  virtual std::string preparePath(const std::string& path) const { return path; }
  /// Moves `size` bytes from `read` to `write` through the limiter; returns
  /// the bytes moved (fewer when the source ends early).
  std::int64_t transfer(const std::string& direction, const ByteReader& read, const ByteWriter& write,
                        std::int64_t size, ProgressSubject* progressSubject, const PauseEvent* pauseEvent = nullptr);
  /// Destructors of kinds that override disconnect call this.
  void disconnectQuietly() noexcept;

  std::string url_;
  std::string path_;
  std::int64_t maxBandwidth_ = 0;
  bool dynamicBandwidth_ = false;
  std::int64_t bufferSize_ = 32000;
  std::int64_t bytesTransfered_ = 0;
  std::vector<std::shared_ptr<RepositoryHook>> hooks_;
  SpeedLimiter limiter_;
};

/// A local directory: "file://" followed by the root path.
class FileRepository : public Repository {
 public:
  /// Throws RepositoryError "Bad file url: '<url>'".
  explicit FileRepository(std::string url, const Map& options = {});

  std::string className() const override { return "FileRepository"; }
  std::vector<FileInfo> content(const std::string& source = {}, bool recursive = false) override;
  FileInfo fileInfo(const std::string& source) override;
  bool exists(const std::string& source) override;
  bool islink(const std::string& source) override;
  bool isfile(const std::string& source) override;
  bool isdir(const std::string& source) override;
  void upload(const std::string& source, const std::string& destination,
              ProgressSubject* progressSubject = nullptr) override;
  void download(const std::string& source, const std::string& destination, ProgressSubject* progressSubject = nullptr,
                std::int64_t startByteNumber = -1, std::int64_t endByteNumber = -1,
                const PauseEvent* pauseEvent = nullptr) override;
  void delete_(const std::string& destination) override;
  void makeDirectory(const std::string& destination) override;

 protected:
  FileRepository(std::string url, const Map& options, std::string rootPath);
  /// root + "/" + path without leading and trailing "/", on Windows with
  /// every "/" turned into "\"; throws RepositoryError for a path holding a
  /// ".." component ("\" separating components too on Windows).
  std::string preparePath(const std::string& path) const override;

 private:
  /// Copies `size` bytes from `offset` of the local file `source` into
  /// `destination` through the transfer loop; returns the bytes moved.
  std::int64_t transferLocal(const std::string& direction, const std::string& source, const std::string& destination,
                             std::int64_t offset, std::int64_t size, ProgressSubject* progressSubject,
                             const PauseEvent* pauseEvent);
};

/// The repository class for the URL's scheme, built with the URL and the
/// options. Throws RepositoryError "Repository url '<url>' not supported".
std::unique_ptr<Repository> getRepository(const std::string& url, const Map& options = {});

/// "<n> Byte", "<n/1000> kByte" above 1000, "<n/1000000> MByte" above 1000000.
std::string repositorySizeText(std::int64_t size);

}  // namespace zuvo::legacy
