// The values behind the "/performance/v1/" endpoints: a process's memory
// and processor figures, the machine summary or the full survey, the
// tracked processes' report and its restart.
//
// Callers hold no lock; each call takes the samplers' lock while it reads
// them. The survey's records are read only once the survey is ready.
#pragma once

#include <cstdint>
#include <optional>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"

namespace Kest {

class RemotingServer;
class SysInfo;

// Accepted restart settings; 0 keeps the current value.
inline constexpr int32_t kMaxSampleCount = 3600;
inline constexpr int32_t kMaxSampleLength = 86400;

// Memory counters (KiB but the fault count) and processor averages of the
// process (0: this one); for this process also the address-space figures.
// A process the global sampler does not track becomes tracked there.
BindingProperty GetProcessMemoryStatus(uint32_t processId);

// The eight summary members, or with `full` not 0 one text member per
// record key of a ready survey (the last pair of a key wins).
BindingProperty GetSystemInfoDocument(std::optional<int32_t> full, const SysInfo& info);
BindingProperty GetSystemInfoDocument(std::optional<int32_t> full);

// One element per process the global sampler tracks, by ascending id: its
// memory status with "ProcessId" and "ProcessType" ("Primary" for this
// process, else "Secondary").
BindingProperty PerfReportProcesses();

// The report as it was, then the global sampler restarted with the given
// settings (0 or absent: the current one). A count outside 0..3600 or a
// length outside 0..86400 fails and restarts nothing.
BindingResult RestartPerformanceReport(std::optional<int32_t> sampleLength,
                                       std::optional<int32_t> sampleCount);

// Registers a running process with every registered sampler. An id of no
// running process, or one past kMaxTrackedProcesses, fails and registers
// nothing; an id tracked already succeeds and changes nothing.
BindingResult TrackPerformanceProcess(uint32_t processId);

// Registers the five "/performance/v1/" endpoints on the server.
void RegisterPerformanceEndpoints(RemotingServer& server);

}  // namespace Kest
