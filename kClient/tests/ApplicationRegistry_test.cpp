// The Application's registry step: what Run registers and unregisters.
#include <gtest/gtest.h>

#include "foundation/TelemetryEventContext.h"
#include "kClient/Application.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/tests/ModuleTestHost.h"
#include "kClient/tests/SettingsTestSupport.h"

namespace Kest::Client {
namespace {

using namespace SettingsTesting;

// Stands in for a registry client and turns each call into one line of text. The log belongs to
// the test and is held by reference, so several clients write into one list and their relative
// order can be checked. The metadata is read with at(), so an instance that lacks a version or
// build id throws instead of logging a blank.
struct RecordingRegistry final : IRegistryClient {
  explicit RecordingRegistry(std::vector<std::string>& log) : log(log) {}
  void RegisterInstance(const DiscoveryInstance& instance) override {
    log.push_back("register " + instance.app + " " + instance.hostName + " " +
                  instance.metadata.at("app-version") + " " +
                  instance.metadata.at("code-build-id"));
  }
  void UnregisterInstance(const std::string& app, const std::string& id) override {
    log.push_back("unregister " + app + " " + id);
  }
  std::vector<std::string>& log;
};

TEST(ApplicationRegistry, RunRegistersOnceRunningAndUnregistersAtQuit) {
  ScratchFolder folder;
  Tracing tracing(Testing::QuietTracing());
  RecordingSink sink;
  TelemetryEventContext context(sink, "", "");
  // One region with one discovery URL gives the first registry client; the build id of -3 comes
  // back as the last word of the register lines, which shows that a negative id keeps its sign.
  InstallSettings settings(&context, folder.Path().string(), folder / "Config/settings.yaml",
                           Yaml("default_region: NA\n"
                                "region_data: {NA: {available_locales: [en_US], "
                                "default_locale: en_US, servers: {service_discovery_urls: "
                                "[\"http://r\"]}}}\n"
                                "build: {code-build-id: -3}\n"),
                           BindingProperty(), {});
  ApplicationOptions options;
  options.applicationName = "vc";
  options.version = "4.5.6.7";
  // The last argument names a second registry next to the one from the settings, so Run builds two
  // clients and registers with both.
  options.arguments = {"--headless", "--allow-multiple-clients",
                       "--register-with-service-discovery-url=127.0.0.1:9"};
  std::vector<std::string> log;
  Application::Seams seams;
  seams.InitRemotingSocket = [](Application& app) {
    app.SetPort(uint16_t{4321});
    return true;
  };
  // No local API: the steps around the registry only.
  seams.AddRemotingCalls = [](Application& app) { app.RegisterModuleApis(); };
  seams.InitRemotingServer = [](Application&) { return true; };
  seams.LaunchUxProcess = [](Application&) { return true; };
  seams.PublishProcessState = [](Application&) {};
  seams.MainLoop = [&log](Application& app) {
    log.push_back("main loop");
    app.SetExitAction(kExitQuit);
  };
  Application app(options, &context, &settings, tracing, seams);
  // The factory has to be in place before Run, which calls it once for the settings' servers and
  // once for the argument's server.
  app.Registration().SetFactory(
      [&log](InstallSettings*, const std::vector<std::string>& servers)
          -> std::unique_ptr<IRegistryClient> {
        log.push_back("client " + servers.at(0));
        return std::make_unique<RecordingRegistry>(log);
      });
  RunResult result;
  app.Run(result);
  EXPECT_EQ(result.code, kRunQuit);
  // Both registrations come before the main loop and both removals after it. The id passed to
  // unregister equals the host name that was registered.
  EXPECT_EQ(log, (std::vector<std::string>{
                     "client http://r",
                     "register KESTCLIENT.vc 127.0.0.1:4321 4.5.6 -3",
                     "client 127.0.0.1:9",
                     "register KESTCLIENT.vc 127.0.0.1:4321 4.5.6 -3",
                     "main loop",
                     "unregister KESTCLIENT.vc 127.0.0.1:4321",
                     "unregister KESTCLIENT.vc 127.0.0.1:4321",
                 }));
}

}  // namespace
}  // namespace Kest::Client
