// libcurl behind the HTTP layer. Each request runs on its own easy handle
// driven by a private multi handle, so that the answer's headers can be
// returned before its body is read (streamed bodies, inactivity time-outs
// measured by us). Idle easy handles are pooled per session; they keep their
// connections open for the next request.
#include "zuvocommon/client/http.hpp"
#include "zuvocommon/client/http_defaults.hpp"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "zuvocommon/system/huge_pages.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/utils/environment.hpp"

namespace zuvo::common::http {

namespace {
std::atomic<double> g_default_connect_timeout{kBuiltInConnectTimeout};
}  // namespace

void set_default_connect_timeout(double seconds) { g_default_connect_timeout.store(seconds); }
double default_connect_timeout() { return g_default_connect_timeout.load(); }

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxBuffered = 1 << 20;  // body bytes held before the transfer pauses
// Largest stated body length reserved at once (a false length costs no more).
constexpr std::size_t kMaxReserved = std::size_t{1} << 30;
constexpr std::size_t kMaxPooledHandles = 8;
// A transfer moving fewer bytes per second than this for its read time-out
// (or kDefaultStallSeconds when it has none) has stalled.
constexpr long kStallBytesPerSecond = 1024;
constexpr long kDefaultStallSeconds = 60;
// A decoded body past this size that is also more than kMaxDecodedRatio
// times the encoded bytes it came from is refused: no real answer
// compresses like that, while a bomb shows it after a few kilobytes.
constexpr std::size_t kRatioCheckFrom = std::size_t{64} << 20;
constexpr std::uint64_t kMaxDecodedRatio = 200;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

using text_parts::trim;
std::string lower(std::string_view s) { return text_parts::lowerAscii(s); }

std::mutex& connectToMutex() {
  static std::mutex mutex;
  return mutex;
}
std::map<std::string, std::string>& connectToMapping() {
  static std::map<std::string, std::string> mapping;
  return mapping;
}

/// The test-only mapping as libcurl's "HOST:PORT:ADDRESS:PORT" lines, or nullptr.
curl_slist* connectToListForTests() {
  std::lock_guard lock(connectToMutex());
  curl_slist* list = nullptr;
  for (const auto& [from, to] : connectToMapping()) list = curl_slist_append(list, (from + ":" + to).c_str());
  return list;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

/// The URL without user name and password, for messages.
std::string urlForMessages(const std::string& url) {
  CURLU* u = curl_url();
  std::string out = url;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
      out = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  return out;
}

/// Host of a URL, lower-case, without brackets and port.
std::string urlHost(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return lower(host);
}

HttpTransportError::Kind classify(CURLcode code, const std::string& text) {
  using K = HttpTransportError::Kind;
  std::string t = lower(text);
  bool tlsText = t.find("ssl") != std::string::npos || t.find("tls") != std::string::npos;
  bool eof = t.find("unexpected eof") != std::string::npos || t.find("ssl_error_syscall") != std::string::npos;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return K::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return K::connect;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return K::proxy;
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return K::ca_file;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return eof ? K::tls_eof : K::tls;
    default:
      break;
  }
  if (t.find("proxy") != std::string::npos) return K::proxy;
  if ((code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) && tlsText) return eof ? K::tls_eof : K::tls;
  return K::other;
}

}  // namespace

// ---------------------------------------------------------------- Headers

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Headers::getAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { entries_.emplace_back(name, value); }

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

std::string Verification::describe() const {
  switch (mode) {
    case Mode::none:
      return "none";
    case Mode::default_store:
      return "default";
    case Mode::ca_file:
      return ca_file;
  }
  return {};
}

const std::vector<std::string>& loopbackNames() { return default_no_proxy_addresses(); }

// ---------------------------------------------------------------- session state

struct HttpSession::State {
  mutable std::mutex mutex;
  Headers defaultHeaders;
  std::optional<std::pair<std::string, std::string>> basicAuth;
  std::string certFile, keyFile, keyPassword;
  Verification verification;
  ProxySettings proxies;
  std::vector<Cookie> cookies;
  std::vector<CURL*> idle;
  int ipVersion = 0;
  std::optional<bool> interruptible;
  std::function<bool()> interruptCheck;

  ~State() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  CURL* takeHandle() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void returnHandle(CURL* h) {
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxPooledHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  void storeCookie(const Cookie& cookie, bool remove) {
    std::lock_guard lock(mutex);
    auto it = std::find_if(cookies.begin(), cookies.end(),
                           [&](const Cookie& c) { return c.name == cookie.name && iequals(c.domain, cookie.domain); });
    if (remove) {
      if (it != cookies.end()) cookies.erase(it);
    } else if (it != cookies.end()) {
      it->value = cookie.value;
    } else {
      cookies.push_back(cookie);
    }
  }
};

// ---------------------------------------------------------------- one transfer

class Transfer {
 public:
  Transfer(std::shared_ptr<HttpSession::State> state, const Request& request);
  ~Transfer();

  /// Drives the transfer until the answer's headers are complete.
  void waitForHeaders();
  /// Body bytes, decoded when the answer's encoding asks for it.
  std::size_t read(char* buffer, std::size_t size);
  /// Whether the body is being decoded, and how many encoded bytes the
  /// decoder has taken so far.
  bool decoding() const { return decoding_ == Decoding::inflate; }
  /// Whether read() decodes the body (decided at the first call).
  bool decodes();
  /// The rest of a body that is not decoded, appended to `out` as libcurl
  /// hands it over (no copy through the read buffer); false, with the
  /// transfer stopped, when `out` would pass `max_size` bytes.
  bool drainInto(std::string& out, std::size_t max_size);
  std::uint64_t encodedBytesTaken() const { return zs_.total_in; }

  int status = 0;
  std::string reason;
  Headers headers;
  std::string effectiveUrl;

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static size_t onRead(char* data, size_t size, size_t n, void* self);
  void headerLine(std::string_view line);
  std::size_t readRaw(char* buffer, std::size_t size);
  std::size_t readDecoded(char* buffer, std::size_t size);
  /// Takes the pending header block as the answer's.
  void finishHeaders(int finalStatus);
  /// One round of work; throws on failure.
  void pump();
  [[noreturn]] void fail();
  /// Throws Interrupted when an interrupt ends this transfer.
  void checkInterrupt() {
    if (interruptible_) checkInterrupted();
    if (interruptCheck_ && interruptCheck_()) throw Interrupted{};
  }

  std::shared_ptr<HttpSession::State> state_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  curl_slist* connectToList_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string body_;
  BodyReader bodyReader_;
  std::string host_;
  std::string url_;  // the request's URL without credentials, for messages
  long stallSeconds_ = kDefaultStallSeconds;
  bool follow_ = true;
  double readTimeout_ = 0;
  double connectTimeout_ = 0;
  Clock::time_point lastActivity_;
  bool connectedSeen_ = false;
  bool interruptible_ = false;
  std::function<bool()> interruptCheck_;

  // Answer being read.
  std::deque<char> buffer_;
  std::string* sink_ = nullptr;  // drainInto's target, taking the bytes in place of buffer_
  std::size_t sinkLimit_ = 0;
  bool sinkOverflow_ = false;
  bool headersDone_ = false;
  bool httpScheme_ = false;  // an HTTP(S) answer must end its header block
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  bool timedOut_ = false;
  int pendingStatus_ = 0;
  std::string pendingReason_;
  Headers pendingHeaders_;

  // Content decoding (gzip or zlib/raw deflate).
  bool decode_ = true;
  enum class Decoding { undecided, none, inflate } decoding_ = Decoding::undecided;
  z_stream zs_{};
  bool zsEnded_ = false;
  bool rawDeflateTried_ = false;
  std::string zsInput_;     // compressed bytes read, consumed up to zsOffset_
  std::size_t zsOffset_ = 0;
  std::string zsFirst_;     // the first compressed bytes, kept for a raw-deflate retry
  std::string encodingName_;
};

Transfer::Transfer(std::shared_ptr<HttpSession::State> state, const Request& request) : state_(std::move(state)) {
  globalInit();
  easy_ = state_->takeHandle();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) throw HttpTransportError(HttpTransportError::Kind::other, "Cannot create an HTTP transfer");

  Headers defaults;
  std::optional<std::pair<std::string, std::string>> basic;
  std::string certFile, keyFile, keyPassword;
  Verification verification;
  ProxySettings proxies;
  std::vector<Cookie> cookies;
  int ipVersion = 0;
  {
    std::lock_guard lock(state_->mutex);
    defaults = state_->defaultHeaders;
    basic = state_->basicAuth;
    certFile = state_->certFile;
    keyFile = state_->keyFile;
    keyPassword = state_->keyPassword;
    verification = request.verify.value_or(state_->verification);
    proxies = state_->proxies;
    cookies = state_->cookies;
    ipVersion = state_->ipVersion;
    // Decided on the thread that makes the transfer, which also drives it.
    interruptible_ = !interruptShielded() && state_->interruptible.value_or(interruptsReachThisThread());
    if (!interruptShielded()) interruptCheck_ = state_->interruptCheck;
  }
  host_ = urlHost(request.url);
  url_ = urlForMessages(request.url);
  httpScheme_ = lower(request.url).rfind("http", 0) == 0;
  follow_ = request.follow_redirects;
  readTimeout_ = request.read_timeout;
  // A request that keeps the built-in time-out gets the process's default.
  const double connectTimeout =
      request.connect_timeout == kBuiltInConnectTimeout ? default_connect_timeout() : request.connect_timeout;
  connectTimeout_ = connectTimeout;
  decode_ = request.decode_content;

  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
  connectToList_ = connectToListForTests();
  curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connectToList_);  // set on every use: handles are pooled
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 only: its status line carries the reason phrase that error
  // texts name (HTTP/2 has none).
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  if (ipVersion == 4 || ipVersion == 6)
    curl_easy_setopt(easy_, CURLOPT_IPRESOLVE, ipVersion == 4 ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6);
  if (connectTimeout > 0)
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout * 1000));
  if (request.max_recv_speed > 0)
    curl_easy_setopt(easy_, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(request.max_recv_speed));
  if (request.max_send_speed > 0)
    curl_easy_setopt(easy_, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(request.max_send_speed));
  // A server that trickles (a byte every few seconds) never trips the
  // inactivity time-out: the rate decides. A bandwidth limit below the
  // threshold lowers it, so that a limited transfer is no stall.
  long stallBytes = kStallBytesPerSecond;
  for (std::int64_t limit : {request.max_recv_speed, request.max_send_speed})
    if (limit > 0) stallBytes = std::min<long>(stallBytes, std::max<long>(1, static_cast<long>(limit / 2)));
  stallSeconds_ = request.read_timeout > 0 ? std::max(1L, static_cast<long>(std::ceil(request.read_timeout)))
                                           : kDefaultStallSeconds;
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, stallBytes);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, stallSeconds_);

  // Method and body.
  const std::string& method = request.method;
  if (request.body_reader) {
    bodyReader_ = request.body_reader;
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    if (method == "PUT") {
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      if (request.body_size) curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, curl_off_t{*request.body_size});
    } else {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{request.body_size.value_or(-1)});
      if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
  } else if (method == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    body_ = *request.body;
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    if (method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (request.range) {
    std::string range = std::to_string(request.range->first) + "-" +
                        (request.range->second ? std::to_string(*request.range->second) : std::string());
    curl_easy_setopt(easy_, CURLOPT_RANGE, range.c_str());
  }

  // Headers: the request's over the session's; cookies of the jar.
  Headers all = defaults;
  for (const auto& [k, v] : request.headers.entries()) all.remove(k);
  for (const auto& [k, v] : request.headers.entries()) all.add(k, v);
  if (!all.contains("Cookie")) {
    std::string cookieHeader;
    for (const auto& c : cookies) {
      if (!c.domain.empty() && !iequals(c.domain, host_)) continue;
      if (!cookieHeader.empty()) cookieHeader += "; ";
      cookieHeader += c.name + "=" + c.value;
    }
    if (!cookieHeader.empty()) all.add("Cookie", cookieHeader);
  }
  if (!all.contains("Expect")) all.add("Expect", "");
  for (const auto& [k, v] : all.entries()) {
    std::string line = v.empty() ? k + ":" : k + ": " + v;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);

  if (basic) {
    curl_easy_setopt(easy_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(easy_, CURLOPT_USERNAME, basic->first.c_str());
    curl_easy_setopt(easy_, CURLOPT_PASSWORD, basic->second.c_str());
  }
  if (!certFile.empty()) {
    curl_easy_setopt(easy_, CURLOPT_SSLCERT, certFile.c_str());
    curl_easy_setopt(easy_, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(easy_, CURLOPT_SSLKEY, (keyFile.empty() ? certFile : keyFile).c_str());
    curl_easy_setopt(easy_, CURLOPT_SSLKEYTYPE, "PEM");
    if (!keyPassword.empty()) curl_easy_setopt(easy_, CURLOPT_KEYPASSWD, keyPassword.c_str());
  }
  switch (verification.mode) {
    case Verification::Mode::none:
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
      break;
    case Verification::Mode::ca_file:
      curl_easy_setopt(easy_, CURLOPT_CAINFO, verification.ca_file.c_str());
      curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
      break;
    case Verification::Mode::default_store:
      break;
  }

  // Proxies only from the session's settings: an empty proxy switches off
  // libcurl's reading of the environment.
  bool https = lower(request.url).rfind("https://", 0) == 0;
  const std::string& proxy = https ? proxies.https_proxy : proxies.http_proxy;
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
  std::string noProxy;
  bool all_hosts = proxies.no_proxy.size() == 1 && proxies.no_proxy[0] == "*";
  if (all_hosts) {
    noProxy = "*";
  } else {
    std::vector<std::string> names = proxies.no_proxy;
    names.insert(names.end(), loopbackNames().begin(), loopbackNames().end());
    for (const auto& n : names) noProxy += (noProxy.empty() ? "" : ",") + n;
  }
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, noProxy.c_str());

  curl_multi_add_handle(multi_, easy_);
  lastActivity_ = Clock::now();
}

Transfer::~Transfer() {
  if (decoding_ == Decoding::inflate) inflateEnd(&zs_);
  if (multi_) {
    if (easy_) curl_multi_remove_handle(multi_, easy_);
    curl_multi_cleanup(multi_);
  }
  if (easy_) {
    // A transfer left unfinished may leave its connection in a state the
    // next request cannot use: such handles are not pooled.
    if (done_ && result_ == CURLE_OK)
      state_->returnHandle(easy_);
    else
      curl_easy_cleanup(easy_);
  }
  curl_slist_free_all(headerList_);
  curl_slist_free_all(connectToList_);
}

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->headerLine(std::string_view(data, size * n));
  t->lastActivity_ = Clock::now();
  return size * n;
}

void Transfer::headerLine(std::string_view raw) {
  std::string line = trim(raw);
  if (line.rfind("HTTP/", 0) == 0) {
    pendingHeaders_ = Headers();
    auto sp = line.find(' ');
    pendingStatus_ = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    auto sp2 = sp == std::string::npos ? std::string::npos : line.find(' ', sp + 1);
    pendingReason_ = sp2 == std::string::npos ? std::string() : line.substr(sp2 + 1);
    return;
  }
  if (line.empty()) {
    // End of one header block: the final one unless curl follows a redirect
    // or it was an interim 1xx answer.
    bool redirect = follow_ && pendingHeaders_.contains("Location") &&
                    (pendingStatus_ == 301 || pendingStatus_ == 302 || pendingStatus_ == 303 ||
                     pendingStatus_ == 307 || pendingStatus_ == 308);
    if (pendingStatus_ >= 200 && !redirect && !headersDone_) finishHeaders(pendingStatus_);
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return;
  std::string name = trim(std::string_view(line).substr(0, colon));
  std::string value = trim(std::string_view(line).substr(colon + 1));
  pendingHeaders_.add(name, value);
  if (iequals(name, "Set-Cookie")) {
    // name=value; attributes. Max-Age=0 deletes the cookie.
    std::string pair = value.substr(0, value.find(';'));
    auto eq = pair.find('=');
    if (eq == std::string::npos) return;
    Cookie c{trim(std::string_view(pair).substr(0, eq)), trim(std::string_view(pair).substr(eq + 1)), {}};
    char* url = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
    c.domain = url ? urlHost(url) : host_;
    std::string attrs = lower(value);
    bool remove = attrs.find("max-age=0") != std::string::npos || attrs.find("max-age=-") != std::string::npos;
    state_->storeCookie(c, remove);
  }
}

void Transfer::finishHeaders(int finalStatus) {
  status = finalStatus;
  reason = pendingReason_;
  headers = pendingHeaders_;
  char* url = nullptr;
  curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url);
  effectiveUrl = url ? url : "";
  headersDone_ = true;
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  if (t->sink_ && t->headersDone_) {
    if (len > t->sinkLimit_ - std::min(t->sinkLimit_, t->sink_->size())) {
      t->sinkOverflow_ = true;
      return 0;  // libcurl ends the transfer
    }
    t->sink_->append(data, len);
    t->lastActivity_ = Clock::now();
    return len;
  }
  if (t->buffer_.size() >= kMaxBuffered && t->headersDone_) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer_.insert(t->buffer_.end(), data, data + len);
  t->lastActivity_ = Clock::now();
  return len;
}

size_t Transfer::onRead(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->lastActivity_ = Clock::now();
  try {
    return t->bodyReader_(data, size * n);
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

void Transfer::pump() {
  // Each round waits at most 50 ms: a keyboard interrupt ends the transfer
  // soon after it arrived, however slowly the server sends.
  checkInterrupt();
  int running = 0;
  curl_multi_perform(multi_, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  if (done_) {
    // Body bytes that arrived before the failure are read first; the
    // reader meets the failure once they are taken.
    if (result_ != CURLE_OK && !(headersDone_ && !buffer_.empty())) fail();
    if (!headersDone_ && httpScheme_)
      throw HttpTransportError(HttpTransportError::Kind::other,
                               "Connection closed by the server before the end of the response headers");
    if (!headersDone_) {
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      finishHeaders(pendingStatus_ ? pendingStatus_ : static_cast<int>(code));
    }
    return;
  }
  // Inactivity: counted from the end of the connect (TLS included).
  if (!connectedSeen_) {
    curl_off_t pre = 0;
    curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre > 0) {
      connectedSeen_ = true;
      lastActivity_ = Clock::now();
    }
  }
  double limit = connectedSeen_ ? readTimeout_ : std::max(readTimeout_, connectTimeout_ + 1.0);
  if (readTimeout_ > 0 && !paused_ &&
      std::chrono::duration<double>(Clock::now() - lastActivity_).count() > limit) {
    timedOut_ = true;
    fail();
  }
  // A transfer that paused itself in this round has data waiting to be
  // read: waiting for its socket (which curl no longer watches) would only
  // stall the reader.
  if (!paused_) curl_multi_poll(multi_, nullptr, 0, 50, nullptr);
}

void Transfer::fail() {
  using K = HttpTransportError::Kind;
  done_ = true;
  std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
  const bool tooSlow = result_ == CURLE_OPERATION_TIMEDOUT && text.rfind("Operation too slow", 0) == 0;
  // Silence through the whole read time-out stays the inactivity time-out
  // (libcurl's rate check may see it first; its window counts whole seconds).
  if (tooSlow && readTimeout_ > 0 &&
      std::chrono::duration<double>(Clock::now() - lastActivity_).count() + 1.0 >= readTimeout_)
    timedOut_ = true;
  if (timedOut_) {
    if (result_ == CURLE_OK) result_ = CURLE_OPERATION_TIMEDOUT;
    throw HttpTransportError(K::timeout, fmt::format("Read timed out after {} seconds (no data received)",
                                                     readTimeout_));
  }
  if (tooSlow) throw HttpTransportError(K::timeout, fmt::format("Transfer from {} stalled: {}", url_, text));
  // libcurl refuses a header line or a header block beyond its limits as
  // if memory had run out.
  if (!headersDone_ && (result_ == CURLE_OUT_OF_MEMORY || lower(text).find("too large response headers") !=
                                                               std::string::npos))
    throw HttpTransportError(K::other, fmt::format("Response headers too large from {}", url_));
  throw HttpTransportError(classify(result_, text), text);
}

void Transfer::waitForHeaders() {
  while (!headersDone_) pump();
}

bool Transfer::decodes() {
  if (decoding_ == Decoding::undecided) {
    decoding_ = Decoding::none;
    std::string encoding = lower(trim(headers.get("Content-Encoding").value_or("")));
    if (decode_ && (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate")) {
      // 15 + 32: zlib or gzip header, detected.
      if (inflateInit2(&zs_, 15 + 32) != Z_OK)
        throw HttpTransportError(HttpTransportError::Kind::other, "Cannot set up content decoding");
      decoding_ = Decoding::inflate;
      encodingName_ = encoding;
    }
  }
  return decoding_ == Decoding::inflate;
}

std::size_t Transfer::read(char* out, std::size_t size) {
  return decodes() ? readDecoded(out, size) : readRaw(out, size);
}

bool Transfer::drainInto(std::string& out, std::size_t max_size) {
  if (interruptible_) checkInterrupted();
  if (buffer_.size() > max_size - std::min(max_size, out.size())) return false;
  out.append(buffer_.begin(), buffer_.end());
  buffer_.clear();
  sink_ = &out;
  sinkLimit_ = max_size;
  try {
    if (paused_) {
      paused_ = false;
      lastActivity_ = Clock::now();
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    while (!done_) pump();
  } catch (...) {
    sink_ = nullptr;
    if (sinkOverflow_) return false;
    throw;
  }
  sink_ = nullptr;
  if (sinkOverflow_) return false;
  if (result_ != CURLE_OK) fail();
  return true;
}

std::size_t Transfer::readDecoded(char* out, std::size_t size) {
  auto failed = [&] {
    return HttpTransportError(HttpTransportError::Kind::other,
                              fmt::format("Received response with content-encoding: {}, but failed to decode it.",
                                          encodingName_));
  };
  while (!zsEnded_) {
    if (zsOffset_ == zsInput_.size()) {
      zsInput_.resize(65536);
      std::size_t n = readRaw(zsInput_.data(), zsInput_.size());
      zsInput_.resize(n);
      zsOffset_ = 0;
      if (n == 0) return 0;  // the body ended
      if (zsFirst_.size() < 65536 && zs_.total_out == 0) zsFirst_.append(zsInput_);
    }
    zs_.next_in = reinterpret_cast<Bytef*>(zsInput_.data() + zsOffset_);
    zs_.avail_in = static_cast<uInt>(zsInput_.size() - zsOffset_);
    zs_.next_out = reinterpret_cast<Bytef*>(out);
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR && encodingName_ == "deflate" && !rawDeflateTried_ && zs_.total_out == 0) {
      // "deflate" without the zlib header: start again as raw deflate.
      rawDeflateTried_ = true;
      inflateEnd(&zs_);
      zs_ = z_stream{};
      if (inflateInit2(&zs_, -15) != Z_OK) throw failed();
      zsInput_ = zsFirst_;
      zsOffset_ = 0;
      continue;
    }
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw failed();
    zsOffset_ = zsInput_.size() - zs_.avail_in;
    if (rc == Z_STREAM_END) zsEnded_ = true;
    std::size_t produced = size - zs_.avail_out;
    if (produced > 0) return produced;
  }
  return 0;
}

std::size_t Transfer::readRaw(char* out, std::size_t size) {
  checkInterrupt();
  while (buffer_.empty() && !done_) {
    if (paused_) {
      paused_ = false;
      lastActivity_ = Clock::now();
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    pump();
  }
  if (buffer_.empty() && result_ != CURLE_OK) fail();
  std::size_t n = std::min(size, buffer_.size());
  std::copy_n(buffer_.begin(), n, out);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  if (paused_ && buffer_.size() < kMaxBuffered / 2) {
    paused_ = false;
    lastActivity_ = Clock::now();
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  return n;
}

// ---------------------------------------------------------------- Response

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {
  status_code = transfer_->status;
  reason = transfer_->reason;
  headers = transfer_->headers;
  url = transfer_->effectiveUrl;
}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::size_t Response::read(char* buffer, std::size_t size) { return transfer_ ? transfer_->read(buffer, size) : 0; }

std::string Response::readAll(std::size_t max_size) {
  std::string out;
  // A body taken as it comes is sized from its stated length at once (on
  // huge pages when large), instead of growing by copies.
  if (headers.get("Content-Encoding").value_or("").empty()) {
    const std::string length = headers.get("Content-Length").value_or("");
    std::size_t stated = 0;
    if (auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), stated);
        ec == std::errc() && end == length.data() + length.size() && stated <= max_size && stated <= kMaxReserved) {
      out.reserve(stated);
      prefer_huge_pages(out.data(), out.capacity());
    }
  }
  const std::string encoding = headers.get("Content-Encoding").value_or("");
  const std::string after = encoding.empty() ? "" : " after content-encoding " + encoding;
  if (transfer_ && !transfer_->decodes()) {
    if (!transfer_->drainInto(out, max_size))
      throw HttpTransportError(HttpTransportError::Kind::other,
                               fmt::format("Response body exceeds the limit of {} bytes{}", max_size, after));
    return out;
  }
  char chunk[65536];
  while (std::size_t n = read(chunk, sizeof chunk)) {
    if (n > max_size - std::min(max_size, out.size()))
      throw HttpTransportError(HttpTransportError::Kind::other,
                               fmt::format("Response body exceeds the limit of {} bytes{}", max_size, after));
    out.append(chunk, n);
    if (out.size() > kRatioCheckFrom && transfer_->decoding() &&
        out.size() / kMaxDecodedRatio > transfer_->encodedBytesTaken()) {
      // The ratio rule refused it, whatever the size limit: say so.
      throw HttpTransportError(HttpTransportError::Kind::other,
                               fmt::format("Response body exceeds {} times its encoded size{}: {} bytes decoded "
                                           "from {}",
                                           kMaxDecodedRatio, after, out.size(), transfer_->encodedBytesTaken()));
    }
  }
  return out;
}

// ---------------------------------------------------------------- HttpSession

HttpSession::HttpSession() : state_(std::make_shared<State>()) { globalInit(); }
HttpSession::~HttpSession() = default;

void HttpSession::setDefaultHeaders(Headers headers) {
  std::lock_guard lock(state_->mutex);
  state_->defaultHeaders = std::move(headers);
}

Headers HttpSession::defaultHeaders() const {
  std::lock_guard lock(state_->mutex);
  return state_->defaultHeaders;
}

void HttpSession::setBasicAuth(std::optional<std::pair<std::string, std::string>> credentials) {
  std::lock_guard lock(state_->mutex);
  state_->basicAuth = std::move(credentials);
}

void HttpSession::setClientCertificate(std::string cert_file, std::string key_file, std::string key_password) {
  std::lock_guard lock(state_->mutex);
  state_->certFile = std::move(cert_file);
  state_->keyFile = std::move(key_file);
  state_->keyPassword = std::move(key_password);
}

void HttpSession::setVerification(Verification verification) {
  std::lock_guard lock(state_->mutex);
  state_->verification = std::move(verification);
}

Verification HttpSession::verification() const {
  std::lock_guard lock(state_->mutex);
  return state_->verification;
}

void HttpSession::setProxies(ProxySettings proxies) {
  std::lock_guard lock(state_->mutex);
  state_->proxies = std::move(proxies);
}

ProxySettings HttpSession::proxies() const {
  std::lock_guard lock(state_->mutex);
  return state_->proxies;
}

ProxySettings prepareSessionProxies(std::string_view host, const std::optional<std::string>& proxy_url,
                                    const std::optional<std::vector<std::string>>& no_proxy_addresses) {
  // The process-wide proxy settings are adjusted for this host; the session
  // then takes its proxies explicitly from them.
  ProxySession prepared = prepare_proxy_environment(host, proxy_url, no_proxy_addresses);
  auto& env = ProcessEnvironment::instance();
  auto pick = [&](const char* scheme, const char* variable) {
    auto it = prepared.proxies.find(scheme);
    if (it != prepared.proxies.end()) return it->second;
    return env.get(variable).value_or("");
  };
  ProxySettings proxies;
  proxies.http_proxy = pick("http", "http_proxy");
  proxies.https_proxy = pick("https", "https_proxy");
  const std::string list = env.get("no_proxy").value_or("");
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto comma = list.find(',', pos);
    std::string item(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) proxies.no_proxy.push_back(item);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return proxies;
}

void HttpSession::setIpVersion(int version) {
  std::lock_guard lock(state_->mutex);
  state_->ipVersion = version;
}

int HttpSession::ipVersion() const {
  std::lock_guard lock(state_->mutex);
  return state_->ipVersion;
}

void HttpSession::setInterruptible(bool interruptible) {
  std::lock_guard lock(state_->mutex);
  state_->interruptible = interruptible;
}

void HttpSession::setInterruptCheck(std::function<bool()> check) {
  std::lock_guard lock(state_->mutex);
  state_->interruptCheck = std::move(check);
}

std::vector<Cookie> HttpSession::cookies() const {
  std::lock_guard lock(state_->mutex);
  return state_->cookies;
}

void HttpSession::clearCookies() {
  std::lock_guard lock(state_->mutex);
  state_->cookies.clear();
}

void HttpSession::setCookie(const Cookie& cookie) { state_->storeCookie(cookie, false); }

Response HttpSession::send(const Request& request) {
  auto transfer = std::make_unique<Transfer>(state_, request);
  transfer->waitForHeaders();
  return Response(std::move(transfer));
}

std::pair<Response, std::string> HttpSession::fetch(const Request& request) {
  Response response = send(request);
  std::string body = response.readAll();
  return {std::move(response), std::move(body)};
}

void HttpSession::closeConnections() {
  std::vector<CURL*> idle;
  {
    std::lock_guard lock(state_->mutex);
    idle.swap(state_->idle);
  }
  for (CURL* h : idle) curl_easy_cleanup(h);
}

void setConnectToForTests(std::map<std::string, std::string> mapping) {
  std::lock_guard lock(connectToMutex());
  connectToMapping() = std::move(mapping);
}

}  // namespace zuvo::common::http
