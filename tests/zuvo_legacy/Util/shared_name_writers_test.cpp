// The writers that put a file at a name in a folder others may write (a
// depot, a download folder, a workbench): what another account put at the
// name - a link to a file of its choice, a dangling link, a FIFO - is
// replaced by the new file, never written through nor waited on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "zuvocommon/client/fake_client_options.hpp"
#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "support/test_data.hpp"
#include "zuvo_legacy/System/file_tree.hpp"
#include "zuvo_legacy/Util/repository.hpp"
#include "zuvo_legacy/Util/repository_http.hpp"
#include "zuvo_legacy/Util/sync.hpp"
#include "zuvocommon/client/ca_file.hpp"
#include "zuvocommon/client/service_client.hpp"
#include "zuvocommon/package/repo_meta.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace zuvo::legacy {
namespace {

namespace fs = std::filesystem;
namespace sp = common::subprocess;
using test::readFile;
using test::writeFile;

class SharedNameWriters : public test::FakeServiceTest {
 protected:
  void SetUp() override {
    FakeServiceTest::SetUp();
    fs::create_directories(source_ / "pkg");
    writeFile(source_ / "pkg/file.bin", data_);
    writeFile(fake().repositoryRoot() + "/pkg/file.bin", data_);
    fs::create_directories(fake().path("webdav_root") + "/shared");
    writeFile(fake().path("webdav_root") + "/shared/file.bin", data_);
  }

  // Runs `write` (which writes `name` in the shared folder) with `put`
  // standing at that name first; a writer that waits on a FIFO is let go
  // after a minute and fails the row.
  enum class Put { link, dangling, fifo };
  void writeOver(const std::string& name, Put put, const std::function<void()>& write) {
    const std::string path = shared_ / name, victim = other_ / "victim";
    for (const auto& entry : fs::directory_iterator(shared_.path())) fs::remove_all(entry.path());
    fs::remove(victim);
    if (put == Put::link) writeFile(victim, "precious");
    if (put == Put::link || put == Put::dangling) fs::create_symlink(victim, path);
    if (put == Put::fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    auto writing = std::async(std::launch::async, write);
    if (writing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting on the FIFO '" << path << "' after a minute";
      // Takes what the writer sends so that it can end.
      std::string drained = readFile(path);
    }
    writing.get();
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_TRUE(fs::is_regular_file(path));
    if (put == Put::link) {
      EXPECT_TRUE(readFile(victim) == "precious") << "written through the link";
    }
    if (put == Put::dangling) {
      EXPECT_FALSE(fs::exists(victim));
    }
    // Nothing of the writer's own is left beside the file.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(shared_.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{name});
  }

  test::TempDir source_, shared_, other_, private_;
  std::string data_ = test::randomBytes(300000, 5);
};

TEST_F(SharedNameWriters, WhatStandsAtTheNameIsReplacedNeverWrittenThrough) {
  const std::string shared = shared_.path();
  writeFile(private_ / "old", test::randomBytes(300000, 6));
  const std::string signature = sync::librsyncSignature(Value(private_ / "old"), false);
  struct Writer {
    const char* label;
    std::string name;
    std::function<void()> write;
    std::string content;
  };
  const Writer writers[] = {
      {"a download from a file repository", "file.bin",
       [&] { FileRepository("file://" + source_.path()).download("pkg/file.bin", shared + "/file.bin"); }, data_},
      {"an upload to a file repository (a depot)", "file.bin",
       [&] { FileRepository("file://" + shared).upload(source_ / "pkg/file.bin", "file.bin"); }, data_},
      {"a download over HTTPS", "file.bin",
       [&] {
         HTTPRepository(fake().repositoryUrl("https"), Map{{"caCertFile", Value(fake().caCert())}})
             .download("pkg/file.bin", shared + "/file.bin");
       },
       data_},
      {"a download over WebDAV", "file.bin",
       [&] {
         common::client::ServiceClient client(fake().baseUrl(), common::client::fakeServiceOptions(fake()));
         client.download("/dav/shared/file.bin", shared);
       },
       data_},
      {"a librsync delta", "file.delta",
       [&] { sync::librsyncDeltaFile(Value(source_ / "pkg/file.bin"), signature, Value(shared + "/file.delta")); },
       ""},
      {"a copy of a file", "file.bin", [&] { copy(Value(source_ / "pkg/file.bin"), Value(shared + "/file.bin")); },
       data_},
      {"the output file of a pipeline", "list.txt",
       [&] {
         sp::PipelineOptions options(sp::Timeout::seconds(600));
         options.outputFile = shared + "/list.txt";
         sp::runPipeline({{"printf", "%s", "listed"}}, options);
       },
       "listed"},
  };
  // Files that readers take under their shared lock: the new file is
  // moved over the old one under the old one's exclusive lock.
  const std::vector<common::ssl::X509Certificate> certs = common::client::certs_from_pem(readFile(fake().caCert()));
  common::package::RepoMetaPackageCollection index;
  index.repository.name = "shared depot";
  const std::string privateCa = private_ / "ca.pem", privateIndex = private_ / "packages.json";
  common::client::write_ca_file(privateCa, certs);
  index.write_metafile(privateIndex);
  const Writer lockedWriters[] = {
      {"the CA file", "ca.pem", [&] { common::client::write_ca_file(shared + "/ca.pem", certs); }, readFile(privateCa)},
      {"a depot's package index", "packages.json", [&] { index.write_metafile(shared + "/packages.json"); },
       readFile(privateIndex)},
  };
  std::vector<const Writer*> all;
  for (const Writer& w : writers) all.push_back(&w);
  for (const Writer& w : lockedWriters) all.push_back(&w);
  for (const Writer* wp : all) {
    const Writer& w = *wp;
    for (Put put : {Put::link, Put::dangling, Put::fifo}) {
      SCOPED_TRACE(std::string(w.label) + ", put " + std::to_string(static_cast<int>(put)));
      writeOver(w.name, put, w.write);
      // (A FIFO left standing is not read: that would wait for a writer.)
      if (!w.content.empty() && fs::is_regular_file(fs::symlink_status(shared_ / w.name))) {
        EXPECT_TRUE(readFile(shared_ / w.name) == w.content);
      }
    }
  }
}

// The readers of those files: what stands at the name that is no regular
// file (a FIFO, a directory, in a depot also a link) is refused naming it,
// never waited on.
TEST_F(SharedNameWriters, ReadersOfLockedFilesRefuseWhatIsNoRegularFile) {
  writeFile(other_ / "index.json", "{}");
  struct Reader {
    const char* label;
    std::function<void(const std::string&)> read;
  };
  const Reader readers[] = {
      {"the CA file", [](const std::string& path) { common::client::read_ca_file_text(path); }},
      {"a depot's package index",
       [](const std::string& path) { common::package::RepoMetaPackageCollection().read_metafile(path); }},
  };
  enum class Stands { fifo, directory, link };
  for (const Reader& r : readers) {
    for (Stands stands : {Stands::fifo, Stands::directory, Stands::link}) {
      const bool ca = std::string(r.label) == "the CA file";
      // The CA file's path is the administrator's setting: a link there is
      // followed.
      if (ca && stands == Stands::link) continue;
      SCOPED_TRACE(std::string(r.label) + ", " + std::to_string(static_cast<int>(stands)));
      const std::string path = shared_ / "file";
      fs::remove_all(path);
      if (stands == Stands::fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      }
      if (stands == Stands::directory) fs::create_directory(path);
      if (stands == Stands::link) fs::create_symlink(other_ / "index.json", path);
      auto reading = std::async(std::launch::async, [&] {
        try {
          r.read(path);
        } catch (const OSError& e) {
          return std::string(e.what());
        }
        return std::string("read");
      });
      if (reading.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "still waiting on '" << path << "' after a minute";
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
      }
      const std::string said = reading.get();
      EXPECT_NE(said, "read");
      EXPECT_NE(said.find(path), std::string::npos) << said;
    }
  }
}

}  // namespace
}  // namespace zuvo::legacy
