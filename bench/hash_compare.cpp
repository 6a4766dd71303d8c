// Times compute_file_hash on one file for each digest and prints
// "<algorithm> <seconds> <digest>" per line (see hash_compare.sh).
#include <chrono>
#include <cstdio>
#include <exception>

#include "zuvocommon/utils/file_hash.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  try {
    for (const char* algorithm : {"md5", "blake3"}) {
      auto start = std::chrono::steady_clock::now();
      std::string digest = zuvo::common::compute_file_hash(argv[1], algorithm);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%s %.3f %s\n", algorithm, secs, digest.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
