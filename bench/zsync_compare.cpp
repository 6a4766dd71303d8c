// The zsync core beside zsyncmake, in one run: create_zsync_file on a
// generated file (default 1 GiB) against zsyncmake, and the analysis rate
// of get_patch_instructions on a 200 MB file with scattered changes.
// Usage: zsync_compare [MiB] [analysis MiB] [work dir]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench_data.hpp"
#include "blockmend/patch_instructions.hpp"
#include "blockmend/zsync_file.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace fs = std::filesystem;
namespace sp = zuvo::common::subprocess;

// Two independent measurements share one work directory. The first times both makers of control
// files on the same input and prints their times and output sizes. The second derives a damaged
// seed from a new file, describes the new file in memory and times the search for its blocks in
// that seed. An exception in either part prints its message and returns 1, leaving the files in
// place.
int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  std::uint64_t analysisMib = argc > 2 ? std::stoull(argv[2]) : 200;
  fs::path work = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path() / "zuvo-zsync-compare";
  try {
    fs::remove_all(work);
    fs::create_directories(work);
    zuvo::bench::writeMixedFile((work / "big.bin").string(), mib << 20, 1);
    // Reads the file once beforehand so that it can come from the page cache; otherwise the first
    // maker timed might pay for the disk alone.
    sp::run({"cat", (work / "big.bin").string()}, sp::RunOptions(sp::Timeout::none()));
    double ours = zuvo::bench::timed([&] { blockmend::create_zsync_file(work / "big.bin", work / "ours.zsync"); });
    double theirs = zuvo::bench::timed([&] {
      auto r = sp::run({"zsyncmake", "-o", (work / "theirs.zsync").string(), (work / "big.bin").string()},
                       sp::RunOptions(sp::Timeout::none()));
      if (r.exitCode != 0) throw std::runtime_error(r.err);
    });
    std::printf("create_zsync_file %llu MiB: %.2f s (%llu bytes)   zsyncmake: %.2f s (%llu bytes)   ratio %.2f\n",
                static_cast<unsigned long long>(mib), ours, static_cast<unsigned long long>(fs::file_size(work / "ours.zsync")),
                theirs, static_cast<unsigned long long>(fs::file_size(work / "theirs.zsync")), ours / theirs);

    // The seed is the new file with a changed byte every 10 MiB and 1000 bytes cut out near the start.
    zuvo::bench::writeMixedFile((work / "new.bin").string(), analysisMib << 20, 2);
    {
      // The inner scope closes both streams, so the seed is complete on disk before it is analysed
      // and measured.
      std::ifstream in(work / "new.bin", std::ios::binary);
      std::ofstream out(work / "seed.bin", std::ios::binary);
      std::string buf(1 << 20, '\0');
      // A short last read sets the fail state but still delivers bytes, hence the test of gcount;
      // the read after it delivers none and ends the loop.
      for (std::uint64_t i = 0; in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0; ++i) {
        std::string chunk = buf.substr(0, static_cast<std::size_t>(in.gcount()));
        // With 200 MiB this hits chunks 5, 15 and so on up to 195, 20 changed bytes in all.
        if (i % 10 == 5) chunk[100] ^= 0x55;
        // From here on the seed's data lies 1000 bytes earlier than in the new file, so blocks
        // must be found at shifted offsets. An analysis size of 1 MiB has no second chunk and thus
        // no cut.
        if (i == 1) chunk.erase(0, 1000);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    // Made outside the clock, so the rate below covers the analysis only.
    auto info = blockmend::create_zsync_info(work / "new.bin");
    std::vector<blockmend::PatchInstruction> ins;
    double analysis = zuvo::bench::timed([&] { ins = blockmend::get_patch_instructions(info, work / "seed.bin"); });
    // Bytes the seed could not supply. The changes touch few blocks, so a large sum means that
    // usable seed data was not matched.
    std::uint64_t remote = 0;
    for (const auto& i : ins)
      if (i.source == blockmend::SOURCE_REMOTE) remote += i.size;
    // The rate counts the seed in units of 1e6 bytes, not MiB: 209714200 bytes in 0.5 s print as
    // 419 MB/s.
    std::printf("get_patch_instructions %llu MiB: %.2f s, %.0f MB/s, %zu instructions, %llu bytes remote\n",
                static_cast<unsigned long long>(analysisMib), analysis,
                static_cast<double>(fs::file_size(work / "seed.bin")) / 1e6 / analysis, ins.size(),
                static_cast<unsigned long long>(remote));
    fs::remove_all(work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
