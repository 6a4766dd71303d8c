// zuvo-package-manager run as a subprocess in the sandbox against the fake
// service: the configuration server's files, the private /tmp with a work
// directory, and depots whose repositories are WebDAV trees on the fake
// (their names resolve to the loopback address through the overlay's
// /etc/hosts; the overlay's CA bundle holds the fake's CA).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvocommon/client/fake_client_options.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/package/package.hpp"

namespace zuvo::utils::package_manager {

namespace fs = std::filesystem;
using test::FakeService;
using test::Sandbox;

inline const char* kDepotA = "depot-a.test.local";
inline const char* kDepotB = "depot-b.test.local";
// This machine: the configuration server, also a depot.
inline const char* kLocal = "config.test.local";

inline std::string errorFrame(const std::string& message) { return "\nERROR: " + message + "\n\n"; }

class PackageManagerSandboxTest : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    ZUVO_REQUIRE_SANDBOX();
    FakeServiceTest::SetUp();
    box_ = std::make_unique<Sandbox>();
    fake().setScenario(fmt::format(R"({{"users": {{"{}": "{}", "{}": "{}"}}}})", FakeService::kUser,
                                   FakeService::kPassword, kLocal, FakeService::kPassword));
    box_->writeSystemFile("/etc/zuvo/zuvo.conf",
                          fmt::format("[host]\nid = \"{}\"\nkey = \"{}\"\nserver-role = \"configserver\"\n\n"
                                      "[service]\nurl = \"https://127.0.0.1:{}\"\n",
                                      kLocal, FakeService::kPassword, fake().port("https")));
    box_->writeSystemFile("/etc/zuvo/ssl/zuvo-ca-cert.pem", test::readFile(fake().caCert()));
    box_->makeSystemDirs({"/var/log/zuvo", "/var/lib/zuvo/repository"});
    box_->usePrivateTmp();
    box_->setWorkingDirectory("/tmp/work");
    fs::create_directories(box_->tmpDir() + "/work");
  }

  test::ProcessResult run(const std::vector<std::string>& args) { return box_->run("zuvo-package-manager", args); }

  /// Runs quietly with `args` after the log options (debug level, file
  /// /tmp/work/pm.log); the log is kept in log_.
  test::ProcessResult runLogged(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-q", "--log-file", "/tmp/work/pm.log", "--log-file-level", "7"};
    all.insert(all.end(), args.begin(), args.end());
    fs::remove(work("pm.log"));
    auto r = run(all);
    log_ = fs::exists(work("pm.log")) ? test::readFile(work("pm.log")) : std::string();
    return r;
  }

  bool logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

  Value call(const std::string& method, Value params) {
    return common::client::callFakeService(fake(), method, std::move(params));
  }

  std::string work(const std::string& rel = {}) const {
    return box_->tmpDir() + "/work" + (rel.empty() ? "" : "/" + rel);
  }

  /// Depots (names below "zuvo.test", which the fake's certificate covers),
  /// each with its own WebDAV tree on the fake and the host key "<id>-key";
  /// the local depot kLocal too. Every depot may log in with its key.
  void seedUploadDepots(const std::vector<std::string>& depotIds) {
    std::string users = fmt::format(R"("{}": "{}", "{}": "{}")", FakeService::kUser, FakeService::kPassword, kLocal,
                                    FakeService::kPassword);
    std::string hosts = "127.0.0.1 localhost\n";
    List objects;
    std::vector<std::string> all = depotIds;
    all.push_back(kLocal);
    for (const std::string& id : all) {
      const std::string key = id == kLocal ? std::string(FakeService::kPassword) : id + "-key";
      if (id != kLocal) users += fmt::format(R"(, "{}": "{}")", id, key);
      hosts += "127.0.0.1 " + id + "\n";
      fs::remove_all(depotTree(id));  // the fake's tree outlives a test
      fs::create_directories(depotTree(id));
      const std::string host = id == kLocal ? std::string("127.0.0.1") : id;
      objects.push_back(Value(Map{{"type", Value("ZuvoDepotserver")},
                                  {"id", Value(id)},
                                  {"zuvoHostKey", Value(key)},
                                  {"repositoryLocalUrl", Value("file:///var/lib/zuvo/repository")},
                                  {"repositoryRemoteUrl", Value(fmt::format("webdavs://{}:{}/dav/depots/{}", host,
                                                                            fake().port("https"), id))},
                                  {"depotLocalUrl", Value("file:///var/lib/zuvo/depot")},
                                  {"maxBandwidth", Value(0)}}));
    }
    fake().setScenario("{\"users\": {" + users + "}}");
    call("host_createObjects", Value(List{Value(std::move(objects))}));
    box_->writeSystemFile("/etc/hosts", hosts);
    box_->writeSystemFile("/etc/ssl/certs/ca-certificates.crt", test::readFile(fake().caCert()));
  }

  /// The host directory of a depot's repository on the fake.
  std::string depotTree(const std::string& depotId) const {
    return fake().path("webdav_root") + "/depots/" + depotId;
  }

  /// A product package "<id>_<version>-1.zuvo" in the work directory, with
  /// `payload` as one client data file (its bytes make the package's size).
  std::string buildProductPackage(const std::string& id, const std::string& version, const std::string& payload,
                                  const std::string& extraControl = {}, const std::string& customName = {},
                                  const std::string& depends = "[]", const std::string& scripts = "setupScript = \"setup.ins\"\n") {
    const fs::path src = fs::path(work()) / ("src-" + id);
    fs::remove_all(src);
    test::writeFile((src / "ZUVO/control.toml").string(),
                    "[Package]\nversion = \"1\"\ndepends = " + depends + "\n\n[Product]\ntype = \"localboot\"\nid = \"" +
                        id + "\"\nname = \"" + id + "\"\nversion = \"" + version + "\"\npriority = 0\n" + scripts +
                        extraControl);
    test::writeFile((src / "CLIENT_DATA/setup.ins").string(), "echo setup\n");
    test::writeFile((src / "CLIENT_DATA/payload.bin").string(), payload);
    if (!customName.empty()) test::writeFile((src / ("CLIENT_DATA." + customName) / "site.txt").string(), "site\n");
    common::package::ZuvoPackage package(std::nullopt, fs::path(work()));
    common::package::CreatePackageOptions options;
    options.destination = fs::path(work());
    options.compression = "gz";
    if (!customName.empty()) options.custom_name = customName;
    const fs::path built = package.create_package_archive(src, options);
    fs::remove_all(src);
    return built.filename().string();
  }

  /// The recorded requests with this RPC method, in order.
  std::vector<Map> rpcCalls(const std::string& method) {
    std::vector<Map> out;
    const Value requests = fake().requests();
    for (const Value& req : requests.asList()) {
      const Value* rpc = req.asMap().find("rpc");
      if (rpc && rpc->isMap() && rpc->asMap().get("method", Value()).str() == method) out.push_back(req.asMap());
    }
    return out;
  }

  /// The recorded WebDAV requests of this HTTP method.
  std::vector<Map> davRequests(const std::string& method) {
    std::vector<Map> out;
    const Value requests = fake().requests();
    for (const Value& req : requests.asList()) {
      const Map& m = req.asMap();
      if (m.get("method", Value()).str() == method && m.get("path", Value()).str().rfind("/dav/", 0) == 0)
        out.push_back(m);
    }
    return out;
  }

  std::unique_ptr<Sandbox> box_;
  std::string log_;
};

}  // namespace zuvo::utils::package_manager
