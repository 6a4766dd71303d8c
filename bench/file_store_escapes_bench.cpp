// The File store escapes every text it writes into its INI files and removes
// the escapes from every text it reads; JSON values of those files get their
// line separators escaped. Each must take time linear in the text: these run
// them over 1 MiB texts made only of the characters they rewrite.
#include <benchmark/benchmark.h>

#include <string>

#include "zuvo_legacy/Backend/File/file_mapping.hpp"
#include "zuvocommon/utils/json.hpp"

namespace {

using namespace zuvo;
constexpr std::size_t kSize = 1024 * 1024;

void BM_EscapeLineBreaks(benchmark::State& s) {
  const std::string text(kSize, '\n');
  for (auto _ : s) benchmark::DoNotOptimize(legacy::backend::file::escapeText(text, "notes"));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * kSize));
}

void BM_UnescapeLineBreaks(benchmark::State& s) {
  std::string stored;
  for (std::size_t i = 0; i < kSize; ++i) stored += "\\n";
  for (auto _ : s) benchmark::DoNotOptimize(legacy::backend::file::unescapeText(stored));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * stored.size()));
}

void BM_UnescapePercents(benchmark::State& s) {
  const std::string stored(2 * kSize, '%');
  for (auto _ : s) benchmark::DoNotOptimize(legacy::backend::file::unescapeText(stored));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * stored.size()));
}

void BM_JsonLineSeparators(benchmark::State& s) {
  std::string json = "[\"";
  while (json.size() < kSize) json += "\xe2\x80\xa8";
  json += "\"]";
  for (auto _ : s) benchmark::DoNotOptimize(json_escape_line_separators(json));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * json.size()));
}

}  // namespace

BENCHMARK(BM_EscapeLineBreaks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnescapeLineBreaks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnescapePercents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLineSeparators)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
