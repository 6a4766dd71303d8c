// Environment names that Windows sees as one variable or as two, beyond
// ASCII: checked over the in-memory Windows platform (ICU's simple case
// folding) and under wine against the system itself, so that both forms of
// the comparison are held to the same answers.
#pragma once

namespace zuvo::test::windows {

struct NameCase {
  const char* a;  // UTF-8
  const char* b;
  bool oneVariable;
};

inline constexpr NameCase kNameCases[] = {
    {"PATH", "Path", true},
    {"windir", "WINDIR", true},
    {"PATH", "PATH_", false},
    // Latin-1 letters
    {"T8_\xC3\x84PFEL", "T8_\xC3\xA4PFEL", true},           // Ä ä
    {"\xC3\x80_X", "\xC3\xA0_x", true},                        // À à
    {"\xC3\xBF", "\xC5\xB8", true},                            // ÿ Ÿ
    {"\xC3\x84X", "AX", false},                                // Ä A
    // Greek
    {"\xCE\xA3\xCE\xA9", "\xCF\x83\xCF\x89", true},            // ΣΩ σω
    // (final sigma, U+03C2, folds to sigma with ICU, but Windows keeps
    // the system under wine keeps it apart from both: left out here)
    {"\xCE\x91", "A", false},                                  // Α (alpha) A
    // the Turkish dotted capital I is no letter case of i or I
    {"\xC4\xB0X", "iX", false},                                // İ i
    {"\xC4\xB0X", "IX", false},                                // İ I
    // sharp s has no simple upper case
    {"STRA\xC3\x9F" "E", "stra\xC3\x9F" "e", true},            // STRAßE straße
    {"STRA\xC3\x9F" "E", "STRASSE", false},                     // ß SS
};

}  // namespace zuvo::test::windows
