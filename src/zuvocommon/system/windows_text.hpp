// Texts as a Windows child receives them: UTF-16 on the system's side,
// UTF-8 on ours.
//
// Windows texts (environment blocks, command lines) are sequences of 16-bit
// units that need not be valid UTF-16: a program may hold a lone surrogate
// in its environment, and its children inherit it. On our side such a unit
// is written as the three-byte form UTF-8 would give the code point
// (ED A0 80 to ED BF BF), so that a text read from the system goes back to
// it unchanged. Any other byte sequence that is not UTF-8 cannot reach a
// child unchanged and is refused by the callers, never replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace zuvo::common::windows {

/// True when `text` is UTF-8 in which a lone surrogate may stand in its
/// three-byte form: no overlong form, nothing past U+10FFFF, no truncated
/// sequence, and no high surrogate written directly before a low one (that
/// pair is one character, written in four bytes).
bool isWindowsText(std::string_view text);

/// The UTF-16 units of a text that isWindowsText() accepts. ValueError for
/// any other text.
std::u16string utf16Of(std::string_view text);

/// The text of UTF-16 units, whatever they hold: a lone surrogate becomes
/// its three-byte form, so that utf16Of() gives the units back.
std::string textOfUtf16(std::u16string_view units);

/// Orders two names as the running system orders them without letter
/// case: on Windows by the system's own comparison (CompareStringOrdinal
/// ignoring case), elsewhere by ICU's simple case folding of each code
/// point (what the in-memory Windows platform of the tests stands for).
/// Negative, zero or positive as `a` sorts before, with or after `b`.
int compareNamesWithoutCase(std::string_view a, std::string_view b);

}  // namespace zuvo::common::windows
