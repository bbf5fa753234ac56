// Archive indexes: reading and checking the index in KEST_KAF_FOLDER (one
// pair, bench/kups_kaf.sh makes one of 200,000 entries), then Find of every
// name of KEST_KAF_NAMES (mixed case) against a std::unordered_map of the
// lower-cased names. Per-lookup times are reported per item.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "KUPS/reader/ArchiveVersionManager.h"

namespace {

// Each line becomes one name with its case kept. An unset variable or an unreadable file gives an
// empty list, which BM_Find reports as an error.
std::vector<std::string> Names() {
  std::vector<std::string> names;
  const char* path = std::getenv("KEST_KAF_NAMES");
  if (path == nullptr) return names;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

// A std::string must not be built from a null pointer, so an unset variable becomes an empty
// string.
std::string Folder() {
  const char* folder = std::getenv("KEST_KAF_FOLDER");
  return folder != nullptr ? folder : "";
}

void BM_ReadAndCheck(benchmark::State& state) {
  const std::string index = Folder() + "/bench.kaf";
  for (auto _ : state) {
    // The archive is constructed inside the loop, so each iteration reads and checks the index
    // from scratch, and its destruction is timed too.
    Kest::KUPS::Reader::ArchiveFile archive(index);
    if (!archive.Read()) {
      state.SkipWithError("the index does not read");
      return;
    }
    benchmark::DoNotOptimize(archive.Total());
  }
}
BENCHMARK(BM_ReadAndCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

void BM_Find(benchmark::State& state) {
  const std::vector<std::string> names = Names();
  auto manager = Kest::KUPS::Reader::ArchiveVersionManager::Create(Folder());
  if (!manager || names.empty()) {
    state.SkipWithError("no archive or names");
    return;
  }
  std::string data;
  uint32_t offset = 0;
  uint32_t size = 0;
  for (auto _ : state) {
    // One iteration is a pass over the whole list. With 200,000 names, 10 iterations are reported
    // as 2,000,000 items.
    for (const std::string& name : names) {
      if (!manager->Find(name.c_str(), &data, &offset, &size)) {
        state.SkipWithError("a name was not found");
        return;
      }
      benchmark::DoNotOptimize(offset);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

std::string Lower(const std::string& text) {
  std::string lower = text;
  // Only ASCII capitals change: 'A' (65) becomes 'a' (97). Other bytes pass through, whatever the
  // locale.
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return lower;
}

void BM_UnorderedMap(benchmark::State& state) {
  const std::vector<std::string> names = Names();
  std::unordered_map<std::string, uint64_t> map;
  // Filled before the timed loop. Of names that differ only in case, emplace keeps the first
  // index.
  for (size_t i = 0; i < names.size(); ++i) map.emplace(Lower(names[i]), i);
  for (auto _ : state) {
    for (const std::string& name : names) {
      // Lowering happens inside the timed loop because Find is also given the mixed-case name, so
      // both sides start from the same input.
      auto found = map.find(Lower(name));
      if (found == map.end()) {
        state.SkipWithError("a name was not found");
        return;
      }
      benchmark::DoNotOptimize(found->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_UnorderedMap)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
