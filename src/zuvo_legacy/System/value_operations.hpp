// The fixed set of value operations that hardware-audit configuration texts
// may use: operation chains after a path, attribute name or filter
// ("split()[0]", "lower() in ('a', 'b')"), and value expressions
// ("int(#{...}#) // 1024"). A configuration text is never run as code: it is
// read by one hand-written lexer and recursive-descent parser over `Value`,
// and anything outside the fixed table fails with ValueError naming the text
// and the position.
//
// Semantics follow the dynamic language the configuration was written for:
// text operations work on code points, `//` floors, `%` takes the divisor's
// sign, `str` of a decimal gives the shared float form ("1536.0").
//
// Limits on configuration texts: at most 64 KiB of text, nesting 64 deep,
// 1000 items in a literal list; beyond them the evaluation fails with a clear
// error instead of exhausting the stack. Limits on what an evaluation makes:
// every intermediate text at most 1 MiB, every list at most 100,000 items
// (an operation that would make more fails before it builds the result), and
// whole numbers within 64 bits (a result outside fails, it never wraps). The
// total work of one evaluation is bounded too: the bytes and items that all
// its operations read and make together stay within 64 MiB (kMaxWorkBytes),
// so a long chain over a large text fails instead of running for seconds.
// Each failure names the configuration text.
//
// Thread-safe: nothing is shared between calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::value_ops {

inline constexpr std::size_t kMaxTextSize = 64 * 1024;
inline constexpr int kMaxNesting = 64;
inline constexpr std::size_t kMaxListItems = 1000;
inline constexpr std::size_t kMaxResultBytes = 1024 * 1024;
inline constexpr std::size_t kMaxResultItems = 100'000;
inline constexpr std::size_t kMaxWorkBytes = 64 * kMaxResultBytes;

/// One part of a value expression: configuration text to read, or a value
/// that stands as one text-free term (its characters are never lexed).
struct ExpressionPart {
  /// Configuration text (used when `value` is absent).
  std::string code;
  /// A spliced value term.
  std::optional<Value> value;
  /// How the spliced term was written (for positions in error messages).
  std::string written;

  static ExpressionPart text(std::string code) { return {std::move(code), std::nullopt, {}}; }
  static ExpressionPart term(Value value, std::string written) {
    return {{}, std::optional<Value>(std::move(value)), std::move(written)};
  }
};

/// Applies an operation chain ("split()[0]", "upper()[1:3]", "find('x') != -1")
/// to `base`. The chain starts with a call; later calls are preceded by ".";
/// indexes and slices may follow any step; at most one comparison with a
/// literal ends it. Throws ValueError for text outside the fixed set,
/// TypeError for an operation the value's kind does not offer, IndexError for
/// an index out of range.
Value applyChain(std::string_view chain, const Value& base);

/// Evaluates a value expression.
Value evaluateExpression(std::string_view expression);
/// Evaluates a value expression made of text parts and spliced value terms.
Value evaluateExpression(const std::vector<ExpressionPart>& parts);

/// Reads one literal (text, number, parenthesised list).
Value parseLiteral(std::string_view text);

/// Reads a source list: braces around comma-separated pairs of quoted texts
/// ("{'Class': 'attribute', ...}"), in written order.
std::vector<std::pair<std::string, std::string>> parseSourceList(std::string_view text);

/// The truth rule of filters: a true boolean, a number other than 0, a
/// non-empty text and a non-empty list are true; everything else is false.
bool isTrue(const Value& value);

/// The empty values: no value, "", 0, false and the empty list.
bool isEmptyValue(const Value& value);

}  // namespace zuvo::legacy::value_ops
