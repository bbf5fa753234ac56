// The REST routes the connection-level fuzz targets call: a small answer, a
// streamed answer, an answer past 1 MiB, an echo of a buffered body, a
// multipart form, an upload that takes a streamed body and the cookie jar's
// list; a body sent to the base path ("POST /") goes to message dispatch
// (JSON-RPC batches, WAMP), which calls the same functions. Shared by the
// HTTP/1.1, HTTP/2 and TLS targets; one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kClient/api/HostEndpoints.h"
#include "kClient/api/RequestGate.h"
#include "kClient/settings/CookieJar.h"
#include "remoting/server/AcceptedDigests.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/CryptoProvider.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"

namespace Kest::Testing {

// A body stream of a fixed size.
class FixedFuzzStream : public BodyStream {
 public:
  explicit FixedFuzzStream(uint64_t size) : left_(size) {}
  bool Read(uint8_t* buffer, uint32_t& length, bool& more) override {
    length = static_cast<uint32_t>(std::min<uint64_t>(length, left_));
    std::fill_n(buffer, length, uint8_t{'f'});
    left_ -= length;
    more = left_ > 0;
    return true;
  }
  uint64_t Size() override { return left_; }

 private:
  uint64_t left_;
};

// The text of GET /f/large: past the 1 MiB that a connection's output holds
// (an HTTP/2 stream sends it over more than two pumps, letting go of what
// went out); made once.
inline constexpr size_t kLargeFuzzAnswerBytes = size_t{5} << 19;

// A server admitting everyone, with GET /f/ping, GET /f/stream (100,000
// bytes), GET /f/large (kLargeFuzzAnswerBytes of text), POST /f/echo, POST /f/form (parts "n" and "v"), POST /f/upload
// and GET and POST /cookie-jar/v1/cookies, speaking through `factory`.
// Lives as long as the process.
inline RemotingServer& MakeRestFuzzServer(std::unique_ptr<RemotingTransportFactory> factory) {
  auto* made = new RemotingServer();
  made->SetAdmitWithoutSettings(true);
  made->InitializeRegistry();
  made->AddRestEndpoint("GetFPing", [](RemotingRequestContext*) {
        RemotingResult result;
        result.status.value["pong"] = true;
        return result;
      })
      .Method(HttpMethod::Get)
      .Path("/f/ping");
  made->AddRestEndpoint("GetFStream", [](RemotingRequestContext*) {
        RemotingResult result;
        result.stream = std::make_unique<FixedFuzzStream>(100000);
        return result;
      })
      .Method(HttpMethod::Get)
      .Path("/f/stream");
  made->AddRestEndpoint("GetFLarge", [](RemotingRequestContext*) {
        static const std::string* text = new std::string(kLargeFuzzAnswerBytes, 'l');
        RemotingResult result;
        result.status.value = *text;
        return result;
      })
      .Method(HttpMethod::Get)
      .Path("/f/large");
  made->AddRestEndpoint("PostFEcho", [](RemotingRequestContext*, const BindingProperty& value) {
        return RemotingResult(value);
      })
      .Method(HttpMethod::Post)
      .Path("/f/echo")
      .BodyParameter("value", "Any value");
  // A multipart form's parts: a number and a value read by its part's
  // content type.
  made->AddRestEndpoint("PostFForm",
                        [](RemotingRequestContext*, int64_t number, const BindingProperty& value) {
                          RemotingResult result;
                          result.status.value["number"] = number;
                          result.status.value["value"] = value;
                          return result;
                        })
      .Method(HttpMethod::Post)
      .Path("/f/form")
      .Parameter("n", "A number", ArgumentLocation::Form)
      .Parameter("v", "Any value", ArgumentLocation::Form);
  // Takes what the pipe holds now; never waits for more.
  made->AddRestEndpoint("PostFUpload", [](RemotingRequestContext* context) {
        RemotingResult result;
        uint8_t buffer[4096];
        uint32_t length = sizeof buffer;
        bool more = false;
        if (context->bodyStream != nullptr) context->bodyStream->Read(buffer, length, more, 0);
        result.status.value["bytes"] = uint64_t{length};
        return result;
      })
      .Method(HttpMethod::Post)
      .Path("/f/upload")
      .StreamsRequestBody();
  // One jar for the server's life: it fills up to its bound over a run.
  Client::RegisterCookieJarEndpoints(*made, new Client::CookieJar(*made));
  made->AddTransportFactory(std::move(factory));
  return *made;
}

// The password of the host's user on a server that asks for it.
inline constexpr std::string_view kFuzzPassword = "fuzz";

// The host's request gate for plain connections to "127.0.0.1:1": Basic
// credentials of the host's user, or 401.
inline std::function<void(HttpResponseData&, HttpRequestContext&)> FuzzRequestGate() {
  return Client::MakeRequestGate(Client::RequestGateSettings{true, "127.0.0.1", 1});
}

// Makes server, whose transports stand behind FuzzRequestGate, ask for the
// password as the host does: only the host's user with kFuzzPassword gets
// in, through the host's validator.
inline void AskForPassword(RemotingServer& server) {
  static OpenSslCryptoProvider* crypto = new OpenSslCryptoProvider();
  RemotingAuthSettings auth;
  auth.routePrivilege = 127;
  auth.digestName = "sha256";
  auth.iterations = 1;
  auth.cryptoProvider = crypto;
  RemotingUser user;
  user.privilege = 127;
  user.salt = {1, 2, 3, 4};
  auth.users[std::string(kHostUserName)] = user;
  const std::string accepted = HashPasswordWith(&auth, kHostUserName, kFuzzPassword);
  auth.validator = MakeHostCredentialValidator(
      [accepted](const std::string& digest) { return digest == accepted; });
  server.SetAuthSettings(auth);
  server.SetAdmitWithoutSettings(false);
}

}  // namespace Kest::Testing
