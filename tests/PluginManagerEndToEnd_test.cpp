// The plugin manager in a running host: host-testrun (headless unless a test
// says otherwise) over a plugin tree written by the test, its endpoints
// called with curl.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "remoting/binding/JsonWriter.h"
#include "services/tests/TelemetrySink.h"
#include "tests/HostInstall.h"
#include "tests/PeerProcess.h"
#include "tests/TestHost.h"

namespace Kest {
namespace {

using Testing::HostInstallRoot;
using Testing::HostSystemYaml;
using Testing::kPeerTimeoutMs;
using Testing::LocalApiCurl;
using Testing::ProcessRun;
using Testing::ReadWholeFile;
using Testing::RunProcess;
using Testing::TestHost;
using Testing::WaitForLine;

// The host's --remoting-auth-token option, the curl helper and the python peer all take this one
// value, so their requests match what the host was started with.
constexpr const char* kToken = "plugin-manager-end-to-end-token";

// The name goes into the JSON text without escaping, so it must hold no quote or backslash. The
// version is fixed at 1.0.0, which Describe writes as well and which the dependency test asks for.
std::string Entry(const std::string& name) {
  return "{\"name\":\"" + name + "\",\"version\":\"1.0.0\"}";
}

// A test writes its plugin tree with Manifest and Describe, calls Start, and then asks the
// endpoints through Get or lets the python peer judge. The tree has to be on disk before Start,
// because a headless host reports its plugins as initialized by the time the first status request
// is answered. The port is known only once the host runs, so api_ is of no use before Start.
class PluginManagerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_.Create("kest-plugins-e2e"));
    root_ = install_.Path();
    // No port yet: Start sets it from the running host.
    api_ = LocalApiCurl(install_.Ca(), kToken);
    errorLog_ = root_ + "/host-stderr.txt";
    host_.SetErrorOutput(errorLog_);
    // With launch_ux false, a test may start the host without --headless and still get no UX.
    install_.WriteSystemYaml(HostSystemYaml("", "launch_ux: false\n"));
  }
  void TearDown() override {
    // A test that stopped the host itself, or ran it without Start, leaves started_ false, so
    // there is nothing to stop here.
    if (started_) host_.Stop();
  }

  // The order of the names becomes the order of the "plugins" array, which the listing and
  // dependency tests build on. An empty vector gives "plugins":[].
  void Manifest(const std::vector<std::string>& plugins) {
    std::string list;
    for (const std::string& name : plugins) {
      // The comma goes in front of an entry once the list has text, so {"a","b"} gives two objects
      // with one comma between them and none at the end.
      if (!list.empty()) list += ",";
      list += Entry(name);
    }
    install_.WritePluginFile("plugin-manifest.json",
                             "{\"id\":\"9\",\"preloaded_plugins\":[],\"plugins\":[" + list + "]}");
  }
  // meta and dependencies are pasted in as raw JSON, so a caller passes whole objects, such as
  // {"kpf-be-b":"1.0.0"} for a dependency. The file goes into a folder named like the plugin.
  void Describe(const std::string& name, const std::string& meta,
                const std::string& dependencies = "{}") {
    install_.WritePluginFile(name + "/description.json",
                             "{\"name\":\"" + name + "\",\"version\":\"1.0.0\",\"kestMeta\":" +
                                 meta + ",\"pluginDependencies\":" + dependencies + "}");
  }
  // One case of tests/scripts/localapi_peer.py against the running host.
  ProcessRun Peer(const std::string& name) const {
    // The script takes port, authority file, token and case name in this order, and its exit
    // status is the verdict. -B keeps python from leaving bytecode files in the source tree. The
    // run is limited to 60 s.
    return RunProcess({"/usr/bin/python3", "-B",
                       std::string(KEST_SOURCE_DIR) + "/tests/scripts/localapi_peer.py",
                       api_.Port(), install_.Ca(), kToken, name},
                      60000);
  }
  // Kept apart from Start so that the test expecting a failed run can launch the program with the
  // same base options. The extras come last.
  std::vector<std::string> Options(std::vector<std::string> extra) const {
    std::vector<std::string> options = {"--install-root=" + root_, "--allow-multiple-clients",
                                        install_.PluginsPathOption(),
                                        std::string("--remoting-auth-token=") + kToken};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
  }
  // The default is headless, the mode in which plugins load at start; passing a list replaces that
  // default instead of adding to it.
  void Start(std::vector<std::string> extra = {"--headless"}) {
    ASSERT_TRUE(host_.Start(Options(std::move(extra)))) << ReadWholeFile(errorLog_);
    // Set only after a successful start, so TearDown does not stop a host that never came up.
    started_ = true;
    api_.SetPort(host_.Port());
  }
  // The answer's body as compact JSON text.
  std::string Get(const std::string& path, std::string* status = nullptr) {
    // Compacting the body lets tests compare whole answers as strings, whatever spacing the host
    // wrote. The status is handed out only when the caller passes a place for it.
    const ProcessRun run = api_.Get(path);
    if (status != nullptr) *status = LocalApiCurl::Status(run);
    return Testing::CompactJson(LocalApiCurl::Body(run));
  }

  TestHost host_{KEST_HOSTTESTRUN};
  HostInstallRoot install_;
  std::string root_;
  LocalApiCurl api_;
  std::string errorLog_;
  bool started_ = false;
};

TEST_F(PluginManagerEndToEnd, EmptyManifestIsInitializedAtStart) {
  // No manifest was written for this test, and the host must still reach the initialized state.
  Start();
  EXPECT_EQ(Get("/plugin-manager/v1/status"), "{\"state\":\"PluginsInitialized\"}");
  // The total time differs from run to run, so the match leaves it out between the two fragments.
  // Warming and loading must be exactly zero, as there is no plugin to spend time on.
  EXPECT_TRUE(WaitForLine(errorLog_, {"Loaded all plugins in ",
                                      " milliseconds. All warming in 0.000 milliseconds. All "
                                      "loading in 0.000 milliseconds."}));
  EXPECT_EQ(Get("/plugin-manager/v2/plugins"), "[]");
  std::string status;
  // Loading is a POST, so a GET on the same path must not succeed.
  Get("/plugin-manager/v1/load", &status);
  EXPECT_NE(status, "200");
}

TEST_F(PluginManagerEndToEnd, PluginsAreServedInManifestOrderAndByName) {
  // This order is not alphabetical, by full name or by short name, so a host that sorted its list
  // would fail the comparisons below.
  Manifest({"kpf-be-cookie-jar", "kpf-fe-ui", "kpf-be-art"});
  Describe("kpf-be-cookie-jar", R"({"type":"backend"})");
  Describe("kpf-fe-ui", R"({"type":"frontend"})");
  Describe("kpf-be-art", R"({"type":"backend","subtype":"asset"})");
  // The other two plugins have a description but no library, and the list must contain them all
  // the same.
  ASSERT_TRUE(install_.InstallPluginLibrary("kpf-be-cookie-jar", "beta"));
  Start();
  EXPECT_EQ(Get("/plugin-manager/v1/status"), "{\"state\":\"PluginsInitialized\"}");
  const std::string plugins = Get("/plugin-manager/v2/plugins");
  const size_t jar = plugins.find("\"fullName\":\"kpf-be-cookie-jar\"");
  const size_t ui = plugins.find("\"fullName\":\"kpf-fe-ui\"");
  const size_t art = plugins.find("\"fullName\":\"kpf-be-art\"");
  ASSERT_NE(jar, std::string::npos) << plugins;
  EXPECT_LT(jar, ui);
  EXPECT_LT(ui, art);
  // A backend plugin is found by its full name and by the name without the "kpf-be-" prefix, with
  // the same answer.
  EXPECT_EQ(Get("/plugin-manager/v2/plugins/cookie-jar"),
            Get("/plugin-manager/v2/plugins/kpf-be-cookie-jar"));
  // Short names are matched by exact case, and "ui" shows that a frontend plugin is not found by
  // its short name.
  for (const char* missing : {"Cookie-Jar", "ui"}) {
    SCOPED_TRACE(missing);
    const ProcessRun run = api_.Get(std::string("/plugin-manager/v2/plugins/") + missing);
    // This searches the raw body, not the compact text of Get, so the space after the colon is
    // part of the match.
    EXPECT_NE(LocalApiCurl::Body(run).find("\"message\": \"Plugin not found.\""), std::string::npos)
        << run.output;
    EXPECT_EQ(LocalApiCurl::Status(run), "404");
  }
  const std::string descriptions = Get("/plugin-manager/v2/descriptions");
  EXPECT_LT(descriptions.find("kpf-be-cookie-jar"), descriptions.find("kpf-be-art"));
  EXPECT_NE(Get("/plugin-manager/v2/descriptions/kpf-fe-ui").find("\"name\":\"kpf-fe-ui\""),
            std::string::npos);
  EXPECT_NE(Get("/plugin-manager/v3/plugins-manifest").find("\"id\":\"9\""), std::string::npos);
  // A long parameter is only a name that is not found.
  std::string status;
  Get("/plugin-manager/v2/plugins/" + std::string(65536, 'x'), &status);
  EXPECT_NE(status, "200");
  // After the oversized request the host must still be serving.
  EXPECT_EQ(Get("/plugin-manager/v1/status"), "{\"state\":\"PluginsInitialized\"}");
}

TEST_F(PluginManagerEndToEnd, ADedicatedPluginGetsItsOwnDispatcher) {
  Manifest({"kpf-be-ded"});
  Describe("kpf-be-ded", R"({"type":"backend","threading":"dedicated"})");
  ASSERT_TRUE(install_.InstallPluginLibrary("kpf-be-ded", "beta"));
  Start();
  EXPECT_EQ(Get("/plugin-manager/v1/status"), "{\"state\":\"PluginsInitialized\"}");
  bool found = false;
  const std::string tasks = "/proc/" + std::to_string(host_.Pid()) + "/task";
  // Linux shows each thread of a process as a folder under task, with the thread name and a
  // newline in comm. The name is cut at 15 characters, and "Disp-kpf-be-ded" has exactly 15, so a
  // longer plugin name would no longer match here.
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    if (ReadWholeFile(task.path().string() + "/comm") == "Disp-kpf-be-ded\n") found = true;
  }
  EXPECT_TRUE(found);
  // The statistics table, with no plugin reporting: headers and zeros.
  std::string status;
  // The table goes to the log, so the answer carries no body and has status 204.
  Get("/plugin-manager/v1/plugin-stats/log", &status);
  EXPECT_EQ(status, "204");
  EXPECT_TRUE(WaitForLine(errorLog_, {"Plugin Manager| " + std::string(25, ' ') +
                                          "plugin deltas          0          0"}));
}

TEST_F(PluginManagerEndToEnd, AThousandPluginsAreListed) {
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    // The names run from kpf-fe-p0 to kpf-fe-p999; finding the last one shows that the list is not
    // cut short.
    names.push_back("kpf-fe-p" + std::to_string(i));
    Describe(names.back(), R"({"type":"frontend"})");
  }
  Manifest(names);
  Start();
  const std::string plugins = Get("/plugin-manager/v2/plugins");
  EXPECT_NE(plugins.find("\"fullName\":\"kpf-fe-p999\""), std::string::npos);
  // The closing quote is part of the search, so p1 cannot be mistaken for p10 or p100.
  EXPECT_LT(plugins.find("\"fullName\":\"kpf-fe-p0\""), plugins.find("\"fullName\":\"kpf-fe-p1\""));
}

TEST_F(PluginManagerEndToEnd, DeferredLoadingWaitsForThePost) {
  // Not headless, and no UX is launched.
  Start({"--quick-launch"});
  // Without --headless nothing is loaded until the POST asks for it.
  EXPECT_EQ(Get("/plugin-manager/v1/status"), "{\"state\":\"NotReady\"}");
  const ProcessRun load = api_.Get("/plugin-manager/v1/load", {"-X", "POST"});
  EXPECT_EQ(LocalApiCurl::Status(load), "204") << load.output;
  // The status is read once, without waiting, so the load must be finished when the POST is
  // answered.
  EXPECT_EQ(Get("/plugin-manager/v1/status"), "{\"state\":\"PluginsInitialized\"}");
  // A second POST is accepted with the same status.
  const ProcessRun again = api_.Get("/plugin-manager/v1/load", {"-X", "POST"});
  EXPECT_EQ(LocalApiCurl::Status(again), "204");
}

TEST_F(PluginManagerEndToEnd, ASubscriberGetsOneStatusEventFromTheFirstLoad) {
  Start({"--quick-launch"});
  // The host has loaded nothing yet, so the peer can subscribe before the load that fires the
  // event. The status check afterwards shows that this load took place during the peer's run.
  const ProcessRun peer = Peer("plugin-status-event");
  EXPECT_EQ(peer.status, 0) << peer.output;
  EXPECT_EQ(Get("/plugin-manager/v1/status"), "{\"state\":\"PluginsInitialized\"}");
}

TEST_F(PluginManagerEndToEnd, ARegionChangeFiresItsEvent) {
  Start();
  // The peer makes the change and watches for the event; exit status 0 means its case passed.
  const ProcessRun peer = Peer("region-locale-event");
  EXPECT_EQ(peer.status, 0) << peer.output;
}

TEST_F(PluginManagerEndToEnd, StopSendsTheStatisticsSummary) {
  ASSERT_TRUE(TelemetryTesting::SharedTestPki().ok);
  TelemetryTesting::HttpsSink sink;
  ASSERT_TRUE(sink.Running());
  // The host gets the sink's address and the authority that vouches for the sink's certificate,
  // since the sink speaks HTTPS.
  Start({"--headless", "--telvar-endpoint=" + sink.Url(),
         "--telvar-ca=" + TelemetryTesting::SharedTestPki().caCertificate});
  EXPECT_EQ(Get("/plugin-manager/v1/status"), "{\"state\":\"PluginsInitialized\"}");
  // The summary is sent on stopping, so the test stops the host itself and clears started_ to keep
  // TearDown from doing it again.
  host_.Stop();
  started_ = false;
  std::string summary;
  // The records may reach the sink's list late, so it is read up to 100 times with 50 ms between,
  // about 5 s in all.
  for (int attempt = 0; attempt < 100 && summary.empty(); ++attempt) {
    for (const BindingProperty& post : sink.Records()) {
      for (const BindingProperty& event : post.GetMember("events").Elements()) {
        // Comparing the end of the type leaves room for a prefix in front of it.
        if (event.GetMember("messageType").AsString().ends_with("foundation_plugin_stats_summary")) {
          summary = WriteJson(event, nullptr, nullptr);
        }
      }
    }
    if (summary.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(summary.empty());
  // The counters are written as JSON strings, so the text looked for is "freedCount":"0" with
  // quotes around the zero. No plugin reported anything, so all of them are zero.
  for (const char* member : {"maxOutstandingBytes", "maxOutstandingCount", "outstandingBytes",
                             "outstandingCount", "allocatedBytes", "allocatedCount",
                             "freedBytes", "freedCount"}) {
    EXPECT_NE(summary.find(std::string("\"") + member + "\":\"0\""), std::string::npos)
        << member << " in " << summary;
  }
}

TEST_F(PluginManagerEndToEnd, ADependencyOnALaterPluginEndsTheRunAsBadData) {
  Manifest({"kpf-be-a", "kpf-be-b"});
  // kpf-be-a stands first in the manifest but needs kpf-be-b, which comes after it; a dependency
  // has to be listed earlier.
  Describe("kpf-be-a", R"({"type":"backend"})", R"({"kpf-be-b":"1.0.0"})");
  Describe("kpf-be-b", R"({"type":"backend"})");
  std::vector<std::string> args = Options({"--headless"});
  // RunProcess takes the program as the first argument. host_ is not used because this run is
  // meant to end by itself, and its exit status and output are what the test checks.
  args.insert(args.begin(), KEST_HOSTTESTRUN);
  const ProcessRun run = RunProcess(args, kPeerTimeoutMs);
  EXPECT_EQ(run.status, 6) << run.output;
  EXPECT_NE(run.output.find("Plugin validation failed because 1 plugin is bad."),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Failed to init modules due to bad data."), std::string::npos);
}

}  // namespace
}  // namespace Kest
