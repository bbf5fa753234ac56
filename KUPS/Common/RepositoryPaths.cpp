/*
 * Builds repository and server paths by joining strings, each longer path extending a shorter one:
 * product, then releases, then one release, then what lies in it. Functions that take a root
 * expect it without a trailing slash, and folder results end in one, so a file name can be
 * appended directly. The others return paths that start at "/projects/" for the caller to put
 * behind a root or server. Names are inserted unchanged, so callers must check them first.
 */
#include "KUPS/Common/RepositoryPaths.h"

#include <algorithm>
#include <cstring>

#include "KUPS/Common/Version.h"
#include "foundation/Path.h"

namespace Kest::KUPS::Common {
namespace {

const char* KindFolder(ProductKind kind) {
  return kind == ProductKind::Solution ? kSolutionsFolderName : kProjectsFolderName;
}

std::string ProjectPath(const std::string& project) {
  return std::string("/") + kProjectsFolderName + "/" + project + "/";
}

}  // namespace

std::string GetRootPath(const char* path) {
  if (path == nullptr) return {};
  // The cut comes before the search, so a "KUPS/" beyond the first 259 characters is not found.
  std::string text(path, std::min(std::strlen(path), kMaxPath - 1));
  std::replace(text.begin(), text.end(), '\\', '/');
  const size_t found = text.rfind("KUPS/");
  // Keeps the four letters and drops the slash and what follows: "C:\KUPS\projects\x" is found at
  // 3, cut to 7 characters and gives "C:/KUPS". With several matches, rfind takes the innermost.
  if (found != std::string::npos) text.resize(found + 4);
  return text;
}

std::string GetProductPath(const std::string& root, const std::string& name, ProductKind kind) {
  return root + "/" + KindFolder(kind) + "/" + name + "/";
}

std::string GetReleasesPath(const std::string& root, const std::string& name, ProductKind kind) {
  return GetProductPath(root, name, kind) + kReleasesFolderName + "/";
}

std::string GetReleasePath(const std::string& root, const std::string& name, ProductKind kind,
                           uint32_t version) {
  return GetReleasesPath(root, name, kind) + VersionToString(version) + "/";
}

// Must name the same folder as the release manifest, because ReleaseManifest::LoadWithFix looks
// for the marker beside the manifest it deletes.
std::string GetOkFilePath(const std::string& root, const std::string& name, ProductKind kind,
                          uint32_t version) {
  return GetReleasePath(root, name, kind, version) + kOkFileName;
}

std::string GetDeployPath(const std::string& root, const std::string& name, ProductKind kind,
                          uint32_t version) {
  return GetReleasePath(root, name, kind, version) + kDeployFolderName + "/";
}

std::string GetManagedFilesPath(const std::string& root, const std::string& name,
                                ProductKind kind) {
  return GetProductPath(root, name, kind) + kManagedFilesFolderName + "/";
}

std::string GetManagedFilesReleasePath(const std::string& root, const std::string& name,
                                       ProductKind kind, uint32_t version) {
  return GetManagedFilesPath(root, name, kind) + VersionToString(version) + "/";
}

std::string ConstructLocalFilePath(const std::string& project, uint32_t releaseVersion,
                                   const ReleaseManifestEntry& entry) {
  std::string path = ProjectPath(project);
  if (entry.flags & ReleaseManifestFlags::Managed) {
    path += std::string(kManagedFilesFolderName) + "/" + VersionToString(entry.version) + "/";
  } else if (entry.flags & ReleaseManifestFlags::Archived) {
    path += std::string(kFileArchivesFolderName) + "/" + VersionToString(entry.version) + "/";
  } else {
    path += std::string(kReleasesFolderName) + "/" + VersionToString(releaseVersion) + "/" +
            kDeployFolderName + "/";
  }
  return path + entry.path;
}

std::string GetRemotePackageFilesPath(const char* project, uint32_t version) {
  // A null project is read as "", since a std::string must not be built from a null pointer.
  return ProjectPath(project ? project : "") + kReleasesFolderName + "/" +
         VersionToString(version) + "/packages/files/";
}

std::string GetRemotePatchPath(const std::string& project, const PatchManifestEntry& entry) {
  std::string path = ProjectPath(project) + kReleasesFolderName + "/" +
                     VersionToString(entry.destinationVersion) + "/";
  // The same bit selects a different suffix in each branch: flags 0x09 give
  // files/<name>.compressed, and 0x11 give patches/<source>/<name>.z. The source version matters
  // only for patches.
  const bool compressed = (entry.flags & PatchEntryFlags::Compressed) != 0;
  if (entry.flags & PatchEntryFlags::NewFile) {
    path += "files/" + entry.name;
    if (compressed) path += kCompressedFileSuffix;
  } else {
    path += "patches/" + VersionToString(entry.sourceVersion) + "/" + entry.name;
    if (compressed) path += kCompressedPatchSuffix;
  }
  return path;
}

}  // namespace Kest::KUPS::Common
