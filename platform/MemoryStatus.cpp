#include "platform/MemoryStatus.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace Kest::Platform {
namespace {

// Big enough for /proc/meminfo and /proc/self/status.
constexpr size_t kProcFileBuffer = 8192;

// Reads a small /proc file into buffer, NUL-terminated; false on failure.
bool ReadProcFile(const char* path, char* buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  while (used + 1 < size) {
    ssize_t n = read(fd, buffer + used, size - 1 - used);
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    used += size_t(n);
  }
  close(fd);
  buffer[used] = '\0';
  return used > 0;
}

// The number after "key:" at the start of a line of a "key: value kB" file,
// times 1024 when the line says kB; 0 when the key is missing.
uint64_t FindField(const char* text, const char* key) {
  size_t keyLength = strlen(key);
  for (const char* line = text; line && *line;) {
    if (strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
      char* end = nullptr;
      uint64_t value = strtoull(line + keyLength + 1, &end, 10);
      while (*end == ' ') ++end;
      return strncmp(end, "kB", 2) == 0 ? value * 1024 : value;
    }
    line = strchr(line, '\n');
    if (line) ++line;
  }
  return 0;
}

}  // namespace

bool GlobalMemoryStatus(MemoryStatus* out) {
  *out = MemoryStatus{};
  char text[kProcFileBuffer];
  if (!ReadProcFile("/proc/meminfo", text, sizeof text)) return false;
  out->totalPhysical = FindField(text, "MemTotal");
  out->availPhysical = FindField(text, "MemAvailable");
  if (out->totalPhysical > 0 && out->availPhysical <= out->totalPhysical)
    out->memoryLoad =
        uint32_t((out->totalPhysical - out->availPhysical) * 100 / out->totalPhysical);
  out->totalPageFile = FindField(text, "CommitLimit");
  uint64_t committed = FindField(text, "Committed_AS");
  out->availPageFile = committed < out->totalPageFile ? out->totalPageFile - committed : 0;
  return true;
}

bool GetProcessMemoryInfo(ProcessMemoryCounters* out) {
  *out = ProcessMemoryCounters{};
  bool any = false;
  char text[kProcFileBuffer];
  if (ReadProcFile("/proc/self/status", text, sizeof text)) {
    any = true;
    out->peakWorkingSetSize = FindField(text, "VmHWM");
    out->workingSetSize = FindField(text, "VmRSS");
  }
  if (ReadProcFile("/proc/self/stat", text, sizeof text)) {
    // Fields after the command name, which is in parentheses and may hold
    // spaces: state(3) ppid pgrp session tty tpgid flags minflt(10)
    // cminflt majflt(12).
    if (const char* p = strrchr(text, ')')) {
      any = true;
      char* cursor = const_cast<char*>(p + 1);
      uint64_t fields[11] = {};
      for (int i = 3; i <= 12; ++i) {
        while (*cursor == ' ') ++cursor;
        if (i == 3) {
          while (*cursor && *cursor != ' ') ++cursor;
          continue;
        }
        fields[i - 3] = strtoull(cursor, &cursor, 10);
      }
      out->pageFaultCount = fields[10 - 3] + fields[12 - 3];
    }
  }
  if (ReadProcFile("/proc/self/statm", text, sizeof text)) {
    // size resident shared text lib data(6) dt, in pages.
    uint64_t pages[6] = {};
    char* cursor = text;
    for (auto& value : pages) value = strtoull(cursor, &cursor, 10);
    any = true;
    uint64_t pageSize = uint64_t(sysconf(_SC_PAGESIZE));
    out->pagefileUsage = pages[5] * pageSize;
    out->privateUsage = out->pagefileUsage;
  }
  return any;
}

size_t GetBlockSize(void* block) {
  return block ? malloc_usable_size(block) : 0;
}

}  // namespace Kest::Platform
