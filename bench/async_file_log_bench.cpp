// Lines per second through the asynchronous file logger (LogPrintf at WARN
// to an AsyncFileLogger, ended with Close so every line is on disk) against
// a loop that formats the same lines with snprintf and writes them with
// fwrite, in the same run. Prints the ratio of the two rates.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/RatioReporter.h"
#include "foundation/Clock.h"
#include "foundation/FileLog.h"

namespace {

// Both benchmarks write a million lines to a new file per pass in the folder `main` creates, and
// open and close that file inside the timed loop. `RatioReporter` collects the median times under
// the function names, and `main` turns them into rates afterwards. `g_dir` must be set before the
// benchmarks run, and ends in a slash because file names are appended to it directly.
constexpr int64_t kLines = 1'000'000;
constexpr const char* kTemplate = "request %d of %s took %u ms";

std::string g_dir;

void AsyncFileLoggerLines(benchmark::State& state) {
  Kest::AcquireLogger();
  // With these two targets detached, the pass times the file logger alone and not console output
  // as well.
  Kest::GetStdErrLogTarget()->Detach();
  Kest::GetDebuggerConsoleLogTarget()->Detach();
  for (auto _ : state) {
    Kest::AsyncFileLogger logger;
    Kest::LogTargetSettings settings;
    settings.level = Kest::kLogOkay;
    settings.lineTemplate = "#H| #L| #M";
    Kest::FileLogSettings file;
    file.pathTemplate = g_dir + "async.log";
    file.unbuffered = false;
    logger.Start(settings, file, Kest::AsyncFileLoggerSettings{});
    for (int64_t i = 0; i < kLines; ++i)
      Kest::LogPrintf(Kest::kLogWarn, Kest::kLogGen, kTemplate, static_cast<int>(i), "client", 42u);
    logger.Close();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  Kest::ReleaseLogger();
}

void SnprintfFwriteLines(benchmark::State& state) {
  for (auto _ : state) {
    FILE* file = std::fopen((g_dir + "plain.log").c_str(), "w");
    char message[Kest::kLogLineSize];
    char line[Kest::kLogLineSize];
    for (int64_t i = 0; i < kLines; ++i) {
      std::snprintf(message, sizeof message, kTemplate, static_cast<int>(i), "client", 42u);
      const float seconds = static_cast<float>(Kest::GetElapsedSeconds());
      // Builds the time prefix by hand: 12.5 seconds gives "000012.500|   WARN| ".
      const int n = std::snprintf(line, sizeof line, "%06d.%03d|   WARN| %s\n",
                                  static_cast<int>(seconds),
                                  static_cast<int>(seconds * 1000) % 1000, message);
      std::fwrite(line, 1, static_cast<size_t>(n), file);
    }
    std::fclose(file);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}

// One iteration is a whole pass of `kLines`. Real time matters here, since the calling thread's
// CPU time would leave out work done on other threads.
BENCHMARK(AsyncFileLoggerLines)->Iterations(1)->Repetitions(3)->UseRealTime()->ReportAggregatesOnly(true);
BENCHMARK(SnprintfFwriteLines)->Iterations(1)->Repetitions(3)->UseRealTime()->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/kest-bench-log-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  g_dir = std::string(pattern) + "/";
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::filesystem::remove_all(pattern);
  auto& ns = reporter.nanoseconds;
  // A benchmark filter can leave either entry out, and `ns[...]` would then insert a zero.
  if (ns.count("AsyncFileLoggerLines") && ns.count("SnprintfFwriteLines") &&
      ns["AsyncFileLoggerLines"] > 0) {
    // Nanoseconds per pass to lines per second: 2e8 ns gives 1e6 * 1e9 / 2e8 = 5,000,000.
    const double logger = kLines * 1e9 / ns["AsyncFileLoggerLines"];
    const double plain = kLines * 1e9 / ns["SnprintfFwriteLines"];
    std::printf("async file logger %.0f lines/s, snprintf+fwrite %.0f lines/s, ratio %.2f "
                "(goal >= 0.5)\n", logger, plain, logger / plain);
  }
  return 0;
}
