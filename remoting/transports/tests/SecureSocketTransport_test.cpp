// The TLS transport through the test ground: a server that is never started,
// an in-memory TLS client and HTTP/1.1 inside.
#include "remoting/transports/SecureSocketTransport.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "remoting/server/AnswerBudget.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/transports/Http2Limits.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/SecureSocketCredentials.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

using Testing::Exchange;
using Testing::Handshake;
using Testing::TlsMemoryClient;
using Testing::TransportPump;

const std::string kHttp11 = std::string("\x08") + "http/1.1";
const std::string kH2 = std::string("\x02") + "h2";
constexpr int kAlertNoApplicationProtocol = 120;
constexpr int kAlertProtocolVersion = 70;

using Credentials = Testing::TlsTestCredentials;

TlsMemoryClient::Options Offer(const std::string& alpn) {
  TlsMemoryClient::Options options;
  options.alpn = alpn;
  return options;
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
}

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n" +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class SecureSocketTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every level and category reaches the captured logs (a logger made
    // later would start from its defaults).
    AcquireLogger();
    savedLevel_ = GetMinimumLogLevel();
    savedExcluded_ = GetExcludedLogCategories();
    SetMinimumLogLevel(kLogOkay);
    SetExcludedLogCategories(0);
    Credentials& credentials = Credentials::Get();
    ASSERT_NE(credentials.certificate, nullptr);
    ASSERT_NE(credentials.key, nullptr);
    ASSERT_TRUE(crypto_.Initialize({"h2", "http/1.1"}));
    settings_.context = crypto_.Context();
    settings_.certificateChain = {credentials.certificate.get()};
    settings_.privateKey = credentials.key.get();
    settings_.writeChunk = 16384;
    settings_.verifyClient = false;
  }

  // The server with the TLS factory and HTTP/1.1, WebSocket and HTTP/2
  // inside; GET /t/large answers kLargeAnswer bytes.
  void MakeServer() {
    pump_.reset();
    if (server_ != nullptr) server_->Stop(false);
    server_ = std::make_unique<RemotingServer>();
    server_->SetAdmitWithoutSettings(true);
    server_->InitializeRegistry();
    Testing::AddTestEndpoints(*server_);
    Testing::AddTextAnswer(*server_, "GetTLarge", "/t/large", kLargeAnswer, 'b');
    Testing::AddTlsTransports(*server_, settings_);
    pump_ = std::make_unique<TransportPump>(*server_);
  }

  static constexpr size_t kLargeAnswer = size_t{2} << 20;

  void TearDown() override {
    pump_.reset();
    if (server_ != nullptr) server_->Stop(false);
    server_.reset();
    ERR_clear_error();
  }

  ~SecureSocketTransportTest() override {
    SetMinimumLogLevel(savedLevel_);
    SetExcludedLogCategories(savedExcluded_);
    ReleaseLogger();
  }

  SecureSocketTransport* Tls() const {
    return dynamic_cast<SecureSocketTransport*>(pump_->Transport());
  }

  int32_t savedLevel_ = kLogWarn;
  LogCategory savedExcluded_ = kLogXtr;
  OpenSslCryptoProvider crypto_;
  SecureSocketTransportSettings settings_;
  std::unique_ptr<RemotingServer> server_;
  std::unique_ptr<TransportPump> pump_;
};

TEST(SecureSocketTransportFactoryTest, ProbesTlsAndSsl2StyleClientHellos) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
  } cases[] = {
      {"TLS 1.0 record", {0x16, 0x03, 0x01}, true},
      {"SSL 3.0 record", {0x16, 0x03, 0x00}, true},
      {"TLS 1.2 record", {0x16, 0x03, 0x03, 0x00}, true},
      {"record version 3.4", {0x16, 0x03, 0x04}, false},
      {"record version 2", {0x16, 0x02, 0x01}, false},
      {"not a handshake record", {0x17, 0x03, 0x01}, false},
      {"two bytes", {0x16, 0x03}, false},
      {"SSL 2.0 hello, version 2.0", {0x80, 0x2e, 0x01, 0x02, 0x00}, true},
      {"SSL 2.0 hello, version 3.1", {0x80, 0x2e, 0x01, 0x03, 0x01}, true},
      {"SSL 2.0 hello, version 3.3", {0x80, 0x2e, 0x01, 0x03, 0x03}, true},
      {"SSL 2.0 hello, version 3.4", {0x80, 0x2e, 0x01, 0x03, 0x04}, false},
      {"SSL 2.0 hello, version 2.1", {0x80, 0x2e, 0x01, 0x02, 0x01}, false},
      {"SSL 2.0 hello cut short", {0x80, 0x2e, 0x01, 0x03}, false},
      {"plain HTTP", {'G', 'E', 'T', ' ', '/'}, false},
  };
  SecureSocketTransportFactory factory{SecureSocketTransportSettings{}};
  EXPECT_EQ(factory.Priority(), 60);
  EXPECT_TRUE(factory.ProtocolNames().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(factory.Probe(c.bytes.data(), c.bytes.size()), c.accepted);
  }
}

TEST_F(SecureSocketTransportTest, HandshakeFedByteByByteThenServesHttpInside) {
  MakeServer();
  TlsMemoryClient client(Offer(kHttp11));
  ASSERT_TRUE(Handshake(*pump_, client, 1));
  EXPECT_EQ(client.SelectedProtocol(), "http/1.1");
  EXPECT_EQ(Tls()->Inner(), nullptr);
  EXPECT_EQ(Tls()->ProtocolName(), "SSL");
  EXPECT_EQ(pump_->ReceiveSize(), 17733u);

  const std::string answer = Exchange(*pump_, client, Get("/t/transport"), 1);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  EXPECT_NE(answer.find("\"transport\": \"HTTP+SSL\""), std::string::npos) << answer;
  ASSERT_NE(Tls()->Inner(), nullptr);
  EXPECT_EQ(Tls()->Inner()->Outer(), Tls());
  EXPECT_EQ(Tls()->Inner()->ConnectionId(), Tls()->ConnectionId());
}

TEST_F(SecureSocketTransportTest, NegotiatesTheServersFirstProtocolThatTheClientOffers) {
  struct Case {
    const char* name;
    std::string alpn;
    bool npn;
    std::string selected;
    int alert;
  } cases[] = {
      {"http/1.1 then h2", kHttp11 + kH2, false, "h2", -1},
      {"h2 then http/1.1", kH2 + kHttp11, false, "h2", -1},
      {"http/1.1 only", kHttp11, false, "http/1.1", -1},
      {"no ALPN", "", false, "", -1},
      {"unknown protocol", std::string("\x03") + "foo", false, "", kAlertNoApplicationProtocol},
      // "h2" inside another name is not "h2".
      {"name inside a name", std::string("\x04\x02h2x"), false, "", kAlertNoApplicationProtocol},
      {"NPN", kHttp11, true, "http/1.1", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeServer();
    TlsMemoryClient::Options options = Offer(c.alpn);
    options.npn = c.npn;
    if (c.npn) options.maxVersion = TLS1_2_VERSION;
    TlsMemoryClient client(options);
    const bool done = Handshake(*pump_, client);
    EXPECT_EQ(done, c.alert < 0);
    EXPECT_EQ(client.ReceivedAlert(), c.alert);
    if (done) {
      EXPECT_EQ(client.SelectedProtocol(), c.selected);
    } else {
      EXPECT_FALSE(pump_->Transport()->IsReading());
    }
    TearDown();
  }
}

TEST_F(SecureSocketTransportTest, DataInTheLastHandshakeFlightIsReadInTheSameCall) {
  MakeServer();
  TlsMemoryClient client(Offer(kHttp11));
  ASSERT_TRUE(pump_->Start(client.Step()));
  client.Receive(pump_->TakeOutput());
  // The client's Finished and its first request leave together.
  std::string flight = client.Step();
  ASSERT_TRUE(client.HandshakeDone());
  client.Write(Get("/t/ping"));
  flight += client.Step();
  pump_->Feed(flight);
  EXPECT_TRUE(Tls()->HandshakeDone());
  EXPECT_EQ(pump_->PendingRequests(), 1u);
  pump_->CompleteRequests();
  client.Receive(pump_->TakeOutput());
  EXPECT_NE(client.Read().find("\"pong\": true"), std::string::npos);
}

TEST_F(SecureSocketTransportTest, LargeBodiesPassIntactInEitherDirection) {
  MakeServer();
  TlsMemoryClient client(Offer(kHttp11));
  ASSERT_TRUE(Handshake(*pump_, client));
  std::string text(60 * 1024, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  const std::string body = "\"" + text + "\"";
  const std::string answer = Exchange(*pump_, client, Post("/t/echo", body), 1000);
  const size_t head = answer.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << answer.substr(0, 200);
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer.substr(0, 200);
  EXPECT_EQ(answer.size() - head - 4, body.size());
  EXPECT_TRUE(answer.compare(head + 4, std::string::npos, body) == 0);
}

// Zeros nested `depth` arrays deep: the answer indents each zero by four
// blanks a level, so a body under the request limit makes an answer of MiBs.
std::string NestedZeros(int depth, int count) {
  std::string body(size_t(depth), '[');
  for (int i = 0; i < count; ++i) body += i == 0 ? "0" : ",0";
  return body + std::string(size_t(depth), ']');
}

// A POST to the echo route whose answer (MiBs) passes the output bound.
std::string LargeAnswerPost() { return Post("/t/echo", NestedZeros(40, 30000)); }

TEST_F(SecureSocketTransportTest, AnswerPastTheOutputBoundGoesOutWhileItAsksToBePumped) {
  MakeServer();
  TlsMemoryClient client(Offer(kHttp11));
  ASSERT_TRUE(Handshake(*pump_, client));
  client.Write(LargeAnswerPost());
  pump_->Feed(client.Step());
  ASSERT_EQ(pump_->CompleteRequests(), 1u);
  // As the socket loop with a peer that takes everything at once: pumped
  // again only when the transport asks for it.
  std::string answer;
  size_t largest = 0;
  for (int round = 0; round < 1000; ++round) {
    const std::string sent = pump_->TakeOutput();
    largest = std::max(largest, sent.size());
    client.Receive(sent);
    answer += client.Read();
    if (!pump_->PollAgain()) break;
    pump_->Poll();
  }
  const size_t head = answer.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << answer.substr(0, 200);
  const size_t length = answer.find("content-length: ");
  ASSERT_LT(length, head) << answer.substr(0, head);
  const size_t expected = std::stoul(answer.substr(length + 16));
  EXPECT_GT(expected, size_t{4} << 20);
  EXPECT_EQ(answer.size() - head - 4, expected);
  EXPECT_EQ(answer.substr(answer.size() - 2), "\n]") << answer.substr(answer.size() - 100);
  // One TLS record past the bound at most.
  EXPECT_LE(largest, kMaxUnsentOutput + settings_.writeChunk + 256);
  EXPECT_FALSE(pump_->PollAgain());
}

// An answer the peer does not take counts whole in the host's budget: the
// ciphertext waiting for the socket and the plaintext the TLS layer has not
// encrypted yet. Once the peer took it all, nothing is counted.
TEST_F(SecureSocketTransportTest, AnUnreadAnswerCountsWholeInTheHostsBudget) {
  MakeServer();
  TlsMemoryClient client(Offer(kHttp11));
  ASSERT_TRUE(Handshake(*pump_, client));
  client.Write(LargeAnswerPost());
  pump_->Feed(client.Step());
  ASSERT_EQ(pump_->CompleteRequests(), 1u);
  const AnswerBudget& budget = server_->HeldAnswers();
  EXPECT_GE(pump_->Connection().output.size(), kMaxUnsentOutput);
  EXPECT_GT(budget.Counted(), size_t{4} << 20);
  EXPECT_EQ(budget.Counted(), pump_->Connection().output.size() + Tls()->AnswerBytesHeld());
  for (int round = 0; round < 1000 && pump_->PollAgain(); ++round) {
    client.Receive(pump_->TakeOutput());
    client.Read();
    pump_->Poll();
  }
  client.Receive(pump_->TakeOutput());
  EXPECT_EQ(budget.Counted(), 0u);
}

// Pipelined requests whose answers pass the output bound: the next request
// is read once the answer before it went out, which the TLS layer sends
// without pumping the transport inside; that transport asks for the pump,
// and stops asking once all went out.
TEST_F(SecureSocketTransportTest, PipelinedAnswersPastTheOutputBoundAllGoOut) {
  struct Case {
    const char* name;
    // Sent and answered before the pipelined requests.
    std::string opening;
    std::string requests;
    // Texts the answers hold, with how often.
    std::vector<std::pair<std::string, size_t>> marks;
  };
  const std::string post = LargeAnswerPost();
  const Case cases[] = {
      {"HTTP/1.1", "", post + post, {{"HTTP/1.1 200 OK", 2}}},
      {"WebSocket, two WAMP calls",
       Testing::kWampUpgradeRequest,
       Testing::WebSocketClientText(R"([2,"first","GET /t/large"])") +
           Testing::WebSocketClientText(R"([2,"second","GET /t/large"])"),
       {{"first", 1}, {"second", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeServer();
    TlsMemoryClient client(Offer(kHttp11));
    ASSERT_TRUE(Handshake(*pump_, client));
    if (!c.opening.empty()) {
      ASSERT_EQ(Exchange(*pump_, client, c.opening).substr(0, 12), "HTTP/1.1 101");
    }
    client.Write(c.requests);
    pump_->Feed(client.Step());
    // As the socket loop with a peer that takes everything at once: pumped
    // after a completion, or again when the transport asks for it.
    std::string answers;
    size_t ran = 0;
    for (int round = 0; round < 2000; ++round) {
      ran += pump_->CompleteRequests();
      client.Receive(pump_->TakeOutput());
      answers += client.Read();
      if (!pump_->PollAgain()) break;
      pump_->Poll();
    }
    EXPECT_EQ(ran, 2u);
    EXPECT_GT(answers.size(), 2 * kMaxUnsentOutput);
    for (const auto& [text, count] : c.marks) EXPECT_EQ(Testing::Occurrences(answers, text), count) << text;
    // Nothing is left to pump for: the loop would otherwise poll the
    // connection every few milliseconds for as long as it lives.
    EXPECT_FALSE(pump_->PollAgain());
  }
}

// HTTP/2 inside TLS: what the inner transport reserves and holds counts in
// the host's budget. A peer with shut windows asks for a large answer: the
// request out is reserved at the connection's whole bound, the answer made
// counts whole while it cannot leave.
TEST_F(SecureSocketTransportTest, HeldHttp2AnswersCountInTheBudgetThroughTls) {
  MakeServer();
  TlsMemoryClient client(Offer(kH2));
  ASSERT_TRUE(Handshake(*pump_, client));
  Http2Testing::Client h2;
  client.Write(Http2Testing::kPreface + Http2Testing::Settings({{4, 0}}) +
               h2.Request(1, "GET", "/t/large"));
  pump_->Feed(client.Step());
  const AnswerBudget& budget = server_->HeldAnswers();
  ASSERT_EQ(pump_->PendingRequests(), 1u);
  EXPECT_GE(budget.Counted(), Http2Limits::kMaxBufferedAnswers);
  ASSERT_EQ(pump_->CompleteRequests(), 1u);
  EXPECT_GE(budget.Counted(), kLargeAnswer);
}

TEST_F(SecureSocketTransportTest, CloseNotifyStopsTheTransportAndItsInnerTransport) {
  MakeServer();
  TlsMemoryClient client(Offer(kHttp11));
  ASSERT_TRUE(Handshake(*pump_, client));
  Exchange(*pump_, client, Get("/t/ping"));
  ASSERT_NE(Tls()->Inner(), nullptr);
  client.Shutdown();
  pump_->Feed(client.Step());
  EXPECT_FALSE(Tls()->IsReading());
  EXPECT_FALSE(Tls()->Inner()->IsReading());
}

TEST_F(SecureSocketTransportTest, BrokenInputEndsTheConnectionWithALogLine) {
  struct Case {
    const char* name;
    // Applied to the client's first flight.
    std::string (*mangle)(const std::string& hello);
    const char* logged;
  } cases[] = {
      {"garbage after a ClientHello",
       [](const std::string& hello) { return hello + std::string(64, '\x55'); },
       "SecureSocketTransport: Failed to accept SSL connection. SSL_accept returned: "},
      {"a ClientHello shorter than its record",
       [](const std::string& hello) {
         return hello.substr(0, 6) + std::string("\x00\x00\x04", 3) + hello.substr(9);
       },
       "SecureSocketTransport: Failed to accept SSL connection. SSL_accept returned: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeServer();
    CapturedLog log;
    TlsMemoryClient client(Offer(kHttp11));
    ASSERT_TRUE(pump_->Start(c.mangle(client.Step())));
    EXPECT_FALSE(pump_->Transport()->IsReading());
    CapturedLog::Line line;
    ASSERT_TRUE(log.Find(c.logged, &line));
    EXPECT_EQ(line.level, kLogOkay);
    EXPECT_EQ(line.categories, kLogDbg | kLogXtr | kLogNet);
    TearDown();
  }
}

TEST_F(SecureSocketTransportTest, PeersStoppingMidHandshakeLeaveNothingBehind) {
  MakeServer();
  TlsMemoryClient prototype(Offer(kHttp11));
  const std::string hello = prototype.Step();
  // Abandoned at many stages of the ClientHello; the sanitizer's leak check
  // sees what would stay behind.
  for (int i = 0; i < 200; ++i) {
    TransportPump pump(*server_);
    const size_t cut = 5 + static_cast<size_t>(i) % (hello.size() - 5);
    ASSERT_TRUE(pump.Start(std::string_view(hello).substr(0, cut)));
    EXPECT_TRUE(pump.Transport()->IsReading());
  }
}

TEST_F(SecureSocketTransportTest, PlaintextNoFactoryTakesStopsReading) {
  // "h2" is negotiated, but no factory serves it here.
  MakeServer();
  TlsMemoryClient client(Offer(kH2));
  ASSERT_TRUE(Handshake(*pump_, client));
  client.Write(Get("/t/ping"));
  pump_->Feed(client.Step());
  EXPECT_EQ(Tls()->Inner(), nullptr);
  EXPECT_FALSE(Tls()->IsReading());
}

TEST_F(SecureSocketTransportTest, LongFirstRequestLinesAreReadUpToTheProbeLimit) {
  struct Case {
    const char* name;
    size_t targetBytes;
    // Plaintext bytes sent (and pumped) in a record of their own first.
    size_t firstRecord;
    bool answered;
  } cases[] = {
      {"6,000-byte target", 6000, 0, true},
      {"6,000-byte target, the line end in a later record", 6000, 3000, true},
      {"target past the probe limit", kMaxProtocolProbeBytes + 4000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeServer();
    TlsMemoryClient client(Offer(kHttp11));
    ASSERT_TRUE(Handshake(*pump_, client));
    // No such route: answered with 404 once read whole.
    const std::string request = Get("/t/" + std::string(c.targetBytes - 3, 'p'));
    if (c.firstRecord > 0) {
      client.Write(request.substr(0, c.firstRecord));
      pump_->Feed(client.Step());
      EXPECT_TRUE(Tls()->IsReading());
      EXPECT_EQ(Tls()->Inner(), nullptr);
    }
    const std::string answer = Exchange(*pump_, client, request.substr(c.firstRecord));
    if (c.answered) {
      EXPECT_EQ(answer.substr(0, 22), "HTTP/1.1 404 Not Found") << answer.substr(0, 200);
      EXPECT_TRUE(Tls()->IsReading());
      // The connection goes on.
      EXPECT_EQ(Exchange(*pump_, client, Get("/t/ping")).substr(0, 15), "HTTP/1.1 200 OK");
    } else {
      // As on a plain connection: no protocol, so the connection ends.
      EXPECT_EQ(answer, "");
      EXPECT_EQ(Tls()->Inner(), nullptr);
      EXPECT_FALSE(Tls()->IsReading());
    }
    TearDown();
  }
}

TEST_F(SecureSocketTransportTest, FirstBytesNoFactoryCanTakeEndTheConnection) {
  struct Case {
    const char* name;
    std::string text;
    // Plaintext bytes a record.
    size_t recordBytes;
    // Up to here the bytes may still become a request.
    size_t readingBelow;
  } cases[] = {
      {"a printable line no factory takes", "hello\r\n", 4096, 0},
      {"a request line with no line end past the probe limit",
       "GET /t/" + std::string(20000, 'p'), 4096, kMaxProtocolProbeBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeServer();
    TlsMemoryClient client(Offer(kHttp11));
    ASSERT_TRUE(Handshake(*pump_, client));
    for (size_t sent = 0; sent < c.text.size() && Tls()->IsReading();) {
      const std::string piece = c.text.substr(sent, c.recordBytes);
      client.Write(piece);
      pump_->Feed(client.Step());
      sent += piece.size();
      if (sent < c.readingBelow) {
        EXPECT_TRUE(Tls()->IsReading()) << sent;
      }
    }
    EXPECT_EQ(Tls()->Inner(), nullptr);
    EXPECT_FALSE(Tls()->IsReading());
    TearDown();
  }
}

TEST_F(SecureSocketTransportTest, OldProtocolVersionsOnlyInTheInsecureMode) {
  struct Case {
    const char* name;
    bool insecure;
    int version;
    bool done;
  } cases[] = {
      {"TLS 1.0 refused", false, TLS1_VERSION, false},
      {"TLS 1.1 refused", false, TLS1_1_VERSION, false},
      {"TLS 1.2", false, TLS1_2_VERSION, true},
      {"TLS 1.3", false, TLS1_3_VERSION, true},
      {"TLS 1.0 in the insecure mode", true, TLS1_VERSION, true},
      {"TLS 1.2 in the insecure mode", true, TLS1_2_VERSION, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.insecureVersions = c.insecure;
    settings_.cipherList = c.insecure ? kInsecureTlsCipherList : kDefaultTlsCipherList;
    MakeServer();
    TlsMemoryClient::Options options = Offer(kHttp11);
    options.minVersion = c.version;
    options.maxVersion = c.version;
    options.cipherList = "DEFAULT:@SECLEVEL=0";
    TlsMemoryClient client(options);
    EXPECT_EQ(Handshake(*pump_, client), c.done);
    if (!c.done) {
      EXPECT_EQ(client.ReceivedAlert(), kAlertProtocolVersion);
    }
    if (c.done && c.version == TLS1_VERSION) {
      EXPECT_STREQ(SSL_get_cipher_name(client.Ssl()), "ECDHE-RSA-AES256-SHA");
    }
    TearDown();
  }
}

TEST_F(SecureSocketTransportTest, DheUsesTheBuiltinGroupUnlessTheSettingsGiveOne) {
  MakeServer();
  TlsMemoryClient::Options options = Offer(kHttp11);
  options.maxVersion = TLS1_2_VERSION;
  options.cipherList = "DHE-RSA-AES256-GCM-SHA384";
  TlsMemoryClient client(options);
  ASSERT_TRUE(Handshake(*pump_, client));
  EVP_PKEY* peerKey = nullptr;
  ASSERT_EQ(SSL_get_peer_tmp_key(client.Ssl(), &peerKey), 1);
  BIGNUM* used = nullptr;
  BIGNUM* builtin = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(peerKey, OSSL_PKEY_PARAM_FFC_P, &used), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(BuiltinDhGroup(), OSSL_PKEY_PARAM_FFC_P, &builtin), 1);
  EXPECT_EQ(BN_num_bits(builtin), 2048);
  EXPECT_EQ(BN_cmp(used, builtin), 0);
  BN_free(used);
  BN_free(builtin);
  EVP_PKEY_free(peerKey);
}

TEST_F(SecureSocketTransportTest, AKeyThatDoesNotMatchTheCertificateGivesNoTransport) {
  settings_.privateKey = Credentials::Get().otherKey.get();
  MakeServer();
  CapturedLog log;
  TlsMemoryClient client(Offer(kHttp11));
  EXPECT_FALSE(pump_->Start(client.Step()));
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("SecureSocketTransport: Failed to initialize secure socket. "
                       "SSL_use_PrivateKey returned: ",
                       &line));
  EXPECT_EQ(line.level, kLogError);
  EXPECT_EQ(line.categories, kLogDbg | kLogNet);
}

}  // namespace
}  // namespace Kest
