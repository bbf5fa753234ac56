// The HTTP/1.1 transport over real sockets on 127.0.0.1: a RemotingServer in
// this process, its requests run on a job runner, and a raw client that
// sends bytes and reads responses as they come.
#include "remoting/server/Http1Transport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Base64.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/server/AcceptedDigests.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/server/tests/ServerFixture.h"

namespace Kest {
namespace {

using Testing::JobRunner;

// The password the test client sends. Start puts its digest into digests_, so a request carrying
// this text is let in, and one with another text such as "wrong" gets a 401.
constexpr const char* kToken = "secret-token";
// The 413 of a request past the 64 KiB buffer.
const std::string kTooLarge =
    "Content length is too large: a request takes at most 65536 bytes (over HTTP/1.1 its head "
    "and body together); send a smaller body";

// One parsed response, filled by RawClient::Read. Body holds the content with chunk framing
// removed, while raw keeps the framing so that a test can look at the exact end of the transfer.
struct Response {
  int status = 0;
  HttpFieldMap headers;
  std::string body;
  // Sizes of the chunks of a chunked body, the last chunk excluded.
  std::vector<size_t> chunks;
  // The bytes of the whole response as received.
  std::string raw;

  // An absent field and an empty one both give an empty string, which lets a test expect "" for a
  // header that should be missing. Has tells the two apart.
  std::string Header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

// A blocking client; every wait is bounded.
class RawClient {
 public:
  // Closing here ends the connection even when an ASSERT leaves the test early.
  ~RawClient() { Close(); }

  // Meant for one call per client, since socket_ is overwritten without closing an earlier one.
  // The port comes in host byte order and is swapped here. A failed socket call leaves -1, which
  // connect then rejects, so both failures come back as false.
  bool Connect(uint16_t port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  bool Send(std::string_view bytes) {
    // The kernel may take fewer bytes than offered, so the loop sends the rest until nothing is
    // left.
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has already ended would raise
      // SIGPIPE and kill the test process. With it the call fails and Send returns false.
      const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  // Exactly count bytes, or nothing.
  std::optional<std::string> ReadBytes(size_t count, int timeoutMs = 5000) {
    // Bytes left over from earlier reads count first, so the socket is touched only when they
    // don't suffice. The timeout applies to each Fill and not to the whole wait. On failure the
    // partial bytes stay in buffer_.
    while (buffer_.size() < count) {
      if (!Fill(timeoutMs)) return std::nullopt;
    }
    std::string bytes = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return bytes;
  }

  // The next response; headRequest: a response without a body.
  std::optional<Response> Read(bool headRequest = false, int timeoutMs = 5000) {
    size_t end;
    // One recv may bring part of a head or several pipelined responses, so the search runs over
    // buffer_ and whatever follows this response stays there for the next Read.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(timeoutMs)) return std::nullopt;
    }
    Response response;
    const std::string head = buffer_.substr(0, end);
    // The extra 4 bytes are the blank line's "\r\n\r\n". They belong to raw but not to head, whose
    // last field line therefore has no line end.
    response.raw = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    // "HTTP/1.1 " takes 9 characters and the status 3 more, so a usable line has at least 12. The
    // check keeps the substr and stoi below on characters that exist.
    if (statusLine.size() < 12 || statusLine.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
    response.status = std::stoi(statusLine.substr(9, 3));
    // The loop starts at the end of the status line and stops once a field line has no "\r\n"
    // after it. A head with no fields at all skips the loop.
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      // For the last line lineEnd is npos, and the huge count that results is cut by substr to the
      // end of head.
      const std::string line = head.substr(start, lineEnd - start);
      // Stricter than HTTP itself: a colon without a space after it makes the whole Read fail, so
      // the tests also hold the server to this layout.
      const size_t colon = line.find(": ");
      if (colon == std::string::npos) return std::nullopt;
      // A repeated field overwrites the earlier value, so a test sees the last one.
      response.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    // These responses end with their head. Waiting for a body after an interim 100 would swallow
    // the start of the final response.
    if (headRequest || response.status == 100) return response;
    if (response.Header("transfer-encoding") == "chunked") {
      while (true) {
        std::optional<std::string> line = ReadLine(timeoutMs);
        if (!line) return std::nullopt;
        response.raw += *line + "\r\n";
        // The size is hexadecimal, so "4000" means 16384. stoul stops at the first character that
        // is no hex digit, which drops a chunk extension.
        const size_t size = std::stoul(*line, nullptr, 16);
        // The 2 extra bytes are the line end behind the chunk's data. For the last chunk, size 0,
        // they are the blank line that ends the body, so a response with trailers isn't supported
        // here.
        std::optional<std::string> data = ReadBytes(size + 2, timeoutMs);
        if (!data) return std::nullopt;
        response.raw += *data;
        // Leaving before the push keeps the closing zero out of chunks, while raw has already
        // received it.
        if (size == 0) break;
        response.chunks.push_back(size);
        response.body += data->substr(0, size);
      }
      return response;
    }
    // A response that isn't chunked must carry content-length, a 204 included: stoul throws
    // std::invalid_argument on the empty string that Header gives for a missing field.
    std::optional<std::string> body =
        ReadBytes(std::stoul(response.Header("content-length")), timeoutMs);
    if (!body) return std::nullopt;
    response.body = *body;
    response.raw += *body;
    return response;
  }

  // True when the server ends the connection within timeoutMs.
  bool WaitForEnd(int timeoutMs = 5000) {
    // Data that still arrives is kept in buffer_ and the wait goes on. Fill returning false has
    // two meanings, and ended_ separates a finished connection from a timeout.
    while (!ended_) {
      if (!Fill(timeoutMs) && !ended_) return false;
    }
    return true;
  }

  // True when nothing arrives within timeoutMs.
  bool StaysSilent(int timeoutMs) {
    // Compares the buffer around a single Fill, so bytes received earlier don't count as noise. A
    // connection that ends during the wait is not silent either.
    const size_t before = buffer_.size();
    Fill(timeoutMs);
    return buffer_.size() == before && !ended_;
  }

  // Resetting socket_ to -1 makes a second call harmless, which matters because the destructor
  // calls Close too.
  void Close() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
  }

 private:
  std::optional<std::string> ReadLine(int timeoutMs) {
    size_t end;
    // Shares buffer_ with ReadBytes, so chunk size lines and chunk data can be read in turn. The
    // line end is removed from the buffer but not returned.
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      if (!Fill(timeoutMs)) return std::nullopt;
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return line;
  }

  // The single place that receives from the socket; the readers above loop on it until buffer_
  // holds what they need. False means a timeout, a poll error or the end of the connection, and
  // ended_ is set in the last case.
  bool Fill(int timeoutMs) {
    if (ended_) return false;
    pollfd fd{socket_, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) <= 0) return false;
    char bytes[16384];
    const ssize_t received = ::recv(socket_, bytes, sizeof bytes, 0);
    // 0 is an orderly close and -1 an error such as a reset. Both count as the end, because a
    // server may close with unread input pending, and the client then sees a reset.
    if (received <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(bytes, static_cast<size_t>(received));
    return true;
  }

  int socket_ = -1;
  // Bytes received but not yet consumed. It outlives each read, which is what lets one client take
  // several pipelined responses apart.
  std::string buffer_;
  // Once set it stays set, and Fill gives up at once instead of polling a finished connection.
  bool ended_ = false;
};

// A body handed out in the pieces the transport asks for.
class TextStream final : public BodyStream {
 public:
  explicit TextStream(std::string text) : text_(std::move(text)) {}
  // Length is the buffer's capacity on entry and the number of bytes written on return. More turns
  // false together with the last piece: 10 bytes read into a larger buffer give length 10 and more
  // false in the first call.
  bool Read(uint8_t* buffer, uint32_t& length, bool& more) override {
    // Copy takes at most what is left of the text, so offset_ can't pass its size, the point
    // beyond which copy would throw.
    const size_t count = text_.copy(reinterpret_cast<char*>(buffer), length, offset_);
    offset_ += count;
    length = static_cast<uint32_t>(count);
    more = offset_ < text_.size();
    return true;
  }
  // The full length of the text, not the part still unread.
  uint64_t Size() override { return text_.size(); }

 private:
  std::string text_;
  size_t offset_ = 0;
};

// size bytes of "abc...z" repeated.
std::string Pattern(uint64_t size) {
  // The period of 26 doesn't divide 16384 (the remainder is 4), so the second 16384-byte piece
  // starts with 'e' and not 'a'. Pieces delivered in the wrong order would show in a comparison.
  std::string text(size, 'a');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// The sign and size of windowBits choose the wrapper zlib expects: 31 is gzip, 15 the zlib format
// and -15 raw deflate. Data in another wrapper yields the failure text, which then fails the
// caller's comparison.
std::string Inflate(const std::string& bytes, int windowBits) {
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK) return "<init failed>";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[4096];
  int status = Z_OK;
  // The whole input is supplied at once and only the output comes in pieces. The loop ends with
  // Z_STREAM_END on a complete stream. A truncated one ends with an error status, as inflate can
  // make no more progress.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    // avail_out is the unused rest of the buffer, so the difference is what this round produced.
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : "<inflate failed>";
}

// Returns a complete field line with its line end, so callers can place it straight into a head.
std::string Basic(std::string_view user, const std::string& password) {
  const std::string text = std::string(user) + ":" + password;
  return "authorization: Basic " + Base64Encode(std::string_view(text)) + "\r\n";
}

class HttpTransportTest : public ::testing::Test {
 protected:
  // The order matters: posted jobs hold a reference to the server, so the server is stopped first,
  // the jobs are drained next, and the object is destroyed last. The null check covers a test that
  // ended before Start made a server.
  void TearDown() override {
    if (server_ != nullptr) server_->Stop(false);
    jobs_.Drain();
    server_.reset();
  }

  // A server with the host's authorization and the test endpoints.
  void Start(HttpTransportSettings settings = {}) {
    // The settings come by value because Start changes its copy below. Credentials, endpoints and
    // the transport factory are all in place before the server starts.
    server_ = std::make_unique<RemotingServer>();
    // Port 0 lets the system choose a free port, so parallel test runs don't collide. The actual
    // number is read back into port_ after the start.
    ASSERT_TRUE(server_->Bind("127.0.0.1", 0));
    // Requests are handed to the job runner instead of being processed inside the callback, so
    // their answers can become ready at any time relative to the connection's other work.
    server_->SetRequestCallback([this](RemotingServer& server,
                                       std::unique_ptr<RemotingRequest> request) {
      if (request == nullptr) return;
      // A lambda that captures a unique_ptr can't be copied, so ownership travels as a raw
      // pointer. The job wraps it again before ProcessRequest; a job that didn't run would leave
      // the request undeleted.
      RemotingRequest* raw = request.release();
      jobs_.Post([&server, raw] { server.ProcessRequest(std::unique_ptr<RemotingRequest>(raw)); });
    });
    // The one user gets the same privilege value as the routes, 127.
    RemotingAuthSettings auth;
    auth.routePrivilege = 127;
    auth.digestName = "sha256";
    auth.iterations = 1;
    auth.cryptoProvider = &crypto_;
    // The validator gets the digest set while it is still empty. The digest is added further down
    // through the same shared object.
    auth.validator = MakeHostCredentialValidator(digests_);
    RemotingUser user;
    user.privilege = 127;
    user.salt.assign(16, 7);
    auth.users[std::string(kHostUserName)] = user;
    server_->SetAuthSettings(auth);
    // Must follow SetAuthSettings: the call passes just the name and the token, so salt, digest
    // and iteration count have to come from the settings the server already has.
    digests_->Add(server_->HashPassword(kHostUserName, kToken));
    server_->InitializeRegistry();
    RegisterEndpoints();
    // A lone "*" is replaced by one concrete origin, the value the first test expects in
    // access-control-allow-origin along with "vary: origin". Any other list a test supplies is
    // left as it is.
    if (settings.allowedOrigins.size() == 1 && settings.allowedOrigins[0] == "*") {
      settings.allowedOrigins = {"http://127.0.0.1:1"};
    }
    // Overrides whatever the caller set, so responses can be checked for "no-store".
    settings.cacheControl = "no-store";
    server_->AddTransportFactory(std::make_unique<HttpTransportFactory>(settings));
    ASSERT_TRUE(server_->Start({}));
    sockaddr_in address{};
    server_->GetBoundAddress(address);
    // The socket address holds the port in network byte order, while RawClient::Connect takes host
    // order.
    port_ = ntohs(address.sin_port);
  }

  void RegisterEndpoints() {
    // The endpoints are small probes: each returns what it was given or a fixed value, so a test
    // can tell from the answer how the transport bound and encoded it.
    RemotingServer& server = *server_;
    server.AddRestEndpoint("GetTPing", [](RemotingRequestContext*) {
          RemotingResult result;
          result.status.value["pong"] = true;
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/ping");
    server.AddRestEndpoint("PostTEcho", [](RemotingRequestContext*, const BindingProperty& value) {
          return RemotingResult(value);
        })
        .Method(HttpMethod::Post)
        .Path("/t/echo")
        .BodyParameter("value", "Any value");
    // No Method call, so the table below can reach it with both GET and PUT. The same empty result
    // becomes 204 for the first and 201 for the second.
    server.AddRestEndpoint("AnyTNothing", [](RemotingRequestContext*) { return RemotingResult(); })
        .Path("/t/nothing");
    // The error is an object and not plain text. The expected answer lifts its "message" to the
    // top level and repeats the whole object, code 7 included, under implementationDetails.
    server.AddRestEndpoint("GetTFail", [](RemotingRequestContext*) {
          RemotingResult result;
          BindingProperty error;
          error["message"] = "boom";
          error["code"] = int64_t{7};
          result.status.SetErrorValue(error);
          return result;
        })
        .Method(HttpMethod::Get)
        .Path("/t/fail");
    // Pointer parameters are null when an argument wasn't supplied, so the result lists exactly
    // what was bound. The form "a=1&a=2&b" gives a = "2", the last of the two, and b = true for a
    // name without a value.
    server.AddRestEndpoint("PostTArgs",
                           [](RemotingRequestContext*, const std::string* a, const bool* b,
                              const BindingProperty* filter) {
                             RemotingResult result;
                             if (a != nullptr) result.status.value["a"] = *a;
                             if (b != nullptr) result.status.value["b"] = *b;
                             if (filter != nullptr) result.status.value["filter"] = *filter;
                             return result;
                           })
        .Method(HttpMethod::Post)
        .Path("/t/args")
        .Parameter("a", "", ArgumentLocation::Automatic)
        .Parameter("b", "", ArgumentLocation::Automatic)
        .Parameter("filter", "", ArgumentLocation::Automatic);
    // The id arrives decoded: "/t/items/a%20b" gives "a b".
    server.AddRestEndpoint("GetTItemsById",
                           [](RemotingRequestContext*, const std::string& id) {
                             RemotingResult result;
                             result.status.value["id"] = id;
                             return result;
                           })
        .Method(HttpMethod::Get)
        .Path("/t/items/{id}")
        .PathParameter("id", "");
    // The answer is a stream of the requested size, which the transport sends chunked and pulls
    // from TextStream piece by piece.
    server.AddRestEndpoint("GetTStream",
                           [](RemotingRequestContext*, uint64_t size) {
                             RemotingResult result;
                             result.stream = std::make_unique<TextStream>(Pattern(size));
                             return result;
                           })
        .Method(HttpMethod::Get)
        .Path("/t/stream")
        .Parameter("size", "", ArgumentLocation::Query);
    server.AddRestEndpoint("PostTUpload",
                           [](RemotingRequestContext* context) {
                             std::string received;
                             // Without a body stream the loop is skipped and the endpoint reports
                             // an empty text.
                             bool more = context->bodyStream != nullptr;
                             while (more) {
                               uint8_t buffer[4096];
                               // Set anew for each round, because Read replaces it with the number
                               // of bytes delivered. Reusing the old value would shrink the buffer
                               // after a short piece.
                               uint32_t length = sizeof buffer;
                               // False ends the upload with an error result, so a body that breaks
                               // off isn't reported as received.
                               if (!context->bodyStream->Read(buffer, length, more, 5000)) {
                                 RemotingResult failed;
                                 failed.SetError("aborted");
                                 return failed;
                               }
                               received.append(reinterpret_cast<char*>(buffer), length);
                             }
                             RemotingResult result;
                             result.status.value["received"] = received;
                             return result;
                           })
        .Method(HttpMethod::Post)
        .Path("/t/upload")
        .StreamsRequestBody();
  }

  // ASSERT macros need a function returning void. A failure here returns from this helper and is
  // recorded for the test.
  void Connect(RawClient& client) { ASSERT_TRUE(client.Connect(port_)); }

  // One request on a new connection.
  std::optional<Response> Exchange(const std::string& request, bool headRequest = false) {
    // The client is destroyed on return, which closes the connection. Tests that care about what
    // follows on the same connection need their own RawClient. A failed connect, send or read all
    // give nullopt.
    RawClient client;
    if (!client.Connect(port_) || !client.Send(request)) return std::nullopt;
    return client.Read(headRequest);
  }

  static std::string Get(const std::string& target, const std::string& extra = {}) {
    // Extra must consist of complete lines with their "\r\n", since the blank line that ends the
    // head follows directly.
    return "GET " + target + " HTTP/1.1\r\nhost: x\r\n" + Basic(kHostUserName, kToken) + extra +
           "\r\n";
  }
  static std::string Post(const std::string& target, const std::string& contentType,
                          const std::string& body, const std::string& extra = {}) {
    // An empty contentType omits that field. The length is computed from the body, and extra comes
    // after it, so a case can add a second content-length or a conflicting transfer-encoding.
    return "POST " + target + " HTTP/1.1\r\nhost: x\r\n" + Basic(kHostUserName, kToken) +
           (contentType.empty() ? "" : "content-type: " + contentType + "\r\n") +
           "content-length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
  }

  static BindingProperty Json(const std::string& text) { return ParseJson(text).value; }

  // The server keeps a pointer to this provider through its auth settings, so it is declared
  // before server_ and destroyed after it.
  OpenSslCryptoProvider crypto_;
  std::shared_ptr<AcceptedDigestSet> digests_ = std::make_shared<AcceptedDigestSet>();
  // Declared before server_ as well, so it exists for as long as the server's request callback can
  // post to it.
  JobRunner jobs_;
  std::unique_ptr<RemotingServer> server_;
  uint16_t port_ = 0;
};

TEST_F(HttpTransportTest, AnswersRequestsWithTheirStatusHeadersAndBody) {
  struct Case {
    const char* name;
    std::string request;
    int status;
    // Headers that must be present with these values.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body decoded as JSON must equal this; empty: not checked.
    std::string json;
  };
  const std::string noAuth = "GET /t/ping HTTP/1.1\r\nhost: x\r\n\r\n";
  // The length 22 is the indented text "{\r\n    "pong": true\r\n}": 1 brace, 2 for the line end,
  // 4 spaces, 12 for the member, 2 for the line end and 1 brace. In the dotted names,
  // "filter.items.0.name" builds an object holding an array, and the index 70000 is refused where
  // 0 is accepted.
  const Case cases[] = {
      {"result", Get("/t/ping"), 200,
       {{"content-type", "application/json"},
        {"content-length", "22"},
        {"cache-control", "no-store"},
        {"access-control-allow-origin", "http://127.0.0.1:1"},
        {"vary", "origin"}},
       R"({"pong": true})"},
      {"no credentials", noAuth, 401,
       {{"www-authenticate", "Basic realm=\"KestRemoting\""}},
       R"({"errorCode":"CREDENTIALS_INVALID","httpStatus":401,
           "message":"Invalid username or password"})"},
      {"wrong token",
       "GET /t/ping HTTP/1.1\r\n" + Basic(kHostUserName, "wrong") + "\r\n", 401, {}, ""},
      {"wrong method", Post("/t/ping", "application/json", "{}"), 405,
       {{"allow", "GET, OPTIONS"}},
       R"({"errorCode":"WRONG_METHOD","httpStatus":405,
           "message":"Wrong HTTP method for this URI"})"},
      {"options", "OPTIONS /t/ping HTTP/1.1\r\n" + Basic(kHostUserName, kToken) + "\r\n", 204,
       {{"allow", "GET, OPTIONS"}, {"access-control-allow-methods", "GET, OPTIONS"}},
       ""},
      // Without credentials: the same answer whatever the path.
      {"options without credentials", "OPTIONS /t/ping HTTP/1.1\r\n\r\n", 204,
       {{"allow", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT"},
        {"access-control-allow-methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT"}},
       ""},
      {"unacceptable format", Get("/t/ping", "accept: text/html\r\n"), 406, {},
       R"({"errorCode":"BAD_RESPONSE_FORMAT","httpStatus":406,
           "message":"Unsupported response format"})"},
      {"yaml asked", Get("/t/ping", "accept: application/x-yaml\r\n"), 200,
       {{"content-type", "application/x-yaml"}}, ""},
      {"name path with two segments", Get("/no/such"), 404, {},
       R"({"errorCode":"RESOURCE_NOT_FOUND","httpStatus":404,"message":"Invalid URI format"})"},
      {"unknown name", Get("/NoSuch"), 404, {},
       R"({"errorCode":"RESOURCE_NOT_FOUND","httpStatus":404,"message":"Invalid function"})"},
      {"function by its name", Get("/GetTPing"), 200, {}, R"({"pong": true})"},
      {"path parameter", Get("/t/items/a%20b"), 200, {}, R"({"id": "a b"})"},
      {"echo", Post("/t/echo", "application/json", R"({"a": [1, 2]})"), 200, {},
       R"({"a": [1, 2]})"},
      {"unsupported body format", Post("/t/echo", "text/plain", "x"), 415, {},
       R"({"errorCode":"BAD_REQUEST_FORMAT","httpStatus":415,
           "message":"Unsupported request format"})"},
      {"empty result", Get("/t/nothing"), 204, {{"content-length", "0"}}, ""},
      {"empty result of a PUT", "PUT /t/nothing HTTP/1.1\r\n" + Basic(kHostUserName, kToken) +
       "\r\n", 201, {}, ""},
      {"structured failure", Get("/t/fail"), 400, {},
       R"({"errorCode":"RPC_ERROR","httpStatus":400,"message":"boom",
           "implementationDetails":{"code":7,"message":"boom"}})"},
      {"form body", Post("/t/args", "application/x-www-form-urlencoded", "a=1&a=2&b"), 200, {},
       R"({"a":"2","b":true})"},
      {"dotted query names", Post("/t/args?filter.items.0.name=x", "", ""), 200, {},
       R"({"filter":{"items":[{"name":"x"}]}})"},
      {"dotted index out of range", Post("/t/args?filter.items.70000.name=x", "", ""), 400,
       {}, ""},
      {"multipart body",
       Post("/t/args", "multipart/form-data; boundary=XY",
            "--XY\r\ncontent-disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
            "--XY\r\ncontent-disposition: form-data; name=\"filter\"\r\n"
            "content-type: application/json\r\n\r\n{\"k\": 2}\r\n--XY--\r\n"),
       200, {}, R"({"a":"1","filter":{"k":2}})"},
      {"json-rpc to the base path",
       Post("/", "application/json",
            R"({"jsonrpc":"2.0","method":"PostTEcho","params":{"value":5},"id":1})"),
       200, {}, R"({"id":1,"jsonrpc":"2.0","result":5})"},
      {"empty json-rpc batch", Post("/", "application/json", "[]"), 400, {},
       R"({"error":{"code":-32600,"data":"RPC batch can't be empty","message":"Invalid Request"},
           "id":null,"jsonrpc":"2.0"})"},
      {"absolute-form target", Get("http://h:1/t/items/7?"), 200, {}, R"({"id":"7"})"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool head = c.request.starts_with("HEAD");
    std::optional<Response> response = Exchange(c.request, head);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status) << response->raw;
    for (const auto& [name, value] : c.headers) EXPECT_EQ(response->Header(name), value) << name;
    if (!c.json.empty()) {
      // Parsing the expected text is asserted separately, so a typing error in the table doesn't
      // look like a server failure.
      BindingResult expected = ParseJson(c.json);
      ASSERT_TRUE(expected.Succeeded());
      BindingResult actual = ParseJson(response->body);
      ASSERT_TRUE(actual.Succeeded()) << response->body;
      // Both values are written again in compact form, so indentation and line ends don't affect
      // the comparison. The raw body is shown on failure.
      EXPECT_EQ(WriteJson(actual.value, nullptr, ""), WriteJson(expected.value, nullptr, "")) << response->body;
    }
  }
}

TEST_F(HttpTransportTest, CompressesBuffered1024ByteBodiesAndStreamedBodiesOfAnyLength) {
  HttpTransportSettings settings;
  settings.compressionLevel = 6;
  Start(settings);
  // An empty encoding means that no content-encoding header may appear; windowBits is then unused.
  struct Case {
    const char* name;
    std::string request;
    std::string encoding;
    int windowBits;
  };
  // An echoed text of n characters is n + 2 bytes of JSON.
  const std::string text1022(1022, 'x');
  const std::string text1021(1021, 'x');
  // The two lengths sit on either side of the limit: 1022 + 2 quotes = 1024 bytes are compressed,
  // 1021 + 2 = 1023 are not. The streamed case has 10 bytes and is compressed all the same. The
  // preference case is long enough for gzip, so its q values alone keep it plain.
  const Case cases[] = {
      {"1024 bytes, gzip",
       Post("/t/echo", "application/json", "\"" + text1022 + "\"", "accept-encoding: gzip\r\n"),
       "gzip", 31},
      {"1023 bytes stay plain",
       Post("/t/echo", "application/json", "\"" + text1021 + "\"", "accept-encoding: gzip\r\n"),
       "", 0},
      {"deflate with the zlib wrapper",
       Post("/t/echo", "application/json", "\"" + text1022 + "\"",
            "accept-encoding: deflate\r\n"),
       "deflate", 15},
      {"raw deflate for the old agent",
       Post("/t/echo", "application/json", "\"" + text1022 + "\"",
            "accept-encoding: deflate\r\nuser-agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\n"),
       "deflate", -15},
      {"identity preferred",
       Post("/t/echo", "application/json", "\"" + text1022 + "\"",
            "accept-encoding: identity;q=1, gzip;q=0.5\r\n"),
       "", 0},
      {"streamed, short", Get("/t/stream?size=10", "accept-encoding: gzip\r\n"), "gzip", 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Response> response = Exchange(c.request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->Header("content-encoding"), c.encoding);
    if (c.encoding.empty()) continue;
    const std::string plain = Inflate(response->body, c.windowBits);
    // The one GET in the table is the stream of 10 bytes, whose pattern is "abcdefghij". The POST
    // cases that get this far all echo the 1022-character text.
    if (c.request.starts_with("GET")) {
      EXPECT_EQ(plain, "abcdefghij");
    } else {
      EXPECT_EQ(plain, "\"" + text1022 + "\"");
    }
  }
}

TEST_F(HttpTransportTest, StreamsAResponseInChunksOfAtMost16384Bytes) {
  Start();
  // 40000 bytes need at least three chunks under the limit, for instance 16384 + 16384 + 7232, so
  // both a full and a partial piece can occur.
  std::optional<Response> response = Exchange(Get("/t/stream?size=40000"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Header("transfer-encoding"), "chunked");
  EXPECT_FALSE(response->Has("content-length"));
  EXPECT_EQ(response->body, Pattern(40000));
  for (size_t size : response->chunks) EXPECT_LE(size, 16384u);
  // The first "\r\n" closes the last data chunk. The zero chunk and a blank line follow with no
  // trailer between them.
  EXPECT_TRUE(response->raw.ends_with("\r\n0\r\n\r\n"));
}

TEST_F(HttpTransportTest, StreamsARequestBodyIntoThePipe) {
  Start();
  struct Case {
    const char* name;
    std::string framing;
    std::string body;
  };
  // 100000 bytes exceed the 65536-byte request buffer, so this upload can succeed only if the body
  // is passed on while it arrives.
  const std::string big(100000, 'q');
  // The chunked body carries 5 bytes, "hello", and 6 bytes, " world", the second with an extension
  // that must not reach the endpoint. Together they read "hello world".
  const Case cases[] = {
      {"content-length", "content-length: 100000\r\n", big},
      {"chunked", "transfer-encoding: chunked\r\n", "5\r\nhello\r\n6; ext=1\r\n world\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client;
    Connect(client);
    // The ping follows in the same send. If the server consumed one byte too few or too many of
    // the body, the ping's request line would be damaged and its 200 would not come.
    ASSERT_TRUE(client.Send("POST /t/upload HTTP/1.1\r\n" + Basic(kHostUserName, kToken) +
                            c.framing + "\r\n" + c.body + Get("/t/ping")));
    std::optional<Response> upload = client.Read();
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->status, 200) << upload->body;
    const std::string expected = c.framing.starts_with("content") ? big : "hello world";
    EXPECT_EQ(Json(upload->body).GetMember("received").AsString(), expected);
    // The request after the body is read as the next one.
    std::optional<Response> next = client.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(HttpTransportTest, FramingErrorsAreAnsweredAndStopTheConnectionWhereTheyMust) {
  // Message is compared with the "message" member of the answer. For the one successful case that
  // member is part of the echoed body itself, so "hi" fits the same column.
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string message;
    // The connection ends after the answer.
    bool closes;
  };
  // The head without an end is 22 bytes of request line, 3 of "x: " and 16358 of filler, 16383 in
  // all. The blank-padded length is right: {"message":"hi"} has 16 bytes. 65537 is past the limit
  // alone, while 65536 is past it only with the head added. The chunk size 10001 is hexadecimal
  // for 65537, and it gives 400 and not 413.
  const Case cases[] = {
      {"head without its end", "GET /t/ping HTTP/1.1\r\nx: " + std::string(16383 - 25, 'a'), 400,
       "Couldn't find end of request headers", true},
      {"header line without colon", "GET /t/ping HTTP/1.1\r\nbroken\r\n\r\n", 400,
       "Invalid headers", true},
      {"version 2", "GET /t/ping HTTP/2.0\r\n\r\n", 400, "Invalid request line", true},
      {"unknown expectation", Get("/t/ping", "expect: something\r\n"), 417,
       "Unsupported Expect header value", false},
      {"unknown transfer coding",
       "POST /t/echo HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\n1", 501,
       "Unsupported transfer encoding", true},
      {"content-length and transfer-encoding",
       Post("/t/echo", "application/json", "1", "transfer-encoding: gzip\r\n"), 400,
       "Invalid headers", true},
      // A length that is not one number: the rest cannot be framed.
      {"length not a number",
       "POST /t/echo HTTP/1.1\r\nhost: x\r\n" + Basic(kHostUserName, kToken) +
           "content-length: 12abc\r\n\r\n",
       400, "Content length not found", true},
      {"empty length before a request",
       "POST /t/echo HTTP/1.1\r\nhost: x\r\n" + Basic(kHostUserName, kToken) +
           "content-length:\r\n\r\n" + Get("/t/ping"),
       400, "Content length not found", true},
      {"two lengths", Post("/t/echo", "application/json", "{}", "content-length: 2\r\n"), 400,
       "Content length not found", true},
      // Blanks around a field value are not part of it.
      {"length with blanks after it",
       "POST /t/echo HTTP/1.1\r\nhost: x\r\n" + Basic(kHostUserName, kToken) +
           "content-type: application/json\r\ncontent-length: 16 \t\r\n\r\n{\"message\":\"hi\"}",
       200, "hi", false},
      // With the password: a body's failure is told only to a caller the
      // access decision lets through.
      {"body too large",
       "POST /t/echo HTTP/1.1\r\n" + Basic(kHostUserName, kToken) + "content-length: 65537\r\n\r\n",
       413, kTooLarge, true},
      {"head and body too large",
       "POST /t/echo HTTP/1.1\r\n" + Basic(kHostUserName, kToken) +
           "content-length: 65536\r\nx: y\r\n\r\n",
       413, kTooLarge, true},
      {"chunk too large",
       "POST /t/echo HTTP/1.1\r\n" + Basic(kHostUserName, kToken) +
           "transfer-encoding: chunked\r\n\r\n10001\r\n",
       400, "Invalid chunked body", true},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client;
    Connect(client);
    ASSERT_TRUE(client.Send(c.request));
    std::optional<Response> response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(Json(response->body).GetMember("message").AsString(), c.message);
    // An answer that ends the connection says so.
    EXPECT_EQ(response->Header("connection"), c.closes ? "close" : "");
    if (c.closes) {
      EXPECT_TRUE(client.WaitForEnd());
    } else {
      // A second request on the same connection shows that the server still finds the right start
      // of the next one after the refusal.
      ASSERT_TRUE(client.Send(Get("/t/ping")));
      std::optional<Response> next = client.Read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
    }
  }
}

TEST_F(HttpTransportTest, BodiesOfRequestsAnsweredEarlyAreNotReadAsRequests) {
  Start();
  // The body looks like a request that would change the answer count.
  const std::string smuggled = Get("/t/nothing");
  struct Case {
    std::string request;
    // A request with "expect" may still hold its body back: what follows is
    // neither body nor request for sure, so the connection ends.
    bool closes;
  };
  // In the first two cases the route or the method is refused, and the body has to be skipped by
  // its length. In the last one 40 bytes are announced but not sent, so the ping stands where the
  // body would be.
  const Case cases[] = {
      {Post("/outside/of/anything", "application/json", smuggled), false},
      {Post("/t/ping", "application/json", smuggled), false},
      {Post("/t/echo", "application/json", smuggled, "expect: other\r\n"), true},
      {"POST /outside/of/anything HTTP/1.1\r\ncontent-length: 40\r\n"
       "expect: 100-continue\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 30));
    RawClient client;
    Connect(client);
    ASSERT_TRUE(client.Send(c.request + Get("/t/ping")));
    std::optional<Response> early = client.Read();
    ASSERT_TRUE(early);
    // The exact error differs by case. An interim 100 would fail here too, so the last case also
    // shows that no body is invited for a request that is refused.
    EXPECT_GE(early->status, 400);
    if (c.closes) {
      EXPECT_TRUE(client.WaitForEnd());
      continue;
    }
    std::optional<Response> next = client.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    // Compared byte for byte, so the answer must be that of the ping and not that of the request
    // inside the body.
    EXPECT_EQ(next->body, "{\r\n    \"pong\": true\r\n}");
    // Two answers are expected. A third would mean that the skipped body had been run as a
    // request.
    EXPECT_TRUE(client.StaysSilent(200));
  }
}

TEST_F(HttpTransportTest, KeepsTheConnectionForPipelinedRequestsInOrder) {
  Start();
  RawClient client;
  Connect(client);
  // Four requests go out in one send, the long stream first, so the short answers behind it could
  // overtake it if order weren't kept. The chunked echo holds 5 bytes, "abc" with its quotes, and
  // ends with a trailer line that has to be consumed before the last request starts.
  ASSERT_TRUE(client.Send(Get("/t/stream?size=30000") + Get("/t/items/1") +
                          "POST /t/echo HTTP/1.1\r\n" + Basic(kHostUserName, kToken) +
                          "content-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n"
                          "5\r\n\"abc\"\r\n0\r\nx-trailer: 1\r\n\r\n" +
                          Get("/t/items/2")));
  std::optional<Response> first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body.size(), 30000u);
  // The differing ids and the echoed text identify each answer, so a swapped pair would fail.
  for (const char* expected : {R"({"id":"1"})", R"("abc")", R"({"id":"2"})"}) {
    std::optional<Response> response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(WriteJson(Json(response->body), nullptr, ""), expected);
  }
}

TEST_F(HttpTransportTest, SendsOneContinuePerRequestAndClosesWhenAsked) {
  Start();
  RawClient client;
  Connect(client);
  const std::string body = R"({"k": 1})";
  // The head goes out alone and the body is held back, as a client waiting for the interim
  // response would do. The capital in "100-Continue" checks that the value is matched regardless
  // of case.
  ASSERT_TRUE(client.Send("POST /t/echo HTTP/1.1\r\n" + Basic(kHostUserName, kToken) +
                          "content-type: application/json\r\nexpect: 100-Continue\r\n"
                          "content-length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // The interim response is exactly 25 bytes: 21 for the status line and 4 for the two line ends.
  // Reading it raw checks that it carries no header fields.
  std::optional<std::string> interim = client.ReadBytes(25);
  ASSERT_TRUE(interim);
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send(body.substr(0, 3)));
  // After 3 of the 8 body bytes neither a second interim response nor an early answer may arrive.
  EXPECT_TRUE(client.StaysSilent(100));
  ASSERT_TRUE(client.Send(body.substr(3)));
  std::optional<Response> response = client.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);

  ASSERT_TRUE(client.Send(Get("/t/ping", "connection: Close\r\n")));
  ASSERT_TRUE(client.Read());
  // Sent on the same connection, so the request before it must have left the connection open.
  // After this one the server ends it.
  ASSERT_TRUE(client.Send(Get("/t/ping", "connection: close\r\n")));
  ASSERT_TRUE(client.Read());
  EXPECT_TRUE(client.WaitForEnd());
}

TEST_F(HttpTransportTest, APasswordLoginDoesNotAuthenticateTheNextRequest) {
  Start();
  RawClient client;
  Connect(client);
  ASSERT_TRUE(client.Send(Get("/t/ping")));
  std::optional<Response> first = client.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // The same connection but no authorization field: the 401 shows that the first request's login
  // isn't carried over.
  ASSERT_TRUE(client.Send("GET /t/ping HTTP/1.1\r\n\r\n"));
  std::optional<Response> second = client.Read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 401);
}

TEST_F(HttpTransportTest, RedirectsCarryNoLineBreaksIntoTheirHeaders) {
  HttpTransportSettings settings;
  // The name in braces captures one path segment, and the target reuses it: "/ui/x" leads to
  // "/docs/x".
  settings.redirects["/ui/{page}"] = "/docs/{page}";
  Start(settings);
  std::optional<Response> plain = Exchange(Get("/ui/x"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->Header("location"), "/docs/x");
  std::optional<Response> injected = Exchange(Get("/ui/a%0d%0aset-cookie:%20x=1"));
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->status, 302);
  // The client splits the head at line ends, so a real line break in the value would show up as a
  // separate set-cookie field.
  EXPECT_FALSE(injected->Has("set-cookie"));
  // The path is decoded before it is inserted, which turns %20 into a space, but the line break
  // characters are written back in escaped form, as %0D%0A.
  EXPECT_EQ(injected->Header("location"), "/docs/a%0D%0Aset-cookie: x=1");
}

TEST_F(HttpTransportTest, HooksSeeTheResolvedRequestAndMayAnswerOrChangeIt) {
  // The hook may run on a thread other than the test's, so access to seen is locked on both sides.
  std::mutex mutex;
  std::vector<std::string> seen;
  HttpTransportSettings settings;
  settings.basePath = "api";
  // A status set here answers the request before routing. On its own it gives an empty body; with
  // errorCode and message it gives the usual JSON error. A context with neither header is left
  // alone and goes on to its route.
  settings.preRouteHook = [](HttpResponseData& response, HttpRequestContext& context) {
    if (context.headers.count("x-block") != 0) {
      response.status = 451;
      response.headers["x-why"] = "blocked";
    }
    if (context.headers.count("x-refuse") != 0) {
      response.status = 403;
      response.errorCode = "NOT_HERE";
      response.message = "Ask elsewhere";
    }
  };
  settings.responseHook = [&](HttpResponseData& response, HttpRequestContext& context) {
    std::lock_guard lock(mutex);
    // Route is null when no route was resolved, and "-" keeps one entry per request in that case.
    // The recorded path is the route's pattern and not the requested target.
    seen.push_back(context.route != nullptr ? context.route->Snapshot().path : "-");
    response.headers["x-seen"] = "1";
  };
  Start(settings);
  struct Case {
    const char* name;
    std::string request;
    int status;
    // The whole body.
    std::string body;
  };
  // The base path "api" matches from "/api/" on, so "/api" without the slash lies outside it. The
  // hooked cases name a valid route, so without the hook they would have been 200.
  const Case cases[] = {
      {"routed", Get("/api/t/items/secret"), 200, "{\r\n    \"id\": \"secret\"\r\n}"},
      {"base path without its slash", Get("/api"), 404,
       "{\r\n    \"errorCode\": \"SERVER_ENDPOINT_NOT_FOUND\",\r\n    \"httpStatus\": 404,\r\n"
       "    \"message\": \"Request URI is not within base URI\"\r\n}"},
      {"answered by the pre-route hook", Get("/api/t/ping", "x-block: 1\r\n"), 451, ""},
      {"refused with a reason by the pre-route hook", Get("/api/t/ping", "x-refuse: 1\r\n"), 403,
       "{\r\n    \"errorCode\": \"NOT_HERE\",\r\n    \"httpStatus\": 403,\r\n"
       "    \"message\": \"Ask elsewhere\"\r\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Response> response = Exchange(c.request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    // Checked for each case, so the response hook must also run for the 404 outside the base path
    // and for the answers given by the pre-route hook.
    EXPECT_EQ(response->Header("x-seen"), "1");
    EXPECT_EQ(response->body, c.body);
  }
  std::lock_guard lock(mutex);
  // One entry per case: the hook runs once for each request, refused ones included.
  ASSERT_EQ(seen.size(), 4u);
  // The placeholder stands where the request had "secret", so a hook that logs this path doesn't
  // record the argument.
  EXPECT_EQ(seen[0], "/t/items/{id}");
}

TEST_F(HttpTransportTest, SecureOnlyRefusesPlainConnections) {
  HttpTransportSettings settings;
  settings.secureOnly = true;
  Start(settings);
  RawClient client;
  Connect(client);
  ASSERT_TRUE(client.Send(Get("/t/ping")));
  // Connecting and sending still succeed on the TCP level; the refusal shows as the server ending
  // the connection.
  EXPECT_TRUE(client.WaitForEnd());
}

TEST(HttpTransportFactoryTest, ProbesForTheVersionTextWithinTheFirst16384Bytes) {
  // Probing needs no running server, so this test does without the fixture.
  HttpTransportFactory factory({});
  EXPECT_EQ(factory.Priority(), 80);
  EXPECT_EQ(factory.ProtocolNames(), std::vector<std::string>{"http/1.1"});
  const std::string request = "GET / HTTP/1.1\r\n";
  EXPECT_TRUE(factory.Probe(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  // The text starts at offset 16384, the first position outside the searched range, so the probe
  // must fail although the bytes are present.
  std::string late(16384, 'a');
  late += "HTTP/";
  EXPECT_FALSE(factory.Probe(reinterpret_cast<const uint8_t*>(late.data()), late.size()));
  // Skipping 5 bytes moves the text to offset 16379, where its 5 characters end exactly at 16384
  // and lie wholly inside the range.
  EXPECT_TRUE(factory.Probe(reinterpret_cast<const uint8_t*>(late.data()) + 5, late.size() - 5));
}

}  // namespace
}  // namespace Kest
