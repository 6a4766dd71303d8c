// The INI-like control syntax read by both libraries' readers: one table of
// cases, each with the outcome of the newer reader (LegacyControlFile) and
// of the older one (PackageControlFile). Where the two differ on purpose,
// both outcomes are spelled out.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/run_process.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_control_file.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/log_fixture.hpp"
#include "zuvocommon/package/legacy_control_file.hpp"

namespace zuvo::legacy {
namespace {

using common::BaseObject;
using common::ObjectHandle;
using common::package::PackageDependency;

// What a reader made of a file, in one shape for both readers.
struct Reading {
  // These are shared handles rather than references into a reader, because both read functions
  // destroy their reader before the checks look at the objects.
  ObjectHandle product;
  std::vector<ObjectHandle> dependencies;
  std::vector<ObjectHandle> properties;
  std::vector<PackageDependency> packageDependencies;
};

// Takes a share in the object that the value refers to. shared_from_this works only on an object
// already owned by a shared pointer, so the value must hold a model object created that way.
ObjectHandle handleOf(const Value& v) { return common::asBaseObject(v)->shared_from_this(); }

// The constructor does all the parsing, so a malformed file throws here, before there is anything
// to return. The members are copied out because the reader is a local.
Reading readNewer(const std::string& path) {
  common::package::LegacyControlFile file(path);
  return {file.product, file.productDependencies, file.productProperties, file.packageDependencies};
}

// Construction and parsing are separate steps in this reader, and the getters hand out generic
// values. They are converted to typed handles here so that one check can serve both readers.
Reading readOlder(const std::string& path) {
  PackageControlFile file(path);
  file.parse();
  Reading r;
  r.product = handleOf(file.getProduct());
  for (const Value& v : file.getProductDependencies()) r.dependencies.push_back(handleOf(v));
  for (const Value& v : file.getProductProperties()) r.properties.push_back(handleOf(v));
  // Package dependencies come as maps, not as model objects, so they are rebuilt as
  // PackageDependency and can be compared field by field with what the newer reader gives.
  for (const Value& v : file.getPackageDependencies()) r.packageDependencies.push_back(PackageDependency::fromMap(v));
  return r;
}

using Check = std::function<void(const Reading&)>;

// Either an error whose text holds `error`, or a reading that passes `check`.
struct Outcome {
  // Empty means that the reading must succeed. An '@' in the text stands for the path of the
  // control file, which is not known until the test runs.
  std::string error;
  // Null when an error is expected; expectOutcome calls it only when `error` is empty.
  Check check;
  // Empty means that no warning is looked for, not that none may be logged.
  std::string warning;  // a warning the reading logs
};

// The null check is never called, because a non-empty error text makes expectOutcome return first.
// An empty text passed here would break that.
Outcome fails(std::string error) { return {std::move(error), nullptr, {}}; }
Outcome reads(Check check, std::string warning = {}) { return {{}, std::move(check), std::move(warning)}; }

// The cases are written as brace lists in this field order, so a new field belongs at the end with
// a default, as `older` has.
struct Case {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores only.
  const char* name;
  std::string text;
  Outcome newer;
  std::optional<Outcome> older = std::nullopt;  // absent: the same as the newer reader's
};

const std::string kPackage = "[Package]\nversion: 2\ndepends: \n\n";
// Ends without a blank line, so a case can append further options straight to the product section.
// The id and version reappear in the expected text of the dependency error.
const std::string kProduct = "[Product]\ntype: localboot\nid: prod\nname: Prod\nversion: 1.0\n";

// Throws away nothing but the wrapper type: inner line breaks stay in the string, which lets a
// check see an empty line in the middle.
std::string descriptionOf(const Reading& r) { return r.product->getDescription().str(); }

// Input is joined from the two constants and a case's own lines, so a change to either constant
// shifts many cases at once. Passing one outcome means both readers must behave alike; a second
// outcome is given only where they differ.
std::vector<Case> cases() {
  return {
      {"HeaderWithBlankInsideBrackets", kPackage + "[ Product ]\ntype: netboot\nid: prod\nversion: 1.0\n",
       reads([](const Reading& r) { EXPECT_EQ(r.product->getType(), "NetbootProduct"); })},
      {"UnknownSectionNamesItsLine", kPackage + "[Products]\n",
       fails("Parse error in line 5: unknown section 'products'")},
      {"BlankFirstLine", "\n" + kPackage + kProduct, fails("Parse error in line '1': no option / bad option defined"),
       fails("Parse error in line 1: not in a section")},
      {"BlankLineAfterHeaderWithoutOption", kPackage + "[Product]\n\ntype: localboot\n",
       fails("Parse error in line '6': no option / bad option defined")},
      // Both keep the empty line: the older reader too, or the file data
      // store would lose the empty lines of every text it writes.
      {"ContinuationWithEmptyMiddleLine", kPackage + kProduct + "description: first\n second\n \n third\n",
       reads([](const Reading& r) { EXPECT_EQ(descriptionOf(r), "first\nsecond\n\nthird"); }),
       reads([](const Reading& r) { EXPECT_EQ(descriptionOf(r), "first\nsecond\n\nthird"); })},
      {"BlankBeforeColonContinuesPreviousOption", kPackage + kProduct + "advice: read me\nlicenseRequired : true\n",
       reads([](const Reading& r) {
         // The blank before the colon keeps the line from counting as an option, so
         // licenseRequired stays at false although the text says true, and the line ends up in the
         // advice.
         EXPECT_EQ(r.product->getLicenseRequired(), Value(false));
         EXPECT_EQ(r.product->getAdvice().str(), "read me\nlicenseRequired : true");
       })},
      {"PackageDependencies", "[Package]\nversion: 2\ndepends: foo, bar (>=1.0-2), baz(<2.0)\n\n" + kProduct,
       reads([](const Reading& r) {
         // A fatal check, since the indexing below would run past the end of a shorter list.
         ASSERT_EQ(r.packageDependencies.size(), 3u);
         EXPECT_EQ(r.packageDependencies[0], (PackageDependency{"foo", std::nullopt, std::nullopt}));
         // The fields are name, version and condition. The input "bar (>=1.0-2)" has a blank
         // before the bracket and "baz(<2.0)" has none; both forms must split the same way.
         EXPECT_EQ(r.packageDependencies[1], (PackageDependency{"bar", "1.0-2", ">="}));
         EXPECT_EQ(r.packageDependencies[2], (PackageDependency{"baz", "2.0", "<"}));
       })},
      {"PackageDependencyWithDoubleEquals", "[Package]\nversion: 2\ndepends: foo (== 1)\n\n" + kProduct,
       fails("Bad version string '== 1' in package dependency")},
      {"PackageDependencyWithoutName", "[Package]\nversion: 2\ndepends: foo, (>= 1.0)\n\n" + kProduct,
       fails("Bad package dependency '(>= 1.0)' in control file")},
      {"NoProductSection", kPackage, fails("Error in control file '@': Section 'Product' not found"),
       fails("Error in control file '@': 'product' section not found")},
      {"ProductTypeRefusedByCoercion", kPackage + "[Product]\ntype: foo\nid: prod\nversion: 1.0\n",
       fails("Unknown product type: 'foo'")},
      {"ProductTypeContinuedOverTwoLines", kPackage + "[Product]\ntype: localboot\n more\nid: prod\nversion: 1.0\n",
       fails("Error in control file '@': Invalid product type '"),
       fails("Error in control file '@': unknown product type '")},
      {"ProductTypeMissing", kPackage + "[Product]\nid: prod\nversion: 1.0\n",
       fails("Error in control file '@': Product type is required"),
       fails("Error in control file '@': unknown product type '")},
      {"ProductIdMissing", kPackage + "[Product]\ntype: localboot\nversion: 1.0\n",
       fails("Error in control file '@': Product id is required"),
       // The older reader asks for no id.
       reads([](const Reading& r) { EXPECT_EQ(r.product->getType(), "LocalbootProduct"); })},
      {"TextBeforeTheFirstSection", "version: 2\n" + kPackage + kProduct,
       fails("Parse error in line 1: not in a section")},
      {"ProductClassesLowerCasedAndUnique", kPackage + kProduct + "productClasses: Office, office, tools\n",
       reads([](const Reading& r) {
         // Lower-casing has to come before duplicates are dropped: "Office" and "office" become
         // equal only then, which leaves two entries out of three.
         EXPECT_EQ(r.product->getProductClassIds(), Value::list({"office", "tools"}));
       })},
      {"NoneInAnyCase", kPackage + kProduct + "advice: NoNe\n",
       reads([](const Reading& r) { EXPECT_EQ(r.product->getAdvice().str(), ""); }),
       reads([](const Reading& r) { EXPECT_EQ(r.product->getAdvice().str(), "NoNe"); })},
      {"ValuesAsJsonOrCommaList",
       kPackage + kProduct +
           "\n[ProductProperty]\nname: one\nvalues: [\"b\", \"a\"]\n\n[ProductProperty]\nname: two\nvalues: a, b, a\n",
       reads([](const Reading& r) {
         ASSERT_EQ(r.properties.size(), 2u);
         // The JSON list is given as b, a and comes back sorted, while the comma list a, b, a
         // loses its duplicate. Both spellings therefore end in the same value.
         EXPECT_EQ(r.properties[0]->getPossibleValues(), Value::list({"a", "b"}));
         EXPECT_EQ(r.properties[1]->getPossibleValues(), Value::list({"a", "b"}));
         // The section does not set editable. With possible values listed it comes out as false,
         // whereas the next case, which lists none, gets true.
         EXPECT_EQ(r.properties[0]->getEditable(), Value(false));
       })},
      {"DefaultHoldingAComma", kPackage + kProduct + "\n[ProductProperty]\nname: one\ndefault: a, b\n",
       reads([](const Reading& r) {
         ASSERT_EQ(r.properties.size(), 1u);
         // A default is not split at commas the way values are: "a, b" stays a single entry.
         EXPECT_EQ(r.properties[0]->getDefaultValues(), Value::list({"a, b"}));
         EXPECT_EQ(r.properties[0]->getPossibleValues(), Value(List()));
         EXPECT_EQ(r.properties[0]->getEditable(), Value(true));
       }),
       // The older reader lets the object model take the defaults as possible values.
       reads([](const Reading& r) {
         ASSERT_EQ(r.properties.size(), 1u);
         EXPECT_EQ(r.properties[0]->getPossibleValues(), Value::list({"a, b"}));
       })},
      {"MissingProductVersion", kPackage + "[Product]\ntype: localboot\nid: prod\n",
       fails("Error in control file '@': Product version is required"),
       reads([](const Reading& r) { EXPECT_EQ(r.product->getProductVersion().str(), "1.0"); },
             "No product version given! Assuming 1.0.")},
      {"MissingPackageVersion", "[Package]\ndepends: \n\n" + kProduct,
       reads([](const Reading& r) { EXPECT_EQ(r.product->getPackageVersion().str(), "1"); },
             "No package version given! Assuming 1.")},
      {"PackageVersionFromProductSection", "[Package]\n\n" + kProduct + "packageVersion: 3\n",
       reads([](const Reading& r) { EXPECT_EQ(r.product->getPackageVersion().str(), "3"); })},
      {"TwoChangelogSections",
       kPackage + kProduct + "\n[Changelog]\nold text\n\n[Changelog]\n\n\nnew text\n# dropped\n\n  indented  \n",
       reads([](const Reading& r) { EXPECT_EQ(r.product->getChangelog().str(), "new text\n\n  indented"); })},
      {"PropertyTypeRefusedByCoercion", kPackage + kProduct + "\n[ProductProperty]\ntype: foo\nname: x\n",
       fails("foo")},
      {"PropertyTypeContinuedOverTwoLines",
       kPackage + kProduct + "\n[ProductProperty]\ntype: unicode\n more\nname: x\n",
       fails("Error in control file: unknown product property type 'unicodeproductproperty\nmore'"),
       fails("Error in control file '@': unknown product property type 'unicodeproductproperty\nmore'")},
      {"DependencyWithoutActionOrStatus",
       kPackage + kProduct + "\n[ProductDependency]\naction: setup\nrequiredProduct: other\n",
       fails("Dependency <ProductDependency(productId='prod', productVersion='1.0', packageVersion='2', "
             "productAction='setup', requiredProductId='other'"),
       reads([](const Reading& r) { ASSERT_EQ(r.dependencies.size(), 1u); })},
  };
}

// LogTest supplies the captured log text through errText(), and the parameter interface supplies
// the case.
class ControlReaders : public test::LogTest, public ::testing::WithParamInterface<Case> {};

// Fills in the real path, since the table is built without knowing the temporary directory. Only
// the first '@' is replaced, and a text without one comes back unchanged.
std::string replaceAt(std::string text, const std::string& path) {
  if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, path);
  return text;
}

// Reading is passed as a callable, not as a result, so that an exception from it is raised inside
// the try block below.
void expectOutcome(const Outcome& outcome, const std::string& path, const std::function<Reading()>& read,
                   const std::function<std::string()>& logged) {
  if (!outcome.error.empty()) {
    try {
      read();
      // Reached only if nothing was thrown. It records a failure without throwing, so the handler
      // below does not see it.
      ADD_FAILURE() << "expected an error holding: " << outcome.error;
    } catch (const Exception& e) {
      // A substring is enough, which lets a case give just the start of a long message. An
      // exception of an unrelated type is not caught and fails the test.
      EXPECT_NE(e.message().find(replaceAt(outcome.error, path)), std::string::npos) << e.message();
    }
    // Without this return the code would read the file again and then call a null check.
    return;
  }
  Reading r = read();
  // A fatal assertion inside the check leaves only the check's own function, so the warning below
  // is still examined.
  outcome.check(r);
  if (!outcome.warning.empty()) {
    // The log is fetched through a callable because the text must be taken after the reading, not
    // when the arguments are built.
    EXPECT_NE(logged().find(outcome.warning), std::string::npos) << logged();
  }
}

TEST_P(ControlReaders, NewerAndOlderReader) {
  const Case& c = GetParam();
  test::TempDir dir;
  const std::string path = dir / "control";
  // Written once and read by both readers, so they see the same bytes under the same path.
  test::writeFile(path, c.text);
  auto logged = [this] { return errText(); };
  {
    // The trace lasts until the end of its block; the separate braces keep this label off failures
    // of the older reader.
    SCOPED_TRACE("newer reader");
    expectOutcome(c.newer, path, [&] { return readNewer(path); }, logged);
  }
  {
    SCOPED_TRACE("older reader");
    // A case without its own older outcome falls back on the newer one, so leaving it out still
    // tests the older reader in full.
    expectOutcome(c.older.value_or(c.newer), path, [&] { return readOlder(path); }, logged);
  }
}

// The generator replaces numeric suffixes with the case names, so a failing case can be picked by
// name in a test filter.
INSTANTIATE_TEST_SUITE_P(Cases, ControlReaders, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuvo::legacy
