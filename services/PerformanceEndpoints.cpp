/*
 * Builds the values the performance endpoints answer with and connects them to the remoting
 * server. GetProcessMemoryStatus serves the memory endpoint and also fills the elements of
 * PerfReportProcesses, which the restart endpoint answers with in turn. Sampler data is read under
 * PerformanceSamplerLock, while the cached address-space totals have a mutex of their own, so the
 * slow mapping walk doesn't hold up the samplers.
 */
#include "services/PerformanceEndpoints.h"

#include <unistd.h>

#include <mutex>

#include "foundation/Clock.h"
#include "foundation/Format.h"
#include "foundation/Memory.h"
#include "platform/MemoryStatus.h"
#include "remoting/server/EndpointRegistration.h"
#include "services/HardwareKeyValues.h"
#include "services/PerformanceSampler.h"
#include "services/SysInfo.h"

namespace Kest {
namespace {

// How long address-space totals are served before the next walk: the main
// loop's sampling tick. The walk reads every mapping of the process, which
// costs far more than the rest of a memory answer.
constexpr double kAddressSpaceTotalsMaxAgeMs = 1000;

uint32_t CurrentProcessId() { return uint32_t(getpid()); }

struct AddressSpaceTotals {
  uint64_t freeTotal = 0, largestFree = 0, reserved = 0, committed = 0;
};

// Shares one cached set of totals between threads. The walk runs with the mutex held, so callers
// arriving meanwhile wait and then use its result.
AddressSpaceTotals RecentAddressSpaceTotals() {
  static std::mutex lock;
  static AddressSpaceTotals totals;
  static double takenAtMs = -1;
  std::lock_guard<std::mutex> guard(lock);
  const double now = GetElapsedMilliseconds();
  // The negative start value forces the first walk. After a walk at 5000 ms a call at 5999 gets
  // the stored totals and one at 6000 walks again.
  if (takenAtMs < 0 || now - takenAtMs >= kAddressSpaceTotalsMaxAgeMs) {
    Platform::GetAddressSpaceTotals(&totals.freeTotal, &totals.largestFree, &totals.reserved,
                                    &totals.committed);
    takenAtMs = now;
  }
  return totals;
}

}  // namespace

BindingProperty GetProcessMemoryStatus(uint32_t processId) {
  BindingProperty status;
  status.MakeStructure();
  uint64_t counters[kInitialMemoryCounterCount];
  GetProcessMemoryCounters(processId, counters);
  status["PageFaultCount"] = counters[8];
  const char* kiloNames[] = {"PeakWorkingSetSize",         "WorkingSetSize",
                             "QuotaPeakPagedPoolUsage",    "QuotaPagedPoolUsage",
                             "QuotaPeakNonPagedPoolUsage", "QuotaNonPagedPoolUsage",
                             "PagefileUsage",              "PeakPagefileUsage"};
  // Name i belongs to counter 9 + i, so the order of kiloNames must not change: "WorkingSetSize"
  // reads counter 10. The shift turns bytes into KiB and rounds down, 1536 to 1; the fault count
  // above is a plain number and isn't shifted.
  for (uint32_t i = 0; i < 8; ++i) status[kiloNames[i]] = counters[9 + i] >> 10;
  {
    // GetGlobalProcessCounters returns a reference into the global sampler, and
    // SampleRegisteredSamplers may erase that entry, so the lock must be held until the averages
    // are copied. The callee takes the lock again, which works because it is recursive.
    std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
    const CpuAverages averages = GetGlobalProcessCounters(processId).cpu.Averages();
    status["CpuAvgTotal"] = double(averages.total);
    status["CpuAvgPeriod"] = double(averages.period);
    status["CpuAvgSample"] = double(averages.sample);
    status["CpuAvgSystemTotal"] = double(averages.systemTotal);
  }
  if (processId == CurrentProcessId()) {
    status["VirtualMemoryUsedAfterStaticInit"] =
        GetInitialMemoryCounter(5) - GetInitialMemoryCounter(6);
    const AddressSpaceTotals totals = RecentAddressSpaceTotals();
    status["CaclulatedTotalFree"] = totals.freeTotal;
    status["CaclulatedLargestFree"] = totals.largestFree;
    status["CaclulatedTotalReserved"] = totals.reserved;
    status["CaclulatedTotalCommit"] = totals.committed;
  }
  return status;
}

BindingProperty GetSystemInfoDocument(std::optional<int32_t> full, const SysInfo& info) {
  BindingProperty document;
  document.MakeStructure();
  // Absent counts as 0 and gives the summary; other values, negative ones too, give the full list
  // in place of the summary.
  if (full.value_or(0) != 0) {
    HardwareKeyValueList pairs;
    info.AppendHardwareKeyValues(pairs);
    for (auto& [key, value] : pairs) document[key] = std::move(value);
    return document;
  }
  document["CPUName"] = info.GetCpuName();
  document["GPUName"] = info.GetGpuName();
  document["OSVersion"] = info.GetOsVersionText();
  document["PhysicalMemory"] = info.GetPhysicalMemory();
  document["CoreCount"] = info.GetCpuCoreCount();
  document["CPUProcessorSpeed"] = info.GetMeasuredCpuMhz();
  document["GPUMemory"] = info.GetGpuMemory();
  document["GPUDriver"] = info.GetGpuDriverVersion();
  return document;
}

BindingProperty GetSystemInfoDocument(std::optional<int32_t> full) {
  return GetSystemInfoDocument(full, SysInfo::Global());
}

BindingProperty PerfReportProcesses() {
  std::vector<uint32_t> ids;
  {
    // Copies the ids and lets go of the lock, so reading the memory counters of the processes
    // doesn't block sampling.
    std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
    for (const auto& [id, counters] : GlobalPerformanceSampler().processes) ids.push_back(id);
  }
  BindingProperty report;
  report.MakeCollection();
  for (uint32_t id : ids) {
    BindingProperty& element = report.Append();
    // The assignment replaces the whole element, so the two members below must be added after it.
    element = GetProcessMemoryStatus(id);
    element["ProcessId"] = id;
    element["ProcessType"] = id == CurrentProcessId() ? "Primary" : "Secondary";
  }
  return report;
}

BindingResult RestartPerformanceReport(std::optional<int32_t> sampleLength,
                                       std::optional<int32_t> sampleCount) {
  // An absent setting becomes 0, which passes the checks and later selects the sampler's current
  // value. Both checks come before anything is changed.
  const int32_t count = sampleCount.value_or(0);
  const int32_t length = sampleLength.value_or(0);
  if (count < 0 || count > kMaxSampleCount)
    return MakeBindingError(Format("Invalid sampleCount %1: expected 1 to %2", count, kMaxSampleCount));
  if (length < 0 || length > kMaxSampleLength)
    return MakeBindingError(
        Format("Invalid sampleLength %1: expected 1 to %2", length, kMaxSampleLength));
  // The report must be built before Restart sets up the CPU windows anew; afterwards it would no
  // longer show the period that just ended.
  BindingResult result(PerfReportProcesses());
  // Held across reading the current settings and restarting, so a concurrent restart can't slip in
  // between.
  std::lock_guard<std::recursive_mutex> lock(PerformanceSamplerLock());
  PerformanceSampler& sampler = GlobalPerformanceSampler();
  sampler.Restart(length != 0 ? uint32_t(length) : sampler.sampleLength,
                  count != 0 ? uint32_t(count) : sampler.sampleCount);
  return result;
}

BindingResult TrackPerformanceProcess(uint32_t processId) {
  if (!PerformanceProcessRunning(processId))
    return MakeBindingError(Format("Invalid processId %1: no running process", processId));
  if (!RegisterPerformanceProcess(processId))
    return MakeBindingError(Format("Invalid processId %1: %2 processes are tracked already",
                                   processId, kMaxTrackedProcesses));
  return BindingResult();
}

void RegisterPerformanceEndpoints(RemotingServer& server) {
  using M = HttpMethod;
  server
      .AddEndpoint(M::Get, "/performance/v1/memory",
                   [] { return GetProcessMemoryStatus(CurrentProcessId()); })
      .Description("Returns process memory status");
  server
      .AddEndpoint(M::Get, "/performance/v1/system-info",
                   [](std::optional<int32_t> full) { return GetSystemInfoDocument(full); })
      .Parameter("full", "Returns all available system information", ArgumentLocation::Automatic)
      .Description(
          "Returns hardware and software specs for the machine the client is running on.");
  // Kept in a variable because the function description is edited before the rest of the
  // definition is chained on.
  FunctionDefinition process = server.AddEndpoint(
      M::Post, "/performance/v1/process/{processId}",
      [](uint32_t processId) { return RemotingResult(TrackPerformanceProcess(processId)); });
  // Answers no value, as a handler that returns nothing: declared so.
  if (FunctionDescription* function = process.Function();
      function != nullptr && !process.AlreadyRegistered())
    function->returnType = TypeIdentifier{};
  process.PathParameter("processId", "Id of the process to track performance information.")
      .Description("Registers the process and includes it with the performance information.")
      .Tags("performance");
  server.AddEndpoint(M::Get, "/performance/v1/report", [] { return PerfReportProcesses(); })
      .Description("Returns the various performance information for the cef processes")
      .Tags("performance");
  server
      .AddEndpoint(M::Post, "/performance/v1/report/restart",
                   [](std::optional<int32_t> sampleLength, std::optional<int32_t> sampleCount)
                       -> RemotingTypedResult<BindingProperty> {
                     // Errors and values leave as different types, so the lambda states its return
                     // type; deduction would reject the two returns. The error path moves the
                     // whole result, the success path its value alone.
                     BindingResult result = RestartPerformanceReport(sampleLength, sampleCount);
                     if (!result.Succeeded()) return RemotingResult(std::move(result));
                     return std::move(result.value);
                   })
      .Parameter("sampleLength", "Time in seconds for each CPU timing sample.",
                 ArgumentLocation::Automatic)
      .Parameter("sampleCount", "Number of samples to record.", ArgumentLocation::Automatic)
      .Description(
          "Restarts the CPU timing information and returns the results from PerfReportProcesses")
      .Tags("performance");
}

}  // namespace Kest
