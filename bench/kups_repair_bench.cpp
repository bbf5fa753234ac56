// The verify pass of a full repair (discovery, sizes, the folder table and
// every MD5 check, up to the solution check; no update) over the KUPS tree
// named by KEST_REPAIR_ROOT. One run: the tree must stay intact, so a second
// run would measure the same work over a warmer cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Patching/Repair/Repair.h"

namespace {

using namespace Kest::KUPS::Patching;

void BM_RepairVerifyPass(benchmark::State& state) {
  const char* root = std::getenv("KEST_REPAIR_ROOT");
  if (root == nullptr) {
    state.SkipWithError("KEST_REPAIR_ROOT is not set");
    return;
  }
  for (auto _ : state) {
    Kest::CancellationToken token;
    AutoUpdateProgress progress(nullptr, 1000, &token);
    std::vector<DiscoveredDirectory> folders;
    const auto found = RepairSteps::DiscoverFiles(root, folders, progress);
    const auto cleaned = RepairSteps::RemoveBadFiles(root, folders, found, progress);
    if (cleaned != 0) state.SkipWithError("the repair failed");
    size_t files = 0;
    for (const auto& folder : folders) files += folder.files.size();
    state.counters["files"] = static_cast<double>(files);
  }
}
BENCHMARK(BM_RepairVerifyPass)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
