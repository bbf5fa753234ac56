/*
 * Queues the requests of one connection and turns their outcomes into bytes in one of four
 * formats. A submitted request is either answered at once, when it failed entirely, or waits in a
 * queue until it is popped, and its outcome comes back through CompleteRequest. From there an
 * answer goes through SendResult and SerializeResult, which writes the value under a size bound,
 * to SendText or SendBytes, which derived transports supply. An answer that is refused goes round
 * the same path once more as a small failure. Setup comes before use: it stores the server and
 * identity and opens the transport, and cancelling closes it again.
 */
#include "remoting/server/RemotingTransport.h"

#include "platform/Clock.h"
#include "remoting/binding/JsonWriter.h"
#include "remoting/binding/MsgPackWriter.h"
#include "remoting/binding/TextWriter.h"
#include "remoting/binding/YamlWriter.h"
#include "remoting/server/MessageDispatch.h"
#include "remoting/server/RemotingServer.h"

namespace Kest {

namespace {

// Piece size of a body stream read.
constexpr uint32_t kStreamPieceSize = 4096;
constexpr const char* kLineBreak = "\r\n";
// Around the plain YAML of a failed result on the console.
constexpr const char* kYamlFailureColour = "\033[38;5;124m";
constexpr const char* kColourEnd = "\033[0m";

// Set on the server thread while an answer that could not be sent is
// replaced by a failure, so that a replacement that cannot be written either
// ends the attempt instead of replacing itself.
thread_local bool replacingAnswer = false;

// The WAMP reply of a request that carried a call id: CALLRESULT for a
// success, the prepared CALLERROR as it is, or an "InternalError" CALLERROR.
RemotingResult MakeWampReply(const RemotingRequest& request) {
  // Only status.value is filled, as a WAMP array: call id "c1" with result 5 becomes [3, "c1", 5].
  // The stream, format and HTTP status of the request's own result are not carried over.
  RemotingResult reply;
  const BindingResult& status = request.result.status;
  if (status.Succeeded()) {
    BindingProperty& value = reply.status.value;
    value.Append() = int64_t{3};
    value.Append() = request.wampCallId;
    value.Append().Assign(status.value);
  } else if (status.value.IsCollection()) {
    // A failure whose value is already a collection counts as a finished CALLERROR, so it is not
    // wrapped a second time.
    reply.status.value = status.value;
  } else {
    BindingProperty& value = reply.status.value;
    value.Append() = int64_t{4};
    value.Append() = request.wampCallId;
    value.Append() = "InternalError";
    value.Append() = status.GetErrorMessage();
  }
  return reply;
}

}  // namespace

// Virtual calls made from here reach this class's versions, because the derived part is already
// destroyed; contexts still queued go to the base ReleaseContext.
RemotingTransport::~RemotingTransport() { CancelPendingRequests(); }

void RemotingTransport::Setup(bool setupFlag, std::string_view protocolName,
                              uint32_t transportId, uint32_t connectionId, std::string_view peer,
                              RemotingTransport* outer, RemotingServer* server) {
  // Must come before the fields are set: it empties a queue left from earlier use and clears
  // open_, which is set again below. On a new transport open_ is false and this does nothing.
  CancelPendingRequests();
  setupFlag_ = setupFlag;
  protocolName_ = protocolName;
  transportId_ = transportId;
  connectionId_ = connectionId;
  peer_ = peer;
  outer_ = outer;
  server_ = server;
  callerPrivilege_ = 0;
  reading_ = true;
  open_ = true;
  requestAdmitted_ = false;
  wampPrefixes_.clear();
  functions_ = FunctionSnapshot{};
}

RemotingTransport* RemotingTransport::Outermost() {
  RemotingTransport* transport = this;
  while (transport->outer_ != nullptr) transport = transport->outer_;
  return transport;
}

void RemotingTransport::CancelPendingRequests() {
  if (!open_) return;
  while (!submitted_.empty()) {
    std::unique_ptr<RemotingRequest> request = std::move(submitted_.front());
    submitted_.pop_front();
    if (request->context != nullptr) ReleaseContext(request->context);
    // Cleared so that the request is not destroyed while holding a pointer to a deleted context.
    request->context = nullptr;
  }
  open_ = false;
}

void RemotingTransport::ReleaseContext(RemotingRequestContext* context) { delete context; }

void RemotingTransport::StopReading() { reading_ = false; }

std::unique_ptr<RemotingRequest> RemotingTransport::PopSubmittedRequest() {
  if (submitted_.empty()) return nullptr;
  std::unique_ptr<RemotingRequest> request = std::move(submitted_.front());
  submitted_.pop_front();
  return request;
}

void RemotingTransport::InitRequestContext(RemotingRequestContext& context) {
  context.connectionId = connectionId_;
  context.peer = peer_;
  context.startTicks =
      static_cast<int64_t>(Platform::GetSystemTimeAsFileTime() - Platform::kFileTimeOfUnixEpoch);
  context.transport = this;
  context.server = server_;
}

bool RemotingTransport::SubmitRequest(std::unique_ptr<RemotingRequest> request) {
  if (request->result.Succeeded()) AuthorizeRequest(*request);
  // Stays true for a request without calls, so a failed result alone is then enough to answer at
  // once. With two calls of which one failed, it turns false and the request is queued for the
  // other.
  bool everyCallFailed = true;
  for (const RpcCall& call : request->calls) {
    if (call.status.Succeeded()) everyCallFailed = false;
  }
  if (!request->result.Succeeded() && everyCallFailed) return CompleteRequest(std::move(request));
  if (request->WillRun()) NoteRequestAdmitted();
  // Counted until it ran: the next request is held back past the bound.
  if (server_ != nullptr)
    request->trees.TakeAnyway(server_->RequestTrees(), RequestTreeBytes(*request));
  // Last, because the steps above still read the request. Requests leave from the front, in the
  // order they were submitted.
  submitted_.push_back(std::move(request));
  return true;
}

void RemotingTransport::RunServerActions(RemotingRequestContext& context) {
  std::vector<std::function<void(RemotingTransport&)>> actions;
  // Swapped out first, so an action that queues another on this context does not disturb the loop;
  // the new one waits for the next run. It also means no action runs twice.
  actions.swap(context.serverActions);
  for (auto& action : actions) action(*this);
}

bool RemotingTransport::CompleteRequest(std::unique_ptr<RemotingRequest> request) {
  if (server_ != nullptr) server_->DeliverQueuedEvents(*this);
  RemotingRequestContext* context = request->context;
  if (context != nullptr) RunServerActions(*context);
  bool sent;
  const int32_t kind = AnswerKindOf(*request);
  if (kind == kWampMessage) {
    RemotingResult reply = MakeWampReply(*request);
    sent = SendResult(reply, kWampMessage, request->responseFormat, request->consoleFlag,
                      context);
  } else {
    // A batch joined from its items as its calls returned is written as it
    // stands.
    if (!request->result.written && !request->calls.empty()) {
      JsonRpcProtocol::BuildResponse(request->result, request->calls);
    }
    sent = SendResult(request->result, kind, request->responseFormat, request->consoleFlag,
                      context);
  }
  return sent;
}

// The base passes kind along, but its bytes depend on the format alone; an override can use kind
// to choose its framing.
bool RemotingTransport::SendResult(RemotingResult& result, int32_t kind, int32_t format,
                                   bool consoleFlag, RemotingRequestContext* context) {
  return SerializeResult(result, kind, format, consoleFlag, context);
}

namespace {

// WriteResult of a value that walk writes (of a failed result when failed),
// made only until it passes limit bytes: refused then as too large.
WrittenResult WriteWalk(const BindingWalk& walk, bool failed, int32_t format, bool consoleFlag,
                        const BindingRegistry* registry, size_t limit) {
  WrittenResult written;
  switch (format) {
    case 0: {
      TextWriter writer(registry, limit);
      walk(writer);
      written.binary = std::move(writer.Bytes());
      written.kind = WrittenResult::kBinary;
      break;
    }
    case 1:
      written.text = consoleFlag ? WriteConsoleWalk(walk, failed, registry, kLineBreak, limit)
                                 : WriteJsonWalk(walk, registry, kLineBreak, limit);
      written.kind = WrittenResult::kText;
      break;
    case 2: {
      // Colour is left out for a failed result, since the whole text is wrapped in one colour
      // below. Unlike the other formats, YAML can refuse a value, and then the writer's own reason
      // is kept.
      MaybeType<Failure, std::string> text =
          WriteYamlWalk(walk, registry, kLineBreak, false, consoleFlag && !failed, limit);
      if (text.IsFailure()) {
        written.kind = WrittenResult::kRefused;
        written.reason = text.GetFailure().GetMessage();
        return written;
      }
      written.text = std::move(text.GetValue());
      // The two sequences add 15 bytes that the writer did not count, so the size check below has
      // to follow this.
      if (consoleFlag && failed) written.text = kYamlFailureColour + written.text + kColourEnd;
      written.kind = WrittenResult::kText;
      break;
    }
    case 3:
      written.binary = WriteMessagePackWalk(walk, registry, true, limit);
      written.kind = WrittenResult::kBinary;
      break;
    default:
      return written;
  }
  // A writer that stopped early leaves a cut text just past the limit, which is dropped here
  // rather than sent. A text of exactly limit bytes passes.
  if (written.text.size() > limit || written.binary.size() > limit) {
    written = WrittenResult{};
    written.kind = WrittenResult::kRefused;
    written.reason = kAnswerTooLargeMessage;
  }
  return written;
}

}  // namespace

WrittenResult WriteResult(RemotingResult& result, int32_t format, bool consoleFlag,
                          const BindingRegistry* registry, size_t limit) {
  const BindingResult& status = result.status;
  if (status.value.IsEmpty()) {
    // Nothing to walk: each format's own empty form.
    WrittenResult written;
    // An empty value gives zero bytes in formats 0 and 3 and an empty text in 1 and 2, unless the
    // console forms below fill it in.
    written.kind = format == 0 || format == 3 ? WrittenResult::kBinary : WrittenResult::kText;
    if (format == 1 && consoleFlag) written.text = WriteConsoleValue(status, registry, kLineBreak);
    if (format == 2 && consoleFlag) {
      written.text = WriteColouredYamlResult(status, registry, kLineBreak, false);
    }
    // Corrects the kind set above, which would make an unknown format such as 7 an empty text.
    if (format < 0 || format > 3) written.kind = WrittenResult::kNothing;
    return written;
  }
  // A caller can lower the bound but not raise it past kMaxAnswerBytes, whereas WriteAnswer uses
  // its limit as given.
  return WriteWalk([&status](BindingWriter& writer) { status.value.Write(writer); },
                   !status.Succeeded(), format, consoleFlag, registry,
                   std::min(limit, kMaxAnswerBytes));
}

WrittenResult WriteAnswer(const BindingWalk& walk, int32_t format, bool consoleFlag,
                          const BindingRegistry* registry, size_t limit) {
  return WriteWalk(walk, false, format, consoleFlag, registry, limit);
}

size_t MeasuredSize(const WrittenResult& written, size_t limit) {
  if (written.kind == WrittenResult::kRefused) {
    // With limit 100, a text that is too large measures 101, so a comparison with the limit fails,
    // while a value the format cannot write measures 0.
    return written.reason == kAnswerTooLargeMessage ? limit + 1 : 0;
  }
  return written.Bytes().size();
}

// Builds the text and discards it, so measuring costs as much as writing, up to about limit bytes.
size_t MeasureAnswer(const BindingWalk& walk, int32_t format, bool consoleFlag,
                     const BindingRegistry* registry, size_t limit) {
  return MeasuredSize(WriteAnswer(walk, format, consoleFlag, registry, limit), limit);
}

bool RemotingTransport::SerializeResult(RemotingResult& result, int32_t kind, int32_t format,
                                        bool consoleFlag, RemotingRequestContext* context) {
  // A stream takes precedence over the value, the format and any bytes already written.
  if (result.stream != nullptr) return SendStream(result, *result.stream, context);
  // A format set on the result itself overrides the one the caller passed.
  if (result.format.set) format = result.format.format;
  WrittenResult written;
  if (result.written) {
    written = std::move(*result.written);
    result.written.reset();
  } else {
    written = WriteResult(result, format, consoleFlag, server_);
  }
  switch (written.kind) {
    case WrittenResult::kText:
    case WrittenResult::kBinary:
      return SendWritten(result, std::move(written), context);
    // Nothing to send counts as success, so the connection is not closed for it.
    case WrittenResult::kNothing:
      return true;
    case WrittenResult::kRefused:
      break;
  }
  // Too large to send, or not writable in its format: a small failure in the
  // same format takes its place. One that cannot be written either ends here.
  if (replacingAnswer) return false;
  // Covers the nested SendResult below: if the replacement is refused too, the inner call returns
  // false instead of recursing.
  replacingAnswer = true;
  RemotingResult replacement;
  replacement.SetError(written.reason);
  replacement.http.status = 500;
  replacement.format = result.format;
  // Goes through the virtual SendResult, so a derived transport frames the failure like its other
  // plain results.
  const bool sent = SendResult(replacement, kPlainResultMessage, format, consoleFlag, context);
  replacingAnswer = false;
  return sent;
}

bool RemotingTransport::SendWritten(RemotingResult& result, WrittenResult&& written,
                                    RemotingRequestContext* context) {
  if (written.kind == WrittenResult::kText) return SendText(result, written.text, context);
  return SendBytes(result, written.binary, context);
}

bool RemotingTransport::SendStream(RemotingResult& result, BodyStream& stream,
                                   RemotingRequestContext* context) {
  // The pieces are gathered here and handed over in a single SendBytes call once the stream has
  // ended.
  std::vector<uint8_t> bytes;
  const uint64_t expected = stream.Size();
  // The size only reserves space: a large announcement is not trusted.
  bytes.reserve(static_cast<size_t>(std::min<uint64_t>(expected, 1u << 20)));
  bool more = true;
  while (more) {
    const size_t offset = bytes.size();
    // Grows by a full piece, then shrinks to what was read: reads of 4096 and 1000 bytes take the
    // size through 4096, 8192 and 5096.
    bytes.resize(offset + kStreamPieceSize);
    uint32_t length = kStreamPieceSize;
    // Reset before each read, so the loop goes on only if that read asks for it.
    more = false;
    // A failed read drops the pieces gathered so far; no part of the body is sent.
    if (!stream.Read(bytes.data() + offset, length, more)) return false;
    bytes.resize(offset + std::min(length, kStreamPieceSize));
  }
  return SendBytes(result, bytes, context);
}

}  // namespace Kest
