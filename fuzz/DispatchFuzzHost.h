// A server with a few functions and a recording transport, shared by the
// message dispatch fuzz targets. Every message must be answered exactly once,
// and a batch with one item per call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/binding/JsonReader.h"
#include "remoting/server/EndpointRegistration.h"
#include "remoting/server/tests/DispatchFixture.h"

namespace Kest::Testing {

// What the host's pool of batch answers has left for the fuzzed batches'
// results, past the part kept for batches to start (kBatchStartReserve,
// which results never take): a batch of a few larger results has items
// replaced.
inline constexpr size_t kFuzzBatchPoolRoom = size_t{2} << 10;
// What other batches hold of the pool in the fuzzed host.
inline constexpr size_t kFuzzBatchPoolTaken =
    kHostBatchAnswerBytes - kBatchStartReserve - kFuzzBatchPoolRoom;

// An id as compact JSON, "null" for none: a null id reads back as none, and
// JSON writes null for a number it has no text for (NaN).
inline std::string IdText(const BindingProperty& id) {
  std::string text = WriteJson(id, nullptr, nullptr);
  return text.empty() ? "null" : text;
}

// Checks a batch's answer: one item per call in the calls' order, none for a
// notification whose call succeeded. A call that ran answers with its id,
// whether with its result or with the error that replaced it; one refused
// before it ran may answer with a null id. Also runs a message again with
// the calls keeping their values (RunKeepingValues).
class BatchCheckingTransport : public RecordingTransport {
 public:
  // The last batch answered.
  struct Batch {
    bool batch = false;
    int32_t format = 0;
    bool consoleFlag = false;
    // A batch that did not start (the pool had not its error items' room):
    // answered by one error, none of its calls run.
    bool busy = false;
  };

  explicit BatchCheckingTransport(RemotingServer& server)
      : RecordingTransport(server), server_(server) {}

  bool CompleteRequest(std::unique_ptr<RemotingRequest> request) override {
    if (keeping_) {
      delete request->context;
      request->context = nullptr;
      kept_ = std::move(request);
      return true;
    }
    const bool batch = !request->calls.empty() && request->calls.front().batchMember;
    const bool consoleFlag = request->consoleFlag;
    if (batch) {
      last = {true, request->responseFormat, consoleFlag};
    } else if (request->calls.empty() &&
               request->result.http.status == kBatchPoolBusyStatus) {
      last = {false, request->responseFormat, consoleFlag, true};
    }
    std::vector<std::string> ids;
    for (const RpcCall& call : request->calls) {
      if (!call.status.Succeeded() || !call.id.IsEmpty()) {
        ids.push_back(IdText(call.id));
      }
    }
    const bool sent = RecordingTransport::CompleteRequest(std::move(request));
    // Console answers are not read back.
    if (!batch || answers.empty() || consoleFlag) return sent;
    const std::string& json = answers.back().json;
    const BindingResult items = ParseJson(json);
    const size_t count = items.value.IsCollection() ? items.value.Size() : 0;
    if (ids.empty() ? !json.empty() : count != ids.size()) __builtin_trap();
    for (size_t i = 0; i < count; ++i) {
      const BindingProperty& item = items.value.GetElement(i);
      const bool ran = item.HasMember("result") ||
                       item.GetMember("error").GetMember("code").AsInt64() == kJsonRpcInternalError;
      const std::string id = IdText(item.GetMember("id"));
      if (id != ids[i] && (ran || id != "null")) __builtin_trap();
    }
    return sent;
  }

  // Records the bytes sent (sent), then the answer as RecordingTransport
  // does.
  bool SendResult(RemotingResult& result, int32_t kind, int32_t format, bool consoleFlag,
                  RemotingRequestContext* context) override {
    if (result.written) {
      sent = std::string(result.written->Bytes());
    } else {
      const WrittenResult written = WriteResult(result, format, consoleFlag, &server_);
      sent = written.kind == WrittenResult::kRefused ? std::string() : std::string(written.Bytes());
    }
    return RecordingTransport::SendResult(result, kind, format, consoleFlag, context);
  }

  // Dispatches message as Send does, but runs a batch's calls as calls of
  // no batch: every call keeps its value (or the error that replaced it)
  // for JsonRpcProtocol::BuildResponse. The completed request, answered
  // nothing (its calls batch members again); null when none completed.
  // willRun: whether each of its calls was to run (RpcCall::WillRun).
  std::unique_ptr<RemotingRequest> RunKeepingValues(std::string_view message, bool consoleFlag,
                                                    std::vector<bool>& willRun) {
    willRun.clear();
    keeping_ = true;
    kept_.reset();
    auto* context = new RemotingRequestContext();
    InitRequestContext(*context);
    DispatchMessage(*this, message, 0, {}, 0, consoleFlag, context, 0, ConnectionId());
    while (std::unique_ptr<RemotingRequest> request = PopSubmittedRequest()) {
      const bool batch = !request->calls.empty() && request->calls.front().batchMember;
      if (request->NothingToRun()) {
        server_.RejectRequest(std::move(request));
      } else {
        for (RpcCall& call : request->calls) {
          willRun.push_back(call.WillRun());
          call.batchMember = false;
        }
        server_.ProcessRequest(std::move(request));
      }
      for (std::unique_ptr<RemotingRequest>& done :
           RemotingServerTestAccess::TakeCompletions(server_)) {
        for (RpcCall& call : done->calls) call.batchMember = batch;
        CompleteRequest(std::move(done));
      }
    }
    keeping_ = false;
    return std::move(kept_);
  }

  Batch last;
  // The bytes of the last answer; empty when its format refused it.
  std::string sent;

 private:
  RemotingServer& server_;
  // RunKeepingValues is running: completed requests are kept, not answered.
  bool keeping_ = false;
  std::unique_ptr<RemotingRequest> kept_;
};

inline RemotingServer& DispatchFuzzServer() {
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
    // A typed path parameter: a value that is no number (a percent-decoded
    // text that is not UTF-8) refuses the call before it runs, and the
    // error quotes it.
    created
        ->AddEndpoint(HttpMethod::Post, "/performance/v1/process/{processId}",
                      [](uint32_t processId) { return int64_t{processId}; })
        .PathParameter("processId", "A process id");
    created->AddEvent("OnTestEvent", nullptr);
    created->BatchAnswers().Take(kFuzzBatchPoolTaken);
    return created;
  }();
  return *server;
}

inline BatchCheckingTransport& DispatchFuzzTransport() {
  static auto* transport = new BatchCheckingTransport(DispatchFuzzServer());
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
