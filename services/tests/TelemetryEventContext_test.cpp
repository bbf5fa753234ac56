/*
 * Follows telemetry events from a TelemetryEventContext through a TelvarEventSink into an
 * EventCollector and checks what comes out. The context adds the name prefix and the common
 * values, the sink logs and queues the event, and the collector hands it to a recording sender.
 * The fixture's collector has no worker, so events stay queued until Sent forces a flush, which
 * makes the results independent of timing. The tests also cover refused and dropped events and
 * changes made to the common values during sending.
 */
#include "foundation/TelemetryEventContext.h"
#include "services/AnalyticsEventSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "services/tests/TelemetryDoubles.h"

namespace Kest {
namespace {

using TelemetryTesting::Member;
using TelemetryTesting::RecordedBatches;
using TelemetryTesting::RecordingSender;

// Context -> sink -> collector without a worker; events are read back from
// the recording sender after a forced flush.
class ContextChain : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lowered level lets the lines below a warning reach the captured log; TearDown puts the
    // level back to kLogWarn for the tests that follow.
    SetMinimumLogLevel(kLogOkay);
    EventCollectorConfig config;
    config.asynchronous = false;
    collector = std::make_unique<EventCollector>(config, nullptr);
    ASSERT_TRUE(collector->Start(std::make_unique<RecordingSender>(record)));
    sink = std::make_unique<TelvarEventSink>(collector.get());
  }
  void TearDown() override { SetMinimumLogLevel(kLogWarn); }

  std::vector<CollectedEvent> Sent() {
    // The record is not cleared, so a second call returns the earlier events again along with the
    // new ones.
    collector->FlushForTesting(true);
    return record->AllEvents();
  }

  // Declared first and so destroyed last, which keeps the capture in place while the collector
  // goes away.
  CapturedLog log;
  std::shared_ptr<RecordedBatches> record = std::make_shared<RecordedBatches>();
  std::unique_ptr<EventCollector> collector;
  // Holds the collector's raw pointer, so it is declared after the collector and destroyed before
  // it.
  std::unique_ptr<TelvarEventSink> sink;
};

TEST_F(ContextChain, KeysGoUnderTheSectionAndLaterSetsReplace) {
  TelemetryEventContext context(*sink, "kest__kclient__", "common");
  context.Set("region", "EU");
  // A provider and a plain value share one key space: the later call replaces the earlier one in
  // either direction, so two entries remain after these three calls.
  context.SetProvider("region", [] { return std::string("US"); });
  context.Set("machine_id", "m");
  const auto values = context.CommonValues();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_TRUE(values.at("common.region").IsProvider());
  EXPECT_EQ(values.at("common.region").Value(), "US");
  context.Set("region", "EU");
  EXPECT_FALSE(context.CommonValues().at("common.region").IsProvider());

  // With an empty section the key stands alone, without a leading dot.
  TelemetryEventContext bare(*sink, "", "");
  bare.Set("machine_id", "m");
  EXPECT_EQ(bare.CommonValues().count("machine_id"), 1u);
}

TEST_F(ContextChain, EventCarriesPrefixCommonValuesAndItsOwnData) {
  TelemetryEventContext context(*sink, "kest__kclient__", "common");
  std::atomic<int> asked{0};
  context.Set("machine_id", "m1");
  // The counter shows when the provider is asked: once for each event sent, at the time of
  // sending, so the two events carry R1 and R2.
  context.SetProvider("region", [&] { return std::string("R").append(std::to_string(++asked)); });
  // The event's own "common.machine_id" collides with the common value. The common value wins, and
  // the loss is logged as an error that gives the event name without its prefix.
  context.SendEvent("app_start", {{"count", "3"}, {"common.machine_id", "mine"}});
  context.SendEvent("app_stop", {});
  const auto events = Sent();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].messageType, "kest__kclient__app_start");
  EXPECT_EQ(Member(events[0], "count"), "3");
  EXPECT_EQ(Member(events[0], "common.machine_id"), "m1");
  EXPECT_EQ(Member(events[0], "common.region"), "R1");
  EXPECT_EQ(Member(events[1], "common.region"), "R2");
  // The second event has just the two common values, so nothing of the first event's data is
  // carried over.
  EXPECT_EQ(events[1].data.Members()->size(), 2u);

  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("eventData key collision", &line));
  EXPECT_EQ(line.message,
            "eventData key collision, eventName=\"app_start\" key=\"common.machine_id\"");
  EXPECT_EQ(line.level, kLogError);
}

// Every event is logged in full below the level the terminal shows, then
// queued with one short line.
TEST_F(ContextChain, EveryEventIsLoggedInFullBelowTheTerminalLevel) {
  TelemetryEventContext context(*sink, "p_", "");
  context.SendEvent("e", {{"k", "v"}});
  std::vector<CapturedLog::Line> lines;
  for (const auto& line : log.Lines()) {
    if (line.categories == kLogDbg) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message,
            "The following message is prepared to be sent to telvar:\nEvent Name: p_e\nk: v\n");
  ASSERT_NE(GetStdErrLogTarget(), nullptr);
  // The full text lies below the terminal's level, so the terminal does not show it while the
  // captured log still has it.
  EXPECT_LT(lines[0].level, GetStdErrLogTarget()->GetLevel());
  EXPECT_EQ(lines[1].message, "Queued Telvar event to be sent.");
  EXPECT_EQ(lines[1].level, kLogAlways);
}

TEST_F(ContextChain, HostileTextsArriveUnchanged) {
  TelemetryEventContext context(*sink, "kest__kclient__", "common");
  // Seven bytes: quote, backslash, tab, a control byte, 0xff, which is not valid UTF-8, and the
  // two bytes of an accented letter. The text serves as event name, key and value at once.
  const std::string odd = std::string("\"\\\t\x01\xff\xc3\xa9", 7);
  const std::string big(1 << 20, 'y');
  context.SendEvent(odd, {{odd, odd}, {"big", big}});
  const auto events = Sent();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].messageType, "kest__kclient__" + odd);
  EXPECT_EQ(Member(events[0], odd.c_str()), odd);
  EXPECT_EQ(Member(events[0], "big"), big);
}

TEST_F(ContextChain, RefusedEventIsLoggedAndItsFutureConsumed) {
  TelvarEventSink orphan(nullptr);
  // A sink without a collector still returns a valid future, one that already holds the failure. A
  // refusing collector, further down, gives an invalid future instead, so callers have to test
  // valid() before get().
  auto lost = orphan.Send("kest__kclient__x", {{"k", "v"}});
  ASSERT_TRUE(lost.valid());
  EventCollectorResult result = lost.get();
  ASSERT_TRUE(result.IsFailure());
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Failed to queue Telvar event.");
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("Failed to queue Telvar event.", &line));
  EXPECT_EQ(line.level, kLogError);
  EXPECT_FALSE(log.Find("Queued Telvar event", &line));

  // A collector whose worker could not connect refuses at once.
  auto refusing = std::make_unique<EventCollector>(EventCollectorConfig(), nullptr);
  ASSERT_TRUE(refusing->Start(std::make_unique<RecordingSender>(record, false)));
  TelvarEventSink sinkOfRefusing(refusing.get());
  std::future<EventCollectorResult> future;
  // The connection is tried on the worker's thread, so the first events may still be accepted. The
  // loop allows up to 500 naps of 10 ms, about five seconds, for the refusal to show.
  for (int i = 0; i < 500; ++i) {
    future = sinkOfRefusing.Send("kest__kclient__x", {});
    if (!future.valid()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(future.valid());
}

// Events dropped at the collector's bounds are not an error line each: one
// warning as the drops begin, and their count when the collector stops.
TEST_F(ContextChain, EventsDroppedAtTheBoundsAreLoggedOnceAndCountedAtTheStop) {
  constexpr size_t kDropped = 40;
  // Nothing leaves the queue during the loop, as there is no worker and no flush. The first
  // kMaxPendingEvents events fill it and the 40 after them are dropped.
  for (size_t i = 0; i < kMaxPendingEvents + kDropped; ++i) sink->Send("kest__kclient__x", {});
  ASSERT_EQ(collector->DroppedCount(), kDropped);
  collector->Shutdown();
  size_t errors = 0;
  size_t warnings = 0;
  size_t totals = 0;
  for (const CapturedLog::Line& line : log.Lines()) {
    // Each comparison adds 1 when it holds and 0 otherwise.
    errors += line.message == "Failed to queue Telvar event.";
    warnings += line.message.find("events are dropped until a batch leaves") != std::string::npos;
    totals += line.message == "EventCollector: 40 events dropped at its bounds";
  }
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(totals, 1u);
}

TEST_F(ContextChain, CommonValuesChangeWhileOtherThreadsSend) {
  TelemetryEventContext context(*sink, "p_", "common");
  std::thread setter([&] {
    for (int i = 0; i < 200; ++i) {
      // The remainder keeps the keys to k0 through k6, so the setter first adds entries and then
      // replaces them while the other thread reads them for its events.
      context.Set(std::string("k").append(std::to_string(i % 7)), std::to_string(i));
    }
  });
  for (int i = 0; i < 200; ++i) context.SendEvent("e", {{"i", std::to_string(i)}});
  setter.join();
  // Just the number of events is checked, because the common values each one carries depend on how
  // the threads interleave.
  EXPECT_EQ(Sent().size(), 200u);
}

}  // namespace
}  // namespace Kest
