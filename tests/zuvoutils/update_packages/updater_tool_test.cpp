// zuvo-package-updater run as a subprocess against the fake service (as
// configuration server, own depot service and repository). The tool runs in
// the sandbox's overlays over /etc and /var, itself inside the namespace of
// the trust-store stand-ins: its verified connection installs the service's
// CA through them, never into the machine's store.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "zuvocommon/package/package.hpp"
#include "support/sandbox.hpp"
#include "support/smtp_sink.hpp"
#include "zuvoutils/update_packages/engine_fixture.hpp"

namespace zuvo::utils::update_packages {
namespace {

using namespace engine_testing;

constexpr const char* kC1 = "c1.zuvo.test";
constexpr const char* kC2 = "c2.zuvo.test";

class UpdaterTool : public UpdaterEngine {
 protected:
  void SetUp() override {
    UpdaterEngine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ZUVO_REQUIRE_SANDBOX();
    // The own depot's service is the fake itself, reached as https://localhost:<port>.
    createDepot(kDepot, fmt::format("webdavs://localhost:{}/repository", fake().port()), kHostKey);
    box_ = std::make_unique<test::Sandbox>();
    // The tool refuses to run beside another process of its name: it sees
    // only the processes of its own PID namespace, never an updater that
    // runs elsewhere on the machine (another test's, or the machine's own).
    box_->usePrivateProcesses();
    box_->writeSystemFile("/etc/zuvo/zuvo.conf", test::readFile(root_ + "/etc/zuvo/zuvo.conf"));
    box_->writeSystemFile("/etc/zuvo/ssl/zuvo-ca-cert.pem", test::readFile(fake().caCert()));
    box_->makeSystemDirs({"/var/log/zuvo", "/etc/zuvo/package-updater.repos.d"});
  }

  /// Runs the tool with the test's configuration file and `args`.
  test::ProcessResult tool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-c", configFile()};
    all.insert(all.end(), args.begin(), args.end());
    return withStandIns([&] { return box_->run("zuvo-package-updater", all); });
  }

  /// What `run` gives, run inside the stand-ins' namespace.
  test::ProcessResult withStandIns(const std::function<test::ProcessResult()>& run) {
    const test::NamespaceResult r = test::runWithStandIns(standIns_, [&] {
      // The stand-ins stay bound over their programs; the sandbox needs the rest.
      ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
      const test::ProcessResult p = run();
      return zuvo::json_encode(Value(Map{{"code", Value(p.exitCode)}, {"out", Value(p.out)}, {"err", Value(p.err)}}));
    });
    if (!r.ok) {
      ADD_FAILURE() << r.error;
      return {};
    }
    const Map m = zuvo::json_decode(r.value).asMap();
    return {static_cast<int>(m.get("code", Value()).asInt()), text(m, "out"), text(m, "err")};
  }

  /// A localboot package "<id>_1.0-1.zuvo" in the repository, and the index.
  void package(const std::string& id) {
    const std::string src = tmp_ / ("src-" + id);
    test::writeFile(src + "/ZUVO/control.toml",
                    fmt::format("[Package]\nversion = \"1\"\n\n[Product]\ntype = \"LocalbootProduct\"\nid = \"{0}\"\n"
                                "name = \"{0}\"\nversion = \"1.0\"\npriority = 0\nsetupScript = \"setup.py\"\n",
                                id));
    // Its scratch directory in the test's own tree, not in the machine's /var/lib/zuvo/tmp.
    common::package::ZuvoPackage p(std::nullopt, fs::path(tmp_.path()));
    common::package::CreatePackageOptions options;
    options.destination = repoRoot();
    p.create_package_archive(src, options);
    indexRepository();
  }

  List stored(const std::string& kind) { return fake().control("GET", "/objects/" + kind).asList(); }

  /// The update run's scenario: the clients of the own depot, the product installable.
  void installScenario() {
    fake().setScenario(fmt::format(R"({{"users": {{"{0}": "{1}"}}, "client_depots": {{"{0}": ["{2}", "{3}"]}},
                                      "installable_products": {{"app": {{"setupScript": "setup.py"}}}}}})",
                                   kDepot, kHostKey, kC1, kC2));
  }
  std::string repository() const {
    return fmt::format("[repository_main]\nactive = true\nbaseurl = {}\ndirs = /\nautoinstall = true\n"
                       "autosetup = true\ndescription = The main one\n",
                       fake().repositoryUrl());
  }

  /// Runs the tool with the test's configuration file and `args` in the
  /// background; once the shell condition `ready` holds (at most 60 s),
  /// sends it an interrupt and runs the shell command `after`. "out" ends
  /// with "exit=<code>" (after "not-ready" when `ready` never held);
  /// `value` is the shell's $1 in both.
  Map interruptedRun(const std::vector<std::string>& args, const std::string& ready, const std::string& after,
                     const std::string& value) {
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "value=$1; shift; timeout --foreground -s KILL 60 \"$@\" & p=$!; n=0; "
        "until " + ready + " || [ $n -ge 600 ]; do sleep 0.1; n=$((n+1)); done; " + ready + " || echo not-ready; "
        // The tool runs in a PID namespace of its own, behind unshare, which
        // ignores the interrupt: it goes to the last process of the chain.
        "leaves() { c=$(pgrep -P \"$1\"); if [ -z \"$c\" ]; then echo \"$1\"; else for x in $c; do leaves $x; done; fi; }; "
        "kill -INT $(leaves $p); " + after + "; wait $p; echo \"exit=$?\"",
        "sh", value};
    std::vector<std::string> all = {"-c", configFile()};
    all.insert(all.end(), args.begin(), args.end());
    for (const std::string& word : box_->command("zuvo-package-updater", all)) argv.push_back(word);
    const test::NamespaceResult r = test::runWithStandIns(standIns_, [&] {
      ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
      const test::ProcessResult p = test::runProcess(argv, {}, {{"HOME", box_->home()}});
      return zuvo::json_encode(Value(Map{{"out", Value(p.out)}, {"err", Value(p.err)}}));
    });
    if (!r.ok) {
      ADD_FAILURE() << r.error;
      return {};
    }
    return zuvo::json_decode(r.value).asMap();
  }

  std::unique_ptr<test::Sandbox> box_;
};

TEST_F(UpdaterTool, UpdateInstallsSetsSetupAndWakesClients) {
  package("app");
  installScenario();
  productOnClient("app", kC1);
  productOnClient("app", kC2);
  test::SmtpSink sink;
  writeConfig(repository() + "[wol]\nactive = true\nstartgap = 1\n" +
              fmt::format("[notification]\nactive = true\nsmtphost = 127.0.0.1\nsmtpport = {}\n"
                          "sender = updater@zuvo.test\nreceivers = admin@zuvo.test, ops@zuvo.test\n"
                          "subject = Depot updates\n",
                          sink.port()));

  const auto r = tool({"-v", "update"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(listing(packageDir()), (std::vector<std::string>{"app_1.0-1.zuvo", "app_1.0-1.zuvo.md5",
                                                             "app_1.0-1.zuvo.zsync"}))
      << r.err;
  const List installs = stored("packageInstall");
  ASSERT_EQ(installs.size(), 1u) << r.err;
  const Map& install = installs[0].asMap();
  EXPECT_EQ(text(install, "filename"), packageDir() + "/app_1.0-1.zuvo");
  EXPECT_EQ(text(install, "depotId"), kDepot);
  EXPECT_EQ(text(install, "tempDir"), "/tmp");
  EXPECT_EQ(install.get("propertyDefaultValues", Value()), Value(Map{}));

  const List configs = stored("config");
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(text(configs[0].asMap(), "id"), std::string("zuvoconfd.") + kDepot + ".product.cache.outdated");
  EXPECT_EQ(actionRequest("app", kC1), "setup");
  EXPECT_EQ(actionRequest("app", kC2), "setup");
  EXPECT_EQ(rpcCalls("hostControl_start"),
            (List{Value(List{Value(List{Value(kC1)})}), Value(List{Value(List{Value(kC2)})})}));
  // -v: notices on standard error.
  EXPECT_NE(r.err.find("Package '" + packageDir() + "/app_1.0-1.zuvo' successfully installed"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Powering on clients"), std::string::npos) << r.err;

  // The report went out by mail.
  const List mails = sink.mails();
  ASSERT_EQ(mails.size(), 1u) << r.err;
  const Map& mail = mails[0].asMap();
  EXPECT_EQ(mail.get("rcpt_tos", Value()), Value(List{Value("admin@zuvo.test"), Value("ops@zuvo.test")}));
  const std::string data = text(mail, "data");
  EXPECT_NE(data.find("Subject: Depot updates"), std::string::npos) << data;
  EXPECT_NE(data.find("Package '" + packageDir() + "/app_1.0-1.zuvo' successfully installed"), std::string::npos)
      << data;
  EXPECT_NE(data.find(std::string("Powering on clients: ") + kC1 + ", " + kC2), std::string::npos) << data;

  // The verified connection installed the service's CA through the stand-ins.
  EXPECT_EQ(standIns_.calls("update-ca-certificates").size(), 1u);
}

TEST_F(UpdaterTool, OutsideTheInstallationWindowNothingIsInstalled) {
  package("app");
  installScenario();
  productOnClient("app", kC1);
  // A window of one hour starting two hours from now (local time).
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string window = fmt::format("[installation]\nwindowstart = {:02d}:00\nwindowend = {:02d}:00\n",
                                         (local.tm_hour + 2) % 24, (local.tm_hour + 3) % 24);
  writeConfig(repository() + window);

  const auto r = tool({"update"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(stored("packageInstall").empty());
  EXPECT_EQ(actionRequest("app", kC1), "none");
}

TEST_F(UpdaterTool, ListViewsAndExitCodes) {
  fs::create_directories(repoRoot() + "/linux");
  writeIndex(repoRoot() + "/packages.json", {{"alpha", "1.0-2", Value("linux/alpha_1.0-2.zuvo"), Value()},
                                             {"beta", "2.0-1", Value("linux/beta_2.0-1.zuvo"), Value()}});
  addProductOnDepot("alpha", "1.0-1", kDepot);
  writeConfig(repository() + fmt::format("\n[repository_other]\nactive = true\nbaseurl = {}\ndirs = linux\n",
                                         fake().repositoryUrl()));
  const std::string url = fake().repositoryUrl();

  auto r = tool({"list", "--active-repos"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "main: " + url + " - The main one\nother: " + url + " \n");

  r = tool({"list", "--updatable-packages"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "alpha: 1.0-2 in main (updatable from: 1.0-1)\n");

  r = tool({"list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_GT(rpcCalls("host_getObjects").size(), 0u);  // listing needs the service too

  r = tool({"-V"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "4.3.26.3 [zuvo-legacy=4.3.11.0]\n");

  // No mode: rejected after the connection.
  const std::size_t before = rpcCalls("host_getObjects").size();
  r = tool({});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("No mode provided"), std::string::npos) << r.err;
  EXPECT_GT(rpcCalls("host_getObjects").size(), before);

  r = tool({"--use-inactive-repository", "list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("ERROR: No repository given.\n"), std::string::npos) << r.err;

  r = tool({"-v", "-l", "3", "list"});
  EXPECT_EQ(r.exitCode, 2);
}

TEST_F(UpdaterTool, FailingListingExitsWithTwo) {
  fs::create_directories(repoRoot() + "/broken");
  writeConfig(fmt::format("[repository_main]\nactive = true\nbaseurl = {}\ndirs = broken\n", fake().repositoryUrl()));
  fake().setScenario(fmt::format(R"({{"users": {{"{}": "{}"}}, "repository": {{"drop_paths": ["/repository/broken/"]}}}})",
                                 kDepot, kHostKey));
  const auto r = tool({"list", "--packages"});
  EXPECT_EQ(r.exitCode, 2) << r.err;
}

TEST_F(UpdaterTool, LogFileAtItsLevelAndProxyPasswordsMasked) {
  const std::string logFile = tmp_ / "updater.log";
  const int port = closedPort();
  const auto config = [&](int level) {
    // The general proxy is never used for the service on loopback; the repository's is not reached by the listing.
    return fmt::format("logfile = {}\nloglevel = {}\nproxy = http://gen:general-pw1@127.0.0.1:{}\n", logFile, level,
                       port) +
           repository() + fmt::format("proxy = http://user:repo-secret2@127.0.0.1:{}\n", port) +
           fmt::format("[repository_withpass]\nactive = false\nbaseurl = http://u:base-pw3@127.0.0.1:{}/r\n", port);
  };

  // File at notice level, console at 9: the file gets notices but no info lines.
  writeConfig(config(5));
  auto r = tool({"-l", "9", "list", "--repos"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string file = test::readFile(logFile);
  EXPECT_NE(file.find("All repositories:"), std::string::npos) << file;
  EXPECT_EQ(file.find("Running in list mode"), std::string::npos) << file;
  EXPECT_NE(r.err.find("Running in list mode"), std::string::npos) << r.err;

  // Everything at 9: the proxies' passwords show nowhere.
  fs::remove(logFile);
  writeConfig(config(9));
  r = tool({"-l", "9", "list", "--repos"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  file = test::readFile(logFile);
  EXPECT_NE(file.find("Running in list mode"), std::string::npos) << file;
  const std::string masked = fmt::format("Repository main is using proxy http://user:***secret***@127.0.0.1:{}", port);
  EXPECT_NE(r.err.find(masked), std::string::npos) << r.err;
  EXPECT_NE(file.find(masked), std::string::npos) << file;
  // The listing shows the base URL without its password.
  EXPECT_NE(r.out.find(fmt::format("withpass (inactive): http://u:***secret***@127.0.0.1:{}/r", port)),
            std::string::npos)
      << r.out;
  for (const char* secret : {"general-pw1", "repo-secret2", "base-pw3"}) {
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret << "\n" << r.err;
    EXPECT_EQ(file.find(secret), std::string::npos) << secret << "\n" << file;
  }
}

TEST_F(UpdaterTool, ASecondUpdaterIsRefused) {
  writeConfig(repository());
  // Another process under the updater's name beside the tool in its PID
  // namespace: started by the namespace's first process, so that it is
  // neither the tool's ancestor nor its descendant.
  fs::create_directories(tmp_ / "other");
  fs::create_directories(tmp_ / "bin");
  const std::string other = tmp_ / "other/zuvo-package-updater";
  const std::string updater = tmp_ / "bin/zuvo-package-updater";
  fs::create_symlink("/bin/sleep", other);
  fs::create_symlink(test::zuvoBinary(), updater);
  // The tool starts once the other one runs under its name (the kernel's
  // name is cut at 15 characters).
  const char* script =
      "\"$1\" 60 & o=$!; shift\n"
      "i=0; until [ \"$(cat /proc/$o/comm)\" = zuvo-package-up ]; do\n"
      "  i=$((i+1)); [ $i -lt 3000 ] || exit 99; sleep 0.01\n"
      "done\n"
      "echo \"other=$o\" >&2\n"
      "\"$@\"\n";
  const auto r = withStandIns(
      [&] { return box_->runProgram("/bin/sh", {"-c", script, "sh", other, updater, "-c", configFile(), "list"}); });
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const auto at = r.err.find("other=");
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string pid = r.err.substr(at + 6, r.err.find('\n', at) - at - 6);
  EXPECT_NE(r.err.find(fmt::format("ERROR: Another 'zuvo-package-updater' process is running (pids: {} / ", pid)),
            std::string::npos)
      << r.err;
}

TEST_F(UpdaterTool, OfficialRepositoryFilesArePatchedUnlessSwitchedOff) {
  writeConfig(repository());
  const std::string original = "[repository_w]\nbaseurl = https://download.zuvo.example/repos/\n"
                               "dirs = zuvo4.2/testing/packages/windows/\n";
  box_->writeSystemFile("/etc/zuvo/package-updater.repos.d/qel-windows.repo", original);
  auto r = tool({"--no-patch-repo-files", "list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(box_->readSystemFile("/etc/zuvo/package-updater.repos.d/qel-windows.repo"), original);
  r = tool({"list"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(box_->readSystemFile("/etc/zuvo/package-updater.repos.d/qel-windows.repo")
                  .starts_with("; This file has been patched by zuvo-package-updater 4.3.26.3\n"));
}

// The first keyboard interrupt during a download that trickles in ends the
// run at once: exit code 1, nothing on the terminal, nothing of the
// download left behind. (The body would take over 15 minutes.)
TEST_F(UpdaterTool, InterruptEndsATricklingDownload) {
  package("app");
  fake().setScenario(fmt::format(
      R"({{"users": {{"{}": "{}"}}, "responses": [{{"method": "GET", "path": "/repository/app_1.0-1.zuvo",
                                                  "trickle": 5, "body": "{}"}}]}})",
      kDepot, kHostKey, std::string(200, 'x')));
  writeConfig(repository());
  const std::string part = packageDir() + "/app_1.0-1.zuvo.part";
  const Map m = interruptedRun({"download"}, "[ -e \"$value\" ]", ":", part);
  EXPECT_EQ(text(m, "out"), "exit=1\n") << text(m, "err");
  EXPECT_EQ(text(m, "err").find("ERROR"), std::string::npos) << text(m, "err");
  EXPECT_EQ(text(m, "err").find("Interrupted"), std::string::npos) << text(m, "err");
  EXPECT_EQ(listing(packageDir()), std::vector<std::string>{});
}

// An interrupt while the depot installs: the install is waited for, then no
// later step runs (no setup on the clients, no wake-up), and the mailed
// report says that the run was interrupted and what was not done.
TEST_F(UpdaterTool, InterruptDuringTheInstallStopsTheRun) {
  package("app");
  installScenario();
  productOnClient("app", kC1);
  // The install is held by the fake until the interrupt was sent.
  fake().setScenario(R"({"rpc_holds": ["depot_installPackage"]})");
  test::SmtpSink sink;
  writeConfig(repository() + "[wol]\nactive = true\nstartgap = 1\n" +
              fmt::format("[notification]\nactive = true\nsmtphost = 127.0.0.1\nsmtpport = {}\n"
                          "sender = updater@zuvo.test\nreceivers = admin@zuvo.test\nsubject = Depot updates\n",
                          sink.port()));
  const Map m = interruptedRun(
      {"update"}, "curl -s \"$value/requests\" | grep -q '\"method\": \"depot_installPackage\"'",
      "curl -s -X POST \"$value/release\" >/dev/null", fmt::format("http://127.0.0.1:{}", fake().port("control")));
  EXPECT_EQ(text(m, "out"), "exit=1\n") << text(m, "err");
  EXPECT_EQ(stored("packageInstall").size(), 1u) << text(m, "err");
  EXPECT_EQ(actionRequest("app", kC1), "none");
  EXPECT_EQ(rpcCalls("productOnClient_updateObjects"), List{});
  EXPECT_EQ(rpcCalls("hostControl_start"), List{});
  const List mails = sink.mails();
  ASSERT_EQ(mails.size(), 1u) << text(m, "err");
  const std::string data = text(mails[0].asMap(), "data");
  EXPECT_NE(data.find("Subject: ERROR Depot updates"), std::string::npos) << data;
  EXPECT_NE(data.find("Package '" + packageDir() + "/app_1.0-1.zuvo' installed"), std::string::npos) << data;
  EXPECT_NE(data.find("Run interrupted, not done: setting action 'setup' on clients and powering them on"),
            std::string::npos)
      << data;
  EXPECT_NE(data.find("Error occurred: Interrupted"), std::string::npos) << data;
}

}  // namespace
}  // namespace zuvo::utils::update_packages
