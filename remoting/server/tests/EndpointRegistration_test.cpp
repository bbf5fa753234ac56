// Endpoint registration: names from verb and path, declared result kinds,
// both adapters converting every result kind, arguments, and the first
// registration winning.
#include "remoting/server/EndpointRegistration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "remoting/server/RestTransport.h"

namespace Kest {
namespace {

// A host object whose members are endpoints.
class Counter {
 public:
  // A const member without parameters, which must register as an endpoint with no arguments.
  uint16_t Port() const { return 4242; }
  // The plain parameter becomes a required argument and the std::optional one an optional
  // argument. total adds up over calls, so a test can count them, while lastLimit is overwritten
  // and turns empty again when a call leaves the limit out.
  void Bump(uint32_t by, std::optional<uint32_t> limit) {
    total += by;
    lastLimit = limit;
  }
  uint32_t total = 0;
  std::optional<uint32_t> lastLimit;
};

// Gives each test its own server and two ways to call an endpoint: CallRoute through the REST
// binding and CallPlain through the function's binding. Comparing the two shows what the HTTP side
// adds.
class EndpointRegistrationTest : public ::testing::Test {
 protected:
  // The endpoint must be registered before this is called, because the result is a reference and
  // cannot express a missing route. EXPECT is used since gtest's ASSERT macros need a function
  // returning void.
  RestRoute& RouteOf(const std::string& name) {
    FunctionDescription* function = server_.FindFunction(name);
    EXPECT_NE(function, nullptr) << name;
    RestRoute* route = function != nullptr ? server_.FindRestRoute(function) : nullptr;
    EXPECT_NE(route, nullptr) << name;
    return *route;
  }

  // Runs the route's adapter with values, as the server does for a call.
  RemotingResult CallRoute(const std::string& name,
                           const std::vector<const BindingProperty*>& values = {},
                           RemotingRequestContext* context = nullptr) {
    RestRoute& route = RouteOf(name);
    BindingResult status;
    // The pack holds the converted arguments and belongs to this function until FreeArguments. The
    // handler may run only if the conversion succeeded.
    void* pack = route.binding->PrepareArguments(status, values, 0);
    RemotingResult out;
    if (status.Succeeded()) {
      route.binding->Invoke(out, context, pack);
    } else {
      // A conversion error is returned in the same form as a handler error, so tests read both
      // through status.
      out = status;
    }
    // Reached on success and on failure, because a pack that was only partly converted has to be
    // released too.
    route.binding->FreeArguments(pack);
    return out;
  }

  // Runs the registry's own binding (JSON-RPC, WAMP, console).
  BindingResult CallPlain(const std::string& name,
                          const std::vector<const BindingProperty*>& values = {}) {
    FunctionDescription* function = server_.FindFunction(name);
    EXPECT_NE(function, nullptr) << name;
    BindingResult status;
    void* pack = function->binding->ConvertArguments(status, values, 0);
    if (!status.Succeeded()) {
      // The early return needs its own release; the pack is handed back on both ways out.
      function->binding->DestroyArguments(pack);
      return status;
    }
    // The result is a BindingResult, so HTTP status and headers set by a handler do not show up on
    // this path.
    BindingResult result;
    function->binding->Invoke(result, pack, nullptr);
    function->binding->DestroyArguments(pack);
    return result;
  }

  RemotingServer server_;
};

// The name is the verb followed by the path, with a new capital after each slash and hyphen: GET
// and /kestclient/app-port/ give GetKestclientAppPort. The slash at the end is dropped from the
// stored path.
TEST_F(EndpointRegistrationTest, NamesTheFunctionAfterVerbAndPathAndSetsTheRoute) {
  Counter counter;
  FunctionDefinition definition =
      server_.AddEndpoint(HttpMethod::Get, "/kestclient/app-port/", &counter, &Counter::Port);
  // Set after AddEndpoint has returned, yet visible below through FindFunction while definition is
  // still alive, so the definition writes straight into the registered description.
  definition.Description("Get the port.");
  EXPECT_FALSE(definition.AlreadyRegistered());

  FunctionDescription* function = server_.FindFunction("GetKestclientAppPort");
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(function->returnType.kind, BindingTypeKind::UInt16);
  EXPECT_EQ(function->description, "Get the port.");
  const RestRouteFields fields = RouteOf("GetKestclientAppPort").Snapshot();
  EXPECT_EQ(fields.path, "/kestclient/app-port");
  EXPECT_EQ(fields.method, HttpMethod::Get);

  // The same member function answers through both bindings with the same number.
  EXPECT_EQ(CallRoute("GetKestclientAppPort").status.value.AsUInt64(), 4242u);
  EXPECT_EQ(CallPlain("GetKestclientAppPort").value.AsUInt64(), 4242u);
}

// The declared type comes from the return type of the lambda alone; no registration here names a
// kind. The table below pairs each generated name with the kind expected for it.
TEST_F(EndpointRegistrationTest, DeclaresAndConvertsEveryResultKind) {
  server_.AddEndpoint(HttpMethod::Get, "/r/text", [] { return std::string("abc"); });
  server_.AddEndpoint(HttpMethod::Get, "/r/count", [] { return uint32_t{7}; });
  server_.AddEndpoint(HttpMethod::Get, "/r/scale", [] { return -1.0; });
  // The empty string in the middle must survive as an element, so the size stays 3 and element 1
  // reads as "".
  server_.AddEndpoint(HttpMethod::Get, "/r/list",
                      [] { return std::vector<std::string>{"a", "", "c"}; });
  // A BindingProperty can hold anything, so it is declared as Object. Its member is set to an
  // empty string to show that an empty value still counts as present.
  server_.AddEndpoint(HttpMethod::Get, "/r/object", [] {
    BindingProperty value;
    value["currentAffinity"] = "";
    return value;
  });
  // A handler returning void declares None, and calling it succeeds with an empty value.
  server_.AddEndpoint(HttpMethod::Post, "/r/none", [] {});

  // elementKind is None except for the list, where it names the type of the elements.
  struct Row {
    const char* name;
    BindingTypeKind kind;
    BindingTypeKind elementKind;
  };
  const Row rows[] = {
      {"GetRText", BindingTypeKind::String, BindingTypeKind::None},
      {"GetRCount", BindingTypeKind::UInt32, BindingTypeKind::None},
      {"GetRScale", BindingTypeKind::Double, BindingTypeKind::None},
      {"GetRList", BindingTypeKind::Vector, BindingTypeKind::String},
      {"GetRObject", BindingTypeKind::Object, BindingTypeKind::None},
      {"PostRNone", BindingTypeKind::None, BindingTypeKind::None},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FunctionDescription* function = server_.FindFunction(row.name);
    // ASSERT rather than EXPECT, since the next lines read through the pointer.
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function->returnType.kind, row.kind);
    EXPECT_EQ(function->returnType.elementKind, row.elementKind);
    EXPECT_TRUE(CallRoute(row.name).Succeeded());
  }
  EXPECT_EQ(CallRoute("GetRText").status.value.AsString(), "abc");
  EXPECT_EQ(CallRoute("GetRCount").status.value.AsUInt64(), 7u);
  EXPECT_DOUBLE_EQ(CallRoute("GetRScale").status.value.AsDouble(), -1.0);
  const RemotingResult list = CallRoute("GetRList");
  ASSERT_EQ(list.status.value.Size(), 3u);
  EXPECT_EQ(list.status.value.Elements()[1].AsString(), "");
  EXPECT_TRUE(CallRoute("GetRObject").status.value.HasMember("currentAffinity"));
  EXPECT_TRUE(CallRoute("PostRNone").status.value.IsEmpty());
}

// The wrapper must not hide the type: the function is declared as a vector of strings, just as if
// the handler returned the vector itself.
TEST_F(EndpointRegistrationTest, TypedResultDeclaresItsTypeAndPassesFailuresOn) {
  // Captured by reference so that one registered endpoint can first succeed and later fail.
  bool fail = false;
  server_.AddEndpoint(HttpMethod::Get, "/typed", [&fail]() -> RemotingTypedResult<std::vector<std::string>> {
    if (fail) {
      RemotingResult failure;
      failure.SetError("Nope");
      failure.http.status = 409;
      // A plain RemotingResult converts to the typed one on return, taking its error text and HTTP
      // status along.
      return failure;
    }
    RemotingTypedResult<std::vector<std::string>> result(std::vector<std::string>{"x", "y"});
    result.http.headers["x-extra"] = "1";
    return result;
  });
  FunctionDescription* function = server_.FindFunction("GetTyped");
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(function->returnType.kind, BindingTypeKind::Vector);
  EXPECT_EQ(function->returnType.elementKind, BindingTypeKind::String);

  RemotingResult answer = CallRoute("GetTyped");
  ASSERT_TRUE(answer.Succeeded());
  EXPECT_EQ(answer.status.value.Size(), 2u);
  EXPECT_EQ(answer.http.headers["x-extra"], "1");
  // Only the value can be compared here, as the extra header has no place in a BindingResult.
  EXPECT_EQ(CallPlain("GetTyped").value.Size(), 2u);

  fail = true;
  answer = CallRoute("GetTyped");
  EXPECT_FALSE(answer.Succeeded());
  EXPECT_EQ(answer.status.GetErrorMessage(), "Nope");
  EXPECT_EQ(answer.http.status, 409);
  // The error text gets through on both paths, while the 409 is seen on the route alone.
  EXPECT_EQ(CallPlain("GetTyped").GetErrorMessage(), "Nope");
}

// With an untyped RemotingResult nothing is known about the value, so the function is declared as
// Object. The status and the message set by the handler have to arrive together.
TEST_F(EndpointRegistrationTest, RemotingResultKeepsItsHttpPart) {
  server_.AddEndpoint(HttpMethod::Get, "/trace", [] {
    RemotingResult result;
    result.SetError("Tracing not enabled");
    result.http.status = 404;
    return result;
  });
  EXPECT_EQ(server_.FindFunction("GetTrace")->returnType.kind, BindingTypeKind::Object);
  const RemotingResult answer = CallRoute("GetTrace");
  EXPECT_EQ(answer.http.status, 404);
  EXPECT_EQ(answer.status.GetErrorMessage(), "Tracing not enabled");
}

// Covers two handlers: one with a required and an optional number, one taking a vector. Parameter
// names are attached in the order of the C++ parameters, so delaySeconds belongs to by and
// restartVersion to limit.
TEST_F(EndpointRegistrationTest, ArgumentsConvertWithOptionalAndVectorRules) {
  Counter counter;
  server_.AddEndpoint(HttpMethod::Post, "/process-control/v1/process/restart", &counter,
                      &Counter::Bump)
      .Parameter("delaySeconds", "", ArgumentLocation::Automatic)
      .Parameter("restartVersion", "", ArgumentLocation::Automatic);
  // Filled by the handler, so it staying empty later proves that the handler did not run.
  std::vector<std::string> seenArgs;
  server_.AddEndpoint(HttpMethod::Post, "/kestclient/new-args",
                      [&seenArgs](const std::vector<std::string>& args) { seenArgs = args; })
      .Parameter("args", "", ArgumentLocation::Automatic);

  FunctionDescription* restart = server_.FindFunction("PostProcessControlV1ProcessRestart");
  ASSERT_NE(restart, nullptr);
  ASSERT_EQ(restart->arguments.size(), 2u);
  // Whether an argument is optional follows from std::optional in the signature; the Parameter
  // calls do not say it. The declared kind is that of the wrapped type, UInt32.
  EXPECT_FALSE(restart->arguments[0].optional);
  EXPECT_TRUE(restart->arguments[1].optional);
  EXPECT_EQ(restart->arguments[1].type.kind, BindingTypeKind::UInt32);

  BindingProperty delay;
  // The input holds a 64-bit number and is converted to the uint32_t the handler takes.
  delay = uint64_t{5};
  // One value for two arguments is enough, because the missing one is optional and reaches the
  // handler as an empty std::optional.
  EXPECT_TRUE(CallRoute("PostProcessControlV1ProcessRestart", {&delay}).Succeeded());
  EXPECT_EQ(counter.total, 5u);
  EXPECT_FALSE(counter.lastLimit.has_value());
  BindingProperty version;
  version = uint64_t{9};
  // The second call goes through the other binding on the same counter, so total grows from 5 to
  // 10 and the limit is now 9.
  EXPECT_TRUE(CallPlain("PostProcessControlV1ProcessRestart", {&delay, &version}).Succeeded());
  EXPECT_EQ(counter.total, 10u);
  EXPECT_EQ(counter.lastLimit, 9u);

  // A single string is refused and not wrapped into a list of one. The message names the argument
  // by the name given to Parameter.
  BindingProperty scalar;
  scalar = "not a list";
  const RemotingResult refused = CallRoute("PostKestclientNewArgs", {&scalar});
  EXPECT_EQ(refused.status.GetErrorMessage(),
            "Couldn't assign value to 'args' of type vector because the input not a collection.");
  EXPECT_TRUE(seenArgs.empty());
  BindingProperty list;
  // Writing elements 0 and 2 leaves a gap at 1. The list still has three elements, and the gap
  // converts to an empty string.
  list.MakeCollection();
  list[0] = "a";
  list[2] = "c";
  EXPECT_TRUE(CallRoute("PostKestclientNewArgs", {&list}).Succeeded());
  EXPECT_EQ(seenArgs, (std::vector<std::string>{"a", "", "c"}));
}

// A repeated registration must leave the first handler and its description in place, and tell the
// caller through AlreadyRegistered.
TEST_F(EndpointRegistrationTest, TheFirstRegistrationOfAVerbAndPathWins) {
  server_.AddEndpoint(HttpMethod::Get, "/kestclient/app-name", [] { return std::string("one"); })
      .Description("First.");
  FunctionDefinition again =
      server_.AddEndpoint(HttpMethod::Get, "/kestclient/app-name", [] { return std::string("two"); });
  // Has no effect on the registered function, which keeps "First." as its description.
  again.Description("Second.");
  EXPECT_TRUE(again.AlreadyRegistered());
  EXPECT_EQ(server_.FindFunction("GetKestclientAppName")->description, "First.");
  EXPECT_EQ(CallRoute("GetKestclientAppName").status.value.AsString(), "one");

  // Another verb on the same path is another function.
  server_.AddEndpoint(HttpMethod::Delete, "/kestclient/app-name", [] {});
  EXPECT_NE(server_.FindFunction("DeleteKestclientAppName"), nullptr);
  // "/" alone stays "/".
  server_.AddEndpoint(HttpMethod::Get, "/", [] { return std::string("root"); });
  // The root path adds nothing to the name, so the function is called just Get. Dropping the slash
  // at the end must not leave this path empty.
  EXPECT_EQ(RouteOf("Get").Snapshot().path, "/");
}

// A handler may take the request context as its first parameter. A placeholder in the path becomes
// By and its name, so {authToken} ends the function name with ByAuthToken, while the stored path
// keeps the braces.
TEST_F(EndpointRegistrationTest, ContextHandlersKeepTheRestShape) {
  HttpRequestContext* seen = nullptr;
  std::string token;
  server_.AddEndpoint(HttpMethod::Put, "/kestclient/v1/auth-tokens/{authToken}",
                      [&](HttpRequestContext* context, const std::string& value) {
                        seen = context;
                        token = value;
                        return RemotingResult();
                      })
      .PathParameter("authToken", "Authentication token to add.");
  RestRoute& route = RouteOf("PutKestclientV1AuthTokensByAuthToken");
  EXPECT_EQ(route.Snapshot().method, HttpMethod::Put);
  EXPECT_EQ(route.Snapshot().path, "/kestclient/v1/auth-tokens/{authToken}");
  // The binding remembers which context type the handler asked for, so a caller can compare it
  // before passing a pointer.
  EXPECT_EQ(route.binding->GetContextType().id, StaticTypeId<HttpRequestContext>::kId);

  HttpRequestContext context;
  BindingProperty value;
  value = "abc";
  EXPECT_TRUE(CallRoute("PutKestclientV1AuthTokensByAuthToken", {&value}, &context).Succeeded());
  // The handler receives the caller's own context object, not a copy.
  EXPECT_EQ(seen, &context);
  EXPECT_EQ(token, "abc");
}

}  // namespace
}  // namespace Kest
