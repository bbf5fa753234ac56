// One million log lines through LogPrintf (WARN, category GEN) to a target
// that discards them, against one million snprintf calls with the same
// template, in the same run. Prints the ratio of the two times per line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/RatioReporter.h"
#include "foundation/LogTargets.h"
#include "foundation/Logger.h"

namespace {

constexpr int64_t kLines = 1'000'000;
constexpr const char* kTemplate = "request %d of %s took %u ms";

class DiscardTarget : public Kest::LogTarget {
 public:
  ~DiscardTarget() override { Detach(); }
  bool Write(const Kest::LogEntry& entry) override {
    benchmark::DoNotOptimize(entry.message);
    return true;
  }
};

void LogLines(benchmark::State& state) {
  Kest::AcquireLogger();
  Kest::GetStdErrLogTarget()->Detach();
  Kest::GetDebuggerConsoleLogTarget()->Detach();
  DiscardTarget target;
  target.Attach();
  int i = 0;
  for (auto _ : state) Kest::LogPrintf(Kest::kLogWarn, Kest::kLogGen, kTemplate, i++, "client", 42u);
  target.Detach();
  Kest::ReleaseLogger();
}

void SnprintfLines(benchmark::State& state) {
  char buffer[Kest::kLogLineSize];
  int i = 0;
  for (auto _ : state) {
    std::snprintf(buffer, sizeof buffer, kTemplate, i++, "client", 42u);
    benchmark::DoNotOptimize(buffer);
  }
}

BENCHMARK(LogLines)->Iterations(kLines)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(SnprintfLines)->Iterations(kLines)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.nanoseconds;
  if (ns.count("LogLines") && ns.count("SnprintfLines") && ns["SnprintfLines"] > 0)
    std::printf("LogPrintf %.1f ns/line, snprintf %.1f ns/line, ratio %.2f (goal <= 3)\n",
                ns["LogLines"], ns["SnprintfLines"], ns["LogLines"] / ns["SnprintfLines"]);
  return 0;
}
