// Release manifests from the server: any bytes load or fail with a message,
// and a loaded manifest is sorted, unique and holds only safe paths.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "KUPS/Common/LessNoCase.h"
#include "KUPS/Common/ManifestNames.h"
#include "KUPS/Common/ReleaseManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t empty = 0;
  FILE* stream = size == 0 ? fmemopen(&empty, 1, "rb") : fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (stream == nullptr) return 0;
  if (size == 0) std::fgetc(stream);
  Kest::KUPS::Common::ReleaseManifest manifest;
  auto failure = manifest.LoadFromFileHandle(stream, nullptr);
  std::fclose(stream);
  if (failure) return 0;
  const auto& entries = manifest.mEntries;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!Kest::KUPS::Common::IsSafeManifestPath(entries[i].path)) std::abort();
    if (i > 0 && !Kest::KUPS::LessNoCase{}(entries[i - 1].path, entries[i].path)) std::abort();
  }
  return 0;
}
