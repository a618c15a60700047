// The cost of checking one picture: an ordinary 1200 x 600 JPEG against a cover-sized
// progressive JPEG of 2000 scans, which must be refused before it is decoded.
#include <benchmark/benchmark.h>

#include <turbojpeg.h>

#include <cstdint>
#include <vector>

#include "server/profiles/profile.h"
#include "tests/support/many_scans.h"

namespace {

// A baseline 1200 x 600 colour gradient, as a camera or editor would write it.
std::string ordinaryJPEG() {
  const int width = 1200, height = 600;
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        pixels[(static_cast<size_t>(y) * width + x) * 3 + c] = static_cast<unsigned char>((x * 200 / width + y / 4 + c * 30) & 0xff);
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(h, pixels.data(), width, 0, height, TJPF_RGB, &buf, &size, TJSAMP_420, 90, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(h);
  return out;
}

void run(benchmark::State& state, const std::string& bytes) {
  bool accepted = false;
  for (auto _ : state) {
    accepted = profiles::validPicture(bytes, SIZE_MAX);
    benchmark::DoNotOptimize(accepted);
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  state.counters["accepted"] = accepted ? 1 : 0;
}

void BM_OrdinaryJPEG(benchmark::State& state) { run(state, ordinaryJPEG()); }
void BM_ManyScanJPEG(benchmark::State& state) { run(state, support::manyScanJPEG(1200, 600, 2000)); }

BENCHMARK(BM_OrdinaryJPEG)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyScanJPEG)->Unit(benchmark::kMillisecond);

}  // namespace
