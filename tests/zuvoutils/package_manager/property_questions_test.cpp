// The install's property questions, asked through the scripted double of the
// text user interface while the progress screen (on an in-memory terminal)
// steps aside.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/memory_screen.hpp"
#include "support/run_process.hpp"
#include "support/ui/scripted_ui.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/package/package.hpp"
#include "zuvoutils/package_manager/package_manager.hpp"

namespace zuvo::utils::package_manager {
namespace {

namespace fs = std::filesystem;

// Packs a product with three properties that lead to different questions: "modes" takes several
// values and is editable, "lang" takes one value from a fixed list, and "admin_password" is
// editable but has no values to choose from. Returns the path of the archive, which is created in
// `dir` beside the source tree.
std::string buildPackage(const std::string& dir) {
  const fs::path src = fs::path(dir) / "src";
  test::writeFile((src / "ZUVO/control.toml").string(),
                  "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\ntype = \"localboot\"\nid = \"prod\"\n"
                  "name = \"Prod Name\"\nversion = \"1.0\"\npriority = 0\nsetupScript = \"setup.ins\"\n"
                  "\n[[ProductProperty]]\ntype = \"unicode\"\nname = \"modes\"\ndescription = \"Modes\"\n"
                  "values = [\"a\", \"b\", \"c\"]\ndefault = [\"a\", \"b\"]\nmultivalue = true\neditable = true\n"
                  "\n[[ProductProperty]]\ntype = \"unicode\"\nname = \"lang\"\ndescription = \"Language\"\n"
                  "values = [\"de\", \"en\", \"fr\"]\ndefault = [\"en\"]\neditable = false\n"
                  "\n[[ProductProperty]]\ntype = \"unicode\"\nname = \"admin_password\"\ndescription = \"Password\"\n"
                  "editable = true\n");
  test::writeFile((src / "CLIENT_DATA/setup.ins").string(), "echo\n");
  common::package::ZuvoPackage package(std::nullopt, fs::path(dir));
  common::package::CreatePackageOptions options;
  options.destination = fs::path(dir);
  options.compression = "gz";
  return package.create_package_archive(src, options).string();
}

// Gives one attribute of the property with this id as a list. An unknown id gives an empty list,
// just like an attribute that is empty, so callers compare with a list that has content.
List values(const common::package::ZuvoPackage& package, const std::string& propertyId, const char* attribute) {
  for (const auto& property : package.product_properties)
    if (property->get("propertyId").str() == propertyId) return property->get(attribute).asList();
  return {};
}

TEST(PackageManagerPropertyQuestions, SelectionsFreeValuesAndBack) {
  test::TempDir dir;
  const std::string file = buildPackage(dir.path());
  const std::string logFile = dir / "pm.log";
  common::logging::LoggingConfig logging;
  // The log goes to a file because its text is searched at the end, both for what must be there
  // and for the password, which must not.
  logging.log_file = logFile;
  logging.file_level = 7;
  common::logging::UseLoggingConfig useLogging(logging);

  Map config{{"quiet", Value(false)},
             {"consoleLogLevel", Value(0)},
             {"properties", Value("ask")},
             {"tempDir", Value(dir.path())},
             {"packageFiles", Value(List{Value(file)})},
             {"depotIds", Value(List{Value("depot.test")})}};
  // The test starts no service at this address; asking the questions has to work without one.
  common::client::ServiceClient service(std::vector<std::string>{"https://127.0.0.1:9"}, {});
  auto terminal = std::make_shared<test::MemoryTerminal>(24, 80);
  auto scripted = std::make_shared<test::ScriptedUI>();
  const std::string secret = "hunter22-Secret";
  // Sorted by id: admin_password, lang, modes.
  scripted->answer(Value());                  // admin_password: Back on the first stays there
  // The answers are consumed in the order of the questions, and an empty Value stands for Back. A
  // question asked again after Back therefore needs an answer of its own.
  scripted->answer(Value(secret));            // admin_password
  scripted->answer(Value());                  // lang: Back to admin_password
  // admin_password again: the answer joined its possible values, so it is
  // now a selection.
  scripted->answer(Value(List{Value(secret)}));
  scripted->answer(Value(List{Value("fr")}));  // lang
  // Choosing "<other value>" leads to one more question for the free value, which the next answer
  // serves.
  scripted->answer(Value(List{Value("b"), Value("<other value>")}));  // modes
  scripted->answer(Value("zz"));              // the other value of modes
  {
    ZuvoPackageManager engine(config, service, terminal);
    // The engine gets its question interface from this function. The lambda refers to `scripted`,
    // which is declared outside the block and so outlives the engine.
    engine.questionsUI = [&] { return scripted; };
    engine.openProductPackageFile(file);
    // Taken after the engine is built, so that only starts caused by the questions count. One more
    // start for seven questions means that the progress screen returns once at the end and not
    // between them.
    const int startsBefore = terminal->starts;
    engine.askPropertyDefaults({file});
    EXPECT_EQ(terminal->starts, startsBefore + 1);  // the progress screen is set up again

    const auto& package = engine.getZuvoPackage(file);
    // Comparing the repr checks the values together with their order and number.
    EXPECT_EQ(Value(values(package, "admin_password", "defaultValues")).repr(), Value(List{Value(secret)}).repr());
    EXPECT_EQ(Value(values(package, "lang", "defaultValues")).repr(), Value(List{Value("fr")}).repr());
    // The free value replaces the whole selection: "b" was chosen along with "<other value>", yet
    // only "zz" remains. It also joins the possible values, at the end.
    EXPECT_EQ(Value(values(package, "modes", "defaultValues")).repr(), Value(List{Value("zz")}).repr());
    EXPECT_EQ(Value(values(package, "modes", "possibleValues")).repr(),
              Value(List{Value("a"), Value("b"), Value("c"), Value("zz")}).repr());
    engine.cleanup();
  }
  EXPECT_EQ(scripted->pendingAnswers(), 0u);
  const auto& calls = scripted->calls();
  // Fatal, because the loop below indexes `kinds` by call and later lines use fixed call numbers.
  ASSERT_EQ(calls.size(), 7u);
  // Calls 0 and 1 ask for admin_password, 2 for lang, 3 for admin_password again, 4 for lang, 5
  // for modes and 6 for its free value.
  const std::vector<std::string> kinds = {"getValue",     "getValue",     "getSelection", "getSelection",
                                          "getSelection", "getSelection", "getValue"};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].kind, kinds[i]) << i;
    EXPECT_EQ(calls[i].title, "Please select product property defaults");
    EXPECT_EQ(calls[i].cancelLabel, "Back");
    EXPECT_EQ(calls[i].width, 65);
    // The free value question is three rows higher than a selection.
    EXPECT_EQ(calls[i].height, calls[i].kind == "getValue" ? 13 : 10);
  }
  EXPECT_EQ(calls[0].text, "Product: prod\n   Prod Name\n\nProperty: admin_password\n   Password");
  EXPECT_FALSE(calls[0].password);  // shown in the clear
  // The lang question: one choice, "en" pre-selected, no free value.
  EXPECT_TRUE(calls[2].radio);
  // This is the first time lang is asked, so "en", the default from the control file, is still
  // selected; "fr" is only chosen in call 4.
  EXPECT_EQ(Value(calls[2].entries).repr(),
            Value(List{Value(Map{{"name", Value("de")}, {"value", Value("de")}, {"selected", Value(false)}}),
                       Value(Map{{"name", Value("en")}, {"value", Value("en")}, {"selected", Value(true)}}),
                       Value(Map{{"name", Value("fr")}, {"value", Value("fr")}, {"selected", Value(false)}})})
                .repr());
  // The modes question: several choices and "<other value>".
  EXPECT_FALSE(calls[5].radio);
  // The three values of the package and the entry for a free value, which comes last and is not
  // selected beforehand.
  ASSERT_EQ(calls[5].entries.size(), 4u);
  EXPECT_EQ(calls[5].entries[3].asMap().get("name", Value()).str(), "<other value>");
  EXPECT_FALSE(calls[5].entries[3].asMap().get("selected", Value()).asBool());
  EXPECT_TRUE(calls[5].entries[0].asMap().get("selected", Value()).asBool());
  // The field starts with "a", the first of the old defaults, and not with the "b" selected a
  // moment before.
  EXPECT_EQ(calls[6].defaultValue, "a");

  const std::string log = test::readFile(logFile);
  EXPECT_NE(log.find("Product 'prod', property 'lang': default values set to: ['fr']"), std::string::npos) << log;
  // The search text stops before the value: the change of the password is logged, but the value
  // itself must not appear.
  EXPECT_NE(log.find("Product 'prod', property 'admin_password': default values set to"), std::string::npos) << log;
  // Searches the whole log, so the password may not show up in messages about the questions or the
  // package either.
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

}  // namespace
}  // namespace zuvo::utils::package_manager
