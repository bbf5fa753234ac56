/*
 * Turns a chunk's compressed bytes into bytes whose id has been recomputed and compared, and
 * supplies the small helpers around that step. The caller brings the zstd context, so one context
 * can serve many chunks in turn.
 */
#include "patcher/pipeline/ChunkCodec.h"

#include <cstring>
#include <string>

#include "patcher/base/FailureCode.h"
#include "patcher/pipeline/ChunkId.h"

namespace Kest {

uint8_t ChunkHashType(const Manifest& manifest) {
  const ChunkingParameterSet* params = manifest.FindChunkingParams(0);
  return params != nullptr ? params->version() : 0;
}

ZstdDContext MakeZstdDContext() { return ZstdDContext(ZSTD_createDCtx()); }

StageResult<ChunkBuffer> DecompressChunk(ZSTD_DCtx* context, uint64_t chunkId, const uint8_t* compressed,
                                         uint32_t compressedSize, uint32_t uncompressedSize,
                                         uint8_t hashType) {
  ChunkBuffer buffer = std::make_unique_for_overwrite<uint8_t[]>(uncompressedSize);
  const size_t produced =
      ZSTD_decompressDCtx(context, buffer.get(), uncompressedSize, compressed, compressedSize);
  if (ZSTD_isError(produced)) {
    return Failure(FailureCode::DownloadedCorruptData, "Error decompressing chunk {#chunkId@hex}: {#error}",
                   chunkId, std::string(ZSTD_getErrorName(produced)));
  }
  // The array starts uninitialized and the id covers all of it, so the tail needs fixed contents:
  // a 90-byte frame for a 100-byte chunk gets bytes 90 to 99 zeroed.
  if (produced < uncompressedSize) std::memset(buffer.get() + produced, 0, uncompressedSize - produced);
  const uint64_t id = ComputeChunkId(buffer.get(), uncompressedSize, hashType);
  if (id != chunkId) {
    return Failure(FailureCode::DownloadedCorruptData, "Error verifying chunk {#chunkId@hex}: Invalid ID {#id@hex}",
                   chunkId, id);
  }
  return buffer;
}

ChunkBuffer CopyChunk(const uint8_t* bytes, uint32_t size) {
  ChunkBuffer copy = std::make_unique_for_overwrite<uint8_t[]>(size);
  // memcpy requires valid pointers even for zero bytes, so an empty chunk skips it.
  if (size != 0) std::memcpy(copy.get(), bytes, size);
  return copy;
}

}  // namespace Kest
