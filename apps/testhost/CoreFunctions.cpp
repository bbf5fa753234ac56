// The simplest test endpoints: a fixed answer and an echo of any value.
#include "apps/testhost/TestFunctions.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {

void RegisterCoreFunctions(RemotingServer& server) {
  server
      .AddRestEndpoint(MakeRestFunctionName(HttpMethod::Get, "/test/v1/ping"),
                       [](RemotingRequestContext*) {
                         RemotingResult result;
                         result.status.value["pong"] = true;
                         return result;
                       })
      .Method(HttpMethod::Get)
      .Path("/test/v1/ping")
      .Description("Answers {\"pong\": true}.");

  // A handler taking a BindingProperty: any kind of value passes unchanged.
  server
      .AddRestEndpoint(MakeRestFunctionName(HttpMethod::Post, "/test/v1/echo"),
                       [](RemotingRequestContext*, const BindingProperty& value) {
                         return RemotingResult(value);
                       })
      .Method(HttpMethod::Post)
      .Path("/test/v1/echo")
      .BodyParameter("value", "Any value; returned unchanged")
      .Description("Returns its body unchanged.");
}

}  // namespace Kest
