// zuvo-package-manager's uploads into depot repositories, as a subprocess in
// the sandbox against the fake service's depots (WebDAV trees, depot methods
// with Debian's rdiff and zsyncmake).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/pty_terminal.hpp"
#include "support/tmux_session.hpp"
#include "zuvoutils/package_manager/sandbox_fixture.hpp"

namespace zuvo::utils::package_manager {
namespace {

const std::string kA = "depot-a.zuvo.test";
const std::string kB = "depot-b.zuvo.test";
const std::string kC = "depot-c.zuvo.test";

// Bytes that compress badly, so that the package size follows the payload.
std::string noise(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

class PackageManagerUploadTest : public PackageManagerSandboxTest {
 protected:
  void SetUp() override {
    PackageManagerSandboxTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    seedUploadDepots({kA, kB, kC});
  }

  test::ProcessResult upload(std::vector<std::string> args) {
    args.insert(args.begin(), "-u");
    return runLogged(args);
  }

  /// An upload of `file` to depot A killed (SIGKILL: no clean-up of its
  /// own runs) once its transfer wrote the first bytes there (the PUT
  /// stalls); the scenario is left stalling PUTs.
  void killMidTransfer(const std::string& file) {
    fake().setScenario(R"({"webdav": {"put_stall": true}})");
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "cut=$1; shift; \"$@\" & p=$!; n=0; until [ -s \"$cut\" ] || [ $n -ge 1200 ]; do sleep 0.1; n=$((n+1)); "
        "done; kill -KILL $p; wait $p; echo \"exit=$?\"",
        "sh", depotTree(kA) + "/" + file};
    for (const std::string& word : box_->command("zuvo-package-manager", {"-q", "-u", "-n", "-d", kA, file}))
      argv.push_back(word);
    const auto killed = test::runProcess(argv, {}, {{"HOME", box_->home()}});
    ASSERT_NE(killed.out.find("exit=137"), std::string::npos) << killed.out << killed.err;
  }

  /// An upload of `file` to depot A started on a terminal of its own
  /// (`first`), stalled once its transfer wrote the first bytes there (the
  /// scenario is left stalling PUTs).
  void startStalledUpload(const std::string& file, std::unique_ptr<test::Terminal>& first) {
    const std::string cut = depotTree(kA) + "/" + file;
    fake().setScenario(R"({"webdav": {"put_stall": true}})");
    first = std::make_unique<test::Terminal>(box_->command("zuvo-package-manager", {"-q", "-u", "-n", "-d", kA, file}),
                                             std::map<std::string, std::string>{{"HOME", box_->home()}});
    ASSERT_TRUE(test::eventually(
        [&] {
          first->readAvailable();
          return fs::exists(cut) && fs::file_size(cut) > 0;
        },
        120))
        << first->shown();
  }
};

TEST_F(PackageManagerUploadTest, FullUploadThenUpToDate) {
  const std::string file = buildProductPackage("prod", "1.0", noise(200000, 1));
  auto first = upload({"-n", "-d", kA, file});
  ASSERT_EQ(first.exitCode, 0) << first.err << log_;
  EXPECT_EQ(test::readFile(depotTree(kA) + "/" + file), test::readFile(work(file)));
  EXPECT_EQ(namesIn(depotTree(kA)), (std::set<std::string>{file, file + ".md5", file + ".zsync"}));
  EXPECT_EQ(test::readFile(depotTree(kA) + "/" + file + ".md5").substr(0, 32),
            test::runProcess({"md5sum", work(file)}).out.substr(0, 32));
  EXPECT_TRUE(logged(fmt::format("(severity 4): Upload of {} successful", file))) << log_;
  EXPECT_TRUE(logged(fmt::format("Upload of '{}' to depot '{}' successful", file, kA))) << log_;
  // Nothing went to the other depots.
  EXPECT_TRUE(namesIn(depotTree(kB)).empty());

  // The same file again: size and checksum match, nothing is sent.
  fake().clearRequests();
  auto again = upload({"-n", "-d", kA, file});
  ASSERT_EQ(again.exitCode, 0) << again.err << log_;
  EXPECT_TRUE(davRequests("PUT").empty());
  EXPECT_TRUE(logged(fmt::format("No need to upload, '{}' is up to date on '{}'", file, kA))) << log_;
  EXPECT_TRUE(logged(fmt::format("(severity 4): No need to upload, {} is up to date", file))) << log_;
  ASSERT_EQ(rpcCalls("depot_getMD5Sum").size(), 1u);
  EXPECT_EQ(rpcCalls("depot_getMD5Sum")[0].get("rpc", Value()).asMap().get("params", Value()).asList().at(0).str(),
            "/var/lib/zuvo/repository/" + file);
}

TEST_F(PackageManagerUploadTest, SameSizeOtherChecksumIsOverwritten) {
  const std::string file = buildProductPackage("prod", "1.0", noise(50000, 2));
  std::string stale = test::readFile(work(file));
  stale[stale.size() / 2] ^= 0x55;
  test::writeFile(depotTree(kA) + "/" + file, stale);
  test::writeFile(depotTree(kB) + "/" + file, stale);
  // The stale file's own ".md5": the verification after the upload looks at
  // the new file itself, not at this side file.
  test::writeFile(depotTree(kA) + "/" + file + ".md5",
                  test::runProcess({"md5sum", depotTree(kA) + "/" + file}).out.substr(0, 32));

  auto r = upload({"-n", "-d", kA, file});
  ASSERT_EQ(r.exitCode, 0) << r.err << log_;
  EXPECT_EQ(davRequests("PUT").size(), 1u);
  EXPECT_TRUE(logged(fmt::format("MD5sum of source and destination differs on depot '{}'", kA))) << log_;
  EXPECT_TRUE(logged(fmt::format("Overwriting destination '{}' on depot '{}'", file, kA))) << log_;
  EXPECT_EQ(test::readFile(depotTree(kA) + "/" + file), test::readFile(work(file)));
  EXPECT_EQ(rpcCalls("depot_getMD5Sum").size(), 2u);  // before and after

  // -o: no size or checksum look before the upload.
  fake().clearRequests();
  auto forced = upload({"-n", "-o", "-d", kB, file});
  ASSERT_EQ(forced.exitCode, 0) << forced.err << log_;
  EXPECT_EQ(davRequests("PUT").size(), 1u);
  EXPECT_EQ(rpcCalls("depot_getMD5Sum").size(), 1u);  // the verification only
  EXPECT_FALSE(logged("Size of source and destination")) << log_;
  EXPECT_EQ(test::readFile(depotTree(kB) + "/" + file), test::readFile(work(file)));
}

TEST_F(PackageManagerUploadTest, FreeSpaceLimit) {
  const std::string file = buildProductPackage("prod", "1.0", noise(30000, 3));
  const auto size = static_cast<std::int64_t>(fs::file_size(work(file)));
  fake().setScenario(fmt::format(R"({{"depot_disk": {{"{}": {{"available": {}, "usage": 0.2}},
                                     "{}": {{"available": {}, "usage": 0.2}}}}}})",
                                 kA, size, kB, size - 1));
  auto r = upload({"-n", "-d", kA + "," + kB, file});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(fs::exists(depotTree(kA) + "/" + file));
  EXPECT_FALSE(fs::exists(depotTree(kB) + "/" + file));
  const std::string needed = fmt::format("{}", static_cast<double>(size) / 1048576.0);
  const std::string available = fmt::format("{}", static_cast<double>(size - 1) / 1048576.0);
  const std::string text =
      fmt::format("Not enough disk space on depot '{}': {}MB needed, {}MB available", kB, needed, available);
  EXPECT_NE(r.err.find(fmt::format("Errors occurred: \n   Failure while processing Upload of package(s) {} to "
                                   "repository '{}':\n      {}\n",
                                   "/tmp/work/" + file, kB, text)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(errorFrame("Failed to process command 'upload': 1 errors during the processing of tasks.")),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(logged("(severity 0): Not enough disk space: 0MB needed, 0MB available")) << log_;
  EXPECT_TRUE(logged("(severity 2): Error: " + text)) << log_;
}

TEST_F(PackageManagerUploadTest, CustomNameLocalDepotAndUsageWarning) {
  const std::string file = buildProductPackage("prod", "1.0", noise(20000, 4), {}, "cust");
  ASSERT_EQ(file, "prod_1.0-1~cust.zuvo");
  // An older package in the local depot: the local depot never gets a delta.
  test::writeFile(depotTree(kLocal) + "/prod_0.9-1.zuvo", noise(20000, 4));
  fake().setScenario(fmt::format(R"({{"depot_disk": {{"{}": {{"available": 1000000000, "usage": 0.9}}}}}})", kLocal));
  auto r = upload({file});
  ASSERT_EQ(r.exitCode, 0) << r.err << log_;
  EXPECT_TRUE(logged("Custom-package detected, try to fix that.")) << log_;
  EXPECT_EQ(namesIn(depotTree(kLocal)),
            (std::set<std::string>{"prod_1.0-1.zuvo", "prod_1.0-1.zuvo.md5", "prod_1.0-1.zuvo.zsync"}));
  EXPECT_EQ(test::readFile(depotTree(kLocal) + "/prod_1.0-1.zuvo"), test::readFile(work(file)));
  EXPECT_TRUE(rpcCalls("depot_librsyncSignature").empty());
  EXPECT_TRUE(logged(fmt::format("Starting upload of '{}' to depot '{}'", file, kLocal))) << log_;
  EXPECT_TRUE(logged(fmt::format("Warning: 90% filesystem usage at repository on depot '{}'", kLocal))) << log_;
  EXPECT_TRUE(logged("(severity 3): Warning: 90% filesystem usage")) << log_;
  for (const char* depot : {kA.c_str(), kB.c_str(), kC.c_str()}) EXPECT_TRUE(namesIn(depotTree(depot)).empty());
}

TEST_F(PackageManagerUploadTest, DeltaUploadRebuiltByRdiff) {
  const std::string payload = noise(300000, 5);
  const std::string oldFile = buildProductPackage("prod", "1.0", payload);
  ASSERT_EQ(upload({"-n", "-d", kA, oldFile}).exitCode, 0) << log_;
  std::string changed = payload;
  for (std::size_t i = 0; i < 1000; ++i) changed[150000 + i] = 'x';
  const std::string newFile = buildProductPackage("prod", "1.1", changed);
  // A leftover delta of this product and depot: the new delta takes ".0".
  const std::string leftover = "prod_" + kA + ".delta";
  test::writeFile(depotTree(kA) + "/" + leftover, "old delta");
  test::writeFile(depotTree(kA) + "/other_1.0-1.zuvo", "another product");
  fake().clearRequests();

  auto r = upload({"-d", kA, newFile});
  ASSERT_EQ(r.exitCode, 0) << r.err << log_;
  ASSERT_EQ(rpcCalls("depot_librsyncSignature").size(), 1u);
  const auto puts = davRequests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].get("path", Value()).str(), "/dav/depots/" + kA + "/" + leftover + ".0");
  EXPECT_LT(puts[0].get("body", Value()).str().size(), fs::file_size(work(newFile)) / 2);
  EXPECT_TRUE(logged("Delta calculated, upload speedup is ")) << log_;
  const auto patch = rpcCalls("depot_librsyncPatchFile");
  ASSERT_EQ(patch.size(), 1u);
  const Value rpc = patch[0].get("rpc", Value());
  const List params = rpc.asMap().get("params", Value()).asList();
  EXPECT_EQ(params.at(0).str(), "/var/lib/zuvo/repository/" + oldFile);
  EXPECT_EQ(params.at(1).str(), "/var/lib/zuvo/repository/" + leftover + ".0");
  EXPECT_EQ(params.at(2).str(), "/var/lib/zuvo/repository/" + newFile);
  // The depot rebuilt the file byte for byte (compared by cmp).
  EXPECT_EQ(test::runProcess({"cmp", depotTree(kA) + "/" + newFile, work(newFile)}).exitCode, 0);
  // Of this product only the new package and its side files are left.
  EXPECT_EQ(namesIn(depotTree(kA)),
            (std::set<std::string>{newFile, newFile + ".md5", newFile + ".zsync", "other_1.0-1.zuvo"}));
  // No delta file is left on this machine either.
  for (const auto& entry : fs::recursive_directory_iterator(box_->tmpDir()))
    EXPECT_EQ(entry.path().string().find(".delta"), std::string::npos) << entry.path();
}

TEST_F(PackageManagerUploadTest, TransferLimitKeepsOnePutAtATime) {
  const std::string file = buildProductPackage("prod", "1.0", noise(10000, 6));
  fake().setScenario(R"({"webdav": {"put_delay": 0.5}})");
  auto r = upload({"-n", "--max-transfers", "1", "-d", kA + "," + kB + "," + kC, file});
  ASSERT_EQ(r.exitCode, 0) << r.err << log_;
  const auto puts = davRequests("PUT");
  ASSERT_EQ(puts.size(), 3u);
  for (const Map& put : puts) EXPECT_EQ(put.get("concurrent_puts", Value(0)).asInt(), 1);
  EXPECT_TRUE(logged("Maximum number transfers reached, waiting")) << log_;

  // Without a limit the three depots are served at once.
  fake().clearRequests();
  for (const std::string& depot : {kA, kB, kC}) fs::remove_all(depotTree(depot)), fs::create_directories(depotTree(depot));
  fake().setScenario(R"({"webdav": {"put_delay": 1.5}})");
  auto free = upload({"-n", "--max-transfers", "0", "-d", kA + "," + kB + "," + kC, file});
  ASSERT_EQ(free.exitCode, 0) << free.err << log_;
  std::int64_t peak = 0;
  for (const Map& put : davRequests("PUT")) peak = std::max(peak, put.get("concurrent_puts", Value(0)).asInt());
  EXPECT_GT(peak, 1);
}

// An interrupt during a slow upload: that upload ends, nothing new starts,
// the errors collected so far are reported.
TEST_F(PackageManagerUploadTest, InterruptLetsTheRunningUploadFinish) {
  const std::string first = buildProductPackage("prod", "1.0", noise(10000, 7));
  const std::string second = buildProductPackage("tool", "2.0", noise(10000, 8));
  fake().setScenario(fmt::format(R"({{"webdav": {{"put_delay": 3}},
                                     "depot_disk": {{"{}": {{"available": 10, "usage": 0.1}}}}}})",
                                 kB));
  std::vector<std::string> argv =
      box_->command("zuvo-package-manager", {"-q", "--log-file", "/tmp/work/pm.log", "--log-file-level", "7", "-u",
                                             "-n", "-d", kA + "," + kB, first, second});
  const std::string log = work("pm.log");
  std::vector<std::string> wrapper = {
      "/bin/sh", "-c",
      "log=$1; shift; \"$@\" & p=$!; n=0; "
      "until grep -q 'Starting upload of' \"$log\" 2>/dev/null || [ $n -ge 200 ]; do sleep 0.1; n=$((n+1)); done; "
      "sleep 0.5; kill -INT $p; wait $p; echo \"exit=$?\"",
      "sh", log};
  wrapper.insert(wrapper.end(), argv.begin(), argv.end());
  const auto r = test::runProcess(wrapper, {}, {{"HOME", box_->home()}});
  log_ = test::readFile(log);
  EXPECT_NE(r.out.find("exit=1"), std::string::npos) << r.out << r.err << log_;
  EXPECT_TRUE(fs::exists(depotTree(kA) + "/" + first)) << log_;
  EXPECT_FALSE(fs::exists(depotTree(kA) + "/" + second)) << log_;
  EXPECT_EQ(davRequests("PUT").size(), 1u);
  EXPECT_TRUE(logged("Aborting task queue 'Upload of package(s)")) << log_;
  EXPECT_NE(r.err.find(fmt::format("Not enough disk space on depot '{}'", kB)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 errors during the processing of tasks."), std::string::npos) << r.err;
}

// The progress screen of an upload to two depots on a real terminal.
TEST_F(PackageManagerUploadTest, ProgressScreenOnTerminal) {
  ZUVO_REQUIRE_TMUX();
  const std::string file = buildProductPackage("prod", "1.0", noise(20000, 9));
  fake().setScenario(R"({"webdav": {"put_delay": 2}, "depot_side_file_delay": 1.5})");
  std::string line;
  for (const std::string& word : box_->command("zuvo-package-manager", {"-n", "-u", "-d", kA + "," + kB, file}))
    line += "'" + word + "' ";
  line += "; echo \"LEFT-$?\"; exec /bin/sh";
  test::TmuxSession term;
  auto started = term.start({"/bin/sh", "-c", line}, 100, 24, {{"LC_ALL", "C.UTF-8"}, {"HOME", box_->home()}});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  const std::string uploading = term.waitFor("Uploading " + file);
  EXPECT_NE(uploading.find(kA + " | "), std::string::npos) << uploading;
  EXPECT_NE(uploading.find(kB + " | "), std::string::npos) << uploading;
  EXPECT_NE(uploading.find("transfers running"), std::string::npos) << uploading;
  term.waitFor("Upload of " + file + " successful");
  const std::string colored = term.coloredScreen();
  const auto at = colored.find("Upload of " + file + " successful");
  ASSERT_NE(at, std::string::npos) << colored;
  const std::string row = colored.substr(colored.rfind('\n', at) + 1, at - colored.rfind('\n', at));
  EXPECT_NE(row.find("\x1b[32"), std::string::npos) << row;  // green
  EXPECT_NE(term.waitFor("LEFT-0").find("LEFT-0"), std::string::npos);
  term.type("echo usable-$((6*7))");
  term.keys({"Enter"});
  EXPECT_NE(term.waitFor("usable-42").find("usable-42"), std::string::npos);
  EXPECT_EQ(test::readFile(depotTree(kB) + "/" + file), test::readFile(work(file)));
}

// Side files of another version listed before the older package are never
// the delta's base; with no older package file at all the upload is whole.
TEST_F(PackageManagerUploadTest, DeltaBaseIsAnOlderPackageFile) {
  const std::string payload = noise(300000, 11);
  const std::string oldFile = buildProductPackage("prod", "1.0", payload);
  ASSERT_EQ(upload({"-n", "-d", kA, oldFile}).exitCode, 0) << log_;
  test::writeFile(depotTree(kA) + "/prod_0.9-1.zuvo.md5", std::string(32, 'a'));  // listed first
  test::writeFile(depotTree(kA) + "/prod_0.9-1.zuvo.zsync", "zsync");
  std::string changed = payload;
  for (std::size_t i = 0; i < 1000; ++i) changed[100000 + i] = 'y';
  const std::string newFile = buildProductPackage("prod", "1.1", changed);
  fake().clearRequests();
  auto r = upload({"-d", kA, newFile});
  ASSERT_EQ(r.exitCode, 0) << r.err << log_;
  const auto signature = rpcCalls("depot_librsyncSignature");
  ASSERT_EQ(signature.size(), 1u);
  EXPECT_EQ(signature[0].get("rpc", Value()).asMap().get("params", Value()).asList().at(0).str(),
            "/var/lib/zuvo/repository/" + oldFile);
  const auto puts = davRequests("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_LT(puts[0].get("body", Value()).str().size(), fs::file_size(work(newFile)) / 2);
  EXPECT_EQ(test::runProcess({"cmp", depotTree(kA) + "/" + newFile, work(newFile)}).exitCode, 0);

  // Only side files of the product: a whole upload.
  fs::remove(depotTree(kA) + "/" + newFile);
  test::writeFile(depotTree(kA) + "/prod_1.1-1.zuvo.md5", std::string(32, 'b'));
  fake().clearRequests();
  const std::string third = buildProductPackage("prod", "1.2", changed);
  r = upload({"-d", kA, third});
  ASSERT_EQ(r.exitCode, 0) << r.err << log_;
  EXPECT_TRUE(rpcCalls("depot_librsyncSignature").empty());
  EXPECT_EQ(test::runProcess({"cmp", depotTree(kA) + "/" + third, work(third)}).exitCode, 0);
}

// An upload that the depot cuts off (it wrote half the file in place and
// dropped the connection) leaves nothing under the package's name; an older
// package of the product stays as it was.
TEST_F(PackageManagerUploadTest, ACutUploadLeavesNothingUnderTheFinalName) {
  const std::string file = buildProductPackage("prod", "1.1", noise(100000, 21));
  const std::string old = "prod_1.0-1.zuvo";
  fake().setScenario(R"({"webdav": {"put_cut": true}})");
  struct Case {
    bool olderPackage;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.olderPackage);
    fs::remove_all(depotTree(kA));
    fs::create_directories(depotTree(kA));
    if (c.olderPackage) test::writeFile(depotTree(kA) + "/" + old, "older package");
    auto r = upload({"-n", "-d", kA, file});
    EXPECT_EQ(r.exitCode, 1) << r.err << log_;
    EXPECT_EQ(davRequests("PUT").empty(), false);
    EXPECT_EQ(namesIn(depotTree(kA)), c.olderPackage ? std::set<std::string>{old} : std::set<std::string>{}) << log_;
    if (c.olderPackage) { EXPECT_EQ(test::readFile(depotTree(kA) + "/" + old), "older package"); }
    EXPECT_TRUE(logged(fmt::format("Removing the incomplete '{}' from the repository", file))) << log_;
  }
}

// A run killed during its transfer (SIGKILL: no clean-up of its own runs)
// leaves half the package under its name, without the ".md5" side file
// that only a verified upload writes. The next run removes it before
// anything else, so that even a run that then fails (no room on the
// depot) leaves nothing cut there; a run that succeeds uploads it whole.
TEST_F(PackageManagerUploadTest, AnUploadKilledMidwayIsRemovedByTheNextRun) {
  const std::string file = buildProductPackage("prod", "1.0", noise(100000, 24));
  const std::string cut = depotTree(kA) + "/" + file;
  killMidTransfer(file);
  ASSERT_EQ(namesIn(depotTree(kA)), std::set<std::string>{file});
  ASSERT_LT(fs::file_size(cut), fs::file_size(work(file)));

  fake().setScenario(fmt::format(R"({{"depot_disk": {{"{}": {{"available": 10, "usage": 0.1}}}}}})", kA));
  auto failed = upload({"-n", "-d", kA, file});
  EXPECT_EQ(failed.exitCode, 1) << failed.err << log_;
  EXPECT_TRUE(logged(fmt::format("Not enough disk space on depot '{}'", kA))) << log_;
  EXPECT_TRUE(logged(fmt::format("Removing '{}' from depot '{}': an earlier upload left it incomplete", file, kA)))
      << log_;
  EXPECT_EQ(namesIn(depotTree(kA)), std::set<std::string>{}) << log_;

  fake().setScenario(R"({"depot_disk": {}, "webdav": {}})");
  auto again = upload({"-n", "-d", kA, file});
  ASSERT_EQ(again.exitCode, 0) << again.err << log_;
  EXPECT_EQ(namesIn(depotTree(kA)), (std::set<std::string>{file, file + ".md5", file + ".zsync"}));
  EXPECT_EQ(test::runProcess({"cmp", cut, work(file)}).exitCode, 0);
}

// A package put on the depot by hand under the name being uploaded (no
// ".md5", another size) is no leftover of an upload: nothing removes it
// before the upload, so that an upload that then fails (no room on the
// depot) leaves it there; a run that succeeds overwrites it.
TEST_F(PackageManagerUploadTest, AHandPlacedPackageIsNotTakenForAnEarlierUploadsLeftover) {
  const std::string file = buildProductPackage("prod", "1.0", noise(100000, 25));
  const std::string placed = depotTree(kA) + "/" + file;
  test::writeFile(placed, "put here by hand");
  fake().setScenario(fmt::format(R"({{"depot_disk": {{"{}": {{"available": 10, "usage": 0.1}}}}}})", kA));
  auto failed = upload({"-n", "-d", kA, file});
  EXPECT_EQ(failed.exitCode, 1) << failed.err << log_;
  EXPECT_TRUE(logged(fmt::format("Not enough disk space on depot '{}'", kA))) << log_;
  EXPECT_FALSE(logged("an earlier upload left it incomplete")) << log_;
  EXPECT_EQ(test::readFile(placed), "put here by hand");

  fake().setScenario(R"({"depot_disk": {}, "webdav": {}})");
  auto again = upload({"-n", "-d", kA, file});
  ASSERT_EQ(again.exitCode, 0) << again.err << log_;
  EXPECT_EQ(test::runProcess({"cmp", placed, work(file)}).exitCode, 0);
}

// A second upload of the same package to the same depot (run again after
// a dropped terminal) while the first still transfers: it says on the
// terminal what it waits for and starts only once the first has ended;
// the first killed, it removes what that one left (saying so) and uploads
// the package whole.
TEST_F(PackageManagerUploadTest, ASecondUploadOfOnePackageWaitsForTheFirstSayingWhatFor) {
  const std::string file = buildProductPackage("prod", "1.0", noise(100000, 26));
  const std::string cut = depotTree(kA) + "/" + file;
  std::unique_ptr<test::Terminal> first;
  ASSERT_NO_FATAL_FAILURE(startStalledUpload(file, first));
  // Another TMPDIR changes nothing: the lock is the user's own.
  test::Terminal second(box_->command("zuvo-package-manager", {"-q", "-u", "-n", "-d", kA, file}),
                        {{"HOME", box_->home()}, {"TMPDIR", "/var/tmp"}});
  EXPECT_TRUE(second.waitFor(fmt::format("Waiting for another run's upload of '{}' to depot '{}' to end", file, kA), 0,
                             120))
      << second.shown();
  fake().setScenario(R"({"webdav": {}})");
  ::kill(first->pid(), SIGKILL);
  first->finish();
  EXPECT_EQ(second.finishWithin(300), 0) << second.shown();
  EXPECT_NE(second.shown().find(fmt::format("Removing '{}' from depot '{}': an earlier upload left it incomplete",
                                            file, kA)),
            std::string::npos)
      << second.shown();
  EXPECT_EQ(namesIn(depotTree(kA)), (std::set<std::string>{file, file + ".md5", file + ".zsync"}));
  EXPECT_EQ(test::runProcess({"cmp", cut, work(file)}).exitCode, 0);
}

// On the progress screen (the default), a run says what it waits for and
// what it removes from the depot: the wait for another run's upload of the
// file, then, that one killed, the removal of what it left (the next call
// to the depot held meanwhile, so the line stays to be read).
TEST_F(PackageManagerUploadTest, TheProgressScreenSaysWhatItWaitsForAndWhatItRemoves) {
  ZUVO_REQUIRE_TMUX();
  const std::string file = buildProductPackage("prod", "1.0", noise(100000, 27));
  const std::string cut = depotTree(kA) + "/" + file;
  std::unique_ptr<test::Terminal> first;
  ASSERT_NO_FATAL_FAILURE(startStalledUpload(file, first));
  std::string line;
  for (const std::string& word : box_->command("zuvo-package-manager", {"-n", "-u", "-d", kA, file}))
    line += "'" + word + "' ";
  line += "; echo \"LEFT-$?\"; exec /bin/sh";
  test::TmuxSession term;
  auto started = term.start({"/bin/sh", "-c", line}, 160, 24, {{"LC_ALL", "C.UTF-8"}, {"HOME", box_->home()}});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  const std::string waiting = term.waitFor("Waiting for another run's upload of " + file + " to end");
  EXPECT_NE(waiting.find(kA + " | Waiting for another run's upload of " + file + " to end"), std::string::npos)
      << waiting;
  fake().setScenario(R"({"webdav": {}, "rpc_holds": ["depot_getDiskSpaceUsage"]})");
  ::kill(first->pid(), SIGKILL);
  first->finish();
  const std::string removing = term.waitFor("Removing " + file + ": an earlier upload left it incomplete");
  EXPECT_NE(removing.find(kA + " | Removing " + file + ": an earlier upload left it incomplete"), std::string::npos)
      << removing;
  fake().control("POST", "/release");
  EXPECT_NE(term.waitFor("LEFT-0").find("LEFT-0"), std::string::npos);
  EXPECT_EQ(namesIn(depotTree(kA)), (std::set<std::string>{file, file + ".md5", file + ".zsync"}));
}

// A killed upload's record applies only to the file it describes: a
// package the administrator put under that name afterwards (another
// build) is no leftover of it and stays, also when the next upload then
// fails (no room on the depot).
TEST_F(PackageManagerUploadTest, AKilledUploadsRecordNeverRemovesAnotherFileOfItsName) {
  const std::string file = buildProductPackage("prod", "1.0", noise(100000, 28));
  const std::string cut = depotTree(kA) + "/" + file;
  killMidTransfer(file);
  ASSERT_TRUE(fs::exists(cut));
  // The administrator's own build of that name, shorter and longer than the cut file.
  for (const std::string& own : {std::string("an own build"), noise(150000, 29)}) {
    SCOPED_TRACE(own.size());
    test::writeFile(cut, own);
    fake().setScenario(fmt::format(R"({{"webdav": {{}}, "depot_disk": {{"{}": {{"available": 10, "usage": 0.1}}}}}})",
                                   kA));
    auto failed = upload({"-n", "-d", kA, file});
    EXPECT_EQ(failed.exitCode, 1) << failed.err << log_;
    EXPECT_FALSE(logged("an earlier upload left it incomplete")) << log_;
    EXPECT_EQ(test::readFile(cut), own);
  }
  fake().setScenario(R"({"depot_disk": {}})");
  auto again = upload({"-n", "-d", kA, file});
  ASSERT_EQ(again.exitCode, 0) << again.err << log_;
  EXPECT_EQ(test::runProcess({"cmp", cut, work(file)}).exitCode, 0);
}

// An upload killed after its file was verified and the older package
// removed, before it wrote the side files: the next run finds the file
// whole (the record's size and digest) and writes the side files it owes,
// rather than taking the file for one put there by hand.
TEST_F(PackageManagerUploadTest, AnUploadKilledBeforeItsSideFilesGetsThemFromTheNextRun) {
  const std::string oldFile = buildProductPackage("prod", "1.0", noise(100000, 30));
  const std::string newFile = buildProductPackage("prod", "1.1", noise(100000, 31));
  ASSERT_EQ(upload({"-n", "-d", kA, oldFile}).exitCode, 0) << log_;
  const std::string old = depotTree(kA) + "/" + oldFile;
  // The side files' calls wait: the run is killed once the old package and
  // its side files went.
  fake().setScenario(R"({"rpc_holds": ["depot_createMd5SumFile"]})");
  std::vector<std::string> argv = {
      "/bin/sh", "-c",
      "old=$1; shift; \"$@\" & p=$!; n=0; "
      "while { [ -e \"$old\" ] || [ -e \"$old.md5\" ] || [ -e \"$old.zsync\" ]; } && [ $n -lt 1200 ]; do "
      "sleep 0.1; n=$((n+1)); "
      "done; kill -KILL $p; wait $p; echo \"exit=$?\"",
      "sh", old};
  for (const std::string& word : box_->command("zuvo-package-manager", {"-q", "-u", "-n", "-d", kA, newFile}))
    argv.push_back(word);
  const auto killed = test::runProcess(argv, {}, {{"HOME", box_->home()}});
  ASSERT_NE(killed.out.find("exit=137"), std::string::npos) << killed.out << killed.err;
  // The held call of the killed run is let go without writing anything.
  fake().setScenario(R"({"rpc_holds": [], "rpc_results": {"depot_createMd5SumFile": null}})");
  fake().control("POST", "/release");
  fake().setScenario(R"({"rpc_results": {}})");
  ASSERT_EQ(namesIn(depotTree(kA)), std::set<std::string>{newFile});

  auto again = upload({"-n", "-d", kA, newFile});
  ASSERT_EQ(again.exitCode, 0) << again.err << log_;
  EXPECT_TRUE(logged(fmt::format("No need to upload, '{}' is up to date on '{}'", newFile, kA))) << log_;
  EXPECT_EQ(namesIn(depotTree(kA)), (std::set<std::string>{newFile, newFile + ".md5", newFile + ".zsync"}));
  EXPECT_EQ(test::readFile(depotTree(kA) + "/" + newFile + ".md5"),
            test::runProcess({"md5sum", work(newFile)}).out.substr(0, 32));
}

// A new package that the depot did not get right (its patch failed after
// writing half the file; its digest differs from the local one) is removed
// from the depot, and the older package, checked before, stays with its
// side files: the depot never loses its good package to a bad upload.
TEST_F(PackageManagerUploadTest, AWrongUploadIsRemovedAndTheOldPackageKept) {
  const std::string payload = noise(300000, 23);
  const std::string oldFile = buildProductPackage("prod", "1.0", payload);
  std::string changed = payload;
  for (std::size_t i = 0; i < 1000; ++i) changed[100000 + i] = 'y';
  const std::string newFile = buildProductPackage("prod", "1.1", changed);
  struct Case {
    const char* scenario;
    std::vector<std::string> options;
    std::string error;
  } cases[] = {
      {R"({"depot_patch_cut": true})", {}, "No space left on device"},
      {R"({"depot_md5_wrong": true})", {"-n"},
       fmt::format("MD5sum of source '{}' and destination '{}'differ after upload to depot '{}'",
                   test::runProcess({"md5sum", work(newFile)}).out.substr(0, 32), std::string(32, '0'), kA)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    fake().setScenario("{}");
    fs::remove_all(depotTree(kA));
    fs::create_directories(depotTree(kA));
    ASSERT_EQ(upload({"-n", "-d", kA, oldFile}).exitCode, 0) << log_;
    const std::set<std::string> before = namesIn(depotTree(kA));
    fake().setScenario(c.scenario);
    std::vector<std::string> args = c.options;
    for (const std::string& a : {std::string("-d"), kA, newFile}) args.push_back(a);
    auto r = upload(args);
    EXPECT_EQ(r.exitCode, 1) << r.err << log_;
    EXPECT_TRUE(logged(c.error)) << log_;
    EXPECT_EQ(namesIn(depotTree(kA)), before) << log_;
    EXPECT_EQ(test::runProcess({"cmp", depotTree(kA) + "/" + oldFile, work(oldFile)}).exitCode, 0);
  }
}

// A collection named like a package is neither the delta's base nor
// deleted as an older package; the older package file is both.
TEST_F(PackageManagerUploadTest, ACollectionNamedLikeAPackageIsLeftAlone) {
  const std::string payload = noise(300000, 22);
  const std::string oldFile = buildProductPackage("prod", "0.8", payload);
  ASSERT_EQ(upload({"-n", "-d", kA, oldFile}).exitCode, 0) << log_;
  // Listed before the package file.
  test::writeFile(depotTree(kA) + "/prod_0.7-1.zuvo/inside", "kept");
  std::string changed = payload;
  for (std::size_t i = 0; i < 1000; ++i) changed[100000 + i] = 'z';
  const std::string newFile = buildProductPackage("prod", "1.0", changed);
  fake().clearRequests();
  auto r = upload({"-d", kA, newFile});
  ASSERT_EQ(r.exitCode, 0) << r.err << log_;
  const auto signature = rpcCalls("depot_librsyncSignature");
  ASSERT_EQ(signature.size(), 1u) << log_;
  EXPECT_EQ(signature[0].get("rpc", Value()).asMap().get("params", Value()).asList().at(0).str(),
            "/var/lib/zuvo/repository/" + oldFile);
  EXPECT_EQ(test::readFile(depotTree(kA) + "/prod_0.7-1.zuvo/inside"), "kept");
  EXPECT_FALSE(fs::exists(depotTree(kA) + "/" + oldFile));
  for (const Map& del : davRequests("DELETE"))
    EXPECT_EQ(del.get("path", Value()).str().find("prod_0.7-1.zuvo"), std::string::npos) << del.get("path", Value()).str();
  EXPECT_EQ(test::runProcess({"cmp", depotTree(kA) + "/" + newFile, work(newFile)}).exitCode, 0);
}

// Runs an upload in the background, sends it an interrupt once the log
// says `started` (the first transfer started) and, with `twice`, a second
// one once the queues were aborted; the output ends with "exit=<code>"
// (137: still running after five minutes, then killed).
test::ProcessResult interruptedUpload(const test::Sandbox& box, const std::vector<std::string>& args,
                                      const std::string& log, bool twice, const std::string& signal = "INT",
                                      const std::string& started = "Starting upload of") {
  std::vector<std::string> argv = {
      "/bin/sh", "-c",
      std::string("log=$1; shift; timeout --foreground -s KILL 300 \"$@\" & p=$!; n=0; "
                  "until grep -q '" + started + "' \"$log\" 2>/dev/null || [ $n -ge 1200 ]; do sleep 0.1; n=$((n+1)); done; "
                  "sleep 0.5; kill -" + signal + " $p; ") +
          (twice ? "n=0; until grep -q 'Aborting task queue' \"$log\" 2>/dev/null || [ $n -ge 1200 ]; do sleep 0.1; "
                   "n=$((n+1)); done; kill -" + signal + " $p; "
                 : "") +
          "wait $p; echo \"exit=$?\"",
      "sh", log};
  for (const std::string& word : box.command("zuvo-package-manager", args)) argv.push_back(word);
  return test::runProcess(argv, {}, {{"HOME", box.home()}});
}

// An interrupt lets the running upload finish and starts nothing else; the
// terminal names what was not done and the exit code says the run is not
// complete.
TEST_F(PackageManagerUploadTest, InterruptedRunNamesWhatWasNotDone) {
  const std::string first = buildProductPackage("prod", "1.0", noise(10000, 12));
  const std::string second = buildProductPackage("tool", "2.0", noise(10000, 13));
  fake().setScenario(R"({"webdav": {"put_delay": 3}})");
  const auto r = interruptedUpload(*box_, {"-q", "--log-file", "/tmp/work/pm.log", "--log-file-level", "7", "-u", "-n",
                                           "-d", kA, first, second},
                                   work("pm.log"), false);
  log_ = test::readFile(work("pm.log"));
  EXPECT_NE(r.out.find("exit=1"), std::string::npos) << r.out << r.err << log_;
  EXPECT_TRUE(fs::exists(depotTree(kA) + "/" + first)) << log_;
  EXPECT_FALSE(fs::exists(depotTree(kA) + "/" + second)) << log_;
  EXPECT_NE(r.err.find(fmt::format("Interrupted, not done:\n   Upload of package '/tmp/work/{}' to repository '{}'\n",
                                   second, kA)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(errorFrame("Failed to process command 'upload': Interrupted, 1 tasks not done")),
            std::string::npos)
      << r.err;
}

// A second interrupt ends the running transfers at once, and what they cut
// is removed: nothing stands under a package's name. A closed terminal
// (SIGHUP) is handled as the interrupt is.
TEST_F(PackageManagerUploadTest, SecondInterruptEndsTheRunningTransfers) {
  const std::string first = buildProductPackage("prod", "1.0", noise(10000, 14));
  const std::string second = buildProductPackage("tool", "2.0", noise(10000, 15));
  fake().setScenario(R"({"webdav": {"put_delay": 300}})");
  for (const std::string signal : {"INT", "HUP"}) {
    SCOPED_TRACE(signal);
    fs::remove_all(depotTree(kA));
    fs::create_directories(depotTree(kA));
    // The signals follow what this run logs, not the run before.
    fs::remove(work("pm.log"));
    const auto r = interruptedUpload(*box_, {"-q", "--log-file", "/tmp/work/pm.log", "--log-file-level", "7", "-u",
                                             "-n", "-d", kA, first, second},
                                     work("pm.log"), true, signal);
    log_ = test::readFile(work("pm.log"));
    EXPECT_NE(r.out.find("exit=1"), std::string::npos) << r.out << r.err << log_;
    EXPECT_NE(r.err.find(fmt::format("Interrupted, not done:\n   Upload of package '/tmp/work/{0}' to repository "
                                     "'{2}'\n   Upload of package '/tmp/work/{1}' to repository '{2}'\n",
                                     first, second, kA)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("      Interrupted\n"), std::string::npos) << r.err;
    EXPECT_TRUE(logged(fmt::format("Upload of '{}' to depot '{}' interrupted", first, kA))) << log_;
    EXPECT_EQ(namesIn(depotTree(kA)), std::set<std::string>{}) << log_;
  }
}

// A second interrupt while the depot patches the old package with the
// uploaded delta (a call the depot holds) ends that call at once: the run
// ends, the delta goes with it, and the depot keeps the old package alone.
TEST_F(PackageManagerUploadTest, SecondInterruptEndsAPatchInFlightAndTheDeltaGoes) {
  const std::string payload = noise(300000, 27);
  const std::string oldFile = buildProductPackage("prod", "1.0", payload);
  ASSERT_EQ(upload({"-n", "-d", kA, oldFile}).exitCode, 0) << log_;
  const std::set<std::string> before = namesIn(depotTree(kA));
  std::string changed = payload;
  for (std::size_t i = 0; i < 1000; ++i) changed[120000 + i] = 'z';
  const std::string newFile = buildProductPackage("prod", "1.1", changed);
  fake().setScenario(R"({"rpc_holds": ["depot_librsyncPatchFile"]})");
  fs::remove(work("pm.log"));
  const auto r = interruptedUpload(*box_, {"-q", "--log-file", "/tmp/work/pm.log", "--log-file-level", "7", "-u", "-d",
                                           kA, newFile},
                                   work("pm.log"), true, "INT", "Patching");
  log_ = test::readFile(work("pm.log"));
  EXPECT_NE(r.out.find("exit=1"), std::string::npos) << r.out << r.err << log_;
  EXPECT_TRUE(logged(fmt::format("Upload of '{}' to depot '{}' interrupted", newFile, kA))) << log_;
  EXPECT_EQ(namesIn(depotTree(kA)), before) << log_;
}

// A closed terminal (a dropped connection: SIGHUP) during an upload is an
// interrupt: the running upload goes on to its verified end, nothing else
// starts, the run ends with 1, and the log, the one report left without a
// terminal, says what the run left. The same command then does the rest.
TEST_F(PackageManagerUploadTest, AClosedTerminalEndsTheRunAndTheLogSaysWhatItLeft) {
  const std::string first = buildProductPackage("prod", "1.0", noise(10000, 25));
  const std::string second = buildProductPackage("tool", "2.0", noise(10000, 26));
  fake().setScenario(R"({"webdav": {"put_delay": 3}})");
  const std::vector<std::string> args = {"--log-file", "/tmp/work/pm.log", "--log-file-level", "7", "-u", "-n",
                                         "-d",         kA,                 first,              second};
  test::Terminal t(box_->command("zuvo-package-manager", args), {{"HOME", box_->home()}, {"TERM", "xterm"}});
  ASSERT_TRUE(test::eventually(
      [&] {
        t.readAvailable();
        return fs::exists(work("pm.log")) && test::readFile(work("pm.log")).find("Starting upload of") != std::string::npos;
      },
      120));
  EXPECT_EQ(t.hangUp(), 1);
  log_ = test::readFile(work("pm.log"));
  EXPECT_TRUE(logged("Interrupted by signal, the command ended")) << log_;
  EXPECT_TRUE(logged(fmt::format("Upload of '{}' to depot '{}' successful", first, kA))) << log_;
  EXPECT_TRUE(logged(fmt::format("Not done: Upload of package '/tmp/work/{}' to repository '{}'", second, kA))) << log_;
  EXPECT_EQ(namesIn(depotTree(kA)), (std::set<std::string>{first, first + ".md5", first + ".zsync"})) << log_;

  fake().setScenario("{}");
  auto again = upload({"-n", "-d", kA, first, second});
  ASSERT_EQ(again.exitCode, 0) << again.err << log_;
  EXPECT_TRUE(logged(fmt::format("No need to upload, '{}' is up to date on '{}'", first, kA))) << log_;
  EXPECT_EQ(test::runProcess({"cmp", depotTree(kA) + "/" + second, work(second)}).exitCode, 0);
}

}  // namespace
}  // namespace zuvo::utils::package_manager
