// Plugin libraries in a running host: host-testrun over a plugin tree of
// signed fixture libraries (tests/plugins), its plugins listed with curl and
// its log read for the load, initialization and finalization lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/tests/HttpClientPeers.h"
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

constexpr const char* kToken = "plugin-libraries-end-to-end-token";

std::string Description(const std::string& name) {
  return "{\"name\":\"" + name + R"(","version":"1.0.0","kestMeta":{"type":"backend"}})";
}

class PluginLibrariesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_.Create("kest-pluginlibs-e2e"));
    api_ = LocalApiCurl(install_.Ca(), kToken);
    errorLog_ = install_.Path() + "/host-stderr.txt";
    host_.SetErrorOutput(errorLog_);
    install_.WriteSystemYaml(HostSystemYaml("", "launch_ux: false\n"));
  }
  void TearDown() override {
    if (started_) host_.Stop();
  }

  void Manifest(const std::vector<std::string>& plugins) {
    std::string list;
    for (const std::string& name : plugins) {
      if (!list.empty()) list += ",";
      list.append("{\"name\":\"").append(name).append("\",\"version\":\"1.0.0\"}");
    }
    install_.WritePluginFile("plugin-manifest.json",
                             "{\"id\":\"3\",\"preloaded_plugins\":[],\"plugins\":[" + list + "]}");
  }
  // A backend with its own description and fixture's library, signed
  // unless told otherwise.
  void Plugin(const std::string& name, const std::string& fixture, bool sign = true) {
    install_.WritePluginFile(name + "/description.json", Description(name));
    if (sign) {
      ASSERT_TRUE(install_.InstallPluginLibrary(name, fixture));
    } else {
      std::filesystem::copy_file(
          std::string(KEST_BINARY_DIR) + "/tests/plugins/fixture-" + fixture + ".so",
          install_.PluginsPath() + "/" + name + "/" + name + ".so");
    }
  }
  std::vector<std::string> Options(std::vector<std::string> extra) const {
    std::vector<std::string> options = {"--install-root=" + install_.Path(),
                                        "--allow-multiple-clients", install_.PluginsPathOption(),
                                        std::string("--remoting-auth-token=") + kToken};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
  }
  void Start(std::vector<std::string> extra = {"--headless"}) {
    ASSERT_TRUE(host_.Start(Options(std::move(extra)))) << ReadWholeFile(errorLog_);
    started_ = true;
    api_.SetPort(host_.Port());
  }
  // A whole run that ends at its start.
  ProcessRun RunToEnd() const {
    std::vector<std::string> args = Options({"--headless"});
    args.insert(args.begin(), KEST_HOSTTESTRUN);
    return RunProcess(args, kPeerTimeoutMs);
  }
  std::string Get(const std::string& path) {
    return Testing::CompactJson(LocalApiCurl::Body(api_.Get(path)));
  }
  // The path the host found the plugin's library at, as JSON text.
  std::string FoundJson(const std::string& folder) const {
    return install_.PluginsPath() + "\\\\" + folder + "\\\\" + folder + ".so";
  }

  TestHost host_{KEST_HOSTTESTRUN};
  HostInstallRoot install_;
  LocalApiCurl api_;
  std::string errorLog_;
  bool started_ = false;
};

// Position of the first line holding text in the log, npos when none.
size_t LogPosition(const std::string& log, const std::string& text) { return log.find(text); }

TEST_F(PluginLibrariesEndToEnd, SignedLibrariesLoadInitializeAndFinalizeInOrder) {
  Manifest({"kpf-be-alpha", "kpf-be-beta", "kpf-be-uone", "kpf-be-utwo", "kpf-be-delta"});
  Plugin("kpf-be-alpha", "alpha");
  Plugin("kpf-be-beta", "beta");
  Plugin("kpf-be-delta", "delta");
  // The helper delta finds through $ORIGIN is signed as the plugin is.
  const std::string helper = install_.PluginsPath() + "/kpf-be-delta/libfixture-helper.so";
  std::filesystem::copy_file(std::string(KEST_BINARY_DIR) + "/tests/plugins/libfixture-helper.so",
                             helper);
  ASSERT_EQ(RunProcess({std::string(KEST_SOURCE_DIR) + "/scripts/sign_plugin.sh", helper,
                        install_.Path()},
                       kPeerTimeoutMs)
                .status,
            0);
  install_.WritePluginFile("uni/description.json", "{\"kpf-be-uone\":" +
                                                       Description("kpf-be-uone") +
                                                       ",\"kpf-be-utwo\":" +
                                                       Description("kpf-be-utwo") + "}");
  ASSERT_TRUE(install_.InstallPluginLibrary("uni", "uni"));
  Start({"--headless", "--uniplugin=uni"});
  EXPECT_EQ(Get("/plugin-manager/v1/status"), "{\"state\":\"PluginsInitialized\"}");
  EXPECT_TRUE(WaitForLine(errorLog_, {"Loaded all plugins in ",
                                      " milliseconds. All warming in 0.000 milliseconds. All "
                                      "loading in "}));

  const std::string log = ReadWholeFile(errorLog_);
  size_t previous = 0;
  for (const char* name : {"kpf-be-alpha", "kpf-be-beta", "kpf-be-uone", "kpf-be-utwo",
                           "kpf-be-delta"}) {
    SCOPED_TRACE(name);
    const size_t at = LogPosition(log, std::string("Initializing plugin ") + name + ": 1.0.0");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GT(at, previous);
    previous = at;
  }
  EXPECT_NE(LogPosition(log, "kpf-be-delta| fixture delta init (helper)"), std::string::npos);

  int order = 0;
  for (const char* name : {"kpf-be-alpha", "kpf-be-beta", "kpf-be-uone", "kpf-be-utwo",
                           "kpf-be-delta"}) {
    SCOPED_TRACE(name);
    const std::string entry = Get(std::string("/plugin-manager/v2/plugins/") + name);
    const std::string base = std::string(name).find("-u") != std::string::npos ? "uni" : name;
    for (const std::string& member :
         {"\"dynLibFileName\":\"" + base + ".so\"", "\"dynLibPath\":\"" + FoundJson(base) + "\"",
          std::string("\"pluginInfoApiSemVer\":\"18.1.0\""),
          std::string("\"isDynamicLibraryLoaded\":true"),
          std::string("\"isDynamicLibraryInited\":true"),
          "\"orderDynamicLibraryLoaded\":" + std::to_string(order),
          "\"orderDynamicLibraryInited\":" + std::to_string(order)}) {
      EXPECT_NE(entry.find(member), std::string::npos) << member << " in " << entry;
    }
    ++order;
  }
  // The shared library is mapped once for its two plugins, from the sealed
  // copy that was checked.
  const std::string maps = ReadWholeFile("/proc/" + std::to_string(host_.Pid()) + "/maps");
  int starts = 0;
  const std::string uni = "/memfd:uni.so (deleted)";
  for (size_t at = maps.find(uni); at != std::string::npos; at = maps.find(uni, at + 1)) {
    const size_t line = maps.rfind('\n', at) + 1;
    if (maps.compare(maps.find(' ', maps.find(' ', line) + 1) + 1, 8, "00000000") == 0) ++starts;
  }
  EXPECT_EQ(starts, 1) << maps;

  const int status = host_.Stop();
  started_ = false;
  const std::string stopped = ReadWholeFile(errorLog_);
  // host-testrun exits with the run result: 1, a quit.
  EXPECT_EQ(status, 1) << stopped.substr(stopped.size() > 6000 ? stopped.size() - 6000 : 0);
  const size_t delta = LogPosition(stopped, "Finalizing plugin kpf-be-delta");
  const size_t alpha = LogPosition(stopped, "Finalizing plugin kpf-be-alpha");
  ASSERT_NE(alpha, std::string::npos) << stopped;
  EXPECT_LT(delta, alpha);
  EXPECT_LT(LogPosition(stopped, "kpf-be-delta| fixture delta fini (helper)"), alpha);
  EXPECT_EQ(LogPosition(stopped, "Finalizing plugin kpf-be-beta"), std::string::npos);
}

TEST_F(PluginLibrariesEndToEnd, ARefusedLibraryEndsTheRun) {
  struct Case {
    const char* what;
    const char* fixture;
    bool sign;
    int status;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"unsigned", "alpha", false, 5,
       {"Code signing (", "): The file is not signed", "Plugin kpf-be-x is not properly signed.",
        "Failed to load and start modules due to corrupt data."}},
      {"no entry", "gamma", true, 0,
       {"Could not find load_x or Create in Plugin kpf-be-x (", "Failed to load and start modules."}},
      {"32-bit", "elf32", true, 0,
       {"Could not load Plugin kpf-be-x from ", "Failed to load and start modules."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(install_.PluginsPath() + "/kpf-be-x");
    Manifest({"kpf-be-x"});
    Plugin("kpf-be-x", c.fixture, c.sign);
    const ProcessRun run = RunToEnd();
    EXPECT_EQ(run.status, c.status) << run.output;
    for (const std::string& line : c.lines) {
      EXPECT_NE(run.output.find(line), std::string::npos) << line << " in " << run.output;
    }
  }
}

TEST_F(PluginLibrariesEndToEnd, DeferredLoadingInitializesOnThePostAndRefusesASecondAfterAFailure) {
  Manifest({"kpf-be-alpha"});
  Plugin("kpf-be-alpha", "alpha");
  Start({"--quick-launch"});
  EXPECT_EQ(Get("/plugin-manager/v1/status"), "{\"state\":\"NotReady\"}");
  EXPECT_EQ(ReadWholeFile(errorLog_).find("Initializing plugin kpf-be-alpha"), std::string::npos);
  const ProcessRun load = api_.Get("/plugin-manager/v1/load", {"-X", "POST"});
  EXPECT_EQ(LocalApiCurl::Status(load), "204") << load.output;
  EXPECT_EQ(Get("/plugin-manager/v1/status"), "{\"state\":\"PluginsInitialized\"}");
  EXPECT_TRUE(WaitForLine(errorLog_, {"kpf-be-alpha| fixture alpha init"}));
  host_.Stop();
  started_ = false;

  // alpha loads, then x is refused; a second load finds alpha loaded.
  Manifest({"kpf-be-alpha", "kpf-be-x"});
  Plugin("kpf-be-x", "beta", false);
  Start({"--quick-launch"});
  const ProcessRun failed = api_.Get("/plugin-manager/v1/load", {"-X", "POST"});
  EXPECT_EQ(LocalApiCurl::Status(failed), "500") << failed.output;
  EXPECT_NE(failed.output.find("sign_fail"), std::string::npos) << failed.output;
  const ProcessRun again = api_.Get("/plugin-manager/v1/load", {"-X", "POST"});
  EXPECT_EQ(LocalApiCurl::Status(again), "500") << again.output;
  EXPECT_NE(again.output.find("already_loaded"), std::string::npos) << again.output;
  EXPECT_EQ(Get("/plugin-manager/v1/status"), "{\"state\":\"NotReady\"}");
}

// The initializer runs on the plugin's queue while the main thread serves
// main-thread jobs, so a request of the initializer to a main-thread module
// is answered; one to a plugin it does not depend on is refused.
TEST_F(PluginLibrariesEndToEnd, AnInitializerIsServedByTheMainThread) {
  Manifest({"kpf-be-caller"});
  Plugin("kpf-be-caller", "caller");
  Start();
  EXPECT_TRUE(WaitForLine(errorLog_, {"kpf-be-caller| fixture caller /plugin-manager/v1/status ",
                                      " answered"}))
      << ReadWholeFile(errorLog_);
  // A plugin it declared no dependency upon is refused.
  EXPECT_TRUE(WaitForLine(errorLog_, {"kpf-be-caller| fixture caller /undeclared/v1/thing 403 failed"}));
  EXPECT_EQ(Get("/plugin-manager/v1/status"), "{\"state\":\"PluginsInitialized\"}");
}

// The echo fixture as a library: its functions are served from the moment
// it is entered, and answer as gone once it is finalized.
TEST_F(PluginLibrariesEndToEnd, ALibrarysFunctionsAreServed) {
  Manifest({"kpf-be-echo"});
  Plugin("kpf-be-echo", "echo");
  Start();
  EXPECT_EQ(Get("/echo/v1/ping?n=3"), "{\"pong\":3}");
  // Its entry leaves the lifecycle word null: entered, never initialized.
  EXPECT_TRUE(WaitForLine(errorLog_, {"ERROR", "Could not initialize plugin kpf-be-echo"}));
  const std::string plugin = Get("/plugin-manager/v2/plugins/kpf-be-echo");
  EXPECT_NE(plugin.find("\"isDynamicLibraryLoaded\":true"), std::string::npos) << plugin;
  EXPECT_NE(plugin.find("\"isDynamicLibraryInited\":false"), std::string::npos) << plugin;
}

// getStats is asked of plugins of interface 16.1.0 or later: alpha reports
// 1000 allocated and 400 freed; old (16.0.9) is skipped.
TEST_F(PluginLibrariesEndToEnd, TheStatisticsTableShowsWhatPluginsReport) {
  Manifest({"kpf-be-alpha", "kpf-be-old"});
  Plugin("kpf-be-alpha", "alpha");
  Plugin("kpf-be-old", "old");
  Start();
  const std::string old = Get("/plugin-manager/v2/plugins/kpf-be-old");
  EXPECT_NE(old.find("\"pluginInfoApiSemVer\":\"16.0.9\""), std::string::npos) << old;
  const ProcessRun run = api_.Get("/plugin-manager/v1/plugin-stats/log");
  EXPECT_EQ(LocalApiCurl::Status(run), "204") << run.output;
  // Name, then max outstanding, outstanding, allocated and freed (bytes and
  // count each).
  EXPECT_TRUE(WaitForLine(errorLog_, {"Plugin Manager| " + std::string(33, ' ') +
                                          "alpha          0        0          0      600"
                                          "          0     1000          0      400"},
                          20000))
      << ReadWholeFile(errorLog_);
  // old reports nothing, so it has no row.
  EXPECT_FALSE(WaitForLine(errorLog_, {"Plugin Manager| ", " old "}, 200));
}

// The harness library in a running host repeats the callback cases end to
// end: its initializer's calls to its dependency echo, to a plugin it does
// not depend on and through the HTTP bridge to a python3 server; an event it
// fires reaches a WAMP subscriber and itself; the host then stops cleanly.
TEST_F(PluginLibrariesEndToEnd, TheHarnessLibraryCallsTheHostFiresAndStops) {
  Kest::Testing::HttpStub stub;
  ASSERT_GT(stub.Port(), 0);
  const std::string fire = install_.Path() + "/fire-now";
  struct Environment {
    Environment(const std::string& url, const std::string& fire) {
      ::setenv("KEST_HARNESS_BRIDGE_URL", url.c_str(), 1);
      ::setenv("KEST_HARNESS_FIRE_FILE", fire.c_str(), 1);
    }
    ~Environment() {
      ::unsetenv("KEST_HARNESS_BRIDGE_URL");
      ::unsetenv("KEST_HARNESS_FIRE_FILE");
    }
  } environment(stub.Url("/status/200?body=bridged"), fire);
  Manifest({"kpf-be-echo", "kpf-be-harness"});
  Plugin("kpf-be-echo", "echo");
  install_.WritePluginFile(
      "kpf-be-harness/description.json",
      R"({"name":"kpf-be-harness","version":"1.0.0","kestMeta":{"type":"backend"},)"
      R"("pluginDependencies":{"kpf-be-echo":"1.0.0"}})");
  ASSERT_TRUE(install_.InstallPluginLibrary("kpf-be-harness", "harness"));
  Start();
  const std::string harness = "kpf-be-harness| harness ";
  EXPECT_TRUE(WaitForLine(errorLog_, {harness + "ping answered 5"})) << ReadWholeFile(errorLog_);
  EXPECT_TRUE(WaitForLine(errorLog_, {harness + "undeclared 403 failed"}));
  EXPECT_TRUE(WaitForLine(errorLog_, {harness + "bridge 0 200 bridged"}));
  EXPECT_EQ(stub.WaitForRequests(1, 5000).size(), 1u);

  Kest::Testing::BackgroundPeer peer(
      {"/usr/bin/python3", "-B", std::string(KEST_SOURCE_DIR) + "/tests/scripts/localapi_peer.py",
       api_.Port(), install_.Ca(), kToken, "plugin-fired-event"});
  const auto has = [](const std::string& text) {
    return [text](const std::vector<std::string>& lines) {
      return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
  };
  ASSERT_TRUE(peer.WaitFor(has("SUBSCRIBED"), 20000)) << ::testing::PrintToString(peer.Lines());
  std::ofstream(fire) << "now\n";
  EXPECT_EQ(peer.WaitForLine("END ", 20000), "0");
  for (const std::string& line : peer.Lines()) {
    EXPECT_EQ(line.rfind("FAIL", 0), std::string::npos) << line;
  }
  EXPECT_TRUE(WaitForLine(errorLog_, {harness + "heard 7"}));

  const int status = host_.Stop();
  started_ = false;
  const std::string stopped = ReadWholeFile(errorLog_);
  EXPECT_EQ(status, 1) << stopped.substr(stopped.size() > 6000 ? stopped.size() - 6000 : 0);
  EXPECT_NE(stopped.find("Finalizing plugin kpf-be-harness"), std::string::npos);
}

}  // namespace
}  // namespace Kest
