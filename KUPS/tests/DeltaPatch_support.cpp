/*
 * Implements the helpers of the delta patch tests: running outside tools with a time limit,
 * whole-file reads and writes, and generated data that depends only on size and seed.
 */
#include "KUPS/tests/DeltaPatch.h"

#include <fstream>

#include "foundation/Process.h"

namespace Kest::KUPS::TestSupport {

int RunTool(const std::vector<std::string>& args, int timeoutMs) {
  if (args.empty()) return -1;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  ProcessHandle process;
  if (!processSpawnA(args[0].c_str(), nullptr, rest, &process)) return -1;
  if (WaitForProcessExit(process, static_cast<uint32_t>(timeoutMs)) != kProcessWaitExited) {
    // The tool may have started processes of its own, so the whole tree is ended.
    KillProcessTree(process.GetId(), true);
    return -1;
  }
  int32_t code = -1;
  return GetProcessExitCode(process, &code) == kProcessEnded ? code : -1;
}

std::string ReadBytes(const std::string& path) {
  // Opening at the end makes tellg return the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

std::string PatternBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    // Runs of a slowly changing byte mixed with noise: xdelta3 finds both
    // matches and misses in it.
    state = state * 1103515245u + 12345u;
    // Out of every 679 bytes the first 97 are noise; the rest come in runs of 13 equal bytes.
    out[i] = static_cast<char>((i / 97) % 7 == 0 ? (state >> 24) : ((i / 13) & 0xFF));
  }
  return out;
}

std::string NoiseBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // Without the + 1, seed 0 would give state 0, which the shifts and xors below can't leave.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(state >> (8 * k));
  }
  return out;
}

}  // namespace Kest::KUPS::TestSupport
