/*
 * Checks how a remote call is described, bound and dispatched. A Signature holds a method's
 * parameters and converts to and from an interface entry, the binder uses it to place positional
 * and keyword arguments, and a MethodTable finds the handler for a name. Signatures here leave out
 * "self", while interface entries list it, so the conversion has to add and remove it. The helpers
 * build signatures by hand, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <functional>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/rpc/binder.hpp"
#include "zuvocommon/rpc/method_table.hpp"
#include "zuvocommon/rpc/signature.hpp"
#include "zuvocommon/utils/json.hpp"

using namespace zuvo;
using namespace zuvo::common::rpc;

namespace {

// host_getObjects(self, attributes=[], **filter)
Signature hostGetObjects() {
  Signature s;
  s.name = "host_getObjects";
  s.args = {"attributes"};
  // One default that is itself an empty list, not an empty list of defaults.
  s.defaults = List{Value(List{})};
  s.keywords = "filter";
  return s;
}

// f(self, a, b=1, c=3, *args)
Signature withVarargs() {
  Signature s;
  s.name = "f";
  s.args = {"a", "b", "c"};
  // Defaults belong to the last arguments: b gets 1, c gets 3, and a stays required.
  s.defaults = List{1, 3};
  s.varargs = "args";
  return s;
}

// With no defaults given, every argument is required.
Signature plain(std::string name, std::vector<std::string> args, List defaults = {}) {
  Signature s;
  s.name = std::move(name);
  s.args = std::move(args);
  s.defaults = std::move(defaults);
  return s;
}

// The bound arguments as JSON text, so that a test can state the whole result in one string.
std::string wire(const Signature& s, List args, Map kw = {}) {
  return json_encode(bindForSending(s, std::move(args), std::move(kw)));
}

}  // namespace

TEST(Signature, InterfaceEntryRoundTrip) {
  Signature s = withVarargs();
  s.keywords = "kw";
  s.deprecated = true;
  s.alternative_method = "g";
  s.doc = "Does f.";
  s.annotations.set("a", "str");
  Value entry = s.toInterfaceEntry();
  // In "params" one star marks an argument with a default as well as the varargs, and two stars
  // mark the keyword map.
  EXPECT_EQ(json_encode(entry),
            R"({"name":"f","params":["a","*b","*c","*args","**kw"],"args":["self","a","b","c"],"varargs":"args",)"
            R"("keywords":"kw","defaults":[1,3],"deprecated":true,"alternative_method":"g","doc":"Does f.",)"
            R"("annotations":{"a":"str"}})");
  Signature back = Signature::fromInterfaceEntry(entry);
  EXPECT_EQ(json_encode(back.toInterfaceEntry()), json_encode(entry));
}

TEST(Signature, EntryWithoutDefaultsHasNone) {
  Value e = plain("g", {"x"}).toInterfaceEntry();
  // Having no defaults is written as null, not as an empty list.
  EXPECT_TRUE(e["defaults"].isNone());
  EXPECT_TRUE(e["varargs"].isNone());
  EXPECT_EQ(json_encode(e["params"]), R"(["x"])");
}

TEST(Signature, DefaultsBelongToTheLastArgsSelfCounted) {
  // Three defaults for ["self", "a", "b"]: the first would fall on "self".
  Value e = json_decode(R"({"name":"m","args":["self","a","b"],"varargs":null,"keywords":null,"defaults":[0,1,2]})");
  Signature s = Signature::fromInterfaceEntry(e);
  ASSERT_EQ(s.args.size(), 2u);
  // The 0 goes away together with "self", leaving a = 1 and b = 2. Matching from the front after
  // dropping "self" would wrongly give a = 0.
  EXPECT_EQ(*s.defaultFor(0), Value(1));
  EXPECT_EQ(*s.defaultFor(1), Value(2));
}

TEST(Signature, MissingKeyFailsNamingIt) {
  // A null value is accepted, as for "varargs", but the key itself has to be present.
  Value e = json_decode(R"({"name":"m","args":["self"],"varargs":null,"defaults":null})");
  try {
    Signature::fromInterfaceEntry(e);
    FAIL();
  } catch (const KeyError& err) {
    EXPECT_NE(err.text().find("keywords"), std::string::npos);
  }
}

TEST(Signature, DescriptionLeavesOutPrivateAndUnexportedSortedByName) {
  Signature b = plain("b_method", {}), a = plain("a_method", {}), p = plain("_private", {}), h = plain("hidden", {});
  h.exported = false;
  // Passed out of order, so the result shows real sorting.
  List d = interfaceDescription({&b, &p, &a, &h});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0]["name"], Value("a_method"));
  EXPECT_EQ(d[1]["name"], Value("b_method"));
}

TEST(Binder, KeywordMethodSendsAttributesAndFilter) {
  Signature s = hostGetObjects();
  // The keyword map is sent as the last element even when it is empty. A keyword that names a real
  // argument moves to that argument's place, and only the rest stays in the map.
  EXPECT_EQ(wire(s, {}, Map{{"depotId", "depot.test.local"}}), R"([[],{"depotId":"depot.test.local"}])");
  EXPECT_EQ(wire(s, {}), "[[],{}]");
  EXPECT_EQ(wire(s, {}, Map{{"attributes", List{"id"}}, {"type", "ZuvoClient"}}), R"([["id"],{"type":"ZuvoClient"}])");
}

TEST(Binder, VarargsAreSentAsOneList) {
  Signature s = withVarargs();
  // The first three values fill a, b and c, and the remaining 1 and 2 form the list. It is sent
  // even when empty, so the message always has four elements.
  EXPECT_EQ(wire(s, {0, 2, 3, 1, 2}), "[0,2,3,[1,2]]");
  EXPECT_EQ(wire(s, {0}), "[0,1,3,[]]");
  // The gap at b is filled with its default, so c still lands in third place.
  EXPECT_EQ(wire(s, {}, Map{{"a", 5}, {"c", 9}}), "[5,1,9,[]]");
}

TEST(Binder, FailuresNameMethodAndParameter) {
  struct Case {
    Signature sig;
    List args;
    Map kwargs;
    std::string message;
  };
  // The counts leave out "self", and the wording follows the number: "was" for one value given,
  // "were" for more, and a comma before "and" from three names on.
  std::vector<Case> cases = {
      {plain("m", {"a", "b"}), {1, 2, 3}, {}, "m() takes 2 positional arguments but 3 were given"},
      {plain("m", {"a", "b"}, List{1}), {1, 2, 3}, {}, "m() takes from 1 to 2 positional arguments but 3 were given"},
      {plain("m", {}), {1}, {}, "m() takes 0 positional arguments but 1 was given"},
      {plain("m", {"a", "b"}), {1}, {}, "m() missing 1 required positional argument: 'b'"},
      {plain("m", {"a", "b", "c"}), {}, {}, "m() missing 3 required positional arguments: 'a', 'b', and 'c'"},
      {plain("m", {"a", "b"}), {}, {}, "m() missing 2 required positional arguments: 'a' and 'b'"},
      {plain("m", {"a"}), {1}, Map{{"a", 2}}, "m() got multiple values for argument 'a'"},
      {plain("m", {"a"}), {1}, Map{{"x", 2}}, "m() got an unexpected keyword argument 'x'"},
  };
  for (auto& c : cases) {
    try {
      bindArguments(c.sig, c.args, c.kwargs);
      // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would end the test.
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const TypeError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Binder, UnknownKeywordGoesIntoKeywordMap) {
  BoundArguments b = bindArguments(hostGetObjects(), {}, Map{{"id", "a.b.c"}});
  EXPECT_EQ(b.keywords.at("id"), Value("a.b.c"));
  EXPECT_EQ(b.positional.at(0), Value(List{}));
}

TEST(MethodTable, FindReplaceAndSwap) {
  using Handler = std::function<Value(BoundArguments&)>;
  using Table = MethodTable<Handler>;
  // "x" appears twice. The later entry wins but takes the place of the earlier one, so two entries
  // remain and "x" is still first.
  Table t({{plain("x", {}), [](BoundArguments&) { return Value(1); }},
           {plain("y", {}), [](BoundArguments&) { return Value(2); }},
           {plain("x", {"a"}), [](BoundArguments&) { return Value(3); }}});
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.entries()[0].signature.args.size(), 1u);  // replaced in place
  BoundArguments none;
  EXPECT_EQ(t.find("x")->handler(none), Value(3));
  EXPECT_EQ(t.find("z"), nullptr);

  MethodTableSlot<Handler> slot;
  // A slot without a table gives an empty one rather than null, also after nullptr is stored, so
  // callers can use the result unchecked.
  EXPECT_TRUE(slot.load()->empty());
  auto held = std::make_shared<const Table>(std::move(t));
  slot.store(held);
  auto snapshot = slot.load();
  slot.store(nullptr);
  EXPECT_EQ(snapshot->size(), 2u);  // a caller's snapshot survives the swap
  EXPECT_TRUE(slot.load()->empty());
}
