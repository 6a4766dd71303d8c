// The generic filter test over 300k host hashes: an equality condition, a
// "*" pattern and a version comparison.
#include <benchmark/benchmark.h>

#include "zuvo_legacy/Backend/Base/object_hash_matches.hpp"

namespace {

using namespace zuvo;

constexpr int kHosts = 300000;

// Built on the first call and then shared by all the benchmarks here, which only read it. The run
// function fetches it before its loop, so building it is not timed.
const std::vector<Map>& hostHashes() {
  static const std::vector<Map> hashes = [] {
    std::vector<Map> out;
    out.reserve(kHosts);
    for (int i = 0; i < kHosts; ++i) {
      out.push_back(Map{{"description", "office pc " + std::to_string(i)},
                        {"notes", ""},
                        {"hardwareAddress", "00:11:22:33:44:55"},
                        {"ipAddress", "10.0.0.1"},
                        {"inventoryNumber", std::to_string(i)},
                        {"systemUUID", Value()},
                        {"created", "2024-01-02 03:04:05"},
                        {"lastSeen", "2024-01-02 03:04:05"},
                        {"agentVersion", std::to_string(4 + i % 3) + ".2." + std::to_string(i % 10)},
                        {"id", "client" + std::to_string(i) + ".domain.test"},
                        {"type", "ZuvoClient"}});
    }
    return out;
  }();
  return hashes;
}

// Adds up the results of all the tests and hands the sum to DoNotOptimize, so the compiler cannot
// drop the calls. One item is one hash tested against the whole filter.
void run(benchmark::State& state, const Map& filter) {
  const auto& hashes = hostHashes();
  for (auto _ : state) {
    int matched = 0;
    for (const Map& hash : hashes) matched += legacy::backend::objectHashMatches(hash, filter);
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * kHosts);
}

// Exactly one of the generated hosts has this id.
void BM_Equality(benchmark::State& state) { run(state, Map{{"id", "client4711.domain.test"}}); }
// The ids that fit the pattern have numbers starting with 47: 47 itself, 470 to 479, 4700 to 4799
// and 47000 to 47999, 1111 in all.
void BM_Wildcard(benchmark::State& state) { run(state, Map{{"id", "client47*.domain.test"}}); }
void BM_Version(benchmark::State& state) { run(state, Map{{"agentVersion", ">=5.2.5"}}); }
// Two conditions in one filter: the pattern fits descriptions whose number starts with 1, and the
// type asked for differs as text from the ZuvoClient in the hashes.
void BM_TypeAndWildcard(benchmark::State& state) {
  run(state, Map{{"description", "*pc 1*"}, {"type", "Host"}});
}

BENCHMARK(BM_Equality)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wildcard)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeAndWildcard)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
