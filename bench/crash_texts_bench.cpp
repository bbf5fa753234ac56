// The process information text (this process's descriptors and threads and
// the descriptors of every process) against the same walk done by a tool,
// `find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 | wc -l`, in the same run.
// Run by bench/crash_texts.sh.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>

#include "RatioReporter.h"
#include "services/CrashReportLog.h"

extern char** environ;

namespace {

void FormatProcessInfo(benchmark::State& state) {
  char buffer[1024];
  for (auto _ : state) {
    Kest::CrashText text(buffer, sizeof buffer);
    Kest::FormatProcessInfo(text);
    benchmark::DoNotOptimize(text.size());
  }
}

void FindDescriptors(benchmark::State& state) {
  char shell[] = "sh";
  char dashC[] = "-c";
  char command[] = "find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 2>/dev/null | wc -l >/dev/null";
  char* argv[] = {shell, dashC, command, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
  }
}

}  // namespace

BENCHMARK(FormatProcessInfo)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(FindDescriptors)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.nanoseconds;
  if (ns.count("FormatProcessInfo") && ns.count("FindDescriptors") && ns["FindDescriptors"] > 0)
    std::printf("FormatProcessInfo: %.1f us, find | wc -l: %.1f us, ratio %.2f (goal <= 1)\n",
                ns["FormatProcessInfo"] / 1000, ns["FindDescriptors"] / 1000,
                ns["FormatProcessInfo"] / ns["FindDescriptors"]);
  return 0;
}
