// The updater engine's test fixture: a fake service with the own depot and
// a source depot, a main configuration below a test system root, the
// updater configuration, and a runner that builds the engine in a forked
// child inside a private mount namespace (constructing it installs a CA)
// with stand-ins over the trust-store commands and overlays over the
// stores. The child reports what it saw as a JSON map.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "support/backend/log_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvocommon/client/fake_client_options.hpp"
#include "zuvocommon/client/http.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/config/permissions.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/repo_meta.hpp"
#include "zuvocommon/ssl/x509.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/utils/json.hpp"

#include "zuvoutils/update_packages/updater.hpp"

namespace zuvo::utils::update_packages::engine_testing {

namespace fs = std::filesystem;

/// A loopback port with nothing listening on it.
inline int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

using legacy::backend::testing::LogCapture;

inline constexpr const char* kDepot = "updater-depot.zuvo.test";
inline constexpr const char* kSourceDepot = "source-depot.zuvo.test";
inline constexpr const char* kHostKey = "0123456789abcdef0123456789abcdef";

inline std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class UpdaterEngine : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    ZUVO_REQUIRE_STAND_INS();
    root_ = tmp_ / "root";
    fs::create_directories(root_ + "/etc/zuvo/ssl");
    fs::create_directories(root_ + "/usr/local/share/ca-certificates");
    fs::create_directories(tmp_ / "home");
    fs::create_directories(repoDir());
    clearRepository();
    fs::create_directories(packageDir());
    test::writeFile(root_ + "/etc/os-release", "ID=debian\n");
    mainConfig(kDepot);
    fake().setScenario(fmt::format(R"({{"users": {{"{}": "{}", "adminuser": "adminpass-123"}}}})", kDepot, kHostKey));
    auto o = common::client::fakeServiceOptions(fake());
    admin_ = std::make_unique<common::client::ServiceClient>(fake().baseUrl(), o);
    admin_->connect();
    createDepot(kDepot, "webdavs://updater-depot.zuvo.test:4448/repository", kHostKey);
    createDepot(kSourceDepot, fake().repositoryUrl("https") , "sourcekey");
    writeConfig("");
    standIns_.guardTrustStore();
    standIns_.add("zuvoconfd");
    // Installing a package runs its decompressor and GNU tar's listing
    // beside libarchive's reading.
    for (const char* program : {"tar", "zstd", "zstdcat"}) standIns_.passThrough(program);
    machineAnchors_ = listing("/usr/local/share/ca-certificates");
  }
  void TearDown() override {
    admin_.reset();
    clearRepository();
    if (!root_.empty()) {
      // The machine's own trust store is as it was.
      EXPECT_EQ(listing("/usr/local/share/ca-certificates"), machineAnchors_);
      EXPECT_TRUE(listing(standIns_.overlayUpper("/etc/ssl/certs")).empty());
    }
  }

  void clearRepository() {
    for (const auto& entry : fs::directory_iterator(repoRoot())) fs::remove_all(entry.path());
  }
  void mainConfig(const std::string& id) {
    test::writeFile(root_ + "/etc/zuvo/zuvo.conf",
                    fmt::format("[host]\nid = \"{}\"\nkey = \"{}\"\nserver-role = \"depotserver\"\n\n[service]\n"
                                "url = \"{}\"\n",
                                id, kHostKey, fake().baseUrl()));
  }
  void createDepot(const std::string& id, const std::string& remoteUrl, const std::string& key) {
    admin_->jsonrpc("host_createObjects",
                    Value(List{Value(List{Value(Map{{"type", Value("ZuvoDepotserver")},
                                                    {"id", Value(id)},
                                                    {"repositoryRemoteUrl", Value(remoteUrl)},
                                                    {"zuvoHostKey", Value(key)}})})}));
  }
  void addProductOnDepot(const std::string& productId, const std::string& version, const std::string& depot) {
    const auto dash = version.find('-');
    admin_->jsonrpc("productOnDepot_createObjects",
                    Value(List{Value(List{Value(Map{{"type", Value("ProductOnDepot")},
                                                    {"productId", Value(productId)},
                                                    {"productType", Value("LocalbootProduct")},
                                                    {"productVersion", Value(version.substr(0, dash))},
                                                    {"packageVersion", Value(version.substr(dash + 1))},
                                                    {"depotId", Value(depot)}})})}));
  }
  /// A product on a client with the action request "none".
  void productOnClient(const std::string& productId, const std::string& clientId,
                       const std::string& status = "installed") {
    admin_->jsonrpc("productOnClient_createObjects",
                    Value(List{Value(List{Value(Map{{"type", Value("ProductOnClient")},
                                                    {"productId", Value(productId)},
                                                    {"productType", Value("LocalbootProduct")},
                                                    {"clientId", Value(clientId)},
                                                    {"installationStatus", Value(status)},
                                                    {"actionRequest", Value("none")}})})}));
  }
  /// The action request of a product on a client ("" when not stored).
  std::string actionRequest(const std::string& productId, const std::string& clientId) {
    common::client::JsonRpcOptions options;
    options.create_objects = false;
    const Value found = admin_->jsonrpc(
        "productOnClient_getObjects",
        Value(List{Value(List{}), Value(Map{{"productId", Value(productId)}, {"clientId", Value(clientId)}})}),
        options);
    if (!found.isList() || found.asList().empty()) return "";
    return text(found.asList().front().asMap(), "actionRequest");
  }
  /// The updater configuration file: general settings and `sections`.
  void writeConfig(const std::string& sections) {
    test::writeFile(configFile(), fmt::format("[general]\nrepositoryconfigdir = {}\npackagedir = {}\n{}", repoDir(),
                                              packageDir(), sections));
  }
  std::string configFile() const { return tmp_ / "updater.conf"; }
  std::string repoDir() const { return tmp_ / "repos.d"; }
  std::string packageDir() const { return tmp_ / "packages"; }
  std::string repoRoot() const { return fake().repositoryRoot(); }
  /// Writes the repository's index ("packages.json") of the packages in it.
  /// Reading a package takes a scratch directory below the system root: a
  /// root of the test's own meanwhile, never the machine's /var/lib/zuvo/tmp.
  void indexRepository() {
    struct ScratchRoot {
      explicit ScratchRoot(const std::string& root) { common::setSystemRootForTests(root); }
      ~ScratchRoot() { common::setSystemRootForTests(""); }
    } scratch(tmp_ / "index-root");
    common::package::RepoMetaPackageCollection collection;
    collection.scan_packages(repoRoot());
    collection.write_metafile(repoRoot() + "/packages.json");
  }
  void trustServiceCa() { fs::copy_file(fake().caCert(), root_ + "/etc/zuvo/ssl/zuvo-ca-cert.pem"); }

  Map settings() const {
    Map s = DEFAULT_CONFIG();
    s.set("configFile", Value(configFile()));
    return s;
  }

  /// Runs `body` with a new engine in the sandbox; the result map gets the
  /// engine's error ("error") and the log ("log").
  Map withEngine(const std::function<void(ZuvoPackageUpdater&, Map&)>& body) {
    return withEngineAs<ZuvoPackageUpdater>(body);
  }
  /// withEngine with an engine of the class `Engine` (the engine or a variant of it).
  template <class Engine>
  Map withEngineAs(const std::function<void(Engine&, Map&)>& body) {
    const std::string home = tmp_ / "home";
    const std::string root = root_;
    test::NamespaceResult r = test::runWithStandIns(standIns_, [&] {
      ::setenv("HOME", home.c_str(), 1);
      common::setSystemRootForTests(root);
      common::config::ZuvoConfig::resetForTests();
      common::config::ZuvoConfig::set_config_file(common::config::ZUVO_CONFIG_FILE);
      common::config::resetZuvoconfdConfigForTests();
      LogCapture log("zuvo.package_updater");
      Map out;
      try {
        Engine updater(settings());
        body(updater, out);
      } catch (const std::exception& e) {
        out.set("error", Value(e.what()));
      }
      out.set("log", Value(log.joined()));
      return zuvo::json_encode(Value(out));
    });
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok) return Map{{"error", Value(r.error)}, {"log", Value("")}};
    return zuvo::json_decode(r.value).asMap();
  }

  /// The recorded JSON-RPC calls of a method: their parameter lists.
  List rpcCalls(const std::string& method) {
    List calls;
    const List requests = fake().rpcRequests();
    for (const auto& request : requests) {
      const Value rpc = request.asMap().get("rpc", Value());
      if (rpc.isMap() && rpc.asMap().get("method", Value()).str() == method)
        calls.push_back(rpc.asMap().get("params", Value()));
    }
    return calls;
  }
  /// Recorded repository requests of a method whose path ends with `suffix`.
  int repositoryRequests(const std::string& method, const std::string& suffix) {
    int count = 0;
    const Value requests = fake().requests();
    for (const auto& request : requests.asList()) {
      const Map& m = request.asMap();
      const std::string path = m.get("path", Value()).str();
      if (m.get("method", Value()).str() == method && path.starts_with("/repository") && path.ends_with(suffix))
        ++count;
    }
    return count;
  }
  static std::string text(const Map& out, const std::string& key) {
    const Value v = out.get(key, Value());
    return v.isNone() ? std::string() : v.str();
  }

  test::TempDir tmp_;
  std::string root_;
  test::StandIns standIns_;
  std::vector<std::string> machineAnchors_;
  std::unique_ptr<common::client::ServiceClient> admin_;
};

/// Writes an index file of packages (product id, version, urls, zsync urls).
inline void writeIndex(const std::string& path, const std::vector<std::tuple<std::string, std::string, Value, Value>>& packages) {
  common::package::RepoMetaPackageCollection index;
  for (const auto& [id, version, urls, zsync] : packages) {
    common::package::RepoMetaPackage p;
    p.product_id = id;
    p.product_version = version.substr(0, version.find('-'));
    p.package_version = version.substr(version.find('-') + 1);
    p.url = urls;
    p.zsync_url = zsync;
    p.md5_hash = std::string(32, 'a');
    index.add_package_meta(p, std::nullopt, 0);
  }
  index.write_metafile(path);
}

}  // namespace zuvo::utils::update_packages::engine_testing
