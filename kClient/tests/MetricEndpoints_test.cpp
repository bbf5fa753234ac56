#include "kClient/api/MetricEndpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/tests/CapturedLog.h"
#include "kClient/process/CrashReporter.h"
#include "services/MetricsSystem.h"

namespace Kest::Client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool ThreadNamed(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) return true;
  }
  return false;
}

// The value the metrics system reports for name after a sampling pass.
StructuredLogging::Field Sampled(MetricsSystem& metrics, const std::string& name) {
  const uint64_t passes = metrics.SamplePasses();
  for (int i = 0; i < 500 && metrics.SamplePasses() == passes; ++i) std::this_thread::sleep_for(2ms);
  return metrics.Snapshot().values[name];
}

TEST(AddOrUpdateMetric, OneMetricPerNameHoldingTheLastValue) {
  MetricsSystem& metrics = MetricsSystem::Instance();
  metrics.SetSamplingPeriod(1);
  AddOrUpdateMetric(metrics, "ux", "load", "time", 5);
  // The thread names itself once it runs.
  bool named = ThreadNamed("MetricsSystem");
  for (int i = 0; i < 500 && !named; ++i) {
    std::this_thread::sleep_for(2ms);
    named = ThreadNamed("MetricsSystem");
  }
  EXPECT_TRUE(named);
  Metric* first = metrics.Find("ux.load.time");
  ASSERT_NE(first, nullptr);
  AddOrUpdateMetric(metrics, "ux", "load", "time", 7);
  EXPECT_EQ(metrics.Find("ux.load.time"), first);
  StructuredLogging::Field value = Sampled(metrics, "ux.load.time");
  EXPECT_EQ(value.kind, StructuredLogging::kFieldUnsigned);
  EXPECT_EQ(value.scalar, 7u);

  AddOrUpdateMetric(metrics, "", "a", "", UINT64_MAX);
  value = Sampled(metrics, ".a.");
  EXPECT_EQ(value.kind, StructuredLogging::kFieldUnsigned);
  EXPECT_EQ(value.scalar, UINT64_MAX);
}

TEST(AddCrashReportLog, StoresOnlyPathsUnderTheLogsFolder) {
  char pattern[] = "/tmp/crashlog-XXXXXX";
  const std::string root = mkdtemp(pattern);
  const std::string logs = root + "/Logs/";
  fs::create_directories(logs);
  const size_t before = GetCrashReportAttachments().size();
  AddCrashReportLog(logs + "ux.log", logs);       // not written yet: kept
  AddCrashReportLog(logs + "ux.log", logs);       // repeated: kept twice
  AddCrashReportLog("Logs/ux.log", logs);         // relative
  AddCrashReportLog(logs + "../x.log", logs);     // ".."
  AddCrashReportLog("/etc/passwd", logs);         // outside
  AddCrashReportLog(logs + std::string(65536, 'a'), logs);
  CapturedLog log;
  AddCrashReportLog("/etc/x\n000001.000|  ERROR| FORGED\r", logs);  // control characters
  const std::vector<std::string> attachments = GetCrashReportAttachments();
  ASSERT_EQ(attachments.size(), before + 2);
  EXPECT_EQ(attachments[before], logs + "ux.log");
  EXPECT_EQ(attachments[before + 1], logs + "ux.log");
  // The refused path's record stays one line.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].message, "AddCrashReportLog: '/etc/x\\n000001.000|  ERROR| FORGED\\r' "
                                    "is not stored: only a path under " + logs + " is attached");
  fs::remove_all(root);
}

}  // namespace
}  // namespace Kest::Client
