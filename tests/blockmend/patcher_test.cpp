// Patch instructions grouping and optimisation, the patchers and patch_file,
// with scripted HTTP answers (the transport hooks replaced).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

#include "blockmend/checksums.hpp"
#include "blockmend/patch_file.hpp"
#include "blockmend/patcher.hpp"
#include "support/backend/log_capture.hpp"
#include "support/fake_clock.hpp"
#include "support/run_process.hpp"
#include "support/test_data.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/logging/logger.hpp"

namespace fs = std::filesystem;
using namespace blockmend;
using zuvo::legacy::backend::testing::LogCapture;
using zuvo::test::errorOf;
using zuvo::test::randomBytes;
using zuvo::test::readFile;
using zuvo::test::TempDir;
using zuvo::test::writeFile;

namespace {

// Source index of remote pieces, which the patchers print as "source=-1"; indexes from 0 up select
// a file in the list of local files.
constexpr int R = SOURCE_REMOTE;

// An open, empty target file.
struct Target {
  // O_TRUNC matters because the looping tests open the same "/out" path again for each round, and
  // bytes left by the previous round could hide a piece that was not written.
  explicit Target(const fs::path& p) : path(p), fd(::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)) {}
  // Target owns the descriptor and hands it to patchers as a plain int, so it has to outlive them;
  // the tests declare it before the patcher for that reason.
  ~Target() { ::close(fd); }
  // Reads through the path rather than fd, so the file position the patcher uses is left alone.
  std::string content() const { return readFile(path.string()); }
  fs::path path;
  int fd;
};

// One scripted response. The tests brace-initialise it as status, headers, body, so the field
// order matters; 206 is the HTTP status for partial content.
struct Answer {
  int status = 206;
  CaseInsensitiveDict headers;
  std::string body;
};

// Changes the range limit alone and leaves the other options at their defaults.
HTTPPatcherOptions withMaxRanges(std::size_t maxRanges) {
  HTTPPatcherOptions options;
  options.max_ranges_per_request = maxRanges;
  return options;
}

// Serves scripted answers, `readSize` bytes per read at most.
class ScriptedPatcher : public HTTPPatcher {
 public:
  // The default readSize of 1 GiB is larger than any body used here, so by default a read is
  // limited just by the requested size and what is left of the body.
  ScriptedPatcher(std::vector<PatchInstruction> ins, int fd, std::vector<Answer> answers, std::size_t readSize = 1 << 30,
                  std::size_t maxRanges = 30)
      : HTTPPatcher(std::move(ins), fd, "http://repo.test/new.bin", withMaxRanges(maxRanges)),
        answers_(std::move(answers)), readSize_(readSize) {}
  std::vector<std::string> rangeHeaders;

 protected:
  // Stands in for sending the request: records the Range header as it is at that moment, then
  // makes the next scripted answer current. The reads that follow are served from that answer.
  std::pair<int, CaseInsensitiveDict> _send_request() override {
    rangeHeaders.push_back(headers().get("range"));
    // Running out of answers throws, so a request the test did not expect surfaces as an error
    // instead of replaying old data.
    if (next_ >= answers_.size()) throw std::runtime_error("no more scripted answers");
    current_ = answers_[next_++];
    // Each answer is read from its start; without the reset the offset of the previous body would
    // carry over.
    offset_ = 0;
    return {current_.status, current_.headers};
  }
  // Returns the smallest of the requested size, readSize_ and the rest of the body. With readSize_
  // 7, a 20-byte body arrives as 7, 7 and 6 bytes, and after that as empty strings, since substr
  // at exactly the end is valid.
  std::string _read_response_data(std::optional<std::size_t> size) override {
    std::size_t n = std::min({size.value_or(SIZE_MAX), readSize_, current_.body.size() - offset_});
    std::string out = current_.body.substr(offset_, n);
    offset_ += n;
    return out;
  }

 private:
  std::vector<Answer> answers_;
  std::size_t readSize_;
  std::size_t next_ = 0;
  Answer current_;
  std::size_t offset_ = 0;
};

// Formats a Content-Range value; last is inclusive and size is the length of the whole remote
// file, so (0, 9, 1000) gives "bytes 0-9/1000".
std::string fmt_range(std::uint64_t first, std::uint64_t last, std::size_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

// Both ends are inclusive, hence the + 1: 200 to 209 takes 10 bytes from offset 200.
Answer single(const std::string& remote, std::uint64_t first, std::uint64_t last) {
  return {206, {{"Content-Type", "application/octet-stream"}, {"Content-Range", fmt_range(first, last, remote.size())}},
          remote.substr(first, last - first + 1)};
}

// Builds the parts in the order given, without sorting, so a test can deliver ranges out of order.
// boundaryParam affects the header alone; the body keeps the delimiter XyZ, which lets a quoted
// parameter check the unquoting.
Answer multipart(const std::string& remote, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                 const std::string& boundaryParam = "XyZ") {
  Answer a{206, {{"Content-Type", "multipart/byteranges; boundary=" + boundaryParam}}, ""};
  for (auto [f, l] : ranges)
    a.body += "\r\n--XyZ\r\nContent-Type: application/octet-stream\r\nContent-Range: " + fmt_range(f, l, remote.size()) +
              "\r\n\r\n" + remote.substr(f, l - f + 1);
  // The closing delimiter carries two extra dashes, which mark the end of the parts.
  a.body += "\r\n--XyZ--\r\n";
  return a;
}

// Keeps position and total of each progress call and drops the last argument, so tests can count
// calls and check the final position.
struct Recorder : ProgressListener {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  void progress_changed(Patcher&, std::uint64_t position, std::uint64_t total, std::uint64_t) override {
    calls.emplace_back(position, total);
  }
};

// A listener that throws on each call, used to show that a failing listener does not end the
// patching.
struct Raiser : ProgressListener {
  void progress_changed(Patcher&, std::uint64_t, std::uint64_t, std::uint64_t) override {
    throw std::runtime_error("listener broke");
  }
};

}  // namespace

TEST(Range, InclusiveEndAndGrouping) {
  EXPECT_EQ((Range{0, 1023}.size()), 1024u);
  // The fields are source, source offset, target offset and size. The first and third read the
  // same source bytes 0-9 for different targets and must share a group although another
  // instruction lies between them.
  std::vector<PatchInstruction> ins{{0, 0, 0, 10}, {0, 10, 10, 5}, {0, 0, 100, 10}};
  auto groups = instructions_by_source_range(ins);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, (Range{0, 9}));
  EXPECT_EQ(groups[0].second, (std::vector<PatchInstruction>{{0, 0, 0, 10}, {0, 0, 100, 10}}));
  // Offset 10 with size 5 ends at 14, as the end of a Range is inclusive.
  EXPECT_EQ(groups[1].first, (Range{10, 14}));
}

TEST(CaseInsensitiveDict, KeepsLastKeyTextAtFirstPlace) {
  CaseInsensitiveDict d{{"Content-Type", "a"}, {"X-One", "1"}};
  // Setting a key that differs just in case replaces its value and spelling but keeps its place
  // before X-One.
  d.set("content-TYPE", "b");
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"content-TYPE", "X-One"}));
  EXPECT_EQ(d.at("CONTENT-type"), "b");
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d.str(), "{'content-TYPE': 'b', 'X-One': '1'}");
  EXPECT_EQ(d.get("missing", "fallback"), "fallback");
  EXPECT_THROW(d.at("missing"), zuvo::KeyError);
  d.erase("x-one");
  EXPECT_FALSE(d.contains("X-One"));
  // Erasing an absent key throws KeyError like at(), whereas get() returns the fallback.
  EXPECT_THROW(d.erase("x-one"), zuvo::KeyError);
}

TEST(OptimizeInstructions, GapRuleAndCoveredLocalPieces) {
  struct Case {
    const char* name;
    std::vector<PatchInstruction> in;
    std::vector<PatchInstruction> out;
  };
  // Two remote pieces are merged when the local data between them is under 16384 bytes: with 16383
  // the result is one piece of 100 + 16383 + 10 = 16493 bytes, which swallows the local piece. In
  // the third case the merged piece ends at 160, exactly where the last local piece starts, so
  // that piece is kept.
  const std::vector<Case> cases{
      {"one byte less than the gap: merged",
       {{R, 0, 0, 100}, {0, 0, 100, 16383}, {R, 16483, 16483, 10}},
       {{R, 0, 0, 16493}}},
      {"exactly the gap: two pieces",
       {{R, 0, 0, 100}, {0, 0, 100, 16384}, {R, 16484, 16484, 10}},
       {{R, 0, 0, 100}, {0, 0, 100, 16384}, {R, 16484, 16484, 10}}},
      {"local piece crossing the merged end stays",
       {{R, 0, 0, 100}, {0, 0, 100, 50}, {R, 150, 150, 10}, {0, 7, 160, 40}},
       {{R, 0, 0, 160}, {0, 7, 160, 40}}},
      {"unsorted input is sorted by target",
       {{0, 5, 200000, 10}, {R, 0, 0, 10}},
       {{R, 0, 0, 10}, {0, 5, 200000, 10}}},
  };
  for (const auto& c : cases) {
    auto in = c.in;
    EXPECT_EQ(optimize_instructions(in), c.out) << c.name;
  }
}

TEST(Patcher, BaseRunIsNotImplemented) {
  // The descriptor -1 is enough because the base run() throws before it would need a target.
  Patcher p({}, -1);
  EXPECT_EQ(errorOf([&] { p.run(); }), "Not implemented");
}

TEST(Patcher, SpeedSmoothingAndFailingListener) {
  zuvo::test::FakeClock clock;
  TempDir dir;
  // Three times 65536 bytes, so copying in chunks of that size gives the three progress calls
  // checked below.
  std::string source = randomBytes(3 * 65536, 1);
  writeFile(dir.path() + "/src", source);
  Target target(dir.path() + "/out");
  FilePatcher p({{0, 0, 0, source.size()}}, target.fd, dir.path() + "/src");
  Raiser raiser;
  Recorder recorder;
  p.register_progress_listener(&raiser);
  p.register_progress_listener(&recorder);
  // Registering the same listener twice must not double its calls: the test expects 3, not 6.
  p.register_progress_listener(&recorder);
  LogCapture log("blockmend");
  p.run();
  // No time passed: every sample is 0.
  EXPECT_EQ(p.per_second(), 0u);
  EXPECT_EQ(recorder.calls.size(), 3u);
  EXPECT_EQ(recorder.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{source.size(), source.size()}));
  // The listener's exception ends up in the log as a warning; the recorder still gets its calls
  // and the copy completes.
  EXPECT_TRUE(log.contains(zuvo::common::logging::WARNING, "listener broke")) << log.joined();
  EXPECT_EQ(target.content(), source);
}

TEST(FilePatcher, ShortSourceFailsNamingTheBytes) {
  TempDir dir;
  writeFile(dir.path() + "/src", "0123456789");
  Target target(dir.path() + "/out");
  // Asks for 10 bytes from offset 5, but the source ends at byte 9, so half of the range cannot be
  // read. The message names the requested range 5-14, not the part that was missing.
  FilePatcher p({{0, 5, 0, 10}}, target.fd, dir.path() + "/src");
  EXPECT_EQ(errorOf([&] { p.run(); }), "Failed to read bytes 5-14 from " + dir.path() + "/src");
}

TEST(FilePatcher, AbortStopsBeforeTheFirstRange) {
  TempDir dir;
  writeFile(dir.path() + "/src", "0123456789");
  Target target(dir.path() + "/out");
  FilePatcher p({{0, 0, 0, 10}}, target.fd, dir.path() + "/src");
  // The abort is set before run() and must survive its start, so that run() ends with "Aborted"
  // instead of clearing the request.
  p.abort();
  EXPECT_EQ(errorOf([&] { p.run(); }), "Aborted");
  ScriptedPatcher h({{R, 0, 0, 10}}, target.fd, {single("0123456789", 0, 9)});
  h.abort();
  EXPECT_EQ(errorOf([&] { h.run(); }), "Aborted");
  // An answer was ready, so the empty list proves that the abort was noticed before a request went
  // out.
  EXPECT_TRUE(h.rangeHeaders.empty());
}

TEST(HTTPPatcher, FieldsAndGivenHeaderMap) {
  CaseInsensitiveDict given{{"User-Agent", "zuvo"}};
  HTTPPatcherOptions options;
  // The map is passed by pointer and the patcher writes Accept-Encoding into it, so the caller
  // sees the change. "identity" asks for uncompressed data, whose bytes match the requested
  // offsets.
  options.headers = &given;
  HTTPPatcher p({}, -1, "https://repo.test/x", options);
  EXPECT_EQ(given.get("accept-encoding"), "identity");
  EXPECT_EQ(p.max_ranges_per_request(), 30u);
  EXPECT_EQ(p.read_timeout(), 28800);
  // With plain_headers the given entries stay in front and Accept-Encoding is added after them.
  HTTPPatcher q({}, -1, "https://repo.test/x", {.plain_headers = {{"X-A", "1"}}});
  EXPECT_EQ(q.headers().str(), "{'X-A': '1', 'Accept-Encoding': 'identity'}");
}

TEST(HTTPPatcher, SingleRangeOneByteMoreThanAChunk) {
  TempDir dir;
  std::string remote = randomBytes(70000, 2);
  Target target(dir.path() + "/out");
  // 65537 bytes from offset 1000 end at 66536. The size is one more than 65536, so a last chunk of
  // a single byte has to be handled as well.
  ScriptedPatcher p({{R, 1000, 1000, 65537}}, target.fd, {single(remote, 1000, 66536)});
  p.run();
  EXPECT_EQ(p.rangeHeaders, (std::vector<std::string>{"bytes=1000-66536"}));
  // The piece is written at target offset 1000, so the comparison skips the 1000 bytes before it,
  // which no instruction fills.
  EXPECT_EQ(target.content().substr(1000), remote.substr(1000, 65537));
  EXPECT_TRUE(p.pending_instructions().empty());
}

TEST(HTTPPatcher, MultipartFillsEveryInstructionAcrossSplitReads) {
  TempDir dir;
  std::string remote = randomBytes(200000, 3);
  // Mixes a small piece, one larger than 65536 bytes, a single byte (range 150000-150000) and one
  // that reaches the last byte of the remote file.
  std::vector<PatchInstruction> ins{{R, 0, 0, 100}, {R, 5000, 5000, 70000}, {R, 150000, 150000, 1}, {R, 199990, 199990, 10}};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{{0, 99}, {5000, 74999}, {150000, 150000}, {199990, 199999}};
  // Reads of 7 bytes split delimiters and part headers; a quoted boundary is unquoted.
  for (std::size_t readSize : {std::size_t(7), std::size_t(1) << 20}) {
    for (const char* boundary : {"XyZ", "\"XyZ\""}) {
      Target target(dir.path() + "/out");
      ScriptedPatcher p(ins, target.fd, {multipart(remote, ranges, boundary)}, readSize);
      Recorder recorder;
      p.register_progress_listener(&recorder);
      p.run();
      std::string got = target.content();
      for (const auto& i : ins) EXPECT_EQ(got.substr(i.target_offset, i.size), remote.substr(i.source_offset, i.size));
      // All four ranges fit under the default limit of 30, so one request has to be enough.
      EXPECT_EQ(p.request_number(), 1);
      EXPECT_EQ(recorder.calls.back().first, p.total_size());
    }
  }
}

TEST(HTTPPatcher, BatchesOfRangesAndIdenticalRangesKept) {
  TempDir dir;
  std::string remote = randomBytes(1000, 4);
  std::vector<PatchInstruction> ins{{R, 0, 0, 10}, {R, 100, 100, 10}, {R, 200, 200, 10}};
  Target target(dir.path() + "/out");
  // With at most 2 ranges per request, three pieces need two requests. The second asks for one
  // range and is therefore answered as a plain body rather than multipart.
  ScriptedPatcher p(ins, target.fd, {multipart(remote, {{0, 9}, {100, 109}}), single(remote, 200, 209)}, 1 << 20, 2);
  p.run();
  EXPECT_EQ(p.rangeHeaders, (std::vector<std::string>{"bytes=0-9,100-109", "bytes=200-209"}));
}

TEST(HTTPPatcher, FailuresGiveTheirMessages) {
  TempDir dir;
  std::string remote = randomBytes(1000, 5);
  std::vector<PatchInstruction> two{{R, 0, 0, 10}, {R, 100, 100, 10}};
  struct Case {
    const char* name;
    std::vector<PatchInstruction> ins;
    std::vector<Answer> answers;
    std::string message;
  };
  // A server that ignores Range sends the whole file with 200. The error comes from the missing
  // Content-Range header, not from the status.
  Answer whole{200, {{"Content-Type", "application/octet-stream"}}, remote};
  Answer cut = single(remote, 0, 9);
  // The header still promises bytes 0-9 while just 5 arrive, so the body ends early.
  cut.body.resize(5);
  Answer noBoundary = multipart(remote, {{0, 9}, {100, 109}});
  noBoundary.headers.set("Content-Type", "multipart/byteranges");
  Answer partWithoutRange = multipart(remote, {{0, 9}, {100, 109}});
  // Overwrites "Content" with "X-Other", which has the same length, in the first match alone. The
  // header becomes X-Other-Range in part #0 and the second part stays intact.
  partWithoutRange.body.replace(partWithoutRange.body.find("Content-Range"), 7, "X-Other");
  Answer badUnit = single(remote, 0, 9);
  badUnit.headers.set("Content-Range", "items 0-9/1000");
  Answer badNumber = single(remote, 0, 9);
  badNumber.headers.set("Content-Range", "bytes zero-9/1000");
  // A well-formed answer for bytes nobody asked for; it must be refused rather than written
  // somewhere.
  Answer otherRange = single(remote, 500, 509);
  Answer garbage = multipart(remote, {{0, 9}, {100, 109}});
  garbage.body = "no delimiter at all";
  std::vector<Case> cases{
      {"Range ignored", two, {whole}, "Content-Range header missing"},
      {"status 500", two, {{500, {}, "repository failure"}}, "Failed to fetch ranges from http://repo.test/new.bin: 500 - repository failure"},
      {"cut body", {{R, 0, 0, 10}}, {cut}, "Failed to read data"},
      {"no boundary", two, {noBoundary}, "No boundary found in Content-Type"},
      {"part without range", two, {partWithoutRange}, "Content-Range header missing in part #0"},
      {"unit", {{R, 0, 0, 10}}, {badUnit}, "Invalid Content-Range unit items"},
      {"number", {{R, 0, 0, 10}}, {badNumber}, "Failed to parse Content-Range: invalid start 'zero'"},
      {"no match", {{R, 0, 0, 10}}, {otherRange},
       "Failed to parse Content-Range: Content-Range bytes 500-509/1000 does not match any requested ranges "
       "[<PatchInstruction source=-1 source_offset=0 target_offset=0 size=10>]"},
      {"not multipart", two, {garbage}, "Failed to read multipart"},
      // A multipart answer without parts; the second request would ask for
      // the same and fails instead.
      {"nothing completed", {{R, 100, 100, 10}},
       {{206, {{"Content-Type", "multipart/byteranges; boundary=XyZ"}}, "\r\n--XyZ--\r\n"}},
       "Did not process any instructions with the last request "
       "([<PatchInstruction source=-1 source_offset=100 target_offset=100 size=10>])"},
  };
  for (const auto& c : cases) {
    Target target(dir.path() + "/out");
    ScriptedPatcher p(c.ins, target.fd, c.answers);
    EXPECT_EQ(errorOf([&] { p.run(); }), c.message) << c.name;
  }
}

TEST(PatchFile, ReplacesTheFirstLocalFileDeletesTheOthersAndReturnsSha1) {
  TempDir dir;
  std::string remote = randomBytes(300000, 6);
  // The trailing "junk" here and the leading "xx" of b are not used by any instruction; they show
  // that local pieces are cut by offset and size, which is why the piece from b starts at source
  // offset 2.
  std::string a = remote.substr(0, 100000) + "junk";
  std::string b = "xx" + remote.substr(200000);
  writeFile(dir.path() + "/a", a);
  writeFile(dir.path() + "/b", b);
  // The target is built from a (0-99999), remote data (100000-199999) and b (200000-299999).
  std::vector<PatchInstruction> ins{{0, 0, 0, 100000}, {R, 100000, 100000, 100000}, {1, 2, 200000, 100000}};
  auto factory = [&](std::vector<PatchInstruction> remoteIns, int fd) -> std::unique_ptr<Patcher> {
    // The factory must receive the remote instructions alone; the two local ones are handled by
    // patch_file itself.
    EXPECT_EQ(remoteIns, (std::vector<PatchInstruction>{{R, 100000, 100000, 100000}}));
    return std::make_unique<ScriptedPatcher>(remoteIns, fd, std::vector<Answer>{single(remote, 100000, 199999)});
  };
  // No output file is given, so the result takes the place of the first local file and the second
  // one is removed.
  std::string digest = patch_file({dir.path() + "/a", dir.path() + "/b"}, ins, factory);
  Sha1 sha;
  sha.update(remote.data(), remote.size());
  EXPECT_EQ(digest, sha.digest());
  EXPECT_EQ(readFile(dir.path() + "/a"), remote);
  EXPECT_FALSE(fs::exists(dir.path() + "/b"));
  // One directory entry left means that the temporary file is gone too.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  writeFile(dir.path() + "/c", "abc");
  // The digest is returned as raw bytes, 32 for SHA-256, not as 64 hex digits. The instructions
  // are purely local, and the check inside the factory would fail if it were called with an empty
  // list.
  EXPECT_EQ(patch_file(dir.path() + "/c", {{0, 0, 0, 3}}, factory, {.output_file = dir.path() + "/d", .delete_files = true, .return_hash = "sha256"})
                .size(),
            32u);
  EXPECT_FALSE(fs::exists(dir.path() + "/c"));
  EXPECT_EQ(patch_file(dir.path() + "/d", {{0, 0, 0, 3}}, factory, {.output_file = {}, .delete_files = true, .return_hash = ""}), "");
}

// Local pieces are copied while remote ones arrive, and the digest is taken
// as the pieces land: pieces in any order and small reads give the digest
// of the whole result, and a failing local copy is reported, not hung on.
TEST(PatchFile, DigestFollowsPiecesLandingInAnyOrder) {
  TempDir dir;
  // The extra 17 bytes make the last piece longer than the other two, so sizes are not all round
  // multiples of 1 MiB.
  std::string remote = randomBytes(3 * 1024 * 1024 + 17, 9);
  const std::uint64_t third = 1024 * 1024;
  writeFile(dir.path() + "/old", remote.substr(third, third));
  // Remote pieces at both ends, fetched last piece first, the local one between.
  std::vector<PatchInstruction> ins{{R, 2 * third, 2 * third, remote.size() - 2 * third}, {0, 0, third, third}, {R, 0, 0, third}};
  auto factory = [&](std::vector<PatchInstruction> remoteIns, int fd) -> std::unique_ptr<Patcher> {
    // The parts arrive last piece first and in reads of at most 1000 bytes, so data for the end of
    // the file lands before its beginning, yet the digest must equal one taken from front to back.
    return std::make_unique<ScriptedPatcher>(
        remoteIns, fd,
        std::vector<Answer>{multipart(remote, {{2 * third, remote.size() - 1}, {0, third - 1}})}, 1000);
  };
  std::string digest = patch_file(dir.path() + "/old", ins, factory, {.output_file = dir.path() + "/new"});
  Sha1 sha;
  sha.update(remote.data(), remote.size());
  EXPECT_EQ(digest, sha.digest());
  EXPECT_EQ(readFile(dir.path() + "/new"), remote);

  // The local file is too short now: its error is the one reported.
  writeFile(dir.path() + "/old", remote.substr(third, 10));
  // Just 10 of the 1048576 local bytes exist while the remote answer is complete, so the local
  // copy is the side that fails.
  EXPECT_EQ(errorOf([&] { patch_file(dir.path() + "/old", ins, factory, {.output_file = dir.path() + "/new2"}); }),
            "Failed to read bytes 0-" + std::to_string(third - 1) + " from " + dir.path() + "/old");
  // A failed run must not leave a partial result under the output name.
  EXPECT_FALSE(fs::exists(dir.path() + "/new2"));
}

TEST(PatchFile, FailureLeavesOutputAndTemporaryFile) {
  // The temporary name contains the time; the fake clock holds it still, so the test can spell the
  // name out and a second run meets the same one.
  zuvo::test::FakeClock clock;
  TempDir dir;
  writeFile(dir.path() + "/out.bin", "old content");
  auto factory = [&](std::vector<PatchInstruction> ins, int fd) -> std::unique_ptr<Patcher> {
    return std::make_unique<ScriptedPatcher>(ins, fd, std::vector<Answer>{{500, {}, "down"}});
  };
  std::string error = errorOf([&] { patch_file(dir.path() + "/out.bin", {{0, 0, 0, 3}, {R, 3, 3, 5}}, factory); });
  EXPECT_EQ(error, "Failed to fetch ranges from http://repo.test/new.bin: 500 - down");
  // The output is replaced after success, so a failed run leaves the old content readable.
  EXPECT_EQ(readFile(dir.path() + "/out.bin"), "old content");
  std::string temp = dir.path() + "/out.bin.zsync-tmp-1700000000000";
  // The remote piece comes first and failed: nothing was written yet.
  EXPECT_TRUE(fs::exists(temp));
  // A link put at the temporary name (here a run at the same instant) is
  // replaced, never written through; so is the part a failed run left.
  writeFile(dir.path() + "/victim", "precious");
  fs::remove(temp);
  fs::create_symlink(dir.path() + "/victim", temp);
  // Has no answers, so a request would throw; the run below has to manage with the local piece.
  auto local = [&](std::vector<PatchInstruction> ins, int fd) -> std::unique_ptr<Patcher> {
    return std::make_unique<ScriptedPatcher>(ins, fd, std::vector<Answer>{});
  };
  patch_file(dir.path() + "/out.bin", {{0, 0, 0, 3}}, local);
  EXPECT_EQ(readFile(dir.path() + "/victim"), "precious");
  // The three bytes copied from "old content" are now the whole file.
  EXPECT_EQ(readFile(dir.path() + "/out.bin"), "old");
  // symlink_status looks at the link itself; a plain exists(temp) would follow it and could miss a
  // leftover link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  // A given path equal to the temporary file is refused.
  EXPECT_EQ(errorOf([&] { patch_file(std::vector<fs::path>{dir.path() + "/out.bin", temp}, {}, factory); }),
            "Invalid filename " + temp);
}
