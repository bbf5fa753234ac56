// Release manifest files from a content server or a local copy: ReadManifest
// refuses damaged bytes with a failure, with and without a verification key,
// and a manifest it accepts answers every lookup and path.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kEmpty = 0;
  const uint8_t* bytes = data != nullptr ? data : &kEmpty;
  for (EVP_PKEY* key : {static_cast<EVP_PKEY*>(nullptr), VerificationKey()}) {
    auto result = Kest::ReadManifest(bytes, size, key);
    if (!result.IsFailure()) Walk(*result.GetValue());
    ERR_clear_error();
  }
  return 0;
}
