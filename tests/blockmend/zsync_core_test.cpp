/*
 * Checks the block matcher and its control files from the checksums upwards, against published
 * vectors, plain recomputation and the external programs zsyncmake, zsync and sha1sum. Most
 * matcher tests follow one path: random content is written to a temporary directory, its block
 * sums are made or read, a seed is matched against them, and apply() builds the target from the
 * resulting instructions for comparison. The number of remote bytes is limited as well, because
 * instructions that fetch everything would also rebuild correctly. Random data comes from fixed
 * seeds.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <random>

#include "blockmend/checksums.hpp"
#include "blockmend/patch_instructions.hpp"
#include "blockmend/zsync_file.hpp"
#include "support/run_process.hpp"
#include "support/test_data.hpp"

namespace fs = std::filesystem;
using namespace blockmend;
using zuvo::test::errorOf;
using zuvo::test::randomBytes;
using zuvo::test::readFile;
using zuvo::test::runProcess;
using zuvo::test::TempDir;
using zuvo::test::writeFile;

namespace {

// Builds the target from the instructions: local pieces from the seeds,
// remote pieces copied from the new file itself.
std::string apply(const std::vector<PatchInstruction>& ins, const std::vector<std::string>& seeds, const std::string& remote,
                  std::uint64_t* remoteBytes = nullptr) {
  std::string out;
  for (const auto& i : ins) {
    // Pieces must come in target order without gap or overlap, so each one starts where the output
    // so far ends.
    EXPECT_EQ(i.target_offset, out.size());
    if (i.source == SOURCE_REMOTE) {
      // The remote source is the new file itself, so a remote piece has the same offset on both
      // sides.
      EXPECT_EQ(i.source_offset, i.target_offset);
      out += remote.substr(i.source_offset, i.size);
      // Adds to the caller's counter without resetting it; the caller starts it at 0.
      if (remoteBytes) *remoteBytes += i.size;
    } else {
      // A local source is an index into seeds, and at() throws when it is out of range. A piece
      // running past the seed's end comes out short, which shows in the next offset check or in
      // the final comparison.
      out += seeds.at(static_cast<std::size_t>(i.source)).substr(i.source_offset, i.size);
    }
  }
  return out;
}

TEST(Checksums, Md4GivesTheRfcVectors) {
  struct Case {
    std::string in, hex;
  };
  // MD4 works on 64-byte blocks and appends at least 9 bytes of padding and length. The last two
  // inputs, of 62 and 80 bytes, therefore need a second block, while the others fit in one.
  for (const auto& c : std::vector<Case>{
           {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
           {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
           {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
           {"message digest", "d9130a8164549fe818874806e1c7014b"},
           {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
           {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
           {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "e33b4ddc9c38f2199c3e7b164fcc0536"}})
    EXPECT_EQ(to_hex(md4(c.in)), c.hex) << c.in;
  EXPECT_EQ(md4("abc", 4).size(), 4u);
}

TEST(Checksums, RollingUpdateEqualsRecomputation) {
  std::string data = randomBytes(20000, 7);
  const std::size_t bs = 1024;
  std::uint32_t r = rsum(std::string_view(data).substr(0, bs));
  for (std::size_t x = 1; x + bs <= data.size(); ++x) {
    // Moves the window one byte on: for x = 1 byte 0 leaves and byte 1024 enters. r is carried
    // from step to step, so an error would stay in it, and the ASSERT stops at the first.
    r = update_rsum(r, static_cast<unsigned char>(data[x - 1]), static_cast<unsigned char>(data[x + bs - 1]), bs);
    ASSERT_EQ(r, rsum(std::string_view(data).substr(x, bs))) << x;
  }
}

class ZsyncFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    writeFile(dir_ / name, content);
    return dir_ / name;
  }
  TempDir dir_;
};

TEST_F(ZsyncFiles, ReadsZsyncmakeOutputAndReproducesItsBlocks) {
  // 305000 bytes is 8 times an odd number, so with any larger power of two as block size the last
  // block is partial.
  std::string file = write("pkg.zuvo", randomBytes(300000, 1) + std::string(5000, 'z'));
  auto made = runProcess({"zsyncmake", "-o", dir_ / "pkg.zuvo.zsync", file});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  auto info = read_zsync_file(dir_ / "pkg.zuvo.zsync");
  EXPECT_EQ(info.length, fs::file_size(file));
  auto sum = runProcess({"sha1sum", file});
  EXPECT_EQ(to_hex(info.sha1), sum.out.substr(0, 40));
  // The block size and both checksum lengths are taken from the control file, since zsyncmake
  // chose them and sums cut to other lengths would not compare equal.
  EXPECT_EQ(calc_block_infos(file, info.block_size, info.rsum_bytes, info.checksum_bytes), info.block_info);
  // The same control file drives the matcher.
  std::string seed = write("old", readFile(file).substr(1000));
  auto ins = get_patch_instructions(info, seed);
  EXPECT_EQ(apply(ins, {readFile(seed)}, readFile(file)), readFile(file));
}

TEST_F(ZsyncFiles, ZsyncRebuildsFromOurFileAlsoWithoutMTime) {
  std::string content = randomBytes(200000, 2);
  std::string file = write("new.zuvo", content);
  create_zsync_file(file, dir_ / "new.zuvo.zsync");
  std::string text = readFile(dir_ / "new.zuvo.zsync");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("zsync: 0.6.2\nFilename: new.zuvo\nMTime: ", 0), 0u);
  // The side file as it is published: without MTime.
  std::size_t m = text.find("MTime: ");
  // Removes the line with its newline, so that no empty line is left to end the header early.
  text.erase(m, text.find('\n', m) + 1 - m);
  writeFile(dir_ / "nomtime.zsync", text);
  for (auto control : {"new.zuvo.zsync", "nomtime.zsync"}) {
    // A result left from the first control file would otherwise hide a failure with the second.
    fs::remove(dir_ / "out");
    // The seed given with -i is the finished file, so every block is at hand locally. The cd makes
    // the relative names resolve in the temporary directory.
    auto r = runProcess({"/bin/sh", "-c", "cd '" + dir_.path() + "' && zsync -q -i new.zuvo -o out " + control});
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_EQ(readFile(dir_ / "out"), content);
  }
  EXPECT_EQ(read_zsync_file(dir_ / "nomtime.zsync").block_info, read_zsync_file(dir_ / "new.zuvo.zsync").block_info);
}

TEST_F(ZsyncFiles, MatcherRoundTrips) {
  std::string base = randomBytes(100000, 3);
  struct Case {
    std::string label, target;
    std::vector<std::string> seeds;
  };
  std::string other = randomBytes(30000, 4);
  for (const auto& c : std::vector<Case>{
           {"identical", base, {base}},
           {"insertion", base.substr(0, 40000) + "INSERTED" + base.substr(40000), {base}},
           {"deletion", base.substr(0, 30000) + base.substr(31234), {base}},
           {"shift", "xyz" + base, {base}},
           {"changed partial last block", base.substr(0, 99000) + "tail!", {base}},
           {"two sources", other + base, {base, other}},
       }) {
    std::string target = write("target", c.target);
    auto info = create_zsync_info(target);
    for (int seq : {1, 2}) {
      // The same block sums are matched with both settings; the result must be right either way.
      info.seq_matches = seq;
      std::vector<fs::path> paths;
      // The order of paths must be that of c.seeds, because apply() looks up a piece's source by
      // this index.
      for (std::size_t i = 0; i < c.seeds.size(); ++i) paths.push_back(write("seed" + std::to_string(i), c.seeds[i]));
      auto ins = get_patch_instructions(info, paths);
      std::uint64_t remote = 0;
      EXPECT_EQ(apply(ins, c.seeds, c.target, &remote), c.target) << c.label << seq;
      if (c.label == "identical") {
        // 100000 bytes do not divide evenly into blocks larger than 32 bytes, so the partial last
        // block has to be found in the seed too.
        EXPECT_EQ(remote, 0u);
      }
      EXPECT_LT(remote, c.target.size() / 4) << c.label << seq;
    }
  }
}

TEST_F(ZsyncFiles, ProgressCallbackAborts) {
  std::string file = write("f", randomBytes(3 << 20, 5));
  auto info = create_zsync_info(file);
  try {
    // Returning true from the callback asks for the stop; the seed is the target itself, so
    // nothing else stands in the way of a result.
    get_patch_instructions(info, file, [](std::uint64_t, std::uint64_t) { return true; });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Aborted by progress callback");
  }
}

TEST_F(ZsyncFiles, MalformedControlFilesFailNamingTheField) {
  std::string file = write("f", randomBytes(10000, 6));
  create_zsync_file(file, dir_ / "good.zsync");
  std::string good = readFile(dir_ / "good.zsync");
  // Replaces from the first occurrence of the name to the end of its line and keeps the newline.
  // The name must occur in the good file: otherwise replace throws out_of_range, which the handler
  // below does not catch.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    std::size_t p = s.find(from);
    s.replace(p, s.find('\n', p) - p, to);
    return s;
  };
  struct Case {
    std::string content, field;
  };
  for (const auto& c : std::vector<Case>{
           {good.substr(0, good.size() - 5), "block data"},
           {replaced("Blocksize:", "Blocksize: 1000"), "Blocksize"},
           {replaced("Length:", "Length: 4611686018427387904"), "Length"},
           {replaced("SHA-1:", "SHA-1: 12zz"), "SHA-1"},
           {replaced("URL:", "URL f"), "no ':'"},
           {replaced("URL:", "Z-Filename: f.gz"), "compressed"},
           {replaced("Hash-Lengths:", "Hash-Lengths: 3,4,16"), "Hash-Lengths"},
       }) {
    writeFile(dir_ / "bad.zsync", c.content);
    try {
      read_zsync_file(dir_ / "bad.zsync");
      ADD_FAILURE() << c.field;
    } catch (const std::runtime_error& e) {
      // The message must name the field, so a file refused for some other reason does not pass.
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
}

TEST_F(ZsyncFiles, StreamingBuilderEqualsTheFileForm) {
  std::string content = randomBytes(70001, 8);
  std::string file = write("s", content);
  ZsyncInfoBuilder builder("s", content.size());
  // Feeds 90 chunks of 777 bytes and a last one of 71. As 777 is odd, chunk borders drift against
  // the block borders and blocks are put together from several calls.
  for (std::size_t i = 0; i < content.size(); i += 777) builder.feed(content.data() + i, std::min<std::size_t>(777, content.size() - i));
  auto streamed = builder.finish();
  auto whole = create_zsync_info(file, false);
  EXPECT_EQ(zsync_file_text(streamed), zsync_file_text(whole));
}

}  // namespace

TEST(Checksums, RollingChecksumFollowsItsDefinitionForAnyLength) {
  std::string data = randomBytes(100, 8);
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 33u, 100u}) {
    // a is the sum of the bytes and b the sum weighted by the distance to the end, both modulo
    // 65536. Bytes 1 and 2 give a = 3 and b = 2*1 + 1*2 = 4, so 0x00030004; length 0 gives 0.
    std::uint16_t a = 0, b = 0;
    for (std::size_t i = 0; i < len; ++i) {
      auto c = static_cast<unsigned char>(data[i]);
      a = static_cast<std::uint16_t>(a + c);
      b = static_cast<std::uint16_t>(b + (len - i) * c);
    }
    EXPECT_EQ(rsum(std::string_view(data).substr(0, len)), std::uint32_t(a) << 16 | b) << len;
  }
}

// Seeds of 16 MiB and more are scanned in parts on several threads; changes
// next to the part borders and an insertion still give a complete set of
// instructions, and the callback can stop the scan. The larger seed's parts
// are longer than a scan's read-ahead, so pages are read in and dropped
// behind the scans several times.
TEST_F(ZsyncFiles, LargeSeedsAreScannedInParts) {
 for (std::size_t size : {std::size_t(20) << 20, std::size_t(72) << 20}) {
  SCOPED_TRACE(size);
  std::string target = randomBytes(size, 9);
  std::string seed = target;
  // In the 20 MiB seed the last offset is 5 + 17 = 22 MiB and is skipped by the check below; in
  // the 72 MiB seed it is 35 MiB.
  for (std::size_t at : {size / 4, size / 2 - 3, 3 * size / 4 + 1, std::size_t(123), size / 4 + (std::size_t(17) << 20)})
    if (at < size) seed[at] = static_cast<char>(seed[at] ^ 0x33);
  // Everything from 7 MiB on moves by 19 bytes, so later blocks no longer lie on block borders in
  // the seed.
  seed.insert(7 << 20, "some inserted bytes");
  std::string file = write("target", target);
  std::string seedFile = write("seed", seed);
  auto info = create_zsync_info(file);
  std::uint64_t last = 0;
  auto ins = get_patch_instructions(info, seedFile, [&](std::uint64_t position, std::uint64_t total) {
    EXPECT_LE(position, total);
    last = position;
    return false;
  });
  // The last report must be the full seed size, the inserted bytes included, although the scan ran
  // in parts.
  EXPECT_EQ(last, seed.size());
  std::uint64_t remote = 0;
  EXPECT_TRUE(apply(ins, {seed}, target, &remote) == target);
  // Four or five changed bytes and one insertion may cost only a few blocks each; a part whose
  // matches were lost would go far beyond 16.
  EXPECT_LT(remote, 16u * info.block_size);
  try {
    get_patch_instructions(info, seedFile, [](std::uint64_t, std::uint64_t) { return true; });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Aborted by progress callback");
  }
 }
}
