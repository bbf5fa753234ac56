// The install planner: compares the patch database (what is installed) with
// a release manifest and plans the update: installed files and directories
// to delete, and for each target file that needs work the byte ranges to
// rewrite (slices) with the source of every chunk in them: a location in an
// installed file, the chunk cache or a download. While planning it tracks
// where each chunk will lie on disk as the plan runs, so every copy is
// planned from a location that still holds the chunk when the executor gets
// there.
//
// Pure: nothing on disk changes. One thread per call.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/Failure.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/base/PathId.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/manifest/Manifest.h"

namespace Kest {

struct PlannerOptions {
  uint32_t maxSliceSize = 64u << 20;
  std::set<std::string> tags;  // selected tag names
  PatchLogger logger;
};

// Where an installed copy of a chunk lies.
struct ChunkLocation {
  uint64_t pathId = 0;
  uint64_t offset = 0;

  bool operator==(const ChunkLocation&) const = default;
};

struct SliceChunk {
  const Manifest::ChunkEntry* chunk = nullptr;
  // Into the slice's sources; -1: from the chunk cache or a download.
  int32_t source = -1;
};

// One contiguous range of the target file, rewritten with one write.
struct Slice {
  uint64_t start = 0;
  uint64_t size = 0;
  std::vector<SliceChunk> chunks;  // file order; sizes add up to `size`
  std::vector<ChunkLocation> sources;
};

struct FilePlan {
  uint64_t pathId = 0;
  const ManifestFile* file = nullptr;  // into the manifest
  std::vector<Slice> slices;           // ascending start; may be empty
};

struct UpdatePlan {
  // The file plan and slice that were being closed when a reuse entry was
  // made.
  struct SliceRef {
    uint32_t filePlan = 0;
    uint32_t slice = 0;
  };

  std::vector<uint64_t> filesToDelete;             // by ascending path
  std::vector<std::string> directoriesToDelete;    // descending: children first
  std::vector<FilePlan> filePlans;                 // in execution order
  std::vector<uint64_t> downloads;                 // each once, in order of first need
  // Chunks the executor keeps in the chunk cache once it has their bytes.
  std::unordered_map<uint64_t, SliceRef> reuse;

  bool IsReused(uint64_t chunkId) const { return reuse.find(chunkId) != reuse.end(); }
};

// The plan, or null when the install is up to date. Failures:
// "Error finding target files: Target file {#fileId@hex} conflicts with
// another file for path {#path}"; "Error finding source files: Error
// enumerating files|chunks: <database failure>".
//
// Rows that fail IsTrustedFileRow count as absent, their chunk rows too:
// they are never a source, never an installed chunk, never deleted. Chunk
// rows without a file row count as absent as well.
MaybeType<Failure, std::unique_ptr<UpdatePlan>> CreateUpdatePlan(PatchDatabase& database,
                                                                const Manifest& manifest,
                                                                const PlannerOptions& options);

// The bit mask of the named tags the manifest knows (tag id N is bit N-1).
uint64_t ManifestTagMask(const Manifest& manifest, const std::set<std::string>& tags);

// Whether a file goes into an install with the tag mask `mask`: exactly
// those tags when the file asks so, else no tags or any shared one.
bool IsManifestFileSelected(const ManifestFile& file, uint64_t mask);

}  // namespace Kest
