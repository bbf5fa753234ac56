// The test host as a caller on 127.0.0.1 attacks it: over HTTP/1.1 through
// tests/scripts/http_security.py, and over the line protocol and WAMP
// messages through a line client, with refused logins, subscriptions and
// prefixes, endless lines, and request lines that would forge log lines.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remoting/server/tests/ServerFixture.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::Frame;
using Testing::LineClient;
using Testing::ProcessRun;
using Testing::RunTestScript;
using Testing::TestHost;

constexpr const char* kToken = "security-token";
constexpr int kScriptTimeoutMs = 180000;

class SecurityEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.Create("kest-security-e2e"));
    host_.SetErrorOutput(log_.Path());
    ASSERT_TRUE(host_.Start({std::string("--token=") + kToken}));
  }

  void TearDown() override { EXPECT_EQ(host_.Stop(), 0) << log_.Read(); }

  // A connection of the line protocol, greeted and, with a password, logged
  // in (the answer to AUTH is read).
  void Open(LineClient& client, const std::string& password = {}) {
    ASSERT_TRUE(client.Connect(host_.Port()));
    ASSERT_TRUE(client.Send("TEST\n"));
    if (password.empty()) return;
    ASSERT_TRUE(client.Send("AUTH kest " + password + "\n"));
    ASSERT_TRUE(client.ReadFrame());
  }

  static std::optional<Frame> Call(LineClient& client, const std::string& line) {
    if (!client.Send(line + "\n")) return std::nullopt;
    return client.ReadFrame();
  }

  // Fires OnTestEvent from a logged-in connection of its own.
  void Fire(int n) {
    LineClient publisher;
    Open(publisher, kToken);
    std::optional<Frame> fired =
        Call(publisher, "CALL PostTestV1Fire [{\"n\":" + std::to_string(n) + "}]");
    ASSERT_TRUE(fired);
    EXPECT_TRUE(fired->ok) << fired->body;
  }

  // Declared first: removed after the host stopped.
  Testing::HostErrorLog log_;
  TestHost host_;
};

TEST_F(SecurityEndToEnd, HttpRequestsOfAnAttacker) {
  const ProcessRun run =
      RunTestScript("http_security.py", host_.Port(), kToken, kScriptTimeoutMs);
  EXPECT_EQ(run.status, 0) << run.output << "\nhost log:\n" << log_.Read();
}

// Subscriptions, prefixes and messages need a login; the refused ones
// receive nothing of what others fire.
TEST_F(SecurityEndToEnd, SubscriptionsAndMessagesWithoutALogin) {
  struct Case {
    const char* name;
    // Empty: no AUTH at all.
    std::string password;
    std::string line;
  };
  const Case cases[] = {
      {"line SUB, never logged in", "", "SUB OnTestEvent 1"},
      {"line SUB, wrong password", "wrong", "SUB OnTestEvent 1"},
      {"WAMP SUBSCRIBE, never logged in", "", R"(MSG [5,"OnTestEvent"])"},
      {"WAMP SUBSCRIBE, wrong password", "wrong", R"(MSG [5,"OnTestEvent"])"},
      {"WAMP PREFIX, never logged in", "", R"(MSG [1,"p","OnTestEvent"])"},
      {"JSON-RPC, never logged in", "", R"(MSG {"jsonrpc":"2.0","method":"Help","id":1})"},
      {"console text, never logged in", "", "MSG Hel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineClient attacker;
    Open(attacker, c.password);
    std::optional<Frame> answer = Call(attacker, c.line);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok) << answer->body;
    EXPECT_EQ(answer->httpStatus, 401) << answer->body;
    EXPECT_EQ(answer->body.find("Help"), std::string::npos) << answer->body;
    Fire(1);
    EXPECT_TRUE(attacker.StaysSilent(200)) << "an event reached a refused subscriber";
  }
}

// The prefix map of a connection keeps at most 256 prefixes of 64 KiB in
// all; a PREFIX past either bound is ignored, so its CURIE names nothing.
TEST_F(SecurityEndToEnd, PrefixMapIsBounded) {
  LineClient client;
  Open(client, kToken);
  std::string prefixes;
  for (int i = 0; i < 300; ++i) {
    prefixes += "MSG [1,\"p" + std::to_string(i) + "\",\"urn:x#\"]\n";
  }
  ASSERT_TRUE(client.Send(prefixes));
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(client.ReadFrame()) << i;

  // A second connection: one URI of 60,000 bytes fits, a second one not.
  LineClient large;
  Open(large, kToken);
  const std::string uri(60000, 'u');
  for (const char* name : {"big1", "big2"}) {
    std::optional<Frame> stored =
        Call(large, std::string("MSG [1,\"") + name + "\",\"" + uri + "\"]");
    ASSERT_TRUE(stored);
  }

  struct Case {
    LineClient* client;
    const char* topic;
    bool subscribed;
  };
  const Case cases[] = {
      {&client, "p0:OnTestEvent", true},     {&client, "p255:OnTestEvent", true},
      {&client, "p256:OnTestEvent", false},  {&client, "p299:OnTestEvent", false},
      {&large, "big1:OnTestEvent", true},    {&large, "big2:OnTestEvent", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    LineClient& peer = *c.client;
    std::optional<Frame> answer = Call(peer, std::string("MSG [5,\"") + c.topic + "\"]");
    ASSERT_TRUE(answer);
    Fire(++n);
    if (c.subscribed) {
      std::optional<Frame> event = peer.ReadFrame();
      ASSERT_TRUE(event);
      EXPECT_EQ(event->kind, "EVENT");
      ASSERT_TRUE(Call(peer, R"(MSG [6,"OnTestEvent"])"));
    } else {
      EXPECT_TRUE(peer.StaysSilent(200));
    }
  }
}

TEST_F(SecurityEndToEnd, LinesOfTheLineProtocolAreBounded) {
  // A line that never ends closes the connection once past 64 KiB.
  LineClient endless;
  Open(endless);
  const std::string piece(4096, 'x');
  for (int i = 0; i < 17; ++i) {
    if (!endless.Send(piece)) break;
  }
  EXPECT_TRUE(endless.WaitForEnd());

  // A long line sent in small pieces is read whole, and what follows it.
  LineClient pieces;
  Open(pieces, kToken);
  ASSERT_TRUE(pieces.Send("TEST "));
  const std::string small(100, 'y');
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(pieces.Send(small));
  std::optional<Frame> answer = Call(pieces, "\nCALL GetTestV1Ping");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok) << answer->body;
  EXPECT_NE(answer->body.find("pong"), std::string::npos) << answer->body;
}

// A request line whose method holds line breaks or control characters is
// refused, and never becomes a line of the log.
TEST_F(SecurityEndToEnd, MethodsCannotForgeLogLines) {
  const std::string forged = "FORGED-LINE-4711";
  const std::string requests[] = {
      "POST\nHTTP_" + forged + " /test/v1/ping HTTP/1.1\r\n\r\n",
      "GET\r" + forged + " /test/v1/ping HTTP/1.1\r\n\r\n",
      "G\x1b[31m" + forged + " /test/v1/ping HTTP/1.1\r\n\r\n",
  };
  for (const std::string& request : requests) {
    LineClient client;
    ASSERT_TRUE(client.Connect(host_.Port()));
    ASSERT_TRUE(client.Send(request));
    EXPECT_TRUE(client.WaitForEnd());
  }
  // The answers are logged by the time the connections close.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string log = log_.Read();
  EXPECT_EQ(log.find(forged), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
}

}  // namespace
}  // namespace Kest
