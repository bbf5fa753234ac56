/*
 * Reads /proc text into buffers on the stack and picks figures out of it, by field name for the
 * status files and line by line for the memory map. The views returned by ReadProcess point into
 * the caller's buffer, and callers use one buffer for several files, so the figures of one file
 * have to be taken before the next is read.
 */
#include "platform/MemoryStatus.h"

#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "platform/ProcFiles.h"
#include "platform/SystemSource.h"

namespace Kest::Platform {
namespace {

// Big enough for /proc/meminfo and /proc/<pid>/status.
constexpr size_t kProcFileBuffer = 8192;
// Longest /proc path composed here.
constexpr size_t kProcPath = 64;

// Reads /proc/<pid>/<leaf> into buffer; the text read, empty on failure.
std::string_view ReadProcess(uint32_t pid, const char* leaf, char* buffer, size_t size) {
  char path[kProcPath];
  size_t length = 0;
  if (!FormatProcPath(path, sizeof path, pid, leaf) ||
      !SystemSource::ReadInto(path, buffer, size, &length))
    return {};
  return std::string_view(buffer, length);
}

}  // namespace

bool GlobalMemoryStatus(MemoryStatus* out) {
  *out = MemoryStatus{};
  char buffer[kProcFileBuffer];
  size_t length = 0;
  if (!SystemSource::ReadInto("/proc/meminfo", buffer, sizeof buffer, &length) || length == 0)
    return false;
  const std::string_view text(buffer, length);
  out->totalPhysical = FindStatusField(text, "MemTotal");
  out->availPhysical = FindStatusField(text, "MemAvailable");
  // Guards against division by zero and against unsigned wrap-around when more is available than
  // the total. With 16 GiB in total and 4 GiB available the load is 75.
  if (out->totalPhysical > 0 && out->availPhysical <= out->totalPhysical)
    out->memoryLoad =
        uint32_t((out->totalPhysical - out->availPhysical) * 100 / out->totalPhysical);
  out->totalPageFile = FindStatusField(text, "CommitLimit");
  const uint64_t committed = FindStatusField(text, "Committed_AS");
  // Commitments can exceed the limit when the kernel overcommits; the subtraction would then wrap
  // to a huge value.
  out->availPageFile = committed < out->totalPageFile ? out->totalPageFile - committed : 0;

  out->totalVirtual = kUserAddressSpaceTop;
  // Overwrites the meminfo text, so `text` must not be used from here on.
  const uint64_t used = FindStatusField(ReadProcess(0, "status", buffer, sizeof buffer), "VmSize");
  out->availVirtual = used < kUserAddressSpaceTop ? kUserAddressSpaceTop - used : 0;
  return true;
}

bool ProcessExists(uint32_t pid) {
  char path[kProcPath];
  return FormatProcPath(path, sizeof path, pid, "") && SystemSource::Exists(path);
}

bool GetProcessMemoryInfo(uint32_t pid, ProcessMemoryCounters* out) {
  *out = ProcessMemoryCounters{};
  bool any = false;
  char buffer[kProcFileBuffer];
  const std::string_view status = ReadProcess(pid, "status", buffer, sizeof buffer);
  if (!status.empty()) {
    any = true;
    out->peakWorkingSetSize = FindStatusField(status, "VmHWM");
    out->workingSetSize = FindStatusField(status, "VmRSS");
    // The data and stack sizes, as statm's "data" field counts them.
    out->pagefileUsage = FindStatusField(status, "VmData") + FindStatusField(status, "VmStk");
    out->privateUsage = out->pagefileUsage;
  }
  ProcStat stat;
  // Reuses the buffer; the status figures are already copied out.
  if (ParseProcStat(ReadProcess(pid, "stat", buffer, sizeof buffer), &stat)) {
    any = true;
    out->pageFaultCount = stat.minorFaults + stat.majorFaults;
  }
  return any;
}

void GetAddressSpaceTotals(uint64_t* freeTotal, uint64_t* largestFree, uint64_t* reservedTotal,
                           uint64_t* committedTotal) {
  *freeTotal = *largestFree = *reservedTotal = *committedTotal = 0;
  const int fd = SystemSource::Open("/proc/self/maps");
  if (fd < 0) return;
  AddressSpaceWalk walk(kUserAddressSpaceTop);
  auto take = [&walk](const char* line, size_t length) {
    MapsRange range;
    if (ParseMapsLine(std::string_view(line, length), &range)) walk.Add(range);
  };
  // Lines longer than the buffer are read for their start (the range and
  // permissions) and the rest is skipped.
  char buffer[4096];
  // `have` counts the bytes of an unfinished line kept at the front of the buffer; `skipping` is
  // set while the rest of an overlong line is being dropped.
  size_t have = 0;
  bool skipping = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer + have, sizeof buffer - have);
    if (n <= 0) {
      // A last line without a newline still counts, unless it is the tail of an overlong one.
      if (have > 0 && !skipping) take(buffer, have);
      break;
    }
    have += size_t(n);
    size_t start = 0;
    while (const void* found = std::memchr(buffer + start, '\n', have - start)) {
      const size_t length = size_t(static_cast<const char*>(found) - (buffer + start));
      // While skipping, the first newline only ends the overlong line, whose start was already
      // taken.
      if (!skipping) take(buffer + start, length);
      skipping = false;
      start += length + 1;
    }
    // Moves the unfinished line to the front for the next read to extend: after "abc\nde", "de"
    // stays and `have` is 2.
    std::memmove(buffer, buffer + start, have - start);
    have -= start;
    // A full buffer without a newline: its start is taken once, then `have` is reset. Otherwise
    // the next read would ask for 0 bytes, return 0 and look like the end of the file.
    if (have == sizeof buffer) {
      if (!skipping) take(buffer, have);
      skipping = true;
      have = 0;
    }
  }
  ::close(fd);
  walk.Finish();
  *freeTotal = walk.freeTotal;
  *largestFree = walk.largestFree;
  *reservedTotal = walk.reservedTotal;
  *committedTotal = walk.committedTotal;
}

// The result can exceed the size asked for, as malloc rounds up.
size_t GetBlockSize(void* block) {
  return block ? malloc_usable_size(block) : 0;
}

}  // namespace Kest::Platform
