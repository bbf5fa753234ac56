// Helpers of the delta patch tests: files as byte strings, patterned data and
// outside tools (xdelta3, jpatch.exe, python) run with a bound.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace Kest::KUPS::TestSupport
