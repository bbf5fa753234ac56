// Archive indexes from disk: any bytes pass or fail the shared checks
// without reading outside the buffer, and every entry of a checked index
// is found by its own name. The data file's size is taken from the
// input's first 4 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KUPS/FileSystem/ArchiveFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Kest::KUPS::FileSystem;
  if (size < 4) return 0;
  const uint64_t dataSize = ReadLe32(data);
  // An exact-size copy, so a read past the index is a read past the heap block.
  std::vector<uint8_t> index(data + 4, data + size);
  constexpr ArchiveLogNames kNames = {"fuzz::Read", "fuzz::SetPointers"};
  ArchiveIndex checked;
  if (!checked.SetPointers(index.data(), index.size(), kNames, "fuzz.kaf")) return 0;
  if (!checked.CheckEntries(dataSize, kNames, "fuzz.kaf")) return 0;
  uint64_t total = 0;
  for (uint32_t i = 0; i < checked.Count() && i < 4096; ++i) {
    const ArchiveEntry entry = checked.Entry(i);
    if (uint64_t{entry.offset} + entry.size > dataSize) std::abort();
    total += entry.size;
    const std::string name(checked.Name(entry.stringIndex));
    ArchiveEntry found;
    // The checks let through only entries that a lookup by name finds.
    if (!checked.Find(name.c_str(), &found) || found.hash != entry.hash ||
        found.offset != entry.offset || found.size != entry.size ||
        found.stringIndex != entry.stringIndex) {
      std::abort();
    }
  }
  if (checked.Count() <= 4096 && total != checked.Total()) std::abort();
  return 0;
}
