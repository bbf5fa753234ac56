// PNG pictures: the reader refuses anything but a complete 8-bit RGBA image
// and never hands out a pixel buffer of the wrong size; what it reads, the
// writer writes back to the same pixels.
#include <cstdint>
#include <cstdlib>

#include "platform/PngCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Kest::Platform::PngImage image;
  if (!Kest::Platform::DecodePng({data, size}, image)) return 0;
  if (image.rgba.size() != size_t{image.width} * image.height * 4) std::abort();
  Kest::Platform::PngImage again;
  if (!Kest::Platform::DecodePng(Kest::Platform::EncodePng(image.width, image.height, image.rgba),
                                 again) ||
      again.rgba != image.rgba) {
    std::abort();
  }
  return 0;
}
