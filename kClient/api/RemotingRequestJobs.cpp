/*
 * Turns a remoting request into a scheduler job and sees that it is answered even if that job
 * never runs. QueueRemotingRequest takes owner, caller and name from the request, puts the request
 * into a shared holder and queues a lambda that moves it on to the server. A holder that still
 * owns its request when it is destroyed sends the rejection.
 */
#include "kClient/api/RemotingRequestJobs.h"

#include <utility>

#include "foundation/Format.h"
#include "kClient/core/AppScheduler.h"
#include "remoting/binding/FunctionBinding.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestTransport.h"

namespace Kest::Client {
namespace {

constexpr const char* kExternalCaller = "external";
constexpr const char* kUnnamedJob = "???";

// A request between the callback and its job. Whoever drops it unrun
// answers it with the server's rejection: a job dropped by a stop (the
// main thread's pump after a quit, a stopping module, the scheduler's
// teardown) says the host is stopping; a queueing the scheduler refused,
// that no handler took it.
struct PendingRequest {
  PendingRequest(RemotingServer& owner, std::unique_ptr<RemotingRequest> pending)
      : server(owner), request(std::move(pending)) {}
  // Running the job moves the request out and leaves a null pointer, so nothing is rejected then;
  // a request still held here never ran.
  ~PendingRequest() {
    if (request) server.RejectRequest(std::move(request), reason);
  }
  RemotingServer& server;
  std::unique_ptr<RemotingRequest> request;
  const char* reason = kHostStoppingMessage;
};

std::string_view MethodName(const RemotingRequestContext& context) {
  if (context.method == static_cast<uint32_t>(HttpMethod::Other)) return context.methodText;
  return HttpMethodName(static_cast<HttpMethod>(context.method));
}

}  // namespace

RemotingRequestJob DescribeRemotingRequest(const RemotingRequest& request) {
  RemotingRequestJob job;
  const RemotingRequestContext* context = request.context;
  const RestRoute* route = request.route;
  // A request without a route of its own is described by the first of its calls.
  if (route == nullptr && !request.calls.empty()) route = request.calls.front().route;
  if (route != nullptr) {
    const std::string_view path =
        context != nullptr ? std::string_view(context->target) : std::string_view();
    // For "/chat/v1/me" the second slash is at 5, which gives the owner "chat"; "/help" has no
    // second slash and leaves the owner empty.
    const size_t next = path.size() < 2 ? std::string_view::npos : path.find('/', 1);
    if (next != std::string_view::npos) job.owner = path.substr(1, next - 1);
    job.name =
        Format("%1 %2", context != nullptr ? MethodName(*context) : std::string_view(), path);
  } else {
    const FunctionDescription* function = request.function;
    if (function == nullptr && !request.calls.empty()) function = request.calls.front().function;
    job.name = function != nullptr ? function->name : kUnnamedJob;
  }
  job.caller = kExternalCaller;
  // The type id must match first, as the static_cast below is valid only for an
  // HttpRequestContext.
  if (context != nullptr && request.contextTypeId == StaticTypeIds::kHttpRequestContext) {
    const auto& http = static_cast<const HttpRequestContext&>(*context);
    auto found = http.headers.find(kRequestSourceHeader);
    if (found != http.headers.end()) job.caller = found->second;
  }
  return job;
}

int32_t QueueRemotingRequest(AppScheduler& scheduler, RemotingServer& server,
                             std::unique_ptr<RemotingRequest> request) {
  if (request == nullptr) return 0;
  if (request->NothingToRun()) {
    server.RejectRequest(std::move(request));
    return 0;
  }
  // Must come before the move below, which leaves request null.
  const RemotingRequestJob job = DescribeRemotingRequest(*request);
  auto pending = std::make_shared<PendingRequest>(server, std::move(request));
  RemotingServer* target = &server;
  const int32_t id = scheduler.QueueJob(
      job.owner, job.caller, job.name,
      [pending, target] { target->ProcessRequest(std::move(pending->request)); },
      AppScheduler::Now(), false, false);
  // The local pending still holds the request after a refused queueing, so the rejection goes out
  // when this function returns, with the reason chosen here.
  if (id == 0 && !scheduler.IsStopping()) pending->reason = kNoHandlerMessage;
  return id;
}

}  // namespace Kest::Client
