#include "services/EventCollector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "services/tests/TelemetryDoubles.h"

namespace Kest {
namespace {

using TelemetryTesting::RecordedBatches;
using TelemetryTesting::RecordingSender;

constexpr int64_t kSecond = 10'000'000;  // 100-ns units
constexpr int64_t kStart = 1'700'000'000LL * kSecond;

class RecordingLogger : public IEventCollectorLogger {
 public:
  explicit RecordingLogger(std::shared_ptr<std::vector<std::string>> lines)
      : lines_(std::move(lines)) {}
  void Log(const char* message) override { lines_->push_back(message); }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

BindingProperty Data(int n) {
  BindingProperty data;
  data["n"] = n;
  return data;
}

BindingProperty Text(size_t bytes) {
  BindingProperty data;
  data["d"] = std::string(bytes, 'y');
  return data;
}

// Holds each send until the test opens it (or the stop's deadline passes,
// as the real sender does), recording the batch sizes. Shared with the
// sender, which the collector destroys at its stop.
class Gate {
 public:
  bool Pass(size_t events) {
    std::unique_lock<std::mutex> lock(mutex_);
    sizes_.push_back(events);
    changed_.notify_all();
    return changed_.wait_until(lock, deadline_, [this] { return open_; });
  }
  void EndBy(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = deadline;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (at most 10 s) until `count` sends began.
  bool WaitForSends(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return sizes_.size() >= count; });
  }
  std::vector<size_t> Sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  // A send gives up here; far off until EndBy.
  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<size_t> sizes_;
};

class GatedSender : public EventSender {
 public:
  explicit GatedSender(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  bool Connect(uint32_t) override { return true; }
  void Disconnect() override {}
  bool IsConnected() const override { return true; }
  bool Send(const std::vector<CollectedEvent>& events, const std::string&, const std::string&,
            const std::string&) override {
    return gate_->Pass(events.size());
  }
  void OnEventQueued(const std::string&, const std::string&, const std::string&,
                     const CollectedEvent&) override {}
  void EndSendsBy(std::chrono::steady_clock::time_point deadline) override {
    gate_->EndBy(deadline);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// A collector without a worker: flush checks run when the test says, on a
// clock the test moves.
class ManualCollector : public ::testing::Test {
 protected:
  void SetUp() override { Make(true); }

  void Make(bool sendResult) {
    collector.reset();
    record = std::make_shared<RecordedBatches>();
    EventCollectorConfig config;
    config.asynchronous = false;
    config.applicationName = "app";
    collector = std::make_unique<EventCollector>(config, std::make_unique<RecordingLogger>(logged));
    collector->SetClockForTesting([this] { return now; });
    ASSERT_TRUE(collector->Start(std::make_unique<RecordingSender>(record, true, sendResult)));
  }

  void Queue(int count) {
    for (int i = 0; i < count; ++i) futures.push_back(collector->QueueEvent("kest__t", Data(i)));
  }

  std::shared_ptr<std::vector<std::string>> logged = std::make_shared<std::vector<std::string>>();
  int64_t now = kStart;
  std::shared_ptr<RecordedBatches> record;
  std::unique_ptr<EventCollector> collector;
  std::vector<std::future<EventCollectorResult>> futures;
};

TEST_F(ManualCollector, FlushRuleFollowsBatchSizeAndDelay) {
  // The first check takes the (empty) queue and starts the delay.
  collector->FlushForTesting(false);
  struct Step {
    const char* name;
    int queue;
    int64_t advance;  // 100-ns units since the previous step
    size_t batchesAfter;
  } steps[] = {
      {"299 after 3 s stay", 299, 3 * kSecond, 0},
      {"the 300th sends all at once", 1, 0, 1},
      {"1 at exactly 5 s stays", 1, 5 * kSecond, 1},
      {"1 at 5.5 s leaves", 0, kSecond / 2, 2},
      {"an empty overdue check moves the last flush", 0, 6 * kSecond, 2},
      {"so 3 s later a single event stays", 1, 3 * kSecond, 2},
      {"and 5.5 s after the empty check it leaves", 0, 5 * kSecond / 2, 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Queue(step.queue);
    now += step.advance;
    collector->FlushForTesting(false);
    EXPECT_EQ(record->Count(), step.batchesAfter);
  }
  EXPECT_EQ(record->Batch(0).size(), 300u);
  EXPECT_EQ(record->Batch(1).size(), 1u);
}

// Events wait for the worker's next check (or a batch on its way): past
// kMaxPendingEvents a new one is refused at once, and once a batch took the
// queue events are taken again.
TEST_F(ManualCollector, PendingEventsAreBounded) {
  Queue(static_cast<int>(kMaxPendingEvents) + 1);
  EXPECT_EQ(collector->PendingCountForTesting(), kMaxPendingEvents);
  const EventCollectorResult refused = futures.back().get();
  ASSERT_TRUE(refused.IsFailure());
  EXPECT_STREQ(refused.GetFailure().GetMessage(),
               "Failed to queue event because the collector holds the most events it may");
  EXPECT_EQ(collector->DroppedCount(), 1u);
  collector->FlushForTesting(true);
  ASSERT_EQ(record->Count(), kMaxPendingEvents / 300);
  EXPECT_EQ(record->Batch(0).size(), 300u);
  Queue(1);
  EXPECT_EQ(collector->PendingCountForTesting(), 1u);
}

// A check that sends takes at most maxBatchSize events a batch: full
// batches while they wait, the rest at the next check, or all of it on the
// last one.
TEST_F(ManualCollector, BatchesCarryAtMostMaxBatchSizeEvents) {
  struct Case {
    const char* name;
    int queued;
    bool force;
    std::vector<size_t> batches;
  } cases[] = {
      {"a check sends the full batches", 1000, false, {300, 300, 300}},
      {"the last check sends the rest too", 1000, true, {300, 300, 300, 100}},
      {"a due check sends fewer", 2, false, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(true);
    Queue(c.queued);
    collector->FlushForTesting(c.force);
    std::vector<size_t> sizes;
    for (size_t i = 0; i < record->Count(); ++i) sizes.push_back(record->Batch(i).size());
    EXPECT_EQ(sizes, c.batches);
  }
  // The events of a batch are the oldest waiting, in order.
  EXPECT_EQ(record->Batch(0)[1].data.GetMember("n").AsInt64(), 1);
}

// Events count their tree and their part of the body while they wait:
// past kMaxPendingEventBytes an event is dropped, counted, and logged once
// for a run of refusals; once the batch left there is room again, and the
// next run of refusals is logged again.
TEST_F(ManualCollector, PendingBytesAreBounded) {
  CapturedLog log;
  SetMinimumLogLevel(kLogOkay);
  constexpr size_t kTextBytes = 1 << 20;
  futures.push_back(collector->QueueEvent("kest__t", Text(kTextBytes)));
  const size_t each = collector->HeldBytesForTesting();
  // The text is in the tree and in the body.
  EXPECT_GT(each, 2 * kTextBytes);
  EXPECT_LT(each, 2 * kTextBytes + 4096);
  const size_t fit = kMaxPendingEventBytes / each;
  for (size_t i = 1; i < fit + 3; ++i) {
    futures.push_back(collector->QueueEvent("kest__t", Text(kTextBytes)));
  }
  EXPECT_EQ(collector->PendingCountForTesting(), fit);
  EXPECT_EQ(collector->HeldBytesForTesting(), fit * each);
  EXPECT_EQ(collector->DroppedCount(), 3u);
  const EventCollectorResult refused = futures.back().get();
  ASSERT_TRUE(refused.IsFailure());
  EXPECT_STREQ(refused.GetFailure().GetMessage(),
               "Failed to queue event because the collector holds the most bytes it may");
  auto notices = [&log] {
    size_t count = 0;
    for (const CapturedLog::Line& line : log.Lines()) {
      count += line.message.find("events are dropped until a batch leaves") != std::string::npos;
    }
    return count;
  };
  EXPECT_EQ(notices(), 1u);
  // A small event still fits beside them.
  Queue(1);
  EXPECT_EQ(collector->PendingCountForTesting(), fit + 1);

  collector->FlushForTesting(true);
  EXPECT_EQ(collector->HeldBytesForTesting(), 0u);
  futures.push_back(collector->QueueEvent("kest__t", Text(kTextBytes)));
  EXPECT_EQ(collector->HeldBytesForTesting(), each);
  // Full again: a new run of refusals.
  for (size_t i = 1; i < fit + 2; ++i) {
    futures.push_back(collector->QueueEvent("kest__t", Text(kTextBytes)));
  }
  EXPECT_EQ(collector->HeldBytesForTesting(), fit * each);
  EXPECT_EQ(collector->DroppedCount(), 5u);
  EXPECT_EQ(notices(), 2u);
  collector->Shutdown();
  EXPECT_EQ(logged->at(logged->size() - 2), "EventCollector: 5 events dropped at its bounds");
  SetMinimumLogLevel(kLogWarn);
}

TEST_F(ManualCollector, FirstCheckSendsWhateverIsPending) {
  Queue(2);
  collector->FlushForTesting(false);
  ASSERT_EQ(record->Count(), 1u);
  EXPECT_EQ(record->Batch(0).size(), 2u);
  for (auto& future : futures) EXPECT_FALSE(future.get().IsFailure());
}

TEST_F(ManualCollector, TimestampsAreTakenAtQueueTime) {
  Queue(1);
  now += 7 * kSecond + 234 * 10'000;
  Queue(1);
  now += 60 * kSecond;
  collector->FlushForTesting(true);
  const auto batch = record->Batch(0);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].timestamp, static_cast<uint64_t>(kStart / 10'000));
  EXPECT_EQ(batch[1].timestamp, static_cast<uint64_t>(kStart / 10'000) + 7234);
  EXPECT_EQ(batch[0].messageType, "kest__t");
  EXPECT_EQ(batch[1].data.GetMember("n").AsInt64(), 0);
  EXPECT_EQ(record->queued, 2);
}

TEST_F(ManualCollector, FailedBatchResolvesEveryFutureAndIsGone) {
  Make(false);
  CapturedLog log;
  SetMinimumLogLevel(kLogOkay);
  Queue(3);
  collector->FlushForTesting(true);
  for (auto& future : futures) {
    EventCollectorResult result = future.get();
    ASSERT_TRUE(result.IsFailure());
    EXPECT_STREQ(result.GetFailure().GetMessage(), "Failed to send event.");
    EXPECT_EQ(result.GetFailure().code, 0);
  }
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("Failed to send collected events.", &line));
  EXPECT_EQ(line.level, kLogError);
  EXPECT_EQ(line.categories, kLogDbg);
  EXPECT_EQ(collector->PendingCountForTesting(), 0u);
  collector->FlushForTesting(true);
  EXPECT_EQ(record->Count(), 1u);  // not retried
  SetMinimumLogLevel(kLogWarn);
}

TEST_F(ManualCollector, ShutdownLogsTheRestAndSendsItInOneBatch) {
  Queue(4);
  collector->Shutdown();
  ASSERT_EQ(record->Count(), 1u);
  EXPECT_EQ(record->Batch(0).size(), 4u);
  ASSERT_EQ(logged->size(), 2u);
  EXPECT_EQ((*logged)[0], "EventCollector: 4 events remaining after thread join");
  EXPECT_EQ((*logged)[1].rfind("Shut down EventCollector in ", 0), 0u);
  collector.reset();  // a second shutdown does nothing
  EXPECT_EQ(record->Count(), 1u);
}

// The batch on its way counts until its send returns: events that would
// fit beside the queue alone are dropped while it is out.
TEST(EventCollector, BatchOnItsWayCountsUntilItsSendReturns) {
  EventCollectorConfig config;
  config.asynchronous = false;
  EventCollector collector(config, nullptr);
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(collector.Start(std::make_unique<GatedSender>(gate)));
  constexpr size_t kTextBytes = 1 << 20;
  collector.QueueEvent("kest__t", Text(kTextBytes));
  const size_t each = collector.HeldBytesForTesting();
  const size_t fit = kMaxPendingEventBytes / each;
  for (size_t i = 1; i < fit; ++i) collector.QueueEvent("kest__t", Text(kTextBytes));
  std::thread flusher([&] { collector.FlushForTesting(true); });
  EXPECT_TRUE(gate->WaitForSends(1));
  EXPECT_EQ(collector.PendingCountForTesting(), 0u);
  EXPECT_EQ(collector.HeldBytesForTesting(), fit * each);
  auto refused = collector.QueueEvent("kest__t", Text(kTextBytes));
  const bool ready = refused.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  EXPECT_TRUE(ready) << "queued beside the batch on its way";
  if (ready) EXPECT_TRUE(refused.get().IsFailure());
  gate->Open();
  flusher.join();
  EXPECT_EQ(collector.HeldBytesForTesting(), 0u);
  auto taken = collector.QueueEvent("kest__t", Text(kTextBytes));
  EXPECT_EQ(taken.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(collector.DroppedCount(), 1u);
}

// A stop gives the send in flight and the rest kShutdownSendMs: a send that
// hangs is given up then, and what waits behind it fails without a wait.
TEST(EventCollector, StopEndsAHangingSendWithinTheStopTime) {
  EventCollectorConfig config;
  EventCollector collector(config, nullptr);
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(collector.Start(std::make_unique<GatedSender>(gate)));
  auto first = collector.QueueEvent("first", Data(1));
  ASSERT_TRUE(gate->WaitForSends(1));
  std::vector<std::future<EventCollectorResult>> behind;
  for (int i = 0; i < 700; ++i) behind.push_back(collector.QueueEvent("behind", Data(i)));
  const auto start = std::chrono::steady_clock::now();
  collector.Shutdown();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(kShutdownSendMs - 50));
  EXPECT_LT(took, std::chrono::milliseconds(kShutdownSendMs + 1500));
  EXPECT_TRUE(first.get().IsFailure());
  for (auto& future : behind) {
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(future.get().IsFailure());
  }
  // The rest was tried in batches after the deadline, each given up at once.
  EXPECT_EQ(gate->Sizes(), (std::vector<size_t>{1, 300, 300, 100}));
}

TEST(EventCollector, ConnectFailureRefusesLaterEventsAtOnce) {
  auto record = std::make_shared<RecordedBatches>();
  EventCollectorConfig config;
  auto collector = std::make_unique<EventCollector>(config, nullptr);
  auto early = collector->QueueEvent("early", Data(1));
  ASSERT_TRUE(collector->Start(std::make_unique<RecordingSender>(record, false)));
  std::future<EventCollectorResult> refused;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    refused = collector->QueueEvent("late", Data(2));
  } while (refused.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EventCollectorResult result = refused.get();
  ASSERT_TRUE(result.IsFailure());
  EXPECT_STREQ(result.GetFailure().GetMessage(),
               "Failed to queue event because collector not connected");
  collector.reset();
  EXPECT_EQ(record->Count(), 0u);
  // The dropped event's promise is abandoned with the collector.
  EXPECT_THROW(early.get(), std::future_error);
}

TEST(EventCollector, WorkerSendsFirstCheckAndShutdownSendsTheRest) {
  auto record = std::make_shared<RecordedBatches>();
  EventCollectorConfig config;
  auto collector = std::make_unique<EventCollector>(config, nullptr);
  auto first = collector->QueueEvent("first", Data(1));
  ASSERT_TRUE(collector->Start(std::make_unique<RecordingSender>(record)));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(first.get().IsFailure());
  auto second = collector->QueueEvent("second", Data(2));
  const auto start = std::chrono::steady_clock::now();
  collector.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(second.get().IsFailure());
  EXPECT_EQ(record->connects, 1);
  ASSERT_EQ(record->Count(), 2u);
  EXPECT_EQ(record->Batch(1)[0].messageType, "second");
}

TEST(EventCollector, FullBatchLeavesAtTheNextCheckWithinASecond) {
  auto record = std::make_shared<RecordedBatches>();
  EventCollectorConfig config;
  auto collector = std::make_unique<EventCollector>(config, nullptr);
  auto warmUp = collector->QueueEvent("warm_up", Data(0));
  ASSERT_TRUE(collector->Start(std::make_unique<RecordingSender>(record)));
  ASSERT_EQ(warmUp.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<EventCollectorResult>> futures;
  for (int i = 0; i < 300; ++i) futures.push_back(collector->QueueEvent("e", Data(i)));
  ASSERT_EQ(futures.back().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(record->Count(), 2u);
  EXPECT_EQ(record->Batch(1).size(), 300u);
  EXPECT_LT(record->sentAt[1] - start, std::chrono::milliseconds(1500));
}

TEST(EventCollector, ManyThreadsQueueWithoutLoss) {
  auto record = std::make_shared<RecordedBatches>();
  EventCollectorConfig config;
  auto collector = std::make_unique<EventCollector>(config, nullptr);
  ASSERT_TRUE(collector->Start(std::make_unique<RecordingSender>(record)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) collector->QueueEvent("e", Data(i));
    });
  }
  for (auto& thread : threads) thread.join();
  collector.reset();
  EXPECT_EQ(record->AllEvents().size(), 1000u);
}

}  // namespace
}  // namespace Kest
