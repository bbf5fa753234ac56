// The WebSocket transport through the test ground: a server that is never
// started, a plain connection (the secure-only check off unless a test turns
// it on) and a client written with the frame codec's client role.
#include "remoting/transports/WebSocketTransport.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Base64.h"
#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "remoting/server/EventDelivery.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest {
namespace {

using Testing::TransportPump;

// The accept value expected in HandshakeAnswersAndWelcomes is computed from this key, so the two
// must change together.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// The head asks for more than a bare minimum: Connection holds two tokens and wamp is the second
// protocol offered, so the transport has to look inside lists. Each line passed in extra must
// bring its own CRLF, as only the closing blank line is added after it.
std::string Upgrade(const std::string& path = "/", const std::string& extra = "") {
  return "GET " + path +
         " HTTP/1.1\r\nSec-WebSocket-Version: 13\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
         "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: " +
         kKey + "\r\nSec-WebSocket-Protocol: other, wamp\r\n" + extra + "\r\n";
}

std::string AsText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Frames of a client: masked, optionally without FIN or with RSV1.
std::string Frame(uint32_t opcode, const std::string& payload, bool fin = true,
                  bool rsv1 = false) {
  WebSocketFrameCodec client;
  // The limit of 1 MiB lies above the 65536 bytes the transport accepts, so an oversized message
  // still leaves here as one frame. That also keeps bytes[0] the first byte of the only header,
  // which the FIN change below relies on.
  client.Configure(1u << 20, true, false);
  std::vector<uint8_t> bytes;
  client.WriteFrames(bytes, opcode, rsv1, reinterpret_cast<const uint8_t*>(payload.data()),
                     payload.size());
  if (!fin) bytes[0] &= 0x7F;
  return AsText(bytes);
}

// The code goes first, high byte before low: 4001 is 0x0FA1 and becomes 0F A1. No code is checked
// here, so tests can send ones that must not appear on the wire.
std::string CloseFrame(uint32_t code, const std::string& reason = "") {
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  return Frame(kWebSocketClose, payload + reason);
}

// permessage-deflate of one message without its final 00 00 FF FF.
std::string Deflate(const std::string& text) {
  // Zeroed fields make zlib use its own allocator. Each call starts a new stream, so its output
  // never refers back to an earlier message.
  z_stream stream{};
  // Negative window bits select raw deflate without the zlib header and checksum; 15 stands for a
  // window of 32 KiB.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The 16 spare bytes leave room for the marker of the sync flush, so that one deflate call takes
  // the whole text.
  std::string out(deflateBound(&stream, text.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // A sync flush ends on a byte boundary with an empty stored block, whose last four bytes are the
  // ones checked and removed below. Finishing the stream instead would not leave that tail.
  EXPECT_EQ(deflate(&stream, Z_SYNC_FLUSH), Z_OK);
  out.erase(out.size() - stream.avail_out);
  deflateEnd(&stream);
  // The length is given because the literal starts with zero bytes and would otherwise be read as
  // empty.
  EXPECT_EQ(out.substr(out.size() - 4), std::string("\0\0\xFF\xFF", 4));
  out.erase(out.size() - 4);
  return out;
}

// JSON without the blanks and line breaks outside strings.
std::string Compact(const std::string& json) {
  // Lets expected answers be written on one line, whatever layout the server's JSON has. Blanks
  // inside strings stay, since they belong to the value.
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      out += c;
      // The character after a backslash is copied with it, so an escaped quote does not end the
      // string: in "a\" b" the blank is kept.
      if (c == '\\' && i + 1 < json.size()) out += json[++i];
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
      out += c;
    } else if (c != ' ' && c != '\r' && c != '\n' && c != '\t') {
      out += c;
    }
  }
  return out;
}

// A frame as the tests compare it: text that starts like a JSON array or object has been
// compacted, other payloads are unchanged.
struct ServerFrame {
  uint32_t opcode;
  std::string payload;
};

// The frames the server wrote (unmasked).
std::vector<ServerFrame> ParseFrames(const std::string& bytes) {
  // The client role expects unmasked frames, so a masked frame from the server would be reported
  // as unreadable.
  WebSocketFrameCodec client;
  client.Configure(1u << 20, false, false);
  std::vector<ServerFrame> frames;
  size_t offset = 0;
  while (offset < bytes.size()) {
    WebSocketFrame frame;
    uint32_t code = 0;
    size_t consumed = 0;
    // False covers both a bad header and an unfinished frame at the end. Neither moves the offset,
    // so the loop has to stop here or it would never end.
    if (!client.ReadFrame(reinterpret_cast<const uint8_t*>(bytes.data()) + offset,
                          bytes.size() - offset, frame, code, consumed)) {
      ADD_FAILURE() << "unreadable server frame, code " << code;
      break;
    }
    std::string payload(frame.payload.begin(), frame.payload.end());
    // YAML answers start with neither bracket and keep their line breaks, which are part of what
    // the tests compare.
    if (frame.opcode == kWebSocketText && (payload.starts_with("[") || payload.starts_with("{"))) {
      payload = Compact(payload);
    }
    frames.push_back({frame.opcode, std::move(payload)});
    offset += consumed;
  }
  return frames;
}

// Gives 0 for other frames and also for a close with a reason, so a match proves that the server
// sent the code alone. The bytes are made unsigned before they are joined, because a signed 0xE8
// in 03 E8 (1000) would otherwise spoil the result.
uint32_t CloseCodeOf(const ServerFrame& frame) {
  if (frame.opcode != kWebSocketClose || frame.payload.size() != 2) return 0;
  return (static_cast<uint8_t>(frame.payload[0]) << 8) | static_cast<uint8_t>(frame.payload[1]);
}

// Runs one connection at a time against a server built by MakeServer. Open does the handshake,
// Exchange sends frames and completes the calls they cause, and the observers record failures and
// closes for the checks. Changes to settings_ must come before MakeServer or Open, which build the
// transport factory from it.
class WebSocketTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the level and categories are saved; TearDown goes the other way round and
    // restores both before it releases the logger.
    AcquireLogger();
    savedLevel_ = GetMinimumLogLevel();
    savedExcluded_ = GetExcludedLogCategories();
    // Some tests look for lines of level okay, which a higher minimum level would drop.
    SetMinimumLogLevel(kLogOkay);
    SetExcludedLogCategories(0);
    settings_.secureOnly = false;
    // An upgrade without an Origin line is still accepted; the list matters once a request names
    // an origin.
    settings_.allowedOrigins = {"https://127.0.0.1:1"};
    // Setting an observer puts this code in charge of the event, so it logs as well as records;
    // the tests that search the captured log depend on that call.
    settings_.failureObserver = [this](const WebSocketFailure& failure) {
      failures_.push_back(failure);
      LogWebSocketFailure(failure);
    };
    settings_.closeObserver = [this](const WebSocketCloseInfo& close) {
      closes_.push_back(close);
      LogWebSocketClose(close);
    };
  }

  void TearDown() override {
    // The pump was built on a reference to the server, so it goes first.
    pump_.reset();
    if (server_ != nullptr) server_->Stop(false);
    server_.reset();
    SetMinimumLogLevel(savedLevel_);
    SetExcludedLogCategories(savedExcluded_);
    ReleaseLogger();
  }

  // Can be called repeatedly in one test. The old pump is dropped before its server is replaced,
  // and pointers to the earlier server, its events or its transport must not be used afterwards.
  void MakeServer() {
    pump_.reset();
    server_ = std::make_unique<RemotingServer>();
    server_->SetAdmitWithoutSettings(true);
    server_->InitializeRegistry();
    // The two endpoints serve different needs: ping has a fixed answer for checking order and
    // format, echo returns its input for checking what happens to a particular value.
    server_->AddRestEndpoint("GetTPing", [](RemotingRequestContext*) {
          RemotingResult result;
          result.status.value["pong"] = true;
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/ping");
    server_->AddRestEndpoint("PostTEcho", [](RemotingRequestContext*, const BindingProperty& value) {
          return RemotingResult(value);
        })
        .Method(HttpMethod::Post)
        .Path("/t/echo")
        .BodyParameter("value", "Any value");
    server_->AddEvent("OnTEvent", nullptr);
    server_->AddTransportFactory(std::make_unique<RemotingServerWebSocketTransportFactory>(settings_));
    pump_ = std::make_unique<TransportPump>(*server_);
  }

  // Opens the connection and takes the 101 answer and the WELCOME.
  void Open(const std::string& path = "/", const std::string& extra = "") {
    // Builds a new server each time, so cases in a loop share no connection state. A failed ASSERT
    // in here leaves Open but not the test that called it.
    MakeServer();
    ASSERT_TRUE(pump_->Start(Upgrade(path, extra)));
    const std::string answer = pump_->TakeOutput();
    // The 101 head and the WELCOME frame come in one output. The blank line divides them, and its
    // four bytes stay with head_.
    const size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    head_ = answer.substr(0, end + 4);
    ASSERT_TRUE(head_.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head_;
    welcome_ = ParseFrames(answer.substr(end + 4));
  }

  // Feeds bytes, runs the requests they made and returns the server's frames.
  std::vector<ServerFrame> Exchange(const std::string& bytes, size_t split = 0) {
    // The transport hands out one call at a time, and completing it can release the next message,
    // so the loop runs until no request is pending.
    pump_->Feed(bytes, split);
    while (pump_->PendingRequests() > 0) pump_->CompleteRequests();
    return ParseFrames(pump_->TakeOutput());
  }

  // What the transport wrote outside of a pump.
  std::vector<ServerFrame> Flush() {
    pump_->Poll();
    return ParseFrames(pump_->TakeOutput());
  }

  // The pointer belongs to the current pump and has to be fetched again after each Open.
  RemotingServerWebSocketTransport* WebSocket() const {
    return dynamic_cast<RemotingServerWebSocketTransport*>(pump_->Transport());
  }

  // Hands bytes straight to the transport, outside of a pump; the requests
  // it made.
  std::vector<std::unique_ptr<RemotingRequest>> OnData(const std::string& bytes) {
    // Output, receive size and poll flag are dropped; only the requests come back. The caller then
    // owns them and must complete them or give their contexts back to the transport.
    std::vector<std::unique_ptr<RemotingRequest>> requests;
    std::vector<uint8_t> output;
    uint32_t receiveSize = 0;
    bool pollAgain = false;
    WebSocket()->OnData(requests, output, receiveSize, pollAgain,
                        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return requests;
  }

  int32_t savedLevel_ = kLogWarn;
  LogCategory savedExcluded_ = kLogXtr;
  WebSocketTransportSettings settings_;
  // Both lists grow over all connections of a test. Open does not empty them, so a test that
  // counts entries over several connections clears them or looks at the last one.
  std::vector<WebSocketFailure> failures_;
  std::vector<WebSocketCloseInfo> closes_;
  std::unique_ptr<RemotingServer> server_;
  std::unique_ptr<TransportPump> pump_;
  std::string head_;
  std::vector<ServerFrame> welcome_;
};

TEST_F(WebSocketTransportTest, HandshakeAnswersAndWelcomes) {
  Open();
  EXPECT_EQ(head_,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Sec-WebSocket-Protocol: wamp\r\n\r\n");
  ASSERT_EQ(welcome_.size(), 1u);
  EXPECT_EQ(welcome_[0].opcode, kWebSocketText);
  const std::string& welcome = welcome_[0].payload;
  // The session id is not known beforehand, so the length is taken from a sample and the text on
  // both sides of the id is compared.
  ASSERT_EQ(welcome.size(), std::string(R"([0,"01234567",1,"WAMP-1.0-KestRemoting"])").size())
      << welcome;
  EXPECT_TRUE(welcome.starts_with("[0,\""));
  // Positions 4 to 11 are the eight digits after [0," and must be lowercase hex.
  for (size_t i = 4; i < 12; ++i) EXPECT_TRUE(std::isxdigit(welcome[i]) && !std::isupper(welcome[i]));
  EXPECT_TRUE(welcome.ends_with("\",1,\"WAMP-1.0-KestRemoting\"]"));
}

TEST_F(WebSocketTransportTest, HandshakeRefusals) {
  const std::string good = Upgrade();
  // Changes the first match only. The text must occur in the head, because replace throws on the
  // position that a failed find returns.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string head = good;
    head.replace(head.find(from), from.size(), to);
    return head;
  };
  struct Case {
    const char* name;
    std::string head;
    std::string answer;
  } cases[] = {
      {"HTTP/1.0", replace("HTTP/1.1", "HTTP/1.0"), "HTTP/1.1 400 Bad Request\r\n"},
      {"four parts", replace("GET /", "GET / x"), "HTTP/1.1 400 Bad Request\r\n"},
      {"no key", replace("Sec-WebSocket-Key", "X-Key"), "HTTP/1.1 400 Bad Request\r\n"},
      {"upgrade h2c", replace("Upgrade: websocket", "Upgrade: h2c"), "HTTP/1.1 400 Bad Request\r\n"},
      {"line without colon", replace("Host: 127.0.0.1", "Host 127.0.0.1"),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"version 8", replace("Version: 13", "Version: 8"),
       "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n"},
      {"unknown format", Upgrade("/xml"), "HTTP/1.1 404 Not Found\r\n"},
      {"foreign origin", Upgrade("/", "Origin: https://evil.example\r\n"),
       "HTTP/1.1 403 Forbidden\r\n"},
      {"head without end", good.substr(0, good.size() - 2) + std::string(4095, 'x'),
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  // The last case has lost its closing blank line and gained 4095 bytes: a head that does not end
  // is answered with 400 instead of being awaited without limit.
  for (const Case& c : cases) {
    MakeServer();
    // The cut at 150 lies behind the version field, so the transport is chosen from the first
    // part, and the refusal comes once the rest has arrived.
    ASSERT_TRUE(pump_->Start(c.head.substr(0, 150))) << c.name;
    pump_->Feed(c.head.substr(150));
    EXPECT_EQ(pump_->TakeOutput(), c.answer + "Content-Length: 0\r\n\r\n") << c.name;
    // After a refusal the transport stops reading, so later bytes from this client are not taken
    // as frames.
    EXPECT_FALSE(pump_->Transport()->IsReading()) << c.name;
  }
}

// The path alone selects the format: a query is ignored, and a full URL is reduced to its path.
// The WELCOME already uses the format, so msgpack starts with a binary frame.
TEST_F(WebSocketTransportTest, PathsChooseTheFormat) {
  struct Case {
    const char* path;
    int32_t format;
    uint32_t welcomeOpcode;
  } cases[] = {
      {"/", 1, kWebSocketText},
      {"/json?x=1", 1, kWebSocketText},
      {"/yaml", 2, kWebSocketText},
      {"/msgpack", 3, kWebSocketBinary},
      {"http://127.0.0.1:5/", 1, kWebSocketText},
  };
  for (const Case& c : cases) {
    Open(c.path);
    EXPECT_EQ(WebSocket()->OutputFormat(), c.format) << c.path;
    ASSERT_EQ(welcome_.size(), 1u) << c.path;
    EXPECT_EQ(welcome_[0].opcode, c.welcomeOpcode) << c.path;
  }
  Open("/yaml");
  // In YAML the WELCOME is a list, whose first item is the message type 0.
  EXPECT_TRUE(welcome_[0].payload.starts_with("- 0")) << welcome_[0].payload;
}

TEST_F(WebSocketTransportTest, HeadSplitAtEveryOffsetIsAnsweredOnce) {
  const std::string head = Upgrade();
  // The probe needs the version field in the first read.
  const size_t first = head.find("\r\nHost");
  for (size_t offset = first; offset < head.size(); ++offset) {
    MakeServer();
    ASSERT_TRUE(pump_->Start(head.substr(0, offset)));
    // An unfinished head must give no output, or a client could get an answer before it has sent
    // everything.
    EXPECT_EQ(pump_->TakeOutput(), "");
    pump_->Feed(head.substr(offset), 1);
    const std::string answer = pump_->TakeOutput();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << offset;
    // The search starts at 1 to skip the status line at the front; another match would be a second
    // answer.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << offset;
  }
}

TEST_F(WebSocketTransportTest, ManyUnfinishedHandshakesHoldNoAnswer) {
  MakeServer();
  const std::string head = Upgrade();
  std::vector<std::unique_ptr<RemotingTransport>> transports;
  // The factory is used directly instead of through the pump, so that all 1000 transports are
  // alive together.
  RemotingServerWebSocketTransportFactory made(settings_);
  for (uint32_t i = 0; i < 1000; ++i) {
    transports.push_back(made.Create(i + 1, i + 1, "127.0.0.1:1", nullptr, *server_));
    ASSERT_NE(transports.back(), nullptr);
    std::vector<std::unique_ptr<RemotingRequest>> requests;
    std::vector<uint8_t> output;
    uint32_t receiveSize = 0;
    bool pollAgain = false;
    // The remainder is at most two bytes short of the head, so no part is complete. For this head
    // of 197 bytes the lengths run from 0 to 195 and then start again.
    const std::string part = head.substr(0, i % (head.size() - 1));
    transports.back()->OnData(requests, output, receiveSize, pollAgain,
                              reinterpret_cast<const uint8_t*>(part.data()), part.size());
    EXPECT_TRUE(output.empty());
    // A positive size shows that the transport still waits for the rest of the head.
    EXPECT_GT(receiveSize, 0u);
  }
}

TEST_F(WebSocketTransportTest, NegotiatesPerMessageDeflate) {
  // Window sizes are brought into the range 8 to 15, so 20 is answered with 15 and 3 with 8. The
  // answer has its own parameter order, whatever the order in the offer. When the first offer is
  // not taken, the next in the list is tried.
  struct Case {
    const char* offer;
    const char* answer;  // null: no extension line
  } cases[] = {
      {"permessage-deflate", "permessage-deflate"},
      {"permessage-deflate; c2s_max_window_bits=20", "permessage-deflate; c2s_max_window_bits=15"},
      {"permessage-deflate; s2c_max_window_bits=3; c2s_no_context_takeover",
       "permessage-deflate; c2s_no_context_takeover; s2c_max_window_bits=8"},
      {"permessage-deflate; client_max_window_bits", nullptr},
      {"x-webkit-deflate-frame", nullptr},
      {"permessage-deflate; server_no_context_takeover, permessage-deflate",
       "permessage-deflate"},
  };
  for (const Case& c : cases) {
    Open("/", std::string("Sec-WebSocket-Extensions: ") + c.offer + "\r\n");
    const size_t line = head_.find("Sec-WebSocket-Extensions: ");
    if (c.answer == nullptr) {
      EXPECT_EQ(line, std::string::npos) << c.offer;
      // The flag has to agree with the head: without an extension line the client will not expect
      // compressed frames.
      EXPECT_FALSE(WebSocket()->Deflate().negotiated);
    } else {
      ASSERT_NE(line, std::string::npos) << c.offer;
      EXPECT_EQ(head_.substr(line, head_.find("\r\n", line) - line),
                std::string("Sec-WebSocket-Extensions: ") + c.answer);
      EXPECT_TRUE(WebSocket()->Deflate().negotiated);
    }
  }
}

TEST_F(WebSocketTransportTest, CallsAreAnsweredOneAtATimeInOrder) {
  Open();
  // Both calls arrive in one read, yet only the first becomes a request. The second waits in the
  // transport until the first is answered, which is what keeps the answers in order.
  pump_->Feed(Frame(kWebSocketText, R"([2,"#1","GET /t/ping"])") +
              Frame(kWebSocketText, R"([2,"#2","POST /t/echo",7])"));
  EXPECT_EQ(pump_->PendingRequests(), 1u);
  EXPECT_TRUE(WebSocket()->RequestInFlight());
  // One call brings both answers, because completing the first lets the second be dispatched.
  pump_->CompleteRequests();
  const std::vector<ServerFrame> frames = ParseFrames(pump_->TakeOutput());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, R"([3,"#1",{"pong":true}])");
  EXPECT_EQ(frames[1].payload, R"([3,"#2",7])");
  EXPECT_FALSE(WebSocket()->RequestInFlight());
}

TEST_F(WebSocketTransportTest, FramesAnsweredByTheTransport) {
  // 125 bytes is the most a control frame may carry; one more is a protocol error.
  const std::string ping125(125, 'p');
  // 40000 + 25537 = 65537, one byte past the limit. Sent in one frame and in two, it shows that
  // the limit counts the joined message and not just each frame.
  const std::string big(40000, 'a');
  // A valid close code is echoed, and an empty close is answered with 1000. Codes such as 1005,
  // 1006 and 2999 may not be sent by a peer, so they count as protocol errors and get 1002.
  struct Case {
    const char* name;
    std::string bytes;
    // The last frame the server sends: a close code, or 0 for a pong.
    uint32_t close;
    bool reading;
  } cases[] = {
      {"ping of 125 bytes", Frame(kWebSocketPing, ping125), 0, true},
      {"ping of 126 bytes", Frame(kWebSocketPing, ping125 + "p"), 1002, false},
      {"fragmented ping", Frame(kWebSocketPing, "p", false), 1002, false},
      {"continuation without message", Frame(kWebSocketContinuation, "x"), 1002, false},
      {"text inside a fragmented message",
       Frame(kWebSocketText, "[", false) + Frame(kWebSocketText, "]"), 1002, false},
      {"close 4001", CloseFrame(4001, "bye"), 4001, false},
      {"close 1005", CloseFrame(1005), 1002, false},
      {"close 1006", CloseFrame(1006), 1002, false},
      {"close 2999", CloseFrame(2999), 1002, false},
      {"empty close", Frame(kWebSocketClose, ""), 1000, false},
      {"one-byte close", Frame(kWebSocketClose, "\x03"), 1002, false},
      {"65537 bytes in one frame", Frame(kWebSocketBinary, big + std::string(25537, 'b')), 1009,
       false},
      {"65537 bytes in two frames",
       Frame(kWebSocketBinary, big, false) + Frame(kWebSocketContinuation, std::string(25537, 'b')),
       1009, false},
      {"unmasked frame", std::string("\x81\x02[]", 4), 1002, false},
      {"rsv2", std::string("\xA1\x80\x01\x02\x03\x04", 6), 1002, false},
      {"rsv1 without deflate", Frame(kWebSocketText, "[]", true, true), 1002, false},
  };
  for (const Case& c : cases) {
    Open();
    // The list still holds the closes of earlier cases, and the check below expects exactly one.
    closes_.clear();
    const std::vector<ServerFrame> frames = Exchange(c.bytes);
    ASSERT_FALSE(frames.empty()) << c.name;
    if (c.close == 0) {
      EXPECT_EQ(frames.back().opcode, kWebSocketPong) << c.name;
      EXPECT_EQ(frames.back().payload, ping125) << c.name;
    } else {
      // The match also shows that the client's reason is not sent back, since CloseCodeOf accepts
      // the bare code only.
      EXPECT_EQ(CloseCodeOf(frames.back()), c.close) << c.name;
      ASSERT_EQ(closes_.size(), 1u) << c.name;
      // The observer gets the code the server answered with: for a received 1005 this is the text
      // of 1002.
      EXPECT_EQ(closes_[0].codeText, WebSocketCloseCodeText(c.close)) << c.name;
    }
    EXPECT_EQ(pump_->Transport()->IsReading(), c.reading) << c.name;
    EXPECT_EQ(pump_->PendingRequests(), 0u) << c.name;
  }
}

TEST_F(WebSocketTransportTest, CloseReasonsReachTheObserver) {
  Open();
  // Has to exist before the exchange, because it can only find lines logged while it is there.
  CapturedLog log;
  Exchange(CloseFrame(1001, "gone"));
  ASSERT_EQ(closes_.size(), 1u);
  EXPECT_TRUE(closes_[0].normal);
  EXPECT_EQ(closes_[0].reason, "gone");
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("RemotingServerWebSocketTransport: Closing: Going Away - \"gone\"", &line));
  EXPECT_EQ(line.level, kLogOkay);

  Open();
  // The byte FF cannot occur in UTF-8. The code is still taken, but the reason is replaced by a
  // fixed text and the problem is reported as a failure as well.
  Exchange(CloseFrame(4001, "\xFF"));
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0].context, WebSocketContextKind::ReceiveClose);
  EXPECT_EQ(closes_.back().reason, "*UTF-8 validation of close message failed*");
  EXPECT_FALSE(closes_.back().normal);
}

TEST_F(WebSocketTransportTest, InvalidUtf8TextIsRefusedButBinaryIsDispatched) {
  Open();
  CapturedLog log;
  // C3 opens a two-byte sequence, and 28 does not continue it. Apart from this the message is a
  // valid call, so the encoding is the only ground for refusal.
  const std::string bad = "[2,\"#1\",\"GET /t/ping\",\"\xC3\x28\"]";
  std::vector<ServerFrame> frames = Exchange(Frame(kWebSocketText, bad));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(CloseCodeOf(frames[0]), 1007u);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0].failure, WebSocketFailureKind::ValidateUtf8);
  EXPECT_EQ(failures_[0].message, WebSocketMessageKind::Text);
  EXPECT_EQ(failures_[0].context, WebSocketContextKind::Receive);
  // The failure keeps the received bytes as they were, since the message is short enough to fit.
  EXPECT_EQ(failures_[0].bytes, bad);
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("RemotingServerWebSocketTransport: Invalid Message: Receive - Text - "
                       "ValidateUtf8",
                       &line));
  EXPECT_EQ(line.level, kLogError);
  EXPECT_TRUE(log.Find("RemotingServerWebSocketTransport: Invalid Message: Base64 encoded chunks "
                       "follow.",
                       &line));
  // The log shows the message in Base64, so bytes that are not valid text do not end up in a log
  // line.
  EXPECT_TRUE(log.Find("RemotingServerWebSocketTransport: Invalid Message: " +
                           Base64Encode(bad),
                       &line));

  Open();
  // The answer comes as text although the call was binary: the frame kind follows the output
  // format, which is JSON here, and not the kind of the request.
  frames = Exchange(Frame(kWebSocketBinary, "[2,\"#1\",\"GET /t/ping\"]"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, kWebSocketText);
  EXPECT_EQ(frames[0].payload, R"([3,"#1",{"pong":true}])");
}

// An answer that is not UTF-8 (a value "\udcff" reads as the bytes of a
// lone surrogate, and the echo answers them) goes out with U+FFFD in their
// place; the failure is reported with the answer's first
// kWebSocketFailureBytes and its size, and the session goes on.
TEST_F(WebSocketTransportTest, AnswersThatAreNotUtf8GoOutRepaired) {
  struct Case {
    const char* name;
    // Follows the lone surrogate in the echoed text.
    std::string after;
  };
  const Case cases[] = {
      {"a short answer, kept whole", ""},
      {"an answer longer than a failure keeps", std::string(2 * kWebSocketFailureBytes, 'a')},
  };
  Open();
  int call = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects one failure of its own, while the connection stays open across the cases.
    failures_.clear();
    const std::string id = "#" + std::to_string(++call);
    // The doubled backslash sends the JSON escape itself. The server reads it as the bytes ED B3
    // BF, and each of them is replaced on its own, which gives three U+FFFD.
    const std::vector<ServerFrame> frames = Exchange(
        Frame(kWebSocketText, "[2,\"" + id + "\",\"POST /t/echo\",\"\\udcff" + c.after + "\"]"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, kWebSocketText);
    EXPECT_EQ(frames[0].payload,
              "[3,\"" + id + "\",\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" + c.after + "\"]");
    ASSERT_EQ(failures_.size(), 1u);
    EXPECT_EQ(failures_[0].context, WebSocketContextKind::Send);
    EXPECT_EQ(failures_[0].failure, WebSocketFailureKind::ValidateUtf8);
    // The failure shows the answer before the repair, so the offending bytes can still be found in
    // it.
    EXPECT_NE(failures_[0].bytes.find("\"\xED\xB3\xBF"), std::string::npos)
        << failures_[0].bytes;
    EXPECT_GT(failures_[0].size, c.after.size());
    // The size is that of the whole answer, while the kept bytes stop at the bound: a short answer
    // is kept whole, the long one is cut.
    EXPECT_EQ(failures_[0].bytes.size(), std::min(failures_[0].size, kWebSocketFailureBytes));
  }
  const std::vector<ServerFrame> frames =
      Exchange(Frame(kWebSocketText, R"([2,"#9","GET /t/ping"])"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, R"([3,"#9",{"pong":true}])");
  EXPECT_TRUE(closes_.empty());
}

TEST_F(WebSocketTransportTest, CompressedMessagesAreInflatedWithinTheLimit) {
  Open("/", "Sec-WebSocket-Extensions: permessage-deflate\r\n");
  const std::string call = R"([2,"#1","GET /t/ping"])";
  // Each message continues the last one's window (context takeover).
  std::vector<ServerFrame> frames = Exchange(Frame(kWebSocketText, Deflate(call), true, true));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, R"([3,"#1",{"pong":true}])");
  // The compressed data is cut after three bytes. Only the first frame carries RSV1, which applies
  // to the whole message, so inflating has to go on across the continuation.
  const std::string compressed = Deflate(R"([2,"#2","GET /t/ping"])");
  frames = Exchange(Frame(kWebSocketText, compressed.substr(0, 3), false, true) +
                    Frame(kWebSocketContinuation, compressed.substr(3)));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, R"([3,"#2",{"pong":true}])");

  // A bomb: a small frame inflating past the message limit.
  const std::string bomb = Deflate("[\"" + std::string(70000, 'a') + "\"]");
  // Makes sure the frame itself is far below the limit, so that only the inflated size of over
  // 70000 bytes can cause the 1009.
  ASSERT_LT(bomb.size(), 1000u);
  Open("/", "Sec-WebSocket-Extensions: permessage-deflate\r\n");
  frames = Exchange(Frame(kWebSocketText, bomb, true, true));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(CloseCodeOf(frames[0]), 1009u);

  // Not deflate data at all.
  Open("/", "Sec-WebSocket-Extensions: permessage-deflate\r\n");
  // The low three bits of FF announce a final block of the reserved type, which inflate rejects at
  // once.
  frames = Exchange(Frame(kWebSocketBinary, "\xFF\xFF\xFF\xFF junk", true, true));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(CloseCodeOf(frames[0]), 1007u);
  // The only failure over all three connections: a message that inflates past the limit is closed
  // with 1009 but not reported here.
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0].failure, WebSocketFailureKind::Decompression);
  EXPECT_EQ(failures_[0].message, WebSocketMessageKind::Binary);
  EXPECT_EQ(failures_[0].context, WebSocketContextKind::Receive);
}

TEST_F(WebSocketTransportTest, FormatSwitchAppliesToTheAnswerAndLaterEvents) {
  Open();
  // Without an argument the function reports the current format and changes nothing.
  std::vector<ServerFrame> frames = Exchange(Frame(kWebSocketText, R"([2,"#1","WebSocketFormat"])"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, R"([3,"#1",{"format":"json"}])");

  // A WAMP subscription keeps the format of its request; the built-in one
  // without a format follows the connection.
  EventDescription* event = server_->FindEvent("OnTEvent");
  ASSERT_NE(event, nullptr);
  frames = Exchange(Frame(kWebSocketText, R"([5,"OnTEvent"])"));
  // A WAMP subscribe message gets no answer, so silence is the expected result.
  EXPECT_TRUE(frames.empty());
  frames = Exchange(Frame(kWebSocketText, R"([2,"#2","WebSocketFormat","YAML"])"));
  ASSERT_EQ(frames.size(), 1u);
  // The answer to the switching call already uses the new format, although the call came in as
  // JSON.
  EXPECT_EQ(frames[0].payload, "- 3\r\n- \"#2\"\r\n-   format: \"yaml\"\r\n");
  EXPECT_EQ(WebSocket()->OutputFormat(), 2);

  BindingProperty payload;
  payload["n"] = int64_t{1};
  // The last member is the target connection; 0 names none, so the subscription decides whether
  // the event is sent.
  WebSocket()->SendQueuedEvent(FiredEvent{event, payload, 0});
  frames = Flush();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, R"([8,"OnTEvent",{"n":1}])");

  // A format of 0 leaves the choice to the connection. Just one frame follows, in object form, so
  // this subscription takes the place of the WAMP one.
  WebSocket()->Subscribe(*event, SubscriptionOptions{0, 0});
  WebSocket()->SendQueuedEvent(FiredEvent{event, payload, 0});
  frames = Flush();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, "OnTEvent:\r\n    'n': 1\r\n");

  // Targeted at another connection: nothing; at this one without an entry:
  // the object form.
  WebSocket()->Unsubscribe(*event);
  WebSocket()->SendQueuedEvent(FiredEvent{event, payload, 77});
  EXPECT_TRUE(Flush().empty());
  // The pump's connection has the id 1, so the event arrives even without a subscription.
  WebSocket()->SendQueuedEvent(FiredEvent{event, payload, 1});
  frames = Flush();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, "OnTEvent:\r\n    'n': 1\r\n");
}

TEST_F(WebSocketTransportTest, EveryCompletionClearsTheInFlightRequest) {
  Open();
  auto* transport = WebSocket();
  std::vector<std::unique_ptr<RemotingRequest>> requests =
      OnData(Frame(kWebSocketText, R"([2,"#1","GET /t/ping"])") +
             Frame(kWebSocketText, R"([2,"#2","GET /t/ping"])"));
  // Both messages were taken in, but the second is held back while the first is in flight.
  ASSERT_EQ(requests.size(), 1u);
  // Stripped of its function, as nothing runs it: the server answers such a
  // request at once.
  std::unique_ptr<RemotingRequest> request = std::move(requests[0]);
  requests.clear();
  // Done while the function is still set, because the prepared arguments belong to its binding.
  request->FreeArguments();
  request->function = nullptr;
  request->result.SetError("Service Unavailable");
  request->result.http.status = 503;
  EXPECT_TRUE(transport->CompleteRequest(std::move(request)));
  EXPECT_FALSE(transport->RequestInFlight());
  // Called without new bytes: a request can come out only because the held message is no longer
  // blocked by the completed one.
  requests = OnData("");
  EXPECT_EQ(requests.size(), 1u);
  for (auto& taken : requests) {
    // This request is never completed, so its context must be returned by hand. The pointer is
    // then cleared so that the request does not refer to it any longer.
    transport->ReleaseContext(taken->context);
    taken->context = nullptr;
  }
}

// An answer past the output bound waits in a piece reserved for its frames,
// whatever their size: the piece is not grown, so it holds the answer once.
TEST_F(WebSocketTransportTest, ALargeAnswerIsHeldOnceWhateverTheFrameSize) {
  // Three times the bound, so most of the answer cannot go out at once and has to be held.
  constexpr size_t kValue = 3 * kMaxUnsentOutput;
  for (const uint32_t frameSize : {65536u, 4096u, 1024u, 512u}) {
    SCOPED_TRACE(frameSize);
    // Smaller frames mean more headers around the same text, which is where a reservation that is
    // too small would have to grow.
    settings_.maxFrameSize = frameSize;
    Open();
    auto* transport = WebSocket();
    std::vector<std::unique_ptr<RemotingRequest>> requests =
        OnData(Frame(kWebSocketText, R"([2,"#1","GET /t/ping"])"));
    ASSERT_EQ(requests.size(), 1u);
    std::unique_ptr<RemotingRequest> request = std::move(requests[0]);
    request->FreeArguments();
    request->function = nullptr;
    request->result.status.value = std::string(kValue, 'x');
    ASSERT_TRUE(transport->CompleteRequest(std::move(request)));
    // The reply's text is the value and a few bytes of WAMP around it.
    const size_t message = kValue + 64;
    // Division plus one is never below the number of frames, and each is charged the longest
    // header. The result is an upper bound for one framed copy.
    const size_t frames = message + (message / frameSize + 1) * kWebSocketMaxHeaderSize;
    const size_t held = transport->AnswerBytesHeld() - transport->AnswerBytesReserved();
    EXPECT_GT(held, kValue);
    // The slack is one output bound, while a second copy of the value would add three, so holding
    // the answer twice fails at each frame size.
    EXPECT_LE(held, frames + kMaxUnsentOutput);
  }
}

TEST_F(WebSocketTransportTest, ObserversSeePathsAndMessages) {
  std::vector<std::string> paths;
  settings_.pathObserver = [&](const std::string& path) { paths.push_back(path); };
  // Runs on a received message before it is dispatched. Filling in an answer replaces the
  // dispatch, which is why "ping?" gets a reply although it is no valid call. Kind 2 goes out as
  // binary, kind 1 as text.
  settings_.messageInterceptor = [](WebSocketMessage& answer, WebSocketMessageContext& context) {
    if (context.message == "ping?") {
      answer.kind = 2;
      answer.bytes = {'p', 'o', 'n', 'g'};
    }
  };
  // Can rewrite a message on its way out. The test for kind 1 leaves the interceptor's binary
  // "pong" alone, and the WELCOME does not contain the word.
  settings_.outboundObserver = [](WebSocketMessage& message, RemotingRequestContext&) {
    if (message.kind == 1 && message.text.find("pong") != std::string::npos) {
      message.text = "replaced";
    }
  };
  Open("/js%6Fn?x=1");
  // The observer gets the path decoded and without its query: %6F is an o.
  EXPECT_EQ(paths, std::vector<std::string>{"/json"});
  std::vector<ServerFrame> frames = Exchange(Frame(kWebSocketText, "ping?"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, kWebSocketBinary);
  EXPECT_EQ(frames[0].payload, "pong");
  frames = Exchange(Frame(kWebSocketText, R"([2,"#1","GET /t/ping"])"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, "replaced");
}

TEST_F(WebSocketTransportTest, SecureOnlyRefusesPlainConnections) {
  settings_.secureOnly = true;
  MakeServer();
  CapturedLog log;
  // The pump's connection is plain, so no transport is made for it and the refusal shows up only
  // in the log.
  EXPECT_FALSE(pump_->Start(Upgrade()));
  CapturedLog::Line line;
  ASSERT_TRUE(log.Find("RemotingServer: Refusing WebSocket connection because only secured "
                       "WebSocket connections are allowed.",
                       &line));
  EXPECT_EQ(line.level, kLogWarn);
}

TEST_F(WebSocketTransportTest, WebSocketFormatAnswers404ElsewhereAndIsDescribed) {
  MakeServer();
  FunctionDescription* function = server_->FindFunction("WebSocketFormat");
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(function->description, "Controls the console output format");
  EXPECT_TRUE(function->threadSafe);
  // A context of its own, not made by a WebSocket transport, stands for a call that arrives
  // another way.
  RemotingRequestContext context;
  // No values are passed: the format is optional, so the conversion has to succeed without it and
  // the failure below can come only from the call itself.
  std::vector<const BindingProperty*> values;
  BindingResult status;
  void* prepared = function->binding->ConvertArguments(status, values, 0);
  ASSERT_TRUE(status.Succeeded());
  RemotingResult result = server_->ExecuteCall(*function, &context, 0, prepared, 1);
  // The prepared arguments stay with the caller during the call and must be destroyed by the
  // binding that made them.
  function->binding->DestroyArguments(prepared);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(result.http.status, 404);
  EXPECT_EQ(result.status.GetErrorMessage(), "This function in unavailable from this transport");
}

}  // namespace
}  // namespace Kest
