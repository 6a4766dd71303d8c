/*
 * Text helpers that take views and return owned strings; trimming, lowercasing and line splitting
 * are delegated to the common library, while split and join are implemented here.
 */
#include "zuvo_legacy/Util/File/text_utils.hpp"

#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/pytext.hpp"

namespace zuvo::legacy::text {

std::string strip(std::string_view s) { return common::pytext::strip(s); }
std::string lstrip(std::string_view s) { return common::pytext::lstrip(s); }
std::string rstrip(std::string_view s) { return common::pytext::rstrip(s); }

std::string lower(std::string_view s) { return common::toLower(std::string(s)); }

std::vector<std::string> splitlines(std::string_view s) { return common::pytext::splitlines(s); }

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  // Pushed even when empty, so "a,," split on "," gives "a", "", "" and empty input gives one
  // empty string.
  parts.emplace_back(s.substr(start));
  return parts;
}

// Joins at most the first count parts: a, b, c with "/" and 2 gives "a/b"; a larger count stops at
// the end.
std::string join(const std::vector<std::string>& parts, std::string_view sep, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace zuvo::legacy::text
