/*
 * Changes region and locale in two phases: RequestChange registers a pending action and announces
 * it under a request id, and Acknowledge completes that id. The registered action is Apply, which
 * tells the modules and then fires the event with the new values.
 */
#include "kClient/api/RegionLocaleControl.h"

#include <mutex>

#include "foundation/Logger.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/ux/PendingUxRequests.h"
#include "kClient/core/RemoteAppModule.h"

namespace Kest::Client {

RegionLocaleControl::RegionLocaleControl(InstallSettings& settings, PendingUxRequests& pending,
                                         ModuleList modules, FireEvent fire)
    : settings_(settings),
      pending_(pending),
      modules_(std::move(modules)),
      fire_(std::move(fire)) {}

RegionLocale RegionLocaleControl::Get() const {
  RegionLocale current;
  current.region = settings_.GetRegion();
  current.locale = settings_.GetLocale();
  current.webRegion = settings_.GetWebRegion(current.region);
  current.webLanguage = InstallSettings::GetWebLanguage(current.locale);
  return current;
}

void RegionLocaleControl::RequestChange(std::string region, std::string locale) {
  // Held until the request event has been fired, so validation, registration and announcement form
  // one step for others taking this lock.
  std::lock_guard<std::mutex> lock(pending_.Lock());
  settings_.ValidateRegionLocale(region, locale);
  const uint32_t id =
      pending_.Register([this, region, locale] { Apply(region, locale); });
  BindingProperty data;
  data["requestId"] = uint64_t{id};
  data["region"] = region;
  data["locale"] = locale;
  fire_("/kestclient/region-locale/request", std::move(data));
}

void RegionLocaleControl::Acknowledge(uint32_t requestId) {
  if (!pending_.Complete(requestId)) {
    LogPrintf(kLogError, kLogDbg,
              "Attempted to ack region locale change requestId %u which is no longer pending.",
              requestId);
  }
}

void RegionLocaleControl::Apply(const std::string& region, const std::string& locale) {
  // The module list is fetched anew for each change, and every module hears of it before the event
  // goes out.
  for (RemoteAppModule* module : modules_()) module->OnRegionLocaleChanged(region, locale);
  BindingProperty data;
  data["region"] = region;
  data["locale"] = locale;
  // Derived from the new region passed in, not from the one settings_ currently reports.
  data["webRegion"] = settings_.GetWebRegion(region);
  data["webLanguage"] = InstallSettings::GetWebLanguage(locale);
  fire_("/kestclient/region-locale", std::move(data));
}

}  // namespace Kest::Client
