// Fuzzes the discovery client's readers of registry answers: a full-registry
// answer through ParseApplications (fetching all, and only cached names),
// a one-application answer through ParseApplication. Every instance read
// must write a registration body that is JSON again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <rapidjson/document.h>

#include "services/DiscoveryClient.h"

namespace {

// A client that is never started: its readers need no lock.
std::unique_ptr<Kest::DiscoveryClient> MakeClient(bool fetchAll) {
  Kest::DiscoveryClientOptions options;
  options.runWorker = false;
  options.fetchAllApplications = fetchAll;
  Kest::DiscoveryClientHooks hooks;
  hooks.clock = [] { return int64_t{1}; };
  hooks.seed = 1;
  return std::make_unique<Kest::DiscoveryClient>(options, hooks);
}

void CheckInstances(const Kest::DiscoveryClient& client) {
  for (const auto& [name, entry] : client.cache().applications) {
    for (const auto& [hostName, instance] : entry.instances) {
      if (hostName.empty() || hostName != instance.hostName) __builtin_trap();
      rapidjson::Document body;
      body.Parse(Kest::BuildInstanceJson(instance).c_str());
      if (body.HasParseError()) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rapidjson::Document document;
  document.Parse<rapidjson::kParseIterativeFlag>(reinterpret_cast<const char*>(data), size);
  if (document.HasParseError()) return 0;

  Kest::ApplicationCache previous;
  previous["store"];
  previous["chat"];
  for (bool fetchAll : {true, false}) {
    auto client = MakeClient(fetchAll);
    client->ParseApplications(Kest::GetJsonMember(document, "applications"), previous);
    client->ParseApplication(Kest::GetJsonMember(document, "application"));
    CheckInstances(*client);
  }
  return 0;
}
