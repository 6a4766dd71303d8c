// Compiled regular expressions for the whole code base (one engine, no
// std::regex).
//
// A Regex is compiled once, in UTF mode with Unicode properties (\w, \d and \s
// know letters and digits beyond ASCII), and matched with limits: a subject
// that would make the engine backtrack without end counts as "no match"
// instead of stalling or crashing. Invalid UTF-8 in a subject never matches
// across the broken bytes and is never an error. JIT compilation is used when
// the platform offers it.
//
// A Regex is immutable after construction and may be shared by any number of
// threads; each thread matches with its own scratch space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::common {

/// The groups of one successful match. Group 0 is the whole match.
class RegexMatch {
 public:
  /// Number of groups, the whole match included.
  std::size_t size() const { return groups_.size(); }
  /// Text of group i; empty when the group took no part in the match.
  const std::string& group(std::size_t i = 0) const { return groups_.at(i); }
  const std::string& operator[](std::size_t i) const { return groups_.at(i); }
  /// Whether group i took part in the match.
  bool matched(std::size_t i) const { return set_.at(i); }
  /// Byte offsets of the whole match in the subject.
  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }

 private:
  friend class Regex;
  std::vector<std::string> groups_;
  std::vector<bool> set_;
  std::size_t start_ = 0, end_ = 0;
};

class Regex {
 public:
  /// Compile options; combine with "|".
  enum Flags : unsigned {
    none = 0,
    caseless = 1u << 0,
    multiline = 1u << 1,      // "^" and "$" also at line breaks
    dotall = 1u << 2,         // "." also matches a line break
    extended = 1u << 3,       // blanks and "#" comments in the pattern are ignored
    dollarEndOnly = 1u << 4,  // "$" only at the very end, not before a final line feed
  };

  /// Compiles the pattern; throws zuvo::ValueError naming the pattern, the
  /// offset and the reason when it does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = none);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

  /// A match that starts at the beginning of the subject, or nullopt.
  std::optional<RegexMatch> match(std::string_view subject) const;
  /// The first match anywhere in the subject, or nullopt.
  std::optional<RegexMatch> search(std::string_view subject) const;
  /// Whether search() would find a match, without copying any group.
  bool matches(std::string_view subject) const;
  /// As matches(), within a budget linear in the subject's length: about
  /// `stepsPerByte` steps per byte, where a step is an item of the pattern
  /// tried, a byte the match position moves between two items, or a byte a
  /// back-reference may compare. A pattern that does not backtrack without
  /// bound gets its answer; a search that runs out of steps (or of the
  /// frames, likewise linear in the length, a repeat needs) throws
  /// ValueError "Regular expression '<pattern>' gave up on a subject of <n>
  /// bytes".
  bool matchesWithin(std::string_view subject, std::uint64_t stepsPerByte) const;

  const std::string& pattern() const;
  /// Number of capturing groups in the pattern (without group 0).
  std::size_t groupCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zuvo::common
