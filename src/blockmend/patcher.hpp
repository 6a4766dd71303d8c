// Patchers: carry out patch instructions into an open target file, from a
// local file (FilePatcher) or by HTTP range requests (HTTPPatcher), with
// progress reporting and abort.
//
// HTTPPatcher sends the pending remote pieces in batches of ranges, reads
// single-range answers (Content-Range) and multipart/byteranges answers, and
// writes every piece at its target offset. Its two transport hooks,
// _send_request and _read_response_data, are virtual: the default goes
// through the project's HTTP layer (one request per batch, TLS verified by
// the default store); a subclass may send through a session of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockmend/patch_instructions.hpp"

namespace zuvo::common::http {
class HttpSession;
class Response;
}  // namespace zuvo::common::http

namespace blockmend {

/// Header map: keys compared by their lower-case form; an entry keeps the
/// key text it was last set with, at the place its key was first inserted.
class CaseInsensitiveDict {
 public:
  using Entry = std::pair<std::string, std::string>;
  CaseInsensitiveDict() = default;
  CaseInsensitiveDict(std::initializer_list<Entry> entries);
  explicit CaseInsensitiveDict(const std::map<std::string, std::string>& plain);

  /// Throws zuvo::KeyError naming the key when missing.
  const std::string& at(std::string_view key) const;
  std::string get(std::string_view key, std::string_view fallback = {}) const;
  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void set(std::string_view key, std::string_view value);
  /// Throws zuvo::KeyError naming the key when missing.
  void erase(std::string_view key);
  void update(const CaseInsensitiveDict& other);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  /// "{'Key': 'value', ...}" with the kept key texts.
  std::string str() const;

 private:
  std::vector<Entry>::iterator locate(std::string_view key);
  std::vector<Entry>::const_iterator locate(std::string_view key) const;
  std::vector<Entry> entries_;
};

class Patcher;

class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  virtual void progress_changed(Patcher& patcher, std::uint64_t position, std::uint64_t total,
                                std::uint64_t per_second);
};

class Patcher {
 public:
  static constexpr std::size_t chunk_size = 65536;

  /// `target_fd`: open for writing, not owned; pieces go to their target
  /// offsets.
  Patcher(std::vector<PatchInstruction> instructions, int target_fd);
  virtual ~Patcher() = default;
  Patcher(const Patcher&) = delete;
  Patcher& operator=(const Patcher&) = delete;

  /// Asks the run to stop at its next check ("Aborted"); any thread.
  void abort() { abort_ = true; }
  void register_progress_listener(ProgressListener* listener);
  void unregister_progress_listener(ProgressListener* listener);
  /// Carries out every instruction. The base fails with "Not implemented".
  virtual void run();

  /// Called (on the patcher's thread) after every piece of the target that
  /// is written, with its offset and size; set before run().
  using WriteObserver = std::function<void(std::uint64_t offset, std::uint64_t size)>;
  void set_write_observer(WriteObserver observer) { writeObserver_ = std::move(observer); }

  std::uint64_t total_position() const { return total_position_; }
  std::uint64_t total_size() const { return total_size_; }
  std::uint64_t per_second() const { return per_second_; }
  const std::vector<PatchInstruction>& instructions() const { return instructions_; }

 protected:
  /// Updates the smoothed speed and calls the listeners (a failing listener
  /// is logged, the others are still called).
  void _call_progress_listeners();
  void checkAbort() const;
  /// Writes all bytes at the offset of the target file.
  void writeAt(std::string_view data, std::uint64_t offset) const;
  /// Tells the write observer that the target holds these bytes now.
  void written(std::uint64_t offset, std::uint64_t size) const {
    if (writeObserver_ && size) writeObserver_(offset, size);
  }

  std::vector<PatchInstruction> instructions_;
  int target_fd_;
  std::uint64_t total_position_ = 0;
  std::uint64_t total_size_ = 0;
  std::uint64_t per_second_ = 0;

 private:
  double referenceTime_;
  std::uint64_t referencePosition_ = 0;
  std::mutex listenersMutex_;
  std::vector<ProgressListener*> listeners_;
  std::atomic<bool> abort_{false};
  WriteObserver writeObserver_;
};

class FilePatcher : public Patcher {
 public:
  FilePatcher(std::vector<PatchInstruction> instructions, int target_fd, std::string source_file);
  void run() override;

 private:
  std::string sourceFile_;
};

struct HTTPPatcherOptions {
  /// Used directly when given (the patcher sets entries in it); else a new map.
  CaseInsensitiveDict* headers = nullptr;
  /// Copied into the new map when `headers` is not given.
  std::map<std::string, std::string> plain_headers;
  std::size_t max_ranges_per_request = 30;
  double read_timeout = 28800;
};

class HTTPPatcher : public Patcher {
 public:
  HTTPPatcher(std::vector<PatchInstruction> instructions, int target_fd, std::string url,
              HTTPPatcherOptions options = {});
  ~HTTPPatcher() override;

  const std::string& url() const { return url_; }
  CaseInsensitiveDict& headers() { return *headers_; }
  std::size_t max_ranges_per_request() const { return maxRanges_; }
  double read_timeout() const { return readTimeout_; }
  int request_number() const { return requestNumber_; }
  const std::vector<PatchInstruction>& pending_instructions() const { return pending_; }
  void run() override;

 protected:
  /// Sends one GET with the current headers and keeps the answer; returns
  /// its status and headers.
  virtual std::pair<int, CaseInsensitiveDict> _send_request();
  /// Up to `size` bytes of the kept answer's body (all of the rest when
  /// absent); fewer only at its end, empty at its end.
  virtual std::string _read_response_data(std::optional<std::size_t> size);

  /// What the default _send_request does, through the given session (its
  /// proxies, credentials and verification); the answer is kept for
  /// _read_response_data.
  std::pair<int, CaseInsensitiveDict> sendThrough(zuvo::common::http::HttpSession& session);

  void _set_content_range(std::string_view text);
  void _request();

 private:
  /// Writes the pieces of the part instructions that `data` (remote bytes
  /// from `position_`) covers.
  void processData(const std::string& data);

  std::string url_;
  std::unique_ptr<CaseInsensitiveDict> ownHeaders_;
  CaseInsensitiveDict* headers_;
  std::size_t maxRanges_;
  double readTimeout_;
  std::vector<PatchInstruction> pending_;
  std::vector<PatchInstruction> requestInstructions_;
  std::vector<PatchInstruction> partInstructions_;
  int requestNumber_ = 0;
  std::optional<Range> contentRange_;
  int partIndex_ = -1;
  bool inBody_ = false;
  std::string boundary_;
  std::int64_t position_ = -1;

  std::unique_ptr<zuvo::common::http::HttpSession> session_;
  std::unique_ptr<zuvo::common::http::Response> response_;
};

}  // namespace blockmend
