// Extraction of a generated package file beside "zstd -dc | tar x" of its
// inner archives, in one run: extract_package_archive in this process and
// the real `zuvo-package-manager -x` (in the test sandbox, as root), with
// the tool's peak memory for the package and for one of 64 MiB; and the
// bytes read to get the package's metadata.
//
//   ZUVO_BINARY=build/src/zuvo package_extract_compare <work directory> [size in MiB, default 1024]
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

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

// Files of 8 MiB: half random (incompressible), half text, as package data is.
void generate(const fs::path& src, std::size_t mib) {
  fs::create_directories(src / "ZUVO");
  std::ofstream(src / "ZUVO/control.toml") << "[Package]\nversion = \"1\"\ndepends = []\n\n[Product]\n"
                                               "type = \"LocalbootProduct\"\nid = \"bench\"\nname = \"Bench\"\n"
                                               "version = \"1.0\"\npriority = 0\n";
  std::mt19937_64 random(42);
  std::string chunk(8 << 20, '\0');
  for (std::size_t i = 0; i < std::max<std::size_t>(mib / 8, 1); ++i) {
    const fs::path file = src / "CLIENT_DATA" / fmt::format("dir{}", i % 16) / fmt::format("file{}.bin", i);
    fs::create_directories(file.parent_path());
    if (i % 2 == 0) {
      for (std::size_t j = 0; j < chunk.size(); j += 8) {
        const std::uint64_t r = random();
        std::memcpy(chunk.data() + j, &r, 8);
      }
    } else {
      for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = "package data line\n"[j % 18];
    }
    std::ofstream(file, std::ios::binary).write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

fs::path buildPackage(const fs::path& work, std::size_t mib) {
  fs::remove_all(work / "src");
  generate(work / "src", mib);
  ZuvoPackage builder;
  CreatePackageOptions options;
  options.destination = work;
  const fs::path package = builder.create_package_archive(work / "src", options);
  fs::remove_all(work / "src");
  return package;
}

// `zuvo-package-manager -q -x` of `package` in `dir`, in the sandbox.
zuvo::bench::Measured toolExtract(const fs::path& package, const fs::path& dir) {
  zuvo::test::Sandbox box;
  box.makeSystemDirs({"/var/log/zuvo", "/var/lib/zuvo/tmp"});
  fs::create_directories(dir);
  box.setWorkingDirectory(dir.string());
  auto m = measured(box.command("zuvo-package-manager", {"-q", "-x", package.string()}), box.home());
  if (m.exitCode != 0) throw std::runtime_error(fmt::format("zuvo-package-manager -x failed with {}", m.exitCode));
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: package_extract_compare <work directory> [size in MiB]\n";
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  fs::remove_all(work);
  fs::create_directories(work);
  fs::path package;
  const double build = timed([&] { package = buildPackage(work, mib); });
  std::cout << fmt::format("package {} ({} MiB source, {} MiB file), built in {:.2f} s\n", package.filename().string(),
                           mib, fs::file_size(package) >> 20, build);

  const long long before = bytesRead();
  ZuvoPackage metadata(package);
  std::cout << fmt::format("bytes read for the metadata: {} of {}\n", bytesRead() - before, fs::file_size(package));

  // The standard programs: the inner archives taken out of the package
  // (not timed), then "zstd -dc | tar x" of each.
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
    ZuvoPackage extractor;
    extractor.extract_package_archive(package, work / "ours");
  });
  run(fmt::format("diff -r '{}' '{}'", (work / "ours/CLIENT_DATA").string(), (theirs / "CLIENT_DATA").string()));
  std::cout << fmt::format("zstd -dc | tar x of the inner archives: {:.2f} s\n", inner.seconds);
  std::cout << fmt::format("extract_package_archive: {:.2f} s ({:.2f} x)\n", ours, ours / inner.seconds);
  fs::remove_all(work / "ours");

  if (!zuvo::test::Sandbox::available() || !std::getenv("ZUVO_BINARY")) {
    std::cout << "zuvo-package-manager -x: skipped (needs root, private mount namespaces and ZUVO_BINARY)\n";
  } else {
    run("sync");
    const auto tool = toolExtract(package, work / "tool");
    run(fmt::format("diff -r '{}' '{}'", (work / "tool/bench/CLIENT_DATA").string(), (theirs / "CLIENT_DATA").string()));
    fs::remove_all(work / "tool");
    fs::remove_all(theirs);
    const fs::path small = buildPackage(work / "small", 64);
    const auto smallTool = toolExtract(small, work / "small/tool");
    std::cout << fmt::format("zuvo-package-manager -x: {:.2f} s ({:.2f} x), peak memory {} MiB ({} MiB for a 64 MiB package)\n",
                             tool.seconds, tool.seconds / inner.seconds, tool.peakKiB / 1024, smallTool.peakKiB / 1024);
  }
  std::ifstream load("/proc/loadavg");
  std::string loadavg;
  std::getline(load, loadavg);
  std::cout << "load: " << loadavg << "\n";
  fs::remove_all(work);
  return 0;
}
