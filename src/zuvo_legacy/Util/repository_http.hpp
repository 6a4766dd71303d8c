// Repositories reached over HTTP: HTTPRepository ("http://", "https://")
// downloads files and byte ranges; WebDAVRepository ("webdav://",
// "webdavs://") adds listings by PROPFIND (recursive ones cached for 60
// seconds), uploads by PUT and deletion by DELETE.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuvo_legacy/Util/repository.hpp"

namespace zuvo::common::http {
class HttpSession;
}

namespace zuvo::legacy {

/// The parts of a repository URL: scheme (lower case), host (an IPv6
/// literal without its brackets), port (0 when the URL names none) and path.
struct RepositoryUrl {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;
};
/// Throws ValueError for a URL without "://" or with a bad port.
RepositoryUrl parseRepositoryUrl(const std::string& url);

/// The entries of a WebDAV multistatus document (read without network
/// access, DTDs or entity expansion). Throws RepositoryError "No valid
/// davxml given".
std::vector<FileInfo> getFileInfosFromDavXML(std::string_view document);

class HTTPRepository : public Repository {
 public:
  /// Options (compared lower-cased without "_"): application, username,
  /// password, connecttimeout, readtimeout/timeout/sockettimeout,
  /// verifyservercert, cacertfile, proxyurl, ipversion, sessionlifetime;
  /// plus those of every repository.
  explicit HTTPRepository(std::string url, const Map& options = {});
  ~HTTPRepository() override;

  std::string className() const override { return "HTTPRepository"; }
  void download(const std::string& source, const std::string& destination, ProgressSubject* progressSubject = nullptr,
                std::int64_t startByteNumber = -1, std::int64_t endByteNumber = -1,
                const PauseEvent* pauseEvent = nullptr) override;
  void disconnect() override;
  /// Transfers end at once after a keyboard interrupt was noted
  /// (common::http::HttpSession::setInterruptible).
  void setInterruptible(bool interruptible);

  /// The host of the base URL.
  const std::string& hostname() const { return host_; }
  const std::string& baseUrl() const { return baseUrl_; }
  const std::string& ipVersion() const { return ipVersion_; }
  const std::string& userAgent() const { return application_; }
  const std::string& username() const { return username_; }

 protected:
  /// "/" + path without leading and trailing "/", percent-encoded.
  std::string preparePath(const std::string& path) const override;
  std::string requestUrl(const std::string& preparedPath) const;
  common::http::HttpSession& session() { return *session_; }
  double connectTimeout_ = 10;
  double readTimeout_ = 3600;

 private:
  std::string application_;
  std::string username_;
  std::string password_;
  std::string ipVersion_ = "auto";
  std::string host_;
  std::string baseUrl_;
  std::unique_ptr<common::http::HttpSession> session_;
};

class WebDAVRepository : public HTTPRepository {
 public:
  /// Throws RepositoryError "Bad webdav url: '<url>'".
  explicit WebDAVRepository(std::string url, const Map& options = {});

  std::string className() const override { return "WebDAVRepository"; }
  std::vector<FileInfo> content(const std::string& source = {}, bool recursive = false) override;
  void upload(const std::string& source, const std::string& destination,
              ProgressSubject* progressSubject = nullptr) override;
  void delete_(const std::string& destination) override;

 private:
  std::map<std::string, std::pair<double, std::vector<FileInfo>>> contentCache_;
};

}  // namespace zuvo::legacy
