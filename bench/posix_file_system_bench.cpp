// The patcher's Linux file system against the system's tools, in one run on
// one file system (KEST_BENCH_DIR, else the temporary directory):
//   - 1 GiB through WriteAt (then FlushFile), then ReadAt, in 64 MiB calls,
//     against `dd bs=64M` writing (conv=fdatasync) and reading a file of the
//     same size (goal: at least 0.9 of dd's throughput each way);
//   - a recursive ListFiles of 50,000 files against
//     `find -printf '%s %T@ %l\n'` (goal: at most 1.5 times find's time).
// Run through bench/posix_file_system.sh.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchFiles.h"
#include "bench/RatioReporter.h"
#include "patcher/base/PosixFileSystem.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kCall = 64u << 20;
constexpr int kCalls = 16;  // 1 GiB
constexpr int kFiles = 50000;

std::string BenchDir() {
  static const std::string dir = MakeBenchDir("kest-fs-bench");
  return dir;
}

void WriteGiB(benchmark::State& state) {
  Kest::PosixFileSystem fs;
  std::vector<char> buffer(kCall, 'w');
  const std::string path = BenchDir() + "/ours.bin";
  for (auto _ : state) {
    auto handle = fs.CreateForWrite(path);
    if (handle.IsFailure()) state.SkipWithError(handle.GetFailure().GetMessage());
    for (int i = 0; i < kCalls && !handle.IsFailure(); ++i) {
      if (fs.WriteAt(handle.GetValue(), uint64_t{kCall} * i, buffer.data(), kCall).IsFailure()) {
        state.SkipWithError("write failed");
        break;
      }
    }
    if (!handle.IsFailure()) {
      if (fs.FlushFile(handle.GetValue()).IsFailure()) state.SkipWithError("flush failed");
      fs.CloseFile(handle.GetValue());
    }
  }
}

void ReadGiB(benchmark::State& state) {
  Kest::PosixFileSystem fs;
  // Fresh, untouched memory each run, as dd's buffer is.
  std::unique_ptr<char, decltype(&std::free)> memory(
      static_cast<char*>(std::aligned_alloc(2u << 20, kCall)), &std::free);
  char* const data = memory.get();
  const std::string path = BenchDir() + "/ours.bin";
  for (auto _ : state) {
    auto handle = fs.OpenForRead(path);
    if (handle.IsFailure()) state.SkipWithError(handle.GetFailure().GetMessage());
    for (int i = 0; i < kCalls && !handle.IsFailure(); ++i) {
      if (fs.ReadAt(handle.GetValue(), uint64_t{kCall} * i, data, kCall).IsFailure()) {
        state.SkipWithError("read failed");
        break;
      }
    }
    if (!handle.IsFailure()) fs.CloseFile(handle.GetValue());
  }
}

void DdWriteGiB(benchmark::State& state) {
  const std::string path = BenchDir() + "/dd.bin";
  for (auto _ : state) {
    if (!RunQuietly({"dd", "if=/dev/zero", "of=" + path, "bs=64M", "count=16", "conv=fdatasync"})) {
      state.SkipWithError("dd failed");
    }
  }
}

// Reads the file ReadGiB reads, so that both find the same pages cached.
void DdReadGiB(benchmark::State& state) {
  const std::string path = BenchDir() + "/ours.bin";
  for (auto _ : state) {
    if (!RunQuietly({"dd", "if=" + path, "of=/dev/null", "bs=64M"}))
      state.SkipWithError("dd failed");
  }
}

std::string FileTree() {
  const std::string root = BenchDir() + "/tree";
  if (!fs::exists(root)) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string folder = root + "/d" + std::to_string(i / 1000);
      if (i % 1000 == 0) fs::create_directories(folder);
      const int fd =
          ::open((folder + "/f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  return root;
}

void ListFiles50k(benchmark::State& state) {
  Kest::PosixFileSystem fs;
  const std::string root = FileTree();
  for (auto _ : state) {
    auto listed = fs.ListFiles(root, false, true, nullptr);
    if (listed.IsFailure() || listed.GetValue().size() != kFiles) state.SkipWithError("listing");
  }
}

void Find50k(benchmark::State& state) {
  const std::string root = FileTree();
  for (auto _ : state) {
    if (!RunQuietly({"find", root, "-printf", "%s %T@ %l\\n"})) state.SkipWithError("find failed");
  }
}

BENCHMARK(WriteGiB)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(DdWriteGiB)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(ReadGiB)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(DdReadGiB)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(ListFiles50k)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(Find50k)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Throughput ratio: their time over ours.
  auto ratio = [&](const char* ours, const char* theirs) { return reporter.Ratio(theirs, ours); };
  std::printf("WriteAt throughput / dd's %.2f (goal >= 0.9)\n", ratio("WriteGiB", "DdWriteGiB"));
  std::printf("ReadAt throughput / dd's %.2f (goal >= 0.9)\n", ratio("ReadGiB", "DdReadGiB"));
  std::printf("ListFiles time / find's %.2f (goal <= 1.5)\n", ratio("Find50k", "ListFiles50k"));
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(BenchDir(), ignored);
  return 0;
}
