// One discovery of a project re-install (bench/kups_workcalc.sh writes the
// tree and compares with md5sum): release KEST_WORKCALC_VERSION of project
// KEST_WORKCALC_PROJECT below the repository KEST_WORKCALC_ROOT, its files
// all present and no release installed, so every file is MD5-checked. The
// run loads the installed and the target release manifests and calculates
// the work lists; any planned work is an error.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/ReleaseManifest.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/TmpFs.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "foundation/Logger.h"

namespace {

using namespace Kest::KUPS;
using namespace Kest::KUPS::Patching;

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void BM_WorkCalculation(benchmark::State& state) {
  Kest::AcquireLogger();
  Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);
  const std::string root = Setting("KEST_WORKCALC_ROOT");
  const std::string project = Setting("KEST_WORKCALC_PROJECT");
  uint32_t version = 0;
  if (root.empty() || !StringToVersion(Setting("KEST_WORKCALC_VERSION").c_str(), &version)) {
    state.SkipWithError("no tree");
    return;
  }
  const std::string manifestPath = root + "/projects/" + project + "/releases/" +
                                   VersionToString(version) + "/" + Common::kReleaseManifestName;
  for (auto _ : state) {
    Kest::CancellationToken token;
    AutoUpdateProgress progress(nullptr, 250, &token);
    Common::TmpFs tmp(root, "workcalc", &token);
    ManagedFs managed(root, project, &progress);
    std::vector<std::unique_ptr<Common::ReleaseManifest>> installed;
    if (LoadManifestsForInstalledReleases(root, project, Common::ProductKind::Project, &progress,
                                          installed, false) < 0) {
      state.SkipWithError("the installed manifests did not load");
      return;
    }
    Common::ReleaseManifest target;
    if (target.LoadWithFix(manifestPath, &token)) {
      state.SkipWithError("the target manifest did not load");
      return;
    }
    UpdateAndInstallShared::WorkLists lists;
    if (UpdateAndInstallShared::CalculateWorkStep({root, project}, version, target, installed,
                                                  nullptr, nullptr, lists, progress, tmp,
                                                  managed)) {
      state.SkipWithError("the work calculation failed");
      return;
    }
    if (!lists.mFilesToDownload.empty() || !lists.mFilesToCopy.empty() ||
        !lists.mFilesToArchive.empty() || !lists.mFilesToPatch.empty()) {
      state.SkipWithError("files were not found valid");
      return;
    }
    state.counters["files"] = static_cast<double>(target.mEntries.size());
  }
}
BENCHMARK(BM_WorkCalculation)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
