// Answers larger than the connection's output bound, over HTTP/1.1 plain
// and inside TLS, and over HTTP/2: the answer, written whole, reaches the
// connection's output piece by piece as the peer takes it (never more than
// the bound waits there), the part still kept counts as held, and the peer
// gets it whole and exact, with pipelined requests answered after it in
// order.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "remoting/binding/MsgPackWriter.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

using Testing::TlsMemoryClient;
using Testing::TransportPump;

// HTTP/1.1 plain or inside TLS, or HTTP/2 (prior knowledge).
enum class Wire { kHttp1, kTls, kHttp2 };

// Several times the output bound, and not a multiple of any piece size.
constexpr size_t kLarge = 3 * kMaxUnsentOutput + 17;
// Besides the bound: a response head and a small pipelined answer, or one
// TLS record (of tls_.writeChunk bytes) or DATA frame over it.
constexpr size_t kHeadRoom = 16384 + 1024;
// Pumps after which an answer that did not arrive is given up.
constexpr int kMostRounds = 4000;

const std::string kBigText(kLarge, 'j');
// GET /t/big as JSON: the text quoted.
const std::string kBigJson = "\"" + kBigText + "\"";
// As the server writes JSON: pretty, lines ending in CRLF.
const std::string kPingJson = "{\r\n    \"pong\": true\r\n}";

std::string Request(std::string_view method, std::string_view path, std::string_view extra = {}) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" +
         std::string(extra) + "\r\n";
}

std::string Post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string BigMessagePack() {
  BindingProperty value;
  value = kBigText;
  const std::vector<uint8_t> packed = WriteMessagePack(value, nullptr, true);
  return {packed.begin(), packed.end()};
}

// The JSON-RPC batch of two calls of GET /t/big, and its answer.
const std::string kBatch =
    "[{\"jsonrpc\":\"2.0\",\"method\":\"GET /t/big\",\"id\":1},"
    "{\"jsonrpc\":\"2.0\",\"method\":\"GET /t/big\",\"id\":2}]";
std::string BatchItem(int id) {
  return "    {\r\n        \"id\": " + std::to_string(id) +
         ",\r\n        \"jsonrpc\": \"2.0\",\r\n        \"result\": " + kBigJson + "\r\n    }";
}
const std::string kBatchAnswer = "[\r\n" + BatchItem(1) + ",\r\n" + BatchItem(2) + "\r\n]";

// One response as the peer reads it.
struct Response {
  int status = 0;
  size_t contentLength = 0;
  bool closes = false;
  std::string body;
};

class LargeAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Testing::TlsTestCredentials& credentials = Testing::TlsTestCredentials::Get();
    ASSERT_NE(credentials.certificate, nullptr);
    ASSERT_TRUE(crypto_.Initialize({"h2", "http/1.1"}));
    tls_.context = crypto_.Context();
    tls_.certificateChain = {credentials.certificate.get()};
    tls_.privateKey = credentials.key.get();
    tls_.writeChunk = 16384;
  }

  void TearDown() override {
    pump_.reset();
    if (server_ != nullptr) server_->Stop(false);
  }

  // A server answering GET (and HEAD) /t/big with kBigText, with the
  // transports of the wire (TLS: HTTP/1.1 inside), and a pump for one
  // connection to it.
  void MakeServer(Wire wire) {
    pump_.reset();
    if (server_ != nullptr) server_->Stop(false);
    server_ = std::make_unique<RemotingServer>();
    server_->SetAdmitWithoutSettings(true);
    server_->InitializeRegistry();
    Testing::AddTestEndpoints(*server_);
    for (HttpMethod method : {HttpMethod::Get, HttpMethod::Head}) {
      server_->AddRestEndpoint(method == HttpMethod::Get ? "GetTBig" : "HeadTBig",
                               [](RemotingRequestContext*) {
                                 RemotingResult result;
                                 result.status.value = kBigText;
                                 return result;
                               })
          .Method(method)
          .Path("/t/big");
    }
    Testing::AddTextAnswer(*server_, "GetTBigText", "/t/bigtext", kLarge, 't');
    if (wire == Wire::kTls) {
      Testing::AddTlsTransports(*server_, tls_);
    } else {
      server_->AddTransportFactory(
          std::make_unique<HttpTransportFactory>(HttpTransportSettings{}));
      server_->AddTransportFactory(
          std::make_unique<Http2TransportFactory>(Http2TransportOptions{}));
    }
    pump_ = std::make_unique<TransportPump>(*server_);
  }

  // Sends the requests at once and reads the connection's output as a slow
  // peer does, one pump's output at a time, until nothing more comes; notes
  // the most output that waited for the peer and what the connection
  // counted as held once the first answer was made.
  std::string Exchange(Wire wire, const std::string& requests) {
    const bool secure = wire == Wire::kTls;
    std::unique_ptr<TlsMemoryClient> client;
    if (secure) {
      TlsMemoryClient::Options options;
      options.alpn = std::string("\x08") + "http/1.1";
      client = std::make_unique<TlsMemoryClient>(options);
      if (!Testing::Handshake(*pump_, *client)) return {};
      client->Write(requests);
      pump_->Feed(client->Step());
    } else if (!pump_->Start(requests)) {
      return {};
    }
    std::string received;
    for (int round = 0; round < kMostRounds; ++round) {
      const bool ran = pump_->CompleteRequests() != 0;
      RemotingConnection& connection = pump_->Connection();
      mostWaiting_ = std::max(mostWaiting_, connection.Unsent());
      if (ran && firstHeld_ == 0) firstHeld_ = connection.Held();
      const std::string output = pump_->TakeOutput();
      if (secure) {
        client->Receive(output);
        received += client->Read();
        const std::string toServer = client->Step();
        if (!toServer.empty()) pump_->Feed(toServer);
      } else {
        received += output;
      }
      if (output.empty() && !ran && !pump_->PollAgain() && pump_->PendingRequests() == 0) break;
      // As the loop does once the socket took the output: the transport is
      // pumped again only when it asked to be.
      if (pump_->PollAgain()) pump_->Poll();
    }
    return received;
  }

  // The responses in bytes, heads parsed; HEAD answers carry no body. Over
  // HTTP/2 in the order of their streams.
  std::vector<Response> Split(Wire wire, std::string_view bytes, const std::vector<bool>& heads) {
    if (wire == Wire::kHttp2) return SplitFrames(std::string(bytes));
    std::vector<Response> responses;
    for (bool head : heads) {
      const size_t end = bytes.find("\r\n\r\n");
      if (bytes.substr(0, 9) != "HTTP/1.1 " || end == std::string_view::npos) break;
      const std::string text(bytes.substr(0, end + 2));
      Response response;
      response.status = std::atoi(text.c_str() + 9);
      const size_t length = text.find("\r\ncontent-length: ");
      if (length != std::string::npos) {
        response.contentLength = std::strtoul(text.c_str() + length + 18, nullptr, 10);
      }
      response.closes = text.find("\r\nconnection: close\r\n") != std::string::npos;
      const size_t size = head ? 0 : std::min(response.contentLength, bytes.size() - end - 4);
      response.body = bytes.substr(end + 4, size);
      bytes.remove_prefix(end + 4 + size);
      responses.push_back(std::move(response));
    }
    return responses;
  }

  std::vector<Response> SplitFrames(const std::string& bytes) {
    // The server's header blocks, decoded in order by a fresh decoder.
    Http2Testing::Client reader;
    std::map<uint32_t, Response> streams;
    for (const Http2Testing::Frame& frame : reader.Parse(bytes)) {
      if (frame.header.streamId == 0) continue;
      Response& response = streams[frame.header.streamId];
      if (frame.header.type == kHttp2Headers) {
        std::map<std::string, std::string> fields = reader.Fields(frame);
        response.status = std::atoi(fields[":status"].c_str());
        response.contentLength = std::strtoul(fields["content-length"].c_str(), nullptr, 10);
      } else if (frame.header.type == kHttp2Data) {
        response.body += frame.payload;
      }
    }
    std::vector<Response> responses;
    for (auto& [id, response] : streams) responses.push_back(std::move(response));
    return responses;
  }

  // The client's connection start and requests over HTTP/2, on streams 1,
  // 3, ...: its windows open wide, so that the output bound holds the
  // answers back.
  std::string Http2Requests(
      const std::vector<std::pair<std::string, HpackHeaderList>>& requests) {
    constexpr uint32_t kWidest = 0x7FFFFFFF;
    std::string bytes = Http2Testing::kPreface + Http2Testing::Settings({{4, kWidest}}) +
                        Http2Testing::WindowUpdate(0, kWidest - 65535);
    uint32_t stream = 1;
    for (const auto& [target, extra] : requests) {
      const size_t space = target.find(' ');
      const std::string method = target.substr(0, space);
      const std::string path = target.substr(space + 1);
      if (method == "POST") {
        bytes += h2_.Request(stream, method, path, {{"content-type", "application/json"}},
                             Http2Testing::kEndHeaders) +
                 Http2Testing::Data(stream, kBatch, true);
      } else {
        bytes += h2_.Request(stream, method, path, extra);
      }
      stream += 2;
    }
    return bytes;
  }

  // Writes the requests of HTTP/2 rows.
  Http2Testing::Client h2_;
  OpenSslCryptoProvider crypto_;
  SecureSocketTransportSettings tls_;
  std::unique_ptr<RemotingServer> server_;
  std::unique_ptr<TransportPump> pump_;
  size_t mostWaiting_ = 0;
  size_t firstHeld_ = 0;
};

TEST_F(LargeAnswersTest, ALargeAnswerWaitsWithinTheOutputBoundAndArrivesWholeInOrder) {
  struct Expected {
    int status;
    bool head;
    std::string body;  // the content-length is its size, or for HEAD kBigJson's
  };
  struct Row {
    const char* name;
    Wire wire;
    std::string requests;
    std::vector<Expected> answers;
    // The connection stops reading once the answers are out.
    bool closes;
  };
  const std::string ping = Request("GET", "/t/ping");
  const HpackHeaderList none;
  const std::vector<Row> rows = {
      {"JSON, then a pipelined call", Wire::kHttp1, Request("GET", "/t/big") + ping,
       {{200, false, kBigJson}, {200, false, kPingJson}}, false},
      {"MessagePack", Wire::kHttp1,
       Request("GET", "/t/big", "accept: application/x-msgpack\r\n") + ping,
       {{200, false, BigMessagePack()}, {200, false, kPingJson}}, false},
      {"text the handler chose", Wire::kHttp1, Request("GET", "/t/bigtext") + ping,
       {{200, false, std::string(kLarge, 't')}, {200, false, kPingJson}}, false},
      {"a batch joined from its items", Wire::kHttp1, Post("/", kBatch) + ping,
       {{200, false, kBatchAnswer}, {200, false, kPingJson}}, false},
      {"two large answers in a row", Wire::kHttp1,
       Request("GET", "/t/big") + Request("GET", "/t/big"),
       {{200, false, kBigJson}, {200, false, kBigJson}}, false},
      {"connection: close", Wire::kHttp1,
       Request("GET", "/t/big", "connection: close\r\n") + ping, {{200, false, kBigJson}}, true},
      {"HEAD", Wire::kHttp1, Request("HEAD", "/t/big") + ping,
       {{200, true, {}}, {200, false, kPingJson}}, false},
      {"inside TLS, JSON, then a pipelined call", Wire::kTls, Request("GET", "/t/big") + ping,
       {{200, false, kBigJson}, {200, false, kPingJson}}, false},
      {"inside TLS, a batch", Wire::kTls, Post("/", kBatch), {{200, false, kBatchAnswer}}, false},
      {"HTTP/2, JSON, and a call beside it", Wire::kHttp2,
       Http2Requests({{"GET /t/big", none}, {"GET /t/ping", none}}),
       {{200, false, kBigJson}, {200, false, kPingJson}}, false},
      {"HTTP/2, MessagePack", Wire::kHttp2,
       Http2Requests({{"GET /t/big", {{"accept", "application/x-msgpack"}}}}),
       {{200, false, BigMessagePack()}}, false},
      {"HTTP/2, a batch, and a large text beside it", Wire::kHttp2,
       Http2Requests({{"POST /", none}, {"GET /t/bigtext", none}}),
       {{200, false, kBatchAnswer}, {200, false, std::string(kLarge, 't')}}, false},
      {"HTTP/2, HEAD", Wire::kHttp2, Http2Requests({{"HEAD /t/big", none}}),
       {{200, true, {}}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MakeServer(row.wire);
    mostWaiting_ = 0;
    firstHeld_ = 0;
    const std::string received = Exchange(row.wire, row.requests);
    std::vector<bool> heads;
    size_t answerBytes = 0;
    for (const Expected& expected : row.answers) {
      heads.push_back(expected.head);
      answerBytes += expected.body.size();
    }
    const std::vector<Response> responses = Split(row.wire, received, heads);
    ASSERT_EQ(responses.size(), row.answers.size()) << received.substr(0, 300);
    for (size_t i = 0; i < responses.size(); ++i) {
      SCOPED_TRACE(i);
      const Expected& expected = row.answers[i];
      EXPECT_EQ(responses[i].status, expected.status);
      EXPECT_EQ(responses[i].contentLength,
                expected.head ? kBigJson.size() : expected.body.size());
      EXPECT_EQ(responses[i].body.size(), expected.body.size());
      EXPECT_TRUE(responses[i].body == expected.body);
    }
    size_t responseBytes = 0;
    for (const Response& response : responses) responseBytes += response.body.size();
    // Nothing more than the answers (and their framing), nothing of them
    // twice.
    EXPECT_LT(received.size(), responseBytes + responseBytes / 1024 + responses.size() * 1024);
    EXPECT_EQ(pump_->Transport()->IsReading(), !row.closes);
    // What waits for the peer stays within the bound; the rest of an
    // answer is kept and counted as held until it moves there.
    EXPECT_LE(mostWaiting_, kMaxUnsentOutput + kHeadRoom);
    if (answerBytes > kMaxUnsentOutput) {
      EXPECT_GE(firstHeld_, row.answers[0].body.size());
    }
    EXPECT_EQ(pump_->Connection().Held(), 0u);
  }
}

}  // namespace
}  // namespace Kest
