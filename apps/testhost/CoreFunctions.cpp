// The simplest test endpoints: a fixed answer, an echo of any value and the
// name of the connection's transport.
#include "apps/testhost/TestFunctions.h"

namespace Kest {

void RegisterCoreFunctions(RemotingServer& server) {
  AddTestRoute(server, HttpMethod::Get, "/test/v1/ping", [](RemotingRequestContext*) {
    RemotingResult result;
    result.status.value["pong"] = true;
    return result;
  }).Description("Answers {\"pong\": true}.");

  // A handler taking a BindingProperty: any kind of value passes unchanged.
  AddTestRoute(
      server, HttpMethod::Post, "/test/v1/echo",
      [](RemotingRequestContext*, const BindingProperty& value) { return RemotingResult(value); })
      .BodyParameter("value", "Any value; returned unchanged")
      .Description("Returns its body unchanged.");

  // Where a second instance hands its command-line arguments over.
  AddTestRoute(
      server, HttpMethod::Post, "/test/v1/new-args",
      [](RemotingRequestContext*, const BindingProperty& args) { return RemotingResult(args); })
      .BodyParameter("args", "The arguments; returned unchanged")
      .Description("Returns the arguments it was given.");

  AddTestRoute(server, HttpMethod::Get, "/test/v1/transport", [](RemotingRequestContext* context) {
    RemotingResult result;
    // The outermost transport's name, set before the request arrived.
    if (context != nullptr && context->transport != nullptr) {
      result.status.value["transport"] = context->transport->Outermost()->ProtocolName();
    }
    return result;
  }).Description("Answers {\"transport\": the connection's outermost protocol name}.");
}

}  // namespace Kest
