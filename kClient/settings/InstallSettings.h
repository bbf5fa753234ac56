// InstallSettings: the settings store. It holds the system settings (the
// tree of system.yaml, never changed) and the install settings (a YAML file
// per installation whose root member is "install": the player's region and
// locale, patcher flags, telemetry identity), and writes the latter back
// after every change. When the install settings file does not exist yet it
// imports the settings of a legacy installation from "KUPS/system/*.cfg".
//
// No lock: built and used on the main thread only (the host's endpoints and
// the data-store module run their jobs there).
#pragma once

#include <functional>
#include <string>

#include "KUPS/Common/SettingsFile.h"
#include "remoting/binding/BindingProperty.h"
#include "services/TelemetryEventContext.h"
#include "services/TelemetrySettings.h"

namespace Kest::Client {

// Copies what the legacy "user.cfg" holds into the install node being built.
using LegacyUserSettingsImporter =
    std::function<void(BindingProperty& install, const KUPS::Common::SettingsFile& userSettings)>;

class InstallSettings final : public IInstallSettings {
 public:
  // Copies the trees; imports the legacy settings when settingsPath names no
  // file (writing the result there), then fills a missing or unknown region
  // and locale from the system defaults (saving when it changed them). No
  // default_region, or no default_locale for the chosen region, when one is
  // needed ends the process ("ALE-F0C5341E", "ALE-9B74F61F"). `telemetry`
  // is borrowed (may be null) and receives the save-failure event.
  InstallSettings(TelemetryEventContext* telemetry, std::string installDirectory,
                  std::string settingsPath, const BindingProperty& system,
                  const BindingProperty& install, LegacyUserSettingsImporter importer);

  // The "install" member, created when missing; change it, then Save.
  BindingProperty& Root() override;
  // The "install" member read-only (the empty value when missing).
  const BindingProperty& GetInstall() const;
  const BindingProperty& SystemSettings() const override { return system_; }
  const std::string& InstallDirectory() const { return installDirectory_; }
  const std::string& SettingsPath() const { return settingsPath_; }

  // install.globals.region as text ("" when missing).
  std::string GetRegion() const override;
  // install.globals.locale through NormaliseLocale.
  std::string GetLocale() const override;
  // region_data.<region>.web_region of the system settings, as text.
  std::string GetWebRegion(const std::string& region) const;
  // The first two characters of locale (fewer when it is shorter).
  static std::string GetWebLanguage(const std::string& locale);

  // Store the normalised locale (and the region as given), then Save.
  bool SetLocale(const std::string& locale);
  bool SetRegionLocale(const std::string& region, const std::string& locale);

  // Corrects a pair in place: an unknown region becomes default_region, the
  // locale its normalised form, and a locale no region offers the region's
  // default_locale; each correction logs an ERROR line.
  void ValidateRegionLocale(std::string& region, std::string& locale) const;
  // True when any region's available_locales holds locale exactly.
  bool IsLocaleAvailable(const std::string& locale) const;

  // Writes the install tree to the settings path. On failure sends the
  // telemetry event "settings__event" (event_name "save_user_settings_failed")
  // and returns false; the tree keeps its values.
  bool Save() override;

 private:
  void ImportLegacySettings();
  void ApplyDefaults();
  // Calls handler with the opened "KUPS/system/<fileName>"; skips a missing
  // file and logs one that cannot be read.
  void ReadLegacySettingsFile(BindingProperty& target, const char* fileName,
                              const std::function<void(BindingProperty&,
                                                       const KUPS::Common::SettingsFile&)>& handler);
  const BindingProperty& RegionRecord(const std::string& region) const;

  BindingProperty system_;           // never changed after construction
  BindingProperty install_;          // root member "install"
  TelemetryEventContext* telemetry_; // borrowed, may be null
  std::string settingsPath_;
  std::string installDirectory_;
  LegacyUserSettingsImporter importer_;
};

}  // namespace Kest::Client
