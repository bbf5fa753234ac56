// Builds WAD archives for tests: entries stored or zstd-compressed, the
// table sorted and signed with a test key made once per process. Fields of
// a built archive can be changed afterwards to make broken variants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Module/kPluginManager/WadArchive.h"

namespace Kest::Client::TestSupport {

// The test key pair (RSA-2048), made on first use.
const WadVerificationKey& TestWadKey();
// Its public half as PEM text.
std::string TestWadPublicKeyPem();
// The public half of any key as PEM text.
std::string PublicKeyPem(EVP_PKEY* key);
// Another RSA-2048 key, for archives the test key must refuse.
const WadVerificationKey& OtherWadKey();

struct WadEntry {
  std::string path;        // hashed with WadPathHash
  std::string content;
  uint8_t type = 3;        // 0 stored, 3 zstd, others written stored
  bool declareSize = true; // zstd: the frame carries its content size
};

struct WadArchiveBytes {
  std::vector<uint8_t> bytes;
  // Byte offset of each entry's record and of its stored bytes, in the
  // order the entries were given.
  std::vector<size_t> recordOffsets;
  std::vector<size_t> dataOffsets;
  // The stored bytes of each entry.
  std::vector<std::string> stored;

  // Record field setters that keep the table's signature valid.
  void SetRecordField(size_t entry, size_t fieldOffset, uint64_t value, int width);
  // Re-signs the table (after edits) with key.
  void Sign(const WadVerificationKey& key);
};

// Builds an archive of entries (records sorted by hash; equal hashes keep
// the given order), signed with key (the test key when null).
WadArchiveBytes BuildWad(const std::vector<WadEntry>& entries, uint8_t major = 3,
                         const WadVerificationKey& key = nullptr);

// zstd frames of content; without a declared size when declareSize is false.
std::string ZstdCompress(const std::string& content, bool declareSize = true);

}  // namespace Kest::Client::TestSupport
