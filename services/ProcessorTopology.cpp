/*
 * Finds the machine's core count, its instruction-set level and its clock speed.
 * SelectProcessorTopology picks the source of the count: the kernel's description, else a walk
 * that pins the calling thread to one online CPU after another and reads its APIC id, else a fixed
 * one. ApicIdLayout turns CPUID's package figures into masks that reduce those ids to distinct
 * cores. CanChangeAffinity must succeed before the walk, which moves the calling thread and then
 * puts its mask back. CpuidQuery holds just the last leaf run, so a value needed later is copied
 * first.
 */
#include "services/ProcessorTopology.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <set>

#if defined(__i386__) || defined(__x86_64__)
#include <x86intrin.h>
// Decides whether MeasureCpuSpeed is built with the time-stamp counter and its x86 assembly loop,
// or just reports failure.
#define KEST_X86 1
#else
#define KEST_X86 0
#endif

#include "platform/Clock.h"
#include "platform/Cpuid.h"
#include "platform/SystemSource.h"

namespace Kest {
namespace {

// Cores and logical processors per package fit the layout's 8-bit fields
// only up to these (an AMD core-id width of 8 would give 256 cores).
constexpr uint32_t kMaxCoresPerPackage = 128;
constexpr uint32_t kMaxLogicalPerPackage = 255;

// Position of the highest set bit plus 1; 0 for 0.
uint8_t Width(uint8_t value) {
  uint8_t width = 0;
  while (value != 0) {
    ++width;
    value = uint8_t(value >> 1);
  }
  return width;
}

// CPUs numbered kMaxListedCpus and up are left out of the mask. The 1 is widened to 64 bits before
// the shift, as an int could not reach CPU 32 and above.
uint64_t MaskOf(const cpu_set_t& set) {
  uint64_t mask = 0;
  for (uint32_t cpu = 0; cpu < Platform::kMaxListedCpus; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= uint64_t(1) << cpu;
  return mask;
}

cpu_set_t SetOf(uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (uint32_t cpu = 0; cpu < Platform::kMaxListedCpus; ++cpu)
    if (mask & (uint64_t(1) << cpu)) CPU_SET(cpu, &set);
  return set;
}

// Process id 0 means the calling thread in both system calls, so the process mask and the thread
// mask are one and the same setting here, and whichever is set last wins.
class LinuxAffinity : public AffinityControl {
 public:
  bool GetMasks(uint64_t* process, uint64_t* system) override {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
    *process = MaskOf(set);
    *system = 0;
    for (uint32_t cpu : Platform::SystemSource::OnlineCpus()) *system |= uint64_t(1) << cpu;
    return *process != 0 && *system != 0;
  }
  bool SetProcessMask(uint64_t mask) override { return Apply(mask); }
  uint64_t SetThreadMask(uint64_t mask) override {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    // The old mask was read before the change, so the caller can hand it back later to undo the
    // move.
    return Apply(mask) ? MaskOf(set) : 0;
  }
  void Yield() override { ::sched_yield(); }

 private:
  static bool Apply(uint64_t mask) {
    if (mask == 0) return false;
    const cpu_set_t set = SetOf(mask);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
  }
};

// Whether the walk may move the calling thread: every change it will make
// succeeds and is undone.
bool CanChangeAffinity(AffinityControl& affinity) {
  uint64_t process = 0, system = 0;
  if (!affinity.GetMasks(&process, &system)) return false;
  // Rehearses the widening to all online CPUs and the way back, which the walk needs just when the
  // two masks differ.
  if (process != system &&
      (!affinity.SetProcessMask(system) || !affinity.SetProcessMask(process)))
    return false;
  // A system mask of 1 means CPU 0 alone, where the walk never moves the thread and there is
  // nothing to try.
  if (system > 1) {
    const uint64_t previous = affinity.SetThreadMask(process);
    if (previous == 0 || affinity.SetThreadMask(previous) == 0) return false;
  }
  return true;
}

}  // namespace

void NativeCpuid(uint32_t leaf, uint32_t subLeaf, uint32_t registers[4]) {
  Platform::Cpuid(leaf, subLeaf, registers);
}

void CpuidQuery::RawSub(uint32_t leaf, uint32_t subLeaf) {
  uint32_t registers[4];
  instruction_(leaf, subLeaf, registers);
  eax = registers[0];
  ebx = registers[1];
  ecx = registers[2];
  edx = registers[3];
}

void CpuidQuery::Raw(uint32_t set, uint32_t function) { RawSub(set | function, 0); }

uint32_t CpuidQuery::HighestLeaf(uint32_t set) {
  const int index = set == kExtended ? 1 : 0;
  // The native answer cannot change while the process runs, so function statics hold it for all
  // queries, with thread-safe initialisation. A replaced instruction is cached per CpuidQuery
  // instead, so that one test's values do not reach another.
  if (instruction_ == NativeCpuid) {
    static const uint32_t native[2] = {
        [] { uint32_t r[4]; NativeCpuid(kStandard, 0, r); return r[0]; }(),
        [] { uint32_t r[4]; NativeCpuid(kExtended, 0, r); return r[0]; }()};
    return native[index];
  }
  if (highest_[index] < 0) {
    uint32_t registers[4];
    instruction_(set, 0, registers);
    // The 64-bit field keeps -1 apart from any 32-bit leaf number, including 0xFFFFFFFF.
    highest_[index] = registers[0];
  }
  return uint32_t(highest_[index]);
}

bool CpuidQuery::Query(uint32_t set, uint32_t function) {
  // The extended set has bit 31 alone, so OR works as addition: function 8 is compared as
  // 0x80000008 with the highest extended leaf.
  if ((set | function) > HighestLeaf(set)) return false;
  Raw(set, function);
  return true;
}

bool CpuidQuery::IsIntel() {
  uint32_t registers[4];
  instruction_(0, 0, registers);
  // The vendor text lies in EBX, EDX, ECX order, lowest byte first: "Genu", "ineI", "ntel". Local
  // registers are used so that the query's public ones keep the last leaf.
  return registers[1] == 0x756E6547 && registers[3] == 0x49656E69 && registers[2] == 0x6C65746E;
}

bool CpuidQuery::IsAmd() {
  uint32_t registers[4];
  instruction_(0, 0, registers);
  return registers[1] == 0x68747541 && registers[3] == 0x69746E65 && registers[2] == 0x444D4163;
}

// For 16 logical processors and 8 cores: 16 / 8 - 1 = 1 needs 1 SMT bit, 8 - 1 = 7 needs 3 core
// bits, and 4 bits remain for the package. The masks become 0x01, 0x0E and 0xF0, so APIC id 0x13
// has package-core id 0x12 >> 1 = 9.
void ApicIdLayout::Set(uint8_t logical, uint8_t cores) {
  logicalPerPackage = logical;
  coresPerPackage = cores;
  const uint8_t divisor = cores == 0 ? 1 : cores;
  smtWidth = Width(uint8_t(logical / divisor - 1));
  coreWidth = Width(uint8_t(cores - 1));
  packageWidth = uint8_t(8 - coreWidth - smtWidth);
  const unsigned shift = unsigned(smtWidth) + coreWidth;
  packageMask = shift >= 8 ? 0 : uint8_t(0xFFu << shift);
  const uint8_t aboveSmt = smtWidth >= 8 ? 0 : uint8_t(0xFFu << smtWidth);
  smtMask = uint8_t(~aboveSmt);
  coreMask = uint8_t(aboveSmt ^ packageMask);
}

bool LogicalProcessorTopology::IsAvailable() { return Platform::SystemSource::HasCpuTopology(); }

LogicalProcessorTopology::LogicalProcessorTopology()
    : cores_(Platform::SystemSource::CountCores()) {}

ApicTopology::ApicTopology(std::vector<uint8_t> ids, const ApicIdLayout& layout)
    : ids_(std::move(ids)), layout_(layout) {
  if (ids_.size() > kMaxIds) ids_.resize(kMaxIds);
}

ApicTopology::ApicTopology(CpuidInstruction instruction, AffinityControl& affinity) {
  CpuidQuery query(instruction);
  layout_.Set(1, 1);
  const bool hasLeaf1 = query.HighestLeaf(CpuidQuery::kStandard) >= 1;
  if (hasLeaf1) query.Query(CpuidQuery::kStandard, 1);
  // Saved now because the leaves queried below overwrite the registers. Without leaf 1 the
  // registers are still zero, which also leaves multiThreading false.
  const uint32_t leaf1Ebx = query.ebx;
  const bool multiThreading = (query.edx & (1u << 28)) != 0;

  uint32_t cores = 1;
  uint32_t logical = 1;
  if (multiThreading) {
    if (query.IsIntel()) {
      if (query.HighestLeaf(CpuidQuery::kStandard) >= 4) {
        query.RawSub(4, 0);
        // Bits 31 to 26 of EAX hold the number of core ids in the package minus 1, so 7 means 8
        // cores.
        cores = (query.eax >> 26) + 1;
      }
    } else if (query.Query(CpuidQuery::kExtended, 8)) {
      const uint32_t n = (query.ecx >> 12) & 0xF;
      // A nonzero n is the width of the core-id field, so 4 gives 16 cores. With n 0 the low byte
      // is the core count minus 1, so 5 gives 6.
      cores = n != 0 ? (1u << n) : (query.ecx & 0xFF) + 1;
    }
    cores = std::min(cores, kMaxCoresPerPackage);
    // Raising the logical count to at least the core count keeps logical / cores from reaching 0
    // in Set, where subtracting 1 would wrap to 255 and claim all 8 bits for SMT.
    logical = std::min(std::max((leaf1Ebx >> 16) & 0xFF, cores), kMaxLogicalPerPackage);
  }
  layout_.Set(uint8_t(logical), uint8_t(cores));

  uint64_t process = 0, system = 0;
  // With unreadable masks the layout stands but no ids are held, so SystemCoreCount gives 0.
  if (!affinity.GetMasks(&process, &system)) return;
  if (system == 1) {
    ids_.push_back(0);
    return;
  }
  if (process != system) affinity.SetProcessMask(system);
  uint64_t keptThreadMask = 0;
  // When CPU 63 is online, bit never exceeds system; it ends the loop by shifting out to 0.
  for (uint64_t bit = 1; bit != 0 && bit <= system; bit <<= 1) {
    if ((system & bit) == 0) continue;
    const uint64_t previous = affinity.SetThreadMask(bit);
    // Keeps the first mask returned, since later calls return the single CPU of the step before.
    if (keptThreadMask == 0) keptThreadMask = previous;
    affinity.Yield();
    if (hasLeaf1) query.Query(CpuidQuery::kStandard, 1);
    // The top byte of leaf 1's EBX is the initial APIC id of the CPU executing the instruction,
    // hence the pinning and the fresh query at each step.
    ids_.push_back(uint8_t(query.ebx >> 24));
  }
  // The thread's own mask first, then the process mask: on Linux both are
  // the calling thread's affinity, so the last one set is what it keeps.
  if (keptThreadMask != 0) affinity.SetThreadMask(keptThreadMask);
  affinity.SetProcessMask(process);
  affinity.Yield();
}

uint32_t ApicTopology::SystemCoreCount() const {
  // Threads of one core differ just in the SMT bits, which PackageCoreId removes: with one SMT
  // bit, ids 0, 1, 2, 3 become 0, 0, 1, 1 and count as 2 cores.
  std::set<uint8_t> cores;
  for (uint8_t id : ids_) cores.insert(layout_.PackageCoreId(id));
  return uint32_t(cores.size());
}

AffinityControl& NativeAffinity() {
  static LinuxAffinity affinity;
  return affinity;
}

void SelectProcessorTopology(std::unique_ptr<ProcessorTopology>& topology, bool forceCpuid,
                             CpuidInstruction instruction, AffinityControl& affinity) {
  // The pointer is null from here until a new object is installed, so nothing else may use the
  // topology meanwhile.
  topology.reset();
  if (!forceCpuid && LogicalProcessorTopology::IsAvailable()) {
    topology = std::make_unique<LogicalProcessorTopology>();
    return;
  }
  CpuidQuery query(instruction);
  // The vendor is tested first, so on other processors the thread's affinity is not touched.
  if ((query.IsIntel() || query.IsAmd()) && CanChangeAffinity(affinity)) {
    topology = std::make_unique<ApicTopology>(instruction, affinity);
    return;
  }
  topology = std::make_unique<DefaultTopology>();
}

int32_t DetectInstructionSetLevel(CpuidInstruction instruction) {
  // A replaced instruction is queried even where the processor has no CPUID.
  if (instruction == NativeCpuid && !Platform::HasCpuid()) return kInstructionSetNone;
  CpuidQuery query(instruction);
  query.Query(CpuidQuery::kStandard, 1);
  // Tested from the newest extension down, so the first hit is the highest. If leaf 1 is
  // unavailable the registers stay zero and the result is kInstructionSetBase.
  if (query.ecx & (1u << 28)) return kInstructionSetAvx;
  if (query.ecx & (1u << 20)) return kInstructionSetSse42;
  if (query.ecx & (1u << 19)) return kInstructionSetSse41;
  if (query.ecx & (1u << 9)) return kInstructionSetSsse3;
  if (query.ecx & (1u << 0)) return kInstructionSetSse3;
  if (query.edx & (1u << 26)) return kInstructionSetSse2;
  return kInstructionSetBase;
}

uint32_t CpuMhzFromCounts(int64_t counter0, int64_t counter1, int64_t frequency, uint32_t tsc0,
                          uint32_t tsc1) {
  // Unsigned subtraction survives one wrap of the low half: from 0xFFFFFF00 to 0x00000100 is 0x200
  // cycles.
  const uint32_t cycles = tsc1 - tsc0;
  const uint32_t microseconds =
      frequency > 0 ? uint32_t(int64_t((counter1 - counter0) * 1000000 / frequency))
                    : 2147483647u;
  if (microseconds == 0) return 0;
  // Adding half the divisor rounds: 300050 cycles in 100 microseconds give (50 + 300050) / 100 =
  // 3001.
  return (microseconds / 2 + cycles) / microseconds;
}

bool MeasureCpuSpeed(uint32_t* mhz) {
  *mhz = 0;
#if KEST_X86
  // x86 and x86-64 (processor type 8664) both qualify.
  CpuidQuery query;
  if (!query.Query(CpuidQuery::kStandard, 1) || (query.edx & (1u << 4)) == 0) return false;
  const int64_t frequency = Platform::QueryPerformanceFrequency();
  if (frequency <= 0) return false;

  int savedPolicy = 0;
  sched_param savedParam{};
  const bool saved = ::pthread_getschedparam(::pthread_self(), &savedPolicy, &savedParam) == 0;
  sched_param realtime{};
  realtime.sched_priority = ::sched_get_priority_max(SCHED_FIFO);
  // Raised just when the old policy is known, because it must be restored below. A refusal, usual
  // without privileges, leaves the measurement running at normal priority.
  const bool raised =
      saved && ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &realtime) == 0;

  // The performance-counter readings enclose the time-stamp readings; keep this nesting and put no
  // other work between them, or it counts as loop time.
  const int64_t counter0 = Platform::QueryPerformanceCounter();
  const uint32_t tsc0 = uint32_t(__rdtsc());
  // The loop is assembly so that the optimiser can neither remove nor reshape it. The step count
  // must not be 0, since dec would wrap and run through the whole 32-bit range.
  uint32_t steps = kSpeedLoopSteps;
  __asm__ volatile(
      "1:\n\t"
      "dec %0\n\t"
      "jnz 1b"
      : "+r"(steps)
      :
      : "cc");
  const uint32_t tsc1 = uint32_t(__rdtsc());
  const int64_t counter1 = Platform::QueryPerformanceCounter();

  if (raised) ::pthread_setschedparam(::pthread_self(), savedPolicy, &savedParam);
  *mhz = CpuMhzFromCounts(counter0, counter1, frequency, tsc0, tsc1);
  return true;
#else
  return false;
#endif
}

}  // namespace Kest
