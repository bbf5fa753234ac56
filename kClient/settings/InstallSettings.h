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

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "KUPS/Common/SettingsFile.h"
#include "foundation/Failure.h"
#include "foundation/TelemetryEventContext.h"
#include "remoting/binding/BindingProperty.h"
#include "services/TelemetrySettings.h"

namespace Kest::Client {

// Bounds of what callers may store (the data-store's writes). Real values are
// a region, a locale, flags and identifiers of a few bytes, and real files a
// few KiB; every change rewrites the whole file and the host keeps it in
// memory, so an unbounded one would make each later write and start slow.
// Most bytes of one value's settings-file text:
inline constexpr size_t kMaxInstallSettingValueBytes = size_t{256} << 10;
// Most bytes of the install settings file a caller's write may leave (a
// tree nested as deep as the readers allow takes about 2 MB of indentation):
inline constexpr size_t kMaxInstallSettingsFileBytes = size_t{4} << 20;

// Copies what the legacy "user.cfg" holds into the install node being built.
using LegacyUserSettingsImporter =
    std::function<void(BindingProperty& install, const KUPS::Common::SettingsFile& userSettings)>;

class InstallSettings final : public IInstallSettings {
 public:
  // Copies the trees; imports the legacy settings when settingsPath names no
  // file and importLegacy (writing the result there; without importLegacy
  // the defaults below are used), then fills a missing or unknown region
  // and locale from the system defaults (saving when it changed them). No
  // default_region, or no default_locale for the chosen region, when one is
  // needed ends the process ("ALE-F0C5341E", "ALE-9B74F61F"). `telemetry`
  // is borrowed (may be null) and receives the save-failure event.
  InstallSettings(TelemetryEventContext* telemetry, std::string installDirectory,
                  std::string settingsPath, const BindingProperty& system,
                  const BindingProperty& install, LegacyUserSettingsImporter importer,
                  bool importLegacy = true);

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

  // Store the normalised locale (and the region as given), then Save. A
  // change the file cannot hold (text that is not UTF-8) is undone, so later
  // saves still work, and reported as a failed save.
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

  // Stores value at the "/"-separated member path under "install" (members
  // made as needed; a scalar on the way becomes a structure) and saves. A
  // write is refused with its reason, and the tree and the file stay as they
  // were, when its value or path holds text that is not UTF-8 (code 400),
  // when the value's text passes the value bound or the file would pass the
  // file bound (413), or when the file cannot be written (500, reported as
  // Save does). When the file was written but its folder could not be synced
  // after, the value stays in the tree and the file, and the answer is 500
  // "The install settings were saved, but may not survive a power cut: ...".
  // `kept` (may be null) is set to whether the tree holds the value.
  Failure SetValue(std::string_view path, const BindingProperty& value, bool* kept = nullptr);
  // The bounds of SetValue; kMaxInstallSettingValueBytes and
  // kMaxInstallSettingsFileBytes unless changed (tests use small ones).
  void SetWriteBounds(size_t valueBytes, size_t fileBytes) {
    maxValueBytes_ = valueBytes;
    maxFileBytes_ = fileBytes;
  }

 private:
  // Writes text to the settings path; on failure (a tree the file cannot
  // hold included) as Save, returning why.
  Failure SaveText(const MaybeType<Failure, std::string>& text);
  // Saves after a change made at node, whose value before it was previous;
  // a tree the file cannot hold gets previous back. As Save.
  bool SaveChange(BindingProperty& node, BindingProperty previous);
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
  size_t maxValueBytes_ = kMaxInstallSettingValueBytes;  // bytes of one value's text
  size_t maxFileBytes_ = kMaxInstallSettingsFileBytes;   // bytes of the file's text
};

}  // namespace Kest::Client
