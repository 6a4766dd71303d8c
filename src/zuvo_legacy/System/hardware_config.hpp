// Reading the entries of the hardware-audit configuration, shared by the
// inventory steps and the platform collectors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zuvo_legacy/System/value_operations.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::hardware_config {

/// The class name of a class entry; absent for an entry every step skips.
inline std::optional<std::string> className(const Value& entry) {
  if (!entry.isMap()) return std::nullopt;
  const Value* cls = entry.asMap().find("Class");
  if (!cls || !cls->isMap()) return std::nullopt;
  const Value* name = cls->asMap().find("Zuvo");
  if (!name || value_ops::isEmptyValue(*name)) return std::nullopt;
  return common::forceString(*name);
}

/// The value entries of a class entry (empty when it has none).
inline List valueEntries(const Value& entry) {
  const Value* values = entry.asMap().find("Values");
  if (!values || !values->isList()) return {};
  return values->asList();
}

/// The text under `key`, or "" when it is missing or has no value.
inline std::string textOf(const Map& m, std::string_view key) {
  const Value* v = m.find(key);
  return v && !v->isNone() ? common::forceString(*v) : std::string();
}

/// Whether a configuration holds no entry at all.
inline bool emptyConfig(const Value& config) { return config.isNone() || (config.isList() && config.asList().empty()); }

}  // namespace zuvo::legacy::hardware_config
