/*
 * Turns Base64 text into bytes by gathering four six-bit digits in an accumulator and emitting
 * three bytes per full group. A shorter last group is finished after the loop, so padding only
 * marks the end and is not counted.
 */
#include "zuvocommon/utils/base64_decode.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common {

std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  bool padded = false;
  for (const char c : text) {
    int digit;
    if (c >= 'A' && c <= 'Z') {
      digit = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      digit = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      digit = c - '0' + 52;
    } else if (c == '+') {
      digit = 62;
    } else if (c == '/') {
      digit = 63;
    } else if (c == '=') {
      padded = true;
      continue;
    } else if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
      continue;
    } else {
      throw ValueError(fmt::format("Invalid Base64 character '{}'", c));
    }
    if (padded) throw ValueError("Base64 data after padding");
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    // "TWFu" gives the digits 19, 22, 5 and 46, which pack into 0x4D616E, the bytes of "Man".
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xff);
      out += static_cast<char>((bits >> 8) & 0xff);
      out += static_cast<char>(bits & 0xff);
      bits = 0;
      count = 0;
    }
  }
  // A lone digit holds six bits, too few for a byte.
  if (count == 1) throw ValueError("Truncated Base64 data");
  // Two digits hold 12 bits, of which the low four are dropped: "TQ" packs to 1232, and 1232 >> 4
  // is 77, "M".
  if (count == 2) out += static_cast<char>((bits >> 4) & 0xff);
  if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xff);
    out += static_cast<char>((bits >> 2) & 0xff);
  }
  return out;
}

}  // namespace zuvo::common
