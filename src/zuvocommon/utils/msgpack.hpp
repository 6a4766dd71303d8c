// MessagePack encoding and decoding of Value.
//
// Maps keep their order; str and bin stay text and bytes; integers, floats
// and booleans keep their kind. Objects of the object model are written in
// their wire form, dates and date-times as ISO 8601 text.
#pragma once

#include <string>
#include <string_view>

#include "zuvocommon/types/value.hpp"

namespace zuvo {

/// The value as MessagePack bytes.
std::string msgpack_encode(const Value& value);
/// Decodes MessagePack bytes. Throws ValueError on invalid or truncated data
/// and on an unsigned integer above 2^63-1, which a value cannot hold exactly.
Value msgpack_decode(std::string_view data);
/// msgpack_decode for bytes given away: the memory of the part already read
/// is reused for the result, so large data needs little fresh memory.
Value msgpack_decode_consuming(std::string data);

}  // namespace zuvo
