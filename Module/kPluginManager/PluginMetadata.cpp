/*
 * Turns the plugin manifest into two ordered lists of entries plus an alias map, then finds,
 * checks and stores one description for each entry. LoadManifest has to run before
 * LoadDescriptions, which walks the lists it fills. Each entry goes through LoadDescription, which
 * picks the source, and FillFromResource, which copies the resource's parts into the description
 * and compares its name and version with the entry. A failed step logs a line and returns false up
 * the chain, without undoing what earlier entries or elements have already added.
 */
#include "Module/kPluginManager/PluginMetadata.h"

#include <utility>

#include "Module/kPluginManager/PluginLog.h"
#include "foundation/Path.h"
#include "remoting/binding/Registry.h"

namespace Kest::Client {
namespace {

// ok is overwritten on each call, so a loop can reuse one flag. The returned version is handed
// back whether or not the text parsed; a caller that cares has to pass ok.
SemanticVersion ParseVersion(const std::string& text, bool* ok = nullptr) {
  SemanticVersion version;
  const bool parsed = version.Parse(text.c_str());
  if (ok != nullptr) *ok = parsed;
  return version;
}

}  // namespace

PluginMetadata::PluginMetadata(const PluginFileSystem* files, std::string uniplugin)
    : fileSystem(files), unipluginDirectory(std::move(uniplugin)) {}

// ---- Manifest ----------------------------------------------------------

bool PluginMetadata::LoadManifest(std::string_view path) {
  BindingResult loaded = fileSystem->OpenJsonFile(path);
  if (!loaded.Succeeded()) {
    PluginLog(kLogError, "Could not load plugin manifest file %1 because: %2", path,
              loaded.GetErrorMessage());
    return false;
  }
  PluginLog(kLogAlways, "Loaded plugin manifest file %1.", path);
  BindingProperty& root = loaded.value;
  if (!root.IsStructure()) {
    PluginLog(kLogError, "Plugin manifest is missing the root-level structure.");
    return false;
  }
  if (!root.HasMember("id")) {
    PluginLog(kLogError, "Plugin manifest is missing an id field.");
    return false;
  }
  // Converting with ToString means the id need not be a string in the JSON; only its presence is
  // checked.
  manifestId = root.GetMember("id").ToString();
  if (!ReadManifestCollection(root, "preloaded_plugins", preloadedPlugins)) return false;
  if (!ReadManifestCollection(root, "plugins", plugins)) return false;
  // Moving root comes last because both collection reads above work on it. After a failure
  // manifestValue therefore keeps its former value, even though manifestId and the lists may
  // already have changed.
  manifestValue = std::move(root);
  return true;
}

bool PluginMetadata::ReadManifestCollection(const BindingProperty& root, const char* key,
                                            std::vector<PluginManifestEntry>& list) {
  const BindingProperty& collection = root.GetMember(key);
  if (!collection.IsCollection()) {
    PluginLog(kLogError, "Plugin manifest is missing a %1 collection.", key);
    return false;
  }
  const auto elements = collection.Elements();
  // The list is appended to, not replaced, so the room asked for includes the entries it already
  // holds.
  list.reserve(list.size() + elements.size());
  for (const BindingProperty& element : elements) {
    if (!element.IsStructure() || !element.HasMember("name") || !element.HasMember("version")) {
      PluginLog(kLogError, "Plugin manifest has malformed %1 collection element.", key);
      return false;
    }
    PluginManifestEntry entry;
    entry.name = PluginName(element.GetMember("name").ToString());
    entry.version = ParseVersion(element.GetMember("version").ToString());
    const BindingProperty& affinity = element.GetMember("affinity");
    // Affinity is optional and problems in it are not fatal: a bad item is logged and skipped, the
    // good ones are kept, and the entry is still added. A bad "as" property below, in contrast,
    // fails the whole manifest.
    if (affinity.IsCollection()) {
      for (const BindingProperty& item : affinity.Elements()) {
        if (item.IsString()) {
          entry.affinity.push_back(item.AsString());
        } else {
          PluginLog(kLogError, "Plugin %1 has a malformed affinity in its collection.", entry.name);
        }
      }
    } else if (!affinity.IsEmpty()) {
      PluginLog(kLogError, "Plugin %1 has a malformed affinity collection.", entry.name);
    }
    if (element.HasMember("as")) {
      const BindingProperty& as = element.GetMember("as");
      if (!as.IsCollection()) {
        PluginLog(kLogError, "%1 %2 has non-array 'as' property with type %3.", key, entry.name,
                  BindingPropertyKindName(as.GetKind()));
        return false;
      }
      for (const BindingProperty& alias : as.Elements()) {
        // The alias is the key and the declaring plugin the value: an entry "kpf-be-b" with "as":
        // ["kpf-be-a"] stores kpf-be-a -> kpf-be-b. This has to happen before entry is moved into
        // the list, which would leave its name unspecified.
        aliases.insert_or_assign(PluginName(alias.ToString()), entry.name);
      }
    }
    list.push_back(std::move(entry));
  }
  return true;
}

// ---- Descriptions ------------------------------------------------------

bool PluginMetadata::LoadDescriptions(bool ignorePluginVersions,
                                      std::span<const ExternalHostDescriptions> externalHosts,
                                      const BindingRegistry& registry) {
  // Read once here and lent to each LoadDescription call. Without a uniplugin directory the map
  // stays empty, so its lookup finds nothing and entries fall through to their own files.
  UnipluginDescriptions uniplugin;
  if (!unipluginDirectory.empty()) {
    const std::string path = JoinPath({unipluginDirectory.c_str(), "description.json"});
    auto loaded = fileSystem->LoadJsonFile<UnipluginDescriptions>(path, registry);
    if (loaded.IsFailure()) {
      PluginLog(kLogError, "Could not open uniplugin desc file %1: %2", path,
                loaded.GetFailure().GetMessage());
      return false;
    }
    uniplugin = std::move(loaded.GetValue());
  }
  for (const auto* list : {&preloadedPlugins, &plugins}) {
    for (const PluginManifestEntry& entry : *list) {
      if (!LoadDescription(entry, uniplugin, ignorePluginVersions, externalHosts, registry)) {
        return false;
      }
    }
  }
  return true;
}

// Sources are tried in a fixed order: external hosts, then the uniplugin map, then the plugin's
// own description.json. Whichever supplies the resource, it passes the same checks in
// FillFromResource, and only a description that passes them is stored.
bool PluginMetadata::LoadDescription(const PluginManifestEntry& entry,
                                     const UnipluginDescriptions& uniplugin,
                                     bool ignorePluginVersions,
                                     std::span<const ExternalHostDescriptions> externalHosts,
                                     const BindingRegistry& registry) {
  PluginDescription description;
  // Tested before any source is consulted, so a name listed twice, within one list or across both,
  // fails here. Running LoadDescriptions again over the same lists fails the same way while the
  // earlier descriptions are still stored.
  if (descriptions.contains(entry.name)) {
    PluginLog(kLogError, "Plugin desc for %1 is already loaded.", entry.name);
    return false;
  }
  bool served = false;
  // The loop does not stop at a match: if two hosts serve the same name, the later one in the span
  // supplies both the resource and externalHost.
  for (const ExternalHostDescriptions& host : externalHosts) {
    if (host.served == nullptr) continue;
    const auto found = host.served->find(entry.name.fullName);
    if (found == host.served->end()) continue;
    // A copy, since the served map is borrowed and const. The changes below touch only this copy,
    // and must be made before FillFromResource reads threading and the asset bundles from it.
    description.resource = found->second;
    PluginMetadataResource& meta = description.resource.kestMeta;
    meta.threading = PluginThreadingModel::kParallel;
    meta.globalAssetBundles.clear();
    meta.perLocaleAssetBundles.clear();
    description.externalHost = host.host;
    served = true;
  }
  if (!served) {
    if (const auto found = uniplugin.find(entry.name.fullName); found != uniplugin.end()) {
      description.resource = found->second;
    } else {
      const std::string path = entry.name.fullName + "/description.json";
      // The name becomes a directory, as in "kpf-be-cookie-jar/description.json". One that fails
      // the segment test never reaches the file system; it yields a Failure that the check below
      // reports like a file that could not be loaded.
      auto loaded =
          IsPlainPathSegment(entry.name.fullName)
              ? fileSystem->LoadJsonFile<PluginDescriptionResource>(path, registry)
              : MaybeType<Failure, PluginDescriptionResource>(Failure("Could not open json file"));
      if (loaded.IsFailure()) {
        PluginLog(kLogError, "Could not load plugin desc file %1 because: %2", path,
                  loaded.GetFailure().GetMessage());
        return false;
      }
      description.resource = std::move(loaded.GetValue());
      description.fromOwnFile = true;
    }
  }
  if (!FillFromResource(description, entry, ignorePluginVersions)) return false;
  // The key is a separate copy because description is moved from in the same call.
  // FillFromResource has confirmed that this name equals entry.name, so it is the key that
  // contains() found absent above.
  PluginName key = description.name;
  descriptions.emplace(std::move(key), std::move(description));
  return true;
}

// An equal version passes silently, a compatible one passes with a warning, and an incompatible
// one fails with an error. With ignorePluginVersions the compatible case loses its warning, and
// the incompatible case is lowered to a warning and accepted.
bool PluginMetadata::CheckVersion(const PluginManifestEntry& entry, const SemanticVersion& version,
                                  bool ignorePluginVersions) const {
  if (version == entry.version) return true;
  if (SemanticVersion::IsCompatibleWith(entry.version, version)) {
    if (!ignorePluginVersions) {
      PluginLog(kLogWarn,
                "Plugin desc for %1 contains a different version \"%2\" than expected \"%3\" "
                "that is compatible.",
                entry.name, version, entry.version);
    }
    return true;
  }
  PluginLog(ignorePluginVersions ? kLogWarn : kLogError,
            "Plugin desc for %1 contains a different version \"%2\" than expected \"%3\" that "
            "is incompatible.",
            entry.name, version, entry.version);
  return ignorePluginVersions;
}

// Works in place on the caller's local description, so a half-filled one is simply dropped when
// this returns false.
bool PluginMetadata::FillFromResource(PluginDescription& description,
                                      const PluginManifestEntry& entry, bool ignorePluginVersions) {
  // Both references point into description itself: the resource must be set before the call, and
  // its values are copied out rather than moved so that it stays complete.
  const PluginDescriptionResource& resource = description.resource;
  const PluginMetadataResource& meta = resource.kestMeta;
  description.name = PluginName(resource.name);
  if (description.name != entry.name) {
    PluginLog(kLogError, "Plugin desc for %1 contains a different name: %2", entry.name,
              description.name);
    return false;
  }
  bool parsed = false;
  description.version = ParseVersion(resource.version, &parsed);
  if (!parsed) {
    PluginLog(kLogError, "Plugin desc for %1 has an invalid version of \"%2\".", entry.name,
              resource.version);
    return false;
  }
  if (!CheckVersion(entry, description.version, ignorePluginVersions)) return false;
  // The declared kind is kept apart from name.type, which is derived from the prefix and has an
  // empty subtype. Tests for "asset" or "integration" therefore need metaType.
  description.metaType = PluginType{meta.type, meta.subtype};
  description.app = meta.app;
  description.feature = meta.feature;
  description.threading = meta.threading;
  description.mock = meta.mock;
  if (meta.hasBundledAssets && meta.globalAssetBundles.empty() &&
      meta.perLocaleAssetBundles.empty()) {
    PluginLog(kLogWarn,
              "Plugin desc for %1 should specify \"hasBundlesAssets\"=\"false\" if it doesn't "
              "have bundled assets or specify either \"globalAssetBundles\" or "
              "\"perLocaleAssetBundles\" if it has bundled assets.",
              entry.name);
  }
  for (const auto& [locale, value] : meta.perLocaleAssetBundles) {
    if (!value.IsCollection()) {
      PluginLog(kLogError,
                "Plugin desc for %1 has a perLocalAssetBundles entry that is not a collection.",
                entry.name);
      return false;
    }
    // The value is known to be a collection by now; this conversion checks its elements. It writes
    // straight into the map slot for the locale, which operator[] creates on first use.
    BindingResult status;
    ValueToNative(status, description.perLocaleAssetBundles[locale], value, kJsonFileValueName,
                  nullptr, nullptr, 0);
    if (!status.Succeeded()) {
      PluginLog(kLogError,
                "Plugin desc for %1 has a perLocalAssetBundles entry that is not a collection "
                "of strings.",
                entry.name);
      return false;
    }
  }
  description.globalAssetBundles = meta.globalAssetBundles;
  // Listing the plugin among its own contracts lets a search of implements match it by its own
  // name and version as well.
  description.implements.push_back({description.name, description.version, {}});
  for (const auto& [contract, versionText] : meta.implements) {
    // parsed is set while the braces are evaluated, so it already belongs to this contract when
    // tested below.
    PluginManifestEntry implemented{PluginName(contract), ParseVersion(versionText, &parsed), {}};
    if (!parsed) {
      PluginLog(kLogError,
                "Plugin desc for %1 implements contract %2 with an invalid version of \"%3\".",
                description.name, implemented.name, versionText);
      return false;
    }
    description.implements.push_back(std::move(implemented));
  }
  // Only the version text is checked here. Whether a dependency is described and comes earlier in
  // the manifest is left to ValidatePlugins, since later entries have no description yet.
  for (const auto& [plugin, versionText] : resource.pluginDependencies) {
    PluginManifestEntry dependency{PluginName(plugin), ParseVersion(versionText, &parsed), {}};
    if (!parsed) {
      PluginLog(kLogError,
                "Plugin desc for %1 has a dependency on %2 with an invalid version of \"%3\".",
                entry.name, dependency.name, versionText);
      return false;
    }
    description.dependencies.push_back(std::move(dependency));
  }
  return true;
}

}  // namespace Kest::Client
