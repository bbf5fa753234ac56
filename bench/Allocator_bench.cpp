// Allocate/free pairs through the counting hooks (the replaced operator new
// and delete) against plain malloc and free, in the same run. Prints the
// ratio of the two times per pair.
#include "foundation/GlobalNew.inc"

#include <benchmark/benchmark.h>

#include "bench/RatioReporter.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>

namespace {

constexpr int64_t kPairs = 10'000'000;
constexpr size_t kSizes[] = {16, 48, 128, 512};

void CountingPairs(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    void* block = ::operator new(kSizes[i++ & 3]);
    benchmark::DoNotOptimize(block);
    ::operator delete(block);
  }
}

void MallocPairs(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) {
    void* block = malloc(kSizes[i++ & 3]);
    benchmark::DoNotOptimize(block);
    free(block);
  }
}

// The same pairs while a second thread exists: the counters then take locked
// additions. The thread is parked for the rest of the run.
void StartSecondThread() {
  static std::thread* parked = [] {
    static std::promise<void> never;
    return new std::thread([] { never.get_future().wait(); });
  }();
  (void)parked;
}

void CountingPairsThreaded(benchmark::State& state) {
  StartSecondThread();
  CountingPairs(state);
}

void MallocPairsThreaded(benchmark::State& state) {
  StartSecondThread();
  MallocPairs(state);
}

// Three runs of 10 million pairs each; the ratio uses the medians, which a
// busy machine disturbs less than single runs.
BENCHMARK(CountingPairs)->Iterations(kPairs)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(MallocPairs)->Iterations(kPairs)->Repetitions(3)->ReportAggregatesOnly(true);
// Registered last: benchmarks run in registration order, and once the second
// thread exists the process never counts as single-threaded again.
BENCHMARK(CountingPairsThreaded)->Iterations(kPairs)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(MallocPairsThreaded)->Iterations(kPairs)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.nanoseconds;
  auto print = [&](const char* label, const char* counting, const char* plain) {
    if (!ns.count(counting) || !ns.count(plain) || ns[plain] <= 0) return;
    printf("%s: counting hooks %.2f ns/pair, malloc/free %.2f ns/pair, ratio %.2f (goal <= 4)\n",
           label, ns[counting], ns[plain], ns[counting] / ns[plain]);
  };
  print("single thread", "CountingPairs", "MallocPairs");
  print("second thread alive", "CountingPairsThreaded", "MallocPairsThreaded");
  uint64_t counters[Kest::kAllocatorCounterCount];
  Kest::ReadAllocatorCounters(counters);
  printf("allocation calls counted: %llu\n", static_cast<unsigned long long>(counters[3]));
  return 0;
}
