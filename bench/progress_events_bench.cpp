// One "executor.slice_written" event through the patcher's logger, the patch
// log sink, the progress aggregator and an empty progress callback, against
// snprintf of the same message, in the same run. The executor emits one per
// slice and the seeder one per bundle; the goal is at most 8 times
// snprintf's time.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/RatioReporter.h"
#include "patcher/ProgressAggregator.h"
#include "patcher/base/EventRouter.h"
#include "patcher/base/PatchEvents.h"

namespace {

void LogSliceWritten(benchmark::State& state) {
  // The caller's log takes verbosity 1, as the host's does without
  // "--verbose-patcher": the detail event goes to the aggregator only.
  Kest::PatchLogSink sink = Kest::MakePatchLogSink(
      [](int, Kest::LogFields&, std::string& message) { benchmark::DoNotOptimize(message); }, 1);
  Kest::ProgressAggregator aggregator(
      sink, Kest::ProgressConfiguration{[](const Kest::ProgressState& progress) {
                                          benchmark::DoNotOptimize(progress.percentage);
                                        },
                                        1.0, 1.0, 20.0});
  const Kest::PatchLogger logger = sink.logger;
  aggregator.BeginUpdate(0, UINT64_MAX, 0);
  uint64_t offset = 0;
  for (auto _ : state) {
    logger.LogEvent(Kest::PatchEvents::kSliceWritten, 1048576, "Game/Content/Paks/pakchunk0-Windows.pak",
                    offset, offset + 1048576);
    offset += 1048576;
  }
  benchmark::DoNotOptimize(aggregator.GetPercentage());
}

void SnprintfSliceWritten(benchmark::State& state) {
  char buffer[4096];
  uint64_t offset = 0;
  for (auto _ : state) {
    std::snprintf(buffer, sizeof buffer, "Wrote %" PRIu64 "-byte slice of file %s at offset %" PRIu64 "-%" PRIu64,
                  uint64_t{1048576}, "Game/Content/Paks/pakchunk0-Windows.pak", offset, offset + 1048576);
    benchmark::DoNotOptimize(buffer);
    offset += 1048576;
  }
}

BENCHMARK(LogSliceWritten)->Iterations(1000000)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(SnprintfSliceWritten)->Iterations(1000000)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("slice_written event", "LogSliceWritten", "SnprintfSliceWritten", 8);
  benchmark::Shutdown();
  return 0;
}
