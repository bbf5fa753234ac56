// Value trees and conversions: building, copying and destroying a tree of one
// million members, and converting 100,000 structures to native form and back.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/Registry.h"

namespace Kest {
namespace {

// Measures trees of `BindingProperty` and conversions between a vector of `Record` and a binding
// value. The three tree benchmarks share `BuildTree`, and the two conversion benchmarks share the
// registry and input held by `Conversions`. Setup stands before the timed loop or between
// PauseTiming and ResumeTiming, so that building, copying and destroying are timed apart from each
// other.
struct Record {
  uint32_t id = 0;
  std::string name;
  double score = 0;
  bool active = false;
  std::vector<std::string> tags;
};

}  // namespace

// A specialization must stand in the template's own namespace and before its first use for
// `Record`, so the unnamed namespace is closed here and reopened below.
template <>
struct StaticTypeId<Record> {
  static constexpr uint32_t kId = 0xBE4C0001;
};

namespace {

constexpr int kMembers = 1'000'000;

// Time per item (member or record), printed next to the time per pass.
benchmark::Counter PerItem(double items) {
  // The rate is items times iterations over time, and kInvert turns it into time per item: a pass
  // of 50 ms over 1,000,000 members shows as 50 ns.
  return benchmark::Counter(items, benchmark::Counter::kIsIterationInvariantRate |
                                       benchmark::Counter::kInvert);
}
constexpr int kRecords = 100'000;

// 10,000 records of 100 members each: 1,000,000 members below the records,
// with texts repeated across records as in an array of API results.
void BuildTree(BindingProperty& root) {
  BindingProperty& records = root["records"];
  records.Reserve(kMembers / 100);
  for (int r = 0; r < kMembers / 100; ++r) {
    BindingProperty& record = records.Append();
    for (int m = 0; m < 100; ++m) {
      BindingProperty& member = record["field" + std::to_string(m)];
      // Half the members are integers and half are texts. Odd `m` modulo 10 leaves five distinct
      // texts, so "field7" and "field17" both hold "value7".
      if (m % 2 == 0) {
        member = static_cast<int64_t>(r * m);
      } else {
        member = "value" + std::to_string(m % 10);
      }
    }
  }
}

void BM_BuildTree(benchmark::State& state) {
  for (auto _ : state) {
    BindingProperty root;
    BuildTree(root);
    benchmark::DoNotOptimize(root);
    state.PauseTiming();
    // Emptied while the clock is stopped; otherwise the destructor at the end of the iteration
    // would add the tree's destruction to the build time.
    root.Reset();
    state.ResumeTiming();
  }
  state.counters["per_member"] = PerItem(kMembers);
}

void BM_CopyTree(benchmark::State& state) {
  BindingProperty root;
  BuildTree(root);
  for (auto _ : state) {
    BindingProperty copy(root);
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    copy.Reset();
    state.ResumeTiming();
  }
  state.counters["per_member"] = PerItem(kMembers);
}

void BM_DestroyTree(benchmark::State& state) {
  BindingProperty root;
  BuildTree(root);
  for (auto _ : state) {
    state.PauseTiming();
    // The reverse of the copy benchmark: the copy is made off the clock and only its deletion is
    // timed. Allocating it with new lets the delete fall exactly in the timed part.
    auto* copy = new BindingProperty(root);
    state.ResumeTiming();
    delete copy;
  }
  state.counters["per_member"] = PerItem(kMembers);
}

// Input for both conversion benchmarks. Each run constructs its own before the loop, so
// registering the type and filling the records are not timed.
class Conversions {
 public:
  Conversions() {
    registry_.AddType(sizeof(Record), "Record", StaticType::Get<Record>(), false)
        .AddMember("id", "", &Record::id)
        .AddMember("name", "", &Record::name)
        .AddMember("score", "", &Record::score)
        .AddMember("active", "", &Record::active, kFieldOmitZero)
        .AddMember("tags", "", &Record::tags);
    natives_.resize(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      // The values follow the order of the fields in `Record`. Record 1001 gets the name "name1",
      // score 500.5 and `active` false; every odd record has `active` false, the zero value for
      // the member registered with `kFieldOmitZero`.
      natives_[i] = {static_cast<uint32_t>(i), "name" + std::to_string(i % 1000), i * 0.5,
                     i % 2 == 0, {"a", "b"}};
    }
  }
  BindingRegistry registry_;
  std::vector<Record> natives_;
};

void BM_VectorToValue(benchmark::State& state) {
  Conversions c;
  for (auto _ : state) {
    BindingResult out;
    NativeToValue(out, c.natives_, nullptr, &c.registry_);
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    out.Reset();
    state.ResumeTiming();
  }
  state.counters["per_record"] = PerItem(kRecords);
}

void BM_ValueToVector(benchmark::State& state) {
  Conversions c;
  BindingResult value;
  // Converted once, so the loop times only the way back to native form.
  NativeToValue(value, c.natives_, nullptr, &c.registry_);
  for (auto _ : state) {
    BindingResult status;
    // A new vector each pass, so its growth and its destruction at the end of the iteration are
    // part of the measured time, unlike the result in `BM_VectorToValue`.
    std::vector<Record> natives;
    ValueToNative(status, natives, value.value, "records", nullptr, &c.registry_, 0);
    benchmark::DoNotOptimize(natives);
    if (!status.Succeeded()) state.SkipWithError(status.GetErrorMessage().c_str());
  }
  state.counters["per_record"] = PerItem(kRecords);
}

BENCHMARK(BM_BuildTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DestroyTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorToValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueToVector)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Kest

BENCHMARK_MAIN();
