// Installing one project release beside the installed ones: Discover picks
// the target, finds the best patch, downloads and loads the release manifest,
// removes stray files and plans the work; Execute places every file and
// writes "S_OK" last. One thread at a time; the steps start their own
// workers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/PackageManifest.h"
#include "KUPS/Common/ReleaseManifest.h"
#include "KUPS/Common/TmpFs.h"
#include "KUPS/Patching/Install/Operation.h"
#include "KUPS/Patching/Install/ProductTarget.h"
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "platform/ConfinedPath.h"

namespace Kest {
class TelemetryEventContext;
}

namespace Kest::KUPS::Patching {

// Either an error chain or an operation; a null operation without an error
// means there is nothing to do.
struct OperationResult {
  Common::ErrorPtr error;
  std::unique_ptr<Operation> operation;
};

// The name of the temporary area of both project operations.
inline constexpr const char* kPatchingTmpFsName = "patching";

namespace InstallProjectReleaseImpl {

// The plan of one install; building it runs the discovery and keeps its
// error.
class Discover {
 public:
  Discover(const OperationContext& context, Common::TmpFs& tmpFs, ManagedFs& managedFs);

  const Common::ErrorPtr& GetError() const { return mError; }

  OperationContext mContext;
  Common::ErrorPtr mError;
  std::unique_ptr<Common::PatchManifest> mPatchManifest;          // may be null
  std::unique_ptr<Common::ReleaseManifest> mPatchSourceManifest;  // may be null
  UpdateAndInstallShared::WorkLists mWork;
  uint32_t mTargetVersion = kNoVersion;
  Common::ReleaseManifest mTargetManifest;
  std::string mTargetVersionText;
  Common::TmpFs& mTmpFs;
  ManagedFs& mManagedFs;

 private:
  Common::ErrorPtr Run();
};

}  // namespace InstallProjectReleaseImpl

class InstallProjectReleaseOperation final : public Operation {
 public:
  // `installedVersion`, `stats` and `versionChosen` may be null; the server
  // and the progress object are borrowed and outlive the operation.
  InstallProjectReleaseOperation(const ProductTarget& target, uint32_t requestedVersion,
                                 uint32_t* installedVersion, IRemoteFileServer* server,
                                 AutoUpdateProgress* progress,
                                 std::unique_ptr<StatReporter> reporter,
                                 TelemetryEventContext* stats,
                                 VersionChosenCallback* versionChosen);
  // Sends an unsent reporter under "unexpected_shutdown", then writes the
  // pending archive changes and removes the temporary files.
  ~InstallProjectReleaseOperation() override;

  void Discover(Common::ErrorPtr& error) override;
  void Execute(Common::ErrorPtr& error) override;
  StatReporter* GetStatReporter() override { return mReporter.get(); }

 private:
  Common::ErrorPtr InternalExecute();

  // First in, last out: every file the operation touches is confined to
  // its repository root.
  Platform::RepositoryRootScope mRootScope;
  OperationContext mContext;
  std::unique_ptr<InstallProjectReleaseImpl::Discover> mDiscover;
  std::unique_ptr<StatReporter> mReporter;
  TelemetryEventContext* mStats;
  uint32_t* mInstalledVersion;
  Common::TmpFs mTmpFs;
  ManagedFs mManagedFs;
};

// A new install of `version` without installed-version output; its reporter
// comes from `factory` (none when empty).
void CreateInstallProjectReleaseOperation(std::unique_ptr<Operation>& operation,
                                          const ProductTarget& target, uint32_t version,
                                          IRemoteFileServer* server, AutoUpdateProgress* progress,
                                          const StatReporterFactory& factory,
                                          TelemetryEventContext* stats,
                                          VersionChosenCallback* versionChosen);

namespace Internal {
// The descriptor of a context as a target (no history).
ProductTarget TargetOf(const ProductDescriptor& descriptor);
// Sends `reporter` (may be null) as failed under "unexpected_shutdown" when
// no stage has sent it.
void SendUnsentReporter(StatReporter* reporter, const char* function);
// The run-me step with the server's TLS state (none without a connection);
// its failure as "ExecuteRunMeFilesStep files step failed" under `function`,
// located at the caller, with the refusal as its cause when a run-me file
// was refused.
Common::ErrorPtr RunMeFiles(const char* function, const Common::ReleaseManifest& target,
                            const std::string& root, AutoUpdateProgress& progress,
                            IRemoteFileServer& server,
                            std::source_location where = std::source_location::current());
}  // namespace Internal

}  // namespace Kest::KUPS::Patching
