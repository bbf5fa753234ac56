// Loading a package manifest: PackageManifest::Load of a manifest of
// `range(0)` rows (paths about as long as a release's), written once in
// TMPDIR with its rows in ascending, descending or shuffled name order.
// The order should not matter much: rows are sorted once (no sort at all in
// order or in reverse).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "KUPS/Common/PackageManifest.h"

namespace {

std::string Row(int64_t i) {
  char row[160];
  std::snprintf(row, sizeof row,
                "/projects/app/releases/0.0.1.23/files/DATA/Folder%03d/File%07d.dat,"
                "BIN_0x%08x,%u,%u,0\r\n",
                static_cast<int>(i / 1000), static_cast<int>(i), static_cast<unsigned>(i / 500),
                static_cast<unsigned>(i % 500) * 4096u, 1000u + static_cast<unsigned>(i % 3000));
  return row;
}

enum class Order { kAscending, kDescending, kShuffled };

// The row written at position `i` of `rows`.
int64_t RowAt(int64_t i, int64_t rows, Order order) {
  switch (order) {
    case Order::kAscending: return i;
    case Order::kDescending: return rows - 1 - i;
    case Order::kShuffled: return (i * 7919) % rows;  // a permutation: 7919 is prime
  }
  return i;
}

// Writes the manifest; an empty path when it cannot.
std::string WriteManifest(int64_t rows, Order order) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/kups_package_manifest_XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return {};
  FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    return {};
  }
  std::fputs("packagemanifest\r\n", file);
  // Zero-padded numbers, the folder growing with the file: the name order
  // is the number order.
  for (int64_t i = 0; i < rows; ++i) {
    const std::string row = Row(RowAt(i, rows, order));
    std::fwrite(row.data(), 1, row.size(), file);
  }
  if (std::fclose(file) != 0) return {};
  return path;
}

void BM_Load(benchmark::State& state, Order order) {
  const std::string path = WriteManifest(state.range(0), order);
  if (path.empty()) {
    state.SkipWithError("cannot write the manifest");
    return;
  }
  for (auto _ : state) {
    Kest::KUPS::Common::PackageManifest manifest;
    if (manifest.Load(path) < 0) {
      state.SkipWithError("the manifest does not load");
      break;
    }
    benchmark::DoNotOptimize(manifest.mRows.data());
  }
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK_CAPTURE(BM_Load, ascending, Order::kAscending)
    ->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK_CAPTURE(BM_Load, descending, Order::kDescending)
    ->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK_CAPTURE(BM_Load, shuffled, Order::kShuffled)
    ->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
