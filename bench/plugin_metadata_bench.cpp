// LoadManifest + LoadDescriptions + ValidatePlugins over a plugin tree named
// by KEST_PLUGIN_TREE (three roots "a", "b", "c" below it, every file under
// the third); bench/plugin_metadata.sh generates the tree and runs this
// beside a python3 reference that finds and parses the same files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "Module/kPluginManager/PluginMetadata.h"
#include "foundation/FileProvider.h"
#include "foundation/Logger.h"
#include "remoting/binding/Registry.h"

namespace {

void BM_LoadAndValidatePlugins(benchmark::State& state) {
  const char* tree = std::getenv("KEST_PLUGIN_TREE");
  if (tree == nullptr) {
    state.SkipWithError("KEST_PLUGIN_TREE is not set");
    return;
  }
  using namespace Kest;
  AcquireLogger();
  SetMinimumLogLevel(kLogAlways + 1);  // keep the load lines out
  ClearFileProviders();
  RegisterFileProvider(&GetDefaultFileProvider());
  SetFileSystemReady(true);
  BindingRegistry registry;
  registry.RegisterBuiltins();
  Client::RegisterPluginDescriptionTypes(registry);
  const std::string root = tree;
  const Client::PluginFileSystem files(root + "/a;" + root + "/b;" + root + "/c", std::nullopt);
  for (auto _ : state) {
    Client::PluginMetadata metadata(&files, "");
    if (!metadata.LoadManifest(Client::kDefaultPluginManifestName) ||
        !metadata.LoadDescriptions(false, {}, registry) || !metadata.ValidatePlugins()) {
      state.SkipWithError("the tree did not load and validate");
      break;
    }
    benchmark::DoNotOptimize(metadata.descriptions.size());
  }
  ClearFileProviders();
  ReleaseLogger();
}
BENCHMARK(BM_LoadAndValidatePlugins)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
