#include "zuvocommon/objects/serialization.hpp"

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/redaction.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/types/shared_text.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::common {

namespace {
// About what one object of a list takes, for sizing the arena.
constexpr std::size_t kBytesPerObject = 256;
}  // namespace

Value serialize(const Value& value, bool deep) {
  if (value.isList()) {
    List out;
    out.reserve(value.asList().size());
    for (const auto& v : value.asList()) out.push_back(serialize(v, deep));
    return Value(std::move(out));
  }
  if (const BaseObject* object = asBaseObject(value)) return Value(object->serialize());
  if (deep && value.isMap()) {
    Map out;
    out.reserve(value.asMap().size());
    for (const auto& [key, v] : value.asMap()) out.append(key, serialize(v, deep));
    return Value(std::move(out));
  }
  return value;
}

Value deserialize(Value value, bool deep, bool prevent_object_creation) {
  if (value.isList()) {
    // The objects of a large answer take their attribute maps and texts
    // from large chunks, as the decoders do.
    DecodeArena arena(value.asList().size() * kBytesPerObject);
    for (auto& v : value.asList()) v = deserialize(std::move(v), deep, prevent_object_creation);
    return value;
  }
  if (!value.isMap()) return value;
  Map& map = value.asMap();
  if (!prevent_object_creation) {
    const Value* type = map.find("type");
    const ObjectClass* cls = type && type->isText() ? OBJECT_CLASSES.find(type->asText()) : nullptr;
    if (cls) {
      try {
        return Value(std::static_pointer_cast<zuvo::ValueObject>(fromHash(*cls, map)));
      } catch (const Exception& e) {
        std::string message =
            fmt::format("Failed to create object from dict {}: {}", redactedDisplay(value), e.text());
        logging::get_logger("zuvocommon.general").error(message, e);
        throw ValueError(message);
      }
    }
  }
  if (deep)
    for (auto& [key, v] : map) v = deserialize(std::move(v), deep, prevent_object_creation);
  return value;
}

Value from_json(std::string_view json, const std::optional<std::string>& object_type, bool prevent_object_creation) {
  Value value = json_decode(json);
  if (value.isMap() && object_type) value.asMap().set("type", Value(*object_type));
  return deserialize(std::move(value), false, prevent_object_creation);
}

Value from_json(const ObjectClass& cls, std::string_view json) { return from_json(json, cls.name()); }

std::string to_json(const Value& value, bool deep) { return json_encode(serialize(value, deep)); }

Value forceObjectClass(Value value, const ObjectClass& cls) {
  if (const BaseObject* object = asBaseObject(value); object && object->objectClass().derivesFrom(cls)) return value;
  auto failure = [&](const Value& shown, std::string_view reason) {
    std::string message = fmt::format("{} is not a {}", redactedDisplay(shown), cls.name());
    if (!reason.empty()) message += fmt::format(": {}", reason);
    return ValueError(message);
  };
  // A map without "type" is built as `cls`; one with "type" as that class,
  // which must be `cls` or derive from it.
  auto fromMap = [&](Map& map) {
    const ObjectClass* target = &cls;
    if (const Value* type = map.find("type")) {
      target = type->isText() ? OBJECT_CLASSES.find(type->asText()) : nullptr;
      if (!target) throw ValueError("Invalid object type: " + type->str());
      if (!target->derivesFrom(cls))
        throw ValueError(fmt::format("{} is not a subclass of {}", target->name(), cls.name()));
    }
    return Value(std::static_pointer_cast<zuvo::ValueObject>(fromHash(*target, map)));
  };
  if (value.isText() && value.asText().starts_with("{")) {
    try {
      // JSON naming a class becomes an object of that class, unchecked; a
      // map that names none is built like any other map.
      Value converted = from_json(value.asText());
      return converted.isMap() ? fromMap(converted.asMap()) : converted;
    } catch (const Exception& e) {
      // JSON text may carry a host key or password: it shows re-encoded
      // with those values redacted (text that is no JSON shows as it is).
      Value shown = value;
      try {
        shown = Value(json_encode(redactSecrets(json_decode(value.asText()))));
      } catch (const Exception&) {
      }
      throw failure(shown, e.text());
    }
  }
  if (value.isMap()) {
    try {
      return fromMap(value.asMap());
    } catch (const Exception& e) {
      throw failure(value, e.text());
    }
  }
  throw failure(value, "");
}

List forceObjectClassList(const Value& value, const ObjectClass& cls) {
  List out;
  for (auto& v : forceList(value)) out.push_back(forceObjectClass(std::move(v), cls));
  return out;
}

}  // namespace zuvo::common
