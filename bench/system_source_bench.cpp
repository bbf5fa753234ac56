// The survey's processor and operating-system queries against plain reads of
// the same files in the same binary: the topology selection (the kernel's
// method) and the version query, 1,000 times each.
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "PlainRead.h"
#include "RatioReporter.h"
#include "platform/SystemSource.h"
#include "services/OsVersion.h"
#include "services/ProcessorTopology.h"

namespace {

// Calls per benchmark iteration. Both sides of a comparison must loop this often, or their ratio
// means nothing.
constexpr int kCalls = 1000;

// One path per online processor; processor 3 gives
// /sys/devices/system/cpu/cpu3/topology/thread_siblings_list.
std::vector<std::string> SiblingFiles() {
  std::vector<std::string> files;
  for (uint32_t cpu : Kest::Platform::SystemSource::OnlineCpus())
    files.push_back("/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                    "/topology/thread_siblings_list");
  return files;
}

void SelectTopology(benchmark::State& state) {
  // Declared outside the loops, so every call gets the same pointer. It is dereferenced after the
  // calls, so the selection must leave it set.
  std::unique_ptr<Kest::ProcessorTopology> topology;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) Kest::SelectProcessorTopology(topology, false);
    benchmark::DoNotOptimize(topology->SystemCoreCount());
  }
}

void PlainTopologyReads(benchmark::State& state) {
  // The paths are built before timing starts, so the baseline pays for reads and not for string
  // building.
  const std::vector<std::string> files = SiblingFiles();
  for (auto _ : state) {
    size_t total = 0;
    for (int i = 0; i < kCalls; ++i) {
      // One read of the online list plus one per processor: with 8 processors that is 9 reads a
      // call and 9,000 an iteration.
      total += PlainRead<4096>("/sys/devices/system/cpu/online");
      for (const std::string& file : files) total += PlainRead<4096>(file.c_str());
    }
    benchmark::DoNotOptimize(total);
  }
}

void OsVersionInfo(benchmark::State& state) {
  Kest::OsVersionRecord record;
  // The strings outlive the calls, so their capacity can be reused, while the architecture starts
  // from unknown each time.
  std::string name, servicePack, edition;
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      uint32_t architecture = Kest::kArchitectureUnknown;
      Kest::GetOsVersionInfo(&record, &name, &servicePack, &edition, &architecture);
    }
    benchmark::DoNotOptimize(edition.data());
  }
}

void PlainOsReads(benchmark::State& state) {
  for (auto _ : state) {
    size_t total = 0;
    for (int i = 0; i < kCalls; ++i) {
      struct utsname uts;
      // Adding the outcome to total, which is handed to DoNotOptimize, keeps the result in use.
      total += ::uname(&uts) == 0 ? 1 : 0;
      total += PlainRead<4096>("/etc/os-release");
    }
    benchmark::DoNotOptimize(total);
  }
}

}  // namespace

// A fixed iteration count replaces the library's own choice: 5 iterations of 1,000 calls, three
// times over, make 15,000 measured calls.
BENCHMARK(SelectTopology)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(PlainTopologyReads)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(OsVersionInfo)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(PlainOsReads)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.nanoseconds;
  auto print = [&](const char* label, const char* ours, const char* plain) {
    // Skips the line when a filter left out either benchmark, or when the baseline could not serve
    // as a divisor.
    if (!ns.count(ours) || !ns.count(plain) || ns[plain] <= 0) return;
    // An iteration is 1,000 calls, so nanoseconds / 1000 gives microseconds per 1,000 calls:
    // 5,000,000 ns prints as 5000.0 us, which is 5 us a call.
    std::printf("%s: %.1f us per 1,000 calls, plain reads %.1f us, ratio %.2f (goal <= 3)\n",
                label, ns[ours] / 1000, ns[plain] / 1000, ns[ours] / ns[plain]);
  };
  print("SelectProcessorTopology(false)", "SelectTopology", "PlainTopologyReads");
  print("GetOsVersionInfo", "OsVersionInfo", "PlainOsReads");
  return 0;
}
