// The status line of a handler's answer over each protocol: a status the
// wire cannot carry goes out as 500, the same over HTTP/1.1 and HTTP/2.
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "remoting/server/Http1Transport.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

using namespace Http2Testing;
using Testing::TransportPump;

// Drives one GET endpoint through in-memory connections and compares the status code a client
// would read with the one expected for each row. The test writes status_ and succeed_, then
// StatusOver opens a new connection to the shared server and sends the request. The handler reads
// both fields while the pump completes that request, so they must be set first. The code that
// comes back is compared as text.
enum class Protocol { kHttp1, kHttp2 };

class AnswerStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetAdmitWithoutSettings(true);
    server_.InitializeRegistry();
    // Captures this, not the values, so a single registration serves rows with different statuses.
    server_.AddRestEndpoint("GetTStatus", [this](RemotingRequestContext*) {
          RemotingResult result;
          result.status.value["given"] = static_cast<int64_t>(status_);
          result.http.status = status_;
          result.status.success = succeed_;
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/status");
    server_.AddTransportFactory(std::make_unique<HttpTransportFactory>(HttpTransportSettings{}));
    server_.AddTransportFactory(std::make_unique<Http2TransportFactory>(Http2TransportOptions{}));
  }
  ~AnswerStatusTest() override { server_.Stop(false); }

  // The status line's code as the client reads it; "" when none came.
  std::string StatusOver(Protocol protocol, uint32_t connectionId) {
    TransportPump pump(server_, static_cast<uint16_t>(50000 + connectionId), connectionId);
    if (protocol == Protocol::kHttp1) {
      if (!pump.Start("GET /t/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return "";
      // The handler runs here; output taken earlier would hold no status line.
      pump.CompleteRequests();
      const std::string output = pump.TakeOutput();
      const size_t space = output.find(' ');
      if (output.rfind("HTTP/1.1 ", 0) != 0 || space == std::string::npos) return "";
      // For "HTTP/1.1 500 ..." the spaces are at 8 and 12, so this takes 12 - 8 - 1 = 3 characters
      // from 9. A four-digit code would come back whole and fail the comparison, not pass as its
      // first three digits.
      return output.substr(space + 1, output.find(' ', space + 1) - space - 1);
    }
    Client client;
    if (!pump.Start(kPreface + Settings({}))) return "";
    pump.Feed(client.Request(1, "GET", "/t/status"));
    pump.CompleteRequests();
    // Other frames, such as the server's own SETTINGS, may precede the answer, so the loop looks
    // for HEADERS on the request's stream.
    for (const Frame& frame : client.Parse(pump.TakeOutput())) {
      if (frame.header.type == kHttp2Headers && frame.header.streamId == 1) {
        return client.Fields(frame)[":status"];
      }
    }
    // Matches no expected code, so a missing answer fails its row.
    return "";
  }

  RemotingServer server_;
  int32_t status_ = 200;
  bool succeed_ = true;
};

TEST_F(AnswerStatusTest, StatusTheWireCannotCarryGoesOutAs500OverEveryProtocol) {
  struct Row {
    const char* name;
    Protocol protocol;
    int32_t given;
    bool succeed;
    const char* sent;
  };
  // 99 and 600 lie just outside 100 to 599, and 1000 has a digit too many. The 599 and 201 rows
  // would catch a server that replaced valid codes too.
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
  // Goes up with each row, giving every connection its own id and peer port, from 50001.
  uint32_t connectionId = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    status_ = row.given;
    succeed_ = row.succeed;
    EXPECT_EQ(StatusOver(row.protocol, connectionId++), row.sent);
  }
}

}  // namespace
}  // namespace Kest
