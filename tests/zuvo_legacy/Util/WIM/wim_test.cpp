#include "zuvo_legacy/Util/WIM/wim.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "support/backend/memory_backend.hpp"
#include "support/sandbox.hpp"
#include "zuvo_legacy/Backend/Base/extended_backend.hpp"
#include "zuvo_legacy/System/which.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/objects/base_object.hpp"

namespace zuvo::legacy {
namespace {

using backend::testing::LogCapture;
using common::BaseObject;
using test::TempDir;

// Turns the records into one text, so a whole result can be compared or shown in a failure message
// at once.
std::string describe(const std::vector<Map>& records) {
  List list;
  for (const Map& r : records) list.push_back(Value(r));
  return Value(list).str();
}

// ------------------------------------------------------------ image information

TEST(GetImageInformation, RealWimWithTwoImages) {
  std::string imagex;
  try {
    // `which` throws when the tool is not found, so the catch block turns that into a message
    // naming the script that installs it.
    imagex = which("wimlib-imagex");
  } catch (const Exception&) {
    ZUVO_REQUIRE(false, "wimlib-imagex is missing: run scripts/bootstrap");
  }
  TempDir dir;
  test::writeFile(dir / "one/readme.txt", "first");
  test::writeFile(dir / "two/readme.txt", "second");
  // "capture" creates the file with its first image and "append" adds the second. This order gives
  // the indexes 1 and 2 checked below.
  ASSERT_EQ(test::runProcess({imagex, "capture", dir / "one", dir / "install.wim", "Windows 10 Pro"}).exitCode, 0);
  ASSERT_EQ(test::runProcess({imagex, "append", dir / "two", dir / "install.wim", "Windows 10 Home"}).exitCode, 0);

  const auto records = getImageInformation(dir / "install.wim");
  // Stops on a wrong count, because the following lines index both records.
  ASSERT_EQ(records.size(), 2u) << describe(records);
  EXPECT_EQ(records[0].get("name", {}), Value("Windows 10 Pro"));
  EXPECT_EQ(records[1].get("name", {}), Value("Windows 10 Home"));
  // Values stay text, so the index is "2" and not a number.
  EXPECT_EQ(records[1].get("index", {}), Value("2"));
  // The header block (path, GUID, image count) is dropped.
  EXPECT_FALSE(records[0].contains("guid"));
  // A time keeps everything after the first colon.
  EXPECT_NE(records[0].get("creation time", {}).str().find(':'), std::string::npos);

  const auto images = parseWIM(dir / "install.wim");
  ASSERT_EQ(images.size(), 2u);
  // An image of a plain directory reports no languages, so the list is empty and the default
  // language is unset.
  EXPECT_EQ(images[0], (Image{"Windows 10 Pro", {}, std::nullopt}));
}

// Runs the code under test with a replaced PATH. The tool's output is then fixed text, which
// reaches cases a real WIM would hardly produce.
struct StandInImageTool : ::testing::Test {
  void SetUp() override {
    ZUVO_REQUIRE_STAND_INS();
  }
  // Runs `body` where PATH holds only the stand-ins.
  test::NamespaceResult run(const std::function<std::string()>& body) {
    return test::runWithStandIns(standIns, [&] {
      clearWhichCacheForTests();
      return body();
    });
  }
  TempDir dir;
  test::StandIns standIns;
};

TEST_F(StandInImageTool, BlocksLanguagesAndValues) {
  test::writeFile(dir / "install.wim", "not really a WIM");
  // Each block tests one rule. Languages may be split by blanks or commas, and empty pieces are
  // dropped, so "en-US,de-DE," gives two. Keys are lowercased and values trimmed, so "NAME:
  // Commas  " gives name "Commas". Only the first colon splits, which keeps "12:00:00" whole, and
  // a line without a colon is skipped. A block counts once an empty line ends it, so index 4 does
  // not appear in the result.
  standIns.add("wimlib-imagex",
               "WIM Information:\n"
               "Path: /somewhere/install.wim\n"
               "\n"
               "Index: 1\n"
               "Name: Blanks\n"
               "Languages: en-US  de-DE\n"
               "Default Language: de-DE\n"
               "Creation Time: 12:00:00\n"
               "\n"
               "\n"
               "Index: 2\n"
               "NAME:   Commas  \n"
               "Languages: en-US,de-DE,\n"
               "a line without colon\n"
               "\n"
               "Index: 3\n"
               "Name: Empty\n"
               "Languages:\n"
               "\n"
               "Index: 4\n"
               "Name: Last block, no empty line after it");
  const auto result = run([&] {
    LogCapture log;
    const auto records = getImageInformation(dir / "install.wim");
    std::string out = describe(records) + "\n";
    // This runs the tool a second time, which is why two calls are expected at the end and why the
    // message for index 2 appears twice.
    for (const Image& image : parseWIM(dir / "install.wim"))
      out += image.name + "|" + std::to_string(image.languages.size()) + "|" + image.default_language.value_or("-") +
             "\n";
    for (const auto& [level, message] : log.records()) {
      // Keeps the notices and one chosen record message, so the expected text stays short but
      // still shows the order of both.
      if (level == common::logging::NOTICE || message.starts_with("Collected information: {'index': '2'"))
        out += message + "\n";
    }
    return out;
  });
  ASSERT_TRUE(result.ok) << result.error;
  // Sets print in sorted order, so "de-DE" comes first although the tool names "en-US" first. An
  // empty "Languages:" line gives an empty set, not a missing key. The heading "Detected the
  // following images:" is logged before the tool output is evaluated, so the second record message
  // follows it.
  EXPECT_EQ(result.value,
            "[{'index': '1', 'name': 'Blanks', 'languages': {'de-DE', 'en-US'}, 'default language': 'de-DE', "
            "'creation time': '12:00:00'}, {'index': '2', 'name': 'Commas', 'languages': {'de-DE', 'en-US'}}, "
            "{'index': '3', 'name': 'Empty', 'languages': set()}]\n"
            "Blanks|2|de-DE\nCommas|2|-\nEmpty|0|-\n"
            "Collected information: {'index': '2', 'name': 'Commas', 'languages': {'de-DE', 'en-US'}}\n"
            "Detected the following images:\n"
            "Collected information: {'index': '2', 'name': 'Commas', 'languages': {'de-DE', 'en-US'}}\n"
            "Blanks\nCommas\nEmpty\n");
  const auto calls = standIns.calls("wimlib-imagex");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"info", dir / "install.wim"}));
}

TEST_F(StandInImageTool, NoImagesMissingToolAndMissingFile) {
  test::writeFile(dir / "install.wim", "x");
  // Just the header block, which has no index and is dropped. That leaves no image at all, and
  // `parseWIM` treats this as an error rather than returning an empty list.
  standIns.add("wimlib-imagex", "WIM Information:\nPath: x\n\n");
  auto result = run([&]() -> std::string {
    try {
      parseWIM(dir / "install.wim");
    } catch (const ValueError& e) {
      return e.message();
    }
    return "no error";
  });
  EXPECT_EQ(result.value, "Could not find any images") << result.error;

  // Any exit code but 0 fails.
  test::StandIns failing;
  failing.add("wimlib-imagex");
  // The tool is found but fails, which must give a RuntimeError whose text contains the exit code,
  // here 32.
  failing.failAlways("wimlib-imagex", "broken image");
  result = test::runWithStandIns(failing, [&]() -> std::string {
    clearWhichCacheForTests();
    try {
      getImageInformation(dir / "install.wim");
    } catch (const RuntimeError& e) {
      return e.message();
    }
    return "no error";
  });
  EXPECT_NE(result.value.find("failed (32):"), std::string::npos) << result.value << result.error;

  test::StandIns none;
  // Here the tool cannot be found on PATH, so the search fails before anything is run.
  none.bindOnly("wimlib-imagex");
  result = test::runWithStandIns(none, [&]() -> std::string {
    clearWhichCacheForTests();
    LogCapture log;
    try {
      getImageInformation(dir / "install.wim");
    } catch (const RuntimeError& e) {
      // The log entry carries the hint to install "wimtools", which the thrown message lacks, so
      // both texts are checked. The outcome is added to the returned string because the capture
      // lives inside the body.
      const bool logged = log.contains(common::logging::ERROR,
                                       "Unable to find 'wimlib-imagex', please install 'wimtools': Command "
                                       "'wimlib-imagex' not found in PATH");
      return e.message() + (logged ? " (logged)" : " (not logged)");
    }
    return "no error";
  });
  EXPECT_EQ(result.value, "Unable to find 'wimlib-imagex': Command 'wimlib-imagex' not found in PATH (logged)")
      << result.error;

  try {
    // A missing file is an OSError, unlike the RuntimeError given for a missing or failing tool,
    // so callers can tell the two apart.
    getImageInformation(dir / "missing.wim");
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.text(), "File '" + (dir / "missing.wim") + "' not found!");
  }
}

// ------------------------------------------------------------ product properties

Value property(const std::string& propertyId, const std::string& version, List defaults = {},
               const std::string& product = "win10") {
  // The possible values start empty, so whatever an update shows there was put in by the call
  // under test. The defaults are up to the caller and need not match any possible value.
  return Value(BaseObject::create("UnicodeProductProperty",
                                  Map{{"productId", Value(product)},
                                      {"productVersion", Value(version)},
                                      {"packageVersion", Value("1")},
                                      {"propertyId", Value(propertyId)},
                                      {"possibleValues", Value(List{})},
                                      {"defaultValues", Value(std::move(defaults))}}));
}

// Product, type and package version are fixed; the tests vary just the version and the depot, the
// two things the lookup depends on.
Value productOnDepot(const std::string& version, const std::string& depot) {
  return Value(BaseObject::create("ProductOnDepot", Map{{"productId", Value("win10")},
                                                        {"productType", Value("NetbootProduct")},
                                                        {"productVersion", Value(version)},
                                                        {"packageVersion", Value("1")},
                                                        {"depotId", Value(depot)}}));
}

// An in-memory backend: objects filtered by attribute equality; updates
// recorded as "<propertyId>@<version> possible=[...] default=[...]".
class FakeBackend : public ImageInformationBackend {
 public:
  List properties, productsOnDepot;
  std::vector<std::string> updates;
  // Not owned. Null means that this backend is used itself; otherwise the pointed-to backend takes
  // its place.
  ImageInformationBackend* dispatcherBackend = nullptr;

  List productProperty_getObjects(const Map& filter) override { return select(properties, filter); }
  List productOnDepot_getObjects(const Map& filter) override { return select(productsOnDepot, filter); }
  // Makes the text at the time of the call, so later changes to the object do not alter what was
  // recorded. Nothing is added to or replaced in `properties`.
  void productProperty_updateObject(const Value& p) override {
    const BaseObject& o = *common::asBaseObject(p);
    updates.push_back(std::string(o.get("propertyId").asText()) + "@" + std::string(o.get("productVersion").asText()) +
                      " possible=" + o.get("possibleValues").str() + " default=" + o.get("defaultValues").str());
  }
  ImageInformationBackend* dispatcher() override { return dispatcherBackend; }

 private:
  // An object matches when each key of the filter equals its attribute, so an empty filter selects
  // all of them. The order of the list is kept, and so are duplicates, which the tests for
  // ambiguous results rely on.
  static List select(const List& objects, const Map& filter) {
    List out;
    for (const Value& v : objects) {
      const BaseObject& o = *common::asBaseObject(v);
      bool all = true;
      // Once one key differs, `&&` skips the remaining comparisons, including their `get` calls.
      for (const auto& [key, wanted] : filter) all = all && o.get(key) == wanted;
      if (all) out.push_back(v);
    }
    return out;
  }
};

struct WriteImageInformation : ::testing::Test {
  FakeBackend backend;
  // Adds the three properties that receive the languages, but not "imagename". With that one added
  // separately, a call with languages makes four updates: the image name first, then these three
  // in this order.
  void languageProperties(List defaults = {}) {
    for (const char* id : {"system_language", "winpe_uilanguage", "winpe_uilanguage_fallback"})
      backend.properties.push_back(property(id, "1.0", defaults));
  }
};

TEST_F(WriteImageInformation, ImageNameDefaults) {
  // `info` is null where the default is kept and no message about a change is checked.
  struct Case {
    List defaults;
    const char* expected;
    const char* info;
  };
  // The names are always A and B. The default B is among them and stays; C is not, so the first
  // name, A, replaces it; with no default at all, A is chosen as well, but with a different
  // message.
  const std::vector<Case> cases = {
      {{Value("B")}, "imagename@1.0 possible=['A', 'B'] default=['B']", nullptr},
      {{Value("C")}, "imagename@1.0 possible=['A', 'B'] default=['A']",
       "Mismatching default value. Setting first imagename as default."},
      {{}, "imagename@1.0 possible=['A', 'B'] default=['A']",
       "No default values found. Setting first imagename as default."},
  };
  for (const Case& c : cases) {
    FakeBackend fresh;
    fresh.properties.push_back(property("imagename", "1.0", c.defaults));
    LogCapture log;
    // The id is given as "Win10" while the property belongs to "win10". The lookup succeeds and
    // the message shows the lower-case form, so the id is lowercased before use.
    writeImageInformation(fresh, "Win10", {"A", "B"});
    EXPECT_EQ(fresh.updates, std::vector<std::string>{c.expected});
    if (c.info) { EXPECT_TRUE(log.contains(common::logging::INFO, c.info)) << log.joined(); }
    EXPECT_TRUE(log.contains(common::logging::NOTICE, "Wrote imagenames to property 'imagename' product on 'win10'."));
  }
}

TEST_F(WriteImageInformation, LanguagesWithAndWithoutDefault) {
  backend.properties.push_back(property("imagename", "1.0", {Value("A")}));
  languageProperties({Value("fr-FR")});
  // Without a default language, and with one that is not among the
  // languages, the defaults stay; the lists are stored as given, in their
  // order and with their repeats.
  writeImageInformation(backend, "win10", {"A"}, {"en-US", "de-DE", "en-US"});
  writeImageInformation(backend, "win10", {"A"}, {"en-US", "de-DE", "en-US"}, "it-IT");
  // Each call makes four updates, so 0 and 4 are the image names of the two calls and the listed
  // indexes are their language properties.
  for (std::size_t i : {1, 2, 3, 5, 6, 7})
    EXPECT_NE(backend.updates[i].find("possible=['en-US', 'de-DE', 'en-US'] default=['fr-FR']"), std::string::npos)
        << backend.updates[i];
  LogCapture log;
  writeImageInformation(backend, "win10", {"A"}, {"en-US", "de-DE"}, "en-US");
  // Three calls with four updates each. Index 10 is the third one of the last call, which is
  // "winpe_uilanguage".
  ASSERT_EQ(backend.updates.size(), 12u);
  // "en-US" is among the languages this time, so it replaces the old default "fr-FR".
  EXPECT_EQ(backend.updates[10], "winpe_uilanguage@1.0 possible=['en-US', 'de-DE'] default=['en-US']");
  EXPECT_TRUE(log.contains(common::logging::DEBUG, "Setting language default to 'en-US'"));
  EXPECT_TRUE(log.contains(common::logging::NOTICE,
                           "Wrote languages to property 'winpe_uilanguage_fallback' product on win10."));
}

TEST_F(WriteImageInformation, ProductInTwoVersionsUsesTheOneOnThisDepot) {
  // Two properties with the same id make the lookup ambiguous, and so the version installed on
  // this depot has to decide.
  for (const char* version : {"1.0", "2.0"}) {
    backend.properties.push_back(property("imagename", version));
  }
  // Version 1.0 is on another depot and must be ignored. Taking the first product on depot without
  // looking at the depot would update the wrong property.
  backend.productsOnDepot.push_back(productOnDepot("1.0", "other.example.org"));
  backend.productsOnDepot.push_back(productOnDepot("2.0", "depot.example.org"));
  ::setenv("ZUVO_HOST_ID", "depot.example.org", 1);
  writeImageInformation(backend, "win10", {"A"});
  ::unsetenv("ZUVO_HOST_ID");
  EXPECT_EQ(backend.updates, std::vector<std::string>{"imagename@2.0 possible=['A'] default=['A']"});
}

TEST_F(WriteImageInformation, LookupErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeBackend&)> setup;
    std::string error;
  };
  // Two matching properties force the lookup on the depot. With a single one, as in the other
  // tests, no product on depot is needed.
  const auto twoVersions = [](FakeBackend& b) {
    b.properties.push_back(property("imagename", "1.0"));
    b.properties.push_back(property("imagename", "2.0"));
  };
  const std::vector<Case> cases = {
      {"none", [](FakeBackend&) {}, "No property 'imagename' for product 'win10'' found!"},
      {"not on depot", twoVersions, "Did not find product 'win10' on depot 'depot.example.org'"},
      {"twice on depot",
       [&](FakeBackend& b) {
         twoVersions(b);
         b.productsOnDepot.push_back(productOnDepot("1.0", "depot.example.org"));
         b.productsOnDepot.push_back(productOnDepot("2.0", "depot.example.org"));
       },
       "Too many products 'win10' on depot depot.example.org"},
      {"version without property",
       [&](FakeBackend& b) {
         twoVersions(b);
         // The depot has version 3.0, but there are properties for 1.0 and 2.0 alone, so nothing
         // is left after choosing by version.
         b.productsOnDepot.push_back(productOnDepot("3.0", "depot.example.org"));
       },
       "Unable to find property 'imagename' for product 'win10'!"},
      {"still two",
       [&](FakeBackend& b) {
         twoVersions(b);
         // Adds a second property for 2.0, so choosing the depot's version still leaves two
         // candidates.
         b.properties.push_back(property("imagename", "2.0"));
         b.productsOnDepot.push_back(productOnDepot("2.0", "depot.example.org"));
       },
       "Too many product properties found - aborting."},
  };
  ::setenv("ZUVO_HOST_ID", "depot.example.org", 1);
  for (const Case& c : cases) {
    FakeBackend fresh;
    c.setup(fresh);
    try {
      writeImageInformation(fresh, "win10", {"A"});
      // ADD_FAILURE does not leave the function, unlike FAIL, so the remaining cases still run and
      // the environment variable is removed at the end.
      ADD_FAILURE() << c.name;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.message(), c.error) << c.name;
    }
    // The lookup has to be finished before anything is written, so a failing case leaves no
    // update.
    EXPECT_TRUE(fresh.updates.empty()) << c.name;
  }
  ::unsetenv("ZUVO_HOST_ID");
}

TEST_F(WriteImageInformation, ImageNameIsWrittenBeforeAFailingLanguageLookup) {
  // "winpe_uilanguage" is left out. It is the second of the three language properties, so
  // "system_language" can be found and would be written if each lookup were followed directly by
  // its update.
  backend.properties.push_back(property("imagename", "1.0"));
  backend.properties.push_back(property("system_language", "1.0"));
  backend.properties.push_back(property("winpe_uilanguage_fallback", "1.0"));
  EXPECT_THROW(writeImageInformation(backend, "win10", {"A"}, {"en-US"}, "en-US"), RuntimeError);
  // No language property is written when one of them is missing.
  EXPECT_EQ(backend.updates, std::vector<std::string>{"imagename@1.0 possible=['A'] default=['A']"});
}

TEST_F(WriteImageInformation, BadArgumentsWriteNothing) {
  // A matching property exists, so arguments that were wrongly accepted would show up as an
  // update.
  backend.properties.push_back(property("imagename", "1.0"));
  try {
    writeImageInformation(backend, "", {"A"});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Not a valid productId: ''");
  }
  // A blank inside the id is refused like an empty id, and the next line does the same for an
  // empty list of image names.
  EXPECT_THROW(writeImageInformation(backend, "win 10", {"A"}), ValueError);
  EXPECT_THROW(writeImageInformation(backend, "win10", {}), ValueError);
  EXPECT_TRUE(backend.updates.empty());
}

TEST_F(WriteImageInformation, TheDispatcherTakesTheBackendsPlace) {
  FakeBackend dispatcher;
  // Just the dispatcher has the property. If the lookup still used `backend`, it would find none
  // and throw, so the test covers reading as well as writing.
  dispatcher.properties.push_back(property("imagename", "1.0"));
  backend.dispatcherBackend = &dispatcher;
  writeImageInformation(backend, "win10", {"A"});
  EXPECT_TRUE(backend.updates.empty());
  EXPECT_EQ(dispatcher.updates.size(), 1u);
}

TEST(CallingImageInformationBackend, CallsByNameAndMakesObjectsOfMaps) {
  std::vector<std::string> calls;
  // The adapter hands over the method name, the positional arguments and the named ones. Each call
  // is kept as one text, and the function then answers as a backend would.
  CallingImageInformationBackend calling([&](std::string_view method, List args, Map kwargs) -> Value {
    calls.push_back(std::string(method) + " " + Value(args).str() + " " + Value(kwargs).str());
    if (method == "productProperty_getObjects") {
      // Answers with a plain map instead of an object. The adapter has to build the object itself,
      // which the text of the second call shows by its class name.
      Map hash = common::asBaseObject(property("imagename", "1.0"))->toHash();
      return Value(List{Value(hash)});
    }
    return Value();
  });
  writeImageInformation(calling, "win10", {"A"});
  // One property was found, so no product on depot is looked up: one read and one update.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "productProperty_getObjects [] {'productId': 'win10', 'propertyId': 'imagename'}");
  EXPECT_TRUE(calls[1].starts_with("productProperty_updateObject [<UnicodeProductProperty(")) << calls[1];
}

TEST(LocalBackendStack, WritesThroughTheStacksMethods) {
  backend::testing::MemoryConfigDataBackend store(Map{{"depotId", "depot.domain.test"}});
  store.call("product_insertObject",
             List{Value(BaseObject::create("NetbootProduct", Map{{"id", Value("win10")},
                                                                 {"productVersion", Value("1.0")},
                                                                 {"packageVersion", Value("1")}}))});
  store.call("productProperty_insertObject", List{property("imagename", "1.0", {Value("B")})});
  // The adapter is built on the extended layer, so the read and the update take the layer's way
  // down to the store.
  backend::ExtendedBackend layer(store);
  auto adapter = imageInformationBackend(layer);
  EXPECT_EQ(adapter->dispatcher(), nullptr);  // no backend dispatcher below this stack
  writeImageInformation(*adapter, "win10", {"A", "B"});
  // Reads the store directly, past the adapter and the layer, to show that the update really
  // arrived. The default B is among the new names and therefore stays.
  const List stored = store.stored("productProperty");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(common::asBaseObject(stored[0])->get("possibleValues").str(), "['A', 'B']");
  EXPECT_EQ(common::asBaseObject(stored[0])->get("defaultValues").str(), "['B']");
}

}  // namespace
}  // namespace zuvo::legacy
