#include "kClient/api/MetricEndpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// Callers name their metrics: past kMaxMetrics names, or with a name longer
// than kMaxMetricNameBytes, nothing is stored and the refusal is logged;
// metrics already kept still take new values.
TEST(AddOrUpdateMetric, NamesPastTheBoundsAreNotStored) {
  MetricsSystem metrics;  // not started: nothing samples
  for (size_t i = 0; i < kMaxMetrics; ++i) AddOrUpdateMetric(metrics, "g", "o", std::to_string(i), i);
  const std::string longest(kMaxMetricNameBytes - 4, 'n');
  const std::string tooLong = longest + "n";
  struct Case {
    const char* name;
    std::string item;
    bool stored;
  };
  const Case cases[] = {
      {"kept name, new value", "7", true},
      {"new name past the count", "new", false},
      {"name past the length", tooLong, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    AddOrUpdateMetric(metrics, "g", "o", c.item, 99);
    Metric* metric = metrics.Find("g.o." + c.item);
    EXPECT_EQ(metric != nullptr, c.stored);
    if (metric != nullptr) EXPECT_EQ(metric->value.load(), 99u);
    CapturedLog::Line line;
    EXPECT_EQ(log.Find("is not stored: at most 1024 metrics of names up to 256 bytes", &line),
              !c.stored);
  }
  EXPECT_EQ(metrics.Snapshot().values.size(), kMaxMetrics);

  // A name at the length bound is kept while there is room.
  MetricsSystem roomy;
  AddOrUpdateMetric(roomy, "g", "o", longest, 1);
  EXPECT_NE(roomy.Find("g.o." + longest), nullptr);
}

// Callers add at most kMaxCallerCrashLogs logs to the crash report; one
// past it is logged and not stored. Run in a process of its own: the
// reporter's attachments are the process's.
TEST(AddCrashReportLog, CallersAddABoundedNumberOfLogs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char pattern[] = "/tmp/crashlog-XXXXXX";
        const std::string logs = std::string(mkdtemp(pattern)) + "/";
        const size_t before = GetCrashReportAttachments().size();
        for (size_t i = 0; i < kMaxCallerCrashLogs; ++i)
          AddCrashReportLog(logs + std::to_string(i) + ".log", logs);
        CapturedLog log;
        AddCrashReportLog(logs + "past.log", logs);
        const std::vector<std::string> attachments = GetCrashReportAttachments();
        fs::remove_all(logs);
        if (attachments.size() != before + kMaxCallerCrashLogs) {
          std::fprintf(stderr, "%zu attachments past %zu\n", attachments.size(), before);
          std::exit(1);
        }
        const std::string expected = "AddCrashReportLog: '" + logs +
                                     "past.log' is not stored: callers may add at most 64 logs";
        if (log.Lines().size() != 1 || log.Lines()[0].message != expected) {
          std::fprintf(stderr, "log: %s\n",
                       log.Lines().empty() ? "nothing" : log.Lines()[0].message.c_str());
          std::exit(2);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Kest::Client
