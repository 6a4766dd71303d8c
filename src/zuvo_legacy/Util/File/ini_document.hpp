// The INI document: named sections in the order read, each holding options
// (name to text value) in the order read. Option names are always
// lower-cased. A section named exactly "DEFAULT" is the default section: it
// is not listed among the sections and its options show in every section.
// An interpolating document resolves "%(name)s" against the same section and
// the default section, and "%%" to "%", when a value is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuvo::legacy {

class IniDocument {
 public:
  using Options = std::vector<std::pair<std::string, std::string>>;

  /// The largest value that interpolation may produce; a larger one fails
  /// with a ValueError naming the option.
  static constexpr std::size_t kMaxInterpolatedSize = 1 << 20;

  explicit IniDocument(bool interpolate = false) : _interpolate(interpolate) {}

  /// Reads option lines and section headers ("[name]"; "name = value" or
  /// "name: value"). Throws RuntimeError with the reason on a line before
  /// the first header, a line without "=" or ":" or without name, or a
  /// repeated section or option.
  static IniDocument read(const std::vector<std::string>& lines, bool interpolate);

  bool interpolates() const { return _interpolate; }
  std::vector<std::string> sections() const;
  /// The section's option names (then the default section's). KeyError
  /// "No section: '<name>'" for a missing section.
  std::vector<std::string> options(std::string_view section) const;
  Options items(std::string_view section) const;
  /// The value; KeyError for a missing section or option, ValueError for a
  /// reference that cannot be resolved.
  std::string get(std::string_view section, std::string_view option) const;
  std::string get(std::string_view section, std::string_view option, std::string_view fallback) const;
  void set(std::string_view section, std::string_view option, std::string value);
  bool hasSection(std::string_view section) const;
  bool hasOption(std::string_view section, std::string_view option) const;
  /// ValueError "Section '<name>' already exists" when present.
  void addSection(std::string name);
  bool removeSection(std::string_view section);
  bool removeOption(std::string_view section, std::string_view option);

 private:
  struct Section {
    std::string name;
    Options options;
  };
  const Section* find(std::string_view section) const;
  Section* find(std::string_view section);
  const Section& require(std::string_view section) const;
  /// The options of a section or of the default section; KeyError when missing.
  Options& writable(std::string_view section);
  std::optional<std::string> lookup(const Section& section, const std::string& option) const;
  std::string interpolate(const Section& section, const std::string& option, const std::string& value,
                          int depth) const;

  bool _interpolate;
  Options _defaults;
  std::vector<Section> _sections;
};

}  // namespace zuvo::legacy
