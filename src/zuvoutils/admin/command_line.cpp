/*
 * Turns a typed line into a command with its words, and turns process arguments back into such a
 * line. Parsing first cuts off the shell command, then walks the rest as code points, so that the
 * cursor counts characters and not bytes. Single quotes group text and vanish; double quotes group
 * too but stay in the word, so that a JSON string reaches the commands with its quotes. Quoting
 * and assembly are the counterpart and have to produce what the parser reads back as the same
 * words.
 */
#include "zuvoutils/admin/command_line.hpp"

#include <algorithm>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/text_parts.hpp"

namespace zuvo::utils {

// A byte that starts no complete sequence yields one U+FFFD and the scan moves on by that byte
// alone, so a valid character right after it is still found. C3 A9 gives (3 << 6) | 0x29 = 0xE9; a
// lone C3 at the end gives U+FFFD.
std::u32string toCodePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string toUtf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

namespace {

// Splits at the first "|" after which the quotes seen so far are balanced.
void splitPipe(std::string_view line, ParsedLine& out) {
  out.command = std::string(line);
  if (line.find('|') == std::string_view::npos) return;
  const std::vector<std::string> pieces = common::text_parts::split(line, '|');
  std::size_t singles = 0, doubles = 0, used = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Quotes are counted over all pieces so far. In 'x|y' | z the first piece holds one single
    // quote, so its pipe is text; after the second the count is two and `used` is 6, the offset of
    // the splitting pipe.
    singles += std::count(pieces[i].begin(), pieces[i].end(), '\'');
    doubles += std::count(pieces[i].begin(), pieces[i].end(), '"');
    used += pieces[i].size() + (i > 0 ? 1 : 0);
    if (singles % 2 == 0 && doubles % 2 == 0) {
      out.command = std::string(line.substr(0, used));
      if (i + 1 < pieces.size()) {
        std::string_view restText = line.substr(used + 1);
        // With only blanks after the pipe the search gives npos; the minimum then removes just
        // what is there.
        restText.remove_prefix(std::min(restText.find_first_not_of(' '), restText.size()));
        out.shellCommand = std::string(restText);
      }
      return;
    }
  }
}

}  // namespace

ParsedLine parseCommandLine(std::string_view line, std::size_t cursor) {
  ParsedLine out;
  if (line.empty()) return out;
  splitPipe(line, out);

  const std::u32string cmd = toCodePoints(out.command);
  std::vector<std::u32string> words;
  std::u32string word;
  enum { none, single, dbl } quote = none;
  int index = -1;
  for (std::size_t i = 0; i < cmd.size(); ++i) {
    char32_t c = cmd[i];
    if (c == U'\'' && quote != dbl) {
      if (quote == single) {
        quote = none;
        if (word.empty()) words.emplace_back();  // '' is an empty word
      } else {
        quote = single;
      }
    } else if (c == U'"' && quote != single) {
      word += c;
      quote = quote == dbl ? none : dbl;
    } else if (c == U' ' && quote == none) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word += c;
    }
    // The number of finished words is the index of the word being read. A blank has already closed
    // its word here, so in "a b" cursor 2 belongs to word 1. A cursor of 0 or beyond the command
    // leaves -1.
    if (cursor > 0 && i == cursor - 1) index = static_cast<int>(words.size());
  }
  if (!word.empty()) words.push_back(word);

  // A blank before the cursor at the end starts a new, empty word: "a " with cursor 2 gives "a"
  // and "" with index 1.
  if (quote == none && !words.empty() && !words.back().empty() && cursor == cmd.size() && !cmd.empty() &&
      cmd.back() == U' ') {
    words.emplace_back();
    index = static_cast<int>(words.size()) - 1;
  }
  for (const auto& w : words) out.words.push_back(toUtf8(w));
  out.unclampedIndex = index;
  // A quote just opened makes no word yet: "a '" with cursor 3 has index 1 but one word, so the
  // index falls back to 0. Without words it becomes -1.
  if (index >= static_cast<int>(out.words.size())) {
    out.indexClamped = true;
    index = static_cast<int>(out.words.size()) - 1;
  }
  out.wordIndex = index;
  if (index >= 0) out.currentWord = out.words[static_cast<std::size_t>(index)];
  return out;
}

std::string quoteWord(std::string_view word) {
  bool quote = word.empty() || word.find(' ') != std::string_view::npos ||
               (word.find('|') != std::string_view::npos && word != "|");
  return quote ? "'" + std::string(word) + "'" : std::string(word);
}

std::string assembleCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The first word is command text as it is, and a word of nothing but
    // line feeds separates two commands of the one-shot run.
    const bool separator = !w.empty() && w.find_first_not_of('\n') == std::string::npos;
    // A single quote would end the quoting early, and an odd double quote would leave the parser
    // inside a quote, joining the words that follow.
    if (i > 0 && !separator &&
        (w.find('\'') != std::string::npos || w.find_first_of("\r\n") != std::string::npos ||
         std::count(w.begin(), w.end(), '"') % 2 != 0)) {
      throw ValueError("Command word " + std::to_string(i) +
                       " cannot be passed unchanged: it holds a single quote, a line break or an odd number of "
                       "double quotes");
    }
    if (i == 0) {
      line = w;
    } else {
      line += ' ';
      line += quoteWord(w);
    }
  }
  return line;
}

}  // namespace zuvo::utils
