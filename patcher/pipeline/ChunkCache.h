// The chunk cache of one update run: chunks the plan needs again after
// their installed copy is overwritten or deleted, or after their first use.
// It keeps them in one append-only file, or in memory up to a capacity when
// no file can be made. The file is unlinked as soon as it is created: its
// descriptor keeps it, so a killed run leaves nothing on disk.
//
// Single-threaded: the plan executor's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "foundation/Failure.h"
#include "patcher/base/FileSystem.h"
#include "patcher/base/PatchLogger.h"

namespace Kest {

struct ChunkCacheOptions {
  std::string directory;               // of the cache file; empty: the system's temporary directory
  uint64_t memoryCapacity = 134217728;  // bytes, in memory mode
  PatchLogger logger;
};

class ChunkCache {
 public:
  ChunkCache(FileSystem& fileSystem, ChunkCacheOptions options);
  ~ChunkCache();
  ChunkCache(const ChunkCache&) = delete;
  ChunkCache& operator=(const ChunkCache&) = delete;

  // Stores a copy; an id already stored is left as it is. Memory mode past
  // its capacity: "In-memory chunk cache reached maximum size of {capacity}
  // bytes".
  MaybeType<Failure, void> Put(uint64_t chunkId, const uint8_t* data, uint32_t size);
  // Copies the stored chunk; an id not stored, or stored with another size:
  // {CorruptData, "Chunk not found"}.
  MaybeType<Failure, void> Get(uint64_t chunkId, uint8_t* destination, uint32_t size);

  bool IsFileMode() const { return file_ != kInvalidFileHandle; }
  uint64_t TotalBytes() const { return totalBytes_; }

 private:
  struct Stored {
    uint64_t offset = 0;
    uint32_t size = 0;
  };
  struct Held {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
  };

  FileSystem& fileSystem_;
  const ChunkCacheOptions options_;
  FileHandle file_ = kInvalidFileHandle;
  std::string path_;
  uint64_t totalBytes_ = 0;
  std::unordered_map<uint64_t, Stored> inFile_;
  std::unordered_map<uint64_t, Held> inMemory_;
};

}  // namespace Kest
