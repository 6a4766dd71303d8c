// The base repository's algorithms over the file repository: scheme choice,
// byte ranges, copies with hooks and progress, refusals and link loops.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_clock.hpp"
#include "support/run_process.hpp"
#include "support/scoped_system.hpp"
#include "support/test_data.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/Util/repository.hpp"

namespace fs = std::filesystem;
using zuvo::Map;
using zuvo::Value;
using zuvo::legacy::CopyArguments;
using zuvo::legacy::FileRepository;
using zuvo::legacy::getRepository;
using zuvo::legacy::ProgressSubject;
using zuvo::legacy::Repository;
using zuvo::legacy::RepositoryHook;
using zuvo::test::errorOf;
using zuvo::test::randomBytes;
using zuvo::test::readFile;
using zuvo::test::TempDir;
using zuvo::test::writeFile;

namespace {

class RecordingHook : public RepositoryHook {
 public:
  explicit RecordingHook(std::vector<std::string>& calls) : calls_(calls) {}
  CopyArguments pre_Repository_copy(CopyArguments arguments) override {
    calls_.push_back("pre " + arguments.source + " -> " + arguments.destination);
    return arguments;
  }
  void post_Repository_copy(const CopyArguments& arguments) override { calls_.push_back("post " + arguments.source); }
  void error_Repository_copy(const CopyArguments& arguments, const std::exception& error) override {
    calls_.push_back("error " + arguments.source + ": " + error.what());
  }

 private:
  std::vector<std::string>& calls_;
};

class FileRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(repo_ / "dir/sub");
    // "alpha" is 5 bytes and data_ is 70000, so "dir" holds two files of 70005 bytes together; the
    // listing and copy tests rely on that sum. "big" lies outside "dir" and stays out of it.
    writeFile(repo_ / "dir/a.txt", "alpha");
    writeFile(repo_ / "dir/sub/b.bin", data_);
    writeFile(repo_ / "big", randomBytes(1000, 3));
  }
  std::string url() const { return "file://" + repo_.path(); }

  zuvo::test::FakeClock clock_;
  TempDir repo_;
  TempDir local_;
  std::string data_ = randomBytes(70000, 7);
};

TEST_F(FileRepositoryTest, SchemeChoosesTheKind) {
  // The scheme is matched without regard to case, while the text form keeps the URL as it was
  // given.
  EXPECT_EQ(getRepository("FILE://" + repo_.path())->toString(), "<FileRepository(FILE://" + repo_.path() + ")>");
  for (const std::string url : {"ftp://host/dir", "gopher:x", ""}) {
    EXPECT_EQ(errorOf([&] { getRepository(url); }),
              "Repository error: Repository url '" + url + "' not supported");
  }
  // This refusal comes from the constructor itself, without going through getRepository.
  EXPECT_EQ(errorOf([] { FileRepository("file:// x"); }), "Repository error: Bad file url: 'file:// x'");
  // Operations the base kind lacks.
  Repository base("x://y");
  EXPECT_EQ(errorOf([&] { base.content(); }), "Repository error: Not implemented");
  EXPECT_EQ(errorOf([&] { base.delete_("a"); }), "Repository error: Not implemented");
  // The queries answer false on the base kind instead of passing on the "Not implemented" error
  // that the operations above raise.
  EXPECT_FALSE(base.exists("a"));
  EXPECT_FALSE(base.isdir(""));
}

/// The prepared local path of a repository path.
struct PreparedPaths : FileRepository {
  using FileRepository::FileRepository;
  using FileRepository::preparePath;
};

// A backslash separates folders only on Windows. On Linux "a\..\b" is one odd file name and
// passes, while on Windows "a\..\..\secret" goes into a, back to the root and then above it, so it
// is refused. "a/../../secret" takes the same steps with slashes and is refused on Linux too.
TEST(FileRepositoryPaths, BackslashesOnWindows) {
  struct Case {
    std::string_view system;
    std::string root, path, prepared;
  } cases[] = {
      {"linux", "/srv/depot", "/a/b.txt/", "/srv/depot/a/b.txt"},
      {"linux", "/srv/depot", "a\\..\\b", "/srv/depot/a\\..\\b"},  // a name with backslashes
      {"windows", "C:/depot", "/a/b.txt/", "C:\\depot\\a\\b.txt"},
      {"windows", "C:\\depot", "a/b\\c", "C:\\depot\\a\\b\\c"},
      {"windows", "C:\\depot", "/", "C:\\depot"},
      {"windows", "C:\\depot", "a\\..\\..\\secret", "refused"},
      {"windows", "C:\\depot", "..\\x", "refused"},
      {"linux", "/srv/depot", "a/../../secret", "refused"},
  };
  for (const auto& c : cases) {
    // Declared before the repository, so the constructor and preparePath both run under the row's
    // system name; it ends with the iteration, and the next row starts afresh.
    zuvo::test::ScopedSystem system(c.system);
    const PreparedPaths repository("file://" + c.root, {});
    std::string prepared;
    try {
      prepared = repository.preparePath(c.path);
    } catch (const zuvo::RepositoryError&) {
      // A refusal becomes a plain word, so that refused and accepted rows go through the same
      // comparison.
      prepared = "refused";
    }
    EXPECT_EQ(prepared, c.prepared) << c.system << " " << c.path;
  }
}

TEST_F(FileRepositoryTest, DownloadsByteRanges) {
  FileRepository repo(url());
  const std::string whole = readFile(repo_ / "big");
  struct Case {
    std::int64_t start, end;
    std::string expected;
  };
  // Both ends are inclusive and -1 leaves a side open: 100 to 199 gives 100 bytes, 100 to -1 the
  // last 900 of 1000, and -1 to 99 the first 100.
  for (const Case& c : {Case{100, 199, whole.substr(100, 100)}, Case{100, -1, whole.substr(100)},
                        Case{-1, 99, whole.substr(0, 100)}, Case{-1, -1, whole}}) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    ProgressSubject progress("p");
    // The slashes around the name are dropped, so "/big/" means the same file as "big".
    repo.download("/big/", local_ / "out", &progress, c.start, c.end);
    EXPECT_TRUE(readFile(local_ / "out") == c.expected);
    // The progress total is the length of the range, not of the file: 100 for the first row
    // although "big" has 1000 bytes.
    EXPECT_EQ(progress.getEnd(), static_cast<std::int64_t>(c.expected.size()));
    EXPECT_EQ(progress.getState(), progress.getEnd());
  }
  // A range beyond the end of the file: fewer bytes arrive, which fails.
  EXPECT_EQ(errorOf([&] { repo.download("big", local_ / "short", nullptr, 900, 1099); }),
            "Repository error: Failed to download '" + repo_.path() + "/big' to '" + local_ / "short" +
                "': Repository error: Only 100 of 200 bytes received");
  EXPECT_NE(errorOf([&] { repo.download("../etc/passwd", local_ / "x"); }), "<no error>");
}

TEST_F(FileRepositoryTest, ListsAndDescribes) {
  FileRepository repo(url());
  std::vector<std::string> paths;
  // Entry paths are relative to the listed directory, hence "a.txt" and not "dir/a.txt". Sorting
  // frees the check from the order in which the file system returns names.
  for (const auto& e : repo.content("dir", true)) paths.push_back(e.type + " " + e.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"dir sub", "file a.txt", "file sub/b.bin"}));
  // Only files are counted: "sub" adds nothing to the 2, and the size is 5 + 70000.
  EXPECT_EQ(repo.getCountAndSize("dir"), (std::pair<std::int64_t, std::int64_t>{2, 70005}));
  auto info = repo.fileInfo("dir/sub/b.bin");
  EXPECT_EQ(info.name, "b.bin");
  // Unlike the entries of a listing, this path starts at the repository root.
  EXPECT_EQ(info.path, "dir/sub/b.bin");
  EXPECT_EQ(info.size, 70000);
  EXPECT_TRUE(repo.isdir("dir/sub"));
  EXPECT_TRUE(repo.isfile("dir/a.txt"));
  EXPECT_FALSE(repo.exists("missing"));
  EXPECT_EQ(errorOf([&] { repo.fileInfo("missing"); }),
            "Repository error: Failed to get file info for '" + repo_.path() +
                "/missing': Repository error: File not found");
}

TEST_F(FileRepositoryTest, DirectoryLinkLoopEnds) {
  // The target is relative to the link's own folder dir/sub, so "up" leads back to "dir". A
  // listing that followed it would run through sub/up/sub/up without end.
  fs::create_directory_symlink("..", repo_ / "dir/sub/up");
  fs::create_symlink("nowhere", repo_ / "dir/dangling");
  FileRepository repo(url());
  auto listing = repo.content("dir", true);
  std::vector<std::string> paths;
  for (const auto& e : listing) paths.push_back(e.path);
  std::sort(paths.begin(), paths.end());
  // The link to a directory is listed but not entered, and the dangling link is left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "sub", "sub/b.bin", "sub/up"}));
}

TEST_F(FileRepositoryTest, CopiesContentOrDirectoryWithHooks) {
  FileRepository repo(url());
  std::vector<std::string> calls;
  auto hook = std::make_shared<RecordingHook>(calls);
  repo.addHook(hook);
  repo.addHook(hook);
  // Adding the same hook again changes nothing; otherwise each copy would be recorded twice.
  EXPECT_EQ(repo.hooks().size(), 1u);
  EXPECT_EQ(errorOf([&] { repo.addHook(nullptr); }), "Not a RepositoryHook: None");

  // "dir/*" into a missing directory: the content lands directly in it.
  ProgressSubject overall("overall");
  std::vector<std::string> messages;
  repo.copy("dir/*", local_ / "new/target", &overall);
  EXPECT_EQ(readFile(local_ / "new/target/a.txt"), "alpha");
  EXPECT_TRUE(readFile(local_ / "new/target/sub/b.bin") == data_);
  EXPECT_EQ(overall.getState(), 70005);
  EXPECT_EQ(overall.getEnd(), 70005);

  // "dir" into an existing directory: a directory of its name inside.
  fs::create_directories(local_ / "existing");
  repo.copy("dir", local_ / "existing");
  EXPECT_EQ(readFile(local_ / "existing/dir/a.txt"), "alpha");
  EXPECT_EQ(calls, (std::vector<std::string>{"pre dir/* -> " + local_ / "new/target", "post dir/*",
                                             "pre dir -> " + local_ / "existing", "post dir"}));

  // A single file into a directory; errors reach the error hook.
  calls.clear();
  repo.copy("dir/a.txt", local_ / "existing");
  EXPECT_EQ(readFile(local_ / "existing/a.txt"), "alpha");
  writeFile(local_ / "afile", "x");
  EXPECT_EQ(errorOf([&] { repo.copy("dir", local_ / "afile"); }),
            "Repository error: Cannot copy directory 'dir' into file '" + local_ / "afile" + "'");
  EXPECT_EQ(errorOf([&] { repo.copy("big/*", local_ / "n"); }), "Repository error: Source directory 'big' not found");
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[3], "error dir: Repository error: Cannot copy directory 'dir' into file '" + local_ / "afile" + "'");
  repo.removeHook(hook);
  // Removing a hook that is no longer there is accepted silently.
  repo.removeHook(hook);
  EXPECT_TRUE(repo.hooks().empty());
}

TEST_F(FileRepositoryTest, OverallMessagesAndSizeTexts) {
  // File i has 150 * i bytes, so the ten together have 150 * 55 = 8250, the state expected after
  // the copy.
  for (int i = 1; i <= 10; ++i) writeFile(repo_ / ("many/f" + std::to_string(i)), std::string(i * 150, 'x'));
  FileRepository repo(url());
  ProgressSubject overall("o");
  struct Collect : zuvo::legacy::MessageObserver {
    std::vector<std::string> seen;
    void messageChanged(zuvo::legacy::Subject&, const std::string& m) override { seen.push_back(m); }
  } collect;
  overall.attachObserver(&collect);
  repo.copy("many/*", local_ / "many", &overall);
  EXPECT_EQ(overall.getState(), 8250);
  ASSERT_EQ(collect.seen.size(), 10u);
  // Counters right-aligned to the width of the total, in listing order.
  for (std::size_t i = 0; i < 10; ++i) {
    const std::string prefix = i < 9 ? "[ " + std::to_string(i + 1) + "/10] " : "[10/10] ";
    EXPECT_EQ(collect.seen[i].rfind(prefix, 0), 0u) << collect.seen[i];
  }
  std::vector<std::string> tails;
  // Both prefix forms, "[ 1/10] " and "[10/10] ", are 8 characters long, so cutting 8 leaves the
  // name and size.
  for (const auto& m : collect.seen) tails.push_back(m.substr(8));
  std::sort(tails.begin(), tails.end());
  EXPECT_EQ(tails[0], "f1 (150 Byte)");
  // Sorted as text, "f10" comes right after "f1", which puts f7 at index 7. Its 7 * 150 = 1050
  // bytes show that units step by 1000, not 1024.
  EXPECT_EQ(tails[7], "f7 (1.05 kByte)");
  // Exactly 1000 still counts as bytes; the larger unit starts above it.
  EXPECT_EQ(zuvo::legacy::repositorySizeText(1000), "1000 Byte");
  EXPECT_EQ(zuvo::legacy::repositorySizeText(2500000), "2.50 MByte");
}

TEST_F(FileRepositoryTest, UploadDeleteAndMakeDirectory) {
  FileRepository repo(url());
  writeFile(local_ / "up", data_);
  repo.makeDirectory("incoming");
  // Making a directory that already exists is no error, whereas deleting a missing file below is
  // one.
  repo.makeDirectory("incoming");
  repo.upload(local_ / "up", "incoming/up");
  EXPECT_TRUE(readFile(repo_ / "incoming/up") == data_);
  repo.delete_("incoming/up");
  EXPECT_FALSE(fs::exists(repo_ / "incoming/up"));
  EXPECT_NE(errorOf([&] { repo.delete_("incoming/up"); }), "<no error>");
}

}  // namespace
