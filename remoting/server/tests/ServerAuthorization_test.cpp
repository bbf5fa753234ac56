// Authorization of submitted requests: the answers of refused requests, WAMP
// and JSON-RPC calls, and the closed default without settings.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <memory>

#include "remoting/server/Authorization.h"
#include "remoting/server/MessageDispatch.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/TestTransport.h"
#include "remoting/server/Wamp.h"
#include "remoting/server/tests/ServerFixture.h"

namespace Kest {
namespace {

using Testing::Frame;
using Testing::LineClient;

// Calls AuthorizeRequest() directly on hand-made requests, without starting the server. The route
// asks for privilege 127 and the identity "team", so a test can break either demand on its own.
class AuthorizeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_.Setup(true, "test", 1, 1, "127.0.0.1:1", nullptr, &server_);
    function_ = server_.AddNativeFunction("Ping", [] { return true; }).Description();
    route_ = server_.GetOrAddRestRoute(function_);
    route_->privilege = 127;
    route_->requiredIdentities = {{"team"}};
  }

  // Privilege and identities are written straight into the request, so no authentication takes
  // part. The caller owns the request, while function and route are only pointed to.
  std::unique_ptr<RemotingRequest> Request(uint8_t privilege,
                                           std::vector<std::string> identities) {
    auto request = std::make_unique<RemotingRequest>();
    request->function = function_;
    request->route = route_;
    request->callerPrivilege = privilege;
    request->callerIdentities = std::move(identities);
    return request;
  }

  // Declared before the transport, which is given a pointer to it, so the server is destroyed
  // last.
  RemotingServer server_;
  TestTransport transport_;
  FunctionDescription* function_ = nullptr;
  RestRoute* route_ = nullptr;
};

TEST_F(AuthorizeRequestTest, RefusedRequestsCarryStatusAndChallenge) {
  // Default settings are installed so that the route's demands decide; without settings a request
  // would be refused whatever it carries.
  server_.SetAuthSettings(RemotingAuthSettings{});
  struct Case {
    const char* name;
    uint8_t privilege;
    std::vector<std::string> identities;
    bool authorized;
    int status;
    std::string_view message;
    bool challenge;
  };
  // Privilege 127 is just enough and 126 is one short. A missing identity answers 401 with a
  // challenge even at privilege 255, whereas a known caller with too little privilege gets 403 and
  // no challenge, as logging in again as the same caller would not help.
  const Case cases[] = {
      {"allowed", 127, {"team"}, true, 0, {}, false},
      {"identity missing", 255, {"other"}, false, 401, kNotAuthorizedMessage, true},
      {"privilege too low", 126, {"team.sub", "team"}, false, 403,
       kInsufficientPrivilegeMessage, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemotingRequest& request = *Request(c.privilege, c.identities).release();
    // Takes the released pointer back, so the reference stays valid until the end of this pass and
    // the request is then freed.
    const std::unique_ptr<RemotingRequest> owner(&request);
    EXPECT_EQ(transport_.AuthorizeRequest(request), c.authorized);
    EXPECT_EQ(request.result.http.status, c.status);
    EXPECT_EQ(request.result.status.GetErrorMessage(), c.message);
    EXPECT_EQ(request.result.http.headers.contains("WWW-Authenticate"), c.challenge);
    if (c.challenge) {
      EXPECT_EQ(request.result.http.headers["WWW-Authenticate"], "Basic realm=\"KestRemoting\"");
    }
  }
}

TEST_F(AuthorizeRequestTest, WampAndJsonRpcCallsFailInTheirOwnForms) {
  server_.SetAuthSettings(RemotingAuthSettings{});
  const std::unique_ptr<RemotingRequest> wampOwner = Request(0, {"team"});
  RemotingRequest& wamp = *wampOwner;
  // The call id is what makes the refusal take the form of a WAMP error: an array of 4, the type
  // number of a call error, then this id, the error name and the refusal text.
  wamp.wampCallId = "call-1";
  EXPECT_FALSE(transport_.AuthorizeRequest(wamp));
  const BindingProperty& error = wamp.result.status.value;
  ASSERT_TRUE(error.IsCollection());
  ASSERT_EQ(error.Size(), 4u);
  EXPECT_EQ(error.GetElement(0).AsInt64(), 4);
  EXPECT_EQ(error.GetElement(1).AsString(), "call-1");
  EXPECT_EQ(error.GetElement(2).AsString(), "Unauthorized");
  EXPECT_EQ(error.GetElement(3).AsString(), kInsufficientPrivilegeMessage);

  const std::unique_ptr<RemotingRequest> refusedOwner = Request(0, {});
  RemotingRequest& refused = *refusedOwner;
  // A batch: the request itself names no function, and each entry of calls brings its own
  // function, route and id.
  refused.function = nullptr;
  refused.calls.resize(2);
  refused.calls[0].function = function_;
  refused.calls[0].route = route_;
  refused.calls[0].id = int64_t{9};
  refused.calls[1].function = function_;
  refused.calls[1].route = nullptr;  // held to the settings: privilege 0
  // One refused call makes the whole answer false, while the status of each call tells which one
  // it was.
  EXPECT_FALSE(transport_.AuthorizeRequest(refused));
  const BindingProperty& rpc = refused.calls[0].status.value;
  EXPECT_FALSE(refused.calls[0].status.Succeeded());
  EXPECT_EQ(rpc.GetMember("jsonrpc").AsString(), "2.0");
  EXPECT_EQ(rpc.GetMember("id").AsInt64(), 9);
  EXPECT_EQ(rpc.GetMember("error").GetMember("code").AsInt64(), -32000);
  EXPECT_EQ(rpc.GetMember("error").GetMember("message").AsString(), "Unauthorized");
  // This caller lacks both the privilege and the identity, and the message is the one for the
  // identity, so that demand is reported first.
  EXPECT_EQ(rpc.GetMember("error").GetMember("data").AsString(), kNotAuthorizedMessage);
  EXPECT_TRUE(refused.calls[1].status.Succeeded());
}

TEST_F(AuthorizeRequestTest, WithoutSettingsNobodyIsAdmittedUnlessTheTestSwitchSaysSo) {
  const std::unique_ptr<RemotingRequest> request = Request(255, {""});
  // Without a route only the server's settings could admit the caller, and there are none, so even
  // privilege 255 is refused.
  request->route = nullptr;
  EXPECT_FALSE(transport_.AuthorizeRequest(*request));
  EXPECT_EQ(request->result.http.status, 401);

  // The switch gives callers what authentication gives them without
  // settings: privilege 254 and the empty identity.
  server_.SetAdmitWithoutSettings(true);
  // This request keeps its route, which asks for "team", and is still admitted with the empty
  // identity.
  const std::unique_ptr<RemotingRequest> admitted = Request(254, {""});
  EXPECT_TRUE(transport_.AuthorizeRequest(*admitted));
  EXPECT_TRUE(admitted->result.Succeeded());
}

// A transport whose caller state a test sets.
class CallerTransport : public TestTransport {
 public:
  void SetCaller(uint8_t privilege, std::vector<std::string> identities, bool authenticated) {
    callerPrivilege_ = privilege;
    callerIdentities_ = std::move(identities);
    authenticated_ = authenticated;
  }
};

TEST(TransportAccess, ChainPresentsItsHighestPrivilegeAndAllIdentities) {
  RemotingServer server;
  RemotingAuthSettings settings;
  // The privilege asked for where no route is given, as in the checks with nullptr below.
  settings.routePrivilege = 127;
  server.SetAuthSettings(settings);
  CallerTransport outer;
  CallerTransport inner;
  outer.Setup(true, "tls", 1, 1, "127.0.0.1:1", nullptr, &server);
  // The inner transport names the outer one as its parent, which forms the chain that
  // CallerOfTransport() walks.
  inner.Setup(true, "ws", 2, 1, "127.0.0.1:1", &outer, &server);
  outer.SetCaller(200, {"outer"}, true);
  inner.SetCaller(10, {"inner"}, false);

  const CallerCredentials caller = CallerOfTransport(inner);
  // The higher of 200 and 10. Identities are joined with the outer ones first, and one
  // authenticated transport is enough for the whole chain.
  EXPECT_EQ(caller.privilege, 200);
  EXPECT_EQ(caller.identities, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_TRUE(caller.authenticated);

  FunctionDescription subscribe;
  RestRoute route(&subscribe);
  route.privilege = 254;
  EXPECT_TRUE(CheckTransportAccess(inner, nullptr).allowed);
  // The chain's 200 passes the settings' 127 above but not this route's own 254.
  const AccessDecision refused = CheckTransportAccess(inner, &route);
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.message, kInsufficientPrivilegeMessage);
  // Only the inner transport's privilege of 10 is left, which is below 127.
  outer.SetCaller(0, {}, false);
  EXPECT_FALSE(CheckTransportAccess(inner, nullptr).allowed);
}

// A transport that records its subscriptions.
class SubscriberTransport : public CallerTransport {
 public:
  // Only records the name and does not call the base class, so the list shows exactly which
  // subscriptions got past the access check.
  void Subscribe(const EventDescription& event, const SubscriptionOptions& options) override {
    subscribed.push_back(event.name);
  }
  std::vector<std::string> subscribed;
};

// WAMP SUBSCRIBE and PREFIX are held to the Subscribe builtin's route: a
// caller it refuses stores nothing and is answered with the refusal.
TEST(WampAccess, SubscribeAndPrefixNeedTheSubscribeRoute) {
  RemotingServer server;
  RemotingAuthSettings settings;
  settings.routePrivilege = 127;
  server.SetAuthSettings(settings);
  server.InitializeRegistry();
  server.AddEvent("OnTestEvent", nullptr);
  struct Case {
    const char* name;
    uint8_t privilege;
    bool authenticated;
    bool admitted;
    int status;
  };
  // The second case shows that being authenticated is not enough: the privilege of 10 still falls
  // short of 127.
  const Case cases[] = {
      {"never authenticated", 0, false, false, 403},
      {"authenticated below the route's privilege", 10, true, false, 403},
      {"authenticated at the route's privilege", 127, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each case, so prefixes and subscriptions of an admitted caller cannot
    // leak into the next one.
    SubscriberTransport transport;
    transport.Setup(true, "test", 1, 1, "127.0.0.1:1", nullptr, &server);
    transport.SetCaller(c.privilege, {}, c.authenticated);
    for (const char* message : {R"([1,"ev","urn:events#"])", R"([5,"OnTestEvent"])"}) {
      // Emptied before each message so that the answer compared below belongs to this message
      // alone.
      transport.Pending().clear();
      DispatchMessage(transport, message, c.privilege, {}, 1, false, nullptr, 0, 1);
      const std::string expected = c.admitted ? "RESULT ok 0 " : "RESULT error " +
                                                                     std::to_string(c.status);
      // rfind() with position 0 tests only the start of the text, so whatever follows the status
      // is left open.
      EXPECT_EQ(transport.Pending().rfind(expected, 0), 0u) << transport.Pending() << message;
    }
    EXPECT_EQ(transport.WampPrefixes().size(), c.admitted ? 1u : 0u);
    EXPECT_EQ(transport.subscribed,
              c.admitted ? std::vector<std::string>{"OnTestEvent"} : std::vector<std::string>{});
  }
}

// The prefix map keeps at most kMaxWampPrefixes entries and
// kMaxWampPrefixBytes of names and URIs; a PREFIX past either is ignored,
// one that replaces a stored prefix counts once.
TEST(WampAccess, PrefixMapIsBounded) {
  RemotingServer server;
  server.SetAdmitWithoutSettings(true);
  server.InitializeRegistry();
  TestTransport transport;
  transport.Setup(true, "test", 1, 1, "127.0.0.1:1", nullptr, &server);
  // Name and URI go into the JSON text unescaped, so they must not contain quotes or backslashes.
  auto prefix = [&](const std::string& name, const std::string& uri) {
    DispatchMessage(transport, "[1,\"" + name + "\",\"" + uri + "\"]", 0, {}, 1, false, nullptr,
                    0, 1);
  };
  // Ten more than fit: the entries numbered from 0 to kMaxWampPrefixes - 1 are kept, and the first
  // one past them is looked up below and must be absent.
  for (size_t i = 0; i < kMaxWampPrefixes + 10; ++i) prefix(std::string("p").append(std::to_string(i)), "u");
  EXPECT_EQ(transport.WampPrefixes().size(), kMaxWampPrefixes);
  EXPECT_EQ(transport.WampPrefixes().count("p" + std::to_string(kMaxWampPrefixes)), 0u);
  // The map is full, yet this is accepted because replacing an entry does not raise the count.
  prefix("p0", "replaced");
  EXPECT_EQ(transport.WampPrefixes()["p0"], "replaced");

  // Starts over with an empty map, so that from here on the byte bound decides and not the number
  // of entries.
  transport.WampPrefixes().clear();
  const std::string half(kMaxWampPrefixBytes / 2, 'u');
  prefix("a", half);
  // Each entry counts its name as well, so two halves plus two one-letter names come to two bytes
  // past the bound.
  prefix("b", half);
  EXPECT_EQ(transport.WampPrefixes().count("b"), 0u);
  // The new URI is two bytes short of the bound and its name adds one. It fits only if the bytes
  // of the entry it replaces are no longer counted.
  prefix("a", half + half.substr(2));
  EXPECT_EQ(transport.WampPrefixes()["a"].size(), kMaxWampPrefixBytes - 2);
}

// The closed default over the socket loop, also after a restart that kept
// the registration but installed no settings.
TEST(ServerAuthorizationLoop, FailsClosedWithoutSettingsAlsoAfterARestart) {
  RemotingServer server;
  // Used for both runs. Port 0 lets the system choose a free port, which is then read back from
  // the bound address.
  auto start = [&server]() -> uint16_t {
    EXPECT_TRUE(server.Bind("127.0.0.1", 0));
    server.InitializeRegistry();
    server.AddTransportFactory(std::make_unique<TestTransportFactory>());
    server.SetRequestCallback([](RemotingServer& owner, std::unique_ptr<RemotingRequest> request) {
      if (request != nullptr) owner.ProcessRequest(std::move(request));
    });
    EXPECT_TRUE(server.Start({}));
    sockaddr_in address{};
    server.GetBoundAddress(address);
    return ntohs(address.sin_port);
  };
  auto call = [](uint16_t port) {
    LineClient client;
    EXPECT_TRUE(client.Connect(port));
    EXPECT_TRUE(client.Send("TEST\nCALL Ping\n"));
    // A call that gets no answer yields a default frame, which leaves the verdict to the
    // expectations instead of reading an empty optional.
    return client.ReadFrame().value_or(Frame{});
  };

  RemotingAuthSettings settings;
  // Privilege 0 lets the unauthenticated client of the first run call Ping.
  settings.routePrivilege = 0;
  server.SetAuthSettings(settings);
  server.AddNativeFunction("Ping", [] { return true; });
  Frame frame = call(start());
  EXPECT_TRUE(frame.ok) << frame.body;

  server.Stop(true);
  // Neither Ping nor the settings are set again. The 401 shows that the function is still
  // registered and that the settings of the first run no longer apply.
  frame = call(start());
  EXPECT_FALSE(frame.ok);
  EXPECT_EQ(frame.httpStatus, 401);
  EXPECT_NE(frame.body.find("You aren't authorized to call this function"), std::string::npos)
      << frame.body;
}

}  // namespace
}  // namespace Kest
