#include "patcher/install/PlanExecutor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "patcher/base/FailureCode.h"
#include "patcher/base/Path.h"
#include "patcher/install/KeptChunks.h"
#include "patcher/pipeline/ChunkHasher.h"

namespace Kest {

namespace {

Failure WithContext(Failure&& failure, const char* context) { return std::move(failure.PrependContext(context)); }

// Deleted files kept open at once, at most: each holds a descriptor until
// the run ends.
constexpr size_t kMaxHeldFiles = 128;

// Bytes read back to back from one file at a time, at most (a single chunk
// may be larger): each piece's chunks are hashed while the next is read, and
// a piece that may be copied on disk is copied once its own chunks hashed
// right, while later pieces still hash.
constexpr uint64_t kReadPieceBytes = 4u << 20;

// Names tried, at most, for one file that keeps chunks (see KeepChunks)
// before the chunks go to the run's cache instead.
constexpr uint32_t kKeptNameTries = 16;

// How often, at most, a slice's loop stops to write downloaded chunks ahead
// into later slices.
constexpr std::chrono::milliseconds kWriteAheadInterval{20};

// The folders that hold a relative path ("a/b/c": "a/b", "a"), innermost
// first, each up to `visit` returning false.
template <class Visit>
void ForEachFolder(std::string_view path, Visit&& visit) {
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash != 0;
       slash = path.rfind('/', slash - 1)) {
    if (!visit(path.substr(0, slash))) return;
  }
}

// A missing row, or one that may not be joined to the install root.
bool IsAbsentRow(const MaybeType<Failure, PatchDatabase::FileRow>& row) {
  return row.IsFailure() ? !row.GetFailure().HasMessage() : !IsTrustedFileRow(row.GetValue());
}

}  // namespace

struct PlanExecutor::Context {
  Context(const std::string& root, const UpdatePlan& plan, PatchDatabase& database, const Manifest& manifest,
          const CancellationToken* token, uint8_t hasherWorkers)
      : root(root), plan(plan), database(database), manifest(manifest), token(token),
        pending(plan.downloads.begin(), plan.downloads.end()), hasher(manifest, hasherWorkers) {}

  const std::string& root;
  const UpdatePlan& plan;
  PatchDatabase& database;
  const Manifest& manifest;
  const CancellationToken* token;
  std::unordered_set<uint64_t> cached;
  // Deleted files kept open for their cached chunks, and where each of
  // those chunks lies in them; closed when the run ends.
  std::vector<FileHandle> heldFiles;
  struct HeldChunk {
    FileHandle handle;
    uint64_t offset;
  };
  std::unordered_map<uint64_t, HeldChunk> held;
  // Deleted files kept open whose chunks later files take stay on disk with
  // their rows until every file is written, so that a run killed before
  // then leaves that content where the next run finds it; so do the deleted
  // folders holding them. No file the plan writes lies at or below them.
  std::vector<PatchDatabase::FileRow> keptFiles;
  std::vector<std::string> keptFolders;
  // Reused chunks: the last place whose slice reads each from the cache.
  std::unordered_map<uint64_t, size_t> lastReuse;
  // Chunks a slice copies from an installed file.
  std::unordered_set<uint64_t> copied;
  // The number in the name of the last file made to keep chunks.
  uint32_t keptNumber = 0;
  // The files the plan writes, by path id; filled when first needed.
  std::unordered_map<uint64_t, const ManifestFile*> planFiles;
  // The paths the plan writes, and their folders; filled when first needed.
  std::unordered_set<std::string> targetPaths;
  std::unordered_set<std::string> targetFolders;
  std::deque<uint64_t> pending;
  uint64_t downloadingBytes = 0;
  std::unordered_map<uint64_t, ChunkFuture> running;
  // Kept from slice to slice, and from chunk to chunk, so that their pages
  // are touched once per run.
  std::unique_ptr<uint8_t[]> sliceBuffer;
  uint64_t sliceCapacity = 0;
  std::unique_ptr<uint8_t[]> cacheBuffer;
  uint32_t cacheCapacity = 0;
  ChunkHasher hasher;

  // Every slice in the order the run writes them, for writing downloaded
  // chunks ahead of their slice.
  struct Place {
    size_t filePlan = 0;  // into plan.filePlans
    const Slice* slice = nullptr;
    // The last earlier slice that reads the slice's file; -1: none.
    ptrdiff_t lastReaderBefore = -1;
    bool eligible = false;  // may be written ahead
  };
  std::vector<Place> places;
  // Where each downloaded chunk is first needed: its place and its offset
  // in that slice.
  struct FirstNeed {
    size_t place = 0;
    uint64_t offset = 0;
  };
  std::unordered_map<uint64_t, FirstNeed> firstNeed;
  size_t filesBegun = 0;   // file plans the run reached
  size_t slicesBegun = 0;  // places whose writing began
  size_t slicesDone = 0;   // places written
  // Chunks written ahead into a slice's range, by place: their buffers,
  // kept until the slice's loop reaches them. The range's old chunks were
  // cached and its rows deleted first.
  struct Ahead {
    bool cleared = false;
    std::unordered_map<uint64_t, ChunkBuffer> written;
    uint64_t bytes = 0;  // of `written`, counted in downloadingBytes
  };
  std::unordered_map<size_t, Ahead> ahead;
  std::chrono::steady_clock::time_point lastAhead{};
};

// The file being written.
struct PlanExecutor::Target {
  const FilePlan& plan;
  const std::string& relativePath;
  std::string path;
  PatchDatabase::FileRow row;
  bool freshRow = false;  // no trusted row before: the disk's bytes are unknown
  FileHandle handle = kInvalidFileHandle;
};

// Made at the top of WriteSlice and passed to its helpers. Its destructor
// closes the source files it opened and, unless the slice took the
// hasher's verdict, waits until the hasher is done with the slice buffer.
struct PlanExecutor::SliceState {
  SliceState(FileSystem& fileSystem, ChunkHasher& hasher, Target& target, const Slice& slice)
      : fileSystem(fileSystem), hasher(hasher), target(target), slice(slice),
        writeEarly(!ReadsOwnRange(target.plan.pathId, slice)) {}
  SliceState(const SliceState&) = delete;
  SliceState& operator=(const SliceState&) = delete;
  ~SliceState() {
    for (const auto& [pathId, handle] : sources) fileSystem.CloseFile(handle);
    if (!judged) hasher.Wait();
  }

  FileSystem& fileSystem;
  ChunkHasher& hasher;
  Target& target;
  const Slice& slice;
  // Downloaded chunks go to disk as they arrive, unless the slice reads its
  // own old range.
  const bool writeEarly;
  size_t index = 0;       // the next chunk the slice's loop reads
  uint64_t position = 0;  // bytes of the slice read so far
  std::vector<PatchDatabase::ChunkRow> rows;  // of the chunks read, in file order
  std::unordered_map<uint64_t, FileHandle> sources;  // other files read from, by path id
  // Downloaded chunks are written from their own buffers, not copied into
  // the slice buffer first.
  std::vector<ChunkBuffer> downloaded;
  struct Segment {
    const uint8_t* data;
    uint64_t size;
    CopySource copy;  // the same bytes on disk, when they may be copied
    uint32_t ticket;  // the hasher's, once the segment's chunks were queued
    bool onDisk;      // written when its download arrived
  };
  std::vector<Segment> segments;  // the slice's bytes in file order
  // Where each chunk's bytes already are, so that a chunk referred to again
  // is copied, not read and hashed again.
  std::unordered_map<uint64_t, const uint8_t*> placed;
  // With early writes: the chunks that may arrive ahead of the one waited
  // for (each id's first place in the slice, downloaded), with their offsets
  // in it, and those taken and written already, kept until the slice's loop
  // reaches them.
  std::vector<std::pair<size_t, uint64_t>> arrivals;
  std::unordered_map<uint64_t, ChunkBuffer> arrived;
  // How much is on disk. Before the first byte is written the range's old
  // chunks are cached and its rows deleted.
  bool cleared = false;   // old chunks cached, rows deleted
  size_t flushed = 0;     // segments written
  uint64_t written = 0;   // their bytes
  bool mismatch = false;  // a copied piece hashed wrong: no more copies
  bool judged = false;    // the hasher's verdict on the slice was taken
};

PlanExecutor::PlanExecutor(ExecutorSettings settings, FileSystem& fileSystem, ChunkSourceFunction download,
                           ChunkCacheWriter cacheWriter, ChunkCacheReader cacheReader)
    : settings_(std::move(settings)), fileSystem_(fileSystem), download_(std::move(download)),
      cacheWriter_(std::move(cacheWriter)), cacheReader_(std::move(cacheReader)) {}

template <class Operation>
auto PlanExecutor::Retried(Context& context, Operation&& operation) {
  return RetryWithDelay(settings_.retry, context.token, std::forward<Operation>(operation));
}

MaybeType<Failure, void> PlanExecutor::Execute(const std::string& installRoot, const UpdatePlan& plan,
                                               PatchDatabase& database, const Manifest& manifest,
                                               const CancellationToken* token) {
  Context context(installRoot, plan, database, manifest, token, settings_.hasherWorkers);
  MapPlaces(context);
  QueueDownloads(context);
  auto result = ExecuteEntries(context);
  context.hasher.Wait();
  for (FileHandle handle : context.heldFiles) fileSystem_.CloseFile(handle);
  return result;
}

MaybeType<Failure, void> PlanExecutor::ExecuteEntries(Context& context) {
  for (uint64_t pathId : context.plan.filesToDelete) {
    auto row = context.database.SelectFile(pathId);
    if (IsAbsentRow(row)) continue;
    if (row.IsFailure()) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(pathId));
      return std::move(row.GetFailure().AddContext("Error deleting file {#path}", std::string(hex)));
    }
    if (auto r = DeleteFile(context, row.GetValue()); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error deleting file {#path}", row.GetValue().path));
    }
  }
  for (const std::string& directory : context.plan.directoriesToDelete) {
    const bool holdsKept = std::any_of(context.keptFiles.begin(), context.keptFiles.end(), [&](const auto& row) {
      return row.path.size() > directory.size() && row.path.compare(0, directory.size(), directory) == 0 &&
             row.path[directory.size()] == '/';
    });
    if (holdsKept) {
      context.keptFolders.push_back(directory);
    } else {
      RemoveDeletedDirectory(context, directory);
    }
  }
  for (const FilePlan& filePlan : context.plan.filePlans) {
    ++context.filesBegun;
    if (auto r = WriteAhead(context, true); r.IsFailure()) return r;
    const std::string path = context.manifest.GetFilePath(filePlan.file->id());
    if (filePlan.file->symlink() != nullptr && filePlan.file->symlink()->size() != 0) {
      if (auto r = CreateSymlink(context, filePlan, path); r.IsFailure()) {
        return std::move(r.GetFailure().AddContext("Error processing symbolic link {#targetPath}", path));
      }
    } else if (auto r = ExecuteFilePlan(context, filePlan, path); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error processing file {#targetPath}", path));
    }
  }
  // Nothing reads the kept files any more.
  for (const PatchDatabase::FileRow& row : context.keptFiles) {
    settings_.logger.LogVerbose("Deleting kept file {path}", row.path);
    if (auto r = RemoveDeletedFile(context, row); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error deleting file {#path}", row.path));
    }
  }
  for (const std::string& directory : context.keptFolders) RemoveDeletedDirectory(context, directory);
  return kSuccess;
}

void PlanExecutor::RemoveDeletedDirectory(Context& context, const std::string& directory) {
  settings_.logger.LogVerbose("Deleting directory {path}", directory);
  const std::string path = Path::Join(context.root, directory);
  auto removed = Retried(context, [&] { return fileSystem_.RemoveEmptyDirectory(path); });
  if (removed.IsFailure()) {
    settings_.logger.LogWarning(removed.GetFailure().AddContext("Error removing deleted directory {path}", directory));
  }
}

bool PlanExecutor::MayKeep(Context& context, const std::string& path) {
  if (context.targetPaths.empty()) {
    for (const FilePlan& filePlan : context.plan.filePlans) {
      std::string target = context.manifest.GetFilePath(filePlan.file->id());
      ForEachFolder(target, [&](std::string_view folder) { return context.targetFolders.emplace(folder).second; });
      context.targetPaths.insert(std::move(target));
    }
  }
  // A file written in its place (a link for a file), below it, or in place
  // of a folder holding it, needs it gone first.
  if (context.targetPaths.count(path) != 0 || context.targetFolders.count(path) != 0) return false;
  bool free = true;
  ForEachFolder(path, [&](std::string_view folder) {
    free = context.targetPaths.count(std::string(folder)) == 0;
    return free;
  });
  return free;
}

MaybeType<Failure, void> PlanExecutor::DeleteFile(Context& context, const PatchDatabase::FileRow& row) {
  settings_.logger.LogVerbose("Deleting file {path}", row.path);
  const std::string path = Path::Join(context.root, row.path);
  // A link holds no chunks: nothing to open or cache.
  if (row.symlink.empty()) {
    auto opened = Retried(context, [&] { return fileSystem_.OpenForRead(path); });
    if (opened.IsFailure()) return WithContext(std::move(opened.GetFailure()), "Error opening file");
    bool held = false;
    auto cached = CacheExistingChunks(context, row.pathId, 0, row.size, opened.GetValue(), row.path, &held);
    if (held) {
      context.heldFiles.push_back(opened.GetValue());
    } else {
      fileSystem_.CloseFile(opened.GetValue());
    }
    if (cached.IsFailure()) return cached;
    if (held && MayKeep(context, row.path)) {
      settings_.logger.LogVerbose("Keeping file {path} until the files taking its chunks are written", row.path);
      context.keptFiles.push_back(row);
      return kSuccess;
    }
  }
  return RemoveDeletedFile(context, row);
}

MaybeType<Failure, void> PlanExecutor::RemoveDeletedFile(Context& context, const PatchDatabase::FileRow& row) {
  const std::string path = Path::Join(context.root, row.path);
  if (auto r = Retried(context, [&] { return fileSystem_.RemoveFile(path); }); r.IsFailure()) {
    return WithContext(std::move(r.GetFailure()), "Error removing file from disk");
  }
  if (auto r = context.database.DeleteChunks(row.pathId, 0, PatchDatabase::kAllOffsets); r.IsFailure()) {
    return WithContext(std::move(r.GetFailure()), "Error removing file chunks from database");
  }
  if (auto r = context.database.DeleteFile(row.pathId); r.IsFailure()) {
    return WithContext(std::move(r.GetFailure()), "Error removing file from database");
  }
  return kSuccess;
}

MaybeType<Failure, void> PlanExecutor::ExecuteFilePlan(Context& context, const FilePlan& filePlan,
                                                       const std::string& path) {
  const ManifestFile& file = *filePlan.file;
  settings_.logger.LogEvent(PatchEvents::kExecuteFilePlan, file.size(), path, uint64_t{file.stage()});
  Target target{filePlan, path, Path::Join(context.root, path), {}, false, kInvalidFileHandle};
  if (auto r = Retried(context, [&] { return fileSystem_.CreateDirectories(Path::GetParent(target.path)); });
      r.IsFailure()) {
    return WithContext(std::move(r.GetFailure()), "Error creating target directory");
  }
  auto row = context.database.SelectFile(filePlan.pathId);
  if (!IsAbsentRow(row) && row.IsFailure()) {
    return WithContext(std::move(row.GetFailure()), "Error looking up source file");
  }
  if (IsAbsentRow(row)) {
    target.freshRow = true;
    target.row.pathId = filePlan.pathId;
    target.row.path = path;
    // Rows an untrusted file row left behind describe nothing.
    if (auto r = context.database.DeleteChunks(filePlan.pathId, 0, PatchDatabase::kAllOffsets); r.IsFailure()) {
      return WithContext(std::move(r.GetFailure()), "Error adding file to database");
    }
    if (auto r = context.database.ReplaceFile(target.row); r.IsFailure()) {
      return WithContext(std::move(r.GetFailure()), "Error adding file to database");
    }
  } else {
    target.row = std::move(row.GetValue());
  }
  if (const ChunkingParameterSet* params = context.manifest.FindChunkingParams(file.chunking_parameter_set_id())) {
    target.row.chunkingVersion = params->version();
    target.row.minChunkSize = params->min_chunk_size();
    target.row.chunkSize = params->chunk_size();
    target.row.maxChunkSize = params->max_chunk_size();
  }
  target.row.type = file.type();

  auto written = WriteFile(context, target);
  auto timestamp = fileSystem_.GetModificationTime(target.path);
  if (written.IsFailure()) {
    if (timestamp.IsFailure()) {
      settings_.logger.LogError(timestamp.GetFailure().AddContext("Error getting file timestamp for {#targetPath}", path));
    } else {
      target.row.timestamp = timestamp.GetValue();
    }
    if (auto r = context.database.ReplaceFile(target.row); r.IsFailure()) {
      settings_.logger.LogError(r.GetFailure().AddContext("Error updating file {#targetPath} in database", path));
    }
    return written;
  }
  if (timestamp.IsFailure()) return WithContext(std::move(timestamp.GetFailure()), "Error getting file timestamp");
  target.row.timestamp = timestamp.GetValue();
  if (auto r = context.database.ReplaceFile(target.row); r.IsFailure()) {
    return WithContext(std::move(r.GetFailure()), "Error updating file in database");
  }
  return kSuccess;
}

MaybeType<Failure, void> PlanExecutor::WriteFile(Context& context, Target& target) {
  auto opened = Retried(context, [&] { return fileSystem_.OpenForWrite(target.path); });
  if (opened.IsFailure()) return WithContext(std::move(opened.GetFailure()), "Error opening target file");
  target.handle = opened.GetValue();
  target.row.symlink.clear();
  struct Closer {
    FileSystem& fs;
    FileHandle handle;
    ~Closer() { fs.CloseFile(handle); }
  } closer{fileSystem_, target.handle};

  const ManifestFile& file = *target.plan.file;
  const uint64_t size = file.size();
  // The bytes known good should a slice fail: what the row held before, then
  // every slice written.
  uint64_t kept = target.freshRow ? 0 : target.row.size;
  // A file without a trusted row may hold anything: it takes the target size.
  if (size > target.row.size || target.freshRow) {
    // Zeros after the old last chunk: its repair's rechunk after a killed
    // run no longer cuts where the file ended. That chunk is kept when the
    // plan still takes it.
    std::vector<PatchDatabase::ChunkRow> tail;
    const uint64_t seam = std::min(target.row.size, SeamBytes(context, target.plan.pathId));
    if (!target.freshRow) {
      if (auto r = SelectNeeded(context, target.plan.pathId, target.row.size - seam, target.row.size, tail);
          r.IsFailure()) {
        return r;
      }
      std::erase_if(tail, [&](const auto& row) { return row.offset + row.size != target.row.size; });
    }
    if (!tail.empty()) {
      auto made = KeepChunks(context, target.plan.pathId, std::move(tail), target.handle, target.relativePath);
      if (made.IsFailure()) return std::move(made.GetFailure());
    }
    if (auto r = fileSystem_.SetFileSize(target.handle, size); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error extending file to {size} bytes", size));
    }
    target.row.size = size;
  }
  for (const Slice& slice : target.plan.slices) {
    if (context.token != nullptr && context.token->IsCancelled()) {
      CutBack(context, target, kept);
      return MakeCancelledFailure();
    }
    if (auto r = WriteSlice(context, target, slice); r.IsFailure()) {
      CutBack(context, target, kept);
      return std::move(r.GetFailure().AddContext("Error processing slice {startOffset}-{endOffset}", slice.start,
                                                 slice.start + slice.size));
    }
    kept = std::max(kept, slice.start + slice.size);
    QueueDownloads(context);
    if (auto r = WriteAhead(context, true); r.IsFailure()) return r;
  }
  if (size < target.row.size) {
    if (auto r = CacheExistingChunks(context, target.plan.pathId, size, target.row.size, target.handle,
                                     target.relativePath);
        r.IsFailure()) {
      return r;
    }
    if (auto r = context.database.DeleteChunks(target.plan.pathId, size, PatchDatabase::kAllOffsets); r.IsFailure()) {
      return WithContext(std::move(r.GetFailure()), "Error removing truncated chunks from database");
    }
    if (auto r = fileSystem_.SetFileSize(target.handle, size); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error truncating file to {size} bytes", size));
    }
    target.row.size = size;
  }
  const bool executable = file.executable() != 0;
  if (((target.row.permissions & 1) != 0) != executable) {
    if (auto r = fileSystem_.SetExecutable(target.handle, executable); r.IsFailure()) {
      return WithContext(std::move(r.GetFailure()), "Error setting executable bit");
    }
    target.row.permissions = (target.row.permissions & ~uint64_t{1}) | (executable ? 1 : 0);
  }
  return kSuccess;
}

void PlanExecutor::CutBack(Context& context, Target& target, uint64_t kept) {
  if (kept >= target.row.size) return;
  // Rows first: should the truncation fail, the row still covers the disk.
  if (auto r = context.database.DeleteChunks(target.plan.pathId, kept, PatchDatabase::kAllOffsets); r.IsFailure()) {
    settings_.logger.LogError(r.GetFailure().AddContext("Error removing chunks of {#targetPath} from database",
                                                        target.relativePath));
    return;
  }
  if (auto r = fileSystem_.SetFileSize(target.handle, kept); r.IsFailure()) {
    settings_.logger.LogError(r.GetFailure().AddContext("Error truncating {#targetPath} to {size} bytes",
                                                        target.relativePath, kept));
    return;
  }
  target.row.size = kept;
}

MaybeType<Failure, void> PlanExecutor::WriteSlice(Context& context, Target& target, const Slice& slice) {
  const uint64_t end = slice.start + slice.size;
  settings_.logger.LogVerbose("Processing {size}-byte {chunks}-chunk slice {startOffset}-{endOffset} of file {path}",
                              slice.size, uint64_t{slice.chunks.size()}, slice.start, end, target.relativePath);
  // Every item queued on the hasher is checked before this returns, so the
  // buffer may be replaced by the next slice.
  if (context.sliceCapacity < slice.size) {
    context.sliceBuffer.reset();
    context.sliceBuffer = std::make_unique_for_overwrite<uint8_t[]>(slice.size);
    context.sliceCapacity = slice.size;
  }
  uint8_t* const buffer = context.sliceBuffer.get();
  SliceState state(fileSystem_, context.hasher, target, slice);
  state.rows.reserve(slice.chunks.size());
  const size_t place = context.slicesBegun++;
  if (auto ahead = context.ahead.find(place); ahead != context.ahead.end()) {
    state.cleared = ahead->second.cleared;
    state.arrived = std::move(ahead->second.written);
    context.downloadingBytes -= std::min(context.downloadingBytes, ahead->second.bytes);
    context.ahead.erase(ahead);
  }
  // Segments go to disk as soon as downloaded bytes arrive, so that a run
  // killed mid-slice leaves what it fetched for the next run to rechunk and
  // reuse.
  while (state.index < slice.chunks.size()) {
    const SliceChunk& next = slice.chunks[state.index];
    // A run of downloaded chunks goes to disk once read.
    const bool flushAfter = state.writeEarly && next.source < 0 && context.cached.count(next.chunk->id) == 0;
    const bool onDisk = state.arrived.count(next.chunk->id) != 0;
    const uint8_t* bytes = nullptr;
    CopySource copy;
    auto run = ReadSliceChunks(context, state, buffer + state.position, bytes, copy);
    if (run.IsFailure()) return std::move(run.GetFailure());
    if (auto r = TakeRun(context, state, run.GetValue(), bytes, copy, onDisk); r.IsFailure()) return r;
    if (flushAfter) {
      if (auto r = WriteSegments(context, state); r.IsFailure()) return r;
    }
    if (auto r = WriteAhead(context, false); r.IsFailure()) return r;
  }
  if (auto r = WriteSegments(context, state); r.IsFailure()) return r;
  settings_.logger.LogEvent(PatchEvents::kSliceWritten, slice.size, target.relativePath, slice.start, end);
  state.judged = true;
  auto verdict = context.hasher.Wait();
  if (verdict.IsFailure()) return WithContext(std::move(verdict.GetFailure()), "Error hashing chunk data");
  if (auto r = context.database.ReplaceChunks(state.rows); r.IsFailure()) {
    return WithContext(std::move(r.GetFailure()), "Error writing chunks to database");
  }
  ++context.slicesDone;
  return kSuccess;
}

MaybeType<Failure, void> PlanExecutor::TakeRun(Context& context, SliceState& state, size_t count,
                                               const uint8_t* bytes, const CopySource& copy, bool onDisk) {
  const Slice& slice = state.slice;
  const uint64_t runStart = state.position;
  for (size_t i = state.index; i < state.index + count; ++i) {
    const Manifest::ChunkEntry& chunk = *slice.chunks[i].chunk;
    const uint32_t size = chunk.chunk->uncompressed_size();
    state.rows.push_back({state.target.plan.pathId, slice.start + state.position, chunk.id, size});
    if (context.plan.IsReused(chunk.id) && context.cached.count(chunk.id) == 0) {
      if (settings_.logger.verbosity >= 2) {
        settings_.logger.Log(kPatchLogInfo, PatchLogger::VerbosityFields(2), "Caching chunk {chunkId@hex}", chunk.id);
      }
      if (auto r = cacheWriter_(chunk.id, bytes + (state.position - runStart), size); r.IsFailure()) {
        return WithContext(std::move(r.GetFailure()), "Error caching chunk");
      }
      context.cached.insert(chunk.id);
    }
    state.position += size;
  }
  state.index += count;
  auto& segments = state.segments;
  SliceState::Segment* last = segments.size() > state.flushed ? &segments.back() : nullptr;
  const uint64_t size = state.position - runStart;
  // A copied segment stays one piece long, so that it can be copied while
  // the next pieces hash.
  const uint32_t ticket = copy.handle == kInvalidFileHandle ? 0 : context.hasher.Ticket();
  if (last != nullptr && !onDisk && !last->onDisk && last->data + last->size == bytes &&
      last->copy.handle == copy.handle &&
      (copy.handle == kInvalidFileHandle ||
       (last->copy.offset + last->size == copy.offset && last->size + size <= kReadPieceBytes))) {
    last->size += size;
    last->ticket = ticket;
  } else {
    segments.push_back({bytes, size, copy, ticket, onDisk});
  }
  return kSuccess;
}

bool PlanExecutor::ReadsOwnRange(uint64_t pathId, const Slice& slice) {
  const uint64_t end = slice.start + slice.size;
  for (const SliceChunk& chunk : slice.chunks) {
    if (chunk.source < 0) continue;
    const ChunkLocation& at = slice.sources[chunk.source];
    if (at.pathId == pathId && at.offset < end &&
        at.offset + chunk.chunk->chunk->uncompressed_size() > slice.start) {
      return true;
    }
  }
  return false;
}

MaybeType<Failure, void> PlanExecutor::ClearRange(Context& context, SliceState& state) {
  if (state.cleared) return kSuccess;
  const Target& target = state.target;
  const uint64_t start = state.slice.start;
  const uint64_t end = start + state.slice.size;
  // A slice that reads its own range overwrites the old chunks it reads: a
  // run killed while it writes leaves neither those nor their new copies
  // whole, so they are kept as those of later slices are.
  std::vector<PatchDatabase::ChunkRow> ownReads;
  if (!state.writeEarly) {
    const Slice& slice = state.slice;
    for (const SliceChunk& chunk : slice.chunks) {
      if (chunk.source < 0 || context.held.count(chunk.chunk->id) != 0) continue;
      const ChunkLocation& at = slice.sources[chunk.source];
      const uint32_t size = chunk.chunk->chunk->uncompressed_size();
      if (at.pathId == target.plan.pathId && at.offset < end && at.offset + size > start) {
        ownReads.push_back({at.pathId, at.offset, chunk.chunk->id, size});
      }
    }
  }
  if (auto r = CacheExistingChunks(context, target.plan.pathId, start, end, target.handle, target.relativePath,
                                   nullptr, std::move(ownReads));
      r.IsFailure()) {
    return r;
  }
  if (auto r = context.database.DeleteChunks(target.plan.pathId, start, end); r.IsFailure()) {
    return WithContext(std::move(r.GetFailure()), "Error removing chunks from database");
  }
  state.cleared = true;
  return kSuccess;
}

MaybeType<Failure, void> PlanExecutor::WriteArrivedChunks(Context& context, SliceState& state) {
  const Slice& slice = state.slice;
  if (state.arrivals.empty()) {
    std::unordered_set<uint64_t> seen;
    uint64_t offset = 0;
    for (size_t i = 0; i < slice.chunks.size(); ++i) {
      const SliceChunk& chunk = slice.chunks[i];
      if (seen.insert(chunk.chunk->id).second && chunk.source < 0) state.arrivals.emplace_back(i, offset);
      offset += chunk.chunk->chunk->uncompressed_size();
    }
  }
  using namespace std::chrono_literals;
  auto first = std::upper_bound(state.arrivals.begin(), state.arrivals.end(), state.index,
                                [](size_t value, const auto& arrival) { return value < arrival.first; });
  for (auto at = first; at != state.arrivals.end(); ++at) {
    const Manifest::ChunkEntry& chunk = *slice.chunks[at->first].chunk;
    const auto running = context.running.find(chunk.id);
    if (running == context.running.end() || running->second.wait_for(0ms) != std::future_status::ready) continue;
    if (auto r = ClearRange(context, state); r.IsFailure()) return r;
    // What the slice's loop reads from the cache stays there.
    if (context.cached.count(chunk.id) != 0) continue;
    // Ready: taking it waits for nothing.
    auto taken = ReadDownloadedChunk(context, chunk, nullptr);
    if (taken.IsFailure()) {
      return std::move(taken.GetFailure().AddContext("Error processing chunk {#chunkId@hex}", chunk.id));
    }
    if (auto r = fileSystem_.WriteAt(state.target.handle, slice.start + at->second, taken.GetValue().get(),
                                     chunk.chunk->uncompressed_size());
        r.IsFailure()) {
      return WithContext(std::move(r.GetFailure()), "Error writing slice");
    }
    state.arrived.emplace(chunk.id, std::move(taken.GetValue()));
  }
  return kSuccess;
}

void PlanExecutor::MapPlaces(Context& context) {
  std::unordered_map<uint64_t, ptrdiff_t> lastReader;  // path id → place
  const std::vector<FilePlan>& filePlans = context.plan.filePlans;
  for (size_t f = 0; f < filePlans.size(); ++f) {
    const FilePlan& filePlan = filePlans[f];
    // Links have no slices to write, as ExecuteEntries takes them.
    if (filePlan.file->symlink() != nullptr && filePlan.file->symlink()->size() != 0) continue;
    for (const Slice& slice : filePlan.slices) {
      const size_t place = context.places.size();
      const auto reader = lastReader.find(filePlan.pathId);
      context.places.push_back(
          {f, &slice, reader == lastReader.end() ? -1 : reader->second, !ReadsOwnRange(filePlan.pathId, slice)});
      uint64_t offset = 0;
      for (const SliceChunk& chunk : slice.chunks) {
        if (chunk.source >= 0) {
          lastReader[slice.sources[chunk.source].pathId] = static_cast<ptrdiff_t>(place);
          context.copied.insert(chunk.chunk->id);
        } else {
          context.firstNeed.try_emplace(chunk.chunk->id, Context::FirstNeed{place, offset});
          if (context.plan.IsReused(chunk.chunk->id)) context.lastReuse[chunk.chunk->id] = place;
        }
        offset += chunk.chunk->chunk->uncompressed_size();
      }
    }
  }
}

MaybeType<Failure, void> PlanExecutor::WriteAhead(Context& context, bool now) {
  if (context.running.empty()) return kSuccess;
  const auto time = std::chrono::steady_clock::now();
  if (!now && time - context.lastAhead < kWriteAheadInterval) return kSuccess;
  context.lastAhead = time;
  using namespace std::chrono_literals;
  std::map<size_t, std::vector<uint64_t>> ready;  // place → chunk ids
  for (auto& [id, future] : context.running) {
    const auto need = context.firstNeed.find(id);
    if (need == context.firstNeed.end()) continue;
    const size_t place = need->second.place;
    // The file being written takes its chunks itself, slice by slice; a
    // slice whose file an earlier slice still reads waits for it.
    if (place < context.slicesBegun) continue;
    const Context::Place& at = context.places[place];
    if (!at.eligible || at.filePlan < context.filesBegun ||
        at.lastReaderBefore >= static_cast<ptrdiff_t>(context.slicesDone)) {
      continue;
    }
    // What the slice's loop reads from the cache stays there.
    if (context.cached.count(id) != 0 || future.wait_for(0ms) != std::future_status::ready) continue;
    ready[place].push_back(id);
  }
  for (const auto& [place, ids] : ready) {
    if (auto r = WriteAheadInto(context, place, ids); r.IsFailure()) return r;
  }
  return kSuccess;
}

MaybeType<Failure, void> PlanExecutor::WriteAheadInto(Context& context, size_t place,
                                                      const std::vector<uint64_t>& ids) {
  Context::Place& at = context.places[place];
  const FilePlan& filePlan = context.plan.filePlans[at.filePlan];
  const Slice& slice = *at.slice;
  const uint64_t end = slice.start + slice.size;
  // Only into a file that holds the whole range already, as its row says.
  auto row = context.database.SelectFile(filePlan.pathId);
  if (IsAbsentRow(row) || row.IsFailure() || row.GetValue().size < end) {
    at.eligible = false;
    return kSuccess;
  }
  const std::string path = context.manifest.GetFilePath(filePlan.file->id());
  const std::string full = Path::Join(context.root, path);
  auto size = fileSystem_.GetFileSize(full);
  auto opened = size.IsFailure() || size.GetValue() < end ? MaybeType<Failure, FileHandle>(Failure("Too short"))
                                                          : fileSystem_.OpenForWrite(full);
  if (opened.IsFailure()) {
    at.eligible = false;
    return kSuccess;
  }
  struct Closer {
    FileSystem& fs;
    FileHandle handle;
    ~Closer() { fs.CloseFile(handle); }
  } closer{fileSystem_, opened.GetValue()};
  const FileHandle handle = opened.GetValue();
  Context::Ahead& ahead = context.ahead[place];
  if (!ahead.cleared) {
    if (auto r = CacheExistingChunks(context, filePlan.pathId, slice.start, end, handle, path); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error processing file {#targetPath}", path));
    }
    if (auto r = context.database.DeleteChunks(filePlan.pathId, slice.start, end); r.IsFailure()) {
      return std::move(r.GetFailure()
                           .PrependContext("Error removing chunks from database")
                           .AddContext("Error processing file {#targetPath}", path));
    }
    ahead.cleared = true;
  }
  for (const uint64_t id : ids) {
    const Manifest::ChunkEntry* chunk = context.manifest.FindChunk(id);
    if (chunk == nullptr) continue;
    const uint32_t chunkSize = chunk->chunk->uncompressed_size();
    // Ready: taking it waits for nothing.
    auto taken = ReadDownloadedChunk(context, *chunk, nullptr);
    if (taken.IsFailure()) {
      // The slice meets the failure when it gets there, as it would have.
      std::promise<StageResult<ChunkBuffer>> failed;
      failed.set_value(std::move(taken.GetFailure()));
      context.running.emplace(id, failed.get_future());
      context.downloadingBytes += chunkSize;
      continue;
    }
    const uint64_t offset = slice.start + context.firstNeed.at(id).offset;
    if (auto r = fileSystem_.WriteAt(handle, offset, taken.GetValue().get(), chunkSize); r.IsFailure()) {
      return std::move(
          r.GetFailure().PrependContext("Error writing slice").AddContext("Error processing file {#targetPath}", path));
    }
    ahead.written.emplace(id, std::move(taken.GetValue()));
    // Held until the slice takes it: still inside the download window.
    context.downloadingBytes += chunkSize;
    ahead.bytes += chunkSize;
  }
  settings_.logger.LogVerbose(
      "Wrote {chunks} downloaded chunks ahead into slice {startOffset}-{endOffset} of file {path}",
      uint64_t{ids.size()}, slice.start, end, path);
  return kSuccess;
}

MaybeType<Failure, void> PlanExecutor::WriteSegments(Context& context, SliceState& state) {
  if (auto r = ClearRange(context, state); r.IsFailure()) return r;
  const uint64_t start = state.slice.start;
  const FileHandle handle = state.target.handle;
  // A segment is copied on disk only once its chunks hashed right, and none
  // at all after a mismatch: from there on the slice is written from the
  // buffer and fails at its end.
  for (; state.flushed < state.segments.size(); ++state.flushed) {
    const SliceState::Segment& segment = state.segments[state.flushed];
    if (segment.onDisk) {
      state.written += segment.size;
      continue;
    }
    bool copied = segment.copy.handle != kInvalidFileHandle && !state.mismatch;
    if (copied) {
      state.mismatch = context.hasher.WaitFor(segment.ticket).IsFailure();
      copied = !state.mismatch;
    }
    auto r = copied ? fileSystem_.CopyRange(segment.copy.handle, segment.copy.offset, handle, start + state.written,
                                            segment.size)
                    : fileSystem_.WriteAt(handle, start + state.written, segment.data,
                                          static_cast<uint32_t>(segment.size));
    if (r.IsFailure()) return WithContext(std::move(r.GetFailure()), "Error writing slice");
    state.written += segment.size;
  }
  return kSuccess;
}

MaybeType<Failure, void> PlanExecutor::CreateSymlink(Context& context, const FilePlan& filePlan,
                                                     const std::string& path) {
  const std::string linkTarget = filePlan.file->symlink()->str();
  settings_.logger.LogEvent(PatchEvents::kExecuteSymlinkPlan, path, linkTarget, uint64_t{filePlan.file->stage()});
  const std::string full = Path::Join(context.root, path);
  if (auto r = Retried(context, [&] { return fileSystem_.CreateDirectories(Path::GetParent(full)); }); r.IsFailure()) {
    return WithContext(std::move(r.GetFailure()), "Error creating file directory");
  }
  auto row = context.database.SelectFile(filePlan.pathId);
  if (row.IsFailure() && row.GetFailure().HasMessage()) {
    return WithContext(std::move(row.GetFailure()), "Error looking up source file");
  }
  if (!row.IsFailure()) {
    if (auto r = context.database.DeleteChunks(filePlan.pathId, 0, PatchDatabase::kAllOffsets); r.IsFailure()) {
      return WithContext(std::move(r.GetFailure()), "Error removing file chunks from database");
    }
  }
  if (auto r = Retried(context, [&] { return fileSystem_.RemoveFile(full); }); r.IsFailure()) {
    return WithContext(std::move(r.GetFailure()), "Error deleting existing file");
  }
  if (auto r = fileSystem_.CreateSymlink(full, linkTarget); r.IsFailure()) return r;
  PatchDatabase::FileRow newRow;
  newRow.pathId = filePlan.pathId;
  newRow.path = path;
  newRow.symlink = linkTarget;
  if (auto r = context.database.ReplaceFile(newRow); r.IsFailure()) {
    return WithContext(std::move(r.GetFailure()), "Error adding file in database");
  }
  return kSuccess;
}

void PlanExecutor::QueueDownloads(Context& context) {
  std::vector<uint64_t> taken;
  while (!context.pending.empty() && context.downloadingBytes < settings_.downloadWindow) {
    const uint64_t id = context.pending.front();
    context.pending.pop_front();
    if (settings_.logger.verbosity >= 2) {
      settings_.logger.Log(kPatchLogInfo, PatchLogger::VerbosityFields(2),
                           "Queueing chunk {chunkId@hex} for download with {size} bytes and {chunks} chunks downloading",
                           id, context.downloadingBytes, uint64_t{context.running.size() + taken.size()});
    }
    taken.push_back(id);
    const Manifest::ChunkEntry* chunk = context.manifest.FindChunk(id);
    if (chunk != nullptr) context.downloadingBytes += chunk->chunk->uncompressed_size();
  }
  if (taken.empty()) return;
  std::vector<ChunkFuture> futures = download_(taken, 0);
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i < futures.size()) {
      context.running.emplace(taken[i], std::move(futures[i]));
    } else {
      std::promise<StageResult<ChunkBuffer>> missing;
      missing.set_value(Failure("The download requester returned no future"));
      context.running.emplace(taken[i], missing.get_future());
    }
  }
}

MaybeType<Failure, size_t> PlanExecutor::ReadSliceChunks(Context& context, SliceState& state, uint8_t* destination,
                                                         const uint8_t*& bytes, CopySource& copy) {
  const Slice& slice = state.slice;
  const size_t index = state.index;
  const SliceChunk& first = slice.chunks[index];
  bytes = destination;
  if (auto placed = state.placed.find(first.chunk->id); placed != state.placed.end()) {
    std::memcpy(destination, placed->second, first.chunk->chunk->uncompressed_size());
    return size_t{1};
  }
  if (first.source < 0) {
    const Manifest::ChunkEntry& chunk = *first.chunk;
    MaybeType<Failure, void> read = kSuccess;
    if (auto arrived = state.arrived.find(chunk.id); arrived != state.arrived.end()) {
      bytes = arrived->second.get();
      state.downloaded.push_back(std::move(arrived->second));
      state.arrived.erase(arrived);
    } else if (context.cached.count(chunk.id) != 0) {
      read = ReadCachedChunk(context, chunk, destination, copy);
    } else if (auto downloaded = ReadDownloadedChunk(context, chunk, state.writeEarly ? &state : nullptr);
               downloaded.IsFailure()) {
      read = std::move(downloaded.GetFailure());
    } else {
      bytes = downloaded.GetValue().get();
      state.downloaded.push_back(std::move(downloaded.GetValue()));
    }
    if (read.IsFailure()) return std::move(read.GetFailure().AddContext("Error processing chunk {#chunkId@hex}", chunk.id));
    state.placed.emplace(chunk.id, bytes);
    return size_t{1};
  }
  const ChunkLocation& location = slice.sources[first.source];
  uint64_t end = location.offset + first.chunk->chunk->uncompressed_size();
  size_t count = 1;
  for (size_t i = index + 1; i < slice.chunks.size(); ++i, ++count) {
    const SliceChunk& next = slice.chunks[i];
    if (next.source < 0) break;
    const ChunkLocation& at = slice.sources[next.source];
    const uint32_t size = next.chunk->chunk->uncompressed_size();
    if (at.pathId != location.pathId || at.offset != end || end + size - location.offset > kReadPieceBytes) break;
    end += size;
  }
  const bool internal = location.pathId == state.target.plan.pathId;
  auto read = internal ? ReadExistingInternalChunks(context, state, count, destination)
                       : ReadExistingExternalChunks(context, state, count, destination);
  if (read.IsFailure()) return std::move(read.GetFailure());
  // The slice's own range changes as it is written: bytes read from there
  // are written from the buffer.
  if (!internal) {
    copy = {state.sources.at(location.pathId), location.offset};
  } else if (end <= slice.start || location.offset >= slice.start + slice.size) {
    copy = {state.target.handle, location.offset};
  }
  return count;
}

MaybeType<Failure, void> PlanExecutor::ReadCachedChunk(Context& context, const Manifest::ChunkEntry& chunk,
                                                       uint8_t* destination, CopySource& copy) {
  const uint32_t size = chunk.chunk->uncompressed_size();
  const auto held = context.held.find(chunk.id);
  auto r = held == context.held.end() ? cacheReader_(chunk.id, destination, size)
                                      : fileSystem_.ReadAt(held->second.handle, held->second.offset, destination, size);
  if (r.IsFailure()) return WithContext(std::move(r.GetFailure()), "Error reading from cache");
  if (held != context.held.end()) copy = {held->second.handle, held->second.offset};
  // Cached bytes may come from an installed file, unhashed.
  context.hasher.Queue({ChunkHashItem{chunk.id, destination, size}});
  settings_.logger.LogEvent(PatchEvents::kCachedChunkRead, uint64_t{size}, chunk.id);
  return kSuccess;
}

StageResult<ChunkBuffer> PlanExecutor::ReadDownloadedChunk(Context& context, const Manifest::ChunkEntry& chunk,
                                                          SliceState* writeWhileWaiting) {
  auto found = context.running.find(chunk.id);
  if (found == context.running.end() && !context.pending.empty() && context.pending.front() == chunk.id) {
    // Only when the window was full of chunks needed earlier.
    QueueDownloads(context);
    found = context.running.find(chunk.id);
  }
  if (found == context.running.end()) return Failure(FailureCode::CorruptData, "Chunk not found");
  using namespace std::chrono_literals;
  if (found->second.wait_for(0ms) != std::future_status::ready) {
    settings_.logger.LogEvent(PatchEvents::kChunkDownloadWait, uint64_t{chunk.chunk->compressed_size()}, chunk.id);
    do {
      if (context.token != nullptr && context.token->IsCancelled()) return MakeCancelledFailure();
      if (writeWhileWaiting != nullptr) {
        if (auto r = WriteArrivedChunks(context, *writeWhileWaiting); r.IsFailure()) return std::move(r.GetFailure());
      }
      if (auto r = WriteAhead(context, false); r.IsFailure()) return std::move(r.GetFailure());
      // Writing ahead may have changed the map, and should it ever take the
      // chunk waited for, nothing is left to wait on.
      found = context.running.find(chunk.id);
      if (found == context.running.end()) return Failure(FailureCode::CorruptData, "Chunk not found");
    } while (found->second.wait_for(10ms) != std::future_status::ready);
  }
  auto result = TakeStageResult(found->second);
  const uint32_t size = chunk.chunk->uncompressed_size();
  context.downloadingBytes -= std::min<uint64_t>(context.downloadingBytes, size);
  context.running.erase(found);
  if (result.IsFailure()) {
    const int32_t code = result.GetFailure().code;
    // Past the seed the chunk was to come from the release server, which
    // could not be reached.
    if (settings_.seeded &&
        (code == FailureCode::DownloaderConnection || code == FailureCode::AddressResolutionFailed)) {
      settings_.logger.LogFailureVerbose(result.GetFailure().PrependContext("Error downloading chunk"));
      return Failure(code,
                     "chunk {#chunkId@hex} is not in the seed or the installation; connect to the release server to "
                     "finish",
                     chunk.id);
    }
    return WithContext(std::move(result.GetFailure()), "Error downloading chunk");
  }
  settings_.logger.LogEvent(PatchEvents::kChunkDownloadRead, uint64_t{size}, chunk.id);
  return result;
}

namespace {

// The hash items of chunks [first, first + count) placed back to back at
// `destination`, each chunk once per slice, and their total size.
uint64_t RunItems(const Slice& slice, size_t first, size_t count, uint8_t* destination,
                  std::unordered_map<uint64_t, const uint8_t*>& placed, std::vector<ChunkHashItem>& items) {
  uint64_t total = 0;
  items.reserve(count);
  for (size_t i = first; i < first + count; ++i) {
    const Manifest::ChunkEntry& chunk = *slice.chunks[i].chunk;
    if (placed.emplace(chunk.id, destination + total).second) {
      items.push_back({chunk.id, destination + total, chunk.chunk->uncompressed_size()});
    }
    total += chunk.chunk->uncompressed_size();
  }
  return total;
}

}  // namespace

MaybeType<Failure, void> PlanExecutor::ReadExistingInternalChunks(Context& context, SliceState& state, size_t count,
                                                                  uint8_t* destination) {
  const Slice& slice = state.slice;
  const Target& target = state.target;
  const size_t first = state.index;
  std::vector<ChunkHashItem> items;
  const uint64_t total = RunItems(slice, first, count, destination, state.placed, items);
  const uint64_t offset = slice.sources[slice.chunks[first].source].offset;
  if (auto r = fileSystem_.ReadAt(target.handle, offset, destination, static_cast<uint32_t>(total)); r.IsFailure()) {
    return WithContext(std::move(r.GetFailure()), "Error reading chunk data");
  }
  context.hasher.Queue(std::move(items));
  settings_.logger.LogEvent(PatchEvents::kExistingInternalChunks, uint64_t{count}, total, target.relativePath, offset);
  return kSuccess;
}

MaybeType<Failure, void> PlanExecutor::ReadExistingExternalChunks(Context& context, SliceState& state, size_t count,
                                                                  uint8_t* destination) {
  const Slice& slice = state.slice;
  const size_t first = state.index;
  std::vector<ChunkHashItem> items;
  const uint64_t total = RunItems(slice, first, count, destination, state.placed, items);
  const ChunkLocation& location = slice.sources[slice.chunks[first].source];
  auto row = context.database.SelectFile(location.pathId);
  if (IsAbsentRow(row)) row = Failure(FailureCode::CorruptData, "No such file in the database");
  if (row.IsFailure()) {
    return std::move(row.GetFailure().AddContext("Error looking up source file {#pathId@hex}", location.pathId));
  }
  const std::string& path = row.GetValue().path;
  auto handle = state.sources.find(location.pathId);
  if (handle == state.sources.end()) {
    const std::string full = Path::Join(context.root, path);
    auto opened = Retried(context, [&] { return fileSystem_.OpenForRead(full); });
    if (opened.IsFailure()) return std::move(opened.GetFailure().AddContext("Error opening source file {#path}", path));
    handle = state.sources.emplace(location.pathId, opened.GetValue()).first;
  }
  if (auto r = fileSystem_.ReadAt(handle->second, location.offset, destination, static_cast<uint32_t>(total));
      r.IsFailure()) {
    return std::move(r.GetFailure().AddContext("Error reading chunk data from source file {#path}", path));
  }
  context.hasher.Queue(std::move(items));
  settings_.logger.LogEvent(PatchEvents::kExistingExternalChunks, uint64_t{count}, total, path, location.offset);
  return kSuccess;
}

MaybeType<Failure, void> PlanExecutor::CacheExistingChunks(Context& context, uint64_t pathId, uint64_t start,
                                                           uint64_t end, FileHandle handle, const std::string& path,
                                                           bool* held, std::vector<PatchDatabase::ChunkRow> ownReads) {
  // Without `held` the range is about to be overwritten or cut off.
  const bool overwritten = held == nullptr;
  std::vector<PatchDatabase::ChunkRow> selected;
  auto found = context.database.SelectChunks(pathId, start, end, [&](const PatchDatabase::ChunkRow& row) {
    if (context.plan.IsReused(row.chunkId) &&
        (overwritten ? MustKeep(context, row.chunkId) : context.cached.count(row.chunkId) == 0)) {
      selected.push_back(row);
    }
    return MaybeType<Failure, void>(kSuccess);
  });
  if (found.IsFailure()) return WithContext(std::move(found.GetFailure()), "Error finding chunks to cache");
  if (overwritten) {
    // A run killed once the range is written leaves old bytes after it,
    // where its repair's rechunk cuts chunks of its own until it meets the
    // old cuts again: the chunks there that the plan still takes are kept
    // as well.
    std::vector<PatchDatabase::ChunkRow> kept = std::move(ownReads);
    kept.insert(kept.end(), selected.begin(), selected.end());
    if (auto r = SelectNeeded(context, pathId, end, end + SeamBytes(context, pathId), kept); r.IsFailure()) return r;
    auto made = kept.empty() ? MaybeType<Failure, bool>(false) : KeepChunks(context, pathId, kept, handle, path);
    if (made.IsFailure()) return std::move(made.GetFailure());
    if (made.GetValue()) return kSuccess;
  }
  if (held != nullptr && !selected.empty()) {
    // Each chunk once, however often the range holds it.
    uint64_t bytes = 0;
    std::unordered_set<uint64_t> seen;
    for (const PatchDatabase::ChunkRow& row : selected) {
      if (seen.insert(row.chunkId).second) bytes += row.size;
    }
    // A file an earlier, killed run kept chunks in is held whatever their
    // share: a run killed again would need them.
    uint64_t source = 0;
    *held = (bytes >= (end - start + 1) / 2 || ParseKeptChunksName(path, &source)) &&
            context.heldFiles.size() < kMaxHeldFiles;
  }
  for (const PatchDatabase::ChunkRow& row : selected) {
    if (context.cached.count(row.chunkId) != 0) continue;  // twice in the range
    if (held != nullptr && *held) {
      settings_.logger.LogEvent(PatchEvents::kExistingChunkCached, uint64_t{row.size}, row.chunkId, path, row.offset);
      context.held.emplace(row.chunkId, Context::HeldChunk{handle, row.offset});
      context.cached.insert(row.chunkId);
      continue;
    }
    if (context.cacheCapacity < row.size) {
      context.cacheBuffer.reset();
      context.cacheBuffer = std::make_unique_for_overwrite<uint8_t[]>(row.size);
      context.cacheCapacity = row.size;
    }
    uint8_t* const bytes = context.cacheBuffer.get();
    if (auto r = fileSystem_.ReadAt(handle, row.offset, bytes, row.size); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error reading chunk {#chunkId@hex} for caching", row.chunkId));
    }
    settings_.logger.LogEvent(PatchEvents::kExistingChunkCached, uint64_t{row.size}, row.chunkId, path, row.offset);
    if (auto r = cacheWriter_(row.chunkId, bytes, row.size); r.IsFailure()) {
      return std::move(r.GetFailure().AddContext("Error caching chunk {#chunkId@hex}", row.chunkId));
    }
    context.cached.insert(row.chunkId);
  }
  return kSuccess;
}

bool PlanExecutor::MustKeep(Context& context, uint64_t chunkId) {
  if (context.held.count(chunkId) != 0) return false;
  if (context.cached.count(chunkId) == 0) return true;
  // Only in the run's cache: kept when the slice being written or a later
  // one still reads it.
  const auto last = context.lastReuse.find(chunkId);
  return last != context.lastReuse.end() && last->second + 1 >= context.slicesBegun;
}

const ManifestFile* PlanExecutor::PlannedFile(Context& context, uint64_t pathId) {
  if (context.planFiles.empty()) {
    for (const FilePlan& filePlan : context.plan.filePlans) context.planFiles.emplace(filePlan.pathId, filePlan.file);
  }
  const auto file = context.planFiles.find(pathId);
  return file == context.planFiles.end() ? nullptr : file->second;
}

uint64_t PlanExecutor::SeamBytes(Context& context, uint64_t pathId) {
  const ManifestFile* file = PlannedFile(context, pathId);
  const ChunkingParameterSet* params =
      file == nullptr ? nullptr : context.manifest.FindChunkingParams(file->chunking_parameter_set_id());
  return params == nullptr ? 0 : 2 * uint64_t{params->max_chunk_size()};
}

MaybeType<Failure, void> PlanExecutor::SelectNeeded(Context& context, uint64_t pathId, uint64_t start, uint64_t end,
                                                    std::vector<PatchDatabase::ChunkRow>& rows) {
  if (start >= end) return kSuccess;
  auto found = context.database.SelectChunks(pathId, start, end, [&](const PatchDatabase::ChunkRow& row) {
    if ((context.plan.IsReused(row.chunkId) || context.copied.count(row.chunkId) != 0) &&
        context.held.count(row.chunkId) == 0) {
      rows.push_back(row);
    }
    return MaybeType<Failure, void>(kSuccess);
  });
  if (found.IsFailure()) return WithContext(std::move(found.GetFailure()), "Error finding chunks to keep");
  return kSuccess;
}

MaybeType<Failure, bool> PlanExecutor::KeepChunks(Context& context, uint64_t pathId,
                                                  std::vector<PatchDatabase::ChunkRow> rows, FileHandle source,
                                                  const std::string& sourcePath) {
  if (context.heldFiles.size() >= kMaxHeldFiles) return false;
  // Only where a repair after a killed run finds the chunks again.
  const ManifestFile* file = PlannedFile(context, pathId);
  if (file == nullptr || !RechunkFindsKeptChunks(file->type())) return false;
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  // A name at the root that no file of the plan, no row and nothing on disk
  // has.
  std::string name;
  for (uint32_t i = 0; i < kKeptNameTries && name.empty(); ++i) {
    std::string candidate = KeptChunksName(pathId, ++context.keptNumber);
    auto row = context.database.SelectFile(PathId(candidate));
    if (!row.IsFailure() || row.GetFailure().HasMessage() || !MayKeep(context, candidate)) continue;
    auto exists = fileSystem_.Exists(Path::Join(context.root, candidate));
    if (!exists.IsFailure() && !exists.GetValue()) name = std::move(candidate);
  }
  if (name.empty()) return false;
  const std::string full = Path::Join(context.root, name);
  auto opened = Retried(context, [&] { return fileSystem_.OpenForWrite(full); });
  if (opened.IsFailure()) return std::move(opened.GetFailure().AddContext("Error creating file {path}", name));
  const FileHandle handle = opened.GetValue();
  PatchDatabase::FileRow keptRow;
  keptRow.pathId = PathId(name);
  keptRow.path = name;
  std::vector<PatchDatabase::ChunkRow> keptRows;
  std::vector<const PatchDatabase::ChunkRow*> sources;  // each chunk's first row in `rows`
  std::unordered_set<uint64_t> seen;
  // Its bytes first, then its rows, and only then is the range written: a
  // run killed before leaves the range as it was. (A killed run's database
  // is rebuilt by the next run's repair, which rechunks this file as the
  // one its name gives.)
  auto written = [&]() -> MaybeType<Failure, void> {
    for (const PatchDatabase::ChunkRow& row : rows) {
      if (!seen.insert(row.chunkId).second) continue;
      if (auto r = fileSystem_.CopyRange(source, row.offset, handle, keptRow.size, row.size); r.IsFailure()) {
        return std::move(r.GetFailure().AddContext("Error copying chunk {#chunkId@hex} of {#path}", row.chunkId,
                                                   sourcePath));
      }
      keptRows.push_back({keptRow.pathId, keptRow.size, row.chunkId, row.size});
      sources.push_back(&row);
      keptRow.size += row.size;
    }
    auto timestamp = fileSystem_.GetModificationTime(full);
    if (timestamp.IsFailure()) return std::move(timestamp.GetFailure());
    keptRow.timestamp = timestamp.GetValue();
    if (auto r = context.database.ReplaceFile(keptRow); r.IsFailure()) return r;
    return context.database.ReplaceChunks(keptRows);
  }();
  if (written.IsFailure()) {
    fileSystem_.CloseFile(handle);
    return std::move(written.GetFailure().AddContext("Error keeping chunks in {path}", name));
  }
  settings_.logger.LogVerbose("Keeping {chunks} chunks of {path} in {keptPath} until the files taking them are written",
                              uint64_t{keptRows.size()}, sourcePath, name);
  context.heldFiles.push_back(handle);
  context.keptFiles.push_back(keptRow);
  for (size_t i = 0; i < keptRows.size(); ++i) {
    const PatchDatabase::ChunkRow& row = *sources[i];
    context.held.insert_or_assign(row.chunkId, Context::HeldChunk{handle, keptRows[i].offset});
    // Progress counts each reused chunk once, as it is cached.
    if (context.cached.insert(row.chunkId).second && context.plan.IsReused(row.chunkId)) {
      settings_.logger.LogEvent(PatchEvents::kExistingChunkCached, uint64_t{row.size}, row.chunkId, sourcePath,
                                row.offset);
    }
  }
  return true;
}

}  // namespace Kest
