// Windows form of the regular expressions (zuvocommon/utils/regex.cpp),
// whose product source compiles with PCRE2, of which Debian has no MinGW
// build. The product never uses std::regex: its matcher recurses once per
// character and overflows the stack on long subjects. This build only runs
// the Windows layer's checks, whose patterns are three short anchored ones
// (a WMI date, a drive letter, a share address) matched against short
// texts, so the simplest sound form is std::regex with two guards that keep
// it from answering differently from PCRE2 or crashing:
// - a subject longer than 4096 bytes is refused (ValueError), never matched;
// - what ECMAScript patterns read differently is refused at compilation:
//   the dotall and extended options, PCRE-only syntax ("(?", "\A", "\z",
//   "\Z", "\p", "\h", possessive "++", "*+", "?+"); "$" without
//   dollarEndOnly also matches before a final line feed, as in PCRE2.
// "\d", "\w" and "\s" know only ASCII here (PCRE2's Unicode properties are
// not available); the layer's subjects are ASCII.
#include <regex>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::common {

namespace {

constexpr std::size_t kLongestSubject = 4096;

void refuse(const std::string& pattern, const std::string& reason) {
  throw ValueError("Bad regular expression '" + pattern + "' at offset 0: " + reason);
}

}  // namespace

struct Regex::Impl {
  std::string pattern;
  unsigned flags = 0;
  std::regex compiled;
  std::size_t groups = 0;
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  impl_->pattern = std::string(pattern);
  impl_->flags = flags;
  if (flags & (dotall | extended)) refuse(impl_->pattern, "option not available in this build");
  for (const char* pcreOnly : {"(?", "\\A", "\\z", "\\Z", "\\p", "\\P", "\\h", "++", "*+", "?+"})
    if (impl_->pattern.find(pcreOnly) != std::string::npos)
      refuse(impl_->pattern, std::string("'") + pcreOnly + "' not available in this build");
  auto options = std::regex::ECMAScript;
  if (flags & caseless) options |= std::regex::icase;
  if (flags & multiline) options |= std::regex::multiline;
  try {
    impl_->compiled = std::regex(impl_->pattern, options);
  } catch (const std::regex_error& e) {
    refuse(impl_->pattern, e.what());
  }
  impl_->groups = impl_->compiled.mark_count();
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::optional<RegexMatch> Regex::match(std::string_view subject) const {
  // The leftmost match starts at 0 whenever a match at 0 exists.
  auto found = search(subject);
  if (found && found->start() != 0) return std::nullopt;
  return found;
}

std::optional<RegexMatch> Regex::search(std::string_view subject) const {
  if (subject.size() > kLongestSubject)
    throw ValueError("Subject of " + std::to_string(subject.size()) + " bytes is too long for this build's matcher");
  const std::string_view text = subject;
  std::match_results<std::string_view::const_iterator> found;
  bool ok = std::regex_search(text.begin(), text.end(), found, impl_->compiled);
  // PCRE2's "$" (without dollarEndOnly or multiline) also matches before a
  // final line feed: try again without it.
  if (!ok && !(impl_->flags & (dollarEndOnly | multiline)) && text.ends_with('\n') &&
      impl_->pattern.find('$') != std::string::npos)
    ok = std::regex_search(text.begin(), text.end() - 1, found, impl_->compiled);
  if (!ok) return std::nullopt;
  RegexMatch m;
  for (std::size_t i = 0; i <= impl_->groups; ++i) {
    m.groups_.push_back(found[i].matched ? found[i].str() : std::string());
    m.set_.push_back(found[i].matched);
  }
  m.start_ = static_cast<std::size_t>(found.position(0));
  m.end_ = m.start_ + static_cast<std::size_t>(found.length(0));
  return m;
}

bool Regex::matches(std::string_view subject) const { return search(subject).has_value(); }

const std::string& Regex::pattern() const { return impl_->pattern; }

std::size_t Regex::groupCount() const { return impl_->groups; }

}  // namespace zuvo::common
