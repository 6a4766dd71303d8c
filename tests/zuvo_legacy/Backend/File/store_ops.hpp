// A created file data store on a temporary tree, driven through its
// per-type operations as callers reach them.
#pragma once

#include <gtest/gtest.h>

#include "store_tree.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::backend::testing {

inline Value objectOf(std::string_view type, Map attributes) {
  attributes.set("type", std::string(type));
  return Value(std::move(attributes));
}

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = tree.store();
    store->backend_createBase();
  }

  void insert(std::string_view prefix, const Value& object) {
    store->call(std::string(prefix) + "_insertObject", List{object});
  }
  void update(std::string_view prefix, const Value& object) {
    store->call(std::string(prefix) + "_updateObject", List{object});
  }
  List get(std::string_view prefix, Map filter = {}, List attributes = {}) {
    return common::forceList(store->call(std::string(prefix) + "_getObjects", List{Value(std::move(attributes))},
                                         std::move(filter)));
  }
  void remove(std::string_view prefix, List objects) {
    store->call(std::string(prefix) + "_deleteObjects", List{Value(std::move(objects))});
  }
  /// The only object the read gives (null when none); fails the test otherwise.
  common::ObjectHandle only(const List& objects) {
    EXPECT_EQ(objects.size(), 1u);
    return objects.empty() ? nullptr : common::asBaseObject(objects.front())->shared_from_this();
  }

  StoreTree tree;
  std::unique_ptr<FileBackend> store;
};

}  // namespace zuvo::legacy::backend::testing
