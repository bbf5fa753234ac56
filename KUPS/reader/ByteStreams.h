// Byte sources and sinks of the runtime reader, the in-memory blocks of an
// inflated archive entry, and the decompressors between them. A source hands
// out blocks to read, a sink buffers to fill; NextBlock results are
// kLastBlock (this one is the last; it may be empty), kMoreBlocks or
// kBlockFailed. Each object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Crypto.h"

namespace Kest::KUPS::Reader {

inline constexpr int kLastBlock = 0;
inline constexpr int kMoreBlocks = 1;
inline constexpr int kBlockFailed = 2;

// Compression tags of archived files.
inline constexpr uint32_t kTagZlib = 0x42494C5Au;  // "ZLIB"
inline constexpr uint32_t kTagNone = 0x454E4F4Eu;  // "NONE"

inline constexpr uint32_t kUncompressedBlockSize = 0x40000;  // 256 KiB
inline constexpr uint32_t kRangeSourceBuffer = 65536;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual int NextBlock(const uint8_t** data, uint32_t* length) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual int NextBlock(uint8_t** data, uint32_t* length) = 0;
  // The bytes written into the current buffer (the last one handed out).
  virtual void Commit(uint32_t bytes) = 0;
};

// The inflated bytes of one archive entry in blocks of 256 KiB (the last one
// holds the rest). A block's memory is allocated only when a BlockSink hands
// it out, so memory follows the bytes actually produced.
class UncompressedBlocks {
 public:
  struct Block {
    std::unique_ptr<uint8_t[]> data;
    uint32_t size = 0;
  };

  // Sets the total and the block count; allocates nothing.
  void Allocate(uint32_t total);
  // Inflates the "ZLIB" entry (offset, size) of the open data file into
  // blocks of exactly `manifestSize` bytes; nothing for a size of 0. False
  // for another tag, a read error, or bytes that do not decode to exactly
  // that size.
  bool FromArchive(uint32_t tag, int fd, uint64_t offset, uint32_t entrySize,
                   uint32_t manifestSize);
  void Free();

  // Copies up to `count` bytes at `offset`; the bytes copied.
  uint32_t Copy(uint64_t offset, uint32_t count, uint8_t* buffer) const;

  uint32_t Total() const { return mTotal; }
  uint32_t BlockCount() const { return mBlockCount; }
  uint32_t BlockSize() const { return kUncompressedBlockSize; }
  const std::vector<Block>& Blocks() const { return mBlocks; }

 private:
  friend class BlockSink;
  std::vector<Block> mBlocks;  // those handed out so far
  uint32_t mBlockCount = 0;
  uint32_t mTotal = 0;
};

// Reads `count` bytes of a descriptor from a 64-bit start in 64 KiB pieces
// through SyncRead. A read that ends early fails.
class FileRangeSource final : public ByteSource {
 public:
  FileRangeSource(int fd, uint64_t start, uint32_t count, bool ownsFd = false);
  ~FileRangeSource() override;
  FileRangeSource(const FileRangeSource&) = delete;
  FileRangeSource& operator=(const FileRangeSource&) = delete;
  int NextBlock(const uint8_t** data, uint32_t* length) override;

 private:
  std::unique_ptr<uint8_t[]> mBuffer;
  int mFd;
  uint64_t mStart;
  uint32_t mCount;
  uint32_t mDelivered = 0;
  bool mOwnsFd;
};

// A source over its own read-only descriptor of `path` (closed with it);
// null when the file does not open.
std::unique_ptr<FileRangeSource> OpenOverlappedFile(const char* path, uint32_t startLow,
                                                    uint32_t startHigh, uint32_t count);

// Hands out the blocks of an UncompressedBlocks in order.
class BlockSink final : public ByteSink {
 public:
  explicit BlockSink(UncompressedBlocks& blocks) : mBlocks(blocks) {}
  int NextBlock(uint8_t** data, uint32_t* length) override;
  void Commit(uint32_t bytes) override;
  // Every block was handed out and the last one filled.
  bool IsComplete() const { return mComplete; }

 private:
  UncompressedBlocks& mBlocks;
  bool mComplete = false;
};

// Hashes every byte written into it with MD5.
class Md5Stream final : public ByteSink {
 public:
  Md5Stream();
  int NextBlock(uint8_t** data, uint32_t* length) override;
  void Commit(uint32_t bytes) override;
  // The 16-byte digest, valid after Commit.
  const uint8_t* Digest() const { return mDigest.digest; }

 private:
  std::unique_ptr<uint8_t[]> mBuffer;
  Md5Digest mDigest;
  bool mFirst = true;
};

// Passes at most `limit` bytes of buffers on to an inner sink. When exactly
// the limit was committed the limit is cleared.
class SizeLimitedSink final : public ByteSink {
 public:
  SizeLimitedSink(ByteSink& inner, uint32_t limit) : mInner(inner), mLimit(limit) {}
  int NextBlock(uint8_t** data, uint32_t* length) override;
  void Commit(uint32_t bytes) override;
  // True once exactly the limit was written.
  bool LimitCleared() const { return mCleared; }
  uint32_t Limit() const { return mLimit; }

 private:
  ByteSink& mInner;
  uint32_t mLimit;
  uint32_t mPassed = 0;
  uint32_t mLastSize = 0;
  bool mCleared = false;
};

// Inflates a zlib stream from the source into the sink; true only when the
// stream ends, every input byte was used and the sink's last buffer is full.
bool DecompressZlib(ByteSource& source, ByteSink& sink);

// "ZLIB": DecompressZlib; "NONE": a copy that succeeds only when input and
// output end together; any other tag fails.
bool DecompressByTag(uint32_t tag, ByteSource& source, ByteSink& sink);

}  // namespace Kest::KUPS::Reader
