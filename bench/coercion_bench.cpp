// Coercion runs for every attribute of every object the service client
// receives: these measure the common single-value paths and a list variant.
#include <benchmark/benchmark.h>

#include <string>

#include "zuvocommon/types/coercion.hpp"

namespace {

using namespace zuvo;
using namespace zuvo::common;

// The caller builds the input once, so the loop times only the coercion and the release of its
// result. The function names below can be passed bare because each must name a single function; an
// overloaded one would leave F undeduced.
template <class F>
void runOn(benchmark::State& state, F f, const Value& input) {
  for (auto _ : state) benchmark::DoNotOptimize(f(input));
}

void BM_ProductId(benchmark::State& s) { runOn(s, forceProductId, Value(" My.Product-Name_1 ")); }
void BM_HostId(benchmark::State& s) { runOn(s, forceHostId, Value("Client-042.Branch.Example.Org")); }
void BM_ProductVersion(benchmark::State& s) { runOn(s, forceProductVersion, Value("4.3.26.3")); }
void BM_Timestamp(benchmark::State& s) { runOn(s, forceZuvoTimestamp, Value("2024-01-02 03:04:05.123")); }
void BM_HardwareAddress(benchmark::State& s) { runOn(s, forceHardwareAddress, Value("00-1A-2B-3C-4D-5E")); }
void BM_IPAddress(benchmark::State& s) { runOn(s, forceIPAddress, Value("FE80:0:0:0:0:0:0:1")); }
void BM_Bool(benchmark::State& s) { runOn(s, forceBool, Value("Yes")); }
void BM_Int(benchmark::State& s) { runOn(s, forceInt, Value(" 42 ")); }
void BM_UUID(benchmark::State& s) { runOn(s, forceUUID, Value("{12345678-1234-5678-1234-567812345678}")); }
// The first two bytes are the UTF-8 form of Ä, so lowering has to go beyond ASCII. The hex escape
// ends at P only because P is no hex digit; a letter from A to F there would be read as part of
// it.
void BM_LowerNonAscii(benchmark::State& s) { runOn(s, forceStringLower, Value("\xc3\x84PFEL-STRASSE")); }
void BM_ActionRequest(benchmark::State& s) { runOn(s, forceActionRequest, Value("Setup")); }

// Counting 1000 items per pass gives a rate per id, which can be set beside BM_ProductId. The
// factor must match the loop that fills the list.
void BM_ProductIdList(benchmark::State& s) {
  List ids;
  for (int i = 0; i < 1000; ++i) ids.emplace_back("product-" + std::to_string(i));
  Value input(std::move(ids));
  for (auto _ : s) benchmark::DoNotOptimize(forceProductIdList(input));
  s.SetItemsProcessed(s.iterations() * 1000);
}

// The text grows in steps of two bytes from the 7 of the scheme and stops at 1048577, just past 1
// MiB. With so many short path segments, a cost that grows faster than the length would show
// clearly.
void BM_UrlMegabyte(benchmark::State& s) {
  std::string url = "http://";
  while (url.size() < (1u << 20)) url += "a/";
  // The string is not moved, because its size is still needed for the byte count.
  Value input(url);
  for (auto _ : s) benchmark::DoNotOptimize(forceUrl(input));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * url.size()));
}

// Repeats a 7-byte piece 149797 times, giving 1048579 bytes with a dot at the end of each piece.
void BM_ConfigIdMegabyte(benchmark::State& s) {
  std::string id;
  while (id.size() < (1u << 20)) id += "config.";
  Value input(id);
  for (auto _ : s) benchmark::DoNotOptimize(forceConfigId(input));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * id.size()));
}

BENCHMARK(BM_ProductId);
BENCHMARK(BM_HostId);
BENCHMARK(BM_ProductVersion);
BENCHMARK(BM_Timestamp);
BENCHMARK(BM_HardwareAddress);
BENCHMARK(BM_IPAddress);
BENCHMARK(BM_Bool);
BENCHMARK(BM_Int);
BENCHMARK(BM_UUID);
BENCHMARK(BM_LowerNonAscii);
BENCHMARK(BM_ActionRequest);
BENCHMARK(BM_ProductIdList);
BENCHMARK(BM_UrlMegabyte);
BENCHMARK(BM_ConfigIdMegabyte);

}  // namespace

BENCHMARK_MAIN();
