/*
 * Decides whether an object's attributes satisfy a filter. Every attribute that the filter
 * constrains must match, while for one attribute a single matching condition text is enough. For
 * each attribute the plain equality tests run first, and only if they fail is each condition text
 * tried as a class name, list element, version condition or wildcard pattern, depending on the
 * value. Errors raised on the way are turned into a BackendError that names the attribute.
 */
#include "zuvo_legacy/Backend/Base/object_hash_matches.hpp"

#include <memory>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/object_class.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/regex.hpp"
#include "zuvocommon/utils/versions.hpp"

namespace zuvo::legacy::backend {

namespace {

using common::Regex;

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

/// A filter pattern: "*" stands for any run of characters but a line break,
/// every other character keeps its regular-expression meaning; the whole
/// value must match. Compiled patterns are kept per thread.
const Regex& wildcardPattern(const std::string& text) {
  // One cache per thread needs no lock.
  thread_local std::unordered_map<std::string, std::unique_ptr<Regex>> cache;
  if (auto it = cache.find(text); it != cache.end()) return *it->second;
  // A full cache is emptied as a whole, which destroys its patterns. A returned reference must
  // therefore not be kept across another call on the same thread.
  if (cache.size() >= 256) cache.clear();
  // The group makes the anchors hold for the whole text: "a|b*" becomes \A(?:a|b[^\n]*)\z. Without
  // it \A would bind only to "a" and \z only to the second branch.
  std::string pattern = "\\A(?:";
  for (char c : text) {
    if (c == '*')
      pattern += "[^\\n]*";
    else
      pattern += c;
  }
  pattern += ")\\z";
  auto compiled = std::make_unique<Regex>(pattern);
  return *cache.emplace(text, std::move(compiled)).first->second;
}

/// Splits ">= 4.2abc" into operator ">=" and version "4.2"; false when the
/// text does not begin (after blanks) with "<", "=" or ">" and digits or dots.
bool splitVersionCondition(std::string_view text, std::string& op, std::string& version) {
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v'))
      ++i;
  };
  blanks();
  std::size_t opStart = i;
  while (i < text.size() && (text[i] == '<' || text[i] == '=' || text[i] == '>')) ++i;
  if (i == opStart) return false;
  op.assign(text.substr(opStart, i - opStart));
  blanks();
  std::size_t versionStart = i;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  // The operator may already be set at this point, as for "<=" without a version, so the outputs
  // count only when the result is true.
  if (i == versionStart) return false;
  version.assign(text.substr(versionStart, i - versionStart));
  return true;
}

bool conditionTextMatches(std::string_view attribute, const Value& value, const std::string& text) {
  if (attribute == "type") {
    // Looked up before the value is checked, so an unknown class name is an error whatever the
    // value is.
    const common::ObjectClass& cls = common::OBJECT_CLASSES.at(text);
    if (!value.isText()) return false;
    // The named class itself is not in this list; it has already matched by equal text in
    // attributeMatches.
    for (const common::ObjectClass* sub : cls.subClasses)
      if (sub->name() == value.asText()) return true;
    return false;
  }
  if (value.isList()) {
    Value wanted(text);
    for (const Value& element : value.asList())
      if (element == wanted) return true;
    return false;
  }
  // These values can match only through their text form, which the caller has compared before.
  if (value.isNone() || value.isBool()) return false;
  std::string op, version;
  bool hasOperator = splitVersionCondition(text, op, version);
  if (value.isNumber() || hasOperator) {
    // A bare condition on a number means equality: "7" is compared as "==" and "7". Numbers never
    // get to the wildcard test below.
    if (!hasOperator) {
      op = "==";
      version = text;
    }
    try {
      return common::compare_versions(value.str(), op, version);
    } catch (const Exception&) {
      return false;  // a comparison the version rules refuse is no match
    }
  }
  if (text.find('*') != std::string::npos) {
    const Regex& pattern = wildcardPattern(text);
    if (!value.isText())
      throw TypeError(fmt::format("expected string, got {}", value.kindName()));
    return pattern.match(value.asText()).has_value();
  }
  return false;
}

bool attributeMatches(std::string_view attribute, const Value& value, const Value& condition) {
  List texts = common::forceUnicodeList(condition);
  const auto& log = logger();
  // Asked once, so that the values are not formatted for messages nobody will see.
  bool debug = log.isEnabledFor(common::logging::DEBUG);
  if (debug)
    log.debug(fmt::format("Testing match of filter {} of attribute {} with value {}", condition.str(), attribute,
                          value.str()));
  // The value as a list of texts equals the condition, or its text form is
  // one of the condition texts.
  bool matched = false;
  std::string valueText = value.str();
  for (const Value& t : texts)
    if (t.asText() == valueText) matched = true;
  // Order counts here: the list a, b equals the condition a, b but not b, a.
  if (!matched && value.isList()) matched = Value(common::forceUnicodeList(value)) == Value(texts);
  for (std::size_t i = 0; !matched && i < texts.size(); ++i)
    matched = conditionTextMatches(attribute, value, texts[i].asText());
  if (matched && debug)
    log.debug(fmt::format("Value {} matched filter {}, attribute {}", value.str(), condition.str(), attribute));
  return matched;
}

}  // namespace

// The loop runs over the object's attributes, so a filter entry for an attribute the object lacks
// has no effect, and an empty filter matches every object.
bool objectHashMatches(const Map& objHash, const Map& filter) {
  for (const auto& [attribute, value] : objHash) {
    const Value* condition = filter.find(attribute);
    if (!condition || !condition->truthy()) continue;
    bool matched;
    try {
      matched = attributeMatches(attribute, value, *condition);
    } catch (const Exception& e) {
      throw BackendError(fmt::format("Testing match of filter {} of attribute '{}' with value {} failed: {}",
                                     condition->str(), attribute, value.str(), e.text()));
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace zuvo::legacy::backend
