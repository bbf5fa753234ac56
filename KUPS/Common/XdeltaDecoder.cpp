/*
 * Applies a VCDIFF patch file to a source file and writes the patched file. The public call opens
 * the three files and hands the streams to a private step, which measures the source, preloads its
 * start into a block cache and feeds the patch piece by piece to the decoder. The decoder pulls
 * source bytes back through the cache adapter and pushes finished windows to the output sink. The
 * cache blocks live inside the object's source buffer, so a second decode on the same object must
 * not start before the first returns.
 */
#include "KUPS/Common/XdeltaDecoder.h"

#include <cstring>
#include <string>

#include "KUPS/Common/LogError.h"
#include "KUPS/Common/SourceBlockCache.h"
#include "KUPS/Common/VcdiffDecoder.h"
#include "KUPS/Common/VcdiffFormat.h"
#include "foundation/Format.h"
#include "foundation/Path.h"

namespace Kest::KUPS::Common {
namespace {

constexpr const char* kDecodeName = "Kest::KUPS::Common::XdeltaDecoder::Decode";

Failure TextFailure(std::string text) {
  Failure failure;
  failure.message = FailureMessage(std::move(text));
  return failure;
}

// The source file behind the block cache: blocks that are not cached are
// read into the buffer of the least recently used one.
class CachedFileSource : public PatchSource {
 public:
  // The file and cache are borrowed; the cache must already hold blocks whose buffers are
  // `blockSize` bytes long, because a miss reads that many into a reused one.
  CachedFileSource(FILE* file, uint64_t size, uint64_t blockSize, SourceBlockCache& cache)
      : file_(file), size_(size), blockSize_(blockSize), cache_(cache) {}

  uint64_t Size() const override { return size_; }

  // Splits the request at block borders. With 4096-byte blocks, 10 bytes at offset 8190 take 2
  // from block 1 (within 4094), then 8 from block 2. On false, `out` may already be partly filled.
  bool Read(uint64_t offset, std::span<uint8_t> out) override {
    while (!out.empty()) {
      const uint64_t number = offset / blockSize_;
      const uint64_t within = offset % blockSize_;
      SourceBlockCache::Block* block = number == lastNumber_ && lastBlock_ != nullptr
                                           ? lastBlock_
                                           : GetSourceBlock(number);
      // A block's count can be below the block size, at the end of the file or after a short read,
      // so this check is what rejects ranges past the end; `size_` is not consulted here.
      if (block == nullptr || within >= block->count) return false;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), block->count - within));
      std::memcpy(out.data(), block->bytes + within, n);
      out = out.subspan(n);
      offset += n;
    }
    return true;
  }

 private:
  // The block, fetched into the cache on a miss; null when it cannot be read.
  SourceBlockCache::Block* GetSourceBlock(uint64_t number) {
    SourceBlockCache::Block* block = cache_.Find(number);
    if (block == nullptr) {
      uint8_t* buffer = cache_.LeastRecentBuffer();
      std::clearerr(file_);
      // Keeps the byte offset within a signed 64-bit value: at 4096 bytes a block, the largest
      // number accepted is 2^51 - 1.
      if (buffer == nullptr || number > INT64_MAX / blockSize_ ||
          fseeko(file_, static_cast<off_t>(number * blockSize_), SEEK_SET) != 0)
        return nullptr;
      const size_t got = std::fread(buffer, 1, blockSize_, file_);
      block = cache_.Put(number, {buffer, got});
    }
    // After construction the cache changes only in this method, and the pair is renewed on each
    // fetch, so Read can reuse the pointer without another look-up.
    lastNumber_ = number;
    lastBlock_ = block;
    return block;
  }

  FILE* file_;
  uint64_t size_;
  uint64_t blockSize_;
  SourceBlockCache& cache_;
  uint64_t lastNumber_ = UINT64_MAX;
  SourceBlockCache::Block* lastBlock_ = nullptr;  // the front of the cache
};

}  // namespace

DecodeResult XdeltaDecoder::Decode(const char* source, const char* patch, const char* patched,
                                   uint64_t outputLimit) {
  LogPrintf(kLogOkay, Log::ProgressCategories(),
            "%s: Applying patch-file (\"%s\") to original-file (\"%s\") to create patched-file "
            "(\"%s\").",
            kDecodeName, patch, source, patched);
  FILE* sourceFile = OpenStdioFile(source, "rb");
  if (sourceFile == nullptr) return TextFailure(Format("Failed to open %1", source));
  FILE* patchFile = OpenStdioFile(patch, "rb");
  if (patchFile == nullptr) {
    std::fclose(sourceFile);
    return TextFailure(Format("Failed to open %1", patch));
  }
  // Opened last because "wb" empties an existing file: a missing source or patch leaves the old
  // one untouched. A decode that fails later leaves its partial output on disk.
  FILE* patchedFile = OpenStdioFile(patched, "wb");
  if (patchedFile == nullptr) {
    std::fclose(patchFile);
    std::fclose(sourceFile);
    return TextFailure(Format("Failed to open %1", patched));
  }
  DecodeResult result = DecodeVcdiffStreams(sourceFile, patchFile, patchedFile, outputLimit);
  std::fclose(patchFile);
  std::fclose(sourceFile);
  // Buffered bytes reach the disk at the close: a full disk shows here.
  if (std::fclose(patchedFile) != 0 && !result.IsFailure()) return Failure("Failed to write");
  return result;
}

DecodeResult XdeltaDecoder::DecodeVcdiffStreams(FILE* source, FILE* input, FILE* output,
                                                uint64_t outputLimit) {
  if (!sourceBuffer_) {
    sourceBuffer_.reset(new uint8_t[kSourceBufferSize]);
    sourceBufferSize_ = kSourceBufferSize;
    inputBuffer_.reset(new uint8_t[kInputBufferSize]);
    inputBufferSize_ = kInputBufferSize;
  }
  if (fseeko(source, 0, SEEK_END) != 0) return Failure("Failed to seek");
  const off_t end = ftello(source);
  if (end < 0 || fseeko(source, 0, SEEK_SET) != 0) return Failure("Failed to seek");
  const uint64_t sourceSize = static_cast<uint64_t>(end);

  // A source that fits the buffer is one block, read once; a larger one is
  // served in 4 KiB blocks, the first 64 MiB preloaded.
  const size_t read = std::fread(sourceBuffer_.get(), 1, sourceBufferSize_, source);
  // A 10,000-byte source gives one block with count 10,000; a 100 MiB source gives 67108864 / 4096
  // = 16384 cached blocks.
  const uint64_t blockSize = sourceSize <= sourceBufferSize_ ? sourceBufferSize_ : kSourceBlockSize;
  SourceBlockCache cache(sourceBufferSize_ / blockSize);
  for (uint64_t k = 0; k < cache.Capacity(); ++k) {
    const uint64_t offset = k * blockSize;
    // Slices beyond what was read are still entered, with count 0, so each slot owns a buffer that
    // a later miss can reuse.
    const uint64_t count = offset < read ? std::min<uint64_t>(blockSize, read - offset) : 0;
    cache.Put(k, {sourceBuffer_.get() + offset, count});
  }
  CachedFileSource cachedSource(source, sourceSize, blockSize, cache);
  StdioPatchSink sink(output);
  VcdiffDecoder decoder(&cachedSource, sink, cancel_);
  decoder.SetTargetLimit(outputLimit);
  auto failed = [&decoder]() -> DecodeResult {
    // An unreadable source has no case of its own: it takes the default branch and is told apart
    // by its code.
    switch (decoder.GetError()) {
      case VcdiffDecoder::Error::kSink:
        return Failure("Failed to write");
      case VcdiffDecoder::Error::kCancelled:
        return Failure("Cancelled");
      default:
        // Whoever made the patch is told what to change.
        if (decoder.Code() == Vcdiff::kCodeNoSecondary) return TextFailure(decoder.Message());
        return TextFailure(Format("!!! INVALID %1 %2 !!!\n", decoder.Message(), decoder.Code()));
    }
  };
  for (;;) {
    const size_t got = std::fread(inputBuffer_.get(), 1, inputBufferSize_, input);
    if (got > 0 && !decoder.Feed({inputBuffer_.get(), got})) return failed();
    // A patch of exactly 16 MiB fills the buffer twice; the third read gets 0 bytes, skips Feed
    // and ends the loop.
    if (got < inputBufferSize_) break;  // that was the last input
  }
  // Feed accepts a partial window while waiting for more, so a patch cut short inside one is
  // detected here.
  if (!decoder.Finish()) return failed();
  std::clearerr(source);
  if (fseeko(source, 0, SEEK_END) != 0) return Failure("Failed to seek");
  return std::monostate{};
}

}  // namespace Kest::KUPS::Common
