// The splitters over files made by the fixture makers
// (tests/scripts/rechunk_fixtures.py, with mingw, osslsigncode, openssl and
// python3-lz4), checked against the regions each maker wrote and the
// Python chunker's cuts; and every format failure over small crafted files.
#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "patcher/base/LittleEndian.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/rechunk/FileChunker.h"
#include "patcher/rechunk/tests/RechunkTesting.h"

namespace Kest {
namespace {

using namespace RechunkTesting;

// Version, minimum, average and maximum chunk size. The maximum of 4096 is also the piece size
// where a type is cut in fixed-size pieces, and the expected sizes below depend on it.
constexpr ChunkingParams kSmall{2, 256, 1024, 4096};
// 64 hex digits, so 32 bytes, the key length the pak tests need. The maker gets the text and the
// splitter gets the bytes from KeyBytes.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Reads two hex digits per byte, so "0a1b" gives 0x0a, 0x1b. The bound i + 1 keeps substr from
// reading a half pair, and an odd last digit is dropped.
std::vector<uint8_t> KeyBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Little- and big-endian byte building for the crafted files.
struct Bytes {
  std::vector<uint8_t> v;
  // Lowest byte first: 0x1234 with width 2 gives 34 12. Returning the object lets a whole header
  // be written as one chain. Widths up to 8 are valid, since a larger one would shift by 64 bits
  // or more.
  Bytes& Le(uint64_t value, int width) {
    for (int i = 0; i < width; ++i) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  // Highest byte first: 0x1234 with width 4 gives 00 00 12 34. UnityFS headers and metadata need
  // this order; the pak and WAD builders use Le.
  Bytes& Be(uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) v.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  // Adds no NUL at the end. Callers that need one append Le(0, 1), and the truncation cases leave
  // it out on purpose.
  Bytes& Text(const std::string& text) {
    v.insert(v.end(), text.begin(), text.end());
    return *this;
  }
  Bytes& Raw(const std::vector<uint8_t>& bytes) {
    v.insert(v.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // resize fills the new bytes with zeros.
  Bytes& Zeros(size_t count) {
    v.resize(v.size() + count);
    return *this;
  }
};

// The maker arguments leave out the output name and, for PE, the work directory, which the test
// adds. The key is hex text, given to the maker inside its arguments and to Split as bytes.
struct FixtureCase {
  const char* name;
  uint32_t type;
  std::vector<std::string> maker;
  std::string key;
};

// Three independent checks on each fixture: the chunks cover the file without gaps, each region
// start is a chunk start, and the chunk list equals what the Python chunker finds. The first two
// say what is wrong more plainly when the last one fails.
TEST(Splitters, FixturesSplitAtTheirRegionsLikeThePythonChunker) {
  const FixtureCase cases[] = {
      {"PE32+ unsigned", 3, {"pe", "--arch", "x86_64"}, ""},
      {"PE32 signed", 3, {"pe", "--arch", "i686", "--sign"}, ""},
      {"PE32+ signed", 3, {"pe", "--arch", "x86_64", "--sign", "--blob", "30000"}, ""},
      {"PE certificate offset at the end", 3, {"pe", "--arch", "i686", "--cert-at-end"}, ""},
      {"pak 3", 1, {"pak", "--version", "3"}, ""},
      {"pak 3 with the encrypted flag", 1, {"pak", "--version", "3", "--flag"}, ""},
      {"pak 4 encrypted", 1, {"pak", "--version", "4", "--key", kKeyHex, "--members", "6"}, kKeyHex},
      {"pak 5 unordered, shared offset, bytes before the members", 1,
       {"pak", "--version", "5", "--unordered", "--same-offset", "--lead", "3000"}, ""},
      {"pak 5 without members", 1, {"pak", "--version", "5", "--members", "0"}, ""},
      {"WAD 2 with skipped and empty entries", 2, {"wad", "--version", "2", "--skip", "--zero-size"}, ""},
      {"WAD 3", 2, {"wad", "--version", "3", "--entries", "7"}, ""},
      {"UnityFS uncompressed", 6, {"unity", "--compression", "none"}, ""},
      {"UnityFS LZ4", 6, {"unity", "--compression", "lz4", "--blocks", "5"}, ""},
      {"UnityFS LZ4HC at the end, long strings", 6,
       {"unity", "--compression", "lz4hc", "--at-end", "--long-strings"}, ""},
      {"UnityFS uncompressed at the end", 6, {"unity", "--compression", "none", "--at-end"}, ""},
  };
  TempDir dir;
  int index = 0;
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.maker;
    // The PE maker needs a work directory of its own. This has to come before the index is
    // advanced in the next statement, so that directory and fixture share a number.
    if (c.type == 3) args.insert(args.end(), {"--work", dir.File("work" + std::to_string(index))});
    const Fixture fixture = MakeFixture(dir, "fixture" + std::to_string(index++), args);
    // The first region is read with front() below, which needs a list that is not empty.
    ASSERT_FALSE(fixture.regions.empty()) << fixture.json;
    const std::vector<uint8_t> bytes = ReadFile(fixture.path);
    ASSERT_EQ(bytes.size(), fixture.size);
    const SplitResult split = Split(bytes, c.type, kSmall, KeyBytes(c.key));
    ASSERT_FALSE(split.result.IsFailure()) << split.Message();

    // The chunks tile the file from the first region on, and one starts at
    // every region that is not empty.
    uint64_t position = fixture.regions.front().first;
    // Each chunk must begin where the one before ended. If the first region starts at 3000 and its
    // first chunk has 1024 bytes, the next must be at 4024. Bytes before the first region belong
    // to no chunk.
    for (const Chunk& chunk : split.chunks) {
      ASSERT_EQ(chunk.offset, position);
      position += chunk.size;
    }
    EXPECT_EQ(position, fixture.size);
    for (const auto& [start, end] : fixture.regions) {
      // An empty region yields no chunk of its own, so there is nothing to look for at its start.
      if (start == end) continue;
      // The capture copies start under its own name because a structured binding cannot be
      // captured directly before C++20.
      EXPECT_TRUE(std::any_of(split.chunks.begin(), split.chunks.end(),
                              [start = start](const Chunk& chunk) { return chunk.offset == start; }))
          << "no chunk at region start " << start;
    }
    // The Python chunker over the maker's regions gives the same chunks.
    std::vector<PythonJob> jobs;
    // One job per region, since no chunk may cross a region border. The last field is set for PE
    // only, whose regions are cut in fixed-size pieces and not by content.
    for (const auto& [start, end] : fixture.regions) jobs.push_back({fixture.path, start, end, kSmall, c.type == 3});
    std::vector<Chunk> expected;
    // The result holds one list per job. Joining them in job order gives file order, because the
    // maker's regions are in file order.
    for (const std::vector<Chunk>& region : PythonChunks(dir, jobs)) {
      expected.insert(expected.end(), region.begin(), region.end());
    }
    EXPECT_EQ(split.chunks, expected);
  }
}

TEST(Splitters, PeRegionsAgreeWithPefile) {
  TempDir dir;
  const Fixture unsigned_ = MakeFixture(dir, "u.exe", {"pe", "--arch", "x86_64", "--work", dir.File("u")});
  // Matches the maker's JSON as text, so it depends on the spacing. The comma ends the number and
  // makes this exactly zero, meaning no certificate.
  EXPECT_NE(unsigned_.json.find("\"certificate_offset\": 0,"), std::string::npos) << unsigned_.json;
  EXPECT_EQ(unsigned_.regions.size(), 2u);
  const Fixture signed_ = MakeFixture(dir, "s.exe", {"pe", "--arch", "x86_64", "--sign", "--work", dir.File("s")});
  // Signing adds a third region, which starts at the certificate. The test must stop here if it is
  // absent, as regions[2] is read below.
  ASSERT_EQ(signed_.regions.size(), 3u);
  EXPECT_NE(signed_.json.find("\"certificate_offset\": " + std::to_string(signed_.regions[2].first)),
            std::string::npos);
  const SplitResult split = Split(ReadFile(signed_.path), 3, kSmall);
  ASSERT_FALSE(split.result.IsFailure());
  // Fixed-size pieces: every chunk but the last of each region is 4096
  // bytes, and the signature block starts a chunk.
  EXPECT_EQ(split.chunks.back().offset + split.chunks.back().size, signed_.size);
  EXPECT_TRUE(std::any_of(split.chunks.begin(), split.chunks.end(),
                          [&](const Chunk& chunk) { return chunk.offset == signed_.regions[2].first; }));
}

// Faults patched into a real PE32+ image, and files that are no PE image.
TEST(Splitters, PeFailures) {
  TempDir dir;
  const Fixture fixture = MakeFixture(dir, "a.exe", {"pe", "--arch", "x86_64", "--work", dir.File("w")});
  const std::vector<uint8_t> image = ReadFile(fixture.path);
  ASSERT_GT(image.size(), 1024u);
  // Offset 60 of the DOS header holds the position of the NT headers. The patches count from
  // there: the optional header is at +24, after 4 signature and 20 file header bytes. In PE32+ its
  // header size is at +84 and its directory count at +132. The directories start at +136 with 8
  // bytes each, so the fifth, the certificate, is at +168.
  const uint32_t nt = LoadLe32(image.data() + 60);
  // Overwrites width bytes at offset with value, lowest byte first.
  struct Patch {
    uint64_t offset;
    uint32_t value;
    int width;
  };
  struct Case {
    const char* name;
    std::vector<Patch> patches;
    std::string message;
  } cases[] = {
      {"DOS signature", {{0, 'Z', 1}}, "Invalid PE DOS signature"},
      {"NT signature", {{nt, 0x4551, 4}}, "Invalid PE NT signature"},
      {"optional header magic", {{nt + 24, 0x107, 2}}, "Unsupported PE type 263"},
      {"header size past the end", {{nt + 84, 0x100000, 4}}, "Invalid PE header size 1048576"},
      {"certificate inside the headers", {{nt + 168, 16, 4}}, "Invalid PE signature offset 16"},
      {"certificate past the end",
       {{nt + 168, static_cast<uint32_t>(image.size() + 1), 4}},
       "Invalid PE signature offset " + std::to_string(image.size() + 1)},
      {"certificate ignored with four directories", {{nt + 132, 4, 4}, {nt + 168, 16, 4}}, ""},
      {"e_lfanew past the end", {{60, 0x7FFFFFF0, 4}},
       "Error reading 264 bytes at offset 2147483632: Reached the end of the file"},
  };
  // Each case starts from a fresh copy, so patches do not add up across cases. An empty message
  // means the split must succeed: with the directory count set to 4 the fifth entry does not
  // exist, so the offset of 16 that fails elsewhere is not looked at.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = image;
    for (const Patch& patch : c.patches) StoreLe(bytes.data() + patch.offset, patch.value, patch.width);
    EXPECT_EQ(Split(bytes, 3, kSmall).Message(), c.message);
  }
  // At 80 bytes the text is longer than the 64-byte DOS header, so it fails on the signature and
  // not on a short read.
  const std::string text = "This is a text file, not an executable image, but long enough for a DOS header.\n";
  EXPECT_EQ(Split(std::vector<uint8_t>(text.begin(), text.end()), 3, kSmall).Message(), "Invalid PE DOS signature");

  // A 40-byte file read through the file system.
  const std::string path = dir.File("short.exe");
  WriteFile(path, std::vector<uint8_t>(image.begin(), image.begin() + 40));
  PosixFileSystem fileSystem;
  auto handle = fileSystem.OpenForRead(path);
  ASSERT_FALSE(handle.IsFailure());
  FileChunker chunker(PatchLogger{}, {}, kSmall);
  // Calls the chunker directly with a real ReadAt, because the text after the prefix comes from
  // the file system and the in-memory reader words it differently. The chunk callback accepts
  // whatever it gets.
  auto result = chunker.SplitFile(
      40, 3, [&](void* buffer, uint64_t offset, uint32_t size) { return fileSystem.ReadAt(handle.GetValue(), offset, buffer, size); },
      [](uint64_t, uint64_t, uint32_t) -> MaybeType<Failure, void> { return kSuccess; });
  // Closed before the assertions, so a failing one does not leave the handle open.
  fileSystem.CloseFile(handle.GetValue());
  ASSERT_TRUE(result.IsFailure());
  const std::string message = result.GetFailure().GetMessage();
  EXPECT_EQ(message.rfind("Error reading 64 bytes at offset 0: ", 0), 0u) << message;
  EXPECT_NE(message.find("Could only read 40 out of 64 bytes"), std::string::npos) << message;
}

// A pak file: `index` at offset `indexOffset` (the bytes before it are
// zeros), then the footer.
std::vector<uint8_t> Pak(const std::vector<uint8_t>& index, uint32_t version = 3, uint8_t flag = 0,
                         uint32_t magic = 0x5A6F12E1, uint64_t indexSize = UINT64_MAX, uint64_t indexOffset = 0) {
  // The footer is 45 bytes: flag 1, identifier 4, version 4, index offset 8, index size 8, and 20
  // zeros. That is why a file of 44 bytes is the truncated case.
  Bytes b;
  b.Zeros(indexOffset).Raw(index).Le(flag, 1).Le(magic, 4).Le(version, 4).Le(indexOffset, 8);
  // UINT64_MAX stands for the true size of the index. Any other value is written as given, which
  // lets a case declare a size that does not match the bytes.
  b.Le(indexSize == UINT64_MAX ? index.size() : indexSize, 8).Zeros(20);
  return b.v;
}

// An index with `count` declared and the given record bytes.
std::vector<uint8_t> PakIndex(uint32_t count, const std::vector<uint8_t>& records) {
  // The mount point length of 4 counts the NUL after "mnt". With the count field, 12 bytes come
  // before the records. The count is written as given and need not match the records.
  Bytes b;
  b.Le(4, 4).Text("mnt").Le(0, 1).Le(count, 4).Raw(records);
  return b.v;
}

// One record; a non-zero method adds `blocks` (declared) and `blockBytes`.
std::vector<uint8_t> PakRecord(uint64_t offset, uint32_t method = 0, uint32_t blocks = 0, size_t blockBytes = 0,
                               uint32_t nameLength = 4) {
  // A record with the default name and method 0 takes 61 bytes: 8 for the name and its length, 24
  // for offset and sizes, 4 for the method, 20 zeros, and 5 at the end. The name bytes stay the
  // same whatever nameLength declares.
  Bytes b;
  b.Le(nameLength, 4).Text("a.b").Le(0, 1).Le(offset, 8).Le(10, 8).Le(10, 8).Le(method, 4).Zeros(20);
  // The block list exists only for a non-zero method. A block takes 16 bytes, so 2 blocks need 32.
  // Declaring 2^28 blocks makes 2^32 bytes, which would wrap to 0 in 32-bit arithmetic and must
  // still be reported as truncated.
  if (method != 0) b.Le(blocks, 4).Zeros(blockBytes);
  b.Le(0, 1).Le(65536, 4);
  return b.v;
}

// An empty message means the split must succeed. The key has a default so that rows without one
// can leave it out.
struct ErrorCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string message;
  std::vector<uint8_t> key = {};
};

void RunErrorTable(uint32_t type, const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SplitResult split = Split(c.bytes, type, kSmall, c.key);
    EXPECT_EQ(split.Message(), c.message);
    // Format failures found by the splitter carry code 0. Messages starting with "Error reading"
    // may pass on a code from the reader, so they are left out of this check.
    if (split.result.IsFailure() && c.message.rfind("Error reading", 0) != 0) {
      EXPECT_EQ(split.result.GetFailure().code, 0);
    }
  }
}

TEST(Splitters, PakFailures) {
  const std::vector<uint8_t> key(32, 7);
  const std::vector<uint8_t> index = PakIndex(1, PakRecord(0));
  // Declares far more records than it holds. After the first come 56 zero bytes, and a record with
  // an empty name needs 57, so the second is one byte short and must be named as record 1.
  std::vector<uint8_t> twoRecordsThenJunk = PakIndex(0xFFFFFFFF, PakRecord(0));
  twoRecordsThenJunk.resize(twoRecordsThenJunk.size() + 56);
  // Several rows sit on a limit or a wrap. 0x4000001 is one byte over 64 MiB, and 2^32 would be 0
  // if the size were cut to 32 bits. A mount point length of 0xFFFFFFF8 plus 8 bytes of fields
  // wraps to 0 in 32 bits. A length of 2 leaves 2 of the 4 count bytes. An empty encrypted index
  // passes the multiple-of-16 rule and so fails at the key.
  RunErrorTable(1, {
      {"44 bytes", std::vector<uint8_t>(44, 0), "Truncated PAK file of size 44"},
      {"identifier", Pak(index, 3, 0, 0x12345678), "Invalid PAK file identifier 305419896"},
      {"version 2", Pak(index, 2), "Unsupported PAK file version 2"},
      {"version 6", Pak(index, 6), "Unsupported PAK file version 6"},
      {"version 3 ignores the encrypted flag", Pak(index, 3, 1), ""},
      {"version 4 encrypted without a key", Pak(index, 4, 1), "PAK file key wasn't provided"},
      {"index over 64 MiB", Pak(index, 4, 0, 0x5A6F12E1, 0x4000001), "PAK file index too large at 67108865 bytes"},
      {"index of 2^32 bytes", Pak(index, 5, 0, 0x5A6F12E1, 1ull << 32),
       "PAK file index too large at 4294967296 bytes"},
      {"index past the end", Pak(index, 3, 0, 0x5A6F12E1, 4096),
       "Error reading 4096 bytes at offset 0: Reached the end of the file"},
      {"16-byte key", Pak(std::vector<uint8_t>(32, 1), 4, 1), "Invalid PAK 16-byte key", std::vector<uint8_t>(16, 1)},
      {"index not a multiple of 16", Pak(std::vector<uint8_t>(20, 1), 4, 1), "Invalid PAK file index of size 20", key},
      {"wrong key", Pak(std::vector<uint8_t>(32, 1), 4, 1), "Incorrect PAK file key", key},
      {"empty encrypted index", Pak({}, 5, 1), "Incorrect PAK file key", key},
      {"index of 3 bytes", Pak({4, 0, 0}), "Invalid PAK file index"},
      {"mount point past the index", Pak(Bytes().Le(0xFFFFFFF8, 4).Zeros(10).v), "Invalid PAK file index"},
      {"no count after the mount point", Pak(Bytes().Le(2, 4).Zeros(4).v), "Invalid PAK file index"},
      {"count 0xFFFFFFFF", Pak(PakIndex(0xFFFFFFFF, {})), "Truncated PAK file index record 0"},
      {"count 0xFFFFFFFF after one record", Pak(twoRecordsThenJunk), "Truncated PAK file index record 1"},
      {"2^28 blocks", Pak(PakIndex(1, PakRecord(0, 1, 1u << 28, 64))), "Truncated PAK file index record 0"},
      {"name length 0xFFFFFFFF", Pak(PakIndex(1, PakRecord(0, 0, 0, 0, 0xFFFFFFFF))),
       "Truncated PAK file index record 0"},
      {"record one byte short", Pak(std::vector<uint8_t>(index.begin(), index.end() - 1)),
       "Truncated PAK file index record 0"},
      {"compressed record", Pak(PakIndex(1, PakRecord(0, 1, 2, 32))), ""},
  });
}

TEST(Splitters, PakWrongKeyFromTheMaker) {
  TempDir dir;
  const Fixture fixture = MakeFixture(dir, "a.pak", {"pak", "--version", "4", "--key", kKeyHex});
  std::vector<uint8_t> wrong = KeyBytes(kKeyHex);
  // Flips one bit in the last of the 32 bytes, so a splitter that used only part of the key would
  // not notice.
  wrong[31] ^= 1;
  EXPECT_EQ(Split(ReadFile(fixture.path), 1, kSmall, wrong).Message(), "Incorrect PAK file key");
  // Key bytes past the first 32 are not used.
  std::vector<uint8_t> longer = KeyBytes(kKeyHex);
  // 33 bytes are accepted, whereas the 16-byte key in the table above is refused: the length has a
  // lower bound but no upper one here.
  longer.push_back(0xAA);
  EXPECT_EQ(Split(ReadFile(fixture.path), 1, kSmall, longer).Message(), "");
}

// A WAD file: header, `count` entries at the table offset, then `tail`.
std::vector<uint8_t> Wad(int major, uint32_t count, const std::vector<uint8_t>& entries,
                         const std::vector<uint8_t>& tail, uint16_t entrySize = 32) {
  Bytes b;
  b.Text("KW").Le(major, 1).Le(1, 1);
  // Version 2 states its table offset and entry size, and the header ends at 4 + 92 + 2 + 2 + 4 =
  // 104 bytes. The other branch ends at 4 + 264 + 4 = 272. Versions 1 and 4 use it too, since they
  // are refused for their version.
  if (major == 2) {
    b.Zeros(92).Le(104, 2).Le(entrySize, 2).Le(count, 4);
  } else {
    b.Zeros(264).Le(count, 4);
  }
  return b.Raw(entries).Raw(tail).v;
}

std::vector<uint8_t> WadEntry(uint64_t id, uint32_t offset, uint32_t size, uint8_t skip = 0) {
  // 32 bytes, the entry size the table declares: id 8, offset 4, two sizes of 4, two single bytes
  // and 10 zeros. The two sizes are equal here.
  return Bytes().Le(id, 8).Le(offset, 4).Le(size, 4).Le(size, 4).Le(0, 1).Le(skip, 1).Zeros(10).v;
}

TEST(Splitters, WadFailures) {
  const std::vector<uint8_t> data(2000, 9);
  // The first member covers 400 to 500 and the second starts inside it at 450. Both lie after the
  // table, which ends at 272 + 64 = 336 in version 3, so the overlap is the one thing wrong.
  const std::vector<uint8_t> two = Bytes().Raw(WadEntry(1, 400, 100)).Raw(WadEntry(2, 450, 100)).v;
  const std::vector<uint8_t> v3Header = Wad(3, 0, {}, {});
  // 2097152 entries of 32 bytes are exactly 64 MiB, so one more is refused. In the version 2 row
  // the table spans 104 to 136 and offset 120 lies in it. The member past the end reaches 2400 in
  // a file of 272 + 32 + 2000 = 2304 bytes. Skipped and empty members do not count as overlapping,
  // so those rows succeed.
  RunErrorTable(2, {
      {"identifier", Bytes().Text("WK").Le(3, 1).Zeros(300).v, "Invalid Wad file identifier"},
      {"version 1", Wad(1, 0, {}, data), "Unsupported Wad file version 1"},
      {"version 4", Wad(4, 0, {}, data), "Unsupported Wad file version 4"},
      {"entry size 16", Wad(2, 0, {}, data, 16), "Invalid Wad file table of contents entry size 16"},
      {"2,097,153 entries", Wad(3, 2097153, {}, data), "WAD file table of contents too large at 2097153 chunks"},
      {"table past the end", Wad(3, 100, {}, data), "Truncated Wad file table of contents at offset 272"},
      {"overlapping members", Wad(3, 2, two, data), "Invalid offset 450 for Wad file chunk 0000000000000002"},
      {"member inside the table", Wad(2, 1, WadEntry(0xABC, 120, 10), data),
       "Invalid offset 120 for Wad file chunk 0000000000000ABC"},
      {"member past the end", Wad(3, 1, WadEntry(0xF00D, 2000, 400), data),
       "Truncated Wad file chunk data for chunk ID 000000000000F00D"},
      {"member starting past the end", Wad(3, 1, WadEntry(7, 90000, 1), data),
       "Truncated Wad file chunk data for chunk ID 0000000000000007"},
      {"overlap with a skipped member", Wad(3, 2, Bytes().Raw(WadEntry(1, 400, 100)).Raw(WadEntry(2, 450, 100, 1)).v, data),
       ""},
      {"overlap with an empty member", Wad(3, 2, Bytes().Raw(WadEntry(1, 400, 100)).Raw(WadEntry(2, 450, 0)).v, data),
       ""},
      {"three bytes", {'K', 'W', 3}, "Error reading 4 bytes at offset 0: Reached the end of the file"},
      {"version 3 header cut", std::vector<uint8_t>(v3Header.begin(), v3Header.begin() + 100),
       "Error reading 272 bytes at offset 0: Reached the end of the file"},
  });
}

// A UnityFS file from its parts; `metadata` is stored as given.
std::vector<uint8_t> Unity(uint32_t version, uint32_t compressedSize, uint32_t uncompressedSize, uint32_t flags,
                           const std::vector<uint8_t>& stored, const std::vector<uint8_t>& tail,
                           const std::string& signature = "UnityFS") {
  Bytes b;
  // The strings end in NUL, so their lengths set the later offsets: signature 8 bytes, version to
  // 12, engine version to 18, generator to 25. The expected messages name these offsets.
  b.Text(signature).Le(0, 1).Be(version, 4).Text("5.x.x").Le(0, 1).Text("2019.4").Le(0, 1);
  // The fixed part takes 20 bytes from offset 25, so the stored bytes begin at 45. The sizes are
  // written as given and may differ from the data.
  b.Be(0, 8).Be(compressedSize, 4).Be(uncompressedSize, 4).Be(flags, 4).Raw(stored).Raw(tail);
  return b.v;
}

std::vector<uint8_t> UnityMetadata(uint32_t blocks, std::vector<uint32_t> sizes) {
  Bytes b;
  // 20 bytes come before the block entries, and each entry takes 10: two sizes, equal here, and 2
  // more bytes. The declared count is separate from the list, so a case can claim more blocks than
  // it holds.
  b.Zeros(16).Be(blocks, 4);
  for (uint32_t size : sizes) b.Be(size, 4).Be(size, 4).Be(0, 2);
  return b.v;
}

TEST(Splitters, UnityFailures) {
  // One block makes 30 bytes, the length that returns in the messages for cut metadata and for the
  // LZ4 size mismatch.
  const std::vector<uint8_t> meta = UnityMetadata(1, {100});
  const auto size = static_cast<uint32_t>(meta.size());
  const std::vector<uint8_t> block(100, 3);
  // The buffer first gets the largest size LZ4 may need and is then cut to what was written,
  // because the stored size must be exact.
  std::vector<uint8_t> lz4(LZ4_compressBound(static_cast<int>(meta.size())));
  lz4.resize(LZ4_compress_default(reinterpret_cast<const char*>(meta.data()), reinterpret_cast<char*>(lz4.data()),
                                  static_cast<int>(meta.size()), static_cast<int>(lz4.size())));
  const auto lz4Size = static_cast<uint32_t>(lz4.size());
  const std::vector<uint8_t> header = Unity(6, size, size, 0, {}, {});
  // The low six bits of the flags select the compression, so 0x13F gives 63, and 0x80 puts the
  // metadata at the end. 0x4000000 is just within the 64 MiB limit, so that row gets as far as
  // decompressing and fails on the 30 bytes returned. 429496730 entries of 10 bytes are 2^32 + 4,
  // which would wrap to 4 in 32 bits. The block of 100 bytes fails when 99 are present.
  RunErrorTable(6, {
      {"signature", Unity(6, size, size, 0, meta, block, "UnityWeb"), "Invalid Unity archive signature"},
      {"signature without its NUL", Bytes().Text("UnityFS").v,
       "Error reading Unity archive signature: Truncated string at offset 0"},
      {"version 7", Unity(7, size, size, 0, meta, block), "Unsupported Unity archive version 7"},
      {"version cut", Bytes().Text("UnityFS").Le(0, 1).Le(0, 2).v,
       "Error reading Unity archive version: Error reading 4 bytes at offset 8: Reached the end of the file"},
      {"engine version without its NUL", Bytes().Text("UnityFS").Le(0, 1).Be(6, 4).Text(std::string(100, 'e')).v,
       "Error reading Unity archive Unity version: Truncated string at offset 12"},
      {"generator without its NUL", Bytes().Text("UnityFS").Le(0, 1).Be(6, 4).Text("5.x").Le(0, 1).Text("2019").v,
       "Error reading Unity archive generator version: Truncated string at offset 16"},
      {"header cut", std::vector<uint8_t>(header.begin(), header.end() - 1),
       "Error reading Unity archive header: Error reading 20 bytes at offset 25: Reached the end of the file"},
      {"compressed metadata over 64 MiB", Unity(6, 0x4000001, size, 0, meta, block),
       "Unity archive metadata size too large at 67108865 bytes"},
      {"uncompressed metadata over 64 MiB", Unity(6, size, 0x4000001, 2, meta, block),
       "Unity archive metadata size too large at 67108865 bytes"},
      {"LZMA", Unity(6, size, size, 1, meta, block), "Unsupported non-chunk-based compression LZMA in Unity archive"},
      {"LZHAM", Unity(6, size, size, 4, meta, block),
       "Unsupported non-chunk-based compression LZHAM in Unity archive"},
      {"compression 5", Unity(6, size, size, 5, meta, block), "Unknown Unity archive compression type: 5"},
      {"compression 63 with flags above", Unity(6, size, size, 0x13F, meta, block),
       "Unknown Unity archive compression type: 63"},
      {"metadata cut", Unity(6, size, size, 0, std::vector<uint8_t>(meta.begin(), meta.begin() + 10), {}),
       "Error reading Unity archive metadata: Error reading 30 bytes at offset 45: Reached the end of the file"},
      {"LZ4 claiming 64 MiB", Unity(6, lz4Size, 0x4000000, 2, lz4, block),
       "Error decompressing Unity archive metadata: LZ4_decompress_safe returned " + std::to_string(meta.size())},
      {"metadata under 20 bytes", Unity(6, 19, 19, 0, std::vector<uint8_t>(19, 0), block),
       "Truncated Unity archive metadata"},
      {"429,496,730 blocks", Unity(6, size, size, 0, UnityMetadata(429496730, {100}), block),
       "Truncated Unity archive metadata"},
      {"block past the end", Unity(6, size, size, 0, meta, std::vector<uint8_t>(99, 3)), "Truncated Unity archive"},
      {"metadata at the end, larger than the file", Unity(6, 0x100000, size, 0x80, meta, block),
       "Truncated Unity archive"},
      {"LZ4 metadata", Unity(6, lz4Size, size, 2, lz4, block), ""},
      {"metadata at the end", Unity(6, size, size, 0x80, block, meta), ""},
  });
  // Bytes that are no LZ4 block: the library's negative result.
  const std::string garbage = Split(Unity(6, 8, size, 3, std::vector<uint8_t>(8, 0xFF), block), 6, kSmall).Message();
  // The prefix ends in the minus sign, so any negative value passes. The exact number is up to the
  // library.
  EXPECT_EQ(garbage.rfind("Error decompressing Unity archive metadata: LZ4_decompress_safe returned -", 0), 0u)
      << garbage;
}

TEST(Splitters, UnityStringsAreReadInPiecesOf64Bytes) {
  const std::string long100(100, 'x');
  const std::vector<uint8_t> bytes = Bytes().Text(long100).Le(0, 1).Text("tail").v;
  std::vector<std::pair<uint64_t, uint32_t>> reads;
  FileChunker::RangeContext context;
  const auto memory = MemoryReader(bytes);
  // Wraps the memory reader to note each request, which makes the size and the number of reads
  // visible to the test.
  context.read = [&](void* buffer, uint64_t offset, uint32_t size) {
    reads.emplace_back(offset, size);
    return memory(buffer, offset, size);
  };
  auto text = FileChunker::ReadUnityString(context, 0, bytes.size());
  ASSERT_FALSE(text.IsFailure());
  EXPECT_EQ(text.GetValue(), long100);
  // The data has 105 bytes: 100 letters, the NUL and "tail". The first read takes 64 and finds no
  // NUL, and the second is clipped to the 41 that remain. This check must come before the next
  // calls, which add reads of their own.
  EXPECT_EQ(reads, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 64}, {64, 41}}));
  // Offset 101 is just after the NUL, where four bytes remain without another NUL. Reaching the
  // end of the file does not finish a string.
  auto truncated = FileChunker::ReadUnityString(context, 101, bytes.size());
  ASSERT_TRUE(truncated.IsFailure());
  EXPECT_STREQ(truncated.GetFailure().GetMessage(), "Truncated string at offset 101");
  // Offset 100 is the NUL itself, so the string is empty and valid, not truncated.
  auto empty = FileChunker::ReadUnityString(context, 100, bytes.size());
  ASSERT_FALSE(empty.IsFailure());
  EXPECT_EQ(empty.GetValue(), "");
}

// Types other than the four formats: the whole file with the normal set, or
// in maximum-size pieces for 4 and 5.
TEST(Splitters, OtherTypesCutTheWholeFile) {
  const std::vector<uint8_t> data = MakeData(DataKind::Mixed, 50000, 8);
  const SplitResult normal = Split(data, 0, kSmall);
  ASSERT_FALSE(normal.result.IsFailure());
  // 50000 bytes at no more than 4096 each need at least 13 chunks.
  EXPECT_GT(normal.chunks.size(), 12u);
  // Unknown types must behave like type 0 and not fail. The last value has the top bit set, which
  // would be negative if read as a signed number.
  for (uint32_t type : {7u, 255u, 0x80000000u}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Split(data, type, kSmall).chunks, normal.chunks);
  }
  for (uint32_t type : {4u, 5u}) {
    SCOPED_TRACE(type);
    const SplitResult fixed = Split(data, type, kSmall);
    // 12 full pieces make 49152 bytes, and the thirteenth holds the remaining 848. The count must
    // be right before the pieces are indexed.
    ASSERT_EQ(fixed.chunks.size(), 13u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(fixed.chunks[i].size, 4096u);
    EXPECT_EQ(fixed.chunks[12].size, 50000u - 12 * 4096);
  }
  // No input bytes means no chunks, not one chunk of size 0.
  EXPECT_TRUE(Split({}, 0, kSmall).chunks.empty());
}

}  // namespace
}  // namespace Kest
