/*
 * Sends HTTP requests to the telemetry routes and checks both the answers and the events that the
 * sender finally hands over. Common data posted earlier is added to later events under a "common."
 * prefix, next to the caller's own members, with values as text. Events are collected in a shared
 * record that outlives the sender, and reading them destroys the sender first, so a test makes its
 * requests before it looks at the events.
 */
#include "kClient/api/TelemetryAppModule.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "foundation/tests/CapturedLog.h"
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
  // The sampler and the event sender are owned by the telemetry sender, but they write to objects
  // shared with the fixture, so the results remain readable after it is gone. Routes are
  // registered before the server starts.
  void SetUp() override {
    TelemetrySenderOptions options;
    options.sampler = std::make_unique<CountingSampler>(restarts_);
    options.eventSender = std::make_unique<RecordingSender>(record_);
    sender_ = std::make_unique<TelemetrySender>("App", "1.2.3.4", "machine-1", "kest__kclient__",
                                                "", kStartTime, std::move(options));
    RegisterTelemetryApi(http_.Server(), *sender_);
    ASSERT_TRUE(http_.Start());
  }

  // Destroying the sender flushes what is still queued. The routes were registered with that same
  // sender, so no telemetry request may follow this call.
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
  const HttpAnswer gold = http_.Request("POST", "/telemetry/v1/common-data/tier", "\"gold\"");
  EXPECT_EQ(gold.status / 100, 2) << gold.body;
  // A second post for the same key replaces the value; the event below carries "silver".
  EXPECT_EQ(http_.Request("POST", "/telemetry/v1/common-data/tier", "\"silver\"").status / 100, 2);
  const HttpAnswer posted =
      http_.Request("POST", "/telemetry/v1/events/foo", R"({"a":5,"b":"x","c":{"d":[1]}})");
  EXPECT_EQ(posted.status / 100, 2) << posted.body;
  const std::vector<CollectedEvent> events = SentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].messageType, "kest__kclient__foo");
  // Member values become text: the number 5 is "5", a string loses its quotes, and a map is kept
  // as compact JSON.
  EXPECT_EQ(Member(events[0], "a"), "5");
  EXPECT_EQ(Member(events[0], "b"), "x");
  EXPECT_EQ(Member(events[0], "c"), R"({"d":[1]})");
  EXPECT_EQ(Member(events[0], "common.tier"), "silver");
  EXPECT_EQ(Member(events[0], "common.machine_id"), "machine-1");
}

// What a refused common-data post leaves: nothing of it in later events,
// while a replacement past the key count is sent. A key past its bound is
// refused while there is room for keys, and takes none of it.
TEST_F(TelemetryApi, RefusedCommonDataIsNotSent) {
  const std::string path = "/telemetry/v1/common-data/";
  // One byte past the bound, so it is the smallest key that must be refused.
  const std::string longKey(kMaxCommonDataKeyBytes + 1, 'k');
  const HttpAnswer longer = http_.Request("POST", path + longKey, "\"1\"");
  EXPECT_EQ(longer.status, 413) << longer.body;
  // Fills the table to its limit. Had the refused long key taken a place, the last post of this
  // loop would fail.
  for (size_t i = 0; i < kMaxCommonDataKeys; ++i) {
    ASSERT_EQ(http_.Request("POST", path + "c" + std::to_string(i), "\"1\"").status, 204);
  }
  const HttpAnswer past = http_.Request("POST", path + "new", "\"1\"");
  EXPECT_EQ(past.status, 413) << past.body;
  // The key exists already, so the key count cannot be the reason for the refusal; the value is
  // one byte too long, not counting its JSON quotes.
  const HttpAnswer large = http_.Request(
      "POST", path + "c1", "\"" + std::string(kMaxCommonDataValueBytes + 1, 'v') + "\"");
  EXPECT_EQ(large.status, 413) << large.body;
  // Replacing a value needs no new place, so it succeeds although the table is full.
  EXPECT_EQ(http_.Request("POST", path + "c0", "\"2\"").status, 204);
  ASSERT_EQ(http_.Request("POST", "/telemetry/v1/events/foo", "{}").status / 100, 2);
  const std::vector<CollectedEvent> events = SentEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Member(events[0], "common.c0"), "2");
  // The refused replacement left the earlier value in place instead of clearing it.
  EXPECT_EQ(Member(events[0], "common.c1"), "1");
  EXPECT_FALSE(events[0].data.HasMember("common.new"));
  EXPECT_FALSE(events[0].data.HasMember("common." + longKey));
}

TEST_F(TelemetryApi, PerfInfoEventsCarryTheFiguresOfTheirWindow) {
  EXPECT_EQ(http_.Request("POST", "/telemetry/v1/events-with-perf-info/perf", "{}").status / 100,
            2);
  EXPECT_EQ(http_.Request("POST", "/telemetry/v1/events-with-perf-info/perf", "{}").status / 100,
            2);
  const std::vector<CollectedEvent> events = SentEvents();
  ASSERT_EQ(events.size(), 2u);
  // Each event closes a sampling window and opens the next, so two posts in a row carry windows 1
  // and 2.
  EXPECT_EQ(Member(events[0], "perf.primary.window"), "1");
  EXPECT_EQ(Member(events[1], "perf.primary.window"), "2");
  // Averages are sent as text with three decimals.
  EXPECT_EQ(Member(events[1], "perf.primary.cpuavg"), "1.250");
}

TEST_F(TelemetryApi, StartTimeStaysAndWrongCallsAreRefused) {
  HttpAnswer first = http_.Request("GET", "/telemetry/v1/application-start-time");
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find(std::to_string(kStartTime)), std::string::npos) << first.body;
  // The start time is a fixed property of the sender, so a later request must give the same
  // answer, byte for byte.
  EXPECT_EQ(http_.Request("GET", "/telemetry/v1/application-start-time").body, first.body);

  // The cases cover a wrong method, a wrong JSON type for the body, a missing body and JSON that
  // ends too early.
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
  // A refused request must leave nothing behind in the queue, not even an empty event.
  EXPECT_TRUE(SentEvents().empty());
}

// The log record of each event: "The following message ...:", the event
// name, one line per data member.
TEST_F(TelemetryApi, ControlCharactersOfTheCallerAreEscapedInTheEventsLogRecord) {
  CapturedLog log;
  // The record is logged at OKAY, for the log file.
  const int32_t minimum = GetMinimumLogLevel();
  SetMinimumLogLevel(kLogOkay);
  // Restores the log level even when a failed ASSERT leaves the test early; otherwise the lowered
  // level would carry over into later tests.
  struct Restore {
    int32_t level;
    ~Restore() { SetMinimumLogLevel(level); }
  } restore{minimum};
  // Finds the record that holds the given text as a complete line, with a line break on both
  // sides. A raw break inside an event name would split that line, so the record would not be
  // found; an empty result means no match.
  auto record = [&log](const std::string& eventLine) {
    for (const CapturedLog::Line& line : log.Lines()) {
      if (line.message.find("\n" + eventLine + "\n") != std::string::npos) return line.message;
    }
    return std::string();
  };
  const std::string body = R"({"mark":"kept"})";
  // An event without special characters sets the standard: its record shows how many lines one
  // data member should produce.
  ASSERT_EQ(http_.Request("POST", "/telemetry/v1/events/evREF", body).status / 100, 2);
  const std::string reference = record("Event Name: kest__kclient__evREF");
  ASSERT_NE(reference, "");
  // Control characters arrive in two ways: percent-encoded in the path, where %0A is a line feed
  // and %7C a bar, and as JSON escapes in the body. The expected texts hold a backslash followed
  // by letters, so "\\n" stands for two visible characters and not for a line break.
  struct Case {
    const char* name;
    const char* path;
    const char* body;
    const char* eventLine;
    const char* dataLine;
    const char* collisionLine = nullptr;  // the whole record of a colliding key
  } cases[] = {
      {"NUL in the event type", "/telemetry/v1/events/evMARK%00cut", R"({"mark":"kept"})",
       "Event Name: kest__kclient__evMARK\\u0000cut", "mark: kept"},
      {"CR in a data key", "/telemetry/v1/events/evCR", R"({"mark\r":"kept"})",
       "Event Name: kest__kclient__evCR", "mark\\r: kept"},
      {"LF in the event type",
       "/telemetry/v1/events/evNL%0A000001.000%7C%20%20ERROR%7C%20FORGED%20LINE",
       R"({"mark":"kept"})", "Event Name: kest__kclient__evNL\\n000001.000|  ERROR| FORGED LINE",
       "mark: kept"},
      {"ESC and LF in a data value", "/telemetry/v1/events/evVAL",
       R"({"mark":"ke\u001bpt\n000001.000|  ERROR| FORGED"})", "Event Name: kest__kclient__evVAL",
       "mark: ke\\u001bpt\\n000001.000|  ERROR| FORGED"},
      {"LF in the type of an event whose key collides", "/telemetry/v1/events/evKEY%0AFORGED",
       R"({"mark":"kept","common.machine_id":"mine"})", "Event Name: kest__kclient__evKEY\\nFORGED",
       "mark: kept",
       "eventData key collision, eventName=\"evKEY\\nFORGED\" key=\"common.machine_id\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(http_.Request("POST", c.path, c.body).status / 100, 2);
    const std::string message = record(c.eventLine);
    ASSERT_NE(message, "");
    // The data line must also stand alone between two line breaks, which shows that an escaped key
    // or value stayed on its own line.
    EXPECT_NE(message.find(std::string("\n").append(c.dataLine).append("\n")), std::string::npos)
        << message;
    // As many lines as the clean event's, none with a CR.
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'),
              std::count(reference.begin(), reference.end(), '\n'))
        << message;
    EXPECT_EQ(message.find('\r'), std::string::npos) << message;
    // The sender adds common.machine_id itself, so a caller's member of that name collides and is
    // reported in a separate record. That record quotes the event type without its prefix and must
    // escape it too.
    if (c.collisionLine != nullptr) {
      CapturedLog::Line collision;
      // The search text is just the start of the message; comparing the whole message afterwards
      // is what proves the escaping.
      ASSERT_TRUE(log.Find("eventData key collision", &collision));
      EXPECT_EQ(collision.message, c.collisionLine);
    }
  }
}

}  // namespace
}  // namespace Kest::Client
