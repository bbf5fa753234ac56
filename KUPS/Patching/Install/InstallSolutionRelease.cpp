/*
 * Installs one solution release in two passes: a discovery that settles the version and plans an
 * operation for each missing project, then an execution that runs those operations and writes the
 * solution's own files. InstallSolutionRelease builds both objects in one block; each constructor
 * does its whole work at once and keeps the resulting error for the caller to fetch. The execution
 * reads the version, project list and operations out of the discovery object, so the two must be
 * built in this order. The OK-file is created last.
 */
#include "KUPS/Patching/Install/InstallSolutionRelease.h"

#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Install/InstallProjectRelease.h"
#include "KUPS/Patching/Install/StepSupport.h"
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"
#include "KUPS/Patching/Utils/OperationLog.h"

namespace Kest::KUPS::Patching {
namespace {

using namespace Internal;
using Common::ErrorPtr;
using Common::MakeFailure;
using Common::WrapFailure;
namespace Shared = UpdateAndInstallSolutionShared;

// The Run methods report under the names of the constructors that call them. These are fixed texts
// and do not follow a rename.
constexpr const char* kDiscoverBuild =
    "Kest::KUPS::Patching::InstallSolutionReleaseImpl::Discover::Discover";
constexpr const char* kExecuteBuild =
    "Kest::KUPS::Patching::InstallSolutionReleaseImpl::Execute::Execute";
constexpr const char* kDoDiscovery = "Kest::KUPS::Patching::DoDiscovery";
constexpr const char* kInstallSolutionRelease = "Kest::KUPS::Patching::InstallSolutionRelease";

// Creates and discovers an install operation for every project release of
// the list that is not installed.
ErrorPtr DoDiscovery(const SolutionContext& context, const std::vector<SolutionProject>& projects,
                     std::vector<std::unique_ptr<Operation>>& operations,
                     const StatReporterFactory& factory, TelemetryEventContext* stats) {
  constexpr const char* kFunction = kDoDiscovery;
  // Cancellation is looked at once, before the first project; the loop below does not test it
  // again itself.
  if (IsCancelRequested(context.progress)) {
    return MakeFailure(kFunction, kCancelledMessage, PatchResult::Cancelled);
  }
  const ProductTarget solution = TargetOf(context);
  for (const SolutionProject& project : projects) {
    const ProductTarget target = solution.ForProduct(project.name, 0, false);
    bool installed = false;
    if (ErrorPtr error =
            Shared::IsProjectReleaseInstalled(kFunction, context.kups_root, project, installed)) {
      return error;
    }
    // An installed project gets no operation, so the operation list can be shorter than the
    // project list. With projects A, B and C and B installed, two operations are planned, while
    // the configuration file is still written from all three.
    if (installed) continue;
    std::unique_ptr<Operation> operation;
    CreateInstallProjectReleaseOperation(operation, target, project.version,
                                         context.remote_file_server, context.progress, factory,
                                         stats, nullptr);
    if (operation == nullptr) {
      return MakeFailure(kFunction, "Discovery failed", PatchResult::Failed);
    }
    ErrorPtr error;
    operation->Discover(error);
    // Stored before the error is looked at, so that an operation whose discovery failed is still
    // owned by the plan and lives as long as it does.
    operations.push_back(std::move(operation));
    if (error != nullptr) return WrapFailure(kFunction, "Discovery failed", std::move(error));
  }
  return nullptr;
}

}  // namespace

namespace InstallSolutionReleaseImpl {

// Keeps a reference to the context, not a copy. The context must outlive this object and also the
// Execute built from it, which reads the same reference.
Discover::Discover(const SolutionContext& context, const StatReporterFactory& factory,
                   TelemetryEventContext* stats, VersionChosenCallback* versionChosen)
    : mContext(context) {
  mError = Run(factory, stats, versionChosen);
}

// The order is fixed by what each step hands on: the first gives the chosen version, which the
// next two take, and the gathered projects are what the last one plans for. The first failure ends
// the run and leaves the later lists empty or partly filled.
ErrorPtr Discover::Run(const StatReporterFactory& factory, TelemetryEventContext* stats,
                       VersionChosenCallback* versionChosen) {
  constexpr const char* kFunction = kDiscoverBuild;
  LogInfo("%s: ", kFunction);
  // The shared steps get a private copy of the target fields.
  const SolutionContext context = mContext;
  IRemoteFileServer& server = *context.remote_file_server;
  AutoUpdateProgress& progress = *context.progress;
  if (ErrorPtr error = Shared::DiscoverSolutionReleaseStep(
          context, context.requested_version, server, progress, mChosenVersion,
          mAlreadyInstalled)) {
    return WrapFailure(kFunction, "Determining release version failed", std::move(error));
  }
  // This early end counts as success with no projects and no operations. Execute recognises it by
  // mAlreadyInstalled, not by the empty lists.
  if (mAlreadyInstalled && !context.reinstall) {
    LogInfo("%s: Already installed, returning", kFunction);
    return nullptr;
  }
  if (ErrorPtr error = Shared::PrepareSolutionReleaseStep(context, mChosenVersion, server,
                                                          versionChosen, progress)) {
    return WrapFailure(kFunction, "Preparing solution release failed", std::move(error));
  }
  if (ErrorPtr error =
          Shared::GatherSolutionProjects(context, mChosenVersion, progress, mProjects)) {
    return WrapFailure(kFunction, "Gathering projects failed", std::move(error));
  }
  if (ErrorPtr error = DoDiscovery(context, mProjects, mOperations, factory, stats)) {
    return WrapFailure(kFunction, "Discovery failed", std::move(error));
  }
  LogInfo("%s: Discover succeeded", kFunction);
  return nullptr;
}

Execute::Execute(Discover& discover) { mError = Run(discover); }

ErrorPtr Execute::Run(Discover& discover) {
  constexpr const char* kFunction = kExecuteBuild;
  LogInfo("%s: ", kFunction);
  // Passing on a copy of the discovery's error lets the caller ask only Execute for the result,
  // while the discovery object keeps its own.
  if (discover.mError != nullptr) {
    LogFailure("%s: Discover failed", kFunction);
    return CloneFailure(discover.mError);
  }
  if (discover.mAlreadyInstalled) {
    // Also after a reinstall's discovery: its operations are not run.
    LogInfo("%s: Already installed, returning", kFunction);
    return nullptr;
  }
  const SolutionContext& context = discover.mContext;
  // Runs in project order and stops at the first failure. The operations before it have already
  // done their work, but the solution gets neither a configuration file nor an OK-file.
  for (const std::unique_ptr<Operation>& operation : discover.mOperations) {
    ErrorPtr error;
    operation->Execute(error);
    if (error != nullptr) return WrapFailure(kFunction, "Execution step failed", std::move(error));
  }
  if (const HRESULT written =
          Shared::WriteConfigurationFile(context.id, discover.mChosenVersion, context.locale,
                                         discover.mProjects, context.kups_root);
      written < 0) {
    return ResultFailure(kFunction, "Failed to write configuration file", written);
  }
  if (context.copy_to_solution) {
    if (ErrorPtr error = Shared::PrepareDeployFolderStep(discover.mProjects, context.id,
                                                         discover.mChosenVersion,
                                                         context.kups_root, *context.progress)) {
      return WrapFailure(kFunction, "Failure while preparing solution deploy folder",
                         std::move(error));
    }
  }
  // Has to stay the last step: each failure above returns before it, so a release that was only
  // partly set up does not get its marker.
  if (ErrorPtr error = Common::LocalFileSystem::CreateMarkerAfterSync(
          context.kups_root.c_str(),
          context.GetOkFilePath(ProductDescriptor::kLocalRoot, discover.mChosenVersion).c_str())) {
    return WrapFailure(kFunction, "Failed to create OK-file", std::move(error));
  }
  LogInfo("%s: Succeeded", kFunction);
  return nullptr;
}

}  // namespace InstallSolutionReleaseImpl

ErrorPtr InstallSolutionRelease(const ProductTarget& target, uint32_t requestedVersion,
                                IRemoteFileServer* server, AutoUpdateProgress* progress,
                                bool reinstall, uint32_t* installedVersion,
                                const StatReporterFactory& factory, TelemetryEventContext* stats,
                                VersionChosenCallback* versionChosen) {
  // Declared outside the block below because the discovery object refers to it.
  SolutionContext context(target, requestedVersion, server, progress, versionChosen);
  context.reinstall = reinstall;
  ErrorPtr error;
  {
    InstallSolutionReleaseImpl::Discover discover(context, factory, stats, versionChosen);
    InstallSolutionReleaseImpl::Execute execute(discover);
    if (installedVersion != nullptr) *installedVersion = discover.mChosenVersion;
    // The plan and its operations are destroyed at the end of this block, and the error belongs to
    // the Execute object, so a copy is taken out first.
    error = CloneFailure(execute.GetError());
  }
  if (error != nullptr) {
    return WrapFailure(kInstallSolutionRelease, "InstallSolutionRelease failed",
                       std::move(error));
  }
  return nullptr;
}

}  // namespace Kest::KUPS::Patching
