#include "kClient/api/SystemInfoModule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/tests/CapturedLog.h"
#include "kClient/tests/ModuleTestHost.h"
#include "remoting/binding/JsonWriter.h"
#include "services/PerformanceSampler.h"
#include "services/SysInfo.h"

namespace Kest::Client {
namespace {

constexpr const char* kWaiting = "System Info Module: Waiting for system information to be ready.";
constexpr const char* kReady = "System Info Module: System information is ready, notifying.";

constexpr uint32_t kMeasuredMhz = 2345;

// The module over a survey of its own, held until the test releases it, so
// no case depends on what an earlier one did to the process's survey.
class SystemInfoModuleTest : public ::testing::Test {
 protected:
  SystemInfoModuleTest() : module_(host_, survey_) {
    SetMinimumLogLevel(kLogOkay);
    survey_.mHold = std::chrono::minutes(1);  // ended by ReleaseHold
    survey_.mMeasureSpeed = [](uint32_t* mhz) {
      *mhz = kMeasuredMhz;
      return true;
    };
    module_.SetRemotingServer(&host_.Server());
    module_.RegisterPluginTypes(host_.Server());
    module_.RegisterApi(host_.Server());
    host_.RefreshInProcessRoutes();
    host_.Server().SetEventHandler("OnJsonApiEvent", 0, [this](const BindingProperty& payload) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(WriteJson(payload, &host_.Server(), ""));
    });
    // The summary's "perf." figures are the global sampler's for this
    // process.
    std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
    GetGlobalProcessCounters(uint32_t(getpid()));
  }
  ~SystemInfoModuleTest() override {
    survey_.ReleaseHold();
    SetMinimumLogLevel(previousLevel_);
  }

  size_t Count(const std::string& text) const {
    size_t count = 0;
    for (const auto& line : log_.Lines()) count += line.message == text;
    return count;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  int32_t previousLevel_ = GetMinimumLogLevel();
  CapturedLog log_;
  SysInfo survey_;
  Testing::TestModuleHost host_;
  SystemInfoModule module_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(SystemInfoModuleTest, WaitsForTheSurveyThenAnnouncesOnceAndLogsTheSummary) {
  RemotingTypedResult<SystemInfoModule::BasicSystemInfo> early = module_.GetBasicInfo();
  EXPECT_FALSE(early.Succeeded());
  EXPECT_FALSE(early.HasValue());
  EXPECT_EQ(early.status.GetErrorMessage(), "System information isn't ready yet");

  survey_.Start(kSurveyUseDxDiag);  // flags as the host's performance module starts it
  host_.StartScheduler();
  module_.Start();
  // While the survey is held the module keeps checking: the note at the
  // start and one per check.
  ASSERT_TRUE(host_.PumpUntil([&] { return Count(kWaiting) >= 3; }));
  EXPECT_EQ(Count(kReady), 0u);
  EXPECT_TRUE(Events().empty());

  survey_.ReleaseHold();
  ASSERT_TRUE(host_.PumpUntil([&] { return Count("-----HARDWARE SUMMARY END-----") == 1; }));
  const size_t waits = Count(kWaiting);
  // No check is queued after the announcement: more than one interval
  // passes without another.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  host_.PumpUntil([&] { return std::chrono::steady_clock::now() >= settle; });

  EXPECT_EQ(Count(kWaiting), waits);
  EXPECT_EQ(Count(kReady), 1u);
  EXPECT_EQ(Count("-----HARDWARE SUMMARY START-----"), 1u);
  const std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"uri\":\"/kestclient/system-info/v1/basic-info\""), std::string::npos)
      << events[0];
  EXPECT_NE(events[0].find("\"platform\":\"Linux\""), std::string::npos) << events[0];

  // The summary's lines between its markers are "name: value", sorted by name.
  std::vector<std::string> summary;
  bool inside = false;
  for (const auto& line : log_.Lines()) {
    if (line.message == "-----HARDWARE SUMMARY START-----") inside = true;
    else if (line.message == "-----HARDWARE SUMMARY END-----") inside = false;
    else if (inside) summary.push_back(line.message);
  }
  ASSERT_FALSE(summary.empty());
  EXPECT_TRUE(std::is_sorted(summary.begin(), summary.end()));
  EXPECT_EQ(summary.front().rfind("hw.", 0), 0u);
  EXPECT_EQ(summary.back().rfind("perf.", 0), 0u);
  EXPECT_NE(std::find(summary.begin(), summary.end(), "hw.graphics.displaywidth1: "),
            summary.end());

  RemotingTypedResult<SystemInfoModule::BasicSystemInfo> ready = module_.GetBasicInfo();
  ASSERT_TRUE(ready.HasValue());
  EXPECT_EQ(ready.Value()->operatingSystem.platform, "Linux");
  EXPECT_EQ(ready.Value()->processorSpeed, kMeasuredMhz);
  EXPECT_EQ(ready.Value()->physicalMemory, survey_.GetPhysicalMemory());
  EXPECT_EQ(ready.Value()->physicalProcessorCores, survey_.GetCpuCoreCount());
}

}  // namespace
}  // namespace Kest::Client
