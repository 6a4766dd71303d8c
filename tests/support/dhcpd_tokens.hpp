// What the DHCP server reads from a configuration file: its tokens, written
// here from the rules of its lexer (independently of the file model under
// test), so that tests can say that a rewrite left a statement's meaning
// alone.
//
//   - white space is an ASCII blank, tab, line feed, vertical tab, form feed
//     or carriage return; it only separates tokens;
//   - "#" starts a comment that runs to the next line feed, whatever the
//     line holds before it, or through a byte 0xFF: that byte is the
//     lexer's end of input, which ends a comment (the rest of the line is
//     read live) and, outside one, ends the tokens;
//   - a double quote starts a string up to the next unescaped double quote;
//     "\t", "\r", "\n", "\b", up to three octal digits and "\x" with up to
//     two hex digits stand for their byte, a backslash before any other
//     character for that character;
//   - a digit or "-" starts a number-or-name and a letter a name, both runs
//     of ASCII letters, digits, "-" and "_";
//   - every other byte (".", ":", ",", braces, parentheses, a byte above
//     0x7f, ...) is a token of its own.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::test {

struct DhcpdToken {
  enum Kind { word, string, punct } kind;
  std::string text;  // a string's decoded bytes

  bool operator==(const DhcpdToken&) const = default;
};

std::ostream& operator<<(std::ostream& out, const DhcpdToken& token);

/// The tokens of a file's bytes; a string left open at the end reads to the end.
std::vector<DhcpdToken> dhcpdTokens(std::string_view bytes);

/// The tokens without the host blocks (`host NAME { ... }`) of the given
/// names (in any letter case, as the server reads them).
std::vector<DhcpdToken> withoutHosts(const std::vector<DhcpdToken>& tokens, const std::vector<std::string>& names);

/// The content (between its braces) of every host block named `name` (in
/// any letter case), in file order, each as its tokens' texts with a blank
/// only between two words: "hardware ethernet 02:00:00:00:00:01;".
std::vector<std::string> hostBlocks(const std::vector<DhcpdToken>& tokens, const std::string& name);

/// A readable account of the first place where two token lists differ, or
/// "" when they are equal.
std::string firstDifference(const std::vector<DhcpdToken>& before, const std::vector<DhcpdToken>& after);

}  // namespace zuvo::test
