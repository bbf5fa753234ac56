#include "KUPS/Common/DeleteLocalNonReleaseFiles.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "KUPS/Common/LogError.h"
#include "KUPS/Common/ManifestNames.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/Version.h"
#include "foundation/DirectoryListing.h"
#include "foundation/FileProvider.h"
#include "foundation/Path.h"
#include "platform/ConfinedPath.h"

namespace Kest::KUPS::Common {
namespace {

constexpr const char* kDeleteEmpty = "Kest::KUPS::Common::DeleteEmptySubdirectories";
constexpr const char* kDeleteNonRelease = "Kest::KUPS::Common::DeleteLocalNonReleaseFiles";
constexpr const char* kInternal =
    "Kest::KUPS::Common::`anonymous-namespace'::DeleteLocalNonReleaseFilesInternal";
constexpr const char* kProcess =
    "Kest::KUPS::Common::`anonymous-namespace'::ProcessLocalFile";

// Folders after their contents; the depth-first walk yields each folder once
// before and once after them. The walks need names and kinds only.
constexpr uint32_t kContentsFirst = kListLegacyArchivesOff | kListKindsOnly | kListDepthFirst;
// Folders before their contents.
constexpr uint32_t kFoldersFirst = kListLegacyArchivesOff | kListKindsOnly;

// One component of the release's paths, lower-cased.
struct ReleasePathNode {
  std::string name;
  std::vector<std::unique_ptr<ReleasePathNode>> children;  // sorted by name, unique
  bool isFolder = false;

  const ReleasePathNode* Find(std::string_view child) const {
    auto at = std::lower_bound(children.begin(), children.end(), child,
                               [](const auto& node, std::string_view n) { return node->name < n; });
    return at != children.end() && (*at)->name == child ? at->get() : nullptr;
  }

  ReleasePathNode* FindOrInsert(std::string child, bool folder) {
    auto at = std::lower_bound(children.begin(), children.end(), child,
                               [](const auto& node, const std::string& n) { return node->name < n; });
    if (at != children.end() && (*at)->name == child) return at->get();
    auto node = std::make_unique<ReleasePathNode>();
    node->name = std::move(child);
    node->isFolder = folder;
    return children.insert(at, std::move(node))->get();
  }
};

// A folder met by a walk, in an order where every folder comes after all
// the folders inside it.
struct FolderRecord {
  std::string path;
  size_t parent;        // index in the list, kNoParent for the walk's top
  bool holdsSomething;  // a file (or a folder that stays) below it
};
constexpr size_t kNoParent = static_cast<size_t>(-1);

// Removes one empty folder, logging the outcome.
bool RemoveEmptyFolder(const char* path) {
  if (RemoveDirectoryPath(path)) {
    LogPrintf(kLogAlways, kLogDbg | Log::KuxCategory(), "%s: Deleted empty subdirectory: %s",
              kDeleteEmpty, path);
    return true;
  }
  LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to remove the empty directory: %s",
            kDeleteEmpty, path);
  return false;
}

// Removes the folders that hold nothing, innermost first; a folder that
// stays, or cannot be removed, keeps its parent. False when a removal
// failed. `anyKept` tells whether something stays at the top.
bool RemoveEmptyFolders(std::vector<FolderRecord>& folders, bool& anyKept) {
  bool ok = true;
  for (auto& folder : folders) {
    bool keepsParent = folder.holdsSomething;
    if (!keepsParent && !RemoveEmptyFolder(folder.path.c_str())) {
      keepsParent = true;
      ok = false;
    }
    if (!keepsParent) continue;
    if (folder.parent == kNoParent) {
      anyKept = true;
    } else {
      folders[folder.parent].holdsSomething = true;
    }
  }
  return ok;
}

// Splits at '\' and '/', dropping empty components, each lower-cased.
void SplitLower(const char* path, std::vector<std::string>& out) {
  SplitPathComponents(path, out);
  for (auto& part : out) {
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
}

void AddManifest(ReleasePathNode& root, const ReleaseManifest& manifest,
                 std::vector<std::string>& parts) {
  constexpr uint32_t kElsewhere = ReleaseManifestFlags::Managed | ReleaseManifestFlags::Archived;
  for (const auto& entry : manifest.mEntries) {
    if (entry.flags & kElsewhere) continue;
    SplitLower(entry.path.c_str(), parts);
    ReleasePathNode* node = &root;
    for (size_t i = 0; i < parts.size(); ++i) {
      node = node->FindOrInsert(std::move(parts[i]), i + 1 < parts.size());
    }
  }
}

// `removed` tells whether the entry was removed.
bool ProcessLocalFile(const char* fullPath, bool isFolder, const char* relativePath,
                      const ReleasePathNode& root, std::vector<std::string>& parts,
                      bool& removed) {
  SplitLower(relativePath, parts);
  const ReleasePathNode* node = &root;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool expectFolder = i + 1 < parts.size() || isFolder;
    const ReleasePathNode* child = node->Find(parts[i]);
    if (child == nullptr) return true;
    if (child->isFolder == expectFolder) {
      node = child;
      continue;
    }
    const bool done = isFolder ? RemoveDirectoryTree(fullPath) : ForceDeleteFile(fullPath) != 0;
    if (!done) {
      LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to remove %s from the release.",
                kProcess, fullPath);
      return false;
    }
    removed = true;
    LogPrintf(kLogAlways, kLogDbg | Log::KuxCategory(),
              isFolder ? "%s: Removing directory not part of the release: %s"
                       : "%s: Removing file not part of the release: %s",
              kProcess, fullPath);
    return true;
  }
  return true;
}

ErrorPtr DeleteLocalNonReleaseFilesInternal(const char* folder, size_t count,
                                            const ReleaseManifest* const* manifests) {
  if (folder == nullptr || count == 0 || manifests == nullptr) {
    return MakeFailure(kInternal, "Missing basePath, releaseManifestCount or manifest.");
  }
  std::vector<std::string> parts;
  ReleasePathNode root;
  for (size_t i = 0; i < count; ++i) {
    if (manifests[i] != nullptr) AddManifest(root, *manifests[i], parts);
  }
  // Each folder of the walk is reached below the repository root once.
  Platform::ConfinedWalkCache walks;
  auto listing = ListDirectoryMatching(folder, "*", kFoldersFirst, -1);
  if (!listing->IsValid()) return nullptr;
  bool ok = true;
  // The folders that stay, in walk order (each before the folders inside
  // it), so the empty ones can be removed without a second walk when the
  // walk removed nothing.
  std::vector<FolderRecord> folders;
  std::unordered_map<std::string, size_t> folderIndex;
  bool anyRemoved = false;
  auto indexOf = [&](const char* path) {
    const auto found = folderIndex.find(path);
    return found == folderIndex.end() ? kNoParent : found->second;
  };
  for (; listing->IsValid(); listing->Next()) {
    const char* fullPath = listing->GetFullPath();
    const bool isFolder = listing->IsDirectory();
    bool removed = false;
    if (!ProcessLocalFile(fullPath, isFolder, listing->GetRelativePath(), root, parts, removed)) {
      ok = false;
    }
    anyRemoved = anyRemoved || removed;
    if (anyRemoved) continue;
    const size_t parent = indexOf(listing->GetDirectoryPath());
    if (isFolder) {
      folderIndex.emplace(fullPath, folders.size());
      folders.push_back({fullPath, parent, false});
    } else if (parent != kNoParent) {
      folders[parent].holdsSomething = true;
    }
  }
  if (!ok) {
    return MakeFailure(kInternal,
                       std::string("Failed to delete files no longer part of the release from: ") +
                           folder);
  }
  bool emptied = true;
  if (anyRemoved) {
    emptied = DeleteEmptySubdirectories(folder, false);
  } else {
    LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: Processing path: %s", kDeleteEmpty,
              folder);
    std::reverse(folders.begin(), folders.end());  // inner folders first
    for (auto& record : folders) {
      if (record.parent != kNoParent) record.parent = folders.size() - 1 - record.parent;
    }
    bool anyKept = false;
    emptied = RemoveEmptyFolders(folders, anyKept);
  }
  if (!emptied) {
    return MakeFailure(kInternal,
                       std::string("Failed to delete empty subdirectories with base path: ") +
                           folder);
  }
  return nullptr;
}

// <root>/<kind>/<name>/releases/<version>/deploy in 260 characters; false
// when it does not fit or the name is not one plain component.
bool BuildDeployPath(const std::string& root, const char* kind, const std::string& name,
                     uint32_t version, char (&path)[kMaxPath]) {
  if (!IsSafeManifestName(name)) return false;
  const std::string dotted = VersionToString(version);
  const char* parts[] = {root.c_str(), kind, name.c_str(), kReleasesFolderName, dotted.c_str(),
                         kDeployFolderName};
  return JoinPaths(path, sizeof path, std::size(parts), parts);
}

}  // namespace

bool DeleteEmptySubdirectories(const char* root, bool removeRoot) {
  LogPrintf(kLogOkay, Log::ProgressCategories(), "%s: Processing path: %s", kDeleteEmpty,
            root ? root : "");
  if (root == nullptr || *root == '\0') return false;
  // The walk yields each folder before its contents and again after them;
  // the second time places it in the list, after every folder inside it.
  std::vector<FolderRecord> folders;
  std::unordered_map<std::string, size_t> slots;  // folder -> its slot
  bool anyKept = false;
  auto listing = ListDirectoryMatching(root, "*", kContentsFirst, -1);
  // Slots are given when a folder is first met, so parents are known before
  // their folders end; the list is put in leaving order at the end.
  std::vector<size_t> leaving;
  for (; listing->IsValid(); listing->Next()) {
    const char* holder = listing->GetDirectoryPath();
    const auto parent = slots.find(holder);
    const size_t parentSlot = parent == slots.end() ? kNoParent : parent->second;
    if (!listing->IsDirectory()) {
      if (parentSlot == kNoParent) {
        anyKept = true;
      } else {
        folders[parentSlot].holdsSomething = true;
      }
      continue;
    }
    const auto [slot, first] = slots.emplace(listing->GetFullPath(), folders.size());
    if (first) {
      folders.push_back({listing->GetFullPath(), parentSlot, false});
    } else {
      leaving.push_back(slot->second);
    }
  }
  // Reorder into leaving order and renumber the parents.
  std::vector<size_t> position(folders.size(), kNoParent);
  for (size_t i = 0; i < leaving.size(); ++i) position[leaving[i]] = i;
  // A folder the walk could not enter is never left: it keeps its parent.
  for (size_t i = 0; i < folders.size(); ++i) {
    if (position[i] != kNoParent) continue;
    if (folders[i].parent == kNoParent) {
      anyKept = true;
    } else {
      folders[folders[i].parent].holdsSomething = true;
    }
  }
  std::vector<FolderRecord> ordered;
  ordered.reserve(leaving.size());
  for (size_t old : leaving) {
    FolderRecord record = std::move(folders[old]);
    if (record.parent != kNoParent) record.parent = position[record.parent];
    ordered.push_back(std::move(record));
  }
  const bool ok = RemoveEmptyFolders(ordered, anyKept);
  if (!removeRoot || anyKept) return ok;
  return RemoveEmptyFolder(root) && ok;
}

ErrorPtr DeleteLocalNonReleaseFiles(const std::string& project, uint32_t version,
                                    const ReleaseManifest& manifest, const std::string& root) {
  char deploy[kMaxPath];
  if (!BuildDeployPath(root, kProjectsFolderName, project, version, deploy)) {
    return MakeFailure(kDeleteNonRelease, "Failed to construct the deploy path.");
  }
  const ReleaseManifest* manifests[] = {&manifest};
  return DeleteLocalNonReleaseFilesInternal(deploy, 1, manifests);
}

ErrorPtr DeleteLocalNonReleaseFiles(const std::string& solution, uint32_t version,
                                    const SolutionReleaseManifests& projects,
                                    const std::string& root) {
  char deploy[kMaxPath];
  if (!BuildDeployPath(root, kSolutionsFolderName, solution, version, deploy)) {
    return MakeFailure(kDeleteNonRelease, "Failed to construct the deploy path.");
  }
  std::vector<const ReleaseManifest*> manifests;
  manifests.reserve(projects.size());
  for (const auto& project : projects) manifests.push_back(project.second);
  return DeleteLocalNonReleaseFilesInternal(deploy, manifests.size(), manifests.data());
}

}  // namespace Kest::KUPS::Common
