// Registration of the test host's functions; one function per
// *Functions.cpp file, each called once by main before the server starts.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "remoting/server/RestRegistration.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {

// Registers handler as the REST endpoint answering method on path.
template <typename Handler>
FunctionDefinition AddTestRoute(RemotingServer& server, HttpMethod method, std::string_view path,
                                Handler&& handler) {
  FunctionDefinition definition =
      server.AddRestEndpoint(MakeRestFunctionName(method, path), std::forward<Handler>(handler));
  definition.Method(method).Path(path);
  return definition;
}

// GET /test/v1/ping, POST /test/v1/echo and /test/v1/new-args, GET /test/v1/transport.
void RegisterCoreFunctions(RemotingServer& server);
// GET /test/v1/stream?size=N and /test/v1/slowstream?size=N; with a
// servedFile, GET /test/v1/file streams that file.
void RegisterStreamFunctions(RemotingServer& server, const std::string& servedFile);
// POST /test/v1/fire, /test/v1/fire-to-caller and the event "OnTestEvent".
void RegisterEventFunctions(RemotingServer& server);
// Test types (self- and mutually referencing), GET /Palette,
// GET /data-store/v1/system-settings/{+path}, POST /test/v1/trees,
// PUT /test/v1/points/{id} and the unrouted GetTestSampleFolder.
void RegisterDocsFunctions(RemotingServer& server);
// POST /test/v1/async?ms=N: an asynchronous operation that succeeds after N ms.
void RegisterAsyncFunctions(RemotingServer& server);
// GET /test/v1/bind/{id} and /test/v1/header, POST /test/v1/form, /multipart, /fail
// and /upload.
void RegisterBindingFunctions(RemotingServer& server);
// POST /test/v1/headers: the request's header map.
void RegisterHeaderFunctions(RemotingServer& server);
// PUT /kestclient/ux-load-complete and /kestclient/ux-state/ack, their
// state request topic, POST /test/v1/ux-request and GET /test/v1/ux-calls.
void RegisterUxFunctions(RemotingServer& server);
// POST /kestclient/new-args and GET /test/v1/last-new-args.
void RegisterSingletonFunctions(RemotingServer& server);
// The fixture plugin name's table (tests/plugins) and
// POST /test/v1/plugin-fixture/unregister; false for an unknown name.
bool RegisterPluginFixture(RemotingServer& server, std::string_view name);
// Destroys the fixture's module when it is still there.
void UnregisterPluginFixture();

}  // namespace Kest
