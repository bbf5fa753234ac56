// Release manifest files from a content server or a local copy: ReadManifest
// refuses damaged bytes with a failure, with and without a verification key,
// and a manifest it accepts answers every lookup and path.
//
// An input that starts with the magic "KMAN" is a whole file. Any other
// input is a manifest body, which the target wraps into an unsigned file
// (header, zstd frame, the body's id): mutations of a compressed body almost
// never decompress, so the tables' checks are reached through this form.
#include <openssl/err.h>
#include <openssl/evp.h>
#define XXH_INLINE_ALL
#include <xxhash.h>
#include <zstd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "patcher/manifest/Manifest.h"

namespace {

EVP_PKEY* VerificationKey() {
  static EVP_PKEY* const key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  return key;
}

void Walk(const Kest::Manifest& manifest) {
  for (const Kest::ManifestFile* file : manifest.Files()) {
    (void)manifest.GetFilePath(file->id());
    for (uint64_t chunkId : manifest.GetFileChunkIds(file->id())) {
      if (manifest.FindChunk(chunkId) == nullptr || manifest.FindChunkBundle(chunkId) == nullptr) std::abort();
    }
  }
  for (const Kest::ManifestBundle* bundle : manifest.Bundles()) {
    if (manifest.FindBundle(bundle->id()) == nullptr) std::abort();
  }
  // A path costs its depth, so only a few directories: files cover the rest.
  if (const auto* directories = manifest.Body()->directories()) {
    for (flatbuffers::uoffset_t i = 0; i < directories->size() && i < 4; ++i) {
      (void)manifest.GetDirectoryPath(directories->Get(i)->id());
    }
  }
}

void StoreLe(uint8_t* at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// An unsigned version 2.0 file around `body`, its frame at the lowest level.
std::vector<uint8_t> WrapBody(const uint8_t* body, size_t size) {
  std::vector<uint8_t> file(Kest::kManifestHeaderSize + ZSTD_compressBound(size));
  const size_t frame = ZSTD_compress(file.data() + Kest::kManifestHeaderSize,
                                     file.size() - Kest::kManifestHeaderSize, body, size, 1);
  if (ZSTD_isError(frame)) std::abort();
  file.resize(Kest::kManifestHeaderSize + frame);
  std::memcpy(file.data(), Kest::kManifestMagic, 4);
  file[4] = 2;
  file[5] = 0;
  file[6] = 0;
  file[7] = 0;
  StoreLe(&file[8], Kest::kManifestHeaderSize, 4);
  StoreLe(&file[12], frame, 4);
  StoreLe(&file[16], XXH64(body, size, 0), 8);
  StoreLe(&file[24], size, 4);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kEmpty = 0;
  const uint8_t* bytes = data != nullptr ? data : &kEmpty;
  std::vector<uint8_t> wrapped;
  if (size < 4 || std::memcmp(bytes, Kest::kManifestMagic, 4) != 0) {
    wrapped = WrapBody(bytes, size);
    bytes = wrapped.data();
    size = wrapped.size();
  }
  for (EVP_PKEY* key : {static_cast<EVP_PKEY*>(nullptr), VerificationKey()}) {
    auto result = Kest::ReadManifest(bytes, size, key);
    if (!result.IsFailure()) Walk(*result.GetValue());
    ERR_clear_error();
  }
  return 0;
}
