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

#include <gtest/gtest.h>

#include "zuvocommon/client/fake_client_options.hpp"
#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "support/test_data.hpp"
#include "zuvo_legacy/System/file_tree.hpp"
#include "zuvo_legacy/Util/repository.hpp"
#include "zuvo_legacy/Util/repository_http.hpp"
#include "zuvo_legacy/Util/sync.hpp"
#include "zuvocommon/client/service_client.hpp"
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
    if (put == Put::fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto writing = std::async(std::launch::async, write);
    if (writing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting on the FIFO '" << path << "' after a minute";
      // Takes what the writer sends so that it can end.
      std::string drained = readFile(path);
    }
    writing.get();
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_TRUE(fs::is_regular_file(path));
    if (put == Put::link) EXPECT_TRUE(readFile(victim) == "precious") << "written through the link";
    if (put == Put::dangling) EXPECT_FALSE(fs::exists(victim));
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
  for (const Writer& w : writers) {
    for (Put put : {Put::link, Put::dangling, Put::fifo}) {
      SCOPED_TRACE(std::string(w.label) + ", put " + std::to_string(static_cast<int>(put)));
      writeOver(w.name, put, w.write);
      // (A FIFO left standing is not read: that would wait for a writer.)
      if (!w.content.empty() && fs::is_regular_file(fs::symlink_status(shared_ / w.name)))
        EXPECT_TRUE(readFile(shared_ / w.name) == w.content);
    }
  }
}

}  // namespace
}  // namespace zuvo::legacy
