// The mapping table of the file data store and the encoding of its values.
//
// Every stored class has an ordered list of entries; an entry names the
// file kind that holds an attribute and, for INI files, the section, the
// option and whether the value is JSON. A section or option may hold one
// placeholder "<attribute>", filled from the object's map. For the kinds
// "key" and "pro" an entry only says which attributes come from that file.
//
// Values in INI files: JSON entries as compact JSON, with U+0085, U+2028 and
// U+2029 as \u escapes; other values as text with four escapes (line break,
// ";", "#", "%"). A backslash is not escaped, so a text's own backslash
// followed by "n" reads back as a line break (the format's one lossy case,
// kept so that stored files keep their meaning). The escapes have no form
// for the other characters at which the INI reader splits lines ("\r", "\v",
// "\f", 0x1c-0x1e, U+0085, U+2028, U+2029): a text holding one is refused
// before anything is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::backend::file {

enum class FileKind { key, ini, pro, sw, hw };

/// "key", "ini", "pro", "sw" or "hw".
std::string_view fileKindName(FileKind kind);

struct MappingEntry {
  FileKind kind;
  /// The attribute stored; "*" stands for every attribute.
  std::string attribute;
  std::string section;
  std::string option;
  bool json = false;
};

/// `PLACEHOLDER_REGEX`: a section or option holding one "<attribute>".
inline constexpr std::string_view PLACEHOLDER_REGEX = "^(.*)<([^>]+)>(.*)$";
/// `PRODUCT_FILENAME_REGEX`: groups 1 to 3 are the product id, the product
/// version and the package version of a product control file's name.
inline constexpr std::string_view PRODUCT_FILENAME_REGEX = "^([a-zA-Z0-9_.-]+)_([\\w.]+)-([\\w.]+)\\.(local|net)boot$";

/// The entries of a class (a class without a list of its own takes the one
/// it shares, e.g. BoolConfig takes Config's), or nullptr when the store
/// keeps no such class.
const std::vector<MappingEntry>* mappingFor(std::string_view className);

/// The file kinds of the entries, each once, in the order they first appear.
std::vector<FileKind> kindsInOrder(const std::vector<MappingEntry>& entries);

/// Fills the placeholder of a section or option text from the object map
/// (the attribute's value as text; absent gives ""). The product type of a
/// products-on-client states section is shortened ("LocalbootProduct" to
/// "localboot", "NetbootProduct" to "netboot").
std::string fillPlaceholder(std::string_view pattern, const Map& objectMap);

/// The text stored in an INI file for a value, or absent for no value.
/// JSON entries: compact JSON (true/false, no blanks). Others: "True" /
/// "False", decimal digits, "YYYY-MM-DD HH:MM:SS" for times, escaped text.
/// `attribute` names the value in the error of escapeText.
Value encodeValue(const Value& value, bool json, std::string_view attribute);
/// The value of a stored option: parsed JSON (maps naming a class become
/// objects) for JSON entries, else the text with the escapes removed.
Value decodeValue(std::string_view stored, bool json);

/// Line break to "\n", ";" to "\;", "#" to "\#", "%" to "%%", in one pass.
/// A text holding another line boundary of the INI reader fails with
/// BackendBadValueError "Text of '<attribute>' holds U+2028, which the file
/// store cannot keep".
std::string escapeText(std::string_view text, std::string_view attribute);
/// BackendBadValueError as in escapeText when the text holds a line boundary
/// other than "\n" (the INI and control-file readers split lines there).
void requireKeepable(std::string_view text, std::string_view attribute);
/// The text the store reads back for a text it writes: the INI reader strips
/// white space at both ends of the escaped value. Records are matched in
/// this form, so a text with blanks at an end finds its stored entry.
std::string storedText(std::string_view text);
/// What replacing, in this order, "\n", "\;", "\#" and "%%" gives, in one
/// pass.
std::string unescapeText(std::string_view text);

/// The characters that no INI section or option name of the store may hold:
/// the reader takes ";" and "#" as comments, "[" and "]" as a section header,
/// "=" and ":" as the end of an option name, and a line break ends the line
/// (so does every other line boundary of the reader, refused as well).
inline constexpr std::string_view kIniNameBreakers = ";#[]=:\n\r";

/// The attribute placeholders of the entries' section and option names whose
/// values the object map carries; every filled value must be free of
/// kIniNameBreakers and of line boundaries. Throws BackendBadValueError naming the class, the
/// attribute and the value, so nothing is written that the reader would
/// take apart.
void requireIniNames(std::string_view className, const std::vector<MappingEntry>& entries, const Map& objectMap);
/// The same for one value that becomes a name; a name that is empty or
/// begins or ends with white space (which the INI reader strips) is refused
/// too.
void requireIniName(std::string_view className, std::string_view attribute, const std::string& value);

/// `what` must be usable as one path component: not empty, not "." or "..",
/// no "/" and no NUL. Throws BackendBadValueError naming `what` and the value.
const std::string& requirePathComponent(std::string_view what, const std::string& value);

}  // namespace zuvo::legacy::backend::file
