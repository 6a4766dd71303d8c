// WebDAV file operations of ServiceClient: listing (PROPFIND), upload (PUT),
// download of files and trees (GET), deletion (DELETE), and the reader of
// multistatus documents (libxml2, no network, no entity expansion).
//
// Names that come from the service never leave the local target directory:
// an entry's local name is one path component that is neither empty, "."
// nor "..", entries of a directory listing must lie below the listed
// directory, and local files and directories are never reached through a
// symbolic link.
#include "zuvocommon/client/webdav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/system/unique_fd.hpp"

namespace zuvo::common::client {

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvocommon.general"); }

// Narrows the half-open range [b, e) from the chosen ends. The `b < e` and `e > b` tests stop a
// text made up of `c` alone, so "///" gives an empty string.
std::string stripChar(std::string_view s, char c, bool leading, bool trailing) {
  std::size_t b = 0, e = s.size();
  while (leading && b < e && s[b] == c) ++b;
  while (trailing && e > b && s[e - 1] == c) --e;
  return std::string(s.substr(b, e - b));
}

// The value 0 to 15 of a hex digit in either case. The -1 for other characters is what
// percent_decode tests for before it combines two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Path components with "." dropped and ".." applied.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (part == "..") {
      // A ".." with nothing left to remove is ignored, so the result never climbs above the root:
      // "/../a" gives {"a"}.
      if (!out.empty()) out.pop_back();
    } else if (!part.empty() && part != ".") {
      out.emplace_back(part);
    }
    pos = next + 1;
  }
  return out;
}

// Whether `path` lies strictly below the directory `dir` (lexically).
bool isBelow(std::string_view path, std::string_view dir) {
  auto p = components(path), d = components(dir);
  // Requiring more components than `dir` has rejects the directory itself and keeps std::equal
  // within `p`. Comparing whole components also means that "/database" is not below "/data", as a
  // text prefix test would say.
  if (p.size() <= d.size()) return false;
  return std::equal(d.begin(), d.end(), p.begin());
}

// One safe local name, or ValueError.
const std::string& checkedLocalName(const std::string& name, const std::string& path) {
  // A NUL is refused because the system calls take C strings and would cut the name off there. The
  // function returns its own argument by reference, so a caller passing a temporary has to use the
  // result within the same full expression, as download() does.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw ValueError(fmt::format("Refusing WebDAV entry {} with an unsafe name", quoteText(path)));
  return name;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // An empty `dir` yields the bare name, which is then relative to the working directory, rather
  // than "/name".
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Creates a directory (an existing real directory is fine, a link is not).
void makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return;
  // errno is saved first because the lstat below may overwrite it, and the final raise must report
  // the mkdir error.
  int err = errno;
  struct stat st {};
  // lstat looks at the entry itself. With stat, a symbolic link to a directory would count as a
  // directory, and the download would go on through the link.
  if (err == EEXIST && ::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw FileExistsError(fmt::format("Not a directory: {}", quoteText(path)), EEXIST, path);
  }
  OSError::raiseFromErrno(err, path);
}

std::string nodeText(xmlNode* node) {
  // xmlNodeGetContent returns a string the caller owns, hence the copy and the xmlFree. A null
  // result becomes an empty text.
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return out;
}

// Compares the namespace URI and not the prefix, so "D:href" and "d:href" both match when their
// prefix is bound to "DAV:". A null node gives false, which lets read_dav_multistatus pass on
// missing children untested.
bool isDav(const xmlNode* node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
         xmlStrEqual(node->ns->href, BAD_CAST "DAV:") && xmlStrEqual(node->name, BAD_CAST name);
}

std::int64_t parseContentLength(const std::string& text) {
  // Surrounding whitespace is trimmed, and text of whitespace alone becomes empty and fails below.
  std::size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
  std::string t = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  std::string_view digits = t;
  // std::from_chars does not accept a leading "+", so it is removed here: " +12 " gives 12.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  // The pointer check makes trailing characters an error, so "12x" fails instead of giving 12. A
  // number too large for 64 bits fails through `ec`.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
    throw ValueError(fmt::format("invalid literal for int() with base 10: {}", quoteText(text)));
  return value;
}

// Deleter for the unique_ptr that owns the parsed tree, so the tree is also freed when reading it
// throws.
struct XmlDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

}  // namespace

std::string DAVFileInfo::name() const {
  // Trailing slashes go first, so "/a/b/" gives "b". The root "/" gives an empty name, which
  // checkedLocalName refuses.
  std::string p = stripChar(path, '/', false, true);
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string DAVFileInfo::relative_path(std::string_view start) const {
  auto p = components(path), s = components(start);
  std::size_t common = 0;
  while (common < p.size() && common < s.size() && p[common] == s[common]) ++common;
  std::string out;
  // One ".." for each component of `start` past the shared beginning, then the rest of the path:
  // "/a/b/c" seen from "/a/d" gives "../b/c". Equal paths leave `out` empty, which is returned as
  // ".".
  for (std::size_t i = common; i < s.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = common; i < p.size(); ++i) out += (out.empty() ? "" : "/") + p[i];
  return out.empty() ? "." : out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands, so "%41%zz" gives "A%zz".
    // Decoded bytes are not scanned again: "%2541" gives "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<DAVResponse> read_dav_multistatus(std::string_view document) {
  static std::once_flag init;
  // call_once keeps threads that read their first document at the same time from initialising
  // libxml2 twice.
  std::call_once(init, [] { xmlInitParser(); });
  // No network, no DTD loading, no entity substitution.
  std::unique_ptr<xmlDoc, XmlDocFree> doc(xmlReadMemory(document.data(), static_cast<int>(document.size()), nullptr,
                                                        nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                     XML_PARSE_NOWARNING));
  if (!doc) {
    const xmlError* err = xmlGetLastError();
    // libxml2 ends its messages with a newline, which is stripped so that the exception text stays
    // on one line.
    std::string reason = err && err->message ? stripChar(err->message, '\n', false, true) : "not XML";
    throw ValueError(fmt::format("Invalid XML: {}", reason));
  }
  std::vector<DAVResponse> out;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  for (xmlNode* response = root ? xmlFirstElementChild(root) : nullptr; response;
       response = xmlNextElementSibling(response)) {
    // A foreign child of the root fails the whole document, whereas a response with an unexpected
    // layout is merely skipped below. A root without child elements gives an empty list.
    if (!isDav(response, "response")) throw ValueError("No valid davxml given");
    xmlNode* href = xmlFirstElementChild(response);
    xmlNode* propstat = href ? xmlNextElementSibling(href) : nullptr;
    if (!isDav(href, "href") || !isDav(propstat, "propstat")) continue;
    DAVResponse entry;
    // Decoding happens here, before names and paths are checked, so an encoded "%2e%2e" reaches
    // those checks as "..".
    entry.href = percent_decode(nodeText(href));
    for (xmlNode* prop = xmlFirstElementChild(propstat); prop; prop = xmlNextElementSibling(prop)) {
      if (!isDav(prop, "prop")) continue;
      for (xmlNode* p = xmlFirstElementChild(prop); p; p = xmlNextElementSibling(p)) {
        if (isDav(p, "getcontenttype")) {
          // A second way to recognise directories, for content types such as
          // "httpd/unix-directory". Either sign is enough, and neither resets the flag.
          if (nodeText(p).find("directory") != std::string::npos) entry.collection = true;
        } else if (isDav(p, "resourcetype")) {
          for (xmlNode* c = xmlFirstElementChild(p); c; c = xmlNextElementSibling(c))
            if (isDav(c, "collection")) entry.collection = true;
        } else if (isDav(p, "getcontentlength")) {
          entry.content_length = nodeText(p);
        }
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<DAVFileInfo> get_file_infos_from_dav_xml(std::string_view document) {
  std::vector<DAVFileInfo> out;
  for (const DAVResponse& response : read_dav_multistatus(document)) {
    if (response.href.empty()) continue;
    DAVFileInfo info;
    // Dropping the trailing "/" gives files and directories the same path form, which the
    // comparison in webdav_content relies on.
    info.path = stripChar(response.href, '/', false, true);
    std::string name = info.name();
    if (name == "." || name == "..") continue;
    if (response.collection) info.type = "dir";
    // An absent or empty length leaves the size at 0, while other text that is no integer throws
    // and discards the whole listing.
    if (response.content_length && !response.content_length->empty())
      info.size = parseContentLength(*response.content_length);
    out.push_back(std::move(info));
  }
  return out;
}

// ---------------------------------------------------------------- UploadFile

UploadFile::UploadFile(std::string path, ProgressCallback progress)
    : path_(std::move(path)), progress_(std::move(progress)) {
  // The size is taken once, here. It is the total given to the progress callback and the
  // Content-Length that upload() announces, and it does not follow later changes to the file.
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) OSError::raiseFromErrno(errno, path_);
  size_ = st.st_size;
}

UploadFile::~UploadFile() { close(); }

void UploadFile::open() {
  // Closing first makes a repeated open() start again at the beginning without leaking the earlier
  // handle.
  close();
  file_ = std::fopen(path_.c_str(), "rb");
  if (!file_) OSError::raiseFromErrno(errno, path_);
  position_ = 0;
  if (progress_) progress_(position_, size_);
}

std::size_t UploadFile::read(char* buffer, std::size_t size) {
  // A file that is not open reads like one at its end.
  if (!file_) return 0;
  std::size_t n = std::fread(buffer, 1, size, file_);
  // fread returns 0 both at the end and on failure, and ferror tells them apart. Bytes read before
  // an error are still delivered, so the error surfaces on a read that yields none.
  if (n == 0 && std::ferror(file_)) OSError::raiseFromErrno(EIO, path_);
  position_ += static_cast<std::int64_t>(n);
  if (progress_) progress_(position_, size_);
  return n;
}

void UploadFile::close() {
  if (file_) std::fclose(file_);
  // Resetting the handle makes close() repeatable, as the destructor calls it again after an
  // explicit close.
  file_ = nullptr;
}

// ---------------------------------------------------------------- operations

std::vector<DAVFileInfo> ServiceClient::webdav_content(std::string_view path, bool include_base_path) {
  // Brings the path to one leading and no trailing slash: "data/sub/" becomes "/data/sub". The
  // request then adds the trailing "/", and the filter below compares with the form that entry
  // paths have.
  const std::string dir = "/" + stripChar(path, '/', true, true);
  RequestOptions opts;
  // Depth 1 asks for the resource itself and its direct members. Deeper levels come from
  // download() calling itself for each entry.
  opts.headers.set("depth", "1");
  opts.allow_status_codes = std::vector<int>{207};
  ServiceResponse response = request("PROPFIND", logging::percent_encode(dir + "/"), std::move(opts));
  if (logger().isEnabledFor(logging::TRACE)) logger().trace(response.content);
  std::vector<DAVFileInfo> entries = get_file_infos_from_dav_xml(response.content);
  if (!include_base_path) std::erase_if(entries, [&](const DAVFileInfo& e) { return e.path == dir; });
  return entries;
}

void ServiceClient::upload(const std::string& source, const std::string& path, ProgressCallback progress_callback) {
  struct stat st {};
  // A failing stat is not reported here. The UploadFile constructor repeats the call and raises
  // the error.
  if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw NotImplementedError("Directory upload not supported");
  UploadFile file(source, std::move(progress_callback));
  file.open();
  logger().info(fmt::format("Uploading {} to {} (size: {})", quoteText(source), quoteText(path), file.size()));
  RequestOptions opts;
  opts.headers.set("Content-Type", "binary/octet-stream");
  opts.headers.set("Content-Length", std::to_string(file.size()));
  // The reader refers to `file` in this frame, so `file` has to stay alive until request()
  // returns.
  opts.data_reader = [&file](char* buffer, std::size_t size) { return file.read(buffer, size); };
  opts.data_size = file.size();
  opts.write_timeout = 86400;
  opts.allow_status_codes = std::vector<int>{200, 201};
  request("PUT", logging::percent_encode(path), std::move(opts));
}

void ServiceClient::download(const std::string& source, const std::string& destination, bool preserve_source_dir,
                             ProgressCallback progress_callback) {
  // The base entry is kept because the first entry is taken as the source itself: its type chooses
  // between the tree and the single file branch.
  std::vector<DAVFileInfo> entries = webdav_content(source, true);
  if (entries.empty()) throw FileNotFoundError("File/Directory not found: " + source);
  const DAVFileInfo& self = entries.front();

  if (self.type == "dir") {
    std::string target =
        preserve_source_dir ? joinPath(destination, checkedLocalName(self.name(), self.path)) : destination;
    // Every entry is checked before anything is written.
    std::vector<std::string> names;
    for (std::size_t i = 1; i < entries.size(); ++i) {
      const DAVFileInfo& entry = entries[i];
      // Being strictly below also rejects a repeated entry for the directory itself, which would
      // make the recursion fetch the same directory over and over.
      if (!isBelow(entry.path, self.path))
        throw ValueError(
            fmt::format("Refusing WebDAV entry {} outside of {}", quoteText(entry.path), quoteText(self.path)));
      names.push_back(quoteText(checkedLocalName(entry.name(), entry.path)));
    }
    logger().info(fmt::format("Creating directory {}", quoteText(target)));
    // The directory has to exist before the recursion, as each child is created directly inside
    // it.
    makeDirectory(target);
    logger().debug(fmt::format("Recursing to subpaths [{}] of {}", fmt::join(names, ", "), quoteText(source)));
    // Children always keep their own name: with `target` "/tmp/run", the entry "/data/run/a" ends
    // up at "/tmp/run/a". Each call lists its entry anew, and the byte counts given to the
    // callback start from zero for each file.
    for (std::size_t i = 1; i < entries.size(); ++i) download(entries[i].path, target, true, progress_callback);
    return;
  }

  // For a single file `destination` is the directory to put it in, and `preserve_source_dir` plays
  // no part.
  const std::string target = joinPath(destination, checkedLocalName(self.name(), self.path));
  logger().info(fmt::format("Downloading {} to {} (size: {})", quoteText(self.path), quoteText(target), self.size));
  RequestOptions opts;
  opts.read_timeout = 86400;
  http::Response response = request_raw("GET", logging::percent_encode(self.path), std::move(opts));
  // A new file moved over the name once whole: what another account put
  // there is replaced, never written through, and a partly written file
  // never passes for the download (what stood there stays).
  ReplacingFile out(target);
  char buffer[8192];
  std::int64_t written = 0;
  for (;;) {
    std::size_t n = response.read(buffer, sizeof buffer);
    if (n == 0) break;
    out.write(std::string_view(buffer, n));
    written += static_cast<std::int64_t>(n);
    // The total comes from the listing, so it is 0 when the service gave no length.
    if (progress_callback) progress_callback(written, self.size);
  }
  out.commit(ReplacingFile::Sync::no);
}

void ServiceClient::delete_path(const std::string& path) {
  logger().info(fmt::format("Deleting {}", quoteText(path)));
  RequestOptions opts;
  // Only status 204 is listed as acceptable for a deletion.
  opts.allow_status_codes = std::vector<int>{204};
  request("DELETE", logging::percent_encode(path), std::move(opts));
}

}  // namespace zuvo::common::client
