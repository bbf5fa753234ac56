/*
 * Brings an installation back to a state its manifests confirm, in two phases. First it lists the
 * folders under the root, judges files by path and digest, deletes what does not match and takes
 * the OK file from releases found incomplete. Then it updates each requested component.
 * DiscoverFiles builds the sorted folder list, GetFileSizes completes it, and Cleaner walks it
 * while collecting deletions and validated paths. The order matters: queued deletions wait until
 * the walk ends, projects are judged by the validated paths, and solutions by the projects found
 * good.
 */
#include "KUPS/Patching/Repair/Repair.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "KUPS/Common/AutoUpdateProgress.h"
#include "KUPS/Common/DeleteLocalNonReleaseFiles.h"
#include "KUPS/Common/EntryDigestCheck.h"
#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/ReleaseManifest.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/SharedFile.h"
#include "KUPS/Common/Version.h"
#include "KUPS/Patching/Enumerate/InstalledSolutionInfo.h"
#include "KUPS/Patching/Install/UpdateAndInstallShared.h"
#include "KUPS/Patching/Install/UpdateProduct.h"
#include "KUPS/Patching/Utils/OperationLog.h"
#include "foundation/EntrySource.h"
#include "foundation/Path.h"

namespace Kest::KUPS::Patching {
namespace {

using Internal::IsCancelRequested;
using Internal::LogFailure;
using Internal::LogInfo;
using Internal::LogWarning;
using Common::ReleaseManifest;
using Common::ReleaseManifestFlags;

constexpr const char* kRepair = "Kest::KUPS::Patching::Repair";
constexpr const char* kDiscover = "Kest::KUPS::Patching::RepairImpl::Discover::Discover";
constexpr const char* kDiscoverFiles = "Kest::KUPS::Patching::RepairImpl::DiscoverFiles";
constexpr const char* kGetFileSizes = "Kest::KUPS::Patching::RepairImpl::GetFileSizes";
constexpr const char* kRemoveBadFiles = "Kest::KUPS::Patching::RepairImpl::RemoveBadFiles";

bool EqualNoCase(std::string_view a, std::string_view b) {
  // Two names are equal when neither sorts before the other. Using LessNoCase here keeps this test
  // in agreement with the sorting of the folder list and with the lookups in mValidated.
  const LessNoCase less;
  return !less(a, b) && !less(b, a);
}

bool IsAnyOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view known) { return EqualNoCase(name, known); });
}

// Sets the current file, ticks and reports whether the run is cancelled.
bool TickCancelled(AutoUpdateProgress& progress, const char* current) {
  progress.SetCurrentFile(current).Tick(0);
  return progress.GetCancelRequested();
}

void ResetWithPhase(AutoUpdateProgress& progress, const char* phase) {
  // Holding the lock over both calls keeps another thread that takes it from seeing the progress
  // reset but still without its new phase.
  std::lock_guard<std::recursive_mutex> hold(progress.GetLock());
  progress.Reset();
  progress.SetPhase(phase);
}

struct Release {
  // The defaulted comparison goes by name first, with case, and then by version. The sets and maps
  // keyed by Release depend on this member order.
  std::string name;
  uint32_t version = 0;
  auto operator<=>(const Release&) const = default;
};

// The bookkeeping of one cleaning run.
class Cleaner {
 public:
  // The root and the folder list are held by reference and must outlive the cleaner. The timer
  // starts here and runs as long as the object lives, so the whole cleaning is timed as processing
  // work.
  Cleaner(const std::string& root, std::vector<DiscoveredDirectory>& folders,
          AutoUpdateProgress& progress)
      : mRoot(root),
        mFolders(folders),
        mProgress(progress),
        mTimer(progress, AutoUpdateProgress::kProcessingWork, AutoUpdateProgress::kCodeDiscovery),
        mCache(root) {}

  HRESULT Run();

 private:
  // A folder with its path split at each "/". The reference points into mFolders, so that vector
  // must not grow or be reordered during the walk. The root itself has no parts.
  struct Folder {
    const DiscoveredDirectory& found;
    std::vector<std::string> parts;
  };

  std::string FullPath(const DiscoveredDirectory& folder) const {
    return folder.path.empty() ? mRoot : mRoot + "/" + folder.path;
  }
  // GetFileSizes added the same size to the processing total, so counting a file once, when its
  // fate is settled, lets the completed bytes approach that total.
  void Count(const DiscoveredFile& file) { mTimer.DeltaBytesCompleted(file.size); }
  // This queues the path and deletes nothing yet; Run deletes the whole list after the last folder
  // has been looked at.
  void DeleteFile(const DiscoveredDirectory& folder, const DiscoveredFile& file) {
    mFilesToDelete.push_back(FullPath(folder) + "/" + file.name);
    Count(file);
  }
  void DeleteFiles(const DiscoveredDirectory& folder) {
    for (const DiscoveredFile& file : folder.files) DeleteFile(folder, file);
  }
  // Queues the folder and its own files, not its subfolders. Those are separate entries of
  // mFolders and reach HandleFolder with their own paths, where the same leading parts are judged
  // again.
  void DeleteTree(const DiscoveredDirectory& folder) {
    DeleteFiles(folder);
    mFoldersToRemove.push_back(FullPath(folder));
  }
  void DeleteUnexpectedTree(const DiscoveredDirectory& folder) {
    LogInfo("%s: Unexpected subfolder and contents will be deleted: \"%s\"", kRemoveBadFiles,
            folder.path.c_str());
    DeleteTree(folder);
  }
  // Unlike DeleteTree this keeps the folder itself, because it is used for levels that are
  // expected to exist but to hold nothing except subfolders.
  void DeleteUnexpectedFiles(const DiscoveredDirectory& folder) {
    if (folder.files.empty()) return;
    LogInfo("%s: Unexpected files in the following directory will be deleted: \"%s\"",
            kRemoveBadFiles, folder.path.c_str());
    DeleteFiles(folder);
  }
  // The path is relative to the root, uses "/" and has no leading slash. Case does not matter, as
  // the set is ordered by LessNoCase.
  bool IsValidated(const std::string& path) const { return mValidated.count(path) != 0; }
  // The release's manifest from the shared cache; a release whose manifest
  // failed to load is not tried again in this run.
  ReleaseManifest* GetManifest(const std::string& project, uint32_t version) {
    Release release{project, version};
    if (mUnloadable.count(release) != 0) return nullptr;
    ReleaseManifest* manifest = nullptr;
    if (mCache.Get(project, version, &manifest) != kSOk || manifest == nullptr) {
      // A failure during cancellation is not remembered, since it may come from the cancellation
      // and say nothing about the manifest.
      if (!mProgress.GetCancelRequested()) mUnloadable.insert(std::move(release));
      return nullptr;
    }
    return manifest;
  }

  HRESULT HandleFolder(const Folder& folder);
  HRESULT HandleProjectFolder(const Folder& folder);
  HRESULT HandleSolutionRelease(const Folder& folder, uint32_t version);
  void KnownFileCheck(const DiscoveredDirectory& folder,
                      std::initializer_list<std::string_view> names, std::vector<Release>* claimed,
                      const Release& release);
  HRESULT ManagedFileCheck(const Folder& folder, uint32_t version);
  HRESULT ProjectDeployCheck(const Folder& folder, const std::string& project, uint32_t version);
  HRESULT ArchiveCheck(const Folder& folder, const std::string& project, uint32_t version);
  // Checks the folder's files against `find` (null entry: no match); their
  // inner paths start at part `firstInnerPart` (4: managed files, whose
  // mismatch line names no kind); `kind` names them in the log.
  template <typename Find>
  HRESULT CheckDeployFiles(const Folder& folder, size_t firstInnerPart, const char* kind,
                           Find find);
  HRESULT RemoveFolders();
  HRESULT CheckProjects();
  HRESULT CheckSolutions();

  const std::string& mRoot;
  std::vector<DiscoveredDirectory>& mFolders;
  AutoUpdateProgress& mProgress;
  AutoUpdateProgress::AutoTimer mTimer;
  Common::ReleaseManifestCache mCache;
  InstalledSolutionInfoCache mSolutions;
  // Both lists hold full paths, root included, whereas mValidated holds paths relative to the
  // root.
  std::vector<std::string> mFilesToDelete;
  std::vector<std::string> mFoldersToRemove;
  std::set<std::string, LessNoCase> mValidated;
  // Releases in whose folder KnownFileCheck saw an OK file. CheckProjects and CheckSolutions look
  // at these and at no others.
  std::vector<Release> mClaimedProjects;
  std::vector<Release> mClaimedSolutions;
  // Filled by CheckProjects and read by CheckSolutions, which therefore has to run second.
  std::set<Release> mGoodProjects;
  std::set<Release> mUnloadable;
  // Manifests of a project's installed releases for its archive checks.
  std::map<std::string, std::vector<std::unique_ptr<ReleaseManifest>>> mArchiveManifests;
  // Whether the clean-up of a release's deploy tree (run once per release)
  // succeeded; when it failed, the release's folders are left alone.
  std::map<Release, bool, std::less<>> mProjectDeploys;
  std::map<Release, bool, std::less<>> mSolutionReleases;
};

HRESULT Cleaner::Run() {
  if (mProgress.GetCancelRequested()) return kEAbort;
  // Access rights are adjusted before anything is measured, read or deleted. A failure is just a
  // warning, because the files may be accessible anyway. Cancellation is tested ahead of each
  // result, so a cancelled step ends the run as kEAbort and not as a failure of its own.
  const HRESULT acl = AdjustACL(mFolders, mRoot, &mProgress);
  if (mProgress.GetCancelRequested()) return kEAbort;
  if (acl < 0) {
    LogWarning(
        "%s: Adjusting the ACL failed.  Try running with admin rights.  Execution will continue.",
        kRemoveBadFiles);
  }
  const HRESULT sized = RepairSteps::GetFileSizes(mFolders, mRoot, mProgress);
  if (mProgress.GetCancelRequested()) return kEAbort;
  if (sized < 0) {
    LogFailure("%s: Failed to get sizes of discovered files", kRemoveBadFiles);
    return sized;
  }
  for (const DiscoveredDirectory& found : mFolders) {
    if (mProgress.GetCancelRequested()) return kEAbort;
    Folder folder{found, {}};
    // The root's empty path is skipped, as splitting it would yield one empty part and
    // HandleFolder would no longer recognize the root.
    if (!found.path.empty()) {
      for (size_t start = 0;;) {
        const size_t slash = found.path.find('/', start);
        // For "projects/foo/releases" the slashes are at 8 and 12, which gives "projects", "foo"
        // and, from position 13, "releases". In the last round slash is npos, so the count is
        // larger than the rest of the string and substr stops at its end.
        folder.parts.push_back(found.path.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }
    const HRESULT handled = HandleFolder(folder);
    if (handled < 0) return handled;
  }
  // Sorted without case; names that differ only in case are both kept.
  std::sort(mFilesToDelete.begin(), mFilesToDelete.end(), LessNoCase());
  mFilesToDelete.erase(std::unique(mFilesToDelete.begin(), mFilesToDelete.end()),
                       mFilesToDelete.end());
  // Files go before folders, so that a queued folder has lost its queued files when its removal is
  // tried. The release checks come last, because they clear away empty subfolders that the
  // deletions may have left behind.
  const HRESULT deleted = Patching::DeleteFiles(mFilesToDelete, mProgress);
  if (deleted < 0) return deleted;
  if (const HRESULT removed = RemoveFolders(); removed < 0) return removed;
  if (const HRESULT projects = CheckProjects(); projects < 0) return projects;
  if (const HRESULT solutions = CheckSolutions(); solutions < 0) return solutions;
  LogInfo("%s: Succeeded", kRemoveBadFiles);
  return kSOk;
}

// Sorts a folder by its depth and leading parts. The layouts accepted are
// projects/name/kind/version and solutions/name/releases/version, each with further levels below;
// what fits neither is queued for deletion, apart from the exceptions handled first. A negative
// result ends the whole run, so a folder that is merely bad returns kSOk.
HRESULT Cleaner::HandleFolder(const Folder& folder) {
  const std::vector<std::string>& parts = folder.parts;
  const DiscoveredDirectory& found = folder.found;
  // Files lying directly in the root are left alone.
  if (parts.empty()) return kSOk;
  if (EqualNoCase(parts[0], "system")) {
    LogInfo("%s: System folder ignored: \"%s\"", kRemoveBadFiles, found.path.c_str());
    return kSOk;
  }
  if (IsAnyOf(parts[0], {"pando", "downloads", "temp"})) {
    // These folders are kept without any check; their files are counted so that the progress does
    // not fall short by their size.
    for (const DiscoveredFile& file : found.files) Count(file);
    return kSOk;
  }
  const bool projects = EqualNoCase(parts[0], Common::kProjectsFolderName);
  if (!projects && !EqualNoCase(parts[0], Common::kSolutionsFolderName)) {
    DeleteUnexpectedTree(found);
    return kSOk;
  }
  // Covers "projects", "solutions" and "solutions/foo". Stray files in them go, the folders stay.
  if (parts.size() == 1 || (!projects && parts.size() == 2)) {
    DeleteUnexpectedFiles(found);
    return kSOk;
  }
  if (projects && parts.size() == 2) return HandleProjectFolder(folder);
  // Index 2 exists here: paths of one part have returned above, and so have those of two parts,
  // for solutions and projects alike.
  const std::string& kind = parts[2];
  const bool allowed =
      projects ? IsAnyOf(kind, {Common::kFileArchivesFolderName, Common::kManagedFilesFolderName,
                                Common::kReleasesFolderName})
               : EqualNoCase(kind, Common::kReleasesFolderName);
  if (!allowed) {
    DeleteUnexpectedTree(found);
    return kSOk;
  }
  if (parts.size() == 3) {
    if (found.files.empty()) return kSOk;
    // The test chooses the wording of the log line and nothing else; files at this level are
    // deleted in either case.
    const bool listings = std::all_of(found.files.begin(), found.files.end(), [](const auto& f) {
      return f.name.starts_with("releaselisting");
    });
    LogInfo(listings ? "%s: Cached releaselistings in following directory will be deleted: \"%s\""
                     : "%s: Unexpected files in the following directory will be deleted: \"%s\"",
            kRemoveBadFiles, found.path.c_str());
    DeleteFiles(found);
    return kSOk;
  }
  uint32_t version = 0;
  if (!StringToVersion(parts[3].c_str(), &version)) {
    // A folder named "installer" in the place of a version is kept with everything below it,
    // unchecked.
    if (EqualNoCase(parts[3], "installer")) return kSOk;
    LogInfo("%s: Invalid version format \"%s\".  Directory tree will be deleted: \"%s\".",
            kRemoveBadFiles, parts[3].c_str(), found.path.c_str());
    DeleteTree(found);
    return kSOk;
  }
  if (!projects) return HandleSolutionRelease(folder, version);
  const std::string& project = parts[1];
  // No depth test is needed for managed files: the inner path starts at part 4, so the version
  // folder and its subfolders go through the same check.
  if (EqualNoCase(kind, Common::kManagedFilesFolderName)) return ManagedFileCheck(folder, version);
  if (EqualNoCase(kind, Common::kReleasesFolderName)) {
    if (parts.size() == 4) {
      KnownFileCheck(found, {Common::kOkFileName, Common::kReleaseManifestName},
                     &mClaimedProjects, {project, version});
      return kSOk;
    }
    if (!EqualNoCase(parts[4], Common::kDeployFolderName)) {
      LogInfo("%s: Invalid subfolder under release.  Directory tree will be deleted: \"%s\"",
              kRemoveBadFiles, found.path.c_str());
      DeleteTree(found);
      return kSOk;
    }
    return ProjectDeployCheck(folder, project, version);
  }
  // Of the three kinds allowed for projects, file archives are the one left here. Their files lie
  // directly in the version folder, so a deeper path is unexpected.
  if (parts.size() == 4) return ArchiveCheck(folder, project, version);
  LogInfo("%s: Invalid subfolder under filearchives.  Directory tree will be deleted: \"%s\"",
          kRemoveBadFiles, found.path.c_str());
  DeleteTree(found);
  return kSOk;
}

HRESULT Cleaner::HandleProjectFolder(const Folder& folder) {
  DeleteUnexpectedFiles(folder.found);
  const std::string& project = folder.parts[1];
  if (TickCancelled(mProgress, project.c_str())) return kEAbort;
  ProductDescriptor descriptor;
  descriptor.kups_root = mRoot;
  descriptor.id = project;
  descriptor.type = 0;
  // Fills mCache with the manifests of the project's installed releases. The folder list is
  // sorted, so "projects/foo" comes before "projects/foo/managedfiles/..." and the cache is filled
  // before ManagedFileCheck searches it. A failed load is logged and the walk goes on.
  const HRESULT loaded = LoadManifestsForInstalledReleases(descriptor, &mProgress, mCache, true);
  if (loaded == kEAbort || mProgress.GetCancelRequested()) return kEAbort;
  if (loaded < 0) {
    LogInfo("%s: Failed to load release manifests for %s", kRemoveBadFiles, project.c_str());
  }
  return kSOk;
}

void Cleaner::KnownFileCheck(const DiscoveredDirectory& folder,
                             std::initializer_list<std::string_view> names,
                             std::vector<Release>* claimed, const Release& release) {
  // Known files are accepted by name, without a look at their contents. An OK file also puts the
  // release on the claimed list, which is a claim still to be proved by CheckProjects or
  // CheckSolutions.
  for (const DiscoveredFile& file : folder.files) {
    if (IsAnyOf(file.name, names)) {
      LogInfo("%s: Validated known file: \"%s\" in \"%s\"", kRemoveBadFiles, file.name.c_str(),
              folder.path.c_str());
      Count(file);
      if (EqualNoCase(file.name, Common::kOkFileName)) claimed->push_back(release);
    } else {
      LogInfo("%s: Unexpected file will be deleted: \"%s\" in \"%s\"", kRemoveBadFiles,
              file.name.c_str(), folder.path.c_str());
      DeleteFile(folder, file);
    }
  }
}

// The parts from `first` on, each followed by "/".
std::string InnerPrefix(const std::vector<std::string>& parts, size_t first) {
  // With the parts projects, foo, releases, a version, deploy and data, first = 5 gives "data/".
  // When first equals the number of parts the result is empty, which suits files lying directly in
  // the deploy folder.
  std::string prefix;
  for (size_t i = first; i < parts.size(); ++i) prefix += parts[i] + "/";
  return prefix;
}

// Settles each file in one of two ways: it is queued for deletion, when it has no entry, cannot be
// read or differs from its entry, or its relative path is added to mValidated. The callers differ
// in where the inner path starts and in how find looks up an entry.
template <typename Find>
HRESULT Cleaner::CheckDeployFiles(const Folder& folder, size_t firstInnerPart, const char* kind,
                                  Find find) {
  const DiscoveredDirectory& found = folder.found;
  const std::string prefix = InnerPrefix(folder.parts, firstInnerPart);
  // Affects just the wording of the log line for a missing entry.
  const bool managed = firstInnerPart == 4;
  for (const DiscoveredFile& file : found.files) {
    if (TickCancelled(mProgress, file.name.c_str())) return kEAbort;
    const std::string inner = prefix + file.name;
    const Common::ReleaseManifestEntry* entry = find(inner);
    if (entry == nullptr) {
      LogInfo("%s: Failed to match in release manifest%s%s.  File will be deleted: \"%s\"",
              kRemoveBadFiles, managed ? "" : " for ", managed ? "" : kind,
              inner.c_str());
      DeleteFile(found, file);
      continue;
    }
    const std::string path = FullPath(found) + "/" + file.name;
    Common::FileDigestSource onDisk(path.c_str(), mProgress.GetCancellationToken());
    const Common::EntryDigestResult check = Common::CheckEntryDigest(
        entry->flags, entry->md5, entry->size, Common::EntryBytes::kContents, onDisk);
    // Tested before the result is used, because a read cut short by cancellation could look like
    // an unreadable file and queue an intact one for deletion.
    if (mProgress.GetCancelRequested()) return kEAbort;
    if (check.match == Common::EntryMatch::kUnread) {
      LogInfo("%s: Failed to compute MD5 for %s.  File will be deleted: \"%s\"", kRemoveBadFiles,
              kind, inner.c_str());
      DeleteFile(found, file);
    } else if (check.match != Common::EntryMatch::kMatch) {
      LogInfo("%s: MD5 mismatch for %s.  File will be deleted: \"%s\"", kRemoveBadFiles, kind,
              inner.c_str());
      DeleteFile(found, file);
    } else {
      // Built without the root, in the form that CheckProjects derives from the manifest entries.
      // If the two forms drifted apart, intact projects would be judged incomplete.
      std::string relative = found.path + "/" + file.name;
      LogInfo("%s: Validated %s with MD5 check: \"%s\"", kRemoveBadFiles, kind, relative.c_str());
      mValidated.insert(std::move(relative));
      Count(file);
    }
  }
  return kSOk;
}

HRESULT Cleaner::ManagedFileCheck(const Folder& folder, uint32_t version) {
  // Searches the shared cache and not the manifest of one release, since a managed file's folder
  // names the file's version and no release.
  return CheckDeployFiles(folder, 4, "managed file", [&](const std::string& inner) {
    return mCache.FindEntry(inner, version, ReleaseManifestFlags::Managed, 0);
  });
}

HRESULT Cleaner::ProjectDeployCheck(const Folder& folder, const std::string& project,
                                    uint32_t version) {
  // A deploy folder cannot be judged without its manifest, so it is queued for deletion.
  // GetManifest remembers the failure, and the deeper folders of the release meet the same end
  // without another load.
  ReleaseManifest* manifest = GetManifest(project, version);
  if (manifest == nullptr) {
    LogInfo(
        "%s: Failed to load release manifest for a deploy folder.  Directory tree will be "
        "deleted: \"%s\"",
        kRemoveBadFiles, folder.found.path.c_str());
    DeleteTree(folder.found);
    return kSOk;
  }
  // The clean-up covers the whole deploy tree: once per release.
  const auto [at, fresh] = mProjectDeploys.try_emplace(Release{project, version}, true);
  if (fresh) {
    at->second =
        Common::DeleteLocalNonReleaseFiles(project, version, *manifest, mRoot) == nullptr;
  }
  // After a failed clean-up the files are neither deleted nor validated. Loose files of the
  // release are then missing from mValidated, so a claimed project that lists some fails in
  // CheckProjects.
  if (!at->second) return kSOk;
  // Managed and archived entries are excluded from the match, so a file in the deploy tree is not
  // accepted on the strength of such an entry.
  constexpr uint32_t kNotLoose = ReleaseManifestFlags::Managed | ReleaseManifestFlags::Archived;
  return CheckDeployFiles(folder, 5, "project deploy file", [&](const std::string& inner) {
    return manifest->FindEntry(inner, 0xFFFFFFFFu, 0, kNotLoose);
  });
}

HRESULT Cleaner::ArchiveCheck(const Folder& folder, const std::string& project,
                              uint32_t version) {
  for (const DiscoveredFile& file : folder.found.files) {
    if (!file.name.ends_with(".kaf.dat")) Count(file);
  }
  // One project can have many archive version folders. The manifests are loaded for the first of
  // them and reused for the others; apart from cancellation, a failed load leaves the check to
  // work with whatever was loaded.
  auto [at, fresh] = mArchiveManifests.try_emplace(project);
  if (fresh) {
    const HRESULT loaded = LoadManifestsForInstalledReleases(
        mRoot, project, Common::ProductKind::Project, &mProgress, at->second, true);
    if (loaded == kEAbort) return kEAbort;
  }
  // Collected aside and merged into mValidated after success, so a failed archive folder leaves
  // none of its paths marked as good.
  std::set<std::string> validated;
  const HRESULT processed = ProcessFileArchives(mRoot, project, version, at->second, folder.parts,
                                                validated, &mProgress);
  if (processed == kEAbort || mProgress.GetCancelRequested()) return kEAbort;
  if (processed < 0) {
    DeleteTree(folder.found);
    return kSOk;
  }
  mValidated.insert(validated.begin(), validated.end());
  LogInfo("%s: Successfully processed file archives", kRemoveBadFiles);
  return kSOk;
}

// Runs for the version folder and again for each folder below it. The solution's information and
// the manifests of all its projects are needed before a file can be judged, because a file in the
// solution's deploy folder may belong to any of those projects.
HRESULT Cleaner::HandleSolutionRelease(const Folder& folder, uint32_t version) {
  const DiscoveredDirectory& found = folder.found;
  const std::string& solution = folder.parts[1];
  std::shared_ptr<InstalledSolutionInfo> info = mSolutions.Get(mRoot, solution, version);
  if (mProgress.GetCancelRequested()) return kEAbort;
  if (info == nullptr) {
    LogInfo("%s: Failed to load solution information.  Directory tree will be deleted: \"%s\"",
            kRemoveBadFiles, found.path.c_str());
    DeleteTree(found);
    return kSOk;
  }
  Common::SolutionReleaseManifests manifests;
  bool loadable = true;
  for (const SolutionProject& project : info->projects) {
    if (mProgress.GetCancelRequested()) return kEAbort;
    ReleaseManifest* manifest = GetManifest(project.name, project.version);
    if (manifest == nullptr) {
      loadable = false;
      break;
    }
    manifests.emplace_back(project.name, manifest);
  }
  // GetManifest also returns null on cancellation. Without this test a cancelled run would take
  // the solution for unloadable and queue its folder.
  if (mProgress.GetCancelRequested()) return kEAbort;
  if (!loadable) {
    LogInfo(
        "%s: Cannot load release manifests for projects in solution.  Directory tree will be "
        "deleted: \"%s\"",
        kRemoveBadFiles, found.path.c_str());
    DeleteTree(found);
    return kSOk;
  }
  const auto [at, fresh] = mSolutionReleases.try_emplace(Release{solution, version}, true);
  if (fresh) {
    at->second =
        Common::DeleteLocalNonReleaseFiles(solution, version, manifests, mRoot) == nullptr;
  }
  // This return comes before KnownFileCheck, so after a failed clean-up the solution's OK file is
  // not seen, the solution is not claimed and CheckSolutions passes over it.
  if (!at->second) return kSOk;
  if (folder.parts.size() == 4) {
    KnownFileCheck(found,
                   {Common::kOkFileName, Common::kSolutionManifestName,
                    Common::kConfigurationManifestName, "Finalized", "RestoreBackup",
                    "PerformedUpdate"},
                   &mClaimedSolutions, {solution, version});
    return kSOk;
  }
  if (!EqualNoCase(folder.parts[4], Common::kDeployFolderName)) {
    LogInfo("%s: Invalid subfolder under release.  Directory tree will be deleted: \"%s\"",
            kRemoveBadFiles, found.path.c_str());
    DeleteTree(found);
    return kSOk;
  }
  constexpr uint32_t kNotLoose = ReleaseManifestFlags::Managed | ReleaseManifestFlags::Archived;
  return CheckDeployFiles(folder, 5, "solution deploy file", [&](const std::string& inner) {
    const Common::ReleaseManifestEntry* entry = nullptr;
    // The manifests are searched in the order of the solution's project list, and the first one
    // with a loose entry for the path supplies the digest.
    for (const auto& [name, manifest] : manifests) {
      entry = manifest->FindEntry(inner, 0xFFFFFFFFu, 0, kNotLoose);
      if (entry != nullptr) break;
    }
    return entry;
  });
}

HRESULT Cleaner::RemoveFolders() {
  std::sort(mFoldersToRemove.begin(), mFoldersToRemove.end(), LessNoCase());
  mFoldersToRemove.erase(std::unique(mFoldersToRemove.begin(), mFoldersToRemove.end()),
                         mFoldersToRemove.end());
  // Going backwards through the sorted list removes subfolders first: "a/b" sorts after "a" and so
  // comes up earlier here. A folder that cannot be removed is logged and does not fail the run.
  for (auto folder = mFoldersToRemove.rbegin(); folder != mFoldersToRemove.rend(); ++folder) {
    if (TickCancelled(mProgress, folder->c_str())) return kEAbort;
    if (Common::LocalFileSystem::RemoveDirectoryA(folder->c_str()) < 0) {
      LogFailure("%s: Failed to remove directory \"%s\"", kRemoveBadFiles, folder->c_str());
    }
  }
  return kSOk;
}

void DeleteOkFile(const std::string& path) {
  // A result of 0 means failure. It is logged and the run continues.
  if (ForceDeleteFile(path.c_str()) == 0) {
    LogFailure("%s: Failed to delete \"%s\"", kRemoveBadFiles, path.c_str());
  }
}

// Proves each claimed project against its manifest: every entry must have a validated path,
// whether the deploy, managed file or archive check put it there. Complete projects enter
// mGoodProjects, incomplete ones lose their OK file.
HRESULT Cleaner::CheckProjects() {
  std::vector<Release> bad;
  for (const Release& release : mClaimedProjects) {
    if (TickCancelled(mProgress, release.name.c_str())) return kEAbort;
    const std::string dotted = VersionToString(release.version);
    LogInfo("%s: Checking project %s v.%s", kRemoveBadFiles, release.name.c_str(), dotted.c_str());
    const std::string deploy =
        Common::GetDeployPath(mRoot, release.name, Common::ProductKind::Project, release.version);
    Common::DeleteEmptySubdirectories(deploy.c_str(), false);
    ReleaseManifest* manifest = GetManifest(release.name, release.version);
    // Without a manifest the project is neither good nor bad. Its OK file stays, but a solution
    // that uses it will not pass, as it is missing from mGoodProjects.
    if (manifest == nullptr) {
      LogInfo("%s: Failed to find release manifest: %s, %s", kRemoveBadFiles,
              release.name.c_str(), dotted.c_str());
      continue;
    }
    bool ok = true;
    for (const Common::ReleaseManifestEntry& entry : manifest->mEntries) {
      if (mProgress.GetCancelRequested()) return kEAbort;
      const std::string local =
          Common::ConstructLocalFilePath(release.name, release.version, entry);
      // mValidated has no leading slash, so "/projects/foo/x" is looked up as "projects/foo/x".
      const std::string relative = local.starts_with("/") ? local.substr(1) : local;
      if (!IsValidated(relative)) {
        LogInfo("%s: Failed to find \"%s\".  Project not ok: %s, %s", kRemoveBadFiles,
                relative.c_str(), release.name.c_str(), dotted.c_str());
        ok = false;
        break;
      }
    }
    if (ok) {
      LogInfo("%s: Project is ok: %s, %s", kRemoveBadFiles, release.name.c_str(), dotted.c_str());
      mGoodProjects.insert(release);
    } else {
      bad.push_back(release);
    }
  }
  // The OK files are deleted after all projects have been checked, so a run cancelled during the
  // checks leaves them in place.
  std::sort(bad.begin(), bad.end());
  for (const Release& release : bad) {
    if (TickCancelled(mProgress, release.name.c_str())) return kEAbort;
    LogInfo("%s: Deleting OK-file from %s v.%s", kRemoveBadFiles, release.name.c_str(),
            VersionToString(release.version).c_str());
    DeleteOkFile(Common::GetOkFilePath(mRoot, release.name, Common::ProductKind::Project,
                                       release.version));
  }
  return kSOk;
}

// A solution is ok when its information loads and each of its projects is in mGoodProjects under
// exactly that name and version. A project without an OK file was not claimed and therefore counts
// as invalid here. Unlike with projects, a bad solution loses its OK file at once, before the next
// one is checked.
HRESULT Cleaner::CheckSolutions() {
  for (const Release& release : mClaimedSolutions) {
    if (TickCancelled(mProgress, release.name.c_str())) return kEAbort;
    const std::string dotted = VersionToString(release.version);
    LogInfo("%s: Checking solution %s v.%s", kRemoveBadFiles, release.name.c_str(),
            dotted.c_str());
    const std::string deploy =
        Common::GetDeployPath(mRoot, release.name, Common::ProductKind::Solution, release.version);
    Common::DeleteEmptySubdirectories(deploy.c_str(), false);
    std::shared_ptr<InstalledSolutionInfo> info =
        mSolutions.Get(mRoot, release.name, release.version);
    bool ok = info != nullptr;
    if (!ok) {
      LogInfo(
          "%s: Failed to load solution information.  Solution will be marked invalid: \"%s\", %s",
          kRemoveBadFiles, release.name.c_str(), dotted.c_str());
    } else {
      for (const SolutionProject& project : info->projects) {
        if (mProgress.GetCancelRequested()) return kEAbort;
        if (mGoodProjects.count(Release{project.name, project.version}) == 0) {
          LogInfo("%s: Project \"%s\", %s is not valid, so solution not ok: %s, %s",
                  kRemoveBadFiles, project.name.c_str(), VersionToString(project.version).c_str(),
                  release.name.c_str(), dotted.c_str());
          ok = false;
          break;
        }
      }
    }
    if (ok) {
      LogInfo("%s: Validated solution: \"%s\", %s", kRemoveBadFiles, release.name.c_str(),
              dotted.c_str());
    } else {
      LogInfo("%s: Deleting OK-file from solution %s v.%s", kRemoveBadFiles,
              release.name.c_str(), dotted.c_str());
      DeleteOkFile(Common::GetOkFilePath(mRoot, release.name, Common::ProductKind::Solution,
                                         release.version));
    }
  }
  return kSOk;
}

}  // namespace

namespace RepairSteps {

HRESULT DiscoverFiles(const std::string& root, std::vector<DiscoveredDirectory>& folders,
                      AutoUpdateProgress& progress) {
  LogInfo("%s: (\"%s\")", kDiscoverFiles, root.c_str());
  // An explicit stack of relative paths replaces recursion; the empty string stands for the root.
  // The order of visiting does not matter, since the list is sorted at the end.
  std::vector<std::string> stack{std::string()};
  while (!stack.empty()) {
    std::string path = std::move(stack.back());
    stack.pop_back();
    const std::string pattern = (path.empty() ? root : root + "/" + path) + "/*";
    DiscoveredDirectory folder;
    // True for the top-level "system" folder alone. Folders below it are listed with their files,
    // and HandleFolder ignores them by their first part.
    const bool system = EqualNoCase(path, "system");
    for (auto find = OpenFileFind(pattern.c_str(), false); find->IsValid(); find->Next()) {
      const char* name = find->GetName();
      if (find->IsDirectory()) {
        std::string child = path.empty() ? std::string(name) : path + "/" + name;
        if (TickCancelled(progress, name)) return kEAbort;
        stack.push_back(std::move(child));
        continue;
      }
      if (TickCancelled(progress, name)) return kEAbort;
      // Matches ".log" anywhere in the name, so "patch.log.1" is skipped as well. A skipped file
      // is not in the list and thus cannot be queued for deletion by the walk.
      if (system || std::strstr(name, ".log") != nullptr) {
        LogInfo("%s: Ignoring file \"%s\" in directory \"%s\"", kDiscoverFiles, name,
                path.c_str());
        continue;
      }
      folder.files.push_back(DiscoveredFile{name, 0});
    }
    std::sort(folder.files.begin(), folder.files.end(),
              [](const auto& a, const auto& b) { return LessNoCase()(a.name, b.name); });
    // The path is moved last, because the loop above still needs it for child paths and log lines.
    folder.path = std::move(path);
    folders.push_back(std::move(folder));
  }
  // Puts a folder ahead of its subfolders, which HandleProjectFolder relies on to load manifests
  // before they are needed.
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return LessNoCase()(a.path, b.path); });
  return kSOk;
}

HRESULT GetFileSizes(std::vector<DiscoveredDirectory>& folders, const std::string& root,
                     AutoUpdateProgress& progress) {
  for (DiscoveredDirectory& folder : folders) {
    const std::string prefix = folder.path.empty() ? root + "/" : root + "/" + folder.path + "/";
    for (DiscoveredFile& file : folder.files) {
      if (TickCancelled(progress, file.name.c_str())) return kEAbort;
      const std::string path = prefix + file.name;
      uint32_t size = 0;
      // A file whose size cannot be read keeps size 0 and adds nothing to the total. Counting it
      // later adds 0 too, so total and completed bytes still agree.
      if (!Common::GetFileSize32(path.c_str(), &size)) {
        LogFailure("%s: Failed to get the size of the discovered file", kGetFileSizes);
        continue;
      }
      file.size = size;
      progress.DeltaTotalBytes(AutoUpdateProgress::kProcessingWork, size);
    }
  }
  return kSOk;
}

HRESULT RemoveBadFiles(const std::string& root, std::vector<DiscoveredDirectory>& folders,
                       HRESULT discovery, AutoUpdateProgress& progress) {
  // Cancellation is passed on without a log line, while other discovery failures are logged and
  // end the cleaning before a Cleaner exists.
  if (discovery == kEAbort) return kEAbort;
  if (discovery < 0) {
    LogFailure("%s: Discover failed", kRemoveBadFiles);
    return discovery;
  }
  Cleaner cleaner(root, folders, progress);
  return cleaner.Run();
}

}  // namespace RepairSteps

Common::ErrorPtr Repair(const ProductTarget& first, const std::vector<ProductTarget>& components,
                        const Common::SSLCertificates* certificates, AutoUpdateProgress* progress,
                        TelemetryEventContext* stats, Common::CdnDataMap& cdnData) {
  LogInfo("%s: ", kRepair);
  std::optional<AutoUpdateProgress> own;
  // Without a caller's progress a local one is used. The optional lives until the function
  // returns, so the pointer stays valid for both phases.
  if (progress == nullptr) progress = &own.emplace(nullptr, 1000, nullptr);
  ResetWithPhase(*progress, "discover");
  // The first target supplies the root and nothing else; it is updated just when it is also among
  // the components.
  const std::string& root = first.kups_root;
  LogInfo("%s: ", kDiscover);
  std::vector<DiscoveredDirectory> folders;
  const HRESULT discovery = RepairSteps::DiscoverFiles(root, folders, *progress);
  if (discovery < 0 && discovery != kEAbort) {
    LogFailure("%s: Failed to discover files", kDiscover);
  }
  const HRESULT cleaned = RepairSteps::RemoveBadFiles(root, folders, discovery, *progress);
  // A cancelled cleaning arrives here as kEAbort, also a negative result, so no update is started
  // after it.
  if (cleaned < 0) {
    return Common::MakeFailure(kRepair, "Repair failed to remove bad files",
                               static_cast<PatchResult>(Common::ToPatchResult(cleaned)));
  }
  // The update begins with fresh totals, so the bytes counted while cleaning do not distort its
  // progress.
  ResetWithPhase(*progress, "update");
  // Components are updated one after another, and the first failure ends the loop; those already
  // updated stay so. The installed version and the primary name are received because the call
  // takes them, and are then dropped.
  for (const ProductTarget& component : components) {
    uint32_t installed = kNoVersion;
    VersionChosenCallback noCallback;
    std::string primary;
    const TestOptions testOptions;
    Common::ErrorPtr error = Kest::Patching::UpdateProductWithNewConnectionAndNoStatReporting(
        component, component.history, certificates, progress, stats, &installed, &noCallback,
        &primary, cdnData, &testOptions);
    if (error != nullptr) {
      return Common::WrapFailure(kRepair, "Repair failed to update product", std::move(error));
    }
  }
  return nullptr;
}

}  // namespace Kest::KUPS::Patching
