// The echo fixture plugin linked into the test host and registered from its
// C table: its functions over HTTP/1.1 and WAMP, its answers and streamed
// body, its registration as the API documents show it, and unregistering
// it while a call blocks (tests/scripts/plugin_fixture.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::ProcessRun;
using Testing::RunTestScript;
using Testing::TestHost;

constexpr const char* kToken = "plugin-fixture-token";
// The 10 MB streams and the unregistration case in one run.
constexpr int kScriptTimeoutMs = 240000;

TEST(PluginFixtureEndToEnd, EchoFixtureThroughTheLocalApi) {
  Testing::HostErrorLog log;
  ASSERT_TRUE(log.Create("kest-plugin-e2e"));
  TestHost host;
  host.SetErrorOutput(log.Path());
  ASSERT_TRUE(host.Start(
      {std::string("--token=") + kToken, "--plugin-fixture=echo", "--docs-path=/swagger"}));
  const ProcessRun run = RunTestScript("plugin_fixture.py", host.Port(), kToken, kScriptTimeoutMs);
  EXPECT_EQ(run.status, 0) << run.output << "\nhost log:\n" << log.Read();
  // A clean exit: no leak, no call left waiting.
  EXPECT_EQ(host.Stop(), 0) << log.Read();
  EXPECT_EQ(log.Read().find("Refused the plugin's API table"), std::string::npos);
}

TEST(PluginFixtureEndToEnd, UnknownFixtureEndsTheHost) {
  TestHost host;
  EXPECT_FALSE(host.Start({"--plugin-fixture=nothing"}));
}

}  // namespace
}  // namespace Kest
