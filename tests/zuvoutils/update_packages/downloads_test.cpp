// The updater's downloads against the fake repository: the zsync path from
// a local older package, whole downloads, the digest check with its retry,
// and the tidy-up of the package directory.
#include "zuvoutils/update_packages/downloads.hpp"
#include "report_lines.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "blockmend/zsync_file.hpp"
#include "zuvocommon/utils/file_hash.hpp"
#include "zuvoutils/update_packages/engine_fixture.hpp"

namespace zuvo::utils::update_packages {
namespace {

using namespace engine_testing;

// Builds an old and a new package that differ in three places, publishes the new one in the fake
// repository and lets the updater fetch it. A test writes the index, places local files, sets the
// fake's scenario and then calls run(), which works in a forked child and hands back error, log,
// report and product ids as one map. The checks combine that map with the requests the fake
// recorded and with what is left in the package directory. Directory and request log outlive a
// run, so tests with several runs clear them where an earlier round would distort the next. The
// last test drives the zsync analysis guard on its own with a fake clock.
constexpr std::size_t kSize = 600 * 1024;
const std::string kOld = "pkg_1.0-1.zuvo";
const std::string kNew = "pkg_1.0-2.zuvo";

// A fixed seed gives the same bytes in each run, so a failure can be repeated. Random content also
// has practically no equal blocks, so zsync finds a match only where two files really share data.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

class UpdaterDownloads : public UpdaterEngine {
 protected:
  void SetUp() override {
    UpdaterEngine::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function only. Without this
    // check the code below would go on with a half-built fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    oldContent_ = randomBytes(kSize, 7);
    // Starting from a copy keeps both files the same length and in step. XOR with a nonzero mask
    // changes each byte it touches, so 3 * 3000 = 9000 of the 614400 bytes differ, the last of
    // them at offset 592999.
    newContent_ = oldContent_;
    // A few changed blocks, far apart.
    for (std::size_t offset : {std::size_t(10000), std::size_t(300000), std::size_t(590000)})
      for (std::size_t i = 0; i < 3000; ++i) newContent_[offset + i] = static_cast<char>(newContent_[offset + i] ^ 0x5A);
    test::writeFile(repoRoot() + "/" + kNew, newContent_);
    // Has to follow the write above, as the block checksums are computed from the published file.
    blockmend::create_zsync_file(repoRoot() + "/" + kNew, repoRoot() + "/" + kNew + ".zsync", true);
    // Replaces the configuration without repositories that the base SetUp wrote. The section
    // suffix is the name that error messages show, as in "repository 'main'".
    writeConfig(fmt::format("[repository_main]\nactive = true\nbaseurl = {}\ndirs = /\n", fake().repositoryUrl()));
  }

  /// The repository's index: the new package with the given digests.
  void index(bool md5, bool blake3, bool zsync = true) {
    common::package::RepoMetaPackageCollection collection;
    common::package::RepoMetaPackage p;
    p.product_id = "pkg";
    p.product_version = "1.0";
    p.package_version = "2";
    p.url = Value(kNew);
    // Without this URL the index offers no zsync transfer, which is how tests force a whole
    // download.
    if (zsync) p.zsync_url = Value(kNew + ".zsync");
    // The digests are taken from the published file at this moment, so the index matches it; a
    // test that wants a wrong digest has to write its own index afterwards.
    if (md5) p.md5_hash = common::compute_file_hash(repoRoot() + "/" + kNew, "md5");
    if (blake3) p.blake3_hash = common::compute_file_hash(repoRoot() + "/" + kNew, "blake3");
    collection.add_package_meta(p, std::nullopt, 0);
    collection.write_metafile(repoRoot() + "/packages.json");
  }
  void localOld() { test::writeFile(packageDir() + "/" + kOld, oldContent_); }

  /// Runs get_packages for every package; the map gets "fetched" (product
  /// ids) and "report".
  Map run() {
    // The lambda runs in the forked child, so only what it stores in the map reaches the test;
    // changes to fixture members there would be lost.
    return withEngine([](ZuvoPackageUpdater& u, Map& out) {
      DummyNotifier report;
      // Called on both ways out, so a failing run still delivers the lines reported before the
      // error.
      auto keepReport = [&] {
        List lines;
        for (const auto& l : reportLines(report)) lines.push_back(Value(l));
        out.set("report", Value(lines));
      };
      List fetched;
      try {
        for (const auto& p : u.get_packages(&report, true)) fetched.push_back(Value(p.product_id));
      } catch (...) {
        // The report is stored before the rethrow, because withEngineAs then catches the
        // exception, adds "error" to the same map and returns it. "fetched" stays unset in that
        // case.
        keepReport();
        throw;
      }
      keepReport();
      out.set("fetched", Value(fetched));
    });
  }

  // An empty range stands for a request of the whole file; bytes is the body size the fake
  // recorded for the answer.
  struct Get {
    std::string range;
    std::int64_t bytes;
  };
  /// The GET requests for the new package file.
  std::vector<Get> packageGets() {
    std::vector<Get> gets;
    const Value requests = fake().requests();
    for (const auto& request : requests.asList()) {
      const Map& m = request.asMap();
      // The path is compared in full, so requests for the ".zsync" file or the index are not
      // counted as package downloads.
      if (m.get("method", Value()).str() != "GET" || m.get("path", Value()).str() != "/repository/" + kNew) continue;
      const Value headers = m.get("headers", Value());
      const Value range = headers.asMap().get("range", Value());
      gets.push_back({range.isNone() ? std::string() : range.str(), m.get("body_bytes", Value(0)).asInt()});
    }
    return gets;
  }
  std::string newFile() const { return packageDir() + "/" + kNew; }
  static bool contains(const Map& out, const std::string& text) {
    return UpdaterEngine::text(out, "log").find(text) != std::string::npos;
  }

  /// The directory holds the new package and its side files only; the
  /// ".md5" has 32 characters and the ".zsync" is read by Debian's zsync.
  void expectTidyDirectory() {
    // listing() sorts the names, so the order here is fixed. Exact equality also means that the
    // older package, a ".part" file and any ".zsync-tmp" leftover are gone.
    EXPECT_EQ(listing(packageDir()), (std::vector<std::string>{kNew, kNew + ".md5", kNew + ".zsync"}));
    EXPECT_EQ(test::readFile(newFile()), newContent_);
    EXPECT_EQ(test::readFile(newFile() + ".md5"), common::compute_file_hash(newFile(), "md5"));
    const std::string out = tmp_ / "zsync-check";
    // zsync writes its scratch file in its working directory and renames it
    // to the output: started beside the output, whatever filesystem the
    // test's own working directory is on.
    const auto r = test::runProcess(
        {"env", "-C", tmp_.path(), "/usr/bin/zsync", "-q", "-i", newFile(), "-o", out, newFile() + ".zsync"});
    // The finished package is given as the seed, so zsync finds all blocks locally and exit code 0
    // depends on the checksums in the ".zsync" file fitting the content.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(test::readFile(out), newContent_);
  }

  std::string oldContent_;
  std::string newContent_;
};

TEST_F(UpdaterDownloads, LocalPackageWithMatchingDigestIsOnlyVerified) {
  index(true, true);
  test::writeFile(newFile(), newContent_);
  // A wrong side file must neither stop the verification nor survive it: expectTidyDirectory()
  // compares it with the real digest.
  test::writeFile(newFile() + ".md5", "stale");
  const Map out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  // A package that is already there and verified is still returned as fetched.
  EXPECT_EQ(out.get("fetched", Value()), Value(List{Value("pkg")}));
  EXPECT_TRUE(packageGets().empty());
  // Both digests are in the index, and the log shows that blake3 is the one used.
  EXPECT_TRUE(contains(out, "pkg: blake3 hash match, package download verified"));
  expectTidyDirectory();
}

TEST_F(UpdaterDownloads, RightsFailuresNameDirectoryAndFiles) {
  index(true, false);
  const std::string dir = packageDir();
  const Map out = withEngine([&](ZuvoPackageUpdater& u, Map&) {
    // Registered inside the child, so the permission registry of the test process stays unchanged.
    // The user does not exist, which makes setting the rights fail.
    common::config::PermissionRegistry::instance().register_permission(std::make_shared<common::config::DirPermission>(
        dir, "no-such-user-here", std::nullopt, 0640, 0750));
    DummyNotifier report;
    u.get_packages(&report, true);
  });
  // Failed rights are logged, but they do not end the run with an error.
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_TRUE(contains(out, "Failed to set rights on directory '" + dir + "': ")) << text(out, "log");
  EXPECT_TRUE(contains(out, "Failed to set rights on file '" + newFile() + ".md5': ")) << text(out, "log");
  EXPECT_TRUE(contains(out, "Failed to set rights on file '" + newFile() + ".zsync': ")) << text(out, "log");
}

TEST_F(UpdaterDownloads, ZsyncFetchesOnlyChangedRanges) {
  index(true, false);
  localOld();
  const Map out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  const auto gets = packageGets();
  ASSERT_FALSE(gets.empty());
  std::int64_t fetched = 0;
  for (const auto& g : gets) {
    // A request without a range would mean that the updater fell back to a whole download.
    EXPECT_FALSE(g.range.empty());
    // Ranges in one header are separated by commas, so commas plus one is their number: two ranges
    // have one comma. A single request may ask for at most 100.
    EXPECT_LE(std::count(g.range.begin(), g.range.end(), ',') + 1, 100);
    fetched += g.bytes;
  }
  // The limit is 614400 / 4 = 153600 bytes, well above the 9000 changed bytes, which leaves room
  // for block rounding and multipart framing.
  EXPECT_LT(fetched, static_cast<std::int64_t>(kSize) / 4);
  EXPECT_TRUE(contains(out, "Zsync of '" + fake().repositoryUrl() + "/" + kNew + "' completed"));
  EXPECT_TRUE(contains(out, "pkg: md5 hash match, package download verified"));
  EXPECT_TRUE(contains(out, "Need to fetch "));
  expectTidyDirectory();
}

TEST_F(UpdaterDownloads, NoByteRangesMeansAWholeDownload) {
  index(true, false);
  localOld();
  fake().setScenario(R"({"repository": {"accept_ranges": false}})");
  const Map out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  const auto gets = packageGets();
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].range, "");
  EXPECT_TRUE(contains(out, "Cannot use zsync, server or proxy does not accept byte ranges"));
  // Looks in the report rather than the log, and stops at "(~" because the figure after it is not
  // fixed.
  EXPECT_NE(text(out, "report").find("Download of '" + fake().repositoryUrl() + "/" + kNew + "' completed (~"),
            std::string::npos);
  expectTidyDirectory();
}

TEST_F(UpdaterDownloads, CorruptedBlocksLeadToOneWholeDownload) {
  for (const bool digest : {true, false}) {
    SCOPED_TRACE(digest ? "with digest" : "without digest");
    // The first round leaves the new package here with valid content; without clearing, the second
    // would only verify it and request nothing.
    for (const auto& name : listing(packageDir())) fs::remove(packageDir() + "/" + name);
    fake().clearRequests();
    index(digest, false);
    localOld();
    fake().setScenario(R"({"repository": {"corrupt_ranges": true}})");
    const Map out = run();
    ASSERT_EQ(text(out, "error"), "") << text(out, "log");
    const auto gets = packageGets();
    // At least one range request that brought corrupted blocks, plus the whole download that
    // repairs the result.
    ASSERT_GE(gets.size(), 2u);
    EXPECT_EQ(gets.back().range, "");  // the one whole download comes last
    EXPECT_EQ(std::count_if(gets.begin(), gets.end(), [](const Get& g) { return g.range.empty(); }), 1);
    // The mismatch is found through the checksum in the zsync file itself, so it shows up in the
    // round without an index digest too.
    EXPECT_TRUE(contains(out, "Failed to patch file, SHA-1 mismatch"));
    if (digest) { EXPECT_TRUE(contains(out, "pkg: zsync download has failed, trying full download")); }
    expectTidyDirectory();
  }
}

TEST_F(UpdaterDownloads, PackageWithoutDigestIsDownloadedWithAWarning) {
  index(false, false, false);
  const Map out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_EQ(out.get("fetched", Value()), Value(List{Value("pkg")}));
  // Missing digests lead to a warning, not to a refusal; the package still counts as fetched.
  EXPECT_TRUE(contains(out, "pkg: Cannot verify download of package: neither blake3 nor md5 hash available"));
  EXPECT_EQ(test::readFile(newFile()), newContent_);
}

TEST_F(UpdaterDownloads, ShortBodyKeepsThePreviousFile) {
  index(true, false, false);
  test::writeFile(newFile(), "previous content");
  // The fault is limited to the package's path, so the index is still delivered complete and the
  // run gets as far as the download.
  fake().setScenario(R"({"repository": {"fault": "cut_body", "fault_paths": ["/repository/pkg_1.0-2.zuvo"]}})");
  const Map out = run();
  // The fake sends half of the body, so the message reads "only 307200 of 614400 bytes
  // transferred".
  EXPECT_NE(text(out, "error").find(fmt::format("Failed to complete download, only {} of {} bytes transferred",
                                                kSize / 2, kSize)),
            std::string::npos)
      << text(out, "error");
  EXPECT_EQ(test::readFile(newFile()), "previous content");
  EXPECT_FALSE(fs::exists(newFile() + ".part"));
}

TEST_F(UpdaterDownloads, ConnectionLostOnThePackageNamesTheRepository) {
  index(true, false, false);
  fake().setScenario(R"({"repository": {"drop_paths": ["/repository/pkg_1.0-2.zuvo"]}})");
  const Map out = run();
  // Only the beginning is compared, since the text after the colon is the cause given by the
  // connection.
  EXPECT_TRUE(text(out, "error").starts_with("Failed to download Package from repository 'main' (" +
                                             fake().repositoryUrl() + "): "))
      << text(out, "error");
  EXPECT_FALSE(fs::exists(newFile()));
  EXPECT_FALSE(fs::exists(newFile() + ".part"));
}

TEST_F(UpdaterDownloads, StalePartFileAndPlantedLinkAreNotWrittenThrough) {
  index(true, false, false);
  const std::string victim = tmp_ / "victim";
  test::writeFile(victim, "keep me");
  // If the download opened this name for writing and followed the link, the victim's content would
  // be replaced.
  fs::create_symlink(victim, newFile() + ".part");
  Map out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_EQ(test::readFile(victim), "keep me");
  // The index names no zsync file here, yet the directory must still end up with one beside the
  // package.
  expectTidyDirectory();

  // A plain leftover of an earlier run is replaced too.
  fs::remove(newFile());
  // Twice the package's size, so appending to the file or overwriting it without truncating would
  // leave extra bytes and fail the content check.
  test::writeFile(newFile() + ".part", std::string(kSize * 2, 'x'));
  out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  expectTidyDirectory();
}

TEST_F(UpdaterDownloads, InterruptedPatchLeftoverServesAsSource) {
  index(true, false);
  // The older package shares nothing with the new one; the leftover of an
  // interrupted transfer holds most of the new content.
  test::writeFile(packageDir() + "/" + kOld, randomBytes(kSize, 99));
  // Holds the first 574400 bytes of the new content, so about 40000 are missing. Had the leftover
  // not been used, nearly all 614400 bytes would have to be fetched, far over the limit of 153600
  // below.
  test::writeFile(newFile() + ".zsync-tmp-1700000000000", newContent_.substr(0, kSize - 40000));
  const Map out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  std::int64_t fetched = 0;
  for (const auto& g : packageGets()) fetched += g.bytes;
  EXPECT_LT(fetched, static_cast<std::int64_t>(kSize) / 4);
  expectTidyDirectory();  // the leftover is gone
}

// A failed update leaves the older package under its own name with its own
// content, and no file under the new package's name (only leftovers of an
// interrupted patch, which the next transfer takes as a source); the next
// good run fetches the package and leaves the directory tidy.
TEST_F(UpdaterDownloads, FailedUpdateKeepsTheOlderPackageUnderItsName) {
  struct Case {
    const char* name;
    const char* scenario;
    // False replaces the index by one whose md5 does not fit the package.
    bool rightMd5;
    std::string error;
  };
  // The cut range answers are paired with a wrong md5 because the updater recovers from them by a
  // whole download; only the digest mismatch makes that second attempt fail as well.
  const std::vector<Case> cases = {
      {"cut body", R"({"repository": {"fault": "cut_body", "fault_paths": ["/repository/pkg_1.0-2.zuvo"]}})", true,
       "Failed to complete download, only "},
      {"cut range answer", R"({"repository": {"cut_ranges": true}})", false, "pkg: md5sum mismatch"},
      {"wrong md5", R"({"repository": {}})", false, "pkg: md5sum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : listing(packageDir())) fs::remove(packageDir() + "/" + name);
    index(true, false);
    // Overwrites the index just written with the same package, version and URLs, so the digest is
    // the only difference.
    if (!c.rightMd5) {
      common::package::RepoMetaPackageCollection collection;
      common::package::RepoMetaPackage p;
      p.product_id = "pkg";
      p.product_version = "1.0";
      p.package_version = "2";
      p.url = Value(kNew);
      p.zsync_url = Value(kNew + ".zsync");
      p.md5_hash = std::string(32, '0');
      collection.add_package_meta(p, std::nullopt, 0);
      collection.write_metafile(repoRoot() + "/packages.json");
    }
    localOld();
    fake().setScenario(c.scenario);
    const Map out = run();
    EXPECT_NE(text(out, "error").find(c.error), std::string::npos) << text(out, "error") << text(out, "log");
    EXPECT_EQ(test::readFile(packageDir() + "/" + kOld), oldContent_);
    // A ".part" file, an ".md5" or the new package itself would fail here; only the older package
    // and unfinished zsync output may remain.
    for (const auto& name : listing(packageDir()))
      EXPECT_TRUE(name == kOld || name.starts_with(kNew + ".zsync-tmp")) << name;

    // Lifts the fault and restores the right digest, but keeps the directory, so the good run has
    // to cope with what the failed one left.
    fake().setScenario(R"({"repository": {}})");
    index(true, false);
    const Map again = run();
    ASSERT_EQ(text(again, "error"), "") << text(again, "log");
    expectTidyDirectory();
  }
}

// Runs that fail (the zsync transfer and the whole download both cut) never
// leave more than one unfinished zsync output of the package, and a later
// run whose zsync fails but whose whole download is verified leaves none.
TEST_F(UpdaterDownloads, FailedZsyncRunsLeaveAtMostOneLeftover) {
  index(true, false);
  localOld();
  const auto leftovers = [&] {
    std::vector<std::string> out;
    for (const auto& name : listing(packageDir()))
      if (name.find(".zsync-tmp") != std::string::npos) out.push_back(name);
    return out;
  };
  fake().setScenario(R"({"repository": {"fault": "cut_body", "fault_paths": ["/repository/pkg_1.0-2.zuvo"]}})");
  // If each failed run added its own output, the count would grow to three; it has to stay at one
  // after every attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const Map out = run();
    EXPECT_NE(text(out, "error"), "") << text(out, "log");
    EXPECT_EQ(leftovers().size(), 1u) << testing::PrintToString(listing(packageDir()));
    EXPECT_EQ(test::readFile(packageDir() + "/" + kOld), oldContent_);
  }
  // Now only range answers are cut, so zsync fails again while the whole download gets through,
  // and the leftover must be removed without a successful patch.
  fake().setScenario(R"({"repository": {"cut_ranges": true}})");
  const Map out = run();
  ASSERT_EQ(text(out, "error"), "") << text(out, "log");
  EXPECT_TRUE(contains(out, "pkg: zsync download has failed, trying full download")) << text(out, "log");
  expectTidyDirectory();
}

TEST(ZsyncAnalysisGuard, StopsSlowAnalysisOfLargeFiles) {
  struct Step {
    double seconds;         // time since the previous call
    std::uint64_t position;
    std::int64_t rate;      // the smoothed rate after the call
    bool stop;
  };
  // The expected rates follow 0.7 * old + 0.3 * current, starting from 0: 4000000 bytes in one
  // second give 1200000, and the same again gives 840000 + 1200000 = 2040000. Stopping takes both
  // a low rate and enough progress: 817200 at position 7000000 stops, 147000 at 4900000 does not.
  // With no time passed the rate stays 0 and there is no division by zero.
  const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
      {"fast", {{1, 4000000, 1200000, false}, {1, 8000000, 2040000, false}}},
      {"slow past the limit", {{1, 3000000, 900000, false}, {1, 6000000, 1530000, false}, {2, 6500000, 1146000, false},
                               {10, 7000000, 817200, true}}},
      {"slow below the limit", {{10, 4900000, 147000, false}}},
      {"no time passed", {{0, 5000000, 0, true}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    // Made before the guard, so that the guard's start lies on the fake time and the first step's
    // seconds count from there. Each case gets a new pair, as the rate carries over between calls.
    test::FakeClock clock;
    ZsyncAnalysisGuard guard;
    for (const auto& step : steps) {
      clock.sleep(step.seconds);
      EXPECT_EQ(guard(step.position, 10000000), step.stop);
      // Read after the call, because the call is what updates the rate.
      EXPECT_EQ(guard.rate(), step.rate);
    }
  }
}

}  // namespace
}  // namespace zuvo::utils::update_packages
