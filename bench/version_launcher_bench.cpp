// The version launcher over a legacy installation of 1,000 complete
// solution releases, the newest tagged "RestoreBackup": Launch of the newest
// release (three enumerations of the releases, the backup choice, the
// executable folder, one spawn of a script that records its arguments)
// against a floor loop that stats each release's "S_OK" and reads its
// solution and configuration manifests once. Prints both and the ratio
// (goal <= 6).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "KUPS/Common/Version.h"
#include "bench/BenchFiles.h"
#include "bench/RatioReporter.h"
#include "kClient/update/VersionLauncher.h"

namespace {

namespace fs = std::filesystem;

// Also the number of the newest release: 1000 = 3 * 256 + 232, hence 0.0.3.232.
constexpr int kReleases = 1000;
constexpr const char* kSolution = "vantor_client_sln";
constexpr const char* kProject = "vantor_client";

// The first call creates the directory and later calls return the same path, so the installation,
// the identity and the script's output share one root until main removes it.
std::string Root() {
  static const std::string root = MakeBenchDir("kest-launcher-bench");
  return root;
}

std::string SolutionRelease(uint32_t version) {
  return Root() + "/KUPS/solutions/" + kSolution + "/releases/" +
         Kest::KUPS::VersionToString(version);
}

// The temporary stream is closed at the end of the statement, so the text is on file before the
// next step uses it. The parent folder must already exist, as a stream does not create it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The releases 0.0.0.1 to 0.0.3.232 of the solution, each naming the one
// project release 0.0.0.1 whose executable records its arguments.
void BuildInstallation() {
  const std::string project = Root() + "/KUPS/projects/" + kProject + "/releases/0.0.0.1";
  fs::create_directories(project + "/deploy");
  WriteFile(project + "/S_OK", "");
  const std::string executable = project + "/deploy/VantorClient.exe";
  // The script prints one argument per line to a temporary name and then renames it. Both names
  // are in the same folder, so Recorded sees either no file or a whole one, not a half-written
  // list.
  WriteFile(executable, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + Root() + "/recorded.tmp'\nmv '" +
                            Root() + "/recorded.tmp' '" + Root() + "/recorded.txt'\n");
  // The script is started as a program, so it needs the execute permission that a newly written
  // file lacks.
  fs::permissions(executable, fs::perms::owner_all);
  for (uint32_t version = 1; version <= kReleases; ++version) {
    const std::string release = SolutionRelease(version);
    fs::create_directories(release);
    WriteFile(release + "/S_OK", "");
    WriteFile(release + "/solutionmanifest",
              "KUPS Solution Manifest\r\n1.0.0.0\r\n" + std::string(kSolution) + "\r\n" +
                  Kest::KUPS::VersionToString(version) + "\r\n1\r\n" + kProject +
                  "\r\n0.0.0.1\r\n1\r\n0\r\n1\r\nmain\r\n0\r\n1\r\n" + kProject + "\r\n");
    WriteFile(release + "/configurationmanifest",
              "KUPS Configuration Manifest\r\n1.0.0.0\r\n" + std::string(kSolution) + "\r\n1\r\n" +
                  kProject + "\r\n");
  }
  // Written after the loop because the release folder must exist first; only release 1000 gets
  // this marker.
  WriteFile(SolutionRelease(kReleases) + "/RestoreBackup", "");
}

// The names and the root have to match what BuildInstallation wrote, executable name included, or
// Launch would look for files that are not there.
Kest::Client::ProductIdentity Identity() {
  Kest::Client::ProductIdentity identity;
  identity.solutionName = kSolution;
  identity.projectName = kProject;
  identity.kind = 1;
  identity.executableName = "VantorClient.exe";
  identity.installRoot = Root();
  identity.launcherMode = true;
  return identity;
}

void LaunchNewest(benchmark::State& state) {
  const Kest::Client::ProductIdentity identity = Identity();
  const std::vector<std::string> arguments = {"--headless", "--release=" +
                                                                Kest::KUPS::VersionToString(7)};
  const Kest::Client::InstalledRelease newest{UINT32_MAX, true};
  for (auto _ : state) {
    // A null result counts as success here. SkipWithError does not leave the loop by itself, hence
    // the break.
    if (Kest::Client::Launch(identity, arguments, newest) != nullptr) {
      state.SkipWithError("Launch failed");
      break;
    }
  }
}

// Reads a file to its end in blocks of up to 4096 bytes and keeps only the count: 5,000 bytes come
// as 4096 and 904, then a read of 0 ends the loop. A file that cannot be opened counts as 0, and a
// read error ends the loop like the end of the file.
size_t ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buffer[4096];
  size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

void StatAndReadManifests(benchmark::State& state) {
  for (auto _ : state) {
    size_t bytes = 0;
    // One stat and two whole-file reads per release, so an iteration makes 1,000 stats and 2,000
    // reads of manifests. The path strings are built inside the timed loop.
    for (uint32_t version = 1; version <= kReleases; ++version) {
      const std::string release = SolutionRelease(version);
      struct stat ok;
      if (::stat((release + "/S_OK").c_str(), &ok) != 0) state.SkipWithError("no S_OK");
      bytes += ReadWhole(release + "/solutionmanifest");
      bytes += ReadWhole(release + "/configurationmanifest");
    }
    benchmark::DoNotOptimize(bytes);
  }
}

// Both benchmarks must keep the same unit, since main prints their values as milliseconds and
// divides one by the other.
BENCHMARK(LaunchNewest)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(StatAndReadManifests)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The last started release's arguments, once the script has written them.
std::string Recorded() {
  const std::string file = Root() + "/recorded.txt";
  // The script runs in a process of its own and may finish after Launch returns. The wait is at
  // most 500 * 10 ms = 5 s; if the file has still not appeared, the result is an empty string.
  for (int i = 0; i < 500 && !fs::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(file);
  std::string all, line;
  while (std::getline(in, line)) all += line + " ";
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Has to come before the benchmarks run, as both work on these files; building them here also
  // keeps the cost out of the timings.
  BuildInstallation();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ms = reporter.nanoseconds;  // in the benchmarks' unit, milliseconds
  if (ms.count("LaunchNewest") && ms.count("StatAndReadManifests")) {
    std::printf("Launch %.1f ms, stat + manifest reads %.1f ms, ratio %.2f (goal <= 6)\n",
                ms["LaunchNewest"], ms["StatAndReadManifests"],
                reporter.Ratio("LaunchNewest", "StatAndReadManifests"));
  }
  // Must come before the removal below, because the script writes its record under Root().
  std::printf("last start: %s\n", Recorded().c_str());
  fs::remove_all(Root());
  return 0;
}
