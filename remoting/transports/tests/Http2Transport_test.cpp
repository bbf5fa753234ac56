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
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

using Testing::TransportPump;

const std::string kPreface(kHttp2ClientPreface);
constexpr uint8_t kEndStream = kHttp2FlagEndStream;
constexpr uint8_t kEndHeaders = kHttp2FlagEndHeaders;

struct Frame {
  Http2FrameHeader header;
  std::string payload;
};

bool Logged(const CapturedLog& log, const std::string& text) {
  CapturedLog::Line line;
  return log.Find(text, &line);
}

std::string Bytes(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string RawFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::vector<uint8_t> out;
  Http2Codec::WriteFrameHeader(out, static_cast<uint32_t>(payload.size()), type, flags, stream);
  return Bytes(out) + std::string(payload);
}

std::string Settings(std::vector<std::pair<uint16_t, uint32_t>> pairs) {
  std::vector<uint8_t> out;
  Http2Codec::WriteSettings(out, pairs, false);
  return Bytes(out);
}

std::string WindowUpdate(uint32_t stream, uint32_t increment) {
  std::vector<uint8_t> out;
  Http2Codec::WriteWindowUpdate(out, stream, increment);
  return Bytes(out);
}

std::string RstStream(uint32_t stream, uint32_t code) {
  std::vector<uint8_t> out;
  Http2Codec::WriteRstStream(out, stream, code);
  return Bytes(out);
}

std::string Data(uint32_t stream, std::string_view data, bool end) {
  return RawFrame(kHttp2Data, end ? kEndStream : 0, stream, data);
}

std::string Ping(std::string_view opaque = "12345678", uint8_t flags = 0) {
  return RawFrame(kHttp2Ping, flags, 0, opaque);
}

uint32_t Word(const std::string& text, size_t at) {
  return (uint32_t{static_cast<uint8_t>(text[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(text[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(text[at + 2])} << 8) | static_cast<uint8_t>(text[at + 3]);
}

// The client side of the connection: its HPACK encoder and a decoder of the
// server's blocks.
class Client {
 public:
  // Literals without indexing and without Huffman coding, names as given.
  std::string Headers(uint32_t stream, const HpackHeaderList& list, uint8_t flags) {
    std::string block;
    auto text = [&](const std::string& value) {
      std::vector<uint8_t> length{0};
      HpackWriteInteger(length, static_cast<uint32_t>(value.size()), 7);
      block += Bytes(length) + value;
    };
    for (const auto& [name, value] : list) {
      block += '\0';
      text(name);
      text(value);
    }
    return RawFrame(kHttp2Headers, flags, stream, block);
  }
  std::string Request(uint32_t stream, const std::string& method, const std::string& path,
                      HpackHeaderList extra = {}, uint8_t flags = kEndStream | kEndHeaders) {
    HpackHeaderList list = {{":method", method},
                            {":scheme", "https"},
                            {":path", path},
                            {":authority", "127.0.0.1"}};
    list.insert(list.end(), extra.begin(), extra.end());
    return Headers(stream, list, flags);
  }
  std::vector<Frame> Parse(const std::string& bytes) {
    std::vector<Frame> frames;
    size_t at = 0;
    while (bytes.size() - at >= kHttp2FrameHeaderSize) {
      Frame frame;
      frame.header = Http2Codec::ParseFrameHeader(reinterpret_cast<const uint8_t*>(&bytes[at]));
      EXPECT_LE(at + kHttp2FrameHeaderSize + frame.header.length, bytes.size());
      frame.payload = bytes.substr(at + kHttp2FrameHeaderSize, frame.header.length);
      at += kHttp2FrameHeaderSize + frame.header.length;
      frames.push_back(std::move(frame));
    }
    EXPECT_EQ(at, bytes.size());
    return frames;
  }
  // The fields of a HEADERS frame (no padding or priority from the server).
  std::map<std::string, std::string> Fields(const Frame& frame) {
    std::map<std::string, std::string> fields;
    auto decoded = decoder_.DecodeHeaderBlock(
        {reinterpret_cast<const uint8_t*>(frame.payload.data()), frame.payload.size()}, 4096,
        1u << 20);
    EXPECT_FALSE(decoded.IsFailure());
    if (decoded.IsFailure()) return fields;
    for (auto& [name, value] : decoded.GetValue()) fields[name] = value;
    return fields;
  }

 private:
  Http2Codec encoder_;
  Http2Codec decoder_;
};

// A body stream that hands out `total` octets and records the size of every
// read asked for.
class CountingStream : public BodyStream {
 public:
  explicit CountingStream(size_t total, std::vector<uint32_t>* asked, bool fail = false)
      : left_(total), asked_(asked), fail_(fail) {}
  bool Read(uint8_t* buffer, uint32_t& length, bool& more) override {
    if (asked_ != nullptr) asked_->push_back(length);
    if (left_ == 0 && fail_) return false;
    length = static_cast<uint32_t>(std::min<size_t>(length, left_));
    std::fill(buffer, buffer + length, 'x');
    left_ -= length;
    more = left_ > 0 || fail_;
    return true;
  }
  uint64_t Size() override { return UINT64_MAX; }

 private:
  size_t left_;
  std::vector<uint32_t>* asked_;
  bool fail_;
};

class Http2TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AcquireLogger();
    savedLevel_ = GetMinimumLogLevel();
    savedExcluded_ = GetExcludedLogCategories();
    SetMinimumLogLevel(kLogOkay);
    SetExcludedLogCategories(0);
  }
  ~Http2TransportTest() override {
    pump_.reset();
    if (server_ != nullptr) server_->Stop(false);
    server_.reset();
    SetMinimumLogLevel(savedLevel_);
    SetExcludedLogCategories(savedExcluded_);
    ReleaseLogger();
  }

  void MakeServer(Http2TransportOptions options = {}) {
    server_ = std::make_unique<RemotingServer>();
    server_->SetAdmitWithoutSettings(true);
    server_->InitializeRegistry();
    RemotingApiInfo info;
    info.serverUrl = "https://127.0.0.1:4444";
    server_->SetApiInfo(info);
    server_->AddRestEndpoint("GetTPing", [](RemotingRequestContext*) {
          RemotingResult result;
          result.status.value["pong"] = true;
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/ping");
    server_->AddRestEndpoint("GetTNothing", [](RemotingRequestContext*) {
          RemotingResult result;
          result.format = {true, 0};
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/nothing");
    server_->AddRestEndpoint("GetTBig", [this](RemotingRequestContext*) {
          RemotingResult result;
          if (streamSize_ != 0) {
            result.stream = std::make_unique<CountingStream>(streamSize_, &asked_, streamFails_);
          } else {
            result.status.value = std::string(bigSize_, 'b');
            result.format = {true, 0};
          }
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/big");
    server_->AddRestEndpoint("PostTHeaders", [](RemotingRequestContext* context) {
          RemotingResult result;
          BindingProperty& headers = result.status.value;
          headers.MakeStructure();
          for (const auto& [name, value] : dynamic_cast<RestRequestContext*>(context)->headers) {
            headers[name] = value;
          }
          headers["body"] = dynamic_cast<RestRequestContext*>(context)->body;
          return result;
        })
        .Method(HttpMethod::Post)
        .Path("/t/headers");
    server_->AddRestEndpoint("PostTUpload", [](RemotingRequestContext* context) {
          RemotingResult result;
          uint8_t buffer[4096];
          uint64_t count = 0;
          for (bool more = true; more;) {
            uint32_t length = sizeof buffer;
            if (!context->bodyStream->Read(buffer, length, more, 1000)) {
              result.SetError("Request body stream failed");
              return result;
            }
            count += length;
          }
          result.status.value["bytes"] = count;
          return result;
        })
        .Method(HttpMethod::Post)
        .Path("/t/upload")
        .StreamsRequestBody();
    options.allowedOrigins = {"https://127.0.0.1:4444"};
    server_->AddTransportFactory(std::make_unique<Http2TransportFactory>(options));
    pump_ = std::make_unique<TransportPump>(*server_);
  }

  // Preface, the client's SETTINGS and the server's greeting taken away.
  void Open(std::vector<std::pair<uint16_t, uint32_t>> settings = {}) {
    if (server_ == nullptr) MakeServer();
    ASSERT_TRUE(pump_->Start(kPreface + Settings(settings)));
    const std::vector<Frame> greeting = client_.Parse(pump_->TakeOutput());
    ASSERT_EQ(greeting.size(), 3u);
    ASSERT_EQ(greeting.back().header.type, kHttp2Settings);
    ASSERT_EQ(greeting.back().header.flags, kHttp2FlagAck);
  }

  Http2Transport* H2() const { return dynamic_cast<Http2Transport*>(pump_->Transport()); }

  // Feeds bytes, runs the requests they made and returns the frames sent.
  std::vector<Frame> Send(const std::string& bytes) {
    pump_->Feed(bytes);
    pump_->CompleteRequests();
    return client_.Parse(pump_->TakeOutput());
  }

  static void ExpectGoAway(const std::vector<Frame>& frames, uint32_t code,
                           const std::string& text) {
    ASSERT_FALSE(frames.empty());
    const Frame& last = frames.back();
    ASSERT_EQ(last.header.type, kHttp2GoAway);
    ASSERT_GE(last.payload.size(), 8u);
    EXPECT_EQ(Word(last.payload, 4), code);
    EXPECT_EQ(last.payload.substr(8), text);
  }
  static void ExpectRst(const std::vector<Frame>& frames, uint32_t stream, uint32_t code) {
    ASSERT_FALSE(frames.empty());
    const Frame& last = frames.back();
    ASSERT_EQ(last.header.type, kHttp2RstStream);
    EXPECT_EQ(last.header.streamId, stream);
    ASSERT_EQ(last.payload.size(), 4u);
    EXPECT_EQ(Word(last.payload, 0), code);
  }
  // The DATA payload lengths of a stream, an empty END_STREAM frame as -1.
  static std::vector<int> DataLengths(const std::vector<Frame>& frames, uint32_t stream) {
    std::vector<int> lengths;
    for (const Frame& frame : frames) {
      if (frame.header.type != kHttp2Data || frame.header.streamId != stream) continue;
      const bool end = (frame.header.flags & kEndStream) != 0;
      if (end) {
        EXPECT_EQ(frame.header.length, 0u);
      }
      lengths.push_back(end ? -1 : static_cast<int>(frame.header.length));
    }
    return lengths;
  }

  int32_t savedLevel_ = kLogWarn;
  LogCategory savedExcluded_ = kLogXtr;
  std::unique_ptr<RemotingServer> server_;
  std::unique_ptr<TransportPump> pump_;
  Client client_;
  size_t bigSize_ = 0;
  size_t streamSize_ = 0;
  bool streamFails_ = false;
  std::vector<uint32_t> asked_;
};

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

// Acknowledgements that pile up unsent past the bound end the connection;
// taken ones do not count.
TEST_F(Http2TransportTest, UnreadPingAnswersPastTheBoundCalmTheClientDown) {
  Open();
  std::string pings;
  for (int i = 0; i < 600; ++i) pings += Ping();
  EXPECT_EQ(Send(pings).size(), 600u);
  pump_->Feed(pings);
  EXPECT_TRUE(H2()->IsReading());
  pump_->Feed(pings);
  const std::vector<Frame> frames = client_.Parse(pump_->TakeOutput());
  EXPECT_EQ(frames.size(), 1002u);
  ExpectGoAway(frames, 11, "Flood of control frames");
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
  // Frames on a stream that ended and was closed end the connection.
  ExpectGoAway(Send(Data(3, "x", true)), kHttp2ProtocolError, "Closed stream");
}

TEST_F(Http2TransportTest, StreamStateErrors) {
  Open();
  // HEADERS again on an open stream without END_STREAM.
  ExpectRst(Send(client_.Request(1, "POST", "/t/headers", {}, kEndHeaders) +
                 client_.Headers(1, {{"x", "y"}}, kEndHeaders)),
            1, kHttp2ProtocolError);
  // DATA on a stream answered from its headers: the stream is closed.
  std::vector<Frame> frames =
      Send(client_.Request(3, "POST", "/elsewhere", {}, kEndHeaders) + Data(3, "x", true));
  ExpectRst(frames, 3, kHttp2StreamClosed);
  // HEADERS on a half-closed stream whose request is with the application.
  pump_->Feed(client_.Request(5, "GET", "/t/ping"));
  pump_->Feed(client_.Request(5, "GET", "/t/ping"));
  ExpectRst(client_.Parse(pump_->TakeOutput()), 5, kHttp2StreamClosed);
  pump_->CompleteRequests();
  // The result for the reset stream writes nothing.
  EXPECT_EQ(pump_->TakeOutput(), "");
  // A new HEADERS frame on an id below the highest seen.
  ExpectGoAway(Send(client_.Request(1, "GET", "/t/ping")), kHttp2ProtocolError, "Closed stream");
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

TEST_F(Http2TransportTest, StreamsPastTheLimitAreRefused) {
  Open();
  std::string bytes;
  for (uint32_t i = 0; i < 101; ++i) {
    bytes += client_.Request(1 + 2 * i, "POST", "/t/headers", {}, kEndHeaders);
  }
  const std::vector<Frame> frames = Send(bytes);
  ExpectRst(frames, 201, kHttp2RefusedStream);
  EXPECT_EQ(H2()->StreamCount(), 100u);
  EXPECT_TRUE(H2()->IsReading());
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

// INITIAL_WINDOW_SIZE 0 and 100 requests for a large answer, never read:
// the answers held stay bounded and the other requests wait. Once the
// client reads, every request is answered, except those it reset.
TEST_F(Http2TransportTest, UnreadAnswersHoldBackLaterRequests) {
  constexpr size_t kAnswer = size_t{128} << 10;
  bigSize_ = kAnswer;
  Open({{4, 0}});
  std::string bytes;
  for (uint32_t i = 0; i < 100; ++i) bytes += client_.Request(1 + 2 * i, "GET", "/t/big");
  pump_->Feed(bytes);
  size_t ran = pump_->CompleteRequests();
  // Without a bound all 100 answers, 12.5 MiB, would be held.
  EXPECT_LT(ran, 60u);
  EXPECT_LT(H2()->BufferedAnswers() + pump_->Connection().output.size(), 60 * kAnswer);
  EXPECT_EQ(H2()->WaitingRequests(), 100 - ran);
  pump_->Poll();
  EXPECT_EQ(pump_->CompleteRequests(), 0u);

  // The client resets the last ten streams while their requests wait.
  bytes.clear();
  for (uint32_t i = 90; i < 100; ++i) bytes += RstStream(1 + 2 * i, kHttp2Cancel);
  pump_->Feed(bytes);
  EXPECT_EQ(H2()->WaitingRequests(), 90 - ran);

  pump_->Feed(Settings({{4, 2147483647u}}) + WindowUpdate(0, 2147483647u - 65535));
  std::map<uint32_t, size_t> received;
  std::set<uint32_t> ended;
  for (int round = 0; round < 2000 && ended.size() < 90; ++round) {
    ran += pump_->CompleteRequests();
    for (const Frame& frame : client_.Parse(pump_->TakeOutput())) {
      if (frame.header.type != kHttp2Data) continue;
      received[frame.header.streamId] += frame.header.length;
      if ((frame.header.flags & kEndStream) != 0) ended.insert(frame.header.streamId);
    }
    pump_->Poll();
  }
  EXPECT_EQ(ran, 90u);
  ASSERT_EQ(ended.size(), 90u);
  EXPECT_EQ(*ended.rbegin(), 179u);
  for (const auto& [stream, length] : received) EXPECT_EQ(length, kAnswer) << stream;
  EXPECT_EQ(H2()->StreamCount(), 0u);
  EXPECT_EQ(H2()->WaitingRequests(), 0u);
}

// Wide windows, but the connection's output is not taken: the waiting
// requests ask to be pumped again, since an outer layer (TLS) may send that
// output without pumping this transport.
TEST_F(Http2TransportTest, RequestsHeldByUnsentOutputAskForAPoll) {
  bigSize_ = size_t{1} << 20;
  Open({{4, 2147483647u}});
  std::string bytes = WindowUpdate(0, 2147483647u - 65535);
  for (uint32_t i = 0; i < 12; ++i) bytes += client_.Request(1 + 2 * i, "GET", "/t/big");
  pump_->Feed(bytes);
  size_t ran = pump_->CompleteRequests();
  ASSERT_LT(ran, 12u);
  EXPECT_TRUE(pump_->PollAgain());
  for (int round = 0; round < 50 && ran < 12; ++round) {
    pump_->TakeOutput();
    pump_->Poll();
    ran += pump_->CompleteRequests();
  }
  EXPECT_EQ(ran, 12u);
}

// A buffered request body is held to the receive buffer size, as over
// HTTP/1.1; a route that streams its body takes any length.
TEST_F(Http2TransportTest, BufferedBodiesPastTheReceiveBufferAreRefused) {
  struct Case {
    const char* name;
    const char* path;
    std::string contentLength;
    size_t bodySize;
    const char* status;  // nullptr: the request goes to the application
  };
  const Case cases[] = {
      {"declared past the limit", "/t/headers", "65537", 0, "413"},
      {"sent past the limit", "/t/headers", "", 65537, "413"},
      {"exactly the limit", "/t/headers", "", 65536, "200"},
      {"streamed route", "/t/upload", "100000", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pump_.reset();
    server_.reset();
    client_ = Client();
    // Windows wide enough for an answer echoing the largest body.
    Open({{4, 1u << 20}});
    Send(WindowUpdate(0, 1u << 20));
    HpackHeaderList extra;
    if (!c.contentLength.empty()) extra.emplace_back("content-length", c.contentLength);
    std::string bytes = client_.Request(1, "POST", c.path, extra, kEndHeaders);
    for (size_t at = 0; at < c.bodySize; at += 16384) {
      const size_t piece = std::min<size_t>(16384, c.bodySize - at);
      bytes += Data(1, std::string(piece, 'a'), at + piece == c.bodySize);
    }
    pump_->Feed(bytes);
    if (c.status == nullptr) {
      EXPECT_EQ(pump_->PendingRequests(), 1u);
      continue;
    }
    const size_t ran = pump_->CompleteRequests();
    const std::vector<Frame> frames = client_.Parse(pump_->TakeOutput());
    auto head = std::find_if(frames.begin(), frames.end(),
                             [](const Frame& f) { return f.header.type == kHttp2Headers; });
    ASSERT_NE(head, frames.end());
    EXPECT_EQ(client_.Fields(*head)[":status"], c.status);
    if (std::string(c.status) == "413") {
      EXPECT_EQ(ran, 0u);
      EXPECT_NE(std::next(head)->payload.find("Content length is too large"), std::string::npos);
      EXPECT_EQ(frames.back().header.type, kHttp2Data);
      EXPECT_NE(frames.back().header.flags & kEndStream, 0);
      // DATA still on its way finds the stream closed.
      EXPECT_EQ(H2()->StreamCount(), 0u);
      ExpectRst(Send(Data(1, "late", true)), 1, kHttp2StreamClosed);
    }
    EXPECT_EQ(H2()->StreamCount(), 0u);
  }
}

TEST_F(Http2TransportTest, OversizedHeaderBlocksCalmTheClientDown) {
  Open();
  // A block of 70000 octets over HEADERS and CONTINUATION frames.
  const std::string block =
      client_.Request(1, "GET", "/t/ping", {{"x-big", std::string(70000, 'a')}})
          .substr(kHttp2FrameHeaderSize);
  std::string bytes = RawFrame(kHttp2Headers, kEndStream, 1, block.substr(0, 16384));
  for (size_t at = 16384; at < block.size(); at += 16384) {
    const bool last = at + 16384 >= block.size();
    bytes += RawFrame(kHttp2Continuation, last ? kEndHeaders : 0, 1, block.substr(at, 16384));
  }
  ExpectGoAway(Send(bytes), 11, "Header list too large");

  // A small block whose decoded list is too large: one indexed 4000-octet
  // field, then 17 references to it.
  pump_.reset();
  server_.reset();
  client_ = Client();
  Open();
  std::vector<uint8_t> small{0x40, 3, 'x', '-', 'a', 0};
  HpackWriteInteger(small, 4000, 7);
  small.insert(small.end(), 4000, 'a');
  small.insert(small.end(), 17, 0xBE);
  ExpectGoAway(Send(RawFrame(kHttp2Headers, kEndStream | kEndHeaders, 1, Bytes(small))), 11,
               "Header list too large");

  // A flood of CONTINUATION frames.
  pump_.reset();
  server_.reset();
  client_ = Client();
  Open();
  bytes = RawFrame(kHttp2Headers, 0, 1, "");
  const std::string fragment(16384, '\x40');
  for (int i = 0; i < 6; ++i) bytes += RawFrame(kHttp2Continuation, 0, 1, fragment);
  ExpectGoAway(Send(bytes), 11, "Header list too large");
}

TEST_F(Http2TransportTest, ManyStreamsOpenedAndResetKeepNothing) {
  Open();
  std::string bytes;
  for (uint32_t i = 0; i < 10000; ++i) {
    const uint32_t id = 1 + 2 * i;
    bytes += client_.Request(id, "POST", "/t/headers", {}, kEndHeaders) + RstStream(id, kHttp2Cancel);
    if (bytes.size() > 30000) {
      Send(bytes);
      bytes.clear();
    }
  }
  Send(bytes);
  EXPECT_EQ(H2()->StreamCount(), 0u);
  EXPECT_TRUE(H2()->IsReading());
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
