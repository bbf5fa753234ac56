// A console reporter that also keeps the median real time of each benchmark
// run with repetitions, so that a benchmark's main can print ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.aggregate_name == "median")
        nanoseconds[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints "<label>: <ours> ns against <theirs> ns, ratio r (goal <= g)"
  // when both were measured.
  void PrintRatio(const char* label, const char* ours, const char* theirs, double goal) {
    if (!nanoseconds.count(ours) || !nanoseconds.count(theirs) || nanoseconds[theirs] <= 0) return;
    std::printf("%s: %.1f ns against %.1f ns, ratio %.2f (goal <= %.1f)\n", label,
                nanoseconds[ours], nanoseconds[theirs], nanoseconds[ours] / nanoseconds[theirs],
                goal);
  }
  // Median time of `numerator` over that of `denominator`; 0 when either is
  // missing or the denominator is 0.
  double Ratio(const std::string& numerator, const std::string& denominator) const {
    const auto n = nanoseconds.find(numerator), d = nanoseconds.find(denominator);
    return n != nanoseconds.end() && d != nanoseconds.end() && d->second > 0 ? n->second / d->second
                                                                             : 0.0;
  }
  // Median real time per iteration, by function name.
  std::map<std::string, double> nanoseconds;
};
