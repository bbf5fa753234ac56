// ParseJson + compact WriteJson of a 20 MB document against RapidJSON's own
// DOM parse and writer on the same bytes, destruction timed on both sides.
// Prints the ratio of the two (goal: at most 2.5).
//
// Both sides run under one fixed malloc policy: freed memory stays with the
// process for reuse. Under glibc's adaptive thresholds a side may inherit a
// heap warmed by the benchmark before it, or pay fresh page faults on every
// iteration, depending on the order of the benchmarks and the sizes freed
// before; the figures would then measure that rather than the codecs.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <iostream>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "bench/RatioReporter.h"
#include "bench/CodecDocument.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"

namespace {

const std::string& Document() {
  static const std::string text = Kest::bench::MakeJsonDocument(20 << 20);
  return text;
}

void BM_KestParseWriteJson(benchmark::State& state) {
  const std::string& text = Document();
  for (auto _ : state) {
    Kest::BindingResult result = Kest::ParseJson(text);
    if (!result.Succeeded()) state.SkipWithError("parse failed");
    std::string out = Kest::WriteJson(result.value, nullptr, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KestParseWriteJson)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);

void BM_RapidJsonDomParseWrite(benchmark::State& state) {
  const std::string& text = Document();
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(text.c_str());
    if (document.HasParseError()) state.SkipWithError("parse failed");
    rapidjson::StringBuffer buffer(nullptr, 256);
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonDomParseWrite)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Fixed thresholds also turn off glibc's adaptive ones.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  Document();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.nanoseconds.find("BM_KestParseWriteJson");
  auto theirs = reporter.nanoseconds.find("BM_RapidJsonDomParseWrite");
  if (ours != reporter.nanoseconds.end() && theirs != reporter.nanoseconds.end()) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "document %.1f MB: ParseJson+WriteJson %.1f ms, RapidJSON DOM %.1f ms "
                  "(median), ratio %.2f (goal <= 2.5)",
                  Document().size() / 1048576.0, ours->second, theirs->second,
                  ours->second / theirs->second);
    std::cout << line << std::endl;
  }
  benchmark::Shutdown();
  return 0;
}
