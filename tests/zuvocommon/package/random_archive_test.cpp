// Random tar and cpio archives through both ways of the engine: nothing is
// ever written outside the destination, and each way either writes exactly
// the members libarchive lists or refuses the archive, the two ways alike.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "archive_fixture.hpp"
#include "support/random_archives.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/system/landlock.hpp"

namespace fs = std::filesystem;
namespace pkg = zuvo::common::package;
using namespace zuvo::test;

namespace {

// An empty error is what marks an accepted archive in every later check.
struct Outcome {
  std::string error;  // empty: accepted
  std::vector<std::string> tree;
  std::map<std::string, std::string> files;  // the regular files' bytes
};

// Turns a refusal into data, so that the two ways can be compared afterwards. Exceptions other
// than zuvo::Exception pass through and fail the test. The tree is read after a refusal too, so
// files left by a half-done extraction show up.
Outcome extractBy(const std::function<void()>& extract, const std::string& dest) {
  Outcome out;
  try {
    extract();
  } catch (const zuvo::Exception& e) {
    out.error = e.message();
  }
  if (fs::exists(dest)) out.tree = listTree(dest);
  // symlink_status does not follow links, so a link to a file appears in the tree only and its
  // target is not read.
  for (const std::string& entry : out.tree)
    if (fs::is_regular_file(fs::symlink_status(fs::path(dest) / entry))) out.files[entry] = readFile(fs::path(dest) / entry);
  return out;
}

}  // namespace

TEST(RandomArchives, NothingLeavesTheDestinationAndBothWaysAgree) {
  const bool confined = zuvo::common::WriteConfinement::available();
  for (const std::uint64_t seed : randomArchiveSeeds(40)) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (run again with ZUVO_ARCHIVE_SEED=" + std::to_string(seed) + ")");
    TempDir dir;
    fs::create_directories(dir / "outside");
    const std::string archive = writeRandomArchive(seed, dir / "r", dir / "outside");
    ASSERT_FALSE(archive.empty());
    std::vector<pkg::ArchiveMember> listed;
    try {
      listed = pkg::list_archive_members(archive);
    } catch (const zuvo::Exception&) {
      // unreadable for libarchive: both ways refuse it below
    }
    const Outcome internal = extractBy([&] { pkg::extract_archive_internal(archive, dir / "i"); }, dir / "i");
    std::vector<Outcome> outcomes = {internal};
    // Without write confinement on this system only the internal way runs, and the comparison of
    // the two is skipped.
    if (confined)
      outcomes.push_back(extractBy([&] { pkg::extract_archive_external(archive, dir / "e"); }, dir / "e"));
    for (const Outcome& o : outcomes) {
      if (o.error.empty()) {
        EXPECT_EQ(o.tree, pathsMadeBy(listed));
      } else {
        // A destination that is missing and one that is empty both give an empty tree.
        EXPECT_TRUE(o.tree.empty()) << o.error;
      }
    }
    if (outcomes.size() == 2) {
      // Only acceptance has to match. The error texts may differ.
      EXPECT_EQ(outcomes[0].error.empty(), outcomes[1].error.empty())
          << "internal: " << outcomes[0].error << "\nexternal: " << outcomes[1].error;
      // Both ways write the same bytes (sparse members included).
      if (outcomes[0].error.empty() && outcomes[1].error.empty()) {
        // Walking one side is enough, since both trees were already compared with the same list.
        for (const auto& [name, bytes] : outcomes[0].files) {
          auto other = outcomes[1].files.find(name);
          ASSERT_NE(other, outcomes[1].files.end()) << name;
          // Comparing inside EXPECT_TRUE keeps the raw bytes out of the failure output.
          EXPECT_TRUE(other->second == bytes) << name << ": " << bytes.size() << " bytes internally, "
                                              << other->second.size() << " externally";
        }
      }
    }
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    // A member that climbed out of its destination would add a name here. "i" is expected even for
    // refused archives.
    std::set<std::string> top;
    for (const auto& e : fs::directory_iterator(dir.path())) top.insert(e.path().filename().string());
    std::set<std::string> expected = {fs::path(archive).filename().string(), "outside", "i"};
    if (confined) expected.insert("e");
    EXPECT_EQ(top, expected);
  }
}
