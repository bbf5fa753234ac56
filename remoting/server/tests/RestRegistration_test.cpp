// REST registration: the function and its route, the first registration
// winning, and the adapter handing the request context to the handler.
#include "remoting/server/RestRegistration.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Kest {
namespace {

// What the handler saw on its last call.
struct Seen {
  RemotingRequestContext* context = nullptr;
  std::string text;
  // Empty when the handler got a null pointer, which differs from holding an empty string.
  std::optional<std::string> optionalText;
  int calls = 0;
};

class RestRegistrationTest : public ::testing::Test {
 protected:
  // The handler writes to seen by reference, so it has to outlive the calls. The tag is copied and
  // put before the text in the result, which shows whose registration ran.
  FunctionDefinition Register(Seen& seen, const std::string& tag) {
    return server_.AddRestEndpoint(
        "GetThing", [&seen, tag](RemotingRequestContext* context, const std::string& text,
                                 const std::string* optionalText) {
          seen.context = context;
          seen.text = text;
          // Cleared first, so a value from an earlier call does not remain when this one passes
          // null.
          seen.optionalText.reset();
          if (optionalText != nullptr) seen.optionalText = *optionalText;
          ++seen.calls;
          BindingProperty value;
          value = tag + ":" + text;
          return RemotingResult(value);
        });
  }

  // Runs the route's adapter with values, as the server does for a call.
  RemotingResult CallRoute(RestRoute& route, RemotingRequestContext* context,
                           const std::vector<const BindingProperty*>& values) {
    BindingResult status;
    // Prepare, invoke, free. If preparation fails the handler is not run and the status becomes
    // the result; the pack is given to FreeArguments on both paths.
    void* pack = route.binding->PrepareArguments(status, values, 0);
    RemotingResult out;
    if (status.Succeeded()) {
      route.binding->Invoke(out, context, pack);
    } else {
      out = status;
    }
    route.binding->FreeArguments(pack);
    return out;
  }

  RemotingServer server_;
};

TEST_F(RestRegistrationTest, RegistersAFunctionWithItsRoute) {
  Seen seen;
  FunctionDefinition definition = Register(seen, "first");
  // PathParameter and Parameter describe the arguments in order, so the second one covers
  // optionalText under the name extra. The trailing slash of the path is not kept.
  definition.Path("/things/{text}/").Method(HttpMethod::Get).PathParameter("text", "The text.")
      .Parameter("extra", "More.", ArgumentLocation::Query).Tag("things");
  EXPECT_FALSE(definition.AlreadyRegistered());

  FunctionDescription* function = server_.FindFunction("GetThing");
  ASSERT_NE(function, nullptr);
  EXPECT_EQ(function->returnType.kind, BindingTypeKind::Object);
  // Three handler parameters give two arguments: the context is passed by the adapter and not
  // bound from values. The pointer parameter becomes an optional argument.
  ASSERT_EQ(function->arguments.size(), 2u);
  EXPECT_EQ(function->arguments[0].name, "text");
  EXPECT_TRUE(function->arguments[1].optional);
  RestRoute* route = server_.FindRestRoute(function);
  ASSERT_NE(route, nullptr);
  ASSERT_NE(route->binding, nullptr);
  const RestRouteFields fields = route->Snapshot();
  EXPECT_EQ(fields.path, "/things/{text}");
  EXPECT_EQ(fields.method, HttpMethod::Get);
  const std::vector<ArgumentLocation> locations = {ArgumentLocation::Path, ArgumentLocation::Query};
  EXPECT_EQ(fields.argumentLocations, locations);
  EXPECT_EQ(route->binding->GetContextType().id, 0x89462EBFu);
  EXPECT_EQ(server_.GetRestRoutes().size(), 1u);
}

TEST_F(RestRegistrationTest, TheFirstRegistrationOfANameWins) {
  Seen first;
  Seen second;
  Register(first, "first").Path("/things").Method(HttpMethod::Get);
  FunctionDefinition again = Register(second, "second");
  EXPECT_TRUE(again.AlreadyRegistered());
  // Changes made through a definition that was not accepted do not reach the existing route, as
  // the path and method below show.
  again.Path("/other").Method(HttpMethod::Post);

  RestRoute* route = server_.FindRestRoute(server_.FindFunction("GetThing"));
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->Snapshot().path, "/things");
  EXPECT_EQ(route->Snapshot().method, HttpMethod::Get);
  BindingProperty text;
  text = "x";
  const RemotingResult result = CallRoute(*route, nullptr, {&text});
  // The prefix is the tag of the first handler, so the refused registration did not replace the
  // handler either.
  EXPECT_EQ(result.status.value.AsString(), "first:x");
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 0);
}

TEST_F(RestRegistrationTest, AdapterPassesContextAndOptionalArguments) {
  Seen seen;
  Register(seen, "t");
  RestRoute* route = server_.FindRestRoute(server_.FindFunction("GetThing"));
  ASSERT_NE(route, nullptr);
  RemotingRequestContext context;
  BindingProperty text;
  text = "abc";
  BindingProperty empty;
  empty = "";

  RemotingResult result = CallRoute(*route, &context, {&text});
  EXPECT_TRUE(result.Succeeded());
  EXPECT_EQ(seen.context, &context);
  EXPECT_EQ(seen.text, "abc");
  EXPECT_FALSE(seen.optionalText.has_value());

  // An empty string is still a value, so the handler gets a pointer to it. With one value, as
  // above, it gets null.
  CallRoute(*route, &context, {&text, &empty});
  ASSERT_TRUE(seen.optionalText.has_value());
  EXPECT_EQ(*seen.optionalText, "");

  result = CallRoute(*route, &context, {});
  // The text argument is required, so preparation fails and the count stays at 2.
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(seen.calls, 2);
}

TEST_F(RestRegistrationTest, RegistryBindingCallsTheHandlerWithoutContext) {
  Seen seen;
  Register(seen, "plain");
  FunctionDescription* function = server_.FindFunction("GetThing");
  ASSERT_NE(function, nullptr);
  BindingProperty text;
  text = "y";
  const std::vector<const BindingProperty*> values = {&text};
  BindingResult status;
  void* pack = function->binding->ConvertArguments(status, values, 0);
  ASSERT_TRUE(status.Succeeded());
  RemotingRequestContext context;
  BindingResult result;
  // This is the registry's binding, not the route's adapter: it takes the pack before the context,
  // and the handler receives null even though a context is passed here.
  function->binding->Invoke(result, pack, &context);
  function->binding->DestroyArguments(pack);
  EXPECT_EQ(seen.context, nullptr);
  EXPECT_EQ(result.value.AsString(), "plain:y");
}

TEST_F(RestRegistrationTest, UnsignedArgumentsAreChecked) {
  uint32_t got = 0;
  server_.AddRestEndpoint("Cancel", [&got](RemotingRequestContext*, uint32_t token) {
    got = token;
    return RemotingResult();
  });
  RestRoute* route = server_.FindRestRoute(server_.FindFunction("Cancel"));
  ASSERT_NE(route, nullptr);
  BindingProperty token;
  // 4294967295 is 2^32 - 1, the largest uint32_t. Wrapped around, -1 would give the same number,
  // so it has to be refused and not converted.
  token = uint64_t{4294967295u};
  EXPECT_TRUE(CallRoute(*route, nullptr, {&token}).Succeeded());
  EXPECT_EQ(got, 4294967295u);
  token = int64_t{-1};
  const RemotingResult refused = CallRoute(*route, nullptr, {&token});
  EXPECT_FALSE(refused.Succeeded());
  EXPECT_NE(refused.status.GetErrorMessage().find("uint32"), std::string::npos)
      << refused.status.GetErrorMessage();
}

TEST_F(RestRegistrationTest, NewRoutesTakeTheSettingsRequirements) {
  RemotingAuthSettings settings;
  settings.routePrivilege = 127;
  settings.routeIdentities = {{"team"}};
  // Set before Register, because a new route takes its required privilege and identities from the
  // settings.
  server_.SetAuthSettings(settings);
  Seen seen;
  Register(seen, "t");
  RestRoute* route = server_.FindRestRoute(server_.FindFunction("GetThing"));
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->privilege, 127);
  EXPECT_EQ(route->requiredIdentities, settings.routeIdentities);

  // The route goes with its function, so the route list is empty afterwards.
  server_.RemoveFunction(server_.FindFunction("GetThing"));
  EXPECT_EQ(server_.FindFunction("GetThing"), nullptr);
  EXPECT_TRUE(server_.GetRestRoutes().empty());
}

}  // namespace
}  // namespace Kest
