// The HTTP/2 transport's test ground: a server that is never started, raw
// frames written with the codec, the client side's HPACK encoder and a
// decoder of the server's frames, and the fixture with the test routes
// (/t/ping, /t/nothing, /t/big, /t/headers, /t/upload).
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Logger.h"
#include "foundation/tests/CapturedLog.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/transports/Http2Transport.h"
#include "remoting/transports/tests/TransportPump.h"

namespace Kest::Http2Testing {


inline const std::string kPreface(kHttp2ClientPreface);
inline constexpr uint8_t kEndStream = kHttp2FlagEndStream;
inline constexpr uint8_t kEndHeaders = kHttp2FlagEndHeaders;

struct Frame {
  Http2FrameHeader header;
  std::string payload;
};

// Only tells whether the text was found; the line itself is dropped.
inline bool Logged(const CapturedLog& log, const std::string& text) {
  CapturedLog::Line line;
  return log.Find(text, &line);
}

inline std::string Bytes(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Takes type, flags, stream and payload as given and checks none of them, so a test can also build
// frames that break the protocol. Only the length follows from the payload.
inline std::string RawFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::vector<uint8_t> out;
  Http2Codec::WriteFrameHeader(out, static_cast<uint32_t>(payload.size()), type, flags, stream);
  return Bytes(out) + std::string(payload);
}

// Without pairs this is a bare nine-octet SETTINGS frame, which is valid and leaves the defaults
// in force.
inline std::string Settings(std::vector<std::pair<uint16_t, uint32_t>> pairs) {
  std::vector<uint8_t> out;
  Http2Codec::WriteSettings(out, pairs, false);
  return Bytes(out);
}

inline std::string WindowUpdate(uint32_t stream, uint32_t increment) {
  std::vector<uint8_t> out;
  Http2Codec::WriteWindowUpdate(out, stream, increment);
  return Bytes(out);
}

inline std::string RstStream(uint32_t stream, uint32_t code) {
  std::vector<uint8_t> out;
  Http2Codec::WriteRstStream(out, stream, code);
  return Bytes(out);
}

// Puts the data into a single frame of whatever size; DataFrames is the one that splits.
inline std::string Data(uint32_t stream, std::string_view data, bool end) {
  return RawFrame(kHttp2Data, end ? kEndStream : 0, stream, data);
}

// DATA frames that carry bytes on stream, none past the frame size every
// peer takes; the last one ends the stream when end.
inline std::string DataFrames(uint32_t stream, std::string_view bytes, bool end) {
  std::string frames;
  // Empty input gives no frame at all, even with end set; use Data for an empty frame that ends
  // the stream. With 20,000 octets the loop makes frames of 16,384 and 3,616, and only the second
  // can carry the end flag.
  for (size_t at = 0; at < bytes.size(); at += kHttp2DefaultMaxFrameSize) {
    const std::string_view piece = bytes.substr(at, kHttp2DefaultMaxFrameSize);
    frames += Data(stream, piece, end && at + piece.size() == bytes.size());
  }
  return frames;
}

// A valid ping has exactly eight octets, as the default does; another length makes a malformed
// one. Pass kHttp2FlagAck as flags to play the answer.
inline std::string Ping(std::string_view opaque = "12345678", uint8_t flags = 0) {
  return RawFrame(kHttp2Ping, flags, 0, opaque);
}

// Reads four octets in network order; the caller makes sure that at + 3 is inside the text. The
// cast to uint8_t comes first because char may be signed, and an octet such as FF would otherwise
// spread ones over the higher bits.
inline uint32_t Word(const std::string& text, size_t at) {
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
      // The integer is written into this zero octet. Its low seven bits take the length, and the
      // top bit stays 0, which marks the string as not Huffman-coded.
      std::vector<uint8_t> length{0};
      HpackWriteInteger(length, static_cast<uint32_t>(value.size()), 7);
      block += Bytes(length) + value;
    };
    for (const auto& [name, value] : list) {
      // Octet 0 opens a literal with a new name that is not to be indexed. The server's decoder
      // table therefore stays as it was, and requests can be sent in any order or left out.
      block += '\0';
      text(name);
      text(value);
    }
    return RawFrame(kHttp2Headers, flags, stream, block);
  }
  // The pseudo-header fields come first, as HTTP/2 requires, and extra follows in its own order,
  // repeats included. The default flags make a complete request without a body; pass kEndHeaders
  // alone when DATA is to follow.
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
    // Output has to consist of whole frames, so a rest shorter than a frame header is a failure
    // too.
    EXPECT_EQ(at, bytes.size());
    return frames;
  }
  // The fields of a HEADERS frame (no padding or priority from the server).
  std::map<std::string, std::string> Fields(const Frame& frame) {
    std::map<std::string, std::string> fields;
    // The decoder table lives on between calls. Pass the server's HEADERS frames here in the order
    // they came and skip none, or a later index may point at the wrong entry.
    auto decoded = decoder_.DecodeHeaderBlock(
        {reinterpret_cast<const uint8_t*>(frame.payload.data()), frame.payload.size()}, 4096,
        1u << 20);
    EXPECT_FALSE(decoded.IsFailure());
    if (decoded.IsFailure()) return fields;
    // When a name occurs more than once, the last value wins.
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
  // asked is borrowed and must outlive the stream; null turns the recording off. With fail set,
  // the stream breaks after its last octet instead of ending.
  explicit CountingStream(size_t total, std::vector<uint32_t>* asked, bool fail = false)
      : left_(total), asked_(asked), fail_(fail) {}
  // On entry length is the room in buffer, on return the count written. A total of 10 read four at
  // a time gives 4, 4 and 2.
  bool Read(uint8_t* buffer, uint32_t& length, bool& more) override {
    // Recorded before the failure check, so the read that fails is in the list as well.
    if (asked_ != nullptr) asked_->push_back(length);
    if (left_ == 0 && fail_) return false;
    length = static_cast<uint32_t>(std::min<size_t>(length, left_));
    std::fill(buffer, buffer + length, 'x');
    left_ -= length;
    // A failing stream keeps promising more after its last octet; otherwise the reader would stop
    // there and never make the read that returns false.
    more = left_ > 0 || fail_;
    return true;
  }
  // Gives this value whatever is left, so a reader can't take the real length from it.
  uint64_t Size() override { return UINT64_MAX; }

 private:
  size_t left_;
  std::vector<uint32_t>* asked_;
  bool fail_;
};

class Http2TransportTest : public ::testing::Test {
 protected:
  // Keeps the logger's settings for the destructor to put back, then lets levels from kLogOkay up
  // and all categories through, so tests can look for log lines with Logged.
  void SetUp() override {
    AcquireLogger();
    savedLevel_ = GetMinimumLogLevel();
    savedExcluded_ = GetExcludedLogCategories();
    SetMinimumLogLevel(kLogOkay);
    SetExcludedLogCategories(0);
  }
  ~Http2TransportTest() override {
    // The pump was built on a reference to the server and has to go first. Logging is restored and
    // the logger released only after the server is gone. A test that never made a server has a
    // null server_ here.
    pump_.reset();
    if (server_ != nullptr) server_->Stop(false);
    server_.reset();
    SetMinimumLogLevel(savedLevel_);
    SetExcludedLogCategories(savedExcluded_);
    ReleaseLogger();
  }

  // Call it once the options are known and before Open, which otherwise makes a server with the
  // defaults. The options are a copy, and their allowedOrigins is replaced further down.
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
          // The sizes are read when the request runs, so a test may set them after MakeServer. A
          // non-zero streamSize_ takes precedence over bigSize_.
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
          // Echoes the request headers as fields of the answer. The body is added last and would
          // replace a header of the same name.
          for (const auto& [name, value] : dynamic_cast<RestRequestContext*>(context)->headers) {
            headers[name] = value;
          }
          headers["body"] = dynamic_cast<RestRequestContext*>(context)->body;
          return result;
        })
        .Method(HttpMethod::Post)
        .Path("/t/headers");
    Testing::AddUploadCounter(*server_);
    options.allowedOrigins = {"https://127.0.0.1:4444"};
    server_->AddTransportFactory(std::make_unique<Http2TransportFactory>(options));
    // Created last, when the routes and the transport factory are in place.
    pump_ = std::make_unique<Testing::TransportPump>(*server_);
  }

  // Preface, the client's SETTINGS and the server's greeting taken away.
  void Open(std::vector<std::pair<uint16_t, uint32_t>> settings = {}) {
    if (server_ == nullptr) MakeServer();
    ASSERT_TRUE(pump_->Start(kPreface + Settings(settings)));
    // Takes the greeting out of the pump, so that the first Send returns only frames caused by its
    // own bytes.
    const std::vector<Frame> greeting = client_.Parse(pump_->TakeOutput());
    // A failed ASSERT here leaves only Open; the calling test goes on.
    ASSERT_EQ(greeting.size(), 3u);
    ASSERT_EQ(greeting.back().header.type, kHttp2Settings);
    ASSERT_EQ(greeting.back().header.flags, kHttp2FlagAck);
  }

  // Null when the pump's transport is of another type. Needs the pump that MakeServer creates.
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
    // Looks at the last frame only, so answers sent before the GOAWAY don't matter. Octets 0 to 3
    // of the payload, the last stream, are not compared; the code starts at 4 and the text at 8.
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
      // The end of a stream is expected in a frame of its own. A body of 20,000 octets in
      // default-sized frames would read 16384, 3616, -1, and an end flag on a frame with data is
      // reported as a failure.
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
  std::unique_ptr<Testing::TransportPump> pump_;
  Client client_;
  size_t bigSize_ = 0;
  size_t streamSize_ = 0;
  bool streamFails_ = false;
  // Collects the read sizes of the /t/big streams, one request after another; nothing here clears
  // it between requests.
  std::vector<uint32_t> asked_;
};

}  // namespace Kest::Http2Testing
