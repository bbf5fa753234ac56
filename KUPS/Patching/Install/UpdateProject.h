// Updating one project: the choice between an update of an installed release
// and a fresh install (SelectProjectInstaller), and the update itself, which
// turns the source release into the target and then uninstalls the source.
// One thread at a time; the steps start their own workers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/PackageManifest.h"
#include "KUPS/Common/ReleaseManifest.h"
#include "KUPS/Common/TmpFs.h"
#include "KUPS/Patching/Install/InstallProjectRelease.h"
#include "KUPS/Patching/Install/Operation.h"
#include "KUPS/Patching/Install/ProductTarget.h"
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "platform/ConfinedPath.h"

namespace Kest::KUPS::Patching {

class UpdateProjectOperation final : public Operation {
 public:
  // `stats`, `versionChosen` and `testOptions` may be null; the options are
  // copied. The server and the progress object outlive the operation.
  UpdateProjectOperation(const ProductTarget& target, uint32_t sourceVersion,
                         uint32_t targetVersion, IRemoteFileServer* server,
                         AutoUpdateProgress* progress, std::unique_ptr<StatReporter> reporter,
                         TelemetryEventContext* stats, VersionChosenCallback* versionChosen,
                         const TestOptions* testOptions);
  // As for the install: an unsent reporter goes out under
  // "unexpected_shutdown", pending archive changes are written.
  ~UpdateProjectOperation() override;

  void Discover(Common::ErrorPtr& error) override;
  void Execute(Common::ErrorPtr& error) override;
  StatReporter* GetStatReporter() override { return mReporter.get(); }

 private:
  Common::ErrorPtr InternalDiscover();
  Common::ErrorPtr SetupStep();
  Common::ErrorPtr InternalExecute();

  // First in, last out: every file the operation touches is confined to
  // its repository root.
  Platform::RepositoryRootScope mRootScope;
  OperationContext mContext;  // requested_version is the target
  uint32_t mSourceVersion;
  TestOptions mTestOptions;
  UpdateAndInstallShared::WorkLists mWork;
  Common::ReleaseManifest mTargetManifest;
  bool mDiscovered = false;  // a plan from a successful Discover, not yet executed
  std::vector<std::unique_ptr<Common::ReleaseManifest>> mInstalledManifests;
  std::unique_ptr<Common::PatchManifest> mPatchManifest;          // may be null
  std::unique_ptr<Common::ReleaseManifest> mPatchSourceManifest;  // may be null
  TelemetryEventContext* mStats;
  VersionChosenCallback* mVersionChosen;
  Common::TmpFs mTmpFs;
  ManagedFs mManagedFs;
  std::unique_ptr<StatReporter> mReporter;
};

// Chooses the target (`targetVersion`, or the newest the server lists when
// 0xFFFFFFFF) and the source (`sourceVersion` when it is installed and below
// the target, else the largest installed release), and makes the operation:
// none when the target is installed, an install when nothing is, else an
// update. The reporter (may be null) moves into the operation, and stays
// with the caller when none is made.
OperationResult SelectProjectInstaller(const ProductTarget& target, uint32_t sourceVersion,
                                       uint32_t targetVersion, IRemoteFileServer* server,
                                       AutoUpdateProgress* progress,
                                       std::unique_ptr<StatReporter>& reporter,
                                       TelemetryEventContext* stats,
                                       VersionChosenCallback* versionChosen,
                                       const TestOptions* testOptions);

// SelectProjectInstaller under the "select" stage of a reporter made by
// `factory` (none when empty); a target already installed counts as
// Succeeded.
OperationResult CreateUpdateProjectOperation(const ProductTarget& target, uint32_t sourceVersion,
                                             uint32_t targetVersion, IRemoteFileServer* server,
                                             AutoUpdateProgress* progress,
                                             const StatReporterFactory& factory,
                                             TelemetryEventContext* stats,
                                             VersionChosenCallback* versionChosen,
                                             const TestOptions* testOptions);

}  // namespace Kest::KUPS::Patching
