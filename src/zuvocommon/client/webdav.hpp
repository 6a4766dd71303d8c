// Types of the service client's WebDAV file operations (the operations are
// members of ServiceClient, implemented in webdav.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::common::client {

/// Receives (bytes done, total bytes).
using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total)>;

/// One entry of a directory listing.
struct DAVFileInfo {
  /// The entry's href, percent-decoded, without trailing "/".
  std::string path;
  /// "file" or "dir".
  std::string type = "file";
  std::int64_t size = 0;

  /// The last component of the path.
  std::string name() const;
  /// The POSIX relative path from the directory `start` to the path.
  std::string relative_path(std::string_view start) const;
};

/// The text with every "%XX" (two hex digits) replaced by its byte.
std::string percent_decode(std::string_view text);

/// One {DAV:}response of a multistatus document, as sent.
struct DAVResponse {
  /// The href, percent-decoded (a trailing "/" kept).
  std::string href;
  /// The resource type holds {DAV:}collection, or the content type names a directory.
  bool collection = false;
  /// The text of {DAV:}getcontentlength when the element is present.
  std::optional<std::string> content_length;
};

/// The responses of a multistatus document that have an href first and a
/// propstat second, in order (read without network access, DTDs or entity
/// expansion). ValueError "No valid davxml given" when a child of the root
/// is no {DAV:}response; ValueError "Invalid XML: <reason>" for text that is
/// no XML.
std::vector<DAVResponse> read_dav_multistatus(std::string_view document);

/// The entries of a multistatus document. ValueError "No valid davxml given"
/// when a child of the root is no {DAV:}response, or for a content length
/// that is no integer; ValueError with the XML reader's message for text
/// that is no XML.
std::vector<DAVFileInfo> get_file_infos_from_dav_xml(std::string_view document);

/// Upload source over one local file: open() reports (0, size); each read
/// reports (position, size); the file is closed when the object goes.
class UploadFile {
 public:
  UploadFile(std::string path, ProgressCallback progress = {});
  ~UploadFile();
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;

  /// Opens the file for reading (OSError when it cannot be opened).
  void open();
  /// Reads up to `size` bytes into buffer; returns the count (0 at the end).
  std::size_t read(char* buffer, std::size_t size);
  void close();
  std::int64_t size() const { return size_; }
  std::int64_t position() const { return position_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  ProgressCallback progress_;
  std::int64_t size_ = 0;
  std::int64_t position_ = 0;
  std::FILE* file_ = nullptr;
};

}  // namespace zuvo::common::client
