// Converting service results: 300k wire-form maps to objects and back.
#include <benchmark/benchmark.h>

#include "zuvocommon/objects/base_object.hpp"
#include "zuvocommon/objects/serialization.hpp"

namespace {

using namespace zuvo;
using namespace zuvo::common;

constexpr int kObjects = 300000;

/// Wire forms of product states as the service sends them.
List wireForms() {
  List out;
  out.reserve(kObjects);
  for (int i = 0; i < kObjects; ++i) {
    // The remainder picks the client and the quotient the product, so each pair occurs once: 60
    // products on 5000 clients. For example, i = 5001 gives product-1 on client1.
    std::string client = "client" + std::to_string(i % 5000) + ".domain.test";
    std::string product = "product-" + std::to_string(i / 5000);
    // The ident joins the same product, type and client as the separate fields, so the two agree.
    out.push_back(Value::map({{"targetConfiguration", "installed"},
                              {"installationStatus", "installed"},
                              {"actionRequest", "none"},
                              {"lastAction", "setup"},
                              {"actionProgress", ""},
                              {"actionResult", "successful"},
                              {"productVersion", "1.0"},
                              {"packageVersion", "3"},
                              {"modificationTime", "2024-01-02 03:04:05"},
                              {"actionSequence", -1},
                              {"productId", product},
                              {"productType", "LocalbootProduct"},
                              {"clientId", client},
                              {"type", "ProductOnClient"},
                              {"ident", product + ";LocalbootProduct;" + client}}));
  }
  return out;
}

void BM_WireMapsToObjectsAndBack(benchmark::State& state) {
  // Kept unchanged as the master copy, because every pass gives its input away to deserialize.
  const List source = wireForms();
  for (auto _ : state) {
    // Copying 300000 maps is left out of the measurement; the clock runs again before the
    // conversion starts.
    state.PauseTiming();
    Value input{List(source)};
    state.ResumeTiming();
    // Both directions count as one time. The objects and the maps made from them are released at
    // the end of the pass, while the clock is running, so that cost is included.
    Value objects = deserialize(std::move(input));
    Value back = serialize(objects);
    benchmark::DoNotOptimize(back);
  }
  // One item is one object converted there and back.
  state.SetItemsProcessed(state.iterations() * kObjects);
}
// Asks for at least two seconds of measured time, to which the paused copying does not add.
BENCHMARK(BM_WireMapsToObjectsAndBack)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
