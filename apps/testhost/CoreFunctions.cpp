// The simplest test endpoints: a fixed answer and an echo of any value.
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
}

}  // namespace Kest
