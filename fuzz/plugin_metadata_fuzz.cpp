// A plugin manifest, a combined uniplugin file and plugins' own description
// files, all from one input (parts separated by a line "---"), loaded through
// the plugin roots from memory and validated. Nothing may crash; a plugin
// that passed validation has a description.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Module/kPluginManager/PluginMetadata.h"
#include "foundation/FileProvider.h"
#include "foundation/Logger.h"
#include "foundation/tests/LegacyArchiveProviderDouble.h"
#include "remoting/binding/Registry.h"

namespace {

struct Setup {
  Setup() : files("/m", std::nullopt) {
    // The logger, once made, would set its own level.
    Kest::AcquireLogger();
    Kest::SetMinimumLogLevel(Kest::kLogAlways + 1);
    Kest::ClearFileProviders();
    Kest::RegisterFileProvider(&provider);
    Kest::SetFileSystemReady(true);
    registry.RegisterBuiltins();
    Kest::Client::RegisterPluginDescriptionTypes(registry);
  }
  Kest::TestSupport::LegacyArchiveProviderDouble provider;
  Kest::Client::PluginFileSystem files;
  Kest::BindingRegistry registry;
};

std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    const size_t cut = text.find("\n---\n");
    parts.emplace_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    text.remove_prefix(cut + 5);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Kest::Client;
  static Setup setup;
  const auto parts =
      Split(std::string_view(reinterpret_cast<const char*>(data), data != nullptr ? size : 0));
  setup.provider.files.clear();
  // The double records every call; kept across inputs, the record alone
  // grew by most of a kilobyte per input.
  setup.provider.calls.clear();
  setup.provider.files["/m\\plugin-manifest.json"] = parts[0];
  if (parts.size() > 1) setup.provider.files["/m\\uni/description.json"] = parts[1];
  PluginMetadata metadata(&setup.files, parts.size() > 1 ? "uni" : "");
  metadata.LoadManifest("plugin-manifest.json");
  size_t next = 2;
  for (const auto* list : {&metadata.preloadedPlugins, &metadata.plugins}) {
    for (const PluginManifestEntry& entry : *list) {
      if (next >= parts.size()) break;
      setup.provider.files["/m\\" + entry.name.fullName + "/description.json"] = parts[next++];
    }
  }
  metadata.LoadDescriptions(data != nullptr && size % 2 == 0, {}, setup.registry);
  const bool valid = metadata.ValidatePlugins();
  if (valid) {
    for (const auto& [name, description] : metadata.descriptions) {
      if (metadata.IndexInBuildDescriptor(name) < 0) std::abort();
    }
  }
  return 0;
}
