/*
 * Carries out the steps that turn a solution release on a server into a filled deploy folder on
 * disk. A caller first picks a version against the server's list, then fetches the solution
 * manifest, reads the projects of one configuration from it, and finally builds the deploy folder
 * from the releases of those projects. The steps share no object: they hand data on through files
 * in the release folder and through the project list. That list is reordered while the deploy
 * folder is built, and file records refer to it by index. Most steps poll the progress object for
 * a cancel request and report it as a failure of its own kind.
 */
#include "KUPS/Patching/Install/UpdateAndInstallSolutionShared.h"

#include <algorithm>

#include "KUPS/Common/CreateDirectoryAndIntermediatePaths.h"
#include "KUPS/Common/DeleteLocalNonReleaseFiles.h"
#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/ReleaseManifestEntry.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "KUPS/Patching/Install/InstallProjectRelease.h"
#include "KUPS/Patching/Install/StepSupport.h"
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"
#include "KUPS/Patching/Networking/ClientServer/RemoteFileServerHTTP.h"
#include "KUPS/Patching/Utils/OperationLog.h"
#include "foundation/Path.h"

namespace Kest::KUPS::Patching::UpdateAndInstallSolutionShared {
namespace {

using namespace Internal;
using Common::ErrorPtr;
using Common::MakeFailure;
using Common::WrapFailure;

// Full names handed to the failure and log calls as the origin of a message; __func__ would give
// just the unqualified name.
constexpr const char* kDiscoverStep =
    "Kest::KUPS::Patching::UpdateAndInstallSolutionShared::DiscoverSolutionReleaseStep";
constexpr const char* kChoose =
    "Kest::KUPS::Patching::UpdateAndInstallSolutionShared::ChooseSolutionVersion";
constexpr const char* kPrepareStep =
    "Kest::KUPS::Patching::UpdateAndInstallSolutionShared::PrepareSolutionReleaseStep";
constexpr const char* kGatherProjects =
    "Kest::KUPS::Patching::UpdateAndInstallSolutionShared::GatherSolutionProjects";
constexpr const char* kWriteConfiguration =
    "Kest::KUPS::Patching::UpdateAndInstallSolutionShared::WriteConfigurationFile";
constexpr const char* kPrepareDeploy =
    "Kest::KUPS::Patching::UpdateAndInstallSolutionShared::PrepareDeployFolderStep";
constexpr const char* kGatherFiles =
    "Kest::KUPS::Patching::UpdateAndInstallSolutionShared::GatherFiles";
constexpr const char* kCopyUnmanaged =
    "Kest::KUPS::Patching::UpdateAndInstallSolutionShared::CopyUnmanagedFiles";

// The default argument is evaluated where Cancelled is called, so the failure carries the location
// of the step that noticed the cancel and not of this helper.
ErrorPtr Cancelled(const char* function,
                   std::source_location where = std::source_location::current()) {
  return MakeFailure(function, kCancelledMessage, PatchResult::Cancelled, where);
}

// Ends in a slash, so callers append a file name or "deploy/" directly.
std::string SolutionReleasePath(const std::string& root, const std::string& solution,
                                uint32_t version) {
  return root + "/solutions/" + solution + "/releases/" + VersionToString(version) + "/";
}

// Copies each listed file from its project's deploy folder to the same relative path in the
// solution's. `projects` must be in the order GatherFiles left it in, since file.project is an
// index into that order; sorting or trimming the list in between would copy from the wrong
// project. Stops at the first file that fails twice, leaving the files copied so far in place.
ErrorPtr CopyUnmanagedFiles(const UnmanagedFiles& files,
                            const std::vector<SolutionProject>& projects,
                            const std::string& solution, uint32_t version,
                            const std::string& root, AutoUpdateProgress& progress) {
  constexpr const char* kFunction = kCopyUnmanaged;
  Common::CreateDirectoryAndIntermediatePaths folders;
  const std::string deploy = SolutionReleasePath(root, solution, version) + "deploy/";
  // Runs parallel to `projects`, so file.project indexes both, and each folder path is built once
  // per project instead of once per file.
  std::vector<std::string> projectDeploys;
  projectDeploys.reserve(projects.size());
  for (const SolutionProject& project : projects) {
    projectDeploys.push_back(root + "/projects/" + project.name + "/releases/" +
                             VersionToString(project.version) + "/deploy/");
  }
  std::string source;
  std::string destination;
  for (const UnmanagedFile& file : files) {
    if (IsCancelRequested(&progress)) return Cancelled(kFunction);
    source = projectDeploys[file.project] + file.path;
    destination = deploy + file.path;
    if (ErrorPtr error = folders.DoFullPath(destination)) {
      return WrapFailure(kFunction, "Failed to prepare path", std::move(error));
    }
    HRESULT copied = Common::LocalFileSystem::CopyFileA(source.c_str(), destination.c_str(), false);
    // Anything but kSOk, even another non-negative result, leads to the retry.
    if (copied == kSOk) continue;
    LogInfo("%s: Failed to copy \"%s\", checking it is not read-only", kFunction,
            source.c_str());
    // The attribute is cleared on the destination, the file about to be written, and the copy is
    // tried just once more. The result of the second try is the one reported.
    ClearReadOnlyAttribute(destination.c_str());
    copied = Common::LocalFileSystem::CopyFileA(source.c_str(), destination.c_str(), false);
    if (copied == kSOk) continue;
    // Before failing, the kOkFileName file is removed from the release of the project that owns
    // the source. A failure here therefore changes that project's release folder and not just the
    // solution's.
    const SolutionProject& owner = projects[file.project];
    const std::string ok = root + "/projects/" + owner.name + "/releases/" +
                           VersionToString(owner.version) + "/" + Common::kOkFileName;
    ForceDeleteFile(ok.c_str());
    return ResultFailure(kFunction,
                         "Failed to copy unmanaged file \"" + source +
                             "\" to solution deploy folder",
                         copied);
  }
  return nullptr;
}

}  // namespace

// Leaves alreadyInstalled true when three things hold: a specific version was requested, it is
// among the local releases, and its saved configuration name matches the context's locale.
// `chosen` is set once the version has been validated, so it can hold a value even if a later
// check fails.
ErrorPtr DiscoverSolutionReleaseStep(const SolutionContext& context, uint32_t requested,
                                     IRemoteFileServer& server, AutoUpdateProgress& progress,
                                     uint32_t& chosen, bool& alreadyInstalled) {
  constexpr const char* kFunction = kDiscoverStep;
  alreadyInstalled = false;
  if (IsCancelRequested(&progress)) return Cancelled(kFunction);
  if (ErrorPtr error = Common::LocalFileSystem::MakeDir(
          context.GetReleasesPath(ProductDescriptor::kLocalRoot).c_str())) {
    return WrapFailure(kFunction, "Failed to create solution directory", std::move(error));
  }
  std::vector<uint32_t> available;
  if (ErrorPtr error =
          server.EnumerateAvailableReleases(TargetOf(context), &progress, available)) {
    return WrapFailure(kFunction, "Failed to enumerate available releases.", std::move(error));
  }
  if (ErrorPtr error = ChooseSolutionVersion(available, requested, chosen)) {
    return WrapFailure(kFunction, "Failed to validate version", std::move(error));
  }
  LogDetail("%s: Solution version %d chosen", kFunction, chosen);
  if (IsCancelRequested(&progress)) return Cancelled(kFunction);
  // With no version requested the local check is skipped, so alreadyInstalled stays false even if
  // the newest release is on disk. Below this line `chosen` equals `requested`.
  if (requested == kNoVersion) return nullptr;
  std::vector<uint32_t> installed;
  if (EnumerateInstalledReleases(context.kups_root, context.id, Common::ProductKind::Solution,
                                 installed, false) < 0) {
    return WrapFailure(kFunction, "Failed to determine whether solution is installed",
                       MakeFailure(kFunction, "Failed to enumerate installed releases.",
                                   PatchResult::ReleaseEnumerationFailed));
  }
  // A linear search, so the installed list needs no particular order, unlike the available one.
  if (std::find(installed.begin(), installed.end(), requested) == installed.end()) {
    return nullptr;
  }
  // Set provisionally; the two checks below take it back.
  alreadyInstalled = true;
  const std::string path = context.GetReleasePath(ProductDescriptor::kLocalRoot, requested) +
                           Common::kConfigurationManifestName;
  Common::ConfigurationManifest configuration;
  // An unreadable configuration manifest is no error for the caller: it is logged and the release
  // counts as not installed.
  if (ErrorPtr error = configuration.Load(path)) {
    LogFailure("%s: Failure to load manifest \"%s\".", kFunction, path.c_str());
    alreadyInstalled = false;
    return nullptr;
  }
  // Neither name ordering before the other means they are equal under LessNoCase, the same test
  // GatherFiles uses for paths.
  if (!LessNoCase()(configuration.mName, context.locale) &&
      !LessNoCase()(context.locale, configuration.mName)) {
    LogDetail("%s: Version and configuration already installed", kFunction);
  } else {
    LogDetail("%s: Version installed, configuration change", kFunction);
    alreadyInstalled = false;
  }
  return nullptr;
}

// A release that is not installed is a normal outcome: null is returned with `installed` false.
// Read `installed` only after a null return.
ErrorPtr IsProjectReleaseInstalled(
    const char* function, const std::string& root, const SolutionProject& project,
    bool& installed, std::source_location where) {
  if (ErrorPtr error = UpdateAndInstallShared::IsReleaseInstalled({root, project.name},
                                                                  project.version, installed)) {
    return WrapFailure(function,
                       "Failed to determine whether project " + project.name + " version " +
                           VersionToString(project.version) + " is installed",
                       std::move(error), where);
  }
  if (installed) {
    LogDetail("%s: Target version %d of %s is already installed", function, project.version,
              project.name.c_str());
  }
  return nullptr;
}

// Both the newest pick and the binary search rely on the ascending order. With versions 3, 5 and
// 9, kNoVersion gives 9, 5 gives 5, and 4 fails. On failure `chosen` is left as it was.
ErrorPtr ChooseSolutionVersion(const std::vector<uint32_t>& versions, uint32_t requested,
                               uint32_t& chosen) {
  constexpr const char* kFunction = kChoose;
  if (versions.empty()) {
    return MakeFailure(kFunction, "No releases are available.", PatchResult::Failed);
  }
  if (requested == kNoVersion) {
    chosen = versions.back();
    LogDetail("%s: User did not ask for a version, so %d was chosen", kFunction, chosen);
    return nullptr;
  }
  // The message prints the number as signed, like the %d in the log lines, so 4294967294 appears
  // as -2.
  if (!std::binary_search(versions.begin(), versions.end(), requested)) {
    return MakeFailure(kFunction,
                       "Solution release " + std::to_string(static_cast<int32_t>(requested)) +
                           " is not available",
                       PatchResult::Failed);
  }
  chosen = requested;
  LogDetail("%s: User asked for version %d and it was found", kFunction, chosen);
  return nullptr;
}

// Must succeed before GatherSolutionProjects, which loads the manifest from the local path written
// here.
ErrorPtr PrepareSolutionReleaseStep(const SolutionContext& context, uint32_t version,
                                    IRemoteFileServer& server,
                                    VersionChosenCallback* versionChosen,
                                    AutoUpdateProgress& progress) {
  constexpr const char* kFunction = kPrepareStep;
  if (IsCancelRequested(&progress)) return Cancelled(kFunction);
  if (ErrorPtr error = Common::LocalFileSystem::MakeDir(
          context.GetDeployPath(ProductDescriptor::kLocalRoot, version).c_str())) {
    return WrapFailure(kFunction, "MakeDir failed", std::move(error));
  }
  if (IsCancelRequested(&progress)) return Cancelled(kFunction);
  // Both a null pointer and an empty callback mean nobody is to be told. The call comes before the
  // download, so the caller learns the version even if the manifest then fails to arrive.
  if (versionChosen != nullptr && *versionChosen) (*versionChosen)(version);
  LogInfo("%s: Downloading manifest for %s release we are installing.", kFunction,
          context.id.c_str());
  const std::string remote = context.GetReleasePath(ProductDescriptor::kRemoteRoot, version) +
                             Common::kSolutionManifestName;
  const std::string local = context.GetReleasePath(ProductDescriptor::kLocalRoot, version) +
                            Common::kSolutionManifestName;
  DownloadFilesGetFileProgressCallback callback(&progress);
  if (ErrorPtr error = server.GetDocument(remote, local, &callback,
                                          Common::SolutionManifest::kMaxDownloadBytes)) {
    return WrapFailure(kFunction, "Failure to download " + context.id + " manifest.",
                       std::move(error));
  }
  return nullptr;
}

// Uses the context's locale as the configuration name to select projects from the manifest already
// on disk; nothing is fetched here.
ErrorPtr GatherSolutionProjects(const SolutionContext& context, uint32_t version,
                                AutoUpdateProgress& progress,
                                std::vector<SolutionProject>& projects) {
  constexpr const char* kFunction = kGatherProjects;
  if (IsCancelRequested(&progress)) return Cancelled(kFunction);
  LogInfo("%s: Loading manifest.", kFunction);
  Common::SolutionManifest manifest;
  const std::string path = context.GetReleasePath(ProductDescriptor::kLocalRoot, version) +
                           Common::kSolutionManifestName;
  if (const HRESULT loaded = manifest.Load(path); loaded < 0) {
    return ResultFailure(kFunction, "Failed to load manifest", loaded);
  }
  if (IsCancelRequested(&progress)) return Cancelled(kFunction);
  // Drops entries from an earlier call. A cancel or load failure above returns before this,
  // leaving the caller's list untouched.
  projects.clear();
  if (Common::SolutionManifestHelper::GatherProjects(context.locale, manifest, projects) < 0) {
    return MakeFailure(kFunction,
                       "Failed to gather projects for configuration \"" + context.locale + "\"",
                       PatchResult::ConfigurationProjectsFailed);
  }
  return nullptr;
}

// Builds the whole manifest in memory and saves it last, so a project that cannot be added leaves
// any file from an earlier run as it was.
HRESULT WriteConfigurationFile(const std::string& solution, uint32_t version,
                               const std::string& configuration,
                               const std::vector<SolutionProject>& projects,
                               const std::string& root) {
  constexpr const char* kFunction = kWriteConfiguration;
  LogInfo("%s: ", kFunction);
  Common::ConfigurationManifest manifest;
  for (const SolutionProject& project : projects) {
    if (const HRESULT added = manifest.AddProject(project.name); added < 0) {
      LogFailure("%s: Failed to add project", kFunction);
      return added;
    }
  }
  // DiscoverSolutionReleaseStep later compares this name with the locale to tell a finished
  // install from a change of configuration.
  manifest.mName = configuration;
  const HRESULT saved = manifest.Save(SolutionReleasePath(root, solution, version) +
                                      Common::kConfigurationManifestName);
  if (saved < 0) LogFailure("%s: Failed to save configuration manifest", kFunction);
  return saved;
}

// The order matters: GatherFiles sorts `projects` and records indexes into it, then old files are
// deleted, then the loose files are copied using those indexes. A failure or cancel during the
// copy leaves a folder that has been cleaned but only partly filled.
ErrorPtr PrepareDeployFolderStep(std::vector<SolutionProject>& projects,
                                 const std::string& solution, uint32_t version,
                                 const std::string& root, AutoUpdateProgress& progress) {
  constexpr const char* kFunction = kPrepareDeploy;
  // The raw manifest pointers collected below come from this cache and are not freed here, so it
  // has to live until the delete step is done.
  Common::ReleaseManifestCache cache(root);
  UnmanagedFiles files;
  if (const HRESULT gathered = GatherFiles(projects, cache, files, progress); gathered < 0) {
    return ResultFailure(kFunction, "Failed to gather files", gathered);
  }
  Common::SolutionReleaseManifests manifests;
  manifests.reserve(projects.size());
  for (const SolutionProject& project : projects) {
    Common::ReleaseManifest* manifest = nullptr;
    // A project whose manifest cannot be had is left out of the list, in line with GatherFiles,
    // which skips its files.
    if (cache.Get(project.name, project.version, &manifest) == kSOk) {
      manifests.emplace_back(project.name, manifest);
    }
  }
  // Deleting before copying gives the copy the last word on what the folder holds.
  if (ErrorPtr error = Common::DeleteLocalNonReleaseFiles(solution, version, manifests, root)) {
    return WrapFailure(kFunction, "Failed to delete local non release files", std::move(error));
  }
  if (ErrorPtr error = CopyUnmanagedFiles(files, projects, solution, version, root, progress)) {
    return WrapFailure(kFunction, "Failed to copy unmanaged files", std::move(error));
  }
  LogDetail("%s: Succeeded", kFunction);
  return nullptr;
}

// With A at priority 1 and B and C at 5, given in that order, the list becomes B, C, A. A path
// found in all three is then recorded once, with index 0 for B.
HRESULT GatherFiles(std::vector<SolutionProject>& projects, Common::ReleaseManifestCache& cache,
                    UnmanagedFiles& files, AutoUpdateProgress& progress) {
  constexpr const char* kFunction = kGatherFiles;
  (void)progress;
  // Must be stable: with a plain sort, projects of equal priority could swap, and with them the
  // winner of a shared path.
  std::stable_sort(projects.begin(), projects.end(),
                   [](const SolutionProject& a, const SolutionProject& b) {
                     return a.priority > b.priority;
                   });
  files.clear();
  for (uint32_t index = 0; index < projects.size(); ++index) {
    const SolutionProject& project = projects[index];
    Common::ReleaseManifest* manifest = nullptr;
    // A skipped project claims no paths, so a project further down the list can supply a file this
    // one would have overridden.
    if (cache.Get(project.name, project.version, &manifest) != kSOk || manifest == nullptr) {
      LogFailure("%s: Failed to get the releas manifest for project", kFunction);
      continue;
    }
    const std::string version = VersionToString(project.version);
    // Either bit alone is enough to leave an entry out.
    constexpr uint32_t kNotLoose =
        Common::ReleaseManifestFlags::Managed | Common::ReleaseManifestFlags::Archived;
    for (const Common::ReleaseManifestEntry& entry : manifest->mEntries) {
      if ((entry.flags & kNotLoose) != 0) continue;
      // Finds the first recorded path that does not order before entry.path, which is both where a
      // duplicate would sit and where a new path belongs.
      const auto at = std::lower_bound(
          files.begin(), files.end(), entry.path,
          [](const UnmanagedFile& file, const std::string& path) {
            return LessNoCase()(file.path, path);
          });
      // The search already ruled out at->path ordering first, so one more comparison settles
      // equality. With "a" and "c" recorded, "b" lands on "c", orders before it and is inserted; a
      // second "c" is skipped. This also drops a path repeated within one project.
      if (at != files.end() && !LessNoCase()(entry.path, at->path)) {
        LogDetail("%s: Skipping \"%s\" from \"%s\" version %s because overridden", kFunction,
                  entry.path.c_str(), project.name.c_str(), version.c_str());
        continue;
      }
      LogDetail("%s: Found unmanaged file \"%s\" from \"%s\" version %s", kFunction,
                entry.path.c_str(), project.name.c_str(), version.c_str());
      // Inserting at the found position keeps the list sorted and unique, which the next search
      // depends on.
      files.insert(at, UnmanagedFile{entry.path, index});
    }
  }
  return kSOk;
}

}  // namespace Kest::KUPS::Patching::UpdateAndInstallSolutionShared
