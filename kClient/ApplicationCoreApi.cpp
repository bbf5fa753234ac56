// The Application's metric and crash-report log endpoints.
#include "foundation/InstallLayout.h"
#include "kClient/Application.h"
#include "kClient/api/CoreApiModule.h"
#include "kClient/api/MetricEndpoints.h"
#include "kClient/api/RouteRegistration.h"
#include "services/MetricsSystem.h"

namespace Kest::Client {

// Runs from a destructor, so the registry is forgotten on every way out of the holder's scope,
// early returns and exceptions included. The server must still exist at that point.
Application::CoreApiRelease::~CoreApiRelease() { ForgetCoreApiRegistry(server); }

void Application::AddOrUpdateMetric(const std::string& group, const std::string& object,
                                    const std::string& name, uint64_t value) {
  // The Client:: qualifier is needed: inside the member, the bare name finds this method first and
  // hides the namespace function that takes the metrics system.
  Client::AddOrUpdateMetric(MetricsSystem::Instance(), group, object, name, value);
}

void Application::AddCrashReportLog(const std::string& logFilePath) {
  Client::AddCrashReportLog(logFilePath, GetLogsBaseDirectory());
}

void Application::RegisterMetricAndCrashLogEndpoints() {
  // Both handlers capture this, so the Application must outlive any call the server can still
  // route to them. Only this route is marked ThreadSafe; the crash-log route below is not.
  AddRoute(server_, HttpMethod::Post, "/kestclient/addorupdatemetric",
           [this](std::string group, std::string object, std::string name, uint64_t value) {
             AddOrUpdateMetric(group, object, name, value);
           })
      .Parameter("group", "Name of metric group", ArgumentLocation::Automatic)
      .Parameter("object", "Name of metric object", ArgumentLocation::Automatic)
      .Parameter("name", "Name of metric item", ArgumentLocation::Automatic)
      .Parameter("value", "Value to store", ArgumentLocation::Automatic)
      .Description("Adds or Updates a Metric")
      .ThreadSafe()
      .Tags("core", "logging");
  AddRoute(server_, HttpMethod::Post, "/kestclient/v1/bugsplat/logs",
           [this](std::string logFilePath) { AddCrashReportLog(logFilePath); })
      .BodyParameter("logFilePath", "Full path to the log file.")
      .Description("Adds the enclosed log to the app's bugsplat report.");
}

}  // namespace Kest::Client
