// The plan executor against the system's tools, in one run on one file
// system (KEST_BENCH_DIR, else the temporary directory):
//   - a 1 GiB install (16 files of 64 MiB in 1 MiB chunks) written by
//     PlanExecutor::Execute from chunks held in memory and handed over by a
//     fake download requester, against `dd bs=64M count=16` writing a file
//     of the same size (goal: at least 0.6 of dd's throughput);
//   - an update that only reuses chunks (every file renamed: each deleted
//     file stays open for its chunks, which are hashed and copied on disk),
//     against `cp -r` of the tree (goal: at least 0.5 of cp's throughput).
// Run through bench/plan_executor.sh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchFiles.h"
#include "bench/RatioReporter.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/install/PlanExecutor.h"
#include "patcher/install/UpdatePlan.h"
#include "patcher/manifest/tests/ManifestFixture.h"
#include "patcher/pipeline/ChunkCache.h"
#include "patcher/pipeline/ChunkId.h"

namespace {

namespace fs = std::filesystem;
using namespace Kest;

constexpr uint32_t kChunk = 1u << 20;
constexpr int kFiles = 16;
constexpr int kChunksPerFile = 64;
constexpr int kTemplates = 16;

std::string BenchDir() {
  static const std::string dir = MakeBenchDir("kest-executor-bench");
  return dir;
}

// Chunk n: template n % 16 with n in its first 8 bytes.
struct Chunks {
  std::vector<std::vector<uint8_t>> templates;
  std::vector<uint64_t> ids;

  Chunks() {
    uint32_t state = 12345;
    for (int t = 0; t < kTemplates; ++t) {
      std::vector<uint8_t> bytes(kChunk);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>((state = state * 1664525 + 1013904223) >> 24);
      templates.push_back(std::move(bytes));
    }
    std::vector<uint8_t> chunk(kChunk);
    for (uint64_t n = 0; n < uint64_t{kFiles} * kChunksPerFile; ++n) {
      Fill(n, chunk.data());
      ids.push_back(ComputeChunkId(chunk.data(), kChunk, 2));
    }
  }
  void Fill(uint64_t n, uint8_t* out) const {
    std::memcpy(out, templates[n % kTemplates].data(), kChunk);
    std::memcpy(out, &n, sizeof n);
  }
};

const Chunks& AllChunks() {
  static const Chunks chunks;
  return chunks;
}

// The release with every file under `prefix`.
std::unique_ptr<Manifest> MakeManifest(const std::string& prefix) {
  const Chunks& chunks = AllChunks();
  ManifestTesting::BodySpec body;
  body.tags.emplace();
  body.keys.emplace();
  body.chunkingParameterSets = std::vector<ManifestTesting::ParamsSpec>{{0, 2, kChunk, kChunk, kChunk}};
  body.directories = std::vector<ManifestTesting::DirectorySpec>{{0, 0, ""}};
  ManifestTesting::BundleSpec bundle{1, {}};
  for (uint64_t id : chunks.ids) bundle.chunks.push_back({id, kChunk, kChunk});
  body.bundles = std::vector<ManifestTesting::BundleSpec>{bundle};
  body.files.emplace();
  for (int f = 0; f < kFiles; ++f) {
    ManifestTesting::FileSpec file;
    file.id = f + 1;
    file.name = prefix + std::to_string(f);
    file.size = uint64_t{kChunk} * kChunksPerFile;
    file.chunkIds.assign(chunks.ids.begin() + f * kChunksPerFile, chunks.ids.begin() + (f + 1) * kChunksPerFile);
    body.files->push_back(std::move(file));
  }
  const auto bytes = ManifestTesting::BuildManifestFile(ManifestTesting::BuildBody(body));
  auto manifest = ReadManifest(bytes.data(), bytes.size(), nullptr);
  if (manifest.IsFailure()) std::abort();
  return std::move(manifest.GetValue());
}

// Serves chunks by id from memory, every future ready at once.
ChunkSourceFunction MemoryRequester() {
  return [](std::span<const uint64_t> ids, uint8_t) {
    const Chunks& chunks = AllChunks();
    std::vector<ChunkFuture> futures;
    futures.reserve(ids.size());
    for (uint64_t id : ids) {
      const auto at = std::find(chunks.ids.begin(), chunks.ids.end(), id) - chunks.ids.begin();
      ChunkBuffer buffer = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
      chunks.Fill(static_cast<uint64_t>(at), buffer.get());
      std::promise<StageResult<ChunkBuffer>> promise;
      promise.set_value(std::move(buffer));
      futures.push_back(promise.get_future());
    }
    return futures;
  };
}

// Plans `manifest` against `database` and executes it into `root`.
bool Update(PatchDatabase& database, const Manifest& manifest, const std::string& root) {
  PosixFileSystem fileSystem;
  auto plan = CreateUpdatePlan(database, manifest, {});
  if (plan.IsFailure() || !plan.GetValue()) return false;
  ChunkCacheOptions cacheOptions;
  cacheOptions.directory = BenchDir();
  ChunkCache cache(fileSystem, cacheOptions);
  PlanExecutor executor(
      {}, fileSystem, MemoryRequester(),
      [&cache](uint64_t id, const uint8_t* data, uint32_t size) { return cache.Put(id, data, size); },
      [&cache](uint64_t id, uint8_t* data, uint32_t size) { return cache.Get(id, data, size); });
  return !executor.Execute(root, *plan.GetValue(), database, manifest, nullptr).IsFailure();
}

void ExecutorInstallGiB(benchmark::State& state) {
  const auto manifest = MakeManifest("a");
  const std::string root = BenchDir() + "/install";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root);
    fs::create_directories(root);
    auto database = OpenPatchDatabase(":memory:", {});
    state.ResumeTiming();
    if (database.IsFailure() || !Update(*database.GetValue(), *manifest, root)) state.SkipWithError("install failed");
  }
}

void DdWriteGiB(benchmark::State& state) {
  const std::string path = BenchDir() + "/dd.bin";
  for (auto _ : state) {
    if (!RunQuietly({"dd", "if=/dev/zero", "of=" + path, "bs=64M", "count=16"})) state.SkipWithError("dd failed");
  }
  fs::remove(path);
}

// Renames every file, back and forth: all chunks come from the cache.
void ExecutorRenameGiB(benchmark::State& state) {
  const std::unique_ptr<Manifest> manifests[2] = {MakeManifest("a"), MakeManifest("b")};
  const std::string root = BenchDir() + "/install";
  fs::remove_all(root);
  fs::create_directories(root);
  auto database = OpenPatchDatabase(":memory:", {});
  if (database.IsFailure() || !Update(*database.GetValue(), *manifests[0], root)) {
    state.SkipWithError("install failed");
    return;
  }
  int next = 1;
  for (auto _ : state) {
    if (!Update(*database.GetValue(), *manifests[next], root)) state.SkipWithError("update failed");
    next ^= 1;
  }
}

void CpTreeGiB(benchmark::State& state) {
  const std::string root = BenchDir() + "/install";
  const std::string copy = BenchDir() + "/copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(copy);
    state.ResumeTiming();
    if (!RunQuietly({"cp", "-r", root, copy})) state.SkipWithError("cp failed");
  }
  fs::remove_all(copy);
}

BENCHMARK(ExecutorInstallGiB)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(DdWriteGiB)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(ExecutorRenameGiB)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(CpTreeGiB)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  AllChunks();  // the ids are hashed once, before any timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Throughput ratio: their time over ours.
  auto ratio = [&](const char* ours, const char* theirs) { return reporter.Ratio(theirs, ours); };
  std::printf("Executor install throughput / dd's %.2f (goal >= 0.6)\n", ratio("ExecutorInstallGiB", "DdWriteGiB"));
  std::printf("Reuse-only update throughput / cp -r's %.2f (goal >= 0.5)\n", ratio("ExecutorRenameGiB", "CpTreeGiB"));
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(BenchDir(), ignored);
  return 0;
}
