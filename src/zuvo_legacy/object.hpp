// The older library's names of the object model: the common core's object
// type, class registry and class-level functions, plus their older
// camel-case names. Classes are descriptors in OBJECT_CLASSES
// (OBJECT_CLASSES.at("ZuvoClient")), so there is one object type to name.
#pragma once

#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/object_class.hpp"

namespace zuvo::legacy {

using common::BaseObject;
using common::fromHash;
using common::OBJECT_CLASSES;
using common::ObjectClass;
using common::ObjectClassRegistry;
using common::ObjectHandle;

using common::decode_ident;
using common::get_backend_method_prefix;
using common::get_foreign_id_attributes;
using common::get_ident_attributes;
using common::get_possible_class_attributes;
using common::mandatory_constructor_args;
using common::objects_differ;

// Older names: the very same functions.
inline constexpr auto& mandatoryConstructorArgs = common::mandatory_constructor_args;
inline constexpr auto& getIdentAttributes = common::get_ident_attributes;
inline constexpr auto& getForeignIdAttributes = common::get_foreign_id_attributes;
inline constexpr auto& getBackendMethodPrefix = common::get_backend_method_prefix;
inline constexpr auto& getPossibleClassAttributes = common::get_possible_class_attributes;
inline constexpr auto& decodeIdent = common::decode_ident;

/// objects_differ with `excludeAttributes` (list of names, or absent) as its
/// excluded attributes.
inline bool objectsDiffer(const BaseObject& obj1, const BaseObject& obj2, const Value& excludeAttributes = Value()) {
  return common::objects_differ(obj1, obj2, excludeAttributes);
}

}  // namespace zuvo::legacy
