/*
 * Checks that hardware and process metrics stay empty until StartPerformanceModule has run, and
 * then appear as texts keyed by metric name. A short collection holds no hw. entries, while a full
 * one adds them to the map it is given. The second test checks that InstallPerformanceSeams fills
 * the hooks of Application::Seams.
 */
#include "kClient/PerformanceStandIn.h"

#include "kClient/PerformanceSeams.h"
#include "services/PerformanceSampler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace Kest::Client {
namespace {

// regex_match has to cover the whole text: 12.500 passes, while 12.5, -1.000 and an empty text do
// not.
bool IsMetricValue(const std::string& text) {
  return std::regex_match(text, std::regex("[0-9]+\\.[0-9]{3}"));
}

// One process: tracking starts with the first test that starts it, so the
// order of the checks lives in one test.
TEST(PerformanceStandInTest, ReportsThisProcessOnceTrackingStarted) {
  MetricTextMap before;
  CollectHardwarePerformanceMetrics(before, false);
  EXPECT_TRUE(before.empty());

  StartPerformanceModule(nullptr);
  StartPerformanceModule(nullptr);  // once per process
  Kest::SampleRegisteredSamplers();
  // volatile keeps the compiler from dropping the loop, which uses CPU time after the first
  // sample.
  volatile uint64_t spin = 0;
  for (int i = 0; i < 2000000; ++i) spin = spin + i;

  MetricTextMap brief;
  CollectHardwarePerformanceMetrics(brief, false);
  for (const char* name : {"perf.primary.sysavg", "perf.primary.cpuavg", "perf.primary.memoryuse"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(brief.count(name), 1u);
    EXPECT_TRUE(IsMetricValue(brief[name])) << brief[name];
  }
  EXPECT_GT(std::atof(brief["perf.primary.memoryuse"].c_str()), 0.0);
  for (const auto& [name, value] : brief) EXPECT_EQ(name.rfind("hw.", 0), std::string::npos) << name;

  MetricTextMap full;
  // A value already in the map must survive the collection.
  full["perf.primary.cpuavg"] = "kept";
  CollectHardwarePerformanceMetrics(full, true);
  EXPECT_EQ(full["perf.primary.cpuavg"], "kept");
  EXPECT_TRUE(IsMetricValue(full["perf.primary.memorypvt"]));
  EXPECT_EQ(full["perf.primary.memorypaged"], "0.000");
  // The count has to come first: operator[] on a missing key would insert an empty text, and the
  // next check would then pass without the metric.
  EXPECT_EQ(full.count("hw.graphics.displaywidth2"), 1u);
  EXPECT_EQ(full["hw.graphics.displaywidth2"], "");
  EXPECT_GT(std::atoll(full["hw.memory.total"].c_str()), 0);
}

TEST(PerformanceStandInTest, SeamsCarryTheProcessTexts) {
  Application::Seams seams;
  InstallPerformanceSeams(seams);
  EXPECT_TRUE(seams.StartPerformanceModule);
  EXPECT_TRUE(seams.CollectHardwarePerformanceMetrics);
  EXPECT_EQ(seams.FormatProcessMemory().rfind("Process Memory:\n", 0), 0u);
  EXPECT_EQ(seams.FormatProcessInfo().rfind("Process Info:\n", 0), 0u);
}

}  // namespace
}  // namespace Kest::Client
