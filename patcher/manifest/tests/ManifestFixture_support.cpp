/*
 * Test manifests are made in two stages: BuildBody serializes a BodySpec into a FlatBuffers body,
 * and BuildManifestFile compresses it and puts a 28-byte header in front and, given a key, a
 * signature behind. Header overrides are written as given while the real frame stays as it is, so
 * a test can make one field disagree with the content. TestKey supplies the signing keys and
 * PublicKeyPem the matching public text.
 */
#include "patcher/manifest/tests/ManifestFixture.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#define XXH_INLINE_ALL
#include <xxhash.h>
#include <zstd.h>

#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "patcher/base/LittleEndian.h"
#include "patcher/manifest/ManifestSchema_generated.h"

namespace Kest::ManifestTesting {

using namespace Kest::ManifestSchema;

BodySpec SampleBody() {
  BodySpec s;
  // Chunk 0x11 is in both bundles with the same sizes, so the sample covers a chunk that can be
  // found in two places.
  s.bundles = std::vector<BundleSpec>{{0xB1, {{0x11, 10, 100}, {0x12, 20, 200}, {0x13, 30, 300}}},
                                      {0xB2, {{0x21, 5, 50}, {0x11, 10, 100}}}};
  // Tag ids 1 and 64 go with the file masks 1 and 1 << 63 below, the lowest and highest bits of
  // the 64-bit field.
  s.tags = std::vector<TagSpec>{{1, "en"}, {64, "hd"}};
  s.keys = std::vector<KeySpec>{{5, {1, 2, 3}}};
  s.chunkingParameterSets = std::vector<ParamsSpec>{{0, 2, 1024, 4096, 16384}, {9, 1, 1, 2, 3}};
  // The child b comes before its parent a, so a reader can't count on parents being listed first.
  s.directories = std::vector<DirectorySpec>{{7, 3, "b"}, {3, 0, "a"}};
  // File sizes must equal the sum of their chunks' uncompressed sizes: c is 100 + 200 = 300, and d
  // is 50 + 300 = 350 with one chunk from each bundle. The symlink has size 0 and no chunks.
  s.files = std::vector<FileSpec>{
      {0xF1, 7, 300, "c", 1, {0x11, 0x12}, "", 5, 9},
      {0xF2, 0, 350, "d", uint64_t{1} << 63, {0x21, 0x13}, "", 0, 0},
      {0xF3, 7, 0, "link", 0, {}, "../c2", 0, 0},
  };
  return s;
}

std::vector<uint8_t> BuildBody(const BodySpec& spec) {
  flatbuffers::FlatBufferBuilder b;
  // These offsets start out null. One that stays null leaves its field out of the body, while an
  // empty vector in the spec still gets a real offset.
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<ManifestBundle>>> bundles;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<ManifestTag>>> tags;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<ManifestFile>>> files;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<ManifestDirectory>>> directories;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<ManifestKey>>> keys;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<ChunkingParameterSet>>> sets;
  if (spec.bundles) {
    std::vector<flatbuffers::Offset<ManifestBundle>> v;
    for (const BundleSpec& bundle : *spec.bundles) {
      std::vector<flatbuffers::Offset<ManifestChunk>> chunks;
      for (const ChunkSpec& c : bundle.chunks) {
        chunks.push_back(CreateManifestChunk(b, c.id, c.compressedSize, c.uncompressedSize));
      }
      v.push_back(CreateManifestBundle(b, bundle.id, b.CreateVector(chunks)));
    }
    bundles = b.CreateVector(v);
  }
  if (spec.tags) {
    std::vector<flatbuffers::Offset<ManifestTag>> v;
    for (const TagSpec& t : *spec.tags) v.push_back(CreateManifestTag(b, t.id, b.CreateString(t.name)));
    tags = b.CreateVector(v);
  }
  if (spec.files) {
    std::vector<flatbuffers::Offset<ManifestFile>> v;
    for (const FileSpec& f : *spec.files) {
      // Strings and vectors are created before the table that refers to them, because a
      // FlatBuffers builder can't nest one object inside another under construction.
      auto name = b.CreateString(f.name);
      auto chunkIds = b.CreateVector(f.chunkIds);
      // An empty symlink is left out of the table, unlike an empty chunk list, which is written as
      // an empty vector.
      auto symlink = f.symlink.empty() ? flatbuffers::Offset<flatbuffers::String>() : b.CreateString(f.symlink);
      v.push_back(CreateManifestFile(b, f.id, f.directoryId, f.size, name, f.tags, f.tagsExact, f.stage, chunkIds,
                                     f.executable, symlink, f.keyId, f.chunkingParameterSetId, f.type));
    }
    files = b.CreateVector(v);
  }
  if (spec.directories) {
    std::vector<flatbuffers::Offset<ManifestDirectory>> v;
    for (const DirectorySpec& d : *spec.directories) {
      v.push_back(CreateManifestDirectory(b, d.id, d.parentId, b.CreateString(d.name)));
    }
    directories = b.CreateVector(v);
  }
  if (spec.keys) {
    std::vector<flatbuffers::Offset<ManifestKey>> v;
    for (const KeySpec& k : *spec.keys) v.push_back(CreateManifestKey(b, k.id, b.CreateVector(k.key)));
    keys = b.CreateVector(v);
  }
  if (spec.chunkingParameterSets) {
    std::vector<flatbuffers::Offset<ChunkingParameterSet>> v;
    for (const ParamsSpec& p : *spec.chunkingParameterSets) {
      v.push_back(CreateChunkingParameterSet(b, p.id, p.version, p.minChunkSize, p.chunkSize, p.maxChunkSize));
    }
    sets = b.CreateVector(v);
  }
  b.Finish(CreateManifestBody(b, bundles, tags, files, directories, keys, sets));
  // Copies the bytes out, since the builder owns its buffer and frees it on return.
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

namespace {

std::vector<uint8_t> Compress(const std::vector<uint8_t>& body, bool contentSize) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  // With the flag off the frame doesn't state its content size, so only the file header tells a
  // reader how much to expect.
  ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
  // The bound covers the worst case, so the single compress call can't run out of room.
  std::vector<uint8_t> out(ZSTD_compressBound(body.size()));
  const size_t size = ZSTD_compress2(context.get(), out.data(), out.size(), body.data(), body.size());
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

}  // namespace

std::vector<uint8_t> BuildManifestFile(const std::vector<uint8_t>& body, const FileOptions& options) {
  const std::vector<uint8_t> frame = Compress(body, options.contentSizeInFrame);
  // The header's 28 bytes are all overwritten below, so the 0xA5 filler survives only in the gap.
  // A gap of 4 puts the frame at offset 32.
  std::vector<uint8_t> file(28 + options.gap, 0xA5);
  std::memcpy(file.data(), "KMAN", 4);
  file[4] = options.major;
  file[5] = options.minor;
  file[6] = 0;
  file[7] = options.signedFlag.value_or(options.signingKey != nullptr ? 1 : 0);
  // An override changes only the number in the header; the frame still starts right after the gap.
  StoreLe(&file[8], options.bodyOffset.value_or(static_cast<uint32_t>(28 + options.gap)), 4);
  StoreLe(&file[12], options.compressedSize.value_or(static_cast<uint32_t>(frame.size())), 4);
  // The default id hashes the uncompressed body with seed 0, so any change to the body gives
  // another id.
  StoreLe(&file[16], options.manifestId.value_or(XXH64(body.data(), body.size(), 0)), 8);
  StoreLe(&file[24], options.uncompressedSize.value_or(static_cast<uint32_t>(body.size())), 4);
  file.insert(file.end(), frame.begin(), frame.end());
  // The signature covers header, gap and frame, so it must be made after the last header field is
  // stored.
  if (options.signingKey != nullptr) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing and takes no digest here; the other key types sign over
    // SHA-256.
    const bool ed = EVP_PKEY_get_id(options.signingKey) == EVP_PKEY_ED25519;
    size_t length = 0;
    std::vector<uint8_t> signature;
    if (EVP_DigestSignInit(context.get(), nullptr, ed ? nullptr : EVP_sha256(), nullptr, options.signingKey) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, file.data(), file.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    signature.resize(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, file.data(), file.size()) != 1) {
      throw std::runtime_error("signing failed");
    }
    // The first call gave only an upper bound. An ECDSA signature can come out shorter, and the
    // unused tail must not end up in the file.
    signature.resize(length);
    file.insert(file.end(), signature.begin(), signature.end());
  }
  return file;
}

// Returns the same key for the same `type` throughout the process, and callers must not free it.
// Any name but "RSA" and "EC" gives an Ed25519 key.
EVP_PKEY* TestKey(const char* type) {
  static std::map<std::string, std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>> keys;
  auto found = keys.find(type);
  if (found != keys.end()) return found->second.get();
  EVP_PKEY* key = nullptr;
  if (std::strcmp(type, "RSA") == 0) {
    // The size is read from variable arguments as a size_t, so a plain int literal would be the
    // wrong type.
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  } else if (std::strcmp(type, "EC") == 0) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  }
  if (key == nullptr) throw std::runtime_error("key generation failed");
  keys.emplace(type, std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>(key, EVP_PKEY_free));
  return key;
}

std::string PublicKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

}  // namespace Kest::ManifestTesting
