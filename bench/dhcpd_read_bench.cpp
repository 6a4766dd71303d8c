// Reading the DHCP server's configuration file (the DHCP backend holds the
// DHCP lock while it reads): one statement spread over 60,000 lines, one
// line of 60,000 statements, and 60,000 blank lines; the time grows
// linearly with the file's size.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "zuvo_legacy/Util/File/dhcpd_conf.hpp"

namespace {

using zuvo::legacy::DHCPDConfFile;
using zuvo::legacy::Lines;

Lines longStatement(int lines) {
  Lines out = {"option domain-name-servers 10.0.0.1\n"};
  for (int i = 1; i < lines; ++i) out.push_back(fmt::format("\t, 10.{}.{}.{}\n", i / 65536, i / 256 % 256, i % 256));
  out.back() += ";\n";
  return out;
}

Lines longLine(int statements) {
  std::string line;
  for (int i = 0; i < statements; ++i) line += fmt::format("max-lease-time {}; ", i);
  return {line + "\n"};
}

Lines blankLines(int lines) { return Lines(static_cast<std::size_t>(lines), "   \n"); }

void read(benchmark::State& state, const Lines& lines) {
  DHCPDConfFile file("/nonexistent/dhcpd.conf");
  for (auto _ : state) file.parse(lines);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

void BM_StatementOverManyLines(benchmark::State& state) { read(state, longStatement(static_cast<int>(state.range(0)))); }
void BM_ManyStatementsOnOneLine(benchmark::State& state) { read(state, longLine(static_cast<int>(state.range(0)))); }
void BM_BlankLines(benchmark::State& state) { read(state, blankLines(static_cast<int>(state.range(0)))); }

BENCHMARK(BM_StatementOverManyLines)->Arg(15000)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyStatementsOnOneLine)->Arg(15000)->Arg(60000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlankLines)->Arg(15000)->Arg(60000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
