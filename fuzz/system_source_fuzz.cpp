// Text parsers of the system source: os-release, kernel CPU lists,
// /proc/cpuinfo, /proc/<pid>/stat, status, statm and maps, and /proc/stat,
// each fed the whole input (maps line by line).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/MemoryStatus.h"
#include "platform/ProcFiles.h"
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

  using namespace Kest::Platform;
  ProcStat stat;
  ParseProcStat(input, &stat);
  SystemTicks ticks;
  ParseSystemStat(input, &ticks);
  (void)FindStatusField(input, "VmRSS");
  uint64_t pages[6];
  ParseStatm(input, pages, 6);
  AddressSpaceWalk walk(kUserAddressSpaceTop);
  for (std::string_view rest = input; !rest.empty();) {
    const size_t newline = rest.find('\n');
    MapsRange range;
    if (ParseMapsLine(rest.substr(0, newline), &range)) {
      if (range.end < range.start) std::abort();
      walk.Add(range);
    }
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
  }
  walk.Finish();
  // The walk covers the user address space exactly once.
  if (walk.freeTotal + walk.reservedTotal + walk.committedTotal != kUserAddressSpaceTop ||
      walk.largestFree > walk.freeTotal)
    std::abort();
  return 0;
}
