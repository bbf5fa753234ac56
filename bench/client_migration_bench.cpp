// One headless migration of a legacy installation (bench/client_migration.sh
// writes the tree and compares with a Python script making the same calls):
// the install root KEST_MIGRATION_ROOT, which holds Config/ and
// KUPS/projects/vantor_client with release 0.0.0.2 as the source.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "kClient/update/ClientMigration.h"
#include "kClient/settings/InstallSettings.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/YamlReader.h"
#include "services/TelemetrySender.h"

namespace {

Kest::BindingProperty Yaml(const std::string& text) {
  Kest::BindingResult parsed = Kest::ParseYaml(text);
  return std::move(parsed.value);
}

void BM_Migrate(benchmark::State& state) {
  const char* rootSetting = std::getenv("KEST_MIGRATION_ROOT");
  if (rootSetting == nullptr) {
    state.SkipWithError("no tree");
    return;
  }
  const std::string root = rootSetting;
  const std::string deploy = root + "/KUPS/projects/vantor_client/releases/0.0.0.2/deploy";
  // An empty endpoint: nothing is sent.
  Kest::TelemetrySender sender("VantorClient", "1.0.0.1", "machine", "kest__kclient__", "", 0);
  Kest::Client::InstallSettings settings(
      &sender.CommonData(), root, root + "/Config/settings.yaml",
      Yaml("default_region: NA\nregion_data:\n  NA:\n    available_locales: [en_US]\n"
           "    default_locale: en_US\n"),
      Yaml("install: {globals: {region: NA, locale: en_US}}"), nullptr);
  for (auto _ : state) {
    Kest::Client::ClientPatcherContext context;
    context.settings = &settings;
    context.applicationName = "VantorClient";
    context.workingDirectory = root;
    Kest::Client::ClientMigration migration(context, deploy, nullptr);
    Kest::Failure failure = migration.Migrate(nullptr, nullptr);
    if (failure.HasMessage()) state.SkipWithError(failure.GetMessage());
    state.counters["migrated"] = migration.GetCounters().migratedFiles;
    state.counters["deleted"] = migration.GetCounters().deletedFiles;
  }
}
BENCHMARK(BM_Migrate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
