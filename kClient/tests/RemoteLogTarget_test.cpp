/*
 * Checks how raw log text becomes an event and how events reach the OnLog handlers of a remoting
 * server. One case calls MakeLogEvent directly; the others build a RemoteLogTarget, give it the
 * template "#M" so that a message equals the logged text, log through LogPrintf and look at what
 * arrives. The delivery cases share the server behind CoreApiTestServer::Get(), so each registers
 * its handler under its own id and removes it once its target is gone.
 */
#include "kClient/api/RemoteLogTarget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/Logger.h"
#include "kClient/tests/CoreApiTestServer.h"
#include "remoting/binding/Registry.h"

namespace Kest::Client {
namespace {

using namespace std::chrono_literals;
using Kest::Testing::Frame;
using Kest::Testing::LineClient;
using Testing::CoreApiTestServer;

TEST(MakeLogEvent, TrimsLineBreaksAndConvertsTheAnsiCodePage) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"plain line", "text\n", "text"},
      {"CR LF", "text\r\n", "text"},
      {"several breaks", "text\n\r\n", "text"},
      {"inner break kept", "a\nb\n", "a\nb"},
      {"only a line feed", "\n", "\n"},
      {"only breaks", "\r\n", "\r\n"},
      {"UTF-8 kept", "\xC3\xA9\n", "\xC3\xA9"},
      {"Windows-1252", "\x80 \xE9\n", "\xE2\x82\xAC \xC3\xA9"},
  };
  // Trailing breaks are cut, but text made up of breaks alone stays whole: "\r\n" does not become
  // an empty message. Bytes that form valid UTF-8 pass unchanged, while the lone 0x80 and 0xE9 are
  // read as Windows-1252 and come out as the three-byte euro sign and the two-byte é.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LogEvent event = MakeLogEvent(kLogError, c.text.data(), c.text.size());
    EXPECT_EQ(event.message, c.message);
    EXPECT_EQ(event.severity, LogSeverityLevels::Error);
  }
}

TEST(RemoteLogTarget, WithoutOnLogEntriesAreOnlyBuffered) {
  BindingRegistry registry;
  RemoteLogTarget target(&registry, true);
  LogTargetSettings settings;
  settings.lineTemplate = "#M";
  target.Configure(settings);
  LogPrintf(kLogWarn, kLogGen, "kept");
  // With no OnLog event in the registry nothing waits for delivery, so the wait succeeds and the
  // entry is still there to take.
  EXPECT_TRUE(target.WaitUntilDelivered(1s));
  const std::vector<LogEvent> entries = target.TakeEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "kept");
}

// A subscriber that takes 2 ms per event, and logs from inside its handler,
// does not hold up the threads that log, nor the server: a call is answered
// while its events are still being delivered, in logging order, and what the
// handler logs is not fired again.
TEST(RemoteLogTarget, ASlowSubscriberHoldsUpNeitherLoggersNorTheServer) {
  RemotingServer& server = CoreApiTestServer::Get().Server();
  constexpr int kEvents = 2000;
  std::atomic<int> received{0};
  std::atomic<int> outOfOrder{0};
  server.SetEventHandler("OnLog", 0x5107, [&](const BindingProperty& payload) {
    const std::string& message = payload.GetMember("message").AsString();
    if (message.rfind("slow ", 0) != 0) {
      ++outOfOrder;  // a line the handler logged came back
      return;
    }
    // received doubles as the next expected number, counted from 0, so a gap, a repeat or a swap
    // raises outOfOrder.
    if (message != "slow " + std::to_string(received.load())) ++outOfOrder;
    ++received;
    LogPrintf(kLogWarn, kLogGen, "from the handler");
    std::this_thread::sleep_for(2ms);
  });
  // A subscriber over the wire that never reads.
  LineClient stalled;
  ASSERT_TRUE(CoreApiTestServer::Get().Open(stalled));
  ASSERT_TRUE(stalled.Send("SUB OnLog\n"));

  auto target = std::make_unique<RemoteLogTarget>(&server, false);
  LogTargetSettings settings;
  settings.lineTemplate = "#M";
  target->Configure(settings);

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvents; ++i) LogPrintf(kLogWarn, kLogGen, "slow %d", i);
  const auto logged = std::chrono::steady_clock::now() - start;
  // Delivery alone takes over 4 s.
  EXPECT_LT(logged, 2s);

  LineClient caller;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(caller.Connect(CoreApiTestServer::Get().Port()));
  ASSERT_TRUE(caller.Send("TEST\nCALL Ping\n"));
  std::optional<Frame> answer = caller.ReadFrame(5000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, "RESULT");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  // Has to come before the wait below: 2000 events at 2 ms each need at least 4 s, so a smaller
  // count here shows that the answer did not queue behind them.
  EXPECT_LT(received.load(), kEvents);  // still delivering

  EXPECT_TRUE(target->WaitUntilDelivered(60s));
  EXPECT_EQ(received.load(), kEvents);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(target->DroppedEvents(), 0u);
  // The server outlives this case and its handler captures locals by reference, so the handler
  // must be gone before the case returns.
  target.reset();
  server.RemoveEventHandler("OnLog", 0x5107);
}

TEST(RemoteLogTarget, DestroyingWithEventsPendingDropsThem) {
  RemotingServer& server = CoreApiTestServer::Get().Server();
  std::atomic<int> received{0};
  server.SetEventHandler("OnLog", 0x5108, [&](const BindingProperty&) {
    ++received;
    std::this_thread::sleep_for(5ms);
  });
  auto target = std::make_unique<RemoteLogTarget>(&server, false);
  LogTargetSettings settings;
  settings.lineTemplate = "#M";
  target->Configure(settings);
  for (int i = 0; i < 200; ++i) LogPrintf(kLogWarn, kLogGen, "pending %d", i);
  const auto start = std::chrono::steady_clock::now();
  // The handler needs at least 200 * 5 ms = 1 s for all events, so a count below 200 after this
  // shows that the destructor did not work off the whole queue.
  target.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_LT(received.load(), 200);
  server.RemoveEventHandler("OnLog", 0x5108);
}

}  // namespace
}  // namespace Kest::Client
