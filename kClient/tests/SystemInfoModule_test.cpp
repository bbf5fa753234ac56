#include "kClient/SystemInfoModule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/tests/CapturedLog.h"
#include "kClient/PerformanceModule.h"
#include "kClient/tests/ModuleTestHost.h"
#include "remoting/binding/JsonWriter.h"
#include "services/SysInfo.h"

namespace Kest::Client {
namespace {

constexpr const char* kWaiting = "System Info Module: Waiting for system information to be ready.";
constexpr const char* kReady = "System Info Module: System information is ready, notifying.";

class SystemInfoModuleTest : public ::testing::Test {
 protected:
  SystemInfoModuleTest() : module_(host_) {
    SetMinimumLogLevel(kLogOkay);
    module_.SetRemotingServer(&host_.Server());
    module_.RegisterPluginTypes(host_.Server());
    module_.RegisterApi(host_.Server());
    host_.RefreshInProcessRoutes();
    host_.Server().SetEventHandler("OnJsonApiEvent", 0, [this](const BindingProperty& payload) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(WriteJson(payload, &host_.Server(), ""));
    });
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

  ~SystemInfoModuleTest() override { SetMinimumLogLevel(previousLevel_); }

  int32_t previousLevel_ = GetMinimumLogLevel();
  CapturedLog log_;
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

  SysInfo::Global().mHold = std::chrono::milliseconds(1200);
  StartPerformanceModule(nullptr);  // the survey and the sampling, as the host starts them
  host_.StartScheduler();
  module_.Start();
  ASSERT_TRUE(host_.PumpUntil([&] { return Count("-----HARDWARE SUMMARY END-----") == 1; }));
  // Let any further check run: none is queued after the announcement.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  host_.PumpUntil([&] { return std::chrono::steady_clock::now() >= settle; });

  EXPECT_GE(Count(kWaiting), 3u);  // at the start, 0.5 s and 1.0 s at least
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
  EXPECT_EQ(ready.Value()->physicalMemory, GetPhysicalMemory());
  EXPECT_EQ(ready.Value()->physicalProcessorCores, GetCpuCoreCount());
}

}  // namespace
}  // namespace Kest::Client
