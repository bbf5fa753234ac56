// Processor facts of the system survey: the core count (through a topology
// object chosen once), the instruction-set level and the measured speed.
//
// The topology is chosen at start-up on the starting thread; its selection
// and the APIC walk change the calling thread's affinity for a moment and
// restore it. CPUID and the affinity calls go through seams so that tests
// can replace them. The objects are immutable once built.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace Kest {

// One CPUID instruction: leaf and sub-leaf to EAX, EBX, ECX, EDX.
using CpuidInstruction = void (*)(uint32_t leaf, uint32_t subLeaf, uint32_t registers[4]);

// The processor's CPUID (all zeros on processors without it).
void NativeCpuid(uint32_t leaf, uint32_t subLeaf, uint32_t registers[4]);

// The registers of one CPUID query. The highest standard and extended
// leaves are read on first need (once per process for the native
// instruction).
class CpuidQuery {
 public:
  static constexpr uint32_t kStandard = 0;
  static constexpr uint32_t kExtended = 0x80000000u;

  explicit CpuidQuery(CpuidInstruction instruction = NativeCpuid) : instruction_(instruction) {}

  // Runs leaf (set | function) when it is available; false and registers
  // unchanged otherwise.
  bool Query(uint32_t set, uint32_t function);
  // Runs leaf (set | function), sub-leaf 0, without the availability test.
  void Raw(uint32_t set, uint32_t function);
  // Sub-leaf form of Raw.
  void RawSub(uint32_t leaf, uint32_t subLeaf);

  uint32_t HighestLeaf(uint32_t set);
  // Whether leaf 0 names GenuineIntel / AuthenticAMD.
  bool IsIntel();
  bool IsAmd();

  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;

 private:
  CpuidInstruction instruction_;
  int64_t highest_[2] = {-1, -1};  // per set; -1 until read
};

// The bit layout of initial APIC ids: SMT, core and package fields.
struct ApicIdLayout {
  uint8_t logicalPerPackage = 0;
  uint8_t coresPerPackage = 0;
  uint8_t smtWidth = 0;
  uint8_t smtMask = 0;
  uint8_t coreWidth = 0;
  uint8_t coreMask = 0;
  uint8_t packageWidth = 0;
  uint8_t packageMask = 0;

  // Computes the fields from the logical processors and cores per package,
  // in 8-bit arithmetic; 0 cores counts as 1.
  void Set(uint8_t logicalPerPackage, uint8_t coresPerPackage);
  // The package-core id of an APIC id.
  uint8_t PackageCoreId(uint8_t apicId) const {
    return uint8_t((apicId & (packageMask | coreMask)) >> smtWidth);
  }
};

// Affinity of the calling thread as the APIC walk uses it. On Linux the
// "process" mask is the calling thread's affinity when the walk starts and
// the system mask is the online CPUs, first 64 only.
class AffinityControl {
 public:
  virtual ~AffinityControl() = default;
  virtual bool GetMasks(uint64_t* process, uint64_t* system) = 0;
  virtual bool SetProcessMask(uint64_t mask) = 0;
  // Returns the previous mask, 0 on failure.
  virtual uint64_t SetThreadMask(uint64_t mask) = 0;
  virtual void Yield() = 0;
};

// sched_getaffinity / sched_setaffinity on the calling thread.
AffinityControl& NativeAffinity();

class ProcessorTopology {
 public:
  virtual ~ProcessorTopology() = default;
  // The number of processor cores of the system.
  virtual uint32_t SystemCoreCount() const = 0;
};

// The kernel's description of the topology: one core per distinct list of
// thread siblings among the online CPUs.
class LogicalProcessorTopology : public ProcessorTopology {
 public:
  // Whether the kernel describes the topology.
  static bool IsAvailable();
  LogicalProcessorTopology();
  uint32_t SystemCoreCount() const override { return cores_; }

 private:
  uint32_t cores_;
};

// Initial APIC ids read on each CPU of the system mask, in ascending order.
class ApicTopology : public ProcessorTopology {
 public:
  static constexpr size_t kMaxIds = 64;

  // Walks the CPUs through the given instruction and affinity control.
  ApicTopology(CpuidInstruction instruction, AffinityControl& affinity);
  // Holds the given ids (at most kMaxIds are kept) and layout.
  ApicTopology(std::vector<uint8_t> ids, const ApicIdLayout& layout);

  uint32_t SystemCoreCount() const override;
  const std::vector<uint8_t>& Ids() const { return ids_; }
  const ApicIdLayout& Layout() const { return layout_; }

 private:
  std::vector<uint8_t> ids_;
  ApicIdLayout layout_;
};

// One core.
class DefaultTopology : public ProcessorTopology {
 public:
  uint32_t SystemCoreCount() const override { return 1; }
};

// Destroys the current topology and installs a new one: the kernel's when
// it describes the topology (unless forceCpuid), else the APIC ids on an
// Intel or AMD processor whose affinity can be changed, else one core.
void SelectProcessorTopology(std::unique_ptr<ProcessorTopology>& topology, bool forceCpuid,
                             CpuidInstruction instruction = NativeCpuid,
                             AffinityControl& affinity = NativeAffinity());

// Instruction-set levels.
inline constexpr int32_t kInstructionSetNone = 0;
inline constexpr int32_t kInstructionSetBase = 1;
inline constexpr int32_t kInstructionSetSse2 = 2;
inline constexpr int32_t kInstructionSetSse3 = 3;
inline constexpr int32_t kInstructionSetSsse3 = 4;
inline constexpr int32_t kInstructionSetSse41 = 5;
inline constexpr int32_t kInstructionSetSse42 = 6;
inline constexpr int32_t kInstructionSetAvx = 7;

// The highest extension that CPUID leaf 1 announces; 0 without CPUID.
int32_t DetectInstructionSetLevel(CpuidInstruction instruction = NativeCpuid);

// Steps of the speed measurement's busy loop.
inline constexpr uint32_t kSpeedLoopSteps = 100000;

// Cycles per microsecond, rounded half up, from two performance-counter
// readings with their frequency and two low halves of the time-stamp
// counter (which may wrap); 0 when no microsecond passed.
uint32_t CpuMhzFromCounts(int64_t counter0, int64_t counter1, int64_t frequency, uint32_t tsc0,
                          uint32_t tsc1);

// Measures the speed across the busy loop at realtime priority (best
// effort). False (MHz 0) on processors without a time-stamp counter.
bool MeasureCpuSpeed(uint32_t* mhz);

}  // namespace Kest
