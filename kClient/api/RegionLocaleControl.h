// The player's region and locale as the host's endpoints see them: the
// current pair, and a change as a two-step handshake with the UX (a request
// event with an id; the UX's acknowledgement applies it). Headless, a change
// applies at once.
//
// Main thread (the host's endpoints); the pending-request table has its own
// lock, held from validation to the request event and while a change applies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kClient/core/HostApiTypes.h"
#include "remoting/binding/BindingProperty.h"

namespace Kest::Client {

class InstallSettings;
class PendingUxRequests;
class RemoteAppModule;

class RegionLocaleControl {
 public:
  // Fires a resource event for uri on its topic, then on "OnJsonApiEvent".
  using FireEvent = std::function<void(const char* uri, BindingProperty data)>;
  // The host's modules in list order.
  using ModuleList = std::function<const std::vector<RemoteAppModule*>&()>;

  // All borrowed; they outlive this object.
  RegionLocaleControl(InstallSettings& settings, PendingUxRequests& pending, ModuleList modules,
                      FireEvent fire);

  // The current pair from the install settings.
  RegionLocale Get() const;
  // Corrects the pair, keeps its apply action under a new request id and
  // fires "/kestclient/region-locale/request" with {requestId, region,
  // locale}.
  void RequestChange(std::string region, std::string locale);
  // Applies the change of requestId; logs an ERROR line when it is not
  // pending.
  void Acknowledge(uint32_t requestId);

 private:
  void Apply(const std::string& region, const std::string& locale);

  InstallSettings& settings_;
  PendingUxRequests& pending_;
  ModuleList modules_;
  FireEvent fire_;
};

}  // namespace Kest::Client
