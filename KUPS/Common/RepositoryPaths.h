// Paths of the legacy repository: the folder tree under "KUPS" in which every
// installed legacy release lives, and the server paths of a product. Plain
// functions; nothing is checked against the disk; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "KUPS/Common/PatchManifestEntry.h"
#include "KUPS/Common/ReleaseManifestEntry.h"

namespace Kest::KUPS::Common {

// A product is a project or a solution.
enum class ProductKind : int { Project = 0, Solution = 1 };

// The fixed names of the tree.
inline constexpr const char* kRepositoryFolderName = "KUPS";
inline constexpr const char* kProjectsFolderName = "projects";
inline constexpr const char* kSolutionsFolderName = "solutions";
inline constexpr const char* kReleasesFolderName = "releases";
inline constexpr const char* kDeployFolderName = "deploy";
inline constexpr const char* kManagedFilesFolderName = "managedfiles";
inline constexpr const char* kFileArchivesFolderName = "filearchives";
inline constexpr const char* kOkFileName = "S_OK";
inline constexpr const char* kReleaseManifestName = "releasemanifest";
inline constexpr const char* kSolutionManifestName = "solutionmanifest";
inline constexpr const char* kConfigurationManifestName = "configurationmanifest";
inline constexpr const char* kPackageManifestName = "packagemanifest";
inline constexpr const char* kCompressedFileSuffix = ".compressed";
inline constexpr const char* kCompressedPatchSuffix = ".z";

// The repository root inside a path: the text up to and with its last
// "KUPS/" less the slash, '\' read as '/', the path cut to 259 characters
// first. A path without "KUPS/" (case counts) comes back whole. Null gives "".
std::string GetRootPath(const char* path);

// <root>/projects/<name>/ or <root>/solutions/<name>/.
std::string GetProductPath(const std::string& root, const std::string& name, ProductKind kind);
// Product path + "releases/".
std::string GetReleasesPath(const std::string& root, const std::string& name, ProductKind kind);
// Product path + "releases/<a.b.c.d>/".
std::string GetReleasePath(const std::string& root, const std::string& name, ProductKind kind,
                           uint32_t version);
// Release path + "S_OK".
std::string GetOkFilePath(const std::string& root, const std::string& name, ProductKind kind,
                          uint32_t version);
// Release path + "deploy/".
std::string GetDeployPath(const std::string& root, const std::string& name, ProductKind kind,
                          uint32_t version);
// Product path + "managedfiles/".
std::string GetManagedFilesPath(const std::string& root, const std::string& name,
                                ProductKind kind);
// Product path + "managedfiles/<a.b.c.d>/".
std::string GetManagedFilesReleasePath(const std::string& root, const std::string& name,
                                       ProductKind kind, uint32_t version);

// Where an entry's file lives, relative to the root (starts "/projects/"):
// managed files under managedfiles/<entry version>/, archived files under
// filearchives/<entry version>/, others under releases/<release>/deploy/.
std::string ConstructLocalFilePath(const std::string& project, uint32_t releaseVersion,
                                   const ReleaseManifestEntry& entry);

// /projects/<project>/releases/<v>/packages/files/.
std::string GetRemotePackageFilesPath(const char* project, uint32_t version);
// "packagemanifest".
inline const char* GetPackageManifestName() { return kPackageManifestName; }

// What to download for a patch row: a new file from
// /projects/<p>/releases/<d>/files/<name>[.compressed], else the patch
// /projects/<p>/releases/<d>/patches/<s>/<name>[.z].
std::string GetRemotePatchPath(const std::string& project, const PatchManifestEntry& entry);

}  // namespace Kest::KUPS::Common
