#include "remoting/server/Http1Transport.h"

#include <algorithm>
#include <cstring>

#include "foundation/Logger.h"
#include "remoting/server/Builtins.h"
#include "remoting/server/OutputBuffer.h"
#include "remoting/server/RemotingConnection.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRequestTarget.h"

namespace Kest {

namespace {

constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr size_t kProbeWindow = 16384;
constexpr uint32_t kMaxRequestsPerPump = 16;

void Append(std::vector<uint8_t>& output, std::string_view text) {
  output.insert(output.end(), text.begin(), text.end());
}

// The request body's receiving end for the reader.
class PipeSink : public RequestBodySink {
 public:
  explicit PipeSink(StreamPipe& pipe) : pipe_(pipe) {}
  uint32_t WritableSize() override { return pipe_.WritableSize(); }
  uint32_t Write(const void* bytes, uint32_t count) override { return pipe_.Write(bytes, count); }

 private:
  StreamPipe& pipe_;
};

bool IsHead(const HttpRequestContext& context) {
  return context.method == static_cast<uint32_t>(HttpMethod::Head);
}

void FillFromHead(HttpRequestContext& context, RequestHead& head, const RequestFraming& framing) {
  HttpMethod method = ParseHttpMethod(head.methodText);
  if (method == HttpMethod::None) {
    method = HttpMethod::Other;
    context.methodText = std::move(head.methodText);
  }
  context.method = static_cast<uint32_t>(method);
  context.target = std::move(head.target);
  context.headers = std::move(head.headers);
  context.chunked = framing.chunked;
  context.closeRequested = framing.closeRequested;
}

}  // namespace

HttpTransport::~HttpTransport() { CancelPendingRequests(); }

void HttpTransport::Init(const HttpTransportSettings& settings, uint32_t transportId,
                         uint32_t connectionId, std::string_view peer, RemotingTransport* outer,
                         RemotingServer* server) {
  CancelPendingRequests();
  Setup(false, "HTTP", transportId, connectionId, peer, outer, server);
  InitRestTransport(settings);
  reader_ = std::make_unique<Http1RequestReader>(
      static_cast<uint32_t>(std::max<int32_t>(settings_.receiveBufferSize, 1)));
  output_.clear();
  bodyState_ = HttpBodyState{};
  ReleaseKeptBody();
  pending_.reset();
  pendingJudged_ = false;
  requestInFlight_ = false;
  inputEnded_ = false;
}

void HttpTransport::OnData(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
                           std::vector<uint8_t>& output, uint32_t& receiveSize, bool& pollAgain,
                           const uint8_t* bytes, size_t count) {
  pollAgain = false;
  if (reader_ != nullptr && count != 0 && IsReading()) reader_->Append({bytes, count});
  if (bodyState_.requestStream != nullptr && FeedRequestStream()) {
    pollAgain = true;
    // Past the peer's end, a streamed body whose pipe has room yet stays
    // open was cut short: it goes unanswered, as the connection ends.
    if (inputEnded_ && bodyState_.requestStream->WritableSize() != 0) StopReading();
  }
  // A kept body whose end goes out now lets this pump read the next request.
  if (PumpKeptBody(output.size())) pollAgain = true;
  uint32_t parsed = 0;
  // No whole request is left to read: the reader needs more, or stopped.
  bool starved = false;
  while (reader_ != nullptr && !requestInFlight_ && bodyState_.responseSource == nullptr &&
         KeptBytesLeft() == 0) {
    if (!IsReading()) break;
    // Answers past the bound wait: the rest is read once the peer takes
    // what it was sent, which a layer outside (TLS) may send without
    // pumping this transport again: ask for that pump. Past the host's
    // budget they wait while the peer takes nothing.
    if (output.size() + output_.size() >= kMaxUnsentOutput) {
      pollAgain = true;
      break;
    }
    if (server_ != nullptr && server_->HoldsBackRequests(*this)) {
      // A connection not yet admitted has its next head judged while it
      // waits: one that passes admits it, so that no deadline ends it.
      if (!HasAdmittedRequest()) JudgeHeldHead();
      break;
    }
    // Pipelined requests answered here are taken a few per pump, so that
    // other connections are served in between.
    if (parsed++ == kMaxRequestsPerPump) {
      pollAgain = true;
      break;
    }
    const bool usedUp = ParseRequestHead();
    if (std::unique_ptr<RemotingRequest> request = PopSubmittedRequest()) {
      newRequests.push_back(std::move(request));
      requestInFlight_ = true;
      break;
    }
    if (!usedUp || !IsReading()) {
      starved = !usedUp;
      break;
    }
  }
  if (PumpResponseBody()) pollAgain = true;
  // One kept by an answer made while reading: past the bound the rest
  // waits, as above.
  if (PumpKeptBody(output.size())) pollAgain = true;
  // A reader that stopped (a framing error) ends the connection once the
  // answer is out.
  if (reader_ != nullptr && reader_->IsStopped() && !requestInFlight_ &&
      bodyState_.responseSource == nullptr && KeptBytesLeft() == 0 && pending_ == nullptr) {
    RemotingTransport::StopReading();
  }
  // After the peer's end, the last whole request answered: the connection
  // ends once its answer is out.
  if (inputEnded_ && starved && IsReading() && !requestInFlight_ &&
      bodyState_.responseSource == nullptr && KeptBytesLeft() == 0) {
    StopReading();
  }
  HandOverOutput(output_, output);
  receiveSize = IsReading() && reader_ != nullptr ? reader_->FreeSpace() : 0;
}

size_t HttpTransport::AnswerBytesHeld() const {
  return output_.size() + keptBody_.HeldBytes() + AnswerBytesReserved();
}

size_t HttpTransport::AnswerBytesReserved() const { return requestInFlight_ ? kAnswerReserve : 0; }

bool HttpTransport::ParseRequestHead() {
  if (pending_ != nullptr && pending_->streamsRequestBody) {
    return StartRequestStream(std::move(pending_), pendingFraming_);
  }
  if (pending_ != nullptr) return ReadPendingBody();
  std::unique_ptr<HttpRequestContext> context;
  RequestFraming framing;
  switch (ReadNextHead(context, framing)) {
    case Http1RequestReader::Status::NeedMore:
      return false;
    case Http1RequestReader::Status::Failed:
      return !reader_->IsStopped();
    case Http1RequestReader::Status::Ready:
      break;
  }
  return ParseRequest(std::move(context), framing);
}

Http1RequestReader::Status HttpTransport::ReadNextHead(
    std::unique_ptr<HttpRequestContext>& context, RequestFraming& framing) {
  RequestHead head;
  Http1RequestReader::Failure failure;
  const Http1RequestReader::Status status = reader_->ReadHead(head, framing, failure);
  if (status == Http1RequestReader::Status::NeedMore) return status;
  context = std::make_unique<HttpRequestContext>();
  InitRequestContext(*context);
  FillFromHead(*context, head, framing);
  if (status == Http1RequestReader::Status::Failed) {
    NoteRequestRefused();
    WriteError(*context, failure.status, failure.errorCode, failure.message);
  }
  return status;
}

void HttpTransport::JudgeHeldHead() {
  if (pending_ == nullptr) {
    // Read and resolved as any head; its body, and with it the request's
    // trees, waits.
    std::unique_ptr<HttpRequestContext> context;
    RequestFraming framing;
    if (ReadNextHead(context, framing) != Http1RequestReader::Status::Ready) return;
    if (!ResolveUri(*context)) {
      reader_->SkipBody();
      return;
    }
    pending_ = std::move(context);
    pendingFraming_ = framing;
    pendingJudged_ = false;
  }
  // Once per head: a password is hashed for it.
  if (pendingJudged_) return;
  pendingJudged_ = true;
  if (HeadPassesAccess(*pending_)) NoteRequestAdmitted();
}

bool HttpTransport::ParseRequest(std::unique_ptr<HttpRequestContext> context,
                                 const RequestFraming& framing) {
  if (!ResolveUri(*context)) {
    // Answered before the body was read: drop the body so that it is not
    // read as the next request.
    reader_->SkipBody();
    return !reader_->IsStopped();
  }
  if (context->streamsRequestBody) return StartRequestStream(std::move(context), framing);
  pending_ = std::move(context);
  pendingJudged_ = false;
  return ReadPendingBody();
}

bool HttpTransport::ReadPendingBody() {
  std::string body;
  bool sendContinue = false;
  Http1RequestReader::Failure failure;
  const Http1RequestReader::Status status =
      reader_->ReadBody(body, pending_->headers, sendContinue, failure);
  if (sendContinue) Append(output_, kContinueAnswer);
  if (status == Http1RequestReader::Status::NeedMore) return false;
  std::unique_ptr<HttpRequestContext> context = std::move(pending_);
  if (status == Http1RequestReader::Status::Failed) {
    AnswerBodyFailure(*context, failure.status, failure.errorCode, failure.message);
    return false;
  }
  context->bodyLength = body.size();
  context->body = std::move(body);
  DispatchRequest(context);
  return true;
}

bool HttpTransport::StartRequestStream(std::unique_ptr<HttpRequestContext> context,
                                       const RequestFraming& framing) {
  auto pipe = std::make_shared<StreamPipe>(
      static_cast<uint32_t>(std::max<int32_t>(settings_.receiveBufferSize, 1)));
  context->bodyStream = pipe;
  if (!framing.hasBody) {
    std::string none;
    bool sendContinue = false;
    Http1RequestReader::Failure failure;
    reader_->ReadBody(none, context->headers, sendContinue, failure);
    pipe->Close(true);
    DispatchRequest(context);
    return true;
  }
  bool sendContinue = false;
  Http1RequestReader::Failure failure;
  if (reader_->StartStream(sendContinue, failure) == Http1RequestReader::Status::Failed) {
    AnswerBodyFailure(*context, failure.status, failure.errorCode, failure.message);
    return false;
  }
  if (sendContinue) Append(output_, kContinueAnswer);
  if (!framing.chunked && context->headers.count("content-length") != 0) {
    context->bodyLength = reader_->ContentLength();
    pipe->SetSize(context->bodyLength);
  }
  bodyState_.requestStream = pipe;
  FeedRequestStream();
  DispatchRequest(context);
  if (context != nullptr && bodyState_.requestStream != nullptr) {
    // Answered without reading the body: the rest of it cannot be framed.
    bodyState_.requestStream->Close(false);
    bodyState_.requestStream.reset();
    reader_->Stop();
  }
  return true;
}

bool HttpTransport::FeedRequestStream() {
  std::shared_ptr<StreamPipe> pipe = bodyState_.requestStream;
  if (pipe == nullptr) return false;
  PipeSink sink(*pipe);
  switch (reader_->FeedStream(sink)) {
    case Http1RequestReader::StreamStatus::Open:
      return true;
    case Http1RequestReader::StreamStatus::Finished:
      pipe->Close(true);
      break;
    case Http1RequestReader::StreamStatus::Failed:
      pipe->Close(false);
      break;
  }
  bodyState_.requestStream.reset();
  return false;
}

bool HttpTransport::CompleteRequest(std::unique_ptr<RemotingRequest> request) {
  // Whatever the request held, the connection's one request is answered.
  requestInFlight_ = false;
  RemotingRequestContext* context = request->context;
  const bool sent = RemotingTransport::CompleteRequest(std::move(request));
  if (context != nullptr) ReleaseContext(context);
  return sent;
}

void HttpTransport::StopReading() {
  // A kept body stays: it goes out whole with the next pump.
  ResetBodyState();
  RemotingTransport::StopReading();
}

void HttpTransport::CancelPendingRequests() {
  if (!IsOpen()) return;
  reader_.reset();
  ResetBodyState();
  pending_.reset();
  std::vector<uint8_t>().swap(output_);
  ReleaseKeptBody();
  RemotingTransport::CancelPendingRequests();
}

void HttpTransport::ResetBodyState() {
  if (bodyState_.requestStream != nullptr) {
    bodyState_.requestStream->Close(false);
    // The rest of the body can no longer be framed.
    if (reader_ != nullptr && reader_->IsStreaming()) reader_->Stop();
  }
  bodyState_ = HttpBodyState{};
}

void HttpTransport::WriteResult(HttpRequestContext& context, RemotingResult& result,
                                std::span<const uint8_t> body,
                                std::unique_ptr<BodyStream> source) {
  WriteResultBody(context, result, body, std::move(source), nullptr);
}

void HttpTransport::WriteOwnedResult(HttpRequestContext& context, RemotingResult& result,
                                     WrittenResult&& body) {
  const std::string_view bytes = body.Bytes();
  WriteResultBody(context, result,
                  {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, nullptr, &body);
}

void HttpTransport::WriteResultBody(HttpRequestContext& context, RemotingResult& result,
                                    std::span<const uint8_t> body,
                                    std::unique_ptr<BodyStream> source, WrittenResult* owned) {
  ResetBodyState();
  context.contentEncoding = result.http.contentEncoding;
  std::vector<uint8_t> compressed;
  if (!IsHead(context)) {
    bodyState_.compressor = CreateCompressor(context.headers, context.contentEncoding,
                                             body.size(), source != nullptr,
                                             settings_.compressionLevel);
    if (bodyState_.compressor != nullptr && source == nullptr) {
      CompressResponseBody(compressed, *bodyState_.compressor, body, true);
      body = compressed;
    }
  }
  ComposeResultResponse(result, context, body, std::move(source), owned);
  if (bodyState_.responseSource == nullptr && KeptBytesLeft() == 0 &&
      bodyState_.closeAfterResponse) {
    StopReading();
  }
}

void HttpTransport::ComposeResultResponse(RemotingResult& result, HttpRequestContext& context,
                                          std::span<const uint8_t> body,
                                          std::unique_ptr<BodyStream> source,
                                          WrittenResult* owned) {
  if (!settings_.altSvcProtocols.empty()) headerSettings_.localPort = LocalPort();
  HttpResponseData response = ResultHead(context, result, body.size(), source != nullptr);
  if (settings_.responseHook) {
    response.bodyView = body;
    response.responseSource = std::move(source);
    settings_.responseHook(response, context);
    if (!response.body.empty()) body = response.body;
    source = std::move(response.responseSource);
  }
  WriteHead(response.status, response.headers);
  if (!IsHead(context)) {
    if (source != nullptr) {
      WriteChunk(output_, body, false);
      bodyState_.responseSource = std::move(source);
    } else if (owned != nullptr && !body.empty() &&
               static_cast<const void*>(body.data()) == owned->Bytes().data()) {
      // Sent as it was written (not compressed, not replaced by the hook):
      // it goes out from where it lies, as the connection takes it.
      keptBody_ = std::move(*owned);
      keptSent_ = 0;
    } else {
      output_.insert(output_.end(), body.begin(), body.end());
    }
  }
  bodyState_.closeAfterResponse = context.closeRequested;
}

void HttpTransport::WriteResponse(HttpRequestContext& context, int32_t status,
                                  std::span<const uint8_t> body, const HttpFieldMap& headers,
                                  std::string_view errorCode, std::string_view message) {
  ResetBodyState();
  if (!settings_.altSvcProtocols.empty()) headerSettings_.localPort = LocalPort();
  HttpResponseData response;
  response.status = status;
  response.errorCode = errorCode;
  response.message = message;
  response.headers = PlainResponseHeaders(headerSettings_, context.headers,
                                          context.responseFormat, body.size(), headers);
  // A reader that stopped (a request it cannot frame) ends the connection
  // after this answer: the peer is told not to send more on it.
  if (reader_ != nullptr && reader_->IsStopped()) response.headers["connection"] = "close";
  if (settings_.responseHook) {
    response.body.assign(body.begin(), body.end());
    settings_.responseHook(response, context);
    body = response.body;
  }
  WriteHead(response.status, response.headers);
  if (!IsHead(context)) output_.insert(output_.end(), body.begin(), body.end());
  // A peer that asked to close waits for the close after any answer.
  if (context.closeRequested) RemotingTransport::StopReading();
}

void HttpTransport::WriteHead(int32_t status, const HttpFieldMap& headers) {
  AppendResponseHead(output_, status, headers);
}

bool HttpTransport::PumpResponseBody() {
  if (bodyState_.responseSource == nullptr) return false;
  const size_t before = output_.size();
  const PumpResult result =
      Kest::PumpResponseBody(output_, *bodyState_.responseSource, bodyState_.compressor.get(),
                             settings_.responsePumpLimit);
  streamedAnswerBytes_ += output_.size() - before;
  if (result == PumpResult::Failed) {
    ResetBodyState();
    bodyState_.closeAfterResponse = true;
  } else if (result == PumpResult::Finished) {
    ResetBodyState();
  }
  if (bodyState_.responseSource == nullptr && bodyState_.closeAfterResponse) StopReading();
  return bodyState_.responseSource != nullptr;
}

void HttpTransport::ReleaseKeptBody() {
  // Moved out, so that its memory goes: an empty text assigned over it
  // would keep its capacity.
  const WrittenResult gone = std::move(keptBody_);
  keptBody_ = WrittenResult{};
  keptSent_ = 0;
}

bool HttpTransport::PumpKeptBody(size_t queued) {
  const size_t left = KeptBytesLeft();
  if (left == 0) return false;
  queued += output_.size();
  // Once reading stopped the connection may end as soon as its output is
  // out: what is left goes with this pump.
  const size_t room =
      !IsReading() ? left : kMaxUnsentOutput - std::min(queued, kMaxUnsentOutput);
  const std::string_view bytes = keptBody_.Bytes().substr(keptSent_, std::min(room, left));
  Append(output_, bytes);
  keptSent_ += bytes.size();
  if (keptSent_ < keptBody_.Bytes().size()) return true;
  ReleaseKeptBody();
  if (bodyState_.closeAfterResponse) StopReading();
  // The next request may be read in the next pump.
  return IsReading();
}

HttpTransportFactory::HttpTransportFactory(const HttpTransportSettings& settings)
    : settings_(settings) {
  settings_.basePath = NormalizeBasePath(settings_.basePath);
  settings_.docsPath = NormalizeEndpointPath(settings_.docsPath, true);
}

std::vector<std::string> HttpTransportFactory::ProtocolNames() {
  static const std::vector<std::string> kNames = {"http/1.1"};
  return kNames;
}

void HttpTransportFactory::RegisterBuiltins(RemotingServer& server) {
  RegisterTransportBuiltins(server, "Http", settings_.docsPath, settings_.basePath);
}

bool HttpTransportFactory::Probe(const uint8_t* bytes, size_t count) {
  const std::string_view window(reinterpret_cast<const char*>(bytes),
                                std::min(count, kProbeWindow));
  return window.find("HTTP/") != std::string_view::npos;
}

bool HttpTransportFactory::MayMatchLater(const uint8_t* bytes, size_t count) {
  // The start of a request line: printable text.
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = bytes[i];
    if ((byte < 0x20 || byte > 0x7E) && byte != '\r' && byte != '\t') return false;
  }
  return true;
}

std::unique_ptr<RemotingTransport> HttpTransportFactory::Create(uint32_t transportId,
                                                                uint32_t connectionId,
                                                                std::string_view peer,
                                                                RemotingTransport* outer,
                                                                RemotingServer& server) {
  if (server.RefusesPlainConnection(settings_.secureOnly, settings_.allowTrustedPlain, outer,
                                    connectionId, "HTTP")) {
    return nullptr;
  }
  auto transport = std::make_unique<HttpTransport>();
  transport->Init(settings_, transportId, connectionId, peer, outer, &server);
  return transport;
}

}  // namespace Kest
