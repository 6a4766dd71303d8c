// Rebuilding a changed file from a local copy and the fake service's package
// repository: range requests over plain HTTP and HTTPS, and the repository's
// faults.
#include <gtest/gtest.h>
#include <random>

#include "blockmend/patch_file.hpp"
#include "blockmend/patcher.hpp"
#include "blockmend/zsync_file.hpp"
#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "support/test_data.hpp"
#include "zuvocommon/client/http.hpp"

namespace fs = std::filesystem;
using namespace blockmend;
using zuvo::test::FakeServiceTest;
using zuvo::test::errorOf;
using zuvo::test::randomBytes;
using zuvo::test::readFile;
using zuvo::test::TempDir;
using zuvo::test::writeFile;

namespace {

// An HTTPS patcher that trusts the fake service's CA, through its own session.
class TrustingPatcher : public HTTPPatcher {
 public:
  TrustingPatcher(std::vector<PatchInstruction> ins, int fd, std::string url, std::string ca)
      : HTTPPatcher(std::move(ins), fd, std::move(url)) {
    session_.setVerification(zuvo::common::http::Verification::caFile(std::move(ca)));
  }

 protected:
  // Hands the request to session_, the one the constructor gave the CA file, so the listener's
  // certificate is checked against that CA.
  std::pair<int, CaseInsensitiveDict> _send_request() override { return sendThrough(session_); }

 private:
  zuvo::common::http::HttpSession session_;
};

// Holds one pair of files per test: fresh_ as published in the repository and old.bin as the
// damaged local copy. The tests go through rebuild(), or through failure() when a fault is to be
// switched on first.
class RepositoryPatch : public FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    // New file: 600 KiB; the local copy has changed bytes at scattered
    // places, an insertion and a cut, so both kinds of pieces occur.
    fresh_ = randomBytes(600 * 1024, 11);
    std::string old = fresh_;
    // XOR with a non-zero value changes the byte whatever it was. These offsets count in the new
    // file, since the insertion and the cut come afterwards.
    for (std::size_t at : {10000u, 150000u, 150100u, 330000u, 500000u}) old[at] ^= 0x5a;
    // The 14 inserted bytes move everything behind them: the change made at 330000 now lies at
    // 330014. The cut then takes 3000 bytes at 400000, which are bytes 399986 to 402985 of the new
    // file, and moves the change at 500000 to 497014.
    old.insert(200000, "inserted bytes");
    old.erase(400000, 3000);
    writeFile(fake().repositoryRoot() + "/new.bin", fresh_);
    writeFile(dir_.path() + "/old.bin", old);
    info_ = create_zsync_info(fake().repositoryRoot() + "/new.bin");
  }

  // Matches old.bin against info_, then lets patch_file write the result over old.bin, with the
  // factory supplying a patcher for the remote pieces. A second call without restoring old.bin
  // would start from the finished file. Any listener but "http" gets the patcher that knows the
  // CA.
  std::string rebuild(bool optimized, std::string_view listener = "http") {
    auto ins = get_patch_instructions(info_, fs::path(dir_.path() + "/old.bin"), {}, optimized);
    std::string url = fake().repositoryUrl(listener) + "/new.bin";
    std::string ca = fake().caCert();
    // Captures locals of rebuild() by reference, so the factory must not be kept beyond the
    // patch_file call.
    auto factory = [&](std::vector<PatchInstruction> remote, int fd) -> std::unique_ptr<Patcher> {
      if (listener == "http") return std::make_unique<HTTPPatcher>(std::move(remote), fd, url);
      return std::make_unique<TrustingPatcher>(std::move(remote), fd, url, ca);
    };
    return patch_file(dir_.path() + "/old.bin", ins, factory);
  }

  // Wraps the given object as the repository's scenario and returns the exception's text. The
  // scenario stays set after the return.
  std::string failure(const std::string& faultJson) {
    fake().setScenario(R"({"repository": )" + faultJson + "}");
    try {
      rebuild(false);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }

  TempDir dir_;
  std::string fresh_;
  ZsyncFileInfo info_;
};

}  // namespace

TEST_F(RepositoryPatch, RebuildsTheFileWithPlainAndOptimisedInstructions) {
  for (bool optimized : {false, true}) {
    SCOPED_TRACE(optimized);
    // The rebuild replaces old.bin, so a copy is kept and renamed back below; otherwise the second
    // round would find nothing to fetch.
    writeFile(dir_.path() + "/keep.bin", readFile(dir_.path() + "/old.bin"));
    fake().clearRequests();
    EXPECT_EQ(rebuild(optimized), info_.sha1);
    EXPECT_TRUE(readFile(dir_.path() + "/old.bin") == fresh_);
    auto requests = fake().requests();
    ASSERT_GE(requests.asList().size(), 1u);
    std::uint64_t sent = 0;
    for (const auto& r : requests.asList()) {
      EXPECT_EQ(r["headers"]["accept-encoding"].asText(), "identity");
      EXPECT_EQ(r["status"].asInt(), 206);
      sent += static_cast<std::uint64_t>(r["body_bytes"].asInt());
    }
    // Fetching the whole file would also give the right SHA-1; the limit of 153600 of 614400 bytes
    // shows that local pieces were used.
    EXPECT_LT(sent, fresh_.size() / 4);
    fs::rename(dir_.path() + "/keep.bin", dir_.path() + "/old.bin");
  }
}

TEST_F(RepositoryPatch, RebuildsOverHttps) {
  fake().setScenario(R"({"repository": {"quote_boundary": true}})");
  EXPECT_EQ(rebuild(false, "https"), info_.sha1);
  EXPECT_TRUE(readFile(dir_.path() + "/old.bin") == fresh_);
}

TEST_F(RepositoryPatch, WholeBodyWithoutContentLengthIsRead) {
  EXPECT_EQ(failure(R"({"fault": "no_content_length"})"), "<no error>");
  EXPECT_TRUE(readFile(dir_.path() + "/old.bin") == fresh_);
}

TEST_F(RepositoryPatch, FaultsGiveTheirMessagesAndKeepTheLocalFile) {
  std::string old = readFile(dir_.path() + "/old.bin");
  std::string url = fake().repositoryUrl() + "/new.bin";
  EXPECT_EQ(failure(R"({"fault": "ignore_range"})"), "Content-Range header missing");
  EXPECT_EQ(failure(R"({"accept_ranges": false})"), "Content-Range header missing");
  EXPECT_EQ(failure(R"({"fault": "status_500"})"), "Failed to fetch ranges from " + url + ": 500 - repository failure");
  EXPECT_EQ(failure(R"({"fault": "no_content_range"})"), "Content-Range header missing in part #0");
  EXPECT_EQ(failure(R"({"fault": "cut_body"})"), "Failed to read data");
  // One comparison covers all the faults above, as each ran on the same old.bin.
  EXPECT_TRUE(readFile(dir_.path() + "/old.bin") == old);
}

TEST_F(RepositoryPatch, HeadTellsSizeAndRangeSupport) {
  zuvo::common::http::HttpSession session;
  zuvo::common::http::Request request;
  request.method = "HEAD";
  request.url = fake().repositoryUrl() + "/new.bin";
  for (bool ranges : {true, false}) {
    fake().setScenario(ranges ? R"({"repository": {"accept_ranges": true}})" : R"({"repository": {"accept_ranges": false}})");
    auto answer = session.fetch(request).first;
    EXPECT_EQ(answer.status_code, 200);
    // A missing header becomes an empty string and fails the comparison instead of throwing.
    EXPECT_EQ(answer.headers.get("Content-Length").value_or(""), std::to_string(fresh_.size()));
    EXPECT_EQ(answer.headers.get("Accept-Ranges").has_value(), ranges);
  }
  request.url = fake().repositoryUrl() + "/missing.bin";
  EXPECT_EQ(session.fetch(request).first.status_code, 404);
}
