/*
 * Moves an installed solution to another release by updating or installing the projects it needs,
 * then marking the new release and uninstalling the old one. UpdateSolution picks the source
 * release, or hands over to InstallSolutionRelease when none is installed. Discover settles the
 * target version and plans one operation for each project release that is not installed yet;
 * Execute runs those operations and finishes the solution itself. Both share the context, the
 * project list and the operations, so Execute has to follow a successful Discover on the same
 * object.
 */
#include <algorithm>

#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "KUPS/Patching/Install/InstallSolutionRelease.h"
#include "KUPS/Patching/Install/StepSupport.h"
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"
#include "KUPS/Patching/Install/UpdateProject.h"
#include "KUPS/Patching/Uninstall/UninstallProductRelease.h"
#include "KUPS/Patching/Utils/OperationLog.h"

namespace Kest::KUPS::Patching {
namespace {

using namespace Internal;
using Common::ErrorPtr;
using Common::MakeFailure;
using Common::WrapFailure;
namespace Shared = UpdateAndInstallSolutionShared;

constexpr const char* kUpdateSolution = "Kest::KUPS::Patching::UpdateSolution";
constexpr const char* kDiscover = "Kest::KUPS::Patching::UpdateSolutionOperation::Discover";
constexpr const char* kInternalDiscover =
    "Kest::KUPS::Patching::UpdateSolutionOperation::InternalDiscover";
constexpr const char* kExecute = "Kest::KUPS::Patching::UpdateSolutionOperation::Execute";
constexpr const char* kInternalExecute =
    "Kest::KUPS::Patching::UpdateSolutionOperation::InternalExecute";

// Two names are the same when neither sorts before the other. This uses the ordering of the
// project search below, so the search and the check after it can't disagree about a name.
bool SameName(const std::string& a, const std::string& b) {
  return !LessNoCase()(a, b) && !LessNoCase()(b, a);
}

// The update of an installed solution release to another one.
class UpdateSolutionOperation {
 public:
  // The factory and the test options are copied, but the server, the progress object and the
  // callback are kept as pointers and must outlive the operation. Unlike the project update, the
  // version callback travels in the context.
  UpdateSolutionOperation(const ProductTarget& target, uint32_t source, uint32_t requested,
                          IRemoteFileServer* server, const StatReporterFactory& factory,
                          TelemetryEventContext* stats, AutoUpdateProgress* progress,
                          VersionChosenCallback* versionChosen, const TestOptions* testOptions)
      : mContext(target, requested, server, progress, versionChosen),
        mSourceVersion(source),
        mFactory(factory),
        mStats(stats),
        mTestOptions(testOptions != nullptr ? *testOptions : TestOptions{}) {}

  ErrorPtr Discover() {
    if (ErrorPtr error = InternalDiscover()) {
      return WrapFailure(kDiscover, "Discover failed", std::move(error));
    }
    return nullptr;
  }
  ErrorPtr Execute() {
    if (ErrorPtr error = InternalExecute()) {
      return WrapFailure(kExecute, "Execute failed", std::move(error));
    }
    return nullptr;
  }
  // Holds the real target only after Discover has replaced the requested version with the chosen
  // one.
  uint32_t TargetVersion() const { return mContext.requested_version; }

 private:
  ErrorPtr InternalDiscover();
  ErrorPtr InternalExecute();

  SolutionContext mContext;  // requested_version is the target
  uint32_t mSourceVersion;
  StatReporterFactory mFactory;
  TelemetryEventContext* mStats;
  TestOptions mTestOptions;
  // Lists what the target release needs, including projects that are already installed and get no
  // operation. Execute writes the configuration file from this full list.
  std::vector<SolutionProject> mProjects;
  // The planned operations in the order of mProjects, each already through its own Discover. They
  // stay alive together until this object goes.
  std::vector<std::unique_ptr<Operation>> mOperations;
  // Set while the version is being chosen; it turns Execute into a success that does nothing.
  bool mAlreadyInstalled = false;
};

// Chooses and prepares the target release, then separates the source release from the other
// installed ones, and finally decides for each project between skipping, installing and updating.
// All projects are planned before the first is executed, so a failure in planning comes before any
// project's Execute.
ErrorPtr UpdateSolutionOperation::InternalDiscover() {
  constexpr const char* kFunction = kInternalDiscover;
  IRemoteFileServer& server = *mContext.remote_file_server;
  AutoUpdateProgress& progress = *mContext.progress;
  uint32_t chosen = kNoVersion;
  if (ErrorPtr error = Shared::DiscoverSolutionReleaseStep(
          mContext, mContext.requested_version, server, progress, chosen, mAlreadyInstalled)) {
    return WrapFailure(kFunction, "Determining release version failed", std::move(error));
  }
  // Stored before the early return, so TargetVersion also gives the right number when the release
  // is already installed.
  mContext.requested_version = chosen;
  if (mAlreadyInstalled) {
    LogInfo("%s: Already installed, returning", kFunction);
    return nullptr;
  }
  if (ErrorPtr error = Shared::PrepareSolutionReleaseStep(mContext, chosen, server,
                                                          mContext.version_chosen, progress)) {
    return WrapFailure(kFunction, "Preparing solution release failed", std::move(error));
  }
  if (ErrorPtr error = Shared::GatherSolutionProjects(mContext, chosen, progress, mProjects)) {
    return WrapFailure(kFunction, "Gathering projects failed", std::move(error));
  }
  std::vector<std::unique_ptr<InstalledSolutionInfo>> others;
  if (const HRESULT loaded = LoadInstalledSolutionInfo(mContext, others); loaded < 0) {
    return ResultFailure(kFunction, "Failed to load information about installed solutions",
                         loaded);
  }
  // Name and version must both match, so another loaded release of the same solution stays in
  // `others` and counts as a user of its projects. Entries without info or manifest are passed
  // over.
  const auto sourceAt = std::find_if(others.begin(), others.end(), [&](const auto& info) {
    return info != nullptr && info->solutionManifest != nullptr &&
           SameName(info->solutionManifest->mName, mContext.id) &&
           info->solutionManifest->mVersion == mSourceVersion;
  });
  if (sourceAt == others.end()) {
    return MakeFailure(kFunction,
                       "Failed to separate source installed solution info, solutionName=\"" +
                           mContext.id + "\", srcVersion=\"" + VersionToString(mSourceVersion) +
                           "\"",
                       PatchResult::Failed);
  }
  // Taken out of `others` before the loop. If it stayed in, each project of the source would be
  // found in use by the source itself and none could be updated.
  const std::unique_ptr<InstalledSolutionInfo> source = std::move(*sourceAt);
  others.erase(sourceAt);
  if (IsCancelRequested(&progress)) {
    return MakeFailure(kFunction, kCancelledMessage, PatchResult::Cancelled);
  }
  const ProductTarget solution = TargetOf(mContext);
  for (const SolutionProject& project : mProjects) {
    const ProductTarget target = solution.ForProduct(project.name, 0, false);
    bool installed = false;
    if (ErrorPtr error =
            Shared::IsProjectReleaseInstalled(kFunction, mContext.kups_root, project, installed)) {
      return error;
    }
    // The needed release is there already, perhaps through another solution, so there is nothing
    // to plan.
    if (installed) continue;
    uint32_t from = kNoVersion;
    // The binary search needs the source's projects sorted by LessNoCase. It gives the first entry
    // not below the name, which may be a different project: looking for "Core" among "Audio" and
    // "Net" stops at "Net". That is why both the end and the name are checked next.
    const auto found = std::lower_bound(
        source->projects.begin(), source->projects.end(), project.name,
        [](const SolutionProject& p, const std::string& name) { return LessNoCase()(p.name, name); });
    if (found == source->projects.end() || !SameName(found->name, project.name)) {
      LogDetail("%s: Source solution does not use the project %s, doing install", kFunction,
                project.name.c_str());
    } else {
      const uint32_t version = found->version;
      // An update uninstalls the project release it starts from, so one that another solution uses
      // can't be the source. If the source solution has version 4 of a project and the target
      // needs 6, another user of 4 forces an install of 6 beside it; a user of 5 does not matter.
      const bool shared = std::any_of(others.begin(), others.end(), [&](const auto& other) {
        return other != nullptr &&
               std::any_of(other->projects.begin(), other->projects.end(),
                           [&](const SolutionProject& p) {
                             return p.version == version && SameName(p.name, project.name);
                           });
      });
      if (shared) {
        LogDetail("%s: Source solution has a version of %s, but other solution(s) are using it, "
                  "doing install",
                  kFunction, project.name.c_str());
      } else {
        LogDetail("%s: Found valid source for project %s, will update from %d to %d", kFunction,
                  project.name.c_str(), version, project.version);
        from = version;
      }
    }
    std::unique_ptr<Operation> operation;
    if (from == kNoVersion) {
      // The null stands in for the version callback here and in the update below: the callback is
      // for the solution's version and went to PrepareSolutionReleaseStep.
      CreateInstallProjectReleaseOperation(operation, target, project.version,
                                           mContext.remote_file_server, &progress, mFactory,
                                           mStats, nullptr);
    } else {
      OperationResult created = CreateUpdateProjectOperation(
          target, from, project.version, mContext.remote_file_server, &progress, mFactory, mStats,
          nullptr, &mTestOptions);
      if (created.error != nullptr) {
        return WrapFailure(kFunction,
                           "CreateUpdateProjectOperation failed on " + project.name +
                               " from version " + std::to_string(from) + " to " +
                               std::to_string(project.version),
                           std::move(created.error));
      }
      operation = std::move(created.operation);
    }
    // No error and no operation means the project release turned out to be installed.
    if (operation == nullptr) continue;
    ErrorPtr error;
    operation->Discover(error);
    // Added even when its Discover failed. The return below then fails the whole solution, and
    // UpdateSolution never gets to Execute, so the operation is only destroyed.
    mOperations.push_back(std::move(operation));
    if (error != nullptr) {
      // The cast is for projects without a source: a `from` of 0xFFFFFFFF prints as -1 instead of
      // 4294967295.
      return WrapFailure(kFunction,
                         "Failed to discover " + project.name + " from version " +
                             std::to_string(static_cast<int32_t>(from)) + " to " +
                             std::to_string(project.version),
                         std::move(error));
    }
  }
  return nullptr;
}

// Runs the projects first and marks the solution last, so a solution with an OK-file has had its
// project operations succeed. The first failure stops the run: if the second of three operations
// fails, the first stays done, the third never starts and the solution gets no OK-file.
ErrorPtr UpdateSolutionOperation::InternalExecute() {
  constexpr const char* kFunction = kInternalExecute;
  if (mAlreadyInstalled) {
    LogInfo("%s: Already installed, returning", kFunction);
    return nullptr;
  }
  for (const std::unique_ptr<Operation>& operation : mOperations) {
    ErrorPtr error;
    operation->Execute(error);
    if (error != nullptr) return WrapFailure(kFunction, "Execution step failed", std::move(error));
  }
  const uint32_t target = mContext.requested_version;
  const std::string& root = mContext.kups_root;
  // Here a negative HRESULT is the failure; positive codes pass.
  if (const HRESULT written =
          Shared::WriteConfigurationFile(mContext.id, target, mContext.locale, mProjects, root);
      written < 0) {
    return ResultFailure(kFunction, "Failed to write configuration file", written);
  }
  if (mContext.copy_to_solution) {
    if (ErrorPtr error = Shared::PrepareDeployFolderStep(mProjects, mContext.id, target, root,
                                                         *mContext.progress)) {
      return WrapFailure(kFunction, "Failure while preparing solution deploy folder",
                         std::move(error));
    }
  }
  // Comes after the configuration file and the optional deploy folder, because from this point the
  // release counts as installed.
  if (ErrorPtr error = Common::LocalFileSystem::CreateMarkerAfterSync(
          root.c_str(), mContext.GetOkFilePath(ProductDescriptor::kLocalRoot, target).c_str())) {
    return WrapFailure(kFunction, "Failed to create OK-file", std::move(error));
  }
  // The old release goes only once the new one is marked, and never when both are the same
  // version. A failed uninstall is logged and does not fail the update.
  if (mSourceVersion != target) {
    if (ErrorPtr error = UninstallProductReleaseWithProgress(
            root, mContext.id, Common::ProductKind::Solution, mSourceVersion, mContext.progress)) {
      LogWarning("%s: Failed to uninstall the old version of the solution", kFunction);
    }
  }
  return nullptr;
}

}  // namespace

// Runs an update from start to end for the caller. The target version is not known when the source
// is picked; if Discover finds the target already installed, the call succeeds and still reports
// that version.
ErrorPtr UpdateSolution(const ProductTarget& target, uint32_t requestedVersion,
                        IRemoteFileServer* server, AutoUpdateProgress* progress,
                        uint32_t* installedVersion, const StatReporterFactory& factory,
                        TelemetryEventContext* stats, VersionChosenCallback* versionChosen,
                        const TestOptions* testOptions) {
  constexpr const char* kFunction = kUpdateSolution;
  std::vector<uint32_t> installed;
  if (const HRESULT enumerated = EnumerateInstalledReleases(
          target.kups_root, target.id, Common::ProductKind::Solution, installed, false);
      enumerated < 0) {
    return ResultFailure(kFunction, "Failed to enumerate installed releases.", enumerated);
  }
  // Without an installed release there is no source, so the whole job, including writing
  // `installedVersion`, passes to the install.
  if (installed.empty()) {
    return InstallSolutionRelease(target, requestedVersion, server, progress, false,
                                  installedVersion, factory, stats, versionChosen);
  }
  uint32_t source = kNoVersion;
  // With kNoVersion no particular release is asked for, and the choice is made among the installed
  // ones.
  if (ErrorPtr error = Shared::ChooseSolutionVersion(installed, kNoVersion, source)) {
    return WrapFailure(kFunction, "Failed to choose source version for update", std::move(error));
  }
  UpdateSolutionOperation operation(target, source, requestedVersion, server, factory, stats,
                                    progress, versionChosen, testOptions);
  if (ErrorPtr error = operation.Discover()) {
    return WrapFailure(kFunction, "Discover failed", std::move(error));
  }
  // Last check before Execute starts to change installed projects.
  if (IsCancelRequested(progress)) {
    return MakeFailure(kFunction, kCancelledMessage, PatchResult::Cancelled);
  }
  if (ErrorPtr error = operation.Execute()) {
    return WrapFailure(kFunction, "Execute failed", std::move(error));
  }
  // Reached only on success; after a failure or a cancel in the update the caller's value is left
  // untouched.
  if (installedVersion != nullptr) *installedVersion = operation.TargetVersion();
  return nullptr;
}

}  // namespace Kest::KUPS::Patching
