/*
 * Reads INI text into a document and writes a document back as text. Both parse methods share
 * parseLines(), which separates comments and settles letter case line by line, passes the
 * remaining lines to IniDocument::read and keeps the result in _configParser. generate() goes the
 * other way: it fixes the order of sections and options, puts comments back above the names they
 * were stored under and rewrites the file. Comments travel beside the document, keyed by section
 * and lower-cased option name.
 */
#include "zuvo_legacy/Util/File/ini_file.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

// Takes the text from the first "[" to the next "]", or to the end of the line when there is none.
std::string headerName(std::string_view line) {
  std::string_view inner = line.substr(line.find('[') + 1);
  return text::strip(inner.substr(0, inner.find(']')));
}

// `names` in sorted order, with those of `order` that are present moved to
// the front in the order of their first appearance there.
std::vector<std::string> ordered(std::vector<std::string> names, const std::vector<std::string>& order,
                                 const char* what) {
  // With names c, a, b and order b, x the result is b, a, c: x is not present and is passed over,
  // the rest stays sorted.
  std::sort(names.begin(), names.end());
  std::vector<std::string> front;
  for (const auto& name : order) {
    if (std::find(front.begin(), front.end(), name) != front.end()) continue;
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) continue;
    logger().trace(fmt::format("Moving {} {} to top", what, name));
    front.push_back(name);
    names.erase(it);
  }
  front.insert(front.end(), names.begin(), names.end());
  return front;
}

}  // namespace

IniFile::IniFile(std::string filename, int lockFailTimeout, bool ignoreCase, bool raw)
    : ConfigFile(std::move(filename), lockFailTimeout, {";", "#"}, true), _ignoreCase(ignoreCase), _raw(raw) {}

IniDocument IniFile::parse(const Lines& lines) {
  parseLines(lines, false);
  // parseLines() throws when it fails, so the document exists here. The caller gets a copy and may
  // edit it without changing _configParser.
  return *_configParser;
}

std::pair<IniDocument, IniComments> IniFile::parseWithComments(const Lines& lines) {
  IniComments comments = parseLines(lines, true);
  return {*_configParser, std::move(comments)};
}

IniComments IniFile::parseLines(const Lines& given, bool returnComments) {
  logger().debug(fmt::format("Parsing ini file '{}'", _filename));
  const auto start = std::chrono::steady_clock::now();
  // Dropped before reading, so a parse that fails does not leave an earlier document behind.
  _parsed = false;
  _configParser.reset();
  if (!given.empty()) _lines = given;
  else readlines();

  IniComments comments;
  Lines pending;
  std::optional<std::string> section;
  Lines readerLines;
  for (const auto& raw : _lines) {
    std::string line = text::strip(raw);
    if (line.empty()) {
      // Blank lines are kept like comment lines, which lets generate() restore the spacing.
      if (returnComments) pending.emplace_back();
      continue;
    }
    const bool header = line.front() == '[';
    if (header) {
      if (_ignoreCase) line = text::lower(line);
      section = headerName(line);
      // `pending` is filled only when comments were asked for, so without them nothing is stored
      // here. The exchange leaves it empty for the next lines.
      if (!pending.empty()) comments[*section]["[]"] = std::exchange(pending, {});
    } else if (std::any_of(_commentChars.begin(), _commentChars.end(),
                           [&](const std::string& cc) { return line.starts_with(cc); })) {
      if (returnComments) pending.push_back(line);
      continue;
    }

    std::optional<std::string> comment;
    for (const auto& cc : _commentChars) {
      std::size_t cut = commentCut(line, cc);
      if (cut == std::string::npos) continue;
      comment = line.substr(cut);
      line.resize(cut);
    }

    if (!header && (_ignoreCase || comment)) {
      std::size_t delimiter = line.find_first_of("=:");
      if (delimiter != std::string::npos && delimiter > 0) {
        // Only the name is lower-cased: "Path = C:\X" becomes "path = C:\X".
        if (_ignoreCase) line = text::lower(line.substr(0, delimiter)) + line.substr(delimiter);
        // Lower-cased whatever _ignoreCase says, because IniDocument stores option names that way
        // and generate() looks the comments up by them.
        if (!pending.empty() && section)
          comments[*section][text::lower(text::strip(line.substr(0, delimiter)))] = std::exchange(pending, {});
      }
    }
    // Queued after this line has taken the lines above it, so a trailing comment is collected by a
    // later option or header.
    if (comment && returnComments) pending.push_back(*comment);
    if (!text::strip(line).empty()) readerLines.push_back(std::move(line));
  }

  try {
    // A raw file gets a document without interpolation, in which "%(name)s" stays plain text.
    _configParser = IniDocument::read(readerLines, !_raw);
  } catch (const RuntimeError& e) {
    throw RuntimeError(fmt::format("Failed to parse ini file '{}': {}", _filename, e.message()));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  logger().debug(fmt::format("Finished reading file after {:.3f} seconds", took.count()));
  _parsed = true;
  return comments;
}

void IniFile::generate(const std::optional<IniDocument>& configParser, const IniComments& comments) {
  if (!configParser) throw ValueError("Got no data to write");
  _configParser = configParser;
  const IniDocument& doc = *_configParser;

  std::vector<std::string> sectionOrder = _sectionSequence;
  std::map<std::string, std::vector<std::string>> optionOrder;
  // The order found in an existing file replaces _sectionSequence altogether; without a file the
  // sequence still counts. The old content has to be read here, before rewrite() replaces it.
  if (_keepOrdering && exists()) {
    sectionOrder.clear();
    std::string current;
    bool inSection = false;
    for (const auto& raw : readlines()) {
      const std::string line = text::strip(raw);
      if (line.empty() || std::string_view(";#").find(line.front()) != std::string_view::npos) continue;
      if (line.front() == '[') {
        current = headerName(line);
        inSection = true;
        sectionOrder.push_back(current);
      } else if (std::size_t eq = line.find('='); eq != std::string::npos && inSection) {
        optionOrder[current].push_back(text::strip(line.substr(0, eq)));
      }
    }
  }

  Lines lines;
  for (const auto& name : ordered(doc.sections(), sectionOrder, "section")) {
    const auto sectionComments = comments.find(name);
    auto commentLines = [&](const std::string& key) {
      if (sectionComments == comments.end()) return;
      if (auto it = sectionComments->second.find(key); it != sectionComments->second.end())
        lines.insert(lines.end(), it->second.begin(), it->second.end());
    };
    commentLines("[]");
    lines.push_back("[" + name + "]");
    // options() includes those of the default section, so they are written out under each listed
    // section; the default section gets no header of its own.
    for (const auto& option : ordered(doc.options(name), optionOrder[name], "option")) {
      commentLines(option);
      lines.push_back(option + " = " + doc.get(name, option));
    }
    // Without comments an empty line parts the sections; otherwise the stored "" entries provide
    // the spacing.
    if (comments.empty()) lines.emplace_back();
  }

  rewrite(std::move(lines));  // also when empty: an empty document writes an empty file
}

}  // namespace zuvo::legacy
