// Base64 encoding throughput. The input is the file named by
// KEST_BASE64_INPUT when set (so a script can hand the same bytes to a
// reference tool), else 100 MB of pseudo-random bytes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "foundation/Base64.h"

namespace {

const std::string& Input() {
  static const std::string input = [] {
    if (const char* path = std::getenv("KEST_BASE64_INPUT")) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string bytes(100u << 20, '\0');
    std::mt19937_64 gen(1);
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const uint64_t v = gen();
      bytes.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
    }
    return bytes;
  }();
  return input;
}

// Arg 0: every result is a fresh mapping from the C library (a block this
// size is mapped and unmapped per call), so the time includes faulting in
// 133 MB of new pages. Arg 1: the allocator keeps the freed block in its heap
// and the next result reuses those pages, as in a process that encodes
// repeatedly.
void BM_Base64Encode(benchmark::State& state) {
  const std::string& input = Input();
  const bool reuseHeap = state.range(0) != 0;
  if (reuseHeap) {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  for (auto _ : state) {
    std::string text = Kest::Base64Encode(input);
    benchmark::DoNotOptimize(text.data());
  }
  if (reuseHeap) {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    malloc_trim(0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Base64Encode)->ArgName("reuse_heap")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = Kest::Base64Encode(Input());
  for (auto _ : state) {
    std::string bytes = Kest::Base64Decode(text);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
