// Asset requests as the routes hand them over after percent-decoding: a
// plugin name and a path (the input's first byte gives the name's length,
// the rest is the path), answered by the plugin manager over a plugin root
// on disk. Every file below the plugin's asset folders holds "inside";
// files beside and above them, and those that links inside lead to, hold
// "outside". Whatever is served holds "inside", and GET and HEAD agree on
// what is there.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "foundation/FileProvider.h"
#include "foundation/Logger.h"
#include "foundation/Stream.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/settings/LegacyPeerToPeerSetting.h"
#include "kClient/tests/ModuleTestHost.h"
#include "remoting/binding/YamlReader.h"

namespace {

namespace fs = std::filesystem;
using namespace Kest;
using namespace Kest::Client;

constexpr const char* kSystemYaml =
    "default_region: NA\n"
    "region_data:\n"
    "  NA:\n"
    "    available_locales: [en_US, es_MX]\n"
    "    default_locale: en_US\n"
    "    web_region: na\n";

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Folder() {
  char made[] = "/tmp/kest-plugin-assets-XXXXXX";
  return mkdtemp(made) != nullptr ? made : "";
}

struct Setup {
  Setup()
      : dir(Folder()),
        settings(nullptr, dir, dir + "/Config/settings.yaml", ParseYaml(kSystemYaml).value,
                 ParseYaml("globals: {region: NA, locale: en_US}\n").value,
                 ImportLegacyPeerToPeerSetting) {
    // The logger, once made, would set its own level.
    AcquireLogger();
    SetMinimumLogLevel(kLogAlways + 1);
    ClearFileProviders();
    RegisterFileProvider(&GetDefaultFileProvider());
    SetFileSystemReady(true);
    SetPluginPhaseRecorder({[](const std::string&, bool) { return 0; }, [](int32_t) {}});
    const fs::path root = fs::path(dir) / "root";
    Write(root / "plugin-manifest.json",
          R"({"id":1,"preloaded_plugins":[],"plugins":[{"name":"kpf-be-echo","version":"1.0.0"},)"
          R"({"name":"kpf-be-other","version":"1.0.0"}]})");
    for (const char* plugin : {"kpf-be-echo", "kpf-be-other"}) {
      const fs::path folder = root / plugin;
      Write(folder / "description.json",
            std::string(R"({"name":")") + plugin +
                R"(","version":"1.0.0","kestMeta":{"type":"backend","subtype":"asset"}})");
      for (const char* assets : {"NA/en_US", "NA/default", "global/en_US", "global/default"}) {
        Write(folder / assets / "a.txt", "inside");
        Write(folder / assets / "img/logo.png", "inside");
      }
      Write(folder / "secret", "outside");
      Write(folder / "NA/secret", "outside");
      Write(folder / "global/secret", "outside");
      Write(folder / "EUW/default/a.txt", "outside");
    }
    Write(fs::path(dir) / "secret", "outside");
    Write(root / "secret", "outside");
    Write(fs::path(dir) / "outside/secret", "outside");
    fs::create_symlink(fs::path(dir) / "secret", root / "kpf-be-echo/global/default/link.txt");
    fs::create_symlink(fs::path(dir) / "outside", root / "kpf-be-echo/global/default/linked");
    fs::create_symlink(root / "kpf-be-echo/secret", root / "kpf-be-echo/NA/en_US/up.txt");

    PluginManagerOptions options;
    options.pluginsPath = root.string();
    PluginManagerAppModule::Seams seams;
    seams.withoutLibraries = true;
    module = std::make_unique<PluginManagerAppModule>(host, &settings, options, seams);
    module->SetRemotingServer(&host.Server());
    module->RegisterPluginTypes(host.Server());
    if (module->Initialize().code != 0) std::abort();
    module->RegisterApi(host.Server());
    if (module->Start().code != 0) std::abort();
  }
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  std::string dir;
  InstallSettings settings;
  Testing::TestModuleHost host;
  std::unique_ptr<PluginManagerAppModule> module;
};

// The body of a served asset; "" for none.
std::string Body(RemotingResult& result) {
  std::string text;
  if (!result.stream) return text;
  uint8_t buffer[4096];
  bool more = true;
  while (more) {
    uint32_t length = sizeof buffer;
    if (!result.stream->Read(buffer, length, more)) std::abort();
    text.append(reinterpret_cast<const char*>(buffer), length);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  if (size < 1) return 0;
  const size_t nameLength = std::min<size_t>(data[0], size - 1);
  const std::string plugin(reinterpret_cast<const char*>(data + 1), nameLength);
  const std::string path(reinterpret_cast<const char*>(data + 1 + nameLength),
                         size - 1 - nameLength);
  RemotingResult get = setup.module->GetAsset(plugin, path, std::nullopt);
  RemotingResult head = setup.module->HeadAsset(plugin, path, std::nullopt);
  const bool served = get.Succeeded();
  if (served != head.Succeeded()) std::abort();
  if (served && Body(get) != "inside") std::abort();
  return 0;
}
