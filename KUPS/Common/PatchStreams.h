// What the delta patch decoders read and write: the source file at random
// offsets and the patched output in order. The decoders borrow both; one
// thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

namespace Kest::KUPS::Common {

// The file a patch is applied to.
class PatchSource {
 public:
  virtual ~PatchSource() = default;
  virtual uint64_t Size() const = 0;
  // Fills `out` from `offset` (offset + out.size() <= Size()); false when
  // the bytes cannot be read.
  virtual bool Read(uint64_t offset, std::span<uint8_t> out) = 0;
};

// Receives the patched output in order; false when it cannot be written.
class PatchSink {
 public:
  virtual ~PatchSink() = default;
  virtual bool Write(std::span<const uint8_t> bytes) = 0;
};

// A sink over a C stream (borrowed; the caller closes it and checks that).
class StdioPatchSink : public PatchSink {
 public:
  explicit StdioPatchSink(FILE* file) : file_(file) {}
  bool Write(std::span<const uint8_t> bytes) override {
    return std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
  }

 private:
  FILE* file_;
};

}  // namespace Kest::KUPS::Common
