/*
 * Removes one installed release by deleting its "S_OK" marker, then what only that release uses,
 * then its folder. The product call does the marker and folder and hands the middle step to the
 * project or solution part. The solution part calls back into the product call for each project
 * release it drops, so the calls nest one level and no deeper. Which files are still needed is
 * decided from manifests on disk, so those are loaded before a file is deleted. Removals from
 * archives gather in one ManagedFs per project call and are written by its Flush.
 */
#include "KUPS/Patching/Uninstall/UninstallProductRelease.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/DeleteLocalNonReleaseFiles.h"
#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/LogError.h"
#include "KUPS/Common/ReleaseManifest.h"
#include "KUPS/Common/SolutionManifest.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "KUPS/Patching/Install/ProductTarget.h"
#include "KUPS/Patching/Utils/ManagedFileHelper.h"
#include "KUPS/Patching/Utils/OperationLog.h"
#include "foundation/FatalReport.h"
#include "foundation/Path.h"

namespace Kest::KUPS::Patching {
namespace {

using namespace Internal;
using Common::ErrorPtr;
using Common::ProductKind;
using Flags = Common::ReleaseManifestFlags;

constexpr const char* kProduct = "Kest::KUPS::Patching::UninstallProductReleaseWithProgress";
constexpr const char* kProject = "Kest::KUPS::Patching::UninstallProjectReleaseWithProgress";
constexpr const char* kSolution = "Kest::KUPS::Patching::UninstallSolutionReleaseWithProgress";

// The default argument is evaluated at the call site, so the recorded source location is that of
// the caller's cancel check and not of this helper.
ErrorPtr Cancelled(const char* function,
                   std::source_location where = std::source_location::current()) {
  return Common::MakeFailure(function, kCancelledMessage, PatchResult::Cancelled, where);
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Whether another installed release lists the entry's name in its version.
bool IsNeeded(const std::vector<std::unique_ptr<Common::ReleaseManifest>>& others,
              const Common::ReleaseManifestEntry& entry) {
  return std::any_of(others.begin(), others.end(),
                     [&](const auto& manifest) { return manifest->ContainsFile(entry); });
}

// Deletes the managed file of an entry that no other release needs.
ErrorPtr DeleteManagedFile(const std::string& root, const std::string& project,
                           const Common::ReleaseManifestEntry& entry) {
  const std::string folder =
      Common::GetManagedFilesReleasePath(root, project, ProductKind::Project, entry.version);
  const std::string path = JoinPath({folder.c_str(), entry.path.c_str()});
  // A missing file counts as done, so an uninstall that stopped halfway can be run again and get
  // past the files it already deleted.
  if (!Common::LocalFileSystem::Exists(path.c_str())) {
    LogFailure("%s: File \"%s\" was already deleted.", kProject, path.c_str());
    return nullptr;
  }
  // ForceDeleteFile reports failure as 0, unlike the HRESULT calls here, where a negative value is
  // the failure.
  if (ForceDeleteFile(path.c_str()) == 0) {
    return Common::MakeFailure(kProject, "Failed to delete unneeded managed file " + Quoted(path) + ".");
  }
  LogInfo("%s: Deleted unneeded managed file \"%s\".", kProject, path.c_str());
  return nullptr;
}

// Walks the removed release's entries and deletes those no manifest in `others` lists. `others`
// must not hold the removed release itself, or each entry would look needed. The first failure or
// a cancel ends the loop, and files deleted up to then stay deleted.
ErrorPtr RemoveUnneededFiles(const std::string& root, const std::string& project,
                             const Common::ReleaseManifest& removed,
                             const std::vector<std::unique_ptr<Common::ReleaseManifest>>& others,
                             ManagedFs& files, AutoUpdateProgress* progress) {
  for (const Common::ReleaseManifestEntry& entry : removed.mEntries) {
    if (IsCancelRequested(progress)) return Cancelled(kProject);
    const bool managed = (entry.flags & Flags::Managed) != 0;
    const bool archived = (entry.flags & Flags::Archived) != 0;
    // An entry with neither flag is stored inside the release's own folder, which the product call
    // deletes as a whole afterwards.
    if (!managed && !archived) continue;
    if (IsNeeded(others, entry)) {
      LogPrintf(kLogOkay, Log::DetailCategories(),
                "%s: Managed file \"%s\":%s is needed by another release and will not be deleted.",
                kProject, entry.path.c_str(), VersionToString(entry.version).c_str());
      continue;
    }
    // Managed is tested first, so an entry carrying both flags is handled as a loose managed file
    // and its archive is not touched.
    if (managed) {
      if (ErrorPtr failure = DeleteManagedFile(root, project, entry)) return failure;
      continue;
    }
    // The archive is chosen by the entry's version, not by the release being removed: release 7
    // may list a file unchanged since version 5, and that file sits in the archives of version 5.
    if (HRESULT result = files.RemoveFile(entry.version, entry.path.c_str()); result < 0) {
      return Common::MakeFailure(kProject,
                                 "Failed to delete unneeded managed file  " + Quoted(project) +
                                     ":" + VersionToString(entry.version) + ":" +
                                     Quoted(entry.path) + ".",
                                 static_cast<PatchResult>(Common::ToPatchResult(result)));
    }
    LogInfo("%s: Deleted unneeded archived file \"%s\".", kProject, entry.path.c_str());
  }
  return nullptr;
}

}  // namespace

ErrorPtr UninstallProductReleaseWithProgress(const std::string& root, const std::string& name,
                                             ProductKind kind, uint32_t version,
                                             AutoUpdateProgress* progress) {
  const std::string dotted = VersionToString(version);
  LogInfo("%s: Uninstalling product \"%s\" release %s", kProduct, name.c_str(), dotted.c_str());
  // Checked before the marker is touched, so a cancel at this point leaves the release fully
  // installed.
  if (IsCancelRequested(progress)) return Cancelled(kProduct);
  const std::string okFile = Common::GetOkFilePath(root, name, kind, version);
  // The marker goes before the files, so a release that loses only part of its files is no longer
  // marked as good. Not finding it is no error: an earlier, interrupted run may have deleted it
  // already.
  if (Common::LocalFileSystem::Exists(okFile.c_str())) {
    LogInfo("%s: Deleting %s", kProduct, okFile.c_str());
    if (ForceDeleteFile(okFile.c_str()) == 0) {
      return Common::MakeFailure(kProduct, "Failed to delete OK-file");
    }
  } else {
    LogInfo("%s: Did not find %s", kProduct, okFile.c_str());
  }
  ErrorPtr failure;
  if (kind == ProductKind::Project) {
    failure = UninstallProjectReleaseWithProgress(root, name, version, progress);
  } else if (kind == ProductKind::Solution) {
    failure = UninstallSolutionReleaseWithProgress(root, name, version, progress);
  } else {
    // Project and solution are the only kinds with an uninstall part; another value is a caller's
    // error and ends in the fatal assertion.
    FatalAssertionFailure("ALE-4A32FD80");
  }
  if (failure) {
    return Common::WrapFailure(kProduct,
                               "Failed to uninstall product, " + Quoted(name) + ", version, " +
                                   Quoted(dotted) + ".",
                               std::move(failure));
  }
  const std::string release = Common::GetReleasePath(root, name, kind, version);
  // For a project this removes the manifest and deployed files, so it must follow the project
  // part, which reads the manifest. A solution's folder was already removed by its own part. A
  // leftover tree only gives a warning, since the marker is gone by now.
  if (Common::LocalFileSystemHelper::DeleteDirectoryTree(release.c_str()) < 0) {
    LogWarning("%s: Failed to delete project directory tree.", kProduct);
  }
  const std::string managed = Common::GetManagedFilesPath(root, name, kind);
  // Deleting managed files one by one can leave empty version folders behind. The folder is tested
  // first because a product need not have managed files, and a failed tidy-up does not fail the
  // uninstall.
  if (DirectoryExists(managed.c_str()) &&
      !Common::DeleteEmptySubdirectories(managed.c_str(), false)) {
    LogWarning("%s: Failed to delete empty sub-directories.", kProduct);
  }
  return nullptr;
}

ErrorPtr UninstallProductReleaseWithProgress(const ProductTarget& target, uint32_t version,
                                             AutoUpdateProgress* progress) {
  return UninstallProductReleaseWithProgress(target.kups_root, target.id, target.Kind(), version,
                                             progress);
}

// Loads the manifests of the project's installed releases, takes the one to remove out of the list
// and compares its entries with the rest. The marker and the release folder are left to the
// product call.
ErrorPtr UninstallProjectReleaseWithProgress(const std::string& root, const std::string& project,
                                             uint32_t version, AutoUpdateProgress* progress) {
  ManagedFs files(root, project, progress);
  std::vector<std::unique_ptr<Common::ReleaseManifest>> manifests;
  // Without the full list a shared file could be taken for an unneeded one, so a failed load ends
  // the uninstall before a file is deleted.
  if (HRESULT result = LoadManifestsForInstalledReleases(root, project, ProductKind::Project,
                                                         progress, manifests, true);
      result < 0) {
    return Common::MakeFailure(kProject, "Failed to load manifests for installed releases.",
                               static_cast<PatchResult>(Common::ToPatchResult(result)));
  }
  auto removed = std::find_if(manifests.begin(), manifests.end(),
                              [&](const auto& manifest) { return manifest->mVersion == version; });
  // With no manifest of this version there is no list of files to remove. The part still succeeds,
  // so the product call goes on to delete the release folder.
  if (removed == manifests.end()) {
    LogInfo("%s: Release manifest doesn't exist.", kProject);
  } else {
    // The manifest is moved out before the erase destroys its slot, and erased so that the release
    // does not count as a user of its own files.
    std::unique_ptr<Common::ReleaseManifest> manifest = std::move(*removed);
    manifests.erase(removed);
    if (ErrorPtr failure = RemoveUnneededFiles(root, project, *manifest, manifests, files, progress)) {
      return failure;
    }
  }
  // Flushed here although the destructor flushes too, because the destructor has no way to return
  // the failure.
  if (ErrorPtr failure = files.Flush()) {
    return Common::WrapFailure(kProject, "Failed to write files to archives.", std::move(failure));
  }
  return nullptr;
}

// Drops the project releases that no other solution release configures, then the solution's
// folder. A failure or cancel in a project returns early and keeps the folder, whose manifest a
// later run needs to find the projects again.
ErrorPtr UninstallSolutionReleaseWithProgress(const std::string& root, const std::string& solution,
                                              uint32_t version, AutoUpdateProgress* progress) {
  const std::string release = Common::GetReleasePath(root, solution, ProductKind::Solution, version);
  const std::string path = release + Common::kSolutionManifestName;
  Common::SolutionManifest manifest;
  std::vector<std::unique_ptr<Common::SolutionManifest>> others;
  // If this manifest or the other solutions' manifests cannot be loaded, it is unknown which
  // project releases are free to go. None is removed then, and only the solution's folder is
  // deleted.
  if (manifest.Load(path) < 0) {
    LogFailure("%s: Failed to load solution manifest \"%s\".", kSolution, path.c_str());
  } else if (ErrorPtr failure = LoadSolutionManifestsExcept(root, solution, version, others)) {
    LogFailure("%s: Failed to load solution manifests for \"%s\"  \"%s\".", kSolution, root.c_str(),
          solution.c_str());
  } else {
    for (const SolutionProject& project : manifest.mProjects) {
      std::vector<uint32_t> versions;
      // Looks at the project's installed releases, not just the one this solution configures. With
      // releases 2, 3 and 4 installed, this solution on 3 and another on 4, both 2 and 3 are
      // uninstalled and 4 stays.
      if (EnumerateInstalledReleases(root, project.name, ProductKind::Project, versions, false) < 0) {
        return Common::MakeFailure(kSolution, "Failed to enumerate installed releases, kupsDir:'" +
                                                  root + "', project:'" + project.name + "'");
      }
      for (uint32_t installed : versions) {
        const bool used = std::any_of(others.begin(), others.end(), [&](const auto& other) {
          return std::any_of(other->mProjects.begin(), other->mProjects.end(),
                             [&](const SolutionProject& configured) {
                               // Name and version must both match; another solution using the same
                               // project in a different version does not keep this one.
                               return configured.name == project.name &&
                                      configured.version == installed;
                             });
        });
        if (used) continue;
        // Going through the product call gives the project release the full sequence of marker,
        // unneeded files and folder.
        if (ErrorPtr failure = UninstallProductReleaseWithProgress(
                root, project.name, ProductKind::Project, installed, progress)) {
          return Common::WrapFailure(kSolution,
                                     "Failed to unistall solution for project, " +
                                         Quoted(project.name) + ", release, " +
                                         Quoted(VersionToString(installed)) + ".",
                                     std::move(failure));
        }
      }
    }
  }
  // Last, because the folder holds the manifest that lists the projects. Unlike the product call's
  // own folder cleanup, a failure here is returned as an error.
  if (!RemoveDirectoryTree(release.c_str())) {
    return Common::MakeFailure(kSolution,
                               "Failed to delete solution/release directory, " + Quoted(release) + ".");
  }
  return nullptr;
}

}  // namespace Kest::KUPS::Patching
