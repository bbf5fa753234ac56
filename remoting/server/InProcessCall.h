// In-process calls of registered remoting functions with the plugin C
// records: a PluginCall is matched against a REST route table, bound like an
// HTTP request and run on the calling thread; its RemotingResult comes back
// as a PluginResponse. Also firing a registered event with a plugin payload.
//
// Any thread; the route table is the caller's own copy and is only read.
#pragma once

#include <string_view>

#include "remoting/binding/PluginValues.h"
#include "remoting/server/RemotingFormats.h"

namespace Kest {

class BindingRegistry;
class RemotingResult;
class RestRouteTable;

// Error texts of in-process calls.
inline constexpr const char* kInvalidFunctionText = "Invalid function";
inline constexpr int32_t kInvalidFunctionStatus = 404;
inline constexpr const char* kUnsupportedBuiltinText = "Unsupported builtin function";
inline constexpr int32_t kBuiltinErrorStatus = 400;
inline constexpr const char* kExtraMessagePackText = "Extra MessgePack data found in body";
inline constexpr const char* kUnsupportedBodyTypeText = "Unsupported body content type";

// Case-insensitive prefixes: "application/x-msgpack" MessagePack,
// "application/json" and "application/vnd.api+json" JSON,
// "application/x-yaml" YAML; anything else None.
RemotingSerializedFormat RequestFormatFromContentType(std::string_view contentType);

// Calls the function that call's method and path select in routes. out is
// freed first and always answers (release = FreePluginResponse): "Invalid
// function" (404) without a match; a "$builtin" function through
// CallBuiltinFunction when registry is given; any other through
// CallBoundFunction. The caller owns call and its payloads.
void CallRemotingFunction(BindingRegistry* registry, PluginResponse* out, const PluginCall* call,
                          const RestRouteTable& routes);

// "Help" answers the full API description of registry; any other builtin
// "Unsupported builtin function" (400).
void CallBuiltinFunction(BindingRegistry& registry, PluginResponse& out,
                         std::string_view functionName);

// The answer for result: the error text of a failure, else the value; the
// explicit format, status, content type and headers as owned copies; a body
// stream is taken over and read through readBody (closeBody destroys it).
void ResultToPluginResponse(PluginResponse& out, RemotingResult& result,
                            const BindingRegistry* registry);

// Dispatches the registered event event->name with its payload to
// event->target (0 every subscriber). Unknown names and payloads that do not
// convert are dropped.
void FireRemotingEvent(BindingRegistry& registry, const PluginEvent* event);

}  // namespace Kest
