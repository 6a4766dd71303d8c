/*
 * Checks that the legacy namespace leads to the common object model and holds no second copy of
 * it. Types are compared at compile time, functions and the class table by address, so a wrapper
 * or copy fails even if it behaves alike. The other tests cover objectsDiffer and the place of
 * CommandNotFoundException among the exceptions.
 */
#include "zuvo_legacy/object.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "zuvo_legacy/exceptions.hpp"
#include "zuvo_legacy/System/which.hpp"

namespace zuvo::legacy {
namespace {

TEST(LegacyObject, NamesLeadToTheObjectModel) {
  static_assert(std::is_same_v<legacy::BaseObject, common::BaseObject>);
  static_assert(std::is_same_v<legacy::ObjectHandle, common::ObjectHandle>);
  static_assert(std::is_same_v<legacy::ObjectClass, common::ObjectClass>);
  EXPECT_EQ(&legacy::OBJECT_CLASSES, &common::OBJECT_CLASSES);
  EXPECT_EQ(&mandatoryConstructorArgs, &common::mandatory_constructor_args);
  EXPECT_EQ(&getIdentAttributes, &common::get_ident_attributes);
  EXPECT_EQ(&getForeignIdAttributes, &common::get_foreign_id_attributes);
  EXPECT_EQ(&getBackendMethodPrefix, &common::get_backend_method_prefix);
  EXPECT_EQ(&getPossibleClassAttributes, &common::get_possible_class_attributes);
  EXPECT_EQ(&decodeIdent, &common::decode_ident);

  const ObjectClass& poc = OBJECT_CLASSES.at("ProductOnClient");
  EXPECT_EQ(mandatoryConstructorArgs(poc), (std::vector<std::string>{"productId", "productType", "clientId"}));
  EXPECT_EQ(getBackendMethodPrefix(poc), "productOnClient");
  Map hash{{"ident", "firefox;LocalbootProduct;c.domain.test"}};
  // The ident is split at the semicolons and its parts are matched in order with the mandatory
  // constructor arguments listed above, so the third part is the clientId.
  EXPECT_EQ(decodeIdent(poc, hash).find("clientId")->asText(), "c.domain.test");
}

TEST(LegacyObject, ObjectsDifferHonoursExcludedAttributes) {
  auto a = BaseObject::create("ZuvoClient", {{"id", "c.domain.test"}, {"description", "one"}});
  auto b = BaseObject::create("ZuvoClient", {{"id", "c.domain.test"}, {"description", "one"}});
  auto c = BaseObject::create("ZuvoClient", {{"id", "c.domain.test"}, {"description", "two"}});
  EXPECT_FALSE(objectsDiffer(*a, *b));
  EXPECT_TRUE(objectsDiffer(*a, *c));
  // The two objects differ in the description alone, so leaving it out makes them equal.
  EXPECT_FALSE(objectsDiffer(*a, *c, Value(List{"description"})));
  EXPECT_EQ(objectsDiffer(*a, *c), objects_differ(*a, *c));
}

TEST(LegacyExceptions, OfferCommandNotFoundException) {
  try {
    which("zuvo-no-such-program-here");
    FAIL() << "which found a program that does not exist";
  } catch (const legacy::CommandNotFoundException& e) {
    EXPECT_EQ(e.message(), "Command 'zuvo-no-such-program-here' not found in PATH");
  }
  // A handler for RuntimeError catches this exception; one for ZuvoError does not.
  static_assert(std::is_base_of_v<RuntimeError, legacy::CommandNotFoundException>);
  static_assert(!std::is_base_of_v<ZuvoError, legacy::CommandNotFoundException>);
}

}  // namespace
}  // namespace zuvo::legacy
