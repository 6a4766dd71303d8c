// Lexer and recursive-descent parser of the value operations. The parser
// evaluates as it reads: every rule returns the value it stands for.
//
// Grammar (a chain, applyChain):
//   chain      := call step* [compare-op literal] END
//   step       := "." call | "[" index-or-slice "]"
//   call       := NAME "(" [literal ("," literal)* [","]] ")"
// Grammar (a value expression, evaluateExpression):
//   expression := sum [compare-op sum]           (a second comparison fails)
//   sum        := product (("+" | "-") product)*
//   product    := term (("*" | "/" | "//" | "%") term)*
//   term       := atom step*
//   atom       := literal | VALUE | "(" expression ["," ...] ")" | conversion "(" expression ")"
//   literal    := TEXT | ["+" | "-"] NUMBER | "(" [literal ("," literal)* [","]] ")"
#include "zuvo_legacy/System/value_operations.hpp"

#include <fmt/format.h>

#include <charconv>
#include <initializer_list>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "zuvo_legacy/System/value_text_operations.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::value_ops {

namespace {

using detail::Arith;
using detail::Compare;

// Token kinds shared by the lexer and the parser. Operations, conversions and the words "in" and
// "not" all arrive as name; the parser tells them apart by where they stand.
enum class Tok {
  end, text, integer, decimal, name, value, lparen, rparen, lbracket, rbracket, lbrace, rbrace, comma, dot, colon,
  plus, minus, star, slash, dslash, percent, eq, ne, lt, le, gt, ge
};

// One lexed token. Its position is a byte offset into the joined text of all parts, counting the
// written form of spliced values, so it matches the text that error messages show.
struct Token {
  Tok kind = Tok::end;
  std::size_t pos = 0;
  std::string text;  // name, or the written form of a number
  Value value;       // text, number or spliced value
};

/// The text shown in error messages (long texts are cut).
std::string shownText(const std::vector<ExpressionPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += p.value ? p.written : p.code;
    // The cut affects only the message. Positions are still counted in the full text, so a
    // reported position can lie beyond the 200 bytes shown.
    if (out.size() > 200) {
      out.resize(200);
      out += "...";
      break;
    }
  }
  return out;
}

// Error reporting and the work budget of one evaluation. The lexer and the parser keep references
// to the same object, so it must outlive both, and a new evaluation needs a new one to start with
// zero work.
class Failure {
 public:
  explicit Failure(std::string shown) : shown_(std::move(shown)) {}
  // Being noreturn lets callers such as atom() and scalarLiteral() end on a call to it without
  // returning a value.
  [[noreturn]] void at(std::size_t pos, std::string_view reason) const {
    throw ValueError(fmt::format("Cannot evaluate '{}': {} at position {}", shown_, reason, pos));
  }
  /// Runs `f`, adding the text and position to an error of the operation
  /// table; a text or list it makes must stay within the result bounds.
  template <class F>
  auto around(std::size_t pos, F&& f) const -> decltype(f()) {
    // The bounds check and the charge run outside named(): both report through at(), which already
    // adds text and position, so wrapping them would add these twice. A result that is not a Value
    // gets neither.
    if constexpr (std::is_same_v<decltype(f()), Value>) {
      Value result = named(pos, std::forward<F>(f));
      checkBounds(result, pos);
      charge(pos, {&result});
      return result;
    } else {
      return named(pos, std::forward<F>(f));
    }
  }

  /// Counts what an operation reads (before it runs) or makes: the bytes of
  /// texts, the items of lists and the bytes of the texts in them, one for
  /// any other value. The sum over one evaluation must stay within
  /// kMaxWorkBytes, so a long chain over a large text fails instead of
  /// running for seconds.
  void charge(std::size_t pos, std::initializer_list<const Value*> values) const {
    for (const Value* v : values) work_ += weight(*v);
    if (work_ > kMaxWorkBytes) at(pos, fmt::format("evaluation needs more than {} bytes of work", kMaxWorkBytes));
  }

  // Both limits are inclusive: a result of exactly kMaxResultBytes bytes or kMaxResultItems items
  // passes.
  void checkBounds(const Value& v, std::size_t pos) const {
    if (v.isText() && v.asText().size() > kMaxResultBytes)
      at(pos, fmt::format("result longer than {} bytes", kMaxResultBytes));
    if (v.isList() && v.asList().size() > kMaxResultItems)
      at(pos, fmt::format("result with more than {} items", kMaxResultItems));
  }

 private:
  // Rethrows with the same error type, so a caller can still tell a type error from an index or
  // value error. Exceptions of other types pass through unchanged.
  template <class F>
  auto named(std::size_t pos, F&& f) const -> decltype(f()) {
    try {
      return f();
    } catch (const TypeError& e) {
      throw TypeError(fmt::format("Cannot evaluate '{}': {} at position {}", shown_, e.message(), pos));
    } catch (const IndexError& e) {
      throw IndexError(fmt::format("Cannot evaluate '{}': {} at position {}", shown_, e.message(), pos));
    } catch (const ValueError& e) {
      throw ValueError(fmt::format("Cannot evaluate '{}': {} at position {}", shown_, e.message(), pos));
    }
  }

  // Cost of one value in work units. A list of the texts "ab" and "c" weighs 2 items + 3 bytes =
  // 5; an item that is not a text adds only its place in the list.
  static std::size_t weight(const Value& v) {
    if (v.isText()) return v.asText().size();
    if (v.isBytes()) return v.asBytes().data.size();
    if (!v.isList()) return 1;
    std::size_t sum = v.asList().size();
    for (const Value& item : v.asList()) sum += item.isText() ? item.asText().size() : 0;
    return sum;
  }

  std::string shown_;
  // Mutable because the lexer and the parser hold the object as const, while charge() has to add
  // to the running total.
  mutable std::size_t work_ = 0;
};

// Explicit ranges keep names to ASCII whatever the locale. Outside quotes, a byte of a multi-byte
// character therefore ends in the "unexpected character" error.
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Turns the parts into one token list that ends with an end token. An object serves for a single
// run, because run() moves its tokens out.
class Lexer {
 public:
  explicit Lexer(const Failure& fail) : fail_(fail) {}

  std::vector<Token> run(const std::vector<ExpressionPart>& parts) {
    // Only code counts towards the text limit, and it is checked before any lexing. Spliced values
    // are left out because they are never lexed.
    std::size_t codeSize = 0;
    for (const auto& p : parts)
      if (!p.value) codeSize += p.code.size();
    if (codeSize > kMaxTextSize)
      fail_.at(kMaxTextSize, fmt::format("text longer than {} bytes", kMaxTextSize));
    std::size_t offset = 0;
    for (const auto& p : parts) {
      if (p.value) {
        // A spliced value becomes a single token and its written form is not read as code, so
        // quotes or operators inside it cannot change the structure of the expression. The offset
        // still advances by the written form, to agree with shownText().
        tokens_.push_back(Token{Tok::value, offset, {}, *p.value});
        offset += p.written.size();
      } else {
        lex(p.code, offset);
        offset += p.code.size();
      }
    }
    // The parser depends on this token: peek() and next() stop at it, and with an empty list the
    // index of the last token would underflow.
    tokens_.push_back(Token{Tok::end, offset, {}, {}});
    return std::move(tokens_);
  }

 private:
  void add(Tok kind, std::size_t pos) { tokens_.push_back(Token{kind, pos, {}, {}}); }

  // Each part is lexed on its own, with base as its offset in the joined text. No token spans two
  // parts: a quote opened in one part must close there, and digits at the end of one part do not
  // join digits at the start of the next.
  void lex(std::string_view s, std::size_t base) {
    std::size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      const std::size_t pos = base + i;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
      } else if (c == '\'' || c == '"') {
        i = quoted(s, i, base);
      } else if (isDigit(c) || (c == '.' && i + 1 < s.size() && isDigit(s[i + 1]))) {
        // A dot begins a number only when a digit follows, as in ".5"; otherwise it is the dot
        // that introduces a step.
        i = number(s, i, base);
      } else if (isNameStart(c)) {
        std::size_t j = i;
        while (j < s.size() && (isNameStart(s[j]) || isDigit(s[j]))) ++j;
        tokens_.push_back(Token{Tok::name, pos, std::string(s.substr(i, j - i)), {}});
        i = j;
      } else {
        auto two = [&](char next) { return i + 1 < s.size() && s[i + 1] == next; };
        Tok kind;
        std::size_t len = 1;
        switch (c) {
          case '(': kind = Tok::lparen; break;
          case ')': kind = Tok::rparen; break;
          case '[': kind = Tok::lbracket; break;
          case ']': kind = Tok::rbracket; break;
          case '{': kind = Tok::lbrace; break;
          case '}': kind = Tok::rbrace; break;
          case ',': kind = Tok::comma; break;
          case '.': kind = Tok::dot; break;
          case ':': kind = Tok::colon; break;
          case '+': kind = Tok::plus; break;
          case '-': kind = Tok::minus; break;
          case '*': kind = Tok::star; break;
          case '%': kind = Tok::percent; break;
          // The comma expression sets the length as it picks the kind. For "7//2" the first slash
          // sees the second, giving dslash with length 2, so the scan goes on at the "2".
          case '/': kind = two('/') ? (len = 2, Tok::dslash) : Tok::slash; break;
          case '<': kind = two('=') ? (len = 2, Tok::le) : Tok::lt; break;
          case '>': kind = two('=') ? (len = 2, Tok::ge) : Tok::gt; break;
          case '=':
            if (!two('=')) fail_.at(pos, "unexpected '='");
            kind = Tok::eq, len = 2;
            break;
          case '!':
            if (!two('=')) fail_.at(pos, "unexpected '!'");
            kind = Tok::ne, len = 2;
            break;
          default:
            // at() does not return, so kind is set whenever add() below is reached.
            fail_.at(pos, fmt::format("unexpected character {}", quoteText(std::string(1, c))));
        }
        add(kind, pos);
        i += len;
      }
    }
  }

  // Reads a quoted text whose opening quote is at i and returns the index after the closing quote.
  // An unterminated text is reported at its opening quote, not at the end of the input.
  std::size_t quoted(std::string_view s, std::size_t i, std::size_t base) {
    const char quote = s[i];
    std::string out;
    std::size_t j = i + 1;
    for (;; ++j) {
      if (j >= s.size()) fail_.at(base + i, "unterminated text");
      const char c = s[j];
      if (c == quote) break;
      // Taking the next character here keeps an escaped quote from ending the text. An unknown
      // escape keeps its backslash, so \d stays two characters. A backslash that is the last
      // character of the part is added as it is, and the next round reports the unterminated text.
      if (c == '\\' && j + 1 < s.size()) {
        const char e = s[++j];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case '\\': case '\'': case '"': out += e; break;
          default: out += '\\'; out += e;
        }
        continue;
      }
      out += c;
    }
    tokens_.push_back(Token{Tok::text, base + i, {}, Value(out)});
    return j + 1;
  }

  // Reads an unsigned number at i and returns the index after it. A sign is a token of its own,
  // applied by scalarLiteral() or taken as an operator by sum().
  std::size_t number(std::string_view s, std::size_t i, std::size_t base) {
    std::size_t j = i;
    bool decimal = false;
    while (j < s.size() && isDigit(s[j])) ++j;
    // The dot belongs to the number even without digits after it: "5." is a decimal, so a step
    // cannot directly follow a bare integer.
    if (j < s.size() && s[j] == '.') {
      decimal = true;
      ++j;
      while (j < s.size() && isDigit(s[j])) ++j;
    }
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
      std::size_t k = j + 1;
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
      // The exponent is taken only if a digit follows. "2e3" is one decimal, while "2e" becomes
      // the integer 2 followed by the name "e".
      if (k < s.size() && isDigit(s[k])) {
        decimal = true;
        j = k;
        while (j < s.size() && isDigit(s[j])) ++j;
      }
    }
    const std::string_view written = s.substr(i, j - i);
    Token t{decimal ? Tok::decimal : Tok::integer, base + i, std::string(written), {}};
    if (decimal) {
      double d = 0;
      auto [ptr, ec] = std::from_chars(written.data(), written.data() + written.size(), d);
      if (ptr != written.data() + written.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        fail_.at(base + i, fmt::format("bad number '{}'", written));
      // from_chars leaves an out-of-range result alone: read as infinity or zero.
      if (ec == std::errc::result_out_of_range) d = common::forceFloat(Value(std::string(written)));
      t.value = Value(d);
    } else {
      // Read as unsigned so that 9223372036854775808 (2^63) gets through: the lexer does not know
      // yet whether a minus stands before it. Anything larger fails here.
      std::uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(written.data(), written.data() + written.size(), n);
      if (ec != std::errc() || n > (std::uint64_t{1} << 63)) fail_.at(base + i, "number out of range");
      t.value = Value(static_cast<std::int64_t>(n));  // 2^63 only survives negated
      t.text = std::string(written);
      // A marker for scalarLiteral(). It cannot clash with a number as written, since an integer's
      // text otherwise holds only digits.
      if (n == (std::uint64_t{1} << 63)) t.text = "2^63";
    }
    tokens_.push_back(std::move(t));
    return j;
  }

  const Failure& fail_;
  std::vector<Token> tokens_;
};

// For a name the result is a view into the token's own text, so the token must live as long as the
// result is used.
std::string_view describe(const Token& t) {
  switch (t.kind) {
    case Tok::end: return "end of text";
    case Tok::name: return t.text;
    case Tok::text: return "text";
    case Tok::integer: case Tok::decimal: return "number";
    case Tok::value: return "source value";
    case Tok::lparen: return "'('";
    case Tok::rparen: return "')'";
    case Tok::lbracket: return "'['";
    case Tok::rbracket: return "']'";
    case Tok::lbrace: return "'{'";
    case Tok::rbrace: return "'}'";
    case Tok::comma: return "','";
    case Tok::dot: return "'.'";
    case Tok::colon: return "':'";
    case Tok::plus: return "'+'";
    case Tok::minus: return "'-'";
    case Tok::star: return "'*'";
    case Tok::slash: return "'/'";
    case Tok::dslash: return "'//'";
    case Tok::percent: return "'%'";
    case Tok::eq: return "'=='";
    case Tok::ne: return "'!='";
    case Tok::lt: return "'<'";
    case Tok::le: return "'<='";
    case Tok::gt: return "'>'";
    case Tok::ge: return "'>='";
  }
  return "token";
}

// Evaluates the tokens in one pass from left to right. Each rule starts at the current token and
// leaves the position after the last one it used. Since values are computed during reading, an
// operation's error can surface before a syntax error further on. The public methods finish by
// expecting the end token, so trailing text fails.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const Failure& fail) : t_(std::move(tokens)), fail_(fail) {}

  Value chain(const Value& base) {
    Value v = call(base, peek());
    v = steps(std::move(v));
    // At most one comparison may close a chain, and its right side is a literal, not an
    // expression. A second comparison fails at the expect() below.
    if (auto op = compareOp()) {
      const std::size_t pos = peek().pos;
      skipCompareOp(*op);
      const Value right = literal();
      fail_.charge(pos, {&v, &right});
      v = Value(fail_.around(pos, [&] { return detail::compareValues(*op, v, right); }));
    }
    expect(Tok::end);
    return v;
  }

  Value expression() {
    Value v = comparison();
    expect(Tok::end);
    return v;
  }

  // No operators are accepted: "1+2" reads the 1, then fails at position 1 because the end was
  // expected.
  Value singleLiteral() {
    Value v = literal();
    expect(Tok::end);
    return v;
  }

  // Reads {'a': 'b', 'c': 'd'} into pairs in written order, keeping duplicate keys. "{}" gives an
  // empty result and a comma before the closing brace is allowed.
  std::vector<std::pair<std::string, std::string>> sourceList() {
    std::vector<std::pair<std::string, std::string>> out;
    expect(Tok::lbrace);
    while (peek().kind != Tok::rbrace) {
      if (out.size() >= kMaxListItems) fail_.at(peek().pos, fmt::format("more than {} items", kMaxListItems));
      std::string cls = expectText();
      expect(Tok::colon);
      std::string attr = expectText();
      out.emplace_back(std::move(cls), std::move(attr));
      if (peek().kind != Tok::comma) break;
      next();
    }
    expect(Tok::rbrace);
    expect(Tok::end);
    return out;
  }

 private:
  // Looking ahead past the end yields the end token, so callers need no length check.
  const Token& peek(std::size_t ahead = 0) const { return t_[std::min(i_ + ahead, t_.size() - 1)]; }
  // Stays on the end token once it is reached. The returned reference points into t_, which does
  // not change during parsing, so it remains valid after further calls.
  const Token& next() {
    const Token& t = t_[i_];
    if (i_ + 1 < t_.size()) ++i_;
    return t;
  }
  void expect(Tok kind) {
    if (peek().kind != kind) {
      Token wanted{kind, 0, {}, {}};
      fail_.at(peek().pos, fmt::format("expected {}, found {}", describe(wanted), describe(peek())));
    }
    next();
  }
  std::string expectText() {
    if (peek().kind != Tok::text) fail_.at(peek().pos, fmt::format("expected text, found {}", describe(peek())));
    return std::string(next().value.asText());
  }

  // Counts one nesting level for as long as it is in scope. Parentheses, literal tuples and
  // conversions recurse, so this limit bounds the call stack. If the constructor throws, its
  // destructor does not run and the count stays raised, which is harmless because the parse ends
  // there.
  struct Nest {
    Nest(Parser& p, std::size_t pos) : p_(p) {
      if (++p_.depth_ > kMaxNesting) p_.fail_.at(pos, fmt::format("nesting deeper than {}", kMaxNesting));
    }
    ~Nest() { --p_.depth_; }
    Parser& p_;
  };

  // Only looks and consumes nothing, so callers can record the operator's position before
  // skipCompareOp(). "not" counts only when "in" follows, and that operator spans two tokens.
  std::optional<Compare> compareOp() const {
    switch (peek().kind) {
      case Tok::eq: return Compare::eq;
      case Tok::ne: return Compare::ne;
      case Tok::lt: return Compare::lt;
      case Tok::le: return Compare::le;
      case Tok::gt: return Compare::gt;
      case Tok::ge: return Compare::ge;
      case Tok::name:
        if (peek().text == "in") return Compare::in;
        if (peek().text == "not" && peek(1).kind == Tok::name && peek(1).text == "in") return Compare::notIn;
        return std::nullopt;
      default: return std::nullopt;
    }
  }
  void skipCompareOp(Compare op) {
    next();
    if (op == Compare::notIn) next();
  }

  Value comparison() {
    Value left = sum();
    if (auto op = compareOp()) {
      const std::size_t pos = peek().pos;
      skipCompareOp(*op);
      const Value right = sum();
      fail_.charge(pos, {&left, &right});
      left = Value(fail_.around(pos, [&] { return detail::compareValues(*op, left, right); }));
      // "1 < 2 < 3" fails at position 6, the second operator. "(1 < 2) < 3" gets past this check,
      // because the parentheses are read as an atom.
      if (compareOp()) fail_.at(peek().pos, "chained comparisons are not supported");
    }
    return left;
  }

  // The loop groups from the left: 10 - 3 - 2 is (10 - 3) - 2 = 5. Operands are charged before the
  // operation runs, its result afterwards by around().
  Value sum() {
    Value v = product();
    while (peek().kind == Tok::plus || peek().kind == Tok::minus) {
      const Token& op = next();
      const Arith a = op.kind == Tok::plus ? Arith::add : Arith::sub;
      const std::size_t pos = op.pos;
      const Value right = product();
      fail_.charge(pos, {&v, &right});
      v = fail_.around(pos, [&] { return detail::arithmetic(a, v, right); });
    }
    return v;
  }

  // Binds tighter than sum() because sum() takes its operands from here. It also groups from the
  // left, so a / b * c is (a / b) * c.
  Value product() {
    Value v = term();
    for (;;) {
      Arith a;
      switch (peek().kind) {
        case Tok::star: a = Arith::mul; break;
        case Tok::slash: a = Arith::div; break;
        case Tok::dslash: a = Arith::floorDiv; break;
        case Tok::percent: a = Arith::mod; break;
        default: return v;
      }
      const std::size_t pos = next().pos;
      const Value right = term();
      fail_.charge(pos, {&v, &right});
      v = fail_.around(pos, [&] { return detail::arithmetic(a, v, right); });
    }
  }

  Value term() { return steps(atom()); }

  // A sign is accepted only directly before a number. In "1 - -2" sum() takes the first minus and
  // this rule the second, giving 3.
  Value atom() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::text:
      case Tok::integer:
      case Tok::decimal:
      case Tok::plus:
      case Tok::minus:
        return scalarLiteral();
      case Tok::value:
        return next().value;
      case Tok::lparen: {
        Nest nest(*this, t.pos);
        next();
        if (peek().kind == Tok::rparen) {
          next();
          List empty;
          empty.kind = ListKind::tuple;
          return Value(std::move(empty));
        }
        Value first = comparison();
        // Without a comma the parentheses only group: "(5)" is the number 5, while "(5,)" is a
        // tuple of one item.
        if (peek().kind != Tok::comma) {
          expect(Tok::rparen);
          return first;
        }
        List items{std::move(first)};
        items.kind = ListKind::tuple;
        while (peek().kind == Tok::comma) {
          next();
          // Checked before the item limit, so a full tuple may still end with a comma.
          if (peek().kind == Tok::rparen) break;
          if (items.size() >= kMaxListItems) fail_.at(peek().pos, fmt::format("more than {} items", kMaxListItems));
          items.push_back(comparison());
        }
        expect(Tok::rparen);
        return Value(std::move(items));
      }
      case Tok::name: {
        // A conversion name counts only with an opening parenthesis after it. Any other name in
        // this place fails, as expressions have no variables.
        if (detail::isConversion(t.text) && peek(1).kind == Tok::lparen) {
          const std::size_t pos = t.pos;
          const std::string name = t.text;
          Nest nest(*this, pos);
          next();
          next();
          const Value argument = comparison();
          expect(Tok::rparen);
          fail_.charge(pos, {&argument});
          return fail_.around(pos, [&] { return detail::convert(name, argument); });
        }
        fail_.at(t.pos, fmt::format("unknown name '{}'", t.text));
      }
      default:
        fail_.at(t.pos, fmt::format("unexpected {}", describe(t)));
    }
  }

  /// A text or a (signed) number.
  Value scalarLiteral() {
    const Token& t = peek();
    if (t.kind == Tok::text) return next().value;
    bool negative = false;
    std::size_t pos = t.pos;
    if (t.kind == Tok::plus || t.kind == Tok::minus) {
      negative = t.kind == Tok::minus;
      next();
    }
    const Token& n = peek();
    if (n.kind == Tok::decimal) {
      next();
      return Value(negative ? -n.value.asDouble() : n.value.asDouble());
    }
    if (n.kind == Tok::integer) {
      next();
      // Negating 2^63 as a signed 64-bit number is impossible, so the minimum is returned
      // directly. Without a minus the value does not fit and fails. Every other integer is at most
      // 2^63 - 1, so the negation below cannot overflow.
      if (n.text == "2^63") {
        if (!negative) fail_.at(n.pos, "number out of range");
        return Value(std::numeric_limits<std::int64_t>::min());
      }
      return Value(negative ? -n.value.asInt() : n.value.asInt());
    }
    // Reports the token the literal began with: "-(1)" gives "unexpected '-'" at position 0.
    fail_.at(pos, fmt::format("unexpected {}", describe(t)));
  }

  // Parentheses here make a tuple even around a single item, so "(5)" is a tuple of one, unlike in
  // atom(). A missing comma, as in "(1 2)", ends the loop and fails at the closing parenthesis
  // check.
  Value literal() {
    const Token& t = peek();
    if (t.kind != Tok::lparen) return scalarLiteral();
    Nest nest(*this, t.pos);
    next();
    List items;
    items.kind = ListKind::tuple;
    while (peek().kind != Tok::rparen) {
      if (items.size() >= kMaxListItems) fail_.at(peek().pos, fmt::format("more than {} items", kMaxListItems));
      items.push_back(literal());
      if (peek().kind != Tok::comma) break;
      next();
    }
    expect(Tok::rparen);
    return Value(std::move(items));
  }

  /// NAME "(" literals ")" applied to `base`.
  Value call(const Value& base, const Token& nameToken) {
    if (nameToken.kind != Tok::name)
      fail_.at(nameToken.pos, fmt::format("expected an operation, found {}", describe(nameToken)));
    const std::size_t pos = nameToken.pos;
    const std::string name = nameToken.text;
    // Unknown operations fail before their arguments are read, so the error points at the name.
    if (!detail::isOperation(name)) fail_.at(pos, fmt::format("unknown operation '{}'", name));
    next();
    expect(Tok::lparen);
    List args;
    while (peek().kind != Tok::rparen) {
      if (args.size() >= kMaxListItems) fail_.at(peek().pos, fmt::format("more than {} items", kMaxListItems));
      args.push_back(literal());
      if (peek().kind != Tok::comma) break;
      next();
    }
    expect(Tok::rparen);
    // Wrapped in a Value only so that the arguments can be charged; the operation itself receives
    // the list.
    const Value arguments(args);
    fail_.charge(pos, {&base, &arguments});
    return fail_.around(pos, [&] { return detail::callOperation(name, base, args); });
  }

  // Applies steps in a loop, so a long chain adds no nesting depth; the work budget limits it
  // instead. Each step sees the result of the one before.
  Value steps(Value v) {
    for (;;) {
      if (peek().kind == Tok::dot) {
        next();
        v = call(v, peek());
      } else if (peek().kind == Tok::lbracket) {
        v = subscript(v);
      } else {
        return v;
      }
    }
  }

  // One side of a subscript. Nothing before ":" or "]" means the bound was left out. Signed
  // integers are accepted, while "1.0" fails because it is a decimal.
  std::optional<std::int64_t> bound() {
    const Token& t = peek();
    if (t.kind == Tok::colon || t.kind == Tok::rbracket) return std::nullopt;
    const Value v = scalarLiteral();
    if (!v.isInt()) fail_.at(t.pos, "index must be a whole number");
    return v.asInt();
  }

  // "[2]" picks an item; "[1:]", "[:3]" and "[:]" are slices with missing bounds passed on as
  // nullopt. "[]" fails with "index missing", and a second colon fails because "]" is expected.
  Value subscript(const Value& base) {
    const std::size_t pos = next().pos;
    const auto lower = bound();
    if (peek().kind == Tok::colon) {
      next();
      const auto upper = bound();
      expect(Tok::rbracket);
      fail_.charge(pos, {&base});
      return fail_.around(pos, [&] { return detail::sliceValue(base, lower, upper); });
    }
    if (!lower) fail_.at(peek().pos, "index missing");
    expect(Tok::rbracket);
    fail_.charge(pos, {&base});
    return fail_.around(pos, [&] { return detail::indexValue(base, *lower); });
  }

  std::vector<Token> t_;
  std::size_t i_ = 0;
  int depth_ = 0;
  const Failure& fail_;
};

// Lexes the whole text before any evaluation, so a bad character near the end is reported before
// any operation runs. The returned parser still refers to fail, which the caller must keep alive.
Parser parserFor(const std::vector<ExpressionPart>& parts, const Failure& fail) {
  Lexer lexer(fail);
  return Parser(lexer.run(parts), fail);
}

}  // namespace

// The base value never passes through the lexer, so its size does not count towards the text
// limit; it is charged when the first operation reads it.
Value applyChain(std::string_view chain, const Value& base) {
  const std::vector<ExpressionPart> parts{ExpressionPart::text(std::string(chain))};
  const Failure fail(shownText(parts));
  return parserFor(parts, fail).chain(base);
}

Value evaluateExpression(std::string_view expression) {
  return evaluateExpression(std::vector<ExpressionPart>{ExpressionPart::text(std::string(expression))});
}

// The form to use when values are spliced in: they reach the parser as they are, without being
// written out and read back.
Value evaluateExpression(const std::vector<ExpressionPart>& parts) {
  const Failure fail(shownText(parts));
  return parserFor(parts, fail).expression();
}

Value parseLiteral(std::string_view text) {
  const std::vector<ExpressionPart> parts{ExpressionPart::text(std::string(text))};
  const Failure fail(shownText(parts));
  return parserFor(parts, fail).singleLiteral();
}

std::vector<std::pair<std::string, std::string>> parseSourceList(std::string_view text) {
  const std::vector<ExpressionPart> parts{ExpressionPart::text(std::string(text))};
  const Failure fail(shownText(parts));
  return parserFor(parts, fail).sourceList();
}

// Kinds without a case, none among them, are false. A text is judged by length alone, so "0" and
// "false" are true. NaN is true, as it differs from 0.0.
bool isTrue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::boolean: return value.asBool();
    case Value::Kind::integer: return value.asInt() != 0;
    case Value::Kind::floating: return value.asDouble() != 0.0;
    case Value::Kind::text: return !value.asText().empty();
    case Value::Kind::list: return !value.asList().empty();
    default: return false;
  }
}

// Not the exact opposite of isTrue(): a kind that has no case in either function gives false in
// both. Zero and false count as empty, NaN does not.
bool isEmptyValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::none: return true;
    case Value::Kind::boolean: return !value.asBool();
    case Value::Kind::integer: return value.asInt() == 0;
    case Value::Kind::floating: return value.asDouble() == 0.0;
    case Value::Kind::text: return value.asText().empty();
    case Value::Kind::list: return value.asList().empty();
    default: return false;
  }
}

}  // namespace zuvo::legacy::value_ops
