// The fixture plugins of tests/plugins, linked in: --plugin-fixture=echo
// registers the echo fixture's API table as a plugin's would be, and
// POST /test/v1/plugin-fixture/unregister destroys its module (waiting for
// its calls in flight) as unloading the plugin would.
#include <memory>
#include <mutex>
#include <string>

#include "apps/testhost/TestFunctions.h"
#include "foundation/Logger.h"
#include "remoting/server/RemotingBindingModule.h"
#include "tests/plugins/echo_plugin.h"

namespace Kest {

namespace {

std::mutex fixtureMutex;
// The registered fixture's module; null before and after. Guarded by
// fixtureMutex.
std::unique_ptr<RemotingBindingModule> fixtureModule;

}  // namespace

bool RegisterPluginFixture(RemotingServer& server, std::string_view name) {
  if (name != "echo") return false;
  PluginInterface record{};
  load_echo(&record);
  auto module = RegisterPluginApi(server, record.apiTable, [](std::string_view line) {
    const std::string text(line);
    LogPrintf(kLogError, kLogDbg, "remoting-testhost: %s", text.c_str());
  });
  {
    std::lock_guard lock(fixtureMutex);
    fixtureModule = std::move(module);
  }

  AddTestRoute(server, HttpMethod::Post, "/test/v1/plugin-fixture/unregister",
               [](RemotingRequestContext*) {
                 std::unique_ptr<RemotingBindingModule> module;
                 {
                   std::lock_guard lock(fixtureMutex);
                   module = std::move(fixtureModule);
                 }
                 RemotingResult result;
                 result.status.value["unregistered"] = module != nullptr;
                 module.reset();  // waits for the plugin's calls in flight
                 return result;
               })
      .Description("Destroys the fixture plugin's module.");
  return true;
}

void UnregisterPluginFixture() {
  std::unique_ptr<RemotingBindingModule> module;
  std::lock_guard lock(fixtureMutex);
  module = std::move(fixtureModule);
}

}  // namespace Kest
