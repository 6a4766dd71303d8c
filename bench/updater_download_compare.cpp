// The package updater's transfers beside the standard programs, in one run:
// a generated package (default 1024 MiB) with 1 % of its blocks changed is
// updated from the old copy over the fake service's plain-HTTP repository
// by the updater's zsync path with its verification, and by `zsync -i old`
// followed by `b3sum`; then the whole package is downloaded with the
// updater's verification and by `curl -o` followed by `b3sum`. The engine
// runs in a forked child inside a private mount namespace (building it
// installs a CA), so the child's peak memory is the updater's.
// Usage: updater_download_compare [MiB] [work dir]
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "bench_data.hpp"
#include "blockmend/zsync_file.hpp"
#include "support/fake_service.hpp"
#include "support/sandbox.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/system/subprocess.hpp"
#include "zuvocommon/system/system_root.hpp"
#include "zuvocommon/utils/file_hash.hpp"
#include "zuvoutils/update_packages/updater.hpp"

namespace fs = std::filesystem;
namespace sp = zuvo::common::subprocess;
namespace up = zuvo::utils::update_packages;
using zuvo::List;
using zuvo::Map;
using zuvo::Value;

namespace {

// Everything is built below one work directory: a package with its control file in the fake
// service's repository, an old copy of it, and the configuration of a depot registered on that
// service. The updater then runs its two transfers in the child and hands its times and peak
// memory back as a line of text. After that the parent runs the standard programs against the same
// service, so the service must live through both halves. A failure in either half ends in one
// handler that prints the error and returns 1.
constexpr const char* kDepot = "bench-depot.zuvo.test";
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// The old copy: one byte changed in 1 % of the blocks, chosen at random.
void writeOldCopy(const fs::path& fresh, const fs::path& old, std::uint32_t blockSize) {
  const std::uint64_t size = fs::file_size(fresh);
  // Rounded up so that a short last block counts too; the first byte of a block, the one changed
  // below, exists even there. blockSize must not be 0.
  const std::uint64_t blocks = (size + blockSize - 1) / blockSize;
  std::vector<std::uint64_t> chosen(blocks);
  for (std::uint64_t i = 0; i < blocks; ++i) chosen[i] = i;
  // Shuffling all block numbers and keeping the first ones gives distinct blocks; a block drawn
  // twice would have its byte flipped back. The fixed seed repeats the choice from run to run.
  std::mt19937_64 gen(11);
  std::shuffle(chosen.begin(), chosen.end(), gen);
  // Integer division: 1024 MiB in blocks of 4096 bytes, for example, are 262144 blocks, of which
  // 2621 change. Fewer than 100 blocks leave the copy unchanged.
  chosen.resize(blocks / 100);
  fs::copy_file(fresh, old, fs::copy_options::overwrite_existing);
  std::fstream f(old, std::ios::in | std::ios::out | std::ios::binary);
  for (std::uint64_t b : chosen) {
    const std::uint64_t at = b * blockSize;
    char c = 0;
    f.seekg(static_cast<std::streamoff>(at));
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    // A file stream needs a seek between reading and writing; the seekg of the next round serves
    // the way back.
    f.seekp(static_cast<std::streamoff>(at));
    f.write(&c, 1);
  }
}

// Wall time of one program, its start included. A nonzero exit code throws, so a program that
// failed early is not reported as a fast one.
double runTimed(const std::vector<std::string>& argv) {
  return zuvo::bench::timed([&] {
    auto r = sp::run(argv, sp::RunOptions(sp::Timeout::none()));
    if (r.exitCode != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "zuvo-updater-download-compare";
  try {
    // Deletes whatever the directory held, also one named on the command line.
    fs::remove_all(work);
    const fs::path root = work / "root", packages = work / "packages";
    fs::create_directories(root / "etc/zuvo/ssl");
    fs::create_directories(root / "usr/local/share/ca-certificates");
    fs::create_directories(packages);
    fs::create_directories(work / "home");
    fs::create_directories(work / "repos.d");
    zuvo::test::FakeService fake;

    // The package, its control file and the old copy.
    const std::string name = "bench_1.0-2.zuvo";
    // Written straight into the repository, so the service can deliver it and the control file
    // beside it under the URLs used below.
    const fs::path fresh = fs::path(fake.repositoryRoot()) / name;
    zuvo::bench::writeMixedFile(fresh.string(), mib * 1024 * 1024, 5);
    blockmend::create_zsync_file(fresh, fresh.string() + ".zsync");
    // Read back for its block size, so that the changes of the old copy fall on the blocks the
    // control file describes.
    const auto info = blockmend::read_zsync_file(fresh.string() + ".zsync");
    writeOldCopy(fresh, work / "old.zuvo", info.block_size);
    const std::string blake3 = zuvo::common::compute_file_hash(fresh.string(), "blake3");

    // The own depot on the fake service, the main and the updater configuration.
    fake.setScenario(fmt::format(R"({{"users": {{"{}": "{}", "adminuser": "adminpass-123"}}}})", kDepot, kKey));
    {
      zuvo::common::client::ServiceClientOptions o;
      o.username = zuvo::test::FakeService::kUser;
      o.password = zuvo::test::FakeService::kPassword;
      o.ca_cert_file = fake.caCert();
      o.proxy_url = std::nullopt;
      zuvo::common::client::ServiceClient admin(fake.baseUrl(), o);
      admin.connect();
      // The outer list holds the arguments of the call, the inner one the objects to create. The
      // id and key are also those of the scenario and of zuvo.conf, so change them only through
      // the constants.
      admin.jsonrpc("host_createObjects",
                    Value(List{Value(List{Value(Map{{"type", Value("ZuvoDepotserver")},
                                                    {"id", Value(kDepot)},
                                                    {"repositoryRemoteUrl", Value("webdavs://localhost/repository")},
                                                    {"zuvoHostKey", Value(kKey)}})})}));
    }
    // The unnamed stream is destroyed at the end of the statement, which closes the file before
    // the child needs it.
    std::ofstream(root / "etc/zuvo/zuvo.conf")
        << fmt::format("[host]\nid = \"{}\"\nkey = \"{}\"\nserver-role = \"depotserver\"\n\n[service]\nurl = \"{}\"\n",
                       kDepot, kKey, fake.baseUrl());
    std::ofstream(root / "etc/os-release") << "ID=debian\n";
    const fs::path configFile = work / "updater.conf";
    std::ofstream(configFile) << fmt::format(
        "[general]\nrepositoryconfigdir = {}\npackagedir = {}\n[repository_bench]\nactive = true\nbaseurl = {}\n"
        "dirs = /\n",
        (work / "repos.d").string(), packages.string(), fake.repositoryUrl());

    zuvo::test::StandIns standIns;
    standIns.guardTrustStore();
    standIns.add("zuvoconfd");
    const std::string url = fake.repositoryUrl() + "/" + name;
    const fs::path target = packages / name;
    // The captures are references, but after the fork they refer to the child's own copy of the
    // memory. Only the returned text, or the error, reaches the parent.
    auto result = zuvo::test::runWithStandIns(standIns, [&] {
      ::setenv("HOME", (work / "home").c_str(), 1);
      // The root is switched before the configuration is reset and given its file, so that it is
      // the zuvo.conf written above.
      zuvo::common::setSystemRootForTests(root.string());
      zuvo::common::config::ZuvoConfig::resetForTests();
      zuvo::common::config::ZuvoConfig::set_config_file(zuvo::common::config::ZUVO_CONFIG_FILE);
      Map settings = up::DEFAULT_CONFIG();
      settings.set("configFile", Value(configFile.string()));
      up::ZuvoPackageUpdater updater(settings);
      const auto repository = up::getRepositories(updater.config).at(0);
      auto session = updater.makeSession(repository);
      // Filled by hand, so the timed part contains no search of the repository for packages.
      up::RepositoryPackageInfo package;
      package.repository = repository;
      package.package_file = url;
      package.product_id = "bench";
      package.version = "1.0-2";
      package.filename = name;
      package.blake3_hash = blake3;
      package.zsync_file = url + ".zsync";

      // The old copy gets the name of an earlier version, distinct from the target's, and is put
      // in place before the clock starts.
      fs::copy_file(work / "old.zuvo", packages / "bench_1.0-1.zuvo");
      std::optional<up::LocalPackageInfo> local(up::LocalPackageInfo((packages / "bench_1.0-1.zuvo").string(), "bench", "1.0-1"));
      bool verified = false;
      // Verification counts as part of the time, as b3sum does on the other side.
      const double zsync = zuvo::bench::timed([&] {
        updater.get_package(package, local, *session, nullptr, true);
        verified = updater._verifyDownloadedPackage(target.string(), package);
      });
      if (!verified) throw std::runtime_error("the zsync result did not verify");
      // The second transfer must start without the finished file of the first.
      fs::remove(target);
      const double whole = zuvo::bench::timed([&] { verified = updater.downloadPackage(package, *session, nullptr); });
      if (!verified) throw std::runtime_error("the whole download did not verify");
      // One high-water mark for the child's whole life, so it covers both transfers together;
      // Linux gives it in KiB.
      struct rusage usage {};
      ::getrusage(RUSAGE_SELF, &usage);
      // The order and the spaces must match the sscanf in the parent.
      return fmt::format("{} {} {}", zsync, whole, usage.ru_maxrss);
    });
    if (!result.ok) throw std::runtime_error(result.error);
    double oursZsync = 0, oursWhole = 0;
    long peakKib = 0;
    std::sscanf(result.value.c_str(), "%lf %lf %ld", &oursZsync, &oursWhole, &peakKib);

    const std::string theirs = (work / "theirs.zuvo").string();
    // The control file is read from disk, so -u tells zsync the URL from which to resolve the
    // package's address. The seed is the copy in the work directory, not the one given to the
    // updater.
    const double theirZsync =
        runTimed({"zsync", "-q", "-i", (work / "old.zuvo").string(), "-o", theirs, "-u", url + ".zsync",
                  fresh.string() + ".zsync"}) +
        runTimed({"b3sum", theirs});
    fs::remove(theirs);
    const double theirWhole = runTimed({"curl", "-s", "-o", theirs, url}) + runTimed({"b3sum", theirs});

    std::printf("package %llu MiB, block size %u, 1 %% of blocks changed\n", static_cast<unsigned long long>(mib),
                info.block_size);
    // A ratio above 1 means the updater was slower: 6 s against 5 s prints 1.20. The goals are
    // only printed; missing one does not change the exit code.
    std::printf("zsync update + verify:  updater %7.2f s   zsync -i + b3sum %7.2f s   ratio %.2f (goal <= 1.5)\n",
                oursZsync, theirZsync, oursZsync / theirZsync);
    std::printf("whole download + verify: updater %7.2f s   curl -o + b3sum  %7.2f s   ratio %.2f (goal <= 1.2)\n",
                oursWhole, theirWhole, oursWhole / theirWhole);
    std::printf("updater peak memory: %ld KiB\n", peakKib);
    // Reached only on success; after an error the files stay until the next run with this
    // directory.
    fs::remove_all(work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
