// Extraction with two readings compared beside the bare pipelines, in one
// run: the external way (the decompressor and GNU tar confined by the
// kernel, the one decompressed stream read by libarchive beside tar and
// compared with tar's own listing), from an archive file and from an inner
// archive of an uncompressed tar (as a package holds it, read in place),
// and the internal way (libarchive writes, GNU tar lists beside it):
//   extract_archive_external (gzip, zstd)           vs  pigz -dc | tar -x, zstd -dc | tar -x
//   extract_archive_member of p.tar (gzip, zstd)    vs  the same pipelines
//   extract_archive_internal (zstd)                 vs  zstd -dc | tar -x
// on a generated tree of many files (default 256 MiB in 4,000 files of
// 4 KiB to 256 KiB, half random, half text), each pair timed `runs` times
// in turns, the page cache warm, the trees compared once. Wall time and
// CPU time (user and system of this process's threads and of the children
// it waited for) per step; medians and the median of the pairs' ratios.
// Run it under `taskset -c N` to pin everything to one core.
//
//   external_extract_compare [MiB, default 256] [files, default 4000] [runs, default 5] [work dir]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/package/archive_member.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace fs = std::filesystem;
namespace pkg = zuvo::common::package;
namespace sp = zuvo::common::subprocess;

namespace {

// Runs a command line of the shell; throws when it fails.
void sh(const std::string& line) {
  if (const auto result = sp::run(sp::shellArgv(line), sp::RunOptions(sp::Timeout::none())); result.exitCode != 0)
    throw std::runtime_error("failed: " + line + "\n" + result.err);
}

// A path for the shell (the work directory holds no quote).
std::string quoted(const fs::path& path) { return sp::shellQuote(path.string()); }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  const std::uint64_t files = argc > 2 ? std::stoull(argv[2]) : 4000;
  const int runs = argc > 3 ? std::stoi(argv[3]) : 5;
  const fs::path work = argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path() / "zuvo-external-extract-compare";
  if (!pkg::external_extraction_confined()) {
    std::fprintf(stderr, "the kernel cannot confine the programs (no Landlock): the external way is never taken\n");
    return 1;
  }
  if (!pkg::use_pigz()) {
    std::fprintf(stderr, "pigz is not used (missing, too old or switched off): the gzip row would compare gunzip\n");
    return 1;
  }
  try {
    fs::remove_all(work);
    fs::create_directories(work / "src");
    // Sizes from 4 KiB to 256 KiB in turn, scaled to the total, in 40 directories.
    std::vector<std::uint64_t> sizes;
    std::uint64_t sum = 0;
    for (std::uint64_t n = 0; n < files; ++n) {
      sizes.push_back(std::uint64_t(4096) << (n % 7));
      sum += sizes.back();
    }
    for (std::uint64_t n = 0; n < files; ++n) {
      const std::uint64_t size = sizes[n] * (mib << 20) / sum;
      const fs::path dir = work / "src" / ("dir" + std::to_string(n % 40));
      fs::create_directories(dir);
      zuvo::bench::writeMixedFile((dir / ("file" + std::to_string(n) + ".bin")).string(), size, n);
    }
    sh("cd " + quoted(work / "src") + " && tar -cf - . | pigz -q > " + quoted(work / "a.tar.gz"));
    sh("cd " + quoted(work / "src") + " && tar -cf - . | zstd -3 -T0 -q -o " + quoted(work / "a.tar.zstd"));
    sh("cat " + quoted(work) + "/a.tar.* > /dev/null");
    std::printf("tree: %llu MiB in %llu files; a.tar.gz %llu bytes, a.tar.zstd %llu bytes\n",
                static_cast<unsigned long long>(mib), static_cast<unsigned long long>(files),
                static_cast<unsigned long long>(fs::file_size(work / "a.tar.gz")),
                static_cast<unsigned long long>(fs::file_size(work / "a.tar.zstd")));

    sh("cd " + quoted(work) + " && tar -cf p.tar a.tar.gz a.tar.zstd");
    sh("cat " + quoted(work / "p.tar") + " > /dev/null");

    enum class How { file, member, internal };
    struct Row {
      std::string label, archive, pipeline;
      How how;
    };
    const std::vector<Row> rows = {
        {"gzip file, external", "a.tar.gz", "pigz -dc", How::file},
        {"zstd file, external", "a.tar.zstd", "zstd -dc", How::file},
        {"gzip member, external", "a.tar.gz", "pigz -dc", How::member},
        {"zstd member, internal", "a.tar.zstd", "zstd -dc", How::member},
        {"zstd file, internal", "a.tar.zstd", "zstd -dc", How::internal},
    };
    std::map<std::string, std::vector<zuvo::bench::Step>> ours, theirs;
    for (int run = 0; run < runs; ++run) {
      for (const Row& row : rows) {
        const fs::path x1 = work / "ours", x2 = work / "theirs";
        fs::remove_all(x1);
        fs::remove_all(x2);
        // The pair's order alternates run by run.
        auto oursStep = [&] {
          sh("sync");
          ours[row.label].push_back(zuvo::bench::measureStep([&] {
            switch (row.how) {
              case How::file: pkg::extract_archive_external(work / row.archive, x1); break;
              case How::internal: pkg::extract_archive_internal(work / row.archive, x1); break;
              case How::member: {
                fs::create_directories(x1);
                pkg::StagingArea staging(x1);
                pkg::extract_archive_member(work / "p.tar", row.archive, staging, x1, {});
                staging.commit();
                break;
              }
            }
          }));
        };
        auto theirsStep = [&] {
          fs::create_directories(x2);
          sh("sync");
          theirs[row.label].push_back(zuvo::bench::measureStep(
              [&] { sh(row.pipeline + " " + quoted(work / row.archive) + " | tar -C " + quoted(x2) + " -xf -"); }));
        };
        if (run % 2 == 0) {
          oursStep();
          theirsStep();
        } else {
          theirsStep();
          oursStep();
        }
        if (run == 0) sh("diff -r " + quoted(work / "src") + " " + quoted(x1) + " && diff -r " + quoted(x1) + " " + quoted(x2));
      }
    }
    std::printf("%-22s %-28s %-28s %-9s %-9s\n", "step", "ours wall / CPU (s)", "pipeline wall / CPU (s)",
                "wall x", "CPU x");
    for (const Row& row : rows) {
      const auto m = zuvo::bench::pairMedians(ours[row.label], theirs[row.label]);
      std::printf("%-22s %6.2f / %-6.2f             %6.2f / %-6.2f (%s)  %5.2f     %5.2f\n", row.label.c_str(),
                  m.oursWall, m.oursCpu, m.theirsWall, m.theirsCpu, row.pipeline.c_str(), m.wallRatio, m.cpuRatio);
    }
    std::printf("(medians of %d alternating pairs; ratios are medians of the pairs' ratios)\n", runs);
    fs::remove_all(work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
