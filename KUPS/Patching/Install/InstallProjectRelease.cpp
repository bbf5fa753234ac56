/*
 * Plans and carries out the install of one project release in two phases that share a plan object.
 * Building the plan settles the target version, stores its manifest in the release folder, and
 * turns that manifest, the complete releases already on disk and an optional patch into work
 * lists. Execute feeds those lists through the copy, patch, archive and download steps and ends
 * with the marker file. Each Execute needs its own Discover before it, because the plan is dropped
 * afterwards. Both phases use the operation's one temporary area and one managed-file store, and
 * failures travel up as wrapped chains that keep their cause.
 */
#include "KUPS/Patching/Install/InstallProjectRelease.h"

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/DeleteLocalNonReleaseFiles.h"
#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/ReleaseManifestFormat.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "KUPS/Patching/Install/StepSupport.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"
#include "KUPS/Patching/Utils/OperationLog.h"

namespace Kest::KUPS::Patching {
namespace {

using namespace Internal;
using Common::ErrorPtr;
using Common::MakeFailure;
using Common::WrapFailure;
using UpdateAndInstallShared::ProjectScope;

// These names go into log lines and failure chains as the place of origin, so a renamed method
// needs its text changed here by hand.
constexpr const char* kDiscoverBuild =
    "Kest::KUPS::Patching::InstallProjectReleaseImpl::Discover::Discover";
constexpr const char* kExecute = "Kest::KUPS::Patching::InstallProjectReleaseOperation::Execute";
constexpr const char* kInternalExecute =
    "Kest::KUPS::Patching::InstallProjectReleaseOperation::InternalExecute";
constexpr const char* kDestructor =
    "Kest::KUPS::Patching::InstallProjectReleaseOperation::~InstallProjectReleaseOperation";

// Makes the folder when it is missing.
ErrorPtr MakeMissingDir(const std::string& path) {
  if (Common::LocalFileSystem::Exists(path.c_str())) return nullptr;
  return Common::LocalFileSystem::MakeDir(path.c_str());
}

}  // namespace

namespace Internal {

// Assigns just the ProductDescriptor base of a fresh target; whatever ProductTarget adds to it
// keeps its default value.
ProductTarget TargetOf(const ProductDescriptor& descriptor) {
  ProductTarget target;
  static_cast<ProductDescriptor&>(target) = descriptor;
  return target;
}

// A null or already sent reporter is left alone, so the destructor can call this after a normal
// run. The stage object must exist before SetOutcome, so that the failure is recorded under its
// name.
void SendUnsentReporter(StatReporter* reporter, const char* function) {
  if (reporter == nullptr || reporter->IsSent()) return;
  StatStage stage(reporter, "unexpected_shutdown");
  const ErrorPtr error = MakeFailure(function, "unexpected_shutdown", PatchResult::Failed);
  reporter->SetOutcome(error.get(), false, false);
}

// Success is decided by the numeric result alone. On failure a filled refusal becomes the cause of
// the chain; without one the result code is all there is to report. The TLS flag is true just when
// the server has a connection and that connection uses verified TLS, so a null connection counts
// as false.
ErrorPtr RunMeFiles(const char* function, const Common::ReleaseManifest& target,
                    const std::string& root, AutoUpdateProgress& progress,
                    IRemoteFileServer& server, std::source_location where) {
  constexpr const char* kFailed = "ExecuteRunMeFilesStep files step failed";
  const Common::HTTPConnection* connection = server.GetConnection();
  ErrorPtr refusal;
  const HRESULT result = UpdateAndInstallShared::ExecuteRunMeFilesStep(
      target, root, progress, connection != nullptr && connection->UsesVerifiedTls(), &refusal);
  if (result == kSOk) return nullptr;
  if (refusal != nullptr) return WrapFailure(function, kFailed, std::move(refusal), where);
  return ResultFailure(function, kFailed, result, where);
}

}  // namespace Internal

namespace InstallProjectReleaseImpl {

// The constructor does the whole discovery and cannot return its failure, so callers must look at
// GetError before using the plan. The context is copied, while the two file helpers are borrowed
// from the operation.
Discover::Discover(const OperationContext& context, Common::TmpFs& tmpFs, ManagedFs& managedFs)
    : mContext(context), mTmpFs(tmpFs), mManagedFs(managedFs) {
  mError = Run();
}

ErrorPtr Discover::Run() {
  constexpr const char* kFunction = kDiscoverBuild;
  LogInfo("%s: ", kFunction);
  AutoUpdateProgress& progress = *mContext.progress;
  IRemoteFileServer& server = *mContext.remote_file_server;
  AutoUpdateProgress::AutoTimer timer(progress, AutoUpdateProgress::kProcessingWork,
                                      AutoUpdateProgress::kCodeDiscovery);
  // Cancellation is tested here and again around the manifest load, between the long steps, so
  // that it surfaces as PatchResult::Cancelled and not as a plain failure.
  if (IsCancelRequested(&progress)) {
    return MakeFailure(kFunction, kCancelledMessage, PatchResult::Cancelled);
  }
  const std::string& root = mContext.kups_root;
  std::vector<std::unique_ptr<Common::ReleaseManifest>> installed;
  // With includeInvalid false, releases without their marker file are left out, and one complete
  // release whose manifest does not load fails the discovery. The list is later handed to
  // CalculateWorkStep together with the target manifest.
  if (const HRESULT result = LoadManifestsForInstalledReleases(
          root, mContext.id, mContext.Kind(), &progress, installed, false);
      result != kSOk) {
    return ResultFailure(kFunction, "Failed to get the manifests for the installed releases.",
                         result);
  }
  const ProductTarget target = TargetOf(mContext);
  // kNoVersion stands for "no version requested". If ChooseProjectVersion then picks 7,
  // mTargetVersion is 7 just as if the caller had asked for 7, and the code below no longer tells
  // the two cases apart.
  if (mContext.requested_version == kNoVersion) {
    if (ErrorPtr error = UpdateAndInstallShared::ChooseProjectVersion(
            target, kNoVersion, server, &progress, mTargetVersion)) {
      return WrapFailure(kFunction,
                         "Failure while attempting to pick a '" + mContext.id +
                             "' version for the user.",
                         std::move(error));
    }
    LogDetail("%s: User did not specify a version, so we chose %d", kFunction, mTargetVersion);
  } else {
    mTargetVersion = mContext.requested_version;
  }
  mTargetVersionText = VersionToString(mTargetVersion);
  LogInfo("%s: Creating folders.", kFunction);
  const Common::ProductKind kind = mContext.Kind();
  const std::string releasePath = mContext.GetReleasePath(ProductDescriptor::kLocalRoot,
                                                          mTargetVersion);
  // The release folder has to exist before the manifest is downloaded into it. Folders that are
  // already there are accepted, so an install that broke off earlier can be started again.
  for (const std::string& folder :
       {releasePath, mContext.GetDeployPath(ProductDescriptor::kLocalRoot, mTargetVersion),
        Common::GetManagedFilesPath(root, mContext.id, kind),
        Common::GetManagedFilesReleasePath(root, mContext.id, kind, mTargetVersion)}) {
    if (ErrorPtr error = MakeMissingDir(folder)) {
      return WrapFailure(kFunction, "MakeDir failed", std::move(error));
    }
  }
  // Finding no patch is not an error: both patch manifests may stay null, and Execute then skips
  // the patch step.
  if (ErrorPtr error = UpdateAndInstallShared::FindBestPatchForRelease(
          target, mTargetVersion, server, mPatchManifest, mPatchSourceManifest, &progress,
          mTmpFs)) {
    return WrapFailure(kFunction, "Failure while looking for potential patches.",
                       std::move(error));
  }
  // Both the pointer and the callback it points to may be empty. The caller hears of the version
  // before the manifest is fetched, so the call does not mean that the install will succeed.
  if (mContext.version_chosen != nullptr && *mContext.version_chosen) {
    (*mContext.version_chosen)(mTargetVersion);
  }
  LogInfo("%s: Downloading manifest for release we are installing.", kFunction);
  progress.SetCurrentFile(Common::kReleaseManifestName).Tick(0);
  // The file name is appended without a separator, here and for the local path, so GetReleasePath
  // must return a path that already ends in one.
  const std::string remote =
      mContext.GetReleasePath(ProductDescriptor::kRemoteRoot, mTargetVersion) +
      Common::kReleaseManifestName;
  const std::string local = releasePath + Common::kReleaseManifestName;
  DownloadFilesGetFileProgressCallback callback(&progress);
  if (ErrorPtr error = server.GetDocument(remote, local, &callback, Common::Rlsm::kMaxFileBytes)) {
    return WrapFailure(kFunction, "Failure to download \"" + remote + "\".", std::move(error));
  }
  if (IsCancelRequested(&progress)) {
    return MakeFailure(kFunction, kCancelledMessage, PatchResult::Cancelled);
  }
  LogInfo("%s: Loading release manifest.", kFunction);
  if (ErrorPtr error = mTargetManifest.LoadWithFix(local, TokenOf(&progress))) {
    return WrapFailure(kFunction, "Failure to load release manifest.", std::move(error));
  }
  if (IsCancelRequested(&progress)) {
    return MakeFailure(kFunction, kCancelledMessage, PatchResult::Cancelled);
  }
  // Needs the loaded manifest to tell which files belong to the release, and comes before the
  // planning so that the work lists are computed for the folder as it is left after the removal.
  if (ErrorPtr error = Common::DeleteLocalNonReleaseFiles(mContext.id, mTargetVersion,
                                                          mTargetManifest, root)) {
    return WrapFailure(kFunction, "Failed to delete local non release files", std::move(error));
  }
  const ProjectScope scope{root, mContext.id};
  if (ErrorPtr error = UpdateAndInstallShared::CalculateWorkStep(
          scope, mTargetVersion, mTargetManifest, installed, mPatchManifest.get(),
          mPatchSourceManifest.get(), mWork, progress, mTmpFs, mManagedFs)) {
    return WrapFailure(kFunction, "Calculate work step failed", std::move(error));
  }
  return nullptr;
}

}  // namespace InstallProjectReleaseImpl

// No discovery happens here; mDiscover stays null until Discover is called. Server and progress
// must not be null by then, because the plan dereferences both. Members are initialised in the
// order of the class declaration, which puts the root scope ahead of the two file helpers.
InstallProjectReleaseOperation::InstallProjectReleaseOperation(
    const ProductTarget& target, uint32_t requestedVersion, uint32_t* installedVersion,
    IRemoteFileServer* server, AutoUpdateProgress* progress, std::unique_ptr<StatReporter> reporter,
    TelemetryEventContext* stats, VersionChosenCallback* versionChosen)
    : mRootScope(target.kups_root),
      mContext(target, requestedVersion, server, progress, versionChosen),
      mReporter(std::move(reporter)),
      mStats(stats),
      mInstalledVersion(installedVersion),
      mTmpFs(target.kups_root, kPatchingTmpFsName, TokenOf(progress)),
      mManagedFs(target.kups_root, target.id, progress) {}

InstallProjectReleaseOperation::~InstallProjectReleaseOperation() {
  // The members then go in reverse order: the managed files write their
  // pending archive changes, the temporary files are deleted.
  SendUnsentReporter(mReporter.get(), kDestructor);
}

// The old plan is released before the new one is built, so two plans never exist side by side. The
// caller gets a clone of the error because the plan keeps its own for Execute to report.
void InstallProjectReleaseOperation::Discover(ErrorPtr& error) {
  StatStage stage(mReporter.get(), "discover");
  mDiscover.reset();
  mDiscover = std::make_unique<InstallProjectReleaseImpl::Discover>(mContext, mTmpFs, mManagedFs);
  error = CloneFailure(mDiscover->GetError());
  if (mReporter != nullptr) {
    mReporter->SetOutcome(error.get(), false, false);
    if (error == nullptr) {
      // Versions are reported for a successful discovery alone. A patch from release 5 to release
      // 7 gives source 5 and target 7; without a patch source the source is kNoVersion and the
      // target still 7.
      mReporter->mSourceVersion = mDiscover->mPatchSourceManifest != nullptr
                                      ? mDiscover->mPatchSourceManifest->mVersion
                                      : kNoVersion;
      mReporter->mTargetVersion = mDiscover->mTargetVersion;
    }
  }
}

void InstallProjectReleaseOperation::Execute(ErrorPtr& error) {
  // This also catches a second Execute in a row, since the first one drops the plan. A failed
  // discovery is a different case: its plan exists, and InternalExecute returns its error.
  if (mDiscover == nullptr) {
    error = MakeFailure(kExecute, "Discover was not called before Execute.", PatchResult::Failed);
    return;
  }
  StatStage stage(mReporter.get(), "execute");
  error = InternalExecute();
  // The plan goes after a failure too, so a retry has to discover again and does not reuse lists
  // that were partly carried out.
  mDiscover.reset();
  if (mReporter != nullptr) mReporter->SetOutcome(error.get(), true, false);
}

// Runs the steps in a fixed order and stops at the first failure. Nothing is rolled back: files
// placed so far stay, and the missing marker shows that the release is incomplete.
ErrorPtr InstallProjectReleaseOperation::InternalExecute() {
  constexpr const char* kFunction = kInternalExecute;
  LogInfo("%s: ", kFunction);
  InstallProjectReleaseImpl::Discover& plan = *mDiscover;
  if (plan.mError != nullptr) {
    // A failed discovery leaves no plan to carry out.
    return WrapFailure(kFunction, "Discover failed", CloneFailure(plan.mError));
  }
  AutoUpdateProgress& progress = *mContext.progress;
  IRemoteFileServer& server = *mContext.remote_file_server;
  const std::string& root = mContext.kups_root;
  const uint32_t target = plan.mTargetVersion;
  UpdateAndInstallShared::WorkLists& work = plan.mWork;
  // A working copy that passes through the patch and archive steps before the download step reads
  // it, so anything they add is fetched as well. The planned list itself stays unchanged, and the
  // download step has to remain after the other two.
  std::vector<UpdateAndInstallShared::DownloadWork> downloads = work.mFilesToDownload;
  if (const HRESULT result =
          UpdateAndInstallShared::CopyFilesStep(work.mFilesToCopy, kNoVersion, progress);
      result != kSOk) {
    return ResultFailure(kFunction, "Copy files step failed", result);
  }
  if (ErrorPtr error = UpdateAndInstallShared::DeleteFilesFromArchivesStep(
          work.mFilesToDeleteFromArchives, mManagedFs, progress)) {
    return WrapFailure(kFunction, "Delete files from archives step failed", std::move(error));
  }
  if (plan.mPatchManifest != nullptr) {
    if (ErrorPtr error = UpdateAndInstallShared::PatchFilesStep(
            work.mFilesToPatch, downloads, {root, mContext.id}, *plan.mPatchManifest, server,
            progress, mStats, mTmpFs, mManagedFs)) {
      return WrapFailure(kFunction, "Failure during patch step", std::move(error));
    }
  }
  if (ErrorPtr error = UpdateAndInstallShared::ArchiveFilesStep(work.mFilesToArchive, downloads,
                                                                mManagedFs, progress)) {
    return WrapFailure(kFunction, "Archive files step failed", std::move(error));
  }
  if (ErrorPtr error = UpdateAndInstallShared::DownloadFilesStep(
          downloads, mTmpFs, mManagedFs, plan.mTargetManifest, server, progress)) {
    return WrapFailure(kFunction, "Download files step failed", std::move(error));
  }
  const std::string deploy = mContext.GetDeployPath(ProductDescriptor::kLocalRoot, target);
  // Comes after the download step, so that a folder still waiting for its files is not taken for
  // an empty one.
  if (!Common::DeleteEmptySubdirectories(deploy.c_str(), false)) {
    return MakeFailure(kFunction, "Failed to delete empty subdirectory", PatchResult::Failed);
  }
  // Marking comes before the run-me step, so a file that step starts is already executable. A
  // marking failure is not reported from here.
  UpdateAndInstallShared::MarkExecutablesStep(plan.mTargetManifest, root);
  // The error already carries this function's name and message from RunMeFiles, so it is returned
  // without another wrap.
  if (ErrorPtr error = RunMeFiles(kFunction, plan.mTargetManifest, root, progress, server)) {
    return error;
  }
  // Must stay the last step that can fail. HasOkFile and EnumerateInstalledReleases take this file
  // as proof of a complete release, so writing it earlier would let an interrupted install pass as
  // finished.
  if (ErrorPtr error = Common::LocalFileSystem::CreateMarkerAfterSync(
          root.c_str(), mContext.GetOkFilePath(ProductDescriptor::kLocalRoot, target).c_str())) {
    return WrapFailure(kFunction, "Failed to create OK-file", std::move(error));
  }
  // Written on success alone; after a failure the caller's variable keeps its old value.
  if (mInstalledVersion != nullptr) *mInstalledVersion = target;
  LogInfo("%s: Succeeded", kFunction);
  return nullptr;
}

void CreateInstallProjectReleaseOperation(std::unique_ptr<Operation>& operation,
                                          const ProductTarget& target, uint32_t version,
                                          IRemoteFileServer* server, AutoUpdateProgress* progress,
                                          const StatReporterFactory& factory,
                                          TelemetryEventContext* stats,
                                          VersionChosenCallback* versionChosen) {
  // An empty factory gives a null reporter, which the operation allows for by testing the pointer
  // before each direct use.
  std::unique_ptr<StatReporter> reporter = factory ? factory(3, true, target.id.c_str()) : nullptr;
  operation = std::make_unique<InstallProjectReleaseOperation>(
      target, version, nullptr, server, progress, std::move(reporter), stats, versionChosen);
}

}  // namespace Kest::KUPS::Patching
