// The registered types of a plugin description file ("description.json"):
// the threading model a plugin asks for, its "kestMeta" properties and the
// description itself. The same types describe descriptions on the local API
// and in the answers of external plugin hosts. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/StaticType.h"

namespace Kest {
class BindingRegistry;
}

namespace Kest::Client {

enum class PluginThreadingModel : int32_t {
  kDedicated = 1,
  kSequential = 2,
  kConcurrent = 3,
  kParallel = 4,
};

// The "kestMeta" object.
struct PluginMetadataResource {
  std::string type;
  std::string subtype;
  std::string app;
  std::string feature;
  std::optional<std::string> mock;
  bool hasBundledAssets = false;
  std::vector<std::string> globalAssetBundles;
  // Per locale: the archive names, still unchecked.
  std::map<std::string, BindingProperty> perLocaleAssetBundles;
  // Contract full name to contract version.
  std::map<std::string, std::string> implements;
  PluginThreadingModel threading = PluginThreadingModel::kSequential;
};

// One description file.
struct PluginDescriptionResource {
  std::string name;
  std::string version;
  PluginMetadataResource kestMeta;
  // Full name of a plugin depended on, to the version required.
  std::map<std::string, std::string> pluginDependencies;
};

// The combined description file of the uniplugin library: full name to
// description.
using UnipluginDescriptions = std::map<std::string, PluginDescriptionResource>;

// Registers the three types (a type already registered is kept).
void RegisterPluginDescriptionTypes(BindingRegistry& registry);

}  // namespace Kest::Client

namespace Kest {
template <>
struct StaticTypeId<Client::PluginThreadingModel> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginThreadingModel;
};
template <>
struct StaticTypeId<Client::PluginMetadataResource> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginMetadataResource;
};
template <>
struct StaticTypeId<Client::PluginDescriptionResource> {
  static constexpr uint32_t kId = StaticTypeIds::kPluginDescriptionResource;
};
}  // namespace Kest
