// ReadManifest of a release with 1,000,000 chunks in 100,000 files, against
// the floor of the same body: ZSTD_decompress, XXH64 and the FlatBuffers
// verifier alone. Prints the ratio (goal <= 3).
#include <benchmark/benchmark.h>
#define XXH_INLINE_ALL
#include <xxhash.h>
#include <zstd.h>

#include <cstdio>
#include <vector>

#include "bench/RatioReporter.h"
#include "patcher/manifest/Manifest.h"
#include "patcher/manifest/tests/ManifestFixture.h"

namespace {

using namespace Kest::ManifestTesting;

// Times a full manifest read and its bare floor on one shared input. The file is built in memory
// on the first call and kept in a function-local static, and both benchmarks fetch it before their
// loops, so building it is never timed. The fixture's 100,000 files of 10 chunks go into bundles
// of 1,000 chunks. main runs both through one RatioReporter and then looks the times up by
// benchmark function name, so renaming a function means changing the lookups too.
const std::vector<uint8_t>& ReleaseFile() {
  static const std::vector<uint8_t> file = [] {
    constexpr uint64_t kFiles = 100000, kChunksPerFile = 10, kChunksPerBundle = 1000;
    BodySpec spec;
    spec.bundles.emplace();
    spec.files.emplace();
    spec.directories = std::vector<DirectorySpec>{{0, 0, ""}, {1, 0, "data"}};
    spec.chunkingParameterSets = std::vector<ParamsSpec>{{0, 2, 1024, 65536, 262144}};
    uint64_t chunkId = 1;
    for (uint64_t f = 0; f < kFiles; ++f) {
      FileSpec file{f + 1, 1, 0, "file" + std::to_string(f)};
      for (uint64_t c = 0; c < kChunksPerFile; ++c, ++chunkId) {
        // chunkId starts at 1, so a bundle opens at ids 1, 1001, 2001 and so on, 1,000 in total.
        // The very first chunk opens one, which is what makes back() valid on the next line.
        if ((chunkId - 1) % kChunksPerBundle == 0) spec.bundles->push_back({0x1000000 + chunkId, {}});
        spec.bundles->back().chunks.push_back({chunkId * 0x9E3779B97F4A7C15ull | 1, 30000, 65536});
        // Must stay the same expression as the id put into the bundle above, or the file would
        // refer to chunks no bundle holds.
        file.chunkIds.push_back(chunkId * 0x9E3779B97F4A7C15ull | 1);
        file.size += 65536;
      }
      spec.files->push_back(std::move(file));
    }
    return BuildManifestFile(BuildBody(spec));
  }();
  return file;
}

void ReadManifestBench(benchmark::State& state) {
  const auto& file = ReleaseFile();
  for (auto _ : state) {
    auto result = Kest::ReadManifest(file.data(), file.size(), nullptr);
    if (result.IsFailure()) state.SkipWithError(result.GetFailure().GetMessage());
    benchmark::DoNotOptimize(result);
  }
}

void FloorBench(benchmark::State& state) {
  const auto& file = ReleaseFile();
  // Little-endian 32-bit body size at offset 24; the compressed data follows at 28. Bytes 00 00 01
  // 00 give 65536. The last byte is widened first so that a shift by 24 cannot reach the sign bit
  // of int.
  const uint32_t size = file[24] | file[25] << 8 | file[26] << 16 | uint32_t{file[27]} << 24;
  for (auto _ : state) {
    std::vector<uint8_t> body(size);
    ZSTD_decompress(body.data(), size, file.data() + 28, file.size() - 28);
    benchmark::DoNotOptimize(XXH64(body.data(), size, 0));
    // The last argument lifts the verifier's table limit far above FlatBuffers' default of
    // 1,000,000, which a body with a million chunks could exceed.
    flatbuffers::Verifier verifier(body.data(), size, 64, 1000000000);
    if (!verifier.VerifyBuffer<Kest::ManifestBody>(nullptr)) state.SkipWithError("verify");
  }
}

BENCHMARK(ReadManifestBench)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(FloorBench)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.nanoseconds;
  // A benchmark filter can leave either name out, so both are checked before operator[] would
  // insert a zero.
  if (ns.count("ReadManifestBench") && ns.count("FloorBench") && ns["FloorBench"] > 0)
    std::printf("ReadManifest %.1f ms, floor %.1f ms, ratio %.2f (goal <= 3)\n", ns["ReadManifestBench"],
                ns["FloorBench"], ns["ReadManifestBench"] / ns["FloorBench"]);
  benchmark::Shutdown();
  return 0;
}
