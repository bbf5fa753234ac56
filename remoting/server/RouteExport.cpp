/*
 * Flattens routes into a linked array of C records that a plugin can walk. Export indexes the
 * caller's records by name, gives records_ and routes_ their final size, then fills record i and
 * its backing storage routes_[i] together. The records hold raw pointers into that storage, so a
 * vector or string there must not grow or change once its address is taken. Another Export
 * replaces both vectors and with them what the last one returned.
 */
#include "remoting/server/RouteExport.h"

#include <cstddef>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "remoting/server/RestRoutes.h"

namespace Kest {

namespace {

// The description part of a function record: every field before handler.
constexpr size_t kDescriptionBytes = offsetof(PluginFunctionRecord, handler);

// The unsigned cast lets one range check cover everything: 8 stays 8, while 9 or a negative value
// wrapped to a huge one gives 0.
int32_t RouteMethodCode(HttpMethod method) {
  const auto code = static_cast<uint32_t>(method);
  return code >= 1 && code <= 8 ? static_cast<int32_t>(code) : 0;
}

}  // namespace

RouteExport::Result RouteExport::Export(std::span<const RestRoute* const> routes,
                                        const PluginFunctionRecord* records, uint32_t count) {
  // The first record of each name; the walk is bounded by count.
  std::unordered_map<std::string_view, const PluginFunctionRecord*> byName;
  const PluginFunctionRecord* record = records;
  for (uint32_t i = 0; i < count && record != nullptr; ++i, record = record->next) {
    const char* name = record->name;
    // try_emplace leaves an existing entry alone, so the first record of a duplicated name wins.
    // The keys are views of the callers' names, which must outlive this call.
    if (name != nullptr) byName.try_emplace(name, record);
  }

  records_.assign(routes.size(), PluginFunctionRecord{});
  routes_.clear();
  routes_.resize(routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    const RestRoute& route = *routes[i];
    const RestRouteFields fields = route.Snapshot();
    Route& storage = routes_[i];
    PluginFunctionRecord& out = records_[i];

    const auto found = byName.find(route.function->name);
    // This raw copy has to come before the assignments below, which then replace whatever link it
    // brought along.
    if (found != byName.end()) std::memcpy(&out, found->second, kDescriptionBytes);
    out.next = i + 1 < routes.size() ? &records_[i + 1] : nullptr;

    storage.path = fields.path;
    storage.customMethod = fields.customMethod;
    storage.locations.resize(fields.argumentLocations.size());
    for (size_t a = 0; a < storage.locations.size(); ++a) {
      const auto code = static_cast<uint32_t>(fields.argumentLocations[a]);
      storage.locations[a].location = code >= 1 && code <= 5 ? static_cast<int32_t>(code) : 0;
      storage.locations[a].next =
          a + 1 < storage.locations.size() ? &storage.locations[a + 1] : nullptr;
    }
    const RemotingIdentityAlternatives& required = route.requiredIdentities;
    storage.names.resize(required.size());
    storage.alternatives.resize(required.size());
    for (size_t a = 0; a < required.size(); ++a) {
      Names& names = storage.names[a];
      // The texts are copied before any c_str() is taken, so the pointers refer to this export's
      // own strings and not to the route's.
      names.texts = required[a];
      names.pointers.reserve(names.texts.size());
      for (const std::string& name : names.texts) names.pointers.push_back(name.c_str());
      PluginIdentityList& list = storage.alternatives[a];
      list.names = names.pointers.empty() ? nullptr : names.pointers.data();
      list.count = static_cast<uint32_t>(names.pointers.size());
      list.next = a + 1 < required.size() ? &storage.alternatives[a + 1] : nullptr;
    }

    out.handler = nullptr;
    out.argumentLocations = storage.locations.empty() ? nullptr : storage.locations.data();
    out.path = storage.path.c_str();
    out.method = RouteMethodCode(fields.method);
    out.privilege = route.privilege;
    out.identityLists = storage.alternatives.empty() ? nullptr : storage.alternatives.data();
    out.identityListCount = static_cast<uint32_t>(storage.alternatives.size());
    out.methodText = storage.customMethod.c_str();
  }
  return {records_.empty() ? nullptr : records_.data(), static_cast<uint32_t>(records_.size())};
}

}  // namespace Kest
