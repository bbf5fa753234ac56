// Streams judged as their header blocks end, against the started server of
// TlsPeerServer.h: malformed blocks reset at once, the access decision made
// before a route or length error is answered, what a stream answered from
// its header block keeps while its answer waits, its DATA held to the
// length it declared, and such streams counted against the reset allowance.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remoting/binding/tests/AllocatedBytes.h"
#include "remoting/server/AnswerBudget.h"
#include "remoting/server/RestErrorAnswer.h"
#include "remoting/transports/tests/Http2TransportFixture.h"
#include "remoting/transports/tests/TlsPeerServer.h"

namespace Kest {
namespace {

using namespace PeerTesting;
using Http2Testing::Frame;

constexpr uint16_t kInitialWindowSize = 4;

// The fields of a request: pseudo-header fields left out when named in
// `without`, the password when withPassword, then `count` fields x-padN of
// `size` octets.
HpackHeaderList RequestFields(const std::string& method, const std::string& path,
                              bool withPassword, size_t count = 0, size_t size = 0,
                              const std::string& without = "") {
  HpackHeaderList fields;
  for (const auto& [name, value] : HpackHeaderList{
           {":method", method}, {":scheme", "https"}, {":path", path}, {":authority", "127.0.0.1"}}) {
    if (name != without) fields.emplace_back(name, value);
  }
  fields.emplace_back("content-type", "application/json");
  if (withPassword) fields.emplace_back("authorization", Credentials());
  for (size_t i = 0; i < count; ++i) {
    fields.emplace_back("x-pad" + std::to_string(i), std::string(size, 'p'));
  }
  return fields;
}

// The error code of the RST_STREAM of stream among frames, or -1.
int64_t RstCode(const std::vector<Frame>& frames, uint32_t stream) {
  for (const Frame& frame : frames) {
    if (frame.header.type == kHttp2RstStream && frame.header.streamId == stream) {
      return Http2Testing::Word(frame.payload, 0);
    }
  }
  return -1;
}

bool HasGoAway(const std::vector<Frame>& frames, uint32_t code) {
  for (const Frame& frame : frames) {
    if (frame.header.type == kHttp2GoAway && frame.payload.size() >= 8 &&
        Http2Testing::Word(frame.payload, 4) == code) {
      return true;
    }
  }
  return false;
}

using HeaderBlockAnswersTest = UnauthorizedSlotsTest;

// A peer without the password learns nothing of the routes or their bounds:
// a path no route takes, a method its route does not take and a body past
// the bound are answered 401 as any other request, over both protocols
// (HTTP/2 streams not ended); with the password they get 404, 405 and 413.
TEST_F(HeaderBlockAnswersTest, TheAccessDecisionComesBeforeRouteAndLengthErrors) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* contentLength;
    bool withPassword;
    int status;
  };
  const Case cases[] = {
      {"no route, stranger", "POST", "/nonexistent/x", nullptr, false, 401},
      {"no route", "POST", "/nonexistent/x", nullptr, true, 404},
      {"not a function, stranger", "GET", "/NoSuchFunction", nullptr, false, 401},
      {"not a function", "GET", "/NoSuchFunction", nullptr, true, 404},
      {"wrong method, stranger", "DELETE", "/t/ping", nullptr, false, 401},
      {"wrong method", "DELETE", "/t/ping", nullptr, true, 405},
      {"body past the bound, stranger", "POST", "/t/echo", "70000", false, 401},
      {"body past the bound", "POST", "/t/echo", "70000", true, 413},
  };
  for (const Case& row : cases) {
    for (Protocol protocol : {Protocol::kHttp1, Protocol::kHttp2}) {
      SCOPED_TRACE(std::string(row.name) + (protocol == Protocol::kHttp1 ? ", HTTP/1.1" : ", HTTP/2"));
      Peer peer;
      ASSERT_TRUE(peer.Connect(port_, protocol));
      Peer::Answer answer;
      if (protocol == Protocol::kHttp1) {
        std::string head = std::string(row.method) + " " + row.path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (row.withPassword) head += "Authorization: " + Credentials() + "\r\n";
        if (row.contentLength != nullptr) {
          head += std::string("Content-Length: ") + row.contentLength + "\r\n";
        }
        answer = peer.AskHttp1(Http1(head));
      } else {
        HpackHeaderList fields = RequestFields(row.method, row.path, row.withPassword);
        if (row.contentLength != nullptr) fields.emplace_back("content-length", row.contentLength);
        answer = peer.ReadHttp2Answer(peer.SendHeaders(fields, false));
      }
      EXPECT_EQ(answer.status, row.status);
      if (row.status == 401) {
        EXPECT_EQ(answer.fields.count("www-authenticate"), 1u);
        EXPECT_EQ(answer.fields.count("allow"), 0u);
      }
    }
  }
}

// Forty streams of one connection whose SETTINGS_INITIAL_WINDOW_SIZE is 0,
// each a header block of about 56 KiB that does not end it, then 16 KiB of
// DATA: each is answered (or reset) from its header block, and what the
// server holds once they were is its answers' octets, a few KiB a stream.
// A malformed block is reset at once, before its DATA; an answered stream
// drains its DATA without RST_STREAM.
TEST_F(HeaderBlockAnswersTest, StreamsAnsweredFromTheirHeaderBlockKeepOnlyTheirAnswers) {
  struct Case {
    const char* name;
    HpackHeaderList fields;
    // The answer's status, or "" for RST_STREAM PROTOCOL_ERROR.
    std::string status;
  };
  const Case cases[] = {
      {"past the field bound", RequestFields("POST", "/t/echo", true, 101, 500), "431"},
      {"without the password", RequestFields("POST", "/t/echo", false, 7, 8000), "401"},
      {"no route", RequestFields("POST", "/nonexistent/x", true, 7, 8000), "404"},
      {"wrong method", RequestFields("DELETE", "/t/ping", true, 7, 8000), "405"},
      {"body past the bound",
       [] {
         HpackHeaderList fields = RequestFields("POST", "/t/echo", true, 7, 8000);
         fields.emplace_back("content-length", "100000");
         return fields;
       }(),
       "413"},
      {"without :scheme", RequestFields("POST", "/t/echo", false, 7, 8000, ":scheme"), ""},
      {"without :method", RequestFields("POST", "/t/echo", false, 7, 8000, ":method"), ""},
      {"without :path", RequestFields("POST", "/t/echo", false, 7, 8000, ":path"), ""},
  };
  constexpr uint32_t kStreams = 40;
  const std::string piece(16384, 'd');
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Peer peer;
    ASSERT_TRUE(peer.Connect(port_, Protocol::kHttp2, kWaitSeconds, {}, {{kInitialWindowSize, 0}}));
    // The exchange of SETTINGS done.
    peer.FramesBeforePingAck();
    const size_t base = Testing::AllocatedBytes();
    std::vector<uint32_t> streams;
    for (uint32_t i = 0; i < kStreams; ++i) {
      streams.push_back(peer.SendHeaders(row.fields, false));
      ASSERT_NE(streams.back(), 0u);
      ASSERT_TRUE(peer.Write(Http2Testing::Data(streams.back(), piece, false)));
    }
    std::vector<Frame> frames = peer.FramesBeforePingAck();
    for (uint32_t stream : streams) {
      if (row.status.empty()) {
        EXPECT_EQ(RstCode(frames, stream), kHttp2ProtocolError) << stream;
        EXPECT_EQ(peer.StatusSeen(stream), "") << stream;
      } else {
        EXPECT_EQ(peer.StatusSeen(stream), row.status) << stream;
        EXPECT_EQ(RstCode(frames, stream), -1) << stream;
      }
    }
    frames.clear();
    frames.shrink_to_fit();
    const size_t held = Testing::AllocatedBytes() - std::min(base, Testing::AllocatedBytes());
    EXPECT_LT(held, kStreams * 4096) << held << " bytes held";
  }
}

// Draining streams: trailers that end a refused stream close it without
// RST_STREAM, as an empty DATA frame does; a stream answered 431 that the
// client goes on sending drains; cookie crumbs count once joined, and a
// joined cookie past the bound is 431.
TEST_F(HeaderBlockAnswersTest, DrainingStreamsAndJoinedCookies) {
  // authorization and 98 others: 99 fields before the cookie.
  auto withCookies = [](size_t others) {
    HpackHeaderList fields = RequestFields("GET", "/t/ping", true);
    fields.erase(fields.begin() + 4);  // content-type
    for (size_t i = 0; i < others; ++i) fields.emplace_back("h" + std::to_string(i), "v");
    for (int i = 0; i < 3; ++i) fields.emplace_back("cookie", "c" + std::to_string(i) + "=1");
    return fields;
  };
  struct Case {
    const char* name;
    HpackHeaderList fields;
    bool end;
    // Sent once the answer came.
    std::function<std::string(Peer&, uint32_t)> then;
    std::string status;
  };
  const Case cases[] = {
      {"refused, ended by trailers", RequestFields("POST", "/t/echo", false), false,
       [](Peer& peer, uint32_t stream) {
         return Http2Testing::Data(stream, "12", false) +
                peer.HeaderFrames(stream, {{"x-trailer", "t"}}, true);
       },
       "401"},
      {"past the field bound, DATA follows", RequestFields("POST", "/t/echo", true, 101, 10), false,
       [](Peer&, uint32_t stream) {
         return Http2Testing::Data(stream, "[1]", false) + Http2Testing::Data(stream, "", true);
       },
       "431"},
      {"cookie crumbs at the bound", withCookies(98), true, nullptr, "200"},
      {"cookie crumbs joined past the bound", withCookies(99), true, nullptr, "431"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Peer peer;
    ASSERT_TRUE(peer.Connect(port_, Protocol::kHttp2));
    const uint32_t stream = peer.SendHeaders(row.fields, row.end);
    const Peer::Answer answer = peer.ReadHttp2Answer(stream);
    EXPECT_EQ(std::to_string(answer.status), row.status);
    if (row.then != nullptr) {
      ASSERT_TRUE(peer.Write(row.then(peer, stream)));
      EXPECT_EQ(RstCode(peer.FramesBeforePingAck(), stream), -1);
      // Closed now: DATA finds it so.
      ASSERT_TRUE(peer.Write(Http2Testing::Data(stream, "x", true)));
      EXPECT_EQ(RstCode(peer.FramesBeforePingAck(), stream), kHttp2StreamClosed);
    }
    // The connection goes on, its decoded fields in step.
    EXPECT_EQ(peer.Ask(Http2(RequestFields("GET", "/t/ping", true))), 200);
  }
}

// A stream answered from its header block still has its DATA held to the
// "content-length" it declared: RST_STREAM PROTOCOL_ERROR when the octets
// pass it or the stream ends short of it, trailers in one frame or
// continued in CONTINUATION frames. One that ends at it closes.
TEST_F(HeaderBlockAnswersTest, DrainedDataIsHeldToTheDeclaredLength) {
  struct Case {
    const char* name;
    std::vector<std::string> data;
    bool trailers;
    bool reset;
    // Trailers of 40,000 octets: HEADERS and two CONTINUATION frames.
    bool continued = false;
  };
  const Case cases[] = {
      {"one frame past it", {"test!"}, false, true},
      {"frames past it", {"te", "st", "!"}, false, true},
      {"ended short of it", {"te"}, false, true},
      {"trailers short of it", {"te"}, true, true},
      {"continued trailers short of it", {"te"}, true, true, true},
      {"exactly it", {"te", "st"}, false, false},
      {"exactly it, then trailers", {"te", "st"}, true, false},
      {"exactly it, then continued trailers", {"te", "st"}, true, false, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Peer peer;
    ASSERT_TRUE(peer.Connect(port_, Protocol::kHttp2));
    HpackHeaderList fields = RequestFields("POST", "/t/echo", false);
    fields.emplace_back("content-length", "4");
    const uint32_t stream = peer.SendHeaders(fields, false);
    ASSERT_EQ(peer.ReadHttp2Answer(stream).status, 401);
    std::string bytes;
    for (size_t i = 0; i < row.data.size(); ++i) {
      bytes += Http2Testing::Data(stream, row.data[i], !row.trailers && i + 1 == row.data.size());
    }
    if (row.trailers) {
      const std::string value = row.continued ? std::string(40000, 't') : "t";
      bytes += peer.HeaderFrames(stream, {{"x-trailer", value}}, true);
    }
    ASSERT_TRUE(peer.Write(bytes));
    EXPECT_EQ(RstCode(peer.FramesBeforePingAck(), stream),
              row.reset ? int64_t{kHttp2ProtocolError} : int64_t{-1});
    if (row.reset) continue;
    // Closed: the 100 streams the connection may keep open still fit.
    std::vector<uint32_t> more;
    std::string blocks;
    for (int i = 0; i < 100; ++i) {
      more.push_back(peer.NextStream());
      blocks += peer.HeaderFrames(more.back(), fields, false);
    }
    ASSERT_TRUE(peer.Write(blocks));
    const std::vector<Frame> frames = peer.FramesBeforePingAck();
    size_t refused = 0;
    for (uint32_t id : more) refused += RstCode(frames, id) == kHttp2RefusedStream;
    EXPECT_EQ(refused, 0u);
  }
}

// "content-length" is read alike over both protocols: digits only, a value
// past 2^64 as the largest. Over HTTP/1.1 anything else is 400 (blanks
// after the value are not part of it); over HTTP/2 it makes the request
// malformed, reset at its header block (a field value there has no blanks
// around it). A stream answered 413 for a length past 2^64 still has its
// DATA held to it.
TEST_F(HeaderBlockAnswersTest, ContentLengthIsReadStrictlyOverBothProtocols) {
  struct Case {
    const char* name;
    const char* value;
    int http1;
    // 0: RST_STREAM PROTOCOL_ERROR at the header block.
    int http2;
    // After an HTTP/2 answer, the code of the stream's RST_STREAM, or -1.
    int64_t resetAfter = -1;
  };
  const Case cases[] = {
      {"digits", "4", 200, 200},
      {"a letter after the digits", "4x", 400, 0},
      {"a sign before the digits", "+4", 400, 0},
      {"empty", "", 400, 0},
      {"a list of equal values", "4, 4", 400, 0},
      {"a blank after the digits", "4 ", 200, 0},
      {"past 2^64", "18446744073709551616", 413, 413, kHttp2ProtocolError},
  };
  const std::string body = "[42]";
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Peer http1;
    ASSERT_TRUE(http1.Connect(port_, Protocol::kHttp1));
    const Request post{Protocol::kHttp1,
                       "POST /t/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                       "application/json\r\nAuthorization: " +
                           Credentials() + "\r\nContent-Length: " + row.value + "\r\n\r\n" +
                           body,
                       {}};
    EXPECT_EQ(http1.AskHttp1(post).status, row.http1);

    Peer peer;
    ASSERT_TRUE(peer.Connect(port_, Protocol::kHttp2));
    HpackHeaderList fields = RequestFields("POST", "/t/echo", true);
    fields.emplace_back("content-length", row.value);
    const uint32_t stream = peer.NextStream();
    ASSERT_TRUE(peer.Write(peer.HeaderFrames(stream, fields, false) +
                           Http2Testing::Data(stream, body, true)));
    const Peer::Answer answer = peer.ReadHttp2Answer(stream);
    EXPECT_EQ(answer.status, row.http2);
    if (answer.status > 0) {
      EXPECT_EQ(RstCode(peer.FramesBeforePingAck(), stream), row.resetAfter);
    }
    // The connection goes on.
    EXPECT_EQ(peer.Ask(Http2(RequestFields("GET", "/t/ping", true))), 200);
  }
}

// Streams answered or reset from their header block count against the
// allowance of resets, as streams the client resets do: a peer without the
// password that opens them again and again meets GOAWAY ENHANCE_YOUR_CALM,
// and a client with the password is answered meanwhile.
TEST_F(HeaderBlockAnswersTest, StreamsAnsweredFromTheirHeaderBlockSpendTheResetAllowance) {
  struct Case {
    const char* name;
    HpackHeaderList fields;
    bool end;
    // After the block.
    std::function<std::string(uint32_t)> then;
    // The host's request trees past their bound meanwhile.
    bool treesFull = false;
  };
  const Case cases[] = {
      {"refused, then RST_STREAM", RequestFields("POST", "/t/echo", false), false,
       [](uint32_t stream) { return Http2Testing::RstStream(stream, kHttp2Cancel); }},
      {"refused, then ended", RequestFields("POST", "/t/echo", false), false,
       [](uint32_t stream) { return Http2Testing::Data(stream, "", true); }},
      {"refused as it ends", RequestFields("GET", "/t/ping", false), true, nullptr},
      // The first hundred drain, never ended; every later one is past the
      // streams a connection may keep open, reset as its block begins.
      {"past the streams open", RequestFields("POST", "/t/echo", false), false, nullptr},
      {"malformed", RequestFields("GET", "/t/ping", false, 0, 0, ":scheme"), true, nullptr},
      // Its block ends it short of the body it declares: reset at once.
      {"ended short of its declared length",
       [] {
         HpackHeaderList fields = RequestFields("GET", "/t/ping", false);
         fields.emplace_back("content-length", "1");
         return fields;
       }(),
       true, nullptr},
      // With the password: REFUSED_STREAM, which a client may retry, but
      // not a thousand times.
      {"refused for the host's request trees", RequestFields("GET", "/t/ping", true), true,
       nullptr, true},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Peer peer;
    ASSERT_TRUE(peer.Connect(port_, Protocol::kHttp2));
    // Room for every answer: none waits, so no stream stays open.
    ASSERT_TRUE(peer.Write(Http2Testing::WindowUpdate(0, 0x7FFFFFFFu - 65535)));
    RequestTreePool& trees = *server_->RequestTrees();
    if (row.treesFull) trees.TakeAnyway(kHostRequestBytes);
    bool calmed = false;
    int batches = 0;
    for (; batches < 12 && !calmed; ++batches) {
      std::string bytes;
      for (int i = 0; i < 100; ++i) {
        const uint32_t stream = peer.NextStream();
        bytes += peer.HeaderFrames(stream, row.fields, row.end);
        if (row.then != nullptr) bytes += row.then(stream);
      }
      ASSERT_TRUE(peer.Write(bytes));
      const std::vector<Frame> frames = peer.FramesBeforePingAck();
      calmed = HasGoAway(frames, 11);
    }
    if (row.treesFull) trees.Give(kHostRequestBytes);
    EXPECT_TRUE(calmed) << batches * 100 << " streams";
    std::unique_ptr<Peer> client = Open(kPing, 200);
    EXPECT_NE(client, nullptr);
  }
}

// A preflight is answered without credentials, as browsers send it; to a
// caller that does not show valid ones it is the same 204 whatever the
// path, naming every method, over both protocols: it tells nothing of the
// routes. With the password it names the path's own methods, or answers
// its route error.
TEST_F(HeaderBlockAnswersTest, StrangersPreflightsAreAnsweredAlikeWhateverTheRoute) {
  enum class Login { kNone, kWrong, kRight };
  struct Case {
    const char* name;
    const char* path;
    Login login;
    int status;
    // "access-control-allow-methods"; kEvery: the stranger's answer.
    const char* methods;
  };
  constexpr const char* kEvery = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
  const Case cases[] = {
      {"a route, no credentials", "/t/ping", Login::kNone, 204, kEvery},
      {"a route, a wrong password", "/t/ping", Login::kWrong, 204, kEvery},
      {"no route, no credentials", "/nonexistent/x", Login::kNone, 204, kEvery},
      {"no route, a wrong password", "/nonexistent/x", Login::kWrong, 204, kEvery},
      {"not a function, no credentials", "/NoSuchFunction", Login::kNone, 204, kEvery},
      {"a route, the password", "/t/ping", Login::kRight, 204, "GET, OPTIONS"},
      {"no route, the password", "/nonexistent/x", Login::kRight, 404, nullptr},
  };
  for (Protocol protocol : {Protocol::kHttp1, Protocol::kHttp2}) {
    const char* protocolName = protocol == Protocol::kHttp1 ? "HTTP/1.1" : "HTTP/2";
    std::map<std::string, std::string> strangers;
    for (const Case& row : cases) {
      SCOPED_TRACE(std::string(row.name) + ", " + protocolName);
      std::string authorization;
      if (row.login != Login::kNone) {
        authorization = Credentials(row.login == Login::kRight ? kPassword : "x");
      }
      Peer peer;
      ASSERT_TRUE(peer.Connect(port_, protocol));
      Peer::Answer answer;
      if (protocol == Protocol::kHttp1) {
        std::string head = std::string("OPTIONS ") + row.path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://127.0.0.1:1\r\n"
                           "Access-Control-Request-Method: PUT\r\n"
                           "Access-Control-Request-Headers: authorization\r\n";
        if (!authorization.empty()) head += "Authorization: " + authorization + "\r\n";
        answer = peer.AskHttp1(Http1(head));
      } else {
        HpackHeaderList fields = {{":method", "OPTIONS"},
                                  {":scheme", "https"},
                                  {":path", row.path},
                                  {":authority", "127.0.0.1"},
                                  {"origin", "https://127.0.0.1:1"},
                                  {"access-control-request-method", "PUT"},
                                  {"access-control-request-headers", "authorization"}};
        if (!authorization.empty()) fields.emplace_back("authorization", authorization);
        answer = peer.ReadHttp2Answer(peer.SendHeaders(fields, true));
      }
      EXPECT_EQ(answer.status, row.status);
      if (row.methods == nullptr) continue;
      EXPECT_EQ(answer.fields["access-control-allow-methods"], row.methods);
      EXPECT_EQ(answer.fields["access-control-allow-headers"], "authorization");
      if (row.methods != kEvery) continue;
      // Field for field, the answer of the first stranger.
      if (strangers.empty()) {
        strangers = answer.fields;
        strangers["status line"] = answer.statusLine;
      } else {
        std::map<std::string, std::string> fields = answer.fields;
        fields["status line"] = answer.statusLine;
        EXPECT_EQ(fields, strangers);
      }
    }
  }
}

// Streams of a caller the access decision lets in that end with an answer
// but without running (no route, a body the route cannot read, a
// preflight), and any answer on a connection already admitted, give back
// what they spent of the reset allowance: thousands of them meet no
// GOAWAY.
TEST_F(HeaderBlockAnswersTest, AnswersOfAnAdmittedCallerGiveBackTheResetAllowance) {
  HpackHeaderList preflight = RequestFields("OPTIONS", "/t/ping", false);
  preflight.emplace_back("origin", "https://127.0.0.1:1");
  preflight.emplace_back("access-control-request-method", "POST");
  struct Case {
    const char* name;
    HpackHeaderList fields;
    // The request's body, sent in a DATA frame that ends it; none: the
    // block ends it.
    const char* body;
    // A call that runs first, on the same connection.
    bool admittedFirst;
    std::string status;
  };
  const Case cases[] = {
      {"no route, with the password", RequestFields("GET", "/nonexistent/x", true), nullptr,
       false, "404"},
      {"a body the route cannot read", RequestFields("POST", "/t/echo", true), "{", false,
       "400"},
      {"a preflight with the password",
       [&] {
         HpackHeaderList fields = preflight;
         fields.emplace_back("authorization", Credentials());
         return fields;
       }(),
       nullptr, false, "204"},
      {"a preflight, admitted connection", preflight, nullptr, true, "204"},
      {"no password, admitted connection", RequestFields("GET", "/t/ping", false), nullptr, true,
       "401"},
  };
  constexpr int kBatches = 21;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Peer peer;
    ASSERT_TRUE(peer.Connect(port_, Protocol::kHttp2));
    ASSERT_TRUE(peer.Write(Http2Testing::WindowUpdate(0, 0x7FFFFFFFu - 65535)));
    if (row.admittedFirst) ASSERT_EQ(peer.Ask(Http2(RequestFields("GET", "/t/ping", true))), 200);
    int answered = 0;
    bool calmed = false;
    for (int batch = 0; batch < kBatches && !calmed; ++batch) {
      std::string bytes;
      std::vector<uint32_t> streams;
      for (int i = 0; i < 100; ++i) {
        streams.push_back(peer.NextStream());
        bytes += peer.HeaderFrames(streams.back(), row.fields, row.body == nullptr);
        if (row.body != nullptr) bytes += Http2Testing::Data(streams.back(), row.body, true);
      }
      ASSERT_TRUE(peer.Write(bytes));
      const std::vector<Frame> frames = peer.FramesBeforePingAck();
      calmed = HasGoAway(frames, 11);
      for (uint32_t stream : streams) answered += peer.StatusSeen(stream) == row.status ? 1 : 0;
    }
    EXPECT_FALSE(calmed) << "after " << answered << " answers";
    EXPECT_EQ(answered, kBatches * 100);
    EXPECT_EQ(peer.Ask(Http2(RequestFields("GET", "/t/ping", true))), 200);
  }
}

}  // namespace
}  // namespace Kest
