/*
 * Brings an install up to a release, or fills a seed directory with the chunks that such an update
 * would download. A run loads the manifest, builds a chain of chunk sources and then takes one of
 * these two branches. The install branch verifies, plans and executes, and falls back to a full
 * repair and one more attempt when the failure is one that a repair may cure. The seed branch
 * makes the same kind of plan but writes only the chunks not yet found in the seed directory.
 * Later objects borrow from earlier ones, so the order of declarations matters.
 */
#include "patcher/UpdateFlows.h"

#include <chrono>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "patcher/RepairFlows.h"
#include "patcher/base/FailureCode.h"
#include "patcher/base/Path.h"
#include "patcher/manifest/ManifestLoader.h"
#include "patcher/pipeline/ChunkCache.h"
#include "patcher/pipeline/ChunkDownloader.h"
#include "patcher/rechunk/Rechunker.h"
#include "patcher/seed/SeedDownloader.h"

namespace Kest {

namespace {

// 8 MiB, used in this file for the database of a seed run; an install update takes its database
// options from the context instead.
constexpr uint32_t kDatabaseCacheBytes = 0x800000;
// 128 MiB, the memory limit handed to the chunk cache of one update.
constexpr uint64_t kChunkCacheMemoryBytes = 0x8000000;
constexpr uint64_t kSeedMaxReadBytes = 0x1000000;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Failures a repair cannot cure: downloads, name lookups, cancellation.
bool EndsWithoutRepair(const Failure& failure) {
  // The range test covers both end codes and whatever lies between them, so it depends on the
  // numeric order of FailureCode: a new code placed between the two would also stop the repair.
  // Cancellation is included because the caller asked for the run to end.
  const int32_t code = failure.code;
  return (code >= FailureCode::DownloaderConnection && code <= FailureCode::DownloadedCorruptData) ||
         code == FailureCode::AddressResolutionFailed || IsCancelledFailure(failure);
}

// The seed downloaders of a run, each in front of the one before it;
// destroyed newest first, since each one's workers call the one before.
class SeedChain {
 public:
  // The standard doesn't fix the order in which a vector destroys its elements, so they are popped
  // from the back one by one. An older downloader then outlives the workers that still call it.
  ~SeedChain() {
    while (!downloaders_.empty()) downloaders_.pop_back();
  }
  // Call this in the order the downloaders were built, since the destructor takes the last one
  // added as the newest.
  void Add(std::unique_ptr<SeedDownloader> downloader) { downloaders_.push_back(std::move(downloader)); }

 private:
  std::vector<std::unique_ptr<SeedDownloader>> downloaders_;
};

// UpdateInstall's steps between the database's load and its close.
MaybeType<Failure, void> UpdateOrRepair(InstallContext& context, const InstallRequest& request, PatchDatabase& db,
                                        CancellationToken* token) {
  // There are at most two update attempts. The second one's result is returned as it is, so an
  // install that keeps failing can't loop between repair and update.
  auto updated = context.Update(request, db, token);
  if (!updated.IsFailure() || !request.repairOnFailure || EndsWithoutRepair(updated.GetFailure())) return updated;

  // Works on a copy, so the context added for the log stays out of the original. After this point
  // the first failure is found only in the log, and the caller sees the outcome of the later
  // steps.
  Failure warning = updated.GetFailure();
  context.logger.LogWarning(warning.PrependContext("Error performing update"));
  auto verified = context.Verify(request, db, token);
  if (verified.IsFailure()) {
    return std::move(verified.GetFailure().AddContext("Error verifying install at {path}", request.installRoot));
  }
  // Full, unlike the partial repair inside Update: the update has already failed once, so the
  // verification's findings alone are not relied on to narrow the work.
  auto repaired = context.Repair(request, verified.GetValue(), db, true, token);
  if (repaired.IsFailure()) {
    return std::move(repaired.GetFailure().AddContext("Error performing full repair of {path}", request.installRoot));
  }
  context.logger.LogInfo("Performing update of {path} after successful repair", request.installRoot);
  return context.Update(request, db, token);
}

}  // namespace

// Gets the manifest for both update and repair runs. The loader decides when the remote file is
// needed and calls the function given to it for that.
MaybeType<Failure, std::unique_ptr<Manifest>> LoadRunManifest(ChunkPatcher& patcher, EVP_PKEY* verificationKey,
                                                              const ReleaseLocations& locations,
                                                              const std::string& manifestPath,
                                                              CancellationToken* token) {
  ProgressAggregator* progress = &patcher.Progress();
  PatchDownloader* downloader = &patcher.Downloader();
  const std::string& base = locations.manifestBase;
  ManifestLoader loader({verificationKey, kMaxManifestSize, RetryOptions{3, 1.0}, patcher.Logger()},
                        patcher.GetFileSystem(), [progress, downloader, &base, token](const std::string& path) {
                          // Restarts the manifest phase for each download, so that a repeated
                          // download counts from zero instead of adding to the bytes of the one
                          // before.
                          progress->BeginManifestDownload();
                          return downloader->DownloadFile(base, path, token);
                        });
  auto loaded = loader.LoadReleaseManifest(locations.releaseId, locations.relativeManifestPath,
                                           Path::MakeAbsolute(manifestPath), token);
  if (loaded.IsFailure()) return std::move(loaded.GetFailure().PrependContext("Error loading release manifest"));
  return std::move(loaded.GetValue());
}

// Wraps the update in the life of its database. The path checks come first, so a bad request fails
// before the database is opened; RunUpdate makes its paths absolute to meet them.
MaybeType<Failure, void> InstallContext::UpdateInstall(const InstallRequest& request, CancellationToken* token) {
  if (!Path::IsAbsolute(request.installRoot)) return Failure("Install root path must be absolute");
  if (!Path::IsAbsolute(request.databasePath)) return Failure("Database path must be absolute");
  if (Path::IsRoot(request.installRoot)) return Failure("Install root can't be the root of a drive");

  auto loaded = PatchDatabase::Load(*fileSystem, request.databasePath, database, retry, token);
  if (loaded.IsFailure()) {
    return std::move(loaded.GetFailure().AddContext("Error loading chunk database file {path}", request.databasePath));
  }
  // Only a reference: the database stays owned by the load result, which must therefore live until
  // the sync and close have finished.
  PatchDatabase& db = *loaded.GetValue();
  auto updated = UpdateOrRepair(*this, request, db, token);
  // Reached after success and failure alike, since a failed update may already have changed files
  // in the install.
  return SyncInstallAndClose(*fileSystem, request.installRoot, db, std::move(updated), logger);
}

// One attempt: verify, repair the database if it disagrees with the disk, plan, execute. The plan
// is made from the database, so it is only as good as the database's match with the files, which
// is why the verification comes first.
MaybeType<Failure, void> InstallContext::Update(const InstallRequest& request, PatchDatabase& db,
                                                CancellationToken* token) {
  const std::string& root = request.installRoot;
  auto verified = Verify(request, db, token);
  if (verified.IsFailure()) {
    return std::move(verified.GetFailure().AddContext("Error verifying install at {path}", root));
  }
  const VerificationResult& found = verified.GetValue();
  // A single difference of one kind is enough. Two missing files and nothing else, for example,
  // produce a CorruptData failure with the counts 2, 0, 0 and 0.
  if (!found.missingFiles.empty() || !found.inconsistentFiles.empty() || !found.extraFiles.empty() ||
      !found.extraDirectories.empty()) {
    Failure differs(FailureCode::CorruptData,
                    "Install failed to verify due to {missingFiles} missing files, {inconsistentFiles} inconsistent "
                    "files, {extraFiles} extra files and {extraDirs} extra directories",
                    static_cast<uint64_t>(found.missingFiles.size()),
                    static_cast<uint64_t>(found.inconsistentFiles.size()),
                    static_cast<uint64_t>(found.extraFiles.size()),
                    static_cast<uint64_t>(found.extraDirectories.size()));
    if (!request.repairOnFailure) return differs;
    // Logged as information only, because the repair below is expected to settle it and the
    // attempt goes on.
    logger.LogFailure(kPatchLogInfo, differs, PatchLogger::NewFields());
    // A partial repair, given what the verification found. If it fails, UpdateOrRepair receives
    // that failure and may still try a full one.
    auto repaired = Repair(request, found, db, false, token);
    if (repaired.IsFailure()) {
      return std::move(repaired.GetFailure().AddContext("Error performing partial repair of {path}", root));
    }
  }

  logger.LogInfo("Creating update plan for {path}", root);
  // Must follow the repair, so that files which differed on disk are planned from the rebuilt
  // records and not from the old ones.
  auto planned = CreateUpdatePlan(db, *manifest, planner);
  if (planned.IsFailure()) return std::move(planned.GetFailure().PrependContext("Error creating update plan"));
  const std::unique_ptr<UpdatePlan> plan = std::move(planned.GetValue());
  // A null plan is not an error: it means that the database already matches the manifest for these
  // tags.
  if (!plan) {
    logger.LogInfo("Product install at {path} is up-to-date", root);
    return kSuccess;
  }
  logger.LogInfo("Starting update of {path}", root);
  // The totals go out before the executor starts, so its work is measured against this plan from
  // the first byte.
  if (planTotals) ComputeUpdateProgressTotals(*plan, *manifest, planTotals);

  // Declared before the executor, whose put and get functions hold references to it. It lasts for
  // this one attempt, so a second attempt after a repair starts with a new cache.
  ChunkCache cache(*fileSystem, ChunkCacheOptions{chunkCacheDirectory, kChunkCacheMemoryBytes, logger});
  PlanExecutor planExecutor(
      executor, *fileSystem, download,
      [&cache](uint64_t id, const uint8_t* data, uint32_t size) { return cache.Put(id, data, size); },
      [&cache](uint64_t id, uint8_t* data, uint32_t size) { return cache.Get(id, data, size); });
  auto executed = planExecutor.Execute(root, *plan, db, *manifest, token);
  if (executed.IsFailure()) return std::move(executed.GetFailure().PrependContext("Error performing update"));
  logger.LogInfo("Update of {path} to release {releaseId@hex} completed successfully", root,
                 manifest->ManifestId());
  return kSuccess;
}

// Writes the chunks an update would need into bundles under the seed path, without touching an
// install. It plans against the database, leaves out what the seed directory already holds, then
// groups and writes the rest.
MaybeType<Failure, void> SeedJob::Seed(const std::string& seedPath, CancellationToken* token) {
  if (!Path::IsAbsolute(seedPath)) return Failure("Seed path must be absolute");
  const PatchLogger& logger = bundles.logger;
  logger.LogInfo("Creating seeding plan");
  auto planned = CreateUpdatePlan(*database, *bundles.manifest, planner);
  if (planned.IsFailure()) return std::move(planned.GetFailure().PrependContext("Error creating update plan"));
  const std::unique_ptr<UpdatePlan> plan = std::move(planned.GetValue());
  // A plan may exist and still need no downloads, for instance when its work can be done from
  // existing data; there is then nothing to seed.
  if (!plan || plan->downloads.empty()) {
    logger.LogInfo("Product seed at {path} is up-to-date", seedPath);
    return kSuccess;
  }

  logger.LogInfo("Finding seeded chunks in {path}", seedPath);
  SeededChunkMap seeded;
  auto listed = ListLocalBundles(logger, *bundles.fileSystem, seedPath, token);
  if (listed.IsFailure()) {
    // Only a warning: the map stays empty, so the planned chunks all count as missing and are
    // fetched again. RunUpdate is stricter with its input seed directories, where a failed listing
    // ends the run.
    logger.LogWarning(listed.GetFailure().AddContext("Couldn't find seeded chunks in path {path}", seedPath));
  } else {
    seeded = std::move(listed.GetValue());
  }
  std::vector<uint64_t> remaining;
  remaining.reserve(plan->downloads.size());
  // Keeps the plan's order. With downloads 5, 9 and 12 and chunk 9 already seeded, 5 and 12
  // remain.
  for (uint64_t id : plan->downloads) {
    if (seeded.count(id) == 0) remaining.push_back(id);
  }
  if (remaining.empty()) {
    logger.LogInfo("Product seed at {path} is up-to-date", seedPath);
    return kSuccess;
  }
  // Narrowing the plan itself makes the totals and the bundles below count the same chunks.
  plan->downloads = std::move(remaining);

  logger.LogInfo("Starting seeding to {path}", seedPath);
  if (planTotals) {
    uint64_t total = 0;
    for (uint64_t id : plan->downloads) {
      // An id the manifest doesn't know adds nothing to the total.
      if (const Manifest::ChunkEntry* chunk = bundles.manifest->FindChunk(id)) total += chunk->chunk->compressed_size();
    }
    // Nothing is copied from installed files, and the compressed size stands for both the write
    // and the download. Two chunks of 300 and 700 compressed bytes report 0, 1000 and 1000.
    planTotals(0, total, total);
  }
  auto grouped = BuildSeedBundles(bundles, plan->downloads);
  if (grouped.IsFailure()) return std::move(grouped.GetFailure());
  auto written = WriteSeedBundles(bundles, seedPath, grouped.GetValue(), token);
  if (written.IsFailure()) return written;
  logger.LogInfo("Seeding to release {releaseId@hex} completed successfully", bundles.manifest->ManifestId());
  return kSuccess;
}

// Sets up what both branches share, then lets the seed output path choose: empty means update the
// install, anything else means fill that seed directory.
MaybeType<Failure, void> ChunkPatcher::RunUpdate(const UpdateRequest& request, CancellationToken* token) {
  if (auto checked = CheckRunInputs(request.manifestUrl, request.bundleBaseUrl); checked.IsFailure()) return checked;
  auto derived = DeriveReleaseLocations(request.manifestUrl, request.bundleBaseUrl);
  if (derived.IsFailure()) return std::move(derived.GetFailure().PrependContext("Error loading release manifest"));
  const ReleaseLocations& locations = derived.GetValue();

  // Declared in start order, so they go in the reverse one (the install
  // context and the rechunker of the update job first).
  auto loaded = LoadRunManifest(*this, options_.manifestVerificationKey, locations, request.manifestPath, token);
  if (loaded.IsFailure()) return std::move(loaded.GetFailure());
  const std::unique_ptr<Manifest> manifest = std::move(loaded.GetValue());

  ChunkDownloaderOptions chunkOptions = options_.chunkDownloader;
  // Set on a copy, so the patcher's own options stay unchanged for later runs.
  chunkOptions.logger = logger_;
  ChunkDownloader chunkDownloader(*manifest, chunkOptions, BundleRangeDownloads(Downloader(), locations.bundleBase));

  // Starts as the network source and is wrapped once per seed directory. With directories A and B
  // it ends as B, which has A behind it, which has the chunk downloader behind it, so the
  // directory listed last is asked first.
  ChunkSourceFunction requester = chunkDownloader.AsChunkSource();
  SeedChain seeds;
  for (const std::string& directory : request.seedDirectories) {
    auto listed = ListLocalBundles(logger_, fileSystem_, directory, token);
    if (listed.IsFailure()) {
      Failure& failure = listed.GetFailure();
      failure.AddContext("Error finding seeded chunks in path {path}", directory);
      return std::move(failure.PrependContext("Error creating seed downloader"));
    }
    auto seed = std::make_unique<SeedDownloader>(fileSystem_, *manifest, directory, std::move(listed.GetValue()),
                                                 requester, SeedSourceSettings{kSeedMaxReadBytes, 0, logger_}, token);
    // Must be taken before the downloader is moved into the chain, because the local pointer is
    // empty after that.
    requester = seed->AsChunkSource();
    seeds.Add(std::move(seed));
  }
  const std::string databasePath = Path::MakeAbsolute(request.databasePath);

  if (request.seedOutputPath.empty()) {
    const std::string installRoot = Path::MakeAbsolute(request.installRoot);
    const uint8_t workers =
        RechunkerWorkerCount(fileSystem_, installRoot, logger_, std::thread::hardware_concurrency());
    // Declared before the context, whose rechunk function refers to it, so no call can reach a
    // destroyed rechunker when the branch ends.
    Rechunker rechunker(workers, MakePrefixedLogger(logger_, "Rechunk: "), installRoot, fileSystem_);
    InstallContext context = NewInstallContext(request.selectedTags);
    context.executor.seeded = !request.seedDirectories.empty();
    // The head of the chain, so chunks are looked for in the seed directories before the network
    // is used.
    context.download = requester;
    context.manifest = manifest.get();
    context.rechunk = [&rechunker](const std::string& path, const ChunkingParams& params, uint32_t type,
                                   std::vector<uint8_t> key) { return rechunker.Queue(path, params, type, std::move(key)); };
    const InstallRequest install{installRoot, databasePath, request.ignoredEntries, true};
    const auto start = std::chrono::steady_clock::now();
    auto updated = context.UpdateInstall(install, token);
    if (updated.IsFailure()) return updated;
    logger_.LogInfo("Update completed in {#duration:.1f} secs", SecondsSince(start));
    return kSuccess;
  }

  const std::string seedPath = Path::MakeAbsolute(request.seedOutputPath);
  logger_.LogInfo("Loading patch database {filename}", databasePath);
  const PatchDatabase::Options databaseOptions{nullptr, true, kDatabaseCacheBytes, logger_};
  auto exists = fileSystem_.Exists(databasePath);
  // Without a database file, or when the check for one fails, an empty database in memory takes
  // its place. The plan then treats the product as not installed, and no file is created at the
  // database path.
  auto opened = !exists.IsFailure() && exists.GetValue()
                    ? PatchDatabase::Open(fileSystem_, databasePath, databaseOptions)
                    : OpenPatchDatabase(":memory:", databaseOptions);
  if (opened.IsFailure()) return std::move(opened.GetFailure().PrependContext("Error loading patch database"));
  const std::unique_ptr<PatchDatabase> database = std::move(opened.GetValue());
  // The job only borrows the manifest, the database and the file system, all of which are declared
  // above it and outlive it.
  SeedJob job;
  job.bundles.maxBundleSize = kMaxSeedBundleSize;
  job.bundles.retryOptions = RetryOptions{3, 1.0};
  job.bundles.fileSystem = &fileSystem_;
  job.bundles.logger = logger_;
  job.bundles.manifest = manifest.get();
  ChunkDownloader* chunks = &chunkDownloader;
  // Asks the chunk downloader directly and not through the requester chain, so the chunks written
  // to the seed come from the bundle base.
  job.bundles.chunkSource = [chunks](std::span<const uint64_t> ids, uint8_t priority) {
    return chunks->DownloadChunks(ids, priority, false);
  };
  job.planner.tags = request.selectedTags;
  job.planner.logger = logger_;
  ProgressAggregator* progress = progress_.get();
  // Starts the update phase of the progress once Seed knows its totals; a seed that is already up
  // to date returns earlier and never starts it.
  job.planTotals = [progress](uint64_t existing, uint64_t write, uint64_t download) {
    progress->BeginUpdate(existing, write, download);
  };
  job.database = database.get();
  const auto start = std::chrono::steady_clock::now();
  auto seeded = job.Seed(seedPath, token);
  if (seeded.IsFailure()) return seeded;
  logger_.LogInfo("Seed completed in {#duration:.1f} secs", SecondsSince(start));
  return kSuccess;
}

}  // namespace Kest
