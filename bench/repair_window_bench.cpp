// The repair window must not slow the patcher: a worker's progress reports
// while the main thread repaints every millisecond, against the same loop
// taking the same kind of mutex (which the main thread also takes every
// millisecond) around an empty body (goal <= 1.5); and a repaint of the whole
// bar (compose, copy into the picture, layered update to the recorder)
// against a memcpy of the window's 500 x 271 bitmap (goal <= 2).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/RatioReporter.h"
#include "kClient/update/RepairUI.h"

namespace {

using Kest::Client::RepairUI::RepairProgress;
using Kest::Client::RepairUI::Ux;

// A "main thread" that runs `setUp` once, then `tick` every millisecond
// until it is stopped.
class MainThread {
 public:
  MainThread(std::function<void()> setUp, std::function<void()> tick,
             std::function<void()> tearDown)
      : thread_([=, this] {
          setUp();
          ready_ = true;
          while (!stop_) {
            tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          tearDown();
        }) {
    while (!ready_) std::this_thread::yield();
  }
  ~MainThread() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_WindowProgress(benchmark::State& state) {
  std::unique_ptr<Ux> ux;
  {
    MainThread main(
        [&] {
          ux = std::make_unique<Ux>("en_US");
          ux->SetActive(true);
        },
        [&] { ux->Repaint(); }, [&] { ux.reset(); });
    RepairProgress report{0, uint64_t{1} << 40, "update"};
    for (auto _ : state) {
      report.done += 4096;
      ux->Progress(report);
    }
  }
}
BENCHMARK(BM_WindowProgress)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_MutexAroundNothing(benchmark::State& state) {
  std::recursive_mutex mutex;
  MainThread main([] {}, [&] { std::lock_guard<std::recursive_mutex> hold(mutex); }, [] {});
  RepairProgress report{0, uint64_t{1} << 40, "update"};
  for (auto _ : state) {
    report.done += 4096;
    std::lock_guard<std::recursive_mutex> hold(mutex);
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_MutexAroundNothing)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_FullBarRepaint(benchmark::State& state) {
  Ux ux("en_US");
  ux.SetActive(true);
  ux.Repaint();  // the status text once
  uint64_t done = 0;
  for (auto _ : state) {
    done ^= 1;  // empty, full, empty, ...: every column changes
    ux.Progress({done, 1, "discover"});
    ux.Repaint();
  }
}
BENCHMARK(BM_FullBarRepaint)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_BitmapMemcpy(benchmark::State& state) {
  std::vector<uint8_t> from(500 * 271 * 4, 1);
  std::vector<uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BitmapMemcpy)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("progress report beside repaints", "BM_WindowProgress",
                      "BM_MutexAroundNothing", 1.5);
  reporter.PrintRatio("full-bar repaint against memcpy of the bitmap", "BM_FullBarRepaint",
                      "BM_BitmapMemcpy", 2.0);
  return 0;
}
