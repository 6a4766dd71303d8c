// The new-product wizard driven through the scripted text interface: the
// created tree, the control file read back by the package object, the
// changelog, the templates and the form rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_clock.hpp"
#include "support/run_process.hpp"
#include "support/scoped_time_zone.hpp"
#include "support/system_tree.hpp"
#include "support/ui/scripted_ui.hpp"
#include "zuvocommon/package/package.hpp"
#include "zuvoutils/newprod/newprod.hpp"

namespace zuvo::utils::newprod {
namespace {

namespace fs = std::filesystem;
using test::ScriptedUI;

// The wizard has to put this block word for word into both maintainer scripts. The expected text
// places it between the script's own header lines and a closing "#", so one changed character
// fails both comparisons.
const std::string kEnvironment =
    "# The following environment variables can be used to obtain information about the current installation:\n"
    "#   PRODUCT_ID: id of the current product\n"
    "#   PRODUCT_TYPE: type of the current product\n"
    "#   PRODUCT_VERSION: product version\n"
    "#   PACKAGE_VERSION: package version\n"
    "#   CLIENT_DATA_DIR: directory where client data will be installed\n";

// Builds an answer to a getValues dialog: each string becomes a map with the single key "value".
// Nothing names the field, so the position decides: the strings must follow the order of the
// form's fields, with "" for a field left empty.
Value form(std::initializer_list<std::string> values) {
  List entries;
  for (const std::string& value : values) entries.push_back(Map{{"value", value}});
  return Value(std::move(entries));
}
// Builds an answer to a getSelection dialog, which is a plain list of the chosen names, also where
// one name is picked.
Value names(std::initializer_list<std::string> chosen) {
  List list;
  for (const std::string& name : chosen) list.push_back(Value(name));
  return Value(std::move(list));
}

// Reads what a form showed when it opened, not what was answered to it. An entry without a "value"
// key reads as empty, while an index past the last field throws.
std::string entryValue(const ScriptedUI::Call& call, std::size_t index) {
  return std::string(call.entries.at(index).asMap().get("value", Value("")).asText());
}

// POSIX offers no call that just reads the mask, so it is set to 022 for a moment and then put
// back. The mask belongs to the whole process: a file created by another thread between the two
// calls would get the wrong rights.
mode_t currentUmask() {
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// lstat reports a link itself rather than its target. The mask 07777 drops the file type but keeps
// the setuid, setgid and sticky bits, so callers that want plain permissions mask again with 0777.
// If lstat fails, the zeroed struct makes the result 0.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Tests queue the answers first, in the order the wizard asks: product type, product form, scripts
// form, the overwrite question if the directory exists, dependencies, properties, maintainer. Then
// they run it and look at the recorded calls. GoogleTest builds a new fixture for each test, so
// queue and record start out fresh.
class NewprodTest : public ::testing::Test {
 protected:

  fs::path dest() const { return dir_.path(); }
  // Holds only for runs that answer "demo-prod" as the product id, because the wizard names the
  // directory after the id.
  fs::path productDir() const { return dest() / "demo-prod"; }

  // The product and scripts answers of a localboot product "demo-prod".
  void answerProduct() {
    ui_.answer(names({"localboot"}));
    // In field order: id, name, description, advice, product version, package version, license
    // required, priority. The advice is left empty.
    ui_.answer(form({"demo-prod", "Demo product", "Grüße", "", "2.0", "3", "False", "5"}));
    // The setup script is the first field and the user login script the seventh. The five between
    // them stay empty, so two script files are expected in CLIENT_DATA.
    ui_.answer(form({"setup.ins", "", "", "", "", "", "login.ins"}));
  }
  void answerMaintainer() { ui_.answer(form({"Jane Doe", "jane@example.org"})); }
  // Dependencies and properties are each asked for in a loop that a "no" ends, so two refusals
  // lead straight on to the maintainer form.
  void answerNothingMore() {
    ui_.answer(false);  // no dependency
    ui_.answer(false);  // no property
  }

  // The destination goes behind the extra words because it is the positional argument. Handing
  // over the scripted interface keeps main off a real terminal.
  int run(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = std::move(extra);
    args.push_back(dest().string());
    return main(args, &ui_);
  }

  // Keeps the order of the calls, so index 0 is the first dialog of that kind. The entries are
  // copies and stay valid while the interface records more.
  std::vector<ScriptedUI::Call> callsOf(const std::string& kind) const {
    std::vector<ScriptedUI::Call> found;
    for (const auto& call : ui_.calls())
      if (call.kind == kind) found.push_back(call);
    return found;
  }

  // Setting the rights of the new tree reads the main configuration file,
  // which is written anew where /etc/zuvo exists: a system root of the
  // test's own keeps it off the machine's.
  test::SystemTree root_;
  // The changelog line ends in a local time with its offset. Without a fixed zone the expected
  // "22:13:20 +0000" would depend on the machine.
  test::ScopedTimeZone utc_{"UTC"};
  // Stands in for the current time, which makes the changelog date in the tree test a constant.
  test::FakeClock clock_;
  test::TempDir dir_;
  ScriptedUI ui_;
};

TEST_F(NewprodTest, CreatesTheProductSourceTree) {
  answerProduct();
  // "Yes" opens one dependency form, after which the question comes again; the "no" below ends the
  // loop. The property answers follow the same pattern.
  ui_.answer(true);
  // In field order: product action, required product id, required action, required installation
  // status, requirement type. The status is empty because the action already meets the rule that
  // one of the two is given.
  ui_.answer(form({"setup", "javavm", "setup", "", "before"}));
  ui_.answer(false);
  ui_.answer(true);
  ui_.answer(names({"unicode"}));
  // The possible values are split at commas, trimmed, and emptied of blank parts: " a, ,b" becomes
  // "a" and "b". With two values left the wizard asks for the default, which the next answer
  // picks.
  ui_.answer(form({"language", "Language of the installation", " a, ,b", "False"}));
  ui_.answer(names({"b"}));
  ui_.answer(false);
  answerMaintainer();

  ASSERT_EQ(run(), 0);
  // An answer left over would mean that the wizard asked fewer questions than planned, even if the
  // tree came out right.
  EXPECT_EQ(ui_.pendingAnswers(), 0u);

  // The rights follow the caller's mask: with 022, 0770 becomes 0750. Computing the value lets the
  // test run under another mask.
  const mode_t dirMode = 0770 & ~currentUmask();
  for (const fs::path& path :
       {productDir(), productDir() / "ZUVO", productDir() / "CLIENT_DATA", productDir() / "SERVER_DATA"})
    EXPECT_EQ(modeOf(path) & 0777, dirMode) << path;
  // Unlike the directories, the control file is expected with an exact mode. No bits are masked
  // off here, so a special bit would fail as well.
  EXPECT_EQ(modeOf(productDir() / "ZUVO" / "control.toml"), 0600u);
  EXPECT_EQ(test::readFile(productDir() / "CLIENT_DATA" / "setup.ins"), "");
  EXPECT_EQ(test::readFile(productDir() / "CLIENT_DATA" / "login.ins"), "");
  // Exactly the two named scripts may exist; an empty script field must not leave a file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(productDir() / "CLIENT_DATA"), fs::directory_iterator()), 2);

  EXPECT_EQ(test::readFile(productDir() / "ZUVO" / "preinst"),
            "#!/bin/bash\n#\n# preinst script\n"
            "# This script executes before that package will be unpacked from its archive file.\n#\n" +
                kEnvironment + "#\n");
  EXPECT_EQ(test::readFile(productDir() / "ZUVO" / "postinst"),
            "#!/bin/bash\n#\n# postinst script\n"
            "# This script executes after unpacking files from that archive and registering the product at the "
            "depot.\n#\n" +
                kEnvironment + "#\n");

  // The changelog as written by hand from the line forms (stored without
  // surrounding white space).
  EXPECT_EQ(test::readFile(productDir() / "ZUVO" / "changelog.txt"),
            "demo-prod (2.0-3) testing; urgency=low\n\n  * Initial package\n\n"
            " -- Jane Doe <jane@example.org>  Tue, 14 Nov 2023 22:13:20 +0000");

  // Reading the file back through the package class checks that what the wizard writes is what the
  // packaging code understands, without tying the test to the layout of the TOML.
  common::package::ZuvoPackage package;
  package.parse_control_file(productDir() / "ZUVO" / "control.toml");
  const auto& product = package.product;
  EXPECT_EQ(product->getType(), "LocalbootProduct");
  EXPECT_EQ(product->getId().asText(), "demo-prod");
  EXPECT_EQ(product->getName().asText(), "Demo product");
  EXPECT_EQ(product->getDescription().asText(), "Grüße");
  EXPECT_EQ(product->getProductVersion().asText(), "2.0");
  EXPECT_EQ(product->getPackageVersion().asText(), "3");
  // Typed as the text "5" but stored as a number; the license answer "False" likewise comes back
  // as a boolean.
  EXPECT_EQ(product->getPriority().asInt(), 5);
  EXPECT_FALSE(product->getLicenseRequired().asBool());
  EXPECT_EQ(product->getSetupScript().asText(), "setup.ins");
  EXPECT_EQ(product->getUserLoginScript().asText(), "login.ins");
  // ASSERT rather than EXPECT, because the next line reads element 0 and must not run on an empty
  // list. The property check below does the same.
  ASSERT_EQ(package.product_dependencies.size(), 1u);
  const auto& dependency = package.product_dependencies[0];
  EXPECT_EQ(dependency->getProductAction().asText(), "setup");
  EXPECT_EQ(dependency->getRequiredProductId().asText(), "javavm");
  EXPECT_EQ(dependency->getRequiredAction().asText(), "setup");
  EXPECT_EQ(dependency->getRequirementType().asText(), "before");
  ASSERT_EQ(package.product_properties.size(), 1u);
  const auto& property = package.product_properties[0];
  EXPECT_EQ(property->getPropertyId().asText(), "language");
  EXPECT_EQ(property->getPossibleValues(), Value::list({"a", "b"}));
  EXPECT_EQ(property->getDefaultValues(), Value::list({"b"}));

  // The package object builds a package from the created tree.
  test::TempDir out;
  package.temp_dir = fs::path(out.path());
  common::package::CreatePackageOptions options;
  options.destination = fs::path(out.path());
  // The archive name joins id, product version and package version: "demo-prod", "2.0" and "3"
  // give "demo-prod_2.0-3.zuvo".
  const fs::path built = package.create_package_archive(productDir(), options);
  EXPECT_EQ(built.filename(), "demo-prod_2.0-3.zuvo");
  EXPECT_TRUE(fs::is_regular_file(built));

  const auto messages = callsOf("showMessage");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Done");
  EXPECT_EQ(messages[0].text, "Package source directory '" + productDir().string() + "' created");
  EXPECT_EQ(messages[0].width, 70);
  EXPECT_EQ(messages[0].height, 3);
}

TEST_F(NewprodTest, HelpTextsOfTheProductAndScriptsForms) {
  answerProduct();
  answerNothingMore();
  answerMaintainer();
  ASSERT_EQ(run(), 0);
  const auto forms = callsOf("getValues");
  // Guards the fixed indexes below: form 0 is the product form and form 1 the scripts form. With
  // no dependency and no property, the maintainer form is the last one recorded.
  ASSERT_GE(forms.size(), 2u);
  EXPECT_EQ(forms[0].title, "product information");
  EXPECT_EQ(forms[0].text,
            "Product id:       A unique identifier for the product.\n"
            "Product name:     The full name of the product.\n"
            "Description:      A description (use \\n for line breaks).\n"
            "Advice:           An additional important advice.\n"
            "Product version:  Version defined by software producer.\n"
            "Package version:  Zuvo package version of the product.\n"
            "License required: Is a license required (0|1)?\n"
            "Priority:         The installation priority class of this product (value between -100 and 100, 0 = "
            "neutral).");
  EXPECT_EQ(forms[1].title, "product scripts");
  EXPECT_EQ(forms[1].text,
            "\n"
            "Setup script:        Relative path to script for action \"setup\".\n"
            "Uninstall script:    Relative path to script for action \"uninstall\".\n"
            "Update script:       Relative path to script for action \"update\".\n"
            "Always script:       Relative path to script for action \"always\".\n"
            "Once script:         Relative path to script for action \"once\".\n"
            "Custom script:       Relative path to script for action \"custom\".\n"
            "User login script:   Relative path to script for user login.");
  const auto selections = callsOf("getSelection");
  ASSERT_EQ(selections.size(), 1u);
  EXPECT_EQ(selections[0].title, "Please select product type");
  EXPECT_EQ(selections[0].width, 30);
  EXPECT_EQ(selections[0].height, 14);
  const auto& maintainer = forms.back();
  EXPECT_EQ(maintainer.title, "Maintainer info");
  EXPECT_EQ(maintainer.width, 70);
  EXPECT_EQ(maintainer.height, 10);
}

// Joins the fixture's helpers with a test parameter, so each refused id runs as a test with its
// own interface and its own queue.
class RefusedProductId : public NewprodTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedProductId, ShowsTheFormAgainWithTheOtherValuesKept) {
  ui_.answer(names({"netboot"}));
  // The parameter stands in the id field. The answer after it repeats the form with a good id,
  // which the wizard must ask for before it goes on to the scripts.
  ui_.answer(form({GetParam(), "Name", "", "", "1.0", "1", "", "7", ""}));
  ui_.answer(form({"good", "Name", "", "", "1.0", "1", "", "7", ""}));
  // For a netboot product the seventh scripts field is the PXE config template, where a localboot
  // product has the user login script.
  ui_.answer(form({"", "", "", "", "", "", "pxe.tpl"}));
  // Calls the question step directly instead of going through main, so no maintainer answer is
  // needed and no product directory is involved.
  auto product = getProduct(ui_);
  EXPECT_EQ(product->getId().asText(), "good");
  EXPECT_EQ(product->getPxeConfigTemplate().asText(), "pxe.tpl");
  const auto errors = callsOf("showError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "You have to specify a valid product id.");
  EXPECT_EQ(errors[0].title, "Bad value");
  EXPECT_EQ(errors[0].width, 50);
  EXPECT_EQ(errors[0].height, 5);
  const auto forms = callsOf("getValues");
  ASSERT_EQ(forms.size(), 3u);
  // The refused id is not offered again: the field falls back to the default "newprod", while the
  // other fields keep what was typed.
  EXPECT_EQ(entryValue(forms[1], 0), "newprod");
  EXPECT_EQ(entryValue(forms[1], 1), "Name");
  EXPECT_EQ(entryValue(forms[1], 7), "7");
  // Cuts out the last help line. Without any line break rfind gives npos, which the + 1 turns into
  // 0, so the whole text would be compared.
  EXPECT_EQ(forms[2].text.substr(forms[2].text.rfind('\n') + 1),
            "PXE config template: path to a custom pxelinux config template.");
}

// As a directory name under the destination, "." would mean the destination itself and ".." its
// parent. "-bad" covers a leading hyphen.
INSTANTIATE_TEST_SUITE_P(Ids, RefusedProductId, ::testing::Values("-bad", "..", "."));

TEST_F(NewprodTest, PriorityAndLicenseFields) {
  ui_.answer(names({"localboot"}));
  // Text that is no number is refused with an error and the form returns. The 101 in the next
  // answer is a number out of range, which is lowered to 100 without a message; hence a single
  // error for two bad entries.
  ui_.answer(form({"p", "Name", "", "", "1.0", "1", "", "abc"}));
  ui_.answer(form({"p", "Name", "", "", "1.0", "1", "", "101"}));
  ui_.answer(form({"", "", "", "", "", "", ""}));
  auto product = getProduct(ui_);
  EXPECT_EQ(product->getPriority().asInt(), 100);
  EXPECT_FALSE(product->getLicenseRequired().asBool());
  const auto errors = callsOf("showError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "Priority has to be an number between -100 and 100");
  // Entry 6 of the first form is the license field: it is preset to "False", and leaving it empty
  // also counts as no.
  EXPECT_EQ(entryValue(callsOf("getValues")[0], 6), "False");

  // A second interface keeps its answers and its record apart from the first run. It covers the
  // other spellings: "1" means a license is required, and an empty priority means 0.
  ScriptedUI again;
  again.answer(names({"localboot"}));
  again.answer(form({"p", "Name", "", "", "1.0", "1", "1", ""}));
  again.answer(form({"", "", "", "", "", "", ""}));
  product = getProduct(again);
  EXPECT_TRUE(product->getLicenseRequired().asBool());
  EXPECT_EQ(product->getPriority().asInt(), 0);
}

TEST_F(NewprodTest, ScriptNamesLeavingClientDataAreRefused) {
  ui_.answer(names({"localboot"}));
  ui_.answer(form({"p", "Name", "", "", "1.0", "1", "", ""}));
  // Two fields are wrong here: the setup script climbs out of the directory and the custom script
  // is absolute. The error names the first of them, and the whole form is asked again.
  ui_.answer(form({"../x", "", "", "", "", "/etc/y", "sub/ok.ins"}));
  ui_.answer(form({"ok.ins", "", "", "", "", "", "sub/ok.ins"}));
  auto product = getProduct(ui_);
  const auto errors = callsOf("showError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "Setup script is not valid.");
  // Form 0 is the product form, 1 the first scripts form and 2 its repetition, so this checks that
  // a valid script name survives the refusal of the others.
  EXPECT_EQ(entryValue(callsOf("getValues")[2], 6), "sub/ok.ins");

  test::TempDir clientData;
  // Also has to create the directory "sub" on the way to the nested script.
  createActionScripts(product, clientData.path());
  EXPECT_TRUE(fs::is_regular_file(fs::path(clientData.path()) / "sub" / "ok.ins"));
  // An existing script stays as it is.
  test::writeFile(clientData / "ok.ins", "echo keep\n");
  // The second call meets a file with content. Emptying it would destroy a script when the step
  // runs over an existing directory.
  createActionScripts(product, clientData.path());
  EXPECT_EQ(test::readFile(clientData / "ok.ins"), "echo keep\n");
}

TEST_F(NewprodTest, DependencyRequiresAnActionOrAStatus) {
  auto product = common::BaseObject::create(
      "LocalbootProduct", Map{{"id", "p"}, {"productVersion", "1.0"}, {"packageVersion", "1"}});
  ui_.answer(true);
  // Neither a required action nor a status is given, so this form is refused and shown again
  // without another "create dependency" question in between.
  ui_.answer(form({"setup", "other", "", "", ""}));
  // With both given the action wins: the result carries "setup" and its status is none, although
  // "installed" was typed.
  ui_.answer(form({"setup", "other", "setup", "installed", "after"}));
  ui_.answer(true);
  ui_.answer(Value());  // cancelled: dropped
  // Cancelling a form drops that one dependency but does not leave the loop, so the question comes
  // once more and needs its own "no".
  ui_.answer(false);
  const auto dependencies = collectProductDependencies(ui_, product);
  ASSERT_EQ(dependencies.size(), 1u);
  EXPECT_EQ(dependencies[0]->getRequiredAction().asText(), "setup");
  EXPECT_TRUE(dependencies[0]->getRequiredInstallationStatus().isNone());
  EXPECT_EQ(dependencies[0]->getRequirementType().asText(), "after");
  const auto errors = callsOf("showError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].text, "Please specify either a required installation status or a required action.");
  const auto forms = callsOf("getValues");
  // The title takes the id from the product passed in, which is why a product built by hand is
  // enough for this test.
  EXPECT_EQ(forms[0].title, "Create dependency for product p");
  EXPECT_EQ(forms[0].text,
            "You have to specify a required product id.\n"
            "You have to specify either a required installation status or a required action.\n"
            "The requirement type can be used to specify the position of a requirement. This is optional.\n"
            "Possible actions are: setup\n"
            "Possible installation status are: installed\n"
            "Possible requirement types are: before, after");
}

TEST_F(NewprodTest, PropertyDefaults) {
  auto product = common::BaseObject::create(
      "LocalbootProduct", Map{{"id", "p"}, {"productVersion", "1.0"}, {"packageVersion", "1"}});
  ui_.answer(true);
  ui_.answer(names({"unicode"}));
  // The fields are id, description, possible values and editable. A single possible value becomes
  // the default by itself; "no" is read as false.
  ui_.answer(form({"single", "One value", "a", "no"}));  // no question for one value
  ui_.answer(true);
  ui_.answer(names({"unicode"}));
  ui_.answer(form({"free", "Free text", "", "yes"}));
  // With no possible values there is nothing to select from, so the default is asked for as free
  // text through getValue instead of getSelection.
  ui_.answer(Value("typed"));
  ui_.answer(true);
  ui_.answer(names({"boolean"}));
  // A boolean property's form has no fields for possible values or for editable, so two values
  // answer it.
  ui_.answer(form({"flag", "A flag"}));
  // The default is picked by its label "True" but stored as the boolean true, as the comparison
  // below shows.
  ui_.answer(names({"True"}));
  ui_.answer(false);
  const auto properties = collectProductProperties(ui_, product);
  ASSERT_EQ(properties.size(), 3u);
  EXPECT_EQ(properties[0]->getDefaultValues(), Value::list({"a"}));
  EXPECT_FALSE(properties[0]->getEditable().asBool());
  EXPECT_EQ(properties[1]->getDefaultValues(), Value::list({"typed"}));
  EXPECT_TRUE(properties[1]->getEditable().asBool());
  EXPECT_EQ(properties[2]->getType(), "BoolProductProperty");
  EXPECT_EQ(properties[2]->getDefaultValues(), Value::list({true}));
  const auto selections = callsOf("getSelection");
  ASSERT_EQ(selections.size(), 4u);  // three types, one boolean default
  EXPECT_EQ(selections[3].title, "Please select a default value");
  EXPECT_EQ(callsOf("getValue").size(), 1u);
  EXPECT_EQ(callsOf("getValues")[0].title, "Create property for product p");
}

TEST_F(NewprodTest, CancelledMaintainerRemovesTheDirectory) {
  answerProduct();
  answerNothingMore();
  // A null answer is a cancelled dialog. At this point the product directory has already been
  // made, so the wizard has something to clean up.
  ui_.answer(Value());
  ::testing::internal::CaptureStderr();
  const int rc = run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 1);
  // The cancellation is reported twice: on stderr for the caller, and in a dialog that names the
  // directory being removed.
  EXPECT_NE(err.find("ERROR: Cancelled\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(productDir()));
  const auto errors = callsOf("showError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].title, "Product creation failed");
  EXPECT_EQ(errors[0].text, "Product creation failed. Removing directory " + productDir().string());
}

TEST_F(NewprodTest, OverwriteQuestion) {
  test::writeFile(productDir() / "old.txt", "old");
  answerProduct();
  // The overwrite question follows the scripts form directly. Answering "no" ends the run before
  // any dependency question, so no further answers are queued.
  ui_.answer(false);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("ERROR: Cancelled"), std::string::npos);
  // Here the directory belongs to the user, not to this run, so a cancelled run must leave its
  // content in place.
  EXPECT_EQ(test::readFile(productDir() / "old.txt"), "old");
  const auto questions = callsOf("yesno");
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].title, "Overwrite?");
  EXPECT_EQ(questions[0].text, "Directory " + productDir().string() + " already exists, overwrite?");

  // "Yes" replaces the directory; a link inside it leaves its target alone.
  test::TempDir outside;
  test::writeFile(outside / "keep.txt", "keep");
  // The link points to a directory with a file in it. A removal that followed links would delete
  // that file too.
  fs::create_directory_symlink(outside.path(), productDir() / "link");
  ScriptedUI yes;
  yes.answer(names({"localboot"}));
  yes.answer(form({"demo-prod", "Demo product", "", "", "2.0", "3", "", ""}));
  yes.answer(form({"", "", "", "", "", "", ""}));
  // The first "yes" answers the overwrite question; the two refusals after it are for dependency
  // and property.
  yes.answer(true);
  yes.answer(false);
  yes.answer(false);
  yes.answer(form({"Jane Doe", "jane@example.org"}));
  EXPECT_EQ(main(std::vector<std::string>{dest().string()}, &yes), 0);
  EXPECT_FALSE(fs::exists(productDir() / "old.txt"));
  // symlink_status looks at the link itself. A plain exists on the path would follow it and also
  // report false for a link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(productDir() / "link")));
  EXPECT_EQ(test::readFile(outside / "keep.txt"), "keep");
  EXPECT_TRUE(fs::is_regular_file(productDir() / "ZUVO" / "control.toml"));
}

TEST_F(NewprodTest, TemplateDirectory) {
  test::TempDir templates;
  test::writeFile(templates / "ZUVO/preinst", "#!/bin/sh\necho own\n");
  test::writeFile(templates / "CLIENT_DATA/files/readme.txt", "Hallo Welt\n");
  answerProduct();
  answerNothingMore();
  answerMaintainer();
  // A file from the template directory takes precedence over the generated one of the same name.
  // The postinst, which the templates lack, is still generated.
  ASSERT_EQ(run({"-t", templates.path()}), 0);
  EXPECT_EQ(test::readFile(productDir() / "ZUVO/preinst"), "#!/bin/sh\necho own\n");
  EXPECT_EQ(test::readFile(productDir() / "CLIENT_DATA/files/readme.txt"), "Hallo Welt\n");
  EXPECT_TRUE(fs::is_regular_file(productDir() / "ZUVO/postinst"));

  // The tree from the run above still exists, so this run needs an answer to the overwrite
  // question as well.
  ScriptedUI missing;
  missing.answer(names({"localboot"}));
  missing.answer(form({"demo-prod", "Demo product", "", "", "2.0", "3", "", ""}));
  missing.answer(form({"", "", "", "", "", "", ""}));
  missing.answer(true);  // overwrite
  missing.answer(false);
  missing.answer(false);
  missing.answer(form({"Jane Doe", "jane@example.org"}));
  const std::string absent = dest().string() + "/no-templates";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(main(std::vector<std::string>{"--template-dir", absent, dest().string()}, &missing), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: Source directory '" + absent + "' not found"), std::string::npos) << err;
  // The missing template directory ends the run with 1 and takes the product directory with it.
  // The earlier tree is gone too, since overwriting it was agreed to.
  EXPECT_FALSE(fs::exists(productDir()));
}

// Starts the real program instead of calling main, which covers the command line: 0 for version
// and help, 1 for a destination that does not exist, 2 for an unknown option.
TEST(NewprodCli, VersionAndMissingDestination) {
  auto version = test::runProcess({test::zuvoBinary(), "-V"}, {}, {}, "zuvo-newprod");
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_NE(version.out.find(" [zuvo-legacy="), std::string::npos) << version.out;
  EXPECT_EQ(version.out.back(), '\n');

  test::TempDir dir;
  const std::string missing = dir / "absent";
  auto result = test::runProcess({test::zuvoBinary(), missing}, {}, {}, "zuvo-newprod");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("ERROR: Directory '" + missing + "' does not exist!\n"), std::string::npos) << result.err;

  auto help = test::runProcess({test::zuvoBinary(), "--help"}, {}, {}, "zuvo-newprod");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("-t,--template-dir DIRECTORY"), std::string::npos) << help.out;
  EXPECT_EQ(test::runProcess({test::zuvoBinary(), "--bogus"}, {}, {}, "zuvo-newprod").exitCode, 2);
}

}  // namespace
}  // namespace zuvo::utils::newprod
