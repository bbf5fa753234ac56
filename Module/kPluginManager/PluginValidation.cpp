// Validation of the described plugins against the manifest's load order.
#include <set>

#include "Module/kPluginManager/PluginLog.h"
#include "Module/kPluginManager/PluginMetadata.h"

namespace Kest::Client {

// Answers from the map behind index_ while ValidatePlugins is running, and by scanning the lists
// otherwise. Both ways number preloadedPlugins first and carry on through plugins, so a smaller
// result means an earlier load: with preloaded A, B and plugins C, D, D is at 3. The result is the
// name's first position, or -1.
int32_t PluginMetadata::IndexInBuildDescriptor(const PluginName& name) const {
  if (index_ != nullptr) {
    const auto found = index_->find(name.fullName);
    return found == index_->end() ? -1 : found->second;
  }
  int32_t index = 0;
  for (const auto* list : {&preloadedPlugins, &plugins}) {
    for (const PluginManifestEntry& entry : *list) {
      if (entry.name == name) return index;
      ++index;
    }
  }
  return -1;
}

bool PluginMetadata::ValidatePlugins() {
  // Names to first positions, so each lookup is one probe.
  std::unordered_map<std::string_view, int32_t> index;
  // Advances on duplicates too, because position++ is evaluated even when try_emplace keeps the
  // older entry. For A, B, A, C the map holds A 0, B 1 and C 3, the numbers the scan would give.
  int32_t position = 0;
  for (const auto* list : {&preloadedPlugins, &plugins}) {
    for (const PluginManifestEntry& entry : *list)
      index.try_emplace(entry.name.fullName, position++);
  }
  // The map lives on this function's stack, so index_ has to be null again before returning. Its
  // string_view keys borrow the entries' names, so neither list may change while it is in use.
  index_ = &index;

  std::set<PluginName> seen;
  std::set<PluginName> failed;
  for (const auto* list : {&preloadedPlugins, &plugins}) {
    for (const PluginManifestEntry& entry : *list) {
      if (!seen.insert(entry.name).second) {
        PluginLog(kLogError, "Plugin %1 appears in the build descriptor more than once.",
                  entry.name);
        failed.insert(entry.name);
      }
      // An entry without a description is not a failure in itself; it becomes one for a plugin
      // that depends on it.
      const auto found = descriptions.find(entry.name);
      if (found != descriptions.end() && !ValidatePlugin(found->second)) failed.insert(entry.name);
    }
  }
  index_ = nullptr;

  // Descriptions are erased only after every entry has been checked, so each plugin is judged
  // against the same set whatever the order. A name that failed twice is still logged here and
  // erased once.
  for (const PluginName& name : failed) {
    PluginLog(kLogError, "Plugin %1 failed validation and can not be loaded.", name);
    descriptions.erase(name);
  }
  if (failed.empty()) return true;
  PluginLog(kLogError, "Plugin validation failed because %1 %2 bad.", failed.size(),
            failed.size() == 1 ? "plugin is" : "plugins are");
  return false;
}

bool PluginMetadata::ValidatePlugin(const PluginDescription& description) {
  bool failed = false;
  const int32_t own = IndexInBuildDescriptor(description.name);
  if (own == -1) {
    PluginLog(kLogError, "Plugin %1 isn't in the build descriptor.", description.name);
    failed = true;
  }
  for (const PluginManifestEntry& dependency : description.dependencies) {
    const auto alias = aliases.find(dependency.name);
    // An alias redirects the dependency to the plugin that provides it: target is used for lookup
    // and load order, while dependency.name stays the name that was asked for.
    const PluginName& target = alias != aliases.end() ? alias->second : dependency.name;
    const int32_t index = IndexInBuildDescriptor(target);
    if (index == -1) {
      PluginLog(kLogError, "Plugin %1 (as %2) isn't in the build descriptor.", target,
                dependency.name);
      failed = true;
    }
    const auto found = descriptions.find(target);
    if (found == descriptions.end()) {
      PluginLog(kLogError, "Plugin %1 depends upon plugin %2 version %3 whose desc isn't loaded. ",
                description.name, dependency.name, dependency.version);
      failed = true;
      continue;
    }
    const PluginDescription& provider = found->second;
    // Equality is an error too, which catches a plugin that depends on itself. A plugin at 2 may
    // depend on positions 0 and 1 only. When own is -1, every described dependency ends up here.
    if (index >= own) {
      PluginLog(kLogError,
                "Plugin %1 depends upon plugin %2 version %3 (implemented by %4 version %5) "
                "whose load order isn't earlier. This likely indicates either a dependency "
                "ordering problem, or a cycle in the dependency graph.",
                description.name, dependency.name, dependency.version, target, provider.version);
      failed = true;
    }
    if (IsIntegrationPlugin(provider.metaType)) {
      PluginLog(kLogError,
                "Plugin %1 depends upon plugin %2 version %3 (implemented by %4 version %5) "
                "which is an integration plugin and not callable from other backend plugins. ",
                description.name, dependency.name, dependency.version, target, provider.version);
      failed = true;
      continue;
    }
    if (dependency.name == target) {
      if (!SemanticVersion::IsCompatibleWith(dependency.version, provider.version)) {
        PluginLog(kLogError,
                  "Plugin %1 has a dependency on %2 version %3 which is not compatible with "
                  "provided version %4.",
                  description.name, target, dependency.version, provider.version);
        failed = true;
      }
      continue;
    }
    // Through an alias, the version that counts is the one the provider lists for the requested
    // name in implements, not the provider's own.
    const PluginManifestEntry* implemented = nullptr;
    for (const PluginManifestEntry& candidate : provider.implements) {
      if (candidate.name == dependency.name) {
        implemented = &candidate;
        break;
      }
    }
    if (implemented == nullptr) {
      failed = true;
    } else if (!SemanticVersion::IsCompatibleWith(dependency.version, implemented->version)) {
      PluginLog(kLogError,
                "Plugin %1 has a dependency on %2 version %3 which is not compatible with "
                "provided version %4 (provided by %5 version %6).",
                description.name, dependency.name, dependency.version, implemented->version, target,
                provider.version);
      failed = true;
    }
  }
  return !failed;
}

}  // namespace Kest::Client
