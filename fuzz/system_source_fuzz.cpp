// Text parsers of the system source: os-release, kernel CPU lists and
// /proc/cpuinfo, each fed the whole input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/SystemSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Kest::Platform::OsRelease release = Kest::Platform::ParseOsRelease(input);
  if (release.name.size() > size || release.versionId.size() > size) std::abort();
  const auto cpus = Kest::Platform::ParseCpuList(input, Kest::Platform::kMaxListedCpus);
  for (size_t i = 0; i < cpus.size(); ++i) {
    // Ascending, distinct and below the limit.
    if (cpus[i] >= Kest::Platform::kMaxListedCpus || (i > 0 && cpus[i] <= cpus[i - 1])) std::abort();
  }
  const Kest::Platform::CpuInfo info = Kest::Platform::ParseCpuInfo(input);
  if (info.flags.size() > size) std::abort();
  return 0;
}
