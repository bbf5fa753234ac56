/*
 * Checks how processor cores are counted, from the arithmetic on APIC ids up to the choice of
 * counting method, plus the instruction set level and the clock speed. Most tests run against one
 * shared fake processor: a test fills gCpu, FakeCpuid answers from it, and FakeAffinity records
 * which CPU the thread was pinned to, so that leaf 1 returns that CPU's id. The fixture resets
 * gCpu before each of its tests. The tests with Live in their suite name run on the real machine
 * and compare with what the system reports, using ranges or tolerances where exact agreement
 * cannot be expected.
 */
#include "services/ProcessorTopology.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Clock.h"
#include "platform/SystemSource.h"
#include "platform/tests/SystemSourceTestSupport.h"

#if defined(__i386__) || defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace Kest {
namespace {

using TestSupport::LscpuCorePairs;
using TestSupport::ScopedSystemRoot;
using TestSupport::SystemTreeData;

// A made-up processor answering CPUID; the APIC id of leaf 1 is that of the
// CPU the fake affinity last pinned.
struct FakeProcessor {
  uint32_t vendor[3] = {0x756E6547, 0x49656E69, 0x6C65746E};  // GenuineIntel: EBX, EDX, ECX
  uint32_t maxStandard = 4;
  uint32_t maxExtended = 0x80000008;
  // In register order EAX, EBX, ECX, EDX. The tests set the logical count in bits 23:16 of EBX and
  // the multi-threading flag in bit 28 of EDX.
  uint32_t leaf1[4] = {0, 0, 0, 0};
  // Bits 31:26 hold the core count minus one, so 1u << 26 means two cores and 0 means one.
  uint32_t leaf4Eax = 0;
  uint32_t ext8Ecx = 0;
  uint8_t apicIds[64] = {};
  uint32_t currentCpu = 0;
};
// Global because FakeCpuid is a free function and has no object to carry its state.
FakeProcessor gCpu;

// Answers in the order EAX, EBX, ECX, EDX and ignores the subleaf. A leaf not handled here reads
// as all zeros, the same as a processor reporting nothing for it.
void FakeCpuid(uint32_t leaf, uint32_t, uint32_t r[4]) {
  r[0] = r[1] = r[2] = r[3] = 0;
  if (leaf == 0) {
    r[0] = gCpu.maxStandard;
    r[1] = gCpu.vendor[0];
    // The vendor words are kept in the order in which they spell the name, EBX, EDX, ECX, so the
    // second one goes to r[3] and the third to r[2].
    r[3] = gCpu.vendor[1];
    r[2] = gCpu.vendor[2];
  } else if (leaf == 1) {
    std::copy(gCpu.leaf1, gCpu.leaf1 + 4, r);
    // Only the top byte is replaced by the pinned CPU's id. The lower 24 bits stay as the test set
    // them, since they carry the logical count.
    r[1] = (r[1] & 0x00FFFFFF) | (uint32_t(gCpu.apicIds[gCpu.currentCpu]) << 24);
  } else if (leaf == 4) {
    r[0] = gCpu.leaf4Eax;
  } else if (leaf == 0x80000000) {
    r[0] = gCpu.maxExtended;
  } else if (leaf == 0x80000008) {
    r[2] = gCpu.ext8Ecx;
  }
}

// Thread and process masks of one thread, as Windows keeps them; counts
// every change.
class FakeAffinity : public AffinityControl {
 public:
  FakeAffinity(uint64_t process, uint64_t system) : process_(process), system_(system), thread_(process) {}
  // The masks are written even when failure is reported, so a caller has to go by the return
  // value.
  bool GetMasks(uint64_t* process, uint64_t* system) override {
    *process = process_;
    *system = system_;
    return getSucceeds;
  }
  bool SetProcessMask(uint64_t mask) override {
    ++changes;
    process_ = mask;
    // Setting the process mask also resets the thread mask, so a caller that wants a narrower
    // thread mask has to set it after the process mask.
    thread_ = mask;
    return setSucceeds;
  }
  uint64_t SetThreadMask(uint64_t mask) override {
    ++changes;
    // 0 is the failure result, as no valid previous mask is empty. The attempt has already been
    // counted, but neither the mask nor the current CPU moves.
    if (!setSucceeds) return 0;
    const uint64_t previous = thread_;
    thread_ = mask;
    // The thread now "runs" on the lowest CPU in the mask, and leaf 1 reports that CPU's id. The
    // mask must not be 0, for which __builtin_ctzll is undefined.
    gCpu.currentCpu = uint32_t(__builtin_ctzll(mask));
    return previous;
  }
  void Yield() override {}

  uint64_t thread() const { return thread_; }
  uint64_t process() const { return process_; }
  int changes = 0;
  bool getSucceeds = true;
  bool setSucceeds = true;

 private:
  uint64_t process_, system_, thread_;
};

class ProcessorTopologyTest : public ::testing::Test {
 protected:
  // Tests change gCpu freely, so without this reset the settings of one would leak into the next.
  void SetUp() override { gCpu = FakeProcessor{}; }
};

// The APIC id is split into thread, core and package fields. For 8 logical and 4 cores, 8 / 4 = 2
// threads need 1 bit (mask 0x01), 4 cores need the next 2 bits (0x06), and the package gets the
// remaining 8 - 1 - 2 = 5 bits (0xF8). The odd rows pin the 8-bit wrapping: widths of 8 and 2
// leave 8 - 8 - 2 = -2, stored as 254.
TEST(ApicLayout, SetComputesTheFieldsIn8Bits) {
  struct Case {
    uint8_t logical, cores;
    ApicIdLayout expected;  // L, C, smtWidth, smtMask, coreWidth, coreMask, pkgWidth, pkgMask
  };
  const Case cases[] = {
      {1, 1, {1, 1, 0, 0x00, 0, 0x00, 8, 0xFF}},
      {8, 4, {8, 4, 1, 0x01, 2, 0x06, 5, 0xF8}},
      {1, 4, {1, 4, 8, 0xFF, 2, 0x00, 254, 0x00}},  // 0 - 1 wraps to 255
      {16, 16, {16, 16, 0, 0x00, 4, 0x0F, 4, 0xF0}},
      {2, 1, {2, 1, 1, 0x01, 0, 0x00, 7, 0xFE}},
      {4, 0, {4, 0, 2, 0x03, 8, 0xFC, 254, 0x00}},  // 0 cores divides as 1
      {255, 128, {255, 128, 0, 0x00, 7, 0x7F, 1, 0x80}},
  };
  for (const Case& c : cases) {
    // The casts make the counts print as numbers; a uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << int(c.logical) << "/" << int(c.cores));
    ApicIdLayout layout;
    layout.Set(c.logical, c.cores);
    EXPECT_EQ(layout.logicalPerPackage, c.expected.logicalPerPackage);
    EXPECT_EQ(layout.coresPerPackage, c.expected.coresPerPackage);
    EXPECT_EQ(layout.smtWidth, c.expected.smtWidth);
    EXPECT_EQ(layout.smtMask, c.expected.smtMask);
    EXPECT_EQ(layout.coreWidth, c.expected.coreWidth);
    EXPECT_EQ(layout.coreMask, c.expected.coreMask);
    EXPECT_EQ(layout.packageWidth, c.expected.packageWidth);
    EXPECT_EQ(layout.packageMask, c.expected.packageMask);
  }
}

// Ids that differ only in the thread bits are one core. With 8 logical and 4 cores, ids 0 to 7
// collapse in pairs to 4, while 0, 2, 4, 6 and 16, 18, 20, 22 are 4 cores in each of two packages.
// The pair {0, 1} gives 1 or 2 depending on whether the layout has a thread bit.
TEST(ApicLayout, CoresAreDistinctPackageCoreIds) {
  struct Case {
    const char* name;
    std::vector<uint8_t> ids;
    uint8_t logical, cores;
    uint32_t expected;
  };
  const Case cases[] = {
      {"4 cores x 2 threads", {0, 1, 2, 3, 4, 5, 6, 7}, 8, 4, 4},
      {"two packages", {0, 2, 4, 6, 16, 18, 20, 22}, 8, 4, 8},
      {"one core, two logical (as decided)", {0, 1}, 2, 1, 1},
      {"one core, two logical (layout 1, 1)", {0, 1}, 1, 1, 2},
      {"one id", {0}, 1, 1, 1},
      {"no ids", {}, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApicIdLayout layout;
    layout.Set(c.logical, c.cores);
    EXPECT_EQ(ApicTopology(c.ids, layout).SystemCoreCount(), c.expected);
  }
  // At most 64 ids are kept, however many are passed in.
  EXPECT_EQ(ApicTopology(std::vector<uint8_t>(100, 1), ApicIdLayout{}).Ids().size(), 64u);
}

TEST_F(ProcessorTopologyTest, SystemMaskOfOneStoresOneIdWithoutAffinityChanges) {
  gCpu.leaf1[3] = 1u << 28;
  gCpu.leaf1[1] = 2u << 16;
  gCpu.leaf4Eax = 1u << 26;  // two cores
  FakeAffinity affinity(1, 1);
  ApicTopology topology(FakeCpuid, affinity);
  EXPECT_EQ(topology.Ids(), (std::vector<uint8_t>{0}));
  EXPECT_EQ(topology.SystemCoreCount(), 1u);
  // With one CPU in the system mask there is nothing to walk, so the id is read without pinning
  // the thread.
  EXPECT_EQ(affinity.changes, 0);
  EXPECT_EQ(topology.Layout().coresPerPackage, 2);
  EXPECT_EQ(topology.Layout().logicalPerPackage, 2);  // raised to the cores
}

TEST_F(ProcessorTopologyTest, WalkPinsEachCpuAndRestoresBothMasks) {
  gCpu.leaf1[3] = 1u << 28;
  gCpu.leaf1[1] = 4u << 16;  // four logical per package
  gCpu.leaf4Eax = 1u << 26;  // two cores
  const uint8_t ids[] = {0, 1, 2, 3, 8, 9};
  std::copy(std::begin(ids), std::end(ids), gCpu.apicIds);
  // The process may use two CPUs while the system has six. Finding all six ids shows that the walk
  // goes by the system mask, which is why the process mask must be put back afterwards.
  FakeAffinity affinity(0b000011, 0b111111);
  ApicTopology topology(FakeCpuid, affinity);
  EXPECT_EQ(topology.Ids(), (std::vector<uint8_t>{0, 1, 2, 3, 8, 9}));
  // Four logical on two cores gives one thread bit and one core bit. Ids 8 and 9 therefore share
  // core 0 of package 2 and add a single core.
  EXPECT_EQ(topology.SystemCoreCount(), 3u);  // (0,1) (2,3) (8,9)
  EXPECT_EQ(affinity.process(), 0b000011u);
  EXPECT_EQ(affinity.thread(), 0b000011u);
}

TEST_F(ProcessorTopologyTest, AmdCoreWidthOf8IsCapped) {
  gCpu.vendor[0] = 0x68747541;  // AuthenticAMD
  gCpu.vendor[1] = 0x69746E65;
  gCpu.vendor[2] = 0x444D4163;
  gCpu.leaf1[3] = 1u << 28;
  gCpu.ext8Ecx = 8u << 12;  // 256 cores would wrap to 0
  FakeAffinity affinity(1, 1);
  ApicTopology topology(FakeCpuid, affinity);
  // The width in bits 15:12 is 8, and 1 << 8 = 256 does not fit in 8 bits, so the count stops at
  // 128. Leaf 1 gives a logical count of 0 here, which is raised to the same 128.
  EXPECT_EQ(topology.Layout().coresPerPackage, 128);
  EXPECT_EQ(topology.Layout().logicalPerPackage, 128);
  EXPECT_EQ(topology.SystemCoreCount(), 1u);

  gCpu.ext8Ecx = 0x0F;  // N = 0: ECX[7:0] + 1
  ApicTopology sixteen(FakeCpuid, affinity);
  EXPECT_EQ(sixteen.Layout().coresPerPackage, 16);
}

TEST_F(ProcessorTopologyTest, SelectionFallsBackToOneCore) {
  std::unique_ptr<ProcessorTopology> topology;
  // Two CPUs are needed here, because a system mask of one would never call the setters that are
  // made to fail further down.
  FakeAffinity affinity(0b11, 0b11);
  SelectProcessorTopology(topology, true, FakeCpuid, affinity);
  EXPECT_NE(dynamic_cast<ApicTopology*>(topology.get()), nullptr);

  gCpu.vendor[0] = 0x12345678;  // neither Intel nor AMD
  SelectProcessorTopology(topology, true, FakeCpuid, affinity);
  EXPECT_NE(dynamic_cast<DefaultTopology*>(topology.get()), nullptr);
  EXPECT_EQ(topology->SystemCoreCount(), 1u);

  // The processor is valid again, so only the failing affinity can cause the fallback in this
  // case.
  gCpu = FakeProcessor{};
  affinity.setSucceeds = false;
  SelectProcessorTopology(topology, true, FakeCpuid, affinity);
  EXPECT_NE(dynamic_cast<DefaultTopology*>(topology.get()), nullptr);

  // Without a kernel description the CPUID method is taken unforced.
  ScopedSystemRoot empty(SystemTreeData("no-such-tree"));
  FakeAffinity fine(0b1, 0b1);
  SelectProcessorTopology(topology, false, FakeCpuid, fine);
  EXPECT_NE(dynamic_cast<ApicTopology*>(topology.get()), nullptr);
}

TEST_F(ProcessorTopologyTest, RecordedTreesThroughTheKernelMethod) {
  struct Case {
    const char* tree;
    uint32_t cores;
  };
  for (const Case& c : {Case{"cpu-4c8t", 4}, Case{"cpu-2pkg", 8}, Case{"cpu-offline", 3}}) {
    SCOPED_TRACE(c.tree);
    ScopedSystemRoot scoped(SystemTreeData(c.tree));
    std::unique_ptr<ProcessorTopology> topology;
    SelectProcessorTopology(topology, false, FakeCpuid);
    // Stops the test when the kernel method was not chosen, since a count from another method
    // would say nothing about the recorded tree.
    ASSERT_NE(dynamic_cast<LogicalProcessorTopology*>(topology.get()), nullptr);
    EXPECT_EQ(topology->SystemCoreCount(), c.cores);
  }
}


// Affinity mask of the calling thread (pid 0 means the caller), with bit n for CPU n. Only the
// first 64 CPUs fit.
uint64_t ThreadMask() {
  cpu_set_t set;
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  uint64_t mask = 0;
  for (int cpu = 0; cpu < 64; ++cpu)
    if (CPU_ISSET(cpu, &set)) mask |= uint64_t(1) << cpu;
  return mask;
}

TEST(ProcessorTopologyLive, KernelCountMatchesLscpuAndForcedApicStaysInRange) {
  std::unique_ptr<ProcessorTopology> topology;
  SelectProcessorTopology(topology, false);
  EXPECT_EQ(topology->SystemCoreCount(), LscpuCorePairs());

  int policyBefore = 0;
  sched_param paramBefore{};
  ASSERT_EQ(::pthread_getschedparam(::pthread_self(), &policyBefore, &paramBefore), 0);
  const uint64_t maskBefore = ThreadMask();
  SelectProcessorTopology(topology, true);
  const uint32_t count = topology->SystemCoreCount();
  EXPECT_GE(count, 1u);
  // CPUID counts cores and the system lists logical CPUs, so with two threads per core the count
  // is half the list. Only the upper bound can be checked.
  EXPECT_LE(count, Platform::SystemSource::OnlineCpus().size());
  // The forced method pins the calling thread to read ids, and must leave its affinity and
  // scheduling policy as they were.
  EXPECT_EQ(ThreadMask(), maskBefore);
  int policyAfter = 0;
  sched_param paramAfter{};
  ASSERT_EQ(::pthread_getschedparam(::pthread_self(), &policyAfter, &paramAfter), 0);
  EXPECT_EQ(policyAfter, policyBefore);
}

// Rows also set the bit of a lower level where there is one, so the highest level has to win: AVX
// with SSE4.2 gives 7, not 6. Lower levels are not required, as SSE4.2 counts as 6 with EDX at 0.
TEST_F(ProcessorTopologyTest, InstructionSetLevelTakesTheFirstMatch) {
  struct Case {
    uint32_t ecx, edx;
    int32_t level;
  };
  const Case cases[] = {
      {1u << 28 | 1u << 20, 1u << 26, 7}, {1u << 20 | 1u << 19, 0, 6}, {1u << 19 | 1u << 9, 0, 5},
      {1u << 9 | 1, 0, 4},                {1, 1u << 26, 3},            {0, 1u << 26, 2},
      {0, 0, 1},
  };
  for (const Case& c : cases) {
    gCpu.leaf1[2] = c.ecx;
    gCpu.leaf1[3] = c.edx;
    EXPECT_EQ(DetectInstructionSetLevel(FakeCpuid), c.level) << c.ecx << " " << c.edx;
  }
  gCpu.maxStandard = 0;  // leaf 1 not available
  // The AVX bit would give level 7 if leaf 1 were read in spite of the reported maximum.
  gCpu.leaf1[2] = 1u << 28;
  EXPECT_EQ(DetectInstructionSetLevel(FakeCpuid), 1);
}

TEST(ProcessorTopologyLive, InstructionSetLevelAgreesWithCpuinfoFlags) {
  std::istringstream flags(std::string(" ").append(Platform::SystemSource::ReadCpuInfo().flags).append(" "));
  std::set<std::string> present;
  // Whole words are compared, so that "avx2" alone would not count as "avx".
  for (std::string flag; flags >> flag;) present.insert(flag);
  int32_t expected = 1;
  // Highest level first, because the loop stops at the first flag found. "pni" is the name Linux
  // gives to SSE3.
  const std::pair<const char*, int32_t> table[] = {{"avx", 7},  {"sse4_2", 6}, {"sse4_1", 5},
                                                   {"ssse3", 4}, {"pni", 3},    {"sse2", 2}};
  for (const auto& [flag, level] : table) {
    if (present.count(flag)) {
      expected = level;
      break;
    }
  }
  EXPECT_EQ(DetectInstructionSetLevel(), expected);
}

// The speed is cycles divided by whole microseconds. In the wrap row the unsigned 32-bit
// difference is 299744 + 256 = 300000 cycles over 100 us, so 3000 comes out although the counter
// passed zero. Less than 1 us truncates to no time and gives 0 instead of a division by zero.
TEST(CpuSpeed, RoundsHalfUpAndSurvivesATscWrap) {
  struct Case {
    const char* name;
    int64_t t0, t1, frequency;
    uint32_t c0, c1, mhz;
  };
  const int64_t ns = 1000000000;
  const Case cases[] = {
      {"exact", 0, 100000, ns, 0, 300000, 3000},        // 100 us, 3000 cycles/us
      {"below half", 0, 100000, ns, 0, 300049, 3000},   // 3000.49
      {"half", 0, 100000, ns, 0, 300050, 3001},         // 3000.5
      {"above half", 0, 100000, ns, 0, 300099, 3001},
      {"wrap", 5, 100005, ns, 0xFFFFFF00u, 300000 - 0x100, 3000},
      {"no time", 0, 999, ns, 0, 1000, 0},              // under 1 us
      {"no frequency", 0, 1, 0, 0, 2147483647u, 1},     // 2147483647 us
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CpuMhzFromCounts(c.t0, c.t1, c.frequency, c.c0, c.c1), c.mhz);
  }
}

#if defined(__i386__) || defined(__x86_64__)
TEST(CpuSpeedLive, MedianAgreesWithALongMeasurement) {
  std::vector<uint32_t> samples;
  for (int i = 0; i < 5; ++i) {
    uint32_t mhz = 0;
    ASSERT_TRUE(MeasureCpuSpeed(&mhz));
    samples.push_back(mhz);
  }
  // After sorting, samples[2] is the median of five, so up to two samples disturbed by scheduling
  // do not decide the result.
  std::sort(samples.begin(), samples.end());
  // The clock is read outside the two cycle counter reads, and over 200 ms the gap between the
  // reads is negligible. The 64-bit counter is used whole, so no wrap has to be handled.
  const int64_t t0 = Platform::QueryPerformanceCounter();
  const uint64_t c0 = __rdtsc();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t c1 = __rdtsc();
  const int64_t t1 = Platform::QueryPerformanceCounter();
  const double reference =
      double(c1 - c0) / (double(t1 - t0) * 1e6 / double(Platform::QueryPerformanceFrequency()));
  EXPECT_NEAR(samples[2], reference, reference * 0.10);
}
#endif

}  // namespace
}  // namespace Kest
