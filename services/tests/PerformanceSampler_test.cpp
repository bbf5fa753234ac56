/*
 * Checks the sampler that turns CPU samples and memory figures of tracked processes into named
 * texts, with this process as primary and the sum of the others as secondary. In most tests the
 * fixture puts fakes behind the CPU, memory, clock and liveness sources; a test sets figures by
 * process id, registers the ids, samples or reports, and reads the outcome. The global sampler and
 * the list of registered samplers outlive a single test, so both must be left without traces. The
 * last test drops the fakes and measures real child processes against pidstat and ps.
 */
#include "services/PerformanceSampler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/tests/SystemSourceTestSupport.h"

// POSIX leaves the declaration of this variable to the program; the spawned child receives it as
// its environment.
extern char** environ;

namespace Kest {
namespace {

using TestSupport::CommandOutput;

// Fakes behind the seams: the next sample per process, the clock, and the
// memory figures (bytes by process, one value for every index).
std::mutex gFakeMutex;
std::map<uint32_t, CpuSample> gSamples;
std::map<uint32_t, int> gSampleCalls;
std::map<uint32_t, uint64_t> gMemoryBytes;
std::set<uint32_t> gEnded;
std::atomic<double> gNowMs{0};

CpuSample FakeSample(uint32_t pid) {
  std::lock_guard<std::mutex> lock(gFakeMutex);
  ++gSampleCalls[pid];
  // An id without an entry gets a default sample. The first reading at registration relies on
  // this, as it becomes the baseline for later ones.
  return gSamples[pid];
}
double FakeClock() { return gNowMs.load(); }
uint64_t FakeMemory(uint32_t pid, uint32_t index) {
  std::lock_guard<std::mutex> lock(gFakeMutex);
  return index == 11 || index == 12 ? 0 : gMemoryBytes[pid];
}
bool FakeRunning(uint32_t pid) {
  std::lock_guard<std::mutex> lock(gFakeMutex);
  // An id counts as running until a test ends it, so invented ids can be registered freely.
  return gEnded.count(pid) == 0;
}
void End(uint32_t pid) {
  std::lock_guard<std::mutex> lock(gFakeMutex);
  gEnded.insert(pid);
}

class PerformanceSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gSamples.clear();
    gSampleCalls.clear();
    gMemoryBytes.clear();
    gEnded.clear();
    gNowMs = 0;
    SetCpuSampleSourceForTesting(FakeSample, 1);
    SetSamplerClockForTesting(FakeClock);
    SetMemoryCounterSourceForTesting(FakeMemory);
    SetProcessRunningSourceForTesting(FakeRunning);
  }
  void TearDown() override {
    std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
    // A new sampler starts with the processes the global one tracks, so entries left here would
    // turn up in the next test's samplers.
    GlobalPerformanceSampler().processes.clear();
    SetCpuSampleSourceForTesting(nullptr, 0);
    SetSamplerClockForTesting(nullptr);
    SetMemoryCounterSourceForTesting(nullptr);
    SetProcessRunningSourceForTesting(nullptr);
  }
  // The process used `busy` of 1000 units of system time since its first
  // sample.
  static void Busy(uint32_t pid, uint64_t busy) { gSamples[pid] = {busy, 0, 0, 0, 1000}; }
};

TEST(MetricValueText, ThreeDecimals) {
  EXPECT_EQ(FormatMetricValue(12.5f), "12.500");
  EXPECT_EQ(FormatMetricValue(0.0f), "0.000");
  EXPECT_EQ(FormatMetricValue(1.0f / 3), "0.333");
}

TEST_F(PerformanceSamplerTest, ReportSumsSecondariesAndKeepsPresentNames) {
  const uint32_t self = uint32_t(::getpid());
  // The shifts are bytes chosen for round MiB figures: 1, 3 and, for this process, 5 << 19, which
  // is 2.5.
  gMemoryBytes[101] = 1 << 20;
  gMemoryBytes[102] = 3 << 20;
  gMemoryBytes[self] = 5 << 19;
  auto sampler = CreatePerformanceSampler();
  RegisterPerformanceProcess(101);
  RegisterPerformanceProcess(102);
  RegisterPerformanceProcess(self);
  Busy(101, 125);
  Busy(102, 200);
  Busy(self, 50);

  MetricTextMap metrics{{"perf.primary.cpuavg", "kept"}};
  // A name already in the map keeps its text, so a caller who wants new figures must pass a map
  // without the old ones.
  sampler->Report(metrics, false);
  EXPECT_EQ(metrics["perf.primary.cpuavg"], "kept");
  EXPECT_EQ(metrics["perf.primary.sysavg"], "0.000");  // the fake system is idle
  EXPECT_EQ(metrics["perf.primary.memoryuse"], "2.500");
  // The secondary figures are sums, not averages over processes: 12.5 + 20.0 for CPU and 1 + 3 MiB
  // for memory.
  EXPECT_EQ(metrics["perf.secondary.cpuavg"], "32.500");
  EXPECT_EQ(metrics["perf.secondary.memoryuse"], "4.000");
  EXPECT_EQ(metrics.count("perf.secondary.sysavg"), 0u);
  // Three primary names and two secondary ones. The map's operator[] adds absent keys, which is
  // why the missing name above is tested with count.
  EXPECT_EQ(metrics.size(), 5u);

  MetricTextMap full;
  sampler->Report(full, true);
  EXPECT_EQ(full["perf.secondary.memorypvt"], "4.000");
  EXPECT_EQ(full["perf.secondary.memorypaged"], "0.000");
  EXPECT_EQ(full["perf.primary.memorypagedpeak"], "0.000");
  EXPECT_EQ(full.size(), 11u);

  auto empty = std::make_unique<PerformanceSampler>(0, 0);
  MetricTextMap none;
  empty->Report(none, true);
  // Without processes nothing is written, not even zeros.
  EXPECT_TRUE(none.empty());
}

TEST_F(PerformanceSamplerTest, RegistrationKeepsWindowsAndFollowsTheGlobalSampler) {
  // Asking for the counters is enough to make the global sampler track the id.
  GetGlobalProcessCounters(7);
  GetGlobalProcessCounters(5);
  auto sampler = CreatePerformanceSampler();
  {
    std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
    ASSERT_EQ(sampler->processes.size(), 2u);
    EXPECT_EQ(sampler->processes.begin()->first, 5u);
    // The new sampler copies the tracked ids but sizes its own windows: one slot for its count of
    // 0, where the global sampler has 20.
    EXPECT_EQ(sampler->processes[7].cpu.Ring().size(), 1u);
    EXPECT_EQ(GlobalPerformanceSampler().processes[7].cpu.Ring().size(), 20u);
  }
  sampler->Restart(0, 3);
  SampleRegisteredSamplers();
  EXPECT_EQ(sampler->processes[7].cpu.Counter(), 1u);
  RegisterPerformanceProcess(7);  // tracked already: the window stays
  EXPECT_EQ(sampler->processes[7].cpu.Counter(), 1u);
  RegisterPerformanceProcess(9);  // new: a window of the sampler's 3 slots
  EXPECT_EQ(sampler->processes[9].cpu.Ring().size(), 3u);
  EXPECT_EQ(GlobalPerformanceSampler().processes.count(9), 0u);  // not registered

  ASSERT_EQ(std::count(RegisteredSamplers().begin(), RegisteredSamplers().end(), sampler.get()), 1);
  // Kept only to be compared with the list after the sampler is destroyed; it must not be
  // dereferenced. An entry left behind would be used by the next sampling call.
  PerformanceSampler* gone = sampler.get();
  sampler.reset();
  EXPECT_EQ(std::count(RegisteredSamplers().begin(), RegisteredSamplers().end(), gone), 0);
}

TEST_F(PerformanceSamplerTest, PeriodicSamplingFollowsCountAndLength) {
  auto off = CreatePerformanceSampler();      // sampleCount 0: never sampled
  auto everyCall = CreatePerformanceSampler();
  auto everySecond = CreatePerformanceSampler();
  RegisterPerformanceProcess(11);
  everyCall->Restart(0, 3);
  gNowMs = 500;
  // Started at 500 ms with a length of one second, so the first sample is due at 1500. The calls
  // come at 900, 1300, 1700 and so on. The one at 1700 samples and sets the next due time to 2700,
  // which the call at 2900 is the first to reach.
  everySecond->Restart(1, 4);
  for (int call = 0; call < 6; ++call) {
    gNowMs = gNowMs + 400;
    SampleRegisteredSamplers();
  }
  EXPECT_EQ(off->processes[11].cpu.Counter(), 0u);
  EXPECT_EQ(everyCall->processes[11].cpu.Counter(), 6u);
  EXPECT_EQ(everySecond->processes[11].cpu.Counter(), 2u);  // at 1700 and 2900 ms

  // The 32-bit times wrap: 1000 + 4294967000 is 704.
  gNowMs = 4294967000.0;
  // Restarting also sets the counter back, so the checks below begin from 0 and not from the 2
  // reached above.
  everySecond->Restart(1, 4);
  gNowMs = 4294967295.0 + 500;  // 499 after truncation
  SampleRegisteredSamplers();
  EXPECT_EQ(everySecond->processes[11].cpu.Counter(), 0u);
  // Truncated to 32 bits this is 799, past the due time of 704.
  gNowMs = 4294967295.0 + 800;
  SampleRegisteredSamplers();
  EXPECT_EQ(everySecond->processes[11].cpu.Counter(), 1u);
}

TEST_F(PerformanceSamplerTest, MemoryFiguresReadingZeroStayAsTheyWere) {
  auto sampler = CreatePerformanceSampler();
  gMemoryBytes[21] = 2 << 20;
  RegisterPerformanceProcess(21);
  EXPECT_FLOAT_EQ(sampler->processes[21].workingSetMiB, 2.0f);
  // A process that has gone reads zero everywhere. Such a reading must not wipe out the last real
  // figure, so 2.0 stays.
  gMemoryBytes[21] = 0;  // gone
  sampler->Restart(0, 0);
  EXPECT_FLOAT_EQ(sampler->processes[21].workingSetMiB, 2.0f);
  EXPECT_FLOAT_EQ(sampler->processes[21].pagedPoolMiB, 0.0f);
}

TEST_F(PerformanceSamplerTest, RegistrationStopsAtTheLimitAndEndedProcessesAreDropped) {
  const uint32_t self = uint32_t(::getpid());
  auto periodic = CreatePerformanceSampler();
  periodic->Restart(0, 3);
  auto unsampled = CreatePerformanceSampler();  // never sampled itself
  EXPECT_TRUE(RegisterPerformanceProcess(self));  // not counted
  // The ids 2000 to 2063 fill the 64 places, which makes 2064 the first one refused.
  const uint32_t next = 2000 + uint32_t(kMaxTrackedProcesses);
  for (uint32_t pid = 2000; pid < next; ++pid) ASSERT_TRUE(RegisterPerformanceProcess(pid)) << pid;
  EXPECT_FALSE(RegisterPerformanceProcess(next));
  EXPECT_TRUE(RegisterPerformanceProcess(2000));  // tracked already
  // Held to the end of the test, across further calls into the sampler. The mutex is recursive, so
  // this thread can lock it again.
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  EXPECT_EQ(periodic->processes.count(next), 0u);
  EXPECT_EQ(unsampled->processes.count(next), 0u);

  // Every fake process reads nothing; only the one that ended goes, from
  // both samplers.
  End(2000);
  // One sampling call drops the ended process from each registered sampler, including the one
  // whose count of 0 means it takes no samples.
  SampleRegisteredSamplers();
  for (const auto* sampler : {periodic.get(), unsampled.get()}) {
    EXPECT_EQ(sampler->processes.count(2000), 0u);
    EXPECT_EQ(sampler->processes.count(2001), 1u);
    // 63 fakes are left, and this process makes 64.
    EXPECT_EQ(sampler->processes.size(), kMaxTrackedProcesses);  // with this process
  }
  // The id refused before now fits, as the dropped process gave up its place.
  EXPECT_TRUE(RegisterPerformanceProcess(next));
}

TEST_F(PerformanceSamplerTest, ShrinkingTheWindowFreesItsRing) {
  auto sampler = CreatePerformanceSampler();
  RegisterPerformanceProcess(31);
  sampler->Restart(0, 3600);
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  EXPECT_GE(sampler->processes[31].cpu.Ring().capacity(), 3600u);
  sampler->Restart(0, 2);
  EXPECT_EQ(sampler->processes[31].cpu.Ring().size(), 2u);
  // Capacity is tested and not just size, because shrinking a vector with resize keeps its
  // storage; the ring has to hand the memory back.
  EXPECT_LE(sampler->processes[31].cpu.Ring().capacity(), 2u);
  sampler->Restart(0, 0);
  // A count of 0 still leaves room for one slot.
  EXPECT_LE(sampler->processes[31].cpu.Ring().capacity(), 1u);
}

TEST_F(PerformanceSamplerTest, ReportAndRestartRaceRegistrationSafely) {
  const uint32_t self = uint32_t(::getpid());
  auto telemetry = CreatePerformanceSampler();
  auto periodic = CreatePerformanceSampler();
  periodic->Restart(0, 4);
  RegisterPerformanceProcess(self);
  std::atomic<bool> stop{false};
  // Reports on and restarts one sampler while the main thread registers and samples. Both walk the
  // same process maps, so this relies on the sampler's own locking.
  std::thread reporter([&] {
    while (!stop.load()) {
      MetricTextMap metrics;
      telemetry->Report(metrics, true);
      telemetry->Restart(0, 0);
    }
  });
  // Each process ends 32 registrations later, so the limit is never met.
  for (uint32_t pid = 1000; pid < 1400; ++pid) {
    EXPECT_TRUE(RegisterPerformanceProcess(pid)) << pid;
    // At 1032 the process 1000 ends and the sampling call below drops it. No more than 33 fakes
    // are therefore tracked at once, well under the limit of 64.
    if (pid >= 1032) End(pid - 32);
    SampleRegisteredSamplers();
  }
  stop = true;
  reporter.join();
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  EXPECT_EQ(telemetry->processes.size(), 33u);  // this one and the last 32
  // The counter counts every sample, one for each of the 400 ids, not the 4 slots of the window.
  EXPECT_EQ(periodic->processes[self].cpu.Counter(), 400u);
}

// A child that spins in C until it is killed.
pid_t SpawnBusyChild() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Volatile makes every step a real memory access, so the compiler cannot drop the loop. The
    // child never leaves it and so never runs on into the test framework.
    volatile uint64_t spin = 0;
    for (;;) spin = spin + 1;
  }
  return pid;
}

pid_t SpawnSleepingChild() {
  pid_t pid = 0;
  char sleep[] = "sleep";
  char seconds[] = "60";
  char* argv[] = {sleep, seconds, nullptr};
  // Returns 0 when the spawn fails, which the caller's check for a positive id catches. The 60
  // seconds outlast the twelve of the measurement.
  return ::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0 ? pid : 0;
}

uint64_t PsRss(pid_t pid) {
  // The equals sign after rss suppresses the heading, so the output starts with the number, in
  // KiB. No output reads as 0.
  return std::strtoull(CommandOutput("ps -o rss= -p " + std::to_string(pid)).c_str(), nullptr, 10);
}

TEST(PerformanceSamplerLive, BusyAndSleepingChildrenOverTwelveSeconds) {
  const pid_t busy = SpawnBusyChild();
  ASSERT_GT(busy, 0);
  const pid_t sleeping = SpawnSleepingChild();
  ASSERT_GT(sleeping, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // sleep has started

  auto sampler = CreatePerformanceSampler();
  // Twelve slots at one sample a second cover the same span as pidstat. It comes before the
  // registrations, so the windows start at that size.
  sampler->Restart(1, 12);
  RegisterPerformanceProcess(uint32_t(busy));
  RegisterPerformanceProcess(uint32_t(sleeping));
  // pidstat averages the busy child's %CPU over the same twelve seconds.
  auto pidstat = std::async(std::launch::async, [busy] {
    // Runs on another thread while the loop below samples. The C locale fixes the "Average:" label
    // and the decimal point that the parsing relies on.
    return CommandOutput("LC_ALL=C pidstat -p " + std::to_string(busy) + " 1 12");
  });
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(12)) {
    // Called ten times a second, but the sampler itself decides when its one-second period is
    // over.
    SampleRegisteredSamplers();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  MetricTextMap metrics;
  sampler->Report(metrics, false);
  const std::string stats = pidstat.get();
  // Must be read before the children are killed. The factor turns KiB into bytes.
  const uint64_t rss = (PsRss(busy) + PsRss(sleeping)) * 1024;
  ::kill(busy, SIGKILL);
  ::kill(sleeping, SIGKILL);
  ::waitpid(busy, nullptr, 0);
  ::waitpid(sleeping, nullptr, 0);

  double average = -1;
  std::istringstream lines(stats);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Average:", 0) != 0) continue;
    std::istringstream fields(line);
    std::string field;
    // Stops with the eighth field, which holds %CPU. A heading that also starts with "Average:"
    // reads as 0 and is replaced by the line of figures after it. With no such line at all, the
    // average stays at -1 and the check below fails with pidstat's output.
    for (int i = 0; i <= 7 && fields >> field; ++i) {
    }
    average = std::atof(field.c_str());
  }
  ASSERT_GE(average, 0) << stats;
  // The figure is the sum over both children, but the sleeping one adds next to nothing, so it can
  // be compared with the busy one alone.
  EXPECT_NEAR(std::atof(metrics["perf.secondary.cpuavg"].c_str()), average, 10.0) << stats;
  for (const auto& [name, value] : metrics) EXPECT_EQ(name.rfind("perf.primary.", 0), std::string::npos);
  const double memory = std::atof(metrics["perf.secondary.memoryuse"].c_str()) * 1048576.0;
  EXPECT_NEAR(memory, double(rss), double(rss) * 0.10);

  // Only the children were registered so far, hence no primary names. Registering this process is
  // what brings them into the report.
  RegisterPerformanceProcess(uint32_t(::getpid()));
  MetricTextMap withSelf;
  sampler->Report(withSelf, false);
  EXPECT_EQ(withSelf.count("perf.primary.cpuavg"), 1u);
}

}  // namespace
}  // namespace Kest
