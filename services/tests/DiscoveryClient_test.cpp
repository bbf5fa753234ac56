/*
 * Tests DiscoveryClient without its worker thread, so that results depend only on the calls, a
 * fake clock and a fixed seed. Tests hand the client server lists, parsed JSON answers or
 * requests, and then look at its cache, its current server and the lines it logged. DNS look-ups
 * go to a responder inside the test. The DiscoveryRandom tests check the jitter and back-off draws
 * on their own. Names are given in mixed case in many places because the cache keys are lower
 * case.
 */
#include "services/DiscoveryClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "foundation/tests/DnsResponder.h"
#include "platform/Network.h"

namespace Kest {
namespace {

// Clock values and deadlines are in nanoseconds, periods in seconds.
constexpr int64_t kSecond = 1000000000;

class DiscoveryClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // Level and categories are global to the process. They are opened up here because many tests
    // count log lines, and put back in TearDown.
    level_ = GetMinimumLogLevel();
    excluded_ = GetExcludedLogCategories();
    SetMinimumLogLevel(kLogOkay);
    SetExcludedLogCategories(0);
  }
  void TearDown() override {
    SetMinimumLogLevel(level_);
    SetExcludedLogCategories(excluded_);
  }

  // A client on the fake clock with a fixed seed and no worker.
  std::unique_ptr<DiscoveryClient> MakeClient(DiscoveryClientOptions options = {}) {
    // Overrides whatever the test passed in.
    options.runWorker = false;
    DiscoveryClientHooks hooks;
    // The clock reads now_ through this, so a client must not outlive the fixture.
    hooks.clock = [this] { return now_.load(); };
    hooks.seed = 12345;
    return std::make_unique<DiscoveryClient>(options, hooks);
  }

  // The whole server list, read by rotating it once round.
  static std::vector<std::string> Servers(DiscoveryClient& client, size_t count) {
    // The count must equal the length of the list; only then is the list back in its old order
    // afterwards.
    std::vector<std::string> servers;
    for (size_t i = 0; i < count; ++i) {
      servers.push_back(client.CurrentServer());
      client.RotateServers();
    }
    return servers;
  }

  size_t CountLines(const std::string& text) const {
    // Counts over all that was logged since the test began, so later expectations include earlier
    // lines.
    size_t count = 0;
    for (const auto& line : log_.Lines()) count += line.message.find(text) != std::string::npos;
    return count;
  }

  std::atomic<int64_t> now_{1000 * kSecond};
  CapturedLog log_;

 private:
  int32_t level_ = kLogWarn;
  LogCategory excluded_ = kLogXtr;
};

rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document document;
  // The iterative parser keeps its state on the heap, so deeply nested input does not use up the
  // call stack.
  document.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
  return document;
}

TEST_F(DiscoveryClientTest, ServerEntriesBecomeBaseUrls) {
  struct Case {
    const char* entry;
    const char* url;
  } cases[] = {
      {"host:1234", "http://host:1234/v2"},
      {"https://host/", "https://host/v2"},
      {"https://host/v2/", "https://host/v2"},
      {"http://host/v2", "http://host/v2"},
      {"host//", "http://host//v2"},
      {" a", "http:// a/v2"},
      {"", "http://v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto client = MakeClient();
    client->SetServers({c.entry});
    EXPECT_EQ(client->CurrentServer(), c.url);
  }
}

TEST_F(DiscoveryClientTest, SetServersShufflesLogsNewEntriesAndRotates) {
  auto client = MakeClient();
  EXPECT_EQ(client->CurrentServer(), "");
  // Rotating an empty list must do no harm.
  client->RotateServers();
  client->SetServers({"a", "b", "c", "c"});
  EXPECT_EQ(CountLines("DiscoveryClient: Updated list of discovery servers: a b c c"), 1u);
  // The log shows the entries as given, but the list itself is shuffled, so it is compared without
  // order. A multiset also proves that the second c is kept.
  std::multiset<std::string> servers;
  for (const auto& s : Servers(*client, 4)) servers.insert(s);
  EXPECT_EQ(servers, (std::multiset<std::string>{"http://a/v2", "http://b/v2", "http://c/v2",
                                                 "http://c/v2"}));

  // Rotation moves the first to the end.
  const auto before = Servers(*client, 4);
  client->RotateServers();
  const auto after = Servers(*client, 4);
  EXPECT_EQ(after, (std::vector<std::string>{before[1], before[2], before[3], before[0]}));

  // The same entries in another order are not new; one new entry is.
  client->SetServers({"c", "b", "a"});
  EXPECT_EQ(CountLines("Updated list of discovery servers"), 1u);
  client->SetServers({"c", "d"});
  EXPECT_EQ(CountLines("DiscoveryClient: Updated list of discovery servers: c d"), 1u);

  // Every order shows up over repeated shuffles.
  std::set<std::vector<std::string>> orders;
  // Fair shuffles miss at least one of the 6 orders in 60 tries about once in ten thousand, 6 x
  // (5/6)^60, and the fixed seed keeps the outcome the same from run to run.
  for (int i = 0; i < 60; ++i) {
    client->SetServers({"a", "b", "c"});
    orders.insert(Servers(*client, 3));
  }
  EXPECT_EQ(orders.size(), 6u);

  auto single = MakeClient();
  single->SetServers({"only"});
  single->RotateServers();
  EXPECT_EQ(single->CurrentServer(), "http://only/v2");
}

TEST_F(DiscoveryClientTest, RefreshesServersFromDnsTxtRecords) {
  // Atomic, as is queries, so that the responder may use them from another thread.
  std::atomic<bool> failing{false};
  std::atomic<int> queries{0};
  Testing::DnsResponder responder([&](const std::string& label) {
    ++queries;
    Testing::DnsResponder::Answer answer;
    // Response code 3 is the DNS answer for a name that does not exist. Other labels get it too,
    // so a query for the wrong name cannot pass.
    if (label != "registry" || failing) {
      answer.rcode = 3;
      return answer;
    }
    // Each string of the first record is split at commas by itself, giving a, b and c; joined
    // strings would give a and bc. The second record is not used.
    answer.records = {Testing::DnsResponder::TxtRecord({"a,b", "c"}),
                      Testing::DnsResponder::TxtRecord({"ignored"})};
    return answer;
  });
  // Set for the whole process, hence the reset to 0 at the end.
  Platform::SetDnsServerPortForTesting(responder.port());
  DiscoveryClientOptions options;
  options.dnsRefreshIntervalSeconds = 100;
  auto client = MakeClient(options);
  ASSERT_TRUE(client->Start({"given"}, "registry.kest.test"));

  client->RefreshServersFromDns();
  EXPECT_EQ(CountLines("DiscoveryClient: Performing DNS TXT lookup on: registry.kest.test"), 1u);
  EXPECT_EQ(CountLines("DiscoveryClient: Updated list of discovery servers: a b c"), 1u);
  auto servers = Servers(*client, 3);
  EXPECT_EQ(std::set<std::string>(servers.begin(), servers.end()),
            (std::set<std::string>{"http://a/v2", "http://b/v2", "http://c/v2"}));

  // Not due yet: no query.
  client->RefreshServersFromDns();
  EXPECT_EQ(queries.load(), 1);

  // The same answer again logs no update.
  now_ += 200 * kSecond;
  client->RefreshServersFromDns();
  EXPECT_EQ(queries.load(), 2);
  EXPECT_EQ(CountLines("Updated list of discovery servers"), 2u);  // "given", then a b c

  // A failed query keeps the list and still sets the next look-up time.
  failing = true;
  now_ += 200 * kSecond;
  client->RefreshServersFromDns();
  EXPECT_EQ(queries.load(), 3);
  servers = Servers(*client, 3);
  EXPECT_EQ(std::set<std::string>(servers.begin(), servers.end()),
            (std::set<std::string>{"http://a/v2", "http://b/v2", "http://c/v2"}));
  // The clock has not moved, so a third query here would mean that the failure left the look-up
  // due.
  client->RefreshServersFromDns();
  EXPECT_EQ(queries.load(), 3);
  Platform::SetDnsServerPortForTesting(0);
}

TEST_F(DiscoveryClientTest, NoDnsLookupWithoutAName) {
  auto client = MakeClient();
  ASSERT_TRUE(client->Start({"given"}, ""));
  client->RefreshServersFromDns();
  EXPECT_EQ(CountLines("Performing DNS TXT lookup"), 0u);
}

TEST(DiscoveryRandom, JitterUsesTwoOutputsOfTheGenerator) {
  DiscoveryRandom random(42);
  // The same generator by hand: x := 48271 x mod (2^31 - 1).
  uint64_t x = 42;
  // Each call advances x, so g1 and g2 must be drawn in this order.
  auto next = [&x] { return x = x * 48271 % 2147483647; };
  for (int i = 0; i < 20; ++i) {
    // The generator gives 1 to 2^31 - 2, so taking off 1 makes the values start at 0. One output
    // holds under 31 bits, too few for a double's 53, hence the second as the high part. For seed
    // 42 the first outputs are 2027382 and 1226992407, u is about 0.5714 and the factor about
    // 1.0714.
    const double g1 = static_cast<double>(next() - 1);
    const double g2 = static_cast<double>(next() - 1);
    const double range = 2147483646.0;
    const double u = (g1 + g2 * range) / (range * range);
    const double factor = 0.5 + u * (1.5 - 0.5);
    EXPECT_DOUBLE_EQ(random.JitterFactor(), factor);
  }
  // A generator that only multiplies would stay at 0 for ever if it started there.
  DiscoveryRandom zero(0);
  DiscoveryRandom one(1);
  EXPECT_EQ(zero.JitterFactor(), one.JitterFactor());  // seed 0 counts as 1
}

TEST(DiscoveryRandom, JitteredDeadlineStaysInsideHalfToOneAndAHalfPeriods) {
  DiscoveryRandom random(7);
  for (int i = 0; i < 1000; ++i) {
    // 30 seconds times a factor from 0.5 up to but not including 1.5 gives 15 to 45 seconds after
    // time 100.
    const int64_t deadline = random.JitteredDeadline(100, 30);
    EXPECT_GE(deadline, 100 + 15 * kSecond);
    EXPECT_LT(deadline, 100 + 45 * kSecond);
  }
  // No overflow for absurd periods.
  EXPECT_GT(random.JitteredDeadline(0, INT64_MAX), 0);
}

TEST(DiscoveryRandom, BackoffBoundDoublesPerFailureUpTo1024Seconds) {
  struct Case {
    uint32_t failures;
    int64_t bound;
  } cases[] = {{0, 0}, {1, 2}, {2, 4}, {10, 1024}, {12, 1024}, {UINT32_MAX, 1024}};
  DiscoveryRandom random(2024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    int64_t low = INT64_MAX;
    int64_t high = -1;
    // The widest range has 1025 values, so 20000 draws miss a given end with a chance of about
    // e^-19.5.
    for (int i = 0; i < 20000; ++i) {
      const int64_t draw = random.BackoffSeconds(c.failures);
      low = std::min(low, draw);
      high = std::max(high, draw);
    }
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, c.bound);  // a closed range: the bound itself is drawn
  }
}

TEST_F(DiscoveryClientTest, ApplicationsReaderTakesOnlyCachedApplicationsUnlessFetchingAll) {
  // "instance" may be one object or an array. The last two applications have no usable name, one
  // lacking it and one holding a number, so no setting takes them in.
  const std::string answer =
      R"({"application":[{"name":"STORE","instance":{"hostName":"s1"}},)"
      R"({"name":"Chat","instance":[{"hostName":"c1"},{"hostName":"c2"}]},)"
      R"({"instance":{"hostName":"x"}},{"name":7}]})";
  rapidjson::Document document = Parse(answer);

  auto client = MakeClient();
  client->ParseApplications(document, {});
  EXPECT_TRUE(client->cache().applications.empty());

  ApplicationCache previous;
  // Indexing alone creates the entry; the key, not its content, makes the reader accept "Chat" and
  // pass over "STORE".
  previous["chat"];
  client->ParseApplications(document, previous);
  ASSERT_EQ(client->cache().applications.size(), 1u);
  const ApplicationCacheEntry& chat = client->cache().applications.at("chat");
  EXPECT_EQ(chat.instances.size(), 2u);
  EXPECT_EQ(chat.instances.at("c1").app, "Chat");  // the answer's spelling
  EXPECT_EQ(chat.refreshTime, now_.load() + 60 * kSecond);

  DiscoveryClientOptions all;
  all.fetchAllApplications = true;
  auto everything = MakeClient(all);
  everything->ParseApplications(document, {});
  EXPECT_EQ(everything->cache().applications.size(), 2u);
  EXPECT_EQ(everything->cache().applications.count("store"), 1u);
}

TEST_F(DiscoveryClientTest, ReadersIgnoreMembersOfTheWrongType) {
  DiscoveryClientOptions all;
  all.fetchAllApplications = true;
  const char* answers[] = {
      R"({"application":null})",       R"({"application":true})",
      R"({"application":5})",          R"({"application":"STORE"})",
      R"({"application":[1,"a",[],null,{"name":["STORE"]}]})",
      R"({"application":{"name":{}}})", R"({})",
      R"([])",                         R"("applications")",
  };
  for (const char* text : answers) {
    SCOPED_TRACE(text);
    auto client = MakeClient(all);
    rapidjson::Document document = Parse(text);
    // Makes sure the text is valid JSON, so an empty cache comes from the reader and not from a
    // failed parse.
    ASSERT_FALSE(document.HasParseError());
    client->ParseApplications(document, {});
    EXPECT_TRUE(client->cache().applications.empty());
  }

  const char* instances[] = {
      R"({"name":"A","instance":null})", R"({"name":"A","instance":"x"})",
      R"({"name":"A","instance":5})",    R"({"name":"A","instance":[5,"x",null,[{"hostName":"h"}]]})",
      R"({"name":"A"})",
  };
  for (const char* text : instances) {
    SCOPED_TRACE(text);
    auto client = MakeClient(all);
    rapidjson::Document document = Parse(text);
    client->ParseApplication(document);
    // A missing or unusable instance member still gives an entry for the application, only without
    // instances. An object inside a nested array does not count as one.
    ASSERT_EQ(client->cache().applications.size(), 1u);
    EXPECT_TRUE(client->cache().applications.at("a").instances.empty());
  }
}

TEST_F(DiscoveryClientTest, FetchesWithoutServersAnswerFromTheCache) {
  auto client = MakeClient();
  ASSERT_TRUE(client->Start({}, ""));
  auto app = client->FetchApp("Store");
  // The limit only turns a hang into a failure.
  ASSERT_EQ(app.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(app.get().empty());
  EXPECT_EQ(CountLines("DiscoveryClient: No discovery servers available to retrieve instances "
                       "for application store."),
            1u);
  // The entry exists now: the next fetch is answered from it without a log.
  EXPECT_EQ(client->cache().applications.count("store"), 1u);
  EXPECT_TRUE(client->FetchApp("STORE").get().empty());
  // Still one line, so the second fetch was served from the entry although its name is spelled in
  // another case.
  EXPECT_EQ(CountLines("No discovery servers"), 1u);

  auto all = client->FetchAll();
  ASSERT_EQ(all.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(all.get().empty());
  // The full stop right after "instances" keeps this text from matching the earlier line for one
  // application.
  EXPECT_EQ(CountLines("DiscoveryClient: No discovery servers available to retrieve instances."),
            1u);
}

TEST_F(DiscoveryClientTest, WithoutServersRegistrationsAreRecordedAndNothingIsSent) {
  auto client = MakeClient();
  ASSERT_TRUE(client->Start({}, ""));
  DiscoveryInstance instance;
  instance.app = "KESTCLIENT.Host";
  instance.hostName = "127.0.0.1:1";
  client->RegisterInstance(instance);
  EXPECT_EQ(client->cache().registrations.at("kestclient.host").count("127.0.0.1:1"), 1u);
  EXPECT_EQ(CountLines("Registering"), 0u);
  EXPECT_EQ(CountLines("Sending"), 0u);

  client->ChangeInstanceStatus("kestclient.HOST", "127.0.0.1:1", InstanceStatus::kDown);
  EXPECT_EQ(client->cache().registrations.at("kestclient.host").at("127.0.0.1:1").statusToReport,
            InstanceStatus::kDown);
  // The application is known but this host name is not, so the request is logged and dropped.
  client->ChangeInstanceStatus("kestclient.host", "127.0.0.1:2", InstanceStatus::kDown);
  EXPECT_EQ(CountLines("DiscoveryClient: Ignoring instance status change request for application "
                       "kestclient.host instance 127.0.0.1:2. The instance is not registered."),
            1u);

  // Heartbeat times advance although nothing can be sent.
  const int64_t first =
      client->cache().registrations.at("kestclient.host").at("127.0.0.1:1").nextHeartbeatTime;
  // No worker runs, so time passing changes nothing by itself. The request below matches no
  // registration; handling it is what makes the client move the due heartbeat on.
  now_ += 100 * kSecond;
  client->UnregisterInstance("other", "x");
  const int64_t second =
      client->cache().registrations.at("kestclient.host").at("127.0.0.1:1").nextHeartbeatTime;
  EXPECT_GT(second, first);

  client->UnregisterInstance("KESTCLIENT.HOST", "127.0.0.1:1");
  // The application's own entry stays, since at() would throw without it; only the instance is
  // gone.
  EXPECT_EQ(client->cache().registrations.at("kestclient.host").count("127.0.0.1:1"), 0u);
  EXPECT_EQ(CountLines("Unregistering"), 0u);
}

TEST_F(DiscoveryClientTest, QueuedRequestsBeforeStartStayQueuedAndFetchesBreakAtDestruction) {
  auto client = MakeClient();
  auto fetch = client->FetchApp("a");
  EXPECT_EQ(fetch.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Destroying the client drops the promise unfulfilled, so the waiting future throws instead of
  // blocking for ever.
  client.reset();
  EXPECT_THROW(fetch.get(), std::future_error);
}

}  // namespace
}  // namespace Kest
