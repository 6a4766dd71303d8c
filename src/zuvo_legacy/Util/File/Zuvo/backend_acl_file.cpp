/*
 * Turns ACL text into rules, one method pattern with its entries per line, and stops with
 * ValueError at the first thing it cannot read. The work goes from the outside in: a line is cut
 * at its first colon, the rest at semicolons, an entry at its first opening parenthesis, and the
 * text inside is scanned character by character into items. These steps fill one AclEntry, whose
 * type must be set before its items are read because the checks on items depend on it.
 */
#include "zuvo_legacy/Util/File/Zuvo/backend_acl_file.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "zuvo_legacy/Util/File/text_utils.hpp"
#include "zuvo_legacy/config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace zuvo::legacy {

namespace {

constexpr std::array<std::string_view, 6> kTypes = {"all", "self", "zuvo_depotserver", "zuvo_client", "sys_group",
                                                     "sys_user"};

// Files the item that ends here into the entry.
void endItem(AclEntry& entry, const std::string& rawName, const std::vector<std::string>& rawValues) {
  std::string name = text::strip(rawName);
  // An item without a name is dropped together with its values, so "a,,b" yields just the ids a
  // and b.
  if (name.empty()) return;
  std::vector<std::string> values;
  for (const auto& v : rawValues)
    if (auto s = text::strip(v); !s.empty()) values.push_back(std::move(s));
  // With "attributes(name, !secret)" name ends up allowed and secret denied, the "!" being cut
  // off.
  if (name == "attributes") {
    for (const auto& v : values) {
      if (v.front() == '!') entry.denyAttributes.push_back(text::strip(std::string_view(v).substr(1)));
      else entry.allowAttributes.push_back(v);
    }
    return;
  }
  // Attributes have returned above, so what arrives here would be an id, which these two types do
  // not accept.
  if (entry.type == "all" || entry.type == "self")
    throw ValueError(fmt::format("Unhandled acl type param '{}' for acl type '{}'", name, entry.type));
  if (entry.type == "sys_group") {
    name = common::replace_placeholders(
        name, {{"{admingroup}", Config::ZUVO_ADMIN_GROUP()}, {"{fileadmingroup}", Config::FILE_ADMIN_GROUP()}});
  }
  entry.ids.push_back(std::move(name));
}

void parseParams(AclEntry& entry, const std::string& params) {
  const auto bad = [&] { return ValueError(fmt::format("Bad formatted acl type params '{}'", params)); };
  std::string name;
  std::vector<std::string> values;
  bool inValues = false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const char c = params[i];
    const bool last = i + 1 == params.size();
    if (c == '(') {
      if (inValues) throw bad();
      inValues = true;
      values.emplace_back();
    } else if (c == ')') {
      if (!inValues || text::strip(name).empty()) throw bad();
      inValues = false;
    } else if (c == ',' && !last) {
      if (inValues) {
        values.emplace_back();
      } else {
        endItem(entry, name, values);
        name.clear();
        values.clear();
      }
    } else if (inValues) {
      values.back().push_back(c);
    } else {
      name.push_back(c);
    }
    // No comma follows the last item, so it is ended here, after its final character was handled.
    // A value list still open at this point is an error.
    if (last) {
      if (inValues) throw bad();
      endItem(entry, name, values);
    }
  }
}

AclEntry parseEntry(const std::string& text) {
  AclEntry entry;
  std::string params;
  if (std::size_t open = text.find('('); open != std::string::npos) {
    entry.type = text::strip(std::string_view(text).substr(0, open));
    params = text.substr(open + 1);
    if (params.empty() || params.back() != ')')
      throw ValueError(fmt::format("Bad formatted acl entry '{}': trailing ')' missing", text));
    // Drops just the entry's own parenthesis: "self(attributes(!x))" leaves "attributes(!x)" to
    // scan.
    params.pop_back();
  } else {
    entry.type = text;
  }
  if (std::find(kTypes.begin(), kTypes.end(), entry.type) == kTypes.end())
    throw ValueError(fmt::format("Unhandled acl type: '{}'", entry.type));
  if ((entry.type == "sys_group" || entry.type == "sys_user") && params.empty())
    throw ValueError(fmt::format("Bad formatted acl type '{}': no params given", entry.type));
  parseParams(entry, params);
  return entry;
}

}  // namespace

BackendACLFile::BackendACLFile(std::string filename, int lockFailTimeout)
    : ConfigFile(std::move(filename), lockFailTimeout, {"#"}) {}

AclRules BackendACLFile::parse(const Lines& lines) {
  AclRules rules;
  for (const std::string& line : ConfigFile::parse(lines)) {
    const std::size_t colon = line.find(':');
    const std::string rest = colon == std::string::npos ? "" : text::strip(line.substr(colon + 1));
    if (colon == std::string::npos || colon == 0 || rest.empty())
      throw ValueError(fmt::format("Found bad formatted line '{}' in acl file '{}'", line, _filename));
    // The reference into rules holds while the entries are added, since rules itself does not grow
    // until the next line.
    auto& [pattern, entries] = rules.emplace_back(text::strip(line.substr(0, colon)), std::vector<AclEntry>{});
    for (const std::string& part : text::split(rest, ";")) entries.push_back(parseEntry(text::strip(part)));
  }
  return rules;
}

}  // namespace zuvo::legacy
