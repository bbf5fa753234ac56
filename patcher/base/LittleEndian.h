// Little-endian loads and stores of the patcher's file formats (manifests,
// bundles), byte by byte, whatever the host's order. Stateless; any thread.
#pragma once

#include <cstdint>

namespace Kest {

inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint64_t LoadLe64(const uint8_t* p) { return uint64_t{LoadLe32(p)} | uint64_t{LoadLe32(p + 4)} << 32; }

// The low `width` bytes of `value`.
inline void StoreLe(uint8_t* p, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace Kest
