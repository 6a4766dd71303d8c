// An upload of a generated package (default 1 GiB) by `zuvo-package-manager
// -q -u -n` to a depot of the fake service over loopback (its side-file
// methods answer at once), beside what the same work costs with standard
// programs: `md5sum` of the package, `curl -T` of it into the same WebDAV
// tree and `md5sum` of the stored copy, run one after the other in one run.
// Prints both times, their ratio (goal: at most 1.3) and the tool's peak
// memory, also for a 64 MiB package, to show that it does not grow with the
// package size. Needs root (the tool runs in the test sandbox).
// Usage: package_upload_compare [MiB] [work dir]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "bench_data.hpp"
#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "support/sandbox.hpp"
#include "zuvocommon/client/fake_client_options.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/package/package.hpp"

namespace fs = std::filesystem;
using zuvo::List;
using zuvo::Map;
using zuvo::Value;

namespace {

using zuvo::bench::Measured;
using zuvo::bench::measured;

const char* kDepot = "depot-bench.zuvo.test";
const char* kDepotKey = "depot-bench-key";
const char* kLocal = "config.bench.local";

// A product package whose client data is one file of `size` bytes.
fs::path buildPackage(const fs::path& dir, const std::string& version, std::uint64_t size) {
  const fs::path src = dir / "src";
  fs::remove_all(src);
  fs::create_directories(src / "ZUVO");
  fs::create_directories(src / "CLIENT_DATA");
  zuvo::test::writeFile((src / "ZUVO/control.toml").string(),
                        "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\ntype = \"localboot\"\nid = \"bench\"\n"
                        "name = \"bench\"\nversion = \"" + version + "\"\npriority = 0\n");
  zuvo::bench::writeMixedFile((src / "CLIENT_DATA/payload.bin").string(), size, 11);
  // A temporary directory of the run's own: the default one lies below
  // /var/lib/zuvo, which a benchmark leaves alone on the machine.
  fs::create_directories(dir / "tmp");
  zuvo::common::package::ZuvoPackage package(std::nullopt, dir / "tmp");
  zuvo::common::package::CreatePackageOptions options;
  options.destination = dir;
  options.compression = "zstd";
  const fs::path built = package.create_package_archive(src, options);
  fs::remove_all(src);
  return built;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  try {
    if (!zuvo::test::Sandbox::available()) {
      std::fprintf(stderr, "needs root and private mount namespaces\n");
      return 2;
    }
    zuvo::test::FakeService fake;
    zuvo::test::Sandbox box;
    const std::string tree = fake.path("webdav_root") + "/depots/" + kDepot;
    fs::create_directories(tree);
    fake.setScenario(fmt::format(R"({{"users": {{"{}": "{}", "{}": "{}", "{}": "{}"}},
                                      "depot_side_files": "instant", "record_bodies": false}})",
                                 zuvo::test::FakeService::kUser, zuvo::test::FakeService::kPassword, kLocal,
                                 zuvo::test::FakeService::kPassword, kDepot, kDepotKey));
    {
      auto o = zuvo::common::client::fakeServiceOptions(fake);
      zuvo::common::client::ServiceClient service(fake.baseUrl(), o);
      service.connect();
      service.jsonrpc("host_createObjects",
                      Value(List{Value(List{Value(Map{
                          {"type", Value("ZuvoDepotserver")},
                          {"id", Value(kDepot)},
                          {"zuvoHostKey", Value(kDepotKey)},
                          {"repositoryLocalUrl", Value("file:///var/lib/zuvo/repository")},
                          {"repositoryRemoteUrl",
                           Value(fmt::format("webdavs://{}:{}/dav/depots/{}", kDepot, fake.port("https"), kDepot))},
                          {"maxBandwidth", Value(0)}})})}));
      service.disconnect();
    }
    box.writeSystemFile("/etc/zuvo/zuvo.conf",
                        fmt::format("[host]\nid = \"{}\"\nkey = \"{}\"\nserver-role = \"configserver\"\n\n"
                                    "[service]\nurl = \"https://127.0.0.1:{}\"\n",
                                    kLocal, zuvo::test::FakeService::kPassword, fake.port("https")));
    box.writeSystemFile("/etc/zuvo/ssl/zuvo-ca-cert.pem", zuvo::test::readFile(fake.caCert()));
    box.writeSystemFile("/etc/hosts", std::string("127.0.0.1 localhost\n127.0.0.1 ") + kDepot + "\n");
    box.writeSystemFile("/etc/ssl/certs/ca-certificates.crt", zuvo::test::readFile(fake.caCert()));
    box.makeSystemDirs({"/var/log/zuvo"});
    box.usePrivateTmp();
    box.setWorkingDirectory("/tmp/work");
    const fs::path work = fs::path(box.tmpDir()) / "work";
    fs::create_directories(work);

    auto uploadOnce = [&](const fs::path& package) {
      fs::remove(fs::path(tree) / package.filename());
      fake.clearRequests();
      const Measured m = measured(
          box.command("zuvo-package-manager", {"-q", "-u", "-n", "-d", kDepot, package.filename().string()}),
          box.home());
      if (m.exitCode != 0) throw std::runtime_error(fmt::format("upload failed with {}", m.exitCode));
      if (zuvo::test::runProcess({"cmp", "-s", package.string(), tree + "/" + package.filename().string()}).exitCode)
        throw std::runtime_error("the stored copy differs");
      return m;
    };

    // A small package first: the tool's memory must not follow the size.
    const fs::path small = buildPackage(work, "0.1", 128ull << 20);
    const Measured smallRun = uploadOnce(small);
    fs::remove(small);

    // The client data compresses to about half its size.
    const fs::path package = buildPackage(work, "1.0", 2 * (mib << 20));
    const auto size = fs::file_size(package);
    // Both sides read the file from the page cache.
    zuvo::test::runProcess({"cat", package.string()});
    const Measured tool = uploadOnce(package);

    fs::remove(fs::path(tree) / package.filename());
    fake.clearRequests();
    const std::string stored = tree + "/" + package.filename().string();
    const Measured sum = measured({"sh", "-c", "md5sum \"$1\" >/dev/null", "sh", package.string()});
    const Measured put = measured({"curl", "-sS", "-f", "-o", "/dev/null", "--http1.1", "-H", "Expect:", "--cacert", fake.caCert(), "-u",
                                   std::string(kDepot) + ":" + kDepotKey, "-T", package.string(),
                                   fmt::format("https://127.0.0.1:{}/dav/depots/{}/{}", fake.port("https"), kDepot,
                                               package.filename().string())});
    const Measured check = measured({"sh", "-c", "md5sum \"$1\" >/dev/null", "sh", stored});
    if (put.exitCode != 0) throw std::runtime_error("curl failed");
    const double reference = sum.seconds + put.seconds + check.seconds;

    std::printf("package: %.1f MiB\n", static_cast<double>(size) / 1048576.0);
    std::printf("zuvo-package-manager -q -u -n: %.2f s, peak memory %ld KiB (a package of about 64 MiB: %ld KiB)\n",
                tool.seconds, tool.peakKiB, smallRun.peakKiB);
    std::printf("md5sum + curl -T + md5sum of the stored copy: %.2f s (%.2f + %.2f + %.2f)\n", reference,
                sum.seconds, put.seconds, check.seconds);
    std::printf("ratio: %.2f (goal: at most 1.3)\n", tool.seconds / reference);
    fs::remove_all(work);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "package_upload_compare: %s\n", e.what());
    return 1;
  }
}
