// Fuzzes message dispatch with JSON-RPC bodies (and whatever else arrives as
// a message): every message gets exactly one answer.
//
// A batch's answer is joined from its items as its calls return (each item
// written alone, its value then let go). For a batch, in each format (the
// message's own, and the same calls written in the other two), plain and
// for the console, the joined answer must parse in its format, hold one
// item per call that has one in the calls' order, and be, byte for byte,
// what writing the whole answer makes: JsonRpcProtocol::BuildResponse of
// the same calls run again keeping their values, then the format's writer.
// In that reference an item the format cannot write is the error item that
// says why, and an item the answer replaced for room is replaced too (where
// the answer can be read; console runs get the whole pool, so none is).
// Each batch is also sent with the pool full: it must not start, and its
// answer is the one busy error. A busy answer is checked as such wherever
// it comes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/DispatchFuzzHost.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/YamlReader.h"
#include "remoting/binding/YamlWriter.h"

namespace {

using namespace Kest;
using Testing::BatchCheckingTransport;

// The answer last sent, for the report of a broken check.
std::string_view lastSent;

[[noreturn]] void Broken(const char* what, int32_t format, bool consoleFlag) {
  std::fprintf(stderr, "batch answer (format %d%s): %s\n%.*s\n", static_cast<int>(format),
               consoleFlag ? ", console" : "", what,
               static_cast<int>(std::min<size_t>(lastSent.size(), 2048)), lastSent.data());
  __builtin_trap();
}

// The text without its ANSI colour sequences (ESC '[' ... 'm').
std::string WithoutColour(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      const size_t end = text.find('m', i + 2);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    plain += text[i];
  }
  return plain;
}

// The joined answer read in its format; nothing for console JSON, which is
// no JSON.
std::optional<BindingResult> ReadAnswer(const std::string& made, int32_t format,
                                        bool consoleFlag) {
  if (!consoleFlag) return Testing::RecordingTransport::ReadMade(made, format, false);
  if (format == kMessageFormatYaml) return ParseYaml(WithoutColour(made));
  if (format == kMessageFormatMsgPack) {
    return Testing::RecordingTransport::ReadMade(made, format, consoleFlag);
  }
  return std::nullopt;
}

// The batch of calls written in format; empty when the format cannot.
std::string BatchIn(const BindingProperty& calls, int32_t format) {
  if (format == kMessageFormatYaml) return WriteYaml(calls, nullptr, "\n", true);
  if (format == kMessageFormatMsgPack) {
    const std::vector<uint8_t> packed = WriteMessagePack(calls, nullptr, true);
    return {packed.begin(), packed.end()};
  }
  return WriteJson(calls, nullptr, nullptr);
}

bool HasItem(const RpcCall& call) { return !call.status.Succeeded() || !call.id.IsEmpty(); }

// The message of an item replaced for room (the batch's bound or the
// host's pool); empty for any other item.
std::string_view ReplacedFor(const BindingProperty& item) {
  const BindingProperty& data = item.GetMember("error").GetMember("data");
  if (!data.IsString()) return {};
  const std::string_view text = data.AsString();
  if (text == kBatchItemTooLargeMessage) return kBatchItemTooLargeMessage;
  if (text == kBatchItemPoolMessage) return kBatchItemPoolMessage;
  return {};
}

// The answer of a batch that did not start: one -32603 error with the busy
// message, in the format asked for.
void CheckBusyAnswer(const BatchCheckingTransport& transport, int32_t format,
                     bool consoleFlag) {
  if (transport.answers.empty() || !transport.last.busy) {
    Broken("a batch the pool had no room for was not answered busy", format, consoleFlag);
  }
  if (transport.last.format != format) Broken("the busy answer's format", format, consoleFlag);
  const std::optional<BindingResult> read = ReadAnswer(transport.sent, format, consoleFlag);
  const BindingResult json = ParseJson(transport.answers.back().json);
  for (const BindingResult* answer : {read.has_value() ? &*read : nullptr, &json}) {
    if (answer == nullptr) continue;
    const BindingProperty& error = answer->value.GetMember("error");
    if (!answer->Succeeded() || !answer->value.IsStructure() ||
        error.GetMember("code").AsInt64() != kJsonRpcInternalError ||
        error.GetMember("data").AsString() != kBatchPoolBusyMessage ||
        answer->value.HasMember("result")) {
      Broken("the busy answer is not the one busy error", format, consoleFlag);
    }
  }
}

// message as the host answers it and as the whole answer's reference.
void CheckBatchAnswer(BatchCheckingTransport& transport, const std::string& message,
                      bool consoleFlag) {
  RemotingServer& server = Testing::DispatchFuzzServer();
  BatchAnswerPool& pool = server.BatchAnswers();
  constexpr size_t kTaken = Testing::kFuzzBatchPoolTaken;
  if (consoleFlag) pool.Give(kTaken);
  transport.last = {};
  transport.sent.clear();
  const auto answer = transport.Send(message, 0, consoleFlag);
  if (consoleFlag) pool.Take(kTaken);
  if (!answer.has_value()) __builtin_trap();
  const BatchCheckingTransport::Batch host = transport.last;
  lastSent = transport.sent;
  if (host.busy) {
    CheckBusyAnswer(transport, host.format, consoleFlag);
    return;
  }
  if (!host.batch) return;
  const int32_t format = host.format;

  std::vector<bool> willRun;
  std::unique_ptr<RemotingRequest> kept =
      transport.RunKeepingValues(message, consoleFlag, willRun);
  if (kept == nullptr || kept->calls.empty() || !kept->calls.front().batchMember) {
    Broken("the batch run again made no batch", format, consoleFlag);
  }
  std::vector<RpcCall*> items;
  std::vector<bool> ran;
  // What the items and the room of an error item for each call that ran
  // take at most: within half the pool's room, no item is replaced for room
  // (the buffer they are joined in counts its old bytes beside the new ones
  // as it grows).
  size_t mostBytes = 0;
  // Answered without running (every call refused): none was to run.
  if (willRun.empty()) willRun.assign(kept->calls.size(), false);
  if (willRun.size() != kept->calls.size()) {
    Broken("the batch run again changed", format, consoleFlag);
  }
  // With the pool full the same batch does not start, unless none of its
  // calls was to run (it takes nothing from the pool).
  if (std::find(willRun.begin(), willRun.end(), true) != willRun.end()) {
    std::string made = std::move(transport.sent);
    const size_t room = pool.Room();
    if (!pool.Take(room)) __builtin_trap();
    transport.last = {};
    transport.sent.clear();
    const auto busy = transport.Send(message, 0, consoleFlag);
    pool.Give(room);
    if (!busy.has_value()) __builtin_trap();
    lastSent = transport.sent;
    CheckBusyAnswer(transport, format, consoleFlag);
    transport.sent = std::move(made);
    lastSent = transport.sent;
  }
  for (size_t index = 0; index < kept->calls.size(); ++index) {
    RpcCall& call = kept->calls[index];
    const bool callRan = willRun[index];
    if (callRan) {
      RpcCall tooLarge;
      tooLarge.id.Assign(call.id);
      tooLarge.status.SetError(kBatchItemTooLargeMessage);
      mostBytes += JsonRpcProtocol::MeasureItem(tooLarge, format, consoleFlag, &server,
                                                kMaxAnswerBytes);
    }
    if (!HasItem(call)) continue;
    // An item the format cannot write is the error item that says why.
    const WrittenResult alone =
        JsonRpcProtocol::WriteItem(call, format, consoleFlag, &server, kMaxAnswerBytes);
    if (alone.kind == WrittenResult::kRefused && alone.reason != kAnswerTooLargeMessage) {
      call.status.SetError(alone.reason);
    }
    mostBytes +=
        JsonRpcProtocol::MeasureItem(call, format, consoleFlag, &server, kMaxAnswerBytes);
    items.push_back(&call);
    ran.push_back(callRan);
  }

  // A batch of notifications that all succeeded is answered nothing.
  if (items.empty()) {
    if (!transport.sent.empty()) Broken("notifications answered", format, consoleFlag);
    return;
  }
  const std::optional<BindingResult> read = ReadAnswer(transport.sent, format, consoleFlag);
  if (read.has_value()) {
    if (!read->Succeeded() || !read->value.IsCollection()) {
      Broken("does not parse as a batch", format, consoleFlag);
    }
    if (read->value.Size() != items.size()) Broken("not one item per call", format, consoleFlag);
    bool replaced = false;
    for (size_t i = 0; i < items.size(); ++i) {
      const BindingProperty& item = read->value.GetElement(i);
      if (!item.IsStructure() || item.GetMember("jsonrpc").AsString() != "2.0") {
        Broken("an item is no JSON-RPC answer", format, consoleFlag);
      }
      const std::string_view replacedFor = ran[i] ? ReplacedFor(item) : std::string_view();
      if (!replacedFor.empty()) {
        items[i]->status.SetError(replacedFor);
        replaced = true;
      }
    }
    if (replaced && 2 * mostBytes <= Testing::kFuzzBatchPoolRoom) {
      Broken("an item was replaced for room with room left", format, consoleFlag);
    }
  }

  RemotingResult whole;
  JsonRpcProtocol::BuildResponse(whole, kept->calls);
  if (read.has_value()) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (Testing::IdText(read->value.GetElement(i).GetMember("id")) !=
          Testing::IdText(whole.status.value.GetElement(i).GetMember("id"))) {
        Broken("an item's id is not its call's", format, consoleFlag);
      }
    }
  }
  const WrittenResult expected = WriteResult(whole, format, consoleFlag, &server);
  if (expected.kind == WrittenResult::kRefused) {
    Broken("the whole answer cannot be written", format, consoleFlag);
  }
  if (transport.sent != expected.Bytes()) {
    Broken("the answer is not the whole answer's text", format, consoleFlag);
  }
}

// For a batch: the check in its format and in the other two, each plain and
// for the console.
void CheckBatchAnswers(const std::string& message) {
  BatchCheckingTransport& transport = Testing::DispatchFuzzTransport();
  if (!transport.last.batch && !transport.last.busy) return;
  const int32_t own = transport.last.format;
  const BindingResult calls = Testing::RecordingTransport::ReadMade(message, own, false);
  for (const int32_t format : {kMessageFormatJson, kMessageFormatYaml, kMessageFormatMsgPack}) {
    std::string text = message;
    if (format != own) {
      if (!calls.Succeeded() || !calls.value.IsCollection()) continue;
      text = BatchIn(calls.value, format);
      if (text.empty()) continue;
    }
    for (const bool consoleFlag : {false, true}) CheckBatchAnswer(transport, text, consoleFlag);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string message(reinterpret_cast<const char*>(data), size);
  Testing::DispatchFuzzTransport().last = {};
  Testing::DispatchFuzzOne(message);
  CheckBatchAnswers(message);
  return 0;
}
