// Extraction of a generated package file with extract_package_archive beside
// GNU tar and "zstd -dc | tar x" on the same file, in one run, and the bytes
// read to get the package's metadata.
//
//   package_extract_compare <work directory> [size in MiB, default 1024]
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "zuvocommon/package/archive.hpp"
#include "zuvocommon/package/package.hpp"

namespace fs = std::filesystem;
using zuvo::common::package::CreatePackageOptions;
using zuvo::common::package::ZuvoPackage;

namespace {

double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
  for (std::size_t i = 0; i < mib / 8; ++i) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: package_extract_compare <work directory> [size in MiB]\n";
    return 2;
  }
  const fs::path work = argv[1];
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  fs::remove_all(work);
  generate(work / "src", mib);
  ZuvoPackage builder;
  CreatePackageOptions options;
  options.destination = work;
  fs::path package;
  const double build = seconds([&] { package = builder.create_package_archive(work / "src", options); });
  std::cout << fmt::format("package {} ({} MiB source, {} MiB file), built in {:.2f} s\n", package.filename().string(),
                           mib, fs::file_size(package) >> 20, build);

  const long long before = bytesRead();
  ZuvoPackage metadata(package);
  std::cout << fmt::format("bytes read for the metadata: {} of {}\n", bytesRead() - before, fs::file_size(package));

  const double ours = seconds([&] {
    ZuvoPackage extractor;
    extractor.extract_package_archive(package, work / "ours");
  });
  const fs::path theirs = work / "theirs";
  fs::create_directories(theirs / "outer");
  const double outer = seconds([&] { run(fmt::format("tar -C '{}' -xf '{}'", (theirs / "outer").string(), package.string())); });
  const double inner = seconds([&] {
    for (const char* part : {"ZUVO", "CLIENT_DATA"}) {
      fs::create_directories(theirs / part);
      run(fmt::format("zstd -dc '{}' | tar -C '{}' -xf -", (theirs / "outer" / (std::string(part) + ".tar.zstd")).string(),
                      (theirs / part).string()));
    }
  });
  run(fmt::format("diff -r '{}' '{}'", (work / "ours/CLIENT_DATA").string(), (theirs / "CLIENT_DATA").string()));
  std::cout << fmt::format("extract_package_archive: {:.2f} s\n", ours);
  std::cout << fmt::format("tar x of the package: {:.2f} s; zstd -dc | tar x of its inner archives: {:.2f} s\n", outer,
                           inner);
  std::cout << fmt::format("ratio to the inner archives alone: {:.2f} x; to tar x plus inner: {:.2f} x (goal <= 1.0)\n",
                           ours / inner, ours / (outer + inner));
  fs::remove_all(work);
  return 0;
}
