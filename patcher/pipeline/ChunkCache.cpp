/*
 * Stores chunks by id and hands back copies, in one of two modes settled by the constructor. Put
 * and Get branch on the same file handle, and each mode has its own index. totalBytes_ serves both
 * modes: it is the next write offset in the file, and the amount charged against the capacity in
 * memory.
 */
#include "patcher/pipeline/ChunkCache.h"

#include <cstring>

#include "patcher/base/FailureCode.h"

namespace Kest {

ChunkCache::ChunkCache(FileSystem& fileSystem, ChunkCacheOptions options)
    : fileSystem_(fileSystem), options_(std::move(options)) {
  auto file = fileSystem_.CreateTemporaryFile(options_.directory);
  if (file.IsFailure()) {
    Failure failure = std::move(file.GetFailure());
    options_.logger.LogWarning(failure.PrependContext("Error creating chunk cache file"));
    // Not fatal: file_ stays kInvalidFileHandle, so IsFileMode() is false and later calls take the
    // memory branch.
    return;
  }
  file_ = file.GetValue().handle;
  path_ = std::move(file.GetValue().path);
  // The open descriptor keeps the file; its name goes at once.
  if (auto removed = fileSystem_.RemoveFile(path_); removed.IsFailure()) {
    options_.logger.LogWarning(removed.GetFailure().AddContext("Couldn't delete cache file {path}", path_));
  }
}

ChunkCache::~ChunkCache() {
  // The name was freed at creation and may be another file's by now: only
  // the descriptor is closed.
  if (file_ != kInvalidFileHandle) fileSystem_.CloseFile(file_);
}

MaybeType<Failure, void> ChunkCache::Put(uint64_t chunkId, const uint8_t* data, uint32_t size) {
  if (!IsFileMode()) {
    if (inMemory_.count(chunkId) != 0) return kSuccess;
    // A chunk that ends exactly at the capacity still fits: with 100 of 150 bytes held, 50 more
    // are accepted and 51 refused.
    if (totalBytes_ + size > options_.memoryCapacity) {
      return Failure("In-memory chunk cache reached maximum size of {capacity} bytes", options_.memoryCapacity);
    }
    Held held{std::make_unique_for_overwrite<uint8_t[]>(size), size};
    std::memcpy(held.data.get(), data, size);
    inMemory_.emplace(chunkId, std::move(held));
    totalBytes_ += size;
    return kSuccess;
  }
  if (inFile_.count(chunkId) != 0) return kSuccess;
  if (auto written = fileSystem_.WriteAt(file_, totalBytes_, data, size); written.IsFailure()) return written;
  // Indexed only after the write succeeded, so a failed write leaves no entry and the next Put
  // starts at the same offset.
  inFile_.emplace(chunkId, Stored{totalBytes_, size});
  totalBytes_ += size;
  return kSuccess;
}

MaybeType<Failure, void> ChunkCache::Get(uint64_t chunkId, uint8_t* destination, uint32_t size) {
  if (!IsFileMode()) {
    auto it = inMemory_.find(chunkId);
    // The size must match exactly, which keeps the copy below within the stored array.
    if (it == inMemory_.end() || it->second.size != size) {
      return Failure(FailureCode::CorruptData, "Chunk not found");
    }
    std::memcpy(destination, it->second.data.get(), size);
    return kSuccess;
  }
  auto it = inFile_.find(chunkId);
  if (it == inFile_.end() || it->second.size != size) return Failure(FailureCode::CorruptData, "Chunk not found");
  return fileSystem_.ReadAt(file_, it->second.offset, destination, size);
}

}  // namespace Kest
