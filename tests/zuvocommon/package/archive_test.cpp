/*
 * Checks the making, recognising, listing and unpacking of tar and cpio archives, mostly by
 * comparing two independent ways of doing the same thing. Trees are built in temporary
 * directories, walked into lists of entries, packed by the internal code or by external programs,
 * and unpacked again; diff, GNU tar and the compressors' own test modes judge the results. The
 * failure tests put a limit on file sizes or change PATH, and look at the exact error text and at
 * what is left in the destination. State that outlives a test, such as PATH, the configuration and
 * the remembered pigz decision, has to be put back before the next one runs.
 */
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/system/landlock.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "support/core_affinity.hpp"
#include "support/decompressor_runs.hpp"
#include "support/system_tree.hpp"
#include "support/test_data.hpp"
#include "archive_fixture.hpp"
#include "zuvocommon/config/zuvo_config.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/package/archive_detail.hpp"
#include "zuvocommon/package/archive_stream.hpp"

namespace fs = std::filesystem;
namespace pkg = zuvo::common::package;
using namespace zuvo::test;

namespace {

// Keeps the order of the list, so comparisons made with it check the order of the walk as well as
// its members.
std::vector<std::string> archivePaths(const std::vector<pkg::ArchiveFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.archive_path);
  return out;
}

// Gives the message of an E thrown by f. An exception of another type passes through and fails the
// test, so the type is checked together with the text; when nothing is thrown, the fixed text
// returned cannot match an expected message.
template <typename E>
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(ArchiveTypes, RecognisedByMagic) {
  TempDir dir;
  struct Case {
    std::string content, type;
  };
  // A tar header has its magic at offset 257, behind the name and number fields, so the sample
  // must be longer than 262 bytes; the other formats are known by their first bytes.
  std::string ustar(300, 'x');
  ustar.replace(257, 5, "ustar");
  for (const auto& c : std::vector<Case>{{"\x28\xB5\x2F\xFD rest", "zstd"},
                                         {"\x1F\x8B\x08 rest", "gz"},
                                         {"BZh91AY", "bzip2"},
                                         {"070701000", "cpio"},
                                         {ustar, "tar"}}) {
    writeFile(dir / "f", c.content);
    EXPECT_EQ(pkg::get_file_type(dir / "f"), c.type);
  }
  // These 100 bytes end before offset 257, so a file too short to hold the tar magic has to come
  // out as unknown and not as a read error.
  writeFile(dir / "text", std::string(100, 'a'));
  EXPECT_EQ(errorOf<zuvo::TypeError>([&] { pkg::get_file_type(dir / "text"); }),
            "get_file_type only accepts gz, bzip2, zstd, cpio and tar files.");
}

TEST(ArchiveTypes, ContentBehindTheCompressionByItsOwnBytes) {
  // The programs' own compressions of a tar and a cpio archive, and forms
  // whose head is no whole member of its own: a gzip file of two members
  // (the first shorter than a tar header), a Zstandard file of two frames.
  TempDir dir;
  ASSERT_EQ(runProcess({"/bin/sh", "-c",
                        "cd \"$1\" && mkdir d && printf data > d/f && tar -cf t.tar d && "
                        "find d | cpio --quiet -o -H newc > c.cpio && "
                        "gzip -c t.tar > t.tar.gz && bzip2 -c t.tar > t.tar.bz2 && zstd -q -c c.cpio > c.cpio.zstd && "
                        "head -c 100 t.tar | gzip > two.tar.gz && tail -c +101 t.tar | gzip >> two.tar.gz && "
                        "head -c 100 t.tar | zstd -q > frames.tar.zstd && tail -c +101 t.tar | zstd -q >> frames.tar.zstd && "
                        "printf 'plain text, not an archive' | gzip > text.gz && gzip -c t.tar > gz.tar.zstd",
                        "sh", dir.path()})
                .exitCode,
            0);
  struct Case {
    std::string file, type;
  };
  for (const auto& c : std::vector<Case>{{"t.tar.gz", "tar"},
                                         {"t.tar.bz2", "tar"},
                                         {"c.cpio.zstd", "cpio"},
                                         {"two.tar.gz", "tar"},
                                         {"frames.tar.zstd", "tar"}}) {
    EXPECT_EQ(pkg::archive_content_type(dir / c.file), c.type) << c.file;
    // Both archives hold two members, the directory d and the file d/f. Counting them reads on
    // past the head, through the second gzip member or Zstandard frame where there is one.
    EXPECT_EQ(pkg::list_archive_members(dir / c.file).size(), 2u) << c.file;
  }
  // The compression is sound here, but the text behind it is neither tar nor cpio, so recognising
  // gzip alone is not enough.
  EXPECT_THROW(pkg::archive_content_type(dir / "text.gz"), zuvo::TypeError);
  // Zstandard by the name: gzip bytes behind it are refused as the reader
  // refuses them.
  EXPECT_THROW(pkg::archive_content_type(dir / "gz.tar.zstd"), zuvo::Exception);
}

// The decision about pigz and the configuration are kept for the whole process, so both are reset
// before each test and again after it. Without the second reset, later tests would run with the
// answer found in this test's system tree.
class PigzGate : public ::testing::Test {
 protected:
  void SetUp() override {
    zuvo::common::config::ZuvoConfig::resetForTests();
    zuvo::common::config::ZuvoConfig::set_config_file("/zuvo.conf");  // below the test system root
    pkg::reset_use_pigz_for_tests();
  }
  void TearDown() override {
    pkg::reset_use_pigz_for_tests();
    zuvo::common::config::ZuvoConfig::resetForTests();
  }
  SystemTree tree_;
};

TEST_F(PigzGate, VersionAndConfigurationDecide) {
  struct Case {
    std::string script, config;
    bool open;
  };
  // Only a version that is new enough, parses, comes with exit status 0 and is not switched off in
  // the configuration opens the gate. The last case prints a good version and still fails because
  // of its exit status.
  for (const auto& c : std::vector<Case>{{"echo 'pigz 2.2.2' >&2", "", false},
                                         {"echo 'pigz 2.8'", "", true},
                                         {"echo 'pigz 2.8'", "[packages]\nuse_pigz = false\n", false},
                                         {"echo 'pigz banana'", "", false},
                                         {"echo 'pigz 2.8'; exit 1", "", false}}) {
    // The framework has run this once before the body. Running it again for each case drops the
    // answer kept from the case before, which would otherwise decide all the later ones.
    SetUp();
    tree_.program("pigz", c.script);
    tree_.file("/zuvo.conf", c.config);
    EXPECT_EQ(pkg::use_pigz(), c.open) << c.script << c.config;
    // Puts an old version in place of the program just asked. The open case shows the effect: a
    // second look would find 1.0 and close the gate, while the kept answer leaves it open.
    tree_.program("pigz", "echo 'pigz 1.0'");
    EXPECT_EQ(pkg::use_pigz(), c.open) << "decided once";
  }
}

TEST(ArchiveWalk, DefaultExclusionsAndEmptyBase) {
  TempDir dir;
  for (auto f : {".git/config", "sub/.git/config", "sub/Thumbs.db", "a/b/file~", "a/b/keep", "z.txt", ".svn/x"})
    writeFile(dir / f, "x");
  fs::create_directories(dir / "empty");
  // Files of a directory come before those of its subdirectories. The .git and .svn directories
  // are left out at the top only, so sub/.git/config stays, while Thumbs.db and names ending in a
  // tilde are dropped at any depth shown here. An empty directory gets an entry of its own; one
  // with content is known by its files.
  EXPECT_EQ(archivePaths(pkg::get_archive_files(dir.path())),
            (std::vector<std::string>{"/z.txt", "/a/b/keep", "/empty", "/sub/.git/config"}));
  // Empty lists replace the default exclusions, whereas lists that are not given leave them in
  // force. The seven files and the one empty directory make eight.
  auto all = pkg::get_archive_files(dir.path(), {false, std::vector<std::string>{}, std::vector<std::string>{}});
  EXPECT_EQ(all.size(), 8u);
  TempDir empty;
  auto root = pkg::get_archive_files(empty.path());
  // An empty base still gives one entry, for the base itself. The creating functions refuse an
  // empty list, so without this entry an empty directory could not be archived.
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0].archive_path, "/");
  EXPECT_EQ(root[0].size, 0);
}

TEST(ArchiveWalk, PatternsMatchFromTheRight) {
  EXPECT_TRUE(pkg::matches_walk_pattern("/.git", "/.git"));
  // A pattern with a leading slash is tied to the root of the walk, so the same name one level
  // down does not match.
  EXPECT_FALSE(pkg::matches_walk_pattern("/sub/.git", "/.git"));
  EXPECT_TRUE(pkg::matches_walk_pattern("a/b/Thumbs.db", "[Tt]humbs.db"));
  EXPECT_TRUE(pkg::matches_walk_pattern("a/b/c", "b/*"));
  // A pattern with more components than the path cannot match, even though its last component
  // does.
  EXPECT_FALSE(pkg::matches_walk_pattern("c", "b/c"));
  // The backslash stands for itself. If it were an escape, the pattern would mean "ab" and miss
  // this path.
  EXPECT_TRUE(pkg::matches_walk_pattern("a\\b", "a\\b"));  // no escapes
}

TEST(ArchiveWalk, LinksAndLoops) {
  TempDir dir;
  writeFile(dir / "d/file", "12345");
  // The target is relative to the link's own directory, so d/loop leads back to d. A walk that
  // went down into it would not end by itself, which is why the link must appear as a single entry
  // in both modes.
  fs::create_directory_symlink("../d", dir / "d/loop");
  fs::create_symlink("d/file", dir / "flink");
  auto plain = pkg::get_archive_files(dir.path());
  EXPECT_EQ(archivePaths(plain), (std::vector<std::string>{"/flink", "/d/loop", "/d/file"}));
  EXPECT_EQ(plain[0].size, 0);
  auto followed = pkg::get_archive_files(dir.path(), {true, {}, {}});
  EXPECT_EQ(archivePaths(followed), (std::vector<std::string>{"/flink", "/d/loop", "/d/file"}));
  // Following links changes the size from 0 to the 5 bytes of the target, but neither the paths
  // nor their order.
  EXPECT_EQ(followed[0].size, 5);
  fs::create_symlink("missing", dir / "broken");
  // With links followed, an entry needs its target's data, so a dangling link ends the walk with
  // an error instead of being skipped.
  EXPECT_THROW(pkg::get_archive_files(dir.path(), {true, {}, {}}), zuvo::FileNotFoundError);
}

// ---- creation and extraction ----

class ArchiveTree : public ::testing::Test {
 protected:
  // Builds one of each kind of entry the two ways could treat differently: plain files, an
  // executable, an empty directory, a symbolic link and a hard link.
  void SetUp() override {
    src_ = dir_ / "src";
    writeFile(src_ + "/ZUVO/control", "[Package]\n");
    // GNU tar can take a line of a name list that starts with a dash as an option, and this one
    // would read as a change to the parent directory. The file survives only if names are handed
    // over as plain names.
    writeFile(src_ + "/ZUVO/-C ..", "dash");
    // The name cannot be written in ASCII, and the content runs over many tar blocks and does not
    // end on a block boundary.
    writeFile(src_ + "/data/grün ñ.txt", std::string(300000, 'g'));
    writeFile(src_ + "/data/exec.sh", "#!/bin/sh\n");
    ::chmod((src_ + "/data/exec.sh").c_str(), 0750);
    fs::create_directories(src_ + "/data/empty");
    fs::create_symlink("exec.sh", src_ + "/data/link");
    ::link((src_ + "/data/exec.sh").c_str(), (src_ + "/data/hard").c_str());
  }
  std::vector<pkg::ArchiveFile> files() { return pkg::get_archive_files(src_); }
  // The tests put their archives beside src_ and not inside it, so an archive never ends up in its
  // own list of files.
  TempDir dir_;
  std::string src_;
};

TEST_F(ArchiveTree, InternalAndExternalCreationAgree) {
  for (std::string compression : {"zstd", "gz", ""}) {
    std::string suffix = compression.empty() ? ".tar" : ".tar." + compression;
    pkg::CreateOptions o;
    if (!compression.empty()) o.compression = compression;
    pkg::create_archive_internal(dir_ / ("in" + suffix), files(), o);
    pkg::create_archive_external(dir_ / ("ex" + suffix), files(), o);
    auto in = readMembers(dir_ / ("in" + suffix));
    auto ex = readMembers(dir_ / ("ex" + suffix));
    // Compares the members as they are read back, not the bytes of the files, since two programs
    // may lay out or compress the same members differently.
    EXPECT_EQ(in, ex) << compression;
    ASSERT_FALSE(in.empty());
    for (const auto& m : in) {
      // The owner is the same whoever runs the test: archives carry nobody and 65534 in place of
      // the ids found on disk.
      EXPECT_EQ(m.uname, "nobody");
      EXPECT_EQ(m.gid, 65534);
    }
  }
  // GNU tar reads our output without a word of complaint, non-ASCII names included.
  auto listed = runProcess({"tar", "-tvf", dir_ / "in.tar"});
  // The archive in.tar comes from the last round of the loop, where the empty compression gives
  // the bare suffix.
  EXPECT_EQ(listed.exitCode, 0);
  EXPECT_EQ(listed.err, "");
  EXPECT_NE(listed.out.find("data/grün ñ.txt"), std::string::npos);
  fs::create_directories(dir_ / "gnu");
  auto x = runProcess({"tar", "-xf", dir_ / "in.tar", "-C", dir_ / "gnu"});
  EXPECT_EQ(x.exitCode, 0) << x.err;
  EXPECT_EQ(x.err, "");
  EXPECT_EQ(readFile(dir_ / "gnu/ZUVO/-C .."), "dash");
  EXPECT_EQ(runProcess({"diff", "-r", src_, dir_ / "gnu"}).exitCode, 0);
}

// The Zstandard stream holds the very bytes of the plain archive, its last
// record filled with zeros, whether it is compressed beside the reading of
// the files or after it: sizes about the chunk size and many small files.
TEST_F(ArchiveTree, ZstandardArchivesHoldThePlainArchivesBytes) {
  const std::size_t chunk = 1 << 20;
  // Just below, exactly at, just above and two and a half times the chunk size of 1 MiB. Together
  // they come to about 5.5 MiB, which is why the archive can be expected to exceed five chunks
  // further down.
  for (const std::size_t size : {chunk - 700, chunk, chunk + 7, 5 * chunk / 2})
    writeFile(src_ + "/data/big/" + std::to_string(size) + ".bin", randomBytes(size, static_cast<unsigned>(size)));
  for (int i = 0; i < 300; ++i)
    writeFile(src_ + "/data/small/" + std::to_string(i), randomBytes(static_cast<std::size_t>(i * 37), i));
  // The second round adds a member of 1024 bytes: the two archives cannot
  // both end on a record's end by chance.
  for (const bool odd : {false, true}) {
    // One byte of data costs a header of 512 bytes and a block filled up to 512. A record has
    // 10240 bytes, so an archive whose entries ended on a record's end without this file cannot do
    // so with it.
    if (odd) writeFile(src_ + "/data/odd", "1");
    onOneCoreAndOnAll([&] {
      pkg::create_archive_internal(dir_ / "plain.tar", files());
      pkg::create_archive_internal(dir_ / "z.tar.zstd", files(), {.compression = "zstd"});
      // The body runs more than once with the same names, so zstd needs -f to write over the
      // earlier z.tar.
      auto unpacked = runProcess({"zstd", "-q", "-d", "-f", dir_ / "z.tar.zstd", "-o", dir_ / "z.tar"});
      ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
      const std::string plain = readFile(dir_ / "plain.tar");
      EXPECT_GT(plain.size(), 5 * chunk);
      EXPECT_EQ(plain.size() % 10240, 0u);
      // Compared as a truth value, because an equality check on the strings would print megabytes
      // of binary data on a mismatch.
      EXPECT_TRUE(readFile(dir_ / "z.tar") == plain);
    });
  }
}

// A compressed archive is the compressor's stream and nothing after it:
// Debian's own programs test each one without a word.
TEST_F(ArchiveTree, CompressedArchivesEndWithTheirStream) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"gz", {"gzip", "-t"}}, {"bz2", {"bzip2", "-t"}}, {"zstd", {"zstd", "-q", "-t"}}};
  for (const auto& [compression, check] : cases) {
    for (const std::string way : {"internal", "external"}) {
      const std::string archive = dir_ / (way + ".tar." + compression);
      pkg::CreateOptions o;
      o.compression = compression;
      if (way == "internal") pkg::create_archive_internal(archive, files(), o);
      else pkg::create_archive_external(archive, files(), o);
      std::vector<std::string> args = check;
      args.push_back(archive);
      // Bytes after the end of a stream may bring no more than a warning with a successful exit,
      // so the error output has to be empty too.
      auto r = runProcess(args);
      EXPECT_EQ(r.exitCode, 0) << archive << "\n" << r.err;
      EXPECT_EQ(r.err, "") << archive;
    }
  }
}

TEST_F(ArchiveTree, RoundTripsThroughBothExtractors) {
  pkg::create_archive_internal(dir_ / "a.tar.zstd", files(), {.compression = "zstd"});
  pkg::create_archive_internal(dir_ / "a.tar.gz", files(), {.compression = "gz"});
  // Keeps only the latest percentage, which is enough to tell whether an extraction reported its
  // end.
  struct Recorder : pkg::ArchiveProgressListener {
    double last = 0;
    void progress_changed(pkg::ArchiveProgress& p) override { last = p.percent_completed(); }
  } recorder;
  pkg::extract_archive_internal(dir_ / "a.tar.zstd", dir_ / "i", {.progress_listener = &recorder});
  EXPECT_EQ(recorder.last, 100.0);
  // The external way's progress: how far the decompressor has read the file.
  recorder.last = 0;
  // The recorder was set back to 0 just before, so the 100.0 checked after the loop has to come
  // from this call and not from the internal one.
  pkg::extract_archive_external(dir_ / "a.tar.gz", dir_ / "e", {.progress_listener = &recorder});
  for (auto out : {"i", "e"}) {
    EXPECT_EQ(runProcess({"diff", "-r", src_, dir_ / out}).exitCode, 0) << out;
    struct stat st {};
    // A recursive diff compares content but neither modes nor times, so these are read directly.
    // The mode 0750 was set explicitly when the tree was built and does not depend on the umask.
    ASSERT_EQ(::lstat((dir_ / out + "/data/exec.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    struct stat orig {};
    ::lstat((src_ + "/data/exec.sh").c_str(), &orig);
    EXPECT_EQ(st.st_mtim.tv_sec, orig.st_mtim.tv_sec);
  }
  EXPECT_EQ(recorder.last, 100.0);
  // The diff above follows symbolic links and would accept a copy of exec.sh in their place.
  // Reading the link shows that it was restored as a link.
  EXPECT_EQ(fs::read_symlink(dir_ / "i/data/link"), "exec.sh");
  // Nothing of the staging area is left behind.
  for (auto out : {"i", "e"})
    for (const auto& e : fs::directory_iterator(dir_ / out)) EXPECT_NE(e.path().filename().string().rfind(".zuvo", 0), 0u);
}

TEST_F(ArchiveTree, EmptyBaseGivesTheEmptyDirectoryBothWays) {
  TempDir empty;
  auto entries = pkg::get_archive_files(empty.path());
  pkg::create_archive_internal(dir_ / "i.tar", entries);
  pkg::create_archive_external(dir_ / "e.tar", entries);
  // The single entry for the base must neither fail nor leave a stray name behind: the output
  // directory exists and has nothing in it.
  for (auto a : {"i.tar", "e.tar"}) {
    pkg::extract_archive(dir_ / a, dir_ / (std::string(a) + ".out"));
    EXPECT_TRUE(fs::is_directory(dir_ / (std::string(a) + ".out")));
    EXPECT_TRUE(fs::is_empty(dir_ / (std::string(a) + ".out")));
  }
}

TEST_F(ArchiveTree, CreationErrors) {
  auto list = files();
  EXPECT_EQ(errorOf<zuvo::ValueError>([&] { pkg::create_archive_internal(dir_ / "x.tar", {}); }), "No files to archive");
  EXPECT_EQ(errorOf<zuvo::ValueError>([&] { pkg::create_archive_external(dir_ / "x.tar", {}); }), "No files to archive");
  // Neither this file nor the one added to the second list exists. The expected errors are about
  // the names, so the list is checked before the files are opened. The message shows the name
  // without its leading slash.
  auto lf = list;
  lf.emplace_back(src_ + "/data/a\nb", 0, "/data/a\nb");
  EXPECT_EQ(errorOf<zuvo::ValueError>([&] { pkg::create_archive_external(dir_ / "x.tar", lf); }), "Invalid filename 'data/a\nb'");
  // The base is what remains of the path on disk once the archive path is taken off its end: here
  // dir_/other, while the entries from the walk give src_. External creation needs one base for
  // all the entries.
  auto two = list;
  two.emplace_back(dir_ / "other/file", 0, "/file");
  EXPECT_EQ(errorOf<zuvo::ValueError>([&] { pkg::create_archive_external(dir_ / "x.tar", two); }),
            "Files must be in the same base directory, found: " + src_ + " and " + dir_ / "other");
  EXPECT_EQ(errorOf<zuvo::RuntimeError>([&] { pkg::create_archive_external(dir_ / "x.tar", list, {.compression = "xz"}); }),
            "Unknown compression 'xz'");
}

TEST_F(ArchiveTree, FilePatternAndCpio) {
  pkg::create_archive_internal(dir_ / "ZUVO.tar.zstd", pkg::get_archive_files(src_ + "/ZUVO"), {.compression = "zstd"});
  pkg::create_archive_internal(dir_ / "CLIENT_DATA.tar.zstd", pkg::get_archive_files(src_ + "/data"), {.compression = "zstd"});
  pkg::create_archive_internal(dir_ / "p.zuvo", {{dir_ / "ZUVO.tar.zstd", 1, "/ZUVO.tar.zstd"},
                                                 {dir_ / "CLIENT_DATA.tar.zstd", 1, "/CLIENT_DATA.tar.zstd"}});
  // The pattern is matched against the member name without the leading slash given at creation. A
  // pattern that matches no member is an error and not an empty result.
  pkg::extract_archive(dir_ / "p.zuvo", dir_ / "meta", {.file_pattern = "ZUVO.*"});
  EXPECT_EQ(listTree(dir_ / "meta"), (std::vector<std::string>{"ZUVO.tar.zstd"}));
  EXPECT_EQ(errorOf<zuvo::FileNotFoundError>([&] { pkg::extract_archive(dir_ / "p.zuvo", dir_ / "none", {.file_pattern = "OTHER.*"}); }),
            "Did not find file pattern OTHER.* in tar file");
  // The external way chooses the members as the internal way does and
  // hands GNU tar their names: a pattern that takes none fails alike.
  if (zuvo::common::WriteConfinement::available()) {
    EXPECT_EQ(errorOf<zuvo::FileNotFoundError>(
                  [&] { pkg::extract_archive_external(dir_ / "p.zuvo", dir_ / "none2", {.file_pattern = "OTHER.*"}); }),
              "Did not find file pattern OTHER.* in tar file");
    pkg::extract_archive_external(dir_ / "p.zuvo", dir_ / "meta2", {.file_pattern = "ZUVO.*"});
    EXPECT_EQ(listTree(dir_ / "meta2"), (std::vector<std::string>{"ZUVO.tar.zstd"}));
  }

  // The shell changes into the source first, so the member names are relative. Writing cpio's
  // output to a file before gzip runs keeps a failure of cpio visible, because a pipe would return
  // only the status of gzip.
  auto cpio = runProcess({"/bin/sh", "-c", "cd '" + src_ + "' && find ZUVO | cpio -o -H newc --quiet > '" + dir_ / "c.cpio.gz.tmp" + "' && gzip -c '" + dir_ / "c.cpio.gz.tmp" + "' > '" + dir_ / "c.cpio.gz" + "'"});
  ASSERT_EQ(cpio.exitCode, 0) << cpio.err;
  // The internal way reads cpio too (for a kernel that cannot confine
  // GNU cpio), to the same tree.
  pkg::extract_archive_internal(dir_ / "c.cpio.gz", dir_ / "c1");
  pkg::extract_archive(dir_ / "c.cpio.gz", dir_ / "c2");
  EXPECT_EQ(readFile(dir_ / "c2/ZUVO/control"), "[Package]\n");
  EXPECT_EQ(listTree(dir_ / "c1"), listTree(dir_ / "c2"));
  EXPECT_EQ(readFile(dir_ / "c1/ZUVO/control"), "[Package]\n");
}

// The external way decompresses an archive once: the one stream reaches
// the extracting program and the readings compared with its own; with a
// file pattern, the program's listing and the extraction of the members
// it takes. The stand-in decompressor gives another archive's bytes: what
// is extracted is that archive's, so nothing decompressed the file again.
TEST_F(ArchiveTree, TheExternalWayDecompressesOnce) {
  if (!zuvo::common::WriteConfinement::available()) GTEST_SKIP() << "no Landlock: the external way is not taken";
  // Its program directory goes to the front of PATH below, so a decompressor looked up by name is
  // found there first.
  zuvo::test::DecompressorRuns runs(dir_.path());
  pkg::create_archive_internal(dir_ / "a.tar.zstd", files(), {.compression = "zstd"});
  auto cpio = runProcess({"/bin/sh", "-c", "cd '" + src_ + "' && find ZUVO data | cpio -o -H newc --quiet | zstd -q -o '" +
                                               dir_ / "a.cpio.zstd" + "'"});
  ASSERT_EQ(cpio.exitCode, 0) << cpio.err;
  // The file preinst exists only in this other tree; the tree of the archive being extracted has
  // control in its place. Finding preinst in the output therefore shows whose bytes were unpacked.
  writeFile(dir_ / "other/ZUVO/preinst", "#!/bin/sh\n");
  writeFile(dir_ / "other/data/x", "x\n");
  auto others = runProcess({"/bin/sh", "-c", "cd '" + dir_ / "other" + "' && tar -cf ../other.tar ZUVO data && " +
                                                 "find ZUVO data | cpio -o -H newc --quiet > ../other.cpio"});
  ASSERT_EQ(others.exitCode, 0) << others.err;

  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (runs.binDir() + ":" + path).c_str(), 1);
  for (const std::string archive : {"a.tar.zstd", "a.cpio.zstd"}) {
    runs.decompressedAs(dir_ / (archive == "a.tar.zstd" ? "other.tar" : "other.cpio"));
    for (const std::optional<std::string>& pattern : {std::optional<std::string>(), std::optional<std::string>("ZUVO*")}) {
      SCOPED_TRACE(archive + " " + pattern.value_or("(every member)"));
      const std::string out = dir_ / ("out-" + archive + (pattern ? "-pattern" : ""));
      // A failure is kept as text instead of leaving the test, so the remaining rounds still run
      // and PATH is put back at the end.
      std::string error;
      try {
        pkg::extract_archive_external(dir_ / archive, out, {.file_pattern = pattern});
      } catch (const std::exception& e) {
        error = e.what();
      }
      EXPECT_EQ(error, "");
      // Must be one in each of the four rounds, with a pattern as well as without, although
      // listing and extracting with a pattern both need the decompressed bytes.
      EXPECT_EQ(runs.taken(), 1);
      EXPECT_EQ(readFile(out + "/ZUVO/preinst"), "#!/bin/sh\n");
      // The pattern takes the ZUVO directory with what lies in it and leaves data out, so data/x
      // appears only when no pattern is given.
      EXPECT_EQ(fs::exists(out + "/data/x"), !pattern);
    }
  }
  setenv("PATH", path.c_str(), 1);
}

// A file-size limit stands in for a full disk: every write past it fails
// with EFBIG. Each way ends with the system's error naming the file and
// leaves the destination as it was.
TEST(ArchiveWriteFailures, ExtractionEndsNamingTheFileWithNothingLeft) {
  TempDir dir;
  std::string chunk;
  // Lines of growing numbers until the text passes 3 MiB, three times the limit set below, so
  // writing the unpacked file must hit that limit.
  for (long long i = 0; chunk.size() < (3 << 20); ++i) chunk += std::to_string(i * 7919) + "\n";
  writeFile(dir / "src/big.bin", chunk);
  pkg::create_archive_internal(dir / "big.tar.zstd", pkg::get_archive_files(dir / "src"), {.compression = "zstd"});
  pkg::create_archive_internal(dir / "big.tar", pkg::get_archive_files(dir / "src"));
  // A bomb: 64 MiB of zeros in a few kilobytes, compressed by Debian's zstd.
  pythonTar(dir / "bomb.tar.zstd", R"(import subprocess
class Zeros(io.RawIOBase):
    def readable(self): return True
    def readinto(self, b): b[:] = bytes(len(b)); return len(b)
z = subprocess.Popen(['zstd', '-q', '-o', out], stdin=subprocess.PIPE)
with tarfile.open(fileobj=z.stdin, mode='w|') as t:
    i = tarfile.TarInfo('zeros.bin'); i.size = 64 << 20; t.addfile(i, io.BufferedReader(Zeros()))
z.stdin.close()
sys.exit(z.wait()))");
  ASSERT_LT(fs::file_size(dir / "bomb.tar.zstd"), 100000u);

  struct Case {
    std::string archive, file;
    bool external;
  };
  for (const auto& c : std::vector<Case>{{"big.tar.zstd", "big.bin", false},
                                         {"big.tar", "big.bin", false},
                                         {"bomb.tar.zstd", "zeros.bin", false},
                                         {"big.tar", "big.bin", true},
                                         {"bomb.tar.zstd", "zeros.bin", true}}) {
    SCOPED_TRACE(c.archive + (c.external ? " external" : " internal"));
    fs::remove_all(dir / "dest");
    // A file that was there before the extraction. It must be the only thing listed afterwards,
    // which rules out a partial output file and leftovers of the staging area alike.
    writeFile(dir / "dest/keep", "old");
    // The error names the resolved path, so the expected text is built from the canonical one; the
    // two would differ if the temporary directory were reached through a link.
    const std::string dest = fs::canonical(dir / "dest").string();
    std::string error;
    try {
      // Covers the extraction alone. The archives are made before it, since the plain one is
      // itself larger than 1 MiB, and it ends with the try block, before the results are examined.
      FileSizeLimit limit(1 << 20);
      if (c.external) pkg::extract_archive_external(dir / c.archive, dest);
      else pkg::extract_archive_internal(dir / c.archive, dest);
    } catch (const zuvo::Exception& e) {
      error = e.text();
    }
    if (c.external) {
      // GNU tar's own report of the short write, naming the file.
      EXPECT_EQ(error.rfind("Command ", 0), 0u) << error;
      EXPECT_NE(error.find("tar: " + c.file + ": "), std::string::npos) << error;
    } else {
      // Number 27 is EFBIG on Linux. The internal way reports it for the final path in the
      // destination, not for a path in the staging area.
      EXPECT_EQ(error, "[Errno 27] File too large: '" + dest + "/" + c.file + "'");
    }
    EXPECT_EQ(listTree(dest), (std::vector<std::string>{"keep"}));
  }
}

TEST(ArchiveWriteFailures, CreationEndsNamingTheArchive) {
  TempDir dir;
  writeFile(dir / "letters/big.bin", std::string(3 << 20, 'x'));
  writeFile(dir / "random/big.bin", randomBytes(3 << 20, 3));
  writeFile(dir / "random/small.bin", "after the big one");
  struct Case {
    std::string compression, source;
    bool fails;
  };
  // Three megabytes of one letter compress below the limit; random ones
  // do not, and Zstandard writes them while the files are still read.
  for (const auto& c : std::vector<Case>{{"", "letters", true}, {"gz", "letters", false}, {"zstd", "random", true}}) {
    SCOPED_TRACE(c.compression);
    onOneCoreAndOnAll([&] {
      const std::string archive = dir / ("out.tar" + (c.compression.empty() ? "" : "." + c.compression));
      std::string error;
      try {
        // Applies to the archive being written; reading source files larger than the limit still
        // works. The letters case has to succeed under it, so the limit counts the compressed
        // bytes that reach the file and not the data read.
        FileSizeLimit limit(1 << 20);
        pkg::CreateOptions options;
        if (!c.compression.empty()) options.compression = c.compression;
        pkg::create_archive_internal(archive, pkg::get_archive_files(dir / c.source), options);
      } catch (const zuvo::Exception& e) {
        error = e.text();
      }
      EXPECT_EQ(error, c.fails ? "[Errno 27] File too large: '" + archive + "'" : "");
    });
  }
  // A file gone while the stream is compressed beside the reading: the
  // reading's error, and the compression stops.
  onOneCoreAndOnAll([&] {
    auto list = pkg::get_archive_files(dir / "random");
    // Added behind the files of the walk, so 3 MiB of random data have been read and passed to the
    // compressor by the time the missing file is reached.
    list.emplace_back(dir / "random/gone.bin", 10, "/gone.bin");
    const std::string archive = dir / "gone.tar.zstd";
    std::string error;
    try {
      pkg::create_archive_internal(archive, list, {.compression = "zstd"});
    } catch (const zuvo::FileNotFoundError& e) {
      error = e.text();
    }
    EXPECT_EQ(error, "[Errno 2] No such file or directory: '" + (dir / "random/gone.bin") + "'");
  });
}

TEST(ArchiveWriteFailures, TarStreamWriterNamesTheFile) {
  TempDir dir;
  std::string data(3 << 20, '\0');
  std::mt19937_64 random(7);
  // The length is a multiple of 8, so the last copy ends exactly at the end of the buffer. The
  // fixed seed gives the same data on each run, and such data hardly shrink, so even gzip and
  // bzip2 output passes the limit of 1 MiB.
  for (std::size_t i = 0; i < data.size(); i += 8) {
    const std::uint64_t r = random();
    std::memcpy(data.data() + i, &r, 8);
  }
  for (auto compression : {pkg::TarCompression::none, pkg::TarCompression::gzip, pkg::TarCompression::bzip2}) {
    const std::string path = dir / "out.tar";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string error;
    {
      FileSizeLimit limit(1 << 20);
      try {
        // The descriptor is opened and closed by the test; the path goes along so that errors can
        // name the file. As the writer lives inside the try block, it is destroyed before the
        // descriptor is closed.
        pkg::TarStreamWriter writer(fd, compression, path);
        pkg::TarEntry entry;
        entry.name = "random.bin";
        entry.size = static_cast<std::int64_t>(data.size());
        writer.begin(entry);
        writer.write(data.data(), data.size());
        // A compressor may hold data back until the end, so the failed write can show up here as
        // well as in the call before. Either way the error must name the file.
        writer.finish();
      } catch (const zuvo::Exception& e) {
        error = e.text();
      }
    }
    ::close(fd);
    EXPECT_EQ(error, "[Errno 27] File too large: '" + path + "'") << static_cast<int>(compression);
  }
}

// Inner archives read in place from an uncompressed outer archive, by
// both ways, as the same archives extracted from files.
TEST_F(ArchiveTree, MembersOfAnOuterArchiveAreReadInPlace) {
  pkg::create_archive_internal(dir_ / "CLIENT_DATA.tar.zstd", pkg::get_archive_files(src_ + "/data"), {.compression = "zstd"});
  pkg::create_archive_internal(dir_ / "CLIENT_DATA.x.tar.gz", pkg::get_archive_files(src_ + "/data"), {.compression = "gz"});
  auto cpio = runProcess({"/bin/sh", "-c", "cd \"$1\" && find ZUVO | cpio -o -H newc --quiet > \"$2\"", "sh", src_, dir_ / "ZUVO.cpio"});
  ASSERT_EQ(cpio.exitCode, 0) << cpio.err;
  // The 1 given as size is not the real length of these files. The diff below can pass only if the
  // outer archive records the true lengths and the members come out whole.
  pkg::create_archive_internal(dir_ / "p.zuvo", {{dir_ / "ZUVO.cpio", 1, "/ZUVO.cpio"},
                                                 {dir_ / "CLIENT_DATA.tar.zstd", 1, "/CLIENT_DATA.tar.zstd"},
                                                 {dir_ / "CLIENT_DATA.x.tar.gz", 1, "/CLIENT_DATA.x.tar.gz"}});
  // The extraction fills the staging area, and commit then puts the result in place. When the
  // extraction throws, commit is not reached, as in the last case below.
  auto extract = [&](const std::string& member, const std::string& into) {
    pkg::StagingArea staging(into);
    pkg::extract_archive_member(dir_ / "p.zuvo", member, staging, dir_ / "shown");
    staging.commit();
  };
  for (const auto& member : {"CLIENT_DATA.tar.zstd", "CLIENT_DATA.x.tar.gz"}) {
    extract(member, dir_ / "in");
    EXPECT_EQ(runProcess({"diff", "-r", src_ + "/data", dir_ / "in"}).exitCode, 0) << member;
    // Without this, the second archive could pass the diff on files left behind by the first.
    fs::remove_all(dir_ / "in");
  }
  extract("ZUVO.cpio", dir_ / "c");
  EXPECT_EQ(readFile(dir_ / "c/ZUVO/control"), "[Package]\n");
  // The outer archive has ZUVO.cpio, but a member is found by its full name and not by the start
  // of it.
  EXPECT_EQ(errorOf<zuvo::FileNotFoundError>([&] { extract("ZUVO", dir_ / "d"); }),
            "No member 'ZUVO' in archive '" + dir_ / "p.zuvo" + "'");
}

// Where an inner archive lies in its outer archive, for the decompressor
// to be handed its bytes straight from the file: outer archives written by
// GNU tar (every format, long names) and GNU cpio (every format), checked
// against the files themselves. A sparse member has no such range.
TEST(ArchiveMemberRange, AMemberLiesWhereTheOuterArchiveHoldsIt) {
  TempDir dir;
  // The name has 133 characters, more than the 100 that the name field of a tar header holds. The
  // tar formats then put extra records before the member, and the range has to start behind those.
  const std::string longName = "inner-" + std::string(120, 'n') + ".tar.gz";
  std::string random(1'300'001, '\0');
  std::mt19937_64 rng(5);
  for (char& c : random) c = static_cast<char>(rng());
  // The empty member must still give a range, of size 0. The odd length of big.tar.gz makes
  // padding follow it, and the long-named member starts nine bytes further into the same random
  // data, so a range pointing at the wrong member shows up in the comparison.
  const std::vector<std::pair<std::string, std::string>> members = {
      {"empty.tar.zstd", ""}, {"small.tar.gz", std::string(700, 's')}, {"big.tar.gz", random}, {longName, random.substr(9)}};
  fs::create_directories(dir / "in");
  std::string names;
  for (const auto& [name, bytes] : members) {
    writeFile(dir / ("in/" + name), bytes);
    names += " '" + name + "'";
  }
  const std::vector<std::pair<std::string, std::string>> outers = {
      {"gnu.tar", "tar --format=gnu -cf ../gnu.tar"},       {"oldgnu.tar", "tar --format=oldgnu -cf ../oldgnu.tar"},
      {"pax.tar", "tar --format=pax -cf ../pax.tar"},       {"newc.cpio", "ls -1" + names + " | cpio -o -H newc --quiet > ../newc.cpio; true"},
      {"odc.cpio", "ls -1" + names + " | cpio -o -H odc --quiet > ../odc.cpio; true"},
      {"crc.cpio", "ls -1" + names + " | cpio -o -H crc --quiet > ../crc.cpio; true"}};
  for (const auto& [outer, command] : outers) {
    const bool tar = outer.ends_with(".tar");
    // The tar commands get the member names as arguments at the end; the cpio commands already
    // hold them, since cpio reads its names from standard input.
    auto made = runProcess({"/bin/sh", "-c", "cd '" + dir / "in" + "' && " + command + (tar ? names : "")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    for (const auto& [name, bytes] : members) {
      SCOPED_TRACE(outer + " " + name.substr(0, 20));
      pkg::ArchiveBytes member(dir / outer, name);
      const auto range = member.member_range();
      ASSERT_TRUE(range.has_value());
      EXPECT_EQ(range->size, static_cast<std::int64_t>(bytes.size()));
      std::string there(bytes.size(), '\0');
      // Reads at the given offset without moving the descriptor's own position. The full count
      // shows that the range does not run past the end of the outer archive.
      EXPECT_EQ(::pread(range->fd, there.data(), there.size(), range->offset), static_cast<ssize_t>(bytes.size()));
      EXPECT_TRUE(there == bytes);
    }
  }
  // A sparse member's data do not lie in one piece.
  {
    const int fd = ::open((dir / "holes.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Four bytes at offset 3 MiB leave a hole before them. With --sparse, tar stores a map and the
    // data pieces instead of the zeros, so no stretch of the archive equals the file, and a caller
    // has to read the member through the reader.
    ASSERT_EQ(::pwrite(fd, "data", 4, 3 << 20), 4);
    ::close(fd);
    auto made = runProcess({"tar", "--sparse", "-C", dir.path(), "-cf", dir / "sparse.tar", "holes.bin"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    pkg::ArchiveBytes member(dir / "sparse.tar", "holes.bin");
    EXPECT_FALSE(member.member_range().has_value());
  }
  // Something read already: the range would hand it twice.
  pkg::ArchiveBytes member(dir / "pax.tar", "big.tar.gz");
  EXPECT_FALSE(member.read().empty());
  EXPECT_FALSE(member.member_range().has_value());
}

// An archive the reader cannot open (a Zstandard stream that does not
// decompress, garbage behind gzip's magic) fails naming it, and the reader
// is freed on that path too (the sanitizer build's leak check watches).
TEST(ArchiveReadFailures, AnArchiveThatDoesNotOpenFailsNamingIt) {
  TempDir dir;
  struct Case {
    std::string name, bytes;
  };
  // The magic bytes are right and the rest is filler, so the type is recognised and the failure
  // comes only when the stream is decoded.
  for (const auto& c : std::vector<Case>{{"bad.tar.zstd", std::string("\x28\xB5\x2F\xFD", 4) + std::string(300, 'z')},
                                         {"bad.tar.gz", std::string("\x1F\x8B\x08", 3) + std::string(300, 'g')}}) {
    SCOPED_TRACE(c.name);
    writeFile(dir / c.name, c.bytes);
    const std::string error = errorOf<zuvo::Exception>([&] { pkg::extract_archive_internal(dir / c.name, dir / "dest"); });
    EXPECT_NE(error.find(dir / c.name), std::string::npos) << error;
    // The destination itself has been made by then, since the check for emptiness would throw on a
    // missing path; nothing may have been put into it.
    EXPECT_TRUE(fs::is_empty(dir / "dest"));
  }
}

TEST(ArchiveCommands, Tables) {
  // The cpio command is the same whether or not the archive is compressed, as decompressing is a
  // separate command, and the file pattern goes last. The paths in this test do not exist: the
  // names alone decide.
  EXPECT_EQ(pkg::extract_command("/x/a.cpio.gz", "*.ins"), (std::vector<std::string>{
      "cpio", "--unconditional", "--extract", "--make-directories", "--quiet", "--no-preserve-owner", "--no-absolute-filenames", "*.ins"}));
  EXPECT_EQ(pkg::decompress_command("a.tar.bz2"), (std::vector<std::string>{"bunzip2", "--stdout", "--quiet", "--decompress"}));
  EXPECT_EQ(pkg::decompress_command("a.tar.zstd"), (std::vector<std::string>{"zstd", "--stdout", "--quiet", "--decompress"}));
  EXPECT_EQ(errorOf<zuvo::RuntimeError>([] { pkg::decompress_command("a.tar.xz"); }), "Unknown compression of file 'a.tar.xz'");
  // Here zstd gets the output path and writes the file itself, whereas the bzip2 command below
  // names no output and leaves the stream on standard output.
  EXPECT_EQ(pkg::compress_command("/o/a.tar.zstd", "zstd"), (std::vector<std::string>{"zstd", "-", "--rsyncable", "-o", "/o/a.tar.zstd"}));
  EXPECT_EQ(pkg::compress_command("a", "bz2"), (std::vector<std::string>{"bzip2", "--quiet", "-"}));
}

// An extraction's pigz inflates alone (its helper threads only hand the
// pieces around); gunzip takes the command as it is. zstd writes on its
// own thread where it takes the option (1.5.3 on), by its own answer: a
// zstdcat that refuses it leaves the command as it is.
TEST(ArchiveCommands, ExtractionsDecompressorWorksAlone) {
  TempDir dir;
  const fs::path archive = fs::path(dir.path()) / "a.tar.gz";
  writeFile(archive, std::string("\x1F\x8B\x08", 3) + std::string(300, 'g'));
  // The function passed in answers whether pigz may be used, so both branches are reached without
  // pigz being installed or configured. The filler behind the magic is never a valid stream; only
  // the command is looked at.
  EXPECT_EQ(pkg::extraction_decompressor(archive, [] { return true; }),
            (std::vector<std::string>{"pigz", "--stdout", "--quiet", "--decompress", "--processes", "1"}));
  EXPECT_EQ(pkg::extraction_decompressor(archive, [] { return false; }),
            (std::vector<std::string>{"gunzip", "--stdout", "--quiet", "--decompress"}));

  const fs::path zstd = fs::path(dir.path()) / "a.tar.zstd";
  writeFile(zstd, std::string("\x28\xB5\x2F\xFD", 4) + std::string(300, 'z'));
  EXPECT_EQ(pkg::extraction_decompressor(zstd, [] { return true; }),
            (std::vector<std::string>{"zstd", "--stdout", "--quiet", "--decompress", "--no-asyncio"}));
  writeFile(dir / "bin/zstdcat", "#!/bin/sh\n"
                                 "for a; do [ \"$a\" = --no-asyncio ] && { echo 'Incorrect parameters' >&2; exit 1; }; done\n"
                                 "echo 1.5.2\n");
  ::chmod((dir / "bin/zstdcat").c_str(), 0755);
  // Copied into a string before the change, because the pointer getenv returns may no longer be
  // valid after setenv.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (dir / "bin:" + path).c_str(), 1);
  // The same question was answered with the option a moment ago. The answer has to follow the
  // zstdcat now found first on PATH, so it must not be remembered regardless of the program.
  EXPECT_EQ(pkg::extraction_decompressor(zstd, [] { return true; }),
            (std::vector<std::string>{"zstd", "--stdout", "--quiet", "--decompress"}));
  setenv("PATH", path.c_str(), 1);
}

TEST(ArchiveCommands, MissingZstdPrograms) {
  SystemTree tree;
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  // PATH now names only a scratch directory without programs. Both calls must fail while the
  // command is being built, with a message naming the missing program, and not later when a
  // process is started.
  setenv("PATH", tree.scratch("").c_str(), 1);
  EXPECT_EQ(errorOf<zuvo::RuntimeError>([] { pkg::decompress_command("a.tar.zstd"); }), "Zstdcat not available.");
  EXPECT_EQ(errorOf<zuvo::RuntimeError>([] { pkg::compress_command("a", "zstd"); }), "Zstd not available.");
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
