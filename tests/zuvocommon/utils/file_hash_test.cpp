#include "zuvocommon/utils/file_hash.hpp"

#include <gtest/gtest.h>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::common {
namespace {

TEST(FileHash, PublishedVectors) {
  test::TempDir dir;
  test::writeFile(dir / "empty", "");
  test::writeFile(dir / "abc", "abc");
  EXPECT_EQ(compute_file_hash(dir / "empty", "md5"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(compute_file_hash(dir / "abc", "md5"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(compute_file_hash(dir / "empty", "blake3"),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(compute_file_hash(dir / "abc", "blake3"),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(FileHash, MatchesMd5sumAndB3sumOverSeveralChunks) {
  test::TempDir dir;
  std::string data;
  for (int i = 0; i < 700000; ++i) data += static_cast<char>((i * 31 + i / 7) & 0xff);
  test::writeFile(dir / "f", data);
  EXPECT_EQ(compute_file_hash(dir / "f", "md5"), test::runProcess({"md5sum", dir / "f"}).out.substr(0, 32));
  EXPECT_EQ(compute_file_hash(dir / "f", "blake3"), test::runProcess({"b3sum", dir / "f"}).out.substr(0, 64));
}

TEST(FileHash, VerifyAndErrors) {
  test::TempDir dir;
  test::writeFile(dir / "abc", "abc");
  EXPECT_TRUE(verify_file_hash("900150983cd24fb0d6963f7d28e17f72", dir / "abc", "md5"));
  EXPECT_FALSE(verify_file_hash("900150983CD24FB0D6963F7D28E17F72", dir / "abc", "md5"));
  try {
    compute_file_hash(dir / "missing", "sha1");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Invalid hash method 'sha1', supported are 'blake3' and 'md5'");
  }
  EXPECT_THROW(compute_file_hash(dir / "missing", "md5"), FileNotFoundError);
}

}  // namespace
}  // namespace zuvo::common
