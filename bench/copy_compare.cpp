// Copies a tree with the facade's copy and prints the seconds taken.
// Usage: copy_compare SRC DST
#include <chrono>
#include <cstdio>

#include "zuvo_legacy/System/file_tree.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SRC DST\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  zuvo::legacy::copy(zuvo::Value(argv[1]), zuvo::Value(argv[2]));
  std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
