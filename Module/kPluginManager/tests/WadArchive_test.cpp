/*
 * Checks path hashing, the opening of signed archives, chunk reads and the loading of verification
 * keys. Archives come from BuildWad, are broken on purpose, written to a temporary folder and
 * opened from there. A plain byte edit in the table leaves the old signature in place, so the
 * archive is refused; SetRecordField signs again, so the archive opens and the fault shows only
 * when the chunk is read. The corruption callbacks of the opened files collect in the fixture.
 */
#include "Module/kPluginManager/WadArchive.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <string>
#include <vector>

#include "Module/kPluginManager/tests/PluginTestSupport.h"
#include "Module/kPluginManager/tests/WadTestSupport.h"
#include "foundation/Crypto.h"
#include "foundation/tests/FilesTestSupport.h"

namespace Kest::Client {
namespace {

using TestSupport::BuildWad;
using TestSupport::TestWadKey;
using TestSupport::WadArchiveBytes;
using TestSupport::WadEntry;

// The arguments of one corruption callback: the archive's path and the path hash of the chunk.
struct Corruption {
  std::string path;
  uint64_t hash;
};

std::string ReadAll(MemoryStream& stream) {
  std::string text(stream.Size(), '\0');
  stream.Read(text.data(), text.size(), 0);
  return text;
}

class WadArchiveTest : public TestSupport::DefaultProviderTest {
 protected:
  // With the default name each call replaces the previous archive, which is why the tests can
  // expect the path to end in a.wad.
  std::string Write(const std::vector<uint8_t>& bytes, const std::string& name = "a.wad") {
    dir_.Write(name, std::string(bytes.begin(), bytes.end()));
    return dir_.path() + "/" + name;
  }
  // A WadFile over bytes that recorded its corruption callbacks; null when it
  // does not open.
  std::unique_ptr<WadFile> Open(const std::vector<uint8_t>& bytes,
                                const WadVerificationKey& key = TestWadKey()) {
    // The callback captures the fixture, so reports from all files opened in a test gather in one
    // vector. Opening a file does not clear it.
    auto file = std::make_unique<WadFile>(
        [this](const std::string& path, uint64_t hash) { corruptions_.push_back({path, hash}); });
    if (!file->Open(Write(bytes), key)) return nullptr;
    return file;
  }
  // Null stands for a path that is not in the table as well as for a chunk that cannot be read.
  // Tests that need the difference call FindChunk themselves.
  std::unique_ptr<MemoryStream> Read(WadFile& file, const std::string& path) {
    const WadChunk* chunk = file.FindChunk(WadPathHash(path));
    if (chunk == nullptr) return nullptr;
    return file.ReadChunk(*chunk);
  }

  Kest::TestSupport::TempDir dir_;
  std::vector<Corruption> corruptions_;
};

// Case and backslashes fold, but the path is not resolved: a leading slash, a doubled slash, "./"
// and ".." each give another hash. The last pair is the UTF-8 form of an upper-case and a
// lower-case e with acute accent, which stay different.
TEST(WadPathHashTest, OnlyCaseAndSlashDirectionAreNormalised) {
  const uint64_t plain = WadPathHash("plugins/kpf-be-echo/img/logo.png");
  EXPECT_EQ(WadPathHash("Plugins\\KPF-BE-Echo\\img/LOGO.PNG"), plain);
  for (const char* other : {"/plugins/kpf-be-echo/img/logo.png",
                            "plugins//kpf-be-echo/img/logo.png",
                            "./plugins/kpf-be-echo/img/logo.png",
                            "plugins/kpf-be-echo/img/../img/logo.png"}) {
    EXPECT_NE(WadPathHash(other), plain) << other;
  }
  // Bytes above 0x7F are not folded.
  EXPECT_NE(WadPathHash("\xC3\x89"), WadPathHash("\xC3\xA9"));
}

// The edits are made after signing and are not signed again. The signature covers the records and
// not the version bytes or bytes 260 to 267, so changes there still open. Two records take 64
// bytes, so offset 63 is the last signed byte. A lowered count fails too, because the signature
// was made over both records and not over one.
TEST_F(WadArchiveTest, OpensOrRefusesByHeaderAndTable) {
  const std::vector<WadEntry> two = {{"a.txt", "alpha"}, {"b.txt", "beta", 0}};
  // The change works on the finished bytes; an empty one leaves the archive as built. major goes
  // into the header at build time, and empty swaps the two entries for none.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    bool opens;
    uint8_t major = 3;
    bool empty = false;
  } cases[] = {
      {"as built", {}, true},
      {"count 0", {}, true, 3, true},
      {"major 0", {}, true, 0},
      {"major 1", {}, true, 1},
      {"major 4", {}, false, 4},
      {"any minor", [](auto& b) { b[3] = 0xFF; }, true},
      {"bytes 260-267 ignored",
       [](auto& b) { for (size_t i = 260; i < 268; ++i) b[i] = 0xA5; }, true},
      {"wrong magic", [](auto& b) { b[1] = 'X'; }, false},
      {"271 bytes", [](auto& b) { b.resize(271); }, false},
      {"header only", [](auto& b) { b.resize(kWadHeaderSize); }, false},
      {"table cut short", [](auto& b) { b.resize(kWadHeaderSize + 40); }, false},
      {"table byte 0 changed", [](auto& b) { b[kWadHeaderSize] ^= 1; }, false},
      {"table byte 21 changed", [](auto& b) { b[kWadHeaderSize + 21] ^= 1; }, false},
      {"last table byte changed", [](auto& b) { b[kWadHeaderSize + 63] ^= 0x80; }, false},
      {"signature byte changed", [](auto& b) { b[4] ^= 1; }, false},
      {"count raised", [](auto& b) { b[268] = 3; }, false},
      {"count lowered", [](auto& b) { b[268] = 1; }, false},
      {"count 0xFFFFFFFF", [](auto& b) { b[268] = b[269] = b[270] = b[271] = 0xFF; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's edit cannot reach the next.
    WadArchiveBytes wad = BuildWad(c.empty ? std::vector<WadEntry>{} : two, c.major);
    if (c.change) c.change(wad.bytes);
    std::unique_ptr<WadFile> file = Open(wad.bytes);
    EXPECT_EQ(file != nullptr, c.opens);
    if (!file) continue;
    EXPECT_EQ(file->Chunks().size(), c.empty ? 0u : 2u);
    EXPECT_EQ(file->Path(), dir_.path() + "/a.wad");
    EXPECT_EQ(file->FindChunk(WadPathHash("a.txt")) != nullptr, !c.empty);
  }
}

TEST_F(WadArchiveTest, RefusesWithoutTheRightKeyOrFile) {
  const WadArchiveBytes wad = BuildWad({{"a.txt", "alpha"}});
  EXPECT_EQ(Open(wad.bytes, nullptr), nullptr);
  EXPECT_EQ(Open(wad.bytes, TestSupport::OtherWadKey()), nullptr);
  // An archive without records still carries a signature, made over zero bytes, and the wrong key
  // is refused for it as well.
  EXPECT_EQ(Open(BuildWad({}, 3, TestSupport::OtherWadKey()).bytes), nullptr);
  // After a failed Open the path stays empty, so Path() does not name a file that was never
  // opened.
  WadFile missing({});
  EXPECT_FALSE(missing.Open(dir_.path() + "/missing.wad", TestWadKey()));
  EXPECT_TRUE(missing.Path().empty());
}

// The entries cover stored data, a compressed chunk far smaller than its content, an empty chunk
// and a zstd frame that does not state its size. For the last one the reader has the content size
// in the record to go by. The empty chunk must give a stream of size 0 and not null, which would
// mean failure.
TEST_F(WadArchiveTest, ReadsStoredAndCompressedChunks) {
  const std::string big(200000, 'z');
  const WadArchiveBytes wad = BuildWad({{"img/Logo.png", "PNG bytes", 0},
                                        {"text/big.txt", big},
                                        {"empty", "", 0},
                                        {"undeclared", "no size in the frame", 3, false}});
  std::unique_ptr<WadFile> file = Open(wad.bytes);
  ASSERT_NE(file, nullptr);
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"IMG\\logo.png", "PNG bytes"},
           {"text/big.txt", big},
           {"empty", ""},
           {"undeclared", "no size in the frame"}}) {
    SCOPED_TRACE(path);
    std::unique_ptr<MemoryStream> stream = Read(*file, path);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadAll(*stream), content);
  }
  // Lookup ignores case and slash direction but does not drop a leading slash.
  EXPECT_EQ(file->FindChunk(WadPathHash("/img/logo.png")), nullptr);
  EXPECT_TRUE(corruptions_.empty());
}

// Only a digest mismatch on a chunk of a supported type is reported through the callback; bad
// sizes, offsets and types just read as null. Type 2 with a wrong digest gives no callback, so the
// type is judged before the digest. Record fields used here are the offset at 8, stored size at
// 12, content size at 16, type at 20 and digest at 24. The content is 8 bytes long, so 9 and 7
// miss it by one.
TEST_F(WadArchiveTest, BrokenChunksReadAsNull) {
  struct Case {
    const char* name;
    uint8_t type;
    std::function<void(WadArchiveBytes&)> change;
    size_t callbacks;
  } cases[] = {
      {"stored byte changed", 0, [](auto& w) { w.bytes[w.dataOffsets[0]] ^= 1; }, 1},
      {"compressed byte changed", 3, [](auto& w) { w.bytes[w.dataOffsets[0] + 5] ^= 1; }, 1},
      {"zstd size one more", 3, [](auto& w) { w.SetRecordField(0, 16, 9, 4); }, 0},
      {"zstd size one less", 3, [](auto& w) { w.SetRecordField(0, 16, 7, 4); }, 0},
      {"zstd size 4 GiB - 1", 3, [](auto& w) { w.SetRecordField(0, 16, 0xFFFFFFFF, 4); }, 0},
      {"type 1", 0, [](auto& w) { w.SetRecordField(0, 20, 1, 1); }, 0},
      {"type 2 with a wrong digest", 0,
       [](auto& w) { w.SetRecordField(0, 20, 2, 1); w.SetRecordField(0, 24, 0, 8); }, 0},
      {"type 4", 3, [](auto& w) { w.SetRecordField(0, 20, 4, 1); }, 0},
      {"stored size 4 GiB - 1", 0, [](auto& w) { w.SetRecordField(0, 16, 0xFFFFFFFF, 4); }, 0},
      {"offset past the end", 0, [](auto& w) { w.SetRecordField(0, 8, 0xFFFFFF00, 4); }, 0},
      {"zstd stored size past the end", 3,
       [](auto& w) { w.SetRecordField(0, 12, 0x7FFFFFFF, 4); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share this vector; without the reset a report from one case would be counted in
    // the next.
    corruptions_.clear();
    WadArchiveBytes wad = BuildWad({{"x/chunk.bin", "8 bytes!", c.type}, {"other", "still here"}});
    c.change(wad);
    std::unique_ptr<WadFile> file = Open(wad.bytes);
    // The archive has to open in each case: chunk data lies outside the signed table, and changed
    // records have been signed again.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Read(*file, "x/chunk.bin"), nullptr);
    ASSERT_EQ(corruptions_.size(), c.callbacks);
    if (c.callbacks == 1) {
      EXPECT_EQ(corruptions_[0].path, dir_.path() + "/a.wad");
      EXPECT_EQ(corruptions_[0].hash, WadPathHash("x/chunk.bin"));
    }
    // One unreadable chunk must not spoil the rest of the archive, so the second entry is read
    // from the same file after the failure.
    std::unique_ptr<MemoryStream> other = Read(*file, "other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ReadAll(*other), "still here");
  }
}

// "dup" and "DUP" fold to the same hash. BuildWad keeps equal hashes in the given order, so
// "first" has the earlier record, and the lookup has to return that one and not just any match.
TEST_F(WadArchiveTest, DuplicateHashesFindTheFirstRecord) {
  const WadArchiveBytes wad =
      BuildWad({{"dup", "first", 0}, {"DUP", "second", 0}, {"a", "a"}, {"z", "z"}});
  std::unique_ptr<WadFile> file = Open(wad.bytes);
  ASSERT_NE(file, nullptr);
  std::unique_ptr<MemoryStream> stream = Read(*file, "dup");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ReadAll(*stream), "first");
}

// The key read from the public PEM opens an archive signed with the private half. A missing file,
// a PEM frame without a usable key and an RSA key of 1024 bits all give null.
TEST_F(WadArchiveTest, VerificationKeyFromPem) {
  dir_.Write("wad.pem", TestSupport::TestWadPublicKeyPem());
  const WadVerificationKey key = LoadWadVerificationKey(dir_.path() + "/wad.pem");
  ASSERT_NE(key, nullptr);
  EXPECT_NE(Open(BuildWad({{"a", "b"}}).bytes, key), nullptr);
  EXPECT_EQ(LoadWadVerificationKey(dir_.path() + "/missing.pem"), nullptr);
  dir_.Write("junk.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  EXPECT_EQ(LoadWadVerificationKey(dir_.path() + "/junk.pem"), nullptr);
  // Only RSA-2048 keys: the signature field holds 256 bytes.
  EVP_PKEY* small = EVP_RSA_gen(1024);
  ASSERT_NE(small, nullptr);
  dir_.Write("small.pem", TestSupport::PublicKeyPem(small));
  // The test owns this raw key. It can go once its public half is written, since the loader works
  // from the file.
  FreeEvpPkey(small);
  EXPECT_EQ(LoadWadVerificationKey(dir_.path() + "/small.pem"), nullptr);
}

}  // namespace
}  // namespace Kest::Client
