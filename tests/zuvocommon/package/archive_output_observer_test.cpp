// The output observer of archive creation: it sees exactly the bytes of the
// file, and the size bounds given before the first byte hold.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_process.hpp"
#include "zuvocommon/package/archive.hpp"

namespace zuvo::common::package {
namespace {

namespace fs = std::filesystem;

// Appends each chunk in arrival order, so comparing the result with the file catches reordered or
// repeated chunks as well as missing ones.
struct Recorder : ArchiveOutputObserver {
  std::uint64_t lower = 0, upper = 0;
  int ranges = 0;
  std::string bytes;
  void sizeRange(std::uint64_t l, std::uint64_t u) override {
    lower = l;
    upper = u;
    ++ranges;
  }
  void written(const void* data, std::size_t size) override { bytes.append(static_cast<const char*>(data), size); }
};

TEST(ArchiveOutputObserver, SeesEveryByteWithinTheBounds) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> files;
    std::optional<std::string> compression;
  };
  // 511, 512 and 513 bytes straddle the 512-byte tar block: they need 1, 0 and 511 bytes of
  // padding. The last name exceeds the 100-byte name field of a tar header and is not pure ASCII.
  const std::vector<Case> cases = {
      {"one empty file", {{"empty", 0}}, std::nullopt},
      {"sizes around the tar block",
       {{"a", 511}, {"b", 512}, {"c", 513}, {std::string(120, 'n') + "-long-name-ä", 10240}},
       std::nullopt},
      {"large", {{"big", 5 * 1024 * 1024 + 3}}, std::nullopt},
      {"compressed", {{"z", 100000}}, std::string("zstd")},
      {"gzip", {{"g", 100000}}, std::string("gz")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir / (std::string("src-") + c.name);
    std::vector<ArchiveFile> files;
    for (const auto& [name, size] : c.files) {
      std::string content(size, '\0');
      // The cast keeps the low 8 bits, so index 1 gives 7919 >> 3 = 989, stored as 221. The
      // pattern repeats every 2048 bytes.
      for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7919) >> 3);
      test::writeFile(src + "/" + name, content);
      files.emplace_back(src + "/" + name, static_cast<std::int64_t>(size), "/" + name);
    }
    // A fresh recorder per case keeps bytes and counts from carrying over.
    Recorder recorder;
    CreateOptions options;
    options.compression = c.compression;
    options.output_observer = &recorder;
    const std::string archive = dir / (std::string(c.name) + ".tar");
    create_archive(archive, files, options);
    const std::string written = test::readFile(archive);
    EXPECT_EQ(recorder.bytes, written);
    if (c.compression) {
      // With compression no range may be announced, so the bounds stay 0 and are not compared.
      EXPECT_EQ(recorder.ranges, 0);
    } else {
      // Without this count, the lower bound's default of 0 would pass unannounced.
      EXPECT_EQ(recorder.ranges, 1);
      EXPECT_LE(recorder.lower, written.size());
      EXPECT_GE(recorder.upper, written.size());
    }
  }
}

}  // namespace
}  // namespace zuvo::common::package
