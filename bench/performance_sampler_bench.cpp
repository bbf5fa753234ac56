// One sampler tracking 50 sleeping children, sampled on every call
// (sampleLength 0), against opening, reading and closing the same two /proc
// files per process with plain calls, in the same binary.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PlainRead.h"
#include "RatioReporter.h"
#include "services/PerformanceSampler.h"

// Compares one sampling pass over a set of child processes with plain reads for the same set. main
// spawns the children before any benchmark runs and keeps their ids in gChildren, which both
// benchmarks walk, so they cover the same processes. After the run main kills and reaps them.
extern char** environ;

namespace {

constexpr int kChildren = 50;
std::vector<pid_t> gChildren;

void SampleFiftyChildren(benchmark::State& state) {
  // Held until the function returns, although the timed call takes no sampler argument.
  auto sampler = Kest::CreatePerformanceSampler();
  sampler->Restart(0, 3);
  for (pid_t child : gChildren) Kest::RegisterPerformanceProcess(uint32_t(child));
  for (auto _ : state) Kest::SampleRegisteredSamplers();
}

void PlainProcReads(benchmark::State& state) {
  std::vector<std::string> paths;
  // Paths are built before the loop to keep string work out of the timing.
  for (pid_t child : gChildren) paths.push_back("/proc/" + std::to_string(child) + "/stat");
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& path : paths) {
      total += PlainRead<1024>(path.c_str());
      // Read again for every child, so 50 children cost 100 file reads per iteration.
      total += PlainRead<1024>("/proc/stat");
    }
    benchmark::DoNotOptimize(total);
  }
}

}  // namespace

BENCHMARK(SampleFiftyChildren)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(PlainProcReads)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = 0;
    char sleep[] = "sleep";
    // The children must outlive the benchmarks, so the run has to fit within these 600 seconds.
    char seconds[] = "600";
    char* args[] = {sleep, seconds, nullptr};
    // posix_spawnp returns 0 on success; a child that fails to start is left out of the list.
    if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, args, environ) == 0) gChildren.push_back(pid);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (pid_t child : gChildren) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  auto& ns = reporter.nanoseconds;
  if (ns.count("SampleFiftyChildren") && ns.count("PlainProcReads") && ns["PlainProcReads"] > 0) {
    std::printf("SampleRegisteredSamplers, %d children: %.1f us, plain reads %.1f us, ratio %.2f "
                "(goal <= 2)\n",
                kChildren, ns["SampleFiftyChildren"] / 1000, ns["PlainProcReads"] / 1000,
                ns["SampleFiftyChildren"] / ns["PlainProcReads"]);
  }
  return 0;
}
