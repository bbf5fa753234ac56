// One "rechunker.chunk_found" event (four fields, two of them hex) through
// PatchLogger::LogEvent, the patch log sink and a typed subscriber, against
// snprintf of the same message, in the same run. The rechunker emits one
// event per chunk; the goal is at most 8 times snprintf's time.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "bench/RatioReporter.h"
#include "patcher/base/EventRouter.h"
#include "patcher/base/PatchEvents.h"

namespace {

// Compares the full path of one event, from LogEvent to a discarded message and a typed handler,
// with formatting the text alone. The sink and the subscription are set up once before the timed
// loop. The struct takes only two of the event's four fields, bound by name to its members. Both
// benchmarks advance the offset by 65536 per iteration, so the numbers they format change in step.
struct ChunkFoundEvent {
  uint64_t size;
  uint64_t offset;
};

void LogChunkFound(benchmark::State& state) {
  uint64_t delivered = 0;
  Kest::PatchLogSink sink = Kest::MakePatchLogSink(
      [](int, Kest::LogFields&, std::string& message) { benchmark::DoNotOptimize(message); }, 0);
  // The handler adds to `delivered` by reference; that variable is declared before the sink and
  // therefore outlives it.
  Kest::SubscribeTypedEvent<ChunkFoundEvent>(
      *sink.router, Kest::PatchEvents::kChunkFound.name,
      {Kest::MakeEventFieldBinding("size", &ChunkFoundEvent::size),
       Kest::MakeEventFieldBinding("offset", &ChunkFoundEvent::offset)},
      [&](const ChunkFoundEvent& event, const std::string&) { delivered += event.size; });
  uint64_t offset = 0;
  for (auto _ : state) {
    // The arguments follow the order of the snprintf template: size, chunk, offset, file. The
    // second iteration passes chunk 1234ABCD5679EF00 at offset 65536.
    sink.logger.LogEvent(Kest::PatchEvents::kChunkFound, 65536, 0x1234ABCD5678EF00ull + offset,
                         offset, 0xFEDCBA9876543210ull);
    offset += 65536;
  }
  benchmark::DoNotOptimize(delivered);
}

void SnprintfChunkFound(benchmark::State& state) {
  char buffer[4096];
  uint64_t offset = 0;
  for (auto _ : state) {
    // The uint64_t casts matter because a variadic call does no conversion: a plain 65536 is an
    // int and would not match PRIu64.
    std::snprintf(buffer, sizeof buffer,
                  "Found %" PRIu64 "-byte chunk %016" PRIX64 " at offset %" PRIu64
                  " of file %016" PRIX64,
                  uint64_t{65536}, uint64_t{0x1234ABCD5678EF00ull + offset}, offset, uint64_t{0xFEDCBA9876543210ull});
    benchmark::DoNotOptimize(buffer);
    offset += 65536;
  }
}

BENCHMARK(LogChunkFound)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(SnprintfChunkFound)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.nanoseconds;
  // Prints only when both ran, since a filter can drop one, and when the divisor is not zero.
  if (ns.count("LogChunkFound") && ns.count("SnprintfChunkFound") && ns["SnprintfChunkFound"] > 0)
    std::printf("chunk_found event %.1f ns, snprintf %.1f ns, ratio %.2f (goal <= 8)\n",
                ns["LogChunkFound"], ns["SnprintfChunkFound"],
                ns["LogChunkFound"] / ns["SnprintfChunkFound"]);
  benchmark::Shutdown();
  return 0;
}
