#include "zuvocommon/system/replace_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/file_size_limit.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::common {
namespace {

namespace fs = std::filesystem;

// A file-size limit stands in for a full disk: the writers end with the
// system's error naming the file, and no partly written file passes.
TEST(WholeFileWrites, FailedWriteNamesTheFileAndLeavesNoPart) {
  test::TempDir dir;
  const std::string path = dir / "side.md5";
  const std::string big(200000, 'x');
  for (bool keepingRights : {false, true}) {
    SCOPED_TRACE(keepingRights);
    test::writeFile(path, "old");
    std::string error;
    {
      test::FileSizeLimit limit(65536);
      try {
        if (keepingRights) writeFileKeepingRights(path, big);
        else writeFileWhole(path, big);
      } catch (const OSError& e) {
        error = e.text();
      }
    }
    EXPECT_EQ(error, "[Errno 27] File too large: '" + path + "'");
    // The rewrite keeping rights leaves the old file; the plain one leaves none.
    if (keepingRights) EXPECT_EQ(test::readFile(path), "old");
    else EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), keepingRights ? 1 : 0);
  }
  writeFileWhole(path, big);
  EXPECT_EQ(test::readFile(path), big);
}

}  // namespace
}  // namespace zuvo::common
