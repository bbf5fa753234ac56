// What the chunk stages share: the buffer a chunk travels in, the chunk
// source function that delivers chunks by id, and the check that turns a
// chunk's compressed bytes into its verified uncompressed bytes. Stateless
// apart from the caller's zstd context; any thread.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <vector>

#include "foundation/Failure.h"
#include "patcher/manifest/Manifest.h"
#include "patcher/pipeline/Stage.h"

namespace Kest {

// A chunk's bytes: an owned array whose size is the chunk's compressed or
// uncompressed size in the manifest.
using ChunkBuffer = std::unique_ptr<uint8_t[]>;
using ChunkFuture = std::future<StageResult<ChunkBuffer>>;

// (chunk ids, priority) → one future per id, in the same order: what the
// chunk downloader and the seed downloaders offer, and what chains them.
using ChunkSourceFunction =
    std::function<std::vector<ChunkFuture>(std::span<const uint64_t> chunkIds, uint8_t priority)>;

// The hash type of chunk ids in every chunk stage: the version of the
// manifest's default chunking parameter set (a loaded manifest has one).
uint8_t ChunkHashType(const Manifest& manifest);

// A zstd decompression context that frees itself; one thread at a time.
struct ZstdDContextFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using ZstdDContext = std::unique_ptr<ZSTD_DCtx, ZstdDContextFree>;
ZstdDContext MakeZstdDContext();

// Decompresses `compressedSize` bytes into a new buffer of
// `uncompressedSize` bytes with `context` and checks the id of the whole
// buffer. A frame that yields fewer bytes leaves the rest zero, so the id
// check decides. Failures, code DownloadedCorruptData:
//   "Error decompressing chunk {#chunkId@hex}: {#error}" (zstd's error
//   name; also a frame larger than the buffer);
//   "Error verifying chunk {#chunkId@hex}: Invalid ID {#id@hex}".
StageResult<ChunkBuffer> DecompressChunk(ZSTD_DCtx* context, uint64_t chunkId, const uint8_t* compressed,
                                         uint32_t compressedSize, uint32_t uncompressedSize,
                                         uint8_t hashType);

// What a job gets from a promise abandoned without a value.
inline Failure NoResultFailure() { return Failure("Operation ended without a result"); }

// The value of a ready future; a promise abandoned without a value gives
// NoResultFailure instead of an exception.
template <class T>
StageResult<T> TakeStageResult(std::future<StageResult<T>>& future) {
  try {
    return future.get();
  } catch (const std::future_error&) {
    return NoResultFailure();
  }
}

// A new buffer holding a copy of `size` bytes.
ChunkBuffer CopyChunk(const uint8_t* bytes, uint32_t size);

}  // namespace Kest
