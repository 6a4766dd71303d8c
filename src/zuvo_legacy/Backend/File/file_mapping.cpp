/*
 * Maps each stored class to the files, sections and options that hold its attributes, and turns
 * values into file text and back. A caller asks mappingFor for a class's entries, takes the file
 * kinds from kindsInOrder, and fills each section and option name through fillPlaceholder. Values
 * go out through encodeValue and come back through decodeValue; the text escapes on both sides
 * must stay mirror images. The require functions throw BackendBadValueError for names and texts
 * that would not survive the round trip, so they have to run before a write starts. The one shared
 * state is the constant table, built on first use.
 */
#include "zuvo_legacy/Backend/File/file_mapping.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/pytext.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy::backend::file {

namespace {

// The json flag defaults to false, so an entry is plain escaped text unless its row ends in true.
// Changing the flag of an existing row changes how files already on disk are read.
MappingEntry ini(std::string attribute, std::string section, std::string option, bool json = false) {
  return {FileKind::ini, std::move(attribute), std::move(section), std::move(option), json};
}
// Section and option stay empty here and for pro, because these kinds do not address a value by
// section and option.
MappingEntry key(std::string attribute) { return {FileKind::key, std::move(attribute), {}, {}, false}; }
MappingEntry pro(std::string attribute) { return {FileKind::pro, std::move(attribute), {}, {}, false}; }

// Appends the attributes common to all product classes after those passed in, so a class's own
// attribute, such as userLoginScript, comes first in its list.
std::vector<MappingEntry> productEntries(std::vector<MappingEntry> entries) {
  for (const char* attribute :
       {"name", "licenseRequired", "setupScript", "uninstallScript", "updateScript", "alwaysScript", "onceScript",
        "customScript", "priority", "description", "advice", "changelog", "productClassIds", "windowsSoftwareIds"})
    entries.push_back(pro(attribute));
  return entries;
}

using Table = std::map<std::string, std::vector<MappingEntry>, std::less<>>;

// The classes that have a list of their own, in the order of the layout
// description; each list in the order the engines handle it.
Table buildTable() {
  Table t;
  // Each config has a section named by its own id. The two flags and the two value lists are JSON,
  // so they come back as booleans and lists; type and description come back as plain text.
  t["Config"] = {ini("type", "<id>", "type"),
                 ini("description", "<id>", "description"),
                 ini("editable", "<id>", "editable", true),
                 ini("multiValue", "<id>", "multivalue", true),
                 ini("possibleValues", "<id>", "possiblevalues", true),
                 ini("defaultValues", "<id>", "defaultvalues", true)};
  t["ZuvoClient"] = {key("zuvoHostKey"),
                     ini("oneTimePassword", "info", "onetimepassword"),
                     ini("description", "info", "description"),
                     ini("notes", "info", "notes"),
                     ini("hardwareAddress", "info", "hardwareaddress"),
                     ini("ipAddress", "info", "ipaddress"),
                     ini("inventoryNumber", "info", "inventorynumber"),
                     ini("created", "info", "created"),
                     ini("lastSeen", "info", "lastseen")};
  // One depot's attributes are spread over four fixed sections of its file. The same option name
  // recurs in several of them, for example "remoteurl" in both depotshare and repository, so an
  // option is identified only together with its section.
  t["ZuvoDepotserver"] = {key("zuvoHostKey"),
                          ini("description", "depotserver", "description"),
                          ini("notes", "depotserver", "notes"),
                          ini("hardwareAddress", "depotserver", "hardwareaddress"),
                          ini("ipAddress", "depotserver", "ipaddress"),
                          ini("inventoryNumber", "depotserver", "inventorynumber"),
                          ini("networkAddress", "depotserver", "network"),
                          ini("isMasterDepot", "depotserver", "ismasterdepot", true),
                          ini("masterDepotId", "depotserver", "masterdepotid"),
                          ini("depotRemoteUrl", "depotshare", "remoteurl"),
                          ini("depotWebdavUrl", "depotshare", "webdavurl"),
                          ini("depotLocalUrl", "depotshare", "localurl"),
                          ini("repositoryRemoteUrl", "repository", "remoteurl"),
                          ini("repositoryLocalUrl", "repository", "localurl"),
                          ini("maxBandwidth", "repository", "maxbandwidth"),
                          ini("workbenchLocalUrl", "workbench", "localurl"),
                          ini("workbenchRemoteUrl", "workbench", "remoteurl")};
  // Here the option is the variable part: every config state of a host is one line in the section
  // "generalconfig", keyed by the config id.
  t["ConfigState"] = {ini("values", "generalconfig", "<configId>", true)};
  t["Product"] = productEntries({});
  t["LocalbootProduct"] = productEntries({pro("userLoginScript")});
  t["NetbootProduct"] = productEntries({pro("pxeConfigTemplate")});
  t["ProductProperty"] = {pro("*")};
  t["ProductDependency"] = {pro("*")};
  t["ProductOnDepot"] = {ini("productType", "<productId>-state", "producttype"),
                         ini("productVersion", "<productId>-state", "productversion"),
                         ini("packageVersion", "<productId>-state", "packageversion"),
                         ini("locked", "<productId>-state", "locked")};
  // productType stands before the last two entries because their section name is filled from it.
  // Those two entries point at the same option: its text holds both values as
  // "<status>:<request>", for example "installed:none", so neither can be read or replaced as if
  // it owned the whole option.
  t["ProductOnClient"] = {ini("productType", "<productId>-state", "producttype"),
                          ini("actionProgress", "<productId>-state", "actionprogress"),
                          ini("productVersion", "<productId>-state", "productversion"),
                          ini("packageVersion", "<productId>-state", "packageversion"),
                          ini("modificationTime", "<productId>-state", "modificationtime"),
                          ini("lastAction", "<productId>-state", "lastaction"),
                          ini("actionResult", "<productId>-state", "actionresult"),
                          ini("targetConfiguration", "<productId>-state", "targetconfiguration"),
                          ini("installationStatus", "<productType>_product_states", "<productId>"),
                          ini("actionRequest", "<productType>_product_states", "<productId>")};
  t["ProductPropertyState"] = {ini("values", "<productId>-install", "<propertyId>", true)};
  t["Group"] = {ini("description", "<id>", "description"),
                ini("parentGroupId", "<id>", "parentgroupid"),
                ini("notes", "<id>", "notes")};
  // A membership has no attribute to store: the object id as an option name in the group's section
  // is the record itself.
  t["ObjectToGroup"] = {ini("*", "<groupId>", "<objectId>")};
  return t;
}

// Classes that use another class's list.
constexpr std::pair<std::string_view, std::string_view> kSharedLists[] = {
    {"UnicodeConfig", "Config"},
    {"BoolConfig", "Config"},
    {"ZuvoConfigserver", "ZuvoDepotserver"},
    {"UnicodeProductProperty", "ProductProperty"},
    {"BoolProductProperty", "ProductProperty"},
    {"HostGroup", "Group"},
    {"ProductGroup", "Group"},
};

// The function-local static is built once, on the first call, and is not changed afterwards.
// Pointers into it, such as those mappingFor returns, therefore stay valid while the program runs.
const Table& table() {
  static const Table t = buildTable();
  return t;
}

}  // namespace

std::string_view fileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::key: return "key";
    case FileKind::ini: return "ini";
    case FileKind::pro: return "pro";
    case FileKind::sw: return "sw";
    case FileKind::hw: return "hw";
  }
  // Reached only by a value that is none of the enumerators, for example one made by a cast.
  return "";
}

// Swaps a sharing class for the list's owner, then looks the owner up: "BoolConfig" becomes
// "Config", while "Config" itself passes through unchanged. The loop does not stop at a hit, which
// is harmless as long as no owner is also listed as a sharing class. The caller must test for
// nullptr and does not own the result.
const std::vector<MappingEntry>* mappingFor(std::string_view className) {
  for (const auto& [name, owner] : kSharedLists)
    if (name == className) className = owner;
  // The table's std::less<> comparator lets a string_view be looked up without building a
  // std::string first.
  auto it = table().find(className);
  return it == table().end() ? nullptr : &it->second;
}

// The linear search is enough for a handful of kinds and keeps the order of the list, which a set
// would lose. The ZuvoClient list gives key, then ini.
std::vector<FileKind> kindsInOrder(const std::vector<MappingEntry>& entries) {
  std::vector<FileKind> kinds;
  for (const auto& entry : entries)
    if (std::find(kinds.begin(), kinds.end(), entry.kind) == kinds.end()) kinds.push_back(entry.kind);
  return kinds;
}

// Splits the pattern into the text before, the attribute name and the text after, and puts the
// value in the middle. With productType "LocalbootProduct", "<productType>_product_states" becomes
// "localboot_product_states". Only one placeholder is filled per pattern; the result is not
// searched again.
std::string fillPlaceholder(std::string_view pattern, const Map& objectMap) {
  static const common::Regex placeholder(PLACEHOLDER_REGEX);
  auto match = placeholder.search(pattern);
  if (!match) return std::string(pattern);
  const std::string& attribute = match->group(2);
  const Value* value = objectMap.find(attribute);
  // An absent attribute and one without a value are treated alike, so "<productId>-state" without
  // a productId becomes "-state" and raises no error.
  std::string text = value && !value->isNone() ? common::forceUnicode(*value) : std::string();
  // Only the two long class names are shortened. Any other text, including an already short
  // "localboot", is used as it is.
  if (attribute == "productType") {
    if (text == "LocalbootProduct") text = "localboot";
    else if (text == "NetbootProduct") text = "netboot";
  }
  return match->group(1) + text + match->group(3);
}

// A value of none gives none back rather than empty text, so the caller can tell "no value" from
// an empty string.
Value encodeValue(const Value& value, bool json, std::string_view attribute) {
  if (value.isNone()) return Value();
  if (json) {
    std::string text = toJson(value);
    // The INI reader keeps a ";" or "#" only after an odd number of quotes;
    // an escaped quote in a JSON string spoils that count, so then both
    // characters are written as JSON escapes, which read back the same.
    if (text.find("\\\"") != std::string::npos) {
      std::string out;
      out.reserve(text.size());
      for (char c : text) {
        if (c == ';') out += "\\u003b";
        else if (c == '#') out += "\\u0023";
        else out += c;
      }
      text = std::move(out);
    }
    return Value(json_escape_line_separators(std::move(text)));
  }
  std::string text;
  // Booleans are written in capitalised form here, unlike the lower-case true and false of JSON
  // entries, so the same value looks different depending on the entry's json flag.
  if (value.isBool()) text = value.asBool() ? "True" : "False";
  else if (value.isDate() || value.isDateTime()) text = common::forceZuvoTimestamp(value);
  else text = value.str();
  return Value(escapeText(text, attribute));
}

// A plain entry yields text whatever type was encoded: a boolean written as "True" comes back as
// the text "True". Any conversion is left to the code that builds the object.
Value decodeValue(std::string_view stored, bool json) {
  if (json) return fromJson(stored);
  return Value(unescapeText(stored));
}

// Stops at the first line boundary other than "\n" and reports it by code point. Text that passes
// is left untouched; escaping is a separate step.
void requireKeepable(std::string_view text, std::string_view attribute) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every line boundary of the readers but "\n" would split the value's
    // line, and the escapes have no form for it.
    if (text[i] == '\n' || common::pytext::lineBreakAt(text, i) == 0) continue;
    const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k])); };
    // Rebuilds the code point from its UTF-8 bytes. U+0085 is c2 85, so the second byte is already
    // the number. U+2028 is e2 80 a8: a8 & 3f gives 28, and 2000 | 28 gives 2028. The shortcut
    // holds only for the line boundaries found above, not for other characters starting with these
    // bytes.
    std::uint32_t codePoint = byte(i);  // one byte, or U+0085 (two) or U+2028/U+2029 (three)
    if (codePoint == 0xc2) codePoint = byte(i + 1);
    else if (codePoint == 0xe2) codePoint = 0x2000 | (byte(i + 2) & 0x3f);
    throw BackendBadValueError(
        fmt::format("Text of '{}' holds U+{:04X}, which the file store cannot keep", attribute, codePoint));
  }
}

namespace {

// Escapes without checking, so that storedText can use it on texts that requireKeepable would
// refuse. All four characters are single ASCII bytes, so multi-byte UTF-8 characters pass through
// whole. "50%;a" becomes "50%%\;a".
std::string escapeKeepable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case ';': out += "\\;"; break;
      case '#': out += "\\#"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// The check runs first, so a refused text throws and no partly escaped result gets out.
std::string escapeText(std::string_view text, std::string_view attribute) {
  requireKeepable(text, attribute);
  return escapeKeepable(text);
}

// Strips between escaping and unescaping, as the file would. The order matters for line breaks at
// the ends: they are already backslash pairs when strip runs and so survive. A text of blank, "a",
// line break comes back as "a" and the line break, with only the blank lost.
std::string storedText(std::string_view text) {
  return unescapeText(common::pytext::strip(escapeKeepable(text)));
}

std::string unescapeText(std::string_view text) {
  // One pass that gives what replacing, in this order, "\n", "\;", "\#" and
  // "%%" gives: the three backslash pairs never overlap, no replacement makes
  // a pair of a later step, and a run of "%" is halved (rounded up) either way.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // At the last character there is no partner, so NUL stands in and matches no pair; a lone
    // backslash or "%" at the end is copied as it is.
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '\\' && (next == 'n' || next == ';' || next == '#')) {
      out += next == 'n' ? '\n' : next;
      ++i;
    } else if (c == '%' && next == '%') {
      out += '%';
      // Skipping the second "%" keeps it from starting another pair: "%%%" gives "%" for the first
      // two and then copies the third, two in all.
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Tests for breaking characters before testing for empty or padded names, so a name with both
// problems gets the first message. "pc;1" fails the first test, " pc1" the second.
void requireIniName(std::string_view className, std::string_view attribute, const std::string& value) {
  if (value.find_first_of(kIniNameBreakers) != std::string::npos || common::pytext::hasLineBreak(value))
    throw BackendBadValueError(fmt::format(
        "Invalid {} {} {}: the file backend cannot store ';', '#', '[', ']', '=', ':' or a line break in a name",
        className, attribute, Value(value).repr()));
  // The INI reader strips white space (U+001F and U+00A0 among it) at both
  // ends of a name: a name is stored only when it reads back as itself.
  if (value.empty() || common::pytext::strip(value) != value)
    throw BackendBadValueError(fmt::format(
        "Invalid {} {} {}: the file backend cannot store a name that is empty or begins or ends with white space",
        className, attribute, Value(value).repr()));
}

// Checks the values that fillPlaceholder would insert, not the finished names, so the fixed
// brackets of text around a placeholder are not looked at. An attribute used by several entries,
// such as productId, is checked once for each use.
void requireIniNames(std::string_view className, const std::vector<MappingEntry>& entries, const Map& objectMap) {
  static const common::Regex placeholder(PLACEHOLDER_REGEX);
  for (const MappingEntry& entry : entries) {
    if (entry.kind != FileKind::ini) continue;
    for (const std::string* name : {&entry.section, &entry.option}) {
      auto match = placeholder.search(*name);
      if (!match) continue;
      const Value* value = objectMap.find(match->group(2));
      // A missing value is passed over here, although fillPlaceholder turns it into empty text.
      if (value && !value->isNone()) requireIniName(className, match->group(2), common::forceUnicode(*value));
    }
  }
}

// Hands back the same reference on success, so a check can sit inside a path expression. The
// result lives only as long as the argument; do not keep it when a temporary was passed. Names
// with dots inside, such as "a.b", are allowed.
const std::string& requirePathComponent(std::string_view what, const std::string& value) {
  if (value.empty() || value == "." || value == ".." || value.find('/') != std::string::npos ||
      value.find('\0') != std::string::npos)
    throw BackendBadValueError(fmt::format("Invalid {} '{}': not usable as a file name", what, value));
  return value;
}

}  // namespace zuvo::legacy::backend::file
