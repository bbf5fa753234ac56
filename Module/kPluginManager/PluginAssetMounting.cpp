// The plugins' asset bundles: mounted into the WAD file system at the
// module's start and after a region or locale change, unmounted at its
// stop. Main thread.
#include <atomic>
#include <chrono>

#include "Module/kPluginManager/PluginFileSystem.h"
#include "Module/kPluginManager/PluginLog.h"
#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "Module/kPluginManager/PluginPhase.h"
#include "Module/kPluginManager/WadFileSystem.h"
#include "kClient/settings/InstallSettings.h"

namespace Kest::Client {
namespace {

// The process-wide mount counter: mountOrder takes its next value. Never
// reset; atomic because several modules could exist in one process.
std::atomic<int32_t> mountCounter{0};

}  // namespace

// Null has two causes: an empty path, which is silent, and a file without a usable key, which is
// logged.
WadVerificationKey LoadPluginWadKey(const std::string& pemPath) {
  if (pemPath.empty()) return nullptr;
  WadVerificationKey key = LoadWadVerificationKey(pemPath);
  if (!key) {
    PluginLog(kLogError, "Asset bundles cannot be verified: %1 holds no RSA-2048 public key.",
              pemPath);
  }
  return key;
}

void PluginManagerAppModule::MountAllWADFiles() {
  ScopedPhase phase("Mounting WAD files");
  const auto start = std::chrono::steady_clock::now();
  // Bundles go in by the order of bindings_; UnmountAllWADFiles walks the same list backwards.
  for (const std::unique_ptr<PluginBinding>& binding : bindings_) MountWADFile(binding.get());
  PluginLog(kLogAlways, "Mounted all WAD files in %1$.3f milliseconds.",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
}

void PluginManagerAppModule::MountWADFile(PluginBinding* binding) {
  if (binding == nullptr) {
    PluginLog(kLogError, "MountWADFile() called with a null pb");
    return;
  }
  const PluginDescription& d = binding->description;
  // A plugin without any bundles leaves here, before it opens a phase or takes a mount number.
  if (d.globalAssetBundles.empty() && d.perLocaleAssetBundles.empty()) return;
  size_t localeCount = 0;
  {
    ScopedPhase phase("Mounting WAD files for " + d.name.fullName);
    for (const std::string& bundle : d.globalAssetBundles) {
      ScopedPhase bundlePhase("Mounting " + bundle);
      MountAssetBundle(*binding, bundle);
    }
    if (!d.perLocaleAssetBundles.empty()) {
      const std::string locale = settings_ != nullptr ? settings_->GetLocale() : std::string();
      // The locale must match a key exactly. Without an entry localeCount stays 0, so a plugin
      // that has nothing for this locale is not reported as incomplete.
      auto found = d.perLocaleAssetBundles.find(locale);
      if (found != d.perLocaleAssetBundles.end()) {
        for (const std::string& bundle : found->second) {
          ScopedPhase bundlePhase("Mounting " + bundle);
          MountAssetBundle(*binding, bundle);
        }
        localeCount = found->second.size();
      }
    }
  }
  // The number is taken only when something is mounted, so a plugin whose bundles all failed uses
  // none up. The first plugin gets 0, and one mounted again after an unmount gets a new, higher
  // number.
  if (!binding->mountedBundles.empty()) binding->mountOrder = mountCounter++;
  // With two global bundles and one for the locale, three entries are expected; if one fails, 2
  // differs from 3 and the summary is logged. The comparison assumes mountedBundles was empty at
  // the start, as leftovers of another locale would be counted too.
  if (binding->mountedBundles.size() != d.globalAssetBundles.size() + localeCount) {
    PluginLog(kLogError, "Could not mount all asset bundles for %1", d.name.fullName);
  }
}

void PluginManagerAppModule::MountAssetBundle(PluginBinding& binding, const std::string& bundle) {
  const std::string& fullName = binding.Name().fullName;
  // A bundle listed twice is mounted once: its one entry could not unmount
  // a second copy.
  if (binding.mountedBundles.count(bundle) != 0) return;
  WadFileSystem* fileSystem = WadFileSystem::Current();
  // A bundle names one file in the plugin's folder, nothing above it.
  if (fileSystem != nullptr && IsPlainPathSegment(bundle)) {
    // Candidates are tried in the order given and the first that mounts ends the search. A failed
    // candidate is passed over silently; the error below appears only when none worked.
    for (const std::string& candidate : fileSystem_.GetArchivePathCandidates(fullName, bundle)) {
      if (fileSystem->Mount(candidate, LogWadChunkCorruption, wadKey_)) {
        // The path that was really mounted is recorded, because UnmountWADFile has to name that
        // same path.
        binding.mountedBundles[bundle] = candidate;
        return;
      }
    }
  }
  PluginLog(kLogError, "Could not mount %1 for %2", bundle, fullName);
}

void PluginManagerAppModule::UnmountAllWADFiles() {
  ScopedPhase phase("Unmounting WAD files");
  // Reverse order, so the plugin mounted last is released first.
  for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) UnmountWADFile(it->get());
}

void PluginManagerAppModule::UnmountWADFile(PluginBinding* binding) {
  if (binding == nullptr) {
    PluginLog(kLogError, "UnmountWADFile() called with a null pb");
    return;
  }
  if (binding->mountedBundles.empty()) return;
  const std::string& fullName = binding->Name().fullName;
  {
    ScopedPhase phase("Unmounting WAD files for " + fullName);
    WadFileSystem* fileSystem = WadFileSystem::Current();
    for (const auto& [bundle, path] : binding->mountedBundles) {
      ScopedPhase bundlePhase("Unmounting " + bundle);
      // Without a file system each bundle is logged as a failure, and one failure does not keep
      // the remaining bundles from being tried.
      if (fileSystem == nullptr || !fileSystem->Unmount(path)) {
        PluginLog(kLogError, "Could not Unmount asset bundle file %1 from %2 for %3", bundle, path,
                  fullName);
      }
    }
  }
  // Entries go even when their unmount failed. MountAssetBundle skips every bundle that still has
  // an entry, so one left here would block the next mount.
  binding->mountedBundles.clear();
}

}  // namespace Kest::Client
