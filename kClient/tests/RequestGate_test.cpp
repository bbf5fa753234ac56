// The request gate: each rule in order, over requests as the HTTP
// transports hand them over (plain or inside TLS, HTTP/1.1 or HTTP/2).
#include "kClient/api/RequestGate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Base64.h"

namespace Kest::Client {
namespace {

// A transport that only carries a protocol name and its outer link.
class NamedTransport final : public RemotingTransport {
 public:
  NamedTransport(std::string_view name, RemotingTransport* outer) {
    // Only the name and the outer link vary between the transports here; the other values are the
    // same for all three.
    Setup(true, name, 1, 1, "127.0.0.1:1", outer, nullptr);
  }
  void OnData(std::vector<std::unique_ptr<RemotingRequest>>&, std::vector<uint8_t>&, uint32_t&,
              bool&, const uint8_t*, size_t) override {}
  void SendQueuedEvent(const FiredEvent&) override {}
  // Sending reports success without doing anything, because the tests call the gate directly and
  // no bytes travel.
  bool SendBytes(RemotingResult&, std::span<const uint8_t>, RemotingRequestContext*) override {
    return true;
  }
  bool SendText(RemotingResult&, std::string_view, RemotingRequestContext*) override {
    return true;
  }
};

// Takes the undivided "user:password" text, so a test can also encode malformed credentials such
// as "kest" without a colon.
std::string Basic(std::string_view credentials) {
  return "Basic " + Base64Encode(credentials);
}

// Offers a request inside TLS, modelled as an HTTP transport whose outer link is a TLS one, and a
// plain request without an outer link.
class RequestGateTest : public ::testing::Test {
 protected:
  RequestGateTest() : tls_("HTTP+SSL", nullptr), secured_("HTTP", &tls_), plain_("HTTP", nullptr) {
    // Has to match the port in the host that MakeGood writes.
    settings_.port = 50123;
  }

  // Makes request one over TLS with the right host and credentials of
  // "kest".
  void MakeGood(HttpRequestContext& request) {
    // Clearing first lets a test reuse one request: a "session" value left by an earlier pass is
    // gone.
    request.headers.clear();
    request.transport = &secured_;
    request.headers["host"] = "127.0.0.1:50123";
    request.headers["authorization"] = Basic("kest:s3cret");
  }

  int Filter(HttpRequestContext& request, HttpResponseData* out = nullptr) {
    // A fresh response for each call keeps an earlier refusal from leaking in. Status 0 means that
    // the gate let the request through.
    HttpResponseData response;
    FilterRemotingRequest(settings_, response, request);
    const int status = response.status;
    if (out != nullptr) *out = std::move(response);
    return status;
  }

  RequestGateSettings settings_;
  // Must stay declared before secured_, which is given this member's address during construction.
  NamedTransport tls_;
  NamedTransport secured_;
  NamedTransport plain_;
};

TEST_F(RequestGateTest, PassesGoodRequestsAndHandsThePasswordOn) {
  HttpRequestContext request;
  MakeGood(request);
  request.headers["session"] = "forged";
  EXPECT_EQ(Filter(request), 0);
  // A "session" header sent by the caller is overwritten with the password, so it cannot be preset
  // from outside.
  EXPECT_EQ(request.headers["session"], "s3cret");

  // A password may hold ":" and may be empty.
  request.headers["authorization"] = Basic("kest:a:b");
  EXPECT_EQ(Filter(request), 0);
  // Only the first colon separates: "kest:a:b" gives user "kest" and password "a:b".
  EXPECT_EQ(request.headers["session"], "a:b");
  request.headers["authorization"] = Basic("kest:");
  EXPECT_EQ(Filter(request), 0);
  EXPECT_EQ(request.headers["session"], "");
}

// Each row changes one good request. When ":authority" is present it decides instead of "host":
// the right authority passes with host "evil:1", and a wrong one fails beside a correct host.
// Missing credentials give 401, but unusable ones give 403.
TEST_F(RequestGateTest, RefusesWhatTheRulesRefuse) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> erase;
    int status;
    // Refused for the host: the answer says which one is expected.
    bool wrongHost = false;
  };
  // 65536 is a multiple of four, so the text is well-formed base64. It decodes to 49152 zero bytes
  // without a colon, and so holds no user name.
  const std::string longValue = "Basic " + std::string(65536, 'A');
  const Row rows[] = {
      {"localhost host", {{"host", "localhost:50123"}}, {}, 403, true},
      {"host without port", {{"host", "127.0.0.1"}}, {}, 403, true},
      {"other port", {{"host", "127.0.0.1:50124"}}, {}, 403, true},
      {"no host at all", {}, {"host"}, 403, true},
      {"wrong host, right authority", {{"host", "evil:1"}, {":authority", "127.0.0.1:50123"}},
       {}, 0},
      {"right host, wrong authority", {{":authority", "localhost:50123"}}, {}, 403, true},
      {"no credentials", {}, {"authorization"}, 401},
      {"lower-case scheme", {{"authorization", "basic " + Base64Encode("kest:x")}}, {}, 403},
      {"Bearer scheme", {{"authorization", "Bearer abc"}}, {}, 403},
      {"scheme alone", {{"authorization", "Basic"}}, {}, 403},
      {"capital user", {{"authorization", Basic("Kest:x")}}, {}, 403},
      {"other user", {{"authorization", Basic("kestx:x")}}, {}, 403},
      {"no colon", {{"authorization", Basic("kest")}}, {}, 403},
      {"not base64", {{"authorization", "Basic !!!!"}}, {}, 403},
      {"64 KB of base64", {{"authorization", longValue}}, {}, 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpRequestContext request;
    MakeGood(request);
    for (const auto& [name, value] : row.set) request.headers[name] = value;
    for (const std::string& name : row.erase) request.headers.erase(name);
    HttpResponseData response;
    EXPECT_EQ(Filter(request, &response), row.status);
    // Only the 401 answer invites the caller to log in; a 403 must not carry that header.
    if (row.status == 401) {
      EXPECT_EQ(response.headers["www-authenticate"], "Basic realm=\"KestRemoting\"");
    } else {
      EXPECT_EQ(response.headers.count("www-authenticate"), 0u);
    }
    if (row.status != 0) {
      // MakeGood sets no "session", so finding one here would mean that the gate stored a password
      // before refusing.
      EXPECT_EQ(request.headers.count("session"), 0u);
    }
    EXPECT_EQ(response.errorCode, row.wrongHost ? kWrongHostCode : "");
    EXPECT_EQ(response.message,
              row.wrongHost ? "Requests must name the host 127.0.0.1:50123" : "");
  }
}

TEST_F(RequestGateTest, PlainRequestsPassOnlyWithUseHttp) {
  HttpRequestContext request;
  MakeGood(request);
  request.transport = &plain_;
  EXPECT_EQ(Filter(request), 403);
  // A request without any transport is treated like a plain one.
  request.transport = nullptr;
  EXPECT_EQ(Filter(request), 403);

  settings_.useHttp = true;
  request.transport = &plain_;
  EXPECT_EQ(Filter(request), 0);
  // Allowing plain HTTP does not shut out requests over TLS.
  MakeGood(request);
  EXPECT_EQ(Filter(request), 0);
}

// With a different listen address the host is not looked at, so both a wrong and a missing one
// pass.
TEST_F(RequestGateTest, AnotherListenAddressSkipsTheHostRule) {
  settings_.listenAddress = "127.0.0.2";
  HttpRequestContext request;
  MakeGood(request);
  request.headers["host"] = "localhost:50123";
  EXPECT_EQ(Filter(request), 0);
  request.headers.erase("host");
  EXPECT_EQ(Filter(request), 0);
  // The other rules still hold.
  request.headers.erase("authorization");
  EXPECT_EQ(Filter(request), 401);
}

TEST_F(RequestGateTest, MadeHookUsesItsOwnCopyOfTheSettings) {
  auto hook = MakeRequestGate(settings_);
  // The request names port 50123. Had the hook kept a reference to these settings, it would now
  // expect port 1 and refuse.
  settings_.port = 1;
  HttpRequestContext request;
  MakeGood(request);
  HttpResponseData response;
  hook(response, request);
  EXPECT_EQ(response.status, 0);
}

}  // namespace
}  // namespace Kest::Client
