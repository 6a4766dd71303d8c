// Conversions of whole values (results, parameters, nested lists and maps)
// between objects of the object model and their wire forms, and the
// object-class coercions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common {

/// Lists element by element; objects to their wire form; with `deep` maps
/// are converted value by value too. Other values are returned unchanged.
Value serialize(const Value& value, bool deep = false);

/// Lists element by element; a map whose "type" names a registered class
/// becomes an object of it (unless `prevent_object_creation`); other maps
/// are converted value by value only with `deep`. A failure other than an
/// unregistered "type" is logged and thrown as ValueError
/// "Failed to create object from dict <map>: <reason>" (secrets redacted).
Value deserialize(Value value, bool deep = false, bool prevent_object_creation = false);

/// Reads JSON text; a map at the top gets "type" `object_type` when given;
/// then deserialize (not deep). JSON errors propagate unchanged.
Value from_json(std::string_view json, const std::optional<std::string>& object_type = std::nullopt,
                bool prevent_object_creation = false);
/// `from_json` of a class: forces that class on a map at the top.
Value from_json(const ObjectClass& cls, std::string_view json);

/// JSON text of serialize(value, deep).
std::string to_json(const Value& value, bool deep = false);

/// `forceObjectClass`: the value as an object of `cls` (or of a class derived
/// from it). Maps are converted (and consumed as fromHash consumes them), text
/// beginning with "{" is read as JSON. Throws ValueError "<value> is not a <class>[: <reason>]".
Value forceObjectClass(Value value, const ObjectClass& cls);
/// List variant of forceObjectClass.
List forceObjectClassList(const Value& value, const ObjectClass& cls);

}  // namespace zuvo::common
