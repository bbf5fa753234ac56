// The VCDIFF decoder of the patch step: applies an xdelta3 patch to a source
// file through the project's VcdiffDecoder. Its two buffers (64 MiB of
// source, 8 MiB of patch input) are made by the first Decode and kept until
// destruction, so one object serves one file at a time, on one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "KUPS/Common/IDecoder.h"
#include "foundation/Cancellation.h"

namespace Kest::KUPS::Common {

class XdeltaDecoder : public IDecoder {
 public:
  static constexpr uint32_t kSourceBufferSize = 0x4000000;
  static constexpr uint32_t kInputBufferSize = 0x800000;
  // The cache block of a source larger than the source buffer.
  static constexpr uint32_t kSourceBlockSize = 4096;

  // `cancel` (borrowed, may be null) is polled once per window.
  explicit XdeltaDecoder(const CancellationToken* cancel = nullptr) : cancel_(cancel) {}

  // Failures: "Failed to open %s" (source, patch, then patched file),
  // "Failed to seek", "Failed to write" (also when closing the patched file
  // fails), "Cancelled", the decoder's own text for a patch made with a
  // secondary compressor, and "!!! INVALID %s %d !!!\n" with the decoder's
  // text and code for any other malformed, cut short or unsupported patch,
  // or one that would make more than `outputLimit` bytes (nothing past the
  // limit is written).
  DecodeResult Decode(const char* source, const char* patch, const char* patched,
                      uint64_t outputLimit = kNoOutputLimit) override;

 private:
  DecodeResult DecodeVcdiffStreams(FILE* source, FILE* input, FILE* output, uint64_t outputLimit);

  const CancellationToken* cancel_;
  std::unique_ptr<uint8_t[]> sourceBuffer_;
  uint32_t sourceBufferSize_ = 0;  // bytes at sourceBuffer_ (0 until the first Decode)
  std::unique_ptr<uint8_t[]> inputBuffer_;
  uint32_t inputBufferSize_ = 0;
};

}  // namespace Kest::KUPS::Common
