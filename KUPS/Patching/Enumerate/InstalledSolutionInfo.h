// Installed releases of legacy products: which release folders exist, which
// of them are complete ("S_OK", and for a solution every configured project
// release complete), the manifests of installed releases, the release the
// start-up runs, and the "--patcher-aux-data" option. Plain functions over
// the disk; the cache belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/ReleaseManifest.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/Result.h"
#include "KUPS/Common/SolutionManifest.h"
#include "foundation/Failure.h"

namespace Kest::KUPS::Patching {

class AutoUpdateProgress;
struct OperationContext;
struct ProductDescriptor;

// A release to run: a numbered release, or (hasVersion false) the
// "installer" folder of a product.
struct InstalledRelease {
  uint32_t version = 0;
  bool hasVersion = false;
  // The dotted version, or "installer".
  std::string ToString() const;
};

// One installed solution release: its two manifests and the projects of its
// configuration (LessNoCase order).
struct InstalledSolutionInfo {
  std::unique_ptr<Common::SolutionManifest> solutionManifest;
  std::unique_ptr<Common::ConfigurationManifest> configurationManifest;
  std::vector<SolutionProject> projects;
};

// Solution information by (name, version), failed loads kept as empty
// pointers so they are not tried again.
class InstalledSolutionInfoCache {
 public:
  // The stored information, loading it on the first request; empty when the
  // load failed (logged once).
  std::shared_ptr<InstalledSolutionInfo> Get(const std::string& root, const std::string& name,
                                             uint32_t version);

 private:
  std::map<std::pair<std::string, uint32_t>, std::shared_ptr<InstalledSolutionInfo>> mInfos;
};

// Appends the release folders of the product whose names are versions and
// that are complete (every one with includeInvalid), then sorts the whole
// list ascending. A missing releases folder (or one reached through a link)
// adds nothing. Always 0.
HRESULT EnumerateInstalledReleases(const std::string& root, const std::string& name,
                                   Common::ProductKind kind, std::vector<uint32_t>& versions,
                                   bool includeInvalid);

// Whether the release's "S_OK" exists.
bool HasOkFile(const std::string& root, const std::string& name, Common::ProductKind kind,
               uint32_t version);

// `valid` is whether every configured project release of the solution
// release has its "S_OK"; a chain (valid false) when its information cannot
// be loaded.
Common::ErrorPtr IsSolutionReleaseValid(const std::string& name, const std::string& root,
                                        uint32_t version, bool& valid);

// The solution release's manifests and configured projects; 0 with `info`
// set, else the failure of the first part that did not load (`info` null).
HRESULT LoadInstalledSolutionInfo(const std::string& name, const std::string& root,
                                  uint32_t version, std::unique_ptr<InstalledSolutionInfo>& info);

// The information of every valid release of the context's solution, in
// ascending order; on failure the list is emptied.
HRESULT LoadInstalledSolutionInfo(const OperationContext& context,
                                  std::vector<std::unique_ptr<InstalledSolutionInfo>>& infos);

// The release manifests of the project's installed releases in ascending
// order (LoadWithFix). A manifest that fails to load is left out with
// includeInvalid, else it ends the call (the list is emptied). E_ABORT when
// the progress object's token (progress may be null) is cancelled. `kind`
// must be a project.
HRESULT LoadManifestsForInstalledReleases(
    const std::string& root, const std::string& project, Common::ProductKind kind,
    AutoUpdateProgress* progress, std::vector<std::unique_ptr<Common::ReleaseManifest>>& manifests,
    bool includeInvalid);

// The same into the cache; manifests that fail to load are skipped.
HRESULT LoadManifestsForInstalledReleases(const ProductDescriptor& target,
                                          AutoUpdateProgress* progress,
                                          Common::ReleaseManifestCache& cache,
                                          bool includeInvalid);

// The solution manifests of the valid releases other than `excluded`,
// appended to `manifests`, which the caller owns also on failure.
Common::ErrorPtr LoadSolutionManifestsExcept(
    const std::string& root, const std::string& solution, uint32_t excluded,
    std::vector<std::unique_ptr<Common::SolutionManifest>>& manifests);

// The release the start-up runs: the "--release" value when that release is
// complete, else the highest valid release, else the highest invalid one (to
// be repaired), else the installer.
InstalledRelease SelectInstalledRelease(const std::optional<std::string>& release,
                                        const std::string& root, const std::string& name,
                                        Common::ProductKind kind);

// The folder whose executable the start-up runs: a project release's deploy
// folder, or for a complete solution release the deploy folder of its
// project with the smallest priority number below 0xFFFFFFFF.
MaybeType<Failure, std::string> GetReleaseExecutableDirectory(const std::string& root,
                                                              const std::string& name,
                                                              Common::ProductKind kind,
                                                              uint32_t version);

// Fills `data` from "key:value,key:value"; pieces that are no pair are
// ignored, later keys win.
void ParsePatcherAuxData(const std::optional<std::string>& value,
                         std::map<std::string, std::string>& data);

}  // namespace Kest::KUPS::Patching
