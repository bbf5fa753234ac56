/*
 * Checks the bundle format at byte level over an in-memory file system. Footer, Entry and Concat
 * put a file together by hand, so that a test can break one field at a time, and Read stores it,
 * opens it again and reduces the result to "ok" or the failure's message. A bundle is its chunk
 * data, then 16 bytes per entry, then a 20-byte footer, with numbers in little-endian order. The
 * fixture gives each test a fresh file system, so files and injected faults do not carry over.
 */
#include "patcher/seed/Bundle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "patcher/base/LittleEndian.h"
#include "patcher/base/tests/MemoryFileSystem.h"

namespace Kest {
namespace {

using PatcherTesting::FaultRule;
using PatcherTesting::FsFault;
using PatcherTesting::FsOp;
using PatcherTesting::MemoryFileSystem;

// The id takes bytes 0 to 7, the count 8 to 11, the version 12 and 13, and the magic 16 to 19;
// bytes 14 and 15 stay zero.
std::vector<uint8_t> Footer(uint32_t count, uint8_t major = 1, uint8_t minor = 0, const char* magic = "KBUN") {
  std::vector<uint8_t> footer(20, 0);
  StoreLe(footer.data(), 0x1234, 8);
  StoreLe(footer.data() + 8, count, 4);
  footer[12] = major;
  footer[13] = minor;
  std::memcpy(footer.data() + 16, magic, 4);
  return footer;
}

std::vector<uint8_t> Entry(uint64_t id, uint32_t uncompressed, uint32_t compressed) {
  std::vector<uint8_t> entry(16);
  StoreLe(entry.data(), id, 8);
  StoreLe(entry.data() + 8, uncompressed, 4);
  StoreLe(entry.data() + 12, compressed, 4);
  return entry;
}

class BundleFooterTest : public ::testing::Test {
 protected:
  // Stores `bytes` as the bundle and reads its table; "ok" or the failure.
  std::string Read(const std::vector<uint8_t>& bytes, std::vector<BundleEntry>* entries = nullptr) {
    // A fatal failure in WriteFile returns from WriteFile alone, so the lines below still run.
    WriteFile(bytes);
    auto handle = fs_.OpenForRead("/b.bundle");
    EXPECT_FALSE(handle.IsFailure());
    auto result = ReadBundleFooter(fs_, handle.GetValue(), bytes.size());
    // The handle is closed before the result is looked at, so the early return for a failure leaks
    // nothing.
    fs_.CloseFile(handle.GetValue());
    if (result.IsFailure()) return result.GetFailure().GetMessage();
    if (entries != nullptr) *entries = result.GetValue();
    return "ok";
  }
  void WriteFile(const std::vector<uint8_t>& bytes) {
    auto handle = fs_.CreateForWrite("/b.bundle");
    ASSERT_FALSE(handle.IsFailure());
    if (!bytes.empty()) {
      // An empty vector may give a null data pointer, so nothing is written for it and the file
      // stays empty.
      ASSERT_FALSE(fs_.WriteAt(handle.GetValue(), 0, bytes.data(), static_cast<uint32_t>(bytes.size())).IsFailure());
    }
    fs_.CloseFile(handle.GetValue());
  }
  MemoryFileSystem fs_;
};

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_F(BundleFooterTest, WrittenBundlesReadBack) {
  const std::vector<uint8_t> a = {1, 2, 3}, b = {4}, c = {5, 6};
  // Id 0x11 stands twice with different compressed sizes: the table keeps both entries in their
  // order and does not merge them.
  const std::vector<BundleEntry> entries = {{0x11, 30, 3}, {0x22, 1, 1}, {0x11, 30, 2}};
  const std::vector<std::span<const uint8_t>> data = {a, b, c};
  auto handle = fs_.CreateForWrite("/w.bundle");
  ASSERT_FALSE(WriteBundle(fs_, handle.GetValue(), 0xFEEDull, entries, data).IsFailure());
  fs_.CloseFile(handle.GetValue());
  const std::vector<uint8_t> built = BuildBundle(0xFEEDull, entries, data);
  // 6 data bytes, 3 entries of 16 and the footer make 74 bytes.
  EXPECT_EQ(built.size(), 6u + 3 * 16 + 20);
  EXPECT_EQ(std::vector<uint8_t>(built.begin(), built.begin() + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(std::vector<uint8_t>(built.end() - 20, built.end()),
            Concat({{0xED, 0xFE, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0}, {'K', 'B', 'U', 'N'}}));
  std::vector<BundleEntry> read;
  EXPECT_EQ(Read(built, &read), "ok");
  EXPECT_EQ(read, entries);
}

TEST_F(BundleFooterTest, ChecksInOrder) {
  const std::vector<uint8_t> data(10, 7);
  // The checks run in the order magic, version, count, table size, entries. Two million is above
  // the limit of 1,048,576, yet the magic or version fault is the one reported. One entry and a
  // footer are 36 bytes where a count of 2 needs 52. Over 10 data bytes, sizes 4 and 6 fit and 4
  // and 7 do not. 0xFFFFFFFF and 2 would add up to 1 in 32 bits and seem to fit, so the sum has to
  // be wider.
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string message;
  } cases[] = {
      {"empty bundle", Footer(0), "ok"},
      {"major 0", Footer(0, 0, 9), "ok"},
      {"bad magic beats the count", Footer(2000000, 1, 0, "KBUM"), "Invalid bundle footer magic"},
      {"version beats the count", Footer(2000000, 2, 5), "Unsupported bundle format version 2.5"},
      {"too many", Footer(0x100001), "Too many chunks in bundle"},
      {"truncated table", Concat({Entry(1, 1, 1), Footer(2)}), "Truncated bundle"},
      {"zero id", Concat({data, Entry(0, 1, 1), Footer(1)}), "Invalid chunk in bundle"},
      {"zero uncompressed", Concat({data, Entry(1, 0, 1), Footer(1)}), "Invalid chunk in bundle"},
      {"zero compressed", Concat({data, Entry(1, 1, 0), Footer(1)}), "Invalid chunk in bundle"},
      {"fills the data", Concat({data, Entry(1, 1, 4), Entry(2, 1, 6), Footer(2)}), "ok"},
      {"unreferenced tail", Concat({data, Entry(1, 1, 4), Footer(1)}), "ok"},
      {"past the data", Concat({data, Entry(1, 1, 4), Entry(2, 1, 7), Footer(2)}), "Truncated chunk in bundle"},
      {"sizes wrap 32 bits", Concat({data, Entry(1, 1, 0xFFFFFFFF), Entry(2, 1, 2), Footer(2)}),
       "Truncated chunk in bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.file), c.message);
  }
}

TEST_F(BundleFooterTest, FormatFaultsHaveNoCode) {
  WriteFile(Footer(0x100001));
  auto handle = fs_.OpenForRead("/b.bundle");
  auto result = ReadBundleFooter(fs_, handle.GetValue(), 20);
  ASSERT_TRUE(result.IsFailure());
  EXPECT_EQ(result.GetFailure().code, 0);
  fs_.CloseFile(handle.GetValue());
}

TEST_F(BundleFooterTest, CountLimitIsInclusive) {
  // 1,048,576 entries of one byte each after 1,048,576 data bytes.
  constexpr uint32_t kCount = 0x100000;
  // Filled with 9 so that the data bytes are not zero; the loop then overwrites the table part.
  // With the footer the file has 17,825,812 bytes.
  std::vector<uint8_t> file(kCount + 16ull * kCount, 9);
  for (uint32_t i = 0; i < kCount; ++i) {
    uint8_t* p = file.data() + kCount + 16ull * i;
    // Ids start at 1 because an entry with id 0 is refused.
    StoreLe(p, i + 1, 8);
    StoreLe(p + 8, 1, 4);
    StoreLe(p + 12, 1, 4);
  }
  const auto footer = Footer(kCount);
  file.insert(file.end(), footer.begin(), footer.end());
  std::vector<BundleEntry> entries;
  EXPECT_EQ(Read(file, &entries), "ok");
  EXPECT_EQ(entries.size(), kCount);
  EXPECT_EQ(entries.back().chunkId, kCount);
}

TEST_F(BundleFooterTest, ReadFailuresKeepTheirCode) {
  const auto file = Concat({std::vector<uint8_t>(4, 1), Entry(1, 1, 4), Footer(1)});
  // The reader reads the footer first and the table second: with 0 the first read fails, with 1
  // the footer gets through and the table read fails.
  for (int skip : {0, 1}) {
    SCOPED_TRACE(skip);
    // Written before the fault is set, and again in each round.
    WriteFile(file);
    fs_.InjectFault(FaultRule{FsOp::ReadAt, "/b.bundle", skip, 1, FsFault::AccessDenied});
    auto handle = fs_.OpenForRead("/b.bundle");
    auto result = ReadBundleFooter(fs_, handle.GetValue(), file.size());
    fs_.CloseFile(handle.GetValue());
    ASSERT_TRUE(result.IsFailure());
    const std::string expected = skip == 0 ? "Error reading bundle footer: " : "Error reading chunk entries: ";
    // Just the start is compared, since the file system supplies the rest of the message.
    EXPECT_EQ(std::string(result.GetFailure().GetMessage()).substr(0, expected.size()), expected);
    EXPECT_EQ(result.GetFailure().code, FailureCode::AccessDenied);
  }
}

}  // namespace
}  // namespace Kest
