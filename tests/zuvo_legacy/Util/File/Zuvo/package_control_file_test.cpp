// The older library's control file: its TOML rules (required keys,
// defaults, changelog.txt), its setters, and the INI round trip that the
// file data store relies on.
#include "zuvo_legacy/Util/File/Zuvo/package_control_file.hpp"

#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/json.hpp"

namespace zuvo::legacy {
namespace {

using common::BaseObject;
using test::readFile;
using test::TempDir;
using test::writeFile;

// The tests below depend on what this text leaves out (description, scripts, requirement type,
// changelog) and on its exact spelling, because the test of missing keys looks up pieces of it to
// replace. The priority of 150 is deliberately above the 100 that parse lets through.
const std::string kToml = R"([Package]
version = "2"

[Product]
type = "NetbootProduct"
id = "prod"
name = "Prod"
version = "1.0"
priority = 150

[[ProductDependency]]
action = "setup"
requiredProduct = "other"
requiredStatus = "installed"

[[ProductProperty]]
type = "bool"
name = "reboot"
default = [true]
)";

// Gives a reference to the object held by the Value, not a copy, so a change made through it is
// seen by the PackageControlFile that holds the product and is written by its next generate. The
// Value has to hold an object.
BaseObject& objectOf(const Value& v) { return *common::asBaseObject(v); }

TEST(PackageControlFile, TomlFillsDefaultsAndTakesChangelogFromTheFileBeside) {
  TempDir dir;
  writeFile(dir / "control.toml", kToml);
  writeFile(dir / "changelog.txt", "from the file");
  PackageControlFile file(dir / "control.toml");
  const Map sections = file.parse();
  // parse returns names only, the product's id and the property's name, with the changelog as
  // text. The dependency is read too but has no key here, so it is checked through its getter
  // below.
  EXPECT_EQ(Value(sections), json_decode(R"({"product":["prod"],"productproperty":["reboot"],"changelog":"from the file"})"));
  BaseObject& product = objectOf(file.getProduct());
  // 150 in the file is brought down to the upper limit of 100 instead of being refused.
  EXPECT_EQ(product.getPriority(), Value(100));
  EXPECT_EQ(product.getLicenseRequired(), Value(false));
  EXPECT_EQ(product.getDescription(), Value(""));
  EXPECT_EQ(product.getSetupScript(), Value(""));
  EXPECT_EQ(product.getProductClassIds(), Value(List()));
  BaseObject& dependency = objectOf(file.getProductDependencies().at(0));
  // The file's short keys "action" and "requiredStatus" end up in the object's requiredAction and
  // requiredInstallationStatus. The requirement type is not in the file and is filled with
  // "before".
  EXPECT_EQ(dependency.getRequiredAction(), Value("setup"));
  EXPECT_EQ(dependency.getRequiredInstallationStatus(), Value("installed"));
  EXPECT_EQ(dependency.getRequirementType(), Value("before"));
  EXPECT_EQ(objectOf(file.getProductProperties().at(0)).getDefaultValues(), Value::list({true}));
}

TEST(PackageControlFile, TomlMissingRequiredKeysAreNamed) {
  TempDir dir;
  struct Row {
    std::string from, to, error;
  };
  // Each row changes one place of kToml and gives a piece of the message expected for it. Taking
  // out the version alone must name 'version', while taking out the whole section must name
  // 'Package', so the two cases stay distinguishable.
  const std::vector<Row> rows = {
      {"name = \"Prod\"\n", "", "'name'"},
      {"id = \"prod\"\n", "", "'id'"},
      {"[Package]\nversion = \"2\"\n", "[Package]\n", "'version'"},
      {"[Package]\nversion = \"2\"\n", "", "'Package'"},
      {"priority = 150\n", "", "Bad"},
      {"requiredProduct = \"other\"\n", "", "'requiredProduct'"},
      {"type = \"bool\"", "type = \"foo\"",
       "Error in control file '" + dir / "control.toml" + "': unknown product property type 'foo'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    // Every row starts from the unchanged text, so that only its own edit can cause the error.
    std::string text = kToml;
    // If kToml is reworded and a row's text is no longer found, find gives npos and replace throws
    // std::out_of_range outside the try block, so a stale row fails instead of passing unnoticed.
    text.replace(text.find(row.from), row.from.size(), row.to);
    writeFile(dir / "control.toml", text);
    PackageControlFile file(dir / "control.toml");
    try {
      file.parse();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_NE(e.message().find(row.error), std::string::npos) << e.message();
    }
  }
}

TEST(PackageControlFile, SettersTakeObjectsHashFormsAndJson) {
  TempDir dir;
  PackageControlFile file(dir / "control");
  try {
    // With no product set there is nothing to write, and generate has to say so.
    file.generate();
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Got no data to write");
  }
  // A product may be given as JSON text, whose "type" selects the class to build. The properties
  // below come as a single map instead of a list, which the setter takes as well.
  file.setProduct(Value(R"({"type": "LocalbootProduct", "id": "prod", "productVersion": "1.0", "packageVersion": "1"})"));
  file.setProductProperties(Value::map({{"type", "UnicodeProductProperty"},
                                        {"productId", "prod"},
                                        {"productVersion", "1.0"},
                                        {"packageVersion", "1"},
                                        {"propertyId", "lang"}}));
  // Text that is not JSON for an object is refused, not taken as a product id.
  EXPECT_THROW(file.setProduct(Value("no product")), ValueError);
  // A version without a condition gets "=". A condition without a version has nothing to compare
  // with, so the "<" of "b" is dropped and both come back as null.
  file.setPackageDependencies(json_decode(R"([{"package": "a", "version": "2"}, {"package": "b", "condition": "<"}])"));
  EXPECT_EQ(Value(file.getPackageDependencies()),
            json_decode(R"([{"package":"a","condition":"=","version":"2"},{"package":"b","condition":null,"version":null}])"));
  struct Row {
    const char* json;
    const char* error;
  };
  for (const Row& row : {Row{R"([{"version": "1"}])", "No package given: {'version': '1'}"},
                         Row{R"([{"package": "a", "version": "1", "condition": "=>"}])",
                             "Bad condition string '=>' in package dependency"}}) {
    try {
      file.setPackageDependencies(json_decode(row.json));
      ADD_FAILURE() << row.json;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), row.error);
    }
  }
  // A null value empties the list, so the dependencies set earlier do not stay behind.
  file.setPackageDependencies(Value());
  EXPECT_TRUE(file.getPackageDependencies().empty());
}

// The file data store writes each product through generate and reads it back:
// no line of a description or changelog may start a section or be dropped.
TEST(PackageControlFile, IniRoundTripKeepsHeaderAndCommentLikeLines) {
  TempDir dir;
  PackageControlFile file(dir / "prod_1.0-1.ini");
  file.setProduct(Value::map({{"type", "LocalbootProduct"},
                              {"id", "prod"},
                              {"productVersion", "1.0"},
                              {"packageVersion", "1"},
                              {"description", "Intro\n[note]"},
                              {"changelog", "prod (1.0-1)\n[note]\n# kept\n  [ Jane ]"}}));
  // Works on the product the file already holds, so the options left out above have their defaults
  // when generate runs.
  objectOf(file.getProduct()).setDefaults();
  file.setProductDependencies(Value::map({{"type", "ProductDependency"},
                                          {"productId", "prod"},
                                          {"productVersion", "1.0"},
                                          {"packageVersion", "1"},
                                          {"productAction", "setup"},
                                          {"requiredProductId", "other"},
                                          {"requiredInstallationStatus", "installed"}}));
  file.generate();
  // The changelog is the last section, so comparing the end of the file covers all of it. A line
  // starting with "[", even after blanks, gets a backslash in front of the bracket, and one
  // starting with "#" gets a blank in front; otherwise they would be read as a section header and
  // a comment.
  EXPECT_TRUE(readFile(dir / "prod_1.0-1.ini").ends_with("[Changelog]\nprod (1.0-1)\n\\[note]\n # kept\n  \\[ Jane ]\n"));

  PackageControlFile again(dir / "prod_1.0-1.ini");
  // parse is not called here: the getter loads the file itself when nothing has been read yet.
  BaseObject& product = objectOf(again.getProduct());
  // Reading does not take the marks off again. What is kept is every line and its place, not the
  // exact text: "[note]" comes back as "\[note]".
  EXPECT_EQ(product.getDescription(), Value("Intro\n\\[note]"));
  EXPECT_EQ(product.getChangelog(), Value("prod (1.0-1)\n\\[note]\n # kept\n  \\[ Jane ]"));
  EXPECT_EQ(objectOf(again.getProductDependencies().at(0)).getRequiredInstallationStatus(), Value("installed"));
}

// A value that spans lines, read from a file, written and read again stays
// what it was: none of its lines becomes an option of its own.
TEST(PackageControlFile, IniReadWriteReadKeepsValuesThatSpanLines) {
  // Most of these hold lines that start with a blank and so continue the value above, though they
  // look like options. " setupScript: evil.ins" belongs to the name, and a writer that lost the
  // blank would turn it into a real setup script. The JSON lists do the same with line breaks
  // hidden in escapes.
  const std::vector<std::string> productLines = {
      "name: first\n setupScript: evil.ins\n",
      "name: first\n version: 9.9\n",
      "setupScript: a.ins\n customScript: b.ins\nuserLoginScript: c\n [Windows]x\n",
      "advice: one\n licenseRequired: false\n",
      "productClasses: [\"a\\nb\", \"c, d\", \"e\\u2028f\"]\n",
      // Continuations of the options read lower-cased are lower-cased too.
      "productClasses: Office,\n Tools, EXTRA\n",
      // Empty lines of a name, whatever separated them.
      "name: a\n\n b\n",
      "name: a\n \n b\n",
      "name: a\x1d\x1d b\n",
      "name: a\u0085\u0085 b\n",
  };
  TempDir dir;
  for (const std::string& lines : productLines) {
    SCOPED_TRACE(lines);
    // The lines under test go at the end of [Product]. The dependency and the property around them
    // carry the same trap in fixed form: a package name with "version: 9.9" on its second line,
    // and a description continued by " editable: false".
    writeFile(dir / "control", "[Package]\nversion: 1\ndepends: [\"a\\nversion: 9.9\"]\n\n[Product]\ntype: localboot\n"
                               "id: prod\nversion: 1.0\n" + lines +
                                   "\n[ProductProperty]\nname: p\ndescription: x\n editable: false\nvalues: [\"a\\u2028b\"]\n");
    PackageControlFile first(dir / "control");
    first.parse();
    PackageControlFile written(dir / "written");
    // The objects are handed over as the first read made them, and "written" then has to produce a
    // file from them alone.
    written.setProduct(first.getProduct());
    written.setProductProperties(Value(List(first.getProductProperties())));
    written.setPackageDependencies(Value(first.getPackageDependencies()));
    written.generate();
    PackageControlFile second(dir / "written");
    second.parse();
    // The first read is the measure, not the source text. Changes made by reading, such as
    // lower-casing "Office" among the product classes, have already happened there, and only a
    // further change in writing or in the second read fails.
    EXPECT_EQ(Value(objectOf(second.getProduct()).toHash()), Value(objectOf(first.getProduct()).toHash()))
        << readFile(dir / "written");
    EXPECT_EQ(Value(objectOf(second.getProductProperties().at(0)).toHash()),
              Value(objectOf(first.getProductProperties().at(0)).toHash()));
    EXPECT_EQ(Value(second.getPackageDependencies()), Value(first.getPackageDependencies()));
  }
}

// Objects written and read again: the texts come back with each line
// separator as a line feed (the file's only one), empty lines included; a
// changelog keeps its trailing empty line; dependencies on one package with
// different versions all stay (the reader frees every list of exact
// repeats, so one of those reads back once).
TEST(PackageControlFile, IniWriteReadKeepsEmptyLinesAndEveryDependency) {
  struct Case {
    std::string text;      // name, description and changelog
    std::string readBack;  // what the file gives back
  };
  const Case cases[] = {
      {"a\n\nb", "a\n\nb"},
      {"a\x1d\x1d" "b", "a\n\nb"},
      {"a\u0085\u0085b", "a\n\nb"},
      {"a\r\n\r\nb", "a\n\nb"},
      {"a\u2028\u2029\x1e" "b", "a\n\n\nb"},
      {"a\n", "a\n"},
      {"a\u2028\n", "a\n\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(Value(c.text).repr());
    PackageControlFile file(dir / "prod_1.0-1.localboot");
    file.setProduct(Value::map({{"type", "LocalbootProduct"},
                                {"id", "prod"},
                                {"productVersion", "1.0"},
                                {"packageVersion", "1"},
                                {"name", "x" + c.text},
                                {"description", "x" + c.text},
                                {"changelog", "x" + c.text}}));
    file.setPackageDependencies(
        Value::list({Value::map({{"package", "base"}}), Value::map({{"package", "base"}}),
                     Value::map({{"package", "tool"}, {"version", "1.0"}, {"condition", ">="}}),
                     Value::map({{"package", "tool"}, {"version", "2.0"}, {"condition", "<"}})}));
    file.generate();
    PackageControlFile again(dir / "prod_1.0-1.localboot");
    const BaseObject& product = objectOf(again.getProduct());
    const std::string written = readFile(dir / "prod_1.0-1.localboot");
    // A name and a description lose their trailing line breaks (values are
    // stripped at the end); a changelog keeps them.
    std::string stripped = "x" + c.readBack;
    while (stripped.ends_with('\n')) stripped.pop_back();
    EXPECT_EQ(product.getName().repr(), Value(stripped).repr()) << written;
    EXPECT_EQ(product.getDescription().repr(), Value(stripped).repr()) << written;
    EXPECT_EQ(product.getChangelog().repr(), Value("x" + c.readBack).repr()) << written;
    // The doubled "base" comes back once. The two entries for "tool" differ in version and
    // condition, so both have to stay, in the order they were set.
    EXPECT_EQ(Value(again.getPackageDependencies()).repr(),
              "[{'package': 'base', 'condition': None, 'version': None}, "
              "{'package': 'tool', 'condition': '>=', 'version': '1.0'}, "
              "{'package': 'tool', 'condition': '<', 'version': '2.0'}]")
        << written;
  }
}

TEST(PackageControlFile, TomlGenerateWritesChangelogTxtAlwaysAndPythonReadsIt) {
  TempDir dir;
  writeFile(dir / "control.toml", kToml);
  PackageControlFile file(dir / "control.toml");
  // Loads the objects that generate then writes back over the same control.toml.
  file.parse();
  // A backslash starts an escape in a basic TOML string, so this text only survives if the writer
  // doubles it.
  objectOf(file.getProduct()).setDescription(Value("a \\ b"));
  file.generate();
  EXPECT_EQ(readFile(dir / "changelog.txt"), "");
  // Python's tomllib reads the result as an independent check, since a mistake shared by this
  // library's own writer and reader would cancel out. The path goes in as an argument, so it needs
  // no quoting inside the script.
  auto result = test::runProcess({ZUVO_TEST_PYTHON, "-c",
                                  "import json, sys, tomllib\n"
                                  "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))",
                                  dir / "control.toml"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Value doc = json_decode(result.out);
  EXPECT_EQ(doc["Product"]["description"], Value("a \\ b"));
  // Checks the order of the keys as well. "description" is written although kToml has none for
  // this property, and nothing beyond these four keys is added for a bool.
  EXPECT_EQ(doc["ProductProperty"].asList().at(0).asMap().keys(),
            (std::vector<std::string>{"type", "name", "description", "default"}));
  EXPECT_NE(readFile(dir / "control.toml").find(R"(description = """a \\ b""")"), std::string::npos);

  // The library's own reader has to undo the doubling too, giving one backslash again.
  PackageControlFile again(dir / "control.toml");
  EXPECT_EQ(objectOf(again.getProduct()).getDescription(), Value("a \\ b"));
}

}  // namespace
}  // namespace zuvo::legacy
