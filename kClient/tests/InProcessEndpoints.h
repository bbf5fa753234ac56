// A fixture for the host's endpoints without a running host: a server with
// its builtins (never started), calls through the in-process path (as a
// plugin makes them, with no connection) and a record of every resource
// event fired on the topics a test watches.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/PluginValues.h"
#include "remoting/server/Builtins.h"
#include "remoting/server/InProcessCall.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRoutes.h"

namespace Kest::Client {

class InProcessEndpoints : public ::testing::Test {
 protected:
  struct Answer {
    std::string error;  // empty on success
    int32_t status = 0;
    BindingProperty body;
  };
  struct Fired {
    std::string topic;
    BindingProperty payload;
  };

  void SetUp() override {
    server_.RegisterBuiltins();
    RegisterBuiltinFunctions(server_);
  }

  // method: 1 DELETE, 2 GET, 6 POST, 7 PUT. body: JSON text, or null.
  Answer Call(int32_t method, const std::string& path, const char* body = nullptr) {
    table_.Refresh(server_, "/", {});
    PluginCall call{};
    call.method = method;
    call.path = path.c_str();
    if (body != nullptr) {
      call.contentType = "application/json";
      call.body = reinterpret_cast<const uint8_t*>(body);
      call.bodyLength = static_cast<uint32_t>(std::strlen(body));
    }
    PluginResponse response{};
    CallRemotingFunction(&server_, &response, &call, table_);
    Answer answer;
    answer.status = response.httpStatus;
    if (response.errorText != nullptr) {
      answer.error = response.errorText;
    } else {
      PluginValueResultOwner error;
      EXPECT_TRUE(PluginVariantToValue(error.Get(), answer.body, response.body, "<result>"));
    }
    FreePluginResponse(&response);
    return answer;
  }

  // Records what is fired on topic from now on.
  void Watch(const std::string& topic) {
    server_.SetEventHandler(topic, 0, [this, topic](const BindingProperty& payload) {
      std::lock_guard<std::mutex> lock(firedMutex_);
      fired_.push_back({topic, payload});
    });
  }
  std::vector<Fired> TakeFired() {
    std::lock_guard<std::mutex> lock(firedMutex_);
    std::vector<Fired> taken;
    taken.swap(fired_);
    return taken;
  }
  std::string Json(const BindingProperty& value) { return WriteJson(value, &server_, ""); }

  RemotingServer server_;
  RestRouteTable table_;
  std::mutex firedMutex_;
  std::vector<Fired> fired_;
};

}  // namespace Kest::Client
