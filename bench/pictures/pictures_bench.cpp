// The cost of checking one picture: an ordinary 1200 x 600 JPEG against a cover-sized
// progressive JPEG of 2000 scans, which must be refused before it is decoded.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "server/profiles/profile.h"
#include "tests/support/images.h"
#include "tests/support/many_scans.h"

namespace {

void run(benchmark::State& state, const std::string& bytes) {
  bool accepted = false;
  for (auto _ : state) {
    accepted = profiles::validPicture(bytes, SIZE_MAX);
    benchmark::DoNotOptimize(accepted);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["accepted"] = accepted ? 1 : 0;
}

void BM_OrdinaryJPEG(benchmark::State& state) { run(state, support::jpeg(1200, 600)); }
void BM_ManyScanJPEG(benchmark::State& state) { run(state, support::manyScanJPEG(1200, 600, 2000)); }

BENCHMARK(BM_OrdinaryJPEG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyScanJPEG)->Unit(benchmark::kMillisecond);

}  // namespace
