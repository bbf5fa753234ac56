// ValidateUxFiles over the release that bench/ux_validation.sh builds
// ($KEST_UX_BENCH_DEPLOY, the deploy folder of a legacy release whose 14 UX
// files are stored uncompressed in its archive) against md5sum of the same
// files extracted to $KEST_UX_BENCH_LOOSE. Prints both medians and the
// ratio ours / md5sum.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "KUPS/reader/KupsFileProvider.h"
#include "bench/RatioReporter.h"
#include "bench/TimedTool.h"
#include "foundation/Logger.h"
#include "kClient/ux/UxFileValidation.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void BM_ValidateUxFiles(benchmark::State& state) {
  for (auto _ : state) {
    if (!Kest::Client::ValidateUxFiles()) state.SkipWithError("a UX file failed the check");
  }
}
BENCHMARK(BM_ValidateUxFiles)->UseRealTime()->Repetitions(5);

void BM_Md5sum(benchmark::State& state) {
  std::vector<std::string> args = {"/usr/bin/md5sum"};
  const std::string loose = Env("KEST_UX_BENCH_LOOSE");
  for (const char* path : Kest::Client::kUxFiles) args.push_back(loose + "/" + path);
  for (auto _ : state) {
    const double seconds = RunToolSeconds(args);
    if (seconds < 0) state.SkipWithError("md5sum did not start");
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_Md5sum)->UseManualTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  Kest::AcquireLogger();
  Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);
  const std::string deploy = Env("KEST_UX_BENCH_DEPLOY");
  if (deploy.empty() || Env("KEST_UX_BENCH_LOOSE").empty()) {
    std::fprintf(stderr, "run bench/ux_validation.sh\n");
    return 1;
  }
  if (!Kest::KUPS::Reader::InitializeKupsLibrary("KestClient", 0, 0, nullptr, deploy.c_str())) {
    std::fprintf(stderr, "the release in %s is not served\n", deploy.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("ValidateUxFiles (160 MiB) against md5sum", "BM_ValidateUxFiles",
                      "BM_Md5sum", 1.5);
  benchmark::Shutdown();
  return 0;
}
