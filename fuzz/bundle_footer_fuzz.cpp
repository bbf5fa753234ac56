// Bundle files in seed directories: ReadBundleFooter refuses damaged bytes
// with a failure and returns only entries that fit the file.
#include <cstdint>
#include <cstdlib>

#include "patcher/base/tests/MemoryFileSystem.h"
#include "patcher/seed/Bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < Kest::kBundleFooterSize || size > UINT32_MAX) return 0;
  Kest::PatcherTesting::MemoryFileSystem fs;
  auto created = fs.CreateForWrite("/seed.bundle");
  if (created.IsFailure()) std::abort();
  if (fs.WriteAt(created.GetValue(), 0, data, static_cast<uint32_t>(size)).IsFailure()) std::abort();
  fs.CloseFile(created.GetValue());
  auto handle = fs.OpenForRead("/seed.bundle");
  auto result = Kest::ReadBundleFooter(fs, handle.GetValue(), size);
  if (!result.IsFailure()) {
    uint64_t total = 0;
    for (const Kest::BundleEntry& entry : result.GetValue()) total += entry.compressedSize;
    if (total + 16 * result.GetValue().size() + Kest::kBundleFooterSize > size) std::abort();
  }
  fs.CloseFile(handle.GetValue());
  return 0;
}
