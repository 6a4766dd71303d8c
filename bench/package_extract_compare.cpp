// Extraction of generated package files beside "zstd -dc | tar x" of their
// inner archives, in one run: extract_package_archive in this process and
// the real `zuvo-package-manager -x` (in the test sandbox, as root, timed
// inside the sandbox beside the same pipelines), with the tool's peak
// memory; and the bytes read to get a package's metadata.
// Three packages: files of 8 MiB of the given size, the same of 64 MiB, and
// one of many files of the given size (for 1024 MiB: 60,073 files of
// 256 B to 32 KiB, 289 of 256 KiB to 4 MiB and 4 of 192 MiB; smaller sizes
// scale the counts).
// With "small": packages of only small files (512 B to 8 KiB, 100 to a
// directory), per count given (default 80,000 and 320,000 files), each
// extracted with extract_package_archive beside "zstd -dc | tar x" of its
// inner archives in alternating pairs: wall and CPU time (user and system
// of this process's threads and of the children it waited for), medians
// and the median of the pairs' ratios. Run it under `taskset -c N` to pin
// everything to one core.
//
//   ZUVO_BINARY=build/src/zuvo package_extract_compare <work directory> [size in MiB, default 1024]
//       [many-files size in MiB, default the size]
//   package_extract_compare <work directory> small [counts, default 80000,320000] [pairs, default 5]
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_data.hpp"
#include "support/sandbox.hpp"
#include "zuvocommon/package/package.hpp"

namespace fs = std::filesystem;
using zuvo::bench::measured;
using zuvo::bench::timed;
using zuvo::common::package::CreatePackageOptions;
using zuvo::common::package::ZuvoPackage;

namespace {

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

long long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

void control(const fs::path& src) {
  fs::create_directories(src / "ZUVO");
  std::ofstream(src / "ZUVO/control.toml") << "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\n"
                                               "type = \"LocalbootProduct\"\nid = \"bench\"\nname = \"Bench\"\n"
                                               "version = \"1.0\"\npriority = 0\n";
}

// `size` bytes, random (incompressible) or text, as package data is.
void writeData(const fs::path& file, std::size_t size, bool random, std::mt19937_64& rng, std::string& chunk) {
  fs::create_directories(file.parent_path());
  chunk.resize(size);
  if (random) {
    for (std::size_t j = 0; j + 8 <= size; j += 8) {
      const std::uint64_t r = rng();
      std::memcpy(chunk.data() + j, &r, 8);
    }
  } else {
    for (std::size_t j = 0; j < size; ++j) chunk[j] = "package data line\n"[j % 18];
  }
  std::ofstream(file, std::ios::binary).write(chunk.data(), static_cast<std::streamsize>(size));
}

// Files of 8 MiB: half random, half text.
void generate(const fs::path& src, std::size_t mib) {
  control(src);
  std::mt19937_64 random(42);
  std::string chunk;
  for (std::size_t i = 0; i < std::max<std::size_t>(mib / 8, 1); ++i)
    writeData(src / "CLIENT_DATA" / fmt::format("dir{}", i % 16) / fmt::format("file{}.bin", i), 8 << 20, i % 2 == 0,
              random, chunk);
}

// Many files, in a tree three levels deep: per 1024 MiB 60,073 small ones
// (256 B to 32 KiB), 289 medium ones (256 KiB to 4 MiB) and 4 of 192 MiB;
// a third of each random, the rest text.
void generateMany(const fs::path& src, std::size_t mib) {
  control(src);
  std::mt19937_64 random(7);
  std::string chunk;
  const double scale = static_cast<double>(mib) / 1024.0;
  auto count = [&](double n) { return std::max<std::size_t>(static_cast<std::size_t>(n * scale), 1); };
  std::size_t n = 0;
  auto file = [&](std::size_t i) {
    return src / "CLIENT_DATA" / fmt::format("a{}", i % 7) / fmt::format("b{}", i % 31) / fmt::format("c{}", i % 97) /
           fmt::format("f{}.dat", i);
  };
  for (std::size_t i = 0; i < count(60073); ++i, ++n)
    writeData(file(n), 256 + random() % (32 * 1024 - 256), n % 3 == 0, random, chunk);
  for (std::size_t i = 0; i < count(289); ++i, ++n)
    writeData(file(n), (256 << 10) + random() % ((4 << 20) - (256 << 10)), n % 3 == 0, random, chunk);
  for (std::size_t i = 0; i < count(4); ++i, ++n)
    writeData(file(n), static_cast<std::size_t>((192u << 20) * std::min(scale, 1.0)), n % 3 == 0, random, chunk);
}

// Only small files: `files` of 512 B to 8 KiB, a third random, 100 to a
// directory, 100 directories to a parent.
void generateSmall(const fs::path& src, std::size_t files) {
  control(src);
  std::mt19937_64 random(11);
  std::string chunk;
  for (std::size_t i = 0; i < files; ++i)
    writeData(src / "CLIENT_DATA" / fmt::format("p{}", i / 10000) / fmt::format("d{}", i / 100) / fmt::format("f{}.txt", i),
              512 + random() % (8 * 1024 - 512), i % 3 == 0, random, chunk);
}

// A temporary directory of the run's own: the default one lies below
// /var/lib/zuvo, which a benchmark leaves alone on the machine.
fs::path scratch(const fs::path& work) {
  fs::create_directories(work / "tmp");
  return work / "tmp";
}

fs::path buildPackage(const fs::path& work, std::size_t mib, bool many = false, std::size_t smallFiles = 0) {
  fs::remove_all(work / "src");
  if (smallFiles > 0) generateSmall(work / "src", smallFiles);
  else if (many) generateMany(work / "src", mib);
  else generate(work / "src", mib);
  ZuvoPackage builder(std::nullopt, scratch(work));
  CreatePackageOptions options;
  options.destination = work;
  const fs::path package = builder.create_package_archive(work / "src", options);
  fs::remove_all(work / "src");
  return package;
}

// Times measured inside one sandbox, so that neither side pays its start
// (namespaces, overlay mounts): the pipelines, then the tool.
struct InSandbox {
  double pipelines = 0;
  double tool = 0;
  long peakKiB = 0;  // of the whole run; the tool's is the largest
};

// `pipelines`, then `zuvo-package-manager -q -x` of `package` in `dir`, each
// timed by the shell inside one sandbox (as root).
InSandbox sandboxedRun(const std::string& pipelines, const fs::path& package, const fs::path& dir) {
  zuvo::test::Sandbox box;
  box.makeSystemDirs({"/var/log/zuvo", "/var/lib/zuvo/tmp"});
  fs::create_directories(dir);
  // The tool is chosen by the name it is started under.
  const fs::path tool = dir / "bin/zuvo-package-manager";
  fs::create_directories(tool.parent_path());
  fs::create_symlink(fs::canonical(std::getenv("ZUVO_BINARY")), tool);
  fs::create_directories(dir / "out");
  const fs::path times = dir / "times";
  const std::string script = fmt::format(
      "set -e; sync; a=$(date +%s%N); {}; b=$(date +%s%N); sync; cd '{}'; c=$(date +%s%N); '{}' -q -x '{}'; "
      "d=$(date +%s%N); echo $((b - a)) $((d - c)) > '{}'",
      pipelines, (dir / "out").string(), tool.string(), package.string(), times.string());
  const auto m = measured(box.programCommand("/bin/sh", {"-c", script}), box.home());
  if (m.exitCode != 0) throw std::runtime_error(fmt::format("the run in the sandbox failed with {}", m.exitCode));
  InSandbox result;
  long long pipelineNs = 0, toolNs = 0;
  std::ifstream(times) >> pipelineNs >> toolNs;
  result.pipelines = static_cast<double>(pipelineNs) / 1e9;
  result.tool = static_cast<double>(toolNs) / 1e9;
  result.peakKiB = m.peakKiB;
  return result;
}

// One package: "zstd -dc | tar x" of its inner archives (taken out of the
// package first, not timed), extract_package_archive and the tool.
void compare(const std::string& label, const fs::path& work, const fs::path& package) {
  std::cout << fmt::format("{}: {}, {} MiB file\n", label, package.filename().string(), fs::file_size(package) >> 20);
  const fs::path theirs = work / "theirs";
  fs::create_directories(theirs / "outer");
  run(fmt::format("tar -C '{}' -xf '{}'", (theirs / "outer").string(), package.string()));
  std::string pipelines = "set -e";
  for (const char* part : {"ZUVO", "CLIENT_DATA"}) {
    fs::create_directories(theirs / part);
    pipelines += fmt::format("; zstd -dc '{}' | tar -C '{}' -xf -", (theirs / "outer" / (std::string(part) + ".tar.zstd")).string(),
                             (theirs / part).string());
  }
  run("sync");
  const auto inner = measured({"/bin/sh", "-c", pipelines});
  if (inner.exitCode != 0) throw std::runtime_error("zstd -dc | tar x failed");

  run("sync");
  const double ours = timed([&] {
    ZuvoPackage extractor(std::nullopt, scratch(work));
    extractor.extract_package_archive(package, work / "ours");
  });
  run(fmt::format("diff -r '{}' '{}'", (work / "ours/CLIENT_DATA").string(), (theirs / "CLIENT_DATA").string()));
  std::cout << fmt::format("  zstd -dc | tar x of the inner archives: {:.2f} s\n", inner.seconds);
  std::cout << fmt::format("  extract_package_archive: {:.2f} s ({:.2f} x)\n", ours, ours / inner.seconds);
  fs::remove_all(work / "ours");

  if (!zuvo::test::Sandbox::available() || !std::getenv("ZUVO_BINARY")) {
    std::cout << "  zuvo-package-manager -x: skipped (needs root, private mount namespaces and ZUVO_BINARY)\n";
  } else {
    std::string again = "set -e";
    for (const char* part : {"ZUVO", "CLIENT_DATA"}) {
      fs::create_directories(theirs / "again" / part);
      again += fmt::format("; zstd -dc '{}' | tar -C '{}' -xf -",
                           (theirs / "outer" / (std::string(part) + ".tar.zstd")).string(),
                           (theirs / "again" / part).string());
    }
    const auto both = sandboxedRun(again, package, work / "tool");
    run(fmt::format("diff -r '{}' '{}'", (work / "tool/out/bench/CLIENT_DATA").string(),
                    (theirs / "CLIENT_DATA").string()));
    fs::remove_all(work / "tool");
    std::cout << fmt::format("  in the sandbox: zstd -dc | tar x {:.2f} s, zuvo-package-manager -x {:.2f} s "
                             "({:.2f} x), peak memory {} MiB\n",
                             both.pipelines, both.tool, both.tool / both.pipelines, both.peakKiB / 1024);
  }
  fs::remove_all(theirs);
}

// Packages of only small files: extract_package_archive beside
// "zstd -dc | tar x" of the inner archives, in `pairs` alternating pairs.
void compareSmall(const fs::path& work, const std::vector<std::size_t>& counts, int pairs) {
  using zuvo::bench::Step;
  std::cout << fmt::format("{:<14} {:<22} {:<22} {:<7} {:<7}\n", "files", "ours wall / CPU (s)",
                           "zstd | tar wall / CPU", "wall x", "CPU x");
  for (const std::size_t files : counts) {
    const fs::path dir = work / fmt::format("small{}", files);
    const fs::path package = buildPackage(dir, 0, false, files);
    const fs::path outer = dir / "outer";
    fs::create_directories(outer);
    run(fmt::format("tar -C '{}' -xf '{}' && cat '{}' > /dev/null", outer.string(), package.string(), package.string()));
    std::vector<Step> ours, theirs;
    for (int pair = 0; pair < pairs; ++pair) {
      const fs::path x1 = dir / "ours", x2 = dir / "theirs";
      auto oursStep = [&] {
        fs::remove_all(x1);
        run("sync");
        ours.push_back(zuvo::bench::measureStep([&] {
          ZuvoPackage extractor(std::nullopt, scratch(dir));
          extractor.extract_package_archive(package, x1);
        }));
      };
      auto theirsStep = [&] {
        fs::remove_all(x2);
        std::string pipelines = "set -e";
        for (const char* part : {"ZUVO", "CLIENT_DATA"}) {
          fs::create_directories(x2 / part);
          pipelines += fmt::format("; zstd -dc '{}' | tar -C '{}' -xf -", (outer / (std::string(part) + ".tar.zstd")).string(),
                                   (x2 / part).string());
        }
        run("sync");
        theirs.push_back(zuvo::bench::measureStep([&] { run(pipelines); }));
      };
      if (pair % 2 == 0) {
        oursStep();
        theirsStep();
      } else {
        theirsStep();
        oursStep();
      }
      if (pair == 0) run(fmt::format("diff -r '{}' '{}'", (x1 / "CLIENT_DATA").string(), (x2 / "CLIENT_DATA").string()));
    }
    const auto m = zuvo::bench::pairMedians(ours, theirs);
    std::cout << fmt::format("{:<14} {:6.2f} / {:<13.2f} {:6.2f} / {:<13.2f} {:<7.2f} {:<7.2f}\n", files, m.oursWall,
                             m.oursCpu, m.theirsWall, m.theirsCpu, m.wallRatio, m.cpuRatio);
    fs::remove_all(dir);
  }
  std::cout << fmt::format("(medians of {} alternating pairs; ratios are medians of the pairs' ratios)\n", pairs);
}

std::string loadAverage() {
  std::ifstream load("/proc/loadavg");
  std::string loadavg;
  std::getline(load, loadavg);
  return loadavg;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: package_extract_compare <work directory> [size in MiB] [many-files size in MiB]\n";
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  if (argc > 2 && std::string(argv[2]) == "small") {
    std::vector<std::size_t> counts;
    std::istringstream list(argc > 3 ? argv[3] : "80000,320000");
    for (std::string count; std::getline(list, count, ',');) counts.push_back(std::stoul(count));
    const int pairs = argc > 4 ? std::stoi(argv[4]) : 5;
    fs::remove_all(work);
    fs::create_directories(work);
    std::cout << "load at the start: " << loadAverage() << "\n";
    compareSmall(work, counts, pairs);
    std::cout << "load at the end: " << loadAverage() << "\n";
    fs::remove_all(work);
    return 0;
  }
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  const std::size_t manyMib = argc > 3 ? std::stoul(argv[3]) : mib;
  fs::remove_all(work);
  fs::create_directories(work);
  std::cout << "load at the start: " << loadAverage() << "\n";

  fs::path package;
  const double build = timed([&] { package = buildPackage(work / "big", mib); });
  std::cout << fmt::format("package of 8 MiB files ({} MiB source) built in {:.2f} s\n", mib, build);
  const long long before = bytesRead();
  ZuvoPackage metadata(package, scratch(work));
  std::cout << fmt::format("bytes read for the metadata: {} of {}\n", bytesRead() - before, fs::file_size(package));
  compare(fmt::format("{} MiB of 8 MiB files", mib), work / "big", package);
  fs::remove_all(work / "big");

  compare("64 MiB of 8 MiB files", work / "small", buildPackage(work / "small", 64));
  fs::remove_all(work / "small");

  compare(fmt::format("{} MiB of many files", manyMib), work / "many", buildPackage(work / "many", manyMib, true));
  fs::remove_all(work / "many");

  std::cout << "load at the end: " << loadAverage() << "\n";
  fs::remove_all(work);
  return 0;
}
