/*
 * Tests the logging and memory functions that the core module offers over the API, both by calling
 * them directly and by sending JSON-RPC messages to a running server. The module and the remote
 * log target are state of the whole process, and nearly all cases share one server. For that
 * reason the fixture resets the module before each case and stops logging after it. Log lines
 * reach a reader in one of two ways, which the start call chooses: they are buffered until polled,
 * or sent to subscribers as OnLog events.
 */
#include "kClient/api/CoreApiModule.h"

#include <gtest/gtest.h>

#include "foundation/Logger.h"
#include "kClient/tests/CoreApiTestServer.h"
#include "remoting/binding/Registry.h"

namespace Kest::Client {
namespace {

using Kest::Testing::Frame;
using Kest::Testing::LineClient;
using Testing::CoreApiTestServer;

class CoreApi : public ::testing::Test {
 protected:
  // Each case starts from a module nothing initialised, whose OnLog fires
  // on the shared server.
  void SetUp() override {
    ResetCoreApiModuleForTesting();
    // The shared server is made at its first use, and its constructor already registers these
    // types. Registering them again is harmless, as the first registration stays, and after the
    // reset it is what ties OnLog to this server.
    RegisterCoreTypes(Server());
  }
  // Removes the remote log target, so the level and unread entries of one case do not reach the
  // next.
  void TearDown() override { LoggingStop(); }

  static std::string Rpc(const std::string& method, const std::string& params = "") {
    return CoreApiTestServer::Get().Rpc(method, params);
  }
  static RemotingServer& Server() { return CoreApiTestServer::Get().Server(); }
};

// On a server of its own: the memory group exists only once the module is
// initialised.
TEST_F(CoreApi, RegistrationIsFirstWinsAndMemoryFunctionsComeWithInitialize) {
  CoreApiTestServer own;
  RemotingServer& server = own.Server();
  EXPECT_TRUE(server.HasFunction("LoggingStart"));
  EXPECT_FALSE(server.HasFunction("MemoryStats"));
  EXPECT_NE(own.Rpc("MemoryStats").find("Unknown function: MemoryStats"), std::string::npos);

  // Kept as a pointer: finding the same address after the repeated registration shows that the
  // function was not replaced by an equal one.
  const FunctionDescription* start = server.FindFunction("LoggingStart");
  const size_t functions = server.GetFunctions().size();
  const size_t types = server.GetTypes().size();
  RegisterCoreTypes(server);
  CoreApiModule::Get().Initialize(server);
  // The second call must add nothing. Five new functions are expected below, not ten.
  CoreApiModule::Get().Initialize(server);
  EXPECT_TRUE(CoreApiModule::Get().IsInitialized());
  EXPECT_EQ(server.FindFunction("LoggingStart"), start);
  EXPECT_EQ(server.GetTypes().size(), types);
  EXPECT_EQ(server.GetFunctions().size(), functions + 5);  // the memory group only
  EXPECT_TRUE(server.HasFunction("MemoryFilterSet"));
  EXPECT_TRUE(server.HasEvent("OnLog"));

  ASSERT_NE(server.FindFunction("MemoryUsage"), nullptr);
  EXPECT_TRUE(server.FindFunction("LoggingMetrics")->threadSafe);
  EXPECT_FALSE(start->threadSafe);
  EXPECT_EQ(start->tags, (std::vector<std::string>{"core", "logging"}));
  EXPECT_EQ(server.FindFunction("MemoryUsage")->tags,
            (std::vector<std::string>{"core", "memory"}));
}

TEST_F(CoreApi, MetricTypesAndEmptyResults) {
  RemotingServer& server = Server();
  CoreApiModule::Get().Initialize(server);
  const TypeDescription* dataType = server.FindTypeByName("MetricDataType");
  ASSERT_NE(dataType, nullptr);
  EXPECT_EQ(dataType->values.at("bool").value, 4);
  EXPECT_EQ(dataType->values.at("int").value, 1);
  EXPECT_EQ(dataType->values.at("float").value, 3);
  const TypeDescription* metadata = server.FindTypeByName("MetricMetadata");
  ASSERT_NE(metadata, nullptr);
  // The number of fields and the names at both ends pin down the order in which they are
  // described.
  ASSERT_EQ(metadata->fields.size(), 14u);
  EXPECT_EQ(metadata->fields[0].name, "sample_window_ms");
  EXPECT_TRUE(metadata->fields[0].optional);
  EXPECT_EQ(metadata->fields[13].name, "period");
  EXPECT_FALSE(metadata->fields[13].optional);

  // What the functions answer when there is nothing to report: an empty object, an empty list or
  // null, depending on the function. Empty params leave that member out of the request altogether.
  struct Case {
    const char* method;
    const char* params;
    const char* result;
  } cases[] = {
      {"LoggingMetrics", "", R"("result":{})"},
      {"LoggingMetricsMetadata", "", R"("result":{})"},
      {"MemoryStats", "", R"("result":null)"},
      {"MemoryUsage", "", R"("result":[])"},
      {"MemoryUsage", R"({"minSize":10,"minCount":2})", R"("result":[])"},
      {"MemoryPools", R"({"contextName":"x"})", R"("result":[])"},
      {"MemoryFilterEnable", R"({"enable":1})", R"("result":null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + c.params);
    const std::string answer = Rpc(c.method, c.params);
    EXPECT_NE(answer.find(c.result), std::string::npos) << answer;
  }
}

TEST_F(CoreApi, BufferKeepsTheLastThousandAndTrimsLineBreaks) {
  LoggingStart(true, LogSeverityLevels::Okay);
  EXPECT_TRUE(LoggingGetEntries().empty());
  // Of 1001 lines only number 1000 can be read back. Entries 0 to 999 went all together when the
  // buffer was full, not one at a time from the front.
  for (int i = 0; i < 1001; ++i) LogPrintf(kLogWarn, kLogGen, "entry %d", i);
  std::vector<LogEvent> entries = LoggingGetEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "entry 1000");
  EXPECT_EQ(entries[0].severity, LogSeverityLevels::Warning);

  LogPrintf(kLogError, kLogGen, "ends in\r\n");
  // An empty message is not dropped: it is read back as a single line break, unlike the line
  // above, which loses the breaks at its end.
  LogPrintf(kLogAlways, kLogGen, "%s", "");
  LogPrintf(kLogWarn, kLogGen, "caf\xE9");  // Windows-1252
  entries = LoggingGetEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].message, "ends in");
  EXPECT_EQ(entries[0].severity, LogSeverityLevels::Error);
  EXPECT_EQ(entries[1].message, "\n");
  EXPECT_EQ(entries[2].message, "caf\xC3\xA9");
  // Reading hands over the entries and empties the buffer, so a second read finds nothing.
  EXPECT_TRUE(LoggingGetEntries().empty());

  // Longer than a log line can be. The message is cut to a little under kLogLineSize, and the last
  // check shows that nothing but the text itself is in it, so no mark is added at the cut.
  LogPrintf(kLogWarn, kLogGen, "%s", std::string(5000, 'x').c_str());
  entries = LoggingGetEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_LT(entries[0].message.size(), kLogLineSize);
  EXPECT_GT(entries[0].message.size(), kLogLineSize - 4);
  EXPECT_EQ(entries[0].message.find_first_not_of('x'), std::string::npos);
}

TEST_F(CoreApi, StartAgainChangesOnlyTheLevelAndStopForgetsTheBuffer) {
  LoggingStart(true, LogSeverityLevels::Error);
  LogPrintf(kLogWarn, kLogGen, "below the level");
  // Logging already runs, so the false is ignored and the next line is still buffered. Only the
  // level changes, from Error to Warning, which now lets that line through.
  LoggingStart(false, LogSeverityLevels::Warning);
  LogPrintf(kLogWarn, kLogGen, "still buffered");
  std::vector<LogEvent> entries = LoggingGetEntries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "still buffered");

  LogPrintf(kLogWarn, kLogGen, "unread");
  LoggingStop();
  EXPECT_TRUE(LoggingGetEntries().empty());
  // Logging is buffered again here, so the empty result below means that "unread" was really
  // discarded by the stop and was not just out of reach.
  LoggingStart(true, std::nullopt);
  EXPECT_TRUE(LoggingGetEntries().empty());
  LogPrintf(kLogWarn, kLogGen, "fresh");
  EXPECT_EQ(LoggingGetEntries().size(), 1u);

  // Without arguments: Warning and not buffered.
  LoggingStop();
  // The stop before this is needed: on a running target the start would change the level and leave
  // the buffering as it was.
  LoggingStart(std::nullopt, std::nullopt);
  ASSERT_NE(GetRemoteLogTarget(), nullptr);
  EXPECT_FALSE(GetRemoteLogTarget()->Buffered());
  EXPECT_EQ(GetRemoteLogTarget()->GetLevel(), kLogWarn);
}

TEST_F(CoreApi, RemoteCallsStartPollAndStop) {
  EXPECT_NE(Rpc("LoggingStart", R"({"buffered":true,"severity":"Okay"})").find(R"("result")"),
            std::string::npos);
  LogPrintf(kLogWarn, kLogGen, "over the wire");
  const std::string entries = Rpc("LoggingGetEntries");
  EXPECT_NE(entries.find(R"("message":"over the wire")"), std::string::npos) << entries;
  EXPECT_NE(entries.find(R"("severity":)"), std::string::npos) << entries;
  EXPECT_NE(Rpc("LoggingStop").find(R"("result")"), std::string::npos);
  EXPECT_EQ(GetRemoteLogTarget(), nullptr);

  // An unknown severity name is refused by the binding; nothing starts.
  const std::string refused = Rpc("LoggingStart", R"({"severity":"Loud"})");
  EXPECT_NE(refused.find(R"("error")"), std::string::npos) << refused;
  EXPECT_EQ(GetRemoteLogTarget(), nullptr);
}

TEST_F(CoreApi, OnLogEventsArriveInOrder) {
  LineClient subscriber;
  ASSERT_TRUE(CoreApiTestServer::Get().Open(subscriber));
  // The call is sent on the same connection after the subscription, and its answer is awaited
  // before anything is logged. By then the server has read the subscription, so the first event
  // cannot be missed.
  ASSERT_TRUE(subscriber.Send("SUB OnLog\nCALL LoggingMetrics\n"));
  ASSERT_TRUE(subscriber.ReadFrame());
  LoggingStart(false, LogSeverityLevels::Warning);
  for (int i = 0; i < 20; ++i) LogPrintf(kLogWarn, kLogGen, "ordered %d", i);
  for (int i = 0; i < 20; ++i) {
    std::optional<Frame> frame = subscriber.ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, "EVENT");
    // The closing quote is part of the search, as "ordered 1" would otherwise also be found in
    // "ordered 10".
    EXPECT_NE(frame->body.find("\"ordered " + std::to_string(i) + "\""), std::string::npos)
        << frame->body;
  }
}

}  // namespace
}  // namespace Kest::Client
