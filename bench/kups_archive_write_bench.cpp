// The archive manager's writes, one run each (bench/kups_archive_write.sh
// prepares the files and compares with cat): every file listed in
// KEST_ARCHIVE_LIST (one path a line) added to a manager over
// KEST_ARCHIVE_FOLDER and written; then a new manager over the folder
// deletes every tenth of those names and rewrites.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "KUPS/Common/Buffer.h"
#include "KUPS/FileSystem/Manager.h"

namespace {

using Kest::KUPS::FileSystem::Impl::Main;

constexpr size_t kCopyBuffer = 0xA00000;  // what the patcher passes

std::vector<std::string> Sources() {
  std::vector<std::string> sources;
  const char* list = std::getenv("KEST_ARCHIVE_LIST");
  if (list == nullptr) return sources;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) sources.push_back(line);
  return sources;
}

std::string Folder() {
  const char* folder = std::getenv("KEST_ARCHIVE_FOLDER");
  return folder != nullptr ? folder : "";
}

std::string NameOf(size_t i) { return "data/f" + std::to_string(i) + ".bin"; }

void BM_AddAndWrite(benchmark::State& state) {
  const std::vector<std::string> sources = Sources();
  Kest::KUPS::Common::Buffer buffer(kCopyBuffer);
  ::sync();  // every run starts with no dirty pages
  for (auto _ : state) {
    auto manager = Main::Get().CreateManager(Folder(), "");
    if (!manager || sources.empty()) {
      state.SkipWithError("no folder or no files");
      return;
    }
    for (size_t i = 0; i < sources.size(); ++i) {
      if (!manager->Add(NameOf(i).c_str(), sources[i].c_str(), nullptr)) {
        state.SkipWithError("Add failed");
        return;
      }
    }
    if (manager->WriteArchiveFiles(buffer, nullptr)) state.SkipWithError("the write failed");
  }
}
BENCHMARK(BM_AddAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_RewriteWithoutEveryTenth(benchmark::State& state) {
  const size_t count = Sources().size();
  Kest::KUPS::Common::Buffer buffer(kCopyBuffer);
  ::sync();
  for (auto _ : state) {
    auto manager = Main::Get().CreateManager(Folder(), "");
    if (!manager) {
      state.SkipWithError("no folder");
      return;
    }
    for (size_t i = 0; i < count; i += 10) manager->Delete(NameOf(i).c_str(), nullptr);
    if (manager->WriteArchiveFiles(buffer, nullptr)) state.SkipWithError("the rewrite failed");
  }
}
BENCHMARK(BM_RewriteWithoutEveryTenth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
