/*
 * Builds manifest files in memory from editable descriptions and checks what ReadManifest makes of
 * them: either a Manifest whose lookups match the description, or a failure with a given message.
 * A BodySpec becomes the uncompressed body in BuildBody, and BuildManifestFile wraps that body,
 * with FileOptions setting header fields, gap and signature. Message reduces a read to "ok" or the
 * failure text for the rejection tests, while Load hands back the Manifest for the lookup tests.
 * Tests share no specs; each starts from a fresh SampleBody or its own. Some rows break two things
 * at once, because the order of the checks is tested too.
 */
#include "patcher/manifest/Manifest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Crypto.h"
#include "patcher/base/FailureCode.h"
#include "patcher/manifest/tests/ManifestFixture.h"

namespace Kest {
namespace {

using namespace ManifestTesting;

// Owns the public half of a test key, made by writing it out as PEM and parsing that text back.
// The destructor frees the parsed key, not the private key passed in. Keep it as a local and do
// not copy it: two copies would free one key twice.
struct PublicKey {
  explicit PublicKey(EVP_PKEY* privateKey) : key(ReadPemPublicKey(PublicKeyPem(privateKey))) {}
  ~PublicKey() { FreeEvpPkey(key); }
  EVP_PKEY* key;
};

// Turns a read into one comparable string. Every failure that passes through here must also carry
// the code CorruptData, so a rejection test checks code and text together. Without a key the
// signature is not verified.
std::string Message(const std::vector<uint8_t>& file, EVP_PKEY* key = nullptr) {
  auto result = ReadManifest(file.data(), file.size(), key);
  if (!result.IsFailure()) return "ok";
  // A non-fatal check, so the text is still returned and compared when the code is wrong.
  EXPECT_EQ(result.GetFailure().code, FailureCode::CorruptData) << result.GetFailure().GetMessage();
  return result.GetFailure().GetMessage();
}

// Reads without a key. A failed read is reported here and gives null, so callers assert the
// pointer before they use it.
std::unique_ptr<Manifest> Load(const BodySpec& spec) {
  const auto file = BuildManifestFile(BuildBody(spec));
  auto result = ReadManifest(file.data(), file.size(), nullptr);
  EXPECT_FALSE(result.IsFailure()) << result.GetFailure().GetMessage();
  return result.IsFailure() ? nullptr : std::move(result.GetValue());
}

// Links 0x100, 0x101, ... in the root, each to the next; the last leads to
// the file "d". Opening the first follows `links` links.
// Sixteen MiB chunks with compressed sizes at zstd's bound, appended to the
// first bundle until it holds `end` bytes: the last chunk takes the rest.
void FillFirstBundleTo(BodySpec& spec, uint64_t end) {
  // The set's maximum is raised to the same 16 MiB, because a chunk larger than the largest set
  // maximum is rejected before the bundle's total could matter.
  constexpr uint32_t kChunk = 16 << 20;
  // 16777216 + 65536 = 16842752. The extra margin that zstd's bound adds to small inputs ends at
  // 128 KiB, so it plays no part at this size.
  constexpr uint32_t kBound = kChunk + (kChunk >> 8);  // ZSTD_compressBound(16 MiB)
  (*spec.chunkingParameterSets)[0].maxChunkSize = kChunk;
  auto& chunks = (*spec.bundles)[0].chunks;
  uint64_t size = 0;
  // The sample's own chunks count towards the total. They hold 60 bytes, so filling to 4294967296
  // takes 255 chunks at the bound (4294901760 bytes) and a last one, 0x10FF, of 65476 bytes.
  for (const ChunkSpec& chunk : chunks) size += chunk.compressedSize;
  for (uint64_t id = 0x1000; size < end; ++id) {
    // The minimum is taken in 64 bits and is at most kBound, so narrowing it to 32 bits loses
    // nothing.
    const uint32_t next = static_cast<uint32_t>(std::min<uint64_t>(kBound, end - size));
    chunks.push_back({id, next, kChunk});
    size += next;
  }
}

// With 3 links the targets are l0 to l1, l1 to l2 and l2 to d. The links carry no chunks, so a
// rejection comes from following them and not from their content.
void AddLinkChain(BodySpec& spec, int links) {
  for (int i = 0; i < links; ++i) {
    const std::string next = i + 1 < links ? std::string("l").append(std::to_string(i + 1)) : "d";
    spec.files->push_back({0x100u + i, 0, 0, std::string("l").append(std::to_string(i)), 0, {}, next});
  }
}

TEST(ManifestLookups, IndexesTheSampleRelease) {
  // Built a second time just to learn the uncompressed size that the header must state. This
  // relies on BuildBody giving the same size for equal specs.
  const auto body = BuildBody(SampleBody());
  auto manifest = Load(SampleBody());
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Header().majorVersion, 2);
  EXPECT_EQ(manifest->Header().uncompressedBodySize, body.size());

  // Paths are joined from the root down, and the root itself adds no name or leading slash:
  // directory 7 is "b" inside directory 3, which is "a".
  EXPECT_EQ(manifest->GetDirectoryPath(7), "a/b");
  EXPECT_EQ(manifest->GetDirectoryPath(3), "a");
  EXPECT_EQ(manifest->GetFilePath(0xF1), "a/b/c");
  EXPECT_EQ(manifest->GetFilePath(0xF2), "d");

  // Offsets are running sums; a chunk in two bundles is indexed at its first.
  const uint32_t offsets[][2] = {{0x11, 0}, {0x12, 10}, {0x13, 30}, {0x21, 0}};
  // The first bundle's sizes 10 and 20 put 0x12 at 10 and 0x13 at 30. The sum starts again in each
  // bundle, which is why 0x21 is at 0.
  for (const auto& [id, offset] : offsets) {
    const Manifest::ChunkEntry* chunk = manifest->FindChunk(id);
    // Fatal, because the next line reads through the pointer.
    ASSERT_NE(chunk, nullptr) << id;
    EXPECT_EQ(chunk->offset, offset) << id;
  }
  EXPECT_EQ(manifest->FindChunkBundle(0x11)->id(), 0xB1u);
  EXPECT_EQ(manifest->FindChunkBundle(0x21)->id(), 0xB2u);
  EXPECT_EQ(manifest->FindChunkBundle(0x99), nullptr);

  // The ids come in the order of the file's content, not in bundle order: 0x21 lies in the second
  // bundle, yet precedes 0x13 from the first.
  const auto ids = manifest->GetFileChunkIds(0xF2);
  EXPECT_EQ(std::vector<uint64_t>(ids.begin(), ids.end()), (std::vector<uint64_t>{0x21, 0x13}));
  // A stored file without chunks and an unknown file id both give an empty range, so callers
  // cannot tell the two apart by this call.
  EXPECT_TRUE(manifest->GetFileChunkIds(0xF3).empty());
  EXPECT_TRUE(manifest->GetFileChunkIds(0x1234).empty());

  // 64 is the highest id a tag may have; 65 is rejected when the tables are checked.
  EXPECT_EQ(manifest->FindTag("hd")->id(), 64);
  EXPECT_EQ(manifest->FindTag("fr"), nullptr);
  EXPECT_EQ(manifest->FindKey(5)->key()->size(), 3u);
  EXPECT_EQ(manifest->FindKey(6), nullptr);
  EXPECT_EQ(manifest->FindChunkingParams(9)->version(), 1);
  EXPECT_EQ(manifest->FindChunkingParams(1), nullptr);
  EXPECT_EQ(manifest->FindBundle(0xB2)->chunks()->size(), 2u);
  EXPECT_EQ(manifest->FindBundle(0xB3), nullptr);
  EXPECT_EQ(manifest->FindFile(0xF1)->file->name()->str(), "c");
  EXPECT_EQ(manifest->FindFile(0xF4), nullptr);
  EXPECT_EQ(manifest->FindDirectory(8), nullptr);

  std::vector<uint64_t> stored;
  for (const ManifestFile* file : manifest->Files()) stored.push_back(file->id());
  EXPECT_EQ(stored, (std::vector<uint64_t>{0xF1, 0xF2, 0xF3}));
  EXPECT_EQ(manifest->Bundles().size(), 2u);
}

TEST(ManifestLookups, AbsentVectorsReadAsEmpty) {
  // Files, bundles, tags and keys stay unset. Directories and parameter sets must have at least
  // one entry, and one set must have id 0, so those two are given.
  BodySpec spec;
  spec.directories = std::vector<DirectorySpec>{{0, 0, ""}};
  spec.chunkingParameterSets = std::vector<ParamsSpec>{{0}};
  auto manifest = Load(spec);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->Files().empty());
  // Equal iterators mean that a range loop over an absent vector runs zero times, with no null
  // check at the call site.
  EXPECT_EQ(manifest->Files().begin(), manifest->Files().end());
  EXPECT_TRUE(manifest->Bundles().empty());
  EXPECT_EQ(manifest->FindChunk(1), nullptr);
}

// Rejections of the container, in the order they are checked.
// Thousands of chunks: ids crowded under small values and ids spread over
// the whole range, each stored twice (the copy in a later bundle), files of
// 0 to 6 chunks, some without a chunk vector.
TEST(ManifestLookups, ManyChunksAreIndexedAtTheirFirstOccurrence) {
  BodySpec spec = SampleBody();
  spec.bundles->clear();
  spec.files->clear();
  // The generated files carry no tags, so the tag table can be left out without a file naming a
  // missing tag.
  spec.tags.reset();
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= 1500; ++i) ids.push_back(i);                                // crowded
  // The product wraps modulo 2^64 and so scatters over the whole range; setting the low bit keeps
  // an id from being 0, which is invalid. The checks below need all 3000 ids to differ, as a
  // repeated one would be indexed at its earlier place.
  for (uint64_t i = 1; i <= 1500; ++i) ids.push_back(i * 0x9E3779B97F4A7C15ull | 1);  // spread
  // The second copy has compressed size 2 instead of 1 and lies in later bundles, so an index that
  // kept the later copy would show a wrong offset and a wrong bundle.
  for (int copy = 0; copy < 2; ++copy) {
    for (size_t i = 0; i < ids.size(); ++i) {
      // A new bundle starts at every hundredth id: 30 bundles for each copy, 60 in all, numbered
      // upwards from 0x100000.
      if (i % 100 == 0) spec.bundles->push_back({0x100000 + spec.bundles->size(), {}});
      spec.bundles->back().chunks.push_back({ids[i], uint32_t(copy + 1), uint32_t(i % 7 + 1)});
    }
  }
  uint64_t fileId = 1;
  // The inner loop moves i forward. File n takes n % 7 chunks, so files 1 to 6 take 21 ids
  // together and file 7 takes none. File 1000 should take 6 but gets the last 3. The loop ends
  // once the ids run out, so the last file has at least one chunk, which the edits further down
  // rely on.
  for (size_t i = 0; i < ids.size();) {
    FileSpec file{fileId, 0, 0, "f" + std::to_string(fileId)};
    for (size_t n = fileId % 7; n > 0 && i < ids.size(); --n, ++i) {
      file.chunkIds.push_back(ids[i]);
      // Must repeat the formula for the chunk's uncompressed size above, since a file's size has
      // to equal the sum of its chunks.
      file.size += i % 7 + 1;
    }
    spec.files->push_back(std::move(file));
    ++fileId;
  }
  auto manifest = Load(spec);
  ASSERT_TRUE(manifest);
  // For i = 250 the id is 251; it is the 51st chunk of the third bundle, so offset 50 and bundle
  // 0x100002 are expected.
  for (size_t i = 0; i < ids.size(); ++i) {
    const Manifest::ChunkEntry* chunk = manifest->FindChunk(ids[i]);
    ASSERT_NE(chunk, nullptr) << i;
    EXPECT_EQ(chunk->offset, i % 100) << i;  // compressed size 1 in the first copies
    EXPECT_EQ(manifest->FindChunkBundle(ids[i])->id(), 0x100000 + i / 100) << i;
  }
  EXPECT_EQ(manifest->FindChunk(1501), nullptr);

  // A missing chunk is named for its file, after the file's earlier checks.
  spec.files->back().chunkIds.back() = 1501;
  // The message takes 66 characters and a terminating zero. 1501 is 0x5DD, padded to 16 digits.
  char expected[80];
  std::snprintf(expected, sizeof expected, "Invalid chunk 00000000000005DD referenced by file %016llX",
                static_cast<unsigned long long>(spec.files->back().id));
  EXPECT_EQ(Message(BuildManifestFile(BuildBody(spec))), expected);
  // The last file now has a missing chunk and a wrong size, and file 4 has a wrong size. File 4 is
  // reported, because files are checked in stored order and the first failure ends the read.
  spec.files->back().size += 1;
  (*spec.files)[3].size += 1;
  EXPECT_EQ(Message(BuildManifestFile(BuildBody(spec))),
            "Inconsistent file chunk header sizes for file 0000000000000004");
}

TEST(ManifestContainer, RejectsInOrder) {
  const auto body = BuildBody(SampleBody());
  const auto good = BuildManifestFile(body);
  // Builds a new file around the same body with one or more options changed, for faults that the
  // builder can write itself.
  auto with = [&](std::function<void(FileOptions&)> change) {
    FileOptions options;
    change(options);
    return BuildManifestFile(body, options);
  };
  // Changes bytes of a finished file, for faults the options do not cover. The file is taken by
  // value, so good stays intact for the next row.
  auto edited = [&](std::vector<uint8_t> file, std::function<void(std::vector<uint8_t>&)> change) {
    change(file);
    return file;
  };
  // One byte less than the 28-byte header.
  const std::vector<uint8_t> small(27, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    // Compared as a prefix, because some messages go on with text from zstd, a size limit or the
    // computed id.
    std::string message;
  } cases[] = {
      {"27 bytes", small, "Truncated manifest header"},
      {"magic", edited(good, [](auto& f) { f[3] = 'X'; }), "Invalid manifest header signature"},
      {"major 1", with([](auto& o) { o.major = 1; o.minor = 7; }), "Unsupported manifest version 1.7"},
      {"major 3 and bad offset", with([](auto& o) { o.major = 3; o.bodyOffset = 1u << 30; }),
       "Unsupported manifest version 3.0"},
      {"offset below 28", with([](auto& o) { o.bodyOffset = 27; }), "Invalid manifest body offset"},
      {"offset past the end", with([](auto& o) { o.bodyOffset = 1u << 30; o.compressedSize = 1u << 31; }),
       "Invalid manifest body offset"},
      {"body past the end", with([](auto& o) { o.compressedSize = 1u << 20; }), "Truncated manifest body"},
      {"trailing byte", edited(good, [](auto& f) { f.push_back(0); }), "Trailing data after manifest body"},
      {"signed without signature", with([](auto& o) { o.signedFlag = 1; }),
       "No signature data after manifest body"},
      {"frame size differs", with([](auto& o) { o.uncompressedSize = 5; }),
       "Error decompressing manifest body: Frame content size " + std::to_string(body.size()) +
           " differs from 5"},
      {"frame too short for header size", with([](auto& o) { o.uncompressedSize = 4000000000u; o.contentSizeInFrame = false; }),
       "Error decompressing manifest body: Frame content size at most"},
      {"corrupt frame", edited(good, [](auto& f) { f[28] ^= 0xFF; }), "Error decompressing manifest body: "},
      {"id", with([](auto& o) { o.manifestId = 0x1234; }), "Invalid manifest ID 0000000000001234: Expected "},
      {"not a FlatBuffer", BuildManifestFile(std::vector<uint8_t>(64, 0xFF)), "Error verifying manifest body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(c.file).substr(0, c.message.size()), c.message);
  }
  // A major version below 1 is accepted although 1.7 is refused, and bytes between header and body
  // are allowed. Bytes after the body are not, unless they are a signature.
  EXPECT_EQ(Message(with([](auto& o) { o.gap = 13; o.major = 0; o.minor = 9; })), "ok");
  // A frame may leave out its content size; the size in the header then has to do.
  EXPECT_EQ(Message(with([](auto& o) { o.contentSizeInFrame = false; })), "ok");
}

TEST(ManifestContainer, MismatchedIdNamesHeaderAndComputedIds) {
  const auto body = BuildBody(SampleBody());
  FileOptions options;
  // A short value, so the expected text also shows that ids are padded to 16 upper-case digits.
  options.manifestId = 0xABCDEF;
  char expected[80];
  // The expected id is XXH64 with seed 0 over the uncompressed body, so it does not depend on how
  // the body was compressed.
  std::snprintf(expected, sizeof expected, "Invalid manifest ID 0000000000ABCDEF: Expected %016llX",
                static_cast<unsigned long long>(XXH64(body.data(), body.size(), 0)));
  EXPECT_EQ(Message(BuildManifestFile(body, options)), expected);
}

TEST(ManifestSignature, VerifiesRsaAndEcAndRejectsChanges) {
  const auto body = BuildBody(SampleBody());
  for (const char* type : {"RSA", "EC"}) {
    SCOPED_TRACE(type);
    PublicKey verify(TestKey(type));
    // Must be fatal: ReadManifest takes a null key as a request to skip the signature check, and
    // the "ok" below would then prove nothing.
    ASSERT_NE(verify.key, nullptr);
    FileOptions options;
    options.signingKey = TestKey(type);
    options.gap = 8;
    const auto file = BuildManifestFile(body, options);
    EXPECT_EQ(Message(file, verify.key), "ok");
    // Passing a key makes a signature compulsory; the same unsigned file reads fine without one.
    EXPECT_EQ(Message(BuildManifestFile(body), verify.key), "No manifest signature found");
    // Signed by another key: the message says so.
    PublicKey other(TestKey(std::string(type) == "RSA" ? "EC" : "RSA"));
    // Just the start that both verification messages share, since a key of another type can fail
    // either as a mismatch or as an error.
    const std::string otherKey = "The manifest is not signed by the key given";
    EXPECT_EQ(Message(file, other.key).substr(0, otherKey.size()), otherKey);
    // The byte changes are tried with RSA because its signature has a fixed size and any changed
    // byte gives a plain mismatch. A changed EC signature can instead stop being valid DER, which
    // has its own test below.
    if (std::string(type) != "RSA") continue;
    const size_t signatureSize = 256;
    const std::string invalid = "The manifest is not signed by the key given, or was changed after signing: its " +
                                std::to_string(signatureSize) +
                                "-byte digital signature does not verify: EVP_DigestVerifyFinal returned ";
    // The gap of 8 fills bytes 28 to 35 and the body starts at 36. So these are a header byte, a
    // gap byte, a body byte, the last body byte and the last signature byte. The body changes must
    // give the signature message and not a zstd error, which shows that the signature is checked
    // before decompression.
    for (size_t at : {size_t{5}, size_t{30}, size_t{40}, file.size() - 256 - 1, file.size() - 1}) {
      SCOPED_TRACE(at);
      auto changed = file;
      changed[at] ^= 0x01;
      EXPECT_EQ(Message(changed, verify.key).substr(0, invalid.size()), invalid);
    }
  }
}

TEST(ManifestSignature, SignedFileWithoutKeyIsNotChecked) {
  FileOptions options;
  options.signingKey = TestKey("RSA");
  auto file = BuildManifestFile(BuildBody(SampleBody()), options);
  // The signature no longer matches, and the read still succeeds because no key was passed. A
  // caller that needs the signature checked has to pass one.
  file.back() ^= 0xFF;
  EXPECT_EQ(Message(file), "ok");
}

TEST(ManifestSignature, BrokenEcFramingIsAVerificationError) {
  PublicKey verify(TestKey("EC"));
  FileOptions options;
  options.signingKey = TestKey("EC");
  const auto file = BuildManifestFile(BuildBody(SampleBody()), options);
  // The compressed body size, stored little-endian at byte 12. The top byte is widened to unsigned
  // first, so that shifting it by 24 cannot run into the sign bit of an int.
  const uint32_t compressed = file[12] | file[13] << 8 | file[14] << 16 | uint32_t{file[15]} << 24;
  auto changed = file;
  // No gap was asked for, so the signature starts right after the 28-byte header and the body.
  changed[28 + compressed] ^= 0xFF;  // the DER SEQUENCE tag
  // A DER-encoded EC signature varies in length from one signing to the next, so its size is
  // worked out from this file.
  const std::string size = std::to_string(file.size() - 28 - compressed);
  // OpenSSL returns 0 for a well-formed signature that does not match and another value for one it
  // cannot parse. The wording differs from the mismatch message to keep the two apart.
  const std::string expected = "The manifest is not signed by the key given, or was changed after signing: error "
                               "verifying its " +
                               size + "-byte signature: EVP_DigestVerifyFinal returned ";
  EXPECT_EQ(Message(changed, verify.key).substr(0, expected.size()), expected);
}

TEST(ManifestSignature, Ed25519KeyIsRefusedAtInit) {
  PublicKey verify(TestKey("ED25519"));
  // Shows that the key itself loads, so the refusal below comes from setting up the verification.
  ASSERT_NE(verify.key, nullptr);
  FileOptions options;
  options.signingKey = TestKey("ED25519");
  const auto file = BuildManifestFile(BuildBody(SampleBody()), options);
  // Ed25519 signs the message itself and OpenSSL refuses a separate digest for it, so the read
  // stops before the signature bytes are looked at.
  const std::string expected = "Error initializing signature verification: EVP_DigestVerifyInit returned ";
  EXPECT_EQ(Message(file, verify.key).substr(0, expected.size()), expected);
}

TEST(ManifestSignature, ReadPemPublicKeyRefusesJunk) {
  // The argument may be PEM text or a path, and both forms of bad input give null: framing around
  // bytes that are no key, and a file that does not exist.
  EXPECT_EQ(ReadPemPublicKey("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"), nullptr);
  EXPECT_EQ(ReadPemPublicKey("/nonexistent/key.pem"), nullptr);
}

// Each row changes the sample release; the first failing section wins.
TEST(ManifestTables, RejectsInvalidTables) {
  struct Case {
    const char* name;
    // Gets a fresh copy of the sample for each row, so changes do not add up from row to row.
    std::function<void(BodySpec&)> change;
    // The whole message, compared for equality, unlike the prefixes in the container tests.
    std::string message;
  };
  // Sections are checked in the order directory count, bundles, tags, keys, parameter sets, files,
  // then names, parents and links. The rows with a broken parent change directory 3 but expect 7,
  // because 7 lies below it and its chain is the one found broken. File tags are a bit mask in
  // which bit n stands for tag n + 1, so the mask 4 names tag 3.
  const Case cases[] = {
      {"no directories, bad bundle", [](BodySpec& s) { s.directories->clear(); (*s.bundles)[0].id = 0; },
       "Invalid directory count: 0"},
      {"absent directories", [](BodySpec& s) { s.directories.reset(); }, "Invalid directory count: 0"},
      {"bundle id 0 beats a bad tag", [](BodySpec& s) { (*s.bundles)[1].id = 0; (*s.tags)[0].id = 0; },
       "Invalid bundle header ID 0000000000000000"},
      {"bundle without chunks", [](BodySpec& s) { (*s.bundles)[1].chunks.clear(); },
       "Invalid number of chunks for bundle 00000000000000B2: 0"},
      {"chunk id 0", [](BodySpec& s) { (*s.bundles)[0].chunks[1].id = 0; },
       "Invalid chunk header ID 0000000000000000"},
      {"compressed size 0", [](BodySpec& s) { (*s.bundles)[0].chunks[1].compressedSize = 0; },
       "Invalid compressed size 0 for chunk 0000000000000012"},
      {"bundle past 4 GiB", [](BodySpec& s) { FillFirstBundleTo(s, uint64_t{1} << 32); },
       "Invalid compressed size 65476 for chunk 00000000000010FF"},
      // 300 bytes compress to at most 364 (ZSTD_compressBound).
      {"compressed size past its bound",
       [](BodySpec& s) { (*s.bundles)[0].chunks[2].compressedSize = 365; },
       "Invalid compressed size 365 for chunk 0000000000000013"},
      {"compressed size of 4 GB for a small chunk",
       [](BodySpec& s) { (*s.bundles)[0].chunks[0].compressedSize = 4000000000u; },
       "Invalid compressed size 4000000000 for chunk 0000000000000011"},
      {"uncompressed size 0", [](BodySpec& s) { (*s.bundles)[0].chunks[2].uncompressedSize = 0; },
       "Invalid uncompressed size 0 for chunk 0000000000000013"},
      {"chunk above the largest set maximum",
       [](BodySpec& s) { (*s.bundles)[0].chunks[2].uncompressedSize = 16385; },
       "Invalid uncompressed size 16385 for chunk 0000000000000013"},
      {"chunk above 16 MiB without set maximums",
       [](BodySpec& s) {
         // Every maximum has to go, since the largest one sets the limit; with none left the limit
         // is 16 MiB, or 16777216. The zeroed set 9 would be refused as well, but chunks are
         // checked before parameter sets.
         for (auto& set : *s.chunkingParameterSets) set.maxChunkSize = 0;
         (*s.bundles)[0].chunks[2].uncompressedSize = (16 << 20) + 1;
       },
       "Invalid uncompressed size 16777217 for chunk 0000000000000013"},
      {"duplicate bundle", [](BodySpec& s) { (*s.bundles)[1].id = 0xB1; },
       "Duplicate bundle header 00000000000000B1"},
      {"tag 0", [](BodySpec& s) { (*s.tags)[0].id = 0; }, "Invalid tag header ID 0"},
      {"tag 65", [](BodySpec& s) { (*s.tags)[1].id = 65; }, "Invalid tag header ID 65"},
      {"duplicate tag id", [](BodySpec& s) { (*s.tags)[1].id = 1; }, "Duplicate tag ID 1"},
      {"empty tag name", [](BodySpec& s) { (*s.tags)[1].name = ""; }, "Invalid tag name"},
      {"duplicate tag name", [](BodySpec& s) { (*s.tags)[1].name = "en"; }, "Duplicate tag en"},
      {"key 0", [](BodySpec& s) { (*s.keys)[0].id = 0; }, "Invalid key header ID 0"},
      {"empty key", [](BodySpec& s) { (*s.keys)[0].key.clear(); }, "Empty key 5"},
      {"duplicate key", [](BodySpec& s) { s.keys->push_back({5, {9}}); }, "Duplicate key header 5"},
      {"no parameter sets", [](BodySpec& s) { s.chunkingParameterSets->clear(); },
       "Missing chunking parameter sets"},
      {"version 0", [](BodySpec& s) { (*s.chunkingParameterSets)[1].version = 0; },
       "Invalid chunking parameter set 9 version 0"},
      {"size 0", [](BodySpec& s) { (*s.chunkingParameterSets)[1].maxChunkSize = 0; },
       "Invalid chunking parameter set 9"},
      {"duplicate set", [](BodySpec& s) { (*s.chunkingParameterSets)[1].id = 0; },
       "Duplicate chunking parameter set header 0"},
      {"no default set", [](BodySpec& s) { (*s.chunkingParameterSets)[0].id = 4; },
       "Missing default chunking parameter set"},
      {"file id 0", [](BodySpec& s) { (*s.files)[1].id = 0; }, "Invalid file header ID 0000000000000000"},
      {"missing key", [](BodySpec& s) { (*s.files)[0].keyId = 6; },
       "Invalid key ID 6 referenced by file 00000000000000F1"},
      {"missing set", [](BodySpec& s) { (*s.files)[0].chunkingParameterSetId = 1; },
       "Invalid chunking parameter set ID 1 referenced by file 00000000000000F1"},
      {"missing chunk", [](BodySpec& s) { (*s.files)[1].chunkIds.push_back(0x77); },
       "Invalid chunk 0000000000000077 referenced by file 00000000000000F2"},
      {"size differs", [](BodySpec& s) { (*s.files)[1].size = 351; },
       "Inconsistent file chunk header sizes for file 00000000000000F2"},
      {"chunkless file with size", [](BodySpec& s) { (*s.files)[2].size = 1; },
       "Inconsistent file chunk header sizes for file 00000000000000F3"},
      {"unknown tag", [](BodySpec& s) { (*s.files)[1].tags = 4; },
       "Invalid tag 3 referenced by file 00000000000000F2"},
      {"duplicate file", [](BodySpec& s) { (*s.files)[2].id = 0xF1; },
       "Duplicate file header 00000000000000F1"},
      {"duplicate directory", [](BodySpec& s) { s.directories->push_back({3, 0, "x"}); },
       "Duplicate directory header 0000000000000003"},
      // Names and links joined under the install root.
      {"empty file name", [](BodySpec& s) { (*s.files)[1].name = ""; }, "Invalid file name for file 00000000000000F2"},
      {"dot-dot file", [](BodySpec& s) { (*s.files)[1].name = ".."; }, "Invalid file name for file 00000000000000F2"},
      {"slash in file", [](BodySpec& s) { (*s.files)[1].name = "x/y"; }, "Invalid file name for file 00000000000000F2"},
      {"backslash in file", [](BodySpec& s) { (*s.files)[1].name = "x\\y"; }, "Invalid file name for file 00000000000000F2"},
      {"colon in file", [](BodySpec& s) { (*s.files)[1].name = "c:x"; }, "Invalid file name for file 00000000000000F2"},
      {"NUL in file", [](BodySpec& s) { (*s.files)[1].name = std::string("a\0b", 3); },
       "Invalid file name for file 00000000000000F2"},
      {"dot directory", [](BodySpec& s) { (*s.directories)[1].name = "."; },
       "Invalid directory name for directory 0000000000000003"},
      {"unknown directory", [](BodySpec& s) { (*s.files)[1].directoryId = 8; },
       "Invalid directory for file 00000000000000F2"},
      {"unknown parent", [](BodySpec& s) { (*s.directories)[1].parentId = 8; },
       "Invalid parent directory for directory 0000000000000007"},
      {"parent cycle", [](BodySpec& s) { (*s.directories)[1].parentId = 7; },
       "Invalid parent directory for directory 0000000000000007"},
      {"own parent", [](BodySpec& s) { s.directories->push_back({9, 9, "x"}); },
       "Invalid parent directory for directory 0000000000000009"},
      {"absolute link", [](BodySpec& s) { (*s.files)[2].symlink = "/etc/passwd"; },
       "Invalid symlink target for file 00000000000000F3"},
      {"drive link", [](BodySpec& s) { (*s.files)[2].symlink = "C:x"; },
       "Invalid symlink target for file 00000000000000F3"},
      {"backslash link", [](BodySpec& s) { (*s.files)[2].symlink = "\\x"; },
       "Invalid symlink target for file 00000000000000F3"},
      {"climbing link", [](BodySpec& s) { (*s.files)[2].symlink = "../../../x"; },
       "Invalid symlink target for file 00000000000000F3"},
      {"climbing link with backslashes", [](BodySpec& s) { (*s.files)[2].symlink = "..\\..\\..\\x"; },
       "Invalid symlink target for file 00000000000000F3"},
      {"climbing past a name", [](BodySpec& s) { (*s.files)[2].symlink = "x/../../../../y"; },
       "Invalid symlink target for file 00000000000000F3"},
      {"NUL in link", [](BodySpec& s) { (*s.files)[2].symlink = std::string("x\0", 2); },
       "Invalid symlink target for file 00000000000000F3"},
      {"links climbing through one another",
       [](BodySpec& s) {
         // d/a leads to the root, so d/a/.. in the link e climbs above it, although the text alone
         // seems to end in d. Targets must therefore be resolved through other links. The link f
         // climbs too, but e is stored first and is the one named.
         s.directories->push_back({11, 0, "d"});
         s.files->push_back({0xF4, 11, 0, "a", 0, {}, ".."});
         s.files->push_back({0xF5, 0, 0, "e", 0, {}, "d/a/.."});
         s.files->push_back({0xF6, 0, 0, "f", 0, {}, "d/a/../outside/victim.txt"});
       },
       "Invalid symlink target for file 00000000000000F5"},
      {"links in a loop",
       [](BodySpec& s) {
         // Neither link leaves the root; they are refused because following them does not end. The
         // first one stored is named.
         s.files->push_back({0xF4, 0, 0, "a", 0, {}, "b"});
         s.files->push_back({0xF5, 0, 0, "b", 0, {}, "a"});
       },
       "Invalid symlink target for file 00000000000000F4"},
      {"a chain of 41 links", [](BodySpec& s) { AddLinkChain(s, 41); },
       "Invalid symlink target for file 0000000000000100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodySpec spec = SampleBody();
    c.change(spec);
    EXPECT_EQ(Message(BuildManifestFile(BuildBody(spec))), c.message);
  }
}

TEST(ManifestTables, AcceptsEdgeValues) {
  // Most rows are the nearest accepted neighbour of a rejected one: 40 links against 41, a bundle
  // of 4294967295 bytes against 4294967296, 364 compressed bytes against 365. Tables are dropped
  // together with what refers to them: the tag masks are cleared with the tags, and the files go
  // with the bundles.
  const std::function<void(BodySpec&)> accepted[] = {
      [](BodySpec& s) { (*s.files)[2].symlink = "../../c"; },  // to the root, not above
      [](BodySpec& s) { (*s.files)[2].symlink = "./x/../y"; },
      [](BodySpec& s) {  // links through links that stay inside
        // d/a leads to the root, so a/e resolves to a/b. The link chain then goes into d, back to
        // the root, through a/e into a/b, up to a, and ends at a/c. No step goes above the root.
        s.directories->push_back({11, 0, "d"});
        s.files->push_back({0xF4, 11, 0, "a", 0, {}, ".."});
        s.files->push_back({0xF5, 3, 0, "e", 0, {}, "../d/a/a/b"});
        s.files->push_back({0xF6, 0, 0, "chain", 0, {}, "d/../a/e/../c"});
      },
      [](BodySpec& s) { AddLinkChain(s, 40); },
      [](BodySpec& s) { s.directories->push_back({0, 55, "root entry is not checked"}); },
      [](BodySpec& s) { FillFirstBundleTo(s, 0xFFFFFFFFu); },
      [](BodySpec& s) { (*s.bundles)[0].chunks[2].compressedSize = 364; },  // at its bound
      [](BodySpec& s) {  // the largest set maximum
        (*s.bundles)[0].chunks[2].uncompressedSize = 16384;
        (*s.files)[1].size = 50 + 16384;
      },
      [](BodySpec& s) { s.tags.reset(); (*s.files)[0].tags = 0; (*s.files)[1].tags = 0; },
      [](BodySpec& s) { s.bundles.reset(); s.files.reset(); },
  };
  for (size_t i = 0; i < std::size(accepted); ++i) {
    // The rows have no names, so the index identifies a failing one.
    SCOPED_TRACE(i);
    BodySpec spec = SampleBody();
    accepted[i](spec);
    EXPECT_EQ(Message(BuildManifestFile(BuildBody(spec))), "ok");
  }
}

TEST(ManifestTables, DeepDirectoryChainLoadsAndBuildsPaths) {
  // Deep enough that one call per level could exhaust the stack, and that walking every chain
  // afresh to the root would take billions of steps.
  constexpr uint64_t kDepth = 100000;
  BodySpec spec = SampleBody();
  // No entry for directory 0 is stored afterwards: a parent id of 0 ends a chain without one.
  spec.directories->clear();
  // Stored deepest first, so each chain is walked from its bottom.
  for (uint64_t id = kDepth; id >= 1; --id) spec.directories->push_back({id, id - 1, "d"});
  (*spec.files)[0].directoryId = kDepth;
  (*spec.files)[2].directoryId = kDepth;
  // One step up for each level, so the link ends exactly at the root before it names x.
  std::string up;
  for (uint64_t i = 0; i < kDepth; ++i) up += "../";
  (*spec.files)[2].symlink = up + "x";
  auto manifest = Load(spec);
  ASSERT_TRUE(manifest);
  const std::string path = manifest->GetFilePath(0xF1);
  // Each of the 100000 directories adds "d/" and the file adds "c", which makes 200001 characters.
  EXPECT_EQ(path.size(), kDepth * 2 + 1);
  EXPECT_EQ(path.substr(path.size() - 5), "d/d/c");

  (*spec.files)[2].symlink = "../" + up + "x";
  // A single extra step up leaves the root, so the limit is exact even at this depth.
  EXPECT_EQ(Message(BuildManifestFile(BuildBody(spec))), "Invalid symlink target for file 00000000000000F3");
}

}  // namespace
}  // namespace Kest
