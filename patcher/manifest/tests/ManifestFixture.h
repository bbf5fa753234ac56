// Builds release manifests for the manifest tests and fuzz seeds: a body
// from a plain description (FlatBuffers builder), and the file around it
// (header, gap, zstd frame, signature) with knobs that break each field.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kest::ManifestTesting {

struct ChunkSpec {
  uint64_t id = 0;
  uint32_t compressedSize = 1;
  uint32_t uncompressedSize = 1;
};
struct BundleSpec {
  uint64_t id = 0;
  std::vector<ChunkSpec> chunks;
};
struct TagSpec {
  uint8_t id = 0;
  std::string name;
};
struct FileSpec {
  uint64_t id = 0;
  uint64_t directoryId = 0;
  uint64_t size = 0;
  std::string name;
  uint64_t tags = 0;
  std::vector<uint64_t> chunkIds{};
  std::string symlink{};
  uint16_t keyId = 0;
  uint16_t chunkingParameterSetId = 0;
  uint8_t tagsExact = 0;
  uint8_t stage = 0;
  uint8_t executable = 0;
  uint8_t type = 0;
};
struct DirectorySpec {
  uint64_t id = 0;
  uint64_t parentId = 0;
  std::string name;
};
struct KeySpec {
  uint16_t id = 0;
  std::vector<uint8_t> key;
};
struct ParamsSpec {
  uint16_t id = 0;
  uint8_t version = 2;
  uint32_t minChunkSize = 1;
  uint32_t chunkSize = 2;
  uint32_t maxChunkSize = 4;
};

// Absent vectors are left out of the body (an empty optional), present but
// empty ones are written empty.
struct BodySpec {
  std::optional<std::vector<BundleSpec>> bundles;
  std::optional<std::vector<TagSpec>> tags;
  std::optional<std::vector<FileSpec>> files;
  std::optional<std::vector<DirectorySpec>> directories;
  std::optional<std::vector<KeySpec>> keys;
  std::optional<std::vector<ParamsSpec>> chunkingParameterSets;
};

// A small valid release: two bundles, two tags, one key, two parameter
// sets, directories a (3) and a/b (7), files a/b/c, d and a symlink.
BodySpec SampleBody();
std::vector<uint8_t> BuildBody(const BodySpec& spec);

struct FileOptions {
  uint8_t major = 2;
  uint8_t minor = 0;
  size_t gap = 0;                      // bytes between header and body
  std::optional<uint64_t> manifestId;  // default: XXH64 of the body
  std::optional<uint32_t> bodyOffset;  // default: 28 + gap
  std::optional<uint32_t> compressedSize;
  std::optional<uint32_t> uncompressedSize;
  std::optional<uint8_t> signedFlag;  // default: 1 when signed
  bool contentSizeInFrame = true;      // zstd frame declares its size
  EVP_PKEY* signingKey = nullptr;      // borrowed; null: unsigned
};
std::vector<uint8_t> BuildManifestFile(const std::vector<uint8_t>& body, const FileOptions& options = {});

// Keys made once per process, owned by the helper: RSA-2048, P-256, Ed25519.
EVP_PKEY* TestKey(const char* type);
// The public half of a test key in PEM text.
std::string PublicKeyPem(EVP_PKEY* key);

}  // namespace Kest::ManifestTesting
