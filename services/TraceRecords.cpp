/*
 * Swaps, counts and clears whole batches of records, and reads the two clocks that give records
 * their times. Clear and RecordCount reach the queues through ForEachQueue while Swap names each
 * one itself, so a new queue has to be added in both places.
 */
#include "services/TraceRecords.h"

#include "foundation/Clock.h"
#include "platform/Clock.h"

namespace Kest {

void TraceRecordBatch::Swap(TraceRecordBatch& other) noexcept {
  events.swap(other.events);
  phaseBegins.swap(other.phaseBegins);
  phaseEnds.swap(other.phaseEnds);
  modules.swap(other.modules);
  subscribes.swap(other.subscribes);
  unsubscribes.swap(other.unsubscribes);
  eventsFired.swap(other.eventsFired);
  dispatcherInfos.swap(other.dispatcherInfos);
  dispatcherWakes.swap(other.dispatcherWakes);
  jobs.swap(other.jobs);
  jobEvents.swap(other.jobEvents);
  externalRequests.swap(other.externalRequests);
  externalResponses.swap(other.externalResponses);
  localRequests.swap(other.localRequests);
  localResponses.swap(other.localResponses);
  proxyRequests.swap(other.proxyRequests);
  proxyResponses.swap(other.proxyResponses);
}

bool TraceRecordBatch::IsEmpty() const { return RecordCount() == 0; }

void TraceRecordBatch::Clear() {
  ForEachQueue([](auto& queue) { queue.clear(); });
}

size_t TraceRecordBatch::RecordCount() const {
  size_t count = 0;
  ForEachQueue([&count](const auto& queue) { count += queue.size(); });
  return count;
}

TraceTimeBase TraceTimeBase::Now() {
  TraceTimeBase base;
  base.steadyStartNs = SteadyNanoseconds();
  // Derived from the reading above, not from a second one, so both units name the same instant.
  base.steadyStartUs = base.steadyStartNs / 1000;
  base.wallStartTicks = WallClockTicksSince1970();
  base.wallStartUs = base.wallStartTicks / 10;
  return base;
}

uint64_t SteadyNanoseconds() {
  const auto count = static_cast<uint64_t>(GetPerformanceCounter());
  const auto frequency = static_cast<uint64_t>(GetPerformanceFrequency());
  if (frequency == 0) return 0;
  // Whole seconds and the remainder are converted apart, because count * 1e9 would overflow 64
  // bits after about 30 minutes at 10 MHz. There, 25,000,003 counts give 2 s plus 500,000,300 ns.
  return count / frequency * 1'000'000'000ull + count % frequency * 1'000'000'000ull / frequency;
}

uint64_t WallClockTicksSince1970() {
  const uint64_t fileTime = Platform::GetSystemTimeAsFileTime();
  // A system time before 1970 gives 0 instead of wrapping.
  return fileTime > Platform::kFileTimeOfUnixEpoch ? fileTime - Platform::kFileTimeOfUnixEpoch : 0;
}

}  // namespace Kest
