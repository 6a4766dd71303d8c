/*
 * Checks how the text output of an imaging run is read: ChunkReader joins chunks of bytes into
 * complete lines and keeps the unfinished tail for the next call, and separate functions take the
 * total time, the key and value pairs and the percentage from single lines. The tables flatten
 * each result to one string, with "-" where a line gives no result.
 */
#include "zuvo_legacy/System/image_stream.hpp"

#include <gtest/gtest.h>

namespace zuvo::legacy::image_stream {
namespace {

struct ChunkCase {
  std::vector<std::string> chunks;
  std::string lines;  // every complete line, each followed by "|"
  std::string rest;
  std::string lastMessage;
};

TEST(ChunkReader, SplitsAtTextLineBoundaries) {
  // A "\r" ends a line at once, and a "\n" opening the next chunk belongs to it, so "a\r" then
  // "\nb\n" gives no empty line. Bytes from 0x80 up are read as Latin-1: 0xe9 becomes c3 a9. The
  // literal is split after "\x1c" because a hex escape would swallow the digit that follows.
  const std::vector<ChunkCase> cases = {
      {{"Block size:   10", "24 Byte\nFree"}, "Block size:   1024 Byte|", "Free", "Block size:   1024 Byte"},
      {{"a\rb\r"}, "a|b|", "", "b"},
      {{"a\r", "\nb\n"}, "a|b|", "", "b"},
      {{"a\r\n\r\nb\n"}, "a||b|", "", "b"},
      {{"x\x85y\vz\f1\x1c"
        "2\x1d"
        "3\x1e"
        "4"},
       "x|y|z|1|2|3|", "4", "3"},
      {{"caf\xe9 \xb5s\n"}, "caf\xc3\xa9 \xc2\xb5s|", "", "caf\xc3\xa9 \xc2\xb5s"},
      {{"no end", ""}, "", "no end", ""},
      {{"one\n", "", "two"}, "one|", "two", "one"},
  };
  for (const auto& c : cases) {
    ChunkReader reader;
    std::string lines;
    std::string rest;
    for (const auto& p : c.chunks) {
      const auto chunk = reader.take(p);
      for (const auto& l : chunk.lines) lines += l + "|";
      // Each call returns the whole tail so far, so the last one counts; an empty chunk after "no
      // end" still returns "no end".
      rest = chunk.rest;
    }
    EXPECT_EQ(lines, c.lines) << c.chunks.front();
    EXPECT_EQ(rest, c.rest) << c.chunks.front();
    EXPECT_EQ(reader.lastMessage(), c.lastMessage) << c.chunks.front();
  }
}

TEST(ChunkReader, GivesUpAfterHundredEmptyReadsInARow) {
  ChunkReader reader;
  reader.take("Elapsed: 00:00:01\n");
  for (int i = 0; i < 99; ++i) reader.take("");
  EXPECT_TRUE(reader.ended());
  reader.take("more\n");
  EXPECT_FALSE(reader.ended());
  // The text above restarted the count, so the earlier 99 empty reads no longer matter. Exactly
  // kEmptyChunksAllowed are tolerated, and one more exhausts the patience.
  for (int i = 0; i < kEmptyChunksAllowed; ++i) reader.take("");
  EXPECT_FALSE(reader.patienceExhausted());
  reader.take("");
  EXPECT_TRUE(reader.patienceExhausted());
  EXPECT_EQ(reader.lastMessage(), "more");
}

TEST(ImageLines, TotalTime) {
  struct Case {
    std::string line, expected;
  };
  // Gigabyte rates are multiplied by 1024, so 1.50 gives 1536.0 and 2.25 gives 2304.0; megabyte
  // rates keep their digits and unit spelling. Without a rate there is no result.
  const std::vector<Case> cases = {
      {"Total Time: 00:01:02, Ave. Rate:   1.50GB/min, 100.00% completed!", "00:01:02 1536.0 MB/min"},
      {"Total Time: 00:01:02, Ave. Rate:   850.25MB/min, 100.00% completed!", "00:01:02 850.25 MB/min"},
      {"Total Time: 00:00:02, Ave. Rate:   71.4mB/min, 100.00% completed!", "00:00:02 71.4 mB/min"},
      {"Total Time: 10:00:00, Ave. Rate: 2.25gB/min", "10:00:00 2304.0 MB/min"},
      {"Total Time: 00:00:01, 100.00% completed!", "-"},
  };
  for (const auto& c : cases) {
    const auto t = parseTotalTime(c.line);
    EXPECT_EQ(t ? t->totalTime + " " + t->aveRate + " " + t->aveUnit : "-", c.expected) << c.line;
  }
}

TEST(ImageLines, KeyLinesAndImageStart) {
  struct Case {
    std::string line, expected;
  };
  // Key and value are trimmed, and the value may itself hold an equals sign. Progress lines, clock
  // times and web addresses give no pair.
  const std::vector<Case> cases = {
      {"File system:  EXTFS", "File system=EXTFS"},
      {"  Space in use:   2.4 MB = 2325 Blocks ", "Space in use=2.4 MB = 2325 Blocks"},
      {"Elapsed: 00:00:01, Remaining: 00:01:39", "-"},
      {"Starts at: 12:00", "-"},
      {"Partclone v0.3.23 http://partclone.org", "-"},
      {"see http: here", "-"},
      {"Calculating bitmap... Please wait...", "-"},
  };
  for (const auto& c : cases) {
    const auto kv = keyLine(c.line);
    EXPECT_EQ(kv ? kv->first + "=" + kv->second : "-", c.expected) << c.line;
  }
  EXPECT_TRUE(startsImage("Space in use"));
  EXPECT_TRUE(startsImage("Used"));
  EXPECT_TRUE(startsImage("Space used"));
  EXPECT_FALSE(startsImage("Free Space"));
  EXPECT_FALSE(startsImage("File system"));
}

TEST(ImageLines, CompletedRoundsHalfToEven) {
  // 12.5 and 13.5 are exact in binary, so both are true ties and go to the even neighbour, 12 and
  // 14.
  EXPECT_EQ(completedPercent("Elapsed: 00:00:01, Remaining: 00:01:39, Completed:  12.50%,").value(), 12);
  EXPECT_EQ(completedPercent("Completed: 13.50%").value(), 14);
  EXPECT_EQ(completedPercent("Completed:100.00%").value(), 100);
  // "Complete:" is a different label from "Completed:" and must not match.
  EXPECT_FALSE(completedPercent("current block: 0, total block: 16384, Complete:   0.00%").has_value());
}

}  // namespace
}  // namespace zuvo::legacy::image_stream
