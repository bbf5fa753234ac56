// The UX's side of the host's API, as ux-standin uses it: the load report,
// the state request topic and the acknowledgement, plus a test route that
// fires a state request and one that lists what the UX called.
#include <mutex>
#include <vector>

#include "apps/testhost/TestFunctions.h"

namespace Kest {
namespace {

// The event is registered and looked up under this text, and ux-standin subscribes with its own
// literal copy, so a change here must be made there too.
constexpr const char* kStateRequestTopic = "OnJsonApiEvent_kestclient_ux-state_request";

// Shared by the route handlers, which can run at the same time on the request pool's threads; lock
// guards both nextId and log.
struct UxCalls {
  std::mutex lock;
  uint32_t nextId = 0;
  BindingProperty log;  // collection of texts
};

}  // namespace

void RegisterUxFunctions(RemotingServer& server) {
  // Static, so the handlers can use it without capturing it and it outlives this call.
  static UxCalls calls;
  // Done before a request can arrive, so ux-calls has a collection to answer even when the UX has
  // called nothing.
  calls.log.MakeCollection();
  server.AddEvent(kStateRequestTopic, nullptr).SetDescription("UX state requests.");
  // The ux-request handler keeps this pointer after the function returns; main joins the pool
  // before it destroys the server.
  RemotingServer* owner = &server;
  AddTestRoute(server, HttpMethod::Put, "/kestclient/ux-load-complete",
               [](RemotingRequestContext*) {
                 std::lock_guard<std::mutex> guard(calls.lock);
                 calls.log.Append() = "load-complete";
                 return RemotingResult();
               })
      .Description("The UX reports its load.");
  AddTestRoute(server, HttpMethod::Put, "/kestclient/ux-state/ack",
               [](RemotingRequestContext*, const BindingProperty& requestId) {
                 std::lock_guard<std::mutex> guard(calls.lock);
                 // Ids count from 0, so the acknowledgement of the first request is logged as "ack
                 // 0".
                 calls.log.Append() = "ack " + std::to_string(requestId.ToInt64(-1));
                 return RemotingResult();
               })
      .BodyParameter("requestId", "The acknowledged request")
      .Description("The UX acknowledges a state request.");
  AddTestRoute(server, HttpMethod::Post, "/test/v1/ux-request",
               [owner](RemotingRequestContext*, const BindingProperty& state) {
                 RemotingResult result;
                 BindingProperty payload;
                 payload["uri"] = "/kestclient/ux-state/request";
                 payload["eventType"] = "Update";
                 {
                   // Event and answer must carry the same id, so it is read twice under one lock
                   // and raised only at the second use: the first call sends and returns 0, the
                   // next 1. The lock ends before the dispatch, which therefore never holds up an
                   // acknowledgement.
                   std::lock_guard<std::mutex> guard(calls.lock);
                   payload["data"]["requestId"] = static_cast<uint64_t>(calls.nextId);
                   result.status.value["requestId"] = static_cast<uint64_t>(calls.nextId++);
                 }
                 payload["data"]["state"] = state.AsString();
                 // If the event is not found, nothing is sent, yet the caller still gets an id and
                 // that number is used up.
                 if (const EventDescription* event = owner->FindEvent(kStateRequestTopic)) {
                   owner->DispatchEvent(*event, payload, 0);
                 }
                 return result;
               })
      .BodyParameter("state", "The state the UX is asked for")
      .Description("Fires a UX state request.");
  AddTestRoute(server, HttpMethod::Get, "/test/v1/ux-calls",
               [](RemotingRequestContext*) {
                 RemotingResult result;
                 std::lock_guard<std::mutex> guard(calls.lock);
                 result.status.value = calls.log;
                 return result;
               })
      .Description("What the UX called, in order.");
}

}  // namespace Kest
