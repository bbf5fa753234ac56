/*
 * Tests the path an event takes out of the process: first as JSON text, then as an HTTP POST. The
 * body tests call the writing functions directly and compare exact text and byte counts. The
 * sender tests run against real local endpoints, one that stalls and one HTTPS sink that records
 * what it received, so they cover time-outs, certificate checks and error statuses. Some drive
 * HttpEventSender alone, which must be connected before it sends; others go through
 * EventCollector, where the results come back through the futures of the queued events.
 */
#include "services/EventCollectorHttpSender.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <chrono>
#include <thread>

#include "foundation/Crypto.h"
#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "remoting/binding/BuiltinTypes.h"
#include "services/tests/TelemetryDoubles.h"
#include "services/tests/TelemetrySink.h"

namespace Kest {
namespace {

using TelemetryTesting::HttpsSink;
using TelemetryTesting::SharedTestPki;

// The function under test appends to its target, so starting from an empty string leaves just the
// escaped form of the input.
std::string Escaped(std::string_view text) {
  std::string out;
  AppendEventJsonEscaped(out, text);
  return out;
}

TEST(BatchBody, EscapesEveryControlByteQuoteAndBackslash) {
  struct Case {
    const char* name;
    // Held as std::string with an explicit length where needed: built from a plain literal, "a\0b"
    // would end at its NUL and the case would test only "a".
    std::string in;
    std::string out;
  } cases[] = {
      {"quote backslash tab", "a\"b\\c\td", "a\\\"b\\\\c\\td"},
      {"short escapes", "\b\n\f\r", "\\b\\n\\f\\r"},
      {"other controls in upper-case hex", std::string("\x01\x0b\x1f", 3), "\\u0001\\u000B\\u001F"},
      {"NUL", std::string("a\0b", 3), "a\\u0000b"},
      {"slash, DEL and UTF-8 unchanged", "/\x7f\xc3\xa9", "/\x7f\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Escaped(c.in), c.out);
  }
}

TEST(BatchBody, EveryValueIsAStringOfItsKindsText) {
  // Assigning through integer indexes makes an array, whose text is JSON: [1,"x"]. A plain text
  // value, by contrast, comes out without quotes.
  BindingProperty list;
  list[0] = 1;
  list[1] = "x";
  // The seventh value is never assigned, so it checks that an empty property gives empty text.
  BindingProperty values[7];
  values[0] = true;
  values[1] = static_cast<int64_t>(-42);
  values[2] = static_cast<uint64_t>(42);
  values[3] = 1.5;
  values[4] = "text";
  values[5] = list;
  const char* expected[] = {"true", "-42", "42", "1.500000", "text", "[1,\"x\"]", ""};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(EventValueText(values[i]), expected[i]);
  }
  // 1e300 has 301 digits before the point; the point and six decimals add 7, giving 308
  // characters. A short fixed-size number buffer would cut this off.
  BindingProperty huge;
  huge = 1e300;
  EXPECT_EQ(EventValueText(huge).size(), 301u + 7u);
}

TEST(BatchBody, WritesOneObjectPerEventInQueueOrder) {
  // The first event has a quote in its type and one data member; the second has no data, so its
  // object must close right after the application, with no trailing comma.
  std::vector<CollectedEvent> events(2);
  events[0].messageType = "kest__kclient__a\"b";
  events[0].timestamp = 1700000000123;
  events[0].data["count"] = static_cast<uint64_t>(3);
  events[1].messageType = "kest__kclient__b";
  events[1].timestamp = 7;
  EXPECT_EQ(WriteEventBatchJson(events, "App"),
            "[{\"messageType\":\"kest__kclient__a\\\"b\",\"timestamp\":\"1700000000123\","
            "\"application\":\"App\",\"count\":\"3\"},"
            "{\"messageType\":\"kest__kclient__b\",\"timestamp\":\"7\",\"application\":\"App\"}]");
}

// What an event counts for the body is what the body holds of it, whatever
// its values and escapes.
TEST(BatchBody, EachEventCountsItsBytesOfTheBody) {
  BindingProperty list;
  list[0] = 1;
  list[1] = "x\"";
  struct Case {
    const char* name;
    const char* messageType;
    BindingProperty data;
  } cases[] = {
      {"no members", "kest__kclient__e", BindingProperty()},
      {"texts with escapes", "kest__\"e\n", BindingProperty()},
      {"values of every kind", "kest__kclient__e", BindingProperty()},
  };
  // The key needs escapes as well as the value, so a count that measured raw key lengths would
  // come out too small.
  cases[1].data[std::string("k\x01\t", 3)] = std::string("\"\\\b\x1f\xc3\xa9 v", 8);
  cases[2].data["b"] = true;
  cases[2].data["i"] = static_cast<int64_t>(-42);
  cases[2].data["d"] = 1e300;
  cases[2].data["l"] = list;
  // An empty property still takes up space in the body: its key, the quotes of its empty text and
  // the separators.
  cases[2].data["e"] = BindingProperty();
  std::vector<CollectedEvent> all;
  size_t sum = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CollectedEvent> one(1);
    one[0].messageType = c.messageType;
    one[0].timestamp = 1700000000123;
    one[0].data = c.data;
    // The application name contains a tab, which takes two bytes once escaped, so the count must
    // cover the escaped name too.
    const size_t bytes = EventBatchJsonBytes(one[0], "A\tpp");
    // The 2 is for the array's opening and closing brackets, which belong to no single event.
    EXPECT_EQ(WriteEventBatchJson(one, "A\tpp").size(), bytes + 2);
    sum += bytes;
    all.push_back(one[0]);
  }
  // Between events there is one comma, so three events give sum + 2 + 2. If the per-event counts
  // drifted from the writer, this total would differ.
  EXPECT_EQ(WriteEventBatchJson(all, "A\tpp").size(), sum + 2 + all.size() - 1);
}

// Sends to a collector that takes the connection and never reads.
class StalledCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty URL means there is no endpoint to stall on; the fatal assertion keeps the test body
    // from running in that case.
    ASSERT_FALSE(collector_.Url().empty());
    options_.url = collector_.Url();
  }

  // Far more than the socket buffers of both ends take.
  static constexpr size_t kStallingBytes = size_t{8} << 20;

  TelemetryTesting::StalledCollector collector_;
  HttpEventSenderOptions options_;
};

// A deadline set while a send is stalled ends it then, instead of at its
// request time-out, and a send past the deadline fails at once.
TEST_F(StalledCollector, DeadlineEndsTheSendInFlight) {
  // The last argument, 5000 ms, is the request time-out, which would end the stalled send if the
  // deadline did not.
  HttpEventSender sender(options_, 30000, 5000);
  ASSERT_TRUE(sender.Connect(0));
  std::vector<CollectedEvent> events(1);
  events[0].messageType = "kest__kclient__e";
  events[0].data["d"] = std::string(kStallingBytes, 'y');
  // Taken before the thread starts, so the deadline cannot be set less than 1500 ms after it. The
  // lower bound below then shows that the send really was stalled and did not fail early for
  // another reason.
  const auto start = std::chrono::steady_clock::now();
  std::thread stopper([&sender] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    sender.EndSendsBy(std::chrono::steady_clock::now());
  });
  // Must not be a fatal assertion: returning before the join would destroy a joinable std::thread,
  // which ends the whole test program. The join also keeps the sender alive while the thread uses
  // it.
  EXPECT_FALSE(sender.Send(events, "", "", "App"));
  const auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::milliseconds(5000));  // the request time-out
  // The deadline stays in force after the first failure, so this send has no time left and must
  // not wait on the network.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(sender.Send(events, "", "", "App"));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(100));
}

// The collector's stop with a batch stalled on its way and more waiting
// ends at kShutdownSendMs, every event failed.
TEST_F(StalledCollector, CollectorStopsWithinTheStopTime) {
  EventCollectorConfig config;
  EventCollector collector(config, nullptr);
  BindingProperty big;
  big["d"] = std::string(kStallingBytes, 'y');
  std::vector<std::future<EventCollectorResult>> futures;
  futures.push_back(collector.QueueEvent("kest__kclient__big", big));
  // The worker's first check takes it at once.
  ASSERT_TRUE(collector.StartWithHttpSender(options_));
  // The pending count falls to 0 when the worker takes the batch, not when its send ends, so this
  // loop can finish while the send is stalled. The 10 s limit keeps a worker that never runs from
  // hanging the test.
  const auto taken = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (collector.PendingCountForTesting() != 0 && std::chrono::steady_clock::now() < taken) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Gives the worker time to get from taking the batch to being blocked in the send.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // 400 events are more than one batch of 300 holds, so the stop has several batches to give up,
  // not just the one in flight.
  for (int i = 0; i < 400; ++i) {
    BindingProperty data;
    data["i"] = i;
    futures.push_back(collector.QueueEvent("kest__kclient__n", data));
  }
  const auto start = std::chrono::steady_clock::now();
  collector.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(kShutdownSendMs + 2000));
  for (auto& future : futures) {
    // Checked before get(), which would block forever on a promise the stop left unresolved.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(future.get().IsFailure());
  }
}

// Sends batches through a real HttpEventSender to the python sink.
class SenderAgainstSink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SharedTestPki().ok) << "openssl could not make the test CA";
    ca_ = ReadDerCertificate(SharedTestPki().caDer.data(), SharedTestPki().caDer.size());
    ASSERT_NE(ca_, nullptr);
  }
  // Runs even when SetUp fails part-way. ca_ starts as null and X509_free ignores null, so that
  // path needs no check.
  void TearDown() override { X509_free(ca_); }

  // Hands out the fixture's own certificate pointer. The senders and collectors live inside the
  // test bodies, so they are gone before TearDown frees it.
  HttpEventSenderOptions Options(const HttpsSink& sink, bool trustCa) {
    HttpEventSenderOptions options;
    options.url = sink.Url();
    if (trustCa) options.caCertificates.push_back(ca_);
    return options;
  }

  static std::vector<CollectedEvent> OneEvent(const std::string& value) {
    std::vector<CollectedEvent> events(1);
    events[0].messageType = "kest__kclient__app_start";
    events[0].timestamp = 1700000000000;
    events[0].data["value"] = value;
    events[0].data["ratio"] = 1.5;
    return events;
  }

  X509* ca_ = nullptr;
};

TEST_F(SenderAgainstSink, PostsAJsonArrayThatParses) {
  HttpsSink sink;
  ASSERT_TRUE(sink.Running());
  HttpEventSender sender(Options(sink, true), 30000, 5000);
  ASSERT_TRUE(sender.Connect(0));
  // The value puts a backslash followed by the letter t right before a real tab. They must come
  // out as \\t and \t; mixing them up would change the text after parsing.
  const std::string value = std::string("q\"b\\t\t\x01 \xc3\xa9", 10);
  ASSERT_TRUE(sender.Send(OneEvent(value), "host", "", "App"));
  const auto records = sink.WaitForRecords(1, 30000);
  ASSERT_EQ(records.size(), 1u);
  const BindingProperty& record = records[0];
  EXPECT_EQ(record.GetMember("path").AsString(), "/messages");
  EXPECT_EQ(record.GetMember("connection").AsString(), "close");
  ASSERT_TRUE(record.GetMember("parsed").AsBool());
  const BindingProperty& event = record.GetMember("events").GetElement(0);
  EXPECT_EQ(event.GetMember("messageType").AsString(), "kest__kclient__app_start");
  EXPECT_EQ(event.GetMember("timestamp").AsString(), "1700000000000");
  EXPECT_EQ(event.GetMember("application").AsString(), "App");
  EXPECT_EQ(event.GetMember("value").AsString(), value);
  EXPECT_EQ(event.GetMember("ratio").AsString(), "1.500000");
  // The host given to Send must not turn up as a member of the event.
  EXPECT_FALSE(event.HasMember("host"));
  const std::string& body = record.GetMember("body").AsString();
  // The parsed value alone would also match other valid escapes, such as a different spelling of
  // the tab, so the raw body is checked for the exact form.
  EXPECT_NE(body.find("q\\\"b\\\\t\\t\\u0001 \xc3\xa9"), std::string::npos) << body;
}

TEST_F(SenderAgainstSink, TrustDecidesTheHandshake) {
  HttpsSink sink;
  ASSERT_TRUE(sink.Running());
  struct Case {
    const char* name;
    bool trustCa;
    bool verifyPeer;
    bool sent;
  } cases[] = {
      {"the CA list verifies the test CA", true, true, true},
      {"an unknown issuer fails", false, true, false},
      {"verifyPeer false accepts an untrusted certificate", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpEventSenderOptions options = Options(sink, c.trustCa);
    options.verifyPeer = c.verifyPeer;
    HttpEventSender sender(options, 30000, 5000);
    // Connect succeeds in every case, even with the unknown issuer; the certificate check shows
    // only in the result of Send.
    ASSERT_TRUE(sender.Connect(0));
    EXPECT_EQ(sender.Send(OneEvent("v"), "", "", "App"), c.sent);
  }
}

TEST_F(SenderAgainstSink, ErrorStatusAndSilenceFailTheBatch) {
  HttpsSink failing("500");
  HttpsSink silent("hang");
  ASSERT_TRUE(failing.Running() && silent.Running());
  HttpEventSender toFailing(Options(failing, true), 30000, 5000);
  ASSERT_TRUE(toFailing.Connect(0));
  EXPECT_FALSE(toFailing.Send(OneEvent("v"), "", "", "App"));
  // Exactly one record: the request did reach the sink, and the sender did not repeat it after the
  // error status.
  EXPECT_EQ(failing.Records().size(), 1u);

  HttpEventSender toSilent(Options(silent, true), 30000, 5000);
  ASSERT_TRUE(toSilent.Connect(0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(toSilent.Send(OneEvent("v"), "", "", "App"));
  const auto took = std::chrono::steady_clock::now() - start;
  // The window shows that the 5000 ms limit ended the wait and not the 30000 ms one; 100 ms is
  // allowed below it for timer differences.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST_F(SenderAgainstSink, CollectorReportsARefusedBatch) {
  HttpsSink sink("500");
  ASSERT_TRUE(sink.Running());
  CapturedLog log;
  EventCollectorConfig config;
  // Without a worker nothing is sent while the events are queued, so Shutdown sends both in one
  // batch and the sink sees a single request.
  config.asynchronous = false;
  EventCollector collector(config, nullptr);
  ASSERT_TRUE(collector.StartWithHttpSender(Options(sink, true)));
  BindingProperty data;
  data["k"] = "v";
  auto first = collector.QueueEvent("kest__kclient__a", data);
  auto second = collector.QueueEvent("kest__kclient__b", data);
  collector.Shutdown();
  EXPECT_EQ(sink.Records().size(), 1u);
  // Futures cannot be copied, so the loop goes over pointers to them. Both events must fail, since
  // they shared the refused batch.
  for (auto* future : {&first, &second}) {
    EventCollectorResult result = future->get();
    ASSERT_TRUE(result.IsFailure());
    EXPECT_STREQ(result.GetFailure().GetMessage(), "Failed to send event.");
  }
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("Failed to send collected events.", &line));
  EXPECT_EQ(line.level, kLogError);
}

TEST_F(SenderAgainstSink, NotConnectedOrRefusedSendsNothing) {
  HttpsSink sink;
  ASSERT_TRUE(sink.Running());
  HttpEventSender sender(Options(sink, true), 30000, 5000);
  EXPECT_FALSE(sender.IsConnected());
  EXPECT_FALSE(sender.Send(OneEvent("v"), "", "", "App"));
  // Connecting and then disconnecting covers the second way to be without a connection; the sink's
  // empty record at the end covers both attempts.
  ASSERT_TRUE(sender.Connect(0));
  sender.Disconnect();
  EXPECT_FALSE(sender.Send(OneEvent("v"), "", "", "App"));
  EXPECT_TRUE(sink.Records().empty());
}

TEST_F(SenderAgainstSink, CollectorSends300QueuedEventsAsOnePost) {
  HttpsSink sink;
  ASSERT_TRUE(sink.Running());
  EventCollectorConfig config;
  config.applicationName = "App";
  EventCollector collector(config, nullptr);
  ASSERT_TRUE(collector.StartWithHttpSender(Options(sink, true)));
  // The worker's first check sends at once; the next comes a second later.
  BindingProperty warmUp;
  warmUp["i"] = -1;
  collector.QueueEvent("kest__kclient__warm_up", warmUp);
  // Waiting for the warm-up post puts the 300 events after the first check. Queued earlier, some
  // of them could leave with it and split the batch.
  ASSERT_EQ(sink.WaitForRecords(1, 30000).size(), 1u);
  BindingProperty data;
  for (int i = 0; i < 300; ++i) {
    // The same object is changed and queued again. The values "0" and "299" checked below show
    // that each event kept its own data as well as its place in the order.
    data["i"] = i;
    collector.QueueEvent("kest__kclient__n", data);
  }
  const auto records = sink.WaitForRecords(2, 30000);
  ASSERT_EQ(records.size(), 2u);
  const BindingProperty& events = records[1].GetMember("events");
  ASSERT_EQ(events.Size(), 300u);
  EXPECT_EQ(events.GetElement(0).GetMember("i").AsString(), "0");
  EXPECT_EQ(events.GetElement(299).GetMember("i").AsString(), "299");
}

TEST_F(SenderAgainstSink, CarriesAMegabyteOfText) {
  HttpsSink sink;
  ASSERT_TRUE(sink.Running());
  HttpEventSender sender(Options(sink, true), 30000, 5000);
  ASSERT_TRUE(sender.Connect(0));
  // 1,048,576 characters, two of which need escapes: the quote becomes 2 bytes and \x02 becomes 6,
  // so the text takes 1,048,582 bytes in the body. They sit near the start, so an error there
  // would shift everything after them.
  std::string big(1 << 20, 'x');
  big[100] = '"';
  big[200] = '\x02';
  ASSERT_TRUE(sender.Send(OneEvent(big), "", "", "App"));
  const auto records = sink.WaitForRecords(1, 30000);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].GetMember("events").GetElement(0).GetMember("value").AsString(), big);
}

TEST_F(SenderAgainstSink, EmptyEndpointConnectsNowhereAndLogsNothing) {
  CapturedLog log;
  // Lowers the threshold so that less severe messages would be captured too; the last line of the
  // test sets it back to the warning level for the tests that follow.
  SetMinimumLogLevel(kLogOkay);
  auto record = std::make_shared<TelemetryTesting::RecordedBatches>();
  EventCollectorConfig config;
  config.asynchronous = false;
  EventCollector collector(config, nullptr);
  HttpEventSenderOptions options;
  ASSERT_TRUE(collector.StartWithHttpSender(options));
  BindingProperty data;
  data["k"] = "v";
  auto future = collector.QueueEvent("kest__kclient__x", data);
  collector.Shutdown();
  // With no endpoint set the event still counts as sent: its future resolves without a failure.
  EXPECT_FALSE(future.get().IsFailure());
  CapturedLog::Line line;
  EXPECT_FALSE(log.Find("Failed", &line));
  SetMinimumLogLevel(kLogWarn);
}

}  // namespace
}  // namespace Kest
