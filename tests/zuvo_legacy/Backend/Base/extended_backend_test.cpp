// Forwarding layers: binding, overwrite, stacking, options and exit; the
// modification tracker's events.
#include "zuvo_legacy/Backend/Base/extended_backend.hpp"

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/backend/memory_backend.hpp"
#include "zuvo_legacy/Backend/Base/extended_config_data_backend.hpp"
#include "zuvo_legacy/Backend/Base/modification_tracking_backend.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::legacy::backend {
namespace {

using testing::MemoryConfigDataBackend;

/// A backend with one method m(a, b=2, **kw) that answers its named arguments,
/// a hidden one and a private one.
class Lower : public Backend {
 public:
  // The second argument holds the options of this backend. OptionsAndExitTravelDown relies on
  // "shared" also existing in the layer above and on "lowerOnly" existing here alone.
  Lower() : Backend({}, Map{{"shared", 1}, {"lowerOnly", "x"}}) {}
  // The table is built once, by the lambda that is called on first use, and is then shared by all
  // instances.
  static const ClassMethodTable& classMethodTable() {
    static const ClassMethodTable table([] {
      // Starting from the entries of the base class keeps methods such as backend_exit callable by
      // name.
      ClassMethodEntries entries = backendMethodEntries();
      entries.push_back(MethodSpec("m").arg("a").arg("b", 2).keywords("kw").doc("Echoes.").handler(
          [](Backend&, rpc::BoundArguments& a) {
            // The binder has already filled in defaults, so positional holds both a and b even if
            // the caller gave only a. Extra keywords are appended after them: m(1, c=5) gives
            // {'a': 1, 'b': 2, 'c': 5}.
            Map named{{"a", a.positional[0]}, {"b", a.positional[1]}};
            for (auto& [k, v] : a.keywords) named.set(k, v);
            return Value(named);
          }));
      // These two entries are kept from callers in different ways, one by noExport and the other
      // by its leading underscore. Neither may get a forwarder in a layer.
      entries.push_back(MethodSpec("hidden").noExport().handler([](Backend&, rpc::BoundArguments&) { return Value(); }));
      entries.push_back(MethodSpec("_private").handler([](Backend&, rpc::BoundArguments&) { return Value(); }));
      return entries;
    }());
    return table;
  }
  const ClassMethodTable& classMethods() const override { return classMethodTable(); }
  // Counting the calls lets the tests see that an exit arrives exactly once per call on a layer.
  void backend_exit() override { ++exits; }
  int exits = 0;
};

TEST(ExtendedBackend, ForwardersBindLikeTheWrappedMethod) {
  Lower lower;
  ExtendedBackend layer(lower);
  struct Case {
    List args;
    Map kwargs;
    const char* result;  // repr of the answer, or the TypeError text
  };
  const Case cases[] = {
      {List{1}, {}, "{'a': 1, 'b': 2}"},
      {List{1, 3}, {}, "{'a': 1, 'b': 3}"},
      {List{}, Map{{"b", 4}, {"a", 1}}, "{'a': 1, 'b': 4}"},
      {List{1}, Map{{"c", 5}}, "{'a': 1, 'b': 2, 'c': 5}"},
      {List{}, {}, "m() missing 1 required positional argument: 'a'"},
      {List{1, 2, 3}, {}, "m() takes from 1 to 2 positional arguments but 3 were given"},
  };
  for (const Case& c : cases) {
    // The result field serves both outcomes. If a call that should be refused succeeds, its repr
    // is compared with the error text and the case fails, so no separate flag is needed.
    try {
      EXPECT_EQ(layer.call("m", c.args, c.kwargs).repr(), c.result);
    } catch (const TypeError& e) {
      EXPECT_EQ(e.message(), c.result);
    }
  }
  EXPECT_FALSE(layer.hasMethod("hidden"));
  EXPECT_FALSE(layer.hasMethod("_private"));
  // The forward list names the parameters to hand on, and it includes the keyword collector
  // without its asterisks.
  auto [signature, forward] = get_function_signature_and_args(*lower.methodSignature("m"));
  EXPECT_EQ(forward, (std::vector<std::string>{"a", "b", "kw"}));
  EXPECT_EQ(signature.doc, std::optional<std::string>("Echoes."));
}

TEST(ExtendedBackend, OverwriteKeepsOrReplacesOwnMethods) {
  Lower lower;
  // With true, methods the layer already has are left alone, so no forwarder for backend_exit is
  // created. With false, a forwarder takes the place of the layer's own method.
  ExtendedBackend keeping(lower, true);
  EXPECT_EQ(keeping.instanceMethods()->find("backend_exit"), nullptr);
  ExtendedBackend replacing(lower, false);
  ASSERT_NE(replacing.instanceMethods()->find("backend_exit"), nullptr);
  // Either way the call reaches the lower backend once.
  keeping.call("backend_exit");
  replacing.call("backend_exit");
  // One exit came through each of the two layers. A higher count would mean that a layer both
  // forwards the call and runs its own exit.
  EXPECT_EQ(lower.exits, 2);
}

TEST(ExtendedBackend, StackedLayersDescribeTheWrappedInterface) {
  MemoryConfigDataBackend store(Map{{"depotId", "depot.domain.test"}});
  ExtendedBackend first(store);
  ExtendedBackend second(first);
  // The descriptions are wrapped in Value to be compared as a whole, so a difference in a name, a
  // parameter or their order would show.
  EXPECT_EQ(Value(first.backend_getInterface()), Value(store.backend_getInterface()));
  EXPECT_EQ(Value(second.backend_getInterface()), Value(store.backend_getInterface()));
  // The context of a layer is the backend directly below it, not the one at the bottom of the
  // stack.
  EXPECT_EQ(&second._getContext(), &first);
  EXPECT_EQ(second._get_backend_dispatcher(), nullptr);
  // The call passes through both layers, and the single stored host shows that it was carried out
  // once.
  second.call("host_insertObject", List{Value::map({{"type", "ZuvoClient"}, {"id", "c1.domain.test"}})});
  EXPECT_EQ(store.stored("host").size(), 1u);
}

class Layer : public ExtendedBackend {
 public:
  // DeferMethods tells the base constructor not to create the forwarders, so this constructor has
  // to do it. Virtual calls made while the base constructor runs do not reach the overrides of a
  // derived class, so a layer with methods of its own must wait until its base is complete.
  explicit Layer(Backend& b) : ExtendedBackend(DeferMethods{}, b, true, {}, Map{{"shared", 0}, {"upperOnly", true}}) {
    _createInstanceMethods();
  }
};

TEST(ExtendedBackend, OptionsAndExitTravelDown) {
  Lower lower;
  Layer layer(lower);
  // One call sets options for both levels: "shared" is known to both, "upperOnly" to the layer and
  // "lowerOnly" to the wrapped backend.
  layer.backend_setOptions(Value(Map{{"shared", 7}, {"upperOnly", false}, {"lowerOnly", "y"}}));
  EXPECT_EQ(lower.option("shared"), Value(7));
  EXPECT_EQ(lower.option("lowerOnly"), Value("y"));
  // This changes the lower backend without going through the layer, so the merged answer below
  // shows which of the two copies counts.
  lower.backend_setOptions(Value(Map{{"shared", 9}}));
  Map options = layer.backend_getOptions();
  EXPECT_EQ(options.at("shared"), Value(9));  // the lower layer wins
  EXPECT_EQ(options.at("upperOnly"), Value(false));
  EXPECT_EQ(options.at("lowerOnly"), Value("y"));
  // The function does nothing; what matters is that withBackend exits the layer afterwards and
  // that the exit is passed on to the lower backend.
  withBackend(layer, [](Layer&) {});
  EXPECT_EQ(lower.exits, 1);
}

// ---- Modification tracking ----

struct Listener : BackendModificationListener {
  // Listeners of one test write to the same log, so the log shows the order in which they were
  // called. The name tells their entries apart.
  explicit Listener(std::vector<std::string>& log, std::string name, bool failing = false)
      : log(log), name(std::move(name)), failing(failing) {}
  void objectInserted(Backend&, const Value& obj) override { note("inserted", obj); }
  void objectUpdated(Backend&, const Value& obj) override { note("updated", obj); }
  void objectsDeleted(Backend&, const Value& objs) override { note("deleted", objs); }
  void backendModified(Backend&) override { log.push_back(name + " modified"); }
  // The entry is logged before the exception is thrown, so a failing listener still leaves proof
  // that it was called.
  void note(const char* what, const Value& v) {
    log.push_back(name + " " + what + " " + v.repr());
    if (failing) throw RuntimeError("listener broke");
  }
  std::vector<std::string>& log;
  std::string name;
  bool failing;
};

// The order of the members matters: the tracker wraps the store and the listeners refer to the
// event list, so the store and the list must be constructed first and destroyed last.
class Tracking : public ::testing::Test {
 protected:
  MemoryConfigDataBackend store{Map{{"depotId", "depot.domain.test"}}};
  ModificationTrackingBackend tracker{store};
  std::vector<std::string> events;
  Listener first{events, "first"};
  Listener second{events, "second"};
};

TEST_F(Tracking, EventsAfterSuccessfulChangesOnly) {
  // Registering the same listener twice must not double its events, as the expected list below
  // shows.
  tracker.addBackendChangeListener(first);
  tracker.addBackendChangeListener(first);
  tracker.removeBackendChangeListener(second);  // never registered
  Value host = Value::map({{"type", "ZuvoClient"}, {"id", "c1.domain.test"}});
  tracker.call("host_insertObject", List{host});
  tracker.call("host_updateObject", List{host});
  // Deleting an empty list still counts as a successful change and gives the event "deleted []".
  tracker.call("productOnClient_deleteObjects", List{List{}});
  // Neither reading nor exiting changes stored data, so these two calls must add no events.
  tracker.call("host_getObjects");
  tracker.call("backend_exit");
  // The config "nope" does not exist, so the store refuses the state. The error must reach the
  // caller and no listener may be told.
  EXPECT_THROW(tracker.call("configState_insertObject",
                            List{Value::map({{"configId", "nope"}, {"objectId", "c1.domain.test"}})}),
               BackendReferentialIntegrityError);
  const std::string shown = host.repr();
  // Each of the three successful changes gives two events, first the specific one and then
  // "modified", which makes six entries.
  EXPECT_EQ(events, (std::vector<std::string>{"first inserted " + shown, "first modified", "first updated " + shown,
                                              "first modified", "first deleted []", "first modified"}));
}

TEST_F(Tracking, AFailingListenerIsPassedOver) {
  Listener broken(events, "broken", true);
  // Over the call interface a listener has to be passed as a Value, which listenerValue makes from
  // it.
  tracker.call("addBackendChangeListener", List{listenerValue(broken)});
  tracker.addBackendChangeListener(second);
  // The capture has to exist before the insert, or the line about the broken listener would be
  // missed.
  testing::LogCapture log;
  tracker.call("host_insertObject", List{Value::map({{"type", "ZuvoClient"}, {"id", "c1.domain.test"}})});
  EXPECT_EQ(store.stored("host").size(), 1u);
  // An event goes to all listeners before the next one starts: broken inserted, second inserted,
  // broken modified, second modified. The exception from the first listener therefore stops
  // neither the second listener nor the event that follows.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[1].starts_with("second inserted"));
  EXPECT_EQ(events[3], "second modified");
  EXPECT_TRUE(log.contains(common::logging::ERROR, "listener broke"));
  // This is a newly made Value, so the listener has to be found by what the value refers to and
  // not by the value passed in earlier.
  tracker.call("removeBackendChangeListener", List{listenerValue(broken)});
  events.clear();
  tracker.call("host_deleteObjects", List{List{}});
  EXPECT_EQ(events, (std::vector<std::string>{"second deleted []", "second modified"}));
}

TEST_F(Tracking, WritesInsideTheWrappedLayerAreNotSeen) {
  ExtendedConfigDataBackend extended(store);
  // The tracker sees the calls made on itself. host_createObjects is a method of the extended
  // layer, which writes to the store below the tracker, so the host is stored but no event arises.
  // To be told of such writes, the tracker has to sit directly on the store, as in the fixture.
  ModificationTrackingBackend onTop(extended);
  onTop.addBackendChangeListener(first);
  onTop.call("host_createObjects", List{Value::map({{"type", "ZuvoClient"}, {"id", "c1.domain.test"}})});
  EXPECT_EQ(store.stored("host").size(), 1u);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace zuvo::legacy::backend
