// The content listing "<productId>.files" of a product's client-data
// directory on a depot, and the names of package files.
//
// Listing format: UTF-8 text, one entry a line, each ended by a line feed:
//
//   <type> '<path>' <size> <additional>
//
//   type        "d" directory, "f" file, "l" link (read, never written)
//   path        relative to the client-data directory, "/"-separated; every
//               "'" inside is written as "\'"
//   size        decimal bytes; 0 for directories and links
//   additional  "f": the MD5 digest (32 lower-case hex digits); "d": empty
//               (the line ends in the blank); "l": the target in single
//               quotes, escaped like the path
//
// The reader is deliberately lenient (it reads what older writers wrote);
// the writer leaves out, with an error in the log, every entry it cannot
// describe: a dangling link, a link to something that is neither a file nor
// a directory (a device, a FIFO: reading it would never end), a path holding
// a line feed (it would break the listing), an unreadable file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zuvo_legacy/Util/File/file.hpp"

namespace zuvo::legacy {

/// One parsed listing entry.
struct PackageContentEntry {
  std::string type;  // "d", "f" or "l"
  std::int64_t size = 0;
  std::string md5sum;  // "f" only
  std::string target;  // "l" only
  bool operator==(const PackageContentEntry&) const = default;
};

/// Path -> entry; a path listed twice keeps its last line.
using PackageContent = std::map<std::string, PackageContentEntry>;

class PackageContentFile : public TextFile {
 public:
  explicit PackageContentFile(std::string filename, int lockFailTimeout = 2000);

  /// The directory the listed relative paths refer to (default "/").
  void setProductClientDataDir(std::string productClientDataDir);
  void setClientDataFiles(std::vector<std::string> clientDataFiles);
  const std::vector<std::string>& getClientDataFiles() const { return _clientDataFiles; }
  /// Kept for callers; never written.
  void setServerDataFiles(std::vector<std::string> serverDataFiles);
  const std::vector<std::string>& getServerDataFiles() const { return _serverDataFiles; }

  /// Writes the listing of the client-data files, links followed. Never
  /// fails on one entry; failing to open or lock the file propagates.
  void generate();

  /// Reads `lines` (when not empty) or the file. Throws ValueError for a
  /// line without a separating blank or with a size that is no integer.
  /// The file's paths are taken as its bytes (a name that is not UTF-8
  /// stays the local file system's name); only a listing with a UTF-16
  /// byte-order mark is decoded.
  PackageContent parse(const Lines& lines = {});

 private:
  /// The file's lines, split at line feeds, each keeping its "\n".
  Lines readListingLines();

  bool _parsed = false;
  std::string _productClientDataDir = "/";
  std::vector<std::string> _clientDataFiles;
  std::vector<std::string> _serverDataFiles;
  PackageContent _content;
};

// The package-file name helpers. A nested namespace, because the
// repositories' listing entry is also called FileInfo.
namespace zuvo_file {

/// The parts of "<productId>_<productVersion>-<packageVersion>[~custom].zuvo".
struct FileInfo {
  std::string productId;
  std::string version;
  bool operator==(const FileInfo&) const = default;
};

/// The base name cut before its last ".zuvo" (the whole name without one)
/// and split at "_": the product id is every part but the last, the
/// version the last. Absent when either is empty. So the ".md5" and
/// ".zsync" side files give their package's parts.
std::optional<FileInfo> parseFilename(const std::string& filename);

}  // namespace zuvo_file

}  // namespace zuvo::legacy
