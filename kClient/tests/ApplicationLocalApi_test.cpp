// The Application's local API steps in a whole run: the socket bound and
// the port taken over, the host owners, endpoints and modules' APIs
// registered once each and in order, the in-process route table published,
// the auth token accepted and the server started; a failed bind ends the run
// with code 0.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/TelemetryEventContext.h"
#include "foundation/tests/CapturedLog.h"
#include "kClient/tests/HeldPort.h"
#include "kClient/tests/ModuleTestHost.h"
#include "kClient/Application.h"
#include "kClient/settings/InstallSettings.h"
#include "kClient/tests/SettingsTestSupport.h"
#include "remoting/binding/PluginValues.h"
#include "remoting/server/AcceptedDigests.h"
#include "remoting/server/InProcessCall.h"
#include "remoting/server/RestRoutes.h"
#include "services/Tracing.h"
#include "services/tests/WorkingDirectory.h"

namespace Kest::Client {
namespace {

using namespace SettingsTesting;

const auto* const kEnvironment =
    Kest::Testing::InstallWorkingDirectory("kest-app-localapi");

constexpr const char* kSystemYaml =
    "default_region: NA\n"
    "region_data: {NA: {available_locales: [en_US], default_locale: en_US}}\n";

class ApiModule : public RemoteAppModule {
 public:
  ApiModule(IModuleHost& host, const char* name, std::vector<std::string>& journal)
      : RemoteAppModule(host, name, ThreadingModel::kMainThread), journal_(journal) {}
  void RegisterApi(RemotingServer&) override { journal_.push_back("api " + Name()); }

 private:
  std::vector<std::string>& journal_;
};

class ApplicationLocalApiTest : public ::testing::Test {
 protected:
  ApplicationLocalApiTest()
      : tracing_(Testing::QuietTracing()),
        context_(sink_, "", ""),
        settings_(&context_, folder_.Path().string(), folder_ / "Config/settings.yaml",
                  Yaml(kSystemYaml), BindingProperty(), {}) {
    EnsureDefaultLogger();
    options_.applicationName = "kestclient";
    options_.installRoot = folder_.Path().string();
    options_.arguments = {"--headless", "--allow-multiple-clients",
                          "--remoting-auth-token=app-token"};
  }
  ~ApplicationLocalApiTest() override {
    modules_.clear();
    app_.reset();
  }

  // Every step but the local API's is a stand-in; the main loop runs check
  // and quits.
  RunResult RunWith(std::function<void(Application&)> check) {
    Application::Seams seams;
    seams.MainLoop = [check](Application& app) {
      check(app);
      app.SetExitAction(kExitQuit);
    };
    app_ = std::make_unique<Application>(options_, &context_, &settings_, tracing_,
                                         std::move(seams));
    for (const char* name : {"alpha", "beta"}) {
      modules_.push_back(std::make_unique<ApiModule>(*app_, name, journal_));
      app_->AddModule(modules_.back().get());
    }
    RunResult result;
    result.code = -1;
    app_->Run(result);
    return result;
  }

  ScratchFolder folder_;
  Tracing tracing_;
  RecordingSink sink_;
  TelemetryEventContext context_;
  InstallSettings settings_;
  ApplicationOptions options_;
  std::vector<std::string> journal_;
  std::unique_ptr<Application> app_;
  std::vector<std::unique_ptr<ApiModule>> modules_;
};

TEST_F(ApplicationLocalApiTest, RunBringsTheLocalApiUp) {
  bool checked = false;
  const RunResult result = RunWith([&](Application& app) {
    checked = true;
    ASSERT_TRUE(app.Port().has_value());
    EXPECT_NE(*app.Port(), 0);
    EXPECT_EQ(app.HostRunInfo().port, app.Port());
    EXPECT_EQ(app.HostRunInfo().authToken, "app-token");
    EXPECT_EQ(app.HostRunInfo().arguments, options_.arguments);
    ASSERT_NE(app.GetLocalApi(), nullptr);
    EXPECT_EQ(app.GetLocalApi()->OriginUrl(), "https://127.0.0.1:" + std::to_string(*app.Port()));
    EXPECT_TRUE(app.Server().IsRunning());
    EXPECT_TRUE(app.HasAuthToken(app.Server().HashPassword(kHostUserName, "app-token")));
    for (const char* owner :
         {"unspecified", "cookie-jar", "kestclient", "process-control", "system"}) {
      EXPECT_NE(app.Scheduler().LookupCallerId(owner), 0) << owner;
    }
    EXPECT_NE(app.Server().FindFunction("GetKestclientAppPort"), nullptr);
    EXPECT_NE(app.Server().FindFunction("GetCookieJarV1Cookies"), nullptr);
    EXPECT_GT(app.InProcessRoutes()->EntryCount(), 45u);
    // The server's validator is the token set's.
    const RemotingAuthSettings* auth = app.Server().AuthSettings();
    ASSERT_NE(auth, nullptr);
    uint8_t privilege = 0;
    std::vector<std::string> identities;
    const std::string derived = app.Server().HashPassword(kHostUserName, "app-token");
    EXPECT_TRUE(auth->validator(privilege, identities, "kest", derived, nullptr));
    EXPECT_FALSE(auth->validator(privilege, identities, "kest", derived + "x", nullptr));
  });
  EXPECT_TRUE(checked);
  EXPECT_EQ(result.code, kRunQuit);
  EXPECT_EQ(journal_, (std::vector<std::string>{"api alpha", "api beta"}));
}

// The head of curl's answer to a request over HTTPS (curl's arguments, then
// the URL of path); the main-thread jobs run meanwhile, as the main loop
// would run them.
std::string AnswerHead(Application& app, const std::string& root, std::vector<std::string> args,
                       const std::string& path) {
  const std::string head = root + "/head.txt";
  std::filesystem::remove(head);
  std::vector<std::string> command = {"/usr/bin/curl", "-s",   "--max-time", "10", "-o",
                                      "/dev/null",     "-D",   head,         "--cacert",
                                      root + "/localapi/ca.pem"};
  command.insert(command.end(), args.begin(), args.end());
  command.push_back(app.GetLocalApi()->OriginUrl() + path);
  auto curl = std::async(std::launch::async, [&] { return RunChild(command, {}); });
  while (curl.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    app.Scheduler().PumpMainThreadJobs();
  }
  const int status = curl.get();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return ReadBytes(head);
}

// The status of an answer's head ("HTTP/2 401 ...").
std::string StatusOf(const std::string& head) {
  const size_t space = head.find(' ');
  return space == std::string::npos ? head : head.substr(space + 1, 3);
}

// The HTTP status of GET /kestclient/app-port over HTTPS with the password.
std::string StatusWithPassword(Application& app, const std::string& root,
                               const std::string& password) {
  return StatusOf(AnswerHead(app, root, {"-u", "kest:" + password}, "/kestclient/app-port"));
}

// A token removed through the auth-token endpoint (in process, as a plugin
// calls it) no longer logs in on the wire; the run's own token still does.
TEST_F(ApplicationLocalApiTest, ATokenRemovedThroughTheEndpointIsRefused) {
  const RunResult result = RunWith([&](Application& app) {
    const std::string root = folder_.Path().string();
    auto call = [&](int32_t method) {
      PluginCall request{};
      request.method = method;
      request.path = "/kestclient/v1/auth-tokens/extra-token";
      PluginResponse response{};
      CallRemotingFunction(&app.Server(), &response, &request, *app.InProcessRoutes());
      const std::string error = response.errorText != nullptr ? response.errorText : "";
      FreePluginResponse(&response);
      return error;
    };
    EXPECT_EQ(StatusWithPassword(app, root, "extra-token"), "401");
    EXPECT_EQ(call(7), "");  // PUT
    EXPECT_EQ(StatusWithPassword(app, root, "extra-token"), "200");
    EXPECT_EQ(call(1), "");  // DELETE
    EXPECT_EQ(StatusWithPassword(app, root, "extra-token"), "401");
    EXPECT_EQ(StatusWithPassword(app, root, "app-token"), "200");
  });
  EXPECT_EQ(result.code, kRunQuit);
}

// Browsers send a preflight without credentials: the host's gate lets it
// reach the stranger's answer, 204 naming every method, over both
// protocols, while a request of the same path without credentials is
// refused.
TEST_F(ApplicationLocalApiTest, AStrangersPreflightIsAnsweredOverBothProtocols) {
  const RunResult result = RunWith([&](Application& app) {
    const std::string root = folder_.Path().string();
    const std::string path = "/kestclient/app-port";
    for (const char* protocol : {"--http1.1", "--http2"}) {
      SCOPED_TRACE(protocol);
      std::string head = AnswerHead(app, root,
                                    {protocol, "-X", "OPTIONS", "-H", "Origin: https://127.0.0.1:1",
                                     "-H", "Access-Control-Request-Method: POST"},
                                    path);
      EXPECT_EQ(StatusOf(head), "204") << head;
      std::transform(head.begin(), head.end(), head.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      EXPECT_NE(head.find("access-control-allow-methods: delete, get, head, options, patch, "
                          "post, put"),
                std::string::npos)
          << head;
      EXPECT_EQ(StatusOf(AnswerHead(app, root, {protocol}, path)), "401");
    }
  });
  EXPECT_EQ(result.code, kRunQuit);
}

TEST_F(ApplicationLocalApiTest, APortInUseEndsTheRunWithZero) {
  Kest::Testing::HeldPort held;
  ASSERT_NE(held.Port(), 0);
  const std::string port = std::to_string(held.Port());
  options_.arguments.push_back("--app-port=" + port);

  CapturedLog log;
  bool looped = false;
  const RunResult result = RunWith([&](Application&) { looped = true; });
  EXPECT_EQ(result.code, kRunStartupFailed);
  EXPECT_FALSE(looped);
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("Failed to bind remoting server at 127.0.0.1:" + port, &line));
  EXPECT_TRUE(journal_.empty());
}

}  // namespace
}  // namespace Kest::Client
