// The update run and its two jobs: the manifest of a run, the chunk
// pipeline (the chunk downloader behind one seed downloader per seed
// directory), the update of an install through the install flows, and the
// seed job, which writes into a seed directory the bundles of every chunk a
// patch database still lacks for the release.
//
// Threads: every function runs on its caller's thread; the stages it
// builds run their own and are joined before it returns.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "patcher/ChunkPatcher.h"
#include "patcher/ReleaseLocations.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/install/UpdatePlan.h"
#include "patcher/manifest/Manifest.h"
#include "patcher/seed/SeedBundles.h"

namespace Kest {

// The manifest of a run on `patcher`: the local copy at `manifestPath`
// when it is the release's, else a download of the relative manifest path
// from the manifest base through the patcher's Downloader. Failures carry
// "Error loading release manifest". `verificationKey` is borrowed (null
// only when the patcher allows unsigned manifests).
MaybeType<Failure, std::unique_ptr<Manifest>> LoadRunManifest(ChunkPatcher& patcher, EVP_PKEY* verificationKey,
                                                              const ReleaseLocations& locations,
                                                              const std::string& manifestPath,
                                                              CancellationToken* token);

// What a seed job works with; the database and the manifest are borrowed.
struct SeedJob {
  SeedContext bundles;  // the bundle writer's settings, chunk source: raw compressed bytes
  PlannerOptions planner{0x4000000, {}, {}};
  std::function<void(uint64_t existing, uint64_t write, uint64_t download)> planTotals;
  PatchDatabase* database = nullptr;

  // Plans against the database, leaves out the chunks the bundles already
  // in `seedPath` hold and writes the rest there as bundles. Logs "Product
  // seed at {path} is up-to-date" when nothing is left; a seed path that
  // cannot be listed counts as empty (a warning).
  MaybeType<Failure, void> Seed(const std::string& seedPath, CancellationToken* token);
};

}  // namespace Kest
