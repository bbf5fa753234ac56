/*
 * Checks URL splitting, the WebSocket upgrade answer and how RemotingClient handles messages,
 * calls and events. Most client tests need no peer: they hand parsed JSON to OnMessage and look at
 * futures registered beforehand, or make calls that cannot be sent. The last test connects to a
 * WebSocketPeer on the loopback address and lets a real call read the frames.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/tests/CapturedLog.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/Registry.h"
#include "remoting/client/ClientWebSocketTransport.h"
#include "remoting/client/RemotingClient.h"
#include "remoting/client/tests/WebSocketPeer.h"

namespace Kest {
namespace {

// Rows with ok false check the return value alone, because a refused URL may leave some outputs
// written. The row with port text "abc" expects success with port 0.
TEST(SplitUrl, Table) {
  const struct {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
    const char* path;  // "(kept)": the path output is left as it was
  } cases[] = {
      {"wss://127.0.0.1:8443/x", true, "wss", "127.0.0.1", 8443, "x"},
      {"ws://example", true, "ws", "example", 80, "(kept)"},
      {"https://h/a/b", true, "https", "h", 443, "a/b"},
      {"http://h:abc/", true, "http", "h", 0, ""},
      {"ftp://h", false, "", "", 0, ""},
      {"ftp://h:21/", true, "ftp", "h", 21, ""},
      {"://h:1/", false, "", "", 0, ""},
      {"http://:80/", false, "", "", 0, ""},
      {"http://h:/x", false, "", "", 0, ""},
      {"http:///x", false, "", "", 0, ""},
      {"no-scheme", false, "", "", 0, ""},
      {"HTTP://h", false, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    std::string scheme;
    std::string host;
    std::string path = "(kept)";
    int port = -1;
    ASSERT_EQ(SplitUrl(c.url, scheme, host, port, path), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(scheme, c.scheme) << c.url;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
}

TEST(UpgradeAnswer, Checks) {
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  // Ends without a line break, so the cases below add a header by appending "\r\n" and its line.
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " + accept;
  EXPECT_TRUE(CheckWebSocketUpgradeAnswer(good, accept, ""));
  // The subprotocol matches whatever its case: "WAMP" answers a request for "wamp".
  EXPECT_TRUE(CheckWebSocketUpgradeAnswer(good + "\r\nSec-WebSocket-Protocol: WAMP", accept, "wamp"));
  // A subprotocol that was requested but is not named in the answer is a refusal.
  EXPECT_FALSE(CheckWebSocketUpgradeAnswer(good, accept, "wamp"));
  EXPECT_FALSE(CheckWebSocketUpgradeAnswer(good, "x" + accept, ""));
  // A later line of the same name replaces the value.
  EXPECT_FALSE(CheckWebSocketUpgradeAnswer(good + "\r\nUpgrade: h2c", accept, ""));
  // The accept value is right here, but the Connection header is absent.
  EXPECT_FALSE(CheckWebSocketUpgradeAnswer(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + accept,
      accept, ""));
  // Every cut of the answer is refused, none crashes.
  for (size_t n = 0; n < good.size(); ++n) {
    // The longest cut lacks just the last character of the accept value, so a mere prefix of that
    // value must not pass.
    EXPECT_FALSE(CheckWebSocketUpgradeAnswer(std::string_view(good).substr(0, n), accept, "")) << n;
  }
}

// A text that does not parse fails the test by name but does not stop it, as EXPECT is used.
BindingProperty Json(const char* text) {
  BindingResult parsed = ParseJson(std::string(text));
  EXPECT_TRUE(parsed.Succeeded()) << text;
  return parsed.value;
}

// The first element picks the kind of message: 3 is a result, 4 an error, 8 an event. The id
// carries the call number in hexadecimal after one leading character, so "#0000002a" answers call
// 42 and "#0000002d" call 45.
TEST(RemotingClientMessages, ResultsErrorsAndEvents) {
  RemotingClient client;
  auto byHash = client.AddPendingForTesting(42);
  auto byOther = client.AddPendingForTesting(43);
  auto error = client.AddPendingForTesting(44);
  auto numberError = client.AddPendingForTesting(45);
  client.OnMessage(Json("[3, \"#0000002a\", {\"a\": 1}]"));
  // The leading character of the id need not be '#': this one still finishes call 43.
  client.OnMessage(Json("[3, \"x0000002b\", 7]"));
  client.OnMessage(Json("[4, \"#0000002c\", \"uri\", \"went wrong\"]"));
  // An error whose text is a number still fails its call, with an empty message.
  client.OnMessage(Json("[4, \"#0000002d\", \"uri\", 5]"));
  // Ignored: not pending, malformed, unknown types, objects.
  for (const char* text : {"[3, \"#00000099\", 1]", "[3, 42, 1]", "[\"3\", \"#0000002a\"]", "[0]",
                           "{\"0\": 3}", "[]", "[9, \"x\"]", "[4]", "[3]"}) {
    client.OnMessage(Json(text));
  }
  client.OnMessage(Json("[8, \"OnJsonApiEvent\", {\"n\": 1}]"));

  // Looks without waiting, so an answer that was not delivered fails the test here instead of
  // blocking it in get().
  ASSERT_EQ(byHash.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_FALSE(byHash.get().IsFailure());
  EXPECT_EQ(byHash.get().GetValue().GetMember("a").ToInt64(), 1);
  ASSERT_EQ(byOther.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(byOther.get().GetValue().ToInt64(), 7);
  ASSERT_TRUE(error.get().IsFailure());
  EXPECT_STREQ(error.get().GetFailure().GetMessage(), "went wrong");
  ASSERT_TRUE(numberError.get().IsFailure());
  EXPECT_STREQ(numberError.get().GetFailure().GetMessage(), "");
  // Exactly one: the event waits for a Poll, and none of the ignored messages was queued with it.
  EXPECT_EQ(client.QueuedEventCountForTesting(), 1u);
  // A second answer to a finished call changes nothing.
  client.OnMessage(Json("[4, \"#0000002a\", \"uri\", \"late\"]"));
  EXPECT_FALSE(byHash.get().IsFailure());
}

// Call builds the whole message before the send fails, so its form can be checked without a
// connection: the type, the id, then the method and path in one text.
TEST(RemotingClientMessages, UnconnectedClientFailsCalls) {
  RemotingClient client;
  BindingProperty message;
  RemotingClientResult result{Failure()};
  client.Call(result, HttpMethod::Post, "/x", message);
  ASSERT_TRUE(result.IsFailure());
  EXPECT_STREQ(result.GetFailure().GetMessage(), "Transport failed to send call request.");
  // No arguments given: none sent.
  ASSERT_EQ(message.Size(), 3u);
  const std::string id = message.GetElement(1).AsString();
  // '#' and eight lowercase hexadecimal digits, the form in which an answer names its call.
  EXPECT_EQ(id.size(), 9u);
  EXPECT_EQ(id[0], '#');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
  EXPECT_EQ(message.GetElement(2).AsString(), "POST /x");
  // Without a method the path stands alone, with no space before it.
  client.Call(result, HttpMethod::None, "/x", message);
  EXPECT_EQ(message.GetElement(2).AsString(), "/x");
  // A call that could not be sent must not stay pending, since no answer would ever remove it.
  EXPECT_EQ(client.PendingCountForTesting(), 0u);
  client.Poll(0);
  EXPECT_EQ(client.Registry(), nullptr);
}

// The top-level name "invalid" is reserved and never resolves, so the first case fails whatever
// the network; the second has no "://".
TEST(RemotingClientMessages, ConnectToUnresolvableHostFails) {
  RemotingClient client;
  BindingRegistry* none = nullptr;
  EXPECT_FALSE(client.Connect("ws://host.invalid:1/", "ws://host.invalid:1", none, {}));
  EXPECT_FALSE(client.Connect("nonsense", "", none, {}));
  EXPECT_FALSE(client.IsConnected());
}

// A peer that sends events while it holds a call's answer (here it closes
// instead of answering): what waits for the next Poll stays within the
// connection's tree bound, and the rest is dropped with a log line.
TEST(RemotingClientEvents, EventsQueuedDuringACallAreBounded) {
  constexpr size_t kBound = 64 * 1024;
  // The padding alone comes to 2000 * 100 = 200,000 bytes, about three times kBound, so the queue
  // must overflow.
  constexpr size_t kEvents = 2000;
  std::string frames;
  for (size_t i = 0; i < kEvents; ++i) {
    // 0x81 is a whole text frame. Its payload is 137 to 140 bytes, depending on the digits of i,
    // so AppendFrame uses the two-byte length.
    Testing::AppendFrame(frames, 0x81,
                         "[8,\"OnJsonApiEvent\",{\"n\":" + std::to_string(i) + ",\"pad\":\"" +
                             std::string(100, 'x') + "\"}]");
  }
  // A close frame with code 0x03E8, which is 1000, a normal closure. It ends the call, which gets
  // no answer.
  Testing::AppendFrame(frames, 0x88, std::string("\x03\xE8", 2));
  Testing::WebSocketPeer peer(frames);
  RemotingClientOptions options;
  options.format = RemotingSerializedFormat::JSON;
  options.connectTimeoutMs = 5000;
  options.maxTreeBytes = kBound;
  BindingRegistry registry;
  RemotingClient client;
  ASSERT_TRUE(client.Connect(peer.Url() + "/", peer.Url(), &registry, options));
  CapturedLog log;
  BindingProperty message;
  RemotingClientResult result{Failure()};
  client.Call(result, HttpMethod::Get, "/x", message, 10000);
  ASSERT_TRUE(result.IsFailure());
  // The call must end through the close: after a time-out, some events might not have been read
  // yet.
  EXPECT_STRNE(result.GetFailure().GetMessage(), "Call timed out");
  const size_t queued = client.QueuedEventCountForTesting();
  // Some events must be kept and some dropped; a queue that refused them all would meet the byte
  // bound too.
  EXPECT_GT(queued, 0u);
  EXPECT_LT(queued, kEvents) << "every event was queued";
  EXPECT_LE(client.QueuedEventBytesForTesting(), kBound);
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("Events past 65536 bytes queued before the next poll are dropped", &line));
}

}  // namespace
}  // namespace Kest
