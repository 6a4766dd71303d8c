#include <chrono>
#include <filesystem>
#include <sstream>
#include <gtest/gtest.h>
#include <signal.h>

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
  EXPECT_THROW(sp::runPipeline({{"/bin/sh", "-c", "echo $$ >&2; exec sleep 30"}, {"/bin/sh", "-c", "echo $$ >&2; exec sleep 30"}}, po),
               zuvo::TimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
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
