// A server with a few functions and a recording transport, shared by the
// message dispatch fuzz targets. Every message must be answered exactly once.
#pragma once

#include <optional>
#include <string>

#include "remoting/server/tests/DispatchFixture.h"

namespace Kest::Testing {

inline RecordingTransport& DispatchFuzzTransport() {
  static RemotingServer* server = [] {
    auto* created = new RemotingServer();
    created->SetAdmitWithoutSettings(true);
    created->AddNativeFunction("Echo", [](BindingProperty value) { return value; })
        .AddArgument("value");
    created->AddNativeFunction("Add", [](int64_t a, int64_t b) { return a + b; })
        .AddArgument("a")
        .AddArgument("b");
    created->AddNativeFunction("Text", [](std::optional<std::string> text) {
               return text.value_or("");
             })
        .AddArgument("text");
    created->AddNativeFunction("Fail", [] { return MakeBindingError("failed"); });
    created->AddEvent("OnTestEvent", nullptr);
    return created;
  }();
  static auto* transport = new RecordingTransport(*server);
  return *transport;
}

inline void DispatchFuzzOne(const std::string& message) {
  RecordingTransport& transport = DispatchFuzzTransport();
  transport.WampPrefixes().clear();
  transport.subscribed.clear();
  transport.unsubscribed.clear();
  transport.Send(message);
  if (transport.answers.size() != 1) __builtin_trap();
}

}  // namespace Kest::Testing
