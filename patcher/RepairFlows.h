// The verification and repair steps of the install flows, and the
// stand-alone repair run: verify the install against its patch database,
// then rebuild the database from the disk through the rechunker. A repair
// downloads nothing; the next update rewrites what the rebuilt database
// shows to differ.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "patcher/ChunkPatcher.h"
#include "patcher/base/FileSystem.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/install/InstallVerifier.h"

namespace Kest {

// The install flows' verification: logs "Verifying install {path}" and runs
// the verifier ("Verification: " lines) with the context's manifest and
// selected tags. The verifier's result, value or failure, unchanged.
MaybeType<Failure, VerificationResult> VerifyInstallStep(InstallContext& context, const InstallRequest& request,
                                                         PatchDatabase& database, CancellationToken* token);

// The install flows' repair: logs "Performing full|partial repair of
// install at {path}" and rebuilds the database through the context's
// rechunk submitter ("Repair: " lines). Failures carry "Error rebuilding
// patch database".
MaybeType<Failure, void> RepairInstallStep(InstallContext& context, const InstallRequest& request,
                                           const VerificationResult& verification, PatchDatabase& database,
                                           bool full, CancellationToken* token);

// Ends a run that wrote to the install root, whatever `step` (the run's
// result) was: puts the root's file system on the disk, then closes the
// database, which then records no file whose bytes a power cut could still
// take. When the sync fails the database is abandoned (its journal stays:
// the next run checks every file again) and the failure carries "Error
// writing install {path} to disk"; a close that fails abandons it the same
// way, its failure carrying "Error closing patch database". Returns the
// step's failure first (that of the sync or the close then goes to `logger`
// as a warning), else that of the sync or the close.
MaybeType<Failure, void> SyncInstallAndClose(FileSystem& fileSystem, const std::string& installRoot,
                                             PatchDatabase& database, MaybeType<Failure, void> step,
                                             const PatchLogger& logger);

// The rechunker's workers for an install root: the hardware threads
// clamped to 1..32 on a solid-state drive, else 1. A failed query is
// logged as a warning "Couldn't check physical drive type for install path
// {path}: ..." and gives 1.
uint8_t RechunkerWorkerCount(FileSystem& fileSystem, const std::string& installRoot, const PatchLogger& logger,
                             uint32_t hardwareThreads);

// The stand-alone repair run on `patcher`: the run's input checks, the
// manifest (local copy first, else downloaded), the database, the
// verification, then the repair with the request's full flag; logs "Repair
// completed in {duration} secs". `verificationKey` is the patcher's
// (borrowed; null only when the patcher allows unsigned manifests).
MaybeType<Failure, void> RunRepairFlow(ChunkPatcher& patcher, EVP_PKEY* verificationKey,
                                       const RepairRequest& request, CancellationToken* token);

}  // namespace Kest
