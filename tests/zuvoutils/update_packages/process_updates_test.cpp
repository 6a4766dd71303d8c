// The updater's install run against the fake service: real package files in
// the fake repository, installation on the own depot through its service in
// dependency order, the installation window, property defaults, auto setup
// and the wake-up of clients, and the report guard.
#include "zuvoutils/update_packages/process_updates.hpp"
#include "report_lines.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>

#include "zuvocommon/package/package.hpp"
#include "zuvoutils/update_packages/engine_fixture.hpp"
#include "zuvoutils/update_packages/notifier.hpp"

namespace zuvo::utils::update_packages {
namespace {

using namespace engine_testing;

// ---- Installation window ------------------------------------------------------

std::chrono::system_clock::time_point localTime(int hour, int minute, int second) {
  // Builds an instant on a fixed day, 15 January 2024, so that just the time of day differs
  // between rows. std::mktime reads the fields in the process's time zone, so the result shows the
  // given hour wherever the test runs.
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 2024 becomes 124 and the month 0 is January.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 15;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out daylight saving itself; the zero left by the initializer
  // would claim standard time and could shift the hour in some zones.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Checks both the answer and the logged reason for each row, then an instant with a fraction of a
// second, then malformed times. Both ends of a window belong to it, but the end counts to the
// exact instant, not to the end of its minute.
TEST(InstallationWindow, Table) {
  struct Row {
    const char* start;
    const char* end;
    int h, m, s;
    bool inside;
  };
  // When the start is later than the end, the window runs over midnight: 22:00-06:00 holds 23:30
  // and 05:59 but not 12:00. The end is exact, so 06:00:00 is inside and 06:00:30 is outside.
  // Equal times leave a single instant, 08:00:00. Times without leading zeros such as 9:5 are
  // accepted and mean 09:05.
  const Row rows[] = {
      {"22:00", "06:00", 23, 30, 0, true},  {"22:00", "06:00", 5, 59, 0, true},
      {"22:00", "06:00", 12, 0, 0, false},  {"22:00", "06:00", 22, 0, 0, true},
      {"08:00", "08:00", 8, 0, 0, true},    {"08:00", "08:00", 8, 0, 1, false},
      {"08:00", "08:00", 7, 59, 59, false}, {"01:00", "06:00", 6, 0, 0, true},
      {"01:00", "06:00", 6, 0, 30, false},  {"22:00", "06:00", 6, 0, 30, false},
      {"9:5", "10:00", 9, 5, 0, true},
  };
  for (const auto& row : rows) {
    // A new capture for each row, so a message from an earlier row cannot satisfy the check below.
    LogCapture log("zuvo.package_updater");
    EXPECT_EQ(is_in_installation_window(row.start, row.end, localTime(row.h, row.m, row.s)), row.inside)
        << row.start << "-" << row.end << " at " << row.h << ":" << row.m << ":" << row.s;
    // The current time is padded to two digits while the window is repeated as configured, so the
    // last row expects 09:05:00 next to 9:5-10:00.
    const std::string shown = fmt::format("{:02d}:{:02d}:{:02d}", row.h, row.m, row.s);
    EXPECT_TRUE(log.contains(common::logging::INFO,
                             fmt::format("Current time {} is {} the configured installation window ({}-{})", shown,
                                         row.inside ? "within" : "outside", row.start, row.end)))
        << log.joined();
  }
  // An instant after the exact minute is outside.
  EXPECT_FALSE(is_in_installation_window("07:00", "08:00", localTime(8, 0, 0) + std::chrono::milliseconds(500)));
  // An hour of 25, a minute of 60 and a part that is not a number must each throw, whether they
  // stand in the start or in the end. A window that cannot be read is therefore an error and not
  // simply "outside".
  for (const auto& [start, end] : {std::pair{"25:00", "06:00"}, std::pair{"22:00", "06:60"},
                                   std::pair{"22:00", "x:00"}}) {
    EXPECT_THROW(is_in_installation_window(start, end, localTime(12, 0, 0)), ValueError) << start << "-" << end;
  }
}

// ---- Dependency order -----------------------------------------------------------

TEST(DependencySequence, Table) {
  using Seq = std::vector<std::string>;
  struct Row {
    Seq sequence;
    std::string product;
    std::string dependency;
    Seq expected;
  };
  // The dependency must end up before the product. In the third row b stands behind a and is moved
  // directly in front of it, while x and y keep their order: x a y b becomes x b a y. A pair
  // already in order stays as it is, and so does a sequence that lacks the dependency or the
  // product.
  const Row rows[] = {
      {{"a", "b"}, "a", "b", {"b", "a"}},
      {{"b", "a"}, "a", "b", {"b", "a"}},
      {{"x", "a", "y", "b"}, "a", "b", {"x", "b", "a", "y"}},
      {{"a", "b"}, "a", "c", {"a", "b"}},
      {{"a", "b"}, "c", "a", {"a", "b"}},
  };
  for (const auto& row : rows) {
    // The function changes the sequence in place and the rows are const, so it works on a copy.
    Seq sequence = row.sequence;
    check_dependency_sequence(sequence, row.product, row.dependency);
    EXPECT_EQ(sequence, row.expected) << row.product << " -> " << row.dependency;
  }
  LogCapture log("zuvo.package_updater");
  // A dependency outside the sequence is no error; it leaves just this message at info level.
  Seq sequence{"a"};
  check_dependency_sequence(sequence, "a", "c");
  EXPECT_TRUE(log.contains(common::logging::INFO, "Dependency c of package a not in sequence.")) << log.joined();
}

// ---- Runs against the fake service -----------------------------------------------

/// Collects like the dummy and tells what the run did with it.
class RecordingNotifier : public DummyNotifier {
 public:
  // Sends nothing and counts the calls, so a test can tell a report sent once from one held back
  // because it was empty.
  void notify() override { ++notified; }
  // Stays empty unless the run sets a subject. The tests expect it empty after a successful run
  // and filled after a failed one.
  void setSubject(const std::string& s) override { subject = s; }
  int notified = 0;
  std::string subject;
};

// Client ids in ascending order, which is also the order in which the tests expect them in report
// lines and wake-up calls.
constexpr const char* kC1 = "c1.zuvo.test";
constexpr const char* kC2 = "c2.zuvo.test";
constexpr const char* kC3 = "c3.zuvo.test";

// Fixture for whole install runs. A test writes packages, indexes the repository, writes the
// configuration and the fake's scenario, sets client states and then calls run(). Results are read
// from the returned map and from the objects and calls the fake has recorded.
class ProcessUpdates : public UpdaterEngine {
 protected:
  void SetUp() override {
    UpdaterEngine::SetUp();
    // A skip or a fatal failure in the base SetUp does not throw, so control comes back here. The
    // depot must not be created then, since the fake service may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // The own depot's service is the fake itself.
    createDepot(kDepot, fmt::format("webdavs://localhost:{}/repository", fake().port()), kHostKey);
  }

  /// A package file "<id>_1.0-1.zuvo" in the repository.
  void package(const std::string& id, const std::vector<std::string>& packageDeps = {},
               const std::vector<std::string>& productDeps = {}) {
    // Package version 1 and product version 1.0 together give the 1.0-1 in the file name that the
    // tests look for.
    std::string control = "[Package]\nversion = \"1\"\n";
    if (!packageDeps.empty()) {
      // Written only if there are package dependencies. For zlib the line becomes depends =
      // [{package = "zlib", version = "1.0", condition = ">="}]. It has to come before the Product
      // header, because in TOML a key belongs to the table opened last.
      control += "depends = [";
      for (std::size_t i = 0; i < packageDeps.size(); ++i)
        control += fmt::format("{}{{package = \"{}\", version = \"1.0\", condition = \">=\"}}", i ? ", " : "",
                               packageDeps[i]);
      control += "]\n";
    }
    control += fmt::format(
        "\n[Product]\ntype = \"LocalbootProduct\"\nid = \"{}\"\nname = \"{}\"\nversion = \"1.0\"\npriority = 0\n", id,
        id);
    // Each product dependency is a table of its own in an array of tables. These come last because
    // each header closes the Product table, and keys written after it would no longer belong to
    // the product.
    for (const auto& dep : productDeps)
      control += fmt::format("\n[[ProductDependency]]\naction = \"setup\"\nrequiredProduct = \"{}\"\n"
                             "requiredAction = \"setup\"\n",
                             dep);
    // One source tree per id, so several packages in the same test do not mix their files.
    const std::string src = tmp_ / ("src-" + id);
    test::writeFile(src + "/ZUVO/control.toml", control);
    // Its scratch directory in the test's own tree, not in the machine's /var/lib/zuvo/tmp.
    common::package::ZuvoPackage p(std::nullopt, fs::path(tmp_.path()));
    common::package::CreatePackageOptions options;
    // The archive is written straight into the repository's root; index() has to follow before the
    // updater is run.
    options.destination = repoRoot();
    p.create_package_archive(src, options);
  }
  // Call it after the last package() and again after clearRepository(), so that the index matches
  // the files in the repository.
  void index() { indexRepository(); }
  // The extra lines come last and so still belong to this section; a test may append further
  // sections behind the result. Passing extra replaces the default, so repository("onlydownload =
  // true\n") has no autosetup line. It must end with a newline if another section follows.
  std::string repository(const std::string& extra = "autosetup = true\n") const {
    return fmt::format("[repository_main]\nactive = true\nbaseurl = {}\ndirs = /\nautoinstall = true\n{}",
                       fake().repositoryUrl(), extra);
  }
  // Each tuple is property id, depot id and value, in that order. The product is fixed to app, and
  // the single value is wrapped in a list.
  void propertyStates(const std::vector<std::tuple<std::string, std::string, std::string>>& states) {
    List objects;
    for (const auto& [propertyId, objectId, value] : states)
      objects.push_back(Value(Map{{"type", Value("ProductPropertyState")}, {"productId", Value("app")},
                                  {"propertyId", Value(propertyId)}, {"objectId", Value(objectId)},
                                  {"values", Value(List{Value(value)})}}));
    // The outer list holds the call's parameters. The one parameter is itself the list of objects,
    // so all states go out in one call.
    admin_->jsonrpc("productPropertyState_createObjects", Value(List{Value(objects)}));
  }
  // Reads what the fake service holds, not what the updater reports, so a test can compare the
  // two.
  List stored(const std::string& kind) { return fake().control("GET", "/objects/" + kind).asList(); }
  /// The file names of the recorded installations, in order.
  std::vector<std::string> installedFiles() {
    std::vector<std::string> names;
    // The record carries the full path on the depot; the tests compare just the last part and
    // check the directory separately where it matters.
    for (const auto& record : stored("packageInstall"))
      names.push_back(fs::path(text(record.asMap(), "filename")).filename().string());
    return names;
  }

  /// Runs the install run with a recording report (clock fixed at
  /// 2023-11-14 22:13:20 UTC, time zone UTC); the map gets "report",
  /// "subject", "notified", "sleeps" and "errors" (messages at error level);
  /// `after` adds to it once the run has succeeded.
  Map run(const std::function<void(Map&)>& after = {}) {
    // The time zone is set before the updater runs, because the installation window is checked
    // against local time and the tests rely on 22:13:20. Clock, log capture and report live in
    // this callback, so whatever a test needs from them has to be copied into the map before it
    // ends.
    return withEngine([&](ZuvoPackageUpdater& u, Map& out) {
      ::setenv("TZ", "UTC", 1);
      ::tzset();
      test::FakeClock clock;
      LogCapture errors("zuvo.package_updater");
      RecordingNotifier report;
      // Called on both ways out, so a failed run also delivers its report, subject and errors. The
      // exception then goes on to withEngine, and the tests read it as "error".
      auto finish = [&] {
        List lines;
        for (const auto& l : reportLines(report)) lines.push_back(Value(l));
        out.set("report", Value(lines));
        out.set("subject", Value(report.subject));
        out.set("notified", Value(static_cast<std::int64_t>(report.notified)));
        List sleeps;
        for (double s : clock.sleeps()) sleeps.push_back(Value(s));
        out.set("sleeps", Value(sleeps));
        // Keeps the first line of each message, which drops details that follow it. Without a
        // newline find returns npos, and substr then keeps the whole message.
        List errorLines;
        for (const auto& [level, message] : errors.records())
          if (level == common::logging::ERROR) errorLines.push_back(Value(message.substr(0, message.find('\n'))));
        out.set("errors", Value(errorLines));
      };
      try {
        u.processUpdates(report);
      } catch (...) {
        finish();
        throw;
      }
      finish();
      if (after) after(out);
    });
  }
  static std::vector<std::string> texts(const Map& out, const std::string& key) {
    std::vector<std::string> result;
    // A missing key gives a default Value, which is not a list, and so an empty result instead of
    // an exception.
    const Value v = out.get(key, Value());
    if (v.isList())
      for (const auto& item : v.asList()) result.push_back(item.str());
    return result;
  }
  static bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Looks for a part of the whole captured log, so the text may stand anywhere in a line and at
  // any level.
  static bool logged(const Map& out, const std::string& part) {
    return text(out, "log").find(part) != std::string::npos;
  }
  std::string installedLine(const std::string& id) const {
    return fmt::format("Package '{}/{}_1.0-1.zuvo' successfully installed", packageDir(), id);
  }
};

// The full path through a run. By name the packages would come as app, mid, zlib, zz; each
// dependency moves ahead of what needs it, which gives zlib, app, zz, mid.
TEST_F(ProcessUpdates, InstallsInDependencyOrderSetsSetupAndWakesClients) {
  // app needs zlib (package dependency), mid needs zz (product dependency);
  // both are fetched before what they need.
  package("app", {"zlib"});
  package("mid", {}, {"zz"});
  package("zlib");
  package("zz");
  index();
  // Excluding zz here affects waking alone: its client still gets the setup request.
  writeConfig(repository() + "[wol]\nactive = true\nstartgap = 30\nexcludeproductids = zz\n");
  // The doubled braces are fmt's escape for single ones in the JSON. zlib has no setup script and
  // so gets no setup request; mid has one, but no client has it installed.
  fake().setScenario(fmt::format(
      R"({{"client_depots": {{"{}": ["{}", "{}", "{}"]}},
          "installable_products": {{"app": {{"setupScript": "setup.py"}}, "mid": {{"setupScript": "setup.py"}},
                                    "zlib": {{}}, "zz": {{"setupScript": "setup.py"}}}}}})",
      kDepot, kC1, kC2, kC3));
  productOnClient("app", kC1, "installed");
  productOnClient("app", kC2, "installed");
  // The third client does not have app installed, so a new app must not be requested there. It has
  // zz instead, which shows setup without waking.
  productOnClient("app", kC3, "not_installed");
  productOnClient("zz", kC3, "installed");

  const Map out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");

  EXPECT_EQ(installedFiles(), (std::vector<std::string>{"zlib_1.0-1.zuvo", "app_1.0-1.zuvo", "zz_1.0-1.zuvo",
                                                        "mid_1.0-1.zuvo"}));
  for (const auto& record : stored("packageInstall")) {
    const Map& r = record.asMap();
    EXPECT_EQ(text(r, "depotId"), kDepot);
    EXPECT_EQ(fs::path(text(r, "filename")).parent_path().string(), packageDir());
    // No property states were created, so each installation gets an empty map of defaults.
    EXPECT_EQ(r.get("propertyDefaultValues", Value()), Value(Map{}));
    EXPECT_EQ(text(r, "tempDir"), "/tmp");
  }
  // Four installations leave a single config object, whose id is built from the depot's id. Its
  // default of true marks the depot's product cache as outdated.
  const List configs = stored("config");
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(text(configs[0].asMap(), "id"), std::string("zuvoconfd.") + kDepot + ".product.cache.outdated");
  EXPECT_EQ(text(configs[0].asMap(), "description"), "");
  EXPECT_EQ(configs[0].asMap().get("defaultValues", Value()), Value(List{Value(true)}));

  EXPECT_EQ(actionRequest("app", kC1), "setup");
  EXPECT_EQ(actionRequest("app", kC2), "setup");
  EXPECT_EQ(actionRequest("app", kC3), "none");
  EXPECT_EQ(actionRequest("zz", kC3), "setup");

  const auto report = texts(out, "report");
  // The last seven lines are four installations, two setup lines and one wake-up line; the
  // download lines before them are not compared here. The min keeps the start of the range valid
  // if the report is shorter, so the comparison fails cleanly instead of reading out of bounds.
  std::vector<std::string> tail(report.end() - std::min<std::size_t>(report.size(), 7), report.end());
  EXPECT_EQ(tail, (std::vector<std::string>{installedLine("zlib"), installedLine("app"), installedLine("zz"),
                                            installedLine("mid"),
                                            std::string("Product app set to 'setup' on clients: ") + kC1 + ", " + kC2,
                                            std::string("Product zz set to 'setup' on clients: ") + kC3,
                                            std::string("Powering on clients: ") + kC1 + ", " + kC2}))
      << text(out, "log");
  // The newline directly after the second client makes sure that the third one is not in the list.
  EXPECT_NE(text(out, "log").find(std::string("Powering on clients ") + kC1 + ", " + kC2 + "\n"), std::string::npos)
      << text(out, "log");
  EXPECT_EQ(out.get("notified", Value()), Value(1));
  EXPECT_EQ(text(out, "subject"), "");

  // zz's client is set to setup but not woken; the others are woken a gap apart.
  EXPECT_EQ(rpcCalls("hostControl_start"),
            (List{Value(List{Value(List{Value(kC1)})}), Value(List{Value(List{Value(kC2)})})}));
  // Two clients give two waits of 30 seconds, so the gap follows the last client as well.
  EXPECT_EQ(out.get("sleeps", Value()), Value(List{Value(30.0), Value(30.0)}));
  EXPECT_TRUE(logged(out, "New packages available: app, mid, zlib, zz")) << text(out, "log");
  EXPECT_TRUE(logged(out, "Installation time window is not defined, installing products and setting actions"));
}

// An error for one client must not keep the others from being woken, and must not fail the run
// either.
TEST_F(ProcessUpdates, FailedWakeUpIsLoggedAndTheNextClientFollows) {
  package("app");
  index();
  writeConfig(repository() + "[wol]\nactive = true\nshutdownwanted = true\nstartgap = 5\n");
  fake().setScenario(fmt::format(R"({{"client_depots": {{"{}": ["{}", "{}"]}}, "wake_errors": {{"{}": "no route"}},
                                      "installable_products": {{"app": {{"setupScript": "setup.py"}}}}}})",
                                 kDepot, kC1, kC2, kC1));
  // The version 1.0-3 given here is what the requests on the clients are expected to carry further
  // down.
  addProductOnDepot("shutdownwanted", "1.0-3", kDepot);
  productOnClient("app", kC1, "installed");
  productOnClient("app", kC2, "installed");
  const Map out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_EQ(rpcCalls("hostControl_start").size(), 2u);
  const auto errors = texts(out, "errors");
  ASSERT_EQ(errors.size(), 1u) << text(out, "log");
  EXPECT_TRUE(errors[0].starts_with(std::string("Failed to power on client '") + kC1 + "': ")) << errors[0];
  EXPECT_NE(errors[0].find("no route"), std::string::npos);
  // The client that failed adds no waiting time: two attempts, but one gap of 5 seconds.
  EXPECT_EQ(out.get("sleeps", Value()), Value(List{Value(5.0)}));
  // Each woken client gets "shutdownwanted" set to setup first.
  std::vector<std::string> shutdownClients;
  // The same method also carries the setup requests for app, so calls for other products are
  // passed over.
  for (const auto& call : rpcCalls("productOnClient_updateObjects")) {
    const Map& poc = call.asList().at(0).asList().at(0).asMap();
    if (text(poc, "productId") != "shutdownwanted") continue;
    EXPECT_EQ(text(poc, "actionRequest"), "setup");
    EXPECT_EQ(text(poc, "productVersion") + "-" + text(poc, "packageVersion"), "1.0-3");
    shutdownClients.push_back(text(poc, "clientId"));
  }
  // The first client is listed although its wake-up fails, because the request is made before the
  // start is tried.
  EXPECT_EQ(shutdownClients, (std::vector<std::string>{kC1, kC2}));
}

// Without the shutdown product on the depot the clients are still woken,
// only without it.
TEST_F(ProcessUpdates, MissingShutdownProductIsLoggedAndClientsAreWokenWithoutIt) {
  package("app");
  index();
  writeConfig(repository() + "[wol]\nactive = true\nshutdownwanted = true\nstartgap = 5\n");
  fake().setScenario(fmt::format(R"({{"client_depots": {{"{}": ["{}", "{}"]}},
                                      "installable_products": {{"app": {{"setupScript": "setup.py"}}}}}})",
                                 kDepot, kC1, kC2));
  productOnClient("app", kC1, "installed");
  productOnClient("app", kC2, "installed");
  const Map out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  // The whole list is compared, so the missing product must be logged once and not once for each
  // of the two clients.
  EXPECT_EQ(texts(out, "errors"),
            (std::vector<std::string>{std::string("Product 'shutdownwanted' not avaliable on depot '") + kDepot + "'"}));
  EXPECT_EQ(rpcCalls("hostControl_start").size(), 2u);
  for (const auto& call : rpcCalls("productOnClient_updateObjects"))
    for (const auto& poc : call.asList().at(0).asList()) EXPECT_NE(text(poc.asMap(), "productId"), "shutdownwanted");
  EXPECT_EQ(out.get("sleeps", Value()), Value(List{Value(5.0), Value(5.0)}));
}

// The scenario names no installable products, so the fake accepts the package without putting a
// product on the depot. The updater looks the product up after installing and ends the run when it
// is not there.
TEST_F(ProcessUpdates, ProductMissingAfterInstallationFailsTheRun) {
  package("app");
  index();
  writeConfig(repository());
  const Map out = run();
  EXPECT_EQ(text(out, "error"), std::string("Product 'app' not found on depot '") + kDepot + "' after installation")
      << text(out, "log");
  // The run ends before the product cache is marked as outdated.
  EXPECT_TRUE(stored("config").empty());
}

// Each row but the last breaks one condition for auto setup, and the expected message names which
// one. The package itself is installed in each case; only the action request differs.
TEST_F(ProcessUpdates, AutoSetupTable) {
  // The fields are the JSON put behind the product's id in the scenario, and the repository text
  // replaces the default autosetup line.
  struct Row {
    std::string id;
    std::string fields;
    std::string repository;
    std::string message;  // empty: no message
    bool setup;
  };
  // The first row has no setup script and expects no message. The expression ^skip is set for the
  // last two rows: it matches skipme and leaves wanted alone, so the same setting is seen with
  // both results.
  const Row rows[] = {
      {"plain", "{}", "autosetup = true\n", "", false},
      {"noauto", R"({"setupScript": "setup.py"})", "autosetup = false\n",
       "Not setting action 'setup' for product 'noauto' where installation status 'installed' because auto setup is "
       "not set for repository 'main'",
       false},
      {"boot", R"({"setupScript": "setup.py", "type": "NetbootProduct"})", "autosetup = true\n",
       "Not setting action 'setup' for product 'boot' where installation status 'installed' because auto setup is "
       "not allowed for netboot products",
       false},
      {"zuvo-wim-capture", R"({"setupScript": "setup.py"})", "autosetup = true\n",
       "Not setting action 'setup' for product 'zuvo-wim-capture' where installation status 'installed' because "
       "auto setup is not allowed for zuvo module products",
       false},
      {"skipme", R"({"setupScript": "setup.py"})", "autosetup = true\nautosetupexcludes = ^skip\n",
       "Not setting action 'setup' for product 'skipme' because it's excluded by regular expression", false},
      {"wanted", R"({"setupScript": "setup.py"})", "autosetup = true\nautosetupexcludes = ^skip\n",
       "Setting action 'setup' for product 'wanted' where installation status 'installed' because auto setup is set "
       "for repository 'main'",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    // Each row starts from a fresh fake. That is why the scenario names the users again and the
    // depot is created again before anything else is done.
    fake().reset();
    fake().setScenario(fmt::format(R"({{"users": {{"{}": "{}", "adminuser": "adminpass-123"}},
                                        "client_depots": {{"{}": ["{}"]}},
                                        "installable_products": {{"{}": {}}}}})",
                                   kDepot, kHostKey, kDepot, kC1, row.id, row.fields));
    createDepot(kDepot, fmt::format("webdavs://localhost:{}/repository", fake().port()), kHostKey);
    clearRepository();
    package(row.id);
    index();
    writeConfig(repository(row.repository));
    // Auto setup looks for clients with the status installed. Without this state even the wanted
    // row would have nobody to set.
    productOnClient(row.id, kC1, "installed");
    const Map out = run();
    ASSERT_EQ(text(out, "error"), "") << text(out, "log");
    EXPECT_EQ(installedFiles(), std::vector<std::string>{row.id + "_1.0-1.zuvo"});
    EXPECT_EQ(actionRequest(row.id, kC1), row.setup ? "setup" : "none");
    if (!row.message.empty()) { EXPECT_TRUE(logged(out, row.message)) << text(out, "log"); }
  }
}

// Three runs against the same fake: outside the window, outside with an exception, and inside. The
// window holds back the installation, not the download.
TEST_F(ProcessUpdates, OutsideTheWindowOnlyExceptionsAreInstalled) {
  package("app");
  package("zlib");
  index();
  // The clock stands at 22:13:20.
  const std::string window = "[installation]\nwindowstart = 08:00\nwindowend = 09:00\n";
  writeConfig(repository() + window);
  fake().setScenario(R"({"installable_products": {"app": {}, "zlib": {}}})");
  Map out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_TRUE(installedFiles().empty());
  // Nothing was installed, so the product cache is not marked as outdated.
  EXPECT_TRUE(stored("config").empty());
  EXPECT_TRUE(logged(out, "No new packages installed")) << text(out, "log");
  EXPECT_TRUE(logged(out, "Current time 22:13:20 is outside the configured installation window (08:00-09:00)"));
  EXPECT_TRUE(logged(out, "Running outside installation time window, not installing products except product ids"));
  // Fetched all the same, and the report tells of the downloads.
  EXPECT_TRUE(fs::exists(packageDir() + "/app_1.0-1.zuvo"));
  EXPECT_FALSE(texts(out, "report").empty());

  // The window text ends inside the installation section, so the appended line belongs to that
  // section.
  writeConfig(repository() + window + "exceptproductids = zlib\n");
  // Empties the download directory so the next run finds the packages new again; after the
  // previous run's download they would already be there.
  fs::remove_all(packageDir());
  // remove_all deletes the directory itself too, so it has to be made again.
  fs::create_directories(packageDir());
  out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_EQ(installedFiles(), std::vector<std::string>{"zlib_1.0-1.zuvo"});

  // Inside a window over midnight everything is installed.
  writeConfig(repository() + "[installation]\nwindowstart = 22:00\nwindowend = 06:00\n");
  fs::remove_all(packageDir());
  fs::create_directories(packageDir());
  out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_TRUE(logged(out, "Running inside installation time window, installing products and setting actions"));
  // The fake is not reset between the runs, and zlib was already recorded by the second one. It
  // stands first for that reason and not because of a dependency, as the two packages have none.
  EXPECT_EQ(installedFiles(), (std::vector<std::string>{"zlib_1.0-1.zuvo", "app_1.0-1.zuvo"}));
}

// The error has to reach the caller and the report alike: as the last report line, with the error
// subject, sent once.
TEST_F(ProcessUpdates, InvalidWindowTimeEndsTheRun) {
  package("app");
  index();
  writeConfig(repository() + "[installation]\nwindowstart = 25:00\nwindowend = 06:00\n");
  const Map out = run();
  EXPECT_NE(text(out, "error").find("25:00"), std::string::npos) << text(out, "log");
  EXPECT_TRUE(installedFiles().empty());
  const auto report = texts(out, "report");
  // Fatal on purpose, since back() on an empty vector is undefined.
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.back(), "Error occurred: " + text(out, "error"));
  EXPECT_EQ(text(out, "subject"), "ERROR zuvo-package-updater");
  EXPECT_EQ(out.get("notified", Value()), Value(1));
}

// The same failure twice: with ignoreerrors the run goes on and counts as successful, without it
// the first failure ends the run.
TEST_F(ProcessUpdates, FailedInstallationsWithAndWithoutIgnoreErrors) {
  package("app");
  package("zlib");
  index();
  // The install error is set for the depot and not for one package, so both packages fail.
  fake().setScenario(fmt::format(R"({{"depot_install": {{"{}": "disk full"}}, "installable_products": {{"app": {{}}}}}})",
                                 kDepot));
  // ignoreerrors is a setting outside any section and must stand before the first section header.
  writeConfig("ignoreerrors = true\n" + repository());
  Map out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  const auto report = texts(out, "report");
  const auto ignored = std::count_if(report.begin(), report.end(), [](const std::string& l) {
    return l.starts_with("Ignoring error for package ") && l.find("disk full") != std::string::npos;
  });
  // One line for each of the two packages shows that the run went on after the first failure.
  EXPECT_EQ(ignored, 2) << text(out, "log");
  EXPECT_TRUE(logged(out, "No new packages installed"));
  EXPECT_TRUE(stored("config").empty());
  EXPECT_EQ(text(out, "subject"), "");

  // Forgets the calls of the first run, so the count below covers the second run alone.
  fake().clearRequests();
  writeConfig(repository());
  out = run();
  EXPECT_NE(text(out, "error").find("disk full"), std::string::npos) << text(out, "log");
  // One call for two packages: the second is not tried once the first has failed.
  EXPECT_EQ(rpcCalls("depot_installPackage").size(), 1u);
  EXPECT_EQ(texts(out, "report").back(), "Error occurred: " + text(out, "error"));
  EXPECT_EQ(text(out, "subject"), "ERROR zuvo-package-updater");
  EXPECT_EQ(out.get("notified", Value()), Value(1));
  EXPECT_TRUE(stored("config").empty());
}

TEST_F(ProcessUpdates, PropertyDefaultsFromTheOwnDepotWithSecretsRegistered) {
  package("app");
  index();
  writeConfig(repository());
  fake().setScenario(R"({"installable_products": {"app": {}}})");
  // The lang value of the other depot must not show up in the result, as this repository does not
  // inherit properties.
  propertyStates({{"lang", kDepot, "de"}, {"AdminPassword", kDepot, "Sup3r-secret-value"}, {"lang", kSourceDepot, "fr"}});
  // The filter is asked after the run and still inside the engine. Masking a text of the test's
  // own shows that the value was registered, whatever the run itself logged.
  const Map out = run([](Map& out) { out.set("masked", Value(common::logging::mask_secrets("pw Sup3r-secret-value"))); });
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  const List records = stored("packageInstall");
  ASSERT_EQ(records.size(), 1u);
  // The service gets the real password; masking applies to text and must not change the data sent.
  EXPECT_EQ(records[0].asMap().get("propertyDefaultValues", Value()),
            Value(Map{{"lang", Value(List{Value("de")})}, {"AdminPassword", Value(List{Value("Sup3r-secret-value")})}}));
  EXPECT_TRUE(logged(out, "Using product property defaults: "));
  // The password is registered with the secret filter.
  EXPECT_EQ(text(out, "masked"), "pw ***secret***");
}

// With inheritproductproperties the defaults come from the depot the repository belongs to, and
// the own depot's values are passed over.
TEST_F(ProcessUpdates, DepotRepositoryWithInheritedPropertiesUsesTheSourceDepotsValues) {
  package("app");
  index();
  writeConfig(fmt::format("[repository_depot]\nactive = true\nzuvodepotid = {}\nverifycert = false\ndirs = /\n"
                          "autoinstall = true\ninheritproductproperties = true\n",
                          kSourceDepot));
  fake().setScenario(R"({"installable_products": {"app": {}}})");
  // The same property has a different value on each depot, so the result tells which one was used.
  propertyStates({{"lang", kDepot, "de"}, {"lang", kSourceDepot, "fr"}});
  const Map out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  const List records = stored("packageInstall");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].asMap().get("propertyDefaultValues", Value()), Value(Map{{"lang", Value(List{Value("fr")})}}));
  EXPECT_TRUE(logged(out, "Trying to get product property defaults from repository"));
}

// The notifier has to be made before the repositories are read, so that a wrong mail setting ends
// the run before any work is done.
TEST_F(ProcessUpdates, NotificationWithoutReceiversFailsBeforeAnyRepositoryRequest) {
  package("app");
  index();
  writeConfig(repository() + "[notification]\nactive = true\n");
  // Called without a report, so the updater makes its own notifier from the notification section.
  // run() would pass one in and skip that step.
  const Map out = withEngine([](ZuvoPackageUpdater& u, Map&) { u.processUpdates(); });
  EXPECT_EQ(text(out, "error"), "List of mail recipients empty") << text(out, "log");
  EXPECT_TRUE(logged(out, "E-Mail notification is activated"));
  EXPECT_EQ(repositoryRequests("HEAD", ""), 0);
  EXPECT_EQ(repositoryRequests("GET", ""), 0);
}

// Makes the notifier without a run, so no mail is sent and no server is needed.
TEST_F(ProcessUpdates, NotifierFromTheSettings) {
  writeConfig(repository() +
              "[notification]\nactive = true\nsmtphost = mail.zuvo.test\nsmtpport = 2525\nsender = up@zuvo.test\n"
              "receivers = a@zuvo.test, b@zuvo.test\nsubject = Updates\nuse_starttls = true\nsmtpuser = mailer\n"
              "smtppassword = Mail-pass-123\n");
  const Map out = withEngine([](ZuvoPackageUpdater& u, Map& out) {
    auto notifier = u._getNotifier();
    auto* mail = dynamic_cast<EmailNotifier*>(notifier.get());
    // ASSERT_NE leaves just this callback. The map then has no fields, and the comparisons after
    // it fail as well.
    ASSERT_NE(mail, nullptr);
    // User name and password are optional; an absent one is stored as an empty text so the list
    // keeps its length.
    out.set("fields", Value(List{Value(mail->smtphost), Value(mail->smtpport), Value(mail->sender),
                                 Value(mail->subject()), Value(mail->useStarttls), Value(mail->username.value_or("")),
                                 Value(mail->password.value_or(""))}));
    List receivers;
    for (const auto& r : mail->receivers()) receivers.push_back(Value(r));
    out.set("receivers", Value(receivers));
    out.set("masked", Value(common::logging::mask_secrets("pw Mail-pass-123")));
  });
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_EQ(out.get("fields", Value()),
            Value(List{Value("mail.zuvo.test"), Value(2525), Value("up@zuvo.test"), Value("Updates"), Value(true),
                       Value("mailer"), Value("Mail-pass-123")}));
  // The receivers are split at the comma and the space after it is dropped.
  EXPECT_EQ(out.get("receivers", Value()), Value(List{Value("a@zuvo.test"), Value("b@zuvo.test")}));
  EXPECT_EQ(text(out, "masked"), "pw ***secret***");

  // Without notification the report goes nowhere.
  writeConfig(repository());
  const Map plain = withEngine([](ZuvoPackageUpdater& u, Map& out) {
    out.set("dummy", Value(dynamic_cast<DummyNotifier*>(u._getNotifier().get()) != nullptr));
  });
  EXPECT_EQ(plain.get("dummy", Value()), Value(true));
}

// Two errors in one run: the installation fails, and sending the report about it fails too. One
// can be thrown, so the other has to be in the log by then.
TEST_F(ProcessUpdates, MailFailureAfterAnotherErrorLogsThatErrorFirst) {
  package("app");
  index();
  fake().setScenario(fmt::format(R"({{"depot_install": {{"{}": "disk full"}}}})", kDepot));
  // Nothing is expected to listen on this port, so sending fails locally without a mail server.
  writeConfig(repository() + fmt::format("[notification]\nactive = true\nsmtphost = 127.0.0.1\nsmtpport = {}\n"
                                         "receivers = admin@zuvo.test\n",
                                         closedPort()));
  const Map out = withEngine([](ZuvoPackageUpdater& u, Map& out) {
    LogCapture log("zuvo.package_updater");
    try {
      u.processUpdates();
    } catch (...) {
      // The messages are collected before the exception goes on, because the capture ends with
      // this callback.
      List errors;
      for (const auto& [level, message] : log.records())
        if (level == common::logging::ERROR) errors.push_back(Value(message.substr(0, message.find('\n'))));
      out.set("errors", Value(errors));
      throw;
    }
  });
  // The mail's error ends the run; the installation's error is in the log.
  EXPECT_TRUE(text(out, "error").starts_with("Failed to send email using smtp server '127.0.0.1': "))
      << text(out, "error");
  EXPECT_EQ(text(out, "error").find("disk full"), std::string::npos) << text(out, "error");
  const auto errors = texts(out, "errors");
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& e) {
    return e.starts_with("Error occurred: ") && e.find("disk full") != std::string::npos;
  })) << text(out, "log");
}

// Covers the ways a run ends without installing: the separate download call, a repository for
// downloads, an empty repository and no repository at all.
TEST_F(ProcessUpdates, DownloadModeFetchesWithoutInstalling) {
  package("app");
  index();
  // Written by hand because repository() sets autoinstall, which is left out here.
  writeConfig(fmt::format("[repository_main]\nactive = true\nbaseurl = {}\ndirs = /\n", fake().repositoryUrl()));
  const Map out = withEngine([](ZuvoPackageUpdater& u, Map&) {
    RecordingNotifier report;
    u.downloadPackages(report);
  });
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_TRUE(fs::exists(packageDir() + "/app_1.0-1.zuvo"));
  EXPECT_TRUE(installedFiles().empty());

  // A repository for downloads only installs nothing.
  writeConfig(repository("onlydownload = true\n"));
  // The configuration still has autoinstall = true from repository(), so onlydownload takes
  // precedence over it.
  Map out2 = run();
  ASSERT_EQ(text(out2, "error"), "") << text(out2, "log");
  EXPECT_TRUE(installedFiles().empty());
  EXPECT_TRUE(logged(out2, "No new packages installed"));

  // Nothing new: an empty report is not sent.
  clearRepository();
  // Without a new index the repository would still list the package whose file is gone.
  index();
  out2 = run();
  ASSERT_EQ(text(out2, "error"), "") << text(out2, "log");
  EXPECT_TRUE(logged(out2, "No new packages available"));
  EXPECT_EQ(out2.get("notified", Value()), Value(0));

  // Without an active repository nothing happens.
  writeConfig("");
  // Having nothing configured is a normal end with a message, not an error.
  const Map none = withEngine([](ZuvoPackageUpdater& u, Map&) { u.processUpdates(); });
  EXPECT_EQ(text(none, "error"), "");
  EXPECT_TRUE(logged(none, "No repositories configured, nothing to do"));
}

}  // namespace
}  // namespace zuvo::utils::update_packages
