// A release manifest read into memory: the file header, the decompressed
// FlatBuffers body it owns, and sorted indexes over the body's tables with
// lookups by id. Built once by ReadManifest and read-only afterwards, so any
// number of threads may query it at once.
//
// File layout (integers little-endian):
//   0  "KMAN"   4  major  5  minor  6  reserved  7  signed flag
//   8  u32 body offset  12  u32 compressed body size
//   16 u64 manifest id (XXH64, seed 0, of the body)  24  u32 body size
//   then a gap up to the body offset, one zstd frame holding the body, and,
//   when signed, a signature over everything before it.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Failure.h"
#include "patcher/manifest/ManifestSchema_generated.h"

namespace Kest {

using ManifestSchema::ChunkingParameterSet;
using ManifestSchema::ManifestBody;
using ManifestSchema::ManifestBundle;
using ManifestSchema::ManifestChunk;
using ManifestSchema::ManifestDirectory;
using ManifestSchema::ManifestFile;
using ManifestSchema::ManifestKey;
using ManifestSchema::ManifestTag;

inline constexpr size_t kManifestHeaderSize = 28;
inline constexpr char kManifestMagic[4] = {'K', 'M', 'A', 'N'};
// The verifier's limits: nesting depth and a table count large enough for
// the biggest releases (FlatBuffers' default of 10^6 is too small).
inline constexpr uint32_t kManifestVerifierMaxDepth = 64;
inline constexpr uint32_t kManifestVerifierMaxTables = 1000000000;
// The largest chunk of a release without a maximum in its chunking sets.
inline constexpr uint32_t kDefaultMaxChunkSize = 16 << 20;

// The 28-byte header, field by field.
struct ManifestHeader {
  uint8_t magic[4] = {};
  uint8_t majorVersion = 0;
  uint8_t minorVersion = 0;
  uint8_t reserved = 0;
  uint8_t signedFlag = 0;
  uint32_t bodyOffset = 0;
  uint32_t compressedBodySize = 0;
  uint64_t manifestId = 0;
  uint32_t uncompressedBodySize = 0;
};

// A table vector of the body in stored order; empty when the field is absent.
template <class Table>
class ManifestTableRange {
 public:
  using Vector = flatbuffers::Vector<flatbuffers::Offset<Table>>;
  explicit ManifestTableRange(const Vector* vector) : vector_(vector) {}
  size_t size() const { return vector_ != nullptr ? vector_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Table* operator[](size_t i) const { return vector_->Get(static_cast<flatbuffers::uoffset_t>(i)); }
  auto begin() const { return vector_ != nullptr ? vector_->begin() : typename Vector::const_iterator(nullptr, 0); }
  auto end() const { return vector_ != nullptr ? vector_->end() : typename Vector::const_iterator(nullptr, 0); }

 private:
  const Vector* vector_;
};

class Manifest {
 public:
  struct FileEntry {
    uint64_t id;
    const ManifestFile* file;
  };
  struct ChunkEntry {
    uint64_t id;
    const ManifestChunk* chunk;
    // Start of the chunk's compressed bytes in its bundle file.
    uint32_t offset;
    // The bundle of this (first) occurrence.
    const ManifestBundle* bundle;
  };

  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  const ManifestHeader& Header() const { return header_; }
  uint64_t ManifestId() const { return header_.manifestId; }
  const ManifestBody* Body() const { return root_; }

  // Lookups by binary search; null (or an empty range) when not found.
  const FileEntry* FindFile(uint64_t fileId) const;
  std::span<const uint64_t> GetFileChunkIds(uint64_t fileId) const;
  const ManifestBundle* FindBundle(uint64_t bundleId) const;
  ManifestTableRange<ManifestBundle> Bundles() const;
  ManifestTableRange<ManifestFile> Files() const;
  const ChunkEntry* FindChunk(uint64_t chunkId) const;
  // The bundle of the chunk's indexed (first) occurrence.
  const ManifestBundle* FindChunkBundle(uint64_t chunkId) const;
  const ManifestDirectory* FindDirectory(uint64_t directoryId) const;
  const ManifestKey* FindKey(uint16_t keyId) const;
  const ChunkingParameterSet* FindChunkingParams(uint16_t setId) const;
  const ManifestTag* FindTag(std::string_view name) const;

  // Relative paths joined with "/"; "" for an unknown id. Directory chains
  // were checked while loading, so these end.
  std::string GetDirectoryPath(uint64_t directoryId) const;
  std::string GetFilePath(uint64_t fileId) const;

 private:
  friend class ManifestReader;
  Manifest() = default;

  ManifestHeader header_;
  std::unique_ptr<uint8_t[]> body_;  // header_.uncompressedBodySize bytes
  const ManifestBody* root_ = nullptr;  // into body_

  // Each sorted ascending by its key; entries point into body_.
  std::vector<FileEntry> files_;
  std::vector<const ManifestBundle*> bundles_;
  std::vector<ChunkEntry> chunks_;
  std::vector<const ManifestDirectory*> directories_;
  std::vector<const ManifestTag*> tags_;  // by name, as unsigned bytes
  std::vector<const ManifestKey*> keys_;
  std::vector<const ChunkingParameterSet*> chunkingParams_;
};

// Reads a whole manifest file held in memory (`bytes` stays the caller's).
// With a verification key (borrowed; null skips the check) the signature
// must verify. Every rejection is a CorruptData failure; nothing partial is
// returned.
MaybeType<Failure, std::unique_ptr<Manifest>> ReadManifest(const uint8_t* bytes, size_t size,
                                                           EVP_PKEY* verificationKey);

}  // namespace Kest
