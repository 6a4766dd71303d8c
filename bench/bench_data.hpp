// Generated data and timing for the comparison programs: fast, reproducible, and about
// as compressible as package content (half random bytes, half text).
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

/// User and system seconds of this process (all its threads) and of the
/// children it waited for.
inline double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

/// Wall and CPU seconds of one step.
struct Step {
  double wall = 0, cpu = 0;
};

inline Step measureStep(const std::function<void()>& work) {
  const double before = cpuSeconds();
  Step step;
  step.wall = timed(work);
  step.cpu = cpuSeconds() - before;
  return step;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

/// Medians of alternating pairs of steps (ours, the peer's), and the
/// medians of the pairs' ratios.
struct PairMedians {
  double oursWall = 0, oursCpu = 0, theirsWall = 0, theirsCpu = 0, wallRatio = 0, cpuRatio = 0;
};

inline PairMedians pairMedians(const std::vector<Step>& ours, const std::vector<Step>& theirs) {
  std::vector<double> ow, oc, tw, tc, rw, rc;
  for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
    ow.push_back(ours[i].wall);
    oc.push_back(ours[i].cpu);
    tw.push_back(theirs[i].wall);
    tc.push_back(theirs[i].cpu);
    rw.push_back(ours[i].wall / theirs[i].wall);
    rc.push_back(ours[i].cpu / theirs[i].cpu);
  }
  return {median(ow), median(oc), median(tw), median(tc), median(rw), median(rc)};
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
