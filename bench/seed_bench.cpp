// The chunk patcher's side of bench/seed.sh (a plain program, not a Google
// Benchmark):
//   seed_bench seed BASE MANIFEST DIR
//     every chunk of the release into seed bundles in DIR, fetched from
//     BASE/bundles/ by the chunk downloader without decompression, as the
//     seed job does;
//   seed_bench install MANIFEST DIR OUT
//     every chunk of the release through a seed downloader over DIR (its
//     fallback fails: no server), verified and written in manifest order to
//     OUT, asked 16 MiB at a time with the next batch asked before the
//     current one is consumed, as the plan executor's window does.
// Prints the wall seconds.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/PatchStages.h"
#include "bench/ReleaseChunks.h"
#include "patcher/base/PosixFileSystem.h"
#include "patcher/pipeline/ChunkDownloader.h"
#include "patcher/seed/SeedDownloader.h"

namespace {

using namespace Kest;

int Seed(const Manifest& manifest, const std::vector<uint64_t>& ids, const std::string& base,
         const std::string& directory) {
  Bench::PatchStages stages;
  ChunkDownloaderOptions options;
  options.logger = stages.options.logger;
  ChunkDownloader chunks(manifest, options, stages.BundleRanges(base));
  PosixFileSystem fs;
  SeedContext context;
  context.fileSystem = &fs;
  context.logger = stages.options.logger;
  context.manifest = &manifest;
  context.chunkSource = [&](std::span<const uint64_t> asked, uint8_t priority) {
    return chunks.DownloadChunks(asked, priority, false);
  };
  const auto start = std::chrono::steady_clock::now();
  auto bundles = BuildSeedBundles(context, ids);
  CancellationToken token;
  auto written = bundles.IsFailure() ? MaybeType<Failure, void>(bundles.GetFailure())
                                     : WriteSeedBundles(context, directory, bundles.GetValue(), &token);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  chunks.Stop();
  if (written.IsFailure()) {
    std::fprintf(stderr, "seed: %s\n", written.GetFailure().GetMessage());
    return 1;
  }
  std::printf("%.6f\n", took.count());
  return 0;
}

int Install(const Manifest& manifest, const std::vector<uint64_t>& ids, const std::vector<uint32_t>& sizes,
            const std::string& directory, const std::string& out) {
  PosixFileSystem fs;
  PatchLogger logger;
  logger.callback = [](int, LogFields&, std::string&) {};
  logger.verbosity = 2;
  const auto start = std::chrono::steady_clock::now();
  auto listed = ListLocalBundles(logger, fs, directory, nullptr);
  if (listed.IsFailure()) {
    std::fprintf(stderr, "listing: %s\n", listed.GetFailure().GetMessage());
    return 1;
  }
  SeedSourceSettings settings;
  settings.logger = logger;
  const ChunkSourceFunction noServer = [](std::span<const uint64_t> asked, uint8_t) {
    std::vector<ChunkFuture> futures;
    for (size_t i = 0; i < asked.size(); ++i) futures.push_back(ReadyChunkFuture(Failure("No server")));
    return futures;
  };
  SeedDownloader seed(fs, manifest, directory, std::move(listed.GetValue()), noServer, settings, nullptr);
  auto opened = fs.CreateForWrite(out);
  if (opened.IsFailure()) {
    std::fprintf(stderr, "output: %s\n", opened.GetFailure().GetMessage());
    return 1;
  }
  const FileHandle file = opened.GetValue();
  constexpr uint64_t kBatchBytes = 16 * 1048576;
  // [first, end) of each batch of ids.
  std::vector<std::pair<size_t, size_t>> batches;
  for (size_t first = 0; first < ids.size();) {
    size_t end = first;
    for (uint64_t bytes = 0; end < ids.size() && bytes < kBatchBytes; ++end) bytes += sizes[end];
    batches.emplace_back(first, end);
    first = end;
  }
  auto ask = [&](size_t batch) {
    const auto [first, end] = batches[batch];
    return seed.GetChunks(std::span<const uint64_t>(ids).subspan(first, end - first), 0);
  };
  uint64_t offset = 0;
  std::vector<ChunkFuture> current = batches.empty() ? std::vector<ChunkFuture>{} : ask(0);
  for (size_t b = 0; b < batches.size(); ++b) {
    std::vector<ChunkFuture> next = b + 1 < batches.size() ? ask(b + 1) : std::vector<ChunkFuture>{};
    for (size_t k = 0; k < current.size(); ++k) {
      StageResult<ChunkBuffer> result = TakeStageResult(current[k]);
      const uint32_t size = sizes[batches[b].first + k];
      if (result.IsFailure()) {
        std::fprintf(stderr, "chunk failed: %s\n", result.GetFailure().GetMessage());
        return 1;
      }
      auto written = fs.WriteAt(file, offset, result.GetValue().get(), size);
      if (written.IsFailure()) {
        std::fprintf(stderr, "write: %s\n", written.GetFailure().GetMessage());
        return 1;
      }
      offset += size;
    }
    current = std::move(next);
  }
  fs.CloseFile(file);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::fprintf(stderr, "%zu chunks, %llu bytes\n", ids.size(), static_cast<unsigned long long>(offset));
  std::printf("%.6f\n", took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "seed" || mode == "install") && argc == 5)) {
    std::fprintf(stderr, "usage: seed_bench seed BASE MANIFEST DIR | install MANIFEST DIR OUT\n");
    return 2;
  }
  const Bench::ReleaseChunks release = Bench::ReadReleaseChunks(mode == "seed" ? argv[3] : argv[2]);
  if (!release.manifest) return 1;
  const Manifest& manifest = *release.manifest;
  const std::vector<uint64_t>& ids = release.ids;
  const std::vector<uint32_t>& sizes = release.sizes;
  if (mode == "seed") return Seed(manifest, ids, argv[2], argv[4]);
  return Install(manifest, ids, sizes, argv[3], argv[4]);
}
