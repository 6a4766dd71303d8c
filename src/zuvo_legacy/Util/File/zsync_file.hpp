// The ".zsync" side file of a package file: a zsync control file written
// by the zsync core and rewritten without its modification-time header, so
// that the same package always gives the same side file.
//
// Layout: header lines "key: value", an empty line, then the block data
// (bytes) to the end of the file.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zuvo_legacy/Util/File/file.hpp"

namespace blockmend {
struct ZsyncFileInfo;
}

namespace zuvo::legacy {

class ZsyncFile : public LockableFile {
 public:
  explicit ZsyncFile(std::string filename, int lockFailTimeout = 2000);

  /// Reads the file: header lines (trimmed) up to the first empty one, each
  /// split at its first ":" (key and value trimmed; a repeated key keeps its
  /// first place and takes the later value), the rest as data. Throws
  /// ValueError for a header line without ":" or one that is no UTF-8.
  void parse();
  /// With a data file, first writes its complete control file here and
  /// reads it; then rewrites the file from the header, without any key
  /// "mtime" (in any case), and the data.
  void generate(const std::optional<std::string>& dataFile = std::nullopt);
  /// As generate with a data file, from control information already
  /// computed while the data file was written.
  void generate(const blockmend::ZsyncFileInfo& info);

  const std::vector<std::pair<std::string, std::string>>& header() const { return _header; }
  const std::string& data() const { return _data; }
  bool parsed() const { return _parsed; }

 private:
  std::vector<std::pair<std::string, std::string>> _header;
  std::string _data;
  bool _parsed = false;
};

}  // namespace zuvo::legacy
