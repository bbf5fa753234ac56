// The chunk patcher's side of bench/chunk_downloader.sh (a plain program,
// not a Google Benchmark): every chunk of a release through
// ChunkDownloader::DownloadChunks with decompression, over the Downloader
// stage with its Resolver as the patcher builds them, with the options of
// the host's self-update. Futures are consumed as they complete.
//   chunk_downloader_bench BASE MANIFEST
// BASE is the server's base URL (bundles under BASE/bundles/), MANIFEST the
// release manifest file. Prints the wall seconds.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/PatchStages.h"
#include "bench/ReleaseChunks.h"
#include "patcher/pipeline/ChunkDownloader.h"

using namespace Kest;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: chunk_downloader_bench BASE MANIFEST\n");
    return 2;
  }
  const std::string base = argv[1];
  const Bench::ReleaseChunks release = Bench::ReadReleaseChunks(argv[2]);
  if (!release.manifest) return 1;
  const Manifest& manifest = *release.manifest;
  const std::vector<uint64_t>& ids = release.ids;
  const std::vector<uint32_t>& sizes = release.sizes;
  Bench::PatchStages stages;
  ChunkDownloaderOptions options;  // the self-update's values
  options.logger.callback = [](int, LogFields&, std::string&) {};
  ChunkDownloader chunks(manifest, options, stages.BundleRanges(base));
  const auto start = std::chrono::steady_clock::now();
  std::vector<ChunkFuture> futures = chunks.DownloadChunks(ids, 0, true);
  uint64_t bytes = 0;
  // Taken as they complete: a sweep over those still open, then a short
  // wait on the first of them.
  std::vector<size_t> open(futures.size());
  for (size_t i = 0; i < open.size(); ++i) open[i] = i;
  while (!open.empty()) {
    size_t kept = 0;
    for (size_t i : open) {
      if (futures[i].wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        open[kept++] = i;
        continue;
      }
      StageResult<ChunkBuffer> result = futures[i].get();
      if (result.IsFailure()) {
        std::fprintf(stderr, "chunk %zu failed: %s\n", i, result.GetFailure().GetMessage());
        return 1;
      }
      bytes += sizes[i];
    }
    open.resize(kept);
    if (!open.empty()) futures[open.front()].wait_for(std::chrono::milliseconds(5));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  chunks.Stop();
  std::fprintf(stderr, "%zu chunks, %llu bytes\n", ids.size(), static_cast<unsigned long long>(bytes));
  std::printf("%.6f\n", took.count());
  return 0;
}
