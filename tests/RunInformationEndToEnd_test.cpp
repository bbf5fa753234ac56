// The host's run-information endpoints on a real server: a second start's
// hand-over (the process singleton's WebSocket call) reaches
// POST /kestclient/new-args, which logs and fires the list; the auth-token
// endpoints refuse callers that come over a connection.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/Logger.h"
#include "foundation/ThreadPool.h"
#include "foundation/tests/CapturedLog.h"
#include "kClient/core/HostApiTypes.h"
#include "kClient/api/HostEndpoints.h"
#include "kClient/process/ProcessSingleton.h"
#include "kClient/process/RunInformation.h"
#include "kClient/tests/HostTestSupport.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/server/Http1Transport.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/transports/WebSocketTransport.h"
#include "tests/PeerProcess.h"

namespace Kest {
namespace {

// The fixture runs a real server inside the test process, on a loopback port, with WebSocket and
// HTTP transports side by side. Incoming requests pass from the server's callback to a one-thread
// pool, which hands them back to ProcessRequest. Fired events are collected in fired_ under
// mutex_, where the test thread reads them through Fired. The tests enter from outside, through
// ProcessSingleton or curl, and once directly through run_. This token is the one credential the
// server is given.
constexpr const char* kToken = "run-information-token";

// A plain-HTTP host of the run-information endpoints on 127.0.0.1.
class RunInformationHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port. The real one is read back below, and the allowed
    // origins are built from it.
    ASSERT_TRUE(server_.Bind("127.0.0.1", 0));
    server_.SetRequestCallback([this](RemotingServer& owner, std::unique_ptr<RemotingRequest> request) {
      if (request == nullptr) return;
      // A lambda that held the unique_ptr itself could not be copied. The shared holder also keeps
      // the request within reach here if Submit does not take the task.
      auto held = std::make_shared<std::unique_ptr<RemotingRequest>>(std::move(request));
      if (pool_.Submit([&owner, held] { owner.ProcessRequest(std::move(*held)); }) != kPoolDone &&
          *held != nullptr) {
        owner.RejectRequest(std::move(*held));
      }
    });
    sockaddr_in bound{};
    server_.GetBoundAddress(bound);
    port_ = ntohs(bound.sin_port);
    auth_.Install(server_);
    // The token set is given the hash of user name and token, not the token itself.
    auth_.Tokens().Add(server_.HashPassword(kHostUserName, kToken));
    server_.InitializeRegistry();
    Client::RunInformationSettings settings;
    // Attach has to fill the settings before they are moved into RunInformation.
    auth_.Attach(settings);
    run_ = std::make_unique<Client::RunInformation>(server_, std::move(settings));
    info_.run = run_.get();
    Client::RegisterHostEndpoints(server_, info_);

    const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
    WebSocketTransportSettings ws;
    ws.maxMessageSize = 65536;
    ws.maxFrameSize = 65536;
    ws.basePath = "/";
    ws.allowedOrigins = {origin};
    ws.secureOnly = false;
    server_.AddTransportFactory(std::make_unique<RemotingServerWebSocketTransportFactory>(ws));
    HttpTransportSettings http;
    http.basePath = "/";
    http.allowedOrigins = {origin};
    http.secureOnly = false;
    server_.AddTransportFactory(std::make_unique<HttpTransportFactory>(http));
    RemotingApiInfo info;
    info.serverUrl = origin;
    ASSERT_TRUE(server_.Start(info));
    // One update is fired under both its own topic and the general one, so a single hand-over adds
    // two entries. The captured topic pointers stay valid because they point to string literals.
    for (const char* topic : {"OnJsonApiEvent_kestclient_new-args", "OnJsonApiEvent"}) {
      server_.SetEventHandler(topic, 0, [this, topic](const BindingProperty& payload) {
        std::lock_guard<std::mutex> lock(mutex_);
        fired_.push_back(std::string(topic) + " " + WriteJson(payload, &server_, ""));
      });
    }
  }
  // The pool is stopped and joined first, because its tasks use the server by reference.
  void TearDown() override {
    pool_.Stop();
    pool_.Join(0xFFFFFFFFu);
    server_.Stop(false);
  }
  std::vector<std::string> Fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }
  // The body is discarded and -w prints the status code, so output is just a number such as "403".
  Testing::ProcessRun Curl(const char* method, const std::string& path, const std::string& password) {
    return Testing::RunProcess({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method,
                                "-u", std::string("kest:") + password,
                                "http://127.0.0.1:" + std::to_string(port_) + path},
                               20000);
  }

  LogEverything logging_;
  Client::TestHostAuth auth_;
  ThreadPool pool_{1};
  RemotingServer server_;
  uint16_t port_ = 0;
  Client::HostRunInformation info_;
  // Declared after server_, so it is destroyed before the server it was built with.
  std::unique_ptr<Client::RunInformation> run_;
  std::mutex mutex_;
  std::vector<std::string> fired_;
};

TEST_F(RunInformationHost, ASecondStartsArgumentsArriveAndAreFired) {
  // The capture has to exist before the hand-over. Sender and receiver share this process, so it
  // sees the lines of both.
  CapturedLog log;
  Client::ProcessSingleton singleton(std::filesystem::temp_directory_path().string());
  const Client::ForwardOutcome outcome =
      singleton.ForwardArgumentsToRunningInstance(port_, kToken, "http", false, 5, {"--foo"});
  EXPECT_TRUE(outcome.succeeded);
  CapturedLog::Line line;
  EXPECT_TRUE(log.Find("Message to other Vantor Client succeeded", &line));
  EXPECT_TRUE(log.Find("Processing 1 new args", &line));
  // The events may arrive after the forwarding call has returned, so the test polls for up to 10
  // s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Fired().size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string payload = R"({"data":["--foo"],"eventType":"Update","uri":"/kestclient/new-args"})";
  // The whole list is compared, so the order of the topics, the order of the JSON keys and the
  // absence of a third event all count.
  EXPECT_EQ(Fired(), (std::vector<std::string>{"OnJsonApiEvent_kestclient_new-args " + payload,
                                               "OnJsonApiEvent " + payload}));
}

TEST_F(RunInformationHost, TokensCannotBeChangedOverAConnection) {
  // The password is right here, so 403 means the operation is refused, while a bad credential
  // gives 401 below.
  EXPECT_EQ(Curl("PUT", "/kestclient/v1/auth-tokens/abc", kToken).output, "403");
  EXPECT_EQ(Curl("DELETE", "/kestclient/v1/auth-tokens/" + std::string(kToken), kToken).output, "403");
  // Still the one token from SetUp: the PUT added none and the DELETE did not remove the one in
  // use.
  EXPECT_EQ(auth_.Tokens().Size(), 1u);
  EXPECT_EQ(Curl("GET", "/kestclient/trace", kToken).output, "404");
  // Without or with a wrong credential nothing is reached.
  EXPECT_EQ(Curl("PUT", "/kestclient/v1/auth-tokens/abc", "wrong").output, "401");
  // An in-process removal ends the token's use as a password.
  RemotingRequestContext inProcess;
  // This context is not tied to a connection, so the removal that gave 403 through curl succeeds
  // here.
  ASSERT_TRUE(run_->RemoveAuthToken(&inProcess, kToken).status.Succeeded());
  EXPECT_EQ(Curl("GET", "/kestclient/zoom-scale", kToken).output, "401");
}

}  // namespace
}  // namespace Kest
