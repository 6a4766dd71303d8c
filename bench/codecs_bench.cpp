// Decoding a large JSON-RPC-like result (a list of ~300k maps of 10-15 fields,
// about 100 MB of JSON) and its MessagePack form into Value.
//
// Run: build/bench/codecs_bench [--benchmark_filter=...]
// bench/codecs_compare.sh runs this and the same decoding with Python's json
// and msgpack modules on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/msgpack.hpp"

namespace {

// Each field is either constant or computed from i, so every run builds the same data. The values
// mix long, short and empty strings, null, booleans, integers and doubles, which takes the codecs
// through their different value types.
zuvo::Value makeResult(int count) {
  zuvo::List list;
  list.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    zuvo::Map m;
    std::string n = std::to_string(i);
    m.append("id", "client-" + n + ".domain.example.org");
    m.append("type", "ZuvoClient");
    m.append("description", "Workstation number " + n + " in building " + std::to_string(i % 17));
    m.append("notes", "");
    // The last part runs from 10 to 98, so the address always has two digits there.
    m.append("hardwareAddress", "00:1a:2b:3c:4d:" + std::to_string(10 + i % 89));
    m.append("ipAddress", "10.0." + std::to_string(i % 250) + "." + std::to_string(i % 199));
    m.append("inventoryNumber", "INV-" + n);
    m.append("created", "2024-01-02 03:04:05");
    m.append("lastSeen", "2026-11-30 12:00:00");
    m.append("zuvoHostKey", "0123456789abcdef0123456789abcdef");
    m.append("oneTimePassword", zuvo::Value());
    // The added number stays between 1000 and 9998, which completes the last UUID group to twelve
    // digits.
    m.append("systemUUID", "4c4c4544-0032-3510-8052-b4c04f4d" + std::to_string(1000 + i % 8999));
    m.append("isMasterDepot", i % 2 == 0);
    m.append("priority", i % 100);
    m.append("weight", 0.5 * (i % 7));
    m.append("ident", "client-" + n + ".domain.example.org");
    list.push_back(zuvo::Value(std::move(m)));
  }
  return zuvo::Value(std::move(list));
}

// Built on the first call and kept for the life of the program. The benchmarks call this before
// their loops, so building the text is not timed.
const std::string& jsonText() {
  static const std::string text = zuvo::json_encode(makeResult(300000));
  return text;
}

// Encodes the decoded JSON text rather than a fresh makeResult, so both formats hold the value
// that the JSON decoder yields.
const std::string& msgpackBytes() {
  static const std::string bytes = zuvo::msgpack_encode(zuvo::json_decode(jsonText()));
  return bytes;
}

// The decoded value is a temporary, so the time includes freeing it as well as building it.
void BM_JsonDecode(benchmark::State& state) {
  const std::string& text = jsonText();
  for (auto _ : state) benchmark::DoNotOptimize(zuvo::json_decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The rate counts MessagePack bytes, while BM_JsonDecode counts JSON bytes. To compare the two
// formats, use the milliseconds, as the same data has a different size in each.
void BM_MsgpackDecode(benchmark::State& state) {
  const std::string& bytes = msgpackBytes();
  for (auto _ : state) benchmark::DoNotOptimize(zuvo::msgpack_decode(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The value is decoded once before the loop, so only encoding is timed.
void BM_JsonEncode(benchmark::State& state) {
  zuvo::Value v = zuvo::json_decode(jsonText());
  for (auto _ : state) benchmark::DoNotOptimize(zuvo::json_encode(v));
}

// A fixed count of three passes replaces the library's search for a suitable number of iterations.
BENCHMARK(BM_JsonDecode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MsgpackDecode)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_JsonEncode)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // --write-data DIR: write the two inputs for the comparison script and stop.
  if (argc == 3 && std::string(argv[1]) == "--write-data") {
    std::ofstream(std::string(argv[2]) + "/result.json", std::ios::binary) << jsonText();
    std::ofstream(std::string(argv[2]) + "/result.msgpack", std::ios::binary) << msgpackBytes();
    return 0;
  }
  // Initialize takes the library's own options out of argv, so --write-data has to be handled
  // before it.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
