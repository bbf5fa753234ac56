// What the start-up builds and keeps for the whole run, in the order it is
// built. Members are destroyed in reverse order of declaration, which is the
// tear-down order: an early exit destroys what exists so far. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/host/BuiltInModules.h"
#include "foundation/FileLog.h"
#include "foundation/PlatformServices.h"
#include "Module/kPluginManager/WadFileSystem.h"
#include "kClient/Application.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/settings/ProductIdentity.h"
#include "kClient/settings/SettingsTree.h"
#include "kClient/RunResultAction.h"
#include "remoting/binding/BindingProperty.h"
#include "services/TelemetrySender.h"
#include "services/Tracing.h"

namespace Kest::Host {

// Ends the socket library when the start-up had started it.
class WinsockGuard {
 public:
  WinsockGuard() = default;
  WinsockGuard(const WinsockGuard&) = delete;
  WinsockGuard& operator=(const WinsockGuard&) = delete;
  ~WinsockGuard() {
    if (started_) ShutdownWinsock();
  }
  void Start() { started_ = StartWinsock() == 0; }

 private:
  bool started_ = false;
};

// The file providers of the run: the legacy reader's (when it serves a
// release), the default provider, then the WAD file system's. Tear-down
// empties the table, then destroys the WAD file system.
class FileProviderGuard {
 public:
  FileProviderGuard() = default;
  FileProviderGuard(const FileProviderGuard&) = delete;
  FileProviderGuard& operator=(const FileProviderGuard&) = delete;
  ~FileProviderGuard();
  // With a deploy path, starts the legacy reader there (once per process)
  // for "KestClient"; when it cannot serve the release it has logged and
  // marked the release for soft repair: false, nothing registered. Then
  // registers the default provider and a new WAD file system in place of an
  // earlier one; true.
  bool InitFileProviders(const std::optional<std::string>& deployPath);

 private:
  bool registered_ = false;
  std::unique_ptr<Client::WadFileSystem> wadFileSystem_;
};

// Tells the caller which Application runs: once built, and null again before
// it is destroyed.
class ApplicationNotice {
 public:
  using Callback = std::function<void(Client::Application*)>;
  ApplicationNotice() = default;
  ApplicationNotice(const ApplicationNotice&) = delete;
  ApplicationNotice& operator=(const ApplicationNotice&) = delete;
  ~ApplicationNotice() {
    if (callback_) callback_(nullptr);
  }
  void Announce(Callback callback, Client::Application& application) {
    callback_ = std::move(callback);
    if (callback_) callback_(&application);
  }

 private:
  Callback callback_;
};

struct StartupState {
  std::vector<std::string> arguments;         // extended by the start-up steps
  std::vector<std::string> initialArguments;  // as given; used for restarts
  std::string initialWorkingDirectory;
  std::string workingDirectory;
  BindingProperty systemSettings;
  std::string localSettingsPath;
  Client::SettingsFileRead localSettings;  // value empty when the file was not read
  bool clientPatcherAvailable = false;
  bool gamePatcherAvailable = false;
  bool regional = false;  // the regional login front-end ran
  bool legacyMode = false;
  Client::ProductIdentity identity;
  std::optional<Client::InstalledRelease> requestedRelease;  // legacy mode only
  Client::DeadMansSwitch deadMansSwitch;
  std::string versionText;
  bool headless = false;
  bool ignorePluginVersions = false;
  bool mockBackendPlugins = false;
  bool validateUx = false;
  std::string logDirectory;  // app.log_dir with the "--log-subdir" part
  std::string logName;
  std::unique_ptr<FileLog> fileLog;
  std::optional<std::string> repairTarget;
  bool softRepair = false;  // the launcher found a release that needs recovery
  WinsockGuard winsock;
  std::string machineId;
  std::unique_ptr<TelemetrySender> telemetry;
  std::unique_ptr<Client::InstallSettings> settings;
  std::string crashReportAppId;
  std::optional<std::string> legacyRuntimePath;  // the deploy folder the reader serves
  FileProviderGuard fileProviders;
  Client::ApplicationOptions options;
  std::string manifestName;
  std::string buildInfoText;
  std::unique_ptr<Tracing> tracing;
  std::unique_ptr<Client::Application> application;
  BuiltInModules modules;
  ApplicationNotice applicationNotice;
  Client::RunResult runResult;
};

}  // namespace Kest::Host
