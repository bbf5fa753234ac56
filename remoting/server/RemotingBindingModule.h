// RemotingBindingModule: a plugin's C API table (kest_plugin_abi.h) as
// ordinary remoting functions, types and events of the server, so HTTP,
// WebSocket and in-process callers reach a plugin function like any other
// endpoint. Each registered function calls the plugin through a Caller; a
// streamed answer body reads from the plugin through a PluginBodyStream.
// Both count in the module's CallGuard: destroying the module waits for the
// calls and reads in flight, and afterwards every call answers "Function no
// longer available" (404) and every read fails. The functions, types and
// events stay registered.
//
// Registration runs on the registering thread; Callers and streams run on
// job and server threads; the module is destroyed on the plugin host's
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/binding/PluginValues.h"
#include "remoting/server/CallGuard.h"
#include "remoting/server/RemotingRequest.h"

namespace Kest {

class BindingRegistry;
class FunctionDefinition;
class RemotingServer;
struct RemotingRequestContext;
struct TypeDescription;

inline constexpr const char* kFunctionUnavailableText = "Function no longer available";
inline constexpr int32_t kFunctionUnavailableStatus = 404;
// The tag every function registered from a plugin table carries first.
inline constexpr const char* kRemotingBindingModuleTag = "$remoting-binding-module";

class RemotingBindingModule {
 public:
  // The callable stored with each function of the table.
  class Caller {
   public:
    Caller(void* userData, PluginFunctionHandler handler, std::vector<std::string> argumentNames,
           std::shared_ptr<CallGuard> state);

    // Calls the plugin's handler with values (one per argument, in
    // declaration order) and what context tells of the request (method,
    // path, connection, and the headers of an HTTP request; null: none).
    // Runs on the calling thread.
    RemotingResult operator()(RemotingRequestContext* context,
                              const std::vector<BindingProperty>& values,
                              const BindingRegistry* registry) const;

   private:
    void* userData_;
    PluginFunctionHandler handler_;
    std::vector<std::string> argumentNames_;
    std::shared_ptr<CallGuard> state_;
  };

  RemotingBindingModule();
  RemotingBindingModule(const RemotingBindingModule&) = delete;
  RemotingBindingModule& operator=(const RemotingBindingModule&) = delete;
  // Disables the state: waits for calls and reads in flight.
  ~RemotingBindingModule();

  const std::shared_ptr<CallGuard>& State() const { return state_; }
  // The reason the table was refused, empty when it was registered.
  const std::string& Refusal() const { return refusal_; }

 private:
  friend std::unique_ptr<RemotingBindingModule> RegisterPluginApi(
      RemotingServer&, const PluginApiTable*, const std::function<void(std::string_view)>&);

  std::shared_ptr<CallGuard> state_;
  std::string refusal_;
};

// A plugin answer's streamed body: reads call readBody while the state is
// open (each read counted in it) and fail afterwards; a read that reports
// more bytes than the buffer holds fails. Destroying it calls closeBody
// once, while the state is open.
class PluginBodyStream final : public BodyStream {
 public:
  PluginBodyStream(PluginReadBodyFunction read, PluginCloseBodyFunction close, uint64_t size,
                   void* context, std::shared_ptr<CallGuard> state);
  bool Read(uint8_t* buffer, uint32_t& length, bool& more) override;
  uint64_t Size() override { return size_; }

 private:
  GuardedCallback<uint8_t*, uint32_t*, uint8_t*> read_;
  uint64_t size_;
};

// The text logged when a table is refused: "Refused the plugin's API table:
// %1." with the reason.
std::string PluginTableRefusalText(std::string_view reason);

// Checks the table (CheckPluginApiTable); a refused table is logged through
// log with PluginTableRefusalText and registers nothing. Otherwise its
// types, events and functions are registered in that order. Always a
// module; null table: nothing to register.
std::unique_ptr<RemotingBindingModule> RegisterPluginApi(
    RemotingServer& server, const PluginApiTable* table,
    const std::function<void(std::string_view)>& log);

// Each function record in list order whose name is not registered yet, as a
// REST endpoint that calls the plugin through a Caller. Before a call, the
// values of scalar arguments are checked and turned into their declared
// kind (a query's "3" becomes 3), enum values (names or numbers) become
// enumerator names, and a missing required value fails. Checked tables only.
void RegisterPluginFunctions(RemotingServer& server, RemotingBindingModule& module,
                             const PluginApiTable& table);

// Copies the record into the function's description and its route: method
// (8 with its text), path as given, privilege, arguments with locations and
// resolved types, return type, texts, tags after "$remoting-binding-module",
// identity lists appended to the route's.
void RegisterPluginFunction(FunctionDefinition& definition, const PluginFunctionRecord& record,
                            const BindingRegistry& types);

// The plugin's answer as a result: its error, or its body converted under
// the name "<result>"; explicit format, status, content type and headers
// (names lower-cased, a repeated name replacing the earlier value); a
// streamed body as a PluginBodyStream over state. The response stays the
// caller's to release.
void PluginResponseToResult(RemotingResult& result, const PluginResponse& response,
                            const std::shared_ptr<CallGuard>& state);

}  // namespace Kest
