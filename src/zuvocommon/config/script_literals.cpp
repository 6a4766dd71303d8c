/*
 * Reads configuration text written as script assignments by recursive descent and never runs it.
 * The two parseScriptAssignments functions hand the text to a Parser, whose cursor works through
 * statements, literals and nested brackets while a line counter follows along for the error texts.
 * parseBackendConfig narrows the resulting map to two names, and read_backend_config_file adds the
 * file access and puts the path into the error. The first problem ends the parse with a
 * ValueError, so no caller gets a half-read map.
 */
#include "zuvocommon/config/script_literals.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common::config {

namespace {

// Bounds the recursion of literal, so deeply nested brackets end in an error and not in an
// exhausted stack. The outermost value has depth 0; a value inside 200 brackets still passes, one
// inside 201 fails.
constexpr int kMaxDepth = 200;

class Parser {
 public:
  // The parser keeps a view of the text, so the text must outlive it.
  explicit Parser(std::string_view text) : s_(text) {}

  // Each round takes one statement. The line break that ends it is left unread for the skip at the
  // start of the next round, so a statement may also be indented.
  Map parseFile() {
    Map out;
    while (true) {
      skipBlankAndComments(/*newlines=*/true);
      if (atEnd()) break;
      std::size_t lineOfStatement = line_;
      std::string name = identifier();
      if (name.empty()) fail("expected an assignment");
      skipSpaces();
      // The word is special when names were allowed and no '=' follows; global = 1 is still an
      // ordinary assignment.
      if (name == "global" && peek() != '=' && !globals_.empty()) {
        // A declaration of an allowed name, which has no effect.
        std::string declared = identifier();
        if (std::find(globals_.begin(), globals_.end(), declared) == globals_.end())
          fail("unexpected declaration of '" + declared + "'");
        skipSpaces();
        if (!atEnd() && peek() == '#') skipComment();
        if (!atEnd() && peek() != '\n' && peek() != '\r') fail("unexpected text after the declaration");
        continue;
      }
      if (!consume('=')) fail("expected '=' after '" + name + "'");
      // The first '=' is already consumed, so this catches a comparison such as a == 1.
      if (peek() == '=') fail("expected an assignment");
      skipSpaces();
      Value v = literal(0);
      skipSpaces();
      if (!atEnd() && peek() == '#') skipComment();
      // One statement per line: a = 1 b = 2 stops here at the b.
      if (!atEnd() && peek() != '\n' && peek() != '\r')
        fail("unexpected text after the value of '" + name + "'");
      (void)lineOfStatement;
      out.set(name, std::move(v));
    }
    return out;
  }

  void allowGlobals(std::vector<std::string> names) { globals_ = std::move(names); }

 private:
  std::vector<std::string> globals_;
  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;

  bool atEnd() const { return i_ >= s_.size(); }
  // The zero byte stands for the end of the text, but the text can hold one itself, so loops test
  // atEnd as well.
  char peek() const { return atEnd() ? '\0' : s_[i_]; }
  // The cursor advances here and nowhere else, which keeps line_ right. There is no bounds test,
  // so the caller must know that a character is left.
  char next() {
    char c = s_[i_++];
    if (c == '\n') ++line_;
    return c;
  }
  bool consume(char c) {
    if (peek() != c || atEnd()) return false;
    next();
    return true;
  }
  [[noreturn]] void fail(const std::string& why) const {
    throw ValueError("line " + std::to_string(line_) + ": " + why);
  }

  void skipComment() {
    while (!atEnd() && peek() != '\n') next();
  }
  void skipSpaces() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\f')) next();
  }
  // Inside brackets, line breaks and comments are white space.
  void skipBlankAndComments(bool newlines) {
    while (!atEnd()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\f' || (newlines && (c == '\n' || c == '\r'))) {
        next();
      } else if (c == '#') {
        skipComment();
      } else {
        break;
      }
    }
  }

  static bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
  static bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

  std::string identifier() {
    if (!identStart(peek())) return {};
    std::size_t b = i_;
    while (!atEnd() && identChar(peek())) next();
    return std::string(s_.substr(b, i_ - b));
  }

  // Chooses the form by the first character. Words other than True, False and None are refused,
  // which also rules out prefixed texts such as b'x'.
  Value literal(int depth) {
    if (depth > kMaxDepth) fail("values nested too deeply");
    char c = peek();
    if (atEnd()) fail("expected a value");
    if (c == '\'' || c == '"') return text();
    if (c == '[') return sequence(']', depth);
    if (c == '(') return sequence(')', depth);
    if (c == '{') return mapping(depth);
    if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) return number();
    std::size_t at = i_;
    std::string word = identifier();
    if (word == "True") return Value(true);
    if (word == "False") return Value(false);
    if (word == "None") return Value();
    i_ = at;
    // The offending text is not echoed: backend files hold passwords, and an
    // unquoted one must not reach an error text.
    if (!word.empty()) fail("a name is not a literal value");
    fail(std::string("unexpected character '") + c + "'");
  }

  Value text() {
    // With the opening quote consumed, two more of the same quote mean a triple-quoted text. An
    // empty text has just one more and passes.
    char q = next();
    // Triple-quoted texts and string prefixes are not part of the format.
    if (peek() == q && i_ + 1 < s_.size() && s_[i_ + 1] == q) fail("triple-quoted text is not supported");
    std::string out;
    while (true) {
      // A raw line break is an error. A backslash directly before it carries the text over to the
      // next line, and then neither character is kept.
      if (atEnd() || peek() == '\n') fail("unterminated text");
      char c = next();
      if (c == q) break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) fail("unterminated text");
      char e = next();
      switch (e) {
        case '\n': break;  // line continuation inside a text
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '0': out += '\0'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        // The digits name a code point and not a byte: \xe9 adds the two UTF-8 bytes c3 a9.
        case 'x': appendCodePoint(out, hex(2)); break;
        case 'u': appendCodePoint(out, hex(4)); break;
        case 'U': appendCodePoint(out, hex(8)); break;
        default:
          // Unknown escapes keep the backslash, as the language does.
          out += '\\';
          out += e;
      }
    }
    return Value(std::move(out));
  }

  // Reads exactly n digits. The length test up front lets next run without an end check, and n is
  // at most 8 here, so the value fits in 32 bits.
  unsigned long hex(int n) {
    if (i_ + static_cast<std::size_t>(n) > s_.size()) fail("truncated escape");
    unsigned long v = 0;
    for (int k = 0; k < n; ++k) {
      char c = next();
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                          : -1;
      if (d < 0) fail("bad escape");
      v = v * 16 + static_cast<unsigned long>(d);
    }
    return v;
  }

  void appendCodePoint(std::string& out, unsigned long cp) {
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) fail("bad escape");
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // Collects the characters that may belong to a number first and judges them afterwards: 1.2.3
  // gets through the loop and is refused because strtod stops before the end.
  Value number() {
    std::size_t b = i_;
    if (peek() == '-' || peek() == '+') next();
    bool isFloat = false;
    while (!atEnd()) {
      char c = peek();
      if (std::isdigit(static_cast<unsigned char>(c))) {
        next();
      } else if (c == '_') {
        // Digit separators only between two digits.
        bool before = i_ > b && std::isdigit(static_cast<unsigned char>(s_[i_ - 1]));
        bool after = i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1]));
        if (!before || !after) fail("bad number");
        next();
      } else if (c == '.' || c == 'e' || c == 'E') {
        isFloat = true;
        next();
        if ((c == 'e' || c == 'E') && (peek() == '-' || peek() == '+')) next();
      } else {
        break;
      }
    }
    // Catches a letter straight after the digits, as in 12ab or 0x10.
    if (!atEnd() && identChar(peek())) fail("bad number");
    std::string t;
    for (char c : s_.substr(b, i_ - b))
      if (c != '_') t += c;
    if (t.empty() || t == "-" || t == "+") fail("bad number");
    if (!isFloat) {
      // from_chars accepts a minus sign but no plus, so a plus is stepped over.
      const char* first = t.data() + (t[0] == '+' ? 1 : 0);
      std::int64_t v = 0;
      auto r = std::from_chars(first, t.data() + t.size(), v);
      if (r.ec == std::errc() && r.ptr == t.data() + t.size()) {
        // A leading zero on a non-zero integer is invalid in the language.
        std::string_view digits(first[0] == '-' ? first + 1 : first);
        if (digits.size() > 1 && digits[0] == '0') fail("bad number");
        return Value(v);
      }
      // Integers must fit in 64 bits with sign; 9223372036854775808 ends here and is not turned
      // into a float.
      if (r.ec == std::errc::result_out_of_range) fail("integer out of range");
      fail("bad number");
    }
    char* end = nullptr;
    errno = 0;
    double d = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) fail("bad number");
    return Value(d);
  }

  // Serves lists and tuples alike. The closing bracket is tested before a value and again after
  // it, which admits both empty brackets and a trailing comma; a comma with no value before it
  // fails in literal.
  Value sequence(char close, int depth) {
    next();  // opening bracket
    List items;
    bool sawComma = false;
    while (true) {
      skipBlankAndComments(true);
      if (consume(close)) break;
      items.push_back(literal(depth + 1));
      skipBlankAndComments(true);
      if (consume(close)) break;
      if (!consume(',')) fail(std::string("expected ',' or '") + close + "'");
      // Tells (5,), a list with one item, from (5), which is just 5.
      sawComma = true;
    }
    // "(x)" is a parenthesised value, not a tuple.
    if (close == ')' && items.size() == 1 && !sawComma) return std::move(items[0]);
    return Value(std::move(items));
  }

  Value mapping(int depth) {
    next();  // {
    Map m;
    while (true) {
      skipBlankAndComments(true);
      if (consume('}')) break;
      if (peek() != '\'' && peek() != '"') fail("map keys must be texts");
      // A key takes the same quotes and escapes as a text value.
      std::string key = text().asText();
      skipBlankAndComments(true);
      if (!consume(':')) fail("expected ':' after a map key");
      skipBlankAndComments(true);
      m.set(key, literal(depth + 1));
      skipBlankAndComments(true);
      if (consume('}')) break;
      if (!consume(',')) fail("expected ',' or '}'");
    }
    return Value(std::move(m));
  }
};

}  // namespace

Map parseScriptAssignments(std::string_view text) {
  return parseScriptAssignments(text, {});
}

Map parseScriptAssignments(std::string_view text, const std::vector<std::string>& declarableGlobals) {
  // A UTF-8 byte order mark would otherwise fail as an unexpected start of the first statement.
  if (text.size() >= 3 && text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
  Parser parser(text);
  parser.allowGlobals(declarableGlobals);
  return parser.parseFile();
}

BackendConfigFile parseBackendConfig(std::string_view text) {
  Map assignments = parseScriptAssignments(text);
  BackendConfigFile out;
  // The set of names is closed: a third one is an error and is not ignored. Either of the two may
  // be missing, and the caller decides whether that matters.
  for (auto& [name, value] : assignments) {
    if (name == "module") {
      if (!value.isText()) throw ValueError("'module' must be a text");
      out.module = value.asText();
    } else if (name == "config") {
      if (!value.isMap()) throw ValueError("'config' must be a map");
      out.config = std::move(value.asMap());
    } else {
      throw ValueError("unexpected assignment to '" + name + "'");
    }
  }
  return out;
}

Map read_backend_config_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    // Just a missing file counts as an empty configuration; one that exists but cannot be opened
    // raises the error for its errno.
    if (errno == ENOENT) return Map();
    OSError::raiseFromErrno(errno, path);
  }
  std::ostringstream buf;
  buf << f.rdbuf();
  try {
    BackendConfigFile parsed = parseBackendConfig(buf.str());
    // Thrown inside the try block, so this message gets the path in front as well.
    if (!parsed.config) throw ValueError("no 'config' assignment");
    return std::move(*parsed.config);
  } catch (const ValueError& e) {
    throw ValueError("Invalid backend configuration file '" + path + "': " + e.message());
  }
}

}  // namespace zuvo::common::config
