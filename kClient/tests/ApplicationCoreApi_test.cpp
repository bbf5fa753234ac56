// What the Application's run registers for the core API, and its metric and
// crash-report log endpoints.
#include <gtest/gtest.h>

#include "kClient/Application.h"
#include "kClient/api/CoreApiModule.h"
#include "kClient/process/CrashReporter.h"
#include "kClient/api/PerformanceModule.h"
#include "kClient/api/TelemetryAppModule.h"
#include "kClient/api/TracingAppModule.h"
#include "kClient/tests/ModuleTestHost.h"
#include "services/MetricsSystem.h"
#include "services/TelemetrySender.h"
#include "services/tests/WorkingDirectory.h"

namespace Kest::Client {
namespace {

// Both tests work on state that outlives a single Application: the core API and performance
// modules, the metrics system and the crash report attachments. The first test makes a whole run
// and probes the server from inside it, while the second calls the Application's methods directly
// and never runs it. So the first resets the modules beforehand, and the second measures
// attachments against an earlier count.
const auto* const kEnvironment = Kest::Testing::InstallWorkingDirectory("kest-app-core-api");

TEST(ApplicationCoreApi, RunRegistersTheCoreApiAndTheModulesInOrder) {
  // As in a fresh process: nothing started the modules yet.
  ResetCoreApiModuleForTesting();
  ResetPerformanceModuleForTesting();
  Tracing tracing(Testing::QuietTracing());
  TelemetrySender sender("App", "1.0", "m", "kest__kclient__", "", 1700000000000);
  ApplicationOptions options;
  options.applicationName = "vc";
  options.arguments = {"--headless", "--allow-multiple-clients"};
  std::vector<std::string> seen;
  Application::Seams seams;
  // Stands in for the main loop, so the lookups happen while the run is still up; the exit action
  // set at its end gives the kRunQuit result.
  seams.MainLoop = [&seen](Application& app) {
    RemotingServer& server = app.Server();
    for (const char* name :
         {"LoggingStart", "LoggingMetrics", "MemoryStats", "PostKestclientAddorupdatemetric",
          "PostKestclientV1BugsplatLogs", "PostTelemetryV1EventsByEventType",
          "PostTracingV1TraceEvent"}) {
      if (server.HasFunction(name)) seen.push_back(name);
    }
    app.SetExitAction(kExitQuit);
  };
  Application app(options, nullptr, nullptr, tracing, seams);
  TracingAppModule tracingModule(app, tracing);
  TelemetryAppModule telemetryModule(app, sender);
  // Added before telemetry, because the last check expects tracing at the front of the module
  // list.
  app.AddModule(&tracingModule);
  app.AddModule(&telemetryModule);
  RunResult result;
  app.Run(result);
  EXPECT_EQ(result.code, kRunQuit);
  // Each name is pushed at most once, so 7 means none was missing; on failure the printed list
  // shows which were found.
  EXPECT_EQ(seen.size(), 7u) << ::testing::PrintToString(seen);
  EXPECT_TRUE(CoreApiModule::Get().IsInitialized());
  EXPECT_EQ(app.Modules().front()->Name(), "tracing");
}

TEST(ApplicationCoreApi, MetricAndCrashLogEndpoints) {
  Tracing tracing(Testing::QuietTracing());
  ApplicationOptions options;
  options.arguments = {"--headless"};
  Application app(options, nullptr, nullptr, tracing);
  app.AddOrUpdateMetric("ux", "load", "time", 5);
  // The same three parts address the same metric, ux.load.time, and the value is replaced: 7, not
  // 5 + 7 = 12.
  app.AddOrUpdateMetric("ux", "load", "time", 7);
  Metric* metric = MetricsSystem::Instance().Find("ux.load.time");
  ASSERT_NE(metric, nullptr);
  EXPECT_EQ(metric->value.load(), 7u);

  const size_t before = GetCrashReportAttachments().size();
  const std::string logs = GetLogsBaseDirectory();
  app.AddCrashReportLog(logs + "ux.log");
  // A path outside the logs directory and, next, a bare relative name are both ignored, so three
  // calls add one attachment.
  app.AddCrashReportLog("/etc/passwd");
  app.AddCrashReportLog("ux.log");
  const std::vector<std::string> attachments = GetCrashReportAttachments();
  ASSERT_EQ(attachments.size(), before + 1);
  EXPECT_EQ(attachments.back(), logs + "ux.log");
}

}  // namespace
}  // namespace Kest::Client
