// The repair executor: rebuilds the patch database from what is on disk
// after the verifier found differences. Inconsistent and extra files the
// manifest wants are rechunked and recorded with their real chunks, and so
// are those it does not list that have a regular file of the same size in it
// (moved, most likely: the update deletes them once it took their chunks);
// other files it does not want, and files that fail rechunking, are
// deleted; rows of
// missing files are dropped; directories holding nothing worth keeping are
// removed deepest first. Nothing is downloaded.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "patcher/base/FileSystem.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/base/Retry.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/install/InstallVerifier.h"
#include "patcher/manifest/Manifest.h"
#include "patcher/rechunk/ContentChunking.h"

namespace Kest {

using RechunkResult = MaybeType<Failure, std::vector<PatchDatabase::ChunkRow>>;
// Queues an installed file (relative path, chunking parameters, the
// manifest's file type, key bytes) for rechunking.
using RechunkFunction = std::function<std::future<RechunkResult>(
    const std::string& path, const ChunkingParams& params, uint32_t type, std::vector<uint8_t> keyBytes)>;

struct RepairInstallRequest {
  std::string installRoot;  // absolute
  PatchDatabase* database = nullptr;
  const Manifest* manifest = nullptr;
  VerificationResult verification;  // of the same install
  std::vector<std::string> ignoredEntries;  // as the verifier took them
  bool full = false;  // rechunk every listed file
  // The update's repair, right before it plans: a file the release does not
  // list but that has a listed regular file's size (most likely moved) is
  // rechunked and recorded instead of deleted, so that the plan reads its
  // chunks. A repair on its own deletes it.
  bool keepMovedFiles = false;
};

struct RepairPlan {
  struct RechunkFile {
    uint64_t pathId = 0;
    const DirectoryEntry* entry = nullptr;  // into the request's disk entries
    const ManifestFile* file = nullptr;
    const ChunkingParameterSet* params = nullptr;
    std::future<RechunkResult> result;
  };
  std::vector<RechunkFile> filesToRechunk;
  uint64_t totalBytes = 0;
  std::vector<const DirectoryEntry*> filesToDelete;  // into the request's disk entries
  std::unordered_map<std::string, const DirectoryEntry*> keptFiles;
};

struct RepairSettings {
  RetryOptions retry{3, 1.0};
  std::function<void(uint64_t totalBytes, uint64_t totalFiles)> progress;  // may be empty
  PatchLogger logger;
};

class RepairExecutor {
 public:
  // `fileSystem` is borrowed; `rechunk` is called from the caller's thread.
  RepairExecutor(RepairSettings settings, FileSystem& fileSystem, RechunkFunction rechunk);

  // The caller puts "Error rebuilding patch database" in front of a
  // failure. Every failure ends the repair; what was done stays done.
  MaybeType<Failure, void> RepairInstall(const RepairInstallRequest& request, CancellationToken* token);

  RepairPlan PlanRepair(const RepairInstallRequest& request) const;

  // Removes the file (a link itself, never its target) unless Exists says
  // it is absent; the removal goes through the retry loop.
  MaybeType<Failure, void> DeleteFileIfPresent(const std::string& path, CancellationToken* token);

 private:
  RepairSettings settings_;
  FileSystem& fileSystem_;
  RechunkFunction rechunk_;
};

}  // namespace Kest
