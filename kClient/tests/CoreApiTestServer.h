// A started local API server reached through the test transport, with the
// host's logging registrations. Get() is the one the core API tests of an
// executable share; a test that needs a server nothing was registered on
// makes its own.
#pragma once

#include <arpa/inet.h>

#include <memory>
#include <optional>
#include <string>

#include "kClient/api/CoreApiModule.h"
#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/TestTransport.h"
#include "remoting/server/tests/ServerFixture.h"

namespace Kest::Client::Testing {

class CoreApiTestServer {
 public:
  static CoreApiTestServer& Get() {
    static auto* server = new CoreApiTestServer;  // lives as long as the process
    return *server;
  }

  CoreApiTestServer() : jobs_(2) {
    server_ = std::make_unique<RemotingServer>();
    server_->Bind("127.0.0.1", 0);
    server_->SetAdmitWithoutSettings(true);
    server_->InitializeRegistry();
    RegisterCoreTypes(*server_);
    RegisterLoggingRpc(*server_);
    server_->AddNativeFunction("Ping", [] { return true; });
    server_->AddTransportFactory(std::make_unique<TestTransportFactory>());
    server_->SetRequestCallback(
        [this](RemotingServer& server, std::unique_ptr<RemotingRequest> request) {
          if (request == nullptr) return;
          RemotingRequest* raw = request.release();
          jobs_.Post(
              [&server, raw] { server.ProcessRequest(std::unique_ptr<RemotingRequest>(raw)); });
        });
    server_->Start({});
    sockaddr_in address{};
    server_->GetBoundAddress(address);
    port_ = ntohs(address.sin_port);
  }
  // As the host goes: the core module forgets the server before it is gone.
  ~CoreApiTestServer() {
    server_->Stop(false);
    jobs_.Drain();
    ForgetCoreApiRegistry(*server_);
  }
  CoreApiTestServer(const CoreApiTestServer&) = delete;
  CoreApiTestServer& operator=(const CoreApiTestServer&) = delete;

  RemotingServer& Server() { return *server_; }
  uint16_t Port() const { return port_; }

  // Connects a client, greets and waits for an answer to a first call.
  bool Open(Kest::Testing::LineClient& client) {
    return client.Connect(port_) && client.Send("TEST\nCALL LoggingMetrics\n") &&
           client.ReadFrame().has_value();
  }

  // A JSON-RPC call through message dispatch; the answer's body.
  std::string Rpc(const std::string& method, const std::string& params = "") {
    Kest::Testing::LineClient client;
    if (!Open(client)) return "<no connection>";
    std::string message = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
    if (!params.empty()) message += ",\"params\":" + params;
    message += "}";
    if (!client.Send("MSG " + message + "\n")) return "<not sent>";
    std::optional<Kest::Testing::Frame> frame = client.ReadFrame();
    return frame ? Compact(frame->body) : "<no answer>";
  }

  // The JSON text in its compact form (the library's reader and writer).
  static std::string Compact(const std::string& json) {
    const BindingResult parsed = ParseJson(json);
    return parsed.Succeeded() ? WriteJson(parsed.value, nullptr, nullptr) : json;
  }

 private:
  Kest::Testing::JobRunner jobs_;
  std::unique_ptr<RemotingServer> server_;
  uint16_t port_ = 0;
};

}  // namespace Kest::Client::Testing
