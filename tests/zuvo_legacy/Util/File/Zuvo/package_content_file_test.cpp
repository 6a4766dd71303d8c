// The content listing written over a real tree and read back, the reader's
// quirks on hand-written lines, and package file names.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/backend/log_capture.hpp"
#include "support/run_process.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_content_file.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// md5 of "hello\n"
const std::string kHelloMd5 = "b1946ac92492d2347c6235b4d2611184";

// Only paths passed to setClientDataFiles are considered: "data/setup.sh" lies in the tree but is
// not listed, so it gets no line of its own and is reached only through "linkfile".
TEST(PackageContentFile, WritesTheTreeAndReadsItBack) {
  TempDir dir;
  const std::string product = dir / "product";
  writeFile(product + "/bin/it's.txt", "hello\n");
  writeFile(product + "/data/setup.sh", "hello\n");
  // Links that resolve inside the product directory are recorded as what they point at: "linkdir"
  // becomes a "d" line and "linkfile" an "f" line with the target's size and md5, not an "l" line
  // with a target.
  fs::create_directory_symlink("data", product + "/linkdir");
  fs::create_symlink("data/setup.sh", product + "/linkfile");
  fs::create_symlink("/dev/zero", product + "/zero");
  fs::create_symlink("missing", product + "/dangling");
  ASSERT_EQ(::mkfifo((product + "/fifo").c_str(), 0600), 0);
  writeFile(product + "/line\nbreak", "x");

  PackageContentFile file(dir / "product.files");
  file.setProductClientDataDir(product);
  // Of these eight names four reach the file. The other four have nothing that can be listed: a
  // device, a missing target, a FIFO, and a name whose line feed would break the
  // one-line-per-entry format.
  file.setClientDataFiles({"bin", "bin/it's.txt", "linkdir", "linkfile", "zero", "dangling", "fifo", "line\nbreak"});
  file.setServerDataFiles({"etc/server.conf"});
  backend::testing::LogCapture log("zuvo.general");
  file.generate();

  // Directories have size 0 and an empty checksum, which leaves a blank at the end of their lines.
  // "hello\n" has 6 bytes, and the quote in "it's.txt" is escaped so that it does not end the
  // name.
  EXPECT_EQ(readFile(dir / "product.files"),
            "d 'bin' 0 \n"
            "f 'bin/it\\'s.txt' 6 " + kHelloMd5 + "\n"
            "d 'linkdir' 0 \n"
            "f 'linkfile' 6 " + kHelloMd5 + "\n");
  // A skipped entry must not stop generate, but it has to be named in an error message. "line" is
  // the part of the last name before its line feed.
  for (const char* left : {"zero", "dangling", "fifo", "line"})
    EXPECT_TRUE(log.contains(common::logging::ERROR, left)) << left << "\n" << log.joined();
  EXPECT_EQ(file.getServerDataFiles(), std::vector<std::string>{"etc/server.conf"});

  // A new object is used so that the entries can come only from the written file.
  PackageContent content = PackageContentFile(dir / "product.files").parse();
  ASSERT_EQ(content.size(), 4u);
  EXPECT_EQ(content.at("bin/it's.txt"), (PackageContentEntry{"f", 6, kHelloMd5, ""}));
  EXPECT_EQ(content.at("bin"), (PackageContentEntry{"d", 0, "", ""}));
  EXPECT_EQ(content.at("linkdir"), (PackageContentEntry{"d", 0, "", ""}));
}

TEST(PackageContentFile, ReadsHandWrittenLines) {
  PackageContentFile file("/nonexistent.files");
  // Lines handed to parse directly are used in place of the file, so the path need not exist.
  PackageContent content = file.parse({
      "l 'a/b' 0 'c'\n",
      "l 'quote' 0 'it\\'s'\n",
      "f 'back\\slash' 12 0123\n",
      "f   'spaced'   7    abc  \n",
      "f 'twice' 1 first\n",
      "f 'twice' 2 second\n",
      "d 'unclosed\n",
  });
  EXPECT_EQ(content.at("a/b"), (PackageContentEntry{"l", 0, "", "c"}));
  EXPECT_EQ(content.at("quote").target, "it's");
  // A backslash is dropped only in front of a quote; in front of the "s" here it stays part of the
  // name.
  EXPECT_EQ(content.at("back\\slash"), (PackageContentEntry{"f", 12, "0123", ""}));
  EXPECT_EQ(content.at("spaced"), (PackageContentEntry{"f", 7, "abc", ""}));
  // A name listed twice keeps one entry, and the later line wins.
  EXPECT_EQ(content.at("twice").md5sum, "second");
  EXPECT_EQ(content.at("unclosed"), (PackageContentEntry{"d", 0, "", ""}));
}

TEST(PackageContentFile, RefusesLinesWithoutBlankOrWithBadSize) {
  PackageContentFile file("/nonexistent.files");
  // Neither of the first two lines has the blank that ends the type. "d 'unclosed" above has one,
  // which is enough for it to be read.
  EXPECT_THROW(file.parse({"\n"}), ValueError);
  EXPECT_THROW(file.parse({"f\n"}), ValueError);
  EXPECT_THROW(file.parse({"f 'x' big 0123\n"}), ValueError);
}

TEST(ParseFilename, TakesPackageNamesApart) {
  struct Case {
    std::string name;
    std::optional<zuvo_file::FileInfo> expected;
  };
  // An underscore inside the id does not end it: "my_tool_2.1-3.zuvo" gives "my_tool" and "2.1-3".
  // Directories and a further ".md5" or ".zsync" are cut off, while an empty id or version gives
  // no result at all.
  const Case cases[] = {
      {"/var/lib/zuvo/repository/editor_115.0-1.zuvo", zuvo_file::FileInfo{"editor", "115.0-1"}},
      {"my_tool_2.1-3.zuvo", zuvo_file::FileInfo{"my_tool", "2.1-3"}},
      {"prod_1.0-1~site.zuvo", zuvo_file::FileInfo{"prod", "1.0-1~site"}},
      {"prod_1.0-1.zuvo.md5", zuvo_file::FileInfo{"prod", "1.0-1"}},
      {"dir/prod_1.0-1.zuvo.zsync", zuvo_file::FileInfo{"prod", "1.0-1"}},
      {"noversion.zuvo", std::nullopt},
      {"_1.0-1.zuvo", std::nullopt},
      {"prod_.zuvo", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(zuvo_file::parseFilename(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace zuvo::legacy
