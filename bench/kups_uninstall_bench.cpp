// One uninstall of a legacy project release (bench/kups_uninstall.sh writes
// the tree and compares with rm -rf): release KEST_UNINSTALL_VERSION of the
// project KEST_UNINSTALL_PROJECT below the repository KEST_UNINSTALL_ROOT.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Uninstall/UninstallProductRelease.h"

namespace {

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void BM_Uninstall(benchmark::State& state) {
  const std::string root = Setting("KEST_UNINSTALL_ROOT");
  const std::string project = Setting("KEST_UNINSTALL_PROJECT");
  uint32_t version = 0;
  if (root.empty() || !Kest::KUPS::StringToVersion(Setting("KEST_UNINSTALL_VERSION").c_str(),
                                                   &version)) {
    state.SkipWithError("no tree");
    return;
  }
  for (auto _ : state) {
    auto failure = Kest::KUPS::Patching::UninstallProductReleaseWithProgress(
        root, project, Kest::KUPS::Common::ProductKind::Project, version, nullptr);
    if (failure) state.SkipWithError("the uninstall failed");
  }
}
BENCHMARK(BM_Uninstall)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
