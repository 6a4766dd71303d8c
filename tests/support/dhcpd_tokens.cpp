/*
 * Turns DHCP server configuration text into tokens and works on the token lists, so that layout
 * and comments don't affect a comparison. A test tokenizes the text before and after a rewrite,
 * may take out the host blocks it expects to change, and asks for the first difference; the blocks
 * themselves can be read back as text. Braces are matched by token kind, so one inside a quoted
 * string never opens or closes a block.
 */
#include "support/dhcpd_tokens.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace zuvo::test {

namespace {

bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }
bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isWordChar(char c) { return isAscii(c) && (isAlpha(c) || isDigit(c) || c == '-' || c == '_'); }

// Gives -1 for a character that is no digit of the base, so '9' is 9 in base 16 but -1 in base 8.
int digitIn(char c, int base) {
  int v = -1;
  if (isDigit(c)) v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v >= 0 && v < base ? v : -1;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const DhcpdToken& token) {
  out << (token.kind == DhcpdToken::word ? "word" : token.kind == DhcpdToken::string ? "string" : "punct") << "(";
  for (char c : token.text) {
    const auto u = static_cast<unsigned char>(c);
    // Works on the unsigned value, since a plain char above 0x7f may be negative and would index
    // outside `hex`. A line feed is shown as \x0a.
    if (u < 0x20 || u >= 0x7f) {
      static const char* hex = "0123456789abcdef";
      out << "\\x" << hex[u >> 4] << hex[u & 15];
    } else {
      out << c;
    }
  }
  return out << ")";
}

std::vector<DhcpdToken> dhcpdTokens(std::string_view s) {
  std::vector<DhcpdToken> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (isWhite(c)) {
      ++i;
    } else if (c == '\xff') {
      break;  // the lexer's end of input
    } else if (c == '#') {
      while (i < s.size() && s[i] != '\n' && s[i] != '\xff') ++i;
      // Steps over the byte that ended the comment; left in place, the main loop would take it for
      // the end of input and drop the rest.
      if (i < s.size() && s[i] == '\xff') ++i;
    } else if (c == '"') {
      std::string text;
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash that is the very last byte has nothing to escape and is kept as text.
        if (s[i] != '\\' || i + 1 >= s.size()) {
          text += s[i++];
          continue;
        }
        const char e = s[i + 1];
        i += 2;
        // In these cases `continue` moves on to the string's next character, while `break` falls
        // through to the numeric escapes below.
        switch (e) {
          case 't': text += '\t'; continue;
          case 'r': text += '\r'; continue;
          case 'n': text += '\n'; continue;
          case 'b': text += '\b'; continue;
          default: break;
        }
        const int base = e == 'x' ? 16 : digitIn(e, 8) >= 0 ? 8 : 0;
        if (base == 0) {
          text += e;
          continue;
        }
        // An octal escape has its first digit in `e` already, so value and count start from it; a
        // hex one starts with none. "\101" goes 1, 8, 65 and gives "A", as does "\x41" with 4, 65.
        int value = base == 8 ? digitIn(e, 8) : 0;
        int digits = base == 8 ? 1 : 0;
        const int most = base == 8 ? 3 : 2;
        while (digits < most && i < s.size() && digitIn(s[i], base) >= 0) {
          value = value * base + digitIn(s[i++], base);
          ++digits;
        }
        // No digits can only mean "\x" without a hex digit after it, which gives a plain "x".
        // Three octal digits can exceed a byte, so "\777" (511) is cut to 255.
        if (digits == 0) text += e;
        else text += static_cast<char>(value & 0xff);
      }
      // For a string left open this moves past the end, which simply ends the main loop; the token
      // is still added.
      ++i;  // the closing quote
      out.push_back({DhcpdToken::string, std::move(text)});
    } else if (isAscii(c) && (isDigit(c) || c == '-' || isAlpha(c))) {
      // An underscore may continue a word but not start one: "_a" gives the punct "_" and the word
      // "a".
      const std::size_t start = i++;
      while (i < s.size() && isWordChar(s[i])) ++i;
      out.push_back({DhcpdToken::word, std::string(s.substr(start, i - start))});
    } else {
      out.push_back({DhcpdToken::punct, std::string(1, c)});
      ++i;
    }
  }
  return out;
}

std::vector<DhcpdToken> withoutHosts(const std::vector<DhcpdToken>& tokens, const std::vector<std::string>& names) {
  std::vector<DhcpdToken> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto lower = [](std::string text) {
      for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return text;
    };
    // The size test must precede the looks at the next two tokens. The kind of the name token
    // isn't checked, so a quoted name matches too.
    const bool host = tokens[i].kind == DhcpdToken::word && lower(tokens[i].text) == "host" && i + 2 < tokens.size() &&
                      std::any_of(names.begin(), names.end(),
                                  [&](const std::string& name) { return lower(name) == lower(tokens[i + 1].text); }) &&
                      tokens[i + 2] == DhcpdToken{DhcpdToken::punct, "{"};
    if (!host) {
      out.push_back(tokens[i]);
      continue;
    }
    int depth = 0;
    // Starts at the opening brace, which raises depth to 1, and stops on its partner, which the
    // outer loop then steps over. An unclosed block drops everything to the end.
    for (i += 2; i < tokens.size(); ++i) {
      if (tokens[i].kind != DhcpdToken::punct) continue;
      if (tokens[i].text == "{") ++depth;
      else if (tokens[i].text == "}" && --depth == 0) break;
    }
  }
  return out;
}

std::vector<std::string> hostBlocks(const std::vector<DhcpdToken>& tokens, const std::string& name) {
  const auto lower = [](std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
  };
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
    if (tokens[i].kind != DhcpdToken::word || lower(tokens[i].text) != "host" || lower(tokens[i + 1].text) != lower(name) ||
        tokens[i + 2] != DhcpdToken{DhcpdToken::punct, "{"})
      continue;
    std::string content;
    int depth = 1;
    // Starts behind the opening brace, hence depth 1. Inner braces stay in the content, while the
    // closing one ends the loop before it is added.
    for (i += 3; i < tokens.size(); ++i) {
      if (tokens[i].kind == DhcpdToken::punct && tokens[i].text == "{") ++depth;
      if (tokens[i].kind == DhcpdToken::punct && tokens[i].text == "}" && --depth == 0) break;
      // The blank keeps neighbouring words from running together. A string token gets none and
      // appears without its quotes.
      if (tokens[i].kind == DhcpdToken::word && i > 0 && tokens[i - 1].kind == DhcpdToken::word &&
          !content.empty())
        content += ' ';
      content += tokens[i].text;
    }
    blocks.push_back(std::move(content));
  }
  return blocks;
}

std::string firstDifference(const std::vector<DhcpdToken>& before, const std::vector<DhcpdToken>& after) {
  const std::size_t n = std::min(before.size(), after.size());
  std::size_t at = 0;
  while (at < n && before[at] == after[at]) ++at;
  // When one list is merely the start of the other, `at` equals `n` but the sizes differ, and the
  // difference is reported there.
  if (at == n && before.size() == after.size()) return "";
  std::ostringstream out;
  out << "token " << at << " of " << before.size() << " before / " << after.size() << " after; context before:";
  // Clamped because the index is unsigned and would wrap below zero. With `at` 10, tokens 2 to 17
  // are shown, as far as each list reaches.
  const std::size_t from = at >= 8 ? at - 8 : 0;
  for (std::size_t k = from; k < std::min(before.size(), at + 8); ++k) out << ' ' << before[k];
  out << "\ncontext after:";
  for (std::size_t k = from; k < std::min(after.size(), at + 8); ++k) out << ' ' << after[k];
  return out.str();
}

}  // namespace zuvo::test
