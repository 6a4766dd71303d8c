// The updater's configuration file and repository definitions, read from real
// files; depot repositories are looked up on the fake service.
#include "zuvoutils/update_packages/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/backend/log_capture.hpp"
#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/client/fake_client_options.hpp"
#include "zuvocommon/client/http_defaults.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::utils::update_packages {
namespace {

using legacy::backend::testing::LogCapture;
namespace logging = common::logging;

// Runs the parser on files in a temporary directory of the test's own. parse() returns the
// configuration, while problems that do not end the run are checked through log_, which listens
// from before the test body starts and so covers each parse in it.
class ConfigFiles : public ::testing::Test {
 protected:
  /// Writes the configuration file (with the repository directory set to
  /// the test's own unless `text` sets it) and parses it.
  UpdaterConfig parse(const std::string& text, const Map& predefined = {},
                      common::client::ServiceClient* service = nullptr) {
    std::string content = text;
    // A plain, case-sensitive search over the whole text: the word in lower case anywhere, even in
    // a comment, keeps the line from being added.
    if (content.find("repositoryconfigdir") == std::string::npos) {
      const std::string line = fmt::format("repositoryconfigdir = {}\n", repoDir());
      // Two spellings of the header are known here. With any other, such as [GENERAL], a second
      // section would be put in front of the text instead of the line going into the existing one.
      const auto general = content.find("[General]\n") != std::string::npos ? content.find("[General]\n")
                                                                            : content.find("[general]\n");
      if (general == std::string::npos)
        content = "[general]\n" + line + content;
      else
        content.insert(general + 10, line);
    }
    test::writeFile(configFile(), content);
    // The last two arguments are the depot's own id and key. Depot repositories use them as user
    // name and password, as the DepotRepositories test checks.
    return ConfigurationParser(configFile(), service, "depot1.zuvo.test", "0123456789abcdef0123456789abcdef")
        .parse(predefined);
  }
  std::string configFile() const { return dir_ / "updater.conf"; }
  std::string repoDir() const { return dir_ / "repos.d"; }
  void writeRepo(const std::string& name, const std::string& text) { test::writeFile(repoDir() + "/" + name, text); }
  // Expects the name without the "repository_" prefix and in lower case. It returns null when
  // there is no match, and callers dereference the result at once, so the repository has to exist.
  static RepositoryPtr named(const UpdaterConfig& config, const std::string& name) {
    for (const auto& r : config.repositories)
      if (r->name == name) return r;
    return nullptr;
  }

  test::TempDir dir_;
  LogCapture log_{"zuvo.package_updater"};
};

TEST_F(ConfigFiles, DefaultsAndGeneralSettings) {
  // Parsing a timeout also changes the process-wide default connect timeout, here to 2.5. The old
  // value is put back right after the parse so that later tests do not inherit it.
  const auto before = common::http::default_connect_timeout();
  const UpdaterConfig c = parse(R"(
[General]
PackageDir =  /srv/pkgs   ; comment after the value
timeout = 2.5
tempdir = /var/tmp/upd
proxy = system
ignoreErrors = yes
[notification]
active = on
smtphost = Mail.Example.ORG
smtpport = 2525
smtppassword = s3cret-mail-pw
sender = Updater@Example.org
receivers = a@example.org, ,B@example.org,
[wol]
active = true
excludeproductids = Firefox, , win10
startgap = -5
[installation]
windowstart = 7:5
windowend =
exceptproductids = a,b
)");
  common::http::set_default_connect_timeout(before);
  const Map& v = c.values;
  // The key is found whatever its case, and both the blanks around the value and the comment after
  // the semicolon are cut off.
  EXPECT_EQ(v.at("packageDir").str(), "/srv/pkgs");
  EXPECT_EQ(v.at("userAgent").str(), "zuvo-package-updater/4.3.11.0");
  EXPECT_DOUBLE_EQ(v.at("timeout").asDouble(), 2.5);
  EXPECT_EQ(v.at("tempdir").str(), "/var/tmp/upd");
  EXPECT_EQ(v.at("proxy").str(), "system");
  EXPECT_TRUE(v.at("ignoreErrors").asBool());
  // Sections are flattened into one map: "active" of [notification] becomes "notification", and
  // "active" of [wol] becomes "wolAction".
  EXPECT_TRUE(v.at("notification").asBool());
  EXPECT_EQ(v.at("smtphost").str(), "mail.example.org");
  EXPECT_EQ(v.at("smtpport").asInt(), 2525);
  EXPECT_EQ(v.at("sender").str(), "updater@example.org");
  // The value splits at its commas into four pieces, of which the blank one in the middle and the
  // empty one at the end are dropped. The two that remain are lower-cased, like sender and
  // smtphost.
  ASSERT_EQ(v.at("receivers").asList().size(), 2u);
  EXPECT_EQ(v.at("receivers").asList()[1].str(), "b@example.org");
  EXPECT_TRUE(v.at("wolAction").asBool());
  ASSERT_EQ(v.at("wolActionExcludeProductIds").asList().size(), 2u);
  EXPECT_EQ(v.at("wolActionExcludeProductIds").asList()[0].str(), "firefox");
  // A negative gap is raised to 0 instead of being refused.
  EXPECT_EQ(v.at("wolStartGap").asInt(), 0);
  // Single digits pass the HH:MM check and the text is kept as written, not padded to 07:05. An
  // empty end time means None and is no error.
  EXPECT_EQ(v.at("installationWindowStartTime").str(), "7:5");
  EXPECT_TRUE(v.at("installationWindowEndTime").isNone());
  EXPECT_EQ(v.at("installationWindowExceptions").asList().size(), 2u);
  // Neither subject nor usezsync is set in the text, so these are the defaults.
  EXPECT_EQ(v.at("subject").str(), "zuvo-package-updater");
  EXPECT_TRUE(v.at("useZsync").asBool());
  // The mail password is a secret from the moment it is read.
  EXPECT_EQ(logging::mask_secrets("pw s3cret-mail-pw"), "pw ***secret***");
}

TEST_F(ConfigFiles, TimeoutBecomesTheDefaultConnectTimeout) {
  const auto before = common::http::default_connect_timeout();
  // The returned configuration does not matter here, just the side effect on the HTTP default.
  parse("[general]\ntimeout = 3\n");
  EXPECT_DOUBLE_EQ(common::http::default_connect_timeout(), 3.0);
  common::http::set_default_connect_timeout(before);
}

TEST_F(ConfigFiles, BadValuesFailTheRunNamingTheFile) {
  struct Case {
    std::string text;
    std::string cause;
  };
  // Each row pairs a text with a piece of the cause that must survive in the message. The last row
  // has no bad value: giving the same option twice in one section is itself an error.
  const std::vector<Case> cases = {
      {"[installation]\nwindowstart = 07:05:00\n", "Start time '07:05:00' not in needed format 'HH:MM'"},
      {"[installation]\nwindowend = 7h\n", "End time '7h' not in needed format 'HH:MM'"},
      {"[notification]\nsmtpport = many\n", "many"},
      {"[notification]\nsender = not an address\n", "not an address"},
      {"[general]\nproxy = ::not a url\n", "not a url"},
      {"[wol]\nstartgap = 1\nstartgap = 2\n", "startgap"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.text);
      // Reached when parse() accepts the text. ADD_FAILURE does not leave the loop, so the
      // remaining rows still run.
      ADD_FAILURE() << c.text;
    } catch (const RuntimeError& e) {
      EXPECT_TRUE(e.message().starts_with(fmt::format("Failed to read config file '{}': ", configFile())))
          << e.message();
      EXPECT_NE(e.message().find(c.cause), std::string::npos) << e.message();
    }
  }
}

TEST_F(ConfigFiles, MissingFileAndUnknownSection) {
  try {
    ConfigurationParser(dir_ / "absent.conf").parse();
    ADD_FAILURE();
  } catch (const OSError& e) {
    EXPECT_EQ(e.message(), fmt::format("Configuration file '{}' not found", dir_ / "absent.conf"));
  }
  EXPECT_THROW(ConfigurationParser::get_proxy(dir_ / "absent.conf"), FileNotFoundError);
  // An unknown section is logged as an error, but parse() still returns.
  parse("[extra]\nx = 1\n");
  EXPECT_TRUE(log_.contains(logging::ERROR, "Unhandled section 'extra'")) << log_.joined();
}

TEST_F(ConfigFiles, GetProxyReadsTheValueAsWritten) {
  // The same kind of value that makes parse() throw is handed back untouched here, since get_proxy
  // does not validate. An empty value counts as no proxy.
  test::writeFile(configFile(), "[general]\nproxy = not validated\n");
  EXPECT_EQ(ConfigurationParser::get_proxy(configFile()), "not validated");
  test::writeFile(configFile(), "[general]\nproxy =\n");
  EXPECT_EQ(ConfigurationParser::get_proxy(configFile()), std::nullopt);
}

TEST_F(ConfigFiles, RepositorySections) {
  const UpdaterConfig c = parse(R"(
[general]
proxy = http://proxy.example.org:3128
[Repository_Main]
active = maybe
baseUrl = webdavs://download.example.org/repo
dirs = packages/ ,, /, linux
excludes = ^win.*, ^mac
includeProductIds = ^foo
customVersions = ^foo~custom1, nosplit
username = reader
password = repo-pw-9876
inheritProductProperties = true
description = Main one
[repository_off]
active =
baseurl = https://off.example.org
proxy = system
verifyCert = false
[repository_broken]
active = true
)");
  // Three sections are defined, but repository_broken has no source and is left out.
  ASSERT_EQ(c.repositories.size(), 2u);
  const RepositoryPtr main = c.repositories[0];
  EXPECT_EQ(main->name, "main");
  // The webdavs scheme is rewritten to https, and the section name lost its prefix and its capital
  // letter.
  EXPECT_EQ(main->baseUrl, "https://download.example.org/repo");
  // "maybe" counts as active, whereas the empty value of repository_off further down counts as
  // inactive.
  EXPECT_TRUE(main->active);
  // Taken from [general], because the section sets no proxy itself. repository_off does, and its
  // own "system" wins.
  EXPECT_EQ(main->proxy, "http://proxy.example.org:3128");
  // Of the four pieces between the commas the empty one is dropped. In the URLs below, base and
  // directory are joined with a single slash and end in one, so "/" gives the base URL itself and
  // "linux" gives ".../repo/linux/".
  EXPECT_EQ(main->dirs, (std::vector<std::string>{"packages/", "/", "linux"}));
  EXPECT_EQ(main->getDownloadUrls(),
            (std::set<std::string>{"https://download.example.org/repo/", "https://download.example.org/repo/linux/",
                                   "https://download.example.org/repo/packages/"}));
  ASSERT_EQ(main->excludes.size(), 2u);
  ASSERT_EQ(main->includes.size(), 1u);
  // An entry is split at "~" into pattern and version, so "^foo~custom1" yields a pattern that
  // matches foo and the version custom1. "nosplit" has no "~" and is skipped with an error in the
  // log.
  ASSERT_EQ(main->customVersions.size(), 1u);
  EXPECT_EQ(main->customVersions[0].second, "custom1");
  EXPECT_TRUE(main->customVersions[0].first->matches("foo"));
  // Set to true in the file, but switched off with a warning, because this repository is given by
  // URL and not by a depot id.
  EXPECT_FALSE(main->inheritProductProperties);
  EXPECT_EQ(main->username, "reader");
  EXPECT_EQ(main->description, "Main one");
  EXPECT_EQ(logging::mask_secrets("repo-pw-9876"), "***secret***");
  EXPECT_TRUE(log_.contains(logging::ERROR, "Invalid custom version entry 'nosplit' in repository 'main'"));
  EXPECT_TRUE(log_.contains(logging::WARNING, "InheritProductProperties not possible with normal http ressource."));
  EXPECT_TRUE(log_.contains(logging::INFO, "Repository main is using proxy http://proxy.example.org:3128"));

  const RepositoryPtr off = c.repositories[1];
  EXPECT_FALSE(off->active);
  EXPECT_FALSE(off->verifyCert);
  EXPECT_EQ(off->proxy, "system");
  EXPECT_TRUE(off->getDownloadUrls().empty());
  // An incomplete section is logged at debug level, not as an error like a bad pattern.
  EXPECT_TRUE(log_.contains(logging::DEBUG,
                            "Configuration for repository_broken incomplete: Repository section 'repository_broken': "
                            "neither baseUrl nor zuvoDepotId set"))
      << log_.joined();
  EXPECT_EQ(c.values.at("repositories").asList().size(), 2u);
}

TEST_F(ConfigFiles, BadPatternDropsOnlyThatRepository) {
  // "([" is no valid regular expression. The error stays with repository_a, and the section after
  // it is still loaded.
  const UpdaterConfig c = parse("[repository_a]\nbaseurl = https://a.example.org\nexcludes = ([\n"
                                "[repository_b]\nbaseurl = https://b.example.org\n");
  ASSERT_EQ(c.repositories.size(), 1u);
  EXPECT_EQ(c.repositories[0]->name, "b");
  EXPECT_TRUE(log_.contains(logging::ERROR, "Can't load repository from repository_a: ")) << log_.joined();
}

TEST_F(ConfigFiles, RepositoryFilesAndTheirErrors) {
  // The foreign section [other] in a repository file is passed over silently, unlike an unknown
  // section in the main file.
  writeRepo("one.repo", "[repository_one]\nactive = true\nbaseurl = https://one.example.org\n[other]\nx = 1\n");
  writeRepo("ignored.repo.bak", "[repository_bak]\nbaseurl = https://bak.example.org\n");
  // The repeated baseurl makes the whole file unreadable, which is logged as an error, while the
  // other files are still loaded.
  writeRepo("twice.repo", "[repository_t]\nbaseurl = https://t.example.org\nbaseurl = https://u.example.org\n");
  writeRepo("part.repo", "[repository_part]\nactive = true\n");
  std::filesystem::create_directories(repoDir() + "/dir.repo");
  const UpdaterConfig c = parse("");
  ASSERT_EQ(c.repositories.size(), 1u) << log_.joined();
  EXPECT_EQ(c.repositories[0]->name, "one");
  EXPECT_TRUE(log_.contains(logging::ERROR, fmt::format("Unable to load repositories from {}/twice.repo: ", repoDir())))
      << log_.joined();
  EXPECT_TRUE(log_.contains(logging::DEBUG, fmt::format("Configuration for repository_part in {}/part.repo incomplete: ",
                                                        repoDir())));
  EXPECT_FALSE(log_.any("Unhandled section")) << log_.joined();

  const auto files = getRepoConfigs(repoDir());
  // one.repo, twice.repo and part.repo. The listing does not look at contents, so the unreadable
  // file counts, while the .bak name and the directory dir.repo do not.
  EXPECT_EQ(files.size(), 3u);
  EXPECT_TRUE(getRepoConfigs(dir_ / "absent").empty());
  EXPECT_TRUE(log_.contains(logging::WARNING, fmt::format("Problem listing {}: ", dir_ / "absent")));
}

TEST_F(ConfigFiles, ForcedActivationAndSelection) {
  const std::string text =
      "[repository_a]\nactive = true\nbaseurl = https://a.example.org\n"
      "[repository_b]\nactive = false\nbaseurl = https://b.example.org\n";
  // Forced activation overrides the file in both directions: the named repository b is switched on
  // although the file says false, and a is switched off although it says true.
  UpdaterConfig c = parse(text, Map{{"forceRepositoryActivation", Value(true)}, {"repositoryName", Value("b")}});
  EXPECT_FALSE(named(c, "a")->active);
  EXPECT_TRUE(named(c, "b")->active);
  ASSERT_EQ(getActiveRepositories(c).size(), 1u);
  EXPECT_EQ(getActiveRepositories(c)[0]->name, "b");

  c = parse(text);
  EXPECT_EQ(getActiveRepositories(c).size(), 1u);
  // The selection is trimmed and lower-cased before it is compared, so "  B " finds b. Without
  // forced activation b stays inactive, hence the empty active list.
  c.values.set("repositoryName", Value("  B "));
  ASSERT_EQ(getRepositories(c).size(), 1u);
  EXPECT_TRUE(getActiveRepositories(c).empty());

  // The appended line lands in [repository_b], the last section of the text. installAllAvailable
  // then discards these excludes, as they would hold packages back.
  c = parse(text + "excludes = ^x\n", Map{{"installAllAvailable", Value(true)}});
  EXPECT_TRUE(named(c, "b")->autoInstall);
  EXPECT_TRUE(named(c, "b")->excludes.empty());
}

TEST(RepositoryHelpers, SplitSortAndLinks) {
  EXPECT_EQ(splitAndStrip(" a ,, b,", ","), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitAndStrip("", ",").empty());
  auto online1 = std::make_shared<ProductRepositoryInfo>("o1", "https://a");
  auto depot = std::make_shared<ProductRepositoryInfo>("d", "https://b");
  depot->zuvoDepotId = "depot2.zuvo.test";
  auto online2 = std::make_shared<ProductRepositoryInfo>("o2", "https://c");
  // Depot repositories move to the end, and the other two keep their order. The comparison is by
  // pointer, so the very same objects must come back.
  const auto sorted = sort_repository_list({depot, online1, online2});
  EXPECT_EQ(sorted, (std::vector<RepositoryPtr>{online1, online2, depot}));

  LinksExtractor links;
  // Tag and attribute names match in any case and with either kind of quote. The empty href and
  // the anchor without one are ignored, the second a.zuvo merges in the set, and "%20" is not
  // decoded.
  links.feed(R"(<html><body><A HREF="a.zuvo">a</A> <a href="">empty</a> <a name="x">n</a>
    <p><a href="/abs/b.zuvo.md5">b</a><a href='c%20d.zuvo'>c</a><a href="a.zuvo">again</a></body></html>)");
  EXPECT_EQ(links.getLinks(), (std::set<std::string>{"/abs/b.zuvo.md5", "a.zuvo", "c%20d.zuvo"}));
}

// Depot repositories ask the configuration service for the source depot.
class DepotRepositories : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because the client options and the address come
    // from fake().
    FakeServiceTest::SetUp();
    auto o = common::client::fakeServiceOptions(fake());
    service_ = std::make_unique<common::client::ServiceClient>(fake().baseUrl(), o);
    service_->connect();
    // The outer list holds the call's parameters, here a single one: the list of two depot
    // objects. depot3 gets an empty remote URL on purpose, for the repository_nourl case.
    service_->jsonrpc(
        "host_createObjects",
        Value(List{Value(List{
            Value(Map{{"type", Value("ZuvoDepotserver")}, {"id", Value("depot2.zuvo.test")},
                      {"repositoryRemoteUrl", Value("webdavs://depot2.zuvo.test:4447/repository")}}),
            Value(Map{{"type", Value("ZuvoDepotserver")}, {"id", Value("depot3.zuvo.test")},
                      {"repositoryRemoteUrl", Value("")}})})}));
  }
  void TearDown() override {
    // The client is released before the base fixture is torn down, the reverse of the order in
    // SetUp.
    service_.reset();
    FakeServiceTest::TearDown();
  }

  test::TempDir dir_;
  std::unique_ptr<common::client::ServiceClient> service_;
};

TEST_F(DepotRepositories, SourceDepotLookedUpAndErrorsLogged) {
  LogCapture log("zuvo.package_updater");
  // The repository directory "none" is not created, so the three sections here are the sole source
  // of repositories.
  test::writeFile(dir_ / "u.conf", fmt::format(R"([general]
repositoryconfigdir = {}
[repository_depot]
active = true
zuvodepotid = Depot2.zuvo.test
proxy = http://proxy.example.org:3128
inheritproductproperties = true
[repository_unknown]
zuvodepotid = depot9.zuvo.test
[repository_nourl]
zuvodepotid = depot3.zuvo.test
)",
                                               dir_ / "none"));
  const UpdaterConfig c =
      ConfigurationParser(dir_ / "u.conf", service_.get(), "depot1.zuvo.test", "0123456789abcdef0123456789abcdef")
          .parse();
  ASSERT_EQ(c.repositories.size(), 1u) << log.joined();
  const RepositoryPtr depot = c.repositories[0];
  // The URL comes from the depot object on the service, with webdavs turned into https and the
  // port kept. The id was lower-cased first, as the file says Depot2.
  EXPECT_EQ(depot->baseUrl, "https://depot2.zuvo.test:4447/repository");
  EXPECT_EQ(depot->zuvoDepotId, "depot2.zuvo.test");
  EXPECT_EQ(depot->dirs, (std::vector<std::string>{"/"}));
  EXPECT_EQ(depot->username, "depot1.zuvo.test");
  EXPECT_EQ(depot->password, "0123456789abcdef0123456789abcdef");
  // The section sets a proxy, but a depot repository ends up with none. inheritProductProperties,
  // by contrast, stays on here.
  EXPECT_EQ(depot->proxy, std::nullopt);
  EXPECT_TRUE(depot->inheritProductProperties);
  EXPECT_TRUE(log.contains(logging::ERROR,
                           "Configuration problem in repository_unknown: Depot 'depot9.zuvo.test' not found in backend"))
      << log.joined();
  EXPECT_TRUE(log.contains(logging::ERROR, "Configuration problem in repository_nourl: Repository remote url for depot "
                                           "'depot3.zuvo.test' not found in backend"));

  // Without a service connection the depot repository cannot be checked.
  const UpdaterConfig without = ConfigurationParser(dir_ / "u.conf").parse();
  // All three sections name a depot id, so without a backend none of them can be loaded. The log
  // still holds the first parse's messages, but their wording differs from the two checked next.
  EXPECT_TRUE(without.repositories.empty());
  EXPECT_TRUE(log.contains(logging::ERROR, "Can't load repository from repository_depot: ")) << log.joined();
  EXPECT_TRUE(log.any("Repository section 'repository_depot' supplied an depot ID but we have no backend to check."));
}

}  // namespace
}  // namespace zuvo::utils::update_packages
