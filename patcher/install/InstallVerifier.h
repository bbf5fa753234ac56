// The install verifier: compares an install directory with its patch
// database without reading file contents. One listing of the tree, one pass
// over the file rows, and per file one query of its chunk rows only when
// its kind, size and time already match. Every difference lands in one of
// four lists sorted by path; only listing and database failures fail.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "patcher/base/FileSystem.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/manifest/Manifest.h"

namespace Kest {

struct VerificationRequest {
  std::string installRoot;  // absolute
  PatchDatabase* database = nullptr;
  const Manifest* manifest = nullptr;  // optional: chunking parameters are checked with it
  std::set<std::string> selectedTags;
  // Relative paths passed over with everything below them; a final "*"
  // matches every path that starts with the text before it.
  std::vector<std::string> ignoredEntries;
  CancellationToken* token = nullptr;
};

struct VerificationResult {
  std::map<std::string, DirectoryEntry> diskEntries;  // every listed entry not ignored
  std::map<std::string, const ManifestFile*> manifestFiles;  // the selected files; empty without a manifest
  // Each in ascending byte-wise path order.
  std::vector<PatchDatabase::FileRow> missingFiles;
  std::vector<PatchDatabase::FileRow> inconsistentFiles;
  std::vector<std::string> extraFiles;
  std::vector<std::string> extraDirectories;

  bool IsClean() const {
    return missingFiles.empty() && inconsistentFiles.empty() && extraFiles.empty() && extraDirectories.empty();
  }
};

// Whether `path` matches one of the ignore patterns.
bool IsIgnoredEntry(const std::string& path, const std::vector<std::string>& patterns);

// Removes the ancestors of `path` from `directories`, nearest first, up to
// the first one that is not there.
void RemoveAncestorDirectories(std::set<std::string>& directories, const std::string& path);

// The selected files of `manifest` by relative path (an empty tag set
// selects the untagged files).
std::map<std::string, const ManifestFile*> SelectManifestFiles(const Manifest& manifest,
                                                                const std::set<std::string>& tags);

class InstallVerifier {
 public:
  // `fileSystem` is borrowed. Detail lines need verbosity 1.
  InstallVerifier(PatchLogger logger, FileSystem& fileSystem);

  // Failures: "Error listing contents of install path: ..." (also a
  // cancelled listing) and "Error enumerating files in database: ...".
  // A missing install root lists as empty. A row whose path or id cannot
  // name a file below the root is missing and joins nothing on disk.
  MaybeType<Failure, VerificationResult> VerifyInstall(const VerificationRequest& request);

 private:
  // Empty when the file's chunk rows are consistent, else the failure.
  MaybeType<Failure, void> CheckChunks(PatchDatabase& database, const PatchDatabase::FileRow& row);

  PatchLogger logger_;
  FileSystem& fileSystem_;
};

}  // namespace Kest
