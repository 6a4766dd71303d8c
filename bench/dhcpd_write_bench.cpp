// Writing the DHCP server's configuration file back (the DHCP backend holds
// the DHCP lock while it writes): nested groups, one per line without
// indentation or with one blank per level, and all on one line; the time
// grows linearly with the file's size whatever the nesting.
#include <benchmark/benchmark.h>

#include <string>

#include "zuvo_legacy/Util/File/dhcpd_conf.hpp"

namespace {

using zuvo::legacy::DHCPDConfFile;
using zuvo::legacy::Lines;

Lines nested(int depth, bool indented, bool oneLine) {
  std::string text = "subnet 10.0.0.0 netmask 255.0.0.0 {\n";
  auto indent = [&](int level) { return indented ? std::string(static_cast<std::size_t>(level), ' ') : std::string(); };
  for (int i = 0; i < depth; ++i) text += oneLine ? "group { " : indent(i + 1) + "group {\n";
  text += indent(depth + 1) + "filename \"deep.0\";\n";
  for (int i = depth; i-- > 0;) text += oneLine ? "} " : indent(i + 1) + "}\n";
  return {text + "}\n"};
}

void write(benchmark::State& state, const Lines& lines) {
  DHCPDConfFile file("/nonexistent/dhcpd.conf");
  file.parse(lines);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = file.getGlobalBlock()->asText();
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_NestedGroups(benchmark::State& state) { write(state, nested(static_cast<int>(state.range(0)), false, false)); }
void BM_NestedGroupsIndented(benchmark::State& state) {
  write(state, nested(static_cast<int>(state.range(0)), true, false));
}
void BM_NestedGroupsOnOneLine(benchmark::State& state) {
  write(state, nested(static_cast<int>(state.range(0)), false, true));
}

BENCHMARK(BM_NestedGroups)->Arg(1000)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedGroupsIndented)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedGroupsOnOneLine)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
