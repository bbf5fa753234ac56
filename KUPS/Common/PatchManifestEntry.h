// One row of a patch manifest and its flags.
#pragma once

#include <cstdint>
#include <string>

namespace Kest::KUPS::Common {

// Bits of a patch-manifest row's flags.
struct PatchEntryFlags {
  static constexpr uint32_t Compressed = 0x01;  // ".z" patch or ".compressed" file
  static constexpr uint32_t Unchanged = 0x02;   // the source file is copied
  static constexpr uint32_t NewFile = 0x08;     // the whole file is downloaded
  static constexpr uint32_t Vcdiff = 0x10;      // VCDIFF, else JojoDiff
};

// A file that can be patched from one version to another: its path in the
// release, both versions, the bytes to download and the flags.
struct PatchManifestEntry {
  std::string name;
  uint32_t sourceVersion = 0;
  uint32_t destinationVersion = 0;
  uint32_t size = 1;
  uint32_t flags = 0;

  bool operator==(const PatchManifestEntry&) const = default;
};

}  // namespace Kest::KUPS::Common
