/*
 * Describes the plugin description structures to the binding registry, so that JSON description
 * files can be converted into them by member name. The types are registered from the inside out:
 * the threading enum, the metadata that uses it, then the description that holds the metadata.
 */
#include "Module/kPluginManager/PluginDescriptionTypes.h"

#include "remoting/binding/Registry.h"

namespace Kest::Client {

void RegisterPluginDescriptionTypes(BindingRegistry& registry) {
  if (TypeBuilder b = registry.AddType(sizeof(PluginThreadingModel), "PluginThreadingModel",
                                       StaticType::Get<PluginThreadingModel>(), true);
      !b.AlreadyRegistered()) {
    // The values repeat the enumerators of PluginThreadingModel and must change with them. No name
    // is registered for 0.
    b.AddEnumValue("dedicated", 1, "")
        .AddEnumValue("sequential", 2, "")
        .AddEnumValue("concurrent", 3, "")
        .AddEnumValue("parallel", 4, "");
  }
  if (TypeBuilder b = registry.AddType(sizeof(PluginMetadataResource), "PluginMetadataResource",
                                       StaticType::Get<PluginMetadataResource>(), false);
      !b.AlreadyRegistered()) {
    using T = PluginMetadataResource;
    // Only mock is optional, and only it is registered with kFieldOmitEmpty. The per-locale
    // bundles are registered as raw properties, so their contents still need checking after
    // conversion.
    b.AddMember("type", "", &T::type)
        .AddMember("subtype", "", &T::subtype)
        .AddMember("app", "", &T::app)
        .AddMember("feature", "", &T::feature)
        .AddMember("mock", "", &T::mock, kFieldOmitEmpty, true)
        .AddMember("hasBundledAssets", "", &T::hasBundledAssets)
        .AddMember("globalAssetBundles", "", &T::globalAssetBundles)
        .AddMember("perLocaleAssetBundles", "", &T::perLocaleAssetBundles)
        .AddMember("implements", "", &T::implements)
        .AddMember("threading", "", &T::threading);
  }
  if (TypeBuilder b =
          registry.AddType(sizeof(PluginDescriptionResource), "PluginDescriptionResource",
                           StaticType::Get<PluginDescriptionResource>(), false);
      !b.AlreadyRegistered()) {
    using T = PluginDescriptionResource;
    // The member kestMeta is of the metadata type registered just above.
    b.AddMember("name", "", &T::name)
        .AddMember("version", "", &T::version)
        .AddMember("kestMeta", "", &T::kestMeta)
        .AddMember("pluginDependencies", "", &T::pluginDependencies);
  }
}

}  // namespace Kest::Client
