// File-repository downloads of one 20 MB file: with a 1 MB/s cap (prints the
// measured rate) and uncapped beside `cp` of the same file (prints the ratio).
// Usage: repository_compare <work directory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "zuvo_legacy/Util/repository.hpp"

namespace fs = std::filesystem;

namespace {

// Elapsed seconds since a steady-clock start, so a change of the system time during a download
// cannot distort the result.
double seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s WORKDIR\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  // Nothing here is removed at the end; a later run in the same directory rewrites file.bin from
  // the start.
  fs::create_directories(work / "repo");
  const std::int64_t size = 20 * 1000 * 1000;
  {
    // The inner scope closes the stream, which flushes the last bytes before a download reads the
    // file.
    std::ofstream out(work / "repo" / "file.bin", std::ios::binary);
    // The fixed seed gives the same file content in each run.
    std::mt19937 gen(1);
    std::string block(1 << 16, '\0');
    for (std::int64_t written = 0; written < size; written += static_cast<std::int64_t>(block.size())) {
      for (auto& c : block) c = static_cast<char>(gen());
      // The last block is cut to fit: 305 blocks of 65,536 bytes make 19,988,480, so the 306th
      // writes 11,520.
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::int64_t>(block.size(), size - written)));
    }
  }
  const std::string url = "file://" + (work / "repo").string();

  zuvo::legacy::FileRepository capped(url, zuvo::Map{{"maxBandwidth", zuvo::Value(std::int64_t{1000000})}});
  auto start = std::chrono::steady_clock::now();
  capped.download("file.bin", (work / "capped.bin").string());
  const double cappedTime = seconds(start);
  // Decimal megabytes, matching the cap of 1,000,000: a download of 20 s gives 1.000 MB/s.
  std::printf("capped at 1 MB/s: %.2f s, measured %.3f MB/s\n", cappedTime, size / cappedTime / 1e6);

  zuvo::legacy::FileRepository free(url);
  start = std::chrono::steady_clock::now();
  free.download("file.bin", (work / "free.bin").string());
  const double freeTime = seconds(start);
  start = std::chrono::steady_clock::now();
  // The clock already runs, so cp's time includes starting the shell.
  const std::string cp = "cp '" + (work / "repo" / "file.bin").string() + "' '" + (work / "cp.bin").string() + "'";
  if (std::system(cp.c_str()) != 0) return 1;
  const double cpTime = seconds(start);
  std::printf("uncapped: %.3f s, cp: %.3f s, ratio %.2f\n", freeTime, cpTime, freeTime / cpTime);
  return 0;
}
