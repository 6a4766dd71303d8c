// Backend options, context, scope and the interface description.
#include "zuvo_legacy/Backend/Base/backend.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "zuvo_legacy/Backend/Base/config_data_backend.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy::backend {
namespace {

using testing::LogCapture;

// Exercises a backend from its construction arguments to the description of its methods. Options
// are read from a store laid over a map of defaults, and a write is accepted only if its kind
// matches the default. Calls made by name are bound against signatures, and the same signatures
// yield the interface entries that the last tests compare with expected JSON and a sorted name
// list. The backends refer to stores and to one another without owning all of them, so the order
// of declarations in the tests matters. This constant supplies the depot id with which most of the
// data backends here are built.
const Map kDepot{{"depotId", "depot.domain.test"}};

// Holds one default for each of the kinds boolean, integer, floating point and text, because the
// kind of the default decides which values are accepted. A new map is returned each time, so one
// test case cannot alter the defaults of the next.
Map optionDefaults() { return Map{{"flag", true}, {"count", 1}, {"ratio", 0.5}, {"label", "x"}}; }

TEST(BackendOptions, ValuesOfAnotherKindAreSkipped) {
  struct Case {
    const char* option;
    Value value;
    bool applied;
  };
  // Kinds are compared strictly and nothing is converted: for "count", 2 is applied but 2.0 and
  // true are skipped, and for "ratio", 1.5 is applied but the integer 2 is skipped.
  const Case cases[] = {
      {"flag", Value("false"), false}, {"flag", Value(false), true},  {"flag", Value(0), false},
      {"count", Value(2), true},       {"count", Value(2.0), false},  {"count", Value(true), false},
      {"ratio", Value(1.5), true},     {"ratio", Value(2), false},    {"label", Value("y"), true},
      {"unknown", Value(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " = " + c.value.repr());
    Backend backend({}, optionDefaults());
    // Read before the change so that a skipped value can be shown to leave the old one in place.
    // For "unknown" the fallback None stands on both sides of the later comparison.
    Value before = backend.backend_getOptions().get(c.option, Value());
    LogCapture log;
    backend.backend_setOptions(Value(Map{{c.option, c.value}}));
    Map options = backend.backend_getOptions();
    if (c.applied) {
      EXPECT_EQ(options.at(c.option), c.value);
    } else {
      EXPECT_EQ(options.get(c.option, Value()), before);
      // The comparison above cannot tell a missing option from one stored as None, so the absence
      // of the unknown name is tested on its own.
      EXPECT_FALSE(options.contains("unknown"));
    }
    // The log message about the expected type is demanded for known options of the wrong kind; for
    // the unknown name nothing is asserted about the log.
    if (!c.applied && std::string(c.option) != "unknown") {
      EXPECT_TRUE(log.contains(common::logging::DEBUG, std::string("for option ") + c.option + ", expecting type"));
    }
    // Applied values go to the store, and the map of defaults has to stay as it was built.
    EXPECT_EQ(Value(backend.options().defaults()), Value(optionDefaults()));
  }
}

TEST(BackendOptions, IntegrityOptionOfConfigDataBackend) {
  ConfigDataBackend backend(kDepot);
  // The text "false" is not a boolean, so it is skipped and the option keeps its default true.
  // Treating it as a truth value would hide that mistake from the caller.
  backend.backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", "false"}}));
  EXPECT_EQ(backend.backend_getOptions().at("additionalReferentialIntegrityChecks"), Value(true));
  backend.backend_setOptions(Value(Map{{"additionalReferentialIntegrityChecks", false}}));
  EXPECT_EQ(backend.backend_getOptions().at("additionalReferentialIntegrityChecks"), Value(false));
  EXPECT_EQ(backend.options().defaults().at("additionalReferentialIntegrityChecks"), Value(true));
  // The returned map is a copy.
  Map copy = backend.backend_getOptions();
  // Changes the copy back to true while the backend holds false, so the next check would fail if
  // both shared one map.
  copy.set("additionalReferentialIntegrityChecks", true);
  EXPECT_EQ(backend.option("additionalReferentialIntegrityChecks"), Value(false));
  EXPECT_THROW(backend.backend_setOptions(Value("no map")), ValueError);
  // None is accepted as "nothing to change", whereas a text in place of a map is an error.
  EXPECT_NO_THROW(backend.backend_setOptions(Value()));
}

TEST(BackendOptions, NamesMatchWithoutRegardToCaseAndStoresAreShared) {
  auto store = std::make_shared<Map>();
  // "Name" and "OptionStore" here, and "option_store" further down, all reach their arguments, so
  // neither case nor underscores count in the names. The backend writes into the map the test
  // still holds, which is how the 7 becomes visible in it.
  Backend backend(Map{{"Name", "primary"}, {"OptionStore", optionStoreValue(store)}}, optionDefaults());
  EXPECT_EQ(backend.name(), std::optional<std::string>("primary"));
  backend.backend_setOptions(Value(Map{{"count", 7}}));
  EXPECT_EQ(store->at("count"), Value(7));
  EXPECT_EQ(backend.textForm(), "<Backend(name='primary')>");

  // A provider is asked at every access: the owner can switch stores.
  auto first = std::make_shared<Map>(Map{{"count", 3}});
  auto second = std::make_shared<Map>();
  OptionStore current = first;
  // The lambda captures the variable by reference, so assigning another store to it is enough to
  // switch the backend. The variable has to outlive the backend, which its earlier declaration
  // ensures.
  Backend perCaller(Map{{"option_store", optionStoreValue(OptionStoreProvider([&] { return current; }))}},
                    optionDefaults());
  EXPECT_EQ(perCaller.option("count"), Value(3));
  current = second;
  // The second store is empty, so the value falls back to the default 1; the 3 from the first
  // store must not have been kept.
  EXPECT_EQ(perCaller.option("count"), Value(1));
  // A name found neither in the store nor among the defaults is an error when read, although
  // setting such a name is silently skipped.
  EXPECT_THROW(perCaller.option("missing"), KeyError);
  EXPECT_EQ(perCaller.textForm(), "<Backend()>");
}

TEST(BackendOptions, HardwareConfigFileSpellings) {
  for (const char* spelling : {"audit_hardware_config_file", "AuditHardwareConfigFile", "audithardwareconfigfile"}) {
    Map kwargs = kDepot;
    kwargs.set(spelling, "/tmp/hw.conf");
    EXPECT_EQ(ConfigDataBackend(kwargs).auditHardwareConfigFile(), "/tmp/hw.conf") << spelling;
  }
  ConfigDataBackend defaults(kDepot);
  EXPECT_EQ(defaults.auditHardwareConfigFile(), "/etc/zuvo/hwaudit/zuvohwaudit.conf");
  EXPECT_EQ(defaults.maxLogSize(), 5000000);
  // The id is also accepted as "server_id" and is normalised: letters become lower case and the
  // trailing dot is dropped.
  EXPECT_EQ(ConfigDataBackend(Map{{"server_id", "Depot.Domain.Test."}}).depotId(), "depot.domain.test");
  EXPECT_THROW(ConfigDataBackend(Map{{"depotId", "nodots"}}), ValueError);
  EXPECT_THROW(ConfigDataBackend(Map{{"depotId", "a.b.c"}, {"max_log_size", "big"}}), ValueError);
}

TEST(Backend, ContextDefaultsToItselfAndCallsGoThroughIt) {
  ConfigDataBackend lower(kDepot);
  // The context is passed as a reference to a backend owned by the test, so the lower one is
  // declared first and destroyed last.
  Backend upper(Map{{"context", backendValue(lower)}});
  EXPECT_EQ(&lower._getContext(), &lower);
  EXPECT_EQ(&upper._getContext(), &lower);
  // A null context does not leave the backend without one; it goes back to being its own context.
  upper._setContext(nullptr);
  EXPECT_EQ(&upper._getContext(), &upper);
  EXPECT_THROW(lower.call("no_such_method"), BackendError);
  // The method takes the attribute list as its one positional argument and the filter by name, so
  // a second positional list has nowhere to go.
  EXPECT_THROW(lower.call("host_getObjects", List{List{}, List{}}), TypeError);
}

// Counts how often the scope helper releases the backend, which the base class would not reveal.
struct CountingBackend : Backend {
  int exits = 0;
  void backend_exit() override { ++exits; }
};

TEST(Backend, ScopeEndsWithOneExitAlsoOnError) {
  CountingBackend backend;
  // The result of the callable comes back through the scope helper, and the exit takes place on
  // the way out.
  EXPECT_EQ(withBackend(backend, [](CountingBackend&) { return 5; }), 5);
  EXPECT_EQ(backend.exits, 1);
  try {
    // The error has to arrive with its own type and message after the exit has run. The count goes
    // from 1 to 2, so the failed scope adds exactly one exit.
    withBackend(backend, [](CountingBackend&) { throw BackendMissingDataError("gone"); });
    FAIL() << "no error";
  } catch (const BackendMissingDataError& e) {
    EXPECT_EQ(e.message(), "gone");
  }
  EXPECT_EQ(backend.exits, 2);
}

TEST(Backend, MarksAndDocs) {
  // Docs are stripped of the indentation the lines share: four spaces go, so the line indented by
  // six keeps two. The blank lines at the beginning and end disappear.
  rpc::Signature s = MethodSpec("m").arg("a").arg("b", Value(1)).doc("\n    First line.\n      indented\n    last\n  ").signature();
  EXPECT_EQ(s.doc, std::optional<std::string>("First line.\n  indented\nlast"));
  // The mark changes the signature it is given. Without a second argument no alternative is named;
  // a later call can add one.
  deprecated(s);
  EXPECT_TRUE(s.deprecated);
  EXPECT_FALSE(s.alternative_method);
  deprecated(s, "other");
  EXPECT_EQ(s.alternative_method, std::optional<std::string>("other"));
  EXPECT_TRUE(no_export(s).exported == false);
  // A doc made up of blanks counts as no doc at all, not as an empty text.
  EXPECT_EQ(cleanDoc("   \n  "), std::nullopt);
}

// ---- Interface description ----

const Map& entryOf(const List& description, std::string_view name) {
  // Returns a reference into the caller's list, so the list has to outlive it. A missing name
  // raises KeyError, which other tests use as proof that a method is not described.
  for (const Value& e : description)
    if (e.asMap().at("name") == Value(name)) return e.asMap();
  throw KeyError(std::string(name));
}

TEST(InterfaceDescription, EntriesOfConfigDataBackend) {
  List description = ConfigDataBackend(kDepot).backend_getInterface();
  // In "params" a star marks a parameter with a default and two stars the named filter, while
  // "args" has the plain names with "self" in front. "defaults" belongs to the last arguments, so
  // [[]] gives "attributes" an empty list.
  const char* expected = R"([
    {"name": "host_getObjects", "params": ["*attributes", "**filter"], "args": ["self", "attributes"],
     "varargs": null, "keywords": "filter", "defaults": [[]], "deprecated": false, "alternative_method": null,
     "doc": "Returns the Host objects that match the filter, with the asked attributes.", "annotations": {}},
    {"name": "productOnClient_deleteObjects", "params": ["productOnClients"], "args": ["self", "productOnClients"],
     "varargs": null, "keywords": null, "defaults": null, "deprecated": false, "alternative_method": null,
     "doc": "Deletes the given ProductOnClient objects and what depends on them.", "annotations": {}},
    {"name": "backend_exit", "params": [], "args": ["self"], "varargs": null, "keywords": null, "defaults": null,
     "deprecated": false, "alternative_method": null, "doc": "Releases the resources of the backend.",
     "annotations": {}},
    {"name": "host_getTLSCertificate", "params": ["hostId"], "args": ["self", "hostId"], "varargs": null,
     "keywords": null, "defaults": null, "deprecated": false, "alternative_method": null,
     "doc": "Returns a TLS certificate for the host.", "annotations": {"hostId": "str"}},
    {"name": "backend_setOptions", "params": ["options"], "args": ["self", "options"], "varargs": null,
     "keywords": null, "defaults": null, "deprecated": false, "alternative_method": null,
     "doc": "Changes behaviour options of the backend; names without a default and values of another kind are skipped.",
     "annotations": {}}
  ])";
  const std::vector<std::string> keyOrder{"name",     "params",     "args",       "varargs",    "keywords",
                                          "defaults", "deprecated", "alternative_method", "doc", "annotations"};
  const Value wanted = zuvo::json_decode(expected);
  for (const Value& want : wanted.asList()) {
    const Map& got = entryOf(description, want.asMap().at("name").asText());
    SCOPED_TRACE(want.asMap().at("name").asText());
    EXPECT_EQ(Value(got), want) << Value(got).repr();
    // The keys are compared as a sequence, so here their order counts and not just their presence.
    EXPECT_EQ(got.keys(), keyOrder);
  }
}

TEST(InterfaceDescription, WholeListInCodePointOrder) {
  List description = ConfigDataBackend(kDepot).backend_getInterface();
  // These 21 prefixes combine with five suffixes into 105 names; with the 16 single methods below,
  // 121 entries are expected. A new object type needs its prefix here or the comparison fails.
  const char* prefixes[] = {"host", "config", "configState", "product", "productProperty", "productDependency",
                            "productOnDepot", "productOnClient", "productPropertyState", "group", "objectToGroup",
                            "licenseContract", "softwareLicense", "licensePool", "softwareLicenseToLicensePool",
                            "licenseOnClient", "auditSoftware", "auditSoftwareToLicensePool", "auditSoftwareOnClient",
                            "auditHardware", "auditHardwareOnHost"};
  std::vector<std::string> expected{"backend_setOptions", "backend_getOptions", "backend_getInterface",
                                    "backend_exit",       "backend_createBase", "backend_deleteBase",
                                    "getZuvoCACert",      "host_getTLSCertificate", "getData", "getRawData",
                                    "backend_getSystemConfiguration", "log_write", "log_read",
                                    "user_getCredentials", "user_setCredentials", "auditHardware_getConfig"};
  for (const char* prefix : prefixes)
    for (const char* suffix : {"_insertObject", "_updateObject", "_getObjects", "_getHashes", "_deleteObjects"})
      expected.push_back(std::string(prefix) + suffix);
  // Strings are compared byte by byte, which for these ASCII names is code point order. Sorting
  // the expectation allows the lists above to be grouped by topic.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> names;
  for (const Value& e : description) {
    const Map& entry = e.asMap();
    names.push_back(entry.at("name").asText());
    EXPECT_EQ(entry.size(), 10u);
    // "self" opens the argument list of each entry but must not appear among its parameters.
    EXPECT_EQ(entry.at("args").asList().front(), Value("self"));
    for (const Value& p : entry.at("params").asList()) EXPECT_NE(p, Value("self"));
  }
  EXPECT_EQ(names, expected);
  auto position = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  // A capital "O" sorts before the underscore, so the longer prefix comes first. An order that
  // ignored case or punctuation would turn these two round.
  EXPECT_LT(position("auditHardwareOnHost_deleteObjects"), position("auditHardware_deleteObjects"));
}

TEST(InterfaceDescription, InstanceEntriesJoinAndHiddenOnesStayOut) {
  ConfigDataBackend backend(kDepot);
  std::vector<InstanceMethodTable::Entry> extra;
  // Two ways of staying out of the description are tested: this signature carries the no-export
  // mark, while "_private" is left out with no mark, by its leading underscore.
  rpc::Signature hidden = MethodSpec("secret_method").signature();
  no_export(hidden);
  // The handler returns the number of surplus positional arguments, which makes the binding
  // visible to the calls at the end.
  extra.push_back({MethodSpec("added_method").arg("x").varargs("rest").signature(), [](rpc::BoundArguments& a) {
                     return Value(a.extra.size());
                   }});
  extra.push_back({hidden, [](rpc::BoundArguments&) { return Value(); }});
  extra.push_back({MethodSpec("_private").signature(), [](rpc::BoundArguments&) { return Value(); }});
  backend.setInstanceMethods(std::make_shared<InstanceMethodTable>(std::move(extra)));
  List description = backend.backend_getInterface();
  EXPECT_EQ(Value(entryOf(description, "added_method").at("params")), Value::list({"x", "*rest"}));
  EXPECT_THROW(entryOf(description, "secret_method"), KeyError);
  EXPECT_THROW(entryOf(description, "_private"), KeyError);
  // Of the three values, 1 is bound to "x" and the other two are left for "rest", hence 2. The
  // call by name gives just "x", hence 0.
  EXPECT_EQ(backend.call("added_method", List{1, 2, 3}), Value(2));
  EXPECT_EQ(backend.callNamed("added_method", Map{{"x", 1}}), Value(0));
}

}  // namespace
}  // namespace zuvo::legacy::backend
