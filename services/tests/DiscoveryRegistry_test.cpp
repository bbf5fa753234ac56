// The discovery client against the fake registry of DiscoveryFakeRegistry.h.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "services/DiscoveryClient.h"
#include "services/tests/DiscoveryFakeRegistry.h"
#include "services/tests/HttpClientPeers.h"

namespace Kest {
namespace {

using Testing::RegistryRequest;
using namespace std::chrono_literals;

// One second in nanoseconds, the unit in which the clock hook answers; offset_ is moved in
// multiples of it.
constexpr int64_t kSecond = 1000000000;
// Upper case in part, while the expected paths and log lines use kestclient.testhost. Tests that
// use it thus also cover the lower-casing done by the client.
constexpr const char* kApp = "KESTCLIENT.testhost";
// The colon appears as %3A in request paths but unchanged in log lines and bodies.
constexpr const char* kHost = "127.0.0.1:4567";

// The steady clock in nanoseconds, the base to which the clock hook adds offset_. Client time
// therefore keeps running by itself and tests merely push it forward.
int64_t RealNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Gives each test its own registry process, log capture and client. Tests move offset_ to let
// heartbeats, refreshes and back-offs fall due, then watch the result in two places: the requests
// the registry recorded and the lines in log_. The work is done by the client's worker, so results
// are polled with a bound unless the calling thread has produced them itself.
class DiscoveryRegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(registry_.running());
    level_ = GetMinimumLogLevel();
    excluded_ = GetExcludedLogCategories();
    // Many tests count or wait for log lines, so the level is lowered and no category is excluded
    // while a test runs.
    SetMinimumLogLevel(kLogOkay);
    SetExcludedLogCategories(0);
  }
  void TearDown() override {
    // The client goes first: its worker calls the clock hook, which reads offset_ through this
    // fixture, and it may log until it has stopped.
    client_.reset();
    SetMinimumLogLevel(level_);
    SetExcludedLogCategories(excluded_);
  }

  // A started client with a worker, on a clock the test can move forward;
  // its server is the registry, or `server` when given.
  DiscoveryClient& Start(DiscoveryClientOptions options = {}, bool withServer = true,
                         const Testing::FakeRegistry* server = nullptr,
                         const std::string& caFile = {}) {
    DiscoveryClientHooks hooks;
    // Called from the worker while the test adds to offset_, hence the atomic.
    hooks.clock = [this] { return RealNow() + offset_.load(); };
    hooks.caFile = caFile;
    // A new client replaces the one held so far, which ends references returned by earlier calls.
    client_ = std::make_unique<DiscoveryClient>(options, hooks);
    const std::string entry = (server != nullptr ? *server : registry_).Entry();
    EXPECT_TRUE(client_->Start(
        withServer ? std::vector<std::string>{entry} : std::vector<std::string>{}, ""));
    return *client_;
  }

  static DiscoveryInstance HostInstance(const std::string& hostName = kHost) {
    DiscoveryInstance instance;
    instance.app = kApp;
    instance.hostName = hostName;
    instance.ipAddr = "127.0.0.1";
    instance.metadata["version"] = "1.0.0";
    return instance;
  }

  std::string AppPath(const std::string& app = "kestclient.testhost") const {
    // The client sends application names in lower case, so app must be given that way to match a
    // recorded path.
    return "/v2/apps/" + app;
  }

  size_t CountLines(const std::string& text) const {
    size_t count = 0;
    // Adds one for a line that holds the text anywhere, however often. A short text such as
    // "Failed to register" thus counts the lines of every application and server.
    for (const auto& line : log_.Lines()) count += line.message.find(text) != std::string::npos;
    return count;
  }

  // Waits until count lines hold text; bounded.
  bool WaitForLines(const std::string& text, size_t count = 1, int timeoutMs = 5000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The count runs from the start of the test, not from this call. To wait for a further event,
    // pass the number already seen plus one, as with the second "Sending Register" below.
    while (CountLines(text) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  static std::vector<DiscoveryInstance> Get(std::future<DiscoveryInstanceList> future) {
    // A lost answer ends in a failure after 30 s instead of a hang. The empty list returned then
    // looks like a real empty answer, but ADD_FAILURE has already marked the test.
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return future.get();
  }

  Testing::FakeRegistry registry_;
  CapturedLog log_;
  std::atomic<int64_t> offset_{0};
  // Declared after the members its worker uses, so it is also destroyed before them should
  // TearDown not have reset it.
  std::unique_ptr<DiscoveryClient> client_;

 private:
  // These two starting values are what TearDown sets when SetUp stopped before saving the real
  // ones.
  int32_t level_ = kLogWarn;
  LogCategory excluded_ = kLogXtr;
};

TEST_F(DiscoveryRegistryTest, RegistersWithTheInstanceBody) {
  DiscoveryClient& client = Start();
  client.RegisterInstance(HostInstance());
  // The caller's own update step started the transfer.
  EXPECT_EQ(CountLines("DiscoveryClient: Sending Register request: POST " + registry_.BaseUrl() +
                       "/apps/kestclient.testhost"),
            1u);
  EXPECT_EQ(CountLines("DiscoveryClient: Queueing RegisterInstance request for application "
                       "kestclient.testhost instance 127.0.0.1:4567"),
            1u);
  EXPECT_EQ(CountLines("DiscoveryClient: Registering application kestclient.testhost instance "
                       "127.0.0.1:4567 on " + registry_.BaseUrl()),
            1u);
  // The request itself leaves asynchronously, so the registry is polled, unlike the log lines
  // above.
  auto posts = registry_.WaitFor("POST", AppPath());
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Header("content-type"), "application/json");
  EXPECT_EQ(posts[0].Header("user-agent"), "KestServiceDiscovery/0.4.1");
  DiscoveryInstance sent = HostInstance();
  sent.app = "kestclient.testhost";  // application names enter the client lower-cased
  // The body on the wire must be exactly what the writer gives for the lower-cased instance.
  EXPECT_EQ(posts[0].body, BuildInstanceJson(sent));
}

TEST_F(DiscoveryRegistryTest, UserAgentNamesTheClientOnlyWithNameAndVersion) {
  struct Case {
    const char* name;
    const char* version;
    const char* agent;
  } cases[] = {
      {"", "", "KestServiceDiscovery/0.4.1"},
      {"", "2.0", "KestServiceDiscovery/0.4.1"},
      {"Launcher", "", "KestServiceDiscovery/0.4.1"},
      {"Launcher", "2.0", "KestServiceDiscovery/0.4.1 Launcher/2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    // The cases share one registry and WaitFor returns every recorded match, so the POST of the
    // previous case would make the count 2.
    registry_.Reset();
    DiscoveryClientOptions options;
    options.clientName = c.name;
    options.clientVersion = c.version;
    Start(options).RegisterInstance(HostInstance());
    auto posts = registry_.WaitFor("POST", AppPath());
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].Header("user-agent"), c.agent);
    // Stops the worker before the next Reset, so that a late request cannot land in the next
    // case's record.
    client_.reset();
  }
}

TEST_F(DiscoveryRegistryTest, HeartbeatsReportTheStatusAndUnregisterDeletes) {
  DiscoveryClientOptions options;
  options.heartbeatIntervalSeconds = 1;
  DiscoveryClient& client = Start(options);
  // The blank and the slash must be escaped to %20 and %2F; a bare slash would start another path
  // segment.
  client.RegisterInstance(HostInstance("a b/c"));
  ASSERT_EQ(registry_.WaitFor("POST", AppPath()).size(), 1u);

  const std::string status = AppPath() + "/a%20b%2Fc/status?value=";
  // Twice the heartbeat interval of 1 s, so a heartbeat is due wherever the worker stood.
  offset_ += 2 * kSecond;
  EXPECT_EQ(registry_.WaitFor("PUT", status + "UP").size(), 1u);

  client.ChangeInstanceStatus(kApp, "a b/c", InstanceStatus::kOutOfService);
  offset_ += 2 * kSecond;
  // The status is part of the query, so the PUT after the change has a path of its own and is not
  // mixed up with the earlier one.
  EXPECT_EQ(registry_.WaitFor("PUT", status + "OUT_OF_SERVICE").size(), 1u);

  client.UnregisterInstance(kApp, "a b/c");
  auto deletes = registry_.WaitFor("DELETE", AppPath() + "/a%20b%2Fc");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].Header("user-agent"), "KestServiceDiscovery/0.4.1");
  EXPECT_EQ(CountLines("DiscoveryClient: Unregistering application kestclient.testhost instance "
                       "a b/c from " + registry_.BaseUrl()),
            1u);

  // No more heartbeats once unregistered, and destruction sends nothing.
  const size_t before = registry_.Requests().size();
  // Five intervals pass at once. A heartbeat still scheduled would reach the registry during the
  // pause and raise the count.
  offset_ += 5 * kSecond;
  std::this_thread::sleep_for(150ms);
  client_.reset();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(registry_.Requests().size(), before);
}

TEST_F(DiscoveryRegistryTest, FailedHeartbeatReRegistersWithoutRotating) {
  // The rule must match the path as sent, with the escaped host and the query.
  ASSERT_TRUE(registry_.SetRules(R"({"PUT /v2/apps/kestclient.testhost/127.0.0.1%3A4567/status?value=UP":[{"status":404}]})"));
  DiscoveryClientOptions options;
  // Far longer than the test runs, so the heartbeat comes from the clock move below and not from
  // elapsed time.
  options.heartbeatIntervalSeconds = 1000;
  DiscoveryClient& client = Start(options);
  client.RegisterInstance(HostInstance());
  ASSERT_EQ(registry_.WaitFor("POST", AppPath()).size(), 1u);
  offset_ += 2000 * kSecond;
  // 22 is libcurl's code for an HTTP status of 400 or more, here the 404.
  ASSERT_TRUE(WaitForLines("DiscoveryClient: Failed to heartbeat application kestclient.testhost "
                           "instance 127.0.0.1:4567 on server " + registry_.BaseUrl() +
                           ". libcurl returned 22: "));
  const auto failed = std::chrono::steady_clock::now();
  EXPECT_EQ(CountLines(". Re-registering instance."), 1u);
  // A back-off of 0 to 2 s on the real clock, then the POST again (bounded
  // far above that for a loaded machine, far below the heartbeat interval).
  EXPECT_EQ(registry_.WaitFor("POST", AppPath(), 2, 30000).size(), 2u);
  // With the bound of 2^failures seconds, one failure gives at most 2 s. Anything near the
  // interval of 1000 s would mean that the registration waited for the next heartbeat.
  EXPECT_LT(std::chrono::steady_clock::now() - failed, 20s);
}

TEST_F(DiscoveryRegistryTest, FailedRegistrationsBackOffAndASuccessResetsIt) {
  ASSERT_TRUE(registry_.SetRules(R"({"POST /v2/apps/kestclient.testhost":[{"status":500}]})"));
  DiscoveryClientOptions options;
  // Twelve steps of 2000 s come to 24,000 s, far below this interval, so heartbeats stay out of
  // the way.
  options.heartbeatIntervalSeconds = 1000000;
  DiscoveryClient& client = Start(options);
  client.RegisterInstance(HostInstance());
  // Each failure raises the bound; moving the clock lets every delay pass.
  // A draw of 0 retries at once, so a round may see more than one failure.
  for (int round = 0; round < 40 && CountLines("Failed to register") < 12; ++round) {
    // Taken before the clock moves, so a failure that arrives in between still counts as progress
    // for this round.
    const size_t seen = CountLines("Failed to register");
    // The worker may take its deadline just after a move: keep moving.
    bool failed = false;
    for (int step = 0; step < 50 && !failed; ++step) {
      // Longer than the longest possible delay of 2^10 = 1024 s, so one step is enough once the
      // worker has set its deadline. Fifty steps of 100 ms bound a round to about 5 s.
      offset_ += 2000 * kSecond;
      failed = WaitForLines("Failed to register", seen + 1, 100);
    }
    ASSERT_TRUE(failed);
  }
  // Twelve failures go past the cap of ten, so the largest bound is in use for the last ones.
  ASSERT_GE(CountLines("Failed to register"), 12u);
  // Equal counts mean that every failure line has this full text, with this server and this error.
  EXPECT_EQ(CountLines("DiscoveryClient: Failed to register application kestclient.testhost "
                       "instance 127.0.0.1:4567 on server " + registry_.BaseUrl() +
                       ". libcurl returned 22: The requested URL returned error: 500. Retrying."),
            CountLines("Failed to register"));
  // Every delay lies within 2^min(failures, 10) seconds of its failure.
  const std::regex delaying("DiscoveryClient: Delaying Register request for (\\d+) seconds\\.");
  uint32_t failures = 0;
  size_t delays = 0;
  // Goes through the lines in the order they were logged, so failures holds the number of failed
  // attempts before the delay being checked.
  for (const auto& line : log_.Lines()) {
    if (line.message.find("Failed to register") != std::string::npos) ++failures;
    std::smatch match;
    if (!std::regex_search(line.message, match, delaying)) continue;
    ++delays;
    // The third failure allows up to 8 s; the twelfth allows 1024 s and not 4096, because the
    // exponent stops at 10.
    EXPECT_LE(std::stoll(match[1]), int64_t{1} << std::min(failures, 10u)) << line.message;
  }
  // Without a single match the loop would have checked nothing.
  EXPECT_GT(delays, 0u);

  // Let the next one through: the request after a success starts at once.
  ASSERT_TRUE(registry_.SetRules(R"({"POST /v2/apps/kestclient.testhost":[{"status":204}]})"));
  // With a timeout of 0 WaitFor looks once and returns what is there, so this is a snapshot of the
  // POSTs so far and the 100 is not waited for.
  const size_t before = registry_.WaitFor("POST", AppPath(), 100, 0).size();
  offset_ += 2000 * kSecond;
  ASSERT_EQ(registry_.WaitFor("POST", AppPath(), before + 1).size(), before + 1);
  std::this_thread::sleep_for(200ms);  // the worker sees the answer
  client.UnregisterInstance(kApp, kHost);
  // Read without waiting: the calling thread has started the transfer by now. After a failure the
  // request could have been held back by a delay instead.
  EXPECT_EQ(CountLines("DiscoveryClient: Sending Unregister request: DELETE"), 1u);
  EXPECT_EQ(registry_.WaitFor("DELETE", AppPath() + "/127.0.0.1%3A4567").size(), 1u);
}

TEST_F(DiscoveryRegistryTest, DestroyingAClientWithADelayedRequestSendsNothingMore) {
  ASSERT_TRUE(registry_.SetRules(R"({"POST /v2/apps/kestclient.testhost":[{"status":500}]})"));
  Start().RegisterInstance(HostInstance());
  // A back-off drawn as 0 retries at once, so it can take several failures until a delay is
  // logged; hence the longer wait. The clock is not moved, so the delayed request is still pending
  // when the client is destroyed.
  ASSERT_TRUE(WaitForLines("DiscoveryClient: Delaying Register request for", 1, 8000));
  client_.reset();
  // Counted after the destruction, so a request sent later is what would change it.
  const size_t before = registry_.Requests().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(registry_.Requests().size(), before);
}

TEST_F(DiscoveryRegistryTest, QueueMergesRequestsForTheSameInstance) {
  // The first registration is held by the registry while the others queue.
  ASSERT_TRUE(registry_.SetRules(R"({"POST /v2/apps/blocker":[{"status":204,"delayMs":800}]})"));
  DiscoveryClientOptions options;
  options.heartbeatIntervalSeconds = 1000000;
  DiscoveryClient& client = Start(options);
  // The ip marks the copy: it shows in the body which of several merged registrations was sent.
  auto instance = [](const char* app, const char* host, const char* ip) {
    DiscoveryInstance i;
    i.app = app;
    i.hostName = host;
    i.ipAddr = ip;
    return i;
  };
  // Its answer takes 800 ms, and the calls below have to be queued within that time to be merged.
  client.RegisterInstance(instance("blocker", "h", "0"));
  // Two registrations: one request with the second copy.
  client.RegisterInstance(instance("case-a", "h", "1"));
  // The name is lower-cased first, so this meets the queued case-a and replaces its instance: ip
  // "2" is sent, "1" is not.
  client.RegisterInstance(instance("CASE-A", "h", "2"));
  // Registration then unregistration of an instance that was not registered.
  client.RegisterInstance(instance("case-b", "h", "1"));
  // Takes the place of the registration still in the queue. When its turn comes the instance is
  // not registered, so it is dropped with a log line and no request.
  client.UnregisterInstance("Case-B", "h");
  // Unregistration then registration: one registration with the new copy.
  client.UnregisterInstance("case-c", "h");
  // The other way round: the queued unregistration gives way, and the POST carries ip "3".
  client.RegisterInstance(instance("case-c", "h", "3"));
  // HostNames that differ in case are two instances.
  client.RegisterInstance(instance("case-e", "h", "1"));
  client.RegisterInstance(instance("case-e", "H", "1"));

  // A merged request does not log a second queueing line, so case-a counts once and the two hosts
  // of case-e count twice.
  EXPECT_EQ(CountLines("Queueing RegisterInstance request for application case-a"), 1u);
  EXPECT_EQ(CountLines("Queueing RegisterInstance request for application case-e"), 2u);
  EXPECT_EQ(CountLines("Queueing UnregisterInstance"), 1u);  // case-c only

  // Returns as soon as one POST is there, so a second one arriving later would be missed here; the
  // count at the end of the test covers that.
  auto a = registry_.WaitFor("POST", AppPath("case-a"));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_NE(a[0].body.find(R"("ipAddr":"2")"), std::string::npos);
  auto c = registry_.WaitFor("POST", AppPath("case-c"));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_NE(c[0].body.find(R"("ipAddr":"3")"), std::string::npos);
  EXPECT_EQ(registry_.WaitFor("POST", AppPath("case-e"), 2).size(), 2u);
  EXPECT_EQ(CountLines("DiscoveryClient: Ignoring unregistration request for application case-b "
                       "instance h. The instance is not registered."),
            1u);
  // The log line just checked shows that case-b has been handled, so its absence from the record
  // is final.
  for (const auto& r : registry_.Requests()) EXPECT_EQ(r.path.find("case-b"), std::string::npos);

  // Registering a registered instance again is ignored.
  client.RegisterInstance(instance("Case-A", "h", "4"));
  EXPECT_TRUE(WaitForLines("DiscoveryClient: Ignoring registration request for application case-a "
                           "instance h. The instance is already registered."));
  std::this_thread::sleep_for(100ms);
  // Timeout 0 takes a snapshot after the pause: still the one POST from the merged registration.
  EXPECT_EQ(registry_.WaitFor("POST", AppPath("case-a"), 1, 0).size(), 1u);
}

TEST_F(DiscoveryRegistryTest, RequestsRotateOverServers) {
  Testing::FakeRegistry second;
  ASSERT_TRUE(second.running());
  DiscoveryClientOptions options;
  options.heartbeatIntervalSeconds = 1000000;
  // Left without a clock: the test waits for completed transfers, so no time has to be skipped.
  DiscoveryClientHooks hooks;
  client_ = std::make_unique<DiscoveryClient>(options, hooks);
  ASSERT_TRUE(client_->Start({registry_.Entry(), second.Entry()}, ""));
  for (int i = 0; i < 4; ++i) {
    // A new host for each round, since repeating one would be ignored as already registered.
    client_->RegisterInstance(HostInstance("host-" + std::to_string(i)));
    // The total over both servers is used because either may be asked first; the wait is bounded
    // to about 5 s.
    auto done = [&] {
      return registry_.Requests().size() + second.Requests().size() == static_cast<size_t>(i + 1);
    };
    for (int wait = 0; wait < 250 && !done(); ++wait) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(100ms);  // the worker completes the transfer
  }
  // Four successful requests that alternate give two on each server, whichever came first.
  EXPECT_EQ(registry_.Requests().size(), 2u);
  EXPECT_EQ(second.Requests().size(), 2u);
}

TEST_F(DiscoveryRegistryTest, FailedHeartbeatsAndUnregistrationsKeepTheServer) {
  Testing::FakeRegistry second;
  ASSERT_TRUE(second.running());
  // Both servers get the same rules because the test does not assume which one the client starts
  // with.
  const std::string rules =
      R"({"PUT /v2/apps/kestclient.testhost/127.0.0.1%3A4567/status?value=UP":[{"status":404}],)"
      R"("DELETE /v2/apps/kestclient.testhost/127.0.0.1%3A4567":[{"status":500}]})";
  ASSERT_TRUE(registry_.SetRules(rules));
  ASSERT_TRUE(second.SetRules(rules));
  DiscoveryClientOptions options;
  options.heartbeatIntervalSeconds = 1000;
  DiscoveryClientHooks hooks;
  hooks.clock = [this] { return RealNow() + offset_.load(); };
  client_ = std::make_unique<DiscoveryClient>(options, hooks);
  ASSERT_TRUE(client_->Start({registry_.Entry(), second.Entry()}, ""));
  // A snapshot, since the timeout is 0; the count of 1000 is not waited for.
  auto count = [](Testing::FakeRegistry& r, const std::string& method) {
    return r.WaitFor([&](const RegistryRequest& q) { return q.method == method; }, 1000, 0).size();
  };

  // The successful POST rotated the list: the heartbeat goes to the other
  // server, and after its failure the registration goes there again.
  client_->RegisterInstance(HostInstance());
  ASSERT_TRUE(WaitForLines("Sending Register"));
  offset_ += 2000 * kSecond;
  ASSERT_TRUE(WaitForLines("Failed to heartbeat"));
  // One failure gives a back-off of at most 2 s, so 10 s let the registration go out while the
  // next heartbeat, 1000 s away, is not due.
  offset_ += 10 * kSecond;  // past the back-off
  ASSERT_TRUE(WaitForLines("Sending Register", 2));
  // The server that recorded the PUT is the heartbeat's; the other one took the first POST. From
  // here on the test names the servers by what they did.
  auto& heartbeatServer = count(registry_, "PUT") == 1 ? registry_ : second;
  auto& firstServer = &heartbeatServer == &registry_ ? second : registry_;
  // A rotation after the failed heartbeat would have sent this POST to firstServer, which would
  // then hold two.
  EXPECT_EQ(heartbeatServer.WaitFor([](const RegistryRequest& q) { return q.method == "POST"; })
                .size(),
            1u);
  EXPECT_EQ(count(firstServer, "POST"), 1u);
  EXPECT_EQ(count(firstServer, "PUT"), 0u);

  // That POST succeeded and rotated back; a failed DELETE leaves the list, so
  // the next request goes to the same server.
  std::this_thread::sleep_for(200ms);
  // Sent after the pause, so the successful POST has been completed and the list has rotated
  // before the next server is chosen.
  client_->UnregisterInstance(kApp, kHost);
  offset_ += 10 * kSecond;
  ASSERT_TRUE(WaitForLines("Sending Unregister"));
  // Waits on firstServer for the DELETE; if none arrives within the default timeout, the other
  // server is taken to have received it.
  auto& deleteServer = firstServer.WaitFor([](const RegistryRequest& q) {
                         return q.method == "DELETE";
                       }).size() == 1
                           ? firstServer
                           : heartbeatServer;
  std::this_thread::sleep_for(200ms);
  client_->RegisterInstance(HostInstance("127.0.0.1:9"));
  offset_ += 10 * kSecond;
  // The third such line, after the first registration and the one that followed the failed
  // heartbeat.
  ASSERT_TRUE(WaitForLines("Sending Register", 3));
  EXPECT_EQ(deleteServer.WaitFor([](const RegistryRequest& q) {
              return q.method == "POST" && q.body.find("127.0.0.1:9") != std::string::npos;
            }).size(),
            1u);
}

TEST_F(DiscoveryRegistryTest, FetchAppCachesAndRefreshesWithTheEtag) {
  ASSERT_TRUE(registry_.SetRules(R"({"GET /v2/apps/store":[)"
                                 R"({"fixture":"app_two_instances.json","etag":"e1"}]})"));
  DiscoveryClientOptions options;
  options.refreshIntervalSeconds = 10;
  DiscoveryClient& client = Start(options);
  auto instances = Get(client.FetchApp("STORE"));
  ASSERT_EQ(instances.size(), 2u);
  // The order of the returned list is not relied on; sorting by hostName makes the indexes below
  // stable.
  std::sort(instances.begin(), instances.end(),
            [](const auto& a, const auto& b) { return a.hostName < b.hostName; });
  EXPECT_EQ(instances[0].hostName, "10.0.0.6:7001");
  EXPECT_EQ(instances[0].app, "STORE");
  EXPECT_EQ(instances[0].status, InstanceStatus::kDown);
  EXPECT_EQ(instances[0].port, 0);  // "$" as a JSON number
  EXPECT_EQ(instances[0].securePort, 8443);
  EXPECT_EQ(instances[0].dataCenterInfo.metadata.instanceType, "m5.large");
  EXPECT_EQ(instances[0].vipAddress, (std::vector<std::string>{"store", "store-eu"}));
  EXPECT_EQ(instances[0].leaseDurationSeconds, 90);
  EXPECT_EQ(instances[1].port, 0);  // "@enabled" as a boolean
  auto gets = registry_.WaitFor("GET", "/v2/apps/store");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Header("accept"), "application/json");
  EXPECT_EQ(gets[0].Header("if-none-match"), "");

  // Cached: answered without a request.
  EXPECT_EQ(Get(client.FetchApp("store")).size(), 2u);
  // Still the one request from the first fetch, although the name was given in another case.
  EXPECT_EQ(registry_.Requests().size(), 1u);

  // Periodic refreshes carry the etag; a 304 keeps instances and etag.
  for (size_t n = 2; n <= 3; ++n) {
    // Twice the refresh interval of 10 s, so a refresh is due.
    offset_ += 20 * kSecond;
    gets = registry_.WaitFor("GET", "/v2/apps/store", n);
    ASSERT_EQ(gets.size(), n);
    // The third request shows that the etag survives: it is sent again although the answer to the
    // second brought no new instances.
    EXPECT_EQ(gets[n - 1].Header("if-none-match"), "e1");
  }
  // The registry records a request before the client has handled the answer; the pause lets the
  // last refresh finish before the cache is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Get(client.FetchApp("store")).size(), 2u);
}

TEST_F(DiscoveryRegistryTest, TwoEtagHeadersAreJoined) {
  // The location option becomes a query on the request, so the rule needs it in its path.
  ASSERT_TRUE(registry_.SetRules(
      R"({"GET /v2/apps/store?location=eu":[{"fixture":"app_one_instance.json",)"
      R"("headers":[["ETag","a"],["ETag","b"]]}]})"));
  DiscoveryClientOptions options;
  options.refreshIntervalSeconds = 10;
  options.location = "eu";
  DiscoveryClient& client = Start(options);
  auto one = Get(client.FetchApp("store"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].port, 7001);
  EXPECT_EQ(one[0].metadata, (std::unordered_map<std::string, std::string>{{"region", "eu"}}));
  offset_ += 20 * kSecond;
  // Matched by prefix, because the recorded path includes the query.
  auto gets = registry_.WaitFor(
      [](const RegistryRequest& r) { return r.path.rfind("/v2/apps/store", 0) == 0; }, 2);
  ASSERT_EQ(gets.size(), 2u);
  // Both header values are kept, joined by a comma and a blank, rather than the last one replacing
  // the first.
  EXPECT_EQ(gets[1].Header("if-none-match"), "a, b");
}

TEST_F(DiscoveryRegistryTest, FetchFailuresAnswerFromTheCache) {
  // The first request for store gets the fixture and the second the text that does not parse, so
  // the refresh fails after the cache has been filled.
  ASSERT_TRUE(registry_.SetRules(R"({"GET /v2/apps/store":[)"
                                 R"({"fixture":"app_two_instances.json"},{"body":"not json"}],)"
                                 R"("GET /v2/apps/broken":[{"status":500}]})"));
  DiscoveryClientOptions options;
  options.refreshIntervalSeconds = 10;
  DiscoveryClient& client = Start(options);
  ASSERT_EQ(Get(client.FetchApp("store")).size(), 2u);

  // A body that is not JSON keeps the old instances.
  offset_ += 20 * kSecond;
  ASSERT_TRUE(WaitForLines("DiscoveryClient: Error parsing fetch results for application store: "
                           "Invalid value."));
  // Answered from what the first fetch stored; a failed parse must not clear it.
  EXPECT_EQ(Get(client.FetchApp("store")).size(), 2u);

  // A 404 is answered from the cache (empty) without a log line.
  EXPECT_TRUE(Get(client.FetchApp("missing")).empty());
  EXPECT_EQ(CountLines("Failed to retrieve"), 0u);
  // Other failures are logged. (The 404 raised the back-off: skip it.)
  auto broken = client.FetchApp("broken");
  // The future is taken first and the clock moved afterwards, since the request is waiting out the
  // back-off. After one failure that is at most 2 s, so 5 s suffice, and they stay below the
  // refresh interval of 10 s.
  offset_ += 5 * kSecond;
  EXPECT_TRUE(Get(std::move(broken)).empty());
  EXPECT_EQ(CountLines("DiscoveryClient: Failed to retrieve instances for application broken from "
                       "server " + registry_.BaseUrl() + ". libcurl returned 22: "),
            1u);
}

TEST_F(DiscoveryRegistryTest, FullFetchRefreshesOnlyCachedApplicationsUnlessFetchingAll) {
  ASSERT_TRUE(registry_.SetRules(R"({"GET /v2/apps/store":[{"fixture":"app_one_instance.json"}],)"
                                 R"("GET /v2/apps":[{"fixture":"apps_all.json","etag":"all"}]})"));
  DiscoveryClient& client = Start();
  ASSERT_EQ(Get(client.FetchApp("store")).size(), 1u);
  // The answer also holds CHAT, but without fetchAllApplications a full fetch updates just the
  // applications that were asked for before.
  auto all = Get(client.FetchAll());
  ASSERT_EQ(all.size(), 1u);  // STORE only: CHAT was not cached
  EXPECT_EQ(all[0].hostName, "10.0.0.5:7001");
  EXPECT_TRUE(Get(client.FetchApp("chat")).empty());  // a fresh FetchApp: 404
  client_.reset();

  // Clears the record of the first half, since the counts of GET /v2/apps below start from one
  // again.
  registry_.Reset();
  ASSERT_TRUE(registry_.SetRules(R"({"GET /v2/apps":[{"fixture":"apps_all.json","etag":"all"}]})"));
  DiscoveryClientOptions options;
  options.fetchAllApplications = true;
  options.refreshIntervalSeconds = 10;
  DiscoveryClient& everything = Start(options);
  // The periodic full fetch runs at once.
  ASSERT_EQ(registry_.WaitFor("GET", "/v2/apps").size(), 1u);
  // An explicit full fetch sends a second request, this time with the etag. The three instances
  // are one of STORE and two of CHAT, kept from the first answer.
  EXPECT_EQ(Get(everything.FetchAll()).size(), 3u);
  auto gets = registry_.WaitFor("GET", "/v2/apps", 2);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].Header("if-none-match"), "all");
  // No rule exists for /v2/apps/chat now, so a request would bring a 404 and an empty list; two
  // instances can come from the cache alone.
  EXPECT_EQ(Get(everything.FetchApp("CHAT")).size(), 2u);  // from the cache
}

// Redirects as the HTTP client follows them: at most 10 hops, to http and
// https only, never from https to http. A refused one fails the request as
// any failure does; nothing reaches the refused target.
TEST_F(DiscoveryRegistryTest, RedirectsKeepTheHttpClientRules) {
  Testing::ScratchFolder certificates;
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + Testing::ScriptPath("make_certs.py") + "' '" +
                         certificates.Path() + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  // The chain and the key are for the server. The root is what the test's own control requests,
  // and the client through caFile, use to verify it.
  Testing::FakeRegistry secure(certificates.File("leaf-chain.pem"), certificates.File("leaf.key"),
                               certificates.File("root.pem"));
  ASSERT_TRUE(secure.running());
  // Where the ftp:// and the https-to-http redirects lead: a listener
  // nobody should reach.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The port stays 0, so the kernel picks a free one; getsockname below reads it back for the
  // redirect targets.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string unreached = "127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
  const std::string ftp = "ftp://" + unreached;
  const std::string plain = registry_.BaseUrl() + "/apps/plain";
  // Builds the answer list of one rule: a 302 with the given Location.
  const auto redirect = [](const std::string& location) {
    return R"([{"status":302,"headers":[["Location",")" + location + R"("]]}])";
  };
  ASSERT_TRUE(registry_.SetRules(R"({"GET /v2/apps/loop":)" + redirect("/v2/apps/loop") +
                                 R"(,"GET /v2/apps/ftp":)" + redirect(ftp) + "}"));
  ASSERT_TRUE(secure.SetRules(R"({"GET /v2/apps/down":)" + redirect(plain) +
                              R"(,"GET /v2/apps/nowhere":)" + redirect("http://" + unreached) +
                              "}"));
  struct Case {
    const char* app;
    Testing::FakeRegistry* server;
    std::string failure;  // after "libcurl returned "
  };
  // The numbers are libcurl results: 47 is too many redirects, 1 an unsupported protocol, 42 a
  // transfer aborted by a callback.
  const Case cases[] = {
      {"loop", &registry_, "47: Maximum (10) redirects followed"},
      {"ftp", &registry_, "1: "},
      {"down", &secure, "42: Refused redirect from https to http"},
      {"nowhere", &secure, "42: Refused redirect from https to http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app);
    // A new client for each case, so the back-off from one failure does not delay the next fetch.
    DiscoveryClient& client = Start({}, true, c.server, certificates.File("root.pem"));
    auto answer = client.FetchApp(c.app);
    EXPECT_TRUE(WaitForLines("DiscoveryClient: Failed to retrieve instances for application " +
                                 std::string(c.app) + " from server " + c.server->BaseUrl() +
                                 ". libcurl returned " + c.failure,
                             1, 10000));
    // A refused redirect still completes the future, with the empty cache of that application.
    EXPECT_TRUE(Get(std::move(answer)).empty());
    client_.reset();
  }
  // The first request and ten hops.
  EXPECT_EQ(registry_.WaitFor("GET", "/v2/apps/loop", 12, 200).size(), 11u);
  // Plain is where the https server's "down" redirect pointed, so a request here would mean that
  // the downgrade was followed.
  EXPECT_TRUE(registry_.WaitFor("GET", "/v2/apps/plain", 1, 200).empty());
  // The listener is non-blocking, so accept returns -1 at once when nobody has connected instead
  // of waiting.
  EXPECT_EQ(::accept(listener, nullptr, nullptr), -1) << "a refused target was connected";
  ::close(listener);
}

TEST_F(DiscoveryRegistryTest, HostileAnswersAreLoggedWithoutHarm) {
  // Valid JSON nested 100,000 levels deep. A parser or reader that recursed would take a stack
  // frame per level.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Half the 1 MiB limit, so this answer must be accepted whole; the next name alone fills the
  // limit and the JSON around it goes over.
  const std::string longName(512 * 1024, 'x');
  const std::string tooLongName(1024 * 1024, 'x');  // the answer passes 1 MiB
  struct Case {
    const char* app;
    std::string body;
    size_t instances;
    // Null means that no log line is checked, as for answers that parse but hold no usable
    // instance.
    const char* log;  // expected line, or null
  } cases[] = {
      {"deep", R"({"application":)" + deep + "}", 0, nullptr},
      {"deepopen", std::string(100000, '{'), 0, "Error parsing fetch results for application deepopen"},
      {"long", R"({"application":{"name":"long","instance":{"hostName":")" + longName + R"("}}})",
       1, nullptr},
      {"toolong",
       R"({"application":{"name":"toolong","instance":{"hostName":")" + tooLongName + R"("}}})", 0,
       "/v2/apps/toolong is larger than 1048576 bytes; ending the transfer."},
      {"junk", R"({"application":{"name":"junk"}} trailing)", 0,
       "Error parsing fetch results for application junk: The document root must not be "
       "followed by other values."},
      {"cut", R"({"application":{"name":"cut","inst)", 0,
       "Error parsing fetch results for application cut: "},
      {"types", R"({"application":{"name":"types","instance":[1,"x",null,true,[],{}]}})", 0, nullptr},
      {"empty", "", 0, "Error parsing fetch results for application empty: The document is empty."},
  };
  std::string rules = "{";
  for (const auto& c : cases) {
    rapidjson::StringBuffer escaped;
    rapidjson::Writer<rapidjson::StringBuffer> writer(escaped);
    // The bodies contain quotes and must become JSON strings inside the rules; the writer escapes
    // them.
    writer.String(c.body.c_str(), static_cast<rapidjson::SizeType>(c.body.size()));
    // A size of 1 means that just the opening brace is there, so the first rule gets no comma.
    if (rules.size() > 1) rules += ",";
    rules += std::string(R"("GET /v2/apps/)") + c.app + R"(":[{"body":)" + escaped.GetString() + "}]";
  }
  rules += R"(,"GET /v2/apps/dupes":[{"fixture":"app_duplicate_hosts.json"}]})";
  ASSERT_TRUE(registry_.SetRules(rules));
  // One client handles all the answers, so each case also shows that it still works after the one
  // before.
  DiscoveryClient& client = Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    auto instances = Get(client.FetchApp(c.app));
    EXPECT_EQ(instances.size(), c.instances);
    if (c.log != nullptr) {
      // Checked without waiting, so the line must have been logged before the future was
      // completed.
      EXPECT_EQ(CountLines(c.log), 1u);
    }
  }
  auto dupes = Get(client.FetchApp("dupes"));
  ASSERT_EQ(dupes.size(), 1u);
  EXPECT_EQ(dupes[0].status, InstanceStatus::kDown);  // the later object updated the record
  // The later object has neither ipAddr nor metadata, and both are emptied instead of being kept
  // from the earlier one.
  EXPECT_EQ(dupes[0].ipAddr, "");
  EXPECT_TRUE(dupes[0].metadata.empty());
}

}  // namespace
}  // namespace Kest
