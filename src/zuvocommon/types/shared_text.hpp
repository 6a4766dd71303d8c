// Text values for decoders: the texts that repeat across the records of one
// answer (time stamps, states, names that two attributes share) are held
// once, as copies of one text value are.
#pragma once

#include <string_view>

#include "zuvocommon/types/value.hpp"

namespace zuvo {

/// A text value equal to Value(s) in every way; a text of 15 to 64 bytes
/// shares its storage with an equal text made recently on this thread.
Value sharedText(std::string_view s);

}  // namespace zuvo
