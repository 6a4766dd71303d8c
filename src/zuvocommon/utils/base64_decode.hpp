// Base64 decoding (the encoder is in helpers.hpp).
#pragma once

#include <string>
#include <string_view>

namespace zuvo::common {

/// The bytes of Base64 text (RFC 4648; line breaks and blanks ignored,
/// padding optional). Throws ValueError for any other character.
std::string base64_decode(std::string_view text);

}  // namespace zuvo::common
