// The host's response hook for the local API's HTTP transports, and the
// record builders of the remoting trace file (SchedulerTraceWriter). Both
// run on the server thread; the builders are stateless.
#pragma once

#include <cstdint>
#include <string>

#include "services/SchedulerTraceWriter.h"

namespace Kest {

// Records the exchange when the developer switch is on and the writer's
// remoting file is open, then logs unsuccessful responses of known methods
// ("Remoting| HTTP Response <status> to <method> '<route template>'"): with
// the switch on, below 200 and 404 at OKAY in GEN, 300-399 at WARN in DBG,
// other 400 and above at ERROR in DBG; with it off, every status outside
// 200-299 except 404 at ERROR in DBG. The lines go through
// HttpResponseLogLimiter, per connection. writer may be null.
void OnHttpResponse(bool developerOptions, SchedulerTraceWriter* writer,
                    const HttpResponseData& response, const HttpRequestContext& context);

// The route's path template, else the called function's name, else "-":
// never the request path, which may carry a token.
std::string RouteTemplateForLog(const HttpRequestContext& context);

// One record of the remoting file, without separator. nowMs is the response
// time in milliseconds since 1970. Secret header values, token path
// parameters and secret options in a body of texts are "<redacted>".
std::string FormatHttpExchangeRecord(const HttpResponseData& response,
                                     const HttpRequestContext& context, uint64_t nowMs);
std::string FormatWebSocketExchangeRecord(const WebSocketExchange& exchange, uint64_t nowMs);

}  // namespace Kest
