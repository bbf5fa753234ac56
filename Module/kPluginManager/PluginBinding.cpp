/*
 * Builds the diagnostic snapshot of a plugin binding and registers the module's types with the
 * binding registry. MakePluginResource flattens the description and the run-time state into
 * strings, flags and lists, copying by value, so the result stays valid after the binding is gone.
 * The two registration functions follow one pattern: asking for a type yields a builder, and
 * members are added only if that type was not registered before. A field added to PluginResource
 * therefore has to be filled in the first part and named in the second to be served.
 */
#include "Module/kPluginManager/PluginBinding.h"

#include "Module/kPluginManager/ExternalPluginHost.h"

#include "foundation/Format.h"
#include "kClient/core/HostApiTypes.h"
#include "remoting/binding/Registry.h"

namespace Kest::Client {
namespace {

constexpr char kTagPlugins[] = "Plugins";
constexpr char kTagPluginManager[] = "Plugin Manager";
constexpr char kTagDiagnostics[] = "Plugin Manager Diagnostics";

// Gives one contract per manifest entry in the same order; duplicates are kept and an empty list
// gives an empty list.
std::vector<PluginResourceContract> Contracts(const std::vector<PluginManifestEntry>& entries) {
  std::vector<PluginResourceContract> contracts;
  contracts.reserve(entries.size());
  for (const PluginManifestEntry& entry : entries) {
    contracts.push_back({entry.name.fullName, entry.version.ToString()});
  }
  return contracts;
}

// The identity of T comes from its StaticTypeId specialisation, so a type needs one before it can
// be registered here. The name is only the text it is registered under.
template <typename T>
TypeBuilder AddModuleType(BindingRegistry& registry, const char* name, bool isEnum) {
  return registry.AddType(static_cast<int32_t>(sizeof(T)), name, StaticType::Get<T>(), isEnum);
}

void Tag(TypeBuilder& builder) {
  builder.AddTag(kTagPlugins);
  builder.AddTag(kTagPluginManager);
  builder.AddTag(kTagDiagnostics);
}

}  // namespace

std::string ThreadingModelText(PluginThreadingModel model) {
  // The switch is on the integer because 0 has no enumerator and a plugin may supply any number.
  // For example, 2 gives "sequential" and 7 gives "invalid(7)".
  switch (static_cast<int32_t>(model)) {
    case 0:
      return "unknown";
    case 1:
      return "dedicated";
    case 2:
      return "sequential";
    case 3:
      return "concurrent";
    case 4:
      return "parallel";
    default:
      return Format("invalid(%1)", static_cast<int32_t>(model));
  }
}

// Takes no lock, so the binding must not change during the call. It reads none of the fields that
// subscriptionsMutex guards.
PluginResource MakePluginResource(const PluginBinding& binding) {
  const PluginDescription& d = binding.description;
  PluginResource r;
  r.fullName = d.name.fullName;
  r.shortName = d.name.shortName;
  r.version = d.version.ToString();
  r.supertype = d.metaType.type;
  r.subtype = d.metaType.subtype;
  r.app = d.app;
  r.feature = d.feature;
  r.dynLibFileName = binding.dynLibFileName;
  r.dynLibPath = binding.dynLibPath;
  const PluginInterface& record = binding.pluginInterface;
  // The interface record starts zeroed, so until the plugin fills it this text is built from 0, 0
  // and 0.
  r.pluginInfoApiSemVer = SemanticVersion(record.major, record.minor, record.patch).ToString();
  r.threadingModel = ThreadingModelText(d.threading);
  r.isDynamicLibraryLoaded = binding.library.IsLoaded();
  // A non-null lifecycle pointer is the sign of initialization. A library can thus show as loaded
  // but not yet as inited.
  r.isDynamicLibraryInited = record.lifecycle != nullptr;
  r.standalone = d.fromOwnFile;
  if (d.externalHost != nullptr) r.externalUri = d.externalHost->uri;
  // The assignment must come before the appends below, as it replaces the whole list. Global names
  // come first, then those of each locale; a name listed in both places appears twice.
  r.assetBundleNames = d.globalAssetBundles;
  for (const auto& [locale, bundles] : d.perLocaleAssetBundles) {
    r.assetBundleNames.insert(r.assetBundleNames.end(), bundles.begin(), bundles.end());
  }
  // These are the bundles actually mounted, unlike the declared names above. Copying from the
  // unordered map into an ordered one makes the output sorted by bundle name.
  r.mountedAssetBundles.insert(binding.mountedBundles.begin(), binding.mountedBundles.end());
  r.orderDynamicLibraryLoaded = binding.loadOrder;
  r.orderDynamicLibraryInited = binding.initOrder;
  r.orderWADFileMounted = binding.mountOrder;
  r.dependencies = Contracts(d.dependencies);
  r.implementedContracts = Contracts(d.implements);
  return r;
}

void RegisterPluginManagerModuleTypes(BindingRegistry& registry) {
  if (TypeBuilder b = AddModuleType<PluginRegionLocaleChangedEvent>(
          registry, "PluginRegionLocaleChangedEvent", false);
      !b.AlreadyRegistered()) {
    b.AddMember("region", "", &PluginRegionLocaleChangedEvent::region)
        .AddMember("locale", "", &PluginRegionLocaleChangedEvent::locale);
  }
  // The event takes its payload type by lookup, so this has to follow the registration of that
  // type above.
  registry.AddEvent(kRegionLocaleChangedEventName,
                    registry.FindType(StaticType::Get<PluginRegionLocaleChangedEvent>()));
  RegisterPluginManagerTypes(registry);
  RegisterPluginDescriptionTypes(registry);
}

void RegisterPluginDiagnosticTypes(BindingRegistry& registry) {
  // Registered first because PluginResource holds two vectors of this type.
  if (TypeBuilder b = AddModuleType<PluginResourceContract>(registry, "PluginResourceContract",
                                                            false);
      !b.AlreadyRegistered()) {
    b.AddMember("fullName", "", &PluginResourceContract::fullName)
        .AddMember("version", "", &PluginResourceContract::version);
    // Tagging inside the branch keeps a type that was already registered from being tagged again.
    Tag(b);
  }
  if (TypeBuilder b = AddModuleType<PluginResource>(registry, "PluginResource", false);
      !b.AlreadyRegistered()) {
    using T = PluginResource;
    // The names are what readers of the local API see, and they follow the order of the struct's
    // fields, which is the serialised order.
    b.AddMember("fullName", "", &T::fullName)
        .AddMember("shortName", "", &T::shortName)
        .AddMember("version", "", &T::version)
        .AddMember("supertype", "", &T::supertype)
        .AddMember("subtype", "", &T::subtype)
        .AddMember("app", "", &T::app)
        .AddMember("feature", "", &T::feature)
        .AddMember("dynLibFileName", "", &T::dynLibFileName)
        .AddMember("dynLibPath", "", &T::dynLibPath)
        .AddMember("pluginInfoApiSemVer", "", &T::pluginInfoApiSemVer)
        .AddMember("threadingModel", "", &T::threadingModel)
        .AddMember("isDynamicLibraryLoaded", "", &T::isDynamicLibraryLoaded)
        .AddMember("isDynamicLibraryInited", "", &T::isDynamicLibraryInited)
        .AddMember("standalone", "", &T::standalone)
        .AddMember("externalUri", "", &T::externalUri)
        .AddMember("assetBundleNames", "", &T::assetBundleNames)
        .AddMember("mountedAssetBundles", "", &T::mountedAssetBundles)
        .AddMember("orderDynamicLibraryLoaded", "", &T::orderDynamicLibraryLoaded)
        .AddMember("orderDynamicLibraryInited", "", &T::orderDynamicLibraryInited)
        .AddMember("orderWADFileMounted", "", &T::orderWADFileMounted)
        .AddMember("dependencies", "", &T::dependencies)
        .AddMember("implementedContracts", "", &T::implementedContracts);
    Tag(b);
  }
}

}  // namespace Kest::Client
