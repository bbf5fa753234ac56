/*
 * Reads CPUID leaves for callers, probing once for the instruction and leaving the four registers
 * zero where the processor lacks it.
 */
#include "platform/Cpuid.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace Kest::Platform {

bool HasCpuid() {
#if defined(__x86_64__)
  return true;
#elif defined(__i386__)
  // CPUID exists when bit 21 (ID) of the flags register can be toggled.
  uint32_t before = 0, after = 0;
  // The first push keeps the caller's flags for the final popfl; the pair between writes the
  // flipped bit and reads back what the processor kept.
  __asm__ volatile(
      "pushfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl $0x200000, %0\n\t"
      "pushl %0\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %0\n\t"
      "popfl\n\t"
      : "=&r"(after), "=&r"(before)
      :
      : "cc");
  return ((after ^ before) & 0x200000) != 0;
#else
  return false;
#endif
}

void Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t registers[4]) {
  registers[0] = registers[1] = registers[2] = registers[3] = 0;
#if defined(__i386__) || defined(__x86_64__)
  static const bool present = HasCpuid();
  if (!present) return;
  __cpuid_count(leaf, subLeaf, registers[0], registers[1], registers[2], registers[3]);
#else
  (void)leaf;
  (void)subLeaf;
#endif
}

}  // namespace Kest::Platform
