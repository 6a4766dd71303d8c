#include "zuvocommon/utils/compression.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"

namespace zuvo::common {
namespace {

TEST(Compression, RoundTripTable) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  const std::string inputs[] = {"", "x", "hello hello hello hello", big, std::string("\0\1\2\xff", 4)};
  for (const char* name : {"lz4", "deflate", "gz", "gzip"}) {
    for (const auto& in : inputs) {
      EXPECT_EQ(decompress_data(compress_data(in, name), name), in) << name << " " << in.size();
    }
    EXPECT_EQ(decompress_data(compress_data(big, name, 3, false), name), big) << name;
  }
}

TEST(Compression, FormatsAreTheStandardOnes) {
  EXPECT_EQ(compress_data("abc", "lz4").substr(0, 4), std::string("\x04\x22\x4d\x18", 4));
  EXPECT_EQ(compress_data("abc", "deflate")[0], '\x78');
  EXPECT_EQ(compress_data("abc", "gzip").substr(0, 2), "\x1f\x8b");
  // gzip reads what we write.
  test::TempDir dir;
  test::writeFile(dir / "a.gz", compress_data("payload", "gz"));
  auto r = test::runProcess({"gzip", "-dc", dir / "a.gz"});
  EXPECT_EQ(r.out, "payload");
}

TEST(Compression, UnknownNameAndCorruptData) {
  try {
    compress_data("x", "bz2");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "Unhandled compression 'bz2'");
  }
  EXPECT_THROW(decompress_data("x", "zstd"), ValueError);
  std::string packed = compress_data("hello world", "gzip");
  EXPECT_THROW(decompress_data(packed.substr(0, packed.size() / 2), "gzip"), RuntimeError);
  EXPECT_THROW(decompress_data("not lz4", "lz4"), RuntimeError);
}

TEST(Compression, Lz4OutputLimitStopsAnExpandingFrame) {
  const std::string zeros(1 << 20, '\0');
  const std::string frame = compress_data(zeros, "lz4", 0, true);
  ASSERT_LT(frame.size(), 10000u);
  EXPECT_EQ(lz4_frame_decompress(frame, zeros.size()), zeros);
  try {
    lz4_frame_decompress(frame, 100000);
    ADD_FAILURE() << "no limit";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.message(), "Decompressed lz4 data exceeds the limit of 100000 bytes");
  }
  EXPECT_THROW(lz4_frame_decompress(frame.substr(0, frame.size() / 2), zeros.size()), RuntimeError);
}

// A small compressed input that decodes past the cap stops with an error
// instead of taking all memory.
TEST(Compression, DecodedSizeIsCapped) {
  const std::string plain(1 << 20, '\0');
  for (const char* name : {"gzip", "deflate", "lz4"}) {
    const std::string packed = compress_data(plain, name);
    EXPECT_EQ(decompress_data(packed, name, plain.size()), plain) << name;
    try {
      decompress_data(packed, name, 100000);
      ADD_FAILURE() << name;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.message(), fmt::format("Decompressed {} data exceeds the limit of 100000 bytes", name));
    }
  }
}

}  // namespace
}  // namespace zuvo::common
