// The chunk patcher as the application shell uses it: one ChunkPatcher per
// self-update or self-repair, built from a FileSystem and the options. It
// owns what every run shares: a copy of the options, the patcher logger
// routed through the patch log sink, the progress aggregator, and the
// Resolver and Downloader stages with their threads. Also here: the request
// records of the runs and the InstallContext a run gives its flows.
//
// Threads: the object is used from one thread, one run at a time; the log
// and progress callbacks of the options are called from every thread of
// the patcher.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "net/HttpClient.h"
#include "patcher/ProgressAggregator.h"
#include "patcher/base/FileSystem.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/base/Retry.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/download/PatchDownloader.h"
#include "patcher/download/PatchResolver.h"
#include "patcher/install/InstallVerifier.h"
#include "patcher/install/PlanExecutor.h"
#include "patcher/install/RepairExecutor.h"
#include "patcher/install/UpdatePlan.h"
#include "patcher/pipeline/ChunkCodec.h"
#include "patcher/pipeline/ChunkDownloader.h"
#include "patcher/rechunk/ContentChunking.h"

namespace Kest {

// The argument of an update (or seed) run.
struct UpdateRequest {
  // Its last component is the release id in hex and an extension; the URL
  // less its last two components is the default bundle base URL.
  std::string manifestUrl;
  std::string bundleBaseUrl;  // replaces the default when not empty
  std::string installRoot;
  std::string databasePath;
  std::string manifestPath;  // the local copy of the manifest
  std::set<std::string> selectedTags;
  std::vector<std::string> ignoredEntries;  // entries of the root passed over
  std::vector<std::string> seedDirectories;  // folders of local bundle files
  std::string seedOutputPath;                // empty: an update; else a seed run
};

// The argument of a stand-alone repair run.
struct RepairRequest {
  std::string manifestUrl;
  std::string installRoot;
  std::string databasePath;
  std::string manifestPath;
  std::set<std::string> selectedTags;
  std::vector<std::string> ignoredEntries;
  bool fullRepair = false;
};

// The argument of the install flows.
struct InstallRequest {
  std::string installRoot;
  std::string databasePath;
  std::vector<std::string> ignoredEntries;
  bool repairOnFailure = false;
};

// What one update run gives its flows. The defaults are the fixed settings;
// ChunkPatcher::NewInstallContext adds the object's parts, the run its own.
struct InstallContext {
  RetryOptions retry{3, 1.0};
  PatchDatabase::Options database{nullptr, true, 0x800000, {}};
  PlannerOptions planner{0x4000000, {}, {}};
  ExecutorSettings executor{0x8000000, 0, RetryOptions{3, 1.0}, {}};
  std::function<void(uint64_t existing, uint64_t write, uint64_t download)> planTotals;
  std::function<void(uint64_t totalBytes, uint64_t totalFiles)> chunkingProgress;
  std::string chunkCacheDirectory;
  PatchLogger logger;
  FileSystem* fileSystem = nullptr;   // borrowed
  ChunkSourceFunction download;       // the download requester, priority 0
  const Manifest* manifest = nullptr;  // borrowed, the run's
  RechunkFunction rechunk;

  // The install flows' verification: logs "Verifying install {path}" and
  // runs the verifier ("Verification: " lines) with the manifest and the
  // planner's tags.
  MaybeType<Failure, VerificationResult> Verify(const InstallRequest& request, PatchDatabase& database,
                                                CancellationToken* token);
  // The install flows' repair through `rechunk`: logs "Performing full|partial
  // repair of install at {path}"; failures carry "Error rebuilding patch
  // database".
  MaybeType<Failure, void> Repair(const InstallRequest& request, const VerificationResult& verification,
                                  PatchDatabase& database, bool full, CancellationToken* token);

  // Checks the two paths (absolute, the root not a drive's root), loads the
  // database ("Loading patch database ...", a file it cannot open is made
  // anew) and runs Update on it. With repairOnFailure, an update failure
  // that a repair may cure (not a download, name-resolution or cancellation
  // failure) is logged as a warning and followed by a verification, a full
  // repair and one more Update. The root's file system is then synced and
  // the database closed (SyncInstallAndClose), whatever the outcome; the
  // first failure is the result.
  MaybeType<Failure, void> UpdateInstall(const InstallRequest& request, CancellationToken* token);
  // Verifies (a difference fails with CorruptData, or with repairOnFailure
  // is logged and partly repaired), plans and executes the plan. A null
  // plan logs "Product install at {path} is up-to-date".
  MaybeType<Failure, void> Update(const InstallRequest& request, PatchDatabase& database, CancellationToken* token);
};

class ChunkPatcher {
 public:
  struct Options {
    // Verifies the release manifest's signature; borrowed, outlives the
    // object. Null turns the check off, which a run accepts only with
    // allowUnsignedManifests.
    EVP_PKEY* manifestVerificationKey = nullptr;
    // Trusted by every download. The object takes its own reference to
    // each, so the caller's may go at once.
    std::vector<X509*> trustedCaCertificates;
    HttpClient::HeaderList headers;  // sent with every download request
    uint32_t connectTimeout = 10;    // seconds
    uint32_t maxDownloadSpeed = 0;   // bytes per second; 0 = unlimited
    uint32_t receiveBufferSize = 0;  // bytes; 0 = the system default
    int32_t retries = -1;            // -1 = unlimited
    double minRetryDelay = 1.0;      // seconds
    double maxRetryDelay = 30.0;     // seconds
    // Seconds a manifest's download may take in all; 0 = no limit.
    uint32_t fileTimeout = kDownloadFileTimeoutSeconds;
    ChunkDownloaderOptions chunkDownloader;  // its logger is replaced by the patcher's
    // Hosts that may fall back to plain HTTP on a private address; used
    // only with a verification key.
    std::vector<std::string> plainHttpHosts;
    ProgressCallback progressCallback;  // may be empty
    std::string chunkCacheDirectory;    // empty: the system's temporary folder
    PatchLogger logger;                 // the caller's
    // Lets a run go on without a verification key (each run warns).
    bool allowUnsignedManifests = false;
  };

  // `fileSystem` is borrowed and outlives the object. Starts the
  // "Resolver" and "Downloader" threads.
  ChunkPatcher(FileSystem& fileSystem, const Options& options);
  // Stops and destroys the Downloader, then the Resolver.
  ~ChunkPatcher();
  ChunkPatcher(const ChunkPatcher&) = delete;
  ChunkPatcher& operator=(const ChunkPatcher&) = delete;

  // What a run checks before any request: a verification key (or
  // allowUnsignedManifests, with the warning "Release manifest signatures
  // are not checked"; without it {Unspecified, "Release manifests can't be
  // verified: no verification key"}), then CheckManifestUrl on the manifest
  // URL and on a non-empty bundle base URL.
  MaybeType<Failure, void> CheckRunInputs(const std::string& manifestUrl,
                                          const std::string& bundleBaseUrl) const;

  // The fixed settings with the object's parts: the patcher logger in every
  // block, the progress callbacks bound to the aggregator, the chunk cache
  // directory, the file system and `tags`.
  InstallContext NewInstallContext(const std::set<std::string>& tags);

  // The stand-alone repair: loads the manifest and the database (one left
  // with its journal is replaced, as by an update), verifies the install and
  // rebuilds the database from the disk through a rechunker of its own.
  // Downloads no chunk; logs "Repair completed in N.N secs".
  MaybeType<Failure, void> RunRepair(const RepairRequest& request, CancellationToken* token);

  // One run against a release: the run's input checks, the manifest (local
  // copy first, else downloaded), the chunk downloader and one seed
  // downloader per seed directory, then an update of the install root, or
  // with a seed output path the writing of the bundles the database lacks
  // (a database left with its journal is replaced by an empty one first).
  // Logs "Update completed in N.N secs" or "Seed completed in N.N secs".
  // Every thread the run starts is joined before it returns.
  MaybeType<Failure, void> RunUpdate(const UpdateRequest& request, CancellationToken* token);

  const PatchLogger& Logger() const { return logger_; }
  FileSystem& GetFileSystem() { return fileSystem_; }
  ProgressAggregator& Progress() { return *progress_; }
  PatchDownloader& Downloader() { return *downloader_->stage; }
  const PatchDownloader::Options& DownloaderOptions() const { return downloader_->options; }

 private:
  // The Downloader's settings and the stage that points into them.
  struct DownloaderHolder {
    PatchDownloader::Options options;
    std::unique_ptr<PatchDownloader> stage;
  };
  // One reference per trusted certificate, dropped after the stages.
  struct CertificateReferences {
    explicit CertificateReferences(const std::vector<X509*>& certificates);
    ~CertificateReferences();
    CertificateReferences(const CertificateReferences&) = delete;
    CertificateReferences& operator=(const CertificateReferences&) = delete;
    std::vector<X509*> certificates;
  };

  CertificateReferences certificates_;
  const Options options_;
  FileSystem& fileSystem_;
  PatchLogger logger_;  // into the sink, verbosity 2
  std::unique_ptr<ProgressAggregator> progress_;
  std::unique_ptr<PatchResolver> resolver_;
  std::unique_ptr<DownloaderHolder> downloader_;
};

}  // namespace Kest
