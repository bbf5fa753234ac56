/*
 * Drives the server's built-in functions in process: each test looks a function up in the
 * registry, converts arguments as for a real call and checks the result. The fixture owns one
 * server, one transport and one request context, and Call ties them together. Asynchronous
 * operations are started and finished straight on the server, while the built-ins report, cancel
 * and delete them by token. Work on the connection itself lands in the context's serverActions and
 * takes effect when a test runs it.
 */
#include "remoting/server/Builtins.h"

#include <gtest/gtest.h>

#include "remoting/binding/JsonWriter.h"
#include "remoting/server/HelpGenerator.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/server/TestTransport.h"

namespace Kest {
namespace {

class BuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests running side by side don't collide. A
    // fatal failure here skips the test body.
    ASSERT_TRUE(server_.Bind("127.0.0.1", 0));
    server_.InitializeRegistry();
    // The same 9 is passed to ExecuteCall and AddAsyncOperation below.
    transport_.Setup(true, "test", 1, 9, "127.0.0.1:1", nullptr, &server_);
    transport_.InitRequestContext(context_);
  }

  // Calls a registered function with values, through the calling context
  // (or without one).
  RemotingResult Call(const std::string& name, std::vector<BindingProperty> values,
                      bool withContext = true) {
    // An EXPECT doesn't stop the function, and ASSERT can't be used where a value is returned, so
    // the null check below ends the call with a default result.
    FunctionDescription* function = server_.FindFunction(name);
    EXPECT_NE(function, nullptr) << name;
    if (function == nullptr) return {};
    // These point into values, which must stay unchanged until the arguments are converted.
    std::vector<const BindingProperty*> pointers;
    for (const BindingProperty& value : values) pointers.push_back(&value);
    BindingResult status;
    void* prepared = function->binding->ConvertArguments(status, pointers, 0);
    RemotingResult result;
    if (status.Succeeded()) {
      // A null context is how a call without a transport looks to the function.
      result = server_.ExecuteCall(*function, withContext ? &context_ : nullptr,
                                   StaticTypeIds::kRemotingRequestContext, prepared, 9);
    } else {
      // A failed conversion becomes the result, so a test sees it just like an error from the
      // function.
      result = status;
    }
    // Reached on both paths, so what was prepared is given back even when the conversion failed or
    // the function returned an error.
    function->binding->DestroyArguments(prepared);
    return result;
  }

  static BindingProperty Text(const char* text) {
    BindingProperty value;
    value = text;
    return value;
  }
  static BindingProperty Number(uint64_t number) {
    BindingProperty value;
    value = number;
    return value;
  }

  RemotingServer server_;
  TestTransport transport_;
  RemotingRequestContext context_;
};

TEST_F(BuiltinsTest, RegisteredWithTheirTagsAndUsage) {
  struct Case {
    const char* name;
    // Square brackets mark arguments that may be left out, as Call("Help", {}) does in the next
    // test.
    const char* usage;
    size_t tags;
  };
  const Case cases[] = {
      {"Help", "Help [<target>] [<format>]", 1},
      {"Subscribe", "Subscribe <eventName> [<format>]", 1},
      {"Unsubscribe", "Unsubscribe <eventName>", 1},
      {"Cancel", "Cancel <asyncToken>", 2},
      {"AsyncStatus", "AsyncStatus <asyncToken>", 2},
      {"AsyncResult", "AsyncResult <asyncToken>", 2},
      {"AsyncDelete", "AsyncDelete <asyncToken>", 2},
      {"Exit", "Exit", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FunctionDescription* function = server_.FindFunction(c.name);
    // Stops the test, since the pointer is dereferenced below.
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(UsageLine(*function), c.usage);
    EXPECT_EQ(function->tags.size(), c.tags);
    // The common tag has to come first; where two tags are expected, just the count covers the
    // second.
    EXPECT_EQ(function->tags.front(), "$builtin");
    EXPECT_TRUE(function->threadSafe);
  }
}

TEST_F(BuiltinsTest, HelpListsBrieflyAndDescribesTargets) {
  // Without a target, Help answers a "functions" structure that maps names to one brief text each.
  const RemotingResult listing = Call("Help", {});
  ASSERT_TRUE(listing.Succeeded());
  EXPECT_EQ(listing.status.value.GetMember("functions").GetMember("Exit").AsString(),
            "Closes the connection.");

  const RemotingResult help = Call("Help", {Text("Help")});
  ASSERT_TRUE(help.Succeeded());
  // A reference into help, which therefore has to stay alive. The description is keyed by the
  // target's own name.
  const BindingProperty& described = help.status.value.GetMember("Help");
  EXPECT_EQ(described.GetMember("usage").AsString(), "Help [<target>] [<format>]");
  EXPECT_EQ(described.GetMember("arguments").Size(), 2u);

  // A target may also name a type; this one is described with its "values".
  const RemotingResult type = Call("Help", {Text("RemotingSerializedFormat")});
  EXPECT_TRUE(type.status.value.GetMember("RemotingSerializedFormat").HasMember("values"));

  const RemotingResult unknown = Call("Help", {Text("NoSuchThing")});
  EXPECT_FALSE(unknown.Succeeded());
  EXPECT_EQ(unknown.status.GetErrorMessage(), "Unknown function, type or event 'NoSuchThing'.");

  // Formats below Brief are the registry's own descriptions.
  const RemotingResult epytext = Call("Help", {Text("Exit"), Text("Epytext")});
  ASSERT_TRUE(epytext.Succeeded()) << epytext.status.GetErrorMessage();
  EXPECT_TRUE(epytext.status.value.IsString());
  const RemotingResult full = Call("Help", {Text("Exit"), Text("Full")});
  ASSERT_TRUE(full.Succeeded()) << full.status.GetErrorMessage();
  EXPECT_TRUE(full.status.value.IsStructure());

  // The test transport keeps exact names.
  EXPECT_FALSE(Call("Help", {Text("help")}).Succeeded());
}

// Cancel of an unknown token succeeds with an empty value, so cancelling an operation that is
// already gone is no error. The other three fail.
TEST_F(BuiltinsTest, AsynchronousOperationsOfUnknownTokens) {
  const RemotingResult cancel = Call("Cancel", {Number(5)});
  EXPECT_TRUE(cancel.Succeeded());
  EXPECT_TRUE(cancel.status.value.IsEmpty());
  for (const char* name : {"AsyncStatus", "AsyncResult", "AsyncDelete"}) {
    SCOPED_TRACE(name);
    const RemotingResult result = Call(name, {Number(5)});
    EXPECT_FALSE(result.Succeeded());
    EXPECT_EQ(result.status.GetErrorMessage(), "Unknown asynchronous operation.");
  }
}

TEST_F(BuiltinsTest, AsynchronousOperationFromStartToEnd) {
  RemotingApiInfo info;
  // The Location URLs checked below begin with this address.
  info.serverUrl = "http://127.0.0.1:1";
  server_.SetApiInfo(info);
  RegisterTransportBuiltins(server_, "Http", "", "/");
  // The cancel callbacks write here by reference, and server_ outlives this vector, so no
  // operation may still be running when the test returns.
  std::vector<uint32_t> cancelled;
  auto start = [&] {
    return server_.AddAsyncOperation(9, nullptr, [&](uint32_t t) { cancelled.push_back(t); })
        ->token;
  };
  auto stateOf = [&](uint32_t token) {
    const RemotingResult status = Call("AsyncStatus", {Number(token)});
    const BindingEnumValue* state = status.status.value.GetMember("state").AsEnum();
    // A missing state gives -1, so the comparison fails instead of dereferencing null.
    return state != nullptr ? state->value : -1;
  };
  auto url = [](const char* kind, uint32_t token) {
    return std::string("http://127.0.0.1:1/async/v1/") + kind + "/" + std::to_string(token);
  };

  // Running: the status names the result URL, the result points back.
  const uint32_t done = start();
  EXPECT_EQ(stateOf(done), static_cast<int32_t>(BindingAsyncState::Running));
  RemotingResult status = Call("HttpAsyncStatus", {Number(done)});
  EXPECT_TRUE(status.Succeeded());
  EXPECT_EQ(status.http.status, 0);
  EXPECT_EQ(status.http.headers["Location"], url("result", done));
  // The redirects swap with the state: while the operation runs, the result call answers 303 to
  // the status, and once it has ended, the status call answers 303 to the result.
  RemotingResult pending = Call("HttpAsyncResult", {Number(done)});
  EXPECT_EQ(pending.status.GetErrorMessage(), "The asynchronous operation is still in progress.");
  EXPECT_EQ(pending.http.status, 303);
  EXPECT_EQ(pending.http.headers["location"], url("status", done));

  // Succeeded: 303 to the result, which holds the stored value.
  BindingProperty value;
  value["delayMs"] = 5;
  ASSERT_TRUE(server_.FinishAsyncOperation(done, BindingAsyncState::Succeeded, value));
  status = Call("HttpAsyncStatus", {Number(done)});
  EXPECT_EQ(status.http.status, 303);
  EXPECT_EQ(status.http.headers["Location"], url("result", done));
  for (const char* name : {"AsyncResult", "HttpAsyncResult"}) {
    SCOPED_TRACE(name);
    // Both functions read the same token in turn, so fetching a result must not forget the
    // operation.
    const RemotingResult result = Call(name, {Number(done)});
    EXPECT_TRUE(result.Succeeded());
    EXPECT_EQ(result.status.value.GetMember("delayMs").AsInt64(), 5);
  }
  // Deleting a finished operation removes it at once, which makes its token unknown to the next
  // call.
  EXPECT_EQ(Call("HttpAsyncDelete", {Number(done)}).http.status, 0) << "forgotten";
  EXPECT_EQ(Call("HttpAsyncStatus", {Number(done)}).http.status, 404);

  // Deleted while running: cancelled (202), then ended by its owner.
  const uint32_t stopped = start();
  EXPECT_EQ(Call("HttpAsyncDelete", {Number(stopped)}).http.status, 202);
  // The owner's callback has run exactly once. The operation stays in Cancelling until the owner
  // finishes it, so its token remains valid here.
  EXPECT_EQ(cancelled, std::vector<uint32_t>{stopped});
  EXPECT_EQ(stateOf(stopped), static_cast<int32_t>(BindingAsyncState::Cancelling));
  ASSERT_TRUE(server_.FinishAsyncOperation(stopped, BindingAsyncState::Cancelled, {}));
  for (const char* name : {"AsyncResult", "HttpAsyncResult"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Call(name, {Number(stopped)}).status.GetErrorMessage(),
              "The asynchronous operation was cancelled.");
  }

  // Failed: the stored error with the failure flag.
  const uint32_t failed = start();
  // SetError builds the error structure that a failed call would carry; its value alone is stored,
  // and AsyncResult has to turn it back into a failure.
  BindingResult failure;
  failure.SetError("boom");
  ASSERT_TRUE(server_.FinishAsyncOperation(failed, BindingAsyncState::Failed, failure.value));
  const RemotingResult result = Call("AsyncResult", {Number(failed)});
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(result.status.GetErrorMessage(), "boom");
  ASSERT_TRUE(Call("AsyncDelete", {Number(failed)}).Succeeded());
  EXPECT_EQ(Call("AsyncStatus", {Number(failed)}).status.GetErrorMessage(),
            "Unknown asynchronous operation.");
}

TEST_F(BuiltinsTest, WorkOnTheConnectionWaitsForTheServerThread) {
  // Event names are checked during the call, so a bad one fails right away and queues nothing for
  // the connection.
  EXPECT_EQ(Call("Subscribe", {Text("NoSuchEvent")}).status.GetErrorMessage(),
            "Unknown event: NoSuchEvent");
  EXPECT_EQ(Call("Unsubscribe", {Text("NoSuchEvent")}).status.GetErrorMessage(),
            "Unknown event: NoSuchEvent");
  EXPECT_TRUE(context_.serverActions.empty());

  ASSERT_TRUE(Call("Exit", {}).Succeeded());
  // Exit has succeeded but the transport still reads: closing is merely queued.
  EXPECT_TRUE(transport_.IsReading());
  ASSERT_EQ(context_.serverActions.size(), 1u);
  // The test takes the server thread's part by running the queued action itself.
  context_.serverActions.front()(transport_);
  EXPECT_FALSE(transport_.IsReading());
}

TEST_F(BuiltinsTest, InProcessCallsAreRefused) {
  const RemotingResult result = Call("Help", {}, false);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_EQ(result.status.GetErrorMessage(), "This function in unavailable from this transport");
}

TEST_F(BuiltinsTest, TransportEndpointsFollowTheDocumentsPath) {
  RegisterTransportBuiltins(server_, "Http", "", "api");
  // The empty documents path registers no document functions, while the asynchronous ones are
  // still there.
  EXPECT_EQ(server_.FindFunction("HttpApiDocsV2"), nullptr);
  const FunctionDescription* status = server_.FindFunction("HttpAsyncStatus");
  ASSERT_NE(status, nullptr);
  // The base path "api" gains its leading slash, giving "/api/async/v1/status/{asyncToken}".
  EXPECT_EQ(server_.FindRestRoute(status)->Snapshot().path, "/api/async/v1/status/{asyncToken}");

  // The prefix keeps the two sets of names apart, so "Http" and "Http2" can be registered on one
  // server.
  RegisterTransportBuiltins(server_, "Http2", "swagger", "/");
  const FunctionDescription* v3 = server_.FindFunction("Http2ApiDocsV3");
  ASSERT_NE(v3, nullptr);
  EXPECT_EQ(server_.FindRestRoute(v3)->Snapshot().path, "/swagger/v3/openapi.json");
  // The HTTP variants report an unknown token as 404.
  EXPECT_EQ(Call("HttpAsyncStatus", {Number(7)}).http.status, 404);
  EXPECT_EQ(Call("HttpAsyncDelete", {Number(7)}).http.status, 404);
  EXPECT_EQ(Call("HttpAsyncResult", {Number(7)}).http.status, 404);
  const RemotingResult document = Call("Http2ApiDocsV2", {});
  EXPECT_EQ(document.status.value.GetMember("swagger").AsString(), "2.0");
}

}  // namespace
}  // namespace Kest
