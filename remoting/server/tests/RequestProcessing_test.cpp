// ProcessRequest and ExecuteCall on a job thread, and the server's queues
// around Stop.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/server/TestTransport.h"
#include "remoting/server/TransportFunction.h"
#include "remoting/server/tests/ServerTestAccess.h"

namespace Kest {
namespace {

// Gives the tests a server that is bound and registered but not started, so they call
// ProcessRequest and ExecuteCall on their own thread and can check the results as soon as the call
// returns. The test transport fills in the request contexts.
class RequestProcessingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Bind("127.0.0.1", 0));
    server_.InitializeRegistry();
    transport_.Setup(true, "test", 1, 9, "127.0.0.1:1", nullptr, &server_);
  }

  // A request stamped by the transport, as a transport builds it.
  std::unique_ptr<RemotingRequest> NewRequest() {
    auto request = std::make_unique<RemotingRequest>();
    // The request holds the context as a raw pointer. A test that takes a finished request back
    // has to delete it, as CallsKeepTheirOwnOutcome does.
    request->context = new RemotingRequestContext();
    transport_.InitRequestContext(*request->context);
    // A marker that the routed calls should not see: while such a call runs, the target is its own
    // route's path.
    request->context->target = "/original";
    request->contextTypeId = StaticTypeIds::kRemotingRequestContext;
    request->connectionId = 9;
    return request;
  }

  // Converts the values into the argument pack of the function's binding. The result is either
  // handed on in a call's preparedArguments or, when a test passes it to ExecuteCall itself, freed
  // by that test with DestroyArguments after the last use.
  void* Prepare(FunctionDescription& function, std::vector<BindingProperty>& values,
                BindingResult& status) {
    std::vector<const BindingProperty*> pointers;
    for (const BindingProperty& value : values) pointers.push_back(&value);
    return function.binding->ConvertArguments(status, pointers, 0);
  }

  RemotingServer server_;
  TestTransport transport_;
};

TEST_F(RequestProcessingTest, EachCallSeesItsOwnTargetAndArgumentsOnlyWhileItRuns) {
  std::vector<std::string> seenTargets;
  std::vector<int64_t> seenArguments;
  server_
      .AddRestEndpoint("RoutedCall",
                       [&](RemotingRequestContext* context, int32_t value) {
                         seenTargets.push_back(context->target);
                         // The bound arguments are also readable through the context. Were those
                         // of the first call left in place, the second would find 4 at index 0
                         // instead of 5.
                         seenArguments.push_back(context->arguments.at(0).AsInt64());
                         return RemotingResult();
                       })
      .Method(HttpMethod::Post)
      .Path("/calls/routed");
  server_.AddNativeFunction("PlainCall", [&](int32_t value) {
    seenTargets.push_back("plain");
    return value + 1;
  });

  std::unique_ptr<RemotingRequest> request = NewRequest();
  const int32_t inputs[] = {4, 5, 6};
  const char* names[] = {"RoutedCall", "RoutedCall", "PlainCall"};
  for (int i = 0; i < 3; ++i) {
    // The reference is good only until the next emplace_back, which may move the vector's
    // elements.
    RpcCall& call = request->calls.emplace_back();
    call.function = server_.FindFunction(names[i]);
    ASSERT_NE(call.function, nullptr);
    call.argumentValues.emplace_back() = int64_t{inputs[i]};
    call.preparedArguments = Prepare(*call.function, call.argumentValues, call.status);
    ASSERT_TRUE(call.status.Succeeded());
  }
  // A call whose preparation failed has an error status and no argument pack, so it must not be
  // executed. Running it would add a second "plain" to the targets.
  RpcCall& skipped = request->calls.emplace_back();
  skipped.function = server_.FindFunction("PlainCall");
  skipped.status.SetError("failed while preparing");

  // Not started: the finished request is dropped after its calls ran.
  server_.ProcessRequest(std::move(request));
  EXPECT_EQ(seenTargets, (std::vector<std::string>{"/calls/routed", "/calls/routed", "plain"}));
  EXPECT_EQ(seenArguments, (std::vector<int64_t>{4, 5}));
}

TEST_F(RequestProcessingTest, CallsKeepTheirOwnOutcome) {
  // Odd input fails and even input is halved: 3 gives the error "odd" and 8 gives 4.
  server_.AddNativeFunction("Half", [](int32_t value) -> BindingResult {
    if (value % 2 != 0) return MakeBindingError("odd");
    BindingResult result;
    result.value = int64_t{value / 2};
    return result;
  });
  std::unique_ptr<RemotingRequest> request = NewRequest();
  // The failing call comes first: it must not stop the one after it.
  for (int32_t value : {3, 8}) {
    RpcCall& call = request->calls.emplace_back();
    call.function = server_.FindFunction("Half");
    call.argumentValues.emplace_back() = int64_t{value};
    call.preparedArguments = Prepare(*call.function, call.argumentValues, call.status);
    ASSERT_TRUE(call.status.Succeeded());
  }
  // The server is not started, so a finished request would be dropped. Holding completions keeps
  // it for TakeCompletions, and has to be set before ProcessRequest.
  RemotingServerTestAccess::HoldCompletions(server_);
  server_.ProcessRequest(std::move(request));
  std::deque<std::unique_ptr<RemotingRequest>> done =
      RemotingServerTestAccess::TakeCompletions(server_);
  ASSERT_EQ(done.size(), 1u);
  const std::vector<RpcCall>& calls = done[0]->calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].status.Succeeded());
  EXPECT_EQ(calls[0].status.GetErrorMessage(), "odd");
  EXPECT_TRUE(calls[1].status.Succeeded());
  EXPECT_EQ(calls[1].status.value.AsInt64(), 4);
  // The test owns the request it took, and with it the context. The pointer is cleared so that the
  // request is not destroyed with a dangling one.
  delete done[0]->context;
  done[0]->context = nullptr;
}

TEST_F(RequestProcessingTest, TransportFunctionsNeedATransport) {
  std::string seenProtocol;
  AddTransportFunction<int32_t>(
      server_, "WhichTransport",
      std::function<void(RemotingTransport&, RemotingResult&, int32_t)>(
          [&](RemotingTransport& transport, RemotingResult& result, int32_t value) {
            seenProtocol = transport.ProtocolName();
            result.status.value = int64_t{value};
          }));
  FunctionDescription* function = server_.FindFunction("WhichTransport");
  ASSERT_NE(function, nullptr);
  std::vector<BindingProperty> values(1);
  values[0] = int64_t{3};
  BindingResult status;
  void* prepared = Prepare(*function, values, status);
  ASSERT_TRUE(status.Succeeded());

  RemotingRequestContext context;
  transport_.InitRequestContext(context);
  // The transport is found through the context, which InitRequestContext filled in; the type id of
  // 0 does not prevent that.
  RemotingResult carried = server_.ExecuteCall(*function, &context, 0, prepared, 9);
  EXPECT_TRUE(carried.Succeeded());
  EXPECT_EQ(carried.status.value.AsInt64(), 3);
  EXPECT_EQ(seenProtocol, "test");

  // With no context there is no transport to pass, so the call fails with a message and an HTTP
  // status of its own. The same pack serves both calls because ExecuteCall does not free it.
  RemotingResult without = server_.ExecuteCall(*function, nullptr, 0, prepared, 9);
  EXPECT_FALSE(without.Succeeded());
  EXPECT_EQ(without.status.GetErrorMessage(), kNoTransportMessage);
  EXPECT_EQ(without.http.status, kNoTransportStatus);
  function->binding->DestroyArguments(prepared);
}

TEST_F(RequestProcessingTest, RestAdaptersGetTheContextOnlyWhenTheyAcceptItsKind) {
  RemotingRequestContext* seen = nullptr;
  server_.AddRestEndpoint("Contextual", [&](RemotingRequestContext* context) {
    seen = context;
    return RemotingResult();
  });
  FunctionDescription* function = server_.FindFunction("Contextual");
  ASSERT_NE(function, nullptr);
  RemotingRequestContext context;
  BindingResult status;
  std::vector<BindingProperty> none;
  void* prepared = Prepare(*function, none, status);
  server_.ExecuteCall(*function, &context, StaticTypeIds::kRemotingRequestContext, prepared, 9);
  // Comparing addresses shows that the handler gets the caller's context itself, not a copy.
  EXPECT_EQ(seen, &context);
  // Any transport's own context also satisfies the generic call context.
  seen = nullptr;
  server_.ExecuteCall(*function, &context, 0x466F9860, prepared, 9);
  EXPECT_EQ(seen, &context);
  function->binding->DestroyArguments(prepared);
}

TEST_F(RequestProcessingTest, StopWakesPublishersBlockedOnAFullQueue) {
  // Registered but not started: nothing takes the fired-event queue.
  server_.AddEvent("Flood", nullptr);
  const EventDescription* event = server_.FindEvent("Flood");
  ASSERT_NE(event, nullptr);
  BindingProperty payload;
  payload = int64_t{1};
  // Fills the queue exactly to its limit, so these calls return and the next one, on the publisher
  // thread, has to wait.
  for (size_t i = 0; i < kMaxQueuedEvents; ++i) server_.DispatchEvent(*event, payload, 0);
  std::atomic<bool> publishing{false};
  std::atomic<bool> returned{false};
  std::thread publisher([&] {
    publishing = true;
    server_.DispatchEvent(*event, payload, 0);
    returned = true;
  });
  // Waits at most 500 times 10 ms, about 5 seconds, so a thread that is slow to start shows as a
  // failed expectation and not as an endless loop.
  for (int i = 0; i < 500 && !publishing; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(publishing);
  // Time for the publisher to reach the wait on the full queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned);
  server_.Stop(true);
  for (int i = 0; i < 500 && !returned; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(returned);
  // Destroying a thread that was not joined ends the process, and its lambda refers to locals
  // here. The checks since it started are therefore EXPECT, which continues to this line, and not
  // ASSERT, which would return early.
  publisher.join();
}

}  // namespace
}  // namespace Kest
