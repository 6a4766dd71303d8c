// Helpers shared by the coercion sources (not part of the public interface).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::coercion_detail {

[[noreturn]] inline void fail(std::string message) { throw ValueError(std::move(message)); }

/// The text without white space (Unicode White_Space) at both ends.
std::string_view stripWhitespace(std::string_view text);

/// Whether the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view text);

/// The number of a decimal text already checked for its form (digits, one
/// point, an exponent), read with "." as the decimal point in any locale;
/// out of range: infinity or zero with the sign.
double parseDecimal(const std::string& text);

/// Applies f to every element of forceList(value), collecting the results.
template <class F>
List eachOf(const Value& value, F&& f) {
  List out;
  if (value.isList()) {
    const List& in = value.asList();
    out.reserve(in.size());
    for (const Value& e : in) out.emplace_back(f(e));
  } else {
    out.emplace_back(f(value));
  }
  return out;
}

}  // namespace zuvo::common::coercion_detail
