/*
 * Tests the reading side of archives: inflating a stored entry into blocks, passing decompressed
 * data through a size limit into an MD5 stream, and positional reads that are limited in number.
 * The fixture surrounds each stored entry with junk, so a wrong offset or length shows up as wrong
 * data. For the read limit, a replacement file system holds reads back until the test lets them
 * go.
 */
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "KUPS/reader/ByteStreams.h"
#include "KUPS/reader/SyncRead.h"
#include "foundation/Crypto.h"
#include "foundation/tests/AllLevelsLog.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::KUPS::Reader {
namespace {

// A fixed start makes the bytes repeatable, and a shorter pattern is a prefix of a longer one.
// Masking to six bits leaves 64 possible values, which gives deflate something to gain.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24 & 0x3F);  // compressible, not trivial
  }
  return bytes;
}

std::string Deflate(const std::string& bytes) {
  // size goes in as the room available and comes back as the length used, so the string is cut to
  // it afterwards.
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size,
                     reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()),
            Z_OK);
  out.resize(size);
  return out;
}

class ByteStreamsTest : public ::testing::Test {
 protected:
  // Writes junk, then the stored bytes; opens the file. The entry starts at 7.
  int Store(const std::string& stored) {
    // Seven bytes of junk precede the entry, matching the offset 7 that the tests pass, and "tail"
    // follows it so that reading past the entry meets foreign bytes.
    const std::string path = dir_.Write("data", "1234567" + stored + "tail");
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_;
  }
  ~ByteStreamsTest() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Logged(const std::string& text) const {
    CapturedLog::Line line;
    return log_.Find(text, &line);
  }

  Kest::TestSupport::TempDir dir_;
  LogEverything levels_;
  CapturedLog log_;
  int fd_ = -1;
};

// 600000 bytes fill two blocks of 262144 and leave 75712 for the third, so the last block is cut
// to what remains.
TEST_F(ByteStreamsTest, ZlibEntryFillsBlocksOfItsSize) {
  const std::string bytes = Pattern(600000);
  const std::string stored = Deflate(bytes);
  const int fd = Store(stored);
  UncompressedBlocks blocks;
  ASSERT_TRUE(blocks.FromArchive(kTagZlib, fd, 7, static_cast<uint32_t>(stored.size()), 600000));
  ASSERT_EQ(blocks.Blocks().size(), 3u);
  EXPECT_EQ(blocks.Blocks()[0].size, 262144u);
  EXPECT_EQ(blocks.Blocks()[1].size, 262144u);
  EXPECT_EQ(blocks.Blocks()[2].size, 75712u);
  std::vector<uint8_t> buffer(100);
  // The range straddles the first boundary: 50 bytes come from the end of block 0 and 50 from the
  // start of block 1.
  EXPECT_EQ(blocks.Copy(262144 - 50, 100, buffer.data()), 100u);
  EXPECT_EQ(std::memcmp(buffer.data(), bytes.data() + 262144 - 50, 100), 0);
  // Four bytes are left at this offset, so a request for ten is shortened; at the very end it
  // yields 0.
  EXPECT_EQ(blocks.Copy(600000 - 4, 10, buffer.data()), 4u);
  EXPECT_EQ(blocks.Copy(600000, 10, buffer.data()), 0u);
  // Cut to 32 bits this offset would become 0 and return ten bytes, so it shows that the offset is
  // handled in 64 bits.
  EXPECT_EQ(blocks.Copy(uint64_t{1} << 32, 10, buffer.data()), 0u);
}

// The entry inflates to 5000 bytes, and a declared size one less or one more must fail. The same
// object is used throughout, so a failed call must not spoil the next one.
TEST_F(ByteStreamsTest, ZlibEntriesOfTheWrongSizeFail) {
  const std::string stored = Deflate(Pattern(5000));
  const int fd = Store(stored);
  const uint32_t size = static_cast<uint32_t>(stored.size());
  UncompressedBlocks blocks;
  EXPECT_FALSE(blocks.FromArchive(kTagZlib, fd, 7, size, 4999));  // inflates to more
  EXPECT_FALSE(blocks.FromArchive(kTagZlib, fd, 7, size, 5001));  // to fewer
  EXPECT_TRUE(Logged("Decompress failed: not all decompressed data was written (5000 B written)."));
  EXPECT_FALSE(blocks.FromArchive(kTagNone, fd, 7, size, 5000));
  EXPECT_TRUE(blocks.FromArchive(kTagZlib, fd, 7, size, 0));  // size 0 reads nothing
  EXPECT_TRUE(blocks.Blocks().empty());
  // Starting one byte late loses the first byte of the zlib header; the size is lowered by one to
  // keep the end in place.
  EXPECT_FALSE(blocks.FromArchive(kTagZlib, fd, 8, size - 1, 5000));  // not a stream
  EXPECT_TRUE(Logged("zlib inflate failed with code Z_DATA_ERROR"));
}

// The declared size bounds the memory from above, and the data really inflated bounds it in turn.
// A megabyte of zeros declared as 100 bytes gets one block of 100.
TEST_F(ByteStreamsTest, BombsAllocateOnlyWhatTheyInflate) {
  const std::string stored = Deflate(std::string(1 << 20, '\0'));
  const int fd = Store(stored);
  UncompressedBlocks blocks;
  EXPECT_FALSE(blocks.FromArchive(kTagZlib, fd, 7, static_cast<uint32_t>(stored.size()), 100));
  ASSERT_EQ(blocks.Blocks().size(), 1u);
  EXPECT_EQ(blocks.Blocks()[0].size, 100u);
  const std::string small = Deflate(Pattern(1024));
  const int other = Store(small);
  // Declares almost 4 GiB for 1024 real bytes. The call fails because too little comes out, but
  // blocks are handed out as data arrives and not up front.
  EXPECT_FALSE(blocks.FromArchive(kTagZlib, other, 7, static_cast<uint32_t>(small.size()),
                                  0xFFFFFFFFu));
  // One block handed out for the kilobyte, none of the other 16,383.
  EXPECT_EQ(blocks.Blocks().size(), 1u);
  ::close(other);
}

// The expected digest is taken over the plain bytes, so the deflated and the plain entry must both
// lead to it. The limit has to be met exactly: one byte less or more than 1 << 20 fails.
TEST_F(ByteStreamsTest, Md5ChainOverAnOpenedFile) {
  const std::string bytes = Pattern(1 << 20);
  const std::string stored = Deflate(bytes);
  const std::string path = dir_.Write("pair.dat", "xx" + stored);
  Md5Digest want;
  ASSERT_TRUE(Md5Init(want));
  Md5Update(want, bytes.data(), bytes.size());
  ASSERT_TRUE(Md5Final(want));
  struct Case {
    uint32_t tag;
    std::string stored;
    uint32_t limit;
    bool ok;
  } const cases[] = {
      {kTagZlib, stored, 1u << 20, true},
      {kTagZlib, stored, (1u << 20) - 1, false},
      {kTagZlib, stored, (1u << 20) + 1, false},
      {kTagNone, bytes, 1u << 20, true},
      {kTagNone, bytes, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const std::string file = dir_.Write("entry", "xx" + c.stored);
    auto source = OpenOverlappedFile(file.c_str(), 2, 0, static_cast<uint32_t>(c.stored.size()));
    ASSERT_NE(source, nullptr);
    Md5Stream md5;
    // The limit stands in front of the digest, so data passes the size check on its way into MD5.
    SizeLimitedSink limited(md5, c.limit);
    // Too little data shows up only at the end, which is why LimitCleared is asked after
    // decompression has succeeded.
    const bool ok = DecompressByTag(c.tag, *source, limited) && limited.LimitCleared();
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(std::memcmp(md5.Digest(), want.digest, 16), 0);
    }
  }
  EXPECT_EQ(OpenOverlappedFile((dir_ / "missing").c_str(), 0, 0, 1), nullptr);
}

// Holds every positional read until released, counting those inside.
class SlowReads : public Platform::FileSystem {
 public:
  // Replaces the file system behind the platform calls and remembers the former one for the
  // destructor. Reads must have finished by then, so the test joins its threads first.
  SlowReads() { previous_ = Platform::SetFileSystem(this); }
  ~SlowReads() override { Platform::SetFileSystem(previous_); }
  ssize_t ReadAt(int fd, void* data, size_t size, int64_t offset) override {
    std::unique_lock<std::mutex> hold(lock_);
    // Counted before the wait, so a held read is already visible to WaitInside.
    ++inside_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return released_ > 0; });
    // A passing read uses up one release, so Release(1) lets a single read through however many
    // are waiting.
    --released_;
    --inside_;
    // The real read runs without the lock, so other reads can enter meanwhile.
    hold.unlock();
    // Naming the base class runs the real read; an unqualified call would come back to this
    // override.
    return FileSystem::ReadAt(fd, data, size, offset);
  }
  bool WaitInside(int count) {
    std::unique_lock<std::mutex> hold(lock_);
    // Gives up after ten seconds and returns false, so a missing read fails the test and does not
    // hang it.
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return inside_ == count; });
  }
  void Release(int count) {
    std::lock_guard<std::mutex> hold(lock_);
    released_ += count;
    // Held reads and WaitInside share one condition variable, so waking a single thread could pick
    // the wrong one.
    changed_.notify_all();
  }
  int Inside() {
    std::lock_guard<std::mutex> hold(lock_);
    return inside_;
  }

 private:
  Platform::FileSystem* previous_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  int inside_ = 0;
  int released_ = 0;
};

// Five readers start while reads are held, and four of them get in.
TEST_F(ByteStreamsTest, AtMostFourReadsAreInFlight) {
  const int fd = Store("abcdefgh");
  SlowReads slow;
  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 5; ++i) {
    readers.emplace_back([&] {
      char buffer[4];
      uint32_t got = 0;
      if (SyncRead(fd, 7, 0, 4, &got, buffer) && got == 4 && std::memcmp(buffer, "abcd", 4) == 0)
        ++done;
    });
  }
  ASSERT_TRUE(slow.WaitInside(4));
  // Gives a fifth read time to appear if the limit did not hold it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(slow.Inside(), 4);  // the fifth waits for a token
  slow.Release(1);
  EXPECT_TRUE(slow.WaitInside(4));  // one ended, the fifth came in
  // With the one before, this makes five releases for five reads; with fewer, join would wait for
  // a read that is still held.
  slow.Release(4);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(done.load(), 5);
}

TEST_F(ByteStreamsTest, FailedReadsLogTheirResult) {
  char buffer[4];
  // Starts with a value other than 0, so the check below proves that a failed read sets the count.
  uint32_t got = 7;
  EXPECT_FALSE(SyncRead(-1, 0, 0, 4, &got, buffer));
  EXPECT_EQ(got, 0u);
  // ERROR_INVALID_HANDLE as a result: 0x80070006.
  EXPECT_TRUE(Logged("AsyncRead or SyncToken::Wait failed with error \""));
  // The same 32 bits read as a signed number: 0x80070006 is 2147942406, and less 2^32 that is
  // -2147024890.
  EXPECT_TRUE(Logged("(-2147024890)."));
  EXPECT_TRUE(SyncRead(-1, 0, 0, 0, &got, buffer));  // nothing asked, nothing read
}

}  // namespace
}  // namespace Kest::KUPS::Reader
