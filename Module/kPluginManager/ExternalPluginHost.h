// External plugin hosts: other processes that serve plugins over their own
// local API. A definition "name:password:uri" names a plugin and its host;
// the host record keeps what the host served (descriptions, OpenAPI
// document) and the types built from the document's component schemas.
//
// Threads: built and filled on the thread that initializes the plugin
// manager; read-only afterwards.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <thread>
#include <utility>
#include <vector>

#include "Module/kPluginManager/PluginDescriptionTypes.h"
#include "Module/kPluginManager/PluginName.h"
#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/FunctionBinding.h"
#include "remoting/binding/Registry.h"
#include "remoting/client/RemotingClient.h"
#include "remoting/server/RestRoutes.h"

namespace Kest::Client {

// One parsed "name:password:uri" definition.
struct ExternalPluginDefinition {
  std::string plugin;
  std::string password;  // may be empty: no credentials
  std::string uri;       // begins with "https://"
};

// Parses definitions in order into a table keyed by plugin name (a later
// definition of a plugin replaces the earlier one). False, with one error
// line, at the first invalid definition ("Invalid external plugin
// definition: %1", logged with its password redacted) or URI ("Invalid
// external plugin definition URI: %1").
bool ParseExternalPluginDefinitions(const std::vector<std::string>& definitions,
                                    std::unordered_map<std::string, ExternalPluginDefinition>& out);

// One external plugin host. The event thread alone drives remotingClient
// once it runs; destruction stops and joins it first.
struct ExternalPluginHost {
  ExternalPluginHost() = default;
  ExternalPluginHost(const ExternalPluginHost&) = delete;
  ExternalPluginHost& operator=(const ExternalPluginHost&) = delete;
  ~ExternalPluginHost();

  // Sets stopRequested, joins the event thread and destroys the client.
  void StopEventThread();

  std::string uri;
  std::string password;
  // Full plugin name to the description the host served (empty until
  // fetched).
  std::map<std::string, PluginDescriptionResource> descriptions;
  BindingProperty apiDocument;
  std::vector<std::unique_ptr<TypeDescription>> types;
  std::unordered_map<std::string, TypeDescription*> typesByName;
  std::unique_ptr<RemotingClient> remotingClient;
  std::thread eventThread;
  std::atomic<bool> stopRequested{false};
};

// "origin" with the host's URI, then "authorization" "Basic base64(kest:pw)"
// when the password is not empty.
std::vector<std::pair<std::string, std::string>> BuildExternalHostHeaders(
    const ExternalPluginHost& host);

// The type a schema names: "$ref" to a component schema of the host, the
// "type"/"format" pair, arrays and maps one level deep.
TypeIdentifier SchemaToTypeIdentifier(
    const BindingProperty& schema,
    const std::unordered_map<std::string, TypeDescription*>& typesByName);

// Fills the host's types from apiDocument "components"/"schemas".
void BuildExternalHostTypes(ExternalPluginHost& host);

// Argument locations of a forwarded function.
enum ExternalArgumentLocation : int32_t {
  kExternalArgumentOther = 0,  // sent as a query argument
  kExternalArgumentQuery = 1,
  kExternalArgumentPath = 2,  // already part of the call's path
  kExternalArgumentForm = 3,
  kExternalArgumentHeader = 4,
  kExternalArgumentBody = 5,
};

// One operation of a host's OpenAPI document as a plugin function.
struct ExternalOperation {
  std::unique_ptr<FunctionDescription> function;
  std::string path;        // the path item's key as written
  int32_t method = 0;      // PluginMethod; 8 for any other key
  std::string methodText;  // the key of a method 8
  std::vector<int32_t> locations;  // one per argument
  // The same path, method and locations as the function's REST route,
  // registered with no server.
  std::unique_ptr<RestRoute> route;
};

// Every operation under "/<shortName>/" of the host's document, by
// operationId (a repeated one replaces the earlier), in id order. Parameter
// types come from their "schema" when present; an OpenAPI 3 "requestBody"
// with JSON content adds the argument "body" (location 5).
std::vector<ExternalOperation> ExternalPluginOperations(const ExternalPluginHost& host,
                                                        std::string_view shortName);

// The backend plugin a resource URI names: its first character skipped, the
// text up to the next "/"; empty for an empty URI or segment.
PluginName PluginNameFromUri(std::string_view uri);

}  // namespace Kest::Client
