// Helpers of the delta patch tests: files as byte strings, patterned data and
// outside tools (xdelta3, jpatch.exe, python) run with a bound.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "KUPS/Common/PatchStreams.h"

namespace Kest::KUPS::TestSupport {

// Runs args[0] (a path) with the rest as its arguments for at most
// timeoutMs; its exit code, or -1 when it could not start or was killed at
// the bound.
int RunTool(const std::vector<std::string>& args, int timeoutMs = 120000);

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);

// `size` bytes of a repeatable, compressible-but-varied pattern.
std::string PatternBytes(size_t size, uint32_t seed);
// `size` bytes of noise: no two long stretches alike.
std::string NoiseBytes(size_t size, uint32_t seed);

// A patch source over bytes in memory; reads outside them fail.
class StringPatchSource : public Common::PatchSource {
 public:
  explicit StringPatchSource(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool Read(uint64_t offset, std::span<uint8_t> out) override {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return true;
  }

 private:
  std::string bytes_;
};

// A patch sink that keeps everything written.
class StringPatchSink : public Common::PatchSink {
 public:
  bool Write(std::span<const uint8_t> bytes) override {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  std::string out;
};

}  // namespace Kest::KUPS::TestSupport
