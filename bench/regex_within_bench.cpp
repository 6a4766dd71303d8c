// Bounded searches (Regex::matchesWithin, the hardware audit's `Condition`
// entries) on values up to 1 MiB at the inventory's budget of 16 steps per
// byte: patterns that do not backtrack without bound get their answer, and
// the ones that do give up; both well within a second. The label says which
// answer the search gave.
#include <benchmark/benchmark.h>

#include <string>

#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace {

constexpr std::uint64_t kStepsPerByte = 16;  // the inventory's budget

std::string alternating(std::size_t bytes, char last) {
  std::string s;
  while (s.size() + 2 < bytes) s += "ab";
  return s + last;
}

std::string dotted(std::size_t bytes, char last) {
  std::string s;
  while (s.size() + 3 < bytes) s += "1.";
  return s + "12" + last;
}

void search(benchmark::State& state, const char* pattern, const std::string& subject) {
  const zuvo::common::Regex regex(pattern);
  std::string answer;
  for (auto _ : state) {
    try {
      answer = regex.matchesWithin(subject, kStepsPerByte) ? "holds" : "does not hold";
    } catch (const zuvo::ValueError&) {
      answer = "gave up";
    }
  }
  state.SetLabel(answer);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * subject.size()));
}

constexpr std::size_t kMiB = 1024 * 1024;

void BM_AlternativesRepeated(benchmark::State& state) { search(state, "(a|b)*c", alternating(kMiB, 'c')); }
void BM_AlternativesRepeatedNoMatch(benchmark::State& state) { search(state, "(a|b)*c", alternating(kMiB, 'd')); }
// The budget spent on deep backtracking: "c" is there (first), and each
// start position runs the repeat to the end before it fails.
void BM_AlternativesRepeatedEndNoMatch(benchmark::State& state) {
  search(state, "(a|b)*c$", "c" + alternating(kMiB - 1, 'd'));
}
void BM_DottedNumbers(benchmark::State& state) { search(state, "(\\d+\\.)+\\d+x", dotted(kMiB, 'x')); }
void BM_DottedNumbersNoMatch(benchmark::State& state) { search(state, "(\\d+\\.)+\\d+x", dotted(kMiB, 'y')); }
void BM_BackReferenceFar(benchmark::State& state) {
  search(state, "b(a)\\1", std::string(kMiB - 3, 'x') + "baa");
}
void BM_BackReferencesCubic(benchmark::State& state) { search(state, "(.*)\\1\\1$", std::string(kMiB, 'a')); }
void BM_NestedRepeatsExponential(benchmark::State& state) {
  search(state, "^(\\w+\\s?)*$", std::string(40, 'a') + "!");
}
void BM_NestedRepeatsLong(benchmark::State& state) { search(state, "^(\\w+\\s?)*$", std::string(kMiB, 'a') + "!"); }

BENCHMARK(BM_AlternativesRepeated)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlternativesRepeatedNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlternativesRepeatedEndNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DottedNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DottedNumbersNoMatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackReferenceFar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackReferencesCubic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedRepeatsExponential)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedRepeatsLong)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
