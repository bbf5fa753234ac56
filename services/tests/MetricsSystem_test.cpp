/*
 * Exercises the metrics registry: registration by name, sampling on its thread, snapshots and use
 * from many threads at once. Each test gets a new registry from the fixture, fills it with value
 * metrics or with metrics built on the callbacks below, and in most cases starts the thread and
 * waits for a number of passes. The callbacks receive nothing but the metric, so they reach the
 * test's journal through a global pointer. They can run on the registry's thread, which is why the
 * journal carries a mutex.
 */
#include "services/MetricsSystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Kest {
namespace {

// What the sample and release functions saw, across the metrics of a test.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> sampled;
  std::vector<std::string> released;
};
// Set for the lifetime of a fixture object. SampleInto and ReleaseInto use it unchecked, so no
// metric that carries them may be sampled or released outside that span.
Journal* journal = nullptr;

void SampleInto(Metric& metric) {
  std::lock_guard lock(journal->mutex);
  journal->sampled.push_back(metric.name);
}

MetricStatistics Statistics(Metric&) {
  MetricStatistics statistics;
  statistics.average = 2.5;
  statistics.noBins = true;
  return statistics;
}

// The name is copied into the journal before the delete destroys it, and the lock covers just that
// copy.
void ReleaseInto(Metric* metric) {
  {
    std::lock_guard lock(journal->mutex);
    journal->released.push_back(metric->name);
  }
  delete metric;
}

Metric* SampledMetric(const char* name, Metric* dependency = nullptr) {
  auto* metric = new Metric;
  metric->name = name;
  metric->sample = SampleInto;
  metric->getStatistics = Statistics;
  metric->release = ReleaseInto;
  metric->dependencies[0] = dependency;
  return metric;
}

class MetricsSystemTest : public ::testing::Test {
 protected:
  MetricsSystemTest() { journal = &journal_; }
  ~MetricsSystemTest() override {
    // Destroying the registry releases its metrics through ReleaseInto, which still needs the
    // journal pointer. Left to member destruction, this would happen after the body had already
    // set the pointer to null.
    registry_.reset();
    journal = nullptr;
  }

  // Waits (bounded) until the thread has sampled at least once more.
  bool WaitForPasses(uint64_t passes) {
    // The argument is compared with the registry's running total, so a count already reached
    // returns at once. The deadline turns a stuck thread into a failed test instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (registry_->SamplePasses() < passes) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  Journal journal_;
  std::unique_ptr<MetricsSystem> registry_ = std::make_unique<MetricsSystem>();
};

TEST_F(MetricsSystemTest, FirstRegistrationUnderANameWins) {
  Metric* first = MakeValueMetric("a.b.c");
  Metric* second = MakeValueMetric("a.b.c");
  EXPECT_TRUE(registry_->Register("a.b.c", first));
  EXPECT_FALSE(registry_->Register("a.b.c", second));
  EXPECT_EQ(registry_->Find("a.b.c"), first);
  EXPECT_EQ(registry_->Find("missing"), nullptr);
  // A refused metric stays with the caller, who must release it; the accepted one goes with the
  // registry.
  second->release(second);
}

TEST_F(MetricsSystemTest, SampleOrderPutsDependenciesFirst) {
  Metric* a = SampledMetric("A");
  Metric* b = SampledMetric("B");
  Metric* c = SampledMetric("C", a);
  a->dependencies[0] = b;
  registry_->Register("C", c);
  registry_->Register("B", b);
  registry_->Register("A", a);
  registry_->Register("value", MakeValueMetric("value"));  // never sampled
  registry_->SetSamplingPeriod(1);
  registry_->Start();
  ASSERT_TRUE(WaitForPasses(2));
  registry_->Stop();
  // Stop leaves the registry empty: names are no longer found and the metrics have been released.
  EXPECT_EQ(registry_->Find("A"), nullptr);
  std::lock_guard lock(journal_.mutex);
  // Three sampled metrics over two passes give six entries. The thread may have made more passes
  // before Stop, so the comparison takes the first six.
  ASSERT_GE(journal_.sampled.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(journal_.sampled.begin(), journal_.sampled.begin() + 6),
            (std::vector<std::string>{"A", "C", "B", "A", "C", "B"}));
  // Three and not four: the value metric has a release function of its own, which writes nothing
  // to the journal.
  EXPECT_EQ(journal_.released.size(), 3u);
}

TEST_F(MetricsSystemTest, SnapshotsHoldValuesOrStatistics) {
  MetricsSnapshot empty = registry_->Snapshot();
  EXPECT_TRUE(empty.values.empty());
  EXPECT_TRUE(empty.statistics.empty());

  Metric* posted = MakeValueMetric("g.o.i");
  EXPECT_EQ(posted->type->id, 0x9A812BECu);
  EXPECT_STREQ(posted->type->name, "#9A812BEC");
  registry_->Register("g.o.i", posted);
  registry_->Register("g.o.j", MakeValueMetric("g.o.j"));
  // A value above 32 bits, so that any narrowing on the way to the snapshot would show.
  posted->value.store(1ull << 40);
  MetricsSnapshot values = registry_->Snapshot();
  EXPECT_TRUE(values.statistics.empty());
  ASSERT_EQ(values.values.size(), 2u);
  for (const auto& [name, field] : values.values) {
    EXPECT_EQ(field.kind, StructuredLogging::kFieldUnsigned);
    EXPECT_TRUE(field.text.empty());
  }
  EXPECT_EQ(values.values["g.o.i"].AsUnsigned(), 1ull << 40);
  EXPECT_EQ(values.values["g.o.j"].AsUnsigned(), 0u);

  registry_->Register("stats", SampledMetric("stats"));
  MetricsSnapshot mixed = registry_->Snapshot();
  // The thread was never started, so the statistics come from the snapshot itself and not from a
  // sampling pass.
  ASSERT_EQ(mixed.statistics.size(), 1u);
  EXPECT_EQ(mixed.statistics["stats"].average, 2.5);
}

TEST_F(MetricsSystemTest, ThreadWakesEachPeriodWithoutSampleFunctions) {
  registry_->SetSamplingPeriod(1);
  registry_->Start();
  EXPECT_TRUE(WaitForPasses(3));
}

TEST_F(MetricsSystemTest, ProducersOnManyThreadsWhileSampling) {
  registry_->SetSamplingPeriod(1);
  registry_->Register("sampled", SampledMetric("sampled"));
  registry_->Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string name = "m." + std::to_string(i % 20);
        Metric* metric = registry_->Find(name);
        if (metric == nullptr) {
          Metric* made = MakeValueMetric(name);
          // Several threads can miss the same name and each make a metric. One registration wins;
          // the others release their own metric and pick up the winner's with the second Find.
          if (!registry_->Register(name, made)) made->release(made);
          metric = registry_->Find(name);
        }
        metric->value.store(static_cast<uint64_t>(t * 1000 + i));
        if (i % 50 == 0) registry_->Snapshot();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The names come from i % 20, hence 20 values. The sampled metric supplies statistics and is not
  // among them.
  EXPECT_EQ(registry_->Snapshot().values.size(), 20u);
  registry_.reset();
  EXPECT_EQ(journal_.released.size(), 1u);
}

}  // namespace
}  // namespace Kest
