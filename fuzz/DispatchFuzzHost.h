// A server with a few functions and a recording transport, shared by the
// message dispatch fuzz targets. Every message must be answered exactly once,
// and a batch with one item per call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "remoting/binding/JsonReader.h"
#include "remoting/server/tests/DispatchFixture.h"

namespace Kest::Testing {

// Checks a batch's answer: one item per call in the calls' order, none for a
// notification whose call succeeded. A call that ran answers with its id,
// whether with its result or with the error that replaced it; one refused
// before it ran may answer with a null id.
class BatchCheckingTransport : public RecordingTransport {
 public:
  using RecordingTransport::RecordingTransport;

  bool CompleteRequest(std::unique_ptr<RemotingRequest> request) override {
    const bool batch = !request->calls.empty() && request->calls.front().batchMember;
    std::vector<std::string> ids;
    for (const RpcCall& call : request->calls) {
      if (!call.status.Succeeded() || !call.id.IsEmpty()) {
        ids.push_back(WriteJson(call.id, nullptr, nullptr));
      }
    }
    const bool sent = RecordingTransport::CompleteRequest(std::move(request));
    if (!batch || answers.empty()) return sent;
    const std::string& json = answers.back().json;
    const BindingResult items = ParseJson(json);
    const size_t count = items.value.IsCollection() ? items.value.Size() : 0;
    if (ids.empty() ? !json.empty() : count != ids.size()) __builtin_trap();
    for (size_t i = 0; i < count; ++i) {
      const BindingProperty& item = items.value.GetElement(i);
      const bool ran = item.HasMember("result") ||
                       item.GetMember("error").GetMember("code").AsInt64() == kJsonRpcInternalError;
      const std::string id = WriteJson(item.GetMember("id"), nullptr, nullptr);
      if (id != ids[i] && (ran || !id.empty())) __builtin_trap();
    }
    return sent;
  }
};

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
    // The host's pool of batch answers is left 2 KiB, so that a batch of a
    // few larger results has items replaced.
    created->BatchAnswers().Take(kHostBatchAnswerBytes - (size_t{2} << 10));
    return created;
  }();
  static auto* transport = new BatchCheckingTransport(*server);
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
