// The dispatcher over in-memory stores: loading, routing and merging.
#include "zuvo_legacy/Backend/Manager/backend_dispatcher.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/backend/memory_backend.hpp"
#include "support/backend/memory_backend_kind.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Backend/Manager/reading_caches.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"

namespace zuvo::legacy::backend {
namespace {

using testing::MemoryConfigDataBackend;

// A host object with nothing but a type and an id, which is as much as these tests need to see
// where an insert ends up.
Value client(const char* id) { return Value(Map{{"type", "ZuvoClient"}, {"id", id}}); }

// Each test writes backend files under dir/backends, builds a dispatcher from an options map and
// then looks into the memory stores behind it. What a store holds after a call shows which
// backends the call was routed to.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend files name their kind as 'Memory' or 'Plain', and a kind has to be registered
    // before a dispatcher can load it. 'Nowhere' in ConfigurationErrors is the counterpart that is
    // not registered.
    testing::registerTestBackendKinds();
    // Readings of configuration files outlive the dispatcher that made them, as
    // RulesFromTheFileAreCachedPerPath shows, so they are dropped before each test.
    resetReadingCachesForTests();
    std::filesystem::create_directory(dir / "backends");
  }
  void TearDown() override { common::resetHardwareConfigForTests(); }
  // The file name carries the backend name: a rule that names "a" makes the dispatcher open a.conf
  // in backendConfigDir.
  void backendFile(const std::string& name, const std::string& text) {
    test::writeFile(dir / ("backends/" + name + ".conf"), text);
  }
  void memory(const std::string& name) {
    backendFile(name, "module = 'Memory'\nconfig = {'auditHardwareConfigFile': '/nonexistent.json', 'depotId': 'depot.domain.test'}\n");
  }
  // Options that point at this test's backend directory. The entries of more are set after that
  // default.
  Map options(Map more = {}) {
    Map out{{"backendConfigDir", Value(dir / "backends")}};
    for (auto& [k, v] : more) out.set(k, v);
    return out;
  }
  // Builds the nested list form of dispatchConfig: {{".*", {"a"}}} becomes [['.*', ['a']]]. The
  // order given is kept, and it matters because the first matching pattern decides.
  static Value rules(std::initializer_list<std::pair<const char*, std::vector<const char*>>> list) {
    List out;
    for (const auto& [pattern, names] : list) {
      List backends;
      for (const char* n : names) backends.emplace_back(n);
      out.push_back(Value::list({Value(pattern), Value(std::move(backends))}));
    }
    return Value(std::move(out));
  }
  // The name must belong to a loaded backend of the Memory kind; the cast to a reference throws
  // std::bad_cast for another kind. The store stays the dispatcher's own.
  static MemoryConfigDataBackend& store(BackendDispatcher& d, const char* name) {
    return dynamic_cast<MemoryConfigDataBackend&>(*d.loadedBackend(name));
  }
  test::TempDir dir;
};

// host_insertObject matches both patterns, but ".*" stands first, so the call goes to a and the
// later "^host_" rule adds nothing.
TEST_F(Dispatcher, FirstMatchingRuleOnly) {
  memory("a");
  memory("b");
  BackendDispatcher d(options({{"dispatchConfig", rules({{".*", {"a"}}, {"^host_", {"b"}}})}}));
  // Backend b is loaded because a rule names it, even though the earlier rule takes the calls.
  EXPECT_EQ(d.dispatcher_getBackendNames(), (List{Value("a"), Value("b")}));
  d.call("host_insertObject", List{client("c1.domain.test")});
  EXPECT_EQ(store(d, "a").stored("host").size(), 1u);
  EXPECT_EQ(store(d, "b").stored("host").size(), 0u);
  EXPECT_FALSE(d.is_extended_config_data_backend());
  // A pattern that matches a name does not make the method exist: ".*" covers host_createObjects
  // too, yet the backend behind it does not offer it.
  EXPECT_FALSE(d.hasMethod("host_createObjects"));
}

TEST_F(Dispatcher, BackendNamePrefixWinsOverRules) {
  memory("host");
  memory("other");
  BackendDispatcher d(options({{"dispatchConfig", rules({{".*", {"other", "host"}}})}}));
  // The rule alone would send this to both backends. The prefix of host_insertObject equals the
  // name of the backend "host", so that one gets the call alone.
  d.call("host_insertObject", List{client("c1.domain.test")});
  EXPECT_EQ(store(d, "host").stored("host").size(), 1u);
  EXPECT_EQ(store(d, "other").stored("host").size(), 0u);
  // Methods of other prefixes reach both, answers merged in rule order.
  d.call("config_insertObject", List{Value(Map{{"type", "UnicodeConfig"}, {"id", "x.y"}})});
  EXPECT_EQ(store(d, "host").stored("config").size(), 1u);
  EXPECT_EQ(store(d, "other").stored("config").size(), 1u);
}

TEST_F(Dispatcher, IgnoredKindAndMissingMethodAreSkipped) {
  memory("a");
  backendFile("ign", "module = 'Plain'\nconfig = {}\n");
  backendFile("plain", "module = 'Plain'\n");
  // Capturing has to start before the dispatcher is built, because the message is written while it
  // loads its backends.
  backend::testing::LogCapture log;
  BackendDispatcher d(options({{"dispatchConfig", rules({{"^config_", {"ign"}}, {"^host_", {"plain", "a"}}})},
                               {"dispatchIgnoreModules", Value::list({Value("Plain")})}}));
  // Both 'Plain' backends are left out, so the "^host_" rule is reduced to a.
  EXPECT_EQ(d.dispatcher_getBackendNames(), List{Value("a")});
  EXPECT_TRUE(log.contains(common::logging::NOTICE, "Ignoring module 'Plain', backend 'ign'"));
  EXPECT_FALSE(d.hasMethod("config_getObjects")) << "the first matching rule yields no backend";
  EXPECT_TRUE(d.hasMethod("host_getObjects"));
  // The text form has an order of its own: dispatchIgnoreModules comes first although the options
  // name it last.
  EXPECT_TRUE(d.textForm().starts_with("<BackendDispatcher(dispatchIgnoreModules='['Plain']', dispatchConfig='["));
}

// The plain backend is loaded here and simply lacks the methods. For host_ calls the rule still
// has a to fall back on, while for config_ calls its ".*" rule names plain alone, so the method is
// not offered.
TEST_F(Dispatcher, MethodNotOfferedByABackendIsLogged) {
  memory("a");
  backendFile("plain", "module = 'Plain'\n");
  backend::testing::LogCapture log;
  BackendDispatcher d(options({{"dispatchConfig", rules({{"^host_", {"plain", "a"}}, {".*", {"plain"}}})}}));
  // Checked before the first call: which backend serves which method is settled during
  // construction.
  EXPECT_TRUE(log.contains(common::logging::INFO, "Ignoring backend plain: method host_getObjects not found"));
  d.call("host_insertObject", List{client("c1.domain.test")});
  EXPECT_EQ(store(d, "a").stored("host").size(), 1u);
  EXPECT_FALSE(d.hasMethod("config_getObjects"));
}

TEST_F(Dispatcher, OptionsReachEveryBackendAndContextIsPassedOn) {
  memory("a");
  // Declared before the dispatcher so that it outlives it; the backends refer to this very object,
  // as the address comparison below shows.
  Backend context;
  BackendDispatcher d(options({{"dispatchConfig", rules({{".*", {"a"}}})}, {"context", backendValue(context)}}));
  EXPECT_EQ(&store(d, "a")._getContext(), &context);
  EXPECT_EQ(&d._getContext(), &context);
  EXPECT_TRUE(d.textForm().ends_with(", context='<Backend()>')>"));
  d.backend_exit();
  // One exit of the dispatcher ends the backend exactly once.
  EXPECT_EQ(store(d, "a").exitCount(), 1);
}

TEST_F(Dispatcher, RulesFromTheFileAreCachedPerPath) {
  memory("a");
  memory("b");
  std::string file = dir / "dispatch.conf";
  test::writeFile(file, "host_.*: a\n.*: b\n");
  BackendDispatcher first(options({{"dispatchConfigFile", Value(file)}}));
  // Had the second dispatcher read the file again, its rules would name a alone. It still reports
  // a and b, the rules of the first reading.
  test::writeFile(file, ".*: a\n");
  BackendDispatcher second(options({{"dispatchConfigFile", Value(file)}}));
  EXPECT_EQ(second.dispatcher_getBackendNames(), (List{Value("a"), Value("b")}));
  // With rules from a file the text form gives the path and not the rules.
  EXPECT_EQ(second.textForm(), "<BackendDispatcher(dispatchConfigFile='" + file + "')>");
}

// Each case stops at a different check, and the messages show the order of the checks. In {"a",
// ""} the backend a has no file either, yet the empty target is what gets reported, so rules are
// checked before backends are loaded.
TEST_F(Dispatcher, ConfigurationErrors) {
  backendFile("nomodule", "config = {}\n");
  backendFile("listconfig", "module = 'Memory'\nconfig = ['a']\n");
  backendFile("unknown", "module = 'Nowhere'\n");
  std::string backends = dir / "backends";
  struct Case {
    Map options;
    std::string message;
  };
  std::vector<Case> cases{
      {options(), "Dispatcher not configured"},
      {options({{"dispatchConfigFile", Value(dir / "missing.conf")}}),
       "Failed to load dispatch config file '" + (dir / "missing.conf") + "': Backend configuration error: Dispatch config file '" +
           (dir / "missing.conf") + "' not found"},
      {Map{{"dispatchConfig", rules({{".*", {"a"}}})}}, "Backend config dir not given"},
      {Map{{"dispatchConfig", rules({{".*", {"a"}}})}, {"backendConfigDir", Value(dir / "none")}},
       "Backend config dir '" + (dir / "none") + "' not found"},
      {options({{"dispatchConfig", rules({{".*", {"a", ""}}})}}),
       "Bad dispatcher config: .* has empty target backend: ['a', '']"},
      {options({{"dispatchConfig", rules({{".*", {"missing"}}})}}),
       "Backend config file '" + backends + "/missing.conf' not found"},
      {options({{"dispatchConfig", rules({{".*", {"nomodule"}}})}}),
       "No module defined in backend config file '" + backends + "/nomodule.conf'"},
      {options({{"dispatchConfig", rules({{".*", {"listconfig"}}})}}),
       "Bad type for config var in backend config file '" + backends + "/listconfig.conf', has to be dict"},
      {options({{"dispatchConfig", rules({{".*", {"unknown"}}})}}),
       "Backend kind 'Nowhere' (backend config file '" + backends + "/unknown.conf') is not available"},
  };
  for (const auto& c : cases) {
    try {
      BackendDispatcher d(c.options);
      // Reached only if the constructor did not throw. An exception of another type is not caught
      // here and fails the test.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const BackendConfigurationError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// An empty or None file name ends in the same exception as no name at all, but is also logged as
// an error. Rules given directly in dispatchConfig make the file name irrelevant, so the last case
// builds and logs nothing.
TEST_F(Dispatcher, EmptyDispatchFileNameSaysSo) {
  memory("a");
  struct Case {
    Map options;
    bool logged;
  };
  const std::vector<Case> cases{
      {options({{"dispatchConfigFile", ""}}), true},
      {options({{"dispatchConfigFile", Value()}}), true},
      {options(), false},  // no file named at all
      {options({{"dispatchConfigFile", ""}, {"dispatchConfig", rules({{".*", {"a"}}})}}), false},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so that a message from an earlier one cannot count for this
    // one.
    testing::LogCapture log;
    try {
      BackendDispatcher d(c.options);
      EXPECT_FALSE(c.logged) << "built without rules";
    } catch (const BackendConfigurationError& e) {
      EXPECT_EQ(e.message(), "Dispatcher not configured");
    }
    EXPECT_EQ(log.contains(common::logging::ERROR, "No dispatch config file defined"), c.logged) << log.joined();
  }
}

// How the answers of several backends become one: None on either side leaves the other value,
// lists and tuples are joined, maps are updated with the later value winning, and sets are united,
// so {1, 2} and {2, 3} give {1, 2, 3}. For values of different types, or plain ones such as 1 and
// 2, the later answer replaces the earlier.
TEST(DispatchMerge, Table) {
  struct Case {
    Value result, answer, merged;
  };
  std::vector<Case> cases{
      {Value(), Value::list({Value("a")}), Value::list({Value("a")})},
      {Value::list({Value("a")}), Value::list({Value("b")}), Value::list({Value("a"), Value("b")})},
      {Value(Map{{"x", 1}}), Value(Map{{"x", 2}, {"y", 3}}), Value(Map{{"x", 2}, {"y", 3}})},
      {Value::list({Value("a")}), Value(), Value::list({Value("a")})},
      {Value::list({Value("a")}), Value(Map{{"x", 1}}), Value(Map{{"x", 1}})},
      {Value::tuple({Value(1)}), Value::tuple({Value(2)}), Value::tuple({Value(1), Value(2)})},
      {Value::list({Value(1), Value(2)}, ListKind::set), Value::list({Value(2), Value(3)}, ListKind::set),
       Value::list({Value(1), Value(2), Value(3)}, ListKind::set)},
      {Value(1), Value(2), Value(2)},
  };
  for (const auto& c : cases) {
    Value merged = mergeDispatchResult(c.result, c.answer);
    EXPECT_EQ(merged, c.merged) << c.result.repr() << " + " << c.answer.repr();
    // The contents alone do not tell a tuple or a set from a list, so the kind has to survive the
    // merge as well.
    if (merged.isList()) { EXPECT_EQ(merged.asList().kind, c.merged.asList().kind); }
  }
}

}  // namespace
}  // namespace zuvo::legacy::backend
