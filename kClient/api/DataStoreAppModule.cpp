#include "kClient/api/DataStoreAppModule.h"

#include <algorithm>
#include <string_view>

#include "kClient/settings/InstallSettings.h"
#include "kClient/settings/SettingsTree.h"
#include "remoting/binding/ReaderLimits.h"
#include "remoting/server/EndpointRegistration.h"

namespace Kest::Client {

namespace {

constexpr const char* kInstallSettingsUri = "/data-store/v1/install-settings/";

// Nesting depth of value, counting only up to limit.
uint32_t Depth(const BindingProperty& value, uint32_t limit) {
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

bool NestsPastTheReaders(const std::string& path, const BindingProperty& data) {
  const uint32_t segments = static_cast<uint32_t>(std::count(path.begin(), path.end(), '/')) + 1;
  return segments + 2 + Depth(data, kMaxReaderDepth) > kMaxReaderDepth;
}

Failure DataStoreAppModule::SetInstallSetting(const std::string& path,
                                              const BindingProperty& data) {
  if (NestsPastTheReaders(path, data)) {
    return Failure(400, "The settings path is nested too deeply");
  }
  Failure refused = settings_.SetValue(path, data);
  if (refused.HasMessage()) return refused;

  PluginResourceEvent event;
  event.uri = kInstallSettingsUri + path;
  event.eventType = PluginResourceEventType::Update;
  event.data.Assign(data);
  TraceEventFired("Update " + event.uri, static_cast<uint32_t>(CallerId()));
  PostEvent("OnJsonApiEvent", event, 0);
  return Failure();
}

const std::string& DataStoreAppModule::GetInstallDirectory() const {
  return settings_.InstallDirectory();
}

void DataStoreAppModule::RegisterApi(RemotingServer& server) {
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
            RemotingResult result;
            const Failure refused = SetInstallSetting(path, data);
            if (refused.HasMessage()) {
              result.SetError(refused.GetMessage());
              result.http.status = refused.code;
            }
            return result;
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
