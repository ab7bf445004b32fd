// The painting path is chosen on the start-up path, before the first web
// process: it must cost next to nothing. This machine's /dev/dri decides the
// case measured (no render node, or one).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/painting.h"

namespace {

void BM_ChoosePaintingPath(benchmark::State& state) {
  lumacast::PaintingProbe probe;
  probe.env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumacast::choose_painting_path(probe));
  }
}
BENCHMARK(BM_ChoosePaintingPath);

}  // namespace
