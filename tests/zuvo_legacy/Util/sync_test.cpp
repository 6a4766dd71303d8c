// librsync signatures, deltas and patches, checked against Debian's rdiff.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>

#include "support/run_process.hpp"
#include "support/scoped_system.hpp"
#include "support/test_data.hpp"
#include "zuvo_legacy/Util/sync.hpp"

using namespace zuvo::legacy::sync;
using zuvo::test::errorOf;
using zuvo::test::randomBytes;
using zuvo::test::readFile;
using zuvo::test::runProcess;
using zuvo::test::TempDir;
using zuvo::test::writeFile;

namespace {

// Checks signatures, deltas and patches against the rdiff program in both directions, and against
// each other. The fixture writes an old and a changed file; a test takes the signature of the old
// one, builds a delta from the new one, and patches the old one to get the new one back. Other
// tests cover refusals, failed patches and loading the library. The spool limit, library name,
// system name and umask are shared by the whole process, so tests that change them put them back.
// A failing rdiff run marks the test as failed but returns only from this helper; the test itself
// goes on.
void rdiff(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"rdiff"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProcess(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

class Librsync : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = randomBytes(300000, 1);
    fresh_ = old_;
    // The text has 38 bytes and replaces 50, so what follows moves by 12, and the insertion and
    // removal shift it further. Unchanged data no longer starts at multiples of the block size and
    // must be found at other offsets. The new file has 300000 - 12 + 5000 - 7000 = 297988 bytes.
    fresh_.replace(1000, 50, "changed bytes in the middle of a block");
    fresh_.insert(150000, randomBytes(5000, 2));
    fresh_.erase(250000, 7000);
    writeFile(dir_ / "old", old_);
    writeFile(dir_ / "new", fresh_);
  }
  TempDir dir_;
  std::string old_;
  std::string fresh_;
};

}  // namespace

TEST_F(Librsync, SignatureEqualsRdiffAndBase64DecodesToIt) {
  writeFile(dir_ / "empty", "");
  for (const char* name : {"old", "empty"}) {
    SCOPED_TRACE(name);
    // Block length, strong sum length and both hash kinds are spelled out because the files are
    // compared byte for byte; rdiff's own defaults could give a different signature.
    rdiff({"signature", "-b", "2048", "-S", "8", "-H", "md4", "-R", "rollsum", dir_ / name, dir_ / (std::string(name) + ".sig")});
    std::string raw = librsyncSignature(dir_ / name, false);
    EXPECT_TRUE(raw == readFile(dir_ / (std::string(name) + ".sig")));
    // The same when the signature passes the spool limit into a temporary file.
    setMaxSpoolForTests(100);
    // The 300000 bytes make 147 blocks of 2048, and each adds 12 bytes to the signature, so "old"
    // passes the limit of 100 by far.
    std::string spooled = librsyncSignature(dir_ / name, false);
    setMaxSpoolForTests(0);
    EXPECT_TRUE(spooled == raw);
    // Without the second argument the signature comes as base64 text instead of raw bytes.
    std::string text = librsyncSignature(dir_ / name);
    auto decoded = runProcess({"base64", "-d"}, text);
    EXPECT_TRUE(decoded.out == raw);
    for (std::size_t pos = 0; pos < text.size();) {
      auto eol = text.find('\n', pos);
      // Has to stop the test: npos + 1 wraps to 0, and the loop would start again from the
      // beginning forever.
      ASSERT_NE(eol, std::string::npos);
      EXPECT_LE(eol - pos, 76u);
      // Every line but the last must be exactly 76 characters; the last may be shorter, but also
      // ends with a newline.
      if (eol + 1 < text.size()) {
        EXPECT_EQ(eol - pos, 76u);
      }
      pos = eol + 1;
    }
  }
}

TEST_F(Librsync, DeltasCrossWithRdiff) {
  // Ours applied by rdiff.
  librsyncDeltaFile(dir_ / "new", librsyncSignature(dir_ / "old", false), dir_ / "ours.delta");
  rdiff({"patch", dir_ / "old", dir_ / "ours.delta", dir_ / "by-rdiff"});
  EXPECT_TRUE(readFile(dir_ / "by-rdiff") == fresh_);
  // A delta that carried the whole new file would patch correctly too. Staying below 30000 for a
  // file of 297988 bytes shows that unchanged blocks are referred to and not sent.
  EXPECT_LT(readFile(dir_ / "ours.delta").size(), 30000u);
  // rdiff's applied by ours.
  rdiff({"signature", "-b", "2048", "-S", "8", "-H", "md4", "-R", "rollsum", dir_ / "old", dir_ / "old.sig"});
  rdiff({"delta", dir_ / "old.sig", dir_ / "new", dir_ / "rdiff.delta"});
  librsyncPatchFile(dir_ / "old", dir_ / "rdiff.delta", dir_ / "by-ours");
  EXPECT_TRUE(readFile(dir_ / "by-ours") == fresh_);
}

TEST_F(Librsync, RoundTrips) {
  writeFile(dir_ / "empty", "");
  struct Case {
    std::string base, target;
  };
  // The pairs cover no change, real changes, and an empty file on either side or on both. "d" and
  // "out" are reused, so later rounds also write over existing files.
  for (const Case& c : {Case{"old", "old"}, Case{"old", "new"}, Case{"empty", "empty"}, Case{"empty", "new"},
                        Case{"new", "empty"}}) {
    SCOPED_TRACE(c.base + " -> " + c.target);
    librsyncDeltaFile(dir_ / c.target, librsyncSignature(dir_ / c.base, false), dir_ / "d");
    librsyncPatchFile(dir_ / c.base, dir_ / "d", dir_ / "out");
    EXPECT_TRUE(readFile(dir_ / "out") == readFile(dir_ / c.target));
  }
}

TEST_F(Librsync, SameNamesAreRefusedBeforeAnyFileIsTouched) {
  std::string sig = librsyncSignature(dir_ / "old", false);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Another spelling of the same path: comparing the names as plain strings would miss it.
  std::string oldDot = dir_.path() + "/./old";
  // "new" and "old" also stand in as delta files although they are none. The expected text is
  // about equal names and not about a bad delta, so the names are checked before the content is
  // read.
  std::vector<Case> cases{
      {[&] { librsyncDeltaFile(dir_ / "new", sig, dir_ / "new"); }, "filename and deltafile are the same file"},
      {[&] { librsyncPatchFile(dir_ / "old", dir_ / "new", oldDot); }, "oldfile and newfile are the same file"},
      {[&] { librsyncPatchFile(dir_ / "old", dir_ / "new", dir_ / "new"); }, "deltafile and newfile are the same file"},
      {[&] { librsyncPatchFile(dir_ / "old", dir_ / "old", dir_ / "x"); }, "oldfile and deltafile are the same file"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.call), c.message);
  EXPECT_TRUE(readFile(dir_ / "old") == old_);
  EXPECT_TRUE(readFile(dir_ / "new") == fresh_);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
}

// A patch that fails half way (its delta was cut) leaves nothing under the
// new file's name: a file there before stays as it was, and no partial
// file is left beside it. A patch that works gives the new file the rights
// a new file gets (0666 less the umask).
TEST_F(Librsync, AFailedPatchLeavesNothingUnderTheNewName) {
  librsyncDeltaFile(dir_ / "new", librsyncSignature(dir_ / "old", false), dir_ / "whole.delta");
  const std::string delta = readFile(dir_ / "whole.delta");
  writeFile(dir_ / "cut.delta", delta.substr(0, delta.size() / 2));
  for (bool before : {false, true}) {
    SCOPED_TRACE(before);
    std::filesystem::remove(dir_ / "out");
    if (before) writeFile(dir_ / "out", "the package before");
    // rfind with position 0 finds the text only at the very start, so this checks the prefix and
    // leaves the library's own wording open.
    EXPECT_EQ(errorOf([&] { librsyncPatchFile(dir_ / "old", dir_ / "cut.delta", dir_ / "out"); })
                  .rfind("Failed to patch file " + (dir_ / "old") + ": ", 0),
              0u);
    EXPECT_EQ(std::filesystem::exists(dir_ / "out"), before);
    if (before) {
      EXPECT_EQ(readFile(dir_ / "out"), "the package before");
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"cut.delta", "new", "old", "whole.delta"};
    // Index 3 lies between "old" and "whole.delta", which keeps the expected list sorted like the
    // names found. A leftover temporary file would appear as an extra name.
    if (before) expected.insert(expected.begin() + 3, "out");
    EXPECT_EQ(names, expected);
  }
  // 0666 less 027 is 0640: read and write for the owner, read for the group. The patch replaces
  // the "out" left by the second round. The mask goes back right after the call, since files
  // written later would be affected too.
  const mode_t mask = ::umask(027);
  librsyncPatchFile(dir_ / "old", dir_ / "whole.delta", dir_ / "out");
  ::umask(mask);
  EXPECT_TRUE(readFile(dir_ / "out") == fresh_);
  EXPECT_EQ(std::filesystem::status(dir_ / "out").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);
}

TEST_F(Librsync, FailuresAreWrappedWithTheLibraryText) {
  writeFile(dir_ / "bad.delta", "this is not a delta");
  EXPECT_EQ(errorOf([&] { librsyncPatchFile(dir_ / "old", dir_ / "bad.delta", dir_ / "out"); }),
            "Failed to patch file " + (dir_ / "old") + ": bad magic number at start of stream (delta file " +
                (dir_ / "bad.delta") + ")");
  // A signature that cannot be parsed is reported under the delta file's name, not the name of the
  // file being read.
  EXPECT_EQ(errorOf([&] { librsyncDeltaFile(dir_ / "new", "garbage signature", dir_ / "d"); }).rfind(
                "Failed to write delta file " + (dir_ / "d") + ": ", 0),
            0u);
  EXPECT_EQ(errorOf([&] { librsyncSignature(dir_ / "missing"); }).rfind(
                "Failed to get librsync signature from " + (dir_ / "missing") + ": ", 0),
            0u);
}

TEST(LibrsyncLoading, MissingLibrary) {
  EXPECT_TRUE(librsyncAvailable());
  // Changing the name also drops the library already loaded; otherwise the next call would go on
  // using it.
  setLibrsyncNameForTests("zuvo-no-such-rsync");
  EXPECT_FALSE(librsyncAvailable());
  TempDir dir;
  writeFile(dir / "f", "x");
  EXPECT_EQ(errorOf([&] { librsyncSignature(dir / "f"); }),
            "Failed to get librsync signature from " + (dir / "f") + ": Could not find librsync, make sure it is installed");
  // Called directly, the loader gives the bare text; the signature call above puts its own prefix
  // with the file name before it.
  EXPECT_EQ(errorOf([] { loadLibrsync(); }), "Could not find librsync, make sure it is installed");
  setLibrsyncNameForTests("");
  EXPECT_TRUE(librsyncAvailable());
}

TEST(LibrsyncLoading, OnWindowsByNameWithItsOwnMessage) {
  setLibrsyncNameForTests("");  // forgets the loaded library
  {
    // The inner block ends the simulated system before the last check, which then finds the
    // library: a failed load is not remembered.
    zuvo::test::ScopedSystem windows("windows");
    EXPECT_EQ(errorOf([] { loadLibrsync(); }), "Could not load librsync, make sure it is installed");
    EXPECT_FALSE(librsyncAvailable());
  }
  EXPECT_TRUE(librsyncAvailable());
}
