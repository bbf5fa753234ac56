// A small program for bench/plugin_loading.sh: runs the plugin manager over
// a plugin tree as a host starts it (initialize, scheduler, start) and exits
// 0 when every plugin loaded; its log carries the "Loaded all plugins in"
// figure.
//   plugin_loading_bench PLUGIN_ROOT INSTALL_DIR FINGERPRINT
// INSTALL_DIR holds plugin-signing/root.pem (scripts/make_install_keys.sh).
#include <cstdio>
#include <memory>
#include <string>

#include "Module/kPluginManager/CodeSigning.h"
#include "Module/kPluginManager/PluginManagerAppModule.h"
#include "foundation/FileProvider.h"
#include "kClient/tests/ModuleTestHost.h"
#include "remoting/binding/BindingProperty.h"

int main(int argc, char** argv) {
  using namespace Kest;
  using namespace Kest::Client;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PLUGIN_ROOT INSTALL_DIR FINGERPRINT\n", argv[0]);
    return 2;
  }
  RegisterFileProvider(&GetDefaultFileProvider());
  SetFileSystemReady(true);
  BindingProperty system;
  system["plugins"]["code_signing_roots"] = "plugin-signing/root.pem";
  system["plugins"]["code_signing_signers"][0] = argv[3];
  auto trust = std::make_shared<CodeSigningTrust>();
  if (!LoadCodeSigningTrust(system, argv[2], *trust)) return 2;

  Testing::TestModuleHost host;
  PluginManagerOptions options;
  options.pluginsPath = argv[1];
  options.codeSigningTrust = std::move(trust);
  PluginManagerAppModule module(host, nullptr, options);
  module.SetRemotingServer(&host.Server());
  module.RegisterPluginTypes(host.Server());
  if (module.Initialize().code != 0) return 1;
  host.StartScheduler();
  module.RegisterApi(host.Server());
  const ModuleResult started = module.Start();
  module.Stop();
  ClearFileProviders();
  return started.code == 0 ? 0 : 1;
}
