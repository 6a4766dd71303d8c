/*
 * Converts method signatures to and from interface-description entries and answers lookups on
 * their parameters. Defaults are stored without names and aligned to the end of the positional
 * names, so lookup, output and parsing all depend on that alignment. The instance name "self"
 * exists only in entries: it is added on output and removed on reading.
 */
#include "zuvocommon/rpc/signature.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common::rpc {

namespace {

std::optional<std::string> optionalText(const Value& v, std::string_view key) {
  if (v.isNone()) return std::nullopt;
  if (!v.isText()) throw TypeError(fmt::format("'{}' of an interface entry must be text or None, not {}", key, v.kindName()));
  // Empty text counts as absent, so an entry with "" for "varargs" yields a method without that
  // parameter.
  if (v.asText().empty()) return std::nullopt;
  return v.asText();
}

Value textOrNone(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

}  // namespace

const Value* Signature::defaultFor(std::size_t index) const {
  // With args a, b, c and two defaults, first is 1, so c (index 2) gets defaults[1]. The pointer
  // refers into this signature and is valid only while its defaults stay unchanged.
  std::size_t first = firstDefaultIndex();
  if (index < first || index >= args.size()) return nullptr;
  return &defaults[index - first];
}

std::optional<std::size_t> Signature::indexOf(std::string_view parameter) const {
  auto it = std::find(args.begin(), args.end(), parameter);
  if (it == args.end()) return std::nullopt;
  return static_cast<std::size_t>(it - args.begin());
}

std::vector<std::string> Signature::params() const {
  std::vector<std::string> out;
  out.reserve(args.size() + 2);
  std::size_t first = firstDefaultIndex();
  // A default and the variable-argument parameter both get a single "*", so these texts alone
  // can't tell them apart; fromInterfaceEntry reads the separate keys instead.
  for (std::size_t i = 0; i < args.size(); ++i) out.push_back(i >= first ? "*" + args[i] : args[i]);
  if (varargs) out.push_back("*" + *varargs);
  if (keywords) out.push_back("**" + *keywords);
  return out;
}

Value Signature::toInterfaceEntry() const {
  List paramList;
  for (auto& p : params()) paramList.emplace_back(std::move(p));
  List argList;
  argList.emplace_back("self");
  for (auto& a : args) argList.emplace_back(a);
  // Append order is the key order of the entry. The exported flag is not written, so a signature
  // read back has it at true.
  Map entry;
  entry.append("name", name);
  entry.append("params", std::move(paramList));
  entry.append("args", std::move(argList));
  entry.append("varargs", textOrNone(varargs));
  entry.append("keywords", textOrNone(keywords));
  // No defaults is written as None, not as an empty list; reading accepts both.
  entry.append("defaults", defaults.empty() ? Value() : Value(defaults));
  entry.append("deprecated", deprecated);
  entry.append("alternative_method", textOrNone(alternative_method));
  entry.append("doc", textOrNone(doc));
  entry.append("annotations", annotations);
  return entry;
}

Signature Signature::fromInterfaceEntry(const Value& entry) {
  if (!entry.isMap()) throw TypeError(fmt::format("Interface entry must be a map, not {}", entry.kindName()));
  const Map& m = entry.asMap();
  Signature s;
  // The name is read first because later error messages quote it.
  const Value& name = m.at("name");
  if (!name.isText()) throw TypeError("'name' of an interface entry must be text");
  s.name = name.asText();

  const Value& args = m.at("args");
  if (!args.isList()) throw TypeError(fmt::format("'args' of method '{}' must be a list", s.name));
  for (const auto& a : args.asList()) {
    if (!a.isText()) throw TypeError(fmt::format("'args' of method '{}' must hold texts", s.name));
    // Drops "self" wherever it stands, not just in front.
    if (a.asText() != "self") s.args.push_back(a.asText());
  }
  s.varargs = optionalText(m.at("varargs"), "varargs");
  s.keywords = optionalText(m.at("keywords"), "keywords");

  const Value& defaults = m.at("defaults");
  if (defaults.isList()) {
    // The defaults belong to the last names of `args` as the entry lists them
    // ("self" counted); a default that would fall on "self" is dropped.
    const List& d = defaults.asList();
    // For args self, a and defaults [1, 2], usable is 1 and a keeps 2, the last value. The cut
    // also maintains the rule that there are never more defaults than args.
    std::size_t usable = std::min(d.size(), s.args.size());
    s.defaults.assign(d.end() - static_cast<std::ptrdiff_t>(usable), d.end());
  } else if (!defaults.isNone()) {
    throw TypeError(fmt::format("'defaults' of method '{}' must be a list or None", s.name));
  }

  // These keys may be missing, hence find instead of at. Annotations of another kind than a map
  // are ignored without an error.
  if (const Value* v = m.find("deprecated")) s.deprecated = v->truthy();
  if (const Value* v = m.find("alternative_method")) s.alternative_method = optionalText(*v, "alternative_method");
  if (const Value* v = m.find("doc")) s.doc = optionalText(*v, "doc");
  if (const Value* v = m.find("annotations"); v && v->isMap()) s.annotations = v->asMap();
  return s;
}

List interfaceDescription(const std::vector<const Signature*>& signatures) {
  // Sorts pointers, so no signature is copied; none of them may be null.
  std::vector<const Signature*> sorted;
  for (const Signature* s : signatures)
    if (s->exported && !s->name.starts_with('_')) sorted.push_back(s);
  // Names compare by byte value, so uppercase comes before lowercase; equal names keep their input
  // order.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  List out;
  out.reserve(sorted.size());
  for (const Signature* s : sorted) out.push_back(s->toInterfaceEntry());
  return out;
}

}  // namespace zuvo::common::rpc
