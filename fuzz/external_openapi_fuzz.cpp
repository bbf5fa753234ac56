// Fuzzes what an external plugin host's OpenAPI document becomes: its
// component schemas as types and its operations under "/ext/" as plugin
// functions.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Module/kPluginManager/ExternalPluginHost.h"
#include "remoting/binding/JsonReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Kest;
  BindingResult parsed = ParseJson(std::string(reinterpret_cast<const char*>(data), size));
  if (!parsed.Succeeded()) return 0;
  Client::ExternalPluginHost host;
  host.apiDocument = std::move(parsed.value);
  Client::BuildExternalHostTypes(host);
  for (const Client::ExternalOperation& operation : Client::ExternalPluginOperations(host, "ext")) {
    if (operation.locations.size() != operation.function->arguments.size()) __builtin_trap();
  }
  return 0;
}
