// Loading the legacy text manifests: PackageManifest::Load and
// PatchManifest::Load of a manifest of `range(0)` rows (paths about as long
// as a release's), written once in TMPDIR with its rows in ascending,
// descending or shuffled name order. The order should not matter much: rows
// are sorted once (no sort at all in order or in reverse).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "KUPS/Common/PackageManifest.h"

namespace {

enum class Kind { kPackage, kPatch };

std::string PackageRow(int64_t i) {
  char row[160];
  std::snprintf(row, sizeof row,
                "/projects/app/releases/0.0.1.23/files/DATA/Folder%03d/File%07d.dat,"
                "BIN_0x%08x,%u,%u,0\r\n",
                static_cast<int>(i / 1000), static_cast<int>(i), static_cast<unsigned>(i / 500),
                static_cast<unsigned>(i % 500) * 4096u, 1000u + static_cast<unsigned>(i % 3000));
  return row;
}

std::string PatchRow(int64_t i) {
  char row[160];
  std::snprintf(row, sizeof row, "DATA/Folder%03d/File%07d.dat,0.0.1.22,0.0.1.23,%u,%u\r\n",
                static_cast<int>(i / 1000), static_cast<int>(i),
                1000u + static_cast<unsigned>(i % 3000), i % 2 == 0 ? 0x10u : 0x11u);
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
std::string WriteManifest(Kind kind, int64_t rows, Order order) {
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
  std::fputs(kind == Kind::kPackage ? "packagemanifest\r\n" : "app\r\n0.0.1.22,0.0.1.23\r\n",
             file);
  // Zero-padded numbers, the folder growing with the file: the name order
  // is the number order.
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t at = RowAt(i, rows, order);
    const std::string row = kind == Kind::kPackage ? PackageRow(at) : PatchRow(at);
    std::fwrite(row.data(), 1, row.size(), file);
  }
  if (std::fclose(file) != 0) return {};
  return path;
}

template <typename Manifest>
void BM_Load(benchmark::State& state, Order order) {
  constexpr Kind kind =
      std::is_same_v<Manifest, Kest::KUPS::Common::PackageManifest> ? Kind::kPackage : Kind::kPatch;
  const std::string path = WriteManifest(kind, state.range(0), order);
  if (path.empty()) {
    state.SkipWithError("cannot write the manifest");
    return;
  }
  for (auto _ : state) {
    Manifest manifest;
    if (manifest.Load(path) < 0) {
      state.SkipWithError("the manifest does not load");
      break;
    }
    benchmark::DoNotOptimize(manifest.mRows.data());
  }
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_PackageManifest(benchmark::State& state, Order order) {
  BM_Load<Kest::KUPS::Common::PackageManifest>(state, order);
}
void BM_PatchManifest(benchmark::State& state, Order order) {
  BM_Load<Kest::KUPS::Common::PatchManifest>(state, order);
}
#define KEST_LOAD_BENCH(function, order, value)                                           \
  BENCHMARK_CAPTURE(function, order, value)                                               \
      ->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)
KEST_LOAD_BENCH(BM_PackageManifest, ascending, Order::kAscending);
KEST_LOAD_BENCH(BM_PackageManifest, descending, Order::kDescending);
KEST_LOAD_BENCH(BM_PackageManifest, shuffled, Order::kShuffled);
KEST_LOAD_BENCH(BM_PatchManifest, ascending, Order::kAscending);
KEST_LOAD_BENCH(BM_PatchManifest, descending, Order::kDescending);
KEST_LOAD_BENCH(BM_PatchManifest, shuffled, Order::kShuffled);

}  // namespace

BENCHMARK_MAIN();
