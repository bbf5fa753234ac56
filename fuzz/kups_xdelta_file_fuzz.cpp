// The patch step's VCDIFF file driver (XdeltaDecoder) on patches from the
// server: its source buffer, its block cache over a source past that buffer
// and its output limit around the VCDIFF decoder. The patched file must
// hold exactly what the decoder makes from the same source in memory, under
// the same limit, whether the patch applies or fails.
//
// Input: 1 byte (bit 0: the large source, 64 MiB + 10,000 bytes, else
// 64 KiB), 3 bytes of output limit (little-endian; 0xFFFFFF: none), then
// the patch. Both sources hold PatternSource's bytes.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "KUPS/Common/VcdiffDecoder.h"
#include "KUPS/Common/XdeltaDecoder.h"
#include "fuzz/PatchFuzzSource.h"

namespace {

using namespace Kest::KUPS::Common;

constexpr uint64_t kSmallSource = 65536;
constexpr uint64_t kLargeSource = (uint64_t{64} << 20) + 10000;

uint8_t Pattern(uint64_t i) {
  const auto low = static_cast<uint32_t>(i);
  return static_cast<uint8_t>((low * 7919u) ^ (low >> 5));
}

// PatternSource's bytes of any size, made on demand.
class GeneratedSource : public PatchSource {
 public:
  explicit GeneratedSource(uint64_t size) : size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, std::span<uint8_t> out) override {
    if (offset > size_ || out.size() > size_ - offset) std::abort();
    for (size_t i = 0; i < out.size(); ++i) out[i] = Pattern(offset + i);
    return true;
  }

 private:
  uint64_t size_;
};

bool WriteSource(const std::string& path, uint64_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  static uint8_t block[65536];
  bool ok = true;
  for (uint64_t at = 0; at < size && ok; at += sizeof block) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof block, size - at));
    for (size_t i = 0; i < n; ++i) block[i] = Pattern(at + i);
    ok = std::fwrite(block, 1, n, file) == n;
  }
  return std::fclose(file) == 0 && ok;
}

// The digest and size of a file, as DigestSink counts them.
Kest::Fuzz::DigestSink DigestFile(const std::string& path) {
  Kest::Fuzz::DigestSink sink;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) std::abort();
  uint8_t buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) sink.Write({buffer, n});
  std::fclose(file);
  return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const std::string base = "/tmp/kups-xdelta-fuzz-" + std::to_string(::getpid());
  static const std::string small = base + ".small";
  static const std::string large = base + ".large";
  static const std::string patch = base + ".patch";
  static const std::string patched = base + ".out";
  static const bool sources = [] {
    std::atexit([] {
      std::remove(small.c_str());
      std::remove(large.c_str());
    });
    return WriteSource(small, kSmallSource) && WriteSource(large, kLargeSource);
  }();
  static XdeltaDecoder decoder;  // keeps its buffers, as in the patch step
  if (!sources) std::abort();
  const bool useLarge = (data[0] & 1) != 0;
  const uint32_t limitField = data[1] | (data[2] << 8) | (data[3] << 16);
  const uint64_t limit = limitField == 0xFFFFFF ? kNoOutputLimit : limitField;
  data += 4;
  size -= 4;
  FILE* file = std::fopen(patch.c_str(), "wb");
  if (file == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);

  const DecodeResult result =
      decoder.Decode(useLarge ? large.c_str() : small.c_str(), patch.c_str(), patched.c_str(), limit);
  GeneratedSource source(useLarge ? kLargeSource : kSmallSource);
  Kest::Fuzz::DigestSink expected;
  VcdiffDecoder reference(&source, expected);
  reference.SetTargetLimit(limit);
  const bool ok = reference.Feed({data, size}) && reference.Finish();
  const Kest::Fuzz::DigestSink got = DigestFile(patched);
  if (result.IsFailure() == ok || got.count != expected.count || got.digest != expected.digest ||
      (limit != kNoOutputLimit && got.count > limit))
    std::abort();
  std::remove(patch.c_str());
  std::remove(patched.c_str());
  return 0;
}
