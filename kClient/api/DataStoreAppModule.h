// The data-store module: read access to the system settings and read and
// write access to the install settings over the local API, every write
// announced as a resource event; it also stores a region and locale change.
//
// Main-thread module: its jobs, its region change and its registration run
// on the main thread, like the settings store's other users.
#pragma once

#include <string>

#include "foundation/Failure.h"
#include "kClient/core/RemoteAppModule.h"

namespace Kest::Client {

class InstallSettings;

// True when data stored at path would nest deeper in the settings file than
// its readers accept (the file's root and "install", then one level per
// path segment, then the value's own).
bool NestsPastTheReaders(const std::string& path, const BindingProperty& data);

class DataStoreAppModule final : public RemoteAppModule {
 public:
  // settings is borrowed and outlives the module.
  DataStoreAppModule(IModuleHost& host, InstallSettings& settings);
  ~DataStoreAppModule() override;

  // Stores region and the normalised locale, then saves.
  void OnRegionLocaleChanged(const std::string& region, const std::string& locale) override;
  void RegisterApi(RemotingServer& server) override;

  // The handlers of the four routes.
  BindingProperty GetSystemSetting(const std::string& path) const;
  BindingProperty GetInstallSetting(const std::string& path);
  // Stores, saves and announces data. Refused with a reason, changing
  // nothing, when the stored tree would nest deeper than the readers accept
  // (the settings file could not be read back; 400) or when
  // InstallSettings::SetValue refuses it (text that is not UTF-8: 400; the
  // value or the file past their bounds: 413; the file not written: 500);
  // the refusal's code is the HTTP status that answers it. A save that may
  // not survive a power cut is answered 500 but keeps and announces data.
  Failure SetInstallSetting(const std::string& path, const BindingProperty& data);
  const std::string& GetInstallDirectory() const;

 private:
  InstallSettings& settings_;
};

}  // namespace Kest::Client
