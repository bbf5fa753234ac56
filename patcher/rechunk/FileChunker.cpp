/*
 * Cuts one file into chunks and reports the id, offset and size of each. SplitFile checks the
 * parameters, builds the context that all ranges share and picks a splitter by type. Regions end
 * up in ChunkRange, which fills the context's buffer through Read, asks FindChunkBoundary for each
 * cut and calls back. A range must begin with no buffered bytes, so ChunkRange resets the count on
 * failure as well.
 */
#include "patcher/rechunk/FileChunker.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "patcher/pipeline/ChunkId.h"
#include "patcher/rechunk/ArchiveFormats.h"

namespace Kest {

FileChunker::FileChunker(PatchLogger logger, std::vector<uint8_t> keyBytes, const ChunkingParams& params)
    : logger_(std::move(logger)), keyBytes_(std::move(keyBytes)), params_(params) {}

MaybeType<Failure, void> FileChunker::SplitFile(uint64_t fileSize, uint32_t type, ReadFunction read,
                                                ChunkFoundCallback chunkFound) {
  if (!ValidChunkingParams(params_)) return Failure("Invalid chunking parameters");
  RangeContext context;
  context.read = std::move(read);
  context.chunkFound = std::move(chunkFound);
  // Sized for the longest chunk and left uninitialised, since bytes are cut only after a read has
  // filled them. Parameters passed to ChunkRange must not have a larger maximum; FixedSizeVariant
  // keeps it the same.
  context.buffer = std::make_unique_for_overwrite<uint8_t[]>(params_.maximumSize);
  context.fileSize = fileSize;
  context.type = type;
  switch (type) {
    case kPakFile:
      return SplitPakFile(context, 0, fileSize);
    case kWadFile:
      return SplitWadFile(context, 0, fileSize);
    case kPeFile:
      return SplitPeFile(context, 0, fileSize);
    case kFixedFile4:
    case kFixedFile5:
      return ChunkRange(context, 0, fileSize, FixedSizeVariant(params_));
    case kUnityFile:
      return SplitUnityFile(context, 0, fileSize);
    default:
      return ChunkRange(context, 0, fileSize, params_);
  }
}

MaybeType<Failure, void> FileChunker::ChunkRange(RangeContext& context, uint64_t start, uint64_t end,
                                                 const ChunkingParams& params) {
  if (start >= end) return kSuccess;
  uint8_t* const buffer = context.buffer.get();
  uint64_t readPos = start;
  uint64_t chunkOffset = start;
  for (;;) {
    const auto count =
        static_cast<uint32_t>(std::min<uint64_t>(end - readPos, params.maximumSize - context.buffered));
    auto read = Read(context, buffer + context.buffered, readPos, count);
    if (read.IsFailure()) {
      context.buffered = 0;
      return read;
    }
    context.buffered += count;
    readPos += count;
    const uint8_t* p = buffer;
    while (context.buffered > 0) {
      const uint32_t size = FindChunkBoundary(p, context.buffered, params);
      // With a maximum of 100 and a range of 150 bytes, a first cut at 60 leaves 40. If the search
      // returns all 40, they move to the front and the next read adds the last 50. A piece of the
      // maximum size is final at once, so this break always leaves room to read more.
      if (size == context.buffered && size < params.maximumSize && readPos < end) {
        // The cut may move once more data are read.
        std::memmove(buffer, p, context.buffered);
        break;
      }
      const uint64_t id = ComputeChunkId(p, size, params.hashType);
      auto reported = context.chunkFound(id, chunkOffset, size);
      if (reported.IsFailure()) {
        context.buffered = 0;
        return reported;
      }
      context.buffered -= size;
      p += size;
      chunkOffset += size;
    }
    // Leftover bytes remain only after the break above, which needs data still to read; the
    // range's last piece, however short, has therefore been reported here.
    if (context.buffered == 0 && readPos >= end) return kSuccess;
  }
}

MaybeType<Failure, void> FileChunker::Read(RangeContext& context, void* buffer, uint64_t offset, uint32_t size) {
  auto read = context.read(buffer, offset, size);
  if (read.IsFailure()) read.GetFailure().AddContext("Error reading {size} bytes at offset {offset}", size, offset);
  return read;
}

MaybeType<Failure, std::string> FileChunker::ReadUnityString(RangeContext& context, uint64_t offset, uint64_t end) {
  std::string text;
  uint8_t piece[ArchiveFormat::kUnityStringPiece];
  for (uint64_t position = offset; position < end;) {
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(sizeof piece, end - position));
    auto read = Read(context, piece, position, size);
    if (read.IsFailure()) return std::move(read.GetFailure());
    const auto* zero = static_cast<const uint8_t*>(std::memchr(piece, 0, size));
    if (zero != nullptr) {
      // The NUL isn't part of the result, so callers add 1 to its length to reach the next field.
      text.append(reinterpret_cast<const char*>(piece), static_cast<size_t>(zero - piece));
      return text;
    }
    text.append(reinterpret_cast<const char*>(piece), size);
    position += size;
  }
  return Failure("Truncated string at offset {offset}", offset);
}

}  // namespace Kest
