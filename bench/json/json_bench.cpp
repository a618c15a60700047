// Reading a 64 KB request body whose keys all occur twice, against one with as many
// distinct keys: repeated keys must not cost more than linear time.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "server/rooms/model.h"

namespace {

std::string key(int i) {
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string k;
  do {
    k.push_back(kDigits[i % 62]);
    i /= 62;
  } while (i > 0);
  return k;
}

// {"k0":0,...} with `keys` keys, each written `times` times in a row of passes.
std::string body(int keys, int times) {
  std::string out = "{";
  for (int t = 0; t < times; ++t)
    for (int i = 0; i < keys; ++i) out += "\"" + key(i) + "\":0,";
  out.back() = '}';
  return out;
}

void parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(base::parseFirst(text, 65536));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void decode(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    rooms::Input in;
    benchmark::DoNotOptimize(rooms::decodeInput(text, 65536, in));
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_ParseRepeatedKeys(benchmark::State& state) { parse(state, body(4090, 2)); }
void BM_ParseDistinctKeys(benchmark::State& state) { parse(state, body(8180, 1)); }
void BM_ApiInputRepeatedKeys(benchmark::State& state) { decode(state, body(4090, 2)); }
void BM_ApiInputDistinctKeys(benchmark::State& state) { decode(state, body(8180, 1)); }

BENCHMARK(BM_ParseRepeatedKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDistinctKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiInputRepeatedKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiInputDistinctKeys)->Unit(benchmark::kMillisecond);

}  // namespace
