// WebDAV file operations against the fake service's temporary tree, and the
// reader of multistatus documents.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fake_client_options.hpp"
#include "support/fake_service.hpp"
#include "support/file_size_limit.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::common::client {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

std::string davDoc(const std::string& responses) {
  return R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">)" + responses + "</D:multistatus>";
}

std::string davResponse(const std::string& href, const std::string& props) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
         "</D:prop></D:propstat></D:response>";
}

TEST(DavXmlTest, EntriesTypesAndSizes) {
  auto infos = get_file_infos_from_dav_xml(davDoc(
      davResponse("/dav/a/", "<D:resourcetype><D:collection/></D:resourcetype>") +
      davResponse("/dav/a/My%20File.txt", "<D:getcontentlength> 42 </D:getcontentlength>") +
      davResponse("/dav/a/sub/", "<D:getcontenttype>httpd/unix-directory</D:getcontenttype>") +
      davResponse("/dav/a/..", "") + davResponse("/dav/a/.", "") +
      "<D:response><D:propstat/></D:response>"));  // no href: passed over
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].path, "/dav/a");
  EXPECT_EQ(infos[0].type, "dir");
  EXPECT_EQ(infos[1].path, "/dav/a/My File.txt");
  EXPECT_EQ(infos[1].name(), "My File.txt");
  EXPECT_EQ(infos[1].type, "file");
  EXPECT_EQ(infos[1].size, 42);
  EXPECT_EQ(infos[1].relative_path("/dav"), "a/My File.txt");
  EXPECT_EQ(infos[1].relative_path("/dav/b"), "../a/My File.txt");
  EXPECT_EQ(infos[2].type, "dir");
}

TEST(DavXmlTest, InvalidDocuments) {
  try {
    get_file_infos_from_dav_xml(davDoc("<D:other/>"));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "No valid davxml given");
  }
  EXPECT_THROW(get_file_infos_from_dav_xml(davDoc(davResponse("/x", "<D:getcontentlength>1k</D:getcontentlength>"))),
               ValueError);
  EXPECT_THROW(get_file_infos_from_dav_xml("this is <no xml"), ValueError);
}

class WebDavTest : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    client_ = std::make_unique<ServiceClient>(fake().baseUrl(), fakeServiceOptions(fake()));
    // Each test works below a directory of its own in the fake's tree.
    base_ = "/dav/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string local(const std::string& rel) { return tmp_.path() + "/" + rel; }
  std::string remoteFile(const std::string& rel) { return readFile(fake().path("webdav_root") + base_.substr(4) + "/" + rel); }

  std::unique_ptr<ServiceClient> client_;
  std::string base_;
  test::TempDir tmp_;
};

TEST_F(WebDavTest, TreeUploadedListedDownloadedAndDeleted) {
  writeFile(local("x.txt"), "hello");
  writeFile(local("y.bin"), std::string(20000, '\x01'));
  client_->upload(local("x.txt"), base_ + "/a/x.txt");
  client_->upload(local("y.bin"), base_ + "/a/sub dir/y.bin");
  EXPECT_EQ(remoteFile("a/sub dir/y.bin").size(), 20000u);

  // Listing: with or without slashes the same request; own entry only on demand.
  auto listing = client_->webdav_content(base_ + "/a");
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[0].path, base_ + "/a/sub dir");
  EXPECT_EQ(listing[0].type, "dir");
  EXPECT_EQ(listing[1].name(), "x.txt");
  EXPECT_EQ(listing[1].size, 5);
  EXPECT_EQ(client_->webdav_content(base_.substr(1) + "/a/", true).size(), 3u);
  Value reqs = fake().requests();
  EXPECT_EQ(reqs.asList().back()["method"], Value("PROPFIND"));
  EXPECT_EQ(reqs.asList().back()["path"], Value(base_ + "/a/"));
  EXPECT_EQ(reqs.asList().back()["headers"]["depth"], Value("1"));

  // Download of the tree, with and without its own directory.
  fs::create_directory(local("d1"));
  client_->download(base_ + "/a", local("d1"));
  EXPECT_EQ(readFile(local("d1/a/x.txt")), "hello");
  EXPECT_EQ(readFile(local("d1/a/sub dir/y.bin")).size(), 20000u);
  fs::create_directory(local("d2"));
  client_->download(base_ + "/a", local("d2"), false);
  EXPECT_EQ(readFile(local("d2/x.txt")), "hello");
  EXPECT_FALSE(fs::exists(local("d2/a")));
  // A single file lands under its own name.
  client_->download(base_ + "/a/x.txt", local("d2/sub dir"));
  EXPECT_EQ(readFile(local("d2/sub dir/x.txt")), "hello");

  // Deletion; afterwards the path is gone.
  client_->delete_path(base_ + "/a");
  try {
    client_->webdav_content(base_ + "/a");
    FAIL();
  } catch (const ZuvoServiceError& e) {
    EXPECT_EQ(e.status_code.value_or(0), 404);
  }
  try {
    client_->delete_path(base_ + "/a");
    FAIL();
  } catch (const ZuvoServiceError& e) {
    EXPECT_EQ(e.status_code.value_or(0), 404);
  }
}

TEST_F(WebDavTest, ProgressReports) {
  writeFile(local("ten"), "0123456789");
  using Report = std::pair<std::int64_t, std::int64_t>;
  std::vector<Report> up, down;
  client_->upload(local("ten"), base_ + "/ten", [&](auto d, auto t) { up.emplace_back(d, t); });
  ASSERT_GE(up.size(), 2u);
  EXPECT_EQ(up.front(), Report(0, 10));
  EXPECT_EQ(up.back(), Report(10, 10));
  client_->download(base_ + "/ten", tmp_.path(), true, [&](auto d, auto t) { down.emplace_back(d, t); });
  ASSERT_FALSE(down.empty());
  EXPECT_NE(down.front().first, 0);
  EXPECT_EQ(down.back(), Report(10, 10));

  EXPECT_THROW(client_->upload(tmp_.path(), base_ + "/dir"), NotImplementedError);
  EXPECT_THROW(client_->download(base_ + "/missing", tmp_.path()), ZuvoServiceError);
}

// A download that cannot be written whole (a file-size limit stands in for
// a full disk) fails with the system's error naming the file, and leaves
// no partial file behind.
TEST_F(WebDavTest, FailedWriteLeavesNoPartialFile) {
  writeFile(local("big.bin"), std::string(300000, 'b'));
  client_->upload(local("big.bin"), base_ + "/big.bin");
  fs::create_directory(local("down"));
  std::string error;
  {
    test::FileSizeLimit limit(65536);
    try {
      client_->download(base_ + "/big.bin", local("down"));
    } catch (const OSError& e) {
      error = e.text();
    }
  }
  EXPECT_EQ(error, "[Errno 27] File too large: '" + local("down/big.bin") + "'");
  EXPECT_TRUE(fs::is_empty(local("down")));
}

TEST_F(WebDavTest, NamesFromTheServiceStayInTheTarget) {
  writeFile(local("x.txt"), "hello");
  client_->upload(local("x.txt"), base_ + "/a/x.txt");
  fs::create_directory(local("out"));

  // An entry outside the listed directory is refused before it is fetched.
  fake().setScenario(R"({"webdav_extra_hrefs": ["/etc/passwd"]})");
  EXPECT_THROW(client_->download(base_ + "/a", local("out")), ValueError);
  fake().setScenario(R"({"webdav_extra_hrefs": []})");

  // A link planted in the target is replaced by the file, not followed.
  writeFile(local("victim"), "keep");
  fs::create_directory(local("out/a"));
  fs::create_symlink(local("victim"), local("out/a/x.txt"));
  client_->download(base_ + "/a", local("out"));
  EXPECT_EQ(readFile(local("victim")), "keep");
  EXPECT_FALSE(fs::is_symlink(local("out/a/x.txt")));
  EXPECT_EQ(readFile(local("out/a/x.txt")), "hello");
  // A linked directory is no directory to download into.
  fs::remove_all(local("out/a"));
  fs::create_directory(local("elsewhere"));
  fs::create_directory_symlink(local("elsewhere"), local("out/a"));
  EXPECT_THROW(client_->download(base_ + "/a", local("out")), OSError);
  EXPECT_TRUE(fs::is_empty(local("elsewhere")));
}

}  // namespace
}  // namespace zuvo::common::client
