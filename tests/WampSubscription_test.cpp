// WAMP subscriptions against the test host over its test transport: a
// SUBSCRIBE receives what POST /test/v1/fire fires, in the WAMP EVENT form,
// and nothing after UNSUBSCRIBE.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "remoting/server/tests/ServerFixture.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::Frame;
using Testing::LineClient;
using Testing::TestHost;

constexpr const char* kToken = "wamp-token";

using Testing::CompactJson;

class WampSubscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.Start({std::string("--token=") + kToken})); }

  void TearDown() override { EXPECT_EQ(host_.Stop(), 0); }

  void Open(LineClient& client) {
    ASSERT_TRUE(Testing::OpenTestConnection(client, host_.Port(), kToken));
  }

  // Sends line and reads its answer.
  static std::optional<Frame> Call(LineClient& client, const std::string& line) {
    // Adds the line break that ends a command, so callers pass the line without it. ReadFrame then
    // takes the next frame of whatever kind, which may be an event and not the answer.
    if (!client.Send(line + "\n")) return std::nullopt;
    return client.ReadFrame();
  }

  TestHost host_;
};

// Uses two connections so that delivery to the subscriber can be told from the answer to the
// publisher.
TEST_F(WampSubscriptionTest, FiredEventsArriveUntilUnsubscribe) {
  LineClient subscriber;
  LineClient publisher;
  Open(subscriber);
  Open(publisher);

  std::optional<Frame> subscribed = Call(subscriber, R"(MSG [5,"OnTestEvent"])");
  ASSERT_TRUE(subscribed);
  EXPECT_TRUE(subscribed->ok) << subscribed->body;
  // MSG lines carry a WAMP message, while CALL names the route's function directly; both ways of
  // calling reach the same event.
  std::optional<Frame> fired = Call(publisher, R"(CALL PostTestV1Fire [{"n":7}])");
  ASSERT_TRUE(fired);
  EXPECT_TRUE(fired->ok) << fired->body;
  std::optional<Frame> event = subscriber.ReadFrame();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, "EVENT");
  EXPECT_EQ(CompactJson(event->body), R"([8,"OnTestEvent",{"n":7}])");
  EXPECT_TRUE(publisher.StaysSilent(100)) << "the publisher did not subscribe";

  std::optional<Frame> unsubscribed = Call(subscriber, R"(MSG [6,"OnTestEvent"])");
  ASSERT_TRUE(unsubscribed);
  EXPECT_TRUE(unsubscribed->ok) << unsubscribed->body;
  fired = Call(publisher, R"(CALL PostTestV1Fire [{"n":8}])");
  ASSERT_TRUE(fired);
  EXPECT_TRUE(fired->ok);
  // The fire has already been answered, so an event still being delivered would show up within
  // this wait.
  EXPECT_TRUE(subscriber.StaysSilent(300));
}

TEST_F(WampSubscriptionTest, PrefixedTopicsAndCallsOnTheConnection) {
  LineClient client;
  Open(client);
  // The line break stands in a literal of its own because a raw string would send \n as two
  // characters.
  ASSERT_TRUE(client.Send(R"(MSG [1,"ev","http://example.invalid/events#"])"
                          "\n"));
  // The answer to the PREFIX must be taken here, or the next Call would read it as its own.
  ASSERT_TRUE(client.ReadFrame());
  std::optional<Frame> subscribed = Call(client, R"(MSG [5,"ev:OnTestEvent"])");
  ASSERT_TRUE(subscribed);
  std::optional<Frame> answer = Call(client, R"(MSG [2,"c1","POST /test/v1/fire",{"n":1}])");
  // The event and the call's answer may come in either order.
  std::optional<Frame> other = client.ReadFrame();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(other);
  // Sorts the two frames by kind: if the first is no RESULT, it is taken for the event and the
  // second for the result.
  const Frame& result = answer->kind == "RESULT" ? *answer : *other;
  const Frame& event = answer->kind == "RESULT" ? *other : *answer;
  EXPECT_EQ(CompactJson(result.body), R"([3,"c1",{"fired":true}])");
  EXPECT_EQ(event.kind, "EVENT");
  // The event names its topic plainly, without the prefix or URI used to subscribe.
  EXPECT_EQ(CompactJson(event.body), R"([8,"OnTestEvent",{"n":1}])");
}

}  // namespace
}  // namespace Kest
