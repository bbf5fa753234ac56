// Applying a VCDIFF patch: XdeltaDecoder::Decode of the files named by
// KEST_DELTA_SOURCE, KEST_DELTA_PATCH and KEST_DELTA_OUTPUT
// (bench/kups_delta.sh makes a 200 MiB pair and its xdelta3 patch).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "KUPS/Common/XdeltaDecoder.h"

namespace {

void BM_XdeltaDecode(benchmark::State& state) {
  const char* source = std::getenv("KEST_DELTA_SOURCE");
  const char* patch = std::getenv("KEST_DELTA_PATCH");
  const char* output = std::getenv("KEST_DELTA_OUTPUT");
  if (source == nullptr || patch == nullptr || output == nullptr) {
    state.SkipWithError("KEST_DELTA_SOURCE, KEST_DELTA_PATCH and KEST_DELTA_OUTPUT name no files");
    return;
  }
  for (auto _ : state) {
    // A decoder per run, as the patch step makes one per step.
    Kest::KUPS::Common::XdeltaDecoder decoder;
    if (decoder.Decode(source, patch, output).IsFailure()) {
      state.SkipWithError("the patch does not apply");
      return;
    }
  }
}
BENCHMARK(BM_XdeltaDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
