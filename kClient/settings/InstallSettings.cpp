/*
 * Holds the install settings as a tree in memory and rewrites their whole YAML file after a
 * change. The constructor first settles the tree, from the legacy files if there is no settings
 * file yet, and then repairs region and locale against the system tree. After that the setters
 * edit the live tree in place, render it to text and pass the text to SaveText. A setter's change
 * that cannot be rendered is taken back, since it would make the later renderings of the same tree
 * fail too.
 */
#include "kClient/settings/InstallSettings.h"

#include "foundation/FatalReport.h"
#include "foundation/JsonEscape.h"
#include "foundation/Logger.h"
#include "foundation/Path.h"
#include "kClient/settings/SettingsTree.h"
#include "remoting/binding/YamlWriter.h"

namespace Kest::Client {

// The start reads back any file the host writes.
static_assert(kMaxInstallSettingsFileBytes <= kMaxSettingsFileBytes);

InstallSettings::InstallSettings(TelemetryEventContext* telemetry, std::string installDirectory,
                                 std::string settingsPath, const BindingProperty& system,
                                 const BindingProperty& install,
                                 LegacyUserSettingsImporter importer, bool importLegacy)
    : system_(system),
      install_(install),
      telemetry_(telemetry),
      settingsPath_(std::move(settingsPath)),
      installDirectory_(std::move(installDirectory)),
      importer_(std::move(importer)) {
  // The order matters: the import replaces the whole install tree, and ApplyDefaults then checks
  // whatever tree results, whether passed in or imported.
  RemoveDeadSaveFiles(settingsPath_);
  if (importLegacy && !FileExists(settingsPath_.c_str())) ImportLegacySettings();
  ApplyDefaults();
}

BindingProperty& InstallSettings::Root() { return install_["install"]; }

const BindingProperty& InstallSettings::GetInstall() const { return install_.GetMember("install"); }

std::string InstallSettings::GetRegion() const {
  return GetInstall().GetMember("globals").GetMember("region").ToString();
}

// Normalised on reading because ApplyDefaults accepts a stored locale by its normalised form but
// leaves the stored text as it is.
std::string InstallSettings::GetLocale() const {
  return NormaliseLocale(GetInstall().GetMember("globals").GetMember("locale").ToString());
}

const BindingProperty& InstallSettings::RegionRecord(const std::string& region) const {
  return system_.GetMember("region_data").GetMember(region);
}

std::string InstallSettings::GetWebRegion(const std::string& region) const {
  return RegionRecord(region).GetMember("web_region").ToString();
}

// "en_US" gives "en". An empty locale gives an empty text, since substr accepts a start equal to
// the length.
std::string InstallSettings::GetWebLanguage(const std::string& locale) {
  return locale.substr(0, 2);
}

// The locale's availability is not checked here. The copy of globals is taken before the
// assignment because globals refers to the live tree.
bool InstallSettings::SetLocale(const std::string& locale) {
  BindingProperty& globals = Root()["globals"];
  BindingProperty previous = globals;
  globals["locale"] = NormaliseLocale(locale);
  return SaveChange(globals, std::move(previous));
}

// One copy of globals covers both members, so region and locale are written together and undone
// together.
bool InstallSettings::SetRegionLocale(const std::string& region, const std::string& locale) {
  BindingProperty& globals = Root()["globals"];
  BindingProperty previous = globals;
  globals["region"] = region;
  globals["locale"] = NormaliseLocale(locale);
  return SaveChange(globals, std::move(previous));
}

// Searches the lists of all regions, not just the player's, so a locale passes if one region
// offers it. The comparison is exact, so callers normalise first. Entries that are not text are
// skipped.
bool InstallSettings::IsLocaleAvailable(const std::string& locale) const {
  const BindingMembers* regions = system_.GetMember("region_data").Members();
  if (regions == nullptr) return false;
  for (const auto& [name, record] : *regions) {
    for (const BindingProperty& available : record.GetMember("available_locales").Elements()) {
      if (available.IsString() && available.AsString() == locale) return true;
    }
  }
  return false;
}

// The region is corrected first because the locale's fallback is read from the corrected region's
// record. A default missing from the system settings gives an empty text here; ending the process
// over it is left to ApplyDefaults.
void InstallSettings::ValidateRegionLocale(std::string& region, std::string& locale) const {
  if (!system_.GetMember("region_data").HasMember(region)) {
    LogPrintf(kLogError, kLogDbg, "specified region, '%s', is invalid",
              EscapeControlCharacters(region).c_str());
    region = system_.GetMember("default_region").ToString();
  }
  locale = NormaliseLocale(locale);
  if (IsLocaleAvailable(locale)) return;
  LogPrintf(kLogError, kLogDbg, "specified locale, '%s', is invalid for region, '%s'",
            EscapeControlCharacters(locale).c_str(), EscapeControlCharacters(region).c_str());
  locale = RegionRecord(region).GetMember("default_locale").ToString();
}

bool InstallSettings::Save() { return !SaveText(SettingsFileText(install_)).HasMessage(); }

// Renders the tree once and uses that text for both the check and the write. A failed rendering
// still goes to SaveText, so that it is reported like other failed saves. If only the write fails,
// the tree keeps the new value and a later Save can store it.
bool InstallSettings::SaveChange(BindingProperty& node, BindingProperty previous) {
  const MaybeType<Failure, std::string> text = SettingsFileText(install_);
  if (text.IsFailure()) node = std::move(previous);
  return !SaveText(text).HasMessage();
}

namespace {

// The refusal of a write whose value or path the file cannot hold: 400 for
// text that is not UTF-8, 500 for an emitter that failed.
Failure UnwritableRefusal(const Failure& written, const char* what) {
  if (written.code == kYamlTextNotUtf8) {
    return Failure(400, "{reason}, so the install settings cannot hold {what}",
                   std::string(written.GetMessage()), what);
  }
  return Failure(500, "The install settings were not saved: {reason}",
                 std::string(written.GetMessage()));
}

}  // namespace

// Text that is not UTF-8 is refused here, by the settings write, and not by
// the body readers: the file is YAML, which must be UTF-8, and its writer
// cannot write such text, while other routes and their peers keep passing
// texts through JSON, MessagePack and request paths as they always have.
Failure InstallSettings::SetValue(std::string_view path, const BindingProperty& value, bool* kept) {
  // Set before the first return, so that each early refusal reports the value as not kept.
  if (kept != nullptr) *kept = false;
  // The value is rendered alone first, to measure it and to tell a bad value from a bad path. The
  // tree is still untouched, so these refusals have nothing to undo.
  const MaybeType<Failure, std::string> valueText = SettingsFileText(value);
  if (valueText.IsFailure()) return UnwritableRefusal(valueText.GetFailure(), "the value");
  const size_t valueBytes = valueText.GetValue().size();
  // A value of exactly the limit passes: by default 262144 bytes are accepted and 262145 refused.
  if (valueBytes > maxValueBytes_) {
    return Failure(
        413, "The value takes {bytes} bytes, more than the {limit} an install setting may hold",
        valueBytes, maxValueBytes_);
  }
  // Kept to undo a change that is refused or not saved.
  BindingProperty previous = Root();
  BindingProperty* node = &Root();
  size_t start = 0;
  // Walks one member per turn. For "globals/region" the first turn finds the slash at 7, takes
  // "globals" and sets start to 8; the second finds none, takes "region" and stops. An empty path
  // names a member with an empty name, so the install node itself is not replaced.
  for (;;) {
    const size_t slash = path.find('/', start);
    node =
        &(*node)[std::string(path.substr(start, slash == path.npos ? path.npos : slash - start))];
    if (slash == path.npos) break;
    start = slash + 1;
  }
  node->Assign(value);
  // The whole file is rendered again because many small values, or a deep path with its
  // indentation, can pass the file bound although each value passed its own.
  const MaybeType<Failure, std::string> text = SettingsFileText(install_);
  Failure refused;
  if (text.IsFailure()) {
    // The value has already been rendered on its own, so a failure now is put down to the member
    // names from the path.
    refused = UnwritableRefusal(text.GetFailure(), "the settings path");
  } else if (text.GetValue().size() > maxFileBytes_) {
    refused = Failure(
        413, "The install settings would take {bytes} bytes, more than their limit of {limit}",
        text.GetValue().size(), maxFileBytes_);
  } else if (Failure failed = SaveText(text); failed.code == kSettingsSaveNotDurable) {
    // The file holds the value: the tree keeps it too.
    if (kept != nullptr) *kept = true;
    // Returns past the rollback below: undoing the tree here would make it differ from the file
    // just written.
    return Failure(500,
                   "The install settings were saved, but may not survive a power cut: {reason}",
                   std::string(failed.GetMessage()));
  } else if (failed.HasMessage()) {
    refused = Failure(500, "The install settings were not saved: {reason}",
                      std::string(failed.GetMessage()));
  }
  if (refused.HasMessage()) {
    // Restores the whole install node, which also removes members the walk created on the way. The
    // node pointer must not be used after this.
    Root() = std::move(previous);
  } else if (kept != nullptr) {
    *kept = true;
  }
  // Without a message this is the success answer.
  return refused;
}

// A save that is merely not durable counts as a failure here too: the event is sent, and Save
// returns false although the file was written.
Failure InstallSettings::SaveText(const MaybeType<Failure, std::string>& text) {
  Failure failed = WriteSettingsText(text, settingsPath_);
  if (failed.HasMessage() && telemetry_ != nullptr) {
    telemetry_->SendEvent("settings__event", {{"event_name", "save_user_settings_failed"}});
  }
  return failed;
}

// The handler runs before this returns, so the callers' lambdas may capture locals by reference.
// It is not called for a missing or unreadable file, which leaves those locals as they were.
void InstallSettings::ReadLegacySettingsFile(
    BindingProperty& target, const char* fileName,
    const std::function<void(BindingProperty&, const KUPS::Common::SettingsFile&)>& handler) {
  const std::string root = installDirectory_ + "/KUPS";
  const std::string path = root + "/system/" + fileName;
  if (!PathExists(path.c_str())) return;
  auto file = KUPS::Common::SettingsFile::Create(root, fileName);
  if (file == nullptr) {
    LogPrintf(kLogError, kLogDbg, "Failed to read settings file '%s'", path.c_str());
    return;
  }
  handler(target, *file);
}

// Builds a separate tree and moves it in at the end. Without the legacy files region and locale
// stay empty, and ValidateRegionLocale turns them into the system defaults.
void InstallSettings::ImportLegacySettings() {
  BindingProperty tree;
  tree.MakeStructure();
  std::string locale;
  std::string region;
  ReadLegacySettingsFile(tree, "locale.cfg",
                         [&locale](BindingProperty&, const KUPS::Common::SettingsFile& file) {
                           locale = NormaliseLocale(file.Get("locale"));
                         });
  ReadLegacySettingsFile(tree, "system.cfg",
                         [&region](BindingProperty&, const KUPS::Common::SettingsFile& file) {
                           region = file.Get("Region");
                         });
  ValidateRegionLocale(region, locale);
  BindingProperty& globals = tree["install"]["globals"];
  globals["locale"] = locale;
  globals["region"] = region;
  // Read after globals is filled, so the importer receives a node that already holds region and
  // locale.
  ReadLegacySettingsFile(tree["install"], "user.cfg",
                         [this](BindingProperty& install, const KUPS::Common::SettingsFile& file) {
                           if (importer_) importer_(install, file);
                         });
  install_ = std::move(tree);
  // Written here because ApplyDefaults saves only when it changes something, and a valid import
  // gives it nothing to change.
  WriteSettingsFile(install_, settingsPath_);
}

// The region is settled before the locale, whose default comes from that region's record. A locale
// that some region offers is kept even when the region was just replaced.
void InstallSettings::ApplyDefaults() {
  BindingProperty& globals = Root()["globals"];
  const BindingProperty& regions = system_.GetMember("region_data");
  bool changed = false;
  if (!globals.HasMember("region") || !regions.HasMember(globals.GetMember("region").ToString())) {
    if (!system_.HasMember("default_region")) FatalAssertionFailure("ALE-F0C5341E");
    globals["region"] = system_.GetMember("default_region").ToString();
    changed = true;
  }
  if (!globals.HasMember("locale") ||
      !IsLocaleAvailable(NormaliseLocale(globals.GetMember("locale").ToString()))) {
    const BindingProperty& record = RegionRecord(globals.GetMember("region").ToString());
    if (!record.HasMember("default_locale")) FatalAssertionFailure("ALE-9B74F61F");
    globals["locale"] = record.GetMember("default_locale").ToString();
    changed = true;
  }
  // One save covers both repairs. If it fails, the repaired values still serve this run.
  if (changed) Save();
}

}  // namespace Kest::Client
