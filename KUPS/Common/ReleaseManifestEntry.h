// One file of a release manifest and its storage flags.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Kest::KUPS::Common {

// Bits of a release-manifest file entry's flags; other bits carry no meaning.
struct ReleaseManifestFlags {
  static constexpr uint32_t Managed = 0x01;    // under <project>/managedfiles/<version>/
  static constexpr uint32_t Archived = 0x02;   // inside <project>/filearchives/<version>/
  static constexpr uint32_t Compressed = 0x04; // the server holds <name>.compressed
  static constexpr uint32_t RunOnce = 0x08;    // started once after installation
  static constexpr uint32_t CompressedInArchive = 0x10;  // zlib inside its archive
};

// A file of a release: path relative to the release ("/"-separated, no
// leading "/"), the release in which its contents last changed, the MD5 of
// its contents, flags and sizes in bytes.
struct ReleaseManifestEntry {
  std::string path;
  uint32_t version = 0;
  std::array<uint8_t, 16> md5{};
  uint32_t flags = 0;
  uint32_t size = 0;
  uint32_t compressedSize = 0;

  bool operator==(const ReleaseManifestEntry&) const = default;
};

}  // namespace Kest::KUPS::Common
