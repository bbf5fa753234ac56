// The plugin manager's store of plugin metadata: the plugin manifest (which
// plugins exist, in which order they load, which version each must have and
// which other names each answers to), the loaded descriptions, and the
// validation of names, versions and load order over both.
//
// Filled once on the main thread during the module's initialize and read
// afterwards; not locked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Module/kPluginManager/PluginDescriptionTypes.h"
#include "Module/kPluginManager/PluginFileSystem.h"
#include "Module/kPluginManager/PluginName.h"
#include "foundation/Version.h"
#include "remoting/binding/BindingProperty.h"

namespace Kest {
class BindingRegistry;
}

namespace Kest::Client {

struct ExternalPluginHost;

// The default name of the manifest file (the "manifest-name" option
// replaces it).
inline constexpr char kDefaultPluginManifestName[] = "plugin-manifest.json";

// One plugin of a manifest collection; also an element of a description's
// implements and dependencies lists (there the affinity stays empty).
struct PluginManifestEntry {
  PluginName name;
  SemanticVersion version;
  std::vector<std::string> affinity;
};

// One loaded and checked description. Its first fields are those of a
// manifest entry, so it stands for the plugin itself in lists of entries.
struct PluginDescription : PluginManifestEntry {
  PluginType metaType;
  std::string app;
  std::string feature;
  std::vector<std::string> globalAssetBundles;
  std::map<std::string, std::vector<std::string>> perLocaleAssetBundles;
  std::optional<std::string> mock;
  // In the key order of "pluginDependencies".
  std::vector<PluginManifestEntry> dependencies;
  // The plugin itself first, then "implements" in key order.
  std::vector<PluginManifestEntry> implements;
  PluginThreadingModel threading = PluginThreadingModel::kSequential;
  // 0 until the plugin is registered with the scheduler.
  uint32_t schedulerQueueId = 0;
  // The description came from the plugin's own description.json.
  bool fromOwnFile = false;
  // The external host that served the description (not owned), or null.
  ExternalPluginHost* externalHost = nullptr;
  // The description as read (after the external-host adjustments).
  PluginDescriptionResource resource;
};

// What one external plugin host served, as description loading needs it.
struct ExternalHostDescriptions {
  ExternalPluginHost* host = nullptr;
  // Full plugin name to the description served (borrowed).
  const std::map<std::string, PluginDescriptionResource>* served = nullptr;
};

class PluginMetadata {
 public:
  // fileSystem is borrowed; unipluginDirectory is the "uniplugin" option
  // (empty when not given).
  PluginMetadata(const PluginFileSystem* fileSystem, std::string unipluginDirectory);

  // Reads the manifest at path (relative to the plugin roots). False, with
  // an error line, when the file cannot be read or a required part is
  // missing or malformed; what was read before stays.
  bool LoadManifest(std::string_view path);
  // Appends the entries of root's collection key to list. False when the
  // collection is missing or an element is malformed (entries before it
  // stay).
  bool ReadManifestCollection(const BindingProperty& root, const char* key,
                              std::vector<PluginManifestEntry>& list);

  // Loads the description of every manifest entry, preloaded first, from
  // the external hosts, the uniplugin file or the plugin's own file. Stops
  // at the first entry that fails (an error line names it).
  bool LoadDescriptions(bool ignorePluginVersions,
                        std::span<const ExternalHostDescriptions> externalHosts,
                        const BindingRegistry& registry);
  bool LoadDescription(const PluginManifestEntry& entry, const UnipluginDescriptions& uniplugin,
                       bool ignorePluginVersions,
                       std::span<const ExternalHostDescriptions> externalHosts,
                       const BindingRegistry& registry);

  // Checks every described plugin: listed once, each dependency described,
  // earlier in the manifest, not an integration plugin and of a compatible
  // version. Logs every problem, removes the failed plugins' descriptions
  // and returns false when any failed.
  bool ValidatePlugins();
  bool ValidatePlugin(const PluginDescription& description);
  // The position of name's first entry, preloaded list first; -1 when
  // absent.
  int32_t IndexInBuildDescriptor(const PluginName& name) const;

  // The whole manifest as read, unknown keys included.
  BindingProperty manifestValue;
  // The text form of the manifest's "id".
  std::string manifestId;
  std::vector<PluginManifestEntry> preloadedPlugins;
  std::vector<PluginManifestEntry> plugins;
  // Alias to the plugin that declared it (the last declaration wins).
  std::map<PluginName, PluginName> aliases;
  const PluginFileSystem* fileSystem;
  std::string unipluginDirectory;
  std::map<PluginName, PluginDescription> descriptions;

 private:
  bool CheckVersion(const PluginManifestEntry& entry, const SemanticVersion& version,
                    bool ignorePluginVersions) const;
  bool FillFromResource(PluginDescription& description, const PluginManifestEntry& entry,
                        bool ignorePluginVersions);

  // The first index of each full name, while ValidatePlugins runs.
  const std::unordered_map<std::string_view, int32_t>* index_ = nullptr;
};

}  // namespace Kest::Client
