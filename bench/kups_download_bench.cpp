// Downloads through the legacy patcher's connection (HTTPConnection::GetFile)
// from the server named by KEST_DL_HOST: the file KEST_DL_BIG once, and every
// remote path listed in KEST_DL_SMALL (one a line) over one connection, into
// the folder KEST_DL_OUT (bench/kups_download.sh starts nginx and compares
// with curl).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "KUPS/Common/HTTPConnection.h"

namespace {

using Kest::KUPS::Common::HTTPConnection;

// Reports a missing host or a failed connection through SkipWithError and returns null, so a
// caller must check the pointer before its timed loop. Connecting happens here, outside the
// measured time.
std::unique_ptr<HTTPConnection> Open(benchmark::State& state) {
  const char* host = std::getenv("KEST_DL_HOST");
  if (host == nullptr) {
    state.SkipWithError("KEST_DL_HOST names no server");
    return nullptr;
  }
  Kest::KUPS::Common::ErrorPtr failure;
  // The constructor hands its error back through `failure`, so the pointer is non-null even when
  // connecting failed; `failure` decides.
  auto connection = std::make_unique<HTTPConnection>(failure, host, "/", nullptr, nullptr);
  if (failure) state.SkipWithError("no connection");
  return failure ? nullptr : std::move(connection);
}

void BM_GetFileBig(benchmark::State& state) {
  const char* big = std::getenv("KEST_DL_BIG");
  const char* out = std::getenv("KEST_DL_OUT");
  auto connection = Open(state);
  if (connection == nullptr || big == nullptr || out == nullptr) return;
  for (auto _ : state) {
    // GetFile returns an error object, so a true result means failure.
    if (connection->GetFile(big, std::string(out) + "/big.ours", nullptr,
                            HTTPConnection::kNoByteLimit))
      state.SkipWithError("download failed");
  }
}
// Wall time, because waiting on the network uses no CPU time.
BENCHMARK(BM_GetFileBig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_GetFileSmall(benchmark::State& state) {
  const char* list = std::getenv("KEST_DL_SMALL");
  const char* out = std::getenv("KEST_DL_OUT");
  auto connection = Open(state);
  if (connection == nullptr || list == nullptr || out == nullptr) return;
  // The list is read before the loop, so the timing covers only the transfers.
  std::vector<std::string> paths;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) paths.push_back(line);
  for (auto _ : state) {
    size_t i = 0;
    for (const std::string& path : paths) {
      // Outputs are named by position (small/0, small/1, ...), so remote paths that share a file
      // name, or repeat, do not overwrite each other.
      if (connection->GetFile(path, std::string(out) + "/small/" + std::to_string(i++), nullptr,
                              HTTPConnection::kNoByteLimit)) {
        state.SkipWithError("download failed");
        break;
      }
    }
  }
}
BENCHMARK(BM_GetFileSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // Runs before any benchmark opens a connection; each benchmark's connection is destroyed on its
  // return, so none outlives GlobalCleanup.
  HTTPConnection::GlobalInit();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  HTTPConnection::GlobalCleanup();
  return 0;
}
