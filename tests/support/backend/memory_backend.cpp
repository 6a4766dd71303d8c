/*
 * Keeps configuration objects in memory, grouped by type prefix, as lists of ident and object
 * pairs. The constructor can fill these lists from a JSON snapshot file and backend_exit writes
 * them back, so data passes from one instance to the next only if the first was exited. In
 * between, the store methods find entries by comparing ident texts in a linear search.
 */
#include "support/backend/memory_backend.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zuvo_legacy/Backend/Base/object_hash_matches.hpp"
#include "zuvocommon/objects/serialization.hpp"

namespace zuvo::legacy::backend::testing {

namespace {

Value objectValue(ObjectHandle object) { return Value(std::static_pointer_cast<ValueObject>(std::move(object))); }

}  // namespace

MemoryConfigDataBackend::MemoryConfigDataBackend(const Map& kwargs, std::optional<std::string> snapshotFile)
    : ConfigDataBackend(kwargs), snapshotFile_(std::move(snapshotFile)) {
  // A path to a file that doesn't exist yet means an empty start; backend_exit writes it later.
  if (!snapshotFile_ || !std::filesystem::exists(*snapshotFile_)) return;
  std::ifstream in(*snapshotFile_);
  std::stringstream text;
  text << in.rdbuf();
  Value snapshot = common::from_json(text.str());
  for (const auto& [prefix, objects] : snapshot.asMap()) {
    const DataType& type = dataType(prefix);
    for (const Value& v : objects.asList()) {
      // The snapshot holds no ident texts, so each key is computed again from the object, forced
      // to the class of its prefix.
      ObjectHandle object = std::dynamic_pointer_cast<BaseObject>(
          common::forceObjectClass(v, *type.cls).asObject());
      objectsOf(type).emplace_back(object->identText(), object);
    }
  }
}

void MemoryConfigDataBackend::backend_exit() {
  // Counts each call, even when there is no snapshot file to write.
  ++exitCount_;
  if (!snapshotFile_) return;
  Map snapshot;
  for (const auto& [prefix, objects] : data_) {
    List list;
    for (const auto& [ident, object] : objects) list.push_back(objectValue(object));
    snapshot.set(prefix, Value(std::move(list)));
  }
  std::ofstream(*snapshotFile_) << common::to_json(Value(std::move(snapshot)));
}

// Wraps the kept handles without cloning them, unlike storeInsert; an unknown prefix gives an
// empty list.
List MemoryConfigDataBackend::stored(std::string_view prefix) const {
  List out;
  if (auto it = data_.find(prefix); it != data_.end())
    for (const auto& [ident, object] : it->second) out.push_back(objectValue(object));
  return out;
}

// Inserting an ident twice leaves one entry, replaced at its old position. The clone keeps later
// changes to the caller's object out of the store.
void MemoryConfigDataBackend::storeInsert(const DataType& type, const ObjectHandle& object) {
  Objects& objects = objectsOf(type);
  std::string ident = object->identText();
  auto it = std::find_if(objects.begin(), objects.end(), [&](const auto& e) { return e.first == ident; });
  if (it != objects.end())
    it->second = object->clone();
  else
    objects.emplace_back(ident, object->clone());
}

// Changes the stored object in place; an ident that isn't stored is ignored and nothing is added.
void MemoryConfigDataBackend::storeUpdate(const DataType& type, const ObjectHandle& object) {
  Objects& objects = objectsOf(type);
  std::string ident = object->identText();
  auto it = std::find_if(objects.begin(), objects.end(), [&](const auto& e) { return e.first == ident; });
  if (it != objects.end()) it->second->update(*object, false);
}

List MemoryConfigDataBackend::storeRead(const DataType& type, const List& attributes, const Map& filter) {
  List out;
  for (const auto& [ident, object] : objectsOf(type)) {
    Map hash = object->to_hash();
    // Filtering sees the full hash, before values are blanked below, so a filter may use an
    // attribute that wasn't asked for.
    if (!objectHashMatches(hash, filter)) continue;
    if (!attributes.empty()) {
      // Only the asked attributes and the idents keep their values.
      std::vector<std::string> keep = object->getIdentAttributes();
      // Asking only for "description" keeps that value, the ident attributes and "type"; the other
      // keys stay in the hash with a null value. An empty attribute list keeps everything.
      for (const Value& a : attributes) keep.push_back(a.str());
      for (auto& [key, value] : hash)
        if (key != "type" && std::find(keep.begin(), keep.end(), key) == keep.end()) value = Value();
    }
    // The result is built from the hash, so the caller gets a new object and not the stored
    // handle.
    out.push_back(objectValue(common::fromHash(object->objectClass(), std::move(hash))));
  }
  return out;
}

void MemoryConfigDataBackend::storeDelete(const DataType& type, const List& objects) {
  Objects& stored = objectsOf(type);
  for (const Value& v : objects) {
    // Only the ident decides what is removed; other attributes may differ, and an unknown ident
    // has no effect.
    std::string ident = common::asBaseObject(v)->identText();
    std::erase_if(stored, [&](const auto& e) { return e.first == ident; });
  }
}

}  // namespace zuvo::legacy::backend::testing
