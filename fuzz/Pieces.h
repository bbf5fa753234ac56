// Cutting a fuzz input's body into pieces at points taken from the input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace Kest::Fuzz {

// The size of the next piece of `left` bytes: all of them for seed 0, else
// 1 to 97 bytes from the next step of the seed's generator.
inline size_t NextPieceSize(uint32_t& seed, size_t left) {
  if (seed == 0) return left;
  seed = seed * 1103515245u + 12345u;
  return std::min<size_t>(left, 1 + (seed >> 16) % 97);
}

}  // namespace Kest::Fuzz
