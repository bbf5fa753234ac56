// PNG reading and writing over zlib, standing in for the system's image
// decoder.
//
// Only the form the program's own pictures use is read: 8-bit RGBA, not
// interlaced. Anything else, and any damaged or cut-short file, is refused.
// Frames are written in the same form. Plain functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Kest::Platform {

// Limits of the reader: the largest side, and the largest pixel count, so a
// header cannot make it allocate more than 64 MiB of pixels.
inline constexpr uint32_t kPngMaxSide = 16384;
inline constexpr uint64_t kPngMaxPixels = 16ull * 1024 * 1024;

struct PngImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width x height x 4, rows top-down, straight alpha
};

// Decodes `bytes`; false (and `out` untouched) for anything but a complete,
// CRC-correct 8-bit RGBA non-interlaced PNG within the limits above.
bool DecodePng(std::span<const uint8_t> bytes, PngImage& out);

// Encodes width x height straight-alpha RGBA pixels (rows top-down) as a PNG.
// Empty when the pixel count does not match or zlib fails.
std::vector<uint8_t> EncodePng(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

}  // namespace Kest::Platform
