// HTTP and WebDAV repositories against the fake service over TLS.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_clock.hpp"
#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "support/test_data.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/Util/repository_http.hpp"

namespace fs = std::filesystem;
using zuvo::List;
using zuvo::Map;
using zuvo::Value;
using zuvo::legacy::FileInfo;
using zuvo::legacy::getFileInfosFromDavXML;
using zuvo::legacy::HTTPRepository;
using zuvo::legacy::WebDAVRepository;
using zuvo::test::errorOf;
using zuvo::test::FakeService;
using zuvo::test::randomBytes;
using zuvo::test::readFile;
using zuvo::test::TempDir;
using zuvo::test::writeFile;

namespace {

class HttpRepositoryTest : public zuvo::test::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    writeFile(fake().repositoryRoot() + "/pkg/file.bin", data_);
  }
  Map options() const { return Map{{"caCertFile", Value(fake().caCert())}}; }
  std::vector<Map> requests(const std::string& method) {
    std::vector<Map> out;
    const Value all = fake().requests();
    for (const auto& r : all.asList())
      if (r.asMap().get("method", Value()) == Value(method)) out.push_back(r.asMap());
    return out;
  }
  void scenario(const std::string& json) { fake().setScenario(json); }

  TempDir local_;
  std::string data_ = randomBytes(300000, 11);
};

TEST_F(HttpRepositoryTest, DownloadsRangesAndRefusesBadAnswers) {
  HTTPRepository repo(fake().repositoryUrl("https"), options());
  struct Case {
    std::int64_t start, end;
    std::string header;
    std::string expected;
  };
  for (const Case& c : {Case{100, 199, "bytes=100-199", data_.substr(100, 100)},
                        Case{-1, 99, "bytes=0-99", data_.substr(0, 100)},
                        Case{100, -1, "bytes=100-", data_.substr(100)}, Case{-1, -1, "", data_}}) {
    SCOPED_TRACE(c.header);
    fake().clearRequests();
    zuvo::legacy::ProgressSubject progress("p");
    repo.download("pkg/file.bin", local_ / "out", &progress, c.start, c.end);
    EXPECT_TRUE(readFile(local_ / "out") == c.expected);
    EXPECT_EQ(progress.getState(), static_cast<std::int64_t>(c.expected.size()));
    auto gets = requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].at("headers").asMap().get("range", Value("")), Value(c.header));
    EXPECT_EQ(gets[0].at("headers").asMap().get("user-agent", Value("")), Value("zuvo-http-repository/4.3.11.0"));
  }

  // A failure status leaves the destination untouched.
  writeFile(local_ / "kept", "old content");
  scenario(R"({"repository": {"fault": "status_500"}})");
  EXPECT_EQ(errorOf([&] { repo.download("pkg/file.bin", local_ / "kept"); }),
            "Repository error: Failed to download '/pkg/file.bin' to '" + local_ / "kept" +
                "': Repository error: 500 - repository failure");
  EXPECT_EQ(readFile(local_ / "kept"), "old content");

  // Without Content-Length the body is read to its end.
  scenario(R"({"repository": {"fault": "no_content_length"}})");
  repo.download("pkg/file.bin", local_ / "chunked");
  EXPECT_TRUE(readFile(local_ / "chunked") == data_);

  // A body cut short fails.
  scenario(R"({"repository": {"fault": "cut_body"}})");
  EXPECT_NE(errorOf([&] { repo.download("pkg/file.bin", local_ / "cut"); }).find("Failed to download"),
            std::string::npos);
  // A plain HTTP repository lists nothing.
  EXPECT_FALSE(repo.exists("pkg/file.bin"));
  EXPECT_EQ(errorOf([&] { repo.content(); }), "Repository error: Not implemented");
}

TEST_F(HttpRepositoryTest, OptionsAndUrls) {
  // User option wins over the URL's user; an empty one does not.
  HTTPRepository a("https://urluser:urlpass@127.0.0.1:1/x/", Map{{"user_name", Value("")}, {"UserName", Value("opt")}});
  EXPECT_EQ(a.username(), "opt");
  HTTPRepository b("https://urluser:urlpass@127.0.0.1:1/x/", Map{{"username", Value("")}});
  EXPECT_EQ(b.username(), "urluser");
  EXPECT_EQ(b.baseUrl(), "https://127.0.0.1:1/x");
  EXPECT_EQ(b.ipVersion(), "4");

  WebDAVRepository v6("webdavs://[::1]:4447/repository", Map{{"ip_version", Value("7")}});
  EXPECT_EQ(v6.baseUrl(), "https://[::1]:4447/repository");
  EXPECT_EQ(v6.ipVersion(), "6");
  EXPECT_EQ(v6.hostname(), "::1");
  EXPECT_EQ(v6.toString(), "<WebDAVRepository(webdavs://[::1]:4447/repository)>");

  EXPECT_EQ(errorOf([] { HTTPRepository("ftp://host/x"); }), "Protocol ftp not supported");
  EXPECT_EQ(errorOf([] { HTTPRepository("http:///x"); }), "Invalid url 'http:///x', hostname missing");
  EXPECT_EQ(errorOf([] { WebDAVRepository("http://host/x"); }), "Repository error: Bad webdav url: 'http://host/x'");
}

TEST_F(HttpRepositoryTest, IPv6LiteralReachesTheServerOverIPv6Only) {
  // The fake listens on 127.0.0.1 only: an IPv6 literal must not fall back to IPv4.
  HTTPRepository repo("https://[::1]:" + std::to_string(fake().port()) + "/repository", options());
  EXPECT_NE(errorOf([&] { repo.download("pkg/file.bin", local_ / "v6"); }), "<no error>");
  EXPECT_TRUE(requests("GET").empty());
}

TEST_F(HttpRepositoryTest, NamesResolveToTheChosenIPVersionOnly) {
  // The fake listens on 127.0.0.1 only: "localhost" reaches it over IPv4, never over IPv6.
  const std::string url = "https://localhost:" + std::to_string(fake().port()) + "/repository";
  struct Case {
    std::string version;
    bool reaches;
  };
  for (const Case& c : {Case{"4", true}, Case{"auto", true}, Case{"6", false}}) {
    SCOPED_TRACE(c.version);
    fake().clearRequests();
    Map o = options();
    o.set("ip_Version", Value(c.version));
    HTTPRepository repo(url, o);
    EXPECT_EQ(repo.ipVersion(), c.version);
    const std::string error = errorOf([&] { repo.download("pkg/file.bin", local_ / "by-name"); });
    EXPECT_EQ(error == "<no error>", c.reaches) << error;
    EXPECT_EQ(requests("GET").size(), c.reaches ? 1u : 0u);
  }
}

TEST_F(HttpRepositoryTest, ADroppedConnectionIsTriedOnceMore) {
  struct Case {
    int drops;
    bool succeeds;
  };
  for (const Case& c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.drops);
    fs::remove(local_ / "retried");
    scenario(R"({"repository": {"drop_connections": )" + std::to_string(c.drops) + "}}");
    HTTPRepository repo(fake().repositoryUrl("https"), options());
    const std::string error = errorOf([&] { repo.download("pkg/file.bin", local_ / "retried"); });
    EXPECT_EQ(error == "<no error>", c.succeeds) << error;
    if (c.succeeds) {
      EXPECT_TRUE(readFile(local_ / "retried") == data_);
    }
    // Both drops were used up and no third attempt followed.
    const Value now = fake().control("POST", "/scenario", "{}");
    EXPECT_EQ(now.asMap().at("repository").asMap().get("drop_connections", Value()), Value(0));
    EXPECT_EQ(requests("GET").size(), 2u);
    fake().clearRequests();
  }
}

class WebDAVRepositoryTest : public HttpRepositoryTest {
 protected:
  void SetUp() override {
    HttpRepositoryTest::SetUp();
    root_ = fake().path("webdav_root") + "/repo";
    fs::remove_all(root_);
    writeFile(root_ + "/a.txt", "alpha");
    writeFile(root_ + "/sub dir/ü.bin", "beta!");
  }
  std::unique_ptr<WebDAVRepository> repo() {
    Map o = options();
    o.set("username", Value(FakeService::kUser));
    o.set("password", Value(FakeService::kPassword));
    return std::make_unique<WebDAVRepository>("webdavs://127.0.0.1:" + std::to_string(fake().port()) + "/dav/repo", o);
  }
  std::string root_;
  zuvo::test::FakeClock clock_;
};

TEST_F(WebDAVRepositoryTest, ListsCachesUploadsAndDeletes) {
  auto r = repo();
  std::vector<std::string> names;
  for (const auto& e : r->content("", true)) names.push_back(e.type + " " + e.path + " " + std::to_string(e.size));
  EXPECT_EQ(names, (std::vector<std::string>{"file a.txt 5", "dir sub dir 0", "file sub dir/ü.bin 5"}));
  auto propfinds = requests("PROPFIND");
  ASSERT_EQ(propfinds.size(), 1u);
  EXPECT_EQ(propfinds[0].at("headers").asMap().get("depth", Value()), Value("infinity"));

  r->content("", true);
  EXPECT_EQ(requests("PROPFIND").size(), 1u);  // from the cache
  clock_.sleep(61);
  r->content("", true);
  EXPECT_EQ(requests("PROPFIND").size(), 2u);  // expired
  writeFile(local_ / "up", "uploaded");
  r->upload(local_ / "up", "new/up.txt");
  EXPECT_EQ(readFile(root_ + "/new/up.txt"), "uploaded");
  EXPECT_EQ(r->content("", true).size(), 5u);  // the upload emptied the cache
  EXPECT_EQ(requests("PROPFIND").size(), 3u);

  EXPECT_EQ(r->fileInfo("sub dir/ü.bin").size, 5);
  EXPECT_TRUE(r->isdir("sub dir"));
  EXPECT_FALSE(r->exists("missing"));
  EXPECT_EQ(errorOf([&] { r->fileInfo("missing"); }),
            "Repository error: Failed to get file info for 'missing': Repository error: File not found");

  // Copy of the tree, through listing and downloads.
  r->copy("/*", local_ / "copy");
  EXPECT_EQ(readFile(local_ / "copy/sub dir/ü.bin"), "beta!");

  scenario(R"({"webdav": {"put_status": 200, "delete_status": 200}})");
  EXPECT_NE(errorOf([&] { r->upload(local_ / "up", "x"); }).find("Failed to upload"), std::string::npos);
  EXPECT_EQ(errorOf([&] { r->delete_("a.txt"); }), "Repository error: Failed to delete '/a.txt': 200");
  scenario(R"({"webdav": {"put_status": 204, "delete_status": 204}})");
  r->upload(local_ / "up", "y");
  r->delete_("y");
}

TEST_F(WebDAVRepositoryTest, HostileListingIsRefusedBeforeWriting) {
  scenario(R"({"webdav_extra_hrefs": ["/dav/repo/../../../escape.txt"]})");
  auto r = repo();
  EXPECT_NE(errorOf([&] { r->copy("", local_ / "target"); }).find("Refusing to copy"), std::string::npos);
  EXPECT_FALSE(fs::exists(local_ / "target"));
}

TEST(DavXml, ReadsEntriesAndRefusesNonDav) {
  const std::string doc = R"(<?xml version="1.0" encoding="utf-8"?>
<x:multistatus xmlns:x="DAV:">
 <x:response><x:href>/dav/repo/</x:href><x:propstat><x:prop><x:resourcetype><x:collection/></x:resourcetype></x:prop></x:propstat></x:response>
 <x:response><x:href>/dav/repo/a%20b%C3%BC.txt/</x:href><x:propstat><x:prop><x:getcontentlength>12</x:getcontentlength></x:prop></x:propstat></x:response>
 <x:response><x:href>/dav/repo/empty</x:href><x:propstat><x:prop><x:getcontentlength/></x:prop></x:propstat></x:response>
 <x:response><x:href>/dav/repo/none</x:href><x:propstat><x:prop><x:getcontentlength>None</x:getcontentlength></x:prop></x:propstat></x:response>
 <x:response><x:href>https://host/dav/repo/full</x:href><x:propstat><x:prop><x:getcontenttype>httpd/unix-directory</x:getcontenttype></x:prop></x:propstat></x:response>
 <x:response><x:href>/dav/repo/nopropstat</x:href></x:response>
</x:multistatus>)";
  auto entries = getFileInfosFromDavXML(doc);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], (FileInfo{"repo", "/dav/repo/", "dir", 0}));
  EXPECT_EQ(entries[1], (FileInfo{"a bü.txt", "/dav/repo/a bü.txt", "file", 12}));
  EXPECT_EQ(entries[2].size, 0);
  EXPECT_EQ(entries[3].size, 0);
  EXPECT_EQ(entries[4], (FileInfo{"full", "https://host/dav/repo/full", "dir", 0}));
  EXPECT_EQ(errorOf([] { getFileInfosFromDavXML("<m xmlns='DAV:'><other/></m>"); }),
            "Repository error: No valid davxml given");
  EXPECT_EQ(errorOf([] { getFileInfosFromDavXML("not xml"); }), "Repository error: No valid davxml given");
  // An external entity is not fetched or expanded.
  TempDir dir;
  writeFile(dir / "secret", "SECRET");
  const std::string evil = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e SYSTEM \"file://" + dir / "secret" +
                           "\">]><m xmlns=\"DAV:\"><response><href>/x&e;</href><propstat><prop/></propstat>"
                           "</response></m>";
  auto parsed = getFileInfosFromDavXML(evil);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].path.find("SECRET"), std::string::npos);
}

}  // namespace
