// A handler's answer as each protocol sends it: a status the wire cannot
// carry goes out as 500, and so does a value the asked format cannot hold,
// with the reason, the same over HTTP/1.1 and HTTP/2; an error answer that
// cannot quote the request keeps its status and gives the reason.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/TextCodec.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/WebSocketTransport.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

using namespace Http2Testing;
using Testing::TransportPump;

enum class Protocol { kHttp1, kHttp2 };

class ResultAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetAdmitWithoutSettings(true);
    server_.InitializeRegistry();
    server_.AddRestEndpoint("GetTStatus", [this](RemotingRequestContext*) {
          RemotingResult result;
          result.status.value["given"] = static_cast<int64_t>(status_);
          result.http.status = status_;
          result.status.success = succeed_;
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/status");
    server_.AddRestEndpoint("GetTValue", [this](RemotingRequestContext*) {
          RemotingResult result;
          result.status.value = value_;
          if (format_ >= 0) result.format = {true, format_};
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/value");
    server_.AddTransportFactory(std::make_unique<HttpTransportFactory>(HttpTransportSettings{}));
    server_.AddTransportFactory(std::make_unique<Http2TransportFactory>(Http2TransportOptions{}));
    WebSocketTransportSettings webSocket;
    webSocket.secureOnly = false;
    server_.AddTransportFactory(
        std::make_unique<RemotingServerWebSocketTransportFactory>(webSocket));
  }
  ~ResultAnswerTest() override { server_.Stop(false); }

  struct Answer {
    std::string status;  // "" when none came
    std::string contentType;
    std::string body;
  };

  // One HTTP/1.1 request over a new connection, as the client reads its
  // answer.
  Answer Http1(const std::string& request) {
    const uint32_t connectionId = ++connections_;
    TransportPump pump(server_, static_cast<uint16_t>(50000 + connectionId), connectionId);
    Answer answer;
    if (!pump.Start(request)) return answer;
    pump.CompleteRequests();
    // A large answer reaches the output piece by piece.
    std::string output = pump.TakeOutput();
    for (int round = 0; round < 1000 && pump.PollAgain(); ++round) {
      pump.Poll();
      output += pump.TakeOutput();
    }
    const size_t space = output.find(' ');
    const size_t headEnd = output.find("\r\n\r\n");
    if (output.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return answer;
    answer.status = output.substr(space + 1, output.find(' ', space + 1) - space - 1);
    const size_t type = output.find("\r\ncontent-type: ");
    if (type < headEnd) {
      const size_t start = type + 16;
      answer.contentType = output.substr(start, output.find("\r\n", start) - start);
    }
    answer.body = output.substr(headEnd + 4);
    return answer;
  }

  // One GET over a new connection, as the client reads its answer.
  Answer Get(Protocol protocol, const std::string& path, const std::string& accept = "") {
    if (protocol == Protocol::kHttp1) {
      std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (!accept.empty()) request += "Accept: " + accept + "\r\n";
      return Http1(request + "\r\n");
    }
    const uint32_t connectionId = ++connections_;
    TransportPump pump(server_, static_cast<uint16_t>(50000 + connectionId), connectionId);
    Answer answer;
    Client client;
    if (!pump.Start(kPreface + Settings({}))) return answer;
    HpackHeaderList extra;
    if (!accept.empty()) extra.emplace_back("accept", accept);
    pump.Feed(client.Request(1, "GET", path, extra));
    pump.CompleteRequests();
    for (const Frame& frame : client.Parse(pump.TakeOutput())) {
      if (frame.header.streamId != 1) continue;
      if (frame.header.type == kHttp2Headers) {
        std::map<std::string, std::string> fields = client.Fields(frame);
        answer.status = fields[":status"];
        answer.contentType = fields["content-type"];
      } else if (frame.header.type == kHttp2Data) {
        answer.body += frame.payload;
      }
    }
    return answer;
  }

  RemotingServer server_;
  uint32_t connections_ = 0;
  int32_t status_ = 200;
  bool succeed_ = true;
  BindingProperty value_;
  int32_t format_ = -1;  // the result's own format; -1: the one asked for
};

TEST_F(ResultAnswerTest, StatusTheWireCannotCarryGoesOutAs500OverEveryProtocol) {
  struct Row {
    const char* name;
    Protocol protocol;
    int32_t given;
    bool succeed;
    const char* sent;
  };
  const Row rows[] = {
      {"HTTP/1.1, 99", Protocol::kHttp1, 99, true, "500"},
      {"HTTP/1.1, 600", Protocol::kHttp1, 600, true, "500"},
      {"HTTP/1.1, 1000", Protocol::kHttp1, 1000, true, "500"},
      {"HTTP/1.1, 1000 on a failure", Protocol::kHttp1, 1000, false, "500"},
      {"HTTP/1.1, 599 kept", Protocol::kHttp1, 599, true, "599"},
      {"HTTP/1.1, 201 kept", Protocol::kHttp1, 201, true, "201"},
      {"HTTP/2, 99", Protocol::kHttp2, 99, true, "500"},
      {"HTTP/2, 600", Protocol::kHttp2, 600, true, "500"},
      {"HTTP/2, 1000", Protocol::kHttp2, 1000, true, "500"},
      {"HTTP/2, 1000 on a failure", Protocol::kHttp2, 1000, false, "500"},
      {"HTTP/2, 599 kept", Protocol::kHttp2, 599, true, "599"},
      {"HTTP/2, 201 kept", Protocol::kHttp2, 201, true, "201"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    status_ = row.given;
    succeed_ = row.succeed;
    EXPECT_EQ(Get(row.protocol, "/t/status").status, row.sent);
  }
}

// A value holding text that is not UTF-8 (as a plugin's result may): YAML
// cannot hold it, so the answer is a 500 in YAML naming why; the formats
// that carry such text as it is send it.
TEST_F(ResultAnswerTest, AValueTheFormatCannotHoldIsA500WithTheReason) {
  constexpr const char* kText = "A text that is not UTF-8 cannot be written as YAML";
  constexpr const char* kName = "A member name that is not UTF-8 cannot be written as YAML";
  struct Row {
    const char* name;
    Protocol protocol;
    const char* accept;
    int32_t format;     // the result's own format; -1: the one asked for
    bool badName;       // the bad text is a member name, not a value
    const char* status;
    const char* contentType;
    const char* found;  // in the body
  };
  const Row rows[] = {
      {"HTTP/1.1, JSON", Protocol::kHttp1, "application/json", -1, false, "200",
       "application/json", "abc\xdd"},
      {"HTTP/1.1, YAML", Protocol::kHttp1, "application/x-yaml", -1, false, "500",
       "application/x-yaml", kText},
      {"HTTP/1.1, YAML, a member name", Protocol::kHttp1, "application/x-yaml", -1, true, "500",
       "application/x-yaml", kName},
      {"HTTP/1.1, MessagePack", Protocol::kHttp1, "application/x-msgpack", -1, false, "200",
       "application/x-msgpack", "abc\xdd"},
      {"HTTP/1.1, text the handler chose", Protocol::kHttp1, "application/json", 0, false, "200",
       "application/octet-stream", "abc\xdd"},
      {"HTTP/1.1, YAML the handler chose", Protocol::kHttp1, "application/json", 2, false, "500",
       "application/x-yaml", kText},
      {"HTTP/2, JSON", Protocol::kHttp2, "application/json", -1, false, "200",
       "application/json", "abc\xdd"},
      {"HTTP/2, YAML", Protocol::kHttp2, "application/x-yaml", -1, false, "500",
       "application/x-yaml", kText},
      {"HTTP/2, MessagePack", Protocol::kHttp2, "application/x-msgpack", -1, false, "200",
       "application/x-msgpack", "abc\xdd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    value_ = BindingProperty();
    if (row.badName) {
      value_["abc\xdd"] = true;
    } else {
      value_["v"] = "abc\xdd";
    }
    format_ = row.format;
    const Answer answer = Get(row.protocol, "/t/value", row.accept);
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.contentType, row.contentType);
    EXPECT_NE(answer.body.find(row.found), std::string::npos) << answer.body;
  }
}

// The server's own error answer quoting what the request sent (a query name
// that is not UTF-8) shows those bytes as they were sent (%DD), so YAML and
// JSON both quote it and keep the status.
TEST_F(ResultAnswerTest, AnErrorQuotingBytesThatAreNotUtf8ShowsThemAsSent) {
  struct Row {
    const char* name;
    Protocol protocol;
    const char* accept;
    const char* contentType;
    std::vector<std::string> found;  // in the body
  };
  const std::string unknown = "Unknown argument '%DD' for 'GetTValue'.";
  const Row rows[] = {
      {"HTTP/1.1, YAML", Protocol::kHttp1, "application/x-yaml", "application/x-yaml",
       {unknown, "httpStatus: 400"}},
      {"HTTP/2, YAML", Protocol::kHttp2, "application/x-yaml", "application/x-yaml",
       {unknown, "httpStatus: 400"}},
      {"HTTP/1.1, JSON", Protocol::kHttp1, "application/json", "application/json", {unknown}},
      {"HTTP/2, JSON", Protocol::kHttp2, "application/json", "application/json", {unknown}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    value_ = BindingProperty();
    value_ = "fine";
    const Answer answer = Get(row.protocol, "/t/value?%DD=1", row.accept);
    EXPECT_EQ(answer.status, "400");
    EXPECT_EQ(answer.contentType, row.contentType);
    EXPECT_TRUE(IsValidUtf8(answer.body.data(), answer.body.size())) << answer.body;
    for (const std::string& text : row.found) {
      EXPECT_NE(answer.body.find(text), std::string::npos) << text << " in " << answer.body;
    }
  }
}

// The ground answers as the host does: a batch keeps what the bound and the
// host's pool let it keep, and an answer measured past the budget goes with
// its own text, none of it left behind.
TEST_F(ResultAnswerTest, AnswersAreMadeThroughTheHostsOwnSteps) {
  {
    SCOPED_TRACE("a batch past what the host's pool has left");
    const std::string text(size_t{1} << 20, 'v');
    value_ = text;
    // Other batches leave 3.5 MiB for results: two answers of 1 MiB fit (the
    // buffer of the first beside the one of both as it grows), a third not.
    BatchAnswerPool& pool = server_.BatchAnswers();
    const size_t others = kHostBatchAnswerBytes - kBatchStartReserve - (size_t{7} << 19);
    ASSERT_TRUE(pool.Take(others));
    const std::string batch = R"([{"jsonrpc":"2.0","method":"GET /t/value","id":0},)"
                              R"({"jsonrpc":"2.0","method":"GET /t/value","id":1},)"
                              R"({"jsonrpc":"2.0","method":"GET /t/value","id":2}])";
    const Answer answer =
        Http1("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Content-Length: " + std::to_string(batch.size()) + "\r\n\r\n" + batch);
    pool.Give(others);
    EXPECT_EQ(answer.status, "200");
    const BindingResult items = ParseJson(answer.body);
    ASSERT_TRUE(items.Succeeded()) << answer.body.substr(0, 200);
    ASSERT_EQ(items.value.Size(), 3u);
    EXPECT_EQ(items.value.GetElement(1).GetMember("result").AsString(), text);
    EXPECT_EQ(items.value.GetElement(2).GetMember("error").GetMember("data").AsString(),
              kBatchItemPoolMessage);
  }
  {
    SCOPED_TRACE("a WAMP call measured past the budget");
    size_t budgetFill = 0;
    server_.HeldAnswers().Report(budgetFill, kHostAnswerBudget);
    const std::string text(1000, 'w');
    value_ = text;
    TransportPump pump(server_, 50999, 999);
    ASSERT_TRUE(pump.Start(Testing::kWampUpgradeRequest));
    pump.TakeOutput();
    pump.Feed(Testing::WebSocketClientText(R"([2,"c1","GetTValue"])"));
    pump.CompleteRequests();
    const std::string output = pump.TakeOutput();
    server_.HeldAnswers().Report(budgetFill, 0);
    EXPECT_EQ(Testing::Occurrences(output, text), 1u) << output.substr(0, 200);
    EXPECT_NE(output.find(R"("c1")"), std::string::npos) << output.substr(0, 200);
  }
}

}  // namespace
}  // namespace Kest
