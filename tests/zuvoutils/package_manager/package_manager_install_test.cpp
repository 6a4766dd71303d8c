// zuvo-package-manager's install, uninstall and purge, as a subprocess in the
// sandbox against the fake service and its depots, and the install order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "support/tmux_session.hpp"
#include "zuvoutils/package_manager/package_manager.hpp"
#include "zuvoutils/package_manager/sandbox_fixture.hpp"

namespace zuvo::utils::package_manager {
namespace {

// Checks the install order by calling dependencyOrder directly, and the rest by running the
// command and looking at what it left behind: exit code, error text, log, the calls and uploads
// the fake service recorded, and the files in the depot trees. A test seeds objects or a scenario
// in the fake, builds a package in the work directory, runs the tool and compares. Recorded
// requests pile up over the runs of one test, so clearRequests has to stand between two runs whose
// calls are counted separately. The three depot names sort in the order kA, kB, kC, which the
// tests use when they index the sorted result of calls().
const std::string kA = "depot-a.zuvo.test";
const std::string kB = "depot-b.zuvo.test";
const std::string kC = "depot-c.zuvo.test";

// Pins down the result of a single reordering pass, including inputs where a dependency already
// stands in front and must not be moved again. For a, b, c with a needing c and b needing a, c
// moves before a, giving c, a, b; a then already precedes b, so nothing else moves.
TEST(PackageManagerDependencyOrder, OnePass) {
  using Deps = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // The first two members are the input, the last two the expected result. An expected skip is
  // written "package->dependency", the form the callback below builds.
  struct Case {
    std::vector<std::string> given;
    Deps dependencies;
    std::vector<std::string> order;
    std::vector<std::string> skipped;
  };
  const std::vector<Case> cases = {
      // a depends on b.
      {{"a", "b"}, {{"a", {"b"}}, {"b", {}}}, {"b", "a"}, {}},
      {{"b", "a"}, {{"b", {}}, {"a", {"b"}}}, {"b", "a"}, {}},
      // A chain a -> b -> c given as a, b, c: b moves before a, then c
      // before b; one pass leaves c, b, a.
      {{"a", "b", "c"}, {{"a", {"b"}}, {"b", {"c"}}, {"c", {}}}, {"c", "b", "a"}, {}},
      // The chain given as c, b, a is already in order.
      {{"c", "b", "a"}, {{"c", {}}, {"b", {"c"}}, {"a", {"b"}}}, {"c", "b", "a"}, {}},
      // One pass: c depends on a, which was moved behind b's position; c
      // moves in front of a only when it stands after it.
      {{"a", "b", "c"}, {{"a", {"c"}}, {"b", {"a"}}, {"c", {}}}, {"c", "a", "b"}, {}},
      // A dependency outside the set is skipped.
      {{"a", "b"}, {{"a", {"x"}}, {"b", {"a"}}}, {"a", "b"}, {"a->x"}},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that skips reported for one case cannot show up in the next.
    std::vector<std::string> skipped;
    // The callback receives the package and the dependency that is not in the given set. In the
    // last case a needs x, so "a->x" is recorded, and the order stays a, b because x takes no part
    // in it.
    const auto order = dependencyOrder(c.given, c.dependencies, [&](const std::string& p, const std::string& d) {
      skipped.push_back(p + "->" + d);
    });
    EXPECT_EQ(order, c.order) << fmt::format("{}", fmt::join(c.given, ","));
    EXPECT_EQ(skipped, c.skipped);
  }
}

// Adds to the sandbox fixture three depots ready for uploads and short helpers to seed objects and
// to read back recorded calls by depot.
class PackageManagerInstallTest : public PackageManagerSandboxTest {
 protected:
  void SetUp() override {
    PackageManagerSandboxTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here; otherwise the depots would be seeded on a sandbox that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    seedUploadDepots({kA, kB, kC});
  }

  test::ProcessResult tool(const std::vector<std::string>& args) { return runLogged(args); }

  // The depot of each recorded call of `method` with its parameters.
  std::vector<std::pair<std::string, List>> calls(const std::string& method) {
    // Pairs each call's user, which is the depot the call went to, with its parameter list. Depots
    // can be served at the same time, so the recorded order between them is not fixed; sorting by
    // depot name lets a test say installs[0] for kA and installs[1] for kB.
    std::vector<std::pair<std::string, List>> out;
    for (const Map& req : rpcCalls(method)) {
      const Value rpc = req.get("rpc", Value());
      out.emplace_back(req.get("user", Value()).str(), rpc.asMap().get("params", Value()).asList());
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

  // The objects travel as one list in the first parameter, so the parameters are [[object, ...]]
  // and not the objects side by side.
  void create(const std::string& method, List objects) { call(method, Value(List{Value(std::move(objects))})); }

  // The versions 1.0 and 1 match what buildProductPackage gives for version "1.0", whose file name
  // ends in _1.0-1.zuvo. A test that needs another version on a depot cannot use this helper as it
  // is.
  Map pod(const std::string& product, const std::string& depot, bool locked = false) {
    return Map{{"type", Value("ProductOnDepot")}, {"productId", Value(product)},
               {"productType", Value("LocalbootProduct")}, {"productVersion", Value("1.0")},
               {"packageVersion", Value("1")}, {"depotId", Value(depot)}, {"locked", Value(locked)}};
  }

  // Two properties of different types, so that defaults are checked as a list of strings and as a
  // list of booleans: lang gives ["en"] and reboot gives [true]. The leading newline keeps the
  // table header on a line of its own.
  static const char* properties() {
    return "\n[[ProductProperty]]\ntype = \"unicode\"\nname = \"lang\"\nvalues = [\"de\", \"en\", \"fr\"]\n"
           "default = [\"en\"]\neditable = false\n"
           "\n[[ProductProperty]]\ntype = \"bool\"\nname = \"reboot\"\ndefault = [true]\n";
  }
};

// A lock on one depot has to stop the install on the unlocked one too, and -f has to get past it
// on both.
TEST_F(PackageManagerInstallTest, LockStopsEverythingForceInstallsEverywhere) {
  const std::string file = buildProductPackage("prod", "1.0", "payload");
  // Only kB holds the lock. kA has the product unlocked, so any upload or install there in the
  // first run would show that the check came too late or was made per depot.
  create("productOnDepot_createObjects", {Value(pod("prod", kB, true)), Value(pod("prod", kA, false))});
  fake().clearRequests();
  auto locked = tool({"-i", "-d", kA + "," + kB, file});
  EXPECT_EQ(locked.exitCode, 1);
  EXPECT_NE(locked.err.find(errorFrame("Failed to process command 'install': \nProduct 'prod' currently locked on "
                                       "depot '" + kB + "'\nUse --force to force installation")),
            std::string::npos)
      << locked.err;
  // No upload and no install call, not even for kA: the lock check comes before the first transfer
  // to any depot.
  EXPECT_TRUE(davRequests("PUT").empty());
  EXPECT_TRUE(calls("depot_installPackage").empty());
  EXPECT_TRUE(logged("Checking product locks")) << log_;

  // No clearRequests is needed before this run, since the checks above found neither an upload nor
  // an install call to count along.
  auto forced = tool({"-i", "-f", "-d", kA + "," + kB, file});
  ASSERT_EQ(forced.exitCode, 0) << forced.err << log_;
  const auto installs = calls("depot_installPackage");
  ASSERT_EQ(installs.size(), 2u);
  for (const auto& [depot, params] : installs) {
    // The depot is told the path in its own repository, not the path the package has on the
    // machine that runs the tool.
    EXPECT_EQ(params.at(0).str(), "/var/lib/zuvo/repository/" + file) << depot;
    EXPECT_TRUE(params.at(1).asMap().get("force", Value()).asBool());
    // find gives nullptr for a key that is missing, so this demands that forceProductId is not
    // sent at all when no new product id was asked for, rather than sent empty.
    EXPECT_EQ(params.at(1).asMap().find("forceProductId"), nullptr);
  }
  EXPECT_EQ(installs[0].first, kA);
  EXPECT_EQ(installs[1].first, kB);
  // With -f the locks are not even looked up. The first run did log this text, so the check relies
  // on the log holding the latest run alone.
  EXPECT_FALSE(logged("Checking product locks")) << log_;
  EXPECT_EQ(davRequests("PUT").size(), 2u);
}

// A package whose control data cannot be read has to be refused while the depot is still
// untouched.
TEST_F(PackageManagerInstallTest, MalformedControlFileFailsBeforeAnyTransfer) {
  const std::string file = buildProductPackage("prod", "1.0", "payload");
  // The same package with a control file that does not parse (repacked by tar).
  const std::string script =
      "set -e; d=$(mktemp -d); cd \"$d\"; tar xf \"$1\"; mkdir z; "
      "printf '[Product]\\nid = \"unterminated\\n' > z/control.toml; tar czf ZUVO.tar.gz -C z control.toml; "
      "tar cf \"$1\" ZUVO.tar.gz CLIENT_DATA.tar.gz; cd /; rm -rf \"$d\"";
  // The word "sh" after the script becomes $0 and the package path $1. Because of set -e a failing
  // step ends the script with a nonzero code, so the test stops here instead of going on with a
  // package that is still intact.
  ASSERT_EQ(test::runProcess({"/bin/sh", "-c", script, "sh", work(file)}).exitCode, 0);
  auto r = tool({"-i", "-d", kA, file});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("\nERROR: Failed to process command 'install': "), std::string::npos) << r.err;
  // Asks only that the message mentions the control file; the parser's own wording may change
  // without breaking the test.
  EXPECT_NE(r.err.find("control"), std::string::npos) << r.err;
  EXPECT_TRUE(davRequests("PUT").empty());
  EXPECT_TRUE(calls("depot_installPackage").empty());
}

// Covers the two ways the package path is chosen: the local file as it is without -d, and the
// repository path under the cleaned name with -d.
TEST_F(PackageManagerInstallTest, LocalDepotPathAndCustomName) {
  // No depot named: the local depot, nothing uploaded, the local path sent.
  const std::string file = buildProductPackage("prod", "1.0", "payload");
  auto local = tool({"-i", file});
  ASSERT_EQ(local.exitCode, 0) << local.err << log_;
  EXPECT_TRUE(davRequests("PUT").empty());
  auto installs = calls("depot_installPackage");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].first, kLocal);
  // The path as the tool sees it inside the sandbox, where the work directory is /tmp/work. The
  // test itself reaches the same file through work(file).
  EXPECT_EQ(installs[0].second.at(0).str(), "/tmp/work/" + file);
  EXPECT_TRUE(logged(fmt::format("(severity 4): Installation of package {} successful", file))) << log_;

  // A custom package named on a depot: stored and installed without "~cust".
  fake().clearRequests();
  // The last argument adds the custom suffix, so the local file is site_2.0-1~cust.zuvo while the
  // depot is expected to hold site_2.0-1.zuvo.
  const std::string custom = buildProductPackage("site", "2.0", "payload", {}, "cust");
  auto named = tool({"-i", "-d", kA, custom, "--new-product-id", "site2"});
  ASSERT_EQ(named.exitCode, 0) << named.err << log_;
  installs = calls("depot_installPackage");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0].second.at(0).str(), "/var/lib/zuvo/repository/site_2.0-1.zuvo");
  // The new id travels as a keyword of the install call; the file name on the depot still says
  // "site".
  EXPECT_EQ(installs[0].second.at(1).asMap().get("forceProductId", Value()).str(), "site2");
  EXPECT_TRUE(fs::exists(depotTree(kA) + "/site_2.0-1.zuvo"));
  // The log names the package by its local file name, suffix included, together with the new id.
  EXPECT_TRUE(logged("(severity 4): Installation of package " + custom + " as site2 successful")) << log_;
}

// Without -p a depot's stored values win over the package's defaults; with "-p package" the
// package's defaults win.
TEST_F(PackageManagerInstallTest, PropertyDefaultsKeepAndPackage) {
  const std::string file = buildProductPackage("prod", "1.0", "payload", properties());
  // Seeds kA alone: lang differs from the package's default "en", and "gone" is a property the
  // package does not define.
  create("productPropertyState_createObjects",
         {Value(Map{{"productId", Value("prod")}, {"propertyId", Value("lang")}, {"objectId", Value(kA)},
                    {"values", Value(List{Value("fr")})}}),
          Value(Map{{"productId", Value("prod")}, {"propertyId", Value("gone")}, {"objectId", Value(kA)},
                    {"values", Value(List{Value("x")})}})});
  auto keep = tool({"-i", "-d", kA + "," + kB, file});
  ASSERT_EQ(keep.exitCode, 0) << keep.err << log_;
  auto installs = calls("depot_installPackage");
  ASSERT_EQ(installs.size(), 2u);
  // kA keeps "fr" for lang, takes true for reboot because nothing was stored for it, and "gone" is
  // dropped. The whole map is compared, so an extra key would fail the test.
  EXPECT_EQ(Value(installs[0].second.at(1).asMap().get("propertyDefaultValues", Value())).repr(),
            Value(Map{{"lang", Value(List{Value("fr")})}, {"reboot", Value(List{Value(true)})}}).repr());
  // kB has no stored values and gets the package's defaults, which shows that kA's "fr" is not
  // carried over to another depot.
  EXPECT_EQ(Value(installs[1].second.at(1).asMap().get("propertyDefaultValues", Value())).repr(),
            Value(Map{{"lang", Value(List{Value("en")})}, {"reboot", Value(List{Value(true)})}}).repr());

  // Without this the two install calls of the first run would be counted again below, giving three
  // instead of one.
  fake().clearRequests();
  auto package = tool({"-i", "-p", "package", "--suppress-pcf-generation", "-d", kA, file});
  ASSERT_EQ(package.exitCode, 0) << package.err << log_;
  installs = calls("depot_installPackage");
  ASSERT_EQ(installs.size(), 1u);
  const Map keywords = installs[0].second.at(1).asMap();
  // The same depot that kept "fr" before now gets "en".
  EXPECT_EQ(Value(keywords.get("propertyDefaultValues", Value())).repr(),
            Value(Map{{"lang", Value(List{Value("en")})}, {"reboot", Value(List{Value(true)})}}).repr());
  EXPECT_TRUE(keywords.get("suppressPackageContentFileGeneration", Value()).asBool());
  EXPECT_FALSE(keywords.get("force", Value()).asBool());
}

// After an install, actions are set on the depot's clients that have the product installed, and
// their property states are purged; the later runs cover a package without scripts and a service
// that refuses the update.
TEST_F(PackageManagerInstallTest, ActionRequestsAndClientStates) {
  // The clients are given out of order on purpose, since the log line checked below lists them
  // sorted. Doubled braces are fmt's escape for a single brace in the JSON.
  fake().setScenario(fmt::format(R"({{"client_depots": {{"{}": ["c2.test", "c1.test", "c3.test"]}}}})", kA));
  List pocs;
  // c3.test belongs to the depot but has the product as not_installed, so it must get no action.
  for (const char* client : {"c2.test", "c1.test", "c3.test"})
    pocs.push_back(Value(Map{{"type", Value("ProductOnClient")}, {"productId", Value("prod")},
                             {"productType", Value("LocalbootProduct")}, {"clientId", Value(client)},
                             {"installationStatus", Value(std::string(client) == "c3.test" ? "not_installed" : "installed")},
                             {"actionRequest", Value("none")}}));
  create("productOnClient_createObjects", std::move(pocs));
  // Both states belong to c2.test, so the purge has one client to name and two objects to delete.
  create("productPropertyState_createObjects",
         {Value(Map{{"productId", Value("prod")}, {"propertyId", Value("lang")}, {"objectId", Value("c2.test")},
                    {"values", Value(List{Value("de")})}}),
          Value(Map{{"productId", Value("prod")}, {"propertyId", Value("reboot")}, {"objectId", Value("c2.test")},
                    {"values", Value(List{Value(false)})}})});
  const std::string file = buildProductPackage("prod", "1.0", "payload");
  auto r = tool({"-i", "-S", "-s", "--purge-client-properties", "-d", kA, file});
  ASSERT_EQ(r.exitCode, 0) << r.err << log_;
  const auto updates = calls("productOnClient_updateObjects");
  // One call carries the changes for both clients; c1.test and c2.test make the two entries,
  // c3.test is left out.
  ASSERT_EQ(updates.size(), 1u);
  const List& changed = updates[0].second.at(0).asList();
  ASSERT_EQ(changed.size(), 2u);
  for (const Value& poc : changed) EXPECT_EQ(poc.asMap().get("actionRequest", Value()).str(), "setup");
  EXPECT_TRUE(logged("Setting action 'setup' for product 'prod' on client(s): c1.test, c2.test")) << log_;
  const auto withDeps = calls("setProductActionRequestWithDependencies");
  // The variant with dependencies is called once per client, unlike the single update above, and
  // takes the action as its third parameter.
  ASSERT_EQ(withDeps.size(), 2u);
  EXPECT_EQ(withDeps[0].second.at(2).str(), "setup");
  const auto deleted = calls("productPropertyState_deleteObjects");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].second.at(0).asList().size(), 2u);
  EXPECT_TRUE(logged("Purging product property states for product 'prod' on client(s): c2.test")) << log_;
  // Asks the fake for what is left, so that the deletion is checked by its effect as well as by
  // the call. The empty first list names no attributes, the second parameter filters by product.
  EXPECT_TRUE(call("productPropertyState_getObjects", Value(List{Value(List{}), Value(Map{{"productId", Value("prod")}})}))
                  .asList()
                  .empty());

  // Without a setup script: a warning, no action.
  fake().clearRequests();
  // The empty last argument builds the package without a setup script; the arguments before it
  // stand for no properties, no custom suffix and no dependencies.
  const std::string bare = buildProductPackage("bare", "1.0", "payload", {}, {}, "[]", "");
  auto noScript = tool({"-i", "-S", "-U", "-d", kA, bare});
  // A missing script is only a warning: the install counts as done and the exit code stays 0.
  ASSERT_EQ(noScript.exitCode, 0) << noScript.err << log_;
  EXPECT_TRUE(logged("Cannot set action 'setup' for product 'bare': setupScript not defined")) << log_;
  EXPECT_TRUE(logged("Cannot set action 'update' for product 'bare': updateScript not defined")) << log_;
  EXPECT_TRUE(calls("productOnClient_updateObjects").empty());

  // A failing action request after the install fails the task.
  fake().clearRequests();
  fake().setScenario(R"({"rpc_errors": {"productOnClient_updateObjects": "no way"}})");
  auto failing = tool({"-i", "-S", "-d", kA, file});
  EXPECT_EQ(failing.exitCode, 1);
  // The install had already gone through when the action failed, so exit code 1 does not mean that
  // the depot is unchanged.
  EXPECT_EQ(calls("depot_installPackage").size(), 1u);
  EXPECT_NE(failing.err.find("no way"), std::string::npos) << failing.err;
  EXPECT_TRUE(logged("(severity 2): Error: Zuvo rpc error: no way")) << log_;
}

// The command names a before b although a needs b. kA shows the resulting order, kB what is
// reported when the depot refuses.
TEST_F(PackageManagerInstallTest, DependencyOrderAndFailedInstall) {
  const std::string a = buildProductPackage("a", "1.0", "payload", {}, {}, R"([{package = "b", version = "1.0"}])");
  const std::string b = buildProductPackage("b", "1.0", "payload");
  fake().setScenario(fmt::format(R"({{"depot_install": {{"{}": "depot refuses"}}}})", kB));
  auto r = tool({"-i", "-d", kA + "," + kB, a, b});
  EXPECT_EQ(r.exitCode, 1);
  std::vector<std::string> onA;
  for (const auto& [depot, params] : calls("depot_installPackage"))
    if (depot == kA) onA.push_back(params.at(0).str());
  // b goes first on the depot although it was given last.
  EXPECT_EQ(onA, (std::vector<std::string>{"/var/lib/zuvo/repository/" + b, "/var/lib/zuvo/repository/" + a}));
  // The refusal appears twice, once per package: a is still tried after b failed. The heading
  // lists the packages in install order, b then a, not in the order of the command line.
  EXPECT_NE(r.err.find(fmt::format("Failure while processing Install of package(s) /tmp/work/{}, /tmp/work/{} on depot "
                                   "'{}':\n      Zuvo rpc error: depot refuses\n      Zuvo rpc error: depot refuses\n",
                                   b, a, kB)),
            std::string::npos)
      << r.err;
}

// One depot without the product makes the whole command fail, yet the others are still
// uninstalled.
TEST_F(PackageManagerInstallTest, UninstallWithProductMissingOnOneDepot) {
  create("productOnDepot_createObjects", {Value(pod("prod", kA)), Value(pod("prod", kC))});
  // kB gets the same files as the other two although the product is not installed there, so that
  // the last check can tell whether its repository was touched.
  for (const std::string& depot : {kA, kB, kC}) {
    test::writeFile(depotTree(depot) + "/prod_1.0-1.zuvo", "x");
    test::writeFile(depotTree(depot) + "/prod_1.0-1.zuvo.md5", "x");
    test::writeFile(depotTree(depot) + "/other_1.0-1.zuvo", "x");
  }
  auto r = tool({"-r", "-k", "-d", kA + "," + kB + "," + kC, "prod"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(errorFrame("Failed to process command 'remove': At least one package failed to uninstall, "
                                  "please check /tmp/work/pm.log for more information")),
            std::string::npos)
      << r.err;
  const auto uninstalls = calls("depot_uninstallPackage");
  // Two calls for three depots: kB is not asked to uninstall anything.
  ASSERT_EQ(uninstalls.size(), 2u);
  EXPECT_EQ(uninstalls[0].first, kA);
  EXPECT_EQ(uninstalls[1].first, kC);
  EXPECT_EQ(uninstalls[0].second.at(0).str(), "prod");
  // -k reaches the depot as deleteFiles = false. It does not protect the package file in the
  // repository, which is expected to be gone below together with its .md5.
  EXPECT_FALSE(uninstalls[0].second.at(1).asMap().get("deleteFiles", Value()).asBool());
  EXPECT_TRUE(logged(fmt::format("WARNING: Product prod not installed on depot {}.", kB))) << log_;
  EXPECT_TRUE(logged(fmt::format("(severity 3): WARNING: Product prod not installed on depot {}.", kB))) << log_;
  EXPECT_FALSE(fs::exists(depotTree(kA) + "/prod_1.0-1.zuvo"));
  EXPECT_FALSE(fs::exists(depotTree(kA) + "/prod_1.0-1.zuvo.md5"));
  EXPECT_TRUE(fs::exists(depotTree(kA) + "/other_1.0-1.zuvo"));
  EXPECT_TRUE(fs::exists(depotTree(kB) + "/prod_1.0-1.zuvo"));  // not installed there: left alone
}

// The purge: client data of products no depot holds, then the product
// versions that no depot holds.
TEST_F(PackageManagerInstallTest, PurgeWithAndWithoutIds) {
  // One client per depot, so each depot's delete calls can be told apart by the client they name.
  fake().setScenario(fmt::format(R"({{"client_depots": {{"{}": ["c1.test"], "{}": ["c2.test"]}}}})", kA, kB));
  List products;
  for (const char* id : {"kept", "old", "gone"})
    products.push_back(Value(Map{{"type", Value("LocalbootProduct")}, {"id", Value(id)},
                                 {"productVersion", Value("1.0")}, {"packageVersion", Value("1")}}));
  // A second version of "kept" that no depot holds, since pod() puts 1.0 on both. It separates
  // purging a version from purging a product.
  products.push_back(Value(Map{{"type", Value("LocalbootProduct")}, {"id", Value("kept")},
                               {"productVersion", Value("0.9")}, {"packageVersion", Value("1")}}));
  create("product_createObjects", std::move(products));
  create("productOnDepot_createObjects", {Value(pod("kept", kA)), Value(pod("kept", kB))});
  // Three products on two clients give six objects, including "kept", whose client data must
  // survive.
  List pocs;
  for (const char* product : {"kept", "old", "gone"})
    for (const char* client : {"c1.test", "c2.test"})
      pocs.push_back(Value(Map{{"type", Value("ProductOnClient")}, {"productId", Value(product)},
                               {"productType", Value("LocalbootProduct")}, {"clientId", Value(client)}}));
  create("productOnClient_createObjects", std::move(pocs));
  fake().clearRequests();

  // With an id: only that product.
  auto one = tool({"--purge", "-d", kA + "," + kB, "old"});
  ASSERT_EQ(one.exitCode, 0) << one.err << log_;
  auto pocDeletes = calls("productOnClient_delete");
  ASSERT_EQ(pocDeletes.size(), 2u);
  // Index 0 is kA, so only its own client c1.test is named; c2.test belongs to the call for kB.
  EXPECT_EQ(Value(pocDeletes[0].second.at(0)).repr(),
            Value(Map{{"productId", Value(List{Value("old")})}, {"clientId", Value(List{Value("c1.test")})}}).repr());
  auto stateDeletes = calls("productPropertyState_delete");
  ASSERT_EQ(stateDeletes.size(), 2u);
  // Property states exist for clients and for the depot itself, so the depot's id is in the list
  // next to its client.
  EXPECT_EQ(Value(stateDeletes[0].second.at(0).asMap().get("objectId", Value())).repr(),
            Value(List{Value("c1.test"), Value(kA)}).repr());
  auto productDeletes = calls("product_deleteObjects");
  // Client data is deleted once per depot, but the product objects once for the whole run.
  ASSERT_EQ(productDeletes.size(), 1u);
  EXPECT_EQ(Value(productDeletes[0].second.at(0)).repr(),
            Value(List{Value(Map{{"id", Value("old")}, {"productVersion", Value("1.0")}, {"packageVersion", Value("1")}})})
                .repr());
  EXPECT_TRUE(calls("depot_uninstallPackage").empty());  // not on any depot

  // Without ids: every product no depot holds, the old version of "kept" too.
  fake().clearRequests();
  auto all = tool({"--purge", "-d", kA + "," + kB});
  ASSERT_EQ(all.exitCode, 0) << all.err << log_;
  pocDeletes = calls("productOnClient_delete");
  ASSERT_EQ(pocDeletes.size(), 2u);
  // "old" went with the first run and "kept" is still on a depot, so only "gone" has client data
  // to delete.
  EXPECT_EQ(Value(pocDeletes[1].second.at(0).asMap().get("productId", Value())).repr(),
            Value(List{Value("gone")}).repr());
  productDeletes = calls("product_deleteObjects");
  ASSERT_EQ(productDeletes.size(), 1u);
  std::vector<std::string> purged;
  for (const Value& product : productDeletes[0].second.at(0).asList())
    purged.push_back(product.asMap().get("id", Value()).str() + " " + product.asMap().get("productVersion", Value()).str());
  // The fake's own fixture holds a product on no depot as well.
  EXPECT_EQ(purged, (std::vector<std::string>{"firefox 120.0", "gone 1.0", "kept 0.9"}));
  // Four seeded products and the fixture's one make five; the first run removed one and the second
  // three, which leaves "kept" 1.0.
  const Value left = call("product_getIdents", Value(List{Value("tuple")}));
  EXPECT_EQ(left.asList().size(), 1u);
}

// The property question on a real terminal: newt asks once, the progress
// screen comes back, every depot gets the chosen value. Each key goes out
// once the screen shows that the dialog has read the one before: newt puts
// the dialog on the screen, the list's current entry in its focus colours
// (white on red), right before it waits for a key, and moves those colours
// with Down. (Keys typed earlier would not be lost either: the terminal's input
// queue keeps them across newt's switch to raw mode, which does not flush
// input; but the order below holds whatever the dialog does before it reads.)
TEST_F(PackageManagerInstallTest, AskedPropertyOnTerminal) {
  ZUVO_REQUIRE_TMUX();
  const std::string file = buildProductPackage(
      "prod", "1.0", "payload",
      "\n[[ProductProperty]]\ntype = \"unicode\"\nname = \"lang\"\ndescription = \"Language\"\n"
      "values = [\"de\", \"en\", \"fr\"]\ndefault = [\"en\"]\neditable = false\n");
  // Slows the depots' side files so that the progress screen stays up long enough to be read after
  // the dialog closes.
  fake().setScenario(R"({"depot_side_file_delay": 1.5})");
  std::string line;
  // Each word is put in single quotes for the shell, which works as long as no word contains one
  // itself. The echo after it turns the exit code into text on the screen, and the final shell
  // keeps the terminal open for the check that it is still usable.
  for (const std::string& word : box_->command("zuvo-package-manager", {"-i", "-p", "ask", "-d", kA + "," + kB, file}))
    line += "'" + word + "' ";
  line += "; echo \"LEFT-$?\"; exec /bin/sh";
  test::TmuxSession term;
  auto started = term.start({"/bin/sh", "-c", line}, 100, 30,
                            {{"TERM", "screen"}, {"LC_ALL", "C.UTF-8"}, {"HOME", box_->home()}});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  const std::string question = term.waitFor("Please select product property defaults");
  EXPECT_NE(question.find("Property: lang"), std::string::npos) << question;
  EXPECT_NE(question.find("Back"), std::string::npos) << question;
  const std::string current = "\x1b[41m";  // the focused list's current entry
  term.waitForColored(current + "en ");  // the default, with the focus on the list
  // The values are de, en, fr with "en" current, so one Down lands on "fr", a value that is not
  // the default and so proves that the choice was used.
  term.keys({"Down"});
  term.waitForColored(current + "fr ");
  // newt ends a form on F12, so the dialog is accepted without moving the focus to a button first.
  term.keys({"F12"});
  const std::string progress = term.waitFor(kA + " | ");
  EXPECT_EQ(progress.find("Please select product property defaults"), std::string::npos) << progress;
  EXPECT_NE(term.waitFor("LEFT-0").find("LEFT-0"), std::string::npos);
  // The shell works out 6*7, so "usable-42" can only come from the command's output and never from
  // the typed line shown on the screen.
  term.type("echo usable-$((6*7))");
  term.keys({"Enter"});
  EXPECT_NE(term.waitFor("usable-42").find("usable-42"), std::string::npos);
  const auto installs = calls("depot_installPackage");
  // The question was answered once, yet both depots have to receive "fr".
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_EQ(installs[0].first, kA);
  EXPECT_EQ(installs[1].first, kB);
  for (const auto& [depot, params] : installs)
    EXPECT_EQ(Value(params.at(1).asMap().get("propertyDefaultValues", Value())).repr(),
              Value(Map{{"lang", Value(List{Value("fr")})}}).repr())
        << depot;
}

}  // namespace
}  // namespace zuvo::utils::package_manager
