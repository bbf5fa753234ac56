// A plugin served by another host: host-testrun B loads the ext fixture
// (tests/plugins/ext_plugin.c), host-testrun A names it as an external
// plugin of B and serves it through its own local API, its calls forwarded
// to B and B's events relayed to A's subscribers.
#include <gtest/gtest.h>
#include <signal.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/NativeFunction.h"
#include "remoting/binding/Registry.h"
#include "remoting/client/RemotingClient.h"
#include "remoting/transports/SecureSocketCredentials.h"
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

constexpr const char* kTokenA = "external-end-to-end-token-a";
constexpr const char* kTokenB = "external-end-to-end-token-b";

// One host-testrun over an install root of its own.
struct ExternalTestHost {
  explicit ExternalTestHost(const char* token) : token(token) {}

  // Writes the install (system.yaml with extraYaml, the manifest naming
  // plugins); false when it cannot be made.
  bool Create(const std::string& prefix, const std::string& extraYaml,
              const std::vector<std::string>& plugins) {
    if (!install.Create(prefix)) return false;
    errorLog = install.Path() + "/host-stderr.txt";
    host.SetErrorOutput(errorLog);
    install.WriteSystemYaml(HostSystemYaml("", "launch_ux: false\n" + extraYaml));
    std::string list;
    for (const std::string& name : plugins) {
      list += (list.empty() ? "" : ",") + ("{\"name\":\"" + name + "\",\"version\":\"1.0.0\"}");
    }
    install.WritePluginFile("plugin-manifest.json",
                            "{\"id\":\"3\",\"preloaded_plugins\":[],\"plugins\":[" + list + "]}");
    api = LocalApiCurl(install.Ca(), token);
    return true;
  }
  // The backend plugin fullName from the fixture library fixture.
  bool Plugin(const std::string& fullName, const std::string& fixture,
              const std::string& extraMembers = "") {
    install.WritePluginFile(fullName + "/description.json",
                            "{\"name\":\"" + fullName +
                                "\",\"version\":\"1.0.0\",\"kestMeta\":{\"type\":\"backend\"}" +
                                extraMembers + "}");
    return install.InstallPluginLibrary(fullName, fixture);
  }
  std::vector<std::string> Options(const std::vector<std::string>& extra) const {
    std::vector<std::string> options = {"--install-root=" + install.Path(), "--headless",
                                        "--allow-multiple-clients", install.PluginsPathOption(),
                                        std::string("--remoting-auth-token=") + token};
    options.insert(options.end(), extra.begin(), extra.end());
    return options;
  }
  bool Start(const std::vector<std::string>& extra = {}) {
    if (!host.Start(Options(extra))) return false;
    api.SetPort(host.Port());
    return true;
  }
  std::string Log() const { return ReadWholeFile(errorLog); }

  const char* token;
  HostInstallRoot install;
  TestHost host{KEST_HOSTTESTRUN};
  LocalApiCurl api;
  std::string errorLog;
};

// A WAMP subscriber of one topic on a host, its events pumped on a thread of
// its own.
class TopicSubscriber {
 public:
  TopicSubscriber(const ExternalTestHost& host, const std::string& topic) {
    authority_ = ReadPemCertificate(host.install.Ca());
    if (authority_ == nullptr) return;
    RemotingClientOptions options;
    options.userName = "kest";
    options.password = host.token;
    options.connectTimeoutMs = 5000;
    options.trustedCertificates = {authority_.get()};
    options.format = RemotingSerializedFormat::JSON;
    if (!client_.Connect(host.api.Base() + "/", host.api.Base(), &registry_, options)) return;
    std::function<void(const BindingProperty&)> handler = [this](const BindingProperty& event) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(WriteJson(event, nullptr, nullptr));
    };
    RemotingClientResult result{Failure()};
    client_.Subscribe(result, topic,
                      std::make_unique<NativeFunctionBinding<void, const BindingProperty&>>(
                          nullptr, &registry_, std::move(handler)));
    subscribed_ = !result.IsFailure();
    thread_ = std::thread([this] {
      while (!stop_) client_.Poll(20);
    });
  }
  ~TopicSubscriber() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    client_.Disconnect();
  }
  bool Subscribed() const { return subscribed_; }
  // The events so far, as compact JSON texts.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Waits (at most timeoutMs) for count events.
  std::vector<std::string> WaitForEvents(size_t count, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Events().size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Events();
  }

 private:
  X509Ptr authority_;
  BindingRegistry registry_;
  RemotingClient client_;
  bool subscribed_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::thread thread_;
};

class ExternalPluginEndToEnd : public ::testing::Test {
 protected:
  // B serves kpf-be-ext; A expects it from B with password and also loads
  // the local plugins kpf-be-harness and kpf-be-echo, its dependency.
  void StartBoth(const std::string& password = kTokenB) {
    ASSERT_TRUE(b_.Create("kest-ext-b", "enable_swagger: true\n", {"kpf-be-ext"}));
    ASSERT_TRUE(b_.Plugin("kpf-be-ext", "ext"));
    ASSERT_TRUE(b_.Start()) << b_.Log();
    ASSERT_TRUE(a_.Create("kest-ext-a", "", {"kpf-be-ext", "kpf-be-echo", "kpf-be-harness"}));
    ASSERT_TRUE(a_.Plugin("kpf-be-echo", "echo"));
    ASSERT_TRUE(
        a_.Plugin("kpf-be-harness", "harness", R"(,"pluginDependencies":{"kpf-be-echo":"1.0.0"})"));
    definition_ = "kpf-be-ext:" + password + ":" + b_.api.Base();
  }
  std::vector<std::string> ExternalOption() const { return {"--external-plugins=" + definition_}; }

  ExternalTestHost b_{kTokenB};
  ExternalTestHost a_{kTokenA};
  std::string definition_;
};

// The values of the header lines named `name` (any letter case) in the
// output of curl -i.
std::vector<std::string> HeaderValues(const std::string& output, const std::string& name) {
  std::vector<std::string> values;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;  // the end of the head
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      values.push_back(line.substr(line.find_first_not_of(' ', name.size() + 1)));
    }
  }
  return values;
}

// The threads of process pid whose name is comm.
int ThreadsNamed(pid_t pid, const std::string& comm) {
  int count = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    if (ReadWholeFile(task.path().string() + "/comm") == comm + "\n") ++count;
  }
  return count;
}

TEST_F(ExternalPluginEndToEnd, APluginOfAnotherHostIsServedAsItsOwn) {
  StartBoth();
  // The harness subscribes to its own topic; the file never comes.
  ASSERT_EQ(::setenv("KEST_HARNESS_FIRE_FILE", (a_.install.Path() + "/never").c_str(), 1), 0);
  const bool started = a_.Start(ExternalOption());
  ::unsetenv("KEST_HARNESS_FIRE_FILE");
  ASSERT_TRUE(started) << a_.Log();
  const std::string& uriB = b_.api.Base();
  for (const std::string& line :
       {std::string("Loading external plugin descriptions"),
        std::string("Loading external plugin APIs"), "Connecting to external process " + uriB}) {
    EXPECT_TRUE(WaitForLine(a_.errorLog, {line})) << line << "\n" << a_.Log();
  }
  // The password is never logged, the command line's copy included.
  EXPECT_EQ(a_.Log().find(kTokenB), std::string::npos);

  // The plugin as A lists it.
  ProcessRun run = a_.api.Get("/plugin-manager/v2/plugins/ext");
  ASSERT_EQ(LocalApiCurl::Status(run), "200") << run.output;
  const std::string view = Testing::CompactJson(LocalApiCurl::Body(run));
  for (const std::string& part :
       std::vector<std::string>{"\"fullName\":\"kpf-be-ext\"", "\"externalUri\":\"" + uriB + "\"",
                                "\"threadingModel\":\"parallel\"", "\"assetBundleNames\":[]",
                                "\"mountedAssetBundles\":{}", "\"dynLibFileName\":\"\"",
                                "\"isDynamicLibraryLoaded\":false"}) {
    EXPECT_NE(view.find(part), std::string::npos) << part << " in " << view;
  }

  // A forwarded GET answers with B's body, status and headers. A text query
  // argument travels as its JSON text, which this host's query binding
  // takes as it is, quotes included.
  run = a_.api.Get("/ext/v1/thing?name=x&status=203", {"-i"});
  EXPECT_EQ(LocalApiCurl::Status(run), "203") << run.output;
  EXPECT_NE(run.output.find("x-ext: \"x\""), std::string::npos) << run.output;
  const ProcessRun direct = b_.api.Get("/ext/v1/thing?name=%22x%22&status=203");
  EXPECT_EQ(LocalApiCurl::Status(direct), "203");
  EXPECT_NE(direct.output.find(R"("thing": "thing \"x\"")"), std::string::npos) << direct.output;
  EXPECT_EQ(LocalApiCurl::Body(a_.api.Get("/ext/v1/thing?name=x&status=203")),
            LocalApiCurl::Body(direct));

  // A forwarded answer carries A's CORS headers, as A's own answers do;
  // B's name B's origin.
  const std::vector<std::string> fromA = {"-i", "-H", "Origin: " + a_.api.Base()};
  const ProcessRun local = a_.api.Get("/plugin-manager/v2/plugins/ext", fromA);
  const std::vector<std::string> allowed = HeaderValues(local.output, "access-control-allow-origin");
  ASSERT_EQ(allowed.size(), 1u) << local.output;
  EXPECT_NE(allowed[0], uriB);
  run = a_.api.Get("/ext/v1/thing?name=x&status=203", fromA);
  EXPECT_EQ(LocalApiCurl::Status(run), "203") << run.output;
  EXPECT_EQ(HeaderValues(run.output, "access-control-allow-origin"), allowed) << run.output;
  for (const std::string& exposed : HeaderValues(run.output, "access-control-expose-headers")) {
    EXPECT_EQ(exposed.find("access-control"), std::string::npos) << run.output;
  }

  // YAML through A: B answers A in YAML, and A answers in YAML what B would.
  const std::vector<std::string> yaml = {"-H", "Accept: application/x-yaml"};
  run = a_.api.Get("/ext/v1/thing?name=y", yaml);
  EXPECT_EQ(LocalApiCurl::Status(run), "200") << run.output;
  const ProcessRun yamlOfB = b_.api.Get("/ext/v1/thing?name=%22y%22", yaml);
  EXPECT_EQ(LocalApiCurl::Status(yamlOfB), "200") << yamlOfB.output;
  EXPECT_EQ(LocalApiCurl::Body(run), LocalApiCurl::Body(yamlOfB));

  // An optional argument left out is left out of the forwarded call too.
  run = a_.api.Get("/ext/v1/thing?name=y");
  EXPECT_EQ(LocalApiCurl::Status(run), "200") << run.output;
  EXPECT_NE(run.output.find(R"("thing": "thing \"y\"")"), std::string::npos) << run.output;

  // A POST's JSON body reaches B's body argument.
  run = a_.api.Get("/ext/v1/thing", {"-X", "POST", "-H", "content-type: application/json", "--data",
                                     R"({"a":[1,2],"b":"c"})"});
  EXPECT_EQ(LocalApiCurl::Status(run), "200") << run.output;
  EXPECT_EQ(Testing::CompactJson(LocalApiCurl::Body(run)), R"({"received":{"a":[1,2],"b":"c"}})");

  // Without A's credentials, nothing is forwarded.
  run = a_.api.Curl({a_.api.Base() + "/ext/v1/thing?name=x"});
  EXPECT_EQ(LocalApiCurl::Status(run), "401") << run.output;
  run = a_.api.Curl({"-u", std::string("kest:") + kTokenB, a_.api.Base() + "/ext/v1/thing"});
  EXPECT_EQ(LocalApiCurl::Status(run), "401") << "B's token is not A's: " << run.output;

  // B's events on the plugin's resources reach A's subscribers. A topic is
  // declared by its first event, and only a declared topic takes
  // subscribers: one event first.
  const std::string fireThing = "/ext/v1/fire?uri=%2Fext%2Fv1%2Fthing";
  run = b_.api.Get(fireThing, {"-X", "POST"});
  EXPECT_EQ(LocalApiCurl::Status(run), "200") << run.output;
  const auto declared = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LocalApiCurl::Status(a_.api.Get("/Help?target=OnJsonApiEvent_ext_v1_thing")) != "200" &&
         std::chrono::steady_clock::now() < declared) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    TopicSubscriber thing(a_, "OnJsonApiEvent_ext_v1_thing");
    TopicSubscriber harness(a_, "OnJsonApiEvent_harness_v1_x");
    ASSERT_TRUE(thing.Subscribed());
    ASSERT_TRUE(harness.Subscribed());
    // One naming A's local plugin (its topic declared by the plugin's own
    // subscription) is dropped; B fires it first, and A relays in order.
    run = b_.api.Get("/ext/v1/fire?uri=%2Fharness%2Fv1%2Fx", {"-X", "POST"});
    EXPECT_EQ(LocalApiCurl::Status(run), "200") << run.output;
    run = b_.api.Get(fireThing, {"-X", "POST"});
    EXPECT_EQ(LocalApiCurl::Status(run), "200") << run.output;
    const std::vector<std::string> events = thing.WaitForEvents(1, 10000);
    ASSERT_EQ(events.size(), 1u) << a_.Log();
    EXPECT_EQ(events[0], R"({"data":{"n":7},"eventType":"Update","uri":"/ext/v1/thing"})");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(harness.Events().empty());
    EXPECT_EQ(a_.Log().find("harness heard"), std::string::npos);
  }

  // At stop the event thread ends with the client.
  ASSERT_EQ(ThreadsNamed(a_.host.Pid(), "ExtEvents"), 1);
  ASSERT_EQ(::kill(a_.host.Pid(), SIGTERM), 0);
  ASSERT_TRUE(WaitForLine(a_.errorLog, {"Stopping external client " + uriB}, 20000)) << a_.Log();
  const auto stopping = std::chrono::steady_clock::now();
  while (ThreadsNamed(a_.host.Pid(), "ExtEvents") != 0 &&
         std::chrono::steady_clock::now() - stopping < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(1));
  // 1: the harness reports allocations it never freed.
  EXPECT_EQ(a_.host.Stop(), 1) << a_.Log();
}

TEST_F(ExternalPluginEndToEnd, AWrongPasswordEndsTheStart) {
  StartBoth("wrong");
  const std::vector<std::string> options = a_.Options(ExternalOption());
  std::vector<std::string> args = {KEST_HOSTTESTRUN};
  args.insert(args.end(), options.begin(), options.end());
  const ProcessRun run = RunProcess(args, kPeerTimeoutMs);
  // A start that fails quits normally.
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("External plugin description request to " + b_.api.Base() +
                            " failed: HTTP status 401"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Failed to init modules."), std::string::npos);
}

}  // namespace
}  // namespace Kest
