/*
 * Serves a short machine summary from a GET endpoint and announces it once the hardware survey is
 * ready. Start queues a timed check, and each check either queues the next one or posts the
 * summary as a resource update and writes the collected metrics to the log. The endpoint and the
 * announcement both build their answer in GetBasicInfo, so they share its fields and its not-ready
 * error. The survey is only read here, through a const reference.
 */
#include "kClient/api/SystemInfoModule.h"

#include <map>

#include "foundation/Format.h"
#include "foundation/Logger.h"
#include "kClient/core/AppScheduler.h"
#include "kClient/core/HostApiTypes.h"
#include "remoting/binding/Registry.h"
#include "remoting/binding/ValueConversion.h"
#include "services/HardwareMetrics.h"
#include "services/OsVersion.h"
#include "services/SysInfo.h"

namespace Kest::Client {
namespace {

constexpr const char* kBasicInfoUri = "/kestclient/system-info/v1/basic-info";
// Half a second, in the nanoseconds that AppScheduler::Now() counts, because the timed queue takes
// an absolute due time.
constexpr int64_t kCheckIntervalNs = 500'000'000;

template <typename T>
TypeBuilder AddSystemInfoType(BindingRegistry& registry, const char* name,
                              const char* description) {
  TypeBuilder builder =
      registry.AddType(static_cast<int32_t>(sizeof(T)), name, StaticType::Get<T>(), false);
  // A type the registry already holds keeps its description. The callers test the same flag before
  // they add members, so a second registration adds nothing twice.
  if (!builder.AlreadyRegistered()) builder.SetDescription(description);
  return builder;
}

}  // namespace

SystemInfoModule::SystemInfoModule(IModuleHost& host)
    : SystemInfoModule(host, SysInfo::Global()) {}

SystemInfoModule::SystemInfoModule(IModuleHost& host, const SysInfo& survey)
    : RemoteAppModule(host, "system-info", ThreadingModel::kMainThread), survey_(survey) {}

SystemInfoModule::~SystemInfoModule() = default;

ModuleResult SystemInfoModule::Start() {
  ModuleResult result = RemoteAppModule::Start();
  // This only queues a job, so Start does not block. Even when the survey is ready already, the
  // announcement comes about half a second later.
  WaitForSystemInfo();
  return result;
}

void SystemInfoModule::RegisterApi(RemotingServer& server) {
  if (TypeBuilder b = AddSystemInfoType<BasicOperatingSystemInfo>(
          server, "basicOperatingSystemInfo", "User Experience Settings Operating System Information");
      !b.AlreadyRegistered()) {
    using T = BasicOperatingSystemInfo;
    b.AddMember("edition", "", &T::edition, 0, false)
        .AddMember("platform", "", &T::platform, 0, false)
        .AddMember("versionMajor", "", &T::versionMajor, 0, false)
        .AddMember("versionMinor", "", &T::versionMinor, 0, false);
  }
  // Comes after the operating system type because the operatingSystem member is of that type.
  if (TypeBuilder b = AddSystemInfoType<BasicSystemInfo>(server, "basicSystemInfo",
                                                         "User Experience Settings System Information");
      !b.AlreadyRegistered()) {
    using T = BasicSystemInfo;
    b.AddMember("operatingSystem", "", &T::operatingSystem, 0, false)
        .AddMember("physicalMemory", "", &T::physicalMemory, 0, false)
        .AddMember("physicalProcessorCores", "", &T::physicalProcessorCores, 0, false)
        .AddMember("processorSpeed", "", &T::processorSpeed, 0, false);
  }
  // Subscribers may wait for the announcement before it is made.
  DeclareResourceTopic(server, kBasicInfoUri);
  server.AddEndpoint(HttpMethod::Get, kBasicInfoUri, [this] { return GetBasicInfo(); })
      .Description(
          "Get basic system information: OS, memory, processor speed, and number of physical cores");
}

RemotingTypedResult<SystemInfoModule::BasicSystemInfo> SystemInfoModule::GetBasicInfo() const {
  // Before the survey is ready none of its figures are read, and the caller gets an error instead
  // of a partly filled summary.
  if (!survey_.IsReady()) {
    RemotingResult failed;
    failed.SetError("System information isn't ready yet");
    return failed;
  }
  BasicSystemInfo info;
  info.processorSpeed = static_cast<uint32_t>(survey_.GetMeasuredCpuMhz());
  info.physicalMemory = survey_.GetPhysicalMemory();
  info.physicalProcessorCores = survey_.GetCpuCoreCount();
  BasicOperatingSystemInfo& os = info.operatingSystem;
  // Fills the four text fields in place, through the reference into info.
  GetOsPlatformName(&os.platform, &os.versionMajor, &os.versionMinor, &os.edition);
  return info;
}

void SystemInfoModule::WaitForSystemInfo() {
  LogPrintf(kLogOkay, kLogGen, "System Info Module: Waiting for system information to be ready.");
  // Each check is a one-shot job, and a failed check comes back here to queue the next. A survey
  // that becomes ready 1.2 seconds after Start is noticed by the third check, at about 1.5
  // seconds.
  QueueTimedJob("clientsysinfo", [this] { CheckSystemInfo(); },
                AppScheduler::Now() + kCheckIntervalNs);
}

void SystemInfoModule::CheckSystemInfo() {
  if (!survey_.IsReady()) {
    WaitForSystemInfo();
    return;
  }
  LogPrintf(kLogOkay, kLogGen, "System Info Module: System information is ready, notifying.");
  PostResourceUpdate(kBasicInfoUri, GetBasicInfo());
  LogHardwareSummary();
}

void SystemInfoModule::PostResourceUpdate(const std::string& uri,
                                          const RemotingTypedResult<BasicSystemInfo>& result) {
  // A failed result or a failed conversion ends here without an event, so subscribers see only
  // complete summaries.
  if (!result.HasValue()) return;
  BindingResult converted;
  NativeToValue(converted, *result.Value(), nullptr, Registry());
  if (!converted.Succeeded()) return;
  PluginResourceEvent event;
  event.uri = uri;
  event.eventType = PluginResourceEventType::Update;
  event.data = std::move(converted.value);
  TraceEventFired(Format("%1 %2", "Update", uri), static_cast<uint32_t>(CallerId()));
  PostEvent("OnJsonApiEvent", event, 0);
}

void SystemInfoModule::LogHardwareSummary() {
  MetricTextMap metrics;
  CollectHardwarePerformanceMetrics(metrics, true, survey_);
  // Copied into an ordered map so that the block lists the metrics by name, whatever order they
  // were collected in.
  const std::map<std::string, std::string> sorted(metrics.begin(), metrics.end());
  LogPrintf(kLogAlways, kLogDbg, "%s", "-----HARDWARE SUMMARY START-----");
  for (const auto& [name, value] : sorted)
    LogPrintf(kLogAlways, kLogDbg, "%s", Format("%1: %2", name, value).c_str());
  LogPrintf(kLogAlways, kLogDbg, "%s", "-----HARDWARE SUMMARY END-----");
}

}  // namespace Kest::Client
