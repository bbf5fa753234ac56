// POST /test/v1/headers: the request's header map as the transport built it
// (pseudo-headers, joined cookies and trailers included).
#include "apps/testhost/TestFunctions.h"
#include "remoting/server/RestTransport.h"

namespace Kest {

void RegisterHeaderFunctions(RemotingServer& server) {
  AddTestRoute(server, HttpMethod::Post, "/test/v1/headers", [](RemotingRequestContext* context) {
    RemotingResult result;
    BindingProperty& headers = result.status.value["headers"];
    headers.MakeStructure();
    if (auto* rest = dynamic_cast<RestRequestContext*>(context)) {
      for (const auto& [name, value] : rest->headers) {
        // The caller's credentials are not echoed.
        headers[name] = name == "authorization" ? std::string("<redacted>") : value;
      }
    }
    return result;
  }).Description("Answers the request's header map; any body is ignored.");
}

}  // namespace Kest
