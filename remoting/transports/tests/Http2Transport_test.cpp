// The HTTP/2 transport through the test ground: a server that is never
// started, raw frames written with the codec, and the server's frames read
// back with a decoder of our own.
#include "remoting/transports/Http2Transport.h"

#include <openssl/err.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/transports/SecureSocketCredentials.h"
#include "remoting/transports/SecureSocketTransport.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

using namespace Http2Testing;
using Testing::TransportPump;

TEST(Http2TransportFactoryTest, ProbesTheWholePrefaceAndNormalisesPaths) {
  Http2TransportOptions options;
  options.basePath = "api";
  options.docsPath = "docs";
  Http2TransportFactory factory(options);
  EXPECT_EQ(factory.Priority(), 90);
  EXPECT_EQ(factory.ProtocolNames(), (std::vector<std::string>{"h2", "h2c"}));
  EXPECT_EQ(factory.Options().basePath, "/api/");
  EXPECT_EQ(factory.Options().docsPath, "/docs/");
  const auto* bytes = reinterpret_cast<const uint8_t*>(kPreface.data());
  EXPECT_TRUE(factory.Probe(bytes, 24));
  EXPECT_FALSE(factory.Probe(bytes, 23));
  const std::string other = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r";
  EXPECT_FALSE(factory.Probe(reinterpret_cast<const uint8_t*>(other.data()), 24));
}

TEST_F(Http2TransportTest, SecuredOnlyRefusesPlainConnectionsFromThisMachine) {
  Http2TransportOptions options;
  options.securedOnly = true;
  MakeServer(options);
  CapturedLog log;
  EXPECT_FALSE(pump_->Start(kPreface + Settings({})));
  EXPECT_TRUE(Logged(log, "RemotingServer: Refusing HTTP/2 connection because only secured HTTP/2 "
                       "connections are allowed."));
}

TEST_F(Http2TransportTest, GreetingThenAcknowledgementWithAltSvcBetween) {
  for (bool altSvc : {false, true}) {
    SCOPED_TRACE(altSvc);
    Http2TransportOptions options;
    if (altSvc) options.altSvcProtocols = {"h2"};
    pump_.reset();
    MakeServer(options);
    ASSERT_TRUE(pump_->Start(kPreface + Settings({})));
    const std::vector<Frame> frames = client_.Parse(pump_->TakeOutput());
    ASSERT_EQ(frames.size(), altSvc ? 4u : 3u);
    EXPECT_EQ(frames[0].header.type, kHttp2Settings);
    ASSERT_EQ(frames[0].payload.size(), 30u);
    const uint16_t order[] = {4, 1, 5, 6, 3};
    const uint32_t values[] = {2147483647u, 4096, 16384, 65536, 100};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ((static_cast<uint8_t>(frames[0].payload[i * 6]) << 8) |
                    static_cast<uint8_t>(frames[0].payload[i * 6 + 1]),
                order[i]);
      EXPECT_EQ(Word(frames[0].payload, i * 6 + 2), values[i]);
    }
    EXPECT_EQ(frames[1].header.type, kHttp2WindowUpdate);
    EXPECT_EQ(Word(frames[1].payload, 0), 2147418112u);
    if (altSvc) {
      EXPECT_EQ(frames[2].header.type, kHttp2AltSvc);
      // Origin length, origin "127.0.0.1", then the field value (the test
      // ground's connection has no socket, hence port 0).
      EXPECT_EQ(frames[2].payload.substr(2, 9), "127.0.0.1");
      EXPECT_EQ(frames[2].payload.substr(11), "h2=\"127.0.0.1:0\"; persist=1");
    }
    EXPECT_EQ(frames.back().header.type, kHttp2Settings);
    EXPECT_EQ(frames.back().header.flags, kHttp2FlagAck);
    EXPECT_TRUE(H2()->PrefaceDone());
  }
}

TEST_F(Http2TransportTest, FirstFrameOtherThanSettingsStopsSilently) {
  MakeServer();
  CapturedLog log;
  ASSERT_TRUE(pump_->Start(kPreface + Ping()));
  EXPECT_EQ(pump_->TakeOutput(), "");
  EXPECT_FALSE(H2()->IsReading());
  EXPECT_TRUE(Logged(log, "Http2Transport: Received invalid initial frame from client: 6"));

  // A malformed first SETTINGS frame (a length that is no multiple of 6).
  pump_.reset();
  MakeServer();
  ASSERT_TRUE(pump_->Start(kPreface + RawFrame(kHttp2Settings, 0, 0, "12345")));
  EXPECT_EQ(pump_->TakeOutput(), "");
  EXPECT_FALSE(H2()->IsReading());
}

TEST_F(Http2TransportTest, PrefaceAndSettingsOneOctetAtATime) {
  MakeServer();
  const std::string start = kPreface + Settings({{4, 1000}});
  ASSERT_TRUE(pump_->Start(start.substr(0, 24)));
  for (size_t i = 24; i + 1 < start.size(); ++i) {
    pump_->Feed(start.substr(i, 1));
    EXPECT_EQ(pump_->TakeOutput(), "") << i;
  }
  pump_->Feed(start.substr(start.size() - 1));
  EXPECT_EQ(client_.Parse(pump_->TakeOutput()).size(), 3u);
  EXPECT_EQ(H2()->PeerSettings().initialWindowSize, 1000);
}

TEST_F(Http2TransportTest, FrameTooLargeEndsTheConnectionBeforeItsPayload) {
  Open();
  std::vector<uint8_t> head;
  Http2Codec::WriteFrameHeader(head, 16385, kHttp2Data, 0, 1);
  const std::vector<Frame> frames = Send(Bytes(head));
  ExpectGoAway(frames, kHttp2FrameSizeError, "Frame too large");
  EXPECT_FALSE(H2()->IsReading());
}

TEST_F(Http2TransportTest, GetHeadAndEmptyAnswers) {
  Open();
  std::vector<Frame> frames = Send(client_.Request(1, "GET", "/t/ping"));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].header.type, kHttp2Headers);
  EXPECT_EQ(frames[0].header.flags, kEndHeaders);
  auto fields = client_.Fields(frames[0]);
  EXPECT_EQ(fields[":status"], "200");
  EXPECT_EQ(fields["content-type"], "application/json");
  EXPECT_EQ(fields["content-length"], std::to_string(frames[1].header.length));
  EXPECT_EQ(fields["access-control-allow-origin"], "https://127.0.0.1:4444");
  EXPECT_EQ(fields.count("transfer-encoding"), 0u);
  EXPECT_EQ(DataLengths(frames, 1), (std::vector<int>{static_cast<int>(frames[1].header.length), -1}));
  EXPECT_EQ(H2()->StreamCount(), 0u);

  // HEAD: the head alone, ending the stream.
  frames = Send(client_.Request(3, "head", "/t/ping"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.flags, kEndHeaders | kEndStream);
  EXPECT_FALSE(client_.Fields(frames[0])[":status"].empty());

  // No body: 204 and the empty closing DATA frame.
  frames = Send(client_.Request(5, "GET", "/t/nothing"));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(client_.Fields(frames[0])[":status"], "204");
  EXPECT_EQ(DataLengths(frames, 5), (std::vector<int>{-1}));

  // An answer of the REST layer: content-length and content-type.
  frames = Send(client_.Request(7, "GET", "/elsewhere/x"));
  ASSERT_FALSE(frames.empty());
  fields = client_.Fields(frames[0]);
  EXPECT_EQ(fields[":status"], "404");
  EXPECT_EQ(fields["content-type"], "application/json");
  EXPECT_FALSE(fields["content-length"].empty());
}

TEST_F(Http2TransportTest, ConnectionErrorsAnsweredWithGoAway) {
  struct Case {
    const char* name;
    std::string frames;
    uint32_t code;
    std::string text;
  };
  Client c;
  const std::string open = c.Request(1, "GET", "/t/ping", {}, 0);
  // A whole request on stream 1, then a block opened on stream 3.
  Client d;
  const std::string openOn3 =
      d.Request(1, "GET", "/t/ping") + d.Request(3, "GET", "/t/ping", {}, kEndStream);
  const std::vector<Case> cases = {
      {"ping inside a header block", open + Ping(), kHttp2ProtocolError,
       "Invalid frame interleaving"},
      {"unknown frame inside a header block", open + RawFrame(0x20, 0, 0, "x"),
       kHttp2ProtocolError, "Invalid frame interleaving"},
      {"push promise", RawFrame(kHttp2PushPromise, 4, 1, std::string("\0\0\0\2", 4)), kHttp2ProtocolError,
       "Clients can't send PUSH_PROMISE"},
      {"enable push 2", Settings({{2, 2}}), kHttp2ProtocolError,
       "Invalid SETTINGS_ENABLE_PUSH value"},
      {"initial window 2^31", Settings({{4, 2147483648u}}), kHttp2FlowControlError,
       "Invalid SETTINGS_INITIAL_WINDOW_SIZE value"},
      {"max frame size 16383", Settings({{5, 16383}}), kHttp2ProtocolError,
       "Invalid SETTINGS_MAX_FRAME_SIZE value"},
      {"rst on a stream never opened", RstStream(7, 0), kHttp2ProtocolError, "Invalid stream"},
      {"rst on an even stream", RstStream(2, 0), kHttp2ProtocolError, "Invalid stream"},
      {"headers on an even stream", c.Request(2, "GET", "/t/ping"), kHttp2ProtocolError,
       "Invalid stream identifier"},
      {"continuation without a block", RawFrame(kHttp2Continuation, 4, 1, ""),
       kHttp2ProtocolError, "Invalid frame interleaving"},
      {"continuation on another stream", openOn3 + RawFrame(kHttp2Continuation, 4, 1, ""),
       kHttp2ProtocolError, "Invalid frame interleaving"},
      {"data on a stream never opened", Data(9, "x", true), kHttp2ProtocolError,
       "Invalid stream state"},
      {"connection window past 2^31-1", WindowUpdate(0, 2147483647u - 65535 + 1),
       kHttp2FlowControlError, "Invalid flow control window"},
      {"undecodable header block", RawFrame(kHttp2Headers, 5, 1, "\xff\xff\xff\xff\xff"),
       kHttp2CompressionError, ""},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    pump_.reset();
    server_.reset();
    client_ = Client();
    Open();
    const std::vector<Frame> frames = Send(item.frames);
    if (item.text.empty()) {
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back().header.type, kHttp2GoAway);
      EXPECT_EQ(Word(frames.back().payload, 4), item.code);
    } else {
      ExpectGoAway(frames, item.code, item.text);
    }
    EXPECT_FALSE(H2()->IsReading());
    // Nothing acknowledges a rejected SETTINGS frame.
    for (const Frame& frame : frames) EXPECT_NE(frame.header.type, kHttp2Settings);
  }
}

TEST_F(Http2TransportTest, PingGoAwayAndIgnoredFrames) {
  Open();
  std::vector<Frame> frames = Send(Ping("abcdefgh"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.flags, kHttp2FlagAck);
  EXPECT_EQ(frames[0].payload, "abcdefgh");
  EXPECT_TRUE(Send(Ping("abcdefgh", kHttp2FlagAck)).empty());
  // Unknown types, PRIORITY and a GOAWAY too short to parse are ignored.
  EXPECT_TRUE(Send(RawFrame(0x20, 0, 0, "x")).empty());
  EXPECT_TRUE(Send(RawFrame(kHttp2Priority, 0, 1, std::string("\0\0\0\0\x10", 5))).empty());
  EXPECT_TRUE(Send(RawFrame(kHttp2GoAway, 0, 0, std::string(7, '\0'))).empty());
  EXPECT_TRUE(H2()->IsReading());
  // A GOAWAY stops reading without an answer.
  EXPECT_TRUE(Send(RawFrame(kHttp2GoAway, 0, 0, std::string(8, '\0'))).empty());
  EXPECT_FALSE(H2()->IsReading());
}

TEST_F(Http2TransportTest, MalformedRequestsResetTheirStream) {
  struct Case {
    const char* name;
    HpackHeaderList list;
  };
  const std::vector<Case> cases = {
      {"uppercase name", {{":method", "GET"}, {":scheme", "https"}, {":path", "/t/ping"},
                          {"Accept", "*/*"}}},
      {"no scheme", {{":method", "GET"}, {":path", "/t/ping"}}},
      {"te other than trailers", {{":method", "GET"}, {":scheme", "https"}, {":path", "/t/ping"},
                                  {"te", "gzip"}}},
      {"connection field", {{":method", "GET"}, {":scheme", "https"}, {":path", "/t/ping"},
                            {"connection", "close"}}},
      {"path after a regular field", {{":method", "GET"}, {":scheme", "https"},
                                      {"accept", "*/*"}, {":path", "/t/ping"}}},
      {"second path", {{":method", "GET"}, {":scheme", "https"}, {":path", "/t/ping"},
                       {":path", "/t/ping"}}},
      {"unknown pseudo-header", {{":method", "GET"}, {":scheme", "https"}, {":path", "/t/ping"},
                                 {":status", "200"}}},
      {"line break in the path", {{":method", "GET"}, {":scheme", "https"},
                                  {":path", "/t/ping\r\nx: y"}}},
      {"NUL in the path", {{":method", "GET"}, {":scheme", "https"},
                           {":path", std::string("/t/\0ping", 8)}}},
      {"DEL in the path", {{":method", "GET"}, {":scheme", "https"}, {":path", "/t/ping\x7f"}}},
      {"line feed in the method", {{":method", "GET\n"}, {":scheme", "https"},
                                   {":path", "/t/ping"}}},
      {"blank in the method", {{":method", "G T"}, {":scheme", "https"}, {":path", "/t/ping"}}},
  };
  Open();
  uint32_t stream = 1;
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    const std::vector<Frame> frames = Send(client_.Headers(stream, item.list, kEndStream | kEndHeaders));
    ExpectRst(frames, stream, kHttp2ProtocolError);
    EXPECT_EQ(pump_->PendingRequests(), 0u);
    stream += 2;
  }
  // "te: trailers" passes.
  const std::vector<Frame> frames =
      Send(client_.Request(stream, "GET", "/t/ping", {{"te", "trailers"}}));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(client_.Fields(frames[0])[":status"], "200");
  EXPECT_TRUE(H2()->IsReading());
}

TEST_F(Http2TransportTest, CookiesJoinedTrailersAddedAndBodyLengthChecked) {
  Open();
  // Cookies in two fields, a body in two DATA frames (one padded), trailers.
  std::string bytes = client_.Request(1, "POST", "/t/headers",
                                      {{"cookie", "a=1"}, {"x-twice", "1"}, {"cookie", "b=2"},
                                       {"x-twice", "2"}, {"content-length", "5"}},
                                      kEndHeaders);
  bytes += Data(1, "ab", false);
  bytes += RawFrame(kHttp2Data, kHttp2FlagPadded, 1, std::string("\x03", 1) + "cde" + std::string(3, '\0'));
  bytes += client_.Headers(1, {{"x-trailer", "t"}}, kEndStream | kEndHeaders);
  std::vector<Frame> frames = Send(bytes);
  // Every DATA frame is given back at once on both windows, padding included.
  std::vector<uint32_t> updates;
  for (const Frame& frame : frames) {
    if (frame.header.type == kHttp2WindowUpdate) updates.push_back(Word(frame.payload, 0));
  }
  EXPECT_EQ(updates, (std::vector<uint32_t>{2, 2, 7, 7}));
  const Frame* data = nullptr;
  for (const Frame& frame : frames) {
    if (frame.header.type == kHttp2Data && frame.header.length > 0) data = &frame;
  }
  ASSERT_NE(data, nullptr);
  EXPECT_NE(data->payload.find("\"cookie\": \"a=1; b=2\""), std::string::npos) << data->payload;
  EXPECT_NE(data->payload.find("\"x-twice\": \"2\""), std::string::npos);
  EXPECT_NE(data->payload.find("\"x-trailer\": \"t\""), std::string::npos);
  EXPECT_NE(data->payload.find("\"body\": \"abcde\""), std::string::npos);

  // A body shorter than its content-length.
  frames = Send(client_.Request(3, "POST", "/t/headers", {{"content-length", "5"}}, kEndHeaders) +
                Data(3, "abcd", true));
  ExpectRst(frames, 3, kHttp2ProtocolError);
  EXPECT_EQ(pump_->PendingRequests(), 0u);
  // Frames on a stream that ended and was closed find it closed: the id
  // alone tells, nothing of the stream is kept.
  ExpectRst(Send(Data(3, "x", true)), 3, kHttp2StreamClosed);
  EXPECT_TRUE(H2()->IsReading());
}

TEST_F(Http2TransportTest, StreamStateErrors) {
  Open();
  // HEADERS again on an open stream without END_STREAM.
  ExpectRst(Send(client_.Request(1, "POST", "/t/headers", {}, kEndHeaders) +
                 client_.Headers(1, {{"x", "y"}}, kEndHeaders)),
            1, kHttp2ProtocolError);
  // DATA on a stream answered from its headers is dropped until it ends
  // the stream; then the stream is closed.
  std::vector<Frame> frames =
      Send(client_.Request(3, "POST", "/elsewhere", {}, kEndHeaders) + Data(3, "x", true));
  EXPECT_EQ(frames.back().header.type, kHttp2WindowUpdate);
  ExpectRst(Send(Data(3, "y", true)), 3, kHttp2StreamClosed);
  // HEADERS on a half-closed stream whose request is with the application.
  pump_->Feed(client_.Request(5, "GET", "/t/ping"));
  pump_->Feed(client_.Request(5, "GET", "/t/ping"));
  ExpectRst(client_.Parse(pump_->TakeOutput()), 5, kHttp2StreamClosed);
  pump_->CompleteRequests();
  // The result for the reset stream writes nothing.
  EXPECT_EQ(pump_->TakeOutput(), "");
  // A new HEADERS frame on the highest id seen, closed by its reset.
  ExpectGoAway(Send(client_.Request(5, "GET", "/t/ping")), kHttp2ProtocolError, "Closed stream");
}

// HEADERS on an id the client used and whose stream is closed (RFC 9113
// 5.1.1): the connection ends, whether the id is below the highest seen or
// is the highest, answered.
TEST_F(Http2TransportTest, HeadersOnAClosedStreamIdEndTheConnection) {
  struct Row {
    const char* name;
    uint32_t id;
  };
  const Row rows[] = {
      {"below the highest", 1},
      {"the highest, answered", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pump_.reset();
    server_.reset();
    Open();
    const std::vector<Frame> answers =
        Send(client_.Request(1, "GET", "/t/ping") + client_.Request(3, "GET", "/t/ping"));
    ASSERT_EQ(H2()->StreamCount(), 0u);
    ASSERT_FALSE(answers.empty());
    ExpectGoAway(Send(client_.Request(row.id, "GET", "/t/ping")), kHttp2ProtocolError,
                 "Closed stream");
    EXPECT_EQ(pump_->PendingRequests(), 0u);
  }
}

// Answers that went out whole give resets back only up to the allowance
// (1,000): after 2,000 answers, 1,001 streams reset before their answers
// end the connection as they would on a fresh one.
TEST_F(Http2TransportTest, AnsweredRequestsGiveResetsBackOnlyUpToTheAllowance) {
  Open();
  uint32_t id = 1;
  for (int n = 0; n < 2000; ++n, id += 2) {
    pump_->Feed(client_.Request(id, "GET", "/t/ping"));
    ASSERT_EQ(pump_->CompleteRequests(), 1u) << n;
    pump_->TakeOutput();
  }
  std::string bytes;
  for (int n = 0; n < 1001; ++n, id += 2) {
    bytes += client_.Request(id, "GET", "/t/ping") + RstStream(id, kHttp2Cancel);
  }
  pump_->Feed(bytes);
  EXPECT_FALSE(H2()->IsReading());
  ExpectGoAway(client_.Parse(pump_->TakeOutput()), 11, "Too many streams reset or refused");
}

TEST_F(Http2TransportTest, ResultAfterTheClientResetWritesNothing) {
  Open();
  pump_->Feed(client_.Request(1, "GET", "/t/ping"));
  EXPECT_EQ(pump_->PendingRequests(), 1u);
  pump_->Feed(RstStream(1, kHttp2Cancel));
  EXPECT_EQ(H2()->StreamCount(), 0u);
  EXPECT_EQ(pump_->CompleteRequests(), 1u);
  EXPECT_EQ(pump_->TakeOutput(), "");
  // RST_STREAM on a closed stream is ignored.
  EXPECT_TRUE(Send(RstStream(1, 0)).empty());
  EXPECT_TRUE(H2()->IsReading());
}

TEST_F(Http2TransportTest, ExpectContinueAndUnsupportedExpectations) {
  Open();
  std::vector<Frame> frames = Send(
      client_.Request(1, "POST", "/t/headers", {{"expect", "100-Continue"}}, kEndHeaders) +
      Data(1, "{}", true));
  ASSERT_GE(frames.size(), 3u);
  size_t first = 0;
  while (frames[first].header.type != kHttp2Headers) ++first;
  EXPECT_EQ(client_.Fields(frames[first])[":status"], "100");
  EXPECT_EQ(client_.Fields(frames[first + 1])[":status"], "200");

  frames = Send(client_.Request(3, "GET", "/t/ping", {{"expect", "something"}}));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(client_.Fields(frames[0])[":status"], "417");
  EXPECT_NE(frames[1].payload.find("Unsupported Expect header value"), std::string::npos);
  EXPECT_EQ(pump_->PendingRequests(), 0u);
  EXPECT_EQ(H2()->StreamCount(), 0u);
}

TEST_F(Http2TransportTest, BodyCutToWindowsAndSentAsTheyOpen) {
  bigSize_ = 100000;
  Open();
  std::vector<Frame> frames = Send(client_.Request(1, "GET", "/t/big"));
  EXPECT_EQ(DataLengths(frames, 1), (std::vector<int>{16384, 16384, 16384, 16383}));
  EXPECT_EQ(H2()->ConnectionSendWindow(), 0);
  // The stream window alone lets nothing go.
  EXPECT_TRUE(Send(WindowUpdate(1, 34465)).empty());
  frames = Send(WindowUpdate(0, 34465));
  EXPECT_EQ(DataLengths(frames, 1), (std::vector<int>{16384, 16384, 1697, -1}));
  EXPECT_EQ(H2()->StreamCount(), 0u);
}

// Wide stream windows and the connection's at its first 65,535 octets: the
// rest of the answer waits for a WINDOW_UPDATE on the connection, and until
// one comes there is nothing to pump the transport for.
TEST_F(Http2TransportTest, AnswerWaitingForTheConnectionWindowAsksForNoPoll) {
  bigSize_ = size_t{128} << 10;
  Open({{4, 2147483647u}});
  std::vector<Frame> frames = Send(client_.Request(1, "GET", "/t/big"));
  int sent = 0;
  for (int length : DataLengths(frames, 1)) sent += length;
  EXPECT_EQ(sent, 65535);
  EXPECT_EQ(H2()->ConnectionSendWindow(), 0);
  pump_->Poll();
  EXPECT_EQ(pump_->TakeOutput(), "");
  EXPECT_FALSE(pump_->PollAgain());
  // The window opens: the rest goes.
  frames = Send(WindowUpdate(0, 2147483647u - 65535));
  sent = 0;
  for (int length : DataLengths(frames, 1)) sent += length;
  EXPECT_EQ(sent, static_cast<int>(bigSize_) - 65535 - 1);
  EXPECT_EQ(H2()->StreamCount(), 0u);
}

TEST_F(Http2TransportTest, ZeroInitialWindowLetsOnlyHeadersOut) {
  bigSize_ = 10;
  Open({{4, 0}});
  std::vector<Frame> frames = Send(client_.Request(1, "GET", "/t/big"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.type, kHttp2Headers);
  // A window update on the stream while it waits lets the body go.
  frames = Send(WindowUpdate(1, 100));
  EXPECT_EQ(DataLengths(frames, 1), (std::vector<int>{10, -1}));

  // Raising INITIAL_WINDOW_SIZE releases waiting streams too.
  frames = Send(client_.Request(3, "GET", "/t/big"));
  ASSERT_EQ(frames.size(), 1u);
  frames = Send(Settings({{4, 65535}}));
  EXPECT_EQ(frames[0].header.type, kHttp2Settings);
  EXPECT_EQ(DataLengths(frames, 3), (std::vector<int>{10, -1}));
}

TEST_F(Http2TransportTest, ConnectionWindowServedInStreamOrder) {
  bigSize_ = 65535;
  Open();
  // Stream 1 takes the whole connection window; 3 and 5 wait.
  std::vector<Frame> frames = Send(client_.Request(1, "GET", "/t/big") +
                                   client_.Request(3, "GET", "/t/big") +
                                   client_.Request(5, "GET", "/t/big"));
  EXPECT_EQ(H2()->ConnectionSendWindow(), 0);
  frames = Send(WindowUpdate(0, 1000));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].header.streamId, 3u);
  EXPECT_EQ(frames[0].header.length, 1000u);
}

TEST_F(Http2TransportTest, WindowOverflowsAreFlowControlErrors) {
  bigSize_ = 10;
  Open({{4, 0}});
  // Requests with the application: their streams stay open.
  pump_->Feed(client_.Request(1, "GET", "/t/big"));
  // A stream window past 2^31-1 resets the stream.
  pump_->Feed(WindowUpdate(1, 2147483647u) + WindowUpdate(1, 1));
  ExpectRst(client_.Parse(pump_->TakeOutput()), 1, kHttp2FlowControlError);
  // A SETTINGS change that would take a stream window past 2^31-1.
  pump_->Feed(client_.Request(3, "GET", "/t/big") + WindowUpdate(3, 2147483647u));
  pump_->Feed(Settings({{4, 1}}));
  ExpectGoAway(client_.Parse(pump_->TakeOutput()), kHttp2FlowControlError,
               "Invalid flow control window");
}

TEST_F(Http2TransportTest, StreamedBodyPulledInBoundedReads) {
  streamSize_ = 200000;
  Open({{4, 2147483647u}});
  Send(WindowUpdate(0, 2147483647u - 65535));
  pump_->Feed(client_.Request(1, "GET", "/t/big"));
  pump_->CompleteRequests();
  for (int i = 0; i < 10 && H2()->StreamCount() != 0; ++i) pump_->Poll();
  const std::vector<Frame> frames = client_.Parse(pump_->TakeOutput());
  size_t total = 0;
  for (int length : DataLengths(frames, 1)) total += length > 0 ? length : 0;
  EXPECT_EQ(total, 200000u);
  EXPECT_EQ(DataLengths(frames, 1).back(), -1);
  ASSERT_FALSE(asked_.empty());
  // Reads of at most 16384 octets, 65535 octets per refill.
  for (uint32_t asked : asked_) EXPECT_LE(asked, 16384u);
  EXPECT_EQ(asked_[0], 16384u);
  ASSERT_GE(asked_.size(), 5u);
  EXPECT_EQ(asked_[3], 16383u);
  EXPECT_EQ(asked_[4], 16384u);
}

TEST_F(Http2TransportTest, LargeStreamedBodyLeavesInPiecesUnderWideWindows) {
  streamSize_ = 3u << 20;
  Open({{4, 2147483647u}});
  Send(WindowUpdate(0, 2147483647u - 65535));
  pump_->Feed(client_.Request(1, "GET", "/t/big"));
  pump_->CompleteRequests();
  size_t total = 0;
  int pumps = 0;
  for (; pumps < 20; ++pumps) {
    const std::string out = pump_->TakeOutput();
    // About a megabyte per pump, never the whole body.
    EXPECT_LT(out.size(), size_t{3} << 19);
    for (int length : DataLengths(client_.Parse(out), 1)) total += length > 0 ? length : 0;
    if (H2()->StreamCount() == 0) break;
    EXPECT_TRUE(pump_->PollAgain());
    pump_->Poll();
  }
  EXPECT_EQ(total, size_t{3} << 20);
  EXPECT_GE(pumps, 2);
}

TEST_F(Http2TransportTest, FailedBodyStreamResetsInsteadOfEnding) {
  streamSize_ = 1000;
  streamFails_ = true;
  Open();
  pump_->Feed(client_.Request(1, "GET", "/t/big"));
  pump_->CompleteRequests();
  for (int i = 0; i < 5 && H2()->StreamCount() != 0; ++i) pump_->Poll();
  const std::vector<Frame> frames = client_.Parse(pump_->TakeOutput());
  for (const Frame& frame : frames) {
    EXPECT_FALSE(frame.header.type == kHttp2Data && (frame.header.flags & kEndStream) != 0);
  }
  ExpectRst(frames, 1, kHttp2InternalError);
}

TEST_F(Http2TransportTest, StreamedRequestBodyWaitsForRoomInItsPipe) {
  Open();
  // The handler has not run yet: the pipe (65536 octets) fills up.
  std::string bytes = client_.Request(1, "POST", "/t/upload", {}, kEndHeaders);
  const std::string piece(16384, 'u');
  for (int i = 0; i < 5; ++i) bytes += Data(1, piece, false);
  bytes += Data(1, "", true);
  pump_->Feed(bytes);
  EXPECT_EQ(pump_->PendingRequests(), 1u);
  EXPECT_TRUE(pump_->PollAgain());
  // Four frames went into the pipe; the fifth waits in the receive buffer.
  size_t updates = 0;
  for (const Frame& frame : client_.Parse(pump_->TakeOutput())) {
    if (frame.header.type == kHttp2WindowUpdate) ++updates;
  }
  EXPECT_EQ(updates, 8u);
  EXPECT_EQ(pump_->ReceiveSize(), 65536u - (9 + 16384) - 9);
}

TEST_F(Http2TransportTest, ShortStreamedBodyFailsItsPipe) {
  Open();
  // The request goes to the application before its body ends short.
  pump_->Feed(client_.Request(1, "POST", "/t/upload", {{"content-length", "10"}}, kEndHeaders));
  pump_->Feed(Data(1, "abcd", true));
  const std::vector<Frame> frames = client_.Parse(pump_->TakeOutput());
  ExpectRst(frames, 1, kHttp2ProtocolError);
  // The handler sees a failed body, not a complete one; its answer is dropped.
  EXPECT_EQ(pump_->CompleteRequests(), 1u);
  EXPECT_EQ(pump_->TakeOutput(), "");

  // Reset within the read that made it, the request never reaches it.
  pump_->Feed(client_.Request(3, "POST", "/t/upload", {{"content-length", "10"}}, kEndHeaders) +
              Data(3, "abcd", true));
  ExpectRst(client_.Parse(pump_->TakeOutput()), 3, kHttp2ProtocolError);
  EXPECT_EQ(pump_->CompleteRequests(), 0u);
}

// The block of a refused stream still enters the HPACK table: a later
// block refers to the field it indexed.
TEST_F(Http2TransportTest, RefusedStreamsBlockIsStillDecoded) {
  Http2TransportOptions options;
  options.maxConcurrentStreams = 1;
  MakeServer(options);
  Open();
  Send(client_.Request(1, "POST", "/t/headers", {}, kEndHeaders));
  const std::string pseudo =
      client_.Request(3, "POST", "/t/headers").substr(kHttp2FrameHeaderSize);
  // "x-a: 1" as a literal with incremental indexing.
  const std::string indexed("\x40\x03x-a\x01" "1", 7);
  std::vector<Frame> frames = Send(RawFrame(kHttp2Headers, kEndStream, 3, pseudo) +
                                   RawFrame(kHttp2Continuation, kEndHeaders, 3, indexed));
  ExpectRst(frames, 3, kHttp2RefusedStream);
  ASSERT_TRUE(H2()->IsReading());

  // Index 62, the newest entry of the dynamic table.
  const std::string block =
      client_.Request(5, "POST", "/t/headers").substr(kHttp2FrameHeaderSize) + "\xBE";
  frames = Send(RstStream(1, kHttp2Cancel) +
                RawFrame(kHttp2Headers, kEndStream | kEndHeaders, 5, block));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(client_.Fields(frames[0])[":status"], "200");
  std::string body;
  for (const Frame& frame : frames) {
    if (frame.header.type == kHttp2Data) body += frame.payload;
  }
  EXPECT_NE(body.find("\"x-a\": \"1\""), std::string::npos) << body;
}

TEST_F(Http2TransportTest, PeerTableSizeReachesTheEncoder) {
  Open({{1, 0}});
  const std::vector<Frame> frames = Send(client_.Request(1, "GET", "/t/ping"));
  ASSERT_FALSE(frames.empty());
  // The block starts with a dynamic table size update to 0.
  ASSERT_FALSE(frames[0].payload.empty());
  EXPECT_EQ(static_cast<uint8_t>(frames[0].payload[0]), 0x20);
  EXPECT_EQ(H2()->PeerSettings().headerTableSize, 0u);
}

// "h2" inside TLS: the inner transport is made once the 24 octets are there.
class Http2OverTlsTest : public Http2TransportTest {
 protected:
  void SetUp() override {
    Http2TransportTest::SetUp();
    char path[] = "/tmp/kest-h2-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    folder_ = path;
    ASSERT_TRUE(GenerateLocalTlsCredentials(folder_));
    certificate_ = ReadPemCertificate(folder_ + "/" + kTlsCertificateFileName);
    key_ = ReadPemPrivateKey(folder_ + "/" + kTlsKeyFileName);
    ASSERT_TRUE(crypto_.Initialize({"h2", "http/1.1"}));
    SecureSocketTransportSettings tls;
    tls.context = crypto_.Context();
    tls.certificateChain = {certificate_.get()};
    tls.privateKey = key_.get();
    tls.writeChunk = 16384;
    Http2TransportOptions options;
    options.securedOnly = true;
    MakeServer(options);
    server_->AddTransportFactory(std::make_unique<SecureSocketTransportFactory>(tls));
  }
  void TearDown() override {
    pump_.reset();
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
    ERR_clear_error();
  }
  std::string folder_;
  OpenSslCryptoProvider crypto_;
  X509Ptr certificate_;
  EvpPkeyPtr key_;
};

TEST_F(Http2OverTlsTest, PrefaceInPiecesOrWhole) {
  for (size_t split : {size_t{1}, size_t{0}}) {
    SCOPED_TRACE(split);
    pump_ = std::make_unique<TransportPump>(*server_);
    Testing::TlsMemoryClient::Options offer;
    offer.alpn = std::string("\x02") + "h2";
    Testing::TlsMemoryClient tls(offer);
    ASSERT_TRUE(Testing::Handshake(*pump_, tls));
    ASSERT_EQ(tls.SelectedProtocol(), "h2");
    auto* outer = dynamic_cast<SecureSocketTransport*>(pump_->Transport());
    ASSERT_NE(outer, nullptr);
    Client client;
    const std::string start = kPreface + Settings({}) + client.Request(1, "GET", "/t/ping");
    std::string answer;
    for (size_t at = 0; at < start.size();) {
      const size_t n = split == 0 ? start.size() : split;
      tls.Write(start.substr(at, n));
      at += n;
      pump_->Feed(tls.Step());
      if (at < 24) {
        EXPECT_EQ(outer->Inner(), nullptr);
      }
      pump_->CompleteRequests();
      tls.Receive(pump_->TakeOutput());
      answer += tls.Read();
    }
    ASSERT_NE(outer->Inner(), nullptr);
    EXPECT_EQ(outer->ProtocolName(), "HTTP/2+SSL");
    const std::vector<Frame> frames = client.Parse(answer);
    ASSERT_GE(frames.size(), 6u);
    EXPECT_EQ(client.Fields(frames[3])[":status"], "200");
  }
}

}  // namespace
}  // namespace Kest
