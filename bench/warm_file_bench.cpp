// WarmFile over a cached engine library named by KEST_WARM_FILE (a
// non-sparse file whose sections hold the expected bytes); bench/warm_file.sh
// runs it beside `openssl dgst -sha1` over the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "foundation/Logger.h"
#include "kClient/ux/UxProcess.h"
#include "kClient/ux/UxWarmTable.h"

namespace {

void BM_WarmFile(benchmark::State& state) {
  const char* path = std::getenv("KEST_WARM_FILE");
  if (path == nullptr) {
    state.SkipWithError("KEST_WARM_FILE is not set");
    return;
  }
  Kest::AcquireLogger();
  Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);  // keep the timing lines out
  for (auto _ : state) {
    if (!Kest::Client::WarmFile(path)) {
      state.SkipWithError("WarmFile failed");
      break;
    }
  }
  Kest::ReleaseLogger();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Kest::Client::WarmSectionsTotal()));
}
BENCHMARK(BM_WarmFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
