/*
 * Reads a /proc file into a stack buffer, parses it and converts the clock ticks to 100-ns units.
 * The two time functions zero their outputs first and fill them after both steps succeed, so a
 * false return leaves zeros. The processor count comes from the kernel's online list, with sysconf
 * as the fallback.
 */
#include "platform/ProcessTimes.h"

#include <unistd.h>

#include <string_view>

#include "platform/ProcFiles.h"
#include "platform/SystemSource.h"

namespace Kest::Platform {
namespace {

// 100-ns units of `ticks` clock ticks.
uint64_t TicksTo100ns(uint64_t ticks) {
  static const uint64_t perSecond = [] {
    const long hz = ::sysconf(_SC_CLK_TCK);
    return hz > 0 ? uint64_t(hz) : uint64_t(100);
  }();
  // Whole seconds and the remainder are scaled apart, so the product ticks * 10000000 is never
  // formed and cannot overflow early. At 100 ticks a second, 250 ticks give 20000000 + 5000000 =
  // 25000000.
  return ticks / perSecond * 10000000 + ticks % perSecond * 10000000 / perSecond;
}

}  // namespace

bool GetProcessTimes(uint32_t pid, uint64_t* user, uint64_t* kernel) {
  *user = *kernel = 0;
  char path[64];
  char buffer[1024];
  size_t length = 0;
  ProcStat stat;
  if (!FormatProcPath(path, sizeof path, pid, "stat") ||
      !SystemSource::ReadInto(path, buffer, sizeof buffer, &length) ||
      !ParseProcStat(std::string_view(buffer, length), &stat))
    return false;
  *user = TicksTo100ns(stat.userTicks);
  *kernel = TicksTo100ns(stat.systemTicks);
  return true;
}

bool GetSystemTimes(uint64_t* user, uint64_t* busyKernel, uint64_t* idle) {
  *user = *busyKernel = *idle = 0;
  // The "cpu" line comes first; the per-processor lines after it are cut.
  char buffer[1024];
  size_t length = 0;
  SystemTicks ticks;
  if (!SystemSource::ReadInto("/proc/stat", buffer, sizeof buffer, &length) ||
      !ParseSystemStat(std::string_view(buffer, length), &ticks))
    return false;
  *user = TicksTo100ns(ticks.user);
  *busyKernel = TicksTo100ns(ticks.busyKernel);
  *idle = TicksTo100ns(ticks.idle);
  return true;
}

uint32_t GetOnlineProcessorCount() {
  char text[1024];
  size_t length = 0;
  if (SystemSource::ReadInto("/sys/devices/system/cpu/online", text, sizeof text, &length)) {
    const size_t count = ParseCpuList(std::string_view(text, length), 65536).size();
    if (count > 0) return uint32_t(count);
  }
  // Reached when the list cannot be read or yields no number.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? uint32_t(online) : 1;
}

}  // namespace Kest::Platform
