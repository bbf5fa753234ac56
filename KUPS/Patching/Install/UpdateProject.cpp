/*
 * Brings one project from an installed release to a chosen one, or sets up a fresh install when no
 * release can serve as the source. CreateUpdateProjectOperation makes the reporter, and
 * SelectProjectInstaller picks the target, the source and the kind of operation. The caller then
 * runs Discover, which fetches the target manifest and fills the work lists, and after it Execute,
 * which carries them out; one plan serves for one Execute. The source is consumed on the way: it
 * loses its OK-file before the target gets one, and is uninstalled at the end.
 */
#include "KUPS/Patching/Install/UpdateProject.h"

#include <algorithm>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/DeleteLocalNonReleaseFiles.h"
#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/ReleaseManifestFormat.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "KUPS/Patching/Install/StepSupport.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"
#include "KUPS/Patching/Uninstall/UninstallProductRelease.h"
#include "KUPS/Patching/Utils/OperationLog.h"
#include "foundation/Path.h"

namespace Kest::KUPS::Patching {
namespace {

using namespace Internal;
using Common::ErrorPtr;
using Common::MakeFailure;
using Common::WrapFailure;
using UpdateAndInstallShared::ProjectScope;

// Each name goes into the failures and log lines of its step. Failures nest on their way up: a
// folder that can't be made gives "MakeDir failed" from SetupStep, wrapped as "Setup step failed"
// by InternalDiscover and as "Discover failed" by Discover.
constexpr const char* kDiscover = "Kest::KUPS::Patching::UpdateProjectOperation::Discover";
constexpr const char* kInternalDiscover =
    "Kest::KUPS::Patching::UpdateProjectOperation::InternalDiscover";
constexpr const char* kSetupStep = "Kest::KUPS::Patching::SetupStep";
constexpr const char* kExecute = "Kest::KUPS::Patching::UpdateProjectOperation::Execute";
constexpr const char* kInternalExecute =
    "Kest::KUPS::Patching::UpdateProjectOperation::InternalExecute";
constexpr const char* kDestructor =
    "Kest::KUPS::Patching::UpdateProjectOperation::~UpdateProjectOperation";
constexpr const char* kSelect = "Kest::KUPS::Patching::SelectProjectInstaller";

}  // namespace

// Members are built in the order of their declaration in the class, so the root scope is in place
// before mTmpFs and mManagedFs are set up under the same root. The context gets a null version
// callback because the operation keeps the callback itself and SetupStep calls it. Null test
// options become an empty map, in which the later lookup finds nothing.
UpdateProjectOperation::UpdateProjectOperation(
    const ProductTarget& target, uint32_t sourceVersion, uint32_t targetVersion,
    IRemoteFileServer* server, AutoUpdateProgress* progress, std::unique_ptr<StatReporter> reporter,
    TelemetryEventContext* stats, VersionChosenCallback* versionChosen,
    const TestOptions* testOptions)
    : mRootScope(target.kups_root),
      mContext(target, targetVersion, server, progress, nullptr),
      mSourceVersion(sourceVersion),
      mTestOptions(testOptions != nullptr ? *testOptions : TestOptions{}),
      mStats(stats),
      mVersionChosen(versionChosen),
      mTmpFs(target.kups_root, kPatchingTmpFsName, TokenOf(progress)),
      mManagedFs(target.kups_root, target.id, progress),
      mReporter(std::move(reporter)) {}

// The body runs before any member is destroyed. The reporter is declared last and would be the
// first to go, so this is the last place where it can still be sent.
UpdateProjectOperation::~UpdateProjectOperation() {
  // The members then go in reverse order: the managed files write their
  // pending archive changes, the temporary files are deleted.
  SendUnsentReporter(mReporter.get(), kDestructor);
}

// Passes the result of InternalDiscover to the caller's error, to the reporter and to mDiscovered,
// which Execute requires. A repeated call that fails clears mDiscovered again, so an older plan
// can't be executed after it.
void UpdateProjectOperation::Discover(ErrorPtr& error) {
  StatStage stage(mReporter.get(), "discover");
  error = InternalDiscover();
  mDiscovered = error == nullptr;
  if (mReporter != nullptr) {
    // The reporter reads the inner failure here, before WrapFailure below takes it over and adds
    // the Discover layer.
    mReporter->SetOutcome(error.get(), false, false);
    mReporter->mTargetVersion = mContext.requested_version;
    mReporter->mSourceVersion = mSourceVersion;
  }
  if (error != nullptr) error = WrapFailure(kDiscover, "Discover failed", std::move(error));
}

ErrorPtr UpdateProjectOperation::InternalDiscover() {
  constexpr const char* kFunction = kInternalDiscover;
  LogDetail("%s: ", kFunction);
  AutoUpdateProgress& progress = *mContext.progress;
  AutoUpdateProgress::AutoTimer timer(progress, AutoUpdateProgress::kProcessingWork,
                                      AutoUpdateProgress::kCodeDiscovery);
  if (IsCancelRequested(&progress)) {
    return MakeFailure(kFunction, kCancelledMessage, PatchResult::Cancelled);
  }
  if (ErrorPtr error = SetupStep()) {
    return WrapFailure(kFunction, "Setup step failed", std::move(error));
  }
  const ProjectScope scope{mContext.kups_root, mContext.id};
  // Needs what SetupStep has loaded: the target manifest, the manifests of the installed releases
  // and, if a patch was found, its two manifests; otherwise those pointers are null. The lists it
  // leaves in mWork are the plan that InternalExecute works through.
  if (ErrorPtr error = UpdateAndInstallShared::CalculateWorkStep(
          scope, mContext.requested_version, mTargetManifest, mInstalledManifests,
          mPatchManifest.get(), mPatchSourceManifest.get(), mWork, progress, mTmpFs,
          mManagedFs)) {
    return WrapFailure(kFunction, "Failed to calculate required work", std::move(error));
  }
  return nullptr;
}

// Gathers the input of CalculateWorkStep. The installed manifests are read first, then the
// target's deploy folder is made, a patch is looked up, and the target manifest is fetched and
// loaded. The cleanup comes last because it judges local files by that manifest. A failure returns
// at once and does not remove the folder again.
ErrorPtr UpdateProjectOperation::SetupStep() {
  constexpr const char* kFunction = kSetupStep;
  LogDetail("%s: ", kFunction);
  AutoUpdateProgress& progress = *mContext.progress;
  IRemoteFileServer& server = *mContext.remote_file_server;
  if (IsCancelRequested(&progress)) {
    return MakeFailure(kFunction, kCancelledMessage, PatchResult::Cancelled);
  }
  const std::string& root = mContext.kups_root;
  const uint32_t target = mContext.requested_version;
  // A second Discover must not see the manifests of the first, so the list starts empty.
  mInstalledManifests.clear();
  // Only kSOk passes. A positive HRESULT, a success by the usual sign test, also ends the step
  // here.
  if (const HRESULT result = LoadManifestsForInstalledReleases(
          root, mContext.id, mContext.Kind(), &progress, mInstalledManifests, false);
      result != kSOk) {
    return ResultFailure(kFunction, "Failed to load manifests for installed releases.", result);
  }
  if (ErrorPtr error = Common::LocalFileSystem::MakeDir(
          mContext.GetDeployPath(ProductDescriptor::kLocalRoot, target).c_str())) {
    return WrapFailure(kFunction, "MakeDir failed", std::move(error));
  }
  // The lookup fills locals, which move to the members only after it succeeded, so a failed lookup
  // leaves the members as they were. Both may stay null; InternalExecute then skips the patch
  // step.
  std::unique_ptr<Common::PatchManifest> patchManifest;
  std::unique_ptr<Common::ReleaseManifest> patchSourceManifest;
  if (ErrorPtr error = UpdateAndInstallShared::FindBestPatchForRelease(
          TargetOf(mContext), target, server, patchManifest, patchSourceManifest, &progress,
          mTmpFs)) {
    return WrapFailure(kFunction, "Failure while looking for potential patches.",
                       std::move(error));
  }
  mPatchManifest = std::move(patchManifest);
  mPatchSourceManifest = std::move(patchSourceManifest);
  // The pointer may be null and the callback behind it empty, so both are tested. The call comes
  // before the target manifest is requested, so the caller learns the version even if that
  // download fails.
  if (mVersionChosen != nullptr && *mVersionChosen) (*mVersionChosen)(target);
  progress.SetCurrentFile(Common::kReleaseManifestName).Tick(0);
  const std::string remote = mContext.GetReleasePath(ProductDescriptor::kRemoteRoot, target) +
                             Common::kReleaseManifestName;
  const std::string local = mContext.GetReleasePath(ProductDescriptor::kLocalRoot, target) +
                            Common::kReleaseManifestName;
  DownloadFilesGetFileProgressCallback callback(&progress);
  if (ErrorPtr error = server.GetDocument(remote, local, &callback, Common::Rlsm::kMaxFileBytes)) {
    return WrapFailure(kFunction, "Failure to download dest manifest.", std::move(error));
  }
  if (ErrorPtr error = mTargetManifest.LoadWithFix(local, TokenOf(&progress))) {
    return WrapFailure(kFunction, "Failure to load dest manifest.", std::move(error));
  }
  if (ErrorPtr error =
          Common::DeleteLocalNonReleaseFiles(mContext.id, target, mTargetManifest, root)) {
    return WrapFailure(kFunction, "Failed to delete local non release files", std::move(error));
  }
  return nullptr;
}

void UpdateProjectOperation::Execute(ErrorPtr& error) {
  // Without a plan the run would take the source release apart and mark an
  // empty target as installed.
  if (!mDiscovered) {
    error = MakeFailure(kExecute, "Discover was not called before Execute.", PatchResult::Failed);
    return;
  }
  // Cleared before the run, not after it, so a failed Execute can't be repeated on lists that may
  // be half carried out. It takes a new Discover to run again.
  mDiscovered = false;
  StatStage stage(mReporter.get(), "execute");
  error = InternalExecute();
  if (mReporter != nullptr) mReporter->SetOutcome(error.get(), true, false);
  if (error != nullptr) error = WrapFailure(kExecute, "Execute failed", std::move(error));
}

// Carries out mWork in a fixed order and returns at the first failure, so the target gets its
// OK-file only when each checked step before it has succeeded. Nothing here undoes the finished
// steps after a failure.
ErrorPtr UpdateProjectOperation::InternalExecute() {
  constexpr const char* kFunction = kInternalExecute;
  LogDetail("%s: ", kFunction);
  AutoUpdateProgress& progress = *mContext.progress;
  IRemoteFileServer& server = *mContext.remote_file_server;
  if (IsCancelRequested(&progress)) {
    return MakeFailure(kFunction, kCancelledMessage, PatchResult::Cancelled);
  }
  const std::string& root = mContext.kups_root;
  const uint32_t target = mContext.requested_version;
  if (ErrorPtr error = UpdateAndInstallShared::DeleteFilesFromArchivesStep(
          mWork.mFilesToDeleteFromArchives, mManagedFs, progress)) {
    return WrapFailure(kFunction, "Delete files from archives step failed", std::move(error));
  }
  // No patch manifest means no patch step. The patch and archive steps are both handed the
  // download list, so DownloadFilesStep has to follow them to work on the list as they leave it.
  if (mPatchManifest != nullptr) {
    if (ErrorPtr error = UpdateAndInstallShared::PatchFilesStep(
            mWork.mFilesToPatch, mWork.mFilesToDownload, {root, mContext.id}, *mPatchManifest,
            server, progress, mStats, mTmpFs, mManagedFs)) {
      return WrapFailure(kFunction, "Failure during patch step", std::move(error));
    }
  }
  if (ErrorPtr error = UpdateAndInstallShared::ArchiveFilesStep(
          mWork.mFilesToArchive, mWork.mFilesToDownload, mManagedFs, progress)) {
    return WrapFailure(kFunction, "Archive files step failed", std::move(error));
  }
  if (ErrorPtr error = UpdateAndInstallShared::DownloadFilesStep(
          mWork.mFilesToDownload, mTmpFs, mManagedFs, mTargetManifest, server, progress)) {
    return WrapFailure(kFunction, "Download files step failed", std::move(error));
  }
  // The source stops counting as installed before CopyFilesStep works with its version, so a run
  // that breaks off later never leaves a half-used source marked as complete. Going from 5 to 7, a
  // failed copy leaves neither 5 nor 7 with an OK-file.
  if (!DeleteFileIfExists(
          mContext.GetOkFilePath(ProductDescriptor::kLocalRoot, mSourceVersion).c_str())) {
    return MakeFailure(kFunction, "Failed to delete OK-file from source folder",
                       PatchResult::Failed);
  }
  if (const HRESULT result =
          UpdateAndInstallShared::CopyFilesStep(mWork.mFilesToCopy, mSourceVersion, progress);
      result != kSOk) {
    return ResultFailure(kFunction, "Copy files step failed", result);
  }
  const std::string deploy = mContext.GetDeployPath(ProductDescriptor::kLocalRoot, target);
  // Has to wait for the copy: a folder whose files were still to come would look empty and be
  // removed.
  if (!Common::DeleteEmptySubdirectories(deploy.c_str(), false)) {
    return MakeFailure(kFunction, "Failed to delete empty subdirectory", PatchResult::Failed);
  }
  // Comes before RunMeFiles, because a program must be executable before it can be started.
  UpdateAndInstallShared::MarkExecutablesStep(mTargetManifest, root);
  // The function name is passed in for the failure text, so the error goes up without another
  // wrap. A failure here leaves the target without its OK-file.
  if (ErrorPtr error = RunMeFiles(kFunction, mTargetManifest, root, progress, server)) {
    return error;
  }
  // From here on the target counts as installed. Any step that the release needs to be usable
  // belongs above this line.
  if (ErrorPtr error = Common::LocalFileSystem::CreateMarkerAfterSync(
          root.c_str(), mContext.GetOkFilePath(ProductDescriptor::kLocalRoot, target).c_str())) {
    return WrapFailure(kFunction, "Failed to create OK-file", std::move(error));
  }
  // For tests only: stops with success while the target is already marked and the source release
  // has not been uninstalled.
  if (const auto option = mTestOptions.find(kAutoCancelOption);
      option != mTestOptions.end() && option->second == kAutoCancelBeforeUninstall) {
    LogPrintf(kLogOkay, kLogGen,
              "Automated testing, cancellation right after release manifest download");
    return nullptr;
  }
  // SelectProjectInstaller never pairs a version with itself, but the constructor accepts it;
  // without this check such a run would uninstall the release it has just finished.
  if (mSourceVersion != target) {
    // The target is complete by now, so a failed uninstall is only logged and the update still
    // succeeds.
    if (ErrorPtr error = UninstallProductReleaseWithProgress(root, mContext.id, mContext.Kind(),
                                                             mSourceVersion, &progress)) {
      LogWarning("%s: Failed to uninstall the old version of the project", kFunction);
    }
  }
  LogInfo("%s: Succeeded", kFunction);
  return nullptr;
}

// Settles the target first, then the source, then the kind of operation. With 3, 5 and 8 installed
// and 9 as the target, a requested source of 5 is used, while a request for 4, which is not
// installed, falls back to 8. With nothing installed, 9 becomes a fresh install.
OperationResult SelectProjectInstaller(const ProductTarget& target, uint32_t sourceVersion,
                                       uint32_t targetVersion, IRemoteFileServer* server,
                                       AutoUpdateProgress* progress,
                                       std::unique_ptr<StatReporter>& reporter,
                                       TelemetryEventContext* stats,
                                       VersionChosenCallback* versionChosen,
                                       const TestOptions* testOptions) {
  constexpr const char* kFunction = kSelect;
  LogDetail("%s: ", kFunction);
  OperationResult result;
  uint32_t chosen = kNoVersion;
  if (ErrorPtr error = UpdateAndInstallShared::ChooseProjectVersion(target, targetVersion,
                                                                    *server, progress, chosen)) {
    result.error = WrapFailure(kFunction, "Failed to choose a target version", std::move(error));
    return result;
  }
  std::vector<uint32_t> installed;
  if (const HRESULT enumerated = EnumerateInstalledReleases(target.kups_root, target.id,
                                                            target.Kind(), installed, false);
      enumerated != kSOk) {
    result.error = ResultFailure(kFunction, "Failed to enumerate installed releases for " +
                                                target.id + ".",
                                 enumerated);
    return result;
  }
  const auto isInstalled = [&](uint32_t version) {
    return std::find(installed.begin(), installed.end(), version) != installed.end();
  };
  // Returns neither an error nor an operation, which callers must read as nothing to do. The
  // reporter stays with the caller.
  if (isInstalled(chosen)) {
    LogDetail("%s: Target version %d is already installed", kFunction, chosen);
    return result;
  }
  uint32_t source = kNoVersion;
  // A source that can't be used is not an error. It is logged, `source` stays kNoVersion, and the
  // default choice below takes over.
  if (sourceVersion != kNoVersion) {
    if (!isInstalled(sourceVersion)) {
      LogFailure("%s: User specified source version %d but that version is not installed",
                 kFunction, sourceVersion);
    } else if (sourceVersion < chosen) {
      LogDetail("%s: User specific source version %d will be used", kFunction, sourceVersion);
      source = sourceVersion;
    } else {
      LogFailure("%s: User specified source version %d but that version is not before target "
                 "version %d",
                 kFunction, sourceVersion, chosen);
    }
  }
  if (source == kNoVersion) {
    if (installed.empty()) {
      LogDetail("%s: No installed release before desired release %d", kFunction, chosen);
    } else {
      // Takes the last entry as the largest, so the list has to be in ascending order. The choice
      // is not compared with the target: with 5 and 9 installed and 7 as the target, the source is
      // 9.
      source = installed.back();
      LogDetail("%s: Chose %d as source version", kFunction, source);
    }
  }
  if (source == kNoVersion) {
    LogDetail("%s: No valid source version for the install, installing version instead.",
              kFunction);
    // The reporter moves into the operation, here as in the update branch, and the caller's
    // pointer is null afterwards. CreateUpdateProjectOperation relies on that to see who still
    // holds it.
    result.operation = std::make_unique<InstallProjectReleaseOperation>(
        target, chosen, nullptr, server, progress, std::move(reporter), stats, versionChosen);
  } else {
    LogDetail("%s: Update WILL be used.", kFunction);
    result.operation = std::make_unique<UpdateProjectOperation>(
        target, source, chosen, server, progress, std::move(reporter), stats, versionChosen,
        testOptions);
  }
  return result;
}

OperationResult CreateUpdateProjectOperation(const ProductTarget& target, uint32_t sourceVersion,
                                             uint32_t targetVersion, IRemoteFileServer* server,
                                             AutoUpdateProgress* progress,
                                             const StatReporterFactory& factory,
                                             TelemetryEventContext* stats,
                                             VersionChosenCallback* versionChosen,
                                             const TestOptions* testOptions) {
  std::unique_ptr<StatReporter> reporter = factory ? factory(3, true, target.id.c_str()) : nullptr;
  OperationResult result;
  {
    // The stage keeps a raw pointer to the reporter, which may change owner during the call. It
    // stays valid because `result`, declared outside this block, holds the operation that took the
    // reporter and outlives the stage.
    StatStage stage(reporter.get(), "select");
    result = SelectProjectInstaller(target, sourceVersion, targetVersion, server, progress,
                                    reporter, stats, versionChosen, testOptions);
    // Still held: no operation took it, so the select outcome is final.
    if (reporter != nullptr) reporter->SetOutcome(result.error.get(), true, false);
  }
  return result;
}

}  // namespace Kest::KUPS::Patching
