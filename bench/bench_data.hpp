// Generated data and timing for the comparison programs: fast, reproducible, and about
// as compressible as package content (half random bytes, half text).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace zuvo::bench {

inline void fillMixed(std::string& buf, std::mt19937_64& gen) {
  static const std::string text = "Lorem ipsum dolor sit amet, setup.exe /S /quiet 1.0.2-3 product_id=example; ";
  for (std::size_t i = 0; i < buf.size(); i += 8) {
    std::uint64_t r = gen();
    for (std::size_t j = 0; j < 8 && i + j < buf.size(); ++j)
      buf[i + j] = (i / 4096) % 2 ? static_cast<char>(r >> (8 * j)) : text[(i + j) % text.size()];
  }
}

/// Writes `size` bytes of mixed data to `path`.
inline void writeMixedFile(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::ofstream out(path, std::ios::binary);
  std::string buf(1 << 20, '\0');
  while (size > 0) {
    fillMixed(buf, gen);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buf.size()));
    out.write(buf.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

/// Seconds taken by `f`.
inline double timed(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Measured {
  double seconds = 0;
  long peakKiB = 0;
  int exitCode = -1;
};

/// Runs argv (with HOME set to `home` when given) and reports its time and
/// peak memory.
inline Measured measured(const std::vector<std::string>& argv, const std::string& home = {}) {
  Measured m;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.peakKiB = usage.ru_maxrss;
  m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return m;
}

}  // namespace zuvo::bench
