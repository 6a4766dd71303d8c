/*
 * Tests how a configured hardware inventory is extended with computed attributes and turned into
 * audit objects for a host. Part of the tests hand a configuration and an inventory straight to
 * hardwareExtendedInventory or hardwarePredefinedInventory and look at the returned map. The
 * others run auditHardware, which asks the system layer for the inventory; the fixture registers
 * its own layer, so a test decides the answer through `collected` or `collector`. Layer, system
 * name, hardware configuration and hooks live outside the fixture, so SetUp and TearDown must
 * bracket each test.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/System/hardware.hpp"
#include "zuvo_legacy/System/hooks.hpp"
#include "zuvo_legacy/System/layer.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/hardware_audit.hpp"
#include "zuvocommon/utils/json.hpp"

using namespace zuvo;
using namespace zuvo::legacy;
using zuvo::legacy::backend::testing::LogCapture;

namespace {

/// A value entry of the configuration.
Value valueEntry(std::initializer_list<std::pair<std::string, Value>> keys) {
  // Keys used below: "Zuvo" names the attribute to set, "Python" holds the expression with its
  // #{'CLASS': 'attribute'}# placeholders, "Condition" is an attribute name, "=" and a regular
  // expression. "Type" and "Scope" are added where auditHardware has to build objects from the
  // attribute.
  Map m;
  for (const auto& [k, v] : keys) m.set(k, v);
  return Value(std::move(m));
}

// Wraps value entries the way a configuration lists them: the class name sits one level down,
// under "Class" and then "Zuvo", with the entries beside it under "Values". A configuration is a
// List of these.
Value classEntry(const std::string& name, List values) {
  return Value(Map{{"Class", Value(Map{{"Zuvo", Value(name)}})}, {"Values", Value(std::move(values))}});
}

// An inventory maps a class name to a list with one map per device; this builds that list. An
// empty `maps` gives a class that is present but has no device.
Value devices(std::initializer_list<Map> maps) {
  List l;
  for (const auto& m : maps) l.push_back(Value(m));
  return Value(std::move(l));
}

// Gives nullptr when the device lacks the attribute, which is how the tests tell "skipped" from
// "set to None". Class and device index must exist. The result points into `inventory`, so that
// map has to outlive it.
const Value* attribute(const Map& inventory, const std::string& cls, std::size_t device, const std::string& name) {
  return inventory.at(cls).asList().at(device).asMap().find(name);
}

// The pipeline with a stand-in collector: a layer of its own whose
// hardwareInventory entry returns `collected` (or runs `collector`).
class HardwareInventoryTest : public ::testing::Test {
 protected:
  // The lambdas capture `this`, so the entries may be called only while this fixture exists.
  // Registering comes before the system name is switched to the new layer.
  void SetUp() override {
    registerLayer(Layer{"hwinventorytest", {}, [this](PosixEntries& e) {
                          e.hardwareInventory = [this](const Value& config, ProgressSubject*) -> Map {
                            // Looked up at call time, so a test may set either member after SetUp,
                            // and may set `collector` back to nullptr to return to `collected`
                            // halfway through.
                            if (collector) return collector(config);
                            return collected;
                          };
                          // Fixed firmware answers: UEFI on, secure boot off and no certificates.
                          // PredefinedFirmwareFlagsBecomeTypedAttributes relies on these as 1, 0
                          // and 0.
                          e.inUEFIMode = [] { return true; };
                          e.getUEFISecureBootEnabled = [] { return false; };
                          e.getUEFISecureBootCertificates = [] { return std::vector<common::ssl::X509Certificate>{}; };
                        }});
    setSystemNameForTests("hwinventorytest");
    common::resetHardwareConfigForTests();
  }
  void TearDown() override {
    // Hooks are registered outside the fixture and would otherwise also run in the tests that
    // follow.
    for (const auto& h : hooks_) removeSystemHook(h);
    setSystemNameForTests(std::nullopt);
    common::resetHardwareConfigForTests();
  }
  // Default-constructs the hook and remembers it for TearDown. A hook that needs constructor
  // arguments has to be registered and removed by the test itself.
  template <class H>
  std::shared_ptr<H> addHook() {
    auto h = std::make_shared<H>();
    addSystemHook(h);
    hooks_.push_back(h);
    return h;
  }

  Map collected;
  std::function<Map(const Value&)> collector;

 private:
  std::vector<HookPtr> hooks_;
};

// ---- extended values ----

TEST_F(HardwareInventoryTest, ConditionGatesTheExpression) {
  // Condition and expression work on the class, not on one device. The empty vendor of device 0
  // does not decide the condition, "Acme Corp" does, and "core duo 2" gives "CORE". That result is
  // written to both devices, although device 0 has no name of its own.
  const Value config = Value(List{classEntry(
      "PROCESSOR", {valueEntry({{"Zuvo", "family"},
                                {"Python", "#{'PROCESSOR': 'name'}#.split()[0].upper()"},
                                {"Condition", "vendor=^Ac"}})})});
  Map matching{{"PROCESSOR", devices({Map{{"vendor", ""}}, Map{{"vendor", "Acme Corp"}, {"name", "core duo 2"}}})}};
  const Map out = hardwareExtendedInventory(config, matching);
  EXPECT_EQ(*attribute(out, "PROCESSOR", 0, "family"), Value("CORE"));
  EXPECT_EQ(*attribute(out, "PROCESSOR", 1, "family"), Value("CORE"));

  // "Zenith" does not match ^Ac, so the expression is skipped and the attribute stays absent
  // rather than None.
  Map other{{"PROCESSOR", devices({Map{{"vendor", "Zenith"}, {"name", "z80"}}})}};
  const Map skipped = hardwareExtendedInventory(config, other);
  EXPECT_EQ(attribute(skipped, "PROCESSOR", 0, "family"), nullptr);
}

TEST_F(HardwareInventoryTest, ConditionWithoutValueWarnsAndSkips) {
  LogCapture log;
  const Value config = Value(List{classEntry(
      "PROCESSOR", {valueEntry({{"Zuvo", "family"}, {"Python", "#{'PROCESSOR': 'name'}#"}, {"Condition", "vendor=x"}})})});
  const Map out = hardwareExtendedInventory(config, Map{{"PROCESSOR", devices({Map{{"name", "cpu"}}})}});
  EXPECT_EQ(attribute(out, "PROCESSOR", 0, "family"), nullptr);
  EXPECT_TRUE(log.contains(common::logging::WARNING,
                           "The Value of your condition 'vendor=x' doesn't exists, please check your zuvohwaudit.conf."))
      << log.joined();
  EXPECT_TRUE(log.contains(common::logging::INFO, "Condition found, try to check the Condition"));
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "Processing class 'PROCESSOR'"));
}

// A back-reference pattern on a long value would search for minutes: the
// search is bounded, and a condition it gives up on does not hold.
TEST_F(HardwareInventoryTest, ConditionSearchesAreBounded) {
  LogCapture log;
  const Value config = Value(List{classEntry(
      "PROCESSOR",
      {valueEntry({{"Zuvo", "x"}, {"Python", "#{'PROCESSOR': 'name'}#"}, {"Condition", "vendor=(.*)\\1\\1$"}})})});
  // 20000 + 1 bytes, the size the warning must report. The group may be empty, so the pattern
  // could match at the very end of the value; the missing attribute therefore comes from giving
  // up, not from a proven mismatch.
  const std::string vendor = std::string(20000, 'a') + "b";
  const Map out = hardwareExtendedInventory(config, Map{{"PROCESSOR", devices({Map{{"vendor", vendor}, {"name", "n"}}})}});
  EXPECT_EQ(attribute(out, "PROCESSOR", 0, "x"), nullptr);
  EXPECT_TRUE(log.any("Condition 'vendor=(.*)\\1\\1$' of class 'PROCESSOR' not checked: Regular expression "
                      "'(.*)\\1\\1$' gave up on a subject of 20001 bytes"))
      << log.joined();
  // A value it can decide still counts.
  const Map short_ = hardwareExtendedInventory(config, Map{{"PROCESSOR", devices({Map{{"vendor", "xyzxyzxyz"}, {"name", "n"}}})}});
  // "xyzxyzxyz" is "xyz" three times, so the group and its two back-references cover it and the
  // condition holds.
  EXPECT_EQ(*attribute(short_, "PROCESSOR", 0, "x"), Value("n"));
}

// The search's budget grows linearly with the value: a pattern that does not
// backtrack without bound gets its answer on a long value (a match that
// exists holds, one that does not exist does not), and one that backtracks
// without bound gives up, with a warning naming the pattern, even on a
// short value.
TEST_F(HardwareInventoryTest, ConditionSearchesAnswerRightOnLongValues) {
  std::string alternating;
  for (int i = 0; i < 500000; ++i) alternating += "ab";
  std::string dotted;
  for (int i = 0; i < 19999; ++i) dotted += "1.";
  // Ten words, each a run of "a" and a "b": every position of a value of
  // "a" starts each word and goes on for up to ten bytes.
  std::string words;
  // Builds "ab|aab|aaab" and so on, up to ten "a" before the "b".
  for (int i = 1; i <= 10; ++i) words += (i > 1 ? "|" : "") + std::string(static_cast<std::size_t>(i), 'a') + "b";
  const std::string starts(1024 * 1024, 'a');
  struct Case {
    std::string pattern;
    std::string value;
    bool holds;
    bool givesUp;
  };
  // `holds` and `givesUp` are never both true, since an abandoned search counts as a condition
  // that does not hold. The rows with "d", "12y" and plain `starts` expect a definite no without a
  // warning. In the last row, 40 letters can be split among the repeated groups in a huge number
  // of ways before the "!" rules out a match, so even 41 bytes exhaust the budget.
  const Case cases[] = {
      {"(a|b)*c", alternating + "c", true, false},
      {"(a|b)*c", alternating + "d", false, false},
      {"^(?:ab)+c$", alternating + "c", true, false},
      {"(\\d+\\.)+\\d+x", dotted + "12x", true, false},
      {"(\\d+\\.)+\\d+x", dotted + "12y", false, false},
      {"b(a)\\1", std::string(1'000'000, 'x') + "baa", true, false},
      {words, starts + "b", true, false},
      {words, starts, false, false},
      {"(.*)\\1\\1$", std::string(1'000'001, 'a'), false, true},
      {"^(\\w+\\s?)*$", std::string(40, 'a') + "!", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    LogCapture log;
    const Value config = Value(List{classEntry(
        "PROCESSOR",
        {valueEntry({{"Zuvo", "x"}, {"Python", "#{'PROCESSOR': 'name'}#"}, {"Condition", "vendor=" + c.pattern}})})});
    const Map out =
        hardwareExtendedInventory(config, Map{{"PROCESSOR", devices({Map{{"vendor", c.value}, {"name", "n"}}})}});
    const Value* x = attribute(out, "PROCESSOR", 0, "x");
    EXPECT_EQ(x != nullptr, c.holds);
    // Compared in both directions: the warning must appear when the search gives up and must be
    // missing when it reached an answer.
    EXPECT_EQ(log.any(fmt::format("Condition 'vendor={}' of class 'PROCESSOR' not checked: Regular expression '{}' "
                                  "gave up on a subject of {} bytes",
                                  c.pattern, c.pattern, c.value.size())),
              c.givesUp)
        << log.joined().substr(0, 2000);
  }
}

TEST_F(HardwareInventoryTest, BadConditionsFailTheRun) {
  // The first condition has no "=", the second has a pattern that does not compile. Both raise
  // ValueError instead of skipping the entry, unlike a condition whose attribute has no value.
  for (const char* condition : {"vendor", "vendor=(unclosed"}) {
    SCOPED_TRACE(condition);
    const Value config = Value(List{classEntry(
        "PROCESSOR", {valueEntry({{"Zuvo", "x"}, {"Python", "#{'PROCESSOR': 'name'}#"}, {"Condition", condition}})})});
    EXPECT_THROW(hardwareExtendedInventory(config, Map{{"PROCESSOR", devices({Map{{"vendor", "v"}}})}}), ValueError);
  }
  // An empty name or pattern makes no check; the part after a second "=" is ignored.
  for (const char* condition : {"=^x", "vendor=", "vendor=^Ac=ignored"}) {
    SCOPED_TRACE(condition);
    const Value config = Value(List{classEntry(
        "PROCESSOR", {valueEntry({{"Zuvo", "x"}, {"Python", "#{'PROCESSOR': 'name'}#"}, {"Condition", condition}})})});
    const Map out =
        hardwareExtendedInventory(config, Map{{"PROCESSOR", devices({Map{{"vendor", "Acme"}, {"name", "n"}}})}});
    EXPECT_EQ(*attribute(out, "PROCESSOR", 0, "x"), Value("n"));
  }
  // With "=." there is no check, so the expression runs, and int() on "n" fails. Errors of the
  // expression reach the caller as well.
  const Value failing = Value(List{classEntry(
      "PROCESSOR", {valueEntry({{"Zuvo", "x"}, {"Python", "int(#{'PROCESSOR': 'name'}#)"}, {"Condition", "=."}})})});
  EXPECT_THROW(hardwareExtendedInventory(failing, Map{{"PROCESSOR", devices({Map{{"name", "n"}}})}}), ValueError);
}

TEST_F(HardwareInventoryTest, SourceValueFallsBackAcrossClassesAndIsNeverRead) {
  // NONE is not in the inventory, and the last device of FIRST has an empty "v", which outweighs
  // the "early" before it, so the value comes from SECOND. The placeholder appears twice to show
  // that each occurrence is replaced.
  const std::string python = "#{'NONE': 'a', 'FIRST': 'v', 'SECOND': 'v'}# + '|' + #{'NONE': 'a', 'FIRST': 'v', 'SECOND': 'v'}#";
  const Value config = Value(List{classEntry("RESULT", {valueEntry({{"Zuvo", "r"}, {"Python", python}, {"Condition", "=x"}})})});
  Map inventory{{"FIRST", devices({Map{{"v", "early"}}, Map{{"v", ""}}})},
                {"SECOND", devices({Map{{"v", "' + str(1) + '#"}}})}};
  const Map out = hardwareExtendedInventory(config, inventory);
  // RESULT had no device maps: it gets one.
  ASSERT_EQ(out.at("RESULT").asList().size(), 1u);
  // The value contains quotes, a plus sign and a "#", which would change the expression if it were
  // pasted in as source text. It must come out unchanged on both sides of the "|".
  EXPECT_EQ(*attribute(out, "RESULT", 0, "r"), Value("' + str(1) + '#|' + str(1) + '#"));
}

TEST_F(HardwareInventoryTest, EntriesWithoutConditionOrSourceValue) {
  // Four cases in one class: no "Condition" key and no placeholder both leave the attribute out; a
  // placeholder without a value sets None without applying .upper(); and 4096 // 1024 gives the
  // number 4.
  const Value config = Value(List{classEntry(
      "C", {valueEntry({{"Zuvo", "ignored"}, {"Python", "'x'"}}),
            valueEntry({{"Zuvo", "noPlaceholder"}, {"Python", "'x'"}, {"Condition", "=."}}),
            valueEntry({{"Zuvo", "absent"}, {"Python", "#{'C': 'missing'}#.upper()"}, {"Condition", "=."}}),
            valueEntry({{"Zuvo", "number"}, {"Python", "int(#{'C': 'size'}#) // 1024"}, {"Condition", "=."}})})});
  const Map out = hardwareExtendedInventory(config, Map{{"C", devices({Map{{"size", 4096}}})}});
  const Map& device = out.at("C").asList().at(0).asMap();
  EXPECT_FALSE(device.contains("ignored"));
  EXPECT_FALSE(device.contains("noPlaceholder"));
  ASSERT_TRUE(device.contains("absent"));
  EXPECT_TRUE(device.at("absent").isNone());
  EXPECT_EQ(device.at("number"), Value(4));
}

TEST_F(HardwareInventoryTest, EmptyConfigurationGivesANewEmptyMap) {
  LogCapture log;
  // The input map holds class C, so an empty result shows that the inventory is not passed through
  // when there is no configuration. An empty list and a None value are treated alike.
  EXPECT_TRUE(hardwareExtendedInventory(Value(List{}), Map{{"C", devices({})}}).empty());
  EXPECT_TRUE(hardwarePredefinedInventory(Value(), Map{{"C", devices({})}}).empty());
  EXPECT_TRUE(log.contains(common::logging::ERROR, "hardwareInventory: no config given"));
  EXPECT_TRUE(log.contains(common::logging::INFO, "Collecting hardware inventory predefined values"));
}

// ---- auditHardware ----

Value sampleConfig() {
  return zuvo::json_decode(test::readFile(std::string(ZUVO_TEST_SOURCE_DIR) + "/support/hwaudit/sample_config.json"));
}

// The foreign hostId, the two identical processors and SCANPROPERTIES are there on purpose:
// AuditHardwareBuildsObjectsOfTheHost checks what becomes of each. The memory size is 2^33 and
// needs a 64-bit integer.
Map sampleInventory() {
  return Map{{"COMPUTER_SYSTEM", devices({Map{{"name", "pc"},
                                                {"vendor", "Acme"},
                                                {"hostId", "other.domain.test"},
                                                {"totalPhysicalMemory", std::int64_t{8589934592}}}})},
             {"SCANPROPERTIES", devices({Map{{"scantime", "2026-12-14 20:00:00"}}})},
             {"PROCESSOR", devices({Map{{"name", "Core Duo 2"}, {"vendor", "Intel Corp"}, {"addressWidth", 64}},
                                    Map{{"name", "Core Duo 2"}, {"vendor", "Intel Corp"}, {"addressWidth", 64}}})}};
}

// For elements that are objects; the plain tags appended by ListHook must not be passed here.
common::BaseObject& object(const Value& v) { return *common::asBaseObject(v); }

TEST_F(HardwareInventoryTest, AuditHardwareBuildsObjectsOfTheHost) {
  collected = sampleInventory();
  const List objects = auditHardware(sampleConfig(), "Client.Domain.Test");
  // One COMPUTER_SYSTEM, two PROCESSOR and one BIOS. The equal processors are not merged, and
  // SCANPROPERTIES yields no object.
  ASSERT_EQ(objects.size(), 4u);  // BIOS gets a device map for its predefined values
  for (const Value& o : objects) {
    EXPECT_EQ(object(o).getType(), "AuditHardwareOnHost");
    // The host passed in wins over the hostId in the inventory and is lower-cased.
    EXPECT_EQ(object(o).get("hostId"), Value("client.domain.test"));
    EXPECT_NE(object(o).get("hardwareClass"), Value("SCANPROPERTIES"));
  }
  const auto& system = object(objects[0]);
  EXPECT_EQ(system.get("hardwareClass"), Value("COMPUTER_SYSTEM"));
  // 8589934592 / 1048576 = 8192.
  EXPECT_EQ(system.get("totalPhysicalMemoryMB"), Value(8192));
  const auto& cpu = object(objects[1]);
  EXPECT_EQ(cpu.get("architecture"), Value("64-bit"));
  EXPECT_EQ(cpu.get("vendorShort"), Value("INTEL"));
}

struct HostIdHook : SystemSpecificHook {
  // Changing the argument map in the pre hook changes the host that auditHardware goes on to use.
  void pre_auditHardware(HookArgs& a) override { a["hostId"] = Value("replaced.domain.test"); }
};

// Records the list it receives and then appends its tag, so a test can read off the order in which
// hooks ran and whether each one got the result of the one before.
struct ListHook : SystemSpecificHook {
  explicit ListHook(std::string tag = "") : tag(std::move(tag)) {}
  std::string tag;
  List seen;
  int errors = 0;
  std::string errorText;
  void post_auditHardware(const HookArgs&, Value& result) override {
    seen = result.asList();
    List l = result.asList();
    l.push_back(Value(tag));
    result = Value(std::move(l));
  }
  void error_auditHardware(const HookArgs&, const Value&, const std::exception& e) override {
    ++errors;
    errorText = e.what();
  }
};

// The firmware flags are typed by the configuration like any other value:
// a boolean probe result lands as a whole number in a tinyint attribute.
TEST_F(HardwareInventoryTest, PredefinedFirmwareFlagsBecomeTypedAttributes) {
  collected = sampleInventory();
  const List objects = auditHardware(sampleConfig(), "client.domain.test");
  // Points into an object held by `objects`, so it is valid as long as that list is.
  const common::BaseObject* bios = nullptr;
  for (const Value& o : objects)
    if (object(o).get("hardwareClass") == Value("BIOS")) bios = &object(o);
  ASSERT_NE(bios, nullptr);
  EXPECT_EQ(bios->get("UEFIBootActive"), Value(1));
  EXPECT_EQ(bios->get("SecureBootActive"), Value(0));
  EXPECT_EQ(bios->get("SecureBootWindowsCA2023"), Value(0));
}

TEST_F(HardwareInventoryTest, HooksReplaceArgumentsAndResultAndSeeErrors) {
  collected = sampleInventory();
  addHook<HostIdHook>();
  auto first = std::make_shared<ListHook>("first");
  auto second = std::make_shared<ListHook>("second");
  addSystemHook(first);
  addSystemHook(second);
  // These hooks carry tags and so bypass addHook. The destructor also removes them when an ASSERT
  // returns early or an exception leaves the test.
  struct Remove {
    std::vector<HookPtr> h;
    ~Remove() {
      for (auto& x : h) removeSystemHook(x);
    }
  } remove{{first, second}};

  const List objects = auditHardware(sampleConfig(), "client.domain.test");
  // Four audit objects plus one tag from each ListHook. The second hook sees 4 + 1 = 5 elements,
  // and the tags land at index 4 and 5.
  ASSERT_EQ(objects.size(), 6u);
  EXPECT_EQ(object(objects[0]).get("hostId"), Value("replaced.domain.test"));
  EXPECT_EQ(second->seen.size(), 5u);  // the first hook's list
  EXPECT_EQ(objects[4], Value("first"));
  EXPECT_EQ(objects[5], Value("second"));

  // A failing collector must reach the caller with its type and message intact, after each error
  // hook has been called once.
  collector = [](const Value&) -> Map { throw RuntimeError("collector broke"); };
  try {
    auditHardware(sampleConfig(), "client.domain.test");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "collector broke");
  }
  EXPECT_EQ(first->errors, 1);
  EXPECT_EQ(second->errors, 1);

  // Back to `collected`, so collecting succeeds and the failure now comes from the condition
  // without "=". The error hooks must cover that later step too, which brings their count to 2.
  collector = nullptr;
  const Value badCondition = Value(List{classEntry(
      "COMPUTER_SYSTEM", {valueEntry({{"Zuvo", "x"}, {"Type", "int"}, {"Scope", "i"}, {"Python", "#{'COMPUTER_SYSTEM': 'name'}#"},
                           {"Condition", "name"}})})});
  EXPECT_THROW(auditHardware(badCondition, "client.domain.test"), ValueError);
  EXPECT_EQ(first->errors, 2);
  EXPECT_EQ(second->errors, 2);
}

TEST_F(HardwareInventoryTest, EmptyConfigurationGivesAnEmptyList) {
  LogCapture log;
  collector = [](const Value&) { return Map{}; };
  auto hook = addHook<ListHook>();
  const List objects = auditHardware(Value(List{}), "client.domain.test");
  // The post hook runs even when there is nothing to audit, and it receives an empty list.
  ASSERT_EQ(objects.size(), 1u);  // only what the post hook added
  EXPECT_TRUE(hook->seen.empty());
  EXPECT_TRUE(log.contains(common::logging::ERROR, "hardwareInventory: no config given"));
}

// Both threads get the same device with both attributes, but each configuration names just one. An
// object that lacks its own attribute, or has the other one, shows that a run used the
// configuration of the other thread.
TEST_F(HardwareInventoryTest, ConcurrentRunsKeepTheirOwnAttributes) {
  auto config = [](const std::string& attr) {
    return Value(List{classEntry("DEVICE", {valueEntry({{"Zuvo", attr}, {"Type", "varchar(20)"}, {"Scope", "i"}})})});
  };
  collector = [](const Value&) {
    // Gives up the time slice in the middle of a run, which makes it likelier that the two runs
    // interleave. `collector` is set before the threads start and not changed while they run.
    std::this_thread::yield();
    return Map{{"DEVICE", devices({Map{{"alpha", "a"}, {"beta", "b"}}})}};
  };
  // Atomic because both threads count into it; it is read after both joins.
  std::atomic<int> wrong{0};
  auto run = [&](const std::string& own, const std::string& other) {
    for (int i = 0; i < 500; ++i) {
      for (const Value& o : auditHardware(config(own), "client.domain.test")) {
        const auto& obj = object(o);
        if (!obj.has(own) || obj.has(other)) ++wrong;
      }
    }
  };
  std::thread a(run, "alpha", "beta");
  std::thread b(run, "beta", "alpha");
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
