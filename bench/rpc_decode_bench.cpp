// Decoding a pre-encoded JSON-RPC answer of 300,000 host objects in each of
// the three wire encodings (plain JSON, gzip JSON, MessagePack in an LZ4
// frame), as the service client does, and turning the result into objects.
//
// Run: build/bench/rpc_decode_bench [--benchmark_filter=...]
// bench/rpc_decode_compare.sh runs this and Python's json/msgpack on the same bytes.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "zuvocommon/client/jsonrpc.hpp"
#include "zuvocommon/objects/serialization.hpp"
#include "zuvocommon/utils/compression.hpp"
#include "zuvocommon/utils/json.hpp"
#include "zuvocommon/utils/msgpack.hpp"

namespace {

using zuvo::common::client::jsonrpc_decode_answer;

constexpr int kObjects = 300000;

// The answer as the service writes it: wire forms of ZuvoClient objects.
const std::string& answerJson() {
  static const std::string text = [] {
    std::string out = R"({"jsonrpc":"2.0","id":"0b7e3c4a-5d2f-4e8a-9b1c-2d3e4f5a6b7c","result":[)";
    out.reserve(static_cast<std::size_t>(kObjects) * 420);
    for (int i = 0; i < kObjects; ++i) {
      if (i) out += ',';
      fmt::format_to(std::back_inserter(out),
                     R"({{"id":"client-{0}.branch-{1}.zuvo.test","description":"Workstation {0}","notes":"",)"
                     R"("hardwareAddress":"00:1a:2b:{2:02x}:{3:02x}:{4:02x}","ipAddress":"10.{1}.{3}.{4}",)"
                     R"("inventoryNumber":"INV-{0}","oneTimePassword":null,"created":"2024-01-02 03:04:05",)"
                     R"("lastSeen":"2026-11-30 12:{5:02d}:00","systemUUID":null,"type":"ZuvoClient",)"
                     R"("ident":"client-{0}.branch-{1}.zuvo.test"}})",
                     i, i % 40, (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff, i % 60);
    }
    out += R"(],"error":null})";
    return out;
  }();
  return text;
}

const std::string& answerGzip() {
  static const std::string bytes = zuvo::common::compress_data(answerJson(), "gzip");
  return bytes;
}

const std::string& answerMsgpackLz4() {
  static const std::string bytes =
      zuvo::common::compress_data(zuvo::msgpack_encode(zuvo::json_decode(answerJson())), "lz4", 0, true);
  return bytes;
}

enum class Encoding { json, gzip, msgpack_lz4 };

zuvo::Value decode(Encoding e) {
  switch (e) {
    case Encoding::json:
      return jsonrpc_decode_answer(answerJson(), "application/json", "");
    case Encoding::gzip:  // the HTTP layer undoes gzip while reading; counted here too
      return jsonrpc_decode_answer(zuvo::common::decompress_data(answerGzip(), "gzip"), "application/json", "");
    case Encoding::msgpack_lz4:
      return jsonrpc_decode_answer(answerMsgpackLz4(), "application/msgpack", "lz4");
  }
  return {};
}

std::size_t wireSize(Encoding e) {
  switch (e) {
    case Encoding::json:
      return answerJson().size();
    case Encoding::gzip:
      return answerGzip().size();
    case Encoding::msgpack_lz4:
      return answerMsgpackLz4().size();
  }
  return 0;
}

// Encodes outside the timing and decodes once, so that the heap has grown
// to its working size before the first timed round.
void warmUp(Encoding e) { benchmark::DoNotOptimize(decode(e)); }

void BM_Decode(benchmark::State& state, Encoding e) {
  warmUp(e);
  for (auto _ : state) benchmark::DoNotOptimize(decode(e));
  state.counters["wire_MB"] = static_cast<double>(wireSize(e)) / 1e6;
}

void BM_DecodeToObjects(benchmark::State& state, Encoding e) {
  warmUp(e);
  for (auto _ : state) {
    zuvo::Value answer = decode(e);
    zuvo::Value objects = zuvo::common::deserialize(std::move(answer["result"]));
    benchmark::DoNotOptimize(objects);
  }
}

BENCHMARK_CAPTURE(BM_Decode, json, Encoding::json)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Decode, gzip_json, Encoding::gzip)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_Decode, msgpack_lz4, Encoding::msgpack_lz4)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_DecodeToObjects, json, Encoding::json)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_DecodeToObjects, gzip_json, Encoding::gzip)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(BM_DecodeToObjects, msgpack_lz4, Encoding::msgpack_lz4)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

// --once FILE ENCODING [objects]: one decode of FILE in a fresh process, as a
// tool does it (json, gzip_json or msgpack_lz4); prints the time and the
// process's peak resident memory (the input is counted, as in a tool).
int decodeOnce(const std::string& path, const std::string& encoding, bool objects) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string data(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const double cpuBefore = static_cast<double>(before.ru_utime.tv_sec + before.ru_stime.tv_sec) +
                           static_cast<double>(before.ru_utime.tv_usec + before.ru_stime.tv_usec) / 1e6;
  const auto start = std::chrono::steady_clock::now();
  zuvo::Value answer;
  if (encoding == "json") {
    answer = jsonrpc_decode_answer(std::move(data), "application/json", "");
  } else if (encoding == "gzip_json") {
    answer = jsonrpc_decode_answer(zuvo::common::decompress_data(data, "gzip"), "application/json", "");
  } else {
    answer = jsonrpc_decode_answer(std::move(data), "application/msgpack", "lz4");
  }
  zuvo::Value result;
  if (objects) result = zuvo::common::deserialize(std::move(answer["result"]));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6 - cpuBefore;
  std::printf("ours %-12s %-8s %8.0f ms  (CPU %6.0f ms)  peak RSS %6.0f MB (%4.0f MB before)\n", encoding.c_str(),
              objects ? "objects" : "decode", seconds * 1000, cpu * 1000, static_cast<double>(ru.ru_maxrss) / 1024,
              static_cast<double>(before.ru_maxrss) / 1024);
  std::fflush(stdout);
  // A tool exits without freeing the answer.
  std::_Exit(0);
}

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--once")
    return decodeOnce(argv[2], argv[3], argc >= 5 && std::string(argv[4]) == "objects");
  // --write-data DIR: the three encoded answers for the comparison script.
  if (argc == 3 && std::string(argv[1]) == "--write-data") {
    std::ofstream(std::string(argv[2]) + "/answer.json", std::ios::binary) << answerJson();
    std::ofstream(std::string(argv[2]) + "/answer.json.gz", std::ios::binary) << answerGzip();
    std::ofstream(std::string(argv[2]) + "/answer.msgpack.lz4", std::ios::binary) << answerMsgpackLz4();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
