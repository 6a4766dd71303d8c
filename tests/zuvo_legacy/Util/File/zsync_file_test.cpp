/*
 * Checks ZsyncFile from both ends. An existing side file is parsed and rewritten with normalised
 * headers and unchanged binary data, and malformed headers raise ValueError. A side file generated
 * from a package carries no MTime, yet the real zsync program can still rebuild the package from
 * it.
 */
#include "zuvo_legacy/Util/File/zsync_file.hpp"

#include <gtest/gtest.h>

#include "blockmend/zsync_file.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

using zuvo::legacy::ZsyncFile;
using zuvo::test::readFile;
using zuvo::test::runProcess;
using zuvo::test::TempDir;
using zuvo::test::writeFile;

namespace {

// The explicit length 13 keeps the leading zero byte, which would otherwise end the string. The
// blank line inside must not be taken for the end of the headers.
const std::string kData = std::string("\x00\x01\n\nbinary\r\n\xff", 13);

TEST(ZsyncFile, RewriteDropsMTimeKeepsOrderAndData) {
  TempDir dir;
  // Filename occurs twice: the later value q.zuvo wins but takes the first one's place, ahead of
  // Blocksize.
  writeFile(dir / "p.zsync", "zsync: 0.6.2\n  Filename:p.zuvo  \nmTiMe: Mon, 14 Dec 2026 10:00:00 +0000\nBlocksize:   2048\n"
                             "Filename: q.zuvo\n\n" + kData);
  ZsyncFile f(dir / "p.zsync");
  f.parse();
  EXPECT_TRUE(f.parsed());
  EXPECT_EQ(f.data(), kData);
  f.generate();
  EXPECT_EQ(readFile(dir / "p.zsync"), "zsync: 0.6.2\nFilename: q.zuvo\nBlocksize: 2048\n\n" + kData);
}

TEST(ZsyncFile, BadHeadersFail) {
  TempDir dir;
  for (const std::string& content : {std::string("zsync: 0.6.2\nno colon here\n\n"), std::string("zsync: \xff\xfe\n\n")}) {
    writeFile(dir / "bad.zsync", content);
    ZsyncFile f(dir / "bad.zsync");
    EXPECT_THROW(f.parse(), zuvo::ValueError) << content;
  }
}

TEST(ZsyncFile, GeneratedSideFileHasNoMTimeAndRebuildsTheData) {
  TempDir dir;
  std::string content(150000, '\0');
  // Varied data: zsync itself cannot rebuild a file of identical blocks.
  std::uint32_t x = 12345;
  // Unsigned arithmetic wraps at 32 bits, and the top byte is used because the low bits of such a
  // generator repeat quickly.
  for (auto& c : content) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  writeFile(dir / "pkg.zuvo", content);
  ZsyncFile f(dir / "pkg.zuvo.zsync");
  f.generate(dir / "pkg.zuvo");
  std::string text = readFile(dir / "pkg.zuvo.zsync");
  EXPECT_EQ(text.find("MTime"), std::string::npos);
  EXPECT_EQ(blockmend::read_zsync_file(dir / "pkg.zuvo.zsync").length, content.size());
  auto r = runProcess({"/bin/sh", "-c", "cd '" + dir.path() + "' && zsync -q -i pkg.zuvo -o out pkg.zuvo.zsync"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(dir / "out"), content);
}

}  // namespace
