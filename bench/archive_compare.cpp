// The archive engine beside the standard programs, in one run:
//   create_archive_internal (zstd)  vs  tar -cf - . | zstd -3 -T0
//   extract_archive_internal        vs  zstd -dc | tar x
// on a generated tree (default 1 GiB). Usage: archive_compare [MiB] [work dir]
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bench_data.hpp"
#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/system/subprocess.hpp"

namespace fs = std::filesystem;
namespace pkg = zuvo::common::package;
namespace sp = zuvo::common::subprocess;

namespace {

// Waits for the command without a time limit. A nonzero exit becomes an exception that carries the
// command and its error output, which main's handler prints, so a failed step ends the run instead
// of giving a time.
void shell(const std::string& line) {
  auto r = sp::run(sp::shellArgv(line), sp::RunOptions(sp::Timeout::none()));
  if (r.exitCode != 0) throw std::runtime_error(line + ": " + r.err);
}

// Single quotes keep blanks and shell characters in the path literal. The path itself must hold no
// single quote, since that would end the quoting.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "zuvo-archive-compare";
  try {
    // Whatever the work directory holds is deleted here and again at the end, so a directory given
    // as an argument must hold nothing worth keeping.
    fs::remove_all(work);
    fs::create_directories(work / "src");
    // Files from 4 KiB to 16 MiB in 32 directories.
    std::uint64_t left = mib << 20, n = 0;
    while (left > 0) {
      // The size doubles from 4 KiB (n = 0) to 16 MiB (n = 12) and starts over at n = 13. The
      // minimum cuts the last file to what is left, so the unsigned counter ends at exactly 0;
      // 1024 MiB gives 422 files.
      std::uint64_t size = std::min<std::uint64_t>(left, std::uint64_t(4096) << (n % 13));
      fs::path dir = work / "src" / ("dir" + std::to_string(n % 32));
      fs::create_directories(dir);
      zuvo::bench::writeMixedFile((dir / ("file" + std::to_string(n) + ".bin")).string(), size, n);
      left -= size;
      ++n;
    }
    // Reading every file once beforehand keeps disk reads from being charged to whichever side
    // runs first. The wildcards stay outside the quotes so that the shell expands them.
    shell("cat " + q(work / "src") + "/*/* > /dev/null");
    auto files = pkg::get_archive_files(work / "src");
    std::printf("tree: %llu MiB in %llu files\n", static_cast<unsigned long long>(mib), static_cast<unsigned long long>(n));

    double ours = zuvo::bench::timed([&] { pkg::create_archive_internal(work / "ours.tar.zstd", files, {.compression = "zstd"}); });
    double theirs = zuvo::bench::timed([&] { shell("cd " + q(work / "src") + " && tar -cf - . | zstd -3 -T0 -q -o " + q(work / "theirs.tar.zst")); });
    std::printf("create   create_archive_internal %7.2f s (%llu bytes)   tar | zstd -3 -T0 %7.2f s (%llu bytes)   ratio %.2f\n",
                ours, static_cast<unsigned long long>(fs::file_size(work / "ours.tar.zstd")), theirs,
                static_cast<unsigned long long>(fs::file_size(work / "theirs.tar.zst")), ours / theirs);

    ours = zuvo::bench::timed([&] { pkg::extract_archive_internal(work / "ours.tar.zstd", work / "x1"); });
    fs::create_directories(work / "x2");
    // Both sides unpack the same archive, so a difference in compressed size cannot affect the
    // ratio.
    theirs = zuvo::bench::timed([&] { shell("zstd -dc " + q(work / "ours.tar.zstd") + " | tar -C " + q(work / "x2") + " -xf -"); });
    std::printf("extract  extract_archive_internal %7.2f s   zstd -dc | tar x %7.2f s   ratio %.2f\n", ours, theirs, ours / theirs);
    // Reached only on success; after an exception the tree stays until the next run with this work
    // directory.
    fs::remove_all(work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
