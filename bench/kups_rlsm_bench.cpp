// Loading a release manifest: LoadNoFix of the file named by
// KEST_RLSM_INPUT (bench/kups_rlsm.sh makes one of 1,000,000 files).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "KUPS/Common/ReleaseManifest.h"

namespace {

void BM_LoadNoFix(benchmark::State& state) {
  const char* path = std::getenv("KEST_RLSM_INPUT");
  if (path == nullptr) {
    state.SkipWithError("KEST_RLSM_INPUT names no manifest");
    return;
  }
  for (auto _ : state) {
    Kest::KUPS::Common::ReleaseManifest manifest;
    if (manifest.LoadNoFix(path, nullptr)) {
      state.SkipWithError("the manifest does not load");
      return;
    }
    benchmark::DoNotOptimize(manifest.mEntries.data());
  }
}
BENCHMARK(BM_LoadNoFix)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
