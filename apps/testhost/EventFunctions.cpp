// Fires the test event with a caller's payload.
#include "apps/testhost/TestFunctions.h"

namespace Kest {

void RegisterEventFunctions(RemotingServer& server) {
  // Both handlers below look the event up by this exact name on each request, so the three strings
  // must change together.
  server.AddEvent("OnTestEvent", nullptr).SetDescription("Fired by POST /test/v1/fire.");
  // The handlers keep this pointer after the function has returned, so the server must outlive its
  // routes.
  RemotingServer* owner = &server;
  AddTestRoute(server, HttpMethod::Post, "/test/v1/fire",
               [owner](RemotingRequestContext*, const BindingProperty& payload) {
                 RemotingResult result;
                 const EventDescription* event = owner->FindEvent("OnTestEvent");
                 if (event == nullptr) {
                   result.SetError("Unknown event: OnTestEvent");
                   return result;
                 }
                 // The last argument picks the receiver; 0 stands for no particular connection.
                 owner->DispatchEvent(*event, payload, 0);
                 result.status.value["fired"] = true;
                 return result;
               })
      .BodyParameter("payload", "Payload of the event")
      .Description("Fires the event OnTestEvent with the body as payload.");
  AddTestRoute(server, HttpMethod::Post, "/test/v1/fire-to-caller",
               [owner](RemotingRequestContext* context, const BindingProperty& payload) {
                 RemotingResult result;
                 const EventDescription* event = owner->FindEvent("OnTestEvent");
                 // Id 0 has to be refused here: passed on, it would make the same untargeted
                 // dispatch as /test/v1/fire instead of reaching the caller alone.
                 if (event == nullptr || context == nullptr || context->connectionId == 0) {
                   result.SetError("No calling connection");
                   result.http.status = 400;
                   return result;
                 }
                 owner->DispatchEvent(*event, payload, context->connectionId);
                 result.status.value["fired"] = true;
                 return result;
               })
      .BodyParameter("payload", "Payload of the event")
      .Description("Fires the event OnTestEvent at the calling connection only.");
}

}  // namespace Kest
