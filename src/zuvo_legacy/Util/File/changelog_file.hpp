// Product changelogs in the layout of Debian package changelogs:
//
//   <package> (<version>) <release>; urgency=<urgency>
//   <blank line>
//   <change lines>
//   <blank line>
//    -- <maintainer name> <<e-mail>>  <Day, DD Mon YYYY HH:MM:SS +0000>
//   <blank line>
//
// An entry is a map with the keys package, version, release, urgency,
// changelog (list of texts), maintainerName, maintainerEmail and date (a
// date-time, local time).
#pragma once

#include <string>

#include "zuvo_legacy/Util/File/file.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy {

class ChangelogFile : public TextFile {
 public:
  explicit ChangelogFile(std::string filename, int lockFailTimeout = 2000);

  /// Reads `lines` (when not empty) or the file and replaces the entries.
  /// Throws ValueError "Parse error in line <n>: <error>" (n from 0).
  const List& parse(const Lines& lines = {});
  /// Writes the entries, replacing the file's content. ValueError "No
  /// entries to write" without entries.
  void generate();
  /// The entries, reading the file first when nothing was parsed yet.
  const List& getEntries();
  /// Replaces the entries, each validated by addEntry.
  void setEntries(const Value& entries);
  /// Validates and coerces the entry and appends it. KeyError "Missing key
  /// '<key>' in entry <entry>", or the coercion's ValueError.
  void addEntry(const Value& entry);

 private:
  bool _parsed = false;
  List _entries;
};

}  // namespace zuvo::legacy
