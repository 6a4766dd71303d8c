// What the trace of an error costs beside the error alone: an error thrown,
// caught and put into text, with and without its trace (the project's
// frames named from the symbol table). `trace_bench --once` measures the
// first trace of a fresh process instead (what a tool that ends with an
// error pays): its time and the growth of the peak resident memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/stack_trace.hpp"

// In the project's namespace: traces show the project's frames only.
namespace zuvo::bench {

[[gnu::noinline]] void failDeep(int depth) {
  if (depth == 0) throw zuvo::RuntimeError("Package file does not exist");
  failDeep(depth - 1);
  benchmark::ClobberMemory();
}

void BM_ErrorUntraced(benchmark::State& state) {
  for (auto _ : state) {
    try {
      failDeep(8);
    } catch (const zuvo::Exception& e) {
      benchmark::DoNotOptimize(e.text());
    }
  }
}
BENCHMARK(BM_ErrorUntraced);

void BM_ErrorTraced(benchmark::State& state) {
  for (auto _ : state) {
    try {
      failDeep(8);
    } catch (const zuvo::Exception& e) {
      benchmark::DoNotOptimize(e.text());
      benchmark::DoNotOptimize(e.trace());
    }
  }
}
BENCHMARK(BM_ErrorTraced)->Unit(benchmark::kMillisecond);

long peakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int once(bool places) {
  zuvo::setTraceSourcePlaces(places);
  const long before = peakKiB();
  const double cpu = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::string trace;
  try {
    failDeep(8);
  } catch (const zuvo::Exception& e) {
    trace = e.trace();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("first trace%s: %.1f ms wall, %.1f ms CPU, peak resident memory +%.1f MiB (%zu bytes of trace)\n",
              places ? " with source places" : "", wall * 1e3, (cpuSeconds() - cpu) * 1e3,
              static_cast<double>(peakKiB() - before) / 1024.0, trace.size());
  return trace.empty() ? 1 : 0;
}

}  // namespace zuvo::bench

using zuvo::bench::once;

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--once") == 0) return once(argc > 2 && std::strcmp(argv[2], "--places") == 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
