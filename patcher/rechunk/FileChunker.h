// One file's chunking: a splitter chosen by the file's type divides it into
// regions (headers, tables and each archive member apart), and each region
// is cut into content-defined chunks whose ids are reported to a callback.
// A FileChunker is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Failure.h"
#include "patcher/base/PatchLogger.h"
#include "patcher/rechunk/ContentChunking.h"

namespace Kest {

class FileChunker {
 public:
  // Reads exactly `size` bytes at `offset` into `buffer`.
  using ReadFunction = std::function<MaybeType<Failure, void>(void* buffer, uint64_t offset, uint32_t size)>;
  // One chunk: its id, its offset in the file, its size. A failure ends the
  // split and is returned as it is.
  using ChunkFoundCallback = std::function<MaybeType<Failure, void>(uint64_t chunkId, uint64_t offset, uint32_t size)>;

  // The state shared by all ranges of one file. Between ranges the buffer
  // holds no bytes.
  struct RangeContext {
    ReadFunction read;
    ChunkFoundCallback chunkFound;
    std::unique_ptr<uint8_t[]> buffer;  // maximum-size bytes
    uint32_t buffered = 0;              // bytes at the start of `buffer` not yet cut
    uint64_t fileSize = 0;
    uint32_t type = 0;
  };

  // The file types, as the manifest's type byte gives them.
  enum FileType : uint32_t {
    kPlainFile = 0,
    kPakFile = 1,
    kWadFile = 2,
    kPeFile = 3,
    kFixedFile4 = 4,
    kFixedFile5 = 5,
    kUnityFile = 6,
  };

  // `keyBytes`: the pak index key (empty when the file has none).
  FileChunker(PatchLogger logger, std::vector<uint8_t> keyBytes, const ChunkingParams& params);

  // Chunks the whole file of `fileSize` bytes by its `type` (1 pak, 2 WAD,
  // 3 PE, 4 and 5 fixed-size pieces, 6 UnityFS, anything else the normal
  // parameters over the whole file). Fails with the first failure of a
  // read, of the callback or of the file's format; "Invalid chunking
  // parameters" (code 0) when the set fails ValidChunkingParams. Chunks
  // reported before a failure stay reported.
  MaybeType<Failure, void> SplitFile(uint64_t fileSize, uint32_t type, ReadFunction read,
                                     ChunkFoundCallback chunkFound);

  // Cuts [start, end) of the file with `params` and reports each chunk in
  // file order; the chunks tile the range.
  static MaybeType<Failure, void> ChunkRange(RangeContext& context, uint64_t start, uint64_t end,
                                             const ChunkingParams& params);

  // The read function; a failure gets the context "Error reading {size}
  // bytes at offset {offset}", its code kept.
  static MaybeType<Failure, void> Read(RangeContext& context, void* buffer, uint64_t offset, uint32_t size);

  // The NUL-terminated string at `offset`, read in pieces of at most 64
  // bytes and not past `end`: "Truncated string at offset {offset}" when
  // no NUL comes first.
  static MaybeType<Failure, std::string> ReadUnityString(RangeContext& context, uint64_t offset, uint64_t end);

  MaybeType<Failure, void> SplitPeFile(RangeContext& context, uint64_t start, uint64_t end);
  MaybeType<Failure, void> SplitPakFile(RangeContext& context, uint64_t start, uint64_t end);
  MaybeType<Failure, void> SplitWadFile(RangeContext& context, uint64_t start, uint64_t end);
  MaybeType<Failure, void> SplitUnityFile(RangeContext& context, uint64_t start, uint64_t end);

 private:
  PatchLogger logger_;
  std::vector<uint8_t> keyBytes_;
  ChunkingParams params_;
};

}  // namespace Kest
