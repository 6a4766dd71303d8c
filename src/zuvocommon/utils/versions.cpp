/*
 * Turns version texts into lists of strings whose plain lexicographic order is the version order,
 * and answers conditions between two versions with them. Equality, ordering and hashing all go
 * through legacy_version_key, which cuts the text with pieces and then renames and pads the parts.
 * compare_versions checks the form of both texts before it builds keys; the key function itself
 * accepts any text.
 */
#include "zuvocommon/utils/versions.hpp"

#include <cctype>
#include <functional>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::common {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }

// Expects lower-cased text: an upper-case letter would join the run of other characters instead of
// a letter run. Nothing is dropped here, so "1.0rc1" gives "1", ".", "0", "rc", "1".
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  std::string other;
  auto flushOther = [&] {
    if (!other.empty()) out.push_back(std::move(other));
    other.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (isDigit(c) || isLower(c)) {
      flushOther();
      bool digits = isDigit(c);
      std::size_t j = i;
      while (j < text.size() && (digits ? isDigit(text[j]) : isLower(text[j]))) ++j;
      out.push_back(text.substr(i, j - i));
      i = j;
    } else if (c == '.' || c == '-') {
      flushOther();
      out.emplace_back(1, c);
      ++i;
    } else {
      other += c;
      ++i;
    }
  }
  flushOther();
  return out;
}

bool validPart(std::string_view part, std::size_t maxLen) {
  if (part.empty() || part.size() > maxLen) return false;
  for (char c : part)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') return false;
  return true;
}

}  // namespace

std::vector<std::string> legacy_version_key(std::string_view version) {
  std::string text(version);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> key;
  auto append = [&](std::string item) {
    // Any "*" item drops the zeros before it, so 1.0 and 1.0.0 both end as "00000001", "*final".
    // "1.0rc1" becomes "00000001", "*c", "00000001", "*final" and sorts below them, since "*c" is
    // less than "*final".
    if (item.front() == '*') {
      if (item < "*final")
        while (!key.empty() && key.back() == "*final-") key.pop_back();
      while (!key.empty() && key.back() == "00000000") key.pop_back();
    }
    key.push_back(std::move(item));
  };
  for (std::string piece : pieces(text)) {
    if (piece == "pre" || piece == "preview" || piece == "rc") piece = "c";
    else if (piece == "dev") piece = "@";
    else if (piece == "-") piece = "final-";
    if (piece.empty() || piece == ".") continue;
    if (isDigit(piece.front())) {
      // Padding makes text order agree with numeric order: "9" and "10" become "00000009" and
      // "00000010". "*" precedes the digits in ASCII, so 1.0 sorts before 1.0.1.
      if (piece.size() < 8) piece.insert(0, 8 - piece.size(), '0');
      append(std::move(piece));
    } else {
      append("*" + piece);
    }
  }
  append("*final");
  return key;
}

// text_ must stay declared before key_: members are initialised in that order, and the key is
// computed from the stored text.
LegacyVersion::LegacyVersion(std::string text) : text_(std::move(text)), key_(legacy_version_key(text_)) {}

std::size_t LegacyVersionHash::operator()(const LegacyVersion& v) const {
  std::size_t h = 0;
  // Hashes the key and not the text, so versions that compare equal, such as 1.0 and 1.0.0, hash
  // alike.
  for (const auto& item : v.key()) h = h * 1000003u ^ std::hash<std::string>{}(item);
  return h;
}

std::string combine_versions(std::string_view productVersion, std::string_view packageVersion) {
  std::string out(productVersion);
  out += '-';
  out += packageVersion;
  return out;
}

bool compare_versions(std::string_view version1, std::string_view condition, std::string_view version2) {
  auto prepare = [](std::string_view v) {
    // Without a "~" find gives npos and substr keeps the whole text. "1.0-2~x" is reduced to
    // "1.0-2", whose parts "1.0" and "2" are then checked separately; a second dash is refused.
    std::string text(v.substr(0, v.find('~')));
    auto dash = text.find('-');
    bool ok = dash == std::string::npos
                  ? validPart(text, 32)
                  : text.find('-', dash + 1) == std::string::npos && validPart(text.substr(0, dash), 32) &&
                        validPart(std::string_view(text).substr(dash + 1), 16);
    if (!ok) throw ValueError("Bad package version provided: '" + text + "'");
    return text;
  };
  std::string v1 = prepare(version1);
  std::string v2 = prepare(version2);
  bool result;
  if (condition.empty() || condition == "==" || condition == "=") {
    result = legacy_version_key(v1) == legacy_version_key(v2);
  } else if (condition == "<" || condition == "<=" || condition == ">" || condition == ">=") {
    auto k1 = legacy_version_key(v1), k2 = legacy_version_key(v2);
    if (condition == "<") result = k1 < k2;
    else if (condition == "<=") result = k1 <= k2;
    else if (condition == ">") result = k1 > k2;
    else result = k1 >= k2;
  } else {
    throw ValueError("Bad condition " + std::string(condition) + " provided to compare_versions");
  }
  const auto& log = logging::get_logger("zuvocommon.general");
  if (log.isEnabledFor(logging::DEBUG))
    log.debug(std::string(result ? "Fullfilled" : "Unfulfilled") + " condition: " + v1 + " " + std::string(condition) +
              " " + v2);
  return result;
}

}  // namespace zuvo::common
