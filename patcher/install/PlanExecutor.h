// The plan executor: carries an UpdatePlan out against the install
// directory. It deletes the files and directories the plan lists, then
// writes each planned file slice by slice, taking every chunk from an
// installed file, the chunk cache or the download requester, and keeps the
// patch database in step: a file's row exists before its first write, the
// chunk rows of a range are deleted before the range is written and the new
// ones inserted once the slice's copied chunks hashed right.
//
// Runs on the caller's thread; downloads and hashing run on the pipeline's
// threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Cancellation.h"
#include "foundation/Failure.h"
#include "patcher/base/FileSystem.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/base/Retry.h"
#include "patcher/database/PatchDatabase.h"
#include "patcher/install/UpdatePlan.h"
#include "patcher/manifest/Manifest.h"
#include "patcher/pipeline/ChunkCodec.h"

namespace Kest {

struct ExecutorSettings {
  uint32_t downloadWindow = 0x8000000;  // uncompressed bytes requested and not yet consumed
  uint8_t hasherWorkers = 0;            // 0: the default pool size
  RetryOptions retry;
  PatchLogger logger;
  bool seeded = false;  // seed folders come before the release server
};

// Bound to ChunkCache::Put and ChunkCache::Get of the run's cache.
using ChunkCacheWriter = std::function<MaybeType<Failure, void>(uint64_t chunkId, const uint8_t* data, uint32_t size)>;
using ChunkCacheReader = std::function<MaybeType<Failure, void>(uint64_t chunkId, uint8_t* destination, uint32_t size)>;

class PlanExecutor {
 public:
  // `download` gets batches of chunk ids at priority 0 and answers with one
  // future of verified uncompressed bytes per id.
  PlanExecutor(ExecutorSettings settings, FileSystem& fileSystem, ChunkSourceFunction download,
               ChunkCacheWriter cacheWriter, ChunkCacheReader cacheReader);

  // The first failure ends the run, with its file's context around it.
  MaybeType<Failure, void> Execute(const std::string& installRoot, const UpdatePlan& plan, PatchDatabase& database,
                                   const Manifest& manifest, const CancellationToken* token);

 private:
  struct Context;
  struct Target;

  MaybeType<Failure, void> ExecuteEntries(Context& context);
  // Caches the chunks of a deleted file that later files take, or keeps the
  // file open for them; a file kept open also stays on disk until every
  // file is written, where nothing the plan writes needs it gone first.
  MaybeType<Failure, void> DeleteFile(Context& context, const PatchDatabase::FileRow& row);
  // Removes a deleted file from the disk, then its rows.
  MaybeType<Failure, void> RemoveDeletedFile(Context& context, const PatchDatabase::FileRow& row);
  // Whether a deleted file may stay on disk while the plan's files are
  // written: the plan writes nothing at its path, below it, or at a folder
  // holding it.
  static bool MayKeep(Context& context, const std::string& path);
  // Removes a deleted folder when it is empty; a failure is logged.
  void RemoveDeletedDirectory(Context& context, const std::string& directory);
  MaybeType<Failure, void> ExecuteFilePlan(Context& context, const FilePlan& filePlan, const std::string& path);
  MaybeType<Failure, void> WriteFile(Context& context, Target& target);
  MaybeType<Failure, void> WriteSlice(Context& context, Target& target, const Slice& slice);

  // Where the bytes just read into a slice still lie on disk unchanged
  // until the slice is written, so that they may be copied from there.
  struct CopySource {
    FileHandle handle = kInvalidFileHandle;
    uint64_t offset = 0;
  };
  // One slice being written: what it read and how much of it is on disk.
  struct SliceState;

  // Takes the chunks of a run just read into the slice (`bytes` points at
  // them): their rows, the cache for those the plan reuses, and a segment.
  MaybeType<Failure, void> TakeRun(Context& context, SliceState& state, size_t count, const uint8_t* bytes,
                                   const CopySource& copy, bool onDisk);
  // Before the slice's first write: caches the range's old chunks and
  // deletes their rows.
  MaybeType<Failure, void> ClearRange(Context& context, SliceState& state);
  // Writes the slice's segments not yet written, in order.
  MaybeType<Failure, void> WriteSegments(Context& context, SliceState& state);
  // Whether a chunk of the slice of file `pathId` is read from the slice's
  // own range, which must then stay unwritten until the slice is filled.
  static bool ReadsOwnRange(uint64_t pathId, const Slice& slice);
  // Numbers the plan's slices in the order they are written, finds where
  // each downloaded chunk is first needed, and which slices may be written
  // ahead (those that do not read their own range).
  void MapPlaces(Context& context);
  // Writes the downloaded chunks that arrived into the ranges of slices of
  // the files after the one being written, which no earlier slice still
  // reads and which hold those ranges already, as an
  // install writes them while it waits: a run killed before it reaches
  // those slices leaves the chunks on disk for the next run's rechunk. A
  // range's old chunks the plan reuses are cached and its rows deleted
  // first. Unless `now`, at most once per kWriteAheadInterval.
  MaybeType<Failure, void> WriteAhead(Context& context, bool now);
  MaybeType<Failure, void> WriteAheadInto(Context& context, size_t place, const std::vector<uint64_t>& ids);
  // While the slice waits for the download of its chunk at `state.index`:
  // takes the chunks after it whose downloads arrived and writes each at
  // its offset.
  MaybeType<Failure, void> WriteArrivedChunks(Context& context, SliceState& state);
  // After a failed slice: cuts the file and its rows back to `kept` bytes,
  // so that a failed file is no longer than the bytes it held or was given.
  void CutBack(Context& context, Target& target, uint64_t kept);
  MaybeType<Failure, void> CreateSymlink(Context& context, const FilePlan& filePlan, const std::string& path);

  void QueueDownloads(Context& context);
  // Fills the slice chunk at `state.index` and, for a copy, the chunks
  // after it that lie back to back in the same file, up to a piece's bytes;
  // the number filled. `bytes` points at them: `destination`, or a
  // downloaded chunk's own buffer. `copy` tells where they lie on disk,
  // when they may be copied from there.
  MaybeType<Failure, size_t> ReadSliceChunks(Context& context, SliceState& state, uint8_t* destination,
                                             const uint8_t*& bytes, CopySource& copy);
  MaybeType<Failure, void> ReadCachedChunk(Context& context, const Manifest::ChunkEntry& chunk, uint8_t* destination,
                                           CopySource& copy);
  // The chunk's verified bytes, kept by the caller until the slice is
  // written. While the download is waited for, the chunks of
  // `writeWhileWaiting` that arrived are written to disk (null: nothing is
  // written).
  StageResult<ChunkBuffer> ReadDownloadedChunk(Context& context, const Manifest::ChunkEntry& chunk,
                                               SliceState* writeWhileWaiting);
  MaybeType<Failure, void> ReadExistingInternalChunks(Context& context, SliceState& state, size_t count,
                                                      uint8_t* destination);
  MaybeType<Failure, void> ReadExistingExternalChunks(Context& context, SliceState& state, size_t count,
                                                      uint8_t* destination);
  // Stores in the cache the chunks of [start, end) of the open file that the
  // plan reuses and that are not cached yet. With `held` (a file about to be
  // deleted), those chunks at least half of the range and few enough files
  // held yet, keeps the file open instead, its chunks read from there when
  // used, and sets `*held`: the handle is then the run's to close. Without
  // (a range about to be overwritten or cut off), the chunks a slice not
  // written yet reads are kept in a file of the install (KeepChunks), with
  // `ownReads` (rows of the chunks the slice being written reads from the
  // range), and only go to the cache when no such file can be made.
  MaybeType<Failure, void> CacheExistingChunks(Context& context, uint64_t pathId, uint64_t start, uint64_t end,
                                               FileHandle handle, const std::string& path, bool* held = nullptr,
                                               std::vector<PatchDatabase::ChunkRow> ownReads = {});
  // Whether a reused chunk of a range about to be overwritten must be kept:
  // it is neither in a file held open nor only in the cache for slices
  // already written.
  static bool MustKeep(Context& context, uint64_t chunkId);
  // The manifest entry of the file the plan writes at `pathId`; null: none.
  static const ManifestFile* PlannedFile(Context& context, uint64_t pathId);
  // How far past a written range of the file a rechunk may cut chunks of
  // its own: twice its largest chunk (0: not a file the plan writes).
  static uint64_t SeamBytes(Context& context, uint64_t pathId);
  // Adds the file's rows with start <= offset < end whose chunks the plan
  // copies or reuses and that no file held open holds.
  MaybeType<Failure, void> SelectNeeded(Context& context, uint64_t pathId, uint64_t start, uint64_t end,
                                        std::vector<PatchDatabase::ChunkRow>& rows);
  // Copies the chunks of `rows` (of the open file `source`, path id
  // `pathId`) in file order into a new file at the install root named after
  // it (KeptChunks.h), then records it and its chunk rows, as a deleted file
  // that stays until every file is written: a run killed before then leaves
  // those chunks where the next run's plan finds them. Their reads go
  // there. False when the file is not made (too many files held, a file
  // whose chunks a rechunk would not find again, no free name); a failed
  // write or record fails.
  MaybeType<Failure, bool> KeepChunks(Context& context, uint64_t pathId, std::vector<PatchDatabase::ChunkRow> rows,
                                      FileHandle source, const std::string& sourcePath);

  template <class Operation>
  auto Retried(Context& context, Operation&& operation);

  const ExecutorSettings settings_;
  FileSystem& fileSystem_;
  const ChunkSourceFunction download_;
  const ChunkCacheWriter cacheWriter_;
  const ChunkCacheReader cacheReader_;
};

}  // namespace Kest
