// Mirroring a depot's product directories from a file repository: the
// local cases (missing, longer, changed, partly present files), removals,
// links, digest checks and listings from a hostile depot.
#include "zuvo_legacy/Util/depot_sync.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "package_test_support.hpp"
#include "support/backend/log_capture.hpp"
#include "support/fake_service.hpp"
#include "support/run_process.hpp"
#include "support/scoped_system.hpp"
#include "support/windows_fake_platform.hpp"
#include "zuvo_legacy/System/windows_child_processes.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_content_file.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/Util/repository.hpp"
#include "zuvo_legacy/Util/repository_http.hpp"

namespace zuvo::legacy {
namespace {

namespace fs = std::filesystem;
using package_testing::errorText;
using package_testing::sh;
using test::readFile;
using test::TempDir;
using test::writeFile;

// 10004 bytes: 5000 'a', 5000 'b' and the 4 of "end\n". The halves differ, so a local copy cut at
// 6000 ends among the 'b's, and a remainder fetched from a wrong offset would change the content.
const std::string kBig = std::string(5000, 'a') + std::string(5000, 'b') + "end\n";

// Keeps the texts in order of arrival, each behind its subject's id, so that a test can search for
// one or take the last. Progress numbers are not recorded.
class Recorder : public ProgressObserver {
 public:
  void messageChanged(Subject& subject, const std::string& message) override {
    messages.push_back(subject.getId() + ": " + message);
  }
  std::vector<std::string> messages;
};

/// The depot: a directory of this machine, whose paths keep their "/" also
/// while the running system is Windows (where a file repository's own
/// paths take "\\").
struct LocalDepot : FileRepository {
  using FileRepository::FileRepository;
  // The files lie on a POSIX host, where "\\" is an ordinary character of a file name. Without
  // turning it back into "/", the tests that emulate Windows would ask for files that do not
  // exist.
  std::string preparePath(const std::string& path) const override {
    std::string prepared = FileRepository::preparePath(path);
    if (common::is_windows()) std::replace(prepared.begin(), prepared.end(), '\\', '/');
    return prepared;
  }
};

class DepotSyncTest : public ::testing::Test {
 protected:
  // Lays out one product with a top-level file, files in two directories, a directory link and a
  // file that the listing omits. Tests that need another listing overwrite prod.files afterwards.
  void SetUp() override {
    writeFile(depot_ / "prod/a.txt", "alpha\n");
    writeFile(depot_ / "prod/sub/big.txt", kBig);
    writeFile(depot_ / "prod/c/d.txt", "delta\n");
    writeFile(depot_ / "prod/unlisted.txt", "not in the listing\n");
    fs::create_directories(depot_ / "prod/a");
    // The link text is relative to prod/a, so "../c" means prod/c. The listing names the same
    // directory from the product's root, as 'c'.
    fs::create_directory_symlink("../c", depot_ / "prod/a/b");
    writeListing({"a.txt", "sub", "sub/big.txt", "c", "c/d.txt", "a"}, "l 'a/b' 0 'c'\n");
  }

  /// The product's listing by the real writer, plus `extra` lines.
  void writeListing(const std::vector<std::string>& files, const std::string& extra = {}) {
    PackageContentFile listing(depot_ / "prod/prod.files");
    listing.setProductClientDataDir(depot_ / "prod");
    listing.setClientDataFiles(files);
    listing.generate();
    // The old content is read completely before writeFile opens the same path for writing, so the
    // generated lines survive in front of the extra ones.
    if (!extra.empty()) writeFile(depot_ / "prod/prod.files", readFile(depot_ / "prod/prod.files") + extra);
  }

  // Runs one synchronization of "prod" into local_. Calling it again in a test works on what the
  // previous run left, which the tests for second runs rely on. Errors pass through to the caller,
  // where errorText picks them up.
  void sync() {
    LocalDepot repository("file://" + depot_.path());
    DepotToLocalDirectorySychronizer(repository, local_.path(), {"prod"}).synchronize();
  }

  // Compares whole records. A search for a part would not do: "Downloading file 'big.txt' starting
  // at byte number 6000" contains the text logged for a complete download.
  static bool hasRecord(const backend::testing::LogCapture& log, const std::string& message) {
    for (const auto& [level, text] : log.records())
      if (text == message) return true;
    return false;
  }

  // GoogleTest builds a new fixture for each test, so both directories start empty and no test
  // sees another's mirror.
  TempDir depot_, local_;
};

TEST_F(DepotSyncTest, MirrorsFilesAndLinksAndReportsProgress) {
  FileRepository repository("file://" + depot_.path());
  Recorder product, overall;
  // No product list is given here, unlike in sync(), so the synchronizer has to find "prod" in the
  // depot by itself. The target directory "mirror" does not exist beforehand either.
  DepotToLocalDirectorySychronizer(repository, local_ / "mirror").synchronize(&product, &overall);
  const std::string mirror = local_ / "mirror/prod";
  EXPECT_EQ(readFile(mirror + "/a.txt"), "alpha\n");
  EXPECT_EQ(readFile(mirror + "/sub/big.txt"), kBig);
  EXPECT_EQ(readFile(mirror + "/c/d.txt"), "delta\n");
  // The file does exist in the depot, so its absence here shows that the mirror follows the
  // listing and not the directory's content.
  EXPECT_FALSE(fs::exists(mirror + "/unlisted.txt"));
  EXPECT_TRUE(fs::exists(mirror + "/prod.files"));
  // Stops the test if there is no link, because read_symlink throws on anything else.
  ASSERT_TRUE(fs::is_symlink(mirror + "/a/b"));
  EXPECT_EQ(fs::read_symlink(mirror + "/a/b"), "../c");
  EXPECT_EQ(readFile(mirror + "/a/b/d.txt"), "delta\n");

  // The announced size is the sum of the listed files in units of 1000 bytes: (6 + 10004 + 6) /
  // 1000 = 10.016, printed as 10.02. Directories and the link add nothing.
  const std::string size = fmt::format("{:.2f}", (6 + kBig.size() + 6) / 1000.0);
  EXPECT_NE(std::find(product.messages.begin(), product.messages.end(),
                      "sync_product_prod: Synchronizing product prod (" + size + "kByte)"),
            product.messages.end());
  // The message shows the bare file name, although the listing has the path 'sub/big.txt'.
  EXPECT_NE(std::find(product.messages.begin(), product.messages.end(),
                      "sync_product_prod: Downloading file 'big.txt'"),
            product.messages.end());
}

// Each case puts another state of big.txt in place and expects the same final content. What
// differs is the way there, which the log tells: a complete download, a download of the missing
// end, or none.
TEST_F(DepotSyncTest, LocalFilesAreKeptCompletedOrReplaced) {
  struct Case {
    // `local` is the content before the run and `logged` a text that must appear in the log, with
    // empty meaning no check. `whole` tells whether the plain record of a complete download is
    // expected.
    std::string what, local, logged;
    bool whole;
  };
  // Only a shorter local file can be completed. The 6000 bytes of "first part" are a true prefix,
  // so the remaining 4004 bytes finish the file. "bad head" has the same length and takes the same
  // path, but the joined file then fails its digest and the content still has to come out right.
  const Case cases[] = {
      {"longer", kBig + "more", "", true},
      {"same size, other digest", std::string(kBig.size(), 'x'), "", true},
      {"first part", kBig.substr(0, 6000), "Downloading file 'big.txt' starting at byte number 6000", false},
      {"bad head", std::string(6000, 'z'), "MD5sum of composed file differs after downloading end part", false},
      {"up to date", kBig, "Destination file '" + local_ / "prod/sub/big.txt" + "' already exists", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(local_ / "prod/sub/big.txt", c.local);
    // A new capture for each case keeps the records of earlier cases from satisfying this one.
    backend::testing::LogCapture log("zuvo.general");
    sync();
    EXPECT_EQ(readFile(local_ / "prod/sub/big.txt"), kBig);
    EXPECT_EQ(hasRecord(log, "Downloading file 'big.txt'"), c.whole) << log.joined();
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.any(c.logged)) << log.joined();
    }
    // The partial files used while joining must be gone after each case, also after the one whose
    // joined file was rejected.
    EXPECT_FALSE(fs::exists(local_ / "prod/sub/big.txt.zuvo_sync_endpart"));
    EXPECT_FALSE(fs::exists(local_ / "prod/sub/big.txt.zuvo_sync_startpart"));
  }
}

// Covers a stray file at the top, a whole stray directory and a stray file inside a directory that
// is itself listed.
TEST_F(DepotSyncTest, RemovesWhatTheListingDoesNotHold) {
  writeFile(local_ / "prod/old.txt", "old\n");
  writeFile(local_ / "prod/olddir/x", "x\n");
  writeFile(local_ / "prod/sub/stale", "stale\n");
  sync();
  EXPECT_FALSE(fs::exists(local_ / "prod/old.txt"));
  EXPECT_FALSE(fs::exists(local_ / "prod/olddir"));
  EXPECT_FALSE(fs::exists(local_ / "prod/sub/stale"));
  // The listing is not among the names given to writeListing, yet the removal must spare it.
  EXPECT_TRUE(fs::exists(local_ / "prod/prod.files"));
  EXPECT_EQ(readFile(local_ / "prod/a.txt"), "alpha\n");
}

TEST_F(DepotSyncTest, ADigestMismatchFailsAndRemovesTheListing) {
  // The size 6 is the true length of "alpha\n", so the digest is the one thing that can fail.
  writeFile(depot_ / "prod/prod.files",
            "f 'a.txt' 6 00000000000000000000000000000000\n");
  FileRepository repository("file://" + depot_.path());
  Recorder product;
  DepotToLocalDirectorySychronizer synchronizer(repository, local_.path(), {"prod"});
  // md5sum prints 32 hexadecimal digits; substr cuts off the line end that follows them.
  const std::string expected = "Failed to download 'a.txt': MD5sum mismatch (local:" +
                               sh("md5sum < '" + depot_ / "prod/a.txt" + "' | cut -d' ' -f1").substr(0, 32) +
                               " != remote:00000000000000000000000000000000)";
  EXPECT_EQ(errorText([&] { synchronizer.synchronize(&product); }), expected);
  // A listing left behind would describe a product that was not mirrored completely.
  EXPECT_FALSE(fs::exists(local_ / "prod/prod.files"));
  // The failure must be the last message, so that an observer is not left with the text of a
  // download in progress.
  EXPECT_EQ(product.messages.back(), "sync_product_prod: Failed to sync product prod: " + expected);
}

TEST_F(DepotSyncTest, RefusesAHostileListingBeforeWritingAnything) {
  TempDir outside;
  writeFile(depot_ / "evil", "evil\n");
  // Size and digest of the outside file are correct, so the refusal can rest on the path alone.
  const std::string evilMd5 = sh("md5sum < '" + depot_ / "evil" + "' | cut -d' ' -f1").substr(0, 32);
  // Two file paths and two link targets: climbing out with "..", and absolute. Each line forms a
  // listing of its own, so one refusal cannot hide another.
  const std::string lines[] = {
      "f '../evil' 5 " + evilMd5 + "\n",
      "f '/evil' 5 " + evilMd5 + "\n",
      "l 'a/b' 0 '../../" + outside.path() + "'\n",
      "l 'x' 0 '/etc'\n",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    writeFile(depot_ / "prod/prod.files", line);
    std::string error = errorText([&] { sync(); });
    EXPECT_NE(error.find("leaves the product directory"), std::string::npos) << error;
    // Where '../evil' would land, counted from local_/prod.
    EXPECT_FALSE(fs::exists(local_ / "evil"));
    EXPECT_FALSE(fs::exists(local_ / "prod/a.txt"));
    // symlink_status looks at the link itself, so a link is noticed even if its target does not
    // exist.
    EXPECT_FALSE(fs::exists(fs::symlink_status(local_ / "prod/x")));
  }
}

/// Windows for the scope: the running system and the in-memory platform
/// (the listing is read under its byte-range lock).
class OnWindows {
 public:
  // system_ is a member and so is initialized before this body runs: the system already counts as
  // Windows when the platform and the services are installed. At the end the platform is taken
  // away first, and system_ is destroyed after it.
  OnWindows() {
    windows::setPlatformForTests(std::make_shared<test::FakeWindowsPlatform>());
    Windows::installCommonServices();
  }
  ~OnWindows() { windows::setPlatformForTests(nullptr); }

 private:
  test::ScopedSystem system_{"windows"};
};

// The copies are made from the mirror's own files, as the logged source paths under local_ show.
// They can therefore be made only once the targets have been downloaded.
TEST_F(DepotSyncTest, OnWindowsLinksAreCopies) {
  OnWindows windows;
  // A file repository leaves links to files out of its listings: the depot
  // shows a plain file where the listing has the link.
  writeFile(depot_ / "prod/sub/alias", "depot's own\n");
  writeListing({"a.txt", "sub", "sub/big.txt", "c", "c/d.txt", "a"}, "l 'a/b' 0 'c'\nl 'sub/alias' 0 'a.txt'\n");
  backend::testing::LogCapture log;
  sync();
  const std::string mirror = local_ / "prod";
  EXPECT_FALSE(fs::is_symlink(mirror + "/a/b"));
  EXPECT_TRUE(fs::is_directory(mirror + "/a/b"));
  EXPECT_EQ(readFile(mirror + "/a/b/d.txt"), "delta\n");
  EXPECT_FALSE(fs::is_symlink(mirror + "/sub/alias"));
  // The content has to come from the link's target a.txt and not from the plain file that the
  // depot shows at this place.
  EXPECT_EQ(readFile(mirror + "/sub/alias"), "alpha\n");
  EXPECT_TRUE(hasRecord(log, "Symlink => copying '" + mirror + "/c' to '" + mirror + "/a/b'"));
  EXPECT_TRUE(hasRecord(log, "Symlink => copying '" + mirror + "/a.txt' to '" + mirror + "/sub/alias'"));

  // A second run replaces the copies.
  writeFile(mirror + "/a/b/stale.txt", "stale\n");
  sync();
  // The stale file lies inside the copy of a directory, so it goes only if the old copy is
  // replaced as a whole and not merely written over.
  EXPECT_FALSE(fs::exists(mirror + "/a/b/stale.txt"));
  EXPECT_EQ(readFile(mirror + "/a/b/d.txt"), "delta\n");
}

// Copying 'c' to 'c/up' would put the copy inside its own source, which would then need a copy of
// that copy, and so on without end.
TEST_F(DepotSyncTest, OnWindowsALinkIntoItsOwnTargetIsRefused) {
  OnWindows windows;
  fs::create_directory_symlink("..", depot_ / "prod/c/up");
  writeListing({"a.txt", "sub", "sub/big.txt", "c", "c/d.txt"}, "l 'c/up' 0 'c'\n");
  const std::string error = errorText([&] { sync(); });
  EXPECT_NE(error.find("Refusing link 'c/up' to 'c': a copy would contain itself"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(local_ / "prod/c/up"));
}

TEST_F(DepotSyncTest, OnWindowsTargetsAreNamedFromTheProductDirectory) {
  OnWindows windows;
  // A leading "/" is dropped: the target is the product's own "c".
  writeListing({"a.txt", "sub", "sub/big.txt", "c", "c/d.txt", "a"}, "l 'a/b' 0 '/c'\n");
  sync();
  EXPECT_EQ(readFile(local_ / "prod/a/b/d.txt"), "delta\n");

  // A target that climbs out of the product directory is refused, however
  // a POSIX link at that place would resolve.
  writeFile(depot_ / "secret", "secret\n");
  // "\\" separates the parts as "/" does.
  for (const std::string target : {"../secret", "/../secret", "sub/../../secret", "..\\secret", "c\\..\\..\\secret",
                                   "/..\\secret", "\\..\\secret", "sub\\..\\..\\secret", ".. \\secret", "...\\secret"}) {
    SCOPED_TRACE(target);
    // The link lies two levels down on purpose: a POSIX link there would resolve "../secret" to
    // sub/secret, still inside the product. Counted from the product directory, the same text
    // leaves it.
    writeListing({"a.txt", "sub", "sub/big.txt", "c", "c/d.txt", "a"}, "l 'sub/deep/x' 0 '" + target + "'\n");
    const std::string error = errorText([&] { sync(); });
    EXPECT_NE(error.find("leaves the product directory"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(local_ / "prod/sub/deep/x"));
  }
  // So are link paths.
  for (const std::string path : {"sub\\..\\..\\x", "..\\x"}) {
    SCOPED_TRACE(path);
    // The target 'c' is a valid one, so the refusal must come from the link's own path. The
    // message has to quote that path as listed, backslashes included.
    writeListing({"a.txt", "sub", "sub/big.txt", "c", "c/d.txt", "a"}, "l '" + path + "' 0 'c'\n");
    const std::string error = errorText([&] { sync(); });
    EXPECT_NE(error.find("Refusing listed path '" + path + "': it leaves the product directory"), std::string::npos)
        << error;
  }
}

// Making 'c' a copy of 'c/d.txt' would first remove the directory 'c' and with it the source. The
// valid link 'a/b' stands before it in the listing, so its untouched old content shows that the
// links are checked before the first one is replaced.
TEST_F(DepotSyncTest, OnWindowsALinkAroundItsTargetIsRefusedBeforeAnythingIsRemoved) {
  OnWindows windows;
  writeListing({"a.txt", "sub", "sub/big.txt", "c", "c/d.txt", "a"}, "l 'a/b' 0 'a.txt'\nl 'c' 0 'c/d.txt'\n");
  writeFile(local_ / "prod/a/b", "old\n");
  writeFile(local_ / "prod/c/d.txt", "delta\n");
  const std::string error = errorText([&] { sync(); });
  EXPECT_NE(error.find("Refusing link 'c' to 'c/d.txt': its target lies inside it"), std::string::npos) << error;
  EXPECT_EQ(readFile(local_ / "prod/c/d.txt"), "delta\n");
  EXPECT_EQ(readFile(local_ / "prod/a/b"), "old\n") << "an earlier link was replaced before the refusal";
}

/// File names as the file system holds them, one per form: UTF-8, a
/// Latin-1 byte, bytes that are no text in any encoding, a name that
/// decodes to the Latin-1 reading of another.
const std::vector<std::string> kOddNames = {"caf\xc3\xa9.txt", "caf\xe9.txt", "\xff\xfe-raw.bin", "caf\xc3\x83\xc2\xa9.txt"};

struct OddNames {
  /// Writes every name into the depot's product "prod" (its content naming
  /// it) with the listing by the real writer.
  static void writeDepot(const std::string& depot) {
    std::vector<std::string> files;
    for (const std::string& name : kOddNames) {
      writeFile(depot + "/prod/" + name, "content of " + name + "\n");
      writeFile(depot + "/prod/dir " + name + "/inner " + name, "inner " + name + "\n");
      // Three entries for each name: the file, a directory with the name in it, and a file inside
      // that directory. Names are so tested as last and as middle parts of a path.
      files.insert(files.end(), {name, "dir " + name, "dir " + name + "/inner " + name});
    }
    PackageContentFile listing(depot + "/prod/prod.files");
    listing.setProductClientDataDir(depot + "/prod");
    listing.setClientDataFiles(files);
    listing.generate();
  }
  /// The local mirror holds the first two names up to date already (each
  /// to be kept as it is, never deleted and downloaded again).
  static std::vector<ino_t> writeLocal(const std::string& local) {
    std::vector<ino_t> inodes;
    for (std::size_t i = 0; i < 2; ++i) {
      writeFile(local + "/prod/" + kOddNames[i], "content of " + kOddNames[i] + "\n");
      inodes.push_back(inodeOf(local + "/prod/" + kOddNames[i]));
    }
    return inodes;
  }
  // Gives 0 when the path cannot be examined. The inode number tells a file that was kept from one
  // that was written anew with equal content.
  static ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  /// Every name is there with its content; the first two are the files
  /// that were there before.
  static void expectMirrored(const std::string& local, const std::vector<ino_t>& before) {
    for (std::size_t i = 0; i < kOddNames.size(); ++i) {
      const std::string& name = kOddNames[i];
      SCOPED_TRACE(::testing::PrintToString(name));
      ASSERT_TRUE(fs::exists(local + "/prod/" + name));
      EXPECT_EQ(readFile(local + "/prod/" + name), "content of " + name + "\n");
      EXPECT_EQ(readFile(local + "/prod/dir " + name + "/inner " + name), "inner " + name + "\n");
      if (i < before.size()) EXPECT_EQ(inodeOf(local + "/prod/" + name), before[i]) << "deleted and fetched again";
    }
    // Each name yields two entries directly under prod, the file and its directory, so 8 are
    // expected besides the listing. A further one would be a name written in a second form.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(local + "/prod")) entries += entry.path().filename() != "prod.files";
    EXPECT_EQ(entries, 2 * kOddNames.size()) << "a name was mirrored under another form";
  }
};

TEST_F(DepotSyncTest, NamesThatAreNoTextAreKeptAndDownloadedAsTheirBytes) {
  // writeDepot adds to what it finds, so the fixture's product is cleared away first.
  fs::remove_all(depot_ / "prod");
  OddNames::writeDepot(depot_.path());
  const auto before = OddNames::writeLocal(local_.path());
  sync();
  OddNames::expectMirrored(local_.path(), before);
  // A second run keeps everything.
  const auto again = std::vector<ino_t>{OddNames::inodeOf(local_ / ("prod/" + kOddNames[2])),
                                        OddNames::inodeOf(local_ / ("prod/" + kOddNames[3]))};
  sync();
  // The last two names were downloaded by the first run. Unchanged inodes show that the second run
  // recognizes its own downloads, not just files prepared by the test.
  EXPECT_EQ(OddNames::inodeOf(local_ / ("prod/" + kOddNames[2])), again[0]);
  EXPECT_EQ(OddNames::inodeOf(local_ / ("prod/" + kOddNames[3])), again[1]);
}

/// The depot served over WebDAV by the fake service.
class WebDAVDepotSyncTest : public test::FakeServiceTest {};

// The same expectations as for the file repository, but here the names also have to survive the
// way through HTTP requests.
TEST_F(WebDAVDepotSyncTest, NamesThatAreNoTextAreKeptAndDownloadedAsTheirBytes) {
  const std::string depot = fake().path("webdav_root") + "/depot";
  fs::remove_all(depot);
  OddNames::writeDepot(depot);
  TempDir local;
  const auto before = OddNames::writeLocal(local.path());
  Map options{{"caCertFile", Value(fake().caCert())},
              {"username", Value(test::FakeService::kUser)},
              {"password", Value(test::FakeService::kPassword)}};
  WebDAVRepository repository("webdavs://127.0.0.1:" + std::to_string(fake().port()) + "/dav/depot", options);
  DepotToLocalDirectorySychronizer(repository, local.path(), {"prod"}).synchronize();
  OddNames::expectMirrored(local.path(), before);
}

}  // namespace
}  // namespace zuvo::legacy
