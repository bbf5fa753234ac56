#include "kClient/api/TelemetryAppModule.h"

#include <gtest/gtest.h>

#include "kClient/tests/HttpTestServer.h"
#include "services/TelemetrySender.h"
#include "services/tests/TelemetryDoubles.h"

namespace Kest::Client {
namespace {

using TelemetryTesting::CountingSampler;
using TelemetryTesting::Member;
using TelemetryTesting::RecordedBatches;
using TelemetryTesting::RecordingSender;
using Testing::HttpAnswer;
using Testing::HttpTestServer;

constexpr int64_t kStartTime = 1700000000123;

// The telemetry functions on a server, with a sender whose batches are
// recorded; events are read once the sender is gone (it sends the rest).
class TelemetryApi : public ::testing::Test {
 protected:
  void SetUp() override {
    TelemetrySenderOptions options;
    options.sampler = std::make_unique<CountingSampler>(restarts_);
    options.eventSender = std::make_unique<RecordingSender>(record_);
    sender_ = std::make_unique<TelemetrySender>("App", "1.2.3.4", "machine-1", "kest__kclient__",
                                                "", kStartTime, std::move(options));
    RegisterTelemetryApi(http_.Server(), *sender_);
    ASSERT_TRUE(http_.Start());
  }

  std::vector<CollectedEvent> SentEvents() {
    sender_.reset();
    return record_->AllEvents();
  }

  HttpTestServer http_;
  std::shared_ptr<RecordedBatches> record_ = std::make_shared<RecordedBatches>();
  std::shared_ptr<std::atomic<int>> restarts_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<TelemetrySender> sender_;
};

TEST_F(TelemetryApi, EventsCarryTheirDataAsTextAndTheCommonData) {
  EXPECT_EQ(http_.Request("POST", "/telemetry/v1/common-data/tier", "\"gold\"").status / 100, 2);
  EXPECT_EQ(http_.Request("POST", "/telemetry/v1/common-data/tier", "\"silver\"").status / 100, 2);
  const HttpAnswer posted =
      http_.Request("POST", "/telemetry/v1/events/foo", R"({"a":5,"b":"x","c":{"d":[1]}})");
  EXPECT_EQ(posted.status / 100, 2) << posted.body;
  const std::vector<CollectedEvent> events = SentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].messageType, "kest__kclient__foo");
  EXPECT_EQ(Member(events[0], "a"), "5");
  EXPECT_EQ(Member(events[0], "b"), "x");
  EXPECT_EQ(Member(events[0], "c"), R"({"d":[1]})");
  EXPECT_EQ(Member(events[0], "common.tier"), "silver");
  EXPECT_EQ(Member(events[0], "common.machine_id"), "machine-1");
}

TEST_F(TelemetryApi, PerfInfoEventsCarryTheFiguresOfTheirWindow) {
  EXPECT_EQ(http_.Request("POST", "/telemetry/v1/events-with-perf-info/perf", "{}").status / 100,
            2);
  EXPECT_EQ(http_.Request("POST", "/telemetry/v1/events-with-perf-info/perf", "{}").status / 100,
            2);
  const std::vector<CollectedEvent> events = SentEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Member(events[0], "perf.primary.window"), "1");
  EXPECT_EQ(Member(events[1], "perf.primary.window"), "2");
  EXPECT_EQ(Member(events[1], "perf.primary.cpuavg"), "1.250");
}

TEST_F(TelemetryApi, StartTimeStaysAndWrongCallsAreRefused) {
  HttpAnswer first = http_.Request("GET", "/telemetry/v1/application-start-time");
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find(std::to_string(kStartTime)), std::string::npos) << first.body;
  EXPECT_EQ(http_.Request("GET", "/telemetry/v1/application-start-time").body, first.body);

  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
  } refused[] = {
      {"PUT on a POST route", "PUT", "/telemetry/v1/common-data/tier", "\"gold\""},
      {"event data not a map", "POST", "/telemetry/v1/events/foo", "[1,2]"},
      {"no event data", "POST", "/telemetry/v1/events/foo", ""},
      {"common value not a string", "POST", "/telemetry/v1/common-data/tier", "{\"a\":1}"},
      {"body cut short", "POST", "/telemetry/v1/events/foo", "{\"a\":"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer = http_.Request(c.method, c.path, c.body);
    EXPECT_GE(answer.status, 400) << answer.body;
  }
  EXPECT_TRUE(SentEvents().empty());
}

}  // namespace
}  // namespace Kest::Client
