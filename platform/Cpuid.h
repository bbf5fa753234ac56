// The processor's CPUID instruction. Thread-safe.
#pragma once

#include <cstdint>

namespace Kest::Platform {

// Whether the processor has CPUID (bit 21 of the flags register can be
// toggled; always on x86-64).
bool HasCpuid();

// EAX, EBX, ECX, EDX of leaf and sub-leaf; all zero on processors without
// CPUID.
void Cpuid(uint32_t leaf, uint32_t subLeaf, uint32_t registers[4]);

}  // namespace Kest::Platform
