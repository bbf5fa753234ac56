#include "patcher/base/EventRouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "patcher/base/tests/PatcherTestSupport.h"

namespace Kest {
namespace {

using PatcherTesting::LogRecord;
using PatcherTesting::RecordingCallback;
using StructuredLogging::Field;

struct SliceEvent {
  uint64_t size;
  uint64_t startOffset;
  uint64_t endOffset;
};

std::vector<EventFieldBinding> SliceBindings() {
  return {MakeEventFieldBinding("size", &SliceEvent::size),
          MakeEventFieldBinding("startOffset", &SliceEvent::startOffset),
          MakeEventFieldBinding("endOffset", &SliceEvent::endOffset)};
}

// A sink over a recording caller callback, with the order of handler and
// caller calls kept in `calls`.
class RouterFixture : public ::testing::Test {
 protected:
  void MakeSink(int callerVerbosity) {
    sink_ = MakePatchLogSink(
        [this](int level, LogFields& fields, std::string& message) {
          calls_.push_back("caller:" + message);
          recorded_(level, fields, message);
        },
        callerVerbosity);
  }
  void SubscribeRecorder(const std::string& name) {
    sink_.router->Subscribe(name, {}, [this, name](const LogFields&, const std::string& message) {
      calls_.push_back("handler " + name + ":" + message);
    });
  }
  void Deliver(LogFields fields, std::string message) { sink_.logger.callback(0, fields, message); }
  static LogFields Event(const std::string& name) {
    LogFields fields = PatchLogger::NewFields();
    fields[kEventNameField] = Field::Text(name);
    return fields;
  }

  PatchLogSink sink_;
  RecordingCallback recorder_;
  PatchLogCallback recorded_ = recorder_.Callback();
  std::vector<std::string> calls_;
};

TEST_F(RouterFixture, RoutesEventsAndFiltersByVerbosity) {
  MakeSink(1);
  EXPECT_EQ(sink_.logger.verbosity, 2);
  SubscribeRecorder("executor.slice_written");
  SubscribeRecorder("downloader.range_request_started");

  // Unsubscribed and without a message: dropped.
  Deliver(Event("nobody"), "");
  // Subscribed with a message: the handler first, then the caller.
  sink_.logger.LogEvent(PatchEvents::kRangeRequestStarted, 10, 1, "u", 7, 0, "s");
  // Verbosity 2 above the caller's 1: the handler only.
  sink_.logger.LogEvent(PatchEvents::kSliceWritten, 4, "a", 0, 4);
  // Subscribed without a message: the handler only.
  Deliver(Event("executor.slice_written"), "");
  // No verbosity field counts as 0; a record without a name goes on even
  // without a message.
  Deliver(Event("nobody"), "plain event");
  Deliver(PatchLogger::NewFields(), "");
  // A verbosity field of another kind counts as 0.
  LogFields oddVerbosity = PatchLogger::NewFields();
  oddVerbosity[kVerbosityField] = Field::Unsigned(9);
  Deliver(oddVerbosity, "odd");
  // A name of another kind is no event name.
  LogFields oddName = PatchLogger::NewFields();
  oddName[kEventNameField] = Field::Unsigned(1);
  Deliver(oddName, "");

  const std::string started =
      "Started 10-byte 1-range request for URL u with ID 7 over connection 0 to server s";
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "handler downloader.range_request_started:" + started,
                        "caller:" + started,
                        "handler executor.slice_written:Wrote 4-byte slice of file a at offset 0-4",
                        "handler executor.slice_written:",
                        "caller:plain event",
                        "caller:",
                        "caller:odd",
                        "caller:",
                    }));
  const std::vector<LogRecord> records = recorder_.Records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].fields.size(), 8u);  // the event's six fields, name and verbosity
}

TEST_F(RouterFixture, SecondSubscriptionReplacesTheHandlerAndKeepsFirstBindings) {
  MakeSink(2);
  std::vector<SliceEvent> first;
  std::vector<SliceEvent> second;
  SubscribeTypedEvent<SliceEvent>(
      *sink_.router, "executor.slice_written", SliceBindings(),
      [&](const SliceEvent& e, const std::string&) { first.push_back(e); });
  // The size binding is dropped: the earlier one stays.
  SubscribeTypedEvent<SliceEvent>(
      *sink_.router, "executor.slice_written",
      {MakeEventFieldBinding("size", &SliceEvent::endOffset)},
      [&](const SliceEvent& e, const std::string&) { second.push_back(e); });
  sink_.logger.LogEvent(PatchEvents::kSliceWritten, 4, "a", 8, 12);
  EXPECT_TRUE(first.empty());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].size, 4u);
  EXPECT_EQ(second[0].startOffset, 8u);
  EXPECT_EQ(second[0].endOffset, 12u);
}

TEST_F(RouterFixture, TypedEventsNeedUnsignedFields) {
  MakeSink(2);
  std::vector<SliceEvent> events;
  SubscribeTypedEvent<SliceEvent>(*sink_.router, "executor.slice_written", SliceBindings(),
                                  [&](const SliceEvent& e, const std::string& message) {
                                    EXPECT_FALSE(message.empty());
                                    events.push_back(e);
                                  });
  // A signed bound field drops the event; the caller still gets it.
  sink_.logger.LogEvent(0, 2, "executor.slice_written", "{size} {startOffset} {endOffset}",
                        int32_t{4}, uint64_t{1}, uint64_t{2});
  EXPECT_TRUE(events.empty());
  // A missing bound field leaves its member 0; unbound fields are ignored.
  sink_.logger.LogEvent(0, 2, "executor.slice_written", "{size} {path} {endOffset}", uint64_t{4},
                        "p", uint64_t{9});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].size, 4u);
  EXPECT_EQ(events[0].startOffset, 0u);
  EXPECT_EQ(events[0].endOffset, 9u);
  EXPECT_EQ(recorder_.Records().size(), 2u);

  // ExtractEventField alone: only kind 3 is stored.
  SliceEvent event{};
  EXPECT_FALSE(ExtractEventField(&SliceEvent::size, &event, Field::Double(1.0)));
  EXPECT_FALSE(ExtractEventField(&SliceEvent::size, &event, Field::Text("5")));
  EXPECT_TRUE(ExtractEventField(&SliceEvent::size, &event, Field::Unsigned(UINT64_MAX)));
  EXPECT_EQ(event.size, UINT64_MAX);
}

TEST_F(RouterFixture, ManyThreadsLoseNoEventAndDoNotDeadlock) {
  constexpr int kThreads = 8;
  constexpr int kEventsPerThread = 20000;
  std::atomic<uint64_t> typedCount{0};
  std::atomic<uint64_t> typedSum{0};
  std::atomic<uint64_t> callerCount{0};
  sink_ = MakePatchLogSink(
      [&](int, LogFields&, std::string&) { callerCount.fetch_add(1, std::memory_order_relaxed); },
      1);
  SubscribeTypedEvent<SliceEvent>(*sink_.router, "executor.slice_written", SliceBindings(),
                                  [&](const SliceEvent& e, const std::string&) {
                                    typedCount.fetch_add(1, std::memory_order_relaxed);
                                    typedSum.fetch_add(e.size, std::memory_order_relaxed);
                                  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEventsPerThread; ++i) {
        if (i % 2 == 0) {
          sink_.logger.LogEvent(PatchEvents::kSliceWritten, 1, "f", i, i + 1);
        } else {
          sink_.logger.LogEvent(PatchEvents::kFileDownloadStarted, "u", i, t, "s");
        }
        // Subscriptions keep changing while events flow.
        if (i % 1000 == 0) {
          sink_.router->Subscribe("other." + std::to_string(t), {},
                                  [](const LogFields&, const std::string&) {});
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(typedCount.load(), uint64_t{kThreads} * kEventsPerThread / 2);
  EXPECT_EQ(typedSum.load(), typedCount.load());
  // Only the verbosity-1 half reaches the caller.
  EXPECT_EQ(callerCount.load(), uint64_t{kThreads} * kEventsPerThread / 2);
}

}  // namespace
}  // namespace Kest
