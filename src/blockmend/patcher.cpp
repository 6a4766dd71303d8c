/*
 * Fills a target file from a list of PatchInstructions, either by copying ranges out of a local
 * file or by fetching them with HTTP range requests. Both ways write at absolute offsets of one
 * descriptor, so pieces may land in any order, and both advance total_position_ before they call
 * the progress listeners. The HTTP loop takes a batch from the front of pending_, sends it, learns
 * from the answer's headers which source bytes follow, and hands the body to processData. That
 * method writes what the instructions need and removes the finished ones from pending_; the loop
 * sends further requests until pending_ is empty. Request, answer and part headers are kept in a
 * dictionary that ignores case in its keys.
 */
#include "blockmend/patcher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "zuvocommon/client/http.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"

namespace blockmend {

namespace http = zuvo::common::http;

namespace {

const zuvo::common::logging::Logger& logger() { return zuvo::common::logging::get_logger("blockmend"); }

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
  // values other than EOF, which bytes from 0x80 up would give where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims white space from both ends only; a text of nothing but white space becomes empty, as the
// second loop stops at b.
std::string strip(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

// Text of bytes as UTF-8, invalid sequences replaced by U+FFFD.
std::string utf8Replace(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // The high bits of the first byte give the sequence length: 0xE2 shifted right by 4 is 0xE, so
    // three bytes are expected. A continuation byte in first place gets 0 and counts as invalid.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    // 0xC0 and 0xC1 could only encode ASCII characters in two bytes, which UTF-8 forbids.
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken one is still found.
      ++i;
    }
  }
  return out;
}

// Puts the text in single quotes with a backslash before each quote and backslash, so it's becomes
// 'it\'s'. Other characters, line breaks included, stay as they are.
std::string pyQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::uint64_t parseWhole(const std::string& text, std::string_view what) {
  std::string t = strip(text);
  // Signs, inner blanks and an empty text are refused, which std::stoull alone would not do in
  // every case. With at most 18 digits the value fits std::uint64_t and also std::int64_t, so the
  // later casts to the signed position_ keep it intact.
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) || t.size() > 18)
    throw zuvo::ValueError(fmt::format("invalid {} '{}'", what, t));
  return std::stoull(t);
}

}  // namespace

// ---------------------------------------------------------------- CaseInsensitiveDict

CaseInsensitiveDict::CaseInsensitiveDict(std::initializer_list<Entry> entries) {
  // Going through set means that keys differing only in case collapse into one entry, with the
  // last value winning.
  for (const auto& [k, v] : entries) set(k, v);
}

CaseInsensitiveDict::CaseInsensitiveDict(const std::map<std::string, std::string>& plain) {
  for (const auto& [k, v] : plain) set(k, v);
}

// A linear search that lowers both sides for the comparison, so the entries themselves keep the
// spelling and order they were stored with. Returns the end iterator when nothing matches.
std::vector<CaseInsensitiveDict::Entry>::iterator CaseInsensitiveDict::locate(std::string_view key) {
  std::string k = lower(key);
  return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return lower(e.first) == k; });
}

std::vector<CaseInsensitiveDict::Entry>::const_iterator CaseInsensitiveDict::locate(std::string_view key) const {
  std::string k = lower(key);
  return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return lower(e.first) == k; });
}

const std::string& CaseInsensitiveDict::at(std::string_view key) const {
  auto it = locate(key);
  // The error carries the key as the caller spelled it, in quotes.
  if (it == entries_.end()) throw zuvo::KeyError(pyQuote(key));
  return it->second;
}

std::string CaseInsensitiveDict::get(std::string_view key, std::string_view fallback) const {
  const std::string* v = find(key);
  return v ? *v : std::string(fallback);
}

// Returns a pointer into the stored entry, or nullptr when the key is absent. It must not be used
// after entries are added or erased, since that can move or destroy the string.
const std::string* CaseInsensitiveDict::find(std::string_view key) const {
  auto it = locate(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void CaseInsensitiveDict::set(std::string_view key, std::string_view value) {
  auto it = locate(key);
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(key), std::string(value));
  } else {
    // A replaced entry keeps its place but takes the new spelling: after "Range" is set and then
    // "range", one entry is left, under "range".
    it->first = std::string(key);
    it->second = std::string(value);
  }
}

// An absent key is an error here, so a caller that is not sure must look it up first.
void CaseInsensitiveDict::erase(std::string_view key) {
  auto it = locate(key);
  if (it == entries_.end()) throw zuvo::KeyError(pyQuote(key));
  entries_.erase(it);
}

// Entries of the other dictionary win over existing ones with the same key; new keys are appended
// in the other's order.
void CaseInsensitiveDict::update(const CaseInsensitiveDict& other) {
  for (const auto& [k, v] : other) set(k, v);
}

std::string CaseInsensitiveDict::str() const {
  std::string out = "{";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i) out += ", ";
    out += pyQuote(entries_[i].first) + ": " + pyQuote(entries_[i].second);
  }
  return out + "}";
}

// ---------------------------------------------------------------- Patcher

void ProgressListener::progress_changed(Patcher&, std::uint64_t, std::uint64_t, std::uint64_t) {}

Patcher::Patcher(std::vector<PatchInstruction> instructions, int target_fd)
    : instructions_(std::move(instructions)), target_fd_(target_fd),
      referenceTime_(zuvo::common::clock()->monotonic()) {
  // The total counts the bytes to be written, so a source range used by two instructions counts
  // twice.
  for (const auto& i : instructions_) total_size_ += i.size;
}

// Registering the same listener again has no effect, so it is called once per round. Only the
// pointer is stored: the listener has to be unregistered before it is destroyed.
void Patcher::register_progress_listener(ProgressListener* listener) {
  std::lock_guard lock(listenersMutex_);
  if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end()) listeners_.push_back(listener);
}

void Patcher::unregister_progress_listener(ProgressListener* listener) {
  std::lock_guard lock(listenersMutex_);
  auto it = std::find(listeners_.begin(), listeners_.end(), listener);
  if (it != listeners_.end()) listeners_.erase(it);
}

// The base class has no way to get data; derived classes override this.
void Patcher::run() { throw zuvo::NotImplementedError("Not implemented"); }

void Patcher::_call_progress_listeners() {
  double now = zuvo::common::clock()->monotonic();
  double elapsed = now - referenceTime_;
  // Bytes since the previous call divided by the seconds since then. A clock that has not advanced
  // gives 0 instead of a division by zero.
  double sample = elapsed > 0 ? static_cast<double>(total_position_ - referencePosition_) / elapsed : 0.0;
  // A moving average that gives the newest sample a weight of 0.3, so one slow or fast chunk does
  // not make the rate jump: at 1000 per second, a sample of 3000 gives 700 + 900 = 1600.
  per_second_ = static_cast<std::uint64_t>(static_cast<double>(per_second_) * 0.7 + sample * 0.3);
  referenceTime_ = now;
  referencePosition_ = total_position_;
  // The lock is held for the whole round, so another thread that unregisters a listener waits
  // until the round is over.
  std::lock_guard lock(listenersMutex_);
  for (ProgressListener* listener : listeners_) {
    // A listener that throws a std::exception is logged and the next one is still called, so a
    // faulty display does not stop the patching.
    try {
      listener->progress_changed(*this, total_position_, total_size_, per_second_);
    } catch (const std::exception& e) {
      logger().warning(e.what());
    }
  }
}

// The abort flag takes effect only where this is called: before each source range in the file
// patcher, and on each pass of the loop in the HTTP patcher.
void Patcher::checkAbort() const {
  if (abort_) throw zuvo::RuntimeError("Aborted");
}

// Writes all of the data or throws. pwrite may take only part of it, so the loop goes on with the
// remainder at the advanced offset, and each portion that was written is passed to written. The
// descriptor's own file position is neither used nor moved.
void Patcher::writeAt(std::string_view data, std::uint64_t offset) const {
  while (!data.empty()) {
    ssize_t n = ::pwrite(target_fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      zuvo::OSError::raiseFromErrno(errno);
    }
    written(offset, static_cast<std::uint64_t>(n));
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

// ---------------------------------------------------------------- FilePatcher

FilePatcher::FilePatcher(std::vector<PatchInstruction> instructions, int target_fd, std::string source_file)
    : Patcher(std::move(instructions), target_fd), sourceFile_(std::move(source_file)) {}

void FilePatcher::run() {
  int fd = ::open(sourceFile_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) zuvo::OSError::raiseFromErrno(errno, sourceFile_);
  // Closes the source on every way out of run, including the exceptions thrown below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string chunk;  // for the copy through memory, when the kernel cannot copy
  bool kernelCopy = true;
  // Copies up to `size` bytes from the source at `from` to the target at
  // `to`; fewer only at the source's end.
  auto copy = [&](std::uint64_t from, std::uint64_t to, std::size_t size) {
    std::size_t done = 0;
    while (done < size && kernelCopy) {
      auto in = static_cast<off_t>(from + done);
      auto out = static_cast<off_t>(to + done);
      ssize_t n = ::copy_file_range(fd, &in, target_fd_, &out, size - done, 0);
      if (n < 0 && errno == EINTR) continue;
      // These errors mean that the kernel cannot copy between these two files. The flag stays off
      // for the rest of the run, so the failing call is not repeated for each chunk; bytes already
      // copied are kept in done and the loop below continues after them.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernelCopy = false;
        break;
      }
      if (n < 0) zuvo::OSError::raiseFromErrno(errno);
      // Zero means the end of the source; the caller sees fewer bytes than it asked for and turns
      // that into an error.
      if (n == 0) return done;
      written(to + done, static_cast<std::uint64_t>(n));
      done += static_cast<std::size_t>(n);
    }
    if (done < size) {
      chunk.resize(chunk_size);
      while (done < size) {
        ssize_t n = ::pread(fd, chunk.data(), std::min(chunk.size(), size - done), static_cast<off_t>(from + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) zuvo::OSError::raiseFromErrno(errno, sourceFile_);
        if (n == 0) break;
        writeAt(std::string_view(chunk.data(), static_cast<std::size_t>(n)), to + done);
        done += static_cast<std::size_t>(n);
      }
    }
    return done;
  };
  // Instructions that read the same source range form one group. Each chunk goes to all targets of
  // the group before the next chunk starts, so the source is walked once per group.
  for (const auto& [range, group] : instructions_by_source_range(instructions_)) {
    checkAbort();
    std::uint64_t done = 0;
    while (done < range.size()) {
      // The last chunk is cut to the range: with a range of 10 bytes and chunks of 4, the sizes
      // are 4, 4 and 2.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, range.size() - done));
      for (const auto& instruction : group)
        if (copy(range.start + done, instruction.target_offset + done, want) < want)
          throw zuvo::RuntimeError(fmt::format("Failed to read bytes {}-{} from {}", range.start, range.end, sourceFile_));
      done += want;
      total_position_ += want;
      _call_progress_listeners();
    }
  }
}

// ---------------------------------------------------------------- HTTPPatcher

HTTPPatcher::HTTPPatcher(std::vector<PatchInstruction> instructions, int target_fd, std::string url,
                         HTTPPatcherOptions options)
    : Patcher(std::move(instructions), target_fd), url_(std::move(url)),
      maxRanges_(std::max<std::size_t>(1, options.max_ranges_per_request)), readTimeout_(options.read_timeout),
      pending_(instructions_) {
  // A dictionary given by the caller is used in place, not copied: this class writes
  // Accept-Encoding and Range into it, and it must outlive the patcher. Otherwise a private one is
  // built from the plain headers.
  if (options.headers) {
    headers_ = options.headers;
  } else {
    ownHeaders_ = std::make_unique<CaseInsensitiveDict>(options.plain_headers);
    headers_ = ownHeaders_.get();
  }
  // The offsets count the bytes of the file itself, so the server must not compress the body. This
  // replaces any value the caller had set.
  headers_->set("Accept-Encoding", "identity");
}

HTTPPatcher::~HTTPPatcher() = default;

std::pair<int, CaseInsensitiveDict> HTTPPatcher::_send_request() {
  // The old answer is dropped before its connection is closed.
  response_.reset();
  if (!session_) {
    session_ = std::make_unique<http::HttpSession>();
    session_->setVerification(http::Verification::defaultStore());
  }
  // Every batch goes over a connection of its own.
  session_->closeConnections();
  return sendThrough(*session_);
}

std::pair<int, CaseInsensitiveDict> HTTPPatcher::sendThrough(http::HttpSession& session) {
  response_.reset();
  http::Request request;
  request.method = "GET";
  request.url = url_;
  for (const auto& [k, v] : *headers_) request.headers.set(k, v);
  request.read_timeout = readTimeout_;
  // A redirect is not followed; its 3xx status reaches _request, which treats it as a failure.
  request.follow_redirects = false;
  request.decode_content = false;
  response_ = std::make_unique<http::Response>(session.send(request));
  CaseInsensitiveDict headers;
  // When an answer repeats a header, the last value is the one kept.
  for (const auto& [k, v] : response_->headers.entries()) headers.set(k, v);
  return {response_->status_code, std::move(headers)};
}

// Collects up to `size` bytes, or the whole rest of the body without a size, asking again after
// short reads. An empty result means that the body has ended or that there is no answer.
std::string HTTPPatcher::_read_response_data(std::optional<std::size_t> size) {
  if (!response_) return {};
  std::size_t want = size.value_or(SIZE_MAX);
  std::string out;
  std::string block(std::min<std::size_t>(want, chunk_size), '\0');
  try {
    while (out.size() < want) {
      std::size_t n = response_->read(block.data(), std::min(block.size(), want - out.size()));
      if (n == 0) break;
      out.append(block.data(), n);
    }
  } catch (const http::HttpTransportError& e) {
    // A body cut short ends here: the bytes read so far count, then the
    // body reads as ended (the run then fails with "Failed to read data").
    logger().warning(fmt::format("Reading the answer of {} failed: {}", url_, e.message()));
    // Without an answer, the next call returns an empty string, which run takes as the end of the
    // body.
    response_.reset();
  }
  return out;
}

// Reads a value such as "bytes 100-199/1000": the part after the slash is ignored and
// contentRange_ becomes 100 to 199, both inclusive. Then it picks the instructions of the current
// request that lie wholly inside that range for processData. A range that holds none of them is an
// error.
void HTTPPatcher::_set_content_range(std::string_view text) {
  std::string value(text);
  auto blank = value.find(' ');
  std::string unit = blank == std::string::npos ? value : value.substr(0, blank);
  std::string rest = blank == std::string::npos ? std::string() : value.substr(blank + 1);
  if (unit != "bytes") throw zuvo::ValueError(fmt::format("Invalid Content-Range unit {}", unit));
  try {
    std::string span = rest.substr(0, rest.find('/'));
    auto dash = span.find('-');
    if (dash == std::string::npos) throw zuvo::ValueError(fmt::format("no range in '{}'", span));
    Range range{parseWhole(span.substr(0, dash), "start"), parseWhole(span.substr(dash + 1), "end")};
    if (range.end < range.start) throw zuvo::ValueError(fmt::format("end before start in '{}'", span));
    contentRange_ = range;
    partInstructions_.clear();
    // The search covers the whole request, finished instructions included, so a range that the
    // server sends twice is still recognised.
    for (const auto& i : requestInstructions_)
      if (i.source_offset >= range.start && i.source_offset + i.size - 1 <= range.end) partInstructions_.push_back(i);
    if (partInstructions_.empty())
      throw zuvo::ValueError(fmt::format("Content-Range {} does not match any requested ranges {}", value,
                                         describe(requestInstructions_)));
  } catch (const zuvo::Exception& e) {
    throw zuvo::ValueError("Failed to parse Content-Range: " + e.message());
  } catch (const std::exception& e) {
    throw zuvo::ValueError(std::string("Failed to parse Content-Range: ") + e.what());
  }
}

// Sends the next batch and prepares the state for its answer: either contentRange_ is set for a
// single range, or boundary_ is set and the ranges come later from the part headers. State of the
// previous answer is reset first, so that it cannot be mistaken for the new one.
void HTTPPatcher::_request() {
  ++requestNumber_;
  contentRange_.reset();
  partIndex_ = -1;
  boundary_.clear();
  inBody_ = true;

  std::vector<PatchInstruction> taken(pending_.begin(),
                                      pending_.begin() + static_cast<std::ptrdiff_t>(std::min(maxRanges_, pending_.size())));
  std::string ranges;
  for (const auto& i : taken) {
    if (!ranges.empty()) ranges += ',';
    // The end is inclusive: pieces at 0 with 10 bytes and at 100 with 50 bytes give "0-9,100-149".
    ranges += fmt::format("{}-{}", i.source_offset, i.source_offset + i.size - 1);
  }
  // Finished instructions leave pending_, so the same batch again means that the last answer
  // completed nothing. Without this stop, run would repeat the request forever.
  if (taken == requestInstructions_)
    throw zuvo::RuntimeError(
        fmt::format("Did not process any instructions with the last request ({})", describe(requestInstructions_)));
  requestInstructions_ = std::move(taken);

  headers_->set("Range", "bytes=" + ranges);
  logger().info(fmt::format("Sending GET request #{} to {}", requestNumber_, url_));
  if (logger().isEnabledFor(zuvo::common::logging::DEBUG)) logger().debug(headers_->str());

  auto [status, headers] = _send_request();
  if (status < 200 || status > 299) {
    // At most one chunk of the error body is read for the message.
    std::string body = _read_response_data(chunk_size);
    throw zuvo::RuntimeError(fmt::format("Failed to fetch ranges from {}: {} - {}", url_, status, utf8Replace(body)));
  }
  const std::string* contentType = headers.find("Content-Type");
  if (!contentType) logger().debug("Content-Type header missing");
  if (contentType && contentType->rfind("multipart/byteranges", 0) == 0) {
    std::string_view params(*contentType);
    bool found = false;
    std::size_t pos = 0;
    // Walks the parameters between semicolons. The media type itself is the first piece and is
    // passed over because it does not start with "boundary=".
    while (pos <= params.size() && !found) {
      std::size_t semi = params.find(';', pos);
      std::string param = strip(params.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
      if (param.rfind("boundary=", 0) == 0) {
        boundary_ = strip(std::string_view(param).substr(9));
        // A quoted boundary (RFC 2046 allows it) is used without its quotes.
        if (boundary_.size() >= 2 && boundary_.front() == '"' && boundary_.back() == '"')
          boundary_ = boundary_.substr(1, boundary_.size() - 2);
        found = true;
      }
      if (semi == std::string::npos) break;
      pos = semi + 1;
    }
    if (!found || boundary_.empty()) throw zuvo::RuntimeError("No boundary found in Content-Type");
    // A multipart body starts outside any part, so run looks for a delimiter before it takes data.
    inBody_ = false;
  } else {
    const std::string* contentRange = headers.find("Content-Range");
    // A full answer without this header is refused too, since nothing would tell which source
    // bytes the body holds.
    if (!contentRange) throw zuvo::RuntimeError("Content-Range header missing");
    _set_content_range(*contentRange);
  }
}

// Treats the data as source bytes starting at position_ and writes the overlap with each
// instruction of the current part. For data covering 100 to 149 and an instruction at source 140
// with 20 bytes, bytes 140 to 149 are written now; the next call writes the other 10 at
// target_offset + 10 and completes it.
void HTTPPatcher::processData(const std::string& data) {
  // Run passes no data only when the body ended too early or a part had no content.
  if (data.empty()) throw zuvo::RuntimeError("Failed to read data");
  auto dataStart = static_cast<std::uint64_t>(position_);
  std::uint64_t dataEnd = dataStart + data.size();
  for (auto it = partInstructions_.begin(); it != partInstructions_.end();) {
    std::uint64_t start = std::max(dataStart, it->source_offset);
    std::uint64_t end = std::min(dataEnd, it->source_offset + it->size);
    if (start >= end) {
      ++it;
      continue;
    }
    writeAt(std::string_view(data).substr(start - dataStart, end - start), it->target_offset + (start - it->source_offset));
    // Data arrives in ascending order from the start of the range, so reaching an instruction's
    // last byte means that its earlier bytes were written before.
    if (end != it->source_offset + it->size) {
      ++it;
      continue;
    }
    if (logger().isEnabledFor(zuvo::common::logging::DEBUG))
      logger().debug(fmt::format("Instruction {} was processed", describe(*it)));
    // Only one equal entry is removed, so two identical instructions in a batch each clear their
    // own.
    auto pending = std::find(pending_.begin(), pending_.end(), *it);
    if (pending == pending_.end())
      logger().warning(fmt::format("Instruction {} was processed more than once", describe(*it)));
    else
      pending_.erase(pending);
    it = partInstructions_.erase(it);
  }
  position_ += static_cast<std::int64_t>(data.size());
  // Bytes between the wanted pieces and bytes sent twice are counted as well, hence the cap at the
  // total.
  total_position_ = std::min(total_size_, total_position_ + data.size());
  _call_progress_listeners();
}

// One loop handles both kinds of answer. Each pass requests a new batch if the last answer is used
// up, then reads a chunk and either passes it on directly (single range) or cuts it at the part
// delimiters (multipart).
void HTTPPatcher::run() {
  std::string buffer;
  bool closed = false;  // the closing delimiter of a multipart answer was read
  // The most a part header block may take before it counts as broken.
  constexpr std::size_t maxHeaderBytes = 1 << 20;
  while (true) {
    checkAbort();
    // Before the first request there is neither a range nor a boundary, so this is true and the
    // loop starts by sending one.
    bool rangeDone = !contentRange_ || position_ > static_cast<std::int64_t>(contentRange_->end);
    bool responseDone = boundary_.empty() ? rangeDone : closed;
    if (buffer.empty() && responseDone) {
      if (pending_.empty()) return;
      _request();
      buffer.clear();
      closed = false;
      // For a multipart answer the position stays at -1 until the first part header supplies its
      // start.
      position_ = contentRange_ ? static_cast<std::int64_t>(contentRange_->start) : -1;
    }
    std::string more = _read_response_data(chunk_size);
    bool ended = more.empty();
    buffer += more;

    if (boundary_.empty()) {
      std::string data;
      // With a single range the body is nothing but file data. Bytes beyond the range overlap no
      // instruction and are not written.
      data.swap(buffer);
      processData(data);
      continue;
    }

    const std::string delimiter = "\r\n--" + boundary_;
    // The first delimiter may open the body without the line break before it.
    if (partIndex_ < 0 && buffer.compare(0, delimiter.size() - 2, delimiter, 2) == 0) buffer.insert(0, "\r\n");
    if (!inBody_) {
      auto at = buffer.find(delimiter);
      // Two bytes past the delimiter are needed to tell the closing delimiter, which ends in "--",
      // from the start of another part.
      if (at == std::string::npos || buffer.size() < at + delimiter.size() + 2) {
        // A delimiter may be split across reads: wait for the rest, unless
        // the answer ended (a clean end after a whole part closes it).
        if (ended && at == std::string::npos && strip(buffer).empty() && partIndex_ >= 0) {
          buffer.clear();
          closed = true;
          continue;
        }
        if (ended || buffer.size() > maxHeaderBytes) throw zuvo::RuntimeError("Failed to read multipart");
        continue;
      }
      // Whatever follows the closing delimiter is discarded. An empty buffer together with closed
      // lets the next pass finish or send another request.
      if (buffer.compare(at + delimiter.size(), 2, "--") == 0) {
        buffer.clear();
        closed = true;
        continue;
      }
      // The search starts right behind the delimiter, whose first four characters are the line
      // break and the two dashes. The blank line found here ends the part's headers.
      auto headerEnd = buffer.find("\r\n\r\n", at + boundary_.size() + 4);
      if (headerEnd == std::string::npos) {
        if (ended || buffer.size() > maxHeaderBytes) throw zuvo::RuntimeError("Failed to read multipart");
        continue;
      }
      ++partIndex_;
      CaseInsensitiveDict partHeaders;
      // The block begins with the delimiter, so its first lines are not headers; lines without a
      // colon are skipped.
      std::string block = utf8Replace(std::string_view(buffer).substr(at, headerEnd - at));
      std::size_t pos = 0;
      while (pos <= block.size()) {
        std::size_t eol = block.find("\r\n", pos);
        std::string line = block.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) partHeaders.set(strip(line.substr(0, colon)), strip(line.substr(colon + 1)));
        if (eol == std::string::npos) break;
        pos = eol + 2;
      }
      logger().debug(partHeaders.str());
      const std::string* contentRange = partHeaders.find("Content-Range");
      if (!contentRange) throw zuvo::RuntimeError(fmt::format("Content-Range header missing in part #{}", partIndex_));
      _set_content_range(*contentRange);
      buffer.erase(0, headerEnd + 4);
      inBody_ = true;
      position_ = static_cast<std::int64_t>(contentRange_->start);
    }
    // In a part's body: the data ends at the delimiter, or with the part's
    // length when the delimiter has not arrived yet (the rest is kept).
    if (buffer.empty() && !ended) continue;
    // For a range of 100 to 149 and position_ at 120, 30 bytes of the part are still due.
    std::uint64_t remaining = contentRange_->end + 1 - static_cast<std::uint64_t>(position_);
    auto at = buffer.find(delimiter);
    std::size_t take;
    // A match further on than the bytes still due belongs to a later part and must not cut this
    // one. A delimiter before that point ends the part early; instructions it left incomplete stay
    // in pending_ and are requested again.
    if (at != std::string::npos && at <= remaining) {
      take = at;
      inBody_ = false;
    } else {
      take = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining));
      // The part is complete by its length. A delimiter that is already in the buffer, or still to
      // come, is handled on the next pass.
      if (take == remaining) inBody_ = false;
    }
    std::string data = buffer.substr(0, take);
    buffer.erase(0, take);
    processData(data);
  }
}

}  // namespace blockmend
