// Parsers of the /proc files behind the process figures: /proc/<pid>/stat,
// status, statm and maps, and /proc/stat. Pure functions over text that
// allocate nothing (the fatal-signal handler reaches them). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Kest::Platform {

// "/proc/self/<leaf>" for pid 0, else "/proc/<pid>/<leaf>" ("/proc/<pid>"
// for an empty leaf) into out; false when it does not fit.
bool FormatProcPath(char* out, size_t size, uint32_t pid, const char* leaf);

// Fields of /proc/<pid>/stat, counted from 1 as proc(5) does.
struct ProcStat {
  uint64_t minorFaults;  // field 10
  uint64_t majorFaults;  // field 12
  uint64_t userTicks;    // field 14
  uint64_t systemTicks;  // field 15
};

// Parses the fields after the last ")" (the command name may hold blanks
// and parentheses). False when there is no ")" or a field is missing.
bool ParseProcStat(std::string_view text, ProcStat* out);

// Clock ticks of the "cpu" line of /proc/stat: user = user + nice (guest
// time is inside user), busy kernel = system + irq + softirq + steal, idle =
// idle + iowait. False when there is no "cpu" line or it has no numbers.
struct SystemTicks {
  uint64_t user;
  uint64_t busyKernel;
  uint64_t idle;
};
bool ParseSystemStat(std::string_view text, SystemTicks* out);

// The number after "key:" at the start of a line of a "key: value kB" file
// (times 1024 when the line says kB); 0 when the key is missing.
uint64_t FindStatusField(std::string_view text, std::string_view key);

// The first `count` numbers of /proc/<pid>/statm (pages); missing ones 0.
void ParseStatm(std::string_view text, uint64_t* pages, int count);

// One line of /proc/<pid>/maps: the range and whether it is inaccessible
// (permissions "---"). False for a cut or malformed line.
struct MapsRange {
  uint64_t start;
  uint64_t end;
  bool inaccessible;
};
bool ParseMapsLine(std::string_view line, MapsRange* out);

// Sums of an address-space walk from 0 to `top`: gaps are free, inaccessible
// mappings reserved, others committed; parts above `top` are left out and
// overlaps counted once. Feed the ranges in any order of lines as maps
// lists them (ascending).
struct AddressSpaceWalk {
  explicit AddressSpaceWalk(uint64_t top) : top(top) {}
  void Add(const MapsRange& range);
  // Closes the walk with the gap up to `top`.
  void Finish();

  uint64_t top;
  uint64_t cursor = 0;
  uint64_t freeTotal = 0;
  uint64_t largestFree = 0;
  uint64_t reservedTotal = 0;
  uint64_t committedTotal = 0;
};

}  // namespace Kest::Platform
