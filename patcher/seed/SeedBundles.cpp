/*
 * Turns a list of chunk ids into bundle files in a directory, and turns such a directory back into
 * an index of chunks. BuildSeedBundles only plans: it looks up sizes in the manifest and fixes
 * each bundle's entries, id and file size. WriteSeedBundles then carries the plan out, requesting
 * chunks a window ahead while WriteSeedBundle waits for one bundle's chunks, assembles the file in
 * memory and moves it into place. The futures kept in each SeedBundle link the two steps.
 * ListLocalBundles works from the files alone, taking the bundle id from the name and the chunk
 * offsets from the table.
 */
#include "patcher/seed/SeedBundles.h"

#include <xxhash.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "patcher/base/FailureCode.h"
#include "patcher/base/LittleEndian.h"
#include "patcher/base/PatchEvents.h"
#include "patcher/base/Path.h"

namespace Kest {
namespace {

constexpr auto kWaitStep = std::chrono::milliseconds(10);

bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The leading hexadecimal digits of a file name; 0 when there are none.
uint64_t ParseLeadingHex(const std::string& name) {
  uint64_t value = 0;
  for (char c : name) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    // "1F.bundle" gives 1, then 1 x 16 + 15 = 31, and the dot ends the loop. Past 16 digits the
    // highest ones are shifted out.
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

SeedBundle CloseGroup(std::vector<BundleEntry>&& entries) {
  SeedBundle bundle;
  // The id and the size are taken while the entries are still here; the move below empties the
  // source. DataSize() later subtracts from this fileSize, so the entries must not change
  // afterwards.
  bundle.bundleId = SeedBundleId(entries);
  bundle.fileSize = BundleFileSize(entries);
  bundle.entries = std::move(entries);
  return bundle;
}

// Asks the chunk source for the bundle's chunks (priority 0).
void RequestChunks(const SeedContext& context, SeedBundle& bundle) {
  std::vector<uint64_t> ids;
  ids.reserve(bundle.entries.size());
  for (const BundleEntry& entry : bundle.entries) ids.push_back(entry.chunkId);
  // Leaves one future per entry, which is how WriteSeedBundle recognises a bundle that has already
  // been asked for.
  bundle.chunks = AskChunkSource(context.chunkSource, ids, 0);
}

// Removes the "*.partial" files a killed writer left in `directory`.
MaybeType<Failure, void> RemovePartialBundles(const SeedContext& context, const std::string& directory,
                                              CancellationToken* token) {
  FileSystem& fs = *context.fileSystem;
  auto listed = fs.ListFilePaths(directory, false, false, token);
  if (listed.IsFailure()) return std::move(listed.GetFailure().PrependContext("Error listing directory"));
  for (const std::string& name : listed.GetValue()) {
    if (!EndsWith(name, kPartialBundleSuffix)) continue;
    const std::string path = Path::Join(directory, name);
    auto removed = RetryWithDelay(context.retryOptions, token, [&] { return fs.RemoveFile(path); });
    if (removed.IsFailure()) return std::move(removed.GetFailure().PrependContext("Error deleting file"));
  }
  return kSuccess;
}

}  // namespace

ChunkFuture ReadyChunkFuture(StageResult<ChunkBuffer>&& result) {
  std::promise<StageResult<ChunkBuffer>> promise;
  promise.set_value(std::move(result));
  return promise.get_future();
}

std::vector<ChunkFuture> AskChunkSource(const ChunkSourceFunction& source, std::span<const uint64_t> chunkIds,
                                        uint8_t priority) {
  std::vector<ChunkFuture> futures = source(chunkIds, priority);
  // Brings the answer to one future per id: surplus futures are dropped and missing ones are added
  // as empty futures, which the loop then replaces. Callers index by id position and wait on the
  // futures, and waiting on an empty one is undefined.
  futures.resize(chunkIds.size());
  for (ChunkFuture& future : futures) {
    if (!future.valid()) future = ReadyChunkFuture(NoResultFailure());
  }
  return futures;
}

uint64_t SeedBundleId(std::span<const BundleEntry> entries, uint32_t zstdVersion) {
  std::vector<uint8_t> ids(entries.size() * 8);
  // Only the ids enter the hash, in data order, so the same chunks in another order get another
  // bundle id, while the sizes have no influence.
  for (size_t i = 0; i < entries.size(); ++i) StoreLe(ids.data() + 8 * i, entries[i].chunkId, 8);
  const uint64_t h1 = XXH64(ids.data(), ids.size(), 0);
  uint8_t version[4];
  StoreLe(version, zstdVersion, 4);
  const uint64_t h2 = XXH64(version, sizeof version, h1);
  const uint8_t zero = 0;
  return XXH64(&zero, 1, h2);
}

uint64_t SeedBundleId(std::span<const BundleEntry> entries) {
  return SeedBundleId(entries, static_cast<uint32_t>(ZSTD_versionNumber()));
}

std::string SeedBundleFileName(uint64_t bundleId) {
  char name[32];
  // 16 digits, 7 characters of suffix and the terminator take 24 of the 32 bytes. ParseLeadingHex
  // gets the id back from this name, and the zero padding makes name order equal id order.
  std::snprintf(name, sizeof name, "%016llX.bundle", static_cast<unsigned long long>(bundleId));
  return name;
}

MaybeType<Failure, std::vector<SeedBundle>> BuildSeedBundles(const SeedContext& context,
                                                             std::span<const uint64_t> chunkIds) {
  std::vector<SeedBundle> bundles;
  std::vector<BundleEntry> group;
  uint64_t total = 0;
  for (const uint64_t id : chunkIds) {
    const Manifest::ChunkEntry* chunk = context.manifest->FindChunk(id);
    if (chunk == nullptr) return Failure(FailureCode::CorruptData, "Unknown chunk {chunkId@hex}", id);
    group.push_back(BundleEntry{id, chunk->chunk->uncompressed_size(), chunk->chunk->compressed_size()});
    total += group.back().compressedSize;
    // Tested after the chunk is added, so a bundle may pass the maximum but a chunk is never
    // split. With a maximum of 16 MiB, chunks of 10, 5 and 3 MiB close one bundle of 18 MiB. The
    // last group may be smaller, and an empty id list gives no bundles.
    if (total >= context.maxBundleSize) {
      bundles.push_back(CloseGroup(std::move(group)));
      // A moved-from vector has an unspecified state; clearing it makes it usable for the next
      // group.
      group.clear();
      total = 0;
    }
  }
  if (!group.empty()) bundles.push_back(CloseGroup(std::move(group)));
  return bundles;
}

MaybeType<Failure, void> WriteSeedBundles(const SeedContext& context, const std::string& directory,
                                          std::vector<SeedBundle>& bundles, CancellationToken* token) {
  FileSystem& fs = *context.fileSystem;
  auto created = RetryWithDelay(context.retryOptions, token, [&] { return fs.CreateDirectories(directory); });
  if (created.IsFailure()) return std::move(created.GetFailure().PrependContext("Error creating seed directory"));
  auto cleaned = RemovePartialBundles(context, directory, token);
  if (cleaned.IsFailure()) return cleaned;

  // Bundles [next, requested) have their chunks asked for; aheadBytes is
  // their compressed data.
  size_t requested = 0;
  uint64_t aheadBytes = 0;
  for (size_t next = 0; next < bundles.size(); ++next) {
    // With bundles of 16 MiB the first pass asks for four, exactly 64 MiB; once the first is
    // written 48 MiB remain and the fifth is asked for. The requested == next case lets a bundle
    // larger than the whole window through, as it would otherwise never be requested ahead of its
    // own write.
    while (requested < bundles.size() &&
           (requested == next || aheadBytes + bundles[requested].DataSize() <= kSeedWriteAheadBytes)) {
      RequestChunks(context, bundles[requested]);
      aheadBytes += bundles[requested].DataSize();
      ++requested;
    }
    SeedBundle& bundle = bundles[next];
    const std::string path = Path::Join(directory, SeedBundleFileName(bundle.bundleId));
    auto written = WriteSeedBundle(context, path, bundle, token);
    if (written.IsFailure()) {
      return std::move(written.GetFailure().AddContext("Error writing bundle {filename}", path));
    }
    // Gives back exactly what was added on request: WriteSeedBundle drops the futures but leaves
    // the entries and fileSize, so DataSize() is unchanged.
    aheadBytes -= bundle.DataSize();
  }
  // The renames are on the disk before the seed is reported written.
  auto synced = fs.SyncFileSystem(directory);
  if (synced.IsFailure()) {
    return std::move(synced.GetFailure().AddContext("Error writing seed {path} to disk", directory));
  }
  return kSuccess;
}

MaybeType<Failure, void> WriteSeedBundle(const SeedContext& context, const std::string& path, SeedBundle& bundle,
                                         const CancellationToken* token) {
  FileSystem& fs = *context.fileSystem;
  if (bundle.chunks.size() != bundle.entries.size()) RequestChunks(context, bundle);
  std::vector<uint8_t> buffer(bundle.fileSize);
  uint8_t* data = buffer.data();
  for (size_t i = 0; i < bundle.entries.size(); ++i) {
    const BundleEntry& entry = bundle.entries[i];
    ChunkFuture& future = bundle.chunks[i];
    // Waits in short steps because a future cannot be woken by the token. No file has been opened
    // yet, so cancelling or a failed chunk here leaves nothing on disk.
    while (future.wait_for(kWaitStep) != std::future_status::ready) {
      if (token != nullptr && token->IsCancelled()) return MakeCancelledFailure();
    }
    StageResult<ChunkBuffer> chunk = TakeStageResult(future);
    if (chunk.IsFailure()) return std::move(chunk.GetFailure().PrependContext("Error downloading chunk"));
    std::memcpy(data, chunk.GetValue().get(), entry.compressedSize);
    data += entry.compressedSize;
  }
  bundle.chunks.clear();
  // After the loop data stands just past the last chunk, and the room left in the buffer is the
  // table and footer that BundleFileSize counted into fileSize.
  StoreBundleTable(data, bundle.bundleId, bundle.entries);

  const std::string partial = path + kPartialBundleSuffix;
  auto removed = RetryWithDelay(context.retryOptions, token, [&] { return fs.RemoveFile(partial); });
  if (removed.IsFailure()) return std::move(removed.GetFailure().PrependContext("Error deleting file"));
  auto opened = RetryWithDelay(context.retryOptions, token, [&] { return fs.OpenForWrite(partial); });
  if (opened.IsFailure()) return std::move(opened.GetFailure().PrependContext("Error creating file"));
  const FileHandle file = opened.GetValue();
  auto written = WriteBundleBytes(fs, file, buffer);
  // The bytes are on the disk before the name says the bundle is whole.
  if (!written.IsFailure()) {
    written = fs.FlushFile(file);
    if (written.IsFailure()) written.GetFailure().PrependContext("Error syncing file");
  }
  // Closed on success and failure alike, and before the partial file is removed or moved, since
  // some platforms refuse both for an open file.
  fs.CloseFile(file);
  if (written.IsFailure()) {
    fs.RemoveFile(partial);  // best effort; the next write removes it otherwise
    return written;
  }
  auto moved = RetryWithDelay(context.retryOptions, token, [&] { return fs.Move(partial, path); });
  if (moved.IsFailure()) {
    fs.RemoveFile(partial);
    return std::move(moved.GetFailure().PrependContext("Error moving bundle file"));
  }
  context.logger.LogEvent(PatchEvents::kBundleWritten, uint64_t{bundle.entries.size()}, bundle.DataSize(), bundle.bundleId);
  return kSuccess;
}

MaybeType<Failure, SeededChunkMap> ListLocalBundles(const PatchLogger& logger, FileSystem& fileSystem,
                                                    const std::string& directory, CancellationToken* token) {
  SeededChunkMap map;
  auto exists = fileSystem.Exists(directory);
  // A failed existence check is treated like a missing directory: the caller gets an empty index,
  // not an error.
  if (exists.IsFailure() || !exists.GetValue()) return map;
  auto listed = fileSystem.ListFiles(directory, false, false, token);
  if (listed.IsFailure()) return std::move(listed.GetFailure().PrependContext("Error listing directory"));
  std::vector<DirectoryEntry>& entries = listed.GetValue();
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.path < b.path; });

  for (const DirectoryEntry& file : entries) {
    // Files still being written end in ".bundle.partial" and so fail the suffix test. The size
    // test meets ReadBundleFooter's need for at least a footer's worth of bytes.
    if (file.isDirectory || !EndsWith(file.path, ".bundle") || file.size < kBundleFooterSize) continue;
    if (token != nullptr && token->IsCancelled()) return MakeCancelledFailure();
    // One string is shared by all chunks of this file. SeedDownloader compares these pointers, not
    // the text, to tell whether two chunks lie in the same file.
    auto path = std::make_shared<const std::string>(Path::Join(directory, file.path));
    auto opened = fileSystem.OpenForRead(*path);
    if (opened.IsFailure()) {
      logger.LogWarning(opened.GetFailure().AddContext("Error opening bundle {filename}", file.path));
      continue;
    }
    auto table = ReadBundleFooter(fileSystem, opened.GetValue(), file.size);
    fileSystem.CloseFile(opened.GetValue());
    if (table.IsFailure()) {
      Failure& failure = table.GetFailure();
      failure.AddContext("Error reading bundle {filename}", file.path);
      // Replaces whatever code the failure carried, so a read error and a format fault are both
      // logged as corrupt data.
      failure.SetFailureCode(FailureCode::CorruptData);
      logger.LogWarning(failure);
      continue;
    }
    const uint64_t bundleId = ParseLeadingHex(file.path);
    uint64_t offset = 0;
    for (const BundleEntry& entry : table.GetValue()) {
      // Keeps the earlier file's entry when the chunk is already indexed. The offset moves on
      // regardless, because the duplicate's bytes still take up room: sizes 100 and 50 put the
      // third chunk at 150.
      map.try_emplace(entry.chunkId, SeededChunk{bundleId, entry, offset, path});
      offset += entry.compressedSize;
    }
  }
  return map;
}

}  // namespace Kest
