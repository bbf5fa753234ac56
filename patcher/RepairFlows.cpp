/*
 * Checks an install against its patch database and rebuilds that database from the files on disk,
 * either as steps called during an install update or as a run of its own. The stand-alone run goes
 * through manifest, database, verification and repair in that order, and the verification's result
 * is handed to the repair. Once a repair or update has run, both routes end in the same sync and
 * close, which must come after the last write to the install. Rechunking is reached through a
 * queue function, so the repair executor does not need to own the rechunker.
 */
#include "patcher/RepairFlows.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "patcher/ReleaseLocations.h"
#include "patcher/UpdateFlows.h"
#include "patcher/base/Path.h"
#include "patcher/install/RepairExecutor.h"
#include "patcher/rechunk/Rechunker.h"

namespace Kest {

namespace {

constexpr uint32_t kDatabaseCacheBytes = 0x800000;
constexpr uint32_t kMaxRechunkerWorkers = 32;

}  // namespace

// The context's manifest must be set before this is called. The tags are the planner's, so the
// check and the update plan made afterwards go by the same selection.
MaybeType<Failure, VerificationResult> VerifyInstallStep(InstallContext& context, const InstallRequest& request,
                                                         PatchDatabase& database, CancellationToken* token) {
  context.logger.LogInfo("Verifying install {path}", request.installRoot);
  InstallVerifier verifier(MakePrefixedLogger(context.logger, "Verification: "), *context.fileSystem);
  return verifier.VerifyInstall({request.installRoot, &database, context.manifest, context.planner.tags,
                                 request.ignoredEntries, token});
}

MaybeType<Failure, void> RepairInstallStep(InstallContext& context, const InstallRequest& request,
                                           const VerificationResult& verification, PatchDatabase& database,
                                           bool full, CancellationToken* token) {
  context.logger.LogInfo("Performing {kind} of install at {path}", full ? "full repair" : "partial repair",
                         request.installRoot);
  // The context's rechunk function has to be set, and the rechunker behind it has to live until
  // RepairInstall returns; ChunkPatcher::RunUpdate sees to both for an update.
  RepairExecutor executor({context.retry, context.chunkingProgress, MakePrefixedLogger(context.logger, "Repair: ")},
                          *context.fileSystem, context.rechunk);
  // The last field is set explicitly here, while RunRepairFlow leaves it at its default.
  const RepairInstallRequest repair{request.installRoot, &database, context.manifest, verification,
                                    request.ignoredEntries, full, true};
  auto repaired = executor.RepairInstall(repair, token);
  if (repaired.IsFailure()) return std::move(repaired.GetFailure().PrependContext("Error rebuilding patch database"));
  return kSuccess;
}

namespace {

// On each path the database ends up closed or abandoned, so the caller must not use it afterwards.
MaybeType<Failure, void> SyncAndClose(FileSystem& fileSystem, const std::string& installRoot,
                                      PatchDatabase& database) {
  // The sync has to come before the close: closing first would let the database vouch for file
  // contents that are still only in the system's write cache.
  auto synced = fileSystem.SyncFileSystem(installRoot);
  if (synced.IsFailure()) {
    database.Abandon();
    return std::move(synced.GetFailure().AddContext("Error writing install {path} to disk", installRoot));
  }
  auto closed = database.Close();
  if (closed.IsFailure()) {
    database.Abandon();
    return std::move(closed.GetFailure().PrependContext("Error closing patch database"));
  }
  return kSuccess;
}

}  // namespace

MaybeType<Failure, void> SyncInstallAndClose(FileSystem& fileSystem, const std::string& installRoot,
                                             PatchDatabase& database, MaybeType<Failure, void> step,
                                             const PatchLogger& logger) {
  auto closed = SyncAndClose(fileSystem, installRoot, database);
  // The sync and close have run even when the step failed, so the work it finished before failing
  // can still be kept for the next run.
  if (!step.IsFailure()) return closed;
  if (closed.IsFailure()) logger.LogWarning(closed.GetFailure());
  return step;
}

// Chooses the worker count from the kind of drive under the install root. A drive that can't be
// identified is treated like a slow one, so a failed query costs speed but does not end the run.
uint8_t RechunkerWorkerCount(FileSystem& fileSystem, const std::string& installRoot, const PatchLogger& logger,
                             uint32_t hardwareThreads) {
  auto media = fileSystem.GetDriveMediaType(installRoot);
  if (media.IsFailure()) {
    logger.LogWarning(
        media.GetFailure().AddContext("Couldn't check physical drive type for install path {path}", installRoot));
    return 1;
  }
  // Parallel reads make a drive with moving heads seek back and forth, so more workers would slow
  // it down.
  if (media.GetValue() != DriveMediaType::SSD) return 1;
  // The standard library may report 0 hardware threads when it can't tell, and the clamp turns
  // that into 1. With 12 threads there are 12 workers and with 64 there are 32, so the cast to
  // eight bits loses nothing.
  return static_cast<uint8_t>(std::clamp<uint32_t>(hardwareThreads, 1, kMaxRechunkerWorkers));
}

MaybeType<Failure, void> RunRepairFlow(ChunkPatcher& patcher, EVP_PKEY* verificationKey,
                                       const RepairRequest& request, CancellationToken* token) {
  // The bundle base is passed empty, here and to DeriveReleaseLocations, because a repair fetches
  // no bundles.
  if (auto checked = patcher.CheckRunInputs(request.manifestUrl, ""); checked.IsFailure()) return checked;
  InstallContext context = patcher.NewInstallContext(request.selectedTags);
  FileSystem& fileSystem = *context.fileSystem;
  const PatchLogger& logger = patcher.Logger();

  // Declared in build order, so they go in the reverse one: the executor,
  // the rechunker, the verification, the database, the manifest.
  auto locations = DeriveReleaseLocations(request.manifestUrl, "");
  if (locations.IsFailure()) return std::move(locations.GetFailure().PrependContext("Error loading release manifest"));
  auto loaded = LoadRunManifest(patcher, verificationKey, locations.GetValue(), request.manifestPath, token);
  if (loaded.IsFailure()) return std::move(loaded.GetFailure());
  // Owned here for the whole run, since the verifier and the executor are given only a raw pointer
  // to it.
  const std::unique_ptr<Manifest> manifest = std::move(loaded.GetValue());

  // A database left with its journal is replaced, so its files are checked
  // against their bytes again.
  auto opened = PatchDatabase::Load(fileSystem, Path::MakeAbsolute(request.databasePath),
                                    {nullptr, true, kDatabaseCacheBytes, logger}, context.retry, token);
  if (opened.IsFailure()) return std::move(opened.GetFailure().PrependContext("Error loading patch database"));
  std::unique_ptr<PatchDatabase> database = std::move(opened.GetValue());
  const std::string installRoot = Path::MakeAbsolute(request.installRoot);

  InstallVerifier verifier(MakePrefixedLogger(logger, "Verification: "), fileSystem);
  auto verified = verifier.VerifyInstall(
      {installRoot, database.get(), manifest.get(), request.selectedTags, request.ignoredEntries, token});
  if (verified.IsFailure()) {
    return std::move(verified.GetFailure().AddContext("Error verifying install at {path}", installRoot));
  }

  const PatchLogger rechunkLogger = MakePrefixedLogger(logger, "Rechunk: ");
  const uint8_t workers =
      RechunkerWorkerCount(fileSystem, installRoot, logger, std::thread::hardware_concurrency());
  Rechunker rechunker(workers, rechunkLogger, installRoot, fileSystem);

  // The function passed to the executor holds a reference to the rechunker, which is why the
  // rechunker is declared first and destroyed later.
  RepairExecutor executor(
      {context.retry, context.chunkingProgress, MakePrefixedLogger(logger, "Repair: ")}, fileSystem,
      [&rechunker](const std::string& path, const ChunkingParams& params, uint32_t type, std::vector<uint8_t> key) {
        return rechunker.Queue(path, params, type, std::move(key));
      });
  const RepairInstallRequest repair{installRoot,          database.get(), manifest.get(), verified.GetValue(),
                                    request.ignoredEntries, request.fullRepair};
  // Taken after the verification, so the logged duration covers the repair, the sync and the close
  // but not the check.
  const auto start = std::chrono::steady_clock::now();
  auto repaired = executor.RepairInstall(repair, token);
  // The context is added in place instead of returning at once, because a failed repair must still
  // pass through the sync and close below.
  if (repaired.IsFailure()) repaired.GetFailure().PrependContext("Error rebuilding patch database");
  auto finished = SyncInstallAndClose(fileSystem, installRoot, *database, std::move(repaired), logger);
  if (finished.IsFailure()) return finished;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  logger.LogInfo("Repair completed in {#duration:.1f} secs", seconds);
  return kSuccess;
}

// The install flow in UpdateOrRepair and Update gets its verification through this member, which
// only forwards to the free step.
MaybeType<Failure, VerificationResult> InstallContext::Verify(const InstallRequest& request, PatchDatabase& database,
                                                              CancellationToken* token) {
  return VerifyInstallStep(*this, request, database, token);
}

MaybeType<Failure, void> InstallContext::Repair(const InstallRequest& request, const VerificationResult& verification,
                                                PatchDatabase& database, bool full, CancellationToken* token) {
  return RepairInstallStep(*this, request, verification, database, full, token);
}

MaybeType<Failure, void> ChunkPatcher::RunRepair(const RepairRequest& request, CancellationToken* token) {
  return RunRepairFlow(*this, options_.manifestVerificationKey, request, token);
}

}  // namespace Kest
