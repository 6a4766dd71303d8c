// The value evaluator of hardware-audit configuration texts runs texts an
// administrator (or a package) wrote: every evaluation its bounds accept
// must end quickly. These are the searches that used to take text length
// times pattern length (find, count, replace, split over a large text with
// a long, almost matching pattern) and title-casing, each at the size the
// bounds still accept.
#include <benchmark/benchmark.h>

#include <exception>
#include <string>
#include <vector>

#include "zuvo_legacy/System/value_operations.hpp"

namespace {

using namespace zuvo;
using zuvo::legacy::value_ops::ExpressionPart;
using zuvo::legacy::value_ops::evaluateExpression;

const Value& largeText() {
  static const Value text(std::string(1024 * 1024 - 1, 'a'));
  return text;
}

/// A pattern that almost matches everywhere in the large text: `as` times
/// "a" and a "b", as a literal of the configuration text (at most 64 KiB).
std::string nearMiss(std::size_t as) { return "'" + std::string(as, 'a') + "b'"; }

/// `#text#.<operation>(<near miss><rest>)` repeated `times` times as a chain,
/// the patterns as long as the size of a configuration text allows.
std::vector<ExpressionPart> chain(const std::string& operation, const std::string& rest, int times) {
  const std::size_t as = 60'000 / static_cast<std::size_t>(times);
  std::string calls;
  for (int i = 0; i < times; ++i) calls += "." + operation + "(" + nearMiss(as) + rest + ")";
  return {ExpressionPart::term(largeText(), "#text#"), ExpressionPart::text(calls)};
}

/// Runs the evaluation; one that the work bound refuses counts as done (the
/// point is how long it takes either way).
void evaluate(benchmark::State& state, const std::vector<ExpressionPart>& parts) {
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(evaluateExpression(parts));
    } catch (const std::exception& e) {
      const std::string message = e.what();
      state.SetLabel("refused: " + message.substr(message.rfind(':') + 1));
    }
  }
}

void BM_FindNearMiss(benchmark::State& s) { evaluate(s, chain("find", "", 1)); }
void BM_CountNearMiss(benchmark::State& s) { evaluate(s, chain("count", "", 1)); }
void BM_SplitNearMiss(benchmark::State& s) { evaluate(s, chain("split", "", 1)); }
void BM_ReplaceNearMissChainOf30(benchmark::State& s) { evaluate(s, chain("replace", ", 'x'", 30)); }
void BM_RsplitNearMiss(benchmark::State& s) {
  evaluate(s, {ExpressionPart::term(largeText(), "#text#"), ExpressionPart::text(".rsplit('b" + std::string(60'000, 'a') + "')")});
}
void BM_InNearMiss(benchmark::State& s) {
  evaluate(s, {ExpressionPart::text(nearMiss(60'000) + " in "), ExpressionPart::term(largeText(), "#text#")});
}

/// title() chained over a 1 MiB text until the work bound stops it.
void titleChain(benchmark::State& s, const std::string& unit) {
  std::string text;
  while (text.size() + unit.size() < 1024 * 1024) text += unit;
  std::string calls;
  for (int i = 0; i < 40; ++i) calls += ".title()";
  evaluate(s, {ExpressionPart::term(Value(text), "#text#"), ExpressionPart::text(calls)});
}
void BM_TitleUncasedChain(benchmark::State& s) { titleChain(s, "\xe4\xb8\xad"); }           // a CJK ideograph
void BM_TitleCasedNonAsciiChain(benchmark::State& s) { titleChain(s, "\xc3\xa9 "); }      // "é "
void BM_TitleNonAsciiWordsChain(benchmark::State& s) { titleChain(s, "\xc3\xa9\xc3\xa9 "); }  // "éé "
void BM_TitleMixedChain(benchmark::State& s) { titleChain(s, "\xc3\x9f\xef\xac\x81-1 "); }  // ß, ﬁ ligature

void BM_StripLongCharacterSet(benchmark::State& s) {
  // 20,000 different characters: "\u4e00" onwards, one per code point.
  std::string chars;
  for (char32_t c = 0x4e00; c < 0x4e00 + 20'000; ++c) {
    chars += static_cast<char>(0xe0 | (c >> 12));
    chars += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    chars += static_cast<char>(0x80 | (c & 0x3f));
  }
  evaluate(s, {ExpressionPart::term(largeText(), "#text#"), ExpressionPart::text(".strip('" + chars + "')")});
}

}  // namespace

BENCHMARK(BM_FindNearMiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountNearMiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitNearMiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsplitNearMiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InNearMiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceNearMissChainOf30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TitleUncasedChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TitleCasedNonAsciiChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TitleNonAsciiWordsChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TitleMixedChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripLongCharacterSet)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
