// Installing a solution release: choose the version, fetch its solution
// manifest, install the project releases its configuration lists that are
// missing, write "configurationmanifest", optionally fill the solution's
// deploy folder, and mark the release with "S_OK". Also updating a solution
// from its newest installed release. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/SolutionManifest.h"
#include "KUPS/Patching/Install/Operation.h"
#include "KUPS/Patching/Install/ProductTarget.h"
#include "KUPS/Patching/Install/UpdateAndInstallSolutionShared.h"

namespace Kest {
class TelemetryEventContext;
}

namespace Kest::KUPS::Patching {

namespace InstallSolutionReleaseImpl {

// The plan of one solution install; building it runs the discovery and
// keeps its error.
class Discover {
 public:
  Discover(const SolutionContext& context, const StatReporterFactory& factory,
           TelemetryEventContext* stats, VersionChosenCallback* versionChosen);

  const SolutionContext& mContext;
  Common::ErrorPtr mError;
  std::vector<std::unique_ptr<Operation>> mOperations;  // discovered, project order
  std::vector<SolutionProject> mProjects;
  uint32_t mChosenVersion = kNoVersion;
  bool mAlreadyInstalled = false;

 private:
  Common::ErrorPtr Run(const StatReporterFactory& factory, TelemetryEventContext* stats,
                       VersionChosenCallback* versionChosen);
};

// Carries a plan out; holds the resulting error.
class Execute {
 public:
  explicit Execute(Discover& discover);
  const Common::ErrorPtr& GetError() const { return mError; }

 private:
  Common::ErrorPtr Run(Discover& discover);
  Common::ErrorPtr mError;
};

}  // namespace InstallSolutionReleaseImpl

// Installs `requestedVersion` (0xFFFFFFFF: the newest listed) of the
// solution `target`; `reinstall` goes on with the discovery even when the
// version is installed. Always writes the chosen version (0xFFFFFFFF when
// none was chosen) to `installedVersion` (may be null).
Common::ErrorPtr InstallSolutionRelease(const ProductTarget& target, uint32_t requestedVersion,
                                        IRemoteFileServer* server, AutoUpdateProgress* progress,
                                        bool reinstall, uint32_t* installedVersion,
                                        const StatReporterFactory& factory,
                                        TelemetryEventContext* stats,
                                        VersionChosenCallback* versionChosen);

// Updates the solution from its newest installed release to
// `requestedVersion` (an install when none is installed); writes the target
// version to `installedVersion` (may be null) after a successful update.
Common::ErrorPtr UpdateSolution(const ProductTarget& target, uint32_t requestedVersion,
                                IRemoteFileServer* server, AutoUpdateProgress* progress,
                                uint32_t* installedVersion, const StatReporterFactory& factory,
                                TelemetryEventContext* stats,
                                VersionChosenCallback* versionChosen,
                                const TestOptions* testOptions);

}  // namespace Kest::KUPS::Patching
