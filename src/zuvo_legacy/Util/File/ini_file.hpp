// INI files: read into an IniDocument (with the comments, when asked) and
// written back in a fixed order: sections sorted by name with the section
// sequence (or, when keeping the ordering, the existing file's order) first;
// options sorted by name with the existing file's option order first.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zuvo_legacy/Util/File/file.hpp"
#include "zuvo_legacy/Util/File/ini_document.hpp"

namespace zuvo::legacy {

/// Comment lines by section, then by option name; the key "[]" holds the
/// lines that stood before the section's header. Blank lines are "".
using IniComments = std::map<std::string, std::map<std::string, Lines>>;

class IniFile : public ConfigFile {
 public:
  explicit IniFile(std::string filename, int lockFailTimeout = 2000, bool ignoreCase = true, bool raw = true);

  void setSectionSequence(std::vector<std::string> sectionSequence) { _sectionSequence = std::move(sectionSequence); }
  void setKeepOrdering(bool keepOrdering) { _keepOrdering = keepOrdering; }

  /// Reads `lines` (when not empty) or the file. Throws RuntimeError
  /// "Failed to parse ini file '<name>': <reason>" when the text is no INI.
  IniDocument parse(const Lines& lines = {});
  /// parse with returnComments: the document and its comments.
  std::pair<IniDocument, IniComments> parseWithComments(const Lines& lines = {});
  /// Writes the document (and its comments) to the file, replacing its
  /// content under the exclusive lock. ValueError "Got no data to write"
  /// without a document.
  void generate(const std::optional<IniDocument>& configParser, const IniComments& comments = {});

  const std::optional<IniDocument>& configParser() const { return _configParser; }

 protected:
  void parseOnDemand() override { parse(); }

  bool _ignoreCase;
  bool _raw;
  std::optional<IniDocument> _configParser;
  std::vector<std::string> _sectionSequence;
  bool _keepOrdering = false;

 private:
  IniComments parseLines(const Lines& lines, bool returnComments);
};

}  // namespace zuvo::legacy
