// Rebuilding a changed file over HTTP ranges beside the zsync program, in one
// run: a generated file (default 200 MB) with 5 % of its blocks changed at
// scattered places is rebuilt from the old copy over the fake service's
// plain-HTTP repository by our patcher (100 ranges per request, plain and
// optimised instructions) and by `zsync -i old` with the same control file.
// The repository counts the body bytes it sends for each run. Each side runs
// twice and its faster run counts.
// Usage: zsync_patch_compare [MiB] [work dir]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench_data.hpp"
#include "blockmend/patch_file.hpp"
#include "blockmend/patcher.hpp"
#include "blockmend/zsync_file.hpp"
#include "support/fake_service.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace fs = std::filesystem;
namespace sp = zuvo::common::subprocess;

namespace {

struct Run {
  double seconds = 0;
  double analysis = 0;  // ours: get_patch_instructions
  std::uint64_t bodyBytes = 0;
  std::size_t requests = 0;
};

Run counted(zuvo::test::FakeService& fake, const std::function<void()>& f) {
  fake.clearRequests();
  Run run;
  run.seconds = zuvo::bench::timed(f);
  zuvo::Value requests = fake.requests();
  for (const auto& r : requests.asList()) {
    ++run.requests;
    run.bodyBytes += static_cast<std::uint64_t>(r["body_bytes"].asInt());
  }
  return run;
}

// The old copy: the new file with one byte changed in 5 % of its blocks,
// chosen at random.
void writeOldCopy(const fs::path& fresh, const fs::path& old, std::uint32_t blockSize) {
  std::uint64_t size = fs::file_size(fresh);
  std::uint64_t blocks = (size + blockSize - 1) / blockSize;
  std::vector<std::uint64_t> chosen(blocks);
  for (std::uint64_t i = 0; i < blocks; ++i) chosen[i] = i;
  std::mt19937_64 gen(7);
  std::shuffle(chosen.begin(), chosen.end(), gen);
  chosen.resize(blocks / 20);
  fs::copy_file(fresh, old, fs::copy_options::overwrite_existing);
  std::fstream f(old, std::ios::in | std::ios::out | std::ios::binary);
  for (std::uint64_t b : chosen) {
    std::uint64_t at = b * blockSize + gen() % std::min<std::uint64_t>(blockSize, size - b * blockSize);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(&c, 1);
  }
}

bool sameContent(const fs::path& a, const fs::path& b) {
  auto r = sp::run({"cmp", "-s", a.string(), b.string()}, sp::RunOptions(sp::Timeout::none()));
  return r.exitCode == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 200;
  fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "zuvo-zsync-patch-compare";
  try {
    fs::remove_all(work);
    fs::create_directories(work);
    zuvo::test::FakeService fake;
    fs::path fresh = fs::path(fake.repositoryRoot()) / "new.bin";
    zuvo::bench::writeMixedFile(fresh.string(), mib * 1000 * 1000, 3);
    blockmend::create_zsync_file(fresh, work / "new.zsync");
    auto info = blockmend::read_zsync_file(work / "new.zsync");
    writeOldCopy(fresh, work / "old.bin", info.block_size);
    std::string url = fake.repositoryUrl() + "/new.bin";

    auto ours = [&](bool optimized) {
      fs::copy_file(work / "old.bin", work / "ours.bin", fs::copy_options::overwrite_existing);
      sp::run({"cat", (work / "ours.bin").string()}, sp::RunOptions(sp::Timeout::none()));
      double analysis = 0;
      Run run = counted(fake, [&] {
        std::vector<blockmend::PatchInstruction> ins;
        analysis = zuvo::bench::timed(
            [&] { ins = blockmend::get_patch_instructions(info, work / "ours.bin", {}, optimized); });
        auto factory = [&](std::vector<blockmend::PatchInstruction> remote, int fd) {
          blockmend::HTTPPatcherOptions options;
          options.max_ranges_per_request = 100;
          return std::unique_ptr<blockmend::Patcher>(
              std::make_unique<blockmend::HTTPPatcher>(std::move(remote), fd, url, options));
        };
        if (blockmend::patch_file(work / "ours.bin", ins, factory) != info.sha1)
          throw std::runtime_error("our patch gave a wrong SHA-1");
      });
      if (!sameContent(work / "ours.bin", fresh)) throw std::runtime_error("our result differs");
      run.analysis = analysis;
      return run;
    };
    auto zsync = [&] {
      fs::remove(work / "theirs.bin");
      sp::run({"cat", (work / "old.bin").string()}, sp::RunOptions(sp::Timeout::none()));
      Run run = counted(fake, [&] {
        sp::RunOptions options(sp::Timeout::none());
        options.cwd = work.string();
        auto r = sp::run({"zsync", "-q", "-i", (work / "old.bin").string(), "-o", (work / "theirs.bin").string(),
                          "-u", fake.repositoryUrl() + "/new.zsync", (work / "new.zsync").string()},
                         options);
        if (r.exitCode != 0) throw std::runtime_error("zsync failed: " + r.err);
      });
      if (!sameContent(work / "theirs.bin", fresh)) throw std::runtime_error("zsync's result differs");
      return run;
    };
    // Each side twice, in turns; the faster run of each counts.
    auto best = [](const Run& a, const Run& b) { return a.seconds <= b.seconds ? a : b; };
    Run plain = ours(false), optimized = ours(true), theirs = zsync();
    plain = best(plain, ours(false));
    optimized = best(optimized, ours(true));
    theirs = best(theirs, zsync());

    auto line = [&](const char* name, const Run& r) {
      std::printf("%-22s %7.2f s (analysis %5.2f s)  %12llu body bytes  %4zu requests  time ratio %.2f  bytes ratio %.3f\n", name,
                  r.seconds, r.analysis, static_cast<unsigned long long>(r.bodyBytes), r.requests, r.seconds / theirs.seconds,
                  static_cast<double>(r.bodyBytes) / static_cast<double>(theirs.bodyBytes));
    };
    std::printf("file %llu MB, block size %u, 5 %% of blocks changed\n", static_cast<unsigned long long>(mib),
                info.block_size);
    line("ours, plain", plain);
    line("ours, optimised", optimized);
    line("zsync -i old", theirs);
    fs::remove_all(work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
