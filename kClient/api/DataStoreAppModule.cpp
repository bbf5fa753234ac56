/*
 * Serves reads of the system and install settings and writes to the install settings, all through
 * one borrowed InstallSettings. A write passes three stages: a depth check that refuses data the
 * settings file's readers could not take back, the store itself, and a resource event for what was
 * kept. The depth check works on numbers alone, adding the levels above the path to the depth of
 * the value. The routes are thin wrappers that call the module's own methods and put the answer
 * into a result.
 */
#include "kClient/api/DataStoreAppModule.h"

#include <algorithm>
#include <string_view>

#include "kClient/api/RouteRegistration.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/settings/SettingsTree.h"
#include "remoting/binding/ReaderLimits.h"
#include "remoting/server/EndpointRegistration.h"

namespace Kest::Client {

namespace {

constexpr const char* kInstallSettingsUri = "/data-store/v1/install-settings/";

// Nesting depth of value, counting only up to limit.
uint32_t Depth(const BindingProperty& value, uint32_t limit) {
  // Stops the recursion, so a very deep value costs at most limit nested calls. A scalar or an
  // empty collection counts 1; a structure holding a list holding a number counts 1 + 1 + 1 = 3.
  if (limit == 0) return 0;
  uint32_t deepest = 0;
  if (value.IsCollection()) {
    for (const BindingProperty& element : value.Elements()) {
      deepest = std::max(deepest, Depth(element, limit - 1));
    }
  } else if (const BindingMembers* members = value.Members()) {
    for (const auto& member : *members) deepest = std::max(deepest, Depth(member.second, limit - 1));
  }
  return deepest + 1;
}

}  // namespace

DataStoreAppModule::DataStoreAppModule(IModuleHost& host, InstallSettings& settings)
    : RemoteAppModule(host, "data-store", ThreadingModel::kMainThread), settings_(settings) {}

DataStoreAppModule::~DataStoreAppModule() = default;

void DataStoreAppModule::OnRegionLocaleChanged(const std::string& region,
                                               const std::string& locale) {
  settings_.SetRegionLocale(region, locale);
}

BindingProperty DataStoreAppModule::GetSystemSetting(const std::string& path) const {
  return GetValueAtPath(settings_.SystemSettings(), path);
}

BindingProperty DataStoreAppModule::GetInstallSetting(const std::string& path) {
  return GetValueAtPath(settings_.Root(), path);
}

namespace {

// Levels of the settings file above a value stored at path: the file's root,
// "install", then one per path segment.
uint32_t LevelsAbove(const std::string& path) {
  // A path has one segment more than it has slashes, hence 3 and not 2: "a/b" has one slash and
  // gives 4, for the root, "install", "a" and "b". An empty path still counts as one segment and
  // gives 3.
  return static_cast<uint32_t>(std::count(path.begin(), path.end(), '/')) + 3;
}

// Why data cannot be stored at path, naming the part that is too deep: the
// path when it leaves no level for a value, else the value.
Failure TooDeepRefusal(const std::string& path) {
  const uint32_t above = LevelsAbove(path);
  const int64_t segments = above - 2;
  const int64_t limit = kMaxReaderDepth;
  // Equality belongs here too, since even a scalar needs one level. Past this test kMaxReaderDepth
  // - above is at least 1, so the second message never offers zero or negative levels.
  if (above >= kMaxReaderDepth) {
    return Failure(400,
                   "The settings path is nested too deeply: its {segments} segments leave "
                   "no level for a value within the {limit} levels of the settings file",
                   segments, limit);
  }
  return Failure(400,
                 "The settings value is nested too deeply: under a path of {segments} "
                 "segments it may nest at most {levels} levels (the settings file holds "
                 "{limit})",
                 segments, static_cast<int64_t>(kMaxReaderDepth - above), limit);
}

}  // namespace

bool NestsPastTheReaders(const std::string& path, const BindingProperty& data) {
  // Depth stops counting at kMaxReaderDepth, but LevelsAbove is at least 3, so a value that
  // reaches that cap is still over the limit. A sum equal to the limit is accepted.
  return LevelsAbove(path) + Depth(data, kMaxReaderDepth) > kMaxReaderDepth;
}

Failure DataStoreAppModule::SetInstallSetting(const std::string& path,
                                              const BindingProperty& data) {
  // Checked before the store is touched, so a refusal here changes nothing and fires no event.
  if (NestsPastTheReaders(path, data)) return TooDeepRefusal(path);
  bool kept = false;
  Failure refused = settings_.SetValue(path, data, &kept);
  // A value kept with a failure (a save that may not survive a power cut) is
  // announced too: readers see it.
  if (!kept) return refused;

  PluginResourceEvent event;
  // The event names the resource by the same address the GET route answers, so path "a/b" gives
  // "/data-store/v1/install-settings/a/b". Its data is what the caller passed, not a fresh read of
  // the store.
  event.uri = kInstallSettingsUri + path;
  event.eventType = PluginResourceEventType::Update;
  event.data.Assign(data);
  TraceEventFired("Update " + event.uri, static_cast<uint32_t>(CallerId()));
  PostEvent("OnJsonApiEvent", event, 0);
  // May still hold a failure after the event was posted; callers must not read a failure as proof
  // that nothing was stored.
  return refused;
}

const std::string& DataStoreAppModule::GetInstallDirectory() const {
  return settings_.InstallDirectory();
}

void DataStoreAppModule::RegisterApi(RemotingServer& server) {
  // The handlers capture this, so the module has to outlive every call to these routes. The path
  // arrives as one string, slashes included, and is the same string the depth check counts.
  server
      .AddEndpoint(HttpMethod::Get, "/data-store/v1/system-settings/{+path}",
                   [this](RemotingRequestContext*, const std::string& path) {
                     RemotingResult result;
                     result.status.value = GetSystemSetting(path);
                     return result;
                   })
      .PathParameter("path", "The path to the settings key")
      .Description("Get the setting for the specified key.");
  server
      .AddEndpoint(HttpMethod::Get, "/data-store/v1/install-settings/{+path}",
                   [this](RemotingRequestContext*, const std::string& path) {
                     RemotingResult result;
                     result.status.value = GetInstallSetting(path);
                     return result;
                   })
      .PathParameter("path", "The path to the settings key")
      .Description("Get the data for the specified key from the install settings.");
  server
      .AddEndpoint(
          HttpMethod::Post, "/data-store/v1/install-settings/{+path}",
          [this](RemotingRequestContext*, const std::string& path, const BindingProperty& data) {
            return RefusalResult(SetInstallSetting(path, data));
          })
      .PathParameter("path", "The path to the settings key")
      .BodyParameter("data", "The data to assign to the key")
      .Description("Set the data for the specified key from the install settings.");
  server
      .AddEndpoint(HttpMethod::Get, "/data-store/v1/install-dir",
                   [this](RemotingRequestContext*) {
                     RemotingResult result;
                     result.status.value = GetInstallDirectory();
                     return result;
                   })
      .Description("Gets the current install directory (used internally.)");
}

}  // namespace Kest::Client
