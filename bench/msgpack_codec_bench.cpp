// MessagePack read (ParseMessagePack) + write (WriteMessagePack) of the
// sample document. bench/msgpack_codec_bench.sh runs it beside
// python3-msgpack on the same bytes and prints the ratio.
//   msgpack_codec_bench --write-document PATH   writes the document's bytes
//   msgpack_codec_bench [benchmark flags]       prints "kest_seconds=<median time>"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "bench/CodecDocument.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/MsgPackWriter.h"

namespace {

// Converts a generated JSON document to MessagePack once, then either saves those bytes or times a
// parse and rewrite of them. Both modes of main go through this function's static, so the file
// another program reads and the input timed here come from the same generator call and writer
// settings.
const std::vector<uint8_t>& Document() {
  static const std::vector<uint8_t> bytes = [] {
    Kest::BindingResult tree = Kest::ParseJson(Kest::bench::MakeJsonDocument(20 << 20));
    return Kest::WriteMessagePack(tree.value, nullptr, false);
  }();
  return bytes;
}

void BM_KestMsgPackReadWrite(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = Document();
  for (auto _ : state) {
    Kest::BindingResult result;
    uint32_t consumed = 0;
    Kest::ParseMessagePack(result, consumed, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Trailing bytes count as a failure too: the parser has to consume the whole document, not
    // just find one valid value at its start.
    if (!result.Succeeded() || consumed != bytes.size()) state.SkipWithError("read failed");
    std::vector<uint8_t> out = Kest::WriteMessagePack(result.value, nullptr, false);
    benchmark::DoNotOptimize(out.data());
  }
  // Each document byte counts once per iteration, although it is both read and written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_KestMsgPackReadWrite)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-document") == 0) {
    const std::vector<uint8_t>& bytes = Document();
    std::FILE* f = std::fopen(argv[2], "wb");
    bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands left of the && so that it runs even after a short write. Its result counts
    // because buffered bytes may only reach the disk, and fail, at the close.
    if (f != nullptr) ok = std::fclose(f) == 0 && ok;
    return ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  // Builds the document up front, so that generating it falls outside the benchmark run.
  Document();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The benchmark is registered in milliseconds, hence the division by 1e3: 1250 prints as
  // 1.250000.
  std::cout << "kest_seconds=" << std::fixed << std::setprecision(6)
            << reporter.nanoseconds["BM_KestMsgPackReadWrite"] / 1e3
            << " bytes=" << Document().size() << std::endl;
  benchmark::Shutdown();
  return 0;
}
