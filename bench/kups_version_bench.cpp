// Dotted release versions: StringToVersion + VersionToString against
// sscanf("%d.%d.%d.%d") + snprintf of the same texts, 1,000,000 of each in
// one run. Prints the ratio of the two times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KUPS/Common/Version.h"
#include "bench/RatioReporter.h"

namespace {

constexpr int kTexts = 1'000'000;

const std::vector<std::string>& Texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> all;
    all.reserve(1024);
    for (uint32_t i = 0; i < 1024; ++i) all.push_back(Kest::KUPS::VersionToString(i * 0x01030507u));
    return all;
  }();
  return texts;
}

void KupsVersions(benchmark::State& state) {
  const auto& texts = Texts();
  size_t i = 0;
  for (auto _ : state) {
    uint32_t version = 0;
    // The mask cycles through the 1024 texts, so i = 1024 starts again at 0. It works because 1024
    // is a power of two.
    Kest::KUPS::StringToVersion(texts[i++ & 1023].c_str(), &version);
    std::string text = Kest::KUPS::VersionToString(version);
    benchmark::DoNotOptimize(text.data());
  }
}

void ScanfVersions(benchmark::State& state) {
  const auto& texts = Texts();
  size_t i = 0;
  for (auto _ : state) {
    int a = 0, b = 0, c = 0, d = 0;
    std::sscanf(texts[i++ & 1023].c_str(), "%d.%d.%d.%d", &a, &b, &c, &d);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", a, b, c, d);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(KupsVersions)->Iterations(kTexts)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(ScanfVersions)->Iterations(kTexts)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& ns = reporter.nanoseconds;
  // A command-line filter can leave either benchmark out. Testing count first keeps operator[]
  // from adding a zero entry, and the last test prevents a division by zero.
  if (ns.count("KupsVersions") && ns.count("ScanfVersions") && ns["ScanfVersions"] > 0)
    std::printf("StringToVersion+VersionToString %.1f ns, sscanf+snprintf %.1f ns, ratio %.2f "
                "(goal <= 1.5)\n",
                ns["KupsVersions"], ns["ScanfVersions"], ns["KupsVersions"] / ns["ScanfVersions"]);
  return 0;
}
