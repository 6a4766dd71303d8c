/*
 * Turns INI lines into an ordered document and answers reads and edits on it. read() fills the
 * default options and the list of sections; later accesses find the section by a linear scan and
 * the option by its lower-cased name, first in the section, then among the defaults. Values are
 * kept raw, so substitution runs afresh on each get() or items() and sees edits made since. Edits
 * to options go through writable(), which takes the default section's name too, while get() and
 * items() want a listed section.
 */
#include "zuvo_legacy/Util/File/ini_document.hpp"

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy {

namespace {

// Compared exactly, case included: "[Default]" opens an ordinary section.
constexpr std::string_view kDefault = "DEFAULT";

// The pointer leads into the vector, so it holds only until options are added or removed. Stored
// names are lower-cased and the comparison is exact, so `name` must come lower-cased.
std::string* findOption(IniDocument::Options& options, std::string_view name) {
  for (auto& [key, value] : options)
    if (key == name) return &value;
  return nullptr;
}
const std::string* findOption(const IniDocument::Options& options, std::string_view name) {
  for (const auto& [key, value] : options)
    if (key == name) return &value;
  return nullptr;
}

}  // namespace

IniDocument IniDocument::read(const std::vector<std::string>& lines, bool interpolate) {
  IniDocument doc(interpolate);
  // Points at the options being filled. Adding a section may move the vector's elements, so the
  // pointer is set again right after each push_back.
  Options* current = nullptr;
  std::string currentName;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = text::strip(lines[i]);
    // Counts the lines given, from 1. A caller that drops lines beforehand gets numbers of its
    // reduced list.
    const std::size_t number = i + 1;
    if (line.empty()) continue;
    if (line.front() == '[') {
      std::size_t close = line.rfind(']');
      // "[]" (close is 1) and a "[" without "]" are no headers and go on as option lines: under an
      // open section "[a = 1" gives the option "[a".
      if (close != std::string::npos && close > 1) {
        currentName = text::strip(std::string_view(line).substr(1, close - 1));
        // The default section may come more than once, its options gather in one place; other
        // section names must not repeat.
        if (currentName == kDefault) {
          current = &doc._defaults;
        } else {
          if (doc.find(currentName))
            throw RuntimeError(fmt::format("[line {:2}]: section '{}' already exists", number, currentName));
          doc._sections.push_back(Section{currentName, {}});
          current = &doc._sections.back().options;
        }
        continue;
      }
    }
    if (!current)
      throw RuntimeError(fmt::format("File contains no section headers. [line {:2}]: '{}'", number, line));
    std::size_t delimiter = line.find_first_of("=:");
    std::string name = delimiter == std::string::npos ? "" : text::lower(text::strip(line.substr(0, delimiter)));
    if (name.empty()) throw RuntimeError(fmt::format("Source contains parsing errors: [line {:2}]: '{}'", number, line));
    if (findOption(*current, name))
      throw RuntimeError(fmt::format("[line {:2}]: option '{}' in section '{}' already exists", number, name,
                                     currentName));
    current->emplace_back(std::move(name), text::strip(line.substr(delimiter + 1)));
  }
  return doc;
}

const IniDocument::Section* IniDocument::find(std::string_view section) const {
  for (const auto& s : _sections)
    if (s.name == section) return &s;
  return nullptr;
}

IniDocument::Section* IniDocument::find(std::string_view section) {
  for (auto& s : _sections)
    if (s.name == section) return &s;
  return nullptr;
}

const IniDocument::Section& IniDocument::require(std::string_view section) const {
  const Section* s = find(section);
  if (!s) throw KeyError(fmt::format("No section: '{}'", section));
  return *s;
}

std::vector<std::string> IniDocument::sections() const {
  std::vector<std::string> names;
  for (const auto& s : _sections) names.push_back(s.name);
  return names;
}

// Built on items(), so it also throws what that throws, such as a ValueError for an unresolvable
// reference, though only names are returned.
std::vector<std::string> IniDocument::options(std::string_view section) const {
  std::vector<std::string> names;
  for (const auto& [key, value] : items(section)) names.push_back(key);
  return names;
}

IniDocument::Options IniDocument::items(std::string_view section) const {
  const Section& s = require(section);
  Options merged = s.options;
  // The section's own value wins: a default is added only under a name the section lacks, and
  // after the section's options.
  for (const auto& [key, value] : _defaults)
    if (!findOption(merged, key)) merged.emplace_back(key, value);
  // References are looked up in the stored raw options, not in `merged`, so the order of these
  // replacements does not matter.
  for (auto& [key, value] : merged) value = interpolate(s, key, value, 1);
  return merged;
}

// Returns the raw value. The option must come lower-cased.
std::optional<std::string> IniDocument::lookup(const Section& section, const std::string& option) const {
  if (const std::string* v = findOption(section.options, option)) return *v;
  if (const std::string* v = findOption(_defaults, option)) return *v;
  return std::nullopt;
}

std::string IniDocument::interpolate(const Section& section, const std::string& option, const std::string& value,
                                     int depth) const {
  if (!_interpolate || value.find('%') == std::string::npos) return value;
  // Callers start at depth 1, so "a = %(a)s" throws on entering depth 11 instead of recursing
  // without end. Text without "%" has returned before this check, at whatever depth.
  if (depth > 10)
    throw ValueError(fmt::format("Recursion limit exceeded in value substitution: option '{}' in section '{}'",
                                 option, section.name));
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    // Tested before a reference, so "%%(a)s" becomes the text "%(a)s" and is not resolved.
    if (i + 1 < value.size() && value[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    std::size_t close = value.find(")s", i);
    if (i + 1 >= value.size() || value[i + 1] != '(' || close == std::string::npos)
      throw ValueError(fmt::format("'%' must be followed by '%' or '(', found: '{}'", value.substr(i)));
    // For "%(dir)s/x" with i = 0, close is 5 and the name is the 3 characters from index 2, "dir".
    // The loop then goes on at index 7, the "/".
    std::string name = text::lower(value.substr(i + 2, close - i - 2));
    auto referenced = lookup(section, name);
    if (!referenced)
      throw ValueError(fmt::format("Bad value substitution: option '{}' in section '{}' contains an interpolation key "
                                   "'{}' which is not a valid option name. Raw value: '{}'",
                                   option, section.name, name, value));
    // Resolved against the original section, so a reference inside a default value picks up the
    // section's own option where there is one.
    out += interpolate(section, name, *referenced, depth + 1);
    // Ten references per value chained ten deep would be 10^10 bytes: a
    // small file must not cost more than a bounded amount of work.
    if (out.size() > kMaxInterpolatedSize)
      throw ValueError(fmt::format("Value substitution too large: option '{}' in section '{}' would exceed {} bytes",
                                   option, section.name, kMaxInterpolatedSize));
    i = close + 1;
  }
  return out;
}

std::string IniDocument::get(std::string_view section, std::string_view option) const {
  const Section& s = require(section);
  const std::string name = text::lower(option);
  auto value = lookup(s, name);
  if (!value) throw KeyError(fmt::format("No option '{}' in section: '{}'", name, section));
  return interpolate(s, name, *value, 1);
}

// The fallback stands in for a missing section or option only. A failing substitution still
// throws, and the fallback itself is not interpolated.
std::string IniDocument::get(std::string_view section, std::string_view option, std::string_view fallback) const {
  if (!hasOption(section, option)) return std::string(fallback);
  return get(section, option);
}

IniDocument::Options& IniDocument::writable(std::string_view section) {
  if (section == kDefault) return _defaults;
  Section* s = find(section);
  if (!s) throw KeyError(fmt::format("No section: '{}'", section));
  return s->options;
}

// An existing option keeps its place, a new one goes to the end. The value is stored unchecked, so
// a bad reference in it shows only when it is read.
void IniDocument::set(std::string_view section, std::string_view option, std::string value) {
  Options* options = &writable(section);
  const std::string name = text::lower(option);
  if (std::string* existing = findOption(*options, name)) *existing = std::move(value);
  else options->emplace_back(name, std::move(value));
}

bool IniDocument::hasSection(std::string_view section) const { return find(section) != nullptr; }

bool IniDocument::hasOption(std::string_view section, std::string_view option) const {
  const std::string name = text::lower(option);
  if (section.empty() || section == kDefault) return findOption(_defaults, name) != nullptr;
  const Section* s = find(section);
  return s && (findOption(s->options, name) || findOption(_defaults, name));
}

void IniDocument::addSection(std::string name) {
  // The default options live apart from the list, and writable() would never reach a listed
  // section of this name.
  if (name == kDefault) throw ValueError(fmt::format("Invalid section name: '{}'", name));
  if (find(name)) throw ValueError(fmt::format("Section '{}' already exists", name));
  _sections.push_back(Section{std::move(name), {}});
}

bool IniDocument::removeSection(std::string_view section) {
  for (auto it = _sections.begin(); it != _sections.end(); ++it) {
    if (it->name == section) {
      _sections.erase(it);
      return true;
    }
  }
  return false;
}

// Looks in the named section only: a default of the same name still shows there after the removal.
// A missing section throws a KeyError, a missing option gives false.
bool IniDocument::removeOption(std::string_view section, std::string_view option) {
  Options* options = &writable(section);
  const std::string name = text::lower(option);
  for (auto it = options->begin(); it != options->end(); ++it) {
    if (it->first == name) {
      options->erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace zuvo::legacy
