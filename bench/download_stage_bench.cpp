// The chunk patcher's side of bench/download_stage.sh (a plain program, not
// a Google Benchmark): the Downloader stage with its Resolver, 8 slots and
// a logger that receives every event, as the patcher builds them.
//   download_stage_bench ranges BASE NAME FILE COUNT RANGES SIZE BLOCKS
//     COUNT range requests of RANGES ranges of SIZE bytes through
//     DownloadRanges, at most 16 queued at a time (buffers are allocated
//     as a request is queued). Request i asks for the blocks b, b + BLOCKS
//     / RANGES, ... with b = i mod (BLOCKS / RANGES): never adjacent.
//   download_stage_bench file BASE NAME FILE
//     the whole file through DownloadFile.
// BASE is the server's base URL and NAME the file's path under it.
// Prints the wall seconds. FILE is the served file, read to check the
// first and the last request.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "bench/PatchStages.h"
#include "patcher/download/PatchDownloader.h"

namespace {

using Kest::PatchDownloader;

// Requests queued ahead of the one being waited for.
constexpr size_t kQueued = 16;

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

using Stages = Kest::Bench::PatchStages;

std::vector<std::pair<uint32_t, uint32_t>> Pairs(uint64_t index, uint64_t ranges, uint64_t size,
                                                 uint64_t blocks) {
  const uint64_t stride = blocks / ranges;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (uint64_t j = 0; j < ranges; ++j) {
    pairs.emplace_back(static_cast<uint32_t>((j * stride + index % stride) * size),
                       static_cast<uint32_t>(size));
  }
  return pairs;
}

int RunRanges(char** argv) {
  const std::string base = argv[2];
  const std::string name = argv[3];
  const std::string file = ReadAll(argv[4]);
  const uint64_t count = std::strtoull(argv[5], nullptr, 10);
  const uint64_t ranges = std::strtoull(argv[6], nullptr, 10);
  const uint64_t size = std::strtoull(argv[7], nullptr, 10);
  const uint64_t blocks = std::strtoull(argv[8], nullptr, 10);
  Stages stages;
  const auto start = std::chrono::steady_clock::now();
  std::deque<std::future<PatchDownloader::RangesResult>> futures;
  uint64_t issued = 0;
  for (uint64_t done = 0; done < count; ++done) {
    while (issued < count && futures.size() < kQueued) {
      futures.push_back(stages.downloader->DownloadRanges(base, name, Pairs(issued, ranges, size, blocks),
                                                          nullptr));
      ++issued;
    }
    auto result = futures.front().get();
    futures.pop_front();
    if (result.IsFailure()) {
      std::fprintf(stderr, "request %llu failed: %s\n", static_cast<unsigned long long>(done),
                   result.GetFailure().GetMessage());
      return 1;
    }
    if (done == 0 || done + 1 == count) {
      const auto pairs = Pairs(done, ranges, size, blocks);
      for (size_t j = 0; j < pairs.size(); ++j) {
        if (std::memcmp(result.GetValue()[j].get(), file.data() + pairs[j].first, size) != 0) {
          std::fprintf(stderr, "request %llu: range %zu differs from the file\n",
                       static_cast<unsigned long long>(done), j);
          return 1;
        }
      }
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", took.count());
  return 0;
}

int RunFile(char** argv) {
  const std::string base = argv[2];
  const std::string name = argv[3];
  const std::string file = ReadAll(argv[4]);
  Stages stages;
  const auto start = std::chrono::steady_clock::now();
  auto future = stages.downloader->DownloadFile(base, name, nullptr);
  auto result = future.get();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (result.IsFailure()) {
    std::fprintf(stderr, "download failed: %s\n", result.GetFailure().GetMessage());
    return 1;
  }
  if (result.GetValue() != file) {
    std::fprintf(stderr, "the body differs from the file\n");
    return 1;
  }
  std::printf("%.6f\n", took.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 9 && std::strcmp(argv[1], "ranges") == 0) return RunRanges(argv);
  if (argc == 5 && std::strcmp(argv[1], "file") == 0) return RunFile(argv);
  std::fprintf(stderr,
               "usage: download_stage_bench ranges BASE NAME FILE COUNT RANGES SIZE BLOCKS\n"
               "       download_stage_bench file BASE NAME FILE\n");
  return 2;
}
