// The fixed source and the digest sink of the delta patch fuzz targets.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "KUPS/Common/PatchStreams.h"

namespace Kest::Fuzz {

// N bytes, source[i] = low byte of (i * 7919) ^ (i >> 5): the seeds of
// corpus/vcdiff and corpus/jpatch were made against it. Reads outside it
// abort: the decoders must check their ranges first.
template <size_t N>
class PatternSource : public KUPS::Common::PatchSource {
 public:
  PatternSource() {
    for (uint32_t i = 0; i < N; ++i) bytes_[i] = static_cast<uint8_t>((i * 7919u) ^ (i >> 5));
  }
  uint64_t Size() const override { return N; }
  bool Read(uint64_t offset, std::span<uint8_t> out) override {
    if (offset > N || out.size() > N - offset) std::abort();
    std::memcpy(out.data(), bytes_ + offset, out.size());
    return true;
  }

 private:
  uint8_t bytes_[N];
};

// Keeps a digest and a count of the output instead of the output.
class DigestSink : public KUPS::Common::PatchSink {
 public:
  bool Write(std::span<const uint8_t> bytes) override {
    for (uint8_t b : bytes) digest = (digest ^ b) * 1099511628211ull;
    count += bytes.size();
    return true;
  }
  uint64_t digest = 1469598103934665603ull;
  uint64_t count = 0;
};

}  // namespace Kest::Fuzz
