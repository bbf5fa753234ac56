// Tracing::AddEvent from 1 to 8 threads against a baseline that allocates
// the same record and appends it to a mutex-guarded vector, in the same run;
// prints the throughput ratio per thread count (goal >= 0.5). Then the
// writer's lines per second, formatted and written to a file. Files go to a
// temporary folder that is deleted afterwards.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/LogTargets.h"
#include "foundation/Logger.h"
#include "services/CompactJsonWriter.h"
#include "services/Tracing.h"

namespace {

using namespace Kest;

// Median items per second by "<function>/<threads>".
class ThroughputReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name != "median") continue;
      auto found = run.counters.find("items_per_second");
      if (found != run.counters.end())
        rates[run.run_name.function_name + "/" + std::to_string(run.threads)] = found->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

constexpr const char* kName = "ModuleEvent";
constexpr const char* kSource = "SourceModule";
constexpr const char* kDestination = "DestinationModule";
constexpr const char* kTags = "tag";
constexpr const char* kDetails = "";

std::unique_ptr<Tracing> g_tracing;

void StartTracingWith(bool enabled) {
  TracingSettings settings;
  settings.enabled = enabled;
  settings.logDirectoryName = "bench";
  settings.fileNameStem = "tracing_bench";
  settings.buildInfo = "{}";
  settings.maxTraceFileCount = 1;
  g_tracing = std::make_unique<Tracing>(settings);
}
void StartTracing(const benchmark::State&) { StartTracingWith(true); }
// Without a writer the worker only swaps and destroys: where the time goes.
void StartTracingWithoutWriter(const benchmark::State&) { StartTracingWith(false); }
void StopTracing(const benchmark::State&) { g_tracing.reset(); }

void AddEvent(benchmark::State& state) {
  for (auto _ : state) g_tracing->AddEvent(kName, kSource, kDestination, kTags, kDetails);
  state.SetItemsProcessed(state.iterations());
}
void AddEventNoWriter(benchmark::State& state) { AddEvent(state); }

// The baseline: the same allocation and append, with the vector swapped out
// and emptied outside the lock now and then, as the worker does.
std::mutex g_baselineLock;
TraceQueue<TraceEventRecord> g_baseline;

void NewAndPushBack(benchmark::State& state) {
  TraceQueue<TraceEventRecord> drained;
  for (auto _ : state) {
    auto record = std::make_unique<TraceEventRecord>(
        TraceEventRecord{Tracing::NowMicroseconds(), std::string(kName), std::string(kSource),
                         std::string(kDestination), std::string(kTags), std::string(kDetails)});
    std::lock_guard<std::mutex> lock(g_baselineLock);
    g_baseline.push_back(std::move(record));
    if (g_baseline.size() >= 100'000) g_baseline.swap(drained);
    if (!drained.empty()) {
      g_baselineLock.unlock();
      drained.clear();
      g_baselineLock.lock();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
void ClearBaseline(const benchmark::State&) { g_baseline.clear(); }

// The worker's side: one batch of 10,000 "e1" lines formed and written.
void WriterLines(benchmark::State& state) {
  const TraceTimeBase timeBase = TraceTimeBase::Now();
  CompactJsonWriter writer(timeBase);
  writer.Init("writer_bench-tracing.json", "{}", "2026-01-01T00-00-00");
  TraceRecordBatch batch;
  for (int i = 0; i < 10'000; ++i) {
    batch.events.push_back(std::make_unique<TraceEventRecord>(TraceEventRecord{
        timeBase.steadyStartUs + i, kName, kSource, kDestination, kTags, kDetails}));
  }
  for (auto _ : state) {
    if (!writer.Add(batch)) state.SkipWithError("write failed");
  }
  writer.Uninit();
  state.SetItemsProcessed(state.iterations() * 10'000);
}

BENCHMARK(AddEvent)->ThreadRange(1, 8)->UseRealTime()->Setup(StartTracing)->Teardown(StopTracing)
    ->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(AddEventNoWriter)->ThreadRange(1, 8)->UseRealTime()->Setup(StartTracingWithoutWriter)
    ->Teardown(StopTracing)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(NewAndPushBack)->ThreadRange(1, 8)->UseRealTime()->Teardown(ClearBaseline)
    ->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(WriterLines)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  char folder[] = "/tmp/kest-tracing-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr || ::chdir(folder) != 0) return 1;
  AcquireLogger();
  GetStdErrLogTarget()->Detach();
  GetDebuggerConsoleLogTarget()->Detach();

  benchmark::Initialize(&argc, argv);
  ThroughputReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int threads = 1; threads <= 8; threads *= 2) {
    const std::string suffix = std::string("/").append(std::to_string(threads));
    const double add = reporter.rates["AddEvent" + suffix];
    const double bare = reporter.rates["AddEventNoWriter" + suffix];
    const double base = reporter.rates["NewAndPushBack" + suffix];
    if (add > 0 && base > 0)
      std::printf("threads %d: AddEvent %.2f M/s (no writer %.2f M/s), baseline %.2f M/s, "
                  "ratio %.2f (goal >= 0.5)\n",
                  threads, add / 1e6, bare / 1e6, base / 1e6, add / base);
  }
  if (reporter.rates.count("WriterLines/1"))
    std::printf("writer: %.2f M lines/s\n", reporter.rates["WriterLines/1"] / 1e6);

  ReleaseLogger();
  (void)::chdir("/");
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
