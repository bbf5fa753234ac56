/*
 * Checks the endpoints that hand performance data to callers as binding values: memory status, the
 * process report, its restart, process tracking and the system information document. Most of them
 * work on a sampler shared by the whole process, so asking about a process can leave it tracked
 * for later tests. The fixture therefore notes which processes were there and removes the others
 * afterwards. Tests read results through their members and look into the sampler itself only under
 * its lock.
 */
#include "services/PerformanceEndpoints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "platform/MemoryStatus.h"
#include "services/PerformanceSampler.h"
#include "services/SysInfo.h"

namespace Kest {
namespace {

// Gives an empty list both for a value that is no structure and for a structure without members; a
// test that cares must also ask IsStructure.
std::vector<std::string> MemberNames(const BindingProperty& value) {
  std::vector<std::string> names;
  if (const BindingMembers* members = value.Members())
    for (const auto& member : *members) names.push_back(std::string(BindingStringLess::View(member.first)));
  return names;
}

// Leaves the global sampler's processes and settings as it found them.
class PerformanceEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
    for (const auto& [id, counters] : GlobalPerformanceSampler().processes) kept_.push_back(id);
  }
  void TearDown() override {
    std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
    PerformanceSampler& sampler = GlobalPerformanceSampler();
    // The settings go back to fixed numbers, not to values read in SetUp. They must change
    // together with the sampler's usual settings.
    sampler.Restart(6, 20);
    for (auto it = sampler.processes.begin(); it != sampler.processes.end();) {
      if (std::find(kept_.begin(), kept_.end(), it->first) == kept_.end())
        it = sampler.processes.erase(it);
      else
        ++it;
    }
  }

 private:
  std::vector<uint32_t> kept_;
};

TEST_F(PerformanceEndpointsTest, MemoryStatusOfThisProcessAndAnother) {
  const uint32_t self = uint32_t(getpid());
  const BindingProperty own = GetProcessMemoryStatus(self);
  // This process gets five members more than others do. The free, reserved and committed totals
  // checked next are among them, and their spelling is the key that callers look up.
  EXPECT_EQ(MemberNames(own).size(), 18u);
  EXPECT_GT(own.GetMember("WorkingSetSize").AsUInt64(), 0u);
  const uint64_t spread = own.GetMember("CaclulatedTotalFree").AsUInt64() +
                          own.GetMember("CaclulatedTotalReserved").AsUInt64() +
                          own.GetMember("CaclulatedTotalCommit").AsUInt64();
  // Free, reserved and committed space together must cover the whole user address space. The
  // tolerance is 4 MiB.
  EXPECT_NEAR(double(spread), double(Platform::kUserAddressSpaceTop), double(1 << 22));

  // Any other process: the 13 common members; asking made it tracked.
  const BindingProperty other = GetProcessMemoryStatus(1);
  EXPECT_EQ(MemberNames(other).size(), 13u);
  EXPECT_FALSE(other.HasMember("CaclulatedTotalCommit"));
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  EXPECT_EQ(GlobalPerformanceSampler().processes.count(1), 1u);
}

TEST_F(PerformanceEndpointsTest, ReportMarksThePrimaryProcess) {
  GetProcessMemoryStatus(uint32_t(getpid()));
  GetProcessMemoryStatus(0);  // the host again, listed as another process
  const BindingProperty report = PerfReportProcesses();
  ASSERT_TRUE(report.IsCollection());
  int primaries = 0;
  bool sawZero = false;
  for (const BindingProperty& element : report.Elements()) {
    const bool primary = element.GetMember("ProcessType").AsString() == "Primary";
    primaries += primary ? 1 : 0;
    // Primary is decided by the id alone. The entry for id 0 describes this same process but must
    // still be listed as secondary and without the totals.
    EXPECT_EQ(primary, element.GetMember("ProcessId").AsUInt64() == uint64_t(getpid()));
    EXPECT_EQ(element.HasMember("CaclulatedTotalFree"), primary);
    if (element.GetMember("ProcessId").AsUInt64() == 0) {
      sawZero = true;
      EXPECT_EQ(element.GetMember("ProcessType").AsString(), "Secondary");
    }
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_TRUE(sawZero);
}

TEST_F(PerformanceEndpointsTest, RestartBoundsAndKeptSettings) {
  // The rows run in order and build on each other. The four refused ones leave 6 and 20; {1, 5}
  // sets both; the row without values keeps them; {0, 3600} gives 1 and 3600; {86400, 0} gives
  // 86400 and 3600.
  const struct {
    std::optional<int32_t> length, count;
    bool ok;
    const char* error;
  } cases[] = {
      {std::nullopt, -1, false, "Invalid sampleCount -1: expected 1 to 3600"},
      {std::nullopt, 3601, false, "Invalid sampleCount 3601: expected 1 to 3600"},
      {-5, std::nullopt, false, "Invalid sampleLength -5: expected 1 to 86400"},
      {86401, 1, false, "Invalid sampleLength 86401: expected 1 to 86400"},
      {1, 5, true, ""},
      {std::nullopt, std::nullopt, true, ""},
      {0, 3600, true, ""},
      {86400, 0, true, ""},
  };
  {
    std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
    GlobalPerformanceSampler().Restart(6, 20);
  }
  uint32_t length = 6, count = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const BindingResult result = RestartPerformanceReport(c.length, c.count);
    EXPECT_EQ(result.Succeeded(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.GetErrorMessage(), c.error);
    } else {
      // An absent value and a zero both mean that the current setting stays.
      if (c.length.value_or(0) != 0) length = uint32_t(*c.length);
      if (c.count.value_or(0) != 0) count = uint32_t(*c.count);
      EXPECT_TRUE(result.value.IsCollection());
    }
    std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
    // Checked after refusals as well, so that a half-applied restart would show: 86401 with 1 must
    // leave the count at 20.
    EXPECT_EQ(GlobalPerformanceSampler().sampleLength, length);
    EXPECT_EQ(GlobalPerformanceSampler().sampleCount, count);
  }
}

// Fake processes: 50000 and up run, the rest have ended.
bool FakeRunning(uint32_t pid) { return pid >= 50000; }

TEST_F(PerformanceEndpointsTest, TrackingRefusesEndedProcessesAndStopsAtTheLimit) {
  // A sampler of its own, so that what this test registers goes with it.
  auto sampler = std::make_unique<PerformanceSampler>(0, 0);
  RegisterSampler(sampler.get());
  const uint32_t self = uint32_t(getpid());
  const uint32_t past = 50000 + uint32_t(kMaxTrackedProcesses);
  // Has to be in place before the loop, because the ids that fill the table need not belong to
  // real processes.
  SetProcessRunningSourceForTesting(FakeRunning);
  for (uint32_t pid = 50000; pid < past; ++pid) ASSERT_TRUE(TrackPerformanceProcess(pid).Succeeded());
  const struct {
    // The table is already full when these rows run. 49999 is still refused for not running, so
    // that test comes before the limit. An id tracked already and this process are accepted in
    // spite of the limit. The second message holds 50064 and 64 as text and depends on
    // kMaxTrackedProcesses.
    uint32_t pid;
    const char* error;  // empty: accepted
  } cases[] = {
      {49999, "Invalid processId 49999: no running process"},
      {past, "Invalid processId 50064: 64 processes are tracked already"},
      {50000, ""},  // tracked already
      {self, ""},   // this process does not count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    const BindingResult result = TrackPerformanceProcess(c.pid);
    EXPECT_EQ(result.Succeeded(), *c.error == '\0');
    if (!result.Succeeded()) {
      EXPECT_EQ(result.GetErrorMessage(), c.error);
    }
  }
  SetProcessRunningSourceForTesting(nullptr);
  {
    std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
    // The 64 fakes and this process, which does not use up a place.
    EXPECT_EQ(sampler->processes.size(), kMaxTrackedProcesses + 1);
    EXPECT_EQ(sampler->processes.count(past), 0u);
    // Makes room again, so the refusal below can come only from the missing process and not from
    // the limit.
    sampler->processes.clear();
  }
  // Without the fake: an id the kernel never hands out (pid_max and up).
  std::ifstream limit("/proc/sys/kernel/pid_max");
  uint32_t pidMax = 0;
  ASSERT_TRUE(limit >> pidMax);
  EXPECT_FALSE(TrackPerformanceProcess(pidMax).Succeeded());
  EXPECT_TRUE(TrackPerformanceProcess(self).Succeeded());
  EXPECT_TRUE(TrackPerformanceProcess(0).Succeeded());
}

TEST_F(PerformanceEndpointsTest, SystemInfoDocumentSummaryAndFull) {
  SysInfo idle(std::make_unique<DefaultTopology>());
  // With the thread start failing, the survey never runs, and the summary has to make do with its
  // placeholders: an unknown GPU and one core.
  idle.mFailThreadStart = true;
  idle.mMeasureSpeed = nullptr;
  idle.Start(kSurveyNoHardwareMessage);
  // Leaving the argument out and passing 0 both ask for the summary.
  for (const std::optional<int32_t> full : {std::optional<int32_t>(), std::optional<int32_t>(0)}) {
    const BindingProperty summary = GetSystemInfoDocument(full, idle);
    EXPECT_EQ(MemberNames(summary).size(), 8u);
    EXPECT_EQ(summary.GetMember("GPUName").AsString(), "UNKNOWN");
    EXPECT_EQ(summary.GetMember("CoreCount").AsUInt64(), 1u);
  }
  // The survey never finished: the full document is empty.
  const BindingProperty full = GetSystemInfoDocument(1, idle);
  // An empty structure, not an empty value: callers still get an object they can look members up
  // in.
  EXPECT_TRUE(full.IsStructure());
  EXPECT_TRUE(MemberNames(full).empty());
}

}  // namespace
}  // namespace Kest
