/*
 * Reads a file from start to end and discards the bytes, timing the work so callers can report it.
 */
#include "Module/kPluginManager/PluginFileWarming.h"

#include <cerrno>
#include <cstdint>
#include <memory>

#include "Module/kPluginManager/PluginLog.h"
#include "foundation/Clock.h"
#include "foundation/Path.h"

namespace Kest::Client {

// Production entry: the same routine with the real fread.
bool WarmPluginFile(const char* path, double& elapsedMs) {
  return WarmPluginFile(path, elapsedMs, &std::fread);
}

bool WarmPluginFile(const char* path, double& elapsedMs, WarmReadFunction read) {
  const int64_t start = GetPerformanceCounter();
  FILE* file = OpenStdioFile(path, "rb");
  if (file == nullptr) {
    PluginLog(kLogError, "Warming of %1 failed because errno %2", path, errno);
    return false;
  }
  // One block is reused for every read, and it lives on the heap because 1 MiB is large for a
  // thread's stack.
  const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kWarmBlockSize]);
  // A short count ends the reading: the end of the file or a read error.
  while (read(buffer.get(), 1, kWarmBlockSize, file) == kWarmBlockSize) {
  }
  std::fclose(file);
  const int64_t end = GetPerformanceCounter();
  // Ticks become milliseconds: 30000 ticks at 10000000 per second give 3.0. Opening and closing
  // are included.
  elapsedMs =
      static_cast<double>(end - start) * 1000.0 / static_cast<double>(GetPerformanceFrequency());
  return true;
}

}  // namespace Kest::Client
