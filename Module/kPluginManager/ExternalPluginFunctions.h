// Forwarded functions of externally served plugins: a PluginCall as an HTTP
// request to the external host, and the host's reply as a PluginResponse.
// Plain functions over their arguments; any thread.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Module/kPluginManager/ExternalPluginHost.h"
#include "Module/kPluginManager/PluginBinding.h"
#include "net/HttpClient.h"
#include "remoting/server/AnswerBudget.h"

namespace Kest::Client {

// The request of one forwarded call to baseUri: arguments matched to
// target's by position (path and null ones skipped) as JSON texts in the
// query, form body, headers or body; the call's path up to its first "?"; the call's
// headers except this host's credentials, "host", "content-length", the
// hop-by-hop ones and ":" pseudo-headers, then hostHeaders; a call body
// replaces a built one; a 5 s time-out. False with the conversion's message
// when an argument does not convert.
bool BuildExternalRequest(const ExternalCallTarget& target, const PluginCall& call,
                          const std::string& baseUri,
                          const std::vector<std::pair<std::string, std::string>>& hostHeaders,
                          HttpClient::Request& out, std::string& error);

// The reply as the answer of a call: the body parsed by its content type
// (JSON, YAML under either YAML media type, or MessagePack; JSON when none
// matches) or the parser's or client's error text; the reply's status (502
// for a successful reply that does not parse or convert, or whose tree would
// pass kHostResultTreeBytes); the headers
// copied but for the external host's CORS ones ("access-control-*").
// With a pool (the server's results), the tree is counted in it as it is
// read and the copy before it is made, and stays counted, the tree's bytes
// standing for the result made from the copy, until out is released (its
// release gives the share back); what the pool has not room for is answered
// 503 with kResultPoolBusyMessage, but for the copy of an answer the pool
// holds nothing beside, taken whether it fits or not.
void FillExternalResponse(PluginResponse& out, const HttpClient::Response& reply,
                          const BindingRegistry* registry,
                          const std::shared_ptr<ResultTreePool>& pool = nullptr);

// The C handler of every forwarded function; call->userData is its
// ExternalCallTarget.
void KEST_PLUGIN_CALL ForwardExternalOperation(PluginResponse* out, const PluginCall* call);

}  // namespace Kest::Client
