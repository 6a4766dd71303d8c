#include <chrono>
#include <filesystem>
#include <sstream>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

#include "support/core_affinity.hpp"
#include "support/run_process.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace sp = zuvo::common::subprocess;
using zuvo::test::readFile;
using zuvo::test::TempDir;
using zuvo::test::writeFile;

namespace {

// Feeds `total` bytes in chunks of 64 KiB.
std::function<bool(std::string&)> feeder(std::size_t total, std::size_t& sent) {
  return [total, &sent](std::string& chunk) {
    if (sent >= total) return false;
    std::size_t n = std::min<std::size_t>(65536, total - sent);
    chunk.assign(n, 'x');
    sent += n;
    return true;
  };
}

TEST(Pipeline, TalkativeChildrenFedMegabytesFinish) {
  // The first process writes 8 MB to standard error while it is fed 8 MB.
  std::vector<sp::Argv> cmds = {{"/bin/sh", "-c", "head -c 8000000 /dev/zero >&2; cat"}, {"wc", "-c"}};
  std::size_t sent = 0;
  sp::PipelineOptions po(sp::Timeout::seconds(60));
  po.feed = feeder(8'000'000, sent);
  auto result = sp::runPipeline(cmds, po);
  EXPECT_EQ(result.exitCodes, (std::vector<int>{0, 0}));
  EXPECT_EQ(result.out, "8000000\n");
  EXPECT_EQ(result.err[0].size(), 8'000'000u);
}

TEST(Pipeline, FilesAtBothEndsAndWorkingDirectoryPerProcess) {
  TempDir dir;
  writeFile(dir / "in.txt", "b\na\n");
  std::filesystem::create_directories(dir / "w");
  sp::PipelineOptions po(sp::Timeout::seconds(20));
  po.inputFile = dir / "in.txt";
  po.outputFile = dir / "out.txt";
  po.cwd = {"", dir / "w"};
  auto result = sp::runPipeline({{"sort"}, {"/bin/sh", "-c", "pwd; cat"}}, po);
  EXPECT_EQ(result.exitCodes, (std::vector<int>{0, 0}));
  EXPECT_EQ(readFile(dir / "out.txt"), dir / "w" + "\na\nb\n");
}

TEST(Pipeline, TimeoutKillsEveryProcess) {
  // Long enough for both shells to start and report on a busy machine.
  sp::PipelineOptions po(sp::Timeout::seconds(3));
  std::string pids;
  po.onOutput = [&](std::size_t, sp::Stream, std::string_view d) { pids.append(d); };
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(sp::runPipeline({{"/bin/sh", "-c", "echo $$ >&2; exec sleep 600"}, {"/bin/sh", "-c", "echo $$ >&2; exec sleep 600"}}, po),
               zuvo::TimeoutError);
  // Ended by the time-out, not by the programs (a bound of minutes: the
  // machine may be busy).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300));
  std::istringstream in(pids);
  int count = 0;
  for (pid_t pid; in >> pid; ++count) EXPECT_NE(::kill(pid, 0), 0) << pid;
  EXPECT_EQ(count, 2);
}

TEST(Pipeline, ExitCodeOfEachProcessAndTextForm) {
  sp::PipelineOptions po(sp::Timeout::seconds(20));
  auto result = sp::runPipeline({{"/bin/sh", "-c", "exit 3"}, {"cat"}}, po);
  EXPECT_EQ(result.exitCodes, (std::vector<int>{3, 0}));
  EXPECT_EQ(sp::pipelineText({{"zstd", "-d"}, {"tar", "x", "a b", "it's"}}), "zstd -d | tar x 'a b' 'it'\\''s'");
}

}  // namespace

namespace {

// A reader of one relay copy on a thread of its own: reads its pipe to the
// end, or only the first `limit` bytes and closes it; `pause` between reads
// makes it slower than the others.
struct CopyReader {
  explicit CopyReader(std::size_t limit = SIZE_MAX, std::chrono::microseconds pause = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    writeEnd = fds[1];
    thread = std::thread([this, readEnd = fds[0], limit, pause] {
      char buffer[65536];
      while (got.size() < limit) {
        const ssize_t n = ::read(readEnd, buffer, std::min(sizeof buffer, limit - got.size()));
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
        if (pause.count()) std::this_thread::sleep_for(pause);
      }
      ::close(readEnd);
    });
  }
  ~CopyReader() { finish(); }
  void finish() {
    if (writeEnd >= 0) ::close(std::exchange(writeEnd, -1));
    if (thread.joinable()) thread.join();
  }
  int writeEnd = -1;
  std::string got;
  std::thread thread;
};

// The caller's side of a relay, as the archive readings use it: a thread
// that reads the stream through a PipeRelay in blocks of `block` bytes,
// up to `limit`, then passes the rest on to the relay's pipes.
struct RelayReader {
  RelayReader(std::size_t limit, std::size_t block) : limit(limit), block(block) {}
  ~RelayReader() { finish(); }
  void start(int from, std::vector<int> to) {
    auto relay = std::make_shared<sp::PipeRelay>(from, std::move(to));
    thread = std::thread([this, relay] {
      sp::PipeSignalHeld held;
      std::vector<char> buffer(block);
      try {
        while (got.size() < limit) {
          const std::size_t allowed = relay->ahead(std::min(block, limit - got.size()));
          if (allowed == 0) break;
          const ssize_t n = ::read(relay->source(), buffer.data(), allowed);
          if (n <= 0) break;
          relay->took(static_cast<std::size_t>(n));
          got.append(buffer.data(), static_cast<std::size_t>(n));
        }
        relay->finish();
      } catch (...) {
        error = std::current_exception();
      }
    });
  }
  void finish() {
    if (thread.joinable()) thread.join();
  }
  std::size_t limit, block;
  std::string got;
  std::exception_ptr error;
  std::thread thread;
};

}  // namespace

using zuvo::test::onOneCoreAndOnAll;

TEST(Pipeline, RelayCopiesTakeTheWholeStreamBesideTheNextProcess) {
  // The relay's own reader reads all of the stream, or stops early and
  // passes the rest on; copies read at different speeds, one stops
  // early; the next process reads all of the stream, or stops after its
  // first kilobyte; its output is waited for, or only read as the rounds
  // come (3 bytes per byte, far more than its pipe holds).
  onOneCoreAndOnAll([] {
    for (const std::size_t ownLimit : {SIZE_MAX, std::size_t{70'000}})
      for (const int latencyMs : {0, 10})
        for (const std::string next : {"cat", "head -c 1000", "od -An -v -tx1"}) {
          SCOPED_TRACE(testing::Message() << next << ", output latency " << latencyMs << ", own reading up to "
                                          << ownLimit);
          CopyReader fast, slow(SIZE_MAX, std::chrono::microseconds(300)), early(100'000);
          RelayReader own(ownLimit, 16384);
          sp::PipelineOptions po(sp::Timeout::seconds(120));
          po.relayTo = [&](int from, int to) {
            own.start(from, {to, std::exchange(fast.writeEnd, -1), std::exchange(slow.writeEnd, -1),
                             std::exchange(early.writeEnd, -1)});
          };
          po.outputLatencyMs = latencyMs;
          std::size_t shown = 0;
          po.onOutput = [&](std::size_t stage, sp::Stream stream, std::string_view data) {
            if (stage == 1 && stream == sp::Stream::out) shown += data.size();
          };
          const auto result =
              sp::runPipeline({{"head", "-c", "6000000", "/dev/urandom"}, {"/bin/sh", "-c", next}}, po);
          own.finish();
          fast.finish();
          slow.finish();
          early.finish();
          EXPECT_FALSE(own.error);
          EXPECT_EQ(result.exitCodes, (std::vector<int>{0, 0}));
          ASSERT_EQ(fast.got.size(), 6'000'000u);
          EXPECT_TRUE(own.got == fast.got.substr(0, ownLimit));
          EXPECT_TRUE(slow.got == fast.got);
          EXPECT_TRUE(early.got == fast.got.substr(0, 100'000));
          EXPECT_EQ(shown, result.out.size());
          if (next == "od -An -v -tx1") {
            // Two hex digits and a blank per byte, a line feed per 16.
            EXPECT_EQ(result.out.size(), 6'000'000u * 3 + 6'000'000u / 16);
            EXPECT_EQ(result.out.substr(0, 48), [&] {
              std::string line;
              for (int i = 0; i < 16; ++i) line += fmt::format(" {:02x}", static_cast<unsigned char>(fast.got[i]));
              return line;
            }());
          } else {
            EXPECT_TRUE(result.out == fast.got.substr(0, next == "cat" ? fast.got.size() : 1000));
          }
        }
  });
}

TEST(Pipeline, RelayWithEveryCopyGoneStillEnds) {
  // Nobody takes the stream any more, the relay's own reader included:
  // the rest is passed over, the source ends as it would.
  CopyReader early(10);
  RelayReader own(20, 7);
  sp::PipelineOptions po(sp::Timeout::seconds(60));
  po.relayTo = [&](int from, int to) { own.start(from, {to, std::exchange(early.writeEnd, -1)}); };
  const auto result = sp::runPipeline({{"head", "-c", "5000000", "/dev/zero"}, {"head", "-c", "10"}}, po);
  own.finish();
  early.finish();
  EXPECT_FALSE(own.error);
  EXPECT_EQ(result.exitCodes, (std::vector<int>{0, 0}));
  EXPECT_EQ(result.out, std::string(10, '\0'));
  EXPECT_EQ(early.got, std::string(10, '\0'));
  EXPECT_EQ(own.got, std::string(20, '\0'));
}

TEST(Pipeline, RelayEndsWithAPipelineThatTimesOut) {
  // The next process never reads: the relay waits on its full pipe until
  // the time-out kills the processes, then ends with the stream.
  RelayReader own(SIZE_MAX, 16384);
  sp::PipelineOptions po(sp::Timeout::seconds(3));
  po.relayTo = [&](int from, int to) { own.start(from, {to}); };
  EXPECT_THROW(sp::runPipeline({{"head", "-c", "50000000", "/dev/zero"}, {"sleep", "600"}}, po), zuvo::TimeoutError);
  own.finish();
  EXPECT_FALSE(own.error);
  EXPECT_GT(own.got.size(), 0u);
  EXPECT_LT(own.got.size(), 50'000'000u);
}

TEST(Pipeline, FirstProcessReadsAnOpenFileWhoseOffsetTheCallerSees) {
  TempDir dir;
  const std::string content(3'000'000, 'q');
  const std::string in = dir.path() + "/in";
  writeFile(in, content);
  const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  sp::PipelineOptions po(sp::Timeout::seconds(60));
  po.inputFd = fd;
  off_t seen = 0;
  po.onRound = [&] { seen = std::max(seen, ::lseek(fd, 0, SEEK_CUR)); };
  const auto result = sp::runPipeline({{"cat"}, {"wc", "-c"}}, po);
  EXPECT_EQ(result.out, "3000000\n");
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3'000'000);
  EXPECT_GT(seen, 0);
  ::close(fd);
}

TEST(Pipeline, FirstProcessReadsARangeOfAnOpenFile) {
  // Random bytes, so that a range handed from the wrong place shows; the
  // file's own offset stays where the caller left it.
  TempDir dir;
  std::string content(5'000'000, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (char& c : content) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string in = dir.path() + "/in";
  writeFile(in, content);
  struct Case {
    std::int64_t offset, length;
    bool fits;
  };
  onOneCoreAndOnAll([&] {
    for (const Case& c : {Case{0, 5'000'000, true}, Case{1, 4'999'999, true}, Case{512, 3'000'001, true},
                          Case{4'999'000, 1'000, true}, Case{77, 0, true}, Case{4'000'000, 1'000'001, false}}) {
      SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
      const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::lseek(fd, 123, SEEK_SET), 123);
      sp::PipelineOptions po(sp::Timeout::seconds(120));
      po.inputFd = fd;
      po.inputOffset = c.offset;
      po.inputLength = c.length;
      std::int64_t handed = 0;
      po.inputHanded = &handed;
      if (c.fits) {
        const auto result = sp::runPipeline({{"cat"}, {"cat"}}, po);
        EXPECT_EQ(result.exitCodes, (std::vector<int>{0, 0}));
        EXPECT_TRUE(result.out == content.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(c.length)));
        EXPECT_EQ(handed, c.length);
      } else {
        EXPECT_THROW(sp::runPipeline({{"cat"}, {"cat"}}, po), zuvo::OSError);
      }
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 123);
      ::close(fd);
    }
  });
  // A reader that stops taking its input for a while (a decompressor held
  // back by the program after it) is not looked at every millisecond
  // meanwhile, and gets all of the range at full pace once it reads again.
  // Without a pause that follows its pace the loop ran a round each
  // millisecond: about 1,200 rounds; now 150 to 250.
  {
    const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    sp::PipelineOptions po(sp::Timeout::seconds(120));
    po.inputFd = fd;
    po.inputOffset = 3;
    po.inputLength = 4'900'000;
    int rounds = 0;
    po.onRound = [&] { ++rounds; };
    const auto result = sp::runPipeline({{"sh", "-c", "head -c 1500000; sleep 1.2; cat"}, {"cat"}}, po);
    EXPECT_EQ(result.exitCodes, (std::vector<int>{0, 0}));
    EXPECT_TRUE(result.out == content.substr(3, 4'900'000));
    EXPECT_LT(rounds, 600);
    ::close(fd);
  }
  // A reader that stops early ends the range's feeding.
  const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  sp::PipelineOptions po(sp::Timeout::seconds(120));
  po.inputFd = fd;
  po.inputOffset = 10;
  po.inputLength = 4'000'000;
  const auto result = sp::runPipeline({{"head", "-c", "1000"}, {"cat"}}, po);
  EXPECT_EQ(result.exitCodes, (std::vector<int>{0, 0}));
  EXPECT_TRUE(result.out == content.substr(10, 1000));
  ::close(fd);
}
