// An in-process transport for message dispatch tests: it records what would
// be sent, and runs submitted requests through the server as its loop would.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "remoting/binding/JsonReader.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/MsgPackReader.h"
#include "remoting/binding/YamlReader.h"
#include "remoting/server/MessageDispatch.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RemotingTransport.h"
#include "remoting/server/tests/ServerTestAccess.h"

namespace Kest::Testing {

class RecordingTransport : public RemotingTransport {
 public:
  struct Answer {
    int32_t kind = 0;
    int32_t format = 0;
    bool ok = true;
    // The answered value as compact JSON.
    std::string json;
    // Whether the server's writer takes the answer in its format.
    bool writable = true;
    // The text made ahead of the answer (a batch's, joined from its items);
    // empty when the answer is written from its value.
    std::string made;
  };

  explicit RecordingTransport(RemotingServer& server) : server_(server) {
    RemotingServerTestAccess::HoldCompletions(server);
    Setup(true, "record", 1, 7, "127.0.0.1:1", nullptr, &server);
  }

  void OnData(std::vector<std::unique_ptr<RemotingRequest>>&, std::vector<uint8_t>&, uint32_t&,
              bool&, const uint8_t*, size_t) override {}
  void SendQueuedEvent(const FiredEvent&) override {}
  bool SendBytes(RemotingResult&, std::span<const uint8_t>, RemotingRequestContext*) override {
    return true;
  }
  bool SendText(RemotingResult&, std::string_view, RemotingRequestContext*) override {
    return true;
  }
  bool SendResult(RemotingResult& result, int32_t kind, int32_t format, bool consoleFlag,
                  RemotingRequestContext*) override {
    if (result.written) {
      WrittenResult made = std::move(*result.written);
      result.written.reset();
      // Read back, so that the answer's value is recorded as for any other
      // (unless it is large: reading it would take long).
      std::string text = std::move(made.text);
      text.append(made.binary.begin(), made.binary.end());
      const BindingResult read = text.size() <= kReadBackBytes
                                     ? ReadMade(text, format, consoleFlag)
                                     : BindingResult(BindingProperty());
      answers.push_back({kind, format, result.Succeeded(),
                         read.Succeeded() ? WriteJson(read.value, nullptr, nullptr) : "",
                         text.size() <= kMaxAnswerBytes && read.Succeeded(), std::move(text)});
      return true;
    }
    answers.push_back({kind, format, result.Succeeded(),
                       WriteJson(result.status.value, nullptr, nullptr),
                       WriteResult(result, format, false, &server_).kind !=
                           WrittenResult::kRefused,
                       {}});
    return true;
  }
  // Made answers up to this size are read back into json.
  static constexpr size_t kReadBackBytes = size_t{4} << 20;
  // A made answer's value; console text is not read back.
  static BindingResult ReadMade(const std::string& text, int32_t format, bool consoleFlag) {
    if (consoleFlag && format != kMessageFormatMsgPack) return BindingResult(BindingProperty());
    if (format == kMessageFormatYaml) return ParseYaml(text);
    if (format == kMessageFormatMsgPack) {
      BindingResult read;
      ParseWholeMessagePack(read, reinterpret_cast<const uint8_t*>(text.data()), text.size());
      return read;
    }
    return ParseJson(text);
  }
  void Subscribe(const EventDescription& event, const SubscriptionOptions& options) override {
    subscribed.push_back(event.name + "/" + std::to_string(options.deliveryMode) + "/" +
                         std::to_string(options.format));
  }
  void Unsubscribe(const EventDescription& event) override { unsubscribed.push_back(event.name); }
  // Answers, then gives the context back.
  bool CompleteRequest(std::unique_ptr<RemotingRequest> request) override {
    RemotingRequestContext* context = request->context;
    const bool sent = RemotingTransport::CompleteRequest(std::move(request));
    delete context;
    return sent;
  }

  // Dispatches message and runs what was submitted; the single answer.
  std::optional<Answer> Send(std::string_view message, int32_t format = 0,
                             bool consoleFlag = false) {
    answers.clear();
    auto* context = new RemotingRequestContext();
    InitRequestContext(*context);
    DispatchMessage(*this, message, 0, {}, format, consoleFlag, context, 0, ConnectionId());
    // Submitted requests go through the server as its loop hands them out;
    // their completions are answered here instead of on the server thread.
    while (std::unique_ptr<RemotingRequest> request = PopSubmittedRequest()) {
      if (request->NothingToRun()) {
        server_.RejectRequest(std::move(request));
      } else {
        server_.ProcessRequest(std::move(request));
      }
      for (std::unique_ptr<RemotingRequest>& done :
           RemotingServerTestAccess::TakeCompletions(server_)) {
        CompleteRequest(std::move(done));
      }
    }
    if (answers.size() != 1) return std::nullopt;
    return answers[0];
  }

  std::vector<Answer> answers;
  std::vector<std::string> subscribed;
  std::vector<std::string> unsubscribed;

 private:
  RemotingServer& server_;
};

}  // namespace Kest::Testing
