#include "KUPS/Common/DeleteLocalNonReleaseFiles.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "KUPS/Common/LogError.h"
#include "KUPS/Common/ManifestNames.h"
#include "KUPS/Common/RepositoryPaths.h"
#include "KUPS/Common/Version.h"
#include "foundation/DirectoryListing.h"
#include "foundation/FileProvider.h"
#include "foundation/Path.h"

namespace Kest::KUPS::Common {
namespace {

constexpr const char* kDeleteEmpty = "Kest::KUPS::Common::DeleteEmptySubdirectories";
constexpr const char* kDeleteNonRelease = "Kest::KUPS::Common::DeleteLocalNonReleaseFiles";
constexpr const char* kInternal =
    "Kest::KUPS::Common::`anonymous-namespace'::DeleteLocalNonReleaseFilesInternal";
constexpr const char* kProcess =
    "Kest::KUPS::Common::`anonymous-namespace'::ProcessLocalFile";

// Folders after their contents; the depth-first walk yields each folder once
// before and once after them.
constexpr uint32_t kContentsFirst = kListLegacyArchivesOff | kListDepthFirst;
// Folders before their contents.
constexpr uint32_t kFoldersFirst = kListLegacyArchivesOff;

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

bool ProcessLocalFile(const char* fullPath, bool isFolder, const char* relativePath,
                      const ReleasePathNode& root, std::vector<std::string>& parts) {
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
    const bool removed = isFolder ? RemoveDirectoryTree(fullPath) : ForceDeleteFile(fullPath) != 0;
    if (!removed) {
      LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to remove %s from the release.",
                kProcess, fullPath);
      return false;
    }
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
  auto listing = ListDirectoryMatching(folder, "*", kFoldersFirst, -1);
  if (!listing->IsValid()) return nullptr;
  bool ok = true;
  for (; listing->IsValid(); listing->Next()) {
    if (!ProcessLocalFile(listing->GetFullPath(), listing->IsDirectory(),
                          listing->GetRelativePath(), root, parts)) {
      ok = false;
    }
  }
  if (!ok) {
    return MakeFailure(kInternal,
                       std::string("Failed to delete files no longer part of the release from: ") +
                           folder);
  }
  if (!DeleteEmptySubdirectories(folder, false)) {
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
  std::unordered_set<std::string> nonEmpty;
  std::unordered_set<std::string> entered;  // folders yielded before their contents
  bool ok = true;
  auto remove = [&](const std::string& folder, const char* parent) {
    if (RemoveDirectoryPath(folder.c_str())) {
      LogPrintf(kLogAlways, kLogDbg | Log::KuxCategory(), "%s: Deleted empty subdirectory: %s",
                kDeleteEmpty, folder.c_str());
      return;
    }
    if (parent) nonEmpty.insert(parent);
    LogPrintf(kLogError, Log::FailureCategories(), "%s: Failed to remove the empty directory: %s",
              kDeleteEmpty, folder.c_str());
    ok = false;
  };
  auto listing = ListDirectoryMatching(root, "*", kContentsFirst, -1);
  for (; listing->IsValid(); listing->Next()) {
    std::string path = listing->GetFullPath();
    if (!listing->IsDirectory()) {
      nonEmpty.insert(listing->GetDirectoryPath());
      continue;
    }
    if (entered.insert(path).second) continue;  // its contents follow
    entered.erase(path);
    if (nonEmpty.count(path)) {
      nonEmpty.insert(listing->GetDirectoryPath());
    } else {
      remove(path, listing->GetDirectoryPath());
    }
  }
  if (removeRoot && nonEmpty.empty()) remove(root, nullptr);
  return ok;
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
