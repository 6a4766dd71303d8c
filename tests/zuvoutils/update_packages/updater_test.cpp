// The updater's engine against the fake service: construction with the CA
// installation, repository sessions, transfer slots and repository reading.
//
// Constructing the engine installs a CA into the trust store, so every test
// runs the engine in a forked child inside a private mount namespace with
// stand-ins over the trust-store commands and overlays over the stores. The
// child reports what it saw as a JSON map; the parent checks it.
#include "zuvoutils/update_packages/updater.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/eventually.hpp"
#include "zuvoutils/update_packages/engine_fixture.hpp"

namespace zuvo::utils::update_packages {
namespace {

using namespace engine_testing;

// ---- Construction ----------------------------------------------------------------

TEST_F(UpdaterEngine, VerifiedConnectInstallsTheServiceCa) {
  trustServiceCa();
  const Map out = withEngine([](ZuvoPackageUpdater& u, Map& out) {
    out.set("depotId", Value(u.depotId));
    out.set("depotServiceUrl", Value(u.depotServiceUrl));
    out.set("isConfigServer", Value(u.isConfigServer));
    out.set("userAgent", u.httpHeaders.get("User-Agent", Value()));
  });
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_EQ(text(out, "depotId"), kDepot);
  EXPECT_EQ(text(out, "depotServiceUrl"), "https://localhost:4448");
  EXPECT_FALSE(out.get("isConfigServer", Value()).truthy());
  EXPECT_EQ(text(out, "userAgent"), DEFAULT_USER_AGENT);
  EXPECT_EQ(standIns_.calls("update-ca-certificates").size(), 1u) << text(out, "log");
  // Written below the test's system root, never into the machine's store.
  EXPECT_EQ(listing(root_ + "/usr/local/share/ca-certificates").size(), 1u);
  EXPECT_EQ(rpcCalls("getZuvoCACert").size(), 1u);
}

TEST_F(UpdaterEngine, FirstContactKeepsTheCaOutOfTheSystemStore) {
  const Map out = withEngine([](ZuvoPackageUpdater&, Map&) {});
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_TRUE(standIns_.calls("update-ca-certificates").empty());
  EXPECT_TRUE(listing(root_ + "/usr/local/share/ca-certificates").empty());
  EXPECT_NE(text(out, "log").find("Not installing zuvo CA into the system trust store"), std::string::npos);
  // The per-service CA file of the first contact is kept.
  EXPECT_TRUE(fs::exists(tmp_ / ("home/.config/zuvo/services/localhost_" + std::to_string(fake().port()) +
                                 "/ca-certs.pem")));
}

TEST_F(UpdaterEngine, ConstructionErrors) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown depot",
       [&] {
         mainConfig("nowhere.zuvo.test");
         fake().setScenario(fmt::format(R"({{"users": {{"nowhere.zuvo.test": "{}"}}}})", kHostKey));
       },
       "Depot 'nowhere.zuvo.test' not found in backend"},
      {"empty host key",
       [&] { createDepot(kDepot, "webdavs://updater-depot.zuvo.test/repository", ""); },
       "Zuvo host key for depot 'updater-depot.zuvo.test' not found in backend"},
      {"no configuration file", [&] { fs::remove(configFile()); }, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const Map out = withEngine([](ZuvoPackageUpdater&, Map&) {});
    EXPECT_NE(text(out, "error").find(c.error), std::string::npos) << text(out, "error");
    mainConfig(kDepot);
    fake().setScenario(fmt::format(R"({{"users": {{"{}": "{}"}}}})", kDepot, kHostKey));
    createDepot(kDepot, "webdavs://updater-depot.zuvo.test:4448/repository", kHostKey);
    writeConfig("");
  }
}

// ---- Repository sessions ----------------------------------------------------------

TEST_F(UpdaterEngine, SessionSendsBasicAuthAndClientCertificate) {
  // The client key without its pass phrase, as a repository would be given it.
  const auto key = common::ssl::load_key(fake().clientKey(), fake().clientKeyPassword());
  test::writeFile(tmp_ / "client.key", common::ssl::as_pem(key));
  writeConfig(fmt::format(R"([repository_secure]
active = true
baseurl = {}
dirs = linux
verifycert = false
username = repouser
password = repo pass
authcertfile = {}
authkeyfile = {}
[repository_anonymous]
active = true
baseurl = {}
verifycert = false
)",
                          fake().repositoryUrl("https"), fake().clientCert(), tmp_ / "client.key",
                          fake().repositoryUrl("https")));
  fs::create_directories(repoRoot() + "/linux");
  fake().setScenario(R"({"repository": {"basic_auth": ["repouser", "repo pass"], "client_cert": true}})");
  Map out = withEngine([](ZuvoPackageUpdater& u, Map& out) {
    u.makeSession(getRepositories(u.config).at(0));
    out.set("secure", Value("ok"));
    u.makeSession(getRepositories(u.config).at(1));
  });
  EXPECT_EQ(text(out, "secure"), "ok") << text(out, "log");
  // The anonymous repository sends empty credentials and is refused.
  EXPECT_EQ(text(out, "error"), "Failed to connect to repository 'anonymous': 401 - ");
  EXPECT_NE(text(out, "log").find("Failed to connect to repository anonymous: 401 - "), std::string::npos);
  std::vector<std::string> auths, paths;
  const Value requests = fake().requests();
  for (const auto& request : requests.asList()) {
    const Map& m = request.asMap();
    if (m.get("method", Value()).str() != "HEAD" || !m.get("path", Value()).str().starts_with("/repository")) continue;
    auths.push_back(m.get("repository_auth", Value()).str());
    paths.push_back(m.get("path", Value()).str());
  }
  EXPECT_EQ(auths, (std::vector<std::string>{"repouser:repo pass", ":"}));
  EXPECT_EQ(paths, (std::vector<std::string>{"/repository/linux", "/repository/"}));
}

TEST_F(UpdaterEngine, UnreachableRepositoryIsNamedWithItsUrl) {
  const std::string url = fmt::format("http://127.0.0.1:{}/repository", closedPort());
  writeConfig(fmt::format("[repository_gone]\nactive = true\nbaseurl = {}\ndirs = /\n", url));
  const Map out = withEngine([](ZuvoPackageUpdater& u, Map&) { u.getDownloadablePackages(); });
  EXPECT_TRUE(text(out, "error").starts_with("Failed to connect to repository 'gone' (" + url + "): "))
      << text(out, "error");
  EXPECT_NE(text(out, "log").find("Failed to connect to repository gone (" + url + "): "), std::string::npos)
      << text(out, "log");
}

// ---- Transfer slots ----------------------------------------------------------------

TEST_F(UpdaterEngine, TransferSlotWaitsAsToldAndAsksAgainWithoutSlotId) {
  fake().setScenario(R"({"transfer_slots": {"answers": [{"retry_after": 2}, {"slot_id": "s1", "retention": 60}, {"retention": 0}]}})");
  const Map out = withEngine([this](ZuvoPackageUpdater& u, Map& out) {
    test::FakeClock clock;
    {
      auto slot = u.transfer_slot(kSourceDepot);
      // The heartbeat's renewal finds the slot lost; the transfer goes on.
      // (This runs in a child: the calls are checked below.)
      test::eventually([&] { return rpcCalls("depot_acquireTransferSlot").size() >= 3; });
      out.set("body", Value("ran"));
    }
    List sleeps;
    for (double s : clock.sleeps()) sleeps.push_back(Value(s));
    out.set("sleeps", Value(sleeps));
  });
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_EQ(text(out, "body"), "ran");
  ASSERT_FALSE(out.get("sleeps", Value()).asList().empty());
  EXPECT_EQ(out.get("sleeps", Value()).asList().front().asDouble(), 2.0);
  const List acquires = rpcCalls("depot_acquireTransferSlot");
  ASSERT_EQ(acquires.size(), 3u);
  EXPECT_EQ(acquires[0], Value(List{Value(kSourceDepot), Value(kDepot), Value(), Value("zuvo_package_updater")}));
  EXPECT_TRUE(acquires[1].asList()[2].isNone());  // the grant is asked for without a slot id
  EXPECT_EQ(acquires[2].asList()[2], Value("s1"));  // the renewal names the slot
  EXPECT_NE(text(out, "log").find("Did not start download, server suggested waiting time of 2 seconds"),
            std::string::npos);
  EXPECT_NE(text(out, "log").find("TransferSlotHeartbeat lost transfer slot (and did not get new one)"),
            std::string::npos);
  const List releases = rpcCalls("depot_releaseTransferSlot");
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].asList()[2], Value("s1"));
}

TEST_F(UpdaterEngine, TransferSlotWithoutServiceMethodStartsAtOnce) {
  const Map out = withEngine([](ZuvoPackageUpdater& u, Map&) { u.transfer_slot(kSourceDepot); });
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_TRUE(rpcCalls("depot_acquireTransferSlot").empty());
  EXPECT_TRUE(rpcCalls("depot_releaseTransferSlot").empty());
  EXPECT_NE(text(out, "log").find("Starting download"), std::string::npos);
  EXPECT_EQ(text(out, "log").find("Acquiring transfer slot"), std::string::npos);
}

TEST_F(UpdaterEngine, HeartbeatRenewsAndReleasesOnceOnEveryPath) {
  fake().setScenario(R"({"transfer_slots": {"default": {"slot_id": "s7", "retention": 11}}})");
  const Map out = withEngine([this](ZuvoPackageUpdater& u, Map& out) {
    {
      // The acquisition, a renewal at once and one a second later (this
      // runs in a child: the calls are checked below).
      auto slot = u.transfer_slot(kSourceDepot);
      test::eventually([&] { return rpcCalls("depot_acquireTransferSlot").size() >= 3; });
    }
    out.set("after_success", Value(true));
    try {
      auto slot = u.transfer_slot(kSourceDepot);
      throw RuntimeError("transfer failed");
    } catch (const RuntimeError& e) {
      out.set("caught", Value(e.text()));
    }
  });
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_EQ(text(out, "caught"), "transfer failed");
  const List acquires = rpcCalls("depot_acquireTransferSlot");
  const List releases = rpcCalls("depot_releaseTransferSlot");
  // First scope: the acquisition, a renewal at once and one a second later.
  ASSERT_GE(acquires.size(), 4u);
  EXPECT_TRUE(acquires[0].asList()[2].isNone());
  EXPECT_EQ(acquires[1].asList()[2], Value("s7"));
  EXPECT_EQ(acquires[2].asList()[2], Value("s7"));
  ASSERT_EQ(releases.size(), 2u);  // once per scope, the failing one included
  for (const auto& r : releases) EXPECT_EQ(r.asList()[2], Value("s7"));
}

TEST_F(UpdaterEngine, DepotRepositorySessionHoldsASlot) {
  fs::create_directories(repoRoot());
  writeConfig(fmt::format("[repository_depot]\nactive = true\nzuvodepotid = {}\nverifycert = false\n", kSourceDepot));
  fake().setScenario(R"({"transfer_slots": {"default": {"slot_id": "d1", "retention": 600}}})");
  const Map out = withEngine([](ZuvoPackageUpdater& u, Map& out) {
    auto session = u.makeSession(getRepositories(u.config).at(0));
    out.set("open", Value(true));
  });
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  ASSERT_GE(rpcCalls("depot_acquireTransferSlot").size(), 1u);
  EXPECT_EQ(rpcCalls("depot_releaseTransferSlot").size(), 1u);
}

// ---- Repository reading ------------------------------------------------------------

TEST_F(UpdaterEngine, IndexReadOnceFromTheFirstNameThatAnswers) {
  writeIndex(repoRoot() + "/packages.msgpack",
             {{"alpha", "1.0-1", Value("linux/alpha_1.0-1.zuvo"), Value("linux/alpha_1.0-1.zuvo.zsync")},
              {"beta", "2.0-3", Value(List{Value("beta_2.0-3.zuvo"), Value("mirror/beta_2.0-3.zuvo")}), Value()}});
  writeConfig(fmt::format("[repository_main]\nactive = true\nbaseurl = {}\ndirs = /\n", fake().repositoryUrl()));
  const Map out = withEngine([](ZuvoPackageUpdater& u, Map& out) {
    const auto repo = getRepositories(u.config).at(0);
    List found;
    for (const auto& p : u.getDownloadablePackagesFromRepository(repo))
      found.push_back(Value(List{Value(p.product_id), Value(p.version), Value(p.package_file), Value(p.filename),
                                 p.zsync_file ? Value(*p.zsync_file) : Value(), Value(p.md5_hash.value_or(""))}));
    out.set("packages", Value(found));
    out.set("again", Value(static_cast<std::int64_t>(u.getDownloadablePackagesFromRepository(repo).size())));
  });
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  const std::string base = fake().repositoryUrl();
  EXPECT_EQ(out.get("packages", Value()),
            Value(List{Value(List{Value("alpha"), Value("1.0-1"), Value(base + "/linux/alpha_1.0-1.zuvo"),
                                  Value("alpha_1.0-1.zuvo"), Value(base + "/linux/alpha_1.0-1.zuvo.zsync"),
                                  Value(std::string(32, 'a'))}),
                       // Two URLs without zsync URL: only the first is looked at.
                       Value(List{Value("beta"), Value("2.0-3"), Value(base + "/beta_2.0-3.zuvo"),
                                  Value("beta_2.0-3.zuvo"), Value(), Value(std::string(32, 'a'))})}));
  EXPECT_EQ(out.get("again", Value()).asInt(), 2);
  EXPECT_EQ(repositoryRequests("GET", "/packages.msgpack.zstd"), 1);
  EXPECT_EQ(repositoryRequests("GET", "/packages.json"), 1);
  EXPECT_EQ(repositoryRequests("GET", "/packages.msgpack"), 1);
  EXPECT_EQ(repositoryRequests("GET", "/packages.json.zstd"), 0);
  EXPECT_NE(text(out, "log").find("Repository metafile successfully fetched: " + base + "/packages.msgpack"),
            std::string::npos);
}

TEST_F(UpdaterEngine, IndexDirectoryFilters) {
  writeIndex(repoRoot() + "/packages.json",
             {{"alpha", "1.0-1", Value("linux/alpha_1.0-1.zuvo"), Value()},
              {"beta", "1.0-1", Value("./windows//beta_1.0-1.zuvo"), Value()},
              {"gamma", "1.0-1", Value("linux/../../etc/gamma_1.0-1.zuvo"), Value()},
              {"delta", "1.0-1", Value("linuxish/delta_1.0-1.zuvo"), Value()}});
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"dirs = /\n", {"alpha", "beta", "delta"}},
      {"dirs = linux\n", {"alpha"}},
      {"dirs = ./linux/, windows\n", {"alpha", "beta"}},
      {"", {}},
  };
  for (const auto& [dirs, expected] : cases) {
    SCOPED_TRACE(dirs);
    writeConfig(fmt::format("[repository_main]\nactive = true\nbaseurl = {}\n{}", fake().repositoryUrl(), dirs));
    const Map out = withEngine([](ZuvoPackageUpdater& u, Map& out) {
      const auto repo = getRepositories(u.config).at(0);
      auto packages = u.read_repository_metafile(repo, test::readFile(fake().repositoryRoot() + "/packages.json"));
      List ids;
      for (const auto& p : packages) {
        ids.push_back(Value(p.product_id));
        if (p.product_id == "beta") out.set("beta", Value(p.package_file));
      }
      out.set("ids", Value(ids));
    });
    ASSERT_EQ(text(out, "error"), "") << text(out, "log");
    List want;
    for (const auto& id : expected) want.push_back(Value(id));
    EXPECT_EQ(out.get("ids", Value()), Value(want));
    if (!text(out, "beta").empty()) {
      EXPECT_EQ(text(out, "beta"), fake().repositoryUrl() + "/windows/beta_1.0-1.zuvo");
    }
  }
}

TEST_F(UpdaterEngine, EmptyOrBrokenIndex) {
  fs::create_directories(repoRoot() + "/linux");
  test::writeFile(repoRoot() + "/packages.json", "");
  writeIndex(repoRoot() + "/packages.msgpack", {{"alpha", "1.0-1", Value("linux/alpha_1.0-1.zuvo"), Value()}});
  test::writeFile(repoRoot() + "/linux/omega_3.0-1.zuvo", "package");
  writeConfig(fmt::format("[repository_main]\nactive = true\nbaseurl = {}\ndirs = linux\n", fake().repositoryUrl()));
  Map out = withEngine([](ZuvoPackageUpdater& u, Map& out) {
    List ids;
    for (const auto& p : u.getDownloadablePackagesFromRepository(getRepositories(u.config).at(0)))
      ids.push_back(Value(p.product_id));
    out.set("ids", Value(ids));
  });
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  // The empty index sends the reader to the listings at once.
  EXPECT_EQ(out.get("ids", Value()), Value(List{Value("omega")}));
  EXPECT_EQ(repositoryRequests("GET", "/packages.msgpack"), 0);
  EXPECT_EQ(repositoryRequests("GET", "/linux/"), 1);

  const std::string full = test::readFile(repoRoot() + "/packages.msgpack");
  fs::remove(repoRoot() + "/packages.json");
  test::writeFile(repoRoot() + "/packages.msgpack", full.substr(0, full.size() / 2));
  out = withEngine([](ZuvoPackageUpdater& u, Map&) {
    u.getDownloadablePackagesFromRepository(getRepositories(u.config).at(0));
  });
  EXPECT_EQ(text(out, "error").rfind("Failed to read repository index '" + fake().repositoryUrl() + "/packages.msgpack': ", 0),
            0u)
      << text(out, "error");
}

TEST_F(UpdaterEngine, HtmlListings) {
  fs::create_directories(repoRoot() + "/linux");
  fs::create_directories(repoRoot() + "/broken");
  const std::string digest = "0123456789abcdef0123456789abcdef";
  test::writeFile(repoRoot() + "/linux/index.html",
                  R"(<html><body>
<a href="foo_1.0-1.zuvo">foo</a> <a href="foo_1.0-1.zuvo.md5">md5</a> <a href="foo_1.0-1.zuvo.zsync">zsync</a>
<a href="/repository/linux/bar_2.0-1.zuvo">bar</a>
<a href="../../evil_1.0-1.zuvo">evil</a> <a href="nounderscore.zuvo">bad</a>
<a href="sub/baz_1.0-2.zuvo">baz</a> <a href="README">readme</a>
</body></html>)");
  test::writeFile(repoRoot() + "/linux/foo_1.0-1.zuvo.md5", "MD5 (foo) =" + digest + "XYZ\n");
  // A listing in Latin-1, not UTF-8: the directory fails as a whole.
  fs::create_directories(repoRoot() + "/latin");
  test::writeFile(repoRoot() + "/latin/index.html", "<html><body><a href=\"caf\xe9_1.0-1.zuvo\">x</a></body></html>");
  writeConfig(fmt::format("[repository_main]\nactive = true\nbaseurl = {}\ndirs = linux, broken, latin\n",
                          fake().repositoryUrl()));
  fake().setScenario(R"({"repository": {"drop_paths": ["/repository/broken/"]}})");
  const Map out = withEngine([](ZuvoPackageUpdater& u, Map& out) {
    Map packages;
    for (const auto& p : u.getDownloadablePackagesFromRepository(getRepositories(u.config).at(0)))
      packages.set(p.product_id, Value(List{Value(p.version), Value(p.package_file), Value(p.filename),
                                            Value(p.md5_hash.value_or("")), Value(p.zsync_file.value_or(""))}));
    out.set("packages", Value(packages));
    out.set("errors", Value(static_cast<std::int64_t>(u.errors.size())));
  });
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  const std::string dir = fake().repositoryUrl() + "/linux";
  const Value packagesValue = out.get("packages", Value());
  const Map& packages = packagesValue.asMap();
  EXPECT_EQ(packages.get("foo", Value()), Value(List{Value("1.0-1"), Value(dir + "/foo_1.0-1.zuvo"),
                                                     Value("foo_1.0-1.zuvo"), Value(digest),
                                                     Value(dir + "/foo_1.0-1.zuvo.zsync")}));
  EXPECT_EQ(packages.get("bar", Value()), Value(List{Value("2.0-1"), Value(dir + "/bar_2.0-1.zuvo"),
                                                     Value("bar_2.0-1.zuvo"), Value(""), Value("")}));
  EXPECT_EQ(packages.get("baz", Value()), Value(List{Value("1.0-2"), Value(dir + "/sub/baz_1.0-2.zuvo"),
                                                     Value("baz_1.0-2.zuvo"), Value(""), Value("")}));
  EXPECT_EQ(packages.size(), 3u) << text(out, "log");
  const std::string log = text(out, "log");
  EXPECT_NE(log.find("Absolute link: '/repository/linux/bar_2.0-1.zuvo', relative link: 'bar_2.0-1.zuvo'"),
            std::string::npos);
  EXPECT_NE(log.find("Failed to process link '../../evil_1.0-1.zuvo'"), std::string::npos);
  EXPECT_NE(log.find("Failed to process link 'nounderscore.zuvo'"), std::string::npos);
  EXPECT_EQ(out.get("errors", Value()).asInt(), 2);
  EXPECT_NE(log.find("'utf-8' codec can't decode byte 0xe9"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to process link 'caf"), std::string::npos) << log;
  EXPECT_NE(log.find("Problems processing repository main: "), std::string::npos);
  EXPECT_NE(log.find("No repository metafile found in repository: " + fake().repositoryUrl()), std::string::npos);
}

TEST_F(UpdaterEngine, SelectionAndUpdatableProducts) {
  writeIndex(repoRoot() + "/packages.json", {{"alpha", "1.0-2", Value("alpha_1.0-2.zuvo"), Value()},
                                             {"beta", "2.0-1", Value("beta_2.0-1.zuvo"), Value()},
                                             {"gamma", "1.0-1", Value("gamma_1.0-1.zuvo"), Value()}});
  addProductOnDepot("alpha", "1.0-1", kDepot);
  addProductOnDepot("gamma", "1.0-1", kDepot);
  addProductOnDepot("beta", "1.0-1", "depot1.zuvo.test");  // another depot's product
  writeConfig(fmt::format("[repository_main]\nactive = true\nbaseurl = {}\ndirs = /\n", fake().repositoryUrl()));
  const Map out = withEngine([](ZuvoPackageUpdater& u, Map& out) {
    out.set("updatable", Value(getUpdatablePackages(u)));
    u.config.values.set("processProductIds", Value(List{Value("Beta"), Value("nosuch")}));
    u.get_new_packages_per_repository();
  });
  EXPECT_EQ(out.get("updatable", Value()),
            Value(Map{{"alpha", Value(Map{{"productId", Value("alpha")},
                                          {"newVersion", Value("1.0-2")},
                                          {"oldVersion", Value("1.0-1")},
                                          {"repository", Value("main")}})}}));
  EXPECT_NE(text(out, "error").find(
                "You have searched for a product, which was not found in configured repository: 'nosuch'"),
            std::string::npos)
      << text(out, "error");
}

}  // namespace
}  // namespace zuvo::utils::update_packages
