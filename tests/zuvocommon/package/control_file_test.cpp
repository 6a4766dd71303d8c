// Both control-file syntaxes of the newer library: objects -> file -> objects,
// the writer's exact text, the TOML layout checked against Python's own
// TOML reader, and the failures.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/package/control_file_toml.hpp"
#include "zuvocommon/package/legacy_control_file.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/toml_text.hpp"

namespace zuvo::common::package {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

ObjectHandle makeProduct(const std::string& type, const std::string& description, const std::string& changelog) {
  Map args{{"id", "demo-prod"},
           {"productVersion", "4.2.1"},
           {"packageVersion", "3"},
           {"name", "Demo Product"},
           {"description", description},
           {"advice", "Reboot afterwards"},
           {"priority", -20},
           {"licenseRequired", true},
           {"setupScript", "setup.cmd"},
           {"uninstallScript", "uninstall.cmd"},
           {"productClassIds", Value::list({"office", "tools"})},
           {"windowsSoftwareIds", Value::list({"{abc-123}"})},
           {"changelog", changelog}};
  if (type == "NetbootProduct") args.set("pxeConfigTemplate", "install-template");
  else args.set("userLoginScript", "login.cmd");
  ObjectHandle product = BaseObject::create(type, std::move(args));
  product->setDefaults();
  return product;
}

ControlFileData makeData(const std::string& type, const std::string& description = "Line one\nLine two\nLine three",
                         const std::string& changelog = "demo-prod (4.2.1-3) stable; urgency=low\n\n  * Fixes") {
  ControlFileData data;
  data.product = makeProduct(type, description, changelog);
  Map ids{{"productId", "demo-prod"}, {"productVersion", "4.2.1"}, {"packageVersion", "3"}};
  Map unicodeArgs = ids;
  unicodeArgs.set("propertyId", "language");
  unicodeArgs.set("description", "Language of the\ninstallation");
  unicodeArgs.set("possibleValues", Value::list({"de", "en", "fr"}));
  unicodeArgs.set("defaultValues", Value::list({"en"}));
  unicodeArgs.set("editable", false);
  unicodeArgs.set("multiValue", false);
  Map boolArgs = ids;
  boolArgs.set("propertyId", "reboot");
  boolArgs.set("description", "Reboot when done");
  boolArgs.set("defaultValues", Value::list({true}));
  for (auto* args : {&unicodeArgs, &boolArgs}) {
    auto property = BaseObject::create(args == &unicodeArgs ? "UnicodeProductProperty" : "BoolProductProperty", *args);
    property->setDefaults();
    data.productProperties.push_back(property);
  }
  Map dependencyArgs = ids;
  dependencyArgs.set("productAction", "setup");
  dependencyArgs.set("requiredProductId", "javavm");
  dependencyArgs.set("requiredProductVersion", "17.0");
  dependencyArgs.set("requiredAction", "setup");
  dependencyArgs.set("requirementType", "before");
  data.productDependencies.push_back(BaseObject::create("ProductDependency", dependencyArgs));
  data.packageDependencies = {{"base-tools", std::nullopt, std::nullopt}, {"runtime", "1.0-2", ">="}};
  return data;
}

void expectSameObjects(const std::vector<ObjectHandle>& a, const std::vector<ObjectHandle>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(Value(a[i]->toHash()), Value(b[i]->toHash())) << i;
}

void expectSameData(const ControlFileData& written, const ControlFileData& read) {
  EXPECT_EQ(Value(written.product->toHash()), Value(read.product->toHash()));
  expectSameObjects(written.productDependencies, read.productDependencies);
  expectSameObjects(written.productProperties, read.productProperties);
  EXPECT_EQ(written.packageDependencies, read.packageDependencies);
}

LegacyControlFile writeIni(const ControlFileData& data, const std::string& path) {
  LegacyControlFile file;
  file.product = data.product;
  file.productDependencies = data.productDependencies;
  file.productProperties = data.productProperties;
  file.packageDependencies = data.packageDependencies;
  file.generate_control_file(path);
  return file;
}

ControlFileData readIni(const std::string& path) {
  LegacyControlFile file(path);
  return {file.product, file.productDependencies, file.productProperties, file.packageDependencies, std::nullopt};
}

// The document as Python's tomllib reads it, as JSON text.
Value pythonToml(const std::string& path) {
  auto result = test::runProcess({ZUVO_TEST_PYTHON, "-c",
                                  "import json, sys, tomllib\n"
                                  "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))",
                                  path});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  return json_decode(result.out);
}

class ControlFileRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(ControlFileRoundTrip, IniObjectsFileObjects) {
  TempDir dir;
  const ControlFileData data = makeData(GetParam());
  writeIni(data, dir / "control");
  expectSameData(data, readIni(dir / "control"));
}

TEST_P(ControlFileRoundTrip, TomlObjectsFileObjects) {
  TempDir dir;
  const ControlFileData data = makeData(GetParam());
  write_control_toml(dir / "control.toml", data);
  ControlFileData read = read_control_toml(dir / "control.toml");
  // control.toml carries no changelog: it is written to changelog.txt.
  EXPECT_FALSE(read.changelog.has_value());
  EXPECT_EQ(readFile(dir / "changelog.txt"), "demo-prod (4.2.1-3) stable; urgency=low\n\n  * Fixes");
  read.product->setDefaults();
  read.product->setChangelog(data.product->getChangelog());
  expectSameData(data, read);
}

TEST_P(ControlFileRoundTrip, TomlReadsAsPythonReadsItInTheWrittenOrder) {
  TempDir dir;
  const ControlFileData data = makeData(GetParam());
  write_control_toml(dir / "control.toml", data);
  const Value doc = pythonToml(dir / "control.toml");
  EXPECT_EQ(doc.asMap().keys(), (std::vector<std::string>{"Package", "Product", "ProductProperty", "ProductDependency"}));
  EXPECT_EQ(Value(toml_decode(readFile(dir / "control.toml"), "control.toml")), doc);
  std::vector<std::string> productKeys = {"type",  "id", "name", "description", "advice", "version", "priority",
                                          "licenseRequired", "productClasses", "setupScript", "uninstallScript"};
  productKeys.push_back(GetParam() == std::string("NetbootProduct") ? "windowsSoftwareIds" : "userLoginScript");
  productKeys.push_back(GetParam() == std::string("NetbootProduct") ? "pxeConfigTemplate" : "windowsSoftwareIds");
  EXPECT_EQ(doc["Product"].asMap().keys(), productKeys);
  EXPECT_EQ(doc["Product"]["description"], Value("Line one\nLine two\nLine three"));
  EXPECT_EQ(doc["ProductProperty"].asList()[0].asMap().keys(),
            (std::vector<std::string>{"type", "name", "description", "default", "values", "multivalue", "editable"}));
  EXPECT_EQ(doc["ProductProperty"].asList()[1].asMap().keys(),
            (std::vector<std::string>{"type", "name", "description", "default"}));
  EXPECT_EQ(doc["ProductDependency"].asList()[0].asMap().keys(),
            (std::vector<std::string>{"requiredProduct", "requiredProductVersion", "action", "requirementType",
                                      "requiredAction"}));
  EXPECT_EQ(doc["Package"]["depends"],
            json_decode(R"([{"package":"base-tools"},{"package":"runtime","version":"1.0-2","condition":">="}])"));
}

INSTANTIATE_TEST_SUITE_P(Products, ControlFileRoundTrip, ::testing::Values("LocalbootProduct", "NetbootProduct"));

TEST(ControlFileIni, WriterLinesWithoutFinalLineFeed) {
  TempDir dir;
  ControlFileData data = makeData("LocalbootProduct", "One\nTwo", "");
  data.productDependencies.clear();
  data.productProperties.resize(1);
  data.packageDependencies.resize(1);
  writeIni(data, dir / "control");
  EXPECT_EQ(readFile(dir / "control"),
            "[Package]\nversion: 3\ndepends: base-tools\n\n"
            "[Product]\ntype: localboot\nid: demo-prod\nname: Demo Product\ndescription: One\n Two\n"
            "advice: Reboot afterwards\nversion: 4.2.1\npriority: -20\nlicenseRequired: True\n"
            "productClasses: office, tools\nsetupScript: setup.cmd\nuninstallScript: uninstall.cmd\nupdateScript: \n"
            "alwaysScript: \nonceScript: \ncustomScript: \nuserLoginScript: login.cmd\n\n"
            "[Windows]\nsoftwareIds: {abc-123}\n\n"
            "[ProductProperty]\ntype: unicode\nname: language\nmultivalue: False\neditable: False\n"
            "description: Language of the\n installation\nvalues: [\"de\",\"en\",\"fr\"]\ndefault: [\"en\"]\n");
}

TEST(ControlFileIni, ChangelogEndsTheFileWithItsLastLine) {
  TempDir dir;
  ControlFileData data = makeData("NetbootProduct", "x", "first\nlast");
  writeIni(data, dir / "control");
  EXPECT_TRUE(readFile(dir / "control").ends_with("\n[Changelog]\nfirst\nlast"));
}

TEST(ControlFileIni, LinesThatLookLikeHeadersOrCommentsReadBackAsText) {
  TempDir dir;
  const ControlFileData data =
      makeData("LocalbootProduct", "Intro\n[note]\n  [ Team ]\n#not a comment",
               "prod (1.0-1) stable\n[note]\n  [ Jane Doe ]\n# kept\n; kept too\nend");
  writeIni(data, dir / "control");
  const ControlFileData read = readIni(dir / "control");
  EXPECT_EQ(read.product->getDescription().str(), "Intro\n\\[note]\n\\[ Team ]\n#not a comment");
  EXPECT_EQ(read.product->getChangelog().str(),
            "prod (1.0-1) stable\n\\[note]\n  \\[ Jane Doe ]\n # kept\n ; kept too\nend");
  // Written once more, the text stays as it is.
  writeIni(read, dir / "control2");
  EXPECT_EQ(readIni(dir / "control2").product->getChangelog(), read.product->getChangelog());
}

// Values that span lines or hold line separators, as the reader takes them
// from a file: read, written and read again, every one stays what it was and
// no line of one becomes an option of its own.
TEST(ControlFileIni, ReadWriteReadKeepsEveryValue) {
  struct Case {
    std::string productLines;  // inside [Product]
    std::string more;          // further sections
  };
  const std::vector<Case> cases = {
      {"name: first\n setupScript: evil.ins\n", ""},
      {"name: first\n version: 9.9\n", ""},
      {"name:\n second line\n", ""},
      {"setupScript: a.ins\n customScript: b.ins\nuserLoginScript: c\n [Windows]x\n", ""},
      {"advice: one\n licenseRequired: true\n", ""},
      {"description: one\n\n  two\n", ""},
      {"productClasses: [\"a\\nb\", \"c, d\", \"e\\u2028f\", \"g\\th\"]\n", ""},
      {"productClasses: [\"[x\"]\n", ""},
      {"", "[Windows]\nsoftwareIds: [\"x\\nversion: 2\", \"y\\u0085z\"]\n"},
      {"", "[ProductProperty]\nname: p\ndescription: x\n editable: false\nvalues: [\"a\\u2028b\", \"c\\u2029d\"]\n"
           "default: [\"a\\u2028b\"]\n"},
      {"", "[Changelog]\nfirst\n description: x\n"},
      // Continuations of the options read lower-cased are lower-cased too.
      {"productClasses: Office,\n Tools, EXTRA\n", ""},
      {"productClasses: [\"Office\",\n \"Tools\"]\n", ""},
      {"", "[Windows]\nsoftwareIds: A,\n B\n"},
      // Empty lines of a name, whatever separated them.
      {"name: a\n\n b\n", ""},
      {"name: a\x1d\x1d b\n", ""},
      {"name: a\u0085\u0085 b\n", ""},
      // The changelog's trailing empty line stays.
      {"", "[Changelog]\nfirst\n\n"},
      {"", "[Changelog]\nfirst\n\n\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.productLines + c.more);
    writeFile(dir / "control", "[Package]\nversion: 1\ndepends: base\n\n[Product]\n"
                               "type: localboot\nid: prod\nversion: 1.0\n" + c.productLines + c.more);
    const ControlFileData first = readIni(dir / "control");
    writeIni(first, dir / "written");
    const ControlFileData second = readIni(dir / "written");
    expectSameData(first, second);
    EXPECT_EQ(second.product->getSetupScript(), first.product->getSetupScript()) << readFile(dir / "written");
    EXPECT_EQ(second.product->getChangelog(), first.product->getChangelog()) << readFile(dir / "written");
  }
  // A package dependency whose name spans lines is written as JSON.
  writeFile(dir / "control", "[Package]\nversion: 1\ndepends: [\"a\\nversion: 9.9\", \"b, c\"]\n\n[Product]\n"
                             "type: netboot\nid: prod\nversion: 1.0\npxeConfigTemplate: t\n id: x\n");
  const ControlFileData first = readIni(dir / "control");
  ASSERT_EQ(first.packageDependencies.size(), 2u);
  EXPECT_EQ(first.packageDependencies[0].package, "a\nversion: 9.9");
  writeIni(first, dir / "written");
  expectSameData(first, readIni(dir / "written"));
}

TEST(ControlFileIni, WriterFailures) {
  TempDir dir;
  LegacyControlFile empty;
  try {
    empty.generate_control_file(dir / "control");
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "No product to generate control file for.");
  }
  LegacyControlFile other;
  other.product = BaseObject::create("Product", Map{{"id", "p"}, {"productVersion", "1"}, {"packageVersion", "1"}});
  try {
    other.generate_control_file(dir / "control");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Unhandled product type 'Product'");
  }
}

TEST(ControlFileToml, MultilineStrings) {
  struct Row {
    std::string text, written, readBack;
  };
  const std::vector<Row> rows = {
      {"a\\b", R"("""a\\b""")", "a\\b"},
      {"a\\\\b", R"("""a\\\\b""")", "a\\\\b"},
      {"say \"\"\"hi\"\"\"", R"("""say ""\"hi""\"""")", "say \"\"\"hi\"\"\""},
      {"\nstarts with a line break", R"("""\nstarts with a line break""")", "\nstarts with a line break"},
      {"ends with \"", R"("""ends with """")", "ends with \""},
  };
  TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(multiline_string(row.text), row.written);
    writeFile(dir / "t.toml", "v = " + row.written + "\n");
    EXPECT_EQ(toml_decode(readFile(dir / "t.toml"), "t.toml").at("v"), Value(row.readBack));
    EXPECT_EQ(pythonToml(dir / "t.toml")["v"], Value(row.readBack));
  }
}

// Descriptions and advice read back, by the project's reader and by
// Python's, as exactly the text that was set.
TEST(ControlFileToml, EveryTextReadsBackExactly) {
  const std::vector<std::string> texts = {
      "control \x01 character", "lone\rcarriage return", "windows\r\nline\r\nends", "a\\b", "a\\\\b",
      "run \\\\\\ of three", "trailing backslash\\", "\"\"\"", "quote run \"\"\"\"\" end\"\"", "\x7f delete",
      "line\u2028separator", "non-ASCII: äöü €", "tab\tand\nline feed", "\\\n\\", "\x1b[0m escape",
  };
  TempDir dir;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ControlFileData data = makeData("LocalbootProduct", text);
    data.product->setAdvice(Value(text));
    write_control_toml(dir / "control.toml", data);
    const ControlFileData read = read_control_toml(dir / "control.toml");
    EXPECT_EQ(read.product->getDescription(), Value(text));
    EXPECT_EQ(read.product->getAdvice(), Value(text));
    const Value python = pythonToml(dir / "control.toml");
    EXPECT_EQ(python["Product"]["description"], Value(text));
    EXPECT_EQ(python["Product"]["advice"], Value(text));
  }
}

TEST(ControlFileToml, DescriptionsWithQuotesAndLeadingLineBreakRoundTrip) {
  TempDir dir;
  for (const std::string description : {"Quote: \"\"\"inner\"\"\" and \"\"\"\"", "\nafter a line break\n"}) {
    ControlFileData data = makeData("LocalbootProduct", description);
    write_control_toml(dir / "control.toml", data);
    EXPECT_EQ(read_control_toml(dir / "control.toml").product->getDescription(), Value(description));
    EXPECT_EQ(pythonToml(dir / "control.toml")["Product"]["description"], Value(description));
  }
}

TEST(ControlFileToml, ReadingRules) {
  TempDir dir;
  writeFile(dir / "control.toml", R"([Package]
version = "2"
depends = [{package = "a", version = "1.0"}, {package = "b", condition = ">="}]

[Product]
type = "localboot"
id = "prod"
version = "1.0"

[[ProductProperty]]
name = "free"
default = ["x"]

[[ProductProperty]]
name = "fixed"
values = ["x", "y"]

[[ProductDependency]]
action = "setup"
requiredProduct = "other"
requiredStatus = "installed"

[windows]
softwareids = ["id1"]

[changelog]
changelog = "text"
)");
  const ControlFileData data = read_control_toml(dir / "control.toml");
  EXPECT_EQ(data.product->getType(), "LocalbootProduct");
  EXPECT_TRUE(data.product->getName().isNone());  // no defaults filled in
  EXPECT_EQ(data.product->getWindowsSoftwareIds(), Value::list({"id1"}));
  EXPECT_EQ(data.product->getChangelog(), Value("text"));
  EXPECT_EQ(data.changelog, std::optional<std::string>("text"));
  EXPECT_EQ(data.packageDependencies[0], (PackageDependency{"a", "1.0", "="}));
  EXPECT_EQ(data.packageDependencies[1], (PackageDependency{"b", std::nullopt, std::nullopt}));
  EXPECT_EQ(data.productProperties[0]->getPossibleValues(), Value::list({"x"}));
  EXPECT_EQ(data.productProperties[0]->getEditable(), Value(true));
  EXPECT_EQ(data.productProperties[1]->getEditable(), Value(false));
  EXPECT_TRUE(data.productDependencies[0]->getRequiredAction().isNone());
  EXPECT_TRUE(data.productDependencies[0]->getRequirementType().isNone());
}

TEST(ControlFileToml, Failures) {
  const std::string product = "[Product]\ntype = \"localboot\"\nid = \"prod\"\nversion = \"1.0\"\n";
  const std::string package = "[Package]\nversion = \"1\"\n";
  struct Row {
    std::string text, error;
  };
  const std::vector<Row> rows = {
      {package, "Error in control file '@': Section 'Product' not found"},
      {package + "[Product]\ntype = \"localboot\"\nversion = \"1.0\"\n", "Error in control file '@': Product id is required"},
      {package + "[Product]\ntype = \"localboot\"\nid = \"p\"\nversion = \"\"\n",
       "Error in control file '@': Product version is required"},
      {product, "Error in control file '@': Section 'Package' not found"},
      {package + "[Product]\ntype = \"server\"\nid = \"p\"\nversion = \"1\"\n", "Invalid product type 'server'"},
      {package + product + "userLoginScript = \"x.cmd\"\nspelledWrong = 1\n", "unexpected keyword argument 'spelledWrong'"},
      {"[Package]\nversion = \"1\"\ndepends = [{version = \"1\"}]\n" + product,
       "No package given: {'version': '1'}"},
      {"[Package]\nversion = \"1\"\ndepends = [{package = \"a\", version = \"1\", condition = \"==\"}]\n" + product,
       "Bad condition string '==' in package dependency"},
      {package + product + "[[ProductProperty]]\ntype = \"foo\"\nname = \"x\"\n",
       "Error in control file: unknown product property type 'foo'"},
      {package + product + "[[ProductDependency]]\naction = \"setup\"\nrequiredProduct = \"other\"\n",
       "Dependency <ProductDependency(productId='prod', productVersion='1.0', packageVersion='1', productAction='setup', "
       "requiredProductId='other')> defines neither requiredAction nor requiredInstallationStatus"},
      {package + product + "[[ProductDependency]]\nrequiredProduct = \"other\"\n", "missing required argument: 'productAction'"},
      {package + product + "name = \"unterminated\n", "(line 7)"},
  };
  TempDir dir;
  const std::string path = dir / "control.toml";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    writeFile(path, row.text);
    std::string error = row.error;
    if (auto at = error.find('@'); at != std::string::npos) error.replace(at, 1, path);
    try {
      read_control_toml(path);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_NE(e.message().find(error), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace zuvo::common::package
