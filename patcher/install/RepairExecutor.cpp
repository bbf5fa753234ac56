/*
 * Sorts what the verifier found on disk into files to keep, rechunk or delete, then brings the
 * database and the disk into agreement. PlanRepair only reads and returns a plan that points into
 * the request, so the request must outlive it. RepairInstall queues the rechunk work, records the
 * results in plan order, removes unwanted files and rows, and ends with the directories. A set
 * that starts with every directory on disk shrinks as files prove worth keeping, and what is left
 * in it at the end is removed.
 */
#include "patcher/install/RepairExecutor.h"

#include <chrono>
#include <set>
#include <utility>

#include "patcher/base/FailureCode.h"
#include "patcher/base/Path.h"
#include "patcher/base/PathId.h"
#include "patcher/install/KeptChunks.h"
#include "patcher/install/UpdatePlan.h"

namespace Kest {

namespace {

// How long one wait on a result lasts before the cancellation token is looked at again.
constexpr auto kResultWaitStep = std::chrono::milliseconds(10);

// Wraps a result that needs no work in a future that is ready at once, so links pass through the
// same collecting loop as queued files.
std::future<RechunkResult> ReadyResult(RechunkResult&& result) {
  std::promise<RechunkResult> promise;
  promise.set_value(std::move(result));
  return promise.get_future();
}

}  // namespace

RepairExecutor::RepairExecutor(RepairSettings settings, FileSystem& fileSystem, RechunkFunction rechunk)
    : settings_(std::move(settings)), fileSystem_(fileSystem), rechunk_(std::move(rechunk)) {}

RepairPlan RepairExecutor::PlanRepair(const RepairInstallRequest& request) const {
  RepairPlan plan;
  const VerificationResult& verification = request.verification;
  // Starts with every file on disk; the loop over the candidates takes out those that need work,
  // so the rest is what the repair leaves alone.
  for (const auto& [path, entry] : verification.diskEntries) {
    if (!entry.isDirectory) plan.keptFiles.emplace(path, &entry);
  }
  std::vector<const std::string*> candidates;
  if (request.full) {
    for (const auto& [path, entry] : verification.diskEntries) {
      if (!entry.isDirectory) candidates.push_back(&path);
    }
  } else {
    for (const PatchDatabase::FileRow& row : verification.inconsistentFiles) candidates.push_back(&row.path);
    for (const std::string& path : verification.extraFiles) candidates.push_back(&path);
  }
  // A file the release does not list but that has a regular file of its
  // size there (most likely moved to another folder) is rechunked as that
  // file is and recorded, not deleted: the update then deletes it once the
  // files taking its chunks are written, and until then a run killed on the
  // way leaves its content to the next one.
  std::unordered_map<uint64_t, const ManifestFile*> twins;  // by size
  // Compares sizes only, and only between nonempty regular files. The map is filled on first use,
  // and `try_emplace` keeps the first manifest file met for each size. The content need not match:
  // the twin merely supplies the chunking parameters, type and key to cut this file with.
  const auto twinOf = [&](const DirectoryEntry& entry) -> const ManifestFile* {
    if (!request.keepMovedFiles || request.manifest == nullptr || !entry.symlinkTarget.empty() ||
        entry.size == 0) {
      return nullptr;
    }
    if (twins.empty()) {
      for (const auto& [path, file] : verification.manifestFiles) {
        if (file->symlink() == nullptr || file->symlink()->size() == 0) twins.try_emplace(file->size(), file);
      }
    }
    const auto twin = twins.find(entry.size);
    return twin == twins.end() ? nullptr : twin->second;
  };
  // A file an update kept old chunks of a listed file in is rechunked as
  // that file, which gives those chunks again.
  std::unordered_map<uint64_t, const ManifestFile*> listed;  // by path id
  // The name gives only a number, which is looked up among the path ids of the listed files. A
  // type that RechunkFindsKeptChunks rejects yields null, and the caller then tries a file of the
  // same size.
  const auto keptFor = [&](const std::string& path) -> const ManifestFile* {
    uint64_t source = 0;
    if (!request.keepMovedFiles || !ParseKeptChunksName(path, &source)) return nullptr;
    if (listed.empty()) {
      for (const auto& [listedPath, file] : verification.manifestFiles) listed.emplace(PathId(listedPath), file);
    }
    const auto file = listed.find(source);
    return file == listed.end() || !RechunkFindsKeptChunks(file->second->type()) ? nullptr : file->second;
  };
  for (const std::string* path : candidates) {
    const auto disk = verification.diskEntries.find(*path);
    if (disk == verification.diskEntries.end()) continue;
    const DirectoryEntry& entry = disk->second;
    // Erased before the choice between rechunking and deleting: a candidate must not hold its
    // directories yet. A rechunked one does so later, once it is recorded.
    plan.keptFiles.erase(*path);
    const auto wanted = verification.manifestFiles.find(*path);
    // The file listed at this very path wins, then the one named by a kept chunks file, then one
    // of equal size. An unlisted link gets none of these and ends up deleted.
    const ManifestFile* file = wanted != verification.manifestFiles.end() ? wanted->second
                               : entry.symlinkTarget.empty()                 ? keptFor(*path)
                                                                              : nullptr;
    if (file == nullptr) file = twinOf(entry);
    const ChunkingParameterSet* params = file == nullptr || request.manifest == nullptr
                                             ? nullptr
                                             : request.manifest->FindChunkingParams(file->chunking_parameter_set_id());
    // Without parameters the file cannot be cut into chunks. This covers an unwanted file, a null
    // manifest and a parameter set id the manifest does not know.
    if (params == nullptr) {
      plan.filesToDelete.push_back(&entry);
      continue;
    }
    if (params->version() > 3) {
      settings_.logger.LogInfo("Marking file {#path} with unsupported chunking format version {version} for deletion",
                               *path, static_cast<uint32_t>(params->version()));
      plan.filesToDelete.push_back(&entry);
      continue;
    }
    // The id is that of the path on disk, even when `file` is a twin from elsewhere, so the row
    // describes where the content really lies.
    plan.filesToRechunk.push_back({PathId(*path), &entry, file, params, {}});
    plan.totalBytes += entry.size;
  }
  return plan;
}

MaybeType<Failure, void> RepairExecutor::RepairInstall(const RepairInstallRequest& request, CancellationToken* token) {
  RepairPlan plan = PlanRepair(request);
  const VerificationResult& verification = request.verification;
  if (plan.filesToRechunk.empty() && plan.filesToDelete.empty() && verification.missingFiles.empty() &&
      verification.extraDirectories.empty()) {
    return kSuccess;
  }
  PatchDatabase& database = *request.database;
  const PatchLogger& logger = settings_.logger;

  // Sorted, so a parent comes before its children, which the reverse walk at the end relies on.
  std::set<std::string> directories;
  for (const auto& [path, entry] : verification.diskEntries) {
    if (entry.isDirectory) directories.insert(path);
  }
  for (const auto& [path, entry] : plan.keptFiles) RemoveAncestorDirectories(directories, path);
  for (const std::string& ignored : request.ignoredEntries) {
    if (!ignored.empty() && ignored.back() == '*') {
      RemoveAncestorDirectories(directories, ignored.substr(0, ignored.size() - 1));
    } else {
      RemoveAncestorDirectories(directories, ignored);
    }
  }

  if (settings_.progress) settings_.progress(plan.totalBytes, plan.filesToRechunk.size());

  // Everything is queued before the first wait, so the rechunk function is free to work on several
  // files at once.
  for (RepairPlan::RechunkFile& file : plan.filesToRechunk) {
    if (!file.entry->symlinkTarget.empty()) {
      file.result = ReadyResult(std::vector<PatchDatabase::ChunkRow>());
      continue;
    }
    std::vector<uint8_t> key;
    if (file.file->key_id() != 0) {
      // The manifest cannot be null here, since PlanRepair finds parameters, and so adds a file to
      // rechunk, only when there is one.
      const ManifestKey* entry = request.manifest->FindKey(file.file->key_id());
      if (entry != nullptr && entry->key() != nullptr) key.assign(entry->key()->begin(), entry->key()->end());
    }
    const ChunkingParams params{file.params->version(), file.params->min_chunk_size(), file.params->chunk_size(),
                                file.params->max_chunk_size()};
    file.result = rechunk_(file.entry->path, params, file.file->type(), std::move(key));
  }

  for (RepairPlan::RechunkFile& file : plan.filesToRechunk) {
    const std::string& path = file.entry->path;
    // The token is checked only while a result is not ready. On cancellation the files recorded so
    // far stay recorded, and the remaining results are dropped.
    while (file.result.wait_for(kResultWaitStep) != std::future_status::ready) {
      if (token != nullptr && token->IsCancelled()) return MakeCancelledFailure();
    }
    RechunkResult result = file.result.get();
    // Done before looking at the result: old chunk rows are wrong either way, and rows at offsets
    // the new cut does not use would otherwise stay behind.
    if (auto r = database.DeleteChunks(file.pathId, 0, PatchDatabase::kAllOffsets); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error removing chunks for rechunked file {#path}", path));
    }
    if (result.IsFailure()) {
      // A failed rechunk costs only this file: its row and its content go and the loop moves on. A
      // failing database call or file removal ends the repair. The `continue` also skips holding
      // its directories, so they may be removed too.
      logger.LogWarning(result.GetFailure().AddContext("Error rechunking file {#path}", path));
      if (auto r = database.DeleteFile(file.pathId); r.IsFailure()) {
        return std::move(r.GetFailure().AddContext("Error removing rechunked file {#path} from database", path));
      }
      logger.LogVerbose("Deleting file {#path} that failed rechunking from disk", path);
      if (auto r = DeleteFileIfPresent(Path::Join(request.installRoot, path), token); r.IsFailure()) {
        return std::move(r.GetFailure().AddContext("Error deleting rechunked file {#path}", path));
      }
      continue;
    }
    // The row states what is on disk, not what the manifest asks for. A wrong executable bit is
    // recorded as found, and the planner then sees the difference.
    PatchDatabase::FileRow row;
    row.pathId = file.pathId;
    row.path = path;
    row.size = file.entry->size;
    row.timestamp = file.entry->modificationTime;
    row.symlink = file.entry->symlinkTarget;
    row.permissions = file.entry->isExecutable ? 1 : 0;
    if (row.symlink.empty()) {
      row.chunkingVersion = file.params->version();
      row.minChunkSize = file.params->min_chunk_size();
      row.chunkSize = file.params->chunk_size();
      row.maxChunkSize = file.params->max_chunk_size();
      row.type = file.file->type();
    }
    if (auto r = database.ReplaceFile(row); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error recording rechunked file {#path}", path));
    }
    if (auto r = database.ReplaceChunks(result.GetValue()); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error recording chunks for rechunked file {#path}", path));
    }
    RemoveAncestorDirectories(directories, path);
  }

  // Rows go before the file itself, so stopping in between leaves a file without a row rather than
  // a row that promises content no longer there.
  for (const DirectoryEntry* entry : plan.filesToDelete) {
    const std::string& path = entry->path;
    const uint64_t pathId = PathId(path);
    logger.LogVerbose("Deleting file {#path} from disk", path);
    if (auto r = database.DeleteChunks(pathId, 0, PatchDatabase::kAllOffsets); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error removing chunks for extra file {#path}", path));
    }
    if (auto r = database.DeleteFile(pathId); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error removing entry for extra file {#path}", path));
    }
    if (auto r = DeleteFileIfPresent(Path::Join(request.installRoot, path), token); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error deleting extra file {#path}", path));
    }
  }

  // A missing row goes by its own id, which for a row naming nothing below
  // the root is not the id of its path.
  for (const PatchDatabase::FileRow& row : verification.missingFiles) {
    logger.LogVerbose("Deleting file {#path} from database", row.path);
    if (auto r = database.DeleteChunks(row.pathId, 0, PatchDatabase::kAllOffsets); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error removing chunks for missing file {#path}", row.path));
    }
    if (auto r = database.DeleteFile(row.pathId); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error removing missing file {#path} from database", row.path));
    }
  }

  // Walks backwards to take `a/b` before `a`, which is empty only once its children are gone. A
  // directory that cannot be removed is logged and does not fail the repair.
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    logger.LogVerbose("Deleting directory {#path}", *it);
    if (auto r = fileSystem_.RemoveEmptyDirectory(Path::Join(request.installRoot, *it)); r.IsFailure()) {
      logger.LogWarning(r.GetFailure().AddContext("Error removing empty directory {#path}", *it));
    }
  }
  return kSuccess;
}

MaybeType<Failure, void> RepairExecutor::DeleteFileIfPresent(const std::string& path, CancellationToken* token) {
  const auto exists = fileSystem_.Exists(path);
  // If Exists itself fails, the file may still be there, so the removal is tried and its outcome
  // decides.
  if (!exists.IsFailure() && !exists.GetValue()) return kSuccess;
  return RetryWithDelay(settings_.retry, token, [&] { return fileSystem_.RemoveFile(path); });
}

}  // namespace Kest
