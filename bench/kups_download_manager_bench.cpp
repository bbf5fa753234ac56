// The legacy patcher's download manager against the server named by
// KEST_DLM_HOST (server root "/remote"): every remote path listed in
// KEST_DLM_LIST (one a line) fetched on its own, then the same list through
// the package getter with the package folder KEST_DLM_PACKAGES, each run into
// a temporary-file area below KEST_DLM_OUT whose delivered files are kept
// (bench/kups_download_manager.sh starts nginx and compares with curl and dd).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "KUPS/Patching/Networking/ClientServer/DownloadManager.h"

namespace {

using namespace Kest::KUPS;

std::vector<Patching::FileToDownload> ReadItems(const char* list) {
  std::vector<Patching::FileToDownload> items;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) items.push_back({line, nullptr, line});
  return items;
}

void Run(benchmark::State& state, bool packages) {
  const char* host = std::getenv("KEST_DLM_HOST");
  const char* list = std::getenv("KEST_DLM_LIST");
  const char* out = std::getenv("KEST_DLM_OUT");
  const char* base = std::getenv("KEST_DLM_PACKAGES");
  if (host == nullptr || list == nullptr || out == nullptr || base == nullptr) {
    state.SkipWithError("KEST_DLM_HOST, _LIST, _OUT or _PACKAGES missing");
    return;
  }
  auto made = Patching::CreateHttpConnection(host, "/remote", nullptr, nullptr);
  if (made.failure) {
    state.SkipWithError("no connection");
    return;
  }
  Patching::RemoteFileServerHTTP server(std::move(made.connection));
  const std::vector<Patching::FileToDownload> items = ReadItems(list);
  Patching::AutoUpdateProgress progress(nullptr, 1000, nullptr);
  // Made and emptied outside the timed run.
  Common::TmpFs tmpFs(out, packages ? "bins" : "files", nullptr);
  Patching::GetFileUsingPackageSwarmGet getter(&tmpFs, base, &server, &progress,
                                                 items.size());
  ::sync();  // no writes of the run before pending
  for (auto _ : state) {
    if (packages && !getter.Init()) {
      state.SkipWithError("no package manifest");
      return;
    }
    Patching::DownloadManager<Patching::FileToDownload> manager(
        &items, &server, &tmpFs, &progress, false, packages ? &getter : nullptr);
    size_t delivered = 0;
    for (;;) {
      if (manager.WaitForDelivery(10) != Kest::kSemaphoreSignalled) {
        std::lock_guard hold(manager.GetErrorLock());
        if (manager.GetDownloadError() || manager.GetExtractionError()) break;
        continue;
      }
      auto element = manager.PopDelivered();
      if (!element) break;
      element->file->SetKeep(true);
      ++delivered;
    }
    if (delivered != items.size()) state.SkipWithError("not every file was delivered");
  }
}

void BM_ManagerFiles(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_ManagerFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ManagerBins(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_ManagerBins)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  Common::HTTPConnection::GlobalInit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Common::HTTPConnection::GlobalCleanup();
  return 0;
}
