// The steps that a solution install and a solution update share: choosing
// the solution release, fetching its solution manifest, gathering the
// projects of the configuration, writing "configurationmanifest" and
// building the solution's own deploy folder from the projects' loose files.
// One thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/ReleaseManifest.h"
#include "KUPS/Common/Result.h"
#include "KUPS/Common/SolutionManifest.h"
#include "KUPS/Patching/Install/ProductTarget.h"

namespace Kest::KUPS::Patching {

// The per-call context of a solution install or update.
struct SolutionContext : OperationContext {
  using OperationContext::OperationContext;
  bool reinstall = false;  // install even when the chosen version is installed
};

namespace UpdateAndInstallSolutionShared {

// A loose file of the solution deploy folder and the index of the project
// (in the sorted project list) that deploys it.
struct UnmanagedFile {
  std::string path;
  uint32_t project = 0;
};
// Sorted by path with LessNoCase, paths unique.
using UnmanagedFiles = std::vector<UnmanagedFile>;

// Chooses the release and tells whether the requested version (never
// 0xFFFFFFFF) is installed with the context's configuration.
Common::ErrorPtr DiscoverSolutionReleaseStep(const SolutionContext& context, uint32_t requested,
                                             IRemoteFileServer& server,
                                             AutoUpdateProgress& progress, uint32_t& chosen,
                                             bool& alreadyInstalled);

// Whether the project release a solution lists is installed; logs the
// installed case as `function` and wraps a failure under it, located at the
// caller.
Common::ErrorPtr IsProjectReleaseInstalled(
    const char* function, const std::string& root, const SolutionProject& project,
    bool& installed, std::source_location where = std::source_location::current());

// `versions` ascending; 0xFFFFFFFF picks the newest.
Common::ErrorPtr ChooseSolutionVersion(const std::vector<uint32_t>& versions, uint32_t requested,
                                       uint32_t& chosen);

// Makes the release's deploy folder and downloads its "solutionmanifest".
Common::ErrorPtr PrepareSolutionReleaseStep(const SolutionContext& context, uint32_t version,
                                            IRemoteFileServer& server,
                                            VersionChosenCallback* versionChosen,
                                            AutoUpdateProgress& progress);

// The projects of the configuration named by the context's locale.
Common::ErrorPtr GatherSolutionProjects(const SolutionContext& context, uint32_t version,
                                        AutoUpdateProgress& progress,
                                        std::vector<SolutionProject>& projects);

// Writes the release's "configurationmanifest"; nothing is written when a
// project name is there twice.
HRESULT WriteConfigurationFile(const std::string& solution, uint32_t version,
                               const std::string& configuration,
                               const std::vector<SolutionProject>& projects,
                               const std::string& root);

// Fills the solution's deploy folder from the projects' loose files.
// `projects` is sorted by priority in place.
Common::ErrorPtr PrepareDeployFolderStep(std::vector<SolutionProject>& projects,
                                         const std::string& solution, uint32_t version,
                                         const std::string& root, AutoUpdateProgress& progress);

// Sorts `projects` by priority, highest first (equal ones keep their order),
// and lists the loose files of their releases; a path deployed by several
// projects goes to the first. A release manifest that cannot be read skips
// its project. Always 0.
HRESULT GatherFiles(std::vector<SolutionProject>& projects, Common::ReleaseManifestCache& cache,
                    UnmanagedFiles& files, AutoUpdateProgress& progress);

}  // namespace UpdateAndInstallSolutionShared
}  // namespace Kest::KUPS::Patching
