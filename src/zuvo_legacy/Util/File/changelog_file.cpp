/*
 * Converts between Debian-style changelog text and a list of entry maps. Parsing walks the lines
 * with one open entry: a release header opens it, a trailer adds maintainer and date, and the next
 * header or the end of the input hands it to addEntry, which checks and coerces it. Generating
 * goes the other way and rewrites the file from the same list. The date helpers use a fixed "C"
 * locale in both directions.
 */
#include "zuvo_legacy/Util/File/changelog_file.hpp"

#include <locale.h>
#include <time.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/helpers.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {

namespace {

// Holds no zone offset, because parse cuts that off before the date gets here.
constexpr const char* kDateFormat = "%a, %d %b %Y %H:%M:%S";

// The groups are package, version, release and urgency: "tool (1.2-3) stable; urgency=low" gives
// "tool", "1.2-3", "stable" and "low". The parse loop relies on this order.
const common::Regex& releaseHeader() {
  static const common::Regex re(R"(^\s*([^\s]+)\s+\(([^\)]+)\)\s+([^;]+);\s+urgency=(\S+)\s*$)");
  return re;
}

// The "C" locale, so that day and month names are English whatever the
// process's locale is; the process locale itself is never changed.
locale_t cLocale() {
  // Created on first use and kept for the life of the process, so it is never freed.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

DateTime parseDate(const std::string& text) {
  struct tm tm {};
  const char* end = strptime_l(text.c_str(), kDateFormat, &tm, cLocale());
  // strptime_l returns null on a mismatch and otherwise the first unread character, so text left
  // over after the seconds is refused too.
  if (!end || *end != '\0')
    throw ValueError(fmt::format("time data '{}' does not match format '{}'", text, kDateFormat));
  // struct tm counts years from 1900 and months from 0, so 109 and 0 become 2009 and 1.
  return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}

std::string formatDate(const DateTime& d) {
  struct tm tm = common::toStructTm(d);
  // timegm reads the fields as UTC, so the clock time stays as given; mktime would apply the local
  // zone and could shift it.
  timegm(&tm);  // fills in the day of the week
  std::array<char, 64> buf{};
  strftime_l(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S +0000", &tm, cLocale());
  return buf.data();
}

bool blank(std::string_view line) { return text::strip(line).empty(); }

// Drops blank lines at both ends and keeps those between changes. parse collects the separators
// after the header and before the trailer as change lines, and this removes them.
void trimBlankLines(List& lines) {
  while (!lines.empty() && blank(lines.back().asText())) lines.pop_back();
  std::size_t first = 0;
  while (first < lines.size() && blank(lines[first].asText())) ++first;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
}

}  // namespace

ChangelogFile::ChangelogFile(std::string filename, int lockFailTimeout)
    : TextFile(std::move(filename), lockFailTimeout) {}

const List& ChangelogFile::parse(const Lines& lines) {
  // Stays false until the whole input is read, so after a failed parse getEntries tries again
  // instead of returning a partial list.
  _parsed = false;
  _entries.clear();
  if (!lines.empty()) _lines = lines;
  else readlines();

  std::optional<Value> current;
  for (std::size_t n = 0; n < _lines.size(); ++n) {
    const std::string& line = _lines[n];
    try {
      if (auto m = releaseHeader().match(line)) {
        // A header closes the entry before it. If that one had no trailer, addEntry fails on the
        // missing "date".
        if (current) addEntry(*current);
        // "date" is left out on purpose: its absence marks an entry whose trailer has not been
        // seen yet.
        current = Value::map({{"package", (*m)[1]},
                              {"version", (*m)[2]},
                              {"release", (*m)[3]},
                              {"urgency", (*m)[4]},
                              {"changelog", List{}},
                              {"maintainerName", ""},
                              {"maintainerEmail", ""}});
      } else if (line.starts_with(" --")) {
        if (line.find("  ") == std::string::npos)
          throw ValueError("maintainer must be separated from date using two spaces");
        if (!current || current->contains("date")) throw ValueError("found trailer out of release");
        const std::string trailer = text::strip(std::string_view(line).substr(3));
        // The first double space after the dashes splits maintainer from date: "Build Team <mail>
        // Mon, 05 Jan 2009 10:00:00 +0000". When the only double space follows the dashes, the
        // date stays empty and parseDate refuses it.
        const std::size_t gap = trailer.find("  ");
        const std::string maintainer = trailer.substr(0, gap);
        std::string date = gap == std::string::npos ? "" : trailer.substr(gap + 2);
        if (std::size_t lt = maintainer.find('<'); lt != std::string::npos) {
          (*current)["maintainerName"] = text::strip(maintainer.substr(0, lt));
          std::string email;
          for (char c : text::strip(maintainer.substr(lt + 1)))
            if (c != '<' && c != '>') email.push_back(c);
          (*current)["maintainerEmail"] = email;
        } else {
          (*current)["maintainerName"] = maintainer;
        }
        // The offset is dropped without converting the time: "10:00:00 +0100" is kept as 10:00:00.
        if (std::size_t plus = date.find('+'); plus != std::string::npos) date.resize(plus);
        (*current)["date"] = parseDate(text::strip(date));
        trimBlankLines((*current)["changelog"].asList());
      } else if (!current) {
        if (!blank(line)) throw ValueError("text not in release");
      } else {
        (*current)["changelog"].asList().push_back(text::rstrip(line));
      }
    } catch (const Exception& e) {
      // Wraps errors from the helpers and addEntry alike, so each gets the index of the line being
      // read.
      throw ValueError(fmt::format("Parse error in line {}: {}", n, e.message()));
    }
  }
  // No header follows the last entry, so it is added here, outside the try block; an error from it
  // carries no line number.
  if (current) addEntry(*current);
  _parsed = true;
  return _entries;
}

void ChangelogFile::generate() {
  if (_entries.empty()) throw ValueError("No entries to write");
  Lines lines;
  for (const Value& entry : _entries) {
    lines.push_back(fmt::format("{} ({}) {}; urgency={}", entry["package"].asText(), entry["version"].asText(),
                                entry["release"].asText(), entry["urgency"].asText()));
    lines.emplace_back();
    for (const Value& change : entry["changelog"].asList()) lines.push_back(change.asText());
    // Skipped when the last line is already blank, as it is for an entry without changes, where
    // the separator after the header serves.
    if (!blank(lines.back())) lines.emplace_back();
    // The two spaces before the date are what parse splits on.
    lines.push_back(fmt::format(" -- {} <{}>  {}", entry["maintainerName"].asText(),
                                entry["maintainerEmail"].asText(), formatDate(entry["date"].asDateTime())));
    lines.emplace_back();
  }
  // The file is touched only after all entries are formatted, so an entry that fails above leaves
  // it unchanged.
  rewrite(std::move(lines));
}

const List& ChangelogFile::getEntries() {
  if (!_parsed) parse();
  return _entries;
}

void ChangelogFile::setEntries(const Value& entries) {
  _entries.clear();
  for (const Value& entry : common::forceList(entries)) addEntry(entry);
}

void ChangelogFile::addEntry(const Value& given) {
  // None becomes an empty map and so fails on the missing key "package" rather than as "Not a
  // dict".
  Value entry = given.isNone() ? Value(Map{}) : given;
  if (!entry.isMap()) throw ValueError(fmt::format("Not a dict '{}'", entry.str()));
  for (const char* key :
       {"package", "version", "release", "urgency", "changelog", "maintainerName", "maintainerEmail", "date"}) {
    if (!entry.contains(key)) throw KeyError(fmt::format("Missing key '{}' in entry {}", key, entry.str()));
  }
  entry["package"] = common::forceProductId(entry["package"]);
  for (const char* key : {"version", "release", "urgency", "maintainerName"})
    entry[key] = common::forceString(entry[key]);
  List changes;
  for (const Value& change : common::forceList(entry["changelog"])) changes.push_back(common::forceString(change));
  entry["changelog"] = std::move(changes);
  entry["maintainerEmail"] = common::forceEmailAddress(entry["maintainerEmail"]);
  entry["date"] = common::forceTime(entry["date"]);
  // Appended last, so an entry that fails a check or coercion never reaches the list.
  _entries.push_back(std::move(entry));
}

}  // namespace zuvo::legacy
