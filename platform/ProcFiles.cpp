/*
 * Turns text read from /proc into numbers with small helpers that eat a string_view from the
 * front, so what remains after one call is the input of the next. The line-based parsers drop a
 * line from the text before testing it, and so move on even when they skip it. AddressSpaceWalk is
 * the one piece with state: its cursor marks how far the space is accounted for, Add moves it up
 * range by range, and Finish must come last to count the tail.
 */
#include "platform/ProcFiles.h"

#include <algorithm>
#include <cstdio>

namespace Kest::Platform {
namespace {

void SkipBlanks(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
}

// A decimal number at the start of text (saturating); false when none.
bool TakeNumber(std::string_view& text, uint64_t* out, int base = 10) {
  uint64_t value = 0;
  size_t digits = 0;
  while (digits < text.size()) {
    const char c = text[digits];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    // Saturates instead of wrapping: the division tests whether value * base + digit would pass
    // UINT64_MAX before it is computed. Once at the maximum, value stays there while the remaining
    // digits are still consumed.
    value = value > (UINT64_MAX - uint64_t(digit)) / uint64_t(base) ? UINT64_MAX
                                                                     : value * uint64_t(base) + uint64_t(digit);
    ++digits;
  }
  // On failure neither text nor *out is touched, so a target zeroed beforehand stays 0.
  if (digits == 0) return false;
  text.remove_prefix(digits);
  *out = value;
  return true;
}

// Skips one blank-separated field.
bool SkipField(std::string_view& text) {
  SkipBlanks(text);
  if (text.empty()) return false;
  while (!text.empty() && text.front() != ' ' && text.front() != '\t' && text.front() != '\n')
    text.remove_prefix(1);
  return true;
}

}  // namespace

bool FormatProcPath(char* out, size_t size, uint32_t pid, const char* leaf) {
  const char* slash = leaf[0] != '\0' ? "/" : "";
  const int n = pid == 0 ? std::snprintf(out, size, "/proc/self%s%s", slash, leaf)
                         : std::snprintf(out, size, "/proc/%u%s%s", pid, slash, leaf);
  // snprintf returns the length it wanted without the NUL, so n == size already means a cut path.
  return n > 0 && size_t(n) < size;
}

bool ParseProcStat(std::string_view text, ProcStat* out) {
  *out = ProcStat{};
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  text.remove_prefix(close + 1);
  // Field 3 is the state letter; 4..15 are numbers (some may be negative,
  // but not the ones read here).
  if (!SkipField(text)) return false;
  // Indexed by the field number itself, so slots 0 to 3 stay unused.
  uint64_t fields[16] = {};
  for (int field = 4; field <= 15; ++field) {
    SkipBlanks(text);
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    if (!TakeNumber(text, &fields[field])) return false;
  }
  out->minorFaults = fields[10];
  out->majorFaults = fields[12];
  out->userTicks = fields[14];
  out->systemTicks = fields[15];
  return true;
}

bool ParseSystemStat(std::string_view text, SystemTicks* out) {
  *out = SystemTicks{};
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // The blank after "cpu" keeps out per-processor lines such as "cpu0 ...".
    if (line.size() < 4 || line.substr(0, 4) != "cpu " ) continue;
    line.remove_prefix(4);
    // user nice system idle iowait irq softirq steal (guest guest_nice)
    uint64_t values[8] = {};
    int count = 0;
    for (; count < 8; ++count) {
      SkipBlanks(line);
      if (!TakeNumber(line, &values[count])) break;
    }
    // One number is enough; values not listed stay 0 in the sums.
    if (count == 0) return false;
    out->user = values[0] + values[1];
    out->busyKernel = values[2] + values[5] + values[6] + values[7];
    out->idle = values[3] + values[4];
    return true;
  }
  return false;
}

uint64_t FindStatusField(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // The colon must follow the key directly, so key "Vm" does not match a line that begins
    // "VmRSS:".
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':')
      continue;
    line.remove_prefix(key.size() + 1);
    SkipBlanks(line);
    uint64_t value = 0;
    if (!TakeNumber(line, &value)) return 0;
    SkipBlanks(line);
    if (line.substr(0, 2) == "kB") value = value > UINT64_MAX / 1024 ? UINT64_MAX : value * 1024;
    return value;
  }
  return 0;
}

void ParseStatm(std::string_view text, uint64_t* pages, int count) {
  for (int i = 0; i < count; ++i) {
    pages[i] = 0;
    SkipBlanks(text);
    if (!TakeNumber(text, &pages[i])) {
      for (int j = i + 1; j < count; ++j) pages[j] = 0;
      return;
    }
  }
}

bool ParseMapsLine(std::string_view line, MapsRange* out) {
  if (!TakeNumber(line, &out->start, 16) || line.empty() || line.front() != '-') return false;
  line.remove_prefix(1);
  if (!TakeNumber(line, &out->end, 16) || out->end < out->start) return false;
  // Asks for the blank and four more characters, so a line cut inside the permissions is refused.
  if (line.size() < 5 || line.front() != ' ') return false;
  line.remove_prefix(1);
  out->inaccessible = line.substr(0, 3) == "---";
  return true;
}

void AddressSpaceWalk::Add(const MapsRange& range) {
  // Clamping to cursor drops what an earlier range covered. With top 100, ranges 10-30 and 20-50
  // give 10 free and 20 committed, then 20 more from 30 to 50; Finish adds the free 50.
  const uint64_t start = std::max(range.start, cursor);
  const uint64_t end = std::min(range.end, top);
  if (start >= end) return;
  if (start > cursor) {
    const uint64_t gap = start - cursor;
    freeTotal += gap;
    largestFree = std::max(largestFree, gap);
  }
  (range.inaccessible ? reservedTotal : committedTotal) += end - start;
  cursor = end;
}

void AddressSpaceWalk::Finish() {
  if (cursor >= top) return;
  const uint64_t gap = top - cursor;
  freeTotal += gap;
  largestFree = std::max(largestFree, gap);
  cursor = top;
}

}  // namespace Kest::Platform
