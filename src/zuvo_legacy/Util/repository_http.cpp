/*
 * Reaches HTTP and WebDAV servers through one session that the constructor sets up from the URL
 * and the options. Requests take their path through preparePath and requestUrl and are sent inside
 * withOneRetry, which repeats an attempt after a transport failure but leaves HTTP status codes to
 * the caller. Downloads stream the response body into a replacing file, uploads feed the request
 * from a reader callback, and listings turn multistatus XML into entries relative to the listed
 * directory. Recursive listings are shared through `contentCache_`, which an upload empties.
 */
#include "zuvo_legacy/Util/repository_http.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/version.hpp"
#include "zuvocommon/client/http.hpp"
#include "zuvocommon/client/webdav.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace fs = std::filesystem;

namespace zuvo::legacy {
namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo_legacy.repository"); }

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, which a plain char of a non-ASCII byte can
  // have, hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string stripSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // Only the view was narrowed so far; the text is copied once, here. "//a/b/" gives "a/b", and
  // "/" gives an empty string.
  return std::string(text);
}

struct UrlParts {
  std::string scheme, user, password, host, path;
  int port = 0;
};

UrlParts splitUrl(const std::string& url) {
  UrlParts parts;
  auto sep = url.find("://");
  if (sep == std::string::npos) throw ValueError(fmt::format("Protocol {} not supported", ""));
  parts.scheme = lower(url.substr(0, sep));
  std::string rest = url.substr(sep + 3);
  auto slash = rest.find('/');
  // Without a slash `slash` is npos, and the authority is all of the rest.
  std::string authority = rest.substr(0, slash);
  parts.path = slash == std::string::npos ? "" : rest.substr(slash);
  // The last "@" ends the user info, so an unescaped "@" inside a password stays part of the
  // password.
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon separates user and password, so further colons belong to the password. They
    // are split before decoding, so an encoded colon does not act as the separator.
    auto colon = userinfo.find(':');
    parts.user = common::client::percent_decode(userinfo.substr(0, colon));
    if (colon != std::string::npos) parts.password = common::client::percent_decode(userinfo.substr(colon + 1));
  }
  std::string portText;
  // An IPv6 literal contains colons itself, so the port is looked for only after the bracket: in
  // "[::1]:4447" the bracket closes at index 4, the host is "::1" and the port text starts at
  // index 6.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) throw ValueError(fmt::format("Invalid url '{}'", url));
    parts.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') portText = authority.substr(close + 2);
  } else {
    auto colon = authority.find(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  // A URL without a port, or with nothing after the colon, keeps port 0; the caller chooses a
  // default.
  if (!portText.empty()) {
    try {
      parts.port = std::stoi(portText);
    } catch (const std::exception&) {
      throw ValueError(fmt::format("Invalid url '{}', bad port '{}'", url, portText));
    }
  }
  return parts;
}

/// Runs `attempt` and, when it fails below HTTP for a reason that may pass
/// (not a certificate or CA file fault), once more.
template <typename Attempt>
auto withOneRetry(const std::string& url, Attempt&& attempt) -> decltype(attempt()) {
  using Kind = common::http::HttpTransportError::Kind;
  try {
    return attempt();
  } catch (const common::http::HttpTransportError& e) {
    if (e.kind() == Kind::tls || e.kind() == Kind::ca_file) throw;
    logger().warning(fmt::format("Request to '{}' failed, retrying once: {}", url, e.what()));
  }
  // Runs outside the try block, so a second failure reaches the caller as it is. A response with
  // an error status returns normally and is therefore not repeated.
  return attempt();
}

std::string errorBody(common::http::Response& response) {
  try {
    return response.readAll(65536);
  } catch (const std::exception&) {
    // The body only adds detail to an error message, so failing to read it must not hide the
    // status code the caller is about to report.
    return {};
  }
}

}  // namespace

std::vector<FileInfo> getFileInfosFromDavXML(std::string_view document) {
  std::vector<common::client::DAVResponse> responses;
  try {
    responses = common::client::read_dav_multistatus(document);
  } catch (const ValueError&) {
    throw RepositoryError("No valid davxml given");
  }
  std::vector<FileInfo> result;
  for (auto& response : responses) {
    FileInfo info;
    // Only `href` is moved out; the other fields of `response` are still read below.
    info.path = std::move(response.href);
    std::string trimmed = info.path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    // The name is the last component after trimming: "/depot/dir/" gives "dir", where the
    // untrimmed path would give an empty name.
    auto slash = trimmed.rfind('/');
    info.name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (response.collection) {
      info.type = "dir";
    } else {
      // Files lose trailing slashes in their path, while a collection keeps the path as the server
      // sent it.
      info.path = trimmed;
    }
    // Some servers send "None" for an unknown length.
    const std::string& length = response.content_length.value_or("");
    if (!length.empty() && length != "None") {
      try {
        info.size = std::stoll(length);
      } catch (const std::exception&) {
        throw RepositoryError(fmt::format("No valid davxml given: bad content length '{}'", length));
      }
    }
    result.push_back(std::move(info));
  }
  return result;
}

// --- HTTPRepository -----------------------------------------------------------------------------

HTTPRepository::HTTPRepository(std::string url, const Map& options)
    : Repository(std::move(url), options), session_(std::make_unique<common::http::HttpSession>()) {
  application_ = std::string("zuvo-http-repository/") + ZUVO_LEGACY_VERSION;
  std::optional<std::string> caCertFile;
  bool verify = true;
  // "system" stands while no proxyurl option is given. An empty option value replaces it and is
  // turned into nullopt when the proxies are prepared below.
  std::optional<std::string> proxyUrl = std::string("system");
  std::int64_t sessionLifetime = 150;
  for (const auto& [rawKey, value] : options) {
    std::string key = lower(std::string(rawKey));
    // With case and underscores gone, "connectTimeout" and "connect_timeout" both match
    // "connecttimeout".
    std::erase(key, '_');
    // None is read as empty text, which the timeouts, the CA file and the session lifetime treat
    // as not given.
    const std::string text = value.isNone() ? std::string() : common::forceString(value);
    if (key == "application") {
      application_ = text;
    } else if (key == "username") {
      username_ = text;
    } else if (key == "password") {
      password_ = text;
    } else if (key == "connecttimeout") {
      if (!text.empty()) connectTimeout_ = std::stod(text);
    } else if (key == "readtimeout" || key == "timeout" || key == "sockettimeout") {
      if (!text.empty()) readTimeout_ = std::stod(text);
    } else if (key == "verifyservercert") {
      verify = common::forceBool(value);
    } else if (key == "cacertfile") {
      if (!text.empty()) caCertFile = text;
    } else if (key == "proxyurl") {
      proxyUrl = text;
    } else if (key == "ipversion") {
      if (text == "auto" || text == "4" || text == "6") {
        ipVersion_ = text;
      } else {
        // An unknown value is logged and not thrown; the version set so far stays in use.
        logger().error(fmt::format("Invalid ip version '{}', using {}", text, ipVersion_));
      }
    } else if (key == "sessionlifetime") {
      if (!text.empty() && text != "0") sessionLifetime = std::stoll(text);
    }
  }

  // Split after the options are read, so that the user info of the URL only fills what they left
  // empty.
  UrlParts parts = splitUrl(url_);
  if (parts.scheme != "http" && parts.scheme != "https" && parts.scheme != "webdav" && parts.scheme != "webdavs")
    throw ValueError(fmt::format("Protocol {} not supported", parts.scheme));
  if (parts.host.empty()) throw ValueError(fmt::format("Invalid url '{}', hostname missing", url_));
  host_ = parts.host;
  // Of the four schemes accepted above, just "https" and "webdavs" end in "s". That check also
  // makes sure the scheme is not empty, as back() needs.
  const bool secure = parts.scheme.back() == 's';
  const int port = parts.port ? parts.port : (secure ? 443 : 80);
  // splitUrl cuts an unbracketed host at its first colon, so a colon left in the host means an
  // IPv6 literal, whose brackets must be put back for the base URL.
  const bool ipv6 = host_.find(':') != std::string::npos;
  std::string path = parts.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  baseUrl_ = fmt::format("{}://{}:{}{}", secure ? "https" : "http", ipv6 ? "[" + host_ + "]" : host_, port, path);
  path_ = parts.path;
  // Credentials from the options win over those in the URL, each of the two on its own.
  if (username_.empty()) username_ = parts.user;
  if (password_.empty()) password_ = parts.password;
  // Done after the merge, so a password that came with the URL is registered as well.
  if (!password_.empty()) common::logging::add_secret(password_);

  if (!secure && (!username_.empty() || !password_.empty()) && (parts.scheme == "webdav")) {
    logger().warning(fmt::format("Credentials for '{}' are sent unencrypted over plain HTTP", host_));
  }

  common::http::Headers headers;
  headers.set("User-Agent", application_);
  headers.set("X-zuvo-session-lifetime", std::to_string(sessionLifetime));
  session_->setDefaultHeaders(headers);
  session_->setBasicAuth(std::make_pair(username_, password_));
  session_->setProxies(common::http::prepareSessionProxies(
      host_, proxyUrl.has_value() && proxyUrl->empty() ? std::nullopt : proxyUrl,
      std::vector<std::string>{"localhost", "127.0.0.1", "ip6-localhost", "::1"}));
  // Turning verification off takes precedence over a CA file given at the same time.
  if (!verify) {
    session_->setVerification(common::http::Verification::none());
  } else if (caCertFile) {
    session_->setVerification(common::http::Verification::caFile(*caCertFile));
  } else {
    session_->setVerification(common::http::Verification::defaultStore());
  }

  in6_addr a6{};
  in_addr a4{};
  // inet_pton returns 1 only for a literal address and looks up no names. A literal can be reached
  // over its own family alone, so it overrides the ipversion option; a host name leaves the option
  // as it is.
  if (::inet_pton(AF_INET6, host_.c_str(), &a6) == 1 && ipVersion_ != "6") {
    logger().info(fmt::format("{} is an ipv6 address, forcing ipv6", host_));
    ipVersion_ = "6";
  } else if (::inet_pton(AF_INET, host_.c_str(), &a4) == 1 && ipVersion_ != "4") {
    logger().info(fmt::format("{} is an ipv4 address, forcing ipv4", host_));
    ipVersion_ = "4";
  }
  logger().debug(fmt::format("Using ip version {}", ipVersion_));
  // 0 is passed for "auto".
  session_->setIpVersion(ipVersion_ == "4" ? 4 : ipVersion_ == "6" ? 6 : 0);
}

HTTPRepository::~HTTPRepository() { disconnectQuietly(); }

void HTTPRepository::setInterruptible(bool interruptible) { session_->setInterruptible(interruptible); }

void HTTPRepository::disconnect() {
  Repository::disconnect();
  // An error while closing connections is dropped, so it does not turn a disconnect into a
  // failure.
  try {
    if (session_) session_->closeConnections();
  } catch (...) {
  }
}

std::string HTTPRepository::preparePath(const std::string& path) const {
  // Slashes are trimmed before encoding, so "a", "/a" and "/a/" give the same prepared path.
  return common::logging::percent_encode("/" + stripSlashes(path));
}

std::string HTTPRepository::requestUrl(const std::string& preparedPath) const {
  std::string base = baseUrl_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + preparedPath;
}

void HTTPRepository::download(const std::string& sourceArg, const std::string& destination,
                              ProgressSubject* progressSubject, std::int64_t startByteNumber,
                              std::int64_t endByteNumber, const PauseEvent* pauseEvent) {
  // From here on the prepared form is used, in the error message too.
  const std::string source = preparePath(sourceArg);
  try {
    common::http::Request request;
    request.url = requestUrl(source);
    request.connect_timeout = connectTimeout_;
    request.read_timeout = readTimeout_;
    // Content-Length counts the bytes as they are sent, so the body is taken undecoded and `moved`
    // can be compared with it.
    request.decode_content = false;
    // Either bound may be missing: start 100 alone gives "bytes=100-", end 499 alone gives
    // "bytes=0-499". Both bounds are inclusive in HTTP.
    if (startByteNumber > -1 || endByteNumber > -1) {
      request.headers.set("Range", fmt::format("bytes={}-{}", startByteNumber > -1 ? startByteNumber : 0,
                                               endByteNumber > -1 ? std::to_string(endByteNumber) : ""));
    }
    // The retry covers only getting a response. A connection that breaks while the body is read
    // below ends the download with an error.
    common::http::Response response = withOneRetry(request.url, [&] { return session_->send(request); });
    if (response.status_code != 200 && response.status_code != 206) {
      throw RepositoryError(fmt::format("{} - {}", response.status_code, errorBody(response)));
    }
    std::optional<std::int64_t> size;
    // For a range this is the length of the part sent, not of the whole file, and so are the
    // progress end and the final comparison.
    if (auto length = response.headers.get("Content-Length")) size = std::stoll(*length);
    if (progressSubject) progressSubject->setEnd(size.value_or(0));
    // A new file moved over the name (whatever another account put there
    // is replaced, never written through); a download cut short leaves its
    // part for a later run to resume.
    common::ReplacingFile out(destination, common::ReplacingFile::IfCut::kept);
    const std::int64_t moved = transfer(
        "in", [&](char* buffer, std::size_t n) { return response.read(buffer, n); },
        [&](const char* data, std::size_t n) { out.write(std::string_view(data, n)); },
        // Without a length the body is read to its end.
        size.value_or(std::numeric_limits<std::int64_t>::max()), progressSubject, pauseEvent);
    out.commit(common::ReplacingFile::Sync::no);
    if (size && moved < *size) throw RepositoryError(fmt::format("Only {} of {} bytes received", moved, *size));
  } catch (const std::exception& e) {
    // Errors raised above, such as a bad status, pass through here too, so callers get one
    // RepositoryError naming both paths with the cause at its end.
    logger().error(e.what(), e);
    throw RepositoryError(fmt::format("Failed to download '{}' to '{}': {}", source, destination, e.what()));
  }
}

// --- WebDAVRepository ---------------------------------------------------------------------------

namespace {

// Returns its argument so that it can stand in the base class initializer, where it runs before
// HTTPRepository parses the URL.
const std::string& checkedWebdavUrl(const std::string& url) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    auto slash = url.find('/', pos);
    parts.push_back(url.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  const std::string first = parts.empty() ? std::string() : lower(parts.front());
  if (parts.size() < 3 || (first != "webdav:" && first != "webdavs:"))
    throw RepositoryError(fmt::format("Bad webdav url: '{}'", url));
  return url;
}

/// The "/"-separated path with "." and ".." resolved (like a file system path).
std::string normalizePath(const std::string& path) {
  // Works as a stack of components: "/a/./b/../c/" pushes "a" and "b", drops "b" at "..", pushes
  // "c" and gives "a/c". The result has no leading or trailing slash.
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (part == "..") {
      // A ".." with nothing left to drop is kept, so "../x" stays "../x" and still shows that it
      // leads upwards.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

}  // namespace

WebDAVRepository::WebDAVRepository(std::string url, const Map& options)
    : HTTPRepository(checkedWebdavUrl(url), options) {}

std::vector<FileInfo> WebDAVRepository::content(const std::string& sourceArg, bool recursive) {
  std::string source = sourceArg;
  while (!source.empty() && source.front() == '/') source.erase(0, 1);
  // Exactly one leading slash, so "a" and "/a" use the same cache entry.
  source = "/" + source;
  const std::string prepared = preparePath(source);
  std::string url = requestUrl(prepared);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The URL ends in exactly one slash, the usual form for a collection.
  url += "/";

  // Monotonic time, so setting the system clock neither extends nor shortens the life of a cached
  // listing.
  const double now = common::clock()->monotonic();
  if (recursive) {
    auto cached = contentCache_.find(source);
    if (cached != contentCache_.end()) {
      // The caller gets a copy. A listing stored at 100.0 is used up to just before 160.0; from
      // then on it is dropped and requested again.
      if (now - cached->second.first < 60.0) return cached->second.second;
      contentCache_.erase(cached);
    }
  }
  common::http::Request request;
  request.method = "PROPFIND";
  request.url = url;
  request.connect_timeout = connectTimeout_;
  request.read_timeout = readTimeout_;
  // Depth 1 asks for the directory and its direct members, infinity for the whole tree.
  request.headers.set("depth", recursive ? "infinity" : "1");
  auto [response, body] = withOneRetry(url, [&] { return session().fetch(request); });
  if (response.status_code != 207) {
    throw RepositoryError(fmt::format("Failed to list dir '{}': {} - {}", source, response.status_code, body));
  }
  // The root path as the server sees it: hrefs are made relative to it and the source.
  std::string base = "/" + stripSlashes(rootPath()) + "/" + stripSlashes(source);
  std::vector<FileInfo> result;
  for (FileInfo info : getFileInfosFromDavXML(body)) {
    // Only hrefs that are absolute paths are rewritten; others are passed on as the server sent
    // them.
    if (!info.path.empty() && info.path.front() == '/') {
      // Relative path from the listed directory.
      const std::string entry = normalizePath(info.path);
      const std::string dir = normalizePath(base);
      // A PROPFIND answer also lists the directory that was asked for, which is not part of its
      // own content.
      if (entry == dir) continue;
      // The slash after `dir` keeps a sibling from matching: "depot/sub2/x" does not start with
      // "depot/sub/". An empty `dir` is the server's root, which contains everything.
      if (dir.empty() ? false : entry.rfind(dir + "/", 0) != 0) {
        info.path = "../" + entry;  // outside of the listed directory: kept visible for copy to refuse
      } else {
        info.path = dir.empty() ? entry : entry.substr(dir.size() + 1);
      }
      if (info.path.empty() || info.path == "." || info.path == "..") continue;
    }
    result.push_back(std::move(info));
  }
  logger().debug(fmt::format("Listing of '{}': {} entries", source, result.size()));
  if (recursive) contentCache_[source] = {now, result};
  return result;
}

void WebDAVRepository::upload(const std::string& source, const std::string& destinationArg,
                              ProgressSubject* progressSubject) {
  const std::string destination = preparePath(destinationArg);
  // Emptied before anything is sent, so an upload that fails halfway leaves no old listing behind
  // either.
  contentCache_.clear();
  try {
    // Taken once, and used for the progress end, the Content-Length header and the body size
    // alike.
    const auto size = static_cast<std::int64_t>(fs::file_size(source));
    if (progressSubject) progressSubject->setEnd(size);
    std::ifstream in(source, std::ios::binary);
    if (!in) OSError::raiseFromErrno(errno, source);
    common::http::Request request;
    request.method = "PUT";
    request.url = requestUrl(destination);
    request.connect_timeout = connectTimeout_;
    request.read_timeout = readTimeout_;
    request.headers.set("Content-Length", std::to_string(size));
    request.body_size = size;
    std::vector<char> chunk;
    // Reads the current buffer size from the file whatever the client asks
    // for; the remainder waits for the next call.
    std::size_t pending = 0;
    std::size_t offset = 0;
    // The callback refers to locals of this method, so it may run only during the fetch calls
    // below. Returning 0 tells the client that the file has ended.
    request.body_reader = [&](char* buffer, std::size_t want) -> std::size_t {
      if (pending == 0) {
        chunk.resize(static_cast<std::size_t>(bufferSize_));
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        pending = static_cast<std::size_t>(in.gcount());
        offset = 0;
        if (pending == 0) return 0;
        if (progressSubject) progressSubject->addToState(static_cast<std::int64_t>(pending));
        // The limiter is told how much was read and answers with the size of the next read.
        // Reading in these sizes, not in the client's, is what lets it steer the rate.
        bufferSize_ = limiter_.limit(static_cast<std::int64_t>(pending));
      }
      // With 1000 bytes pending and a client asking for 400 at a time, the calls return 400, 400
      // and 200 before the file is read again.
      const std::size_t n = std::min(want, pending);
      std::memcpy(buffer, chunk.data() + offset, n);
      offset += n;
      pending -= n;
      return n;
    };
    limiter_.transfer_started("out");
    // A second attempt sends the file again from its start.
    bool firstAttempt = true;
    auto [response, body] = withOneRetry(request.url, [&] {
      if (!firstAttempt) {
        // Reading to the end sets the stream's fail state, and seekg does nothing until that is
        // cleared.
        in.clear();
        in.seekg(0);
        // Drops what is left of the first attempt's chunk, which would otherwise be sent ahead of
        // the file's start.
        pending = 0;
        if (progressSubject) progressSubject->setState(0);
      }
      firstAttempt = false;
      return session().fetch(request);
    });
    limiter_.transfer_ended();
    // 201 answers a newly created file, 204 one that was replaced.
    if (response.status_code != 201 && response.status_code != 204) {
      throw RepositoryError(fmt::format("{} - {}", response.status_code, body));
    }
  } catch (const std::exception& e) {
    logger().error(e.what(), e);
    throw RepositoryError(fmt::format("Failed to upload '{}' to '{}': {}", source, destination, e.what()));
  }
}

void WebDAVRepository::delete_(const std::string& destinationArg) {
  const std::string destination = preparePath(destinationArg);
  common::http::Request request;
  request.method = "DELETE";
  request.url = requestUrl(destination);
  request.connect_timeout = connectTimeout_;
  request.read_timeout = readTimeout_;
  auto [response, body] = withOneRetry(request.url, [&] { return session().fetch(request); });
  if (response.status_code != 204) {
    throw RepositoryError(fmt::format("Failed to delete '{}': {}", destination, response.status_code));
  }
}

// Credentials in the URL are left out of the result, and the scheme is not checked against the
// supported ones.
RepositoryUrl parseRepositoryUrl(const std::string& url) {
  const UrlParts parts = splitUrl(url);
  return RepositoryUrl{parts.scheme, parts.host, parts.port, parts.path};
}

}  // namespace zuvo::legacy
