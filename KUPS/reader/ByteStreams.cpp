/*
 * Moves bytes from a ByteSource to a ByteSink, either inflating them or copying them as they are.
 * The decoder drives both ends: it asks for a new block only when the last one is used up, stops
 * asking after kLastBlock, and calls Commit with the number of bytes in the final output block.
 * FileRangeSource reads a range of a file; BlockSink fills an UncompressedBlocks, Md5Stream
 * digests what it is given, and SizeLimitedSink caps another sink. Success needs input and output
 * to end together, so a sink that never reports its last block cannot succeed by itself.
 */
#include "KUPS/reader/ByteStreams.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "KUPS/Common/LogError.h"
#include "KUPS/reader/SyncRead.h"
#include "platform/FileSystem.h"

namespace Kest::KUPS::Reader {
namespace {

constexpr const char* kDecompressZlib = "Kest::KUPS::Reader::DecompressZlib";

const char* ZlibCodeName(int code) {
  switch (code) {
    case Z_NEED_DICT: return "Z_NEED_DICT";
    case Z_MEM_ERROR: return "Z_MEM_ERROR";
    case Z_DATA_ERROR: return "Z_DATA_ERROR";
    case Z_STREAM_ERROR: return "Z_STREAM_ERROR";
    default: return "Z_UNKNOWN";
  }
}

// Ends the inflate stream on every exit.
struct InflateGuard {
  z_stream* stream;
  ~InflateGuard() { inflateEnd(stream); }
};

// Source and sink blocks may differ in size; each round copies the smaller of what is left in the
// two. The source must flag its last block along with the final bytes: if the output is full and
// the input has not been flagged as ended, the copy fails, even if only an empty block would have
// followed.
bool CopyNone(ByteSource& source, ByteSink& sink) {
  const uint8_t* in = nullptr;
  uint32_t inLength = 0;
  uint32_t inUsed = 0;
  bool sourceDone = false;
  uint8_t* out = nullptr;
  uint32_t outLength = 0;
  uint32_t outUsed = 0;
  bool sinkDone = false;
  bool started = false;
  for (;;) {
    if (inUsed == inLength && !sourceDone) {
      const int r = source.NextBlock(&in, &inLength);
      if (r == kBlockFailed) return false;
      sourceDone = r == kLastBlock;
      inUsed = 0;
    }
    if ((!started || outUsed == outLength) && !sinkDone) {
      const int r = sink.NextBlock(&out, &outLength);
      if (r == kBlockFailed) return false;
      sinkDone = r == kLastBlock;
      outUsed = 0;
      started = true;
    }
    const uint32_t n = std::min(inLength - inUsed, outLength - outUsed);
    if (n > 0) std::memcpy(out + outUsed, in + inUsed, n);
    inUsed += n;
    outUsed += n;
    const bool inputOut = sourceDone && inUsed == inLength;
    const bool outputOut = sinkDone && outUsed == outLength;
    if (inputOut || outputOut) {
      sink.Commit(outUsed);
      return inputOut && outputOut;
    }
  }
}

}  // namespace

// Only sets the counts; BlockSink allocates the blocks one at a time as they are asked for. The
// division rounds up: a total of one block plus 1 byte gives 2 blocks. The sum is done in 64 bits
// because a total near 4 GiB would wrap in 32.
void UncompressedBlocks::Allocate(uint32_t total) {
  Free();
  mTotal = total;
  mBlockCount = static_cast<uint32_t>((uint64_t{total} + kUncompressedBlockSize - 1) /
                                      kUncompressedBlockSize);
}

void UncompressedBlocks::Free() {
  mBlocks.clear();
  mBlocks.shrink_to_fit();
  mBlockCount = 0;
  mTotal = 0;
}

bool UncompressedBlocks::FromArchive(uint32_t tag, int fd, uint64_t offset, uint32_t entrySize,
                                     uint32_t manifestSize) {
  // An empty file succeeds whatever its tag and without a read. It cannot go through the sink,
  // which fails when asked for a block it has no count for.
  if (manifestSize == 0) return true;
  Allocate(manifestSize);
  if (tag != kTagZlib) return false;
  FileRangeSource source(fd, offset, entrySize);
  BlockSink sink(*this);
  // Both tests are needed: the decoder can fill the last block and still fail because the stream
  // did not end properly. After false, the blocks handed out so far remain, so use the contents
  // only after true.
  return DecompressZlib(source, sink) && sink.IsComplete();
}

// Copies piecewise across block borders: a read of 30 bytes that starts 10 before the end of a
// block takes 10 there and 20 from the next. It returns fewer than `count` at the end of the data
// or where a block was never made, and 0 from mTotal onwards.
uint32_t UncompressedBlocks::Copy(uint64_t offset, uint32_t count, uint8_t* buffer) const {
  if (offset >= mTotal) return 0;
  uint32_t at = static_cast<uint32_t>(offset);
  const uint32_t want = std::min<uint32_t>(count, mTotal - at);
  uint32_t done = 0;
  while (done < want) {
    const size_t index = at / kUncompressedBlockSize;
    const uint32_t within = at % kUncompressedBlockSize;
    if (index >= mBlocks.size()) break;
    const uint32_t n = std::min(want - done, mBlocks[index].size - within);
    std::memcpy(buffer + done, mBlocks[index].data.get() + within, n);
    done += n;
    at += n;
  }
  return done;
}

FileRangeSource::FileRangeSource(int fd, uint64_t start, uint32_t count, bool ownsFd)
    : mBuffer(new uint8_t[kRangeSourceBuffer]),
      mFd(fd),
      mStart(start),
      mCount(count),
      mOwnsFd(ownsFd) {}

FileRangeSource::~FileRangeSource() {
  // A borrowed descriptor stays open; OpenOverlappedFile passes ownership, so there the source
  // closes it.
  if (mOwnsFd && mFd >= 0) Platform::GetFileSystem().Close(mFd);
}

// Each call refills the same buffer, so the previous block must be used up first. The last block
// is flagged together with its bytes, as the decoders require; an empty range gives an empty last
// block. A short read is a failure, since the range is expected to exist in full.
int FileRangeSource::NextBlock(const uint8_t** data, uint32_t* length) {
  *data = mBuffer.get();
  *length = 0;
  if (mDelivered >= mCount) return kLastBlock;
  const uint32_t want = std::min(kRangeSourceBuffer, mCount - mDelivered);
  const uint64_t at = mStart + mDelivered;
  uint32_t got = 0;
  // The position is passed in two halves: 0x100000010 becomes low 0x10 and high 1.
  if (!SyncRead(mFd, static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), want, &got,
                mBuffer.get()) ||
      got != want) {
    return kBlockFailed;
  }
  mDelivered += got;
  *length = got;
  return mDelivered < mCount ? kMoreBlocks : kLastBlock;
}

std::unique_ptr<FileRangeSource> OpenOverlappedFile(const char* path, uint32_t startLow,
                                                    uint32_t startHigh, uint32_t count) {
  const int fd = Platform::GetFileSystem().Open(path, O_RDONLY, 0);
  if (fd < 0) return nullptr;
  // Widening startHigh before the shift keeps its bits. The range is not compared with the file's
  // size here; one that runs past the end fails later in NextBlock.
  return std::make_unique<FileRangeSource>(fd, uint64_t{startHigh} << 32 | startLow, count, true);
}

// The number of blocks made so far is the index of the next, so Allocate must have emptied the
// list first. The last block is cut to what remains of the total. The returned pointer survives
// growth of the list, because only the owning pointers move, not the bytes.
int BlockSink::NextBlock(uint8_t** data, uint32_t* length) {
  const size_t index = mBlocks.mBlocks.size();
  if (index >= mBlocks.mBlockCount) return kBlockFailed;
  const uint64_t before = uint64_t{kUncompressedBlockSize} * index;
  const uint32_t size =
      static_cast<uint32_t>(std::min<uint64_t>(kUncompressedBlockSize, mBlocks.mTotal - before));
  UncompressedBlocks::Block block;
  block.data.reset(new uint8_t[size]);
  block.size = size;
  *data = block.data.get();
  *length = size;
  mBlocks.mBlocks.push_back(std::move(block));
  return index + 1 < mBlocks.mBlockCount ? kMoreBlocks : kLastBlock;
}

// Only the last block needs its fill checked, because a decoder asks for another block only when
// the one before is full.
void BlockSink::Commit(uint32_t bytes) {
  const auto& blocks = mBlocks.mBlocks;
  mComplete = blocks.size() == mBlocks.mBlockCount &&
              (blocks.empty() || bytes == blocks.back().size);
}

Md5Stream::Md5Stream() : mBuffer(new uint8_t[kRangeSourceBuffer]) { Md5Init(mDigest); }

int Md5Stream::NextBlock(uint8_t** data, uint32_t* length) {
  // A block is digested when the next one is asked for, since only then is it known to be full;
  // Commit digests the last, possibly partial one.
  if (!mFirst) Md5Update(mDigest, mBuffer.get(), kRangeSourceBuffer);
  mFirst = false;
  *data = mBuffer.get();
  *length = kRangeSourceBuffer;
  return kMoreBlocks;
}

void Md5Stream::Commit(uint32_t bytes) {
  if (!mFirst) Md5Update(mDigest, mBuffer.get(), std::min(bytes, kRangeSourceBuffer));
  Md5Final(mDigest);
}

// mPassed counts space handed out, not bytes written. With a limit of 100 and inner blocks of 64,
// the second block is cut to 36 and flagged as the last. A cut block is therefore not followed by
// another, which matters to Md5Stream, as it would digest its whole buffer on the next call.
int SizeLimitedSink::NextBlock(uint8_t** data, uint32_t* length) {
  if (mInner.NextBlock(data, length) == kBlockFailed) return kBlockFailed;
  const uint32_t room = mLimit - mPassed;
  if (*length > room) *length = room;
  mPassed += *length;
  mLastSize = *length;
  return mPassed < mLimit ? kMoreBlocks : kLastBlock;
}

void SizeLimitedSink::Commit(uint32_t bytes) {
  mInner.Commit(bytes);
  // True only when the whole limit was handed out and the final block was filled, so mCleared
  // means that exactly the expected number of bytes arrived.
  if (mPassed == mLimit && bytes == mLastSize) {
    mLimit = 0;
    mPassed = 0;
    mLastSize = 0;
    mCleared = true;
  }
}

bool DecompressZlib(ByteSource& source, ByteSink& sink) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) {
    LogPrintf(kLogError, Log::FailureCategories(), "%s: zlib inflate failed with code %s.",
              kDecompressZlib, ZlibCodeName(Z_MEM_ERROR));
    return false;
  }
  InflateGuard guard{&stream};
  bool sourceDone = false;
  bool sinkDone = false;
  uint32_t outLength = 0;
  int last = Z_OK;
  for (;;) {
    if (!sourceDone && stream.avail_in == 0) {
      const uint8_t* in = nullptr;
      uint32_t length = 0;
      const int r = source.NextBlock(&in, &length);
      if (r == kBlockFailed) return false;
      sourceDone = r == kLastBlock;
      // zlib declares next_in without const by default, but inflate does not write to the input.
      stream.next_in = const_cast<Bytef*>(in);
      stream.avail_in = length;
    }
    if (!sinkDone && stream.avail_out == 0) {
      uint8_t* out = nullptr;
      const int r = sink.NextBlock(&out, &outLength);
      if (r == kBlockFailed) return false;
      sinkDone = r == kLastBlock;
      stream.next_out = out;
      stream.avail_out = outLength;
    }
    // No input is left although the stream has not ended: the data is cut short, or the source
    // gave an empty block. The checks after the loop turn this into a failure.
    if (stream.avail_in == 0) break;
    // inflate is called even when the sink is full, because the end mark and checksum of the
    // stream need no output space. Z_BUF_ERROR then means that no progress was possible, so the
    // data is longer than the sink allows.
    const bool noSpace = stream.avail_out == 0;
    last = inflate(&stream, Z_NO_FLUSH);
    if (noSpace && last == Z_BUF_ERROR) {
      LogPrintf(kLogError, Log::FailureCategories(),
                "%s: Decompress ran out of sink buffer space: not all compressed data was "
                "consumed (%lu B read).",
                kDecompressZlib, stream.total_in);
      return false;
    }
    if (last == Z_NEED_DICT || last == Z_MEM_ERROR || last == Z_DATA_ERROR ||
        last == Z_STREAM_ERROR) {
      if (stream.msg != nullptr) {
        LogPrintf(kLogError, Log::FailureCategories(), "%s: zlib inflate failed with code %s: %s.",
                  kDecompressZlib, ZlibCodeName(last), stream.msg);
      } else {
        LogPrintf(kLogError, Log::FailureCategories(), "%s: zlib inflate failed with code %s.",
                  kDecompressZlib, ZlibCodeName(last));
      }
      return false;
    }
    if (last == Z_STREAM_END) break;
  }
  // Bytes after the end of the zlib stream are an error, as is a source that has not yet flagged
  // its last block.
  if (!sourceDone || stream.avail_in > 0) {
    LogPrintf(kLogError, Log::FailureCategories(),
              "%s: Decompress failed: not all compressed data was consumed (%lu B read).",
              kDecompressZlib, stream.total_in);
    return false;
  }
  // The final block is full here, so its whole length is committed. A stream cut off inside its
  // trailing checksum also gets this far with its output complete; the test of `last` is what
  // rejects it.
  if (sinkDone && stream.avail_out == 0) {
    sink.Commit(outLength);
    return last == Z_STREAM_END;
  }
  LogPrintf(kLogError, Log::FailureCategories(),
            "%s: Decompress failed: not all decompressed data was written (%lu B written).",
            kDecompressZlib, stream.total_out);
  return false;
}

// An unknown tag fails without touching the source or the sink, and without a log line.
bool DecompressByTag(uint32_t tag, ByteSource& source, ByteSink& sink) {
  if (tag == kTagZlib) return DecompressZlib(source, sink);
  if (tag == kTagNone) return CopyNone(source, sink);
  return false;
}

}  // namespace Kest::KUPS::Reader
