// The runtime reader: whole-file reads through Kest::KUPS::IO of the files
// listed in KEST_READER_PATHS (one relative path a line) of the release
// KEST_READER_RELEASE below the KUPS root KEST_READER_ROOT, and Find of
// every listed path against std::unordered_map look-ups of the lower-cased
// paths. bench/kups_reader.sh builds the trees and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "KUPS/reader/KupsIO.h"

namespace {

using namespace Kest::KUPS;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Empty lines are dropped, so a blank line in the list is not taken for a file to open.
std::vector<std::string> Paths() {
  std::vector<std::string> paths;
  std::ifstream in(Env("KEST_READER_PATHS"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) paths.push_back(line);
  return paths;
}

// Built on the first call and then shared by BM_ReadFiles and BM_Find. Both call it before their
// timed loops, so creating the listing is not measured. If that fails, mListings stays empty,
// which both check.
Reader::RuntimeEnvironment& Environment() {
  static Reader::RuntimeEnvironment environment = [] {
    Reader::RuntimeEnvironment made;
    if (auto listing = Reader::CreateListing(Env("KEST_READER_ROOT"), Env("KEST_READER_RELEASE")))
      made.mListings.push_back(std::move(listing));
    return made;
  }();
  return environment;
}

void BM_ReadFiles(benchmark::State& state) {
  const std::vector<std::string> paths = Paths();
  if (Environment().mListings.empty() || paths.empty()) {
    state.SkipWithError("no listing or paths");
    return;
  }
  std::vector<char> buffer(1 << 20);
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& path : paths) {
      IO::FileHandle* handle = IO::OpenFileIn(Environment(), path.c_str());
      if (handle == nullptr) {
        state.SkipWithError("a file does not open");
        return;
      }
      const int64_t size = IO::GetFileSize(handle);
      // Reads in pieces of at most 1 MiB: a file of 2,500,000 bytes takes 1,048,576, 1,048,576 and
      // 402,848. The position moves by what was read, not by what was asked, so a short read is
      // continued.
      for (int64_t at = 0; at < size;) {
        const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(buffer.size(), size - at));
        uint32_t got = 0;
        // The 64-bit position is passed as its low and high halves; at 4 GiB exactly they are 0
        // and 1.
        if (IO::Read(handle, static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), want,
                     &got, buffer.data()) != 0) {
          state.SkipWithError("a read failed");
          return;
        }
        at += got;
      }
      bytes += size;
      IO::CloseFile(handle);
    }
  }
  // bytes already sums all iterations, so unlike the item counts below it is not multiplied by
  // them.
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// Takes a copy, so the caller's path keeps its case. Only ASCII letters are lowered.
std::string Lower(std::string text) {
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return text;
}

void BM_Find(benchmark::State& state) {
  const std::vector<std::string> paths = Paths();
  if (Environment().mListings.empty()) {
    state.SkipWithError("no listing");
    return;
  }
  Reader::ProjectListing& listing = *Environment().mListings[0];
  for (auto _ : state) {
    for (const std::string& path : paths) benchmark::DoNotOptimize(listing.Find(path.c_str()));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
// Look-ups leave nothing changed, so the library may choose the number of iterations, unlike the
// single pass of BM_ReadFiles.
BENCHMARK(BM_Find)->UseRealTime()->Repetitions(3);

void BM_UnorderedMap(benchmark::State& state) {
  const std::vector<std::string> paths = Paths();
  std::unordered_map<std::string, size_t> map;
  for (size_t i = 0; i < paths.size(); ++i) map.emplace(Lower(paths[i]), i);
  for (auto _ : state) {
    // The lowering is timed as part of the look-up, because Find is also given the path as listed.
    for (const std::string& path : paths) benchmark::DoNotOptimize(map.find(Lower(path)));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_UnorderedMap)->UseRealTime()->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
