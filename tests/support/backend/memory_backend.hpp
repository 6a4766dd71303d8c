// An in-memory ConfigDataBackend for tests (never shipped).
//
// Every primitive runs the base part first (coercion, defaults, integrity
// tests, cascades through the context) and then works on plain lists per
// type: insert stores the object (replacing one of the same ident), update
// copies the non-null attributes onto the stored object of the same ident,
// delete removes by ident; reads filter the hash forms with the generic
// filter test and answer copies holding the asked attributes plus the idents.
// With a snapshot file, the data is read from it (JSON) at construction when
// it exists and written back at backend_exit.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"

namespace zuvo::legacy::backend::testing {

class MemoryConfigDataBackend : public ConfigDataBackend {
 public:
  explicit MemoryConfigDataBackend(const Map& kwargs = {}, std::optional<std::string> snapshotFile = std::nullopt);
  std::string className() const override { return "MemoryConfigDataBackend"; }
  void backend_exit() override;

  /// How often backend_exit ran.
  int exitCount() const { return exitCount_; }
  /// The stored objects of a type, in insertion order.
  List stored(std::string_view prefix) const;

 protected:
  void storeInsert(const DataType& type, const ObjectHandle& object) override;
  void storeUpdate(const DataType& type, const ObjectHandle& object) override;
  List storeRead(const DataType& type, const List& attributes, const Map& filter) override;
  void storeDelete(const DataType& type, const List& objects) override;

 private:
  using Objects = std::vector<std::pair<std::string, ObjectHandle>>;  // ident text, object
  Objects& objectsOf(const DataType& type) { return data_[type.prefix]; }

  std::map<std::string, Objects, std::less<>> data_;
  std::optional<std::string> snapshotFile_;
  int exitCount_ = 0;
};

}  // namespace zuvo::legacy::backend::testing
