/*
 * Checks how remoting requests are described as jobs and queued on a scheduler. The fixture builds
 * requests whose context notes the thread that destroys it, which tells the cases whether and
 * where a request was finished. Requests that are only described keep their context, so the case
 * frees it through Release; once a request goes to QueueRemotingRequest, the called side disposes
 * of the context, on success as on rejection.
 */
#include "kClient/api/RemotingRequestJobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "kClient/tests/ModuleTestHost.h"
#include "remoting/binding/FunctionBinding.h"
#include "remoting/server/RemotingRequest.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/server/RestTransport.h"
#include "services/tests/WorkingDirectory.h"

namespace Kest::Client {
namespace {

// Initialised at namespace scope, so this runs at start-up, before a fixture constructs its host.
const auto* const kEnvironment =
    Kest::Testing::InstallWorkingDirectory("kest-requests");

// Records the thread that releases it: the server drops the context of a
// completed request when no loop answers it.
struct TracedContext : HttpRequestContext {
  // With a null releasedOn nothing is recorded; otherwise the atomic must outlive the context.
  explicit TracedContext(std::atomic<std::thread::id>* releasedOn) : releasedOn(releasedOn) {}
  ~TracedContext() override {
    if (releasedOn != nullptr) releasedOn->store(std::this_thread::get_id());
  }
  std::atomic<std::thread::id>* releasedOn;
};

class RemotingRequestJobsTest : public ::testing::Test {
 protected:
  RemotingRequestJobsTest()
      : function_(host_.Server().AddFunction("GetKestclientAppPort", 0, true)),
        route_(function_) {}
  // The fixture owns the description that AddFunction returned. It is deleted in the destructor
  // body, while host_ and its server still exist.
  ~RemotingRequestJobsTest() override { delete function_; }

  // A REST request (as a call item when batched) with an owned context.
  std::unique_ptr<RemotingRequest> Rest(HttpMethod method, const char* target,
                                        bool batched = false) {
    auto request = std::make_unique<RemotingRequest>();
    auto* context = new TracedContext(&releasedOn_);
    context->method = static_cast<uint32_t>(method);
    context->target = target;
    request->context = context;
    // The request holds its context through a base pointer; this id tells readers that the object
    // is an HttpRequestContext.
    request->contextTypeId = StaticTypeIds::kHttpRequestContext;
    // A batched call has its route on the call item and none on the request, so a description has
    // to look in both places.
    if (batched) {
      request->calls.emplace_back();
      request->calls.back().route = &route_;
    } else {
      request->route = &route_;
      request->calls.emplace_back();  // nothing to run, but the request is queued
    }
    return request;
  }

  static void Release(RemotingRequest& request) {
    delete request.context;
    request.context = nullptr;
  }

  // The order of these members matters: function_ comes from host_'s server and route_ is built
  // from function_, and members are initialised from top to bottom.
  Testing::TestModuleHost host_;
  FunctionDescription* function_;
  RestRoute route_;
  // The default id stands for no thread, so finding it here means that the context has not been
  // released.
  std::atomic<std::thread::id> releasedOn_{};
};

TEST_F(RemotingRequestJobsTest, DescribesOwnerCallerAndName) {
  struct Case {
    const char* name;
    HttpMethod method;
    const char* target;
    bool batched;
    const char* owner;
    const char* job;
  };
  // The owner is the first path segment, but only when another one follows:
  // "/process-control/v1/quit" gives "process-control", "/help" gives "". The job name is the
  // method, a space and the target, so an empty target leaves "PUT " with its trailing space.
  const Case cases[] = {
      {"rest", HttpMethod::Get, "/kestclient/app-port", false, "kestclient",
       "GET /kestclient/app-port"},
      {"batched item", HttpMethod::Post, "/process-control/v1/quit", true, "process-control",
       "POST /process-control/v1/quit"},
      {"single segment", HttpMethod::Get, "/help", false, "", "GET /help"},
      {"empty path", HttpMethod::Put, "", false, "", "PUT "},
      {"one character", HttpMethod::Get, "/", false, "", "GET /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Rest(c.method, c.target, c.batched);
    const RemotingRequestJob job = DescribeRemotingRequest(*request);
    EXPECT_EQ(job.owner, c.owner);
    EXPECT_EQ(job.caller, "external");
    EXPECT_EQ(job.name, c.job);
    Release(*request);
  }

  RemotingRequest named;
  named.function = function_;
  EXPECT_EQ(DescribeRemotingRequest(named).name, "GetKestclientAppPort");
  EXPECT_EQ(DescribeRemotingRequest(named).owner, "");
  RemotingRequest unnamed;
  unnamed.calls.emplace_back();
  EXPECT_EQ(DescribeRemotingRequest(unnamed).name, "???");

  // The x-kest-source header replaces the default caller "external".
  auto sourced = Rest(HttpMethod::Get, "/kestclient/app-port");
  static_cast<HttpRequestContext*>(sourced->context)->headers["x-kest-source"] = "my-tool";
  EXPECT_EQ(DescribeRemotingRequest(*sourced).caller, "my-tool");
  Release(*sourced);
}

TEST_F(RemotingRequestJobsTest, RunsHostOwnersOnTheMainThreadAndRegistersTheSource) {
  auto request = Rest(HttpMethod::Get, "/kestclient/app-port");
  static_cast<HttpRequestContext*>(request->context)->headers["x-kest-source"] = "my-tool";
  EXPECT_EQ(host_.Scheduler().LookupCallerId("my-tool"), 0);
  std::thread server([&] {
    EXPECT_NE(QueueRemotingRequest(host_.Scheduler(), host_.Server(), std::move(request)), 0);
  });
  // Joined before the checks, so the request is already queued and its caller registered when they
  // run.
  server.join();
  EXPECT_NE(host_.Scheduler().LookupCallerId("my-tool"), 0);
  EXPECT_EQ(releasedOn_.load(), std::thread::id{});
  // Queuing alone ran nothing: the context lives until this pump, and its release on the pumping
  // thread shows that the job ran here and not on the thread that queued it.
  host_.Scheduler().PumpMainThreadJobs();
  EXPECT_EQ(releasedOn_.load(), std::this_thread::get_id());
}

TEST_F(RemotingRequestJobsTest, RequestsThatCannotRunAreRejectedNotLost) {
  // Registers "worker" first, so that the path "/worker/thing" names an owner that is known but
  // stopped.
  host_.Scheduler().GetCallerId(CallerKind::kModule, "worker", ThreadingModel::kSequential);
  host_.StartScheduler();
  host_.Scheduler().StopModuleByName("worker", {});
  auto refused = Rest(HttpMethod::Get, "/worker/thing");
  EXPECT_EQ(QueueRemotingRequest(host_.Scheduler(), host_.Server(), std::move(refused)), 0);
  EXPECT_EQ(releasedOn_.load(), std::this_thread::get_id());

  // Cleared so that the last check cannot pass on the value left by the refused request.
  releasedOn_ = std::thread::id{};
  // No route, no function and no call items: there is nothing to run, so this is rejected with 0
  // and the context is released before the call returns.
  auto empty = std::make_unique<RemotingRequest>();
  empty->context = new TracedContext(&releasedOn_);
  EXPECT_EQ(QueueRemotingRequest(host_.Scheduler(), host_.Server(), std::move(empty)), 0);
  EXPECT_EQ(releasedOn_.load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace Kest::Client
