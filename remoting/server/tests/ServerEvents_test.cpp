// Event delivery: the server's queue and its bound, fan-out to the
// connections that subscribed, and delivery through the test transport.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

#include "remoting/server/EventDelivery.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/TestTransport.h"
#include "remoting/server/tests/ServerFixture.h"
#include "remoting/server/tests/ServerTestAccess.h"

namespace Kest {

namespace {

using Testing::Frame;
using Testing::JobRunner;
using Testing::LineClient;
using namespace std::chrono_literals;

// JSON text without its layout whitespace (the test texts hold no blanks).
std::string Compact(const std::string& text) {
  std::string compact;
  for (char c : text) {
    if (c != ' ' && c != '\r' && c != '\n') compact += c;
  }
  return compact;
}

TEST(EventMessage, StructureOrWampForm) {
  BindingProperty payload;
  payload = int64_t{42};
  const EventMessage structure = MakeEventMessage("OnThing", payload, kEventAsStructure);
  EXPECT_EQ(structure.kind, 0);
  ASSERT_TRUE(structure.value.IsStructure());
  EXPECT_EQ(structure.value.Size(), 1u);
  EXPECT_EQ(structure.value.GetMember("OnThing").AsInt64(), 42);

  const EventMessage wamp = MakeEventMessage("OnThing", payload, kEventAsWamp);
  EXPECT_EQ(wamp.kind, kWampMessage);
  ASSERT_TRUE(wamp.value.IsCollection());
  ASSERT_EQ(wamp.value.Size(), 3u);
  EXPECT_EQ(wamp.value.GetElement(0).AsInt64(), 8);
  EXPECT_EQ(wamp.value.GetElement(1).AsString(), "OnThing");
  EXPECT_EQ(wamp.value.GetElement(2).AsInt64(), 42);

  const EventMessage other = MakeEventMessage("OnThing", payload, 7);
  EXPECT_EQ(other.kind, 0);
  EXPECT_TRUE(other.value.IsEmpty());
}

// A registered server without a server thread: the queues are driven by hand.
class EventQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.InitializeRegistry();
    event_ = server_.AddEvent("OnTestEvent", nullptr).Description();
    ASSERT_NE(event_, nullptr);
  }

  void Fire(int count) {
    BindingProperty payload;
    for (int i = 0; i < count; ++i) {
      payload = int64_t{i};
      server_.DispatchEvent(*event_, payload, 0);
    }
  }

  RemotingServer server_;
  EventDescription* event_ = nullptr;
};

TEST_F(EventQueueTest, ConnectionQueuesStopAtTheirBound) {
  RemotingConnection first;
  RemotingConnection late;
  RemotingConnection other;
  ASSERT_TRUE(server_.AddSubscriber(*event_, first));
  EXPECT_FALSE(server_.AddSubscriber(*event_, first));
  Fire(1000);
  server_.DispatchFiredEvents();
  ASSERT_TRUE(server_.AddSubscriber(*event_, late));
  Fire(100);
  server_.DispatchFiredEvents();
  EXPECT_EQ(RemotingServerTestAccess::QueuedEvents(server_), 0u);
  ASSERT_EQ(first.events.size(), kMaxConnectionEvents);
  EXPECT_EQ(first.events.back().fired->payload.AsInt64(), 23);  // the 1024th event
  EXPECT_EQ(late.events.size(), 100u);
  EXPECT_TRUE(other.events.empty());
  // Shared by both queues.
  EXPECT_EQ(late.events.front().fired.use_count(), 2);
  server_.WithdrawSubscriptions(first);
  server_.WithdrawSubscriptions(late);
  EXPECT_TRUE(first.subscriptions.empty());
}

TEST_F(EventQueueTest, ThePublisherBeyondTheBoundWaitsForTheNextDispatch) {
  Fire(static_cast<int>(kMaxQueuedEvents));
  std::atomic<bool> publishing{false};
  std::atomic<bool> published{false};
  std::thread publisher([&] {
    publishing = true;
    Fire(1);
    published = true;
  });
  for (int i = 0; i < 5000 && !publishing; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(publishing);
  // Time for the publisher to reach the wait on the full queue.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(published);
  EXPECT_EQ(RemotingServerTestAccess::QueuedEvents(server_), kMaxQueuedEvents);
  server_.DispatchFiredEvents();
  publisher.join();
  EXPECT_TRUE(published);
  EXPECT_EQ(RemotingServerTestAccess::QueuedEvents(server_), 1u);
}

// A started server reached through the test transport.
class EventDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<RemotingServer>();
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0));
    server_->SetAdmitWithoutSettings(true);
    server_->InitializeRegistry();
    event_ = server_->AddEvent("OnTestEvent", nullptr).Description();
    server_->AddNativeFunction("Ping", [] { return true; });
    server_->AddTransportFactory(std::make_unique<TestTransportFactory>());
    server_->SetRequestCallback([this](RemotingServer& server,
                                       std::unique_ptr<RemotingRequest> request) {
      if (request == nullptr) return;
      RemotingRequest* raw = request.release();
      jobs_.Post([&server, raw] { server.ProcessRequest(std::unique_ptr<RemotingRequest>(raw)); });
    });
  }

  void TearDown() override {
    jobs_.Drain();
    server_.reset();
  }

  void Start() {
    ASSERT_TRUE(server_->Start({}));
    sockaddr_in address{};
    server_->GetBoundAddress(address);
    port_ = ntohs(address.sin_port);
  }

  // Connects and, when subscribe, subscribes; a call answered afterwards
  // shows that the commands before it were handled.
  void Open(LineClient& client, bool subscribe) {
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.Send(subscribe ? "TEST\nSUB OnTestEvent\nCALL Ping\n" : "TEST\nCALL Ping\n"));
    std::optional<Frame> frame = client.ReadFrame();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->kind, "RESULT");
  }

  void Fire(int64_t value) {
    BindingProperty payload;
    payload["value"] = value;
    server_->DispatchEvent(*event_, payload, 0);
  }

  JobRunner jobs_;
  std::unique_ptr<RemotingServer> server_;
  EventDescription* event_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(EventDeliveryTest, FiredEventsReachOnlySubscribedConnections) {
  Start();
  LineClient subscribed;
  LineClient twice;
  LineClient bystander;
  Open(subscribed, true);
  Open(twice, true);
  ASSERT_TRUE(twice.Send("SUB OnTestEvent\nCALL Ping\n"));
  ASSERT_TRUE(twice.ReadFrame());
  Open(bystander, false);

  Fire(7);
  for (LineClient* client : {&subscribed, &twice}) {
    std::optional<Frame> frame = client->ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, "EVENT");
    EXPECT_EQ(Compact(frame->body), R"({"OnTestEvent":{"value":7}})");
  }
  EXPECT_TRUE(twice.StaysSilent(200));
  EXPECT_TRUE(bystander.StaysSilent(200));

  ASSERT_TRUE(subscribed.Send("UNSUB OnTestEvent\nCALL Ping\n"));
  ASSERT_TRUE(subscribed.ReadFrame());
  Fire(8);
  std::optional<Frame> frame = twice.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(Compact(frame->body), R"({"OnTestEvent":{"value":8}})");
  EXPECT_TRUE(subscribed.StaysSilent(200));
}

TEST_F(EventDeliveryTest, NoticesFollowSubscriptionsAndCloses) {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> notices;
  server_->SetSubscriptionObserver([&](const SubscriptionNotice& notice) {
    std::lock_guard lock(mutex);
    notices.emplace_back(notice.eventName, notice.subscribed);
  });
  Start();
  LineClient client;
  Open(client, true);
  ASSERT_TRUE(client.Send("SUB OnTestEvent\nCALL Ping\n"));
  ASSERT_TRUE(client.ReadFrame());
  client.Close();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (notices.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mutex);
  const std::vector<std::pair<std::string, bool>> expected = {{"OnTestEvent", true},
                                                               {"OnTestEvent", false}};
  EXPECT_EQ(notices, expected);
}

TEST_F(EventDeliveryTest, APublisherOnTheServerThreadFacingAFullQueueDoesNotWaitForItself) {
  std::atomic<bool> fired{false};
  // The observer runs on the server thread, inside the subscription.
  server_->SetSubscriptionObserver([&](const SubscriptionNotice& notice) {
    if (!notice.subscribed || fired) return;
    for (int i = 0; i < 1500; ++i) Fire(i);
    fired = true;
  });
  Start();
  LineClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send("TEST\nSUB OnTestEvent\n"));
  // Up to the bound, each frame may come slowly on a loaded machine; after
  // it, nothing more comes.
  int events = 0;
  while (events < static_cast<int>(kMaxConnectionEvents)) {
    std::optional<Frame> frame = client.ReadFrame(10000);
    if (!frame) break;
    if (frame->kind == "EVENT") ++events;
  }
  while (std::optional<Frame> frame = client.ReadFrame(300)) {
    if (frame->kind == "EVENT") ++events;
  }
  EXPECT_TRUE(fired);
  // The first 1024 filled the connection's queue; the rest were lost to it.
  EXPECT_EQ(events, static_cast<int>(kMaxConnectionEvents));
}

// While the server thread is held inside a subscription, a publisher of
// large payloads fills the fired-event queue up to its byte bound and then
// waits; once the thread goes on, the subscriber gets every event, in order.
TEST_F(EventDeliveryTest, PublishersWaitAtTheQueuedPayloadBoundAndLoseNothing) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  server_->SetSubscriptionObserver([&](const SubscriptionNotice& notice) {
    if (!notice.subscribed) return;
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return released; });
  });
  auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  Start();
  LineClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send("TEST\nSUB OnTestEvent\n"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held; }));
  }

  // About 1 MiB of tree each, in short distinct texts whose JSON is a
  // tenth of it: 40 of them are past the bound, and all their forms at once
  // within the answer budget.
  BindingProperty payload;
  BindingProperty& fill = payload["fill"];
  for (int i = 0; i < 10000; ++i) fill.Append() = "t" + std::to_string(i);
  constexpr int kEvents = 40;
  std::atomic<int> published{0};
  std::thread publisher([&] {
    for (int64_t i = 0; i < kEvents; ++i) {
      payload["value"] = i;
      server_->DispatchEvent(*event_, payload, 0);
      ++published;
    }
  });
  // Until the publisher is done, or for 1 s has had every event it
  // published queued with the next one past the bound.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  int seen = -1;
  for (int still = 0; still < 100 && published < kEvents &&
                      std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    const size_t bytes = RemotingServerTestAccess::QueuedEventBytes(*server_);
    const size_t queued = RemotingServerTestAccess::QueuedEvents(*server_);
    const bool full = queued != 0 && queued == static_cast<size_t>(published.load()) &&
                      bytes + bytes / queued > kHostFiredEventBytes;
    still = full && published == seen ? still + 1 : 0;
    seen = published;
  }
  const size_t queued = RemotingServerTestAccess::QueuedEventBytes(*server_);
  const size_t events = RemotingServerTestAccess::QueuedEvents(*server_);
  EXPECT_EQ(queued, RemotingServerTestAccess::SumOfQueuedEventBytes(*server_));
  EXPECT_LE(queued, kHostFiredEventBytes) << events << " events queued";
  ASSERT_NE(events, 0u);
  EXPECT_GT(queued, kHostFiredEventBytes / 2) << "the queue fills up to its bound";
  EXPECT_LT(published, kEvents) << "the publisher waits; events of " << queued / events
                                << " bytes";
  release();
  publisher.join();

  for (int64_t i = 0; i < kEvents; ++i) {
    std::optional<Frame> frame = client.ReadFrame(30000);
    ASSERT_TRUE(frame) << "event " << i;
    ASSERT_EQ(frame->kind, "EVENT");
    const std::string body = Compact(frame->body);
    EXPECT_TRUE(body.ends_with("\"value\":" + std::to_string(i) + "}}")) << body.substr(0, 40);
  }
  EXPECT_EQ(RemotingServerTestAccess::QueuedEventBytes(*server_), 0u);
}

// An event whose payload alone is past the queue's byte bound goes into the
// empty queue at once: its publisher does not wait for room that never
// comes, and the subscriber gets it.
TEST_F(EventDeliveryTest, OneEventPastThePayloadBoundGoesIntoAnEmptyQueue) {
  Start();
  LineClient client;
  Open(client, true);
  BindingProperty payload;
  payload["fill"] = std::string(kHostFiredEventBytes, 'f');
  payload["value"] = int64_t{7};
  ASSERT_GT(BindingProperty(payload).TreeBytes(), kHostFiredEventBytes);
  std::atomic<bool> published{false};
  std::thread publisher([&] {
    server_->DispatchEvent(*event_, payload, 0);
    published = true;
  });
  for (int wait = 0; wait < 1000 && !published; ++wait) std::this_thread::sleep_for(10ms);
  const bool went = published;
  EXPECT_TRUE(went) << "the publisher waits for room";
  // A publisher that waits goes on once the server stopped.
  if (!went) server_->Stop(false);
  publisher.join();
  if (!went) return;
  std::optional<Frame> frame = client.ReadFrame(30000);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->kind, "EVENT");
  EXPECT_GT(frame->body.size(), kHostFiredEventBytes);
  EXPECT_TRUE(Compact(frame->body.substr(frame->body.size() - 20)).ends_with("\"value\":7}}"));
}

TEST_F(EventDeliveryTest, ExitEndsTheConnectionUnanswered) {
  Start();
  LineClient client;
  ASSERT_TRUE(client.Connect(port_));
  // One call only: the test transport runs the calls of a burst side by
  // side, so a second call could finish before Exit stops the reading.
  ASSERT_TRUE(client.Send("TEST\nCALL Exit\n"));
  EXPECT_FALSE(client.ReadFrame(2000)) << "Exit is not answered";
  EXPECT_TRUE(client.WaitForEnd());
  // Nothing sent after Exit is run.
  client.Send("CALL Ping\n");
  EXPECT_FALSE(client.ReadFrame(200));
}

// The built-ins change subscriptions and the reading flag from job threads
// while events are fired and delivered; ThreadSanitizer watches this one.
TEST_F(EventDeliveryTest, BuiltinSubscriptionsFromJobThreadsWhileEventsFire) {
  Start();
  std::atomic<bool> firing{true};
  std::thread publisher([&] {
    for (int64_t i = 0; firing; ++i) {
      Fire(i);
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kClients = 4;
  std::atomic<int> failures{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      LineClient client;
      if (!client.Connect(port_) || !client.Send("TEST\n")) {
        ++failures;
        return;
      }
      // The answer of each call; events in between are skipped.
      auto call = [&](const std::string& line) {
        if (!client.Send(line)) return false;
        while (std::optional<Frame> frame = client.ReadFrame()) {
          if (frame->kind == "RESULT") return frame->ok;
        }
        return false;
      };
      for (int i = 0; i < 20; ++i) {
        if (!call("CALL Subscribe [\"OnTestEvent\"]\n")) ++failures;
        if (!call("CALL Unsubscribe [\"OnTestEvent\"]\n")) ++failures;
      }
      if (!call("CALL Subscribe [\"OnTestEvent\"]\n")) ++failures;
      std::optional<Frame> event = client.ReadFrame();
      if (!event || event->kind != "EVENT") ++failures;
      if (!client.Send("CALL Exit\n")) ++failures;
      if (client.WaitForEnd()) ++ended;
    });
  }
  for (std::thread& client : clients) client.join();
  firing = false;
  publisher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ended, kClients) << "Exit ends each connection";
}

}  // namespace
}  // namespace Kest

