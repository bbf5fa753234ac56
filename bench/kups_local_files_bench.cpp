// One run each of the legacy patcher's file helpers over the files that
// bench/kups_local_files.sh prepares in $KEST_KUPS_BENCH: CopyFileA and
// ComputeMD5 of "data", CompressFile of "data", DecompressFile of "data.z",
// and DeleteLocalNonReleaseFiles over KUPS/projects/p/releases/0.0.0.1/deploy
// against the release manifest "tree.rlsm". The script compares the times
// with cp, md5sum, pigz and find.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "KUPS/Common/DeleteLocalNonReleaseFiles.h"
#include "KUPS/Common/LocalFileSystem.h"
#include "KUPS/Common/MD5Helper.h"
#include "KUPS/Common/ReleaseManifest.h"
#include "KUPS/Common/ZLibHelper.h"
#include "foundation/Logger.h"

namespace {

using namespace Kest::KUPS;

// Without the variable the files are looked for in the current directory.
std::string Work(const char* name) {
  const char* dir = std::getenv("KEST_KUPS_BENCH");
  return std::string(dir ? dir : ".") + "/" + name;
}

// Each benchmark calls this before its timed loop, so the set-up of the logger is not measured.
void Quiet() {
  Kest::AcquireLogger();
  // The threshold is one above kLogAlways, so even messages of that level fall below it and log
  // output does not add to the times.
  Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);
}

void BM_CopyFileA(benchmark::State& state) {
  Quiet();
  const std::string from = Work("data"), to = Work("copy");
  for (auto _ : state) {
    if (Common::LocalFileSystem::CopyFileA(from.c_str(), to.c_str(), false) != 0) {
      state.SkipWithError("copy failed");
    }
  }
}

void BM_ComputeMD5(benchmark::State& state) {
  Quiet();
  const std::string path = Work("data");
  Common::MD5Helper::Md5Bytes digest{};
  for (auto _ : state) {
    // Here a result that converts to true means failure, as it does for DecompressFile and
    // LoadNoFix; CopyFileA and CompressFile are compared with 0 instead.
    if (Common::MD5Helper::ComputeMD5(path.c_str(), digest, nullptr)) state.SkipWithError("md5");
  }
}

void BM_CompressFile(benchmark::State& state) {
  Quiet();
  const std::string from = Work("data"), to = Work("ours.z");
  for (auto _ : state) {
    if (Common::ZLibHelper::CompressFile(from.c_str(), to.c_str()) != 0) {
      state.SkipWithError("compress failed");
    }
  }
}

void BM_DecompressFile(benchmark::State& state) {
  Quiet();
  const std::string from = Work("data.z"), to = Work("inflated");
  for (auto _ : state) {
    if (Common::ZLibHelper::DecompressFile(from.c_str(), to.c_str())) {
      state.SkipWithError("decompress failed");
    }
  }
}

void BM_DeleteLocalNonReleaseFiles(benchmark::State& state) {
  Quiet();
  Common::ReleaseManifest manifest;
  // The manifest is loaded once, ahead of the loop, so the time covers the clean-up and not the
  // parsing.
  if (manifest.LoadNoFix(Work("tree.rlsm"), nullptr)) {
    state.SkipWithError("manifest");
    return;
  }
  const std::string root = Work("KUPS");
  for (auto _ : state) {
    if (Common::DeleteLocalNonReleaseFiles("p", 1u, manifest, root)) state.SkipWithError("clean");
  }
}

// Iterations(1) stops the library from choosing its own repeat count; a second copy would find its
// target already there.
BENCHMARK(BM_CopyFileA)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComputeMD5)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompressFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecompressFile)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// A single iteration matters most here: the first pass deletes the surplus files, so a second
// would only walk an already cleaned tree.
BENCHMARK(BM_DeleteLocalNonReleaseFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
