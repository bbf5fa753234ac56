#include "remoting/transports/Http2Transport.h"

#include <algorithm>
#include <cstring>

#include "foundation/Logger.h"
#include "foundation/StringUtil.h"
#include "net/HttpFields.h"
#include "remoting/server/Builtins.h"
#include "remoting/server/OutputBuffer.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestErrorAnswer.h"
#include "remoting/server/RestRequestTarget.h"
#include "remoting/server/RestRoutes.h"

namespace Kest {

namespace {

constexpr size_t kPrefaceSize = kHttp2ClientPreface.size();
constexpr uint32_t kMaxWindow = 0x7FFFFFFFu;
// Takes the connection's receive window from 65535 to 2^31-1.
constexpr uint32_t kConnectionWindowIncrement = kMaxWindow - 65535;
constexpr uint32_t kMaxAcceptedFrameSize = 16384;
constexpr uint32_t kRequestPipeSize = 65536;
constexpr uint32_t kEnhanceYourCalm = 11;
constexpr uint32_t kReadStep = 16384;
// Control answers (PING and SETTINGS acknowledgements, RST_STREAM) queued
// while the peer takes none of the connection's output: past this many the
// peer floods, and the connection ends with ENHANCE_YOUR_CALM (nghttp2's
// default bound of queued acknowledgements).
constexpr uint32_t kMaxQueuedControlAnswers = 1000;
// Answer octets one connection may hold unsent (the connection's output,
// the frames queued here and the streams' bodies waiting for window) before
// no further request goes to the server: a client that never opens its
// windows would otherwise have every answer it asks for kept. A few times
// the socket loop's bound, as the streams share it.
constexpr size_t kMaxBufferedAnswers = size_t{4} << 20;
// Requests of one connection with the server at once. Each may come back
// with a large answer, so their number is bounded as well; later streams'
// requests wait for one to come back.
constexpr uint32_t kMaxRequestsOut = 8;
// The answer to a buffered body past the limit, as over HTTP/1.1.
constexpr std::string_view kBodyTooLarge = "Content length is too large";

constexpr uint16_t kSettingHeaderTableSize = 1;
constexpr uint16_t kSettingEnablePush = 2;
constexpr uint16_t kSettingMaxConcurrentStreams = 3;
constexpr uint16_t kSettingInitialWindowSize = 4;
constexpr uint16_t kSettingMaxFrameSize = 5;
constexpr uint16_t kSettingMaxHeaderListSize = 6;

bool IsHead(const HttpRequestContext& context) {
  return context.method == static_cast<uint32_t>(HttpMethod::Head);
}

bool HasUpperCase(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// "https://127.0.0.1:5000" gives "127.0.0.1".
std::string_view OriginHost(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  const size_t colon = url.rfind(':');
  if (colon != std::string_view::npos) url = url.substr(0, colon);
  return url;
}

// Digits up to the first other character.
uint64_t LeadingNumber(std::string_view text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Http2Transport::~Http2Transport() { CancelPendingRequests(); }

void Http2Transport::Init(const Http2TransportOptions& options, uint32_t transportId,
                          uint32_t connectionId, std::string_view peer, RemotingTransport* outer,
                          RemotingServer* server) {
  CancelPendingRequests();
  contextType_ = StaticTypeId<HttpRequestContext>::kId;
  Setup(false, "HTTP/2", transportId, connectionId, peer, outer, server);
  InitRestTransport(options);
  options_ = options;
  // The ALTSVC frame announces the alternatives, not a header.
  headerSettings_.altSvcProtocols.clear();
  recvBuffer_ = std::make_unique<RingBuffer>(
      static_cast<uint32_t>(std::max<int32_t>(settings_.receiveBufferSize, 1)));
  output_.clear();
  codec_ = Http2Codec();
  peerSettings_ = Http2PeerSettings{};
  connectionSendWindow_ = 65535;
  prefaceDone_ = false;
  queuedControlAnswers_ = 0;
  connectionOutput_ = 0;
  streams_.clear();
  blockedStreams_.clear();
  activeStreams_ = 0;
  lastClientStreamId_ = 0;
  lastServerStreamId_ = 0;
  endedStreams_.clear();
  headerBlock_.clear();
  headerBlockStreamId_ = 0;
  headerBlockRefused_ = false;
  waiting_.clear();
  requestsOut_ = 0;
}

uint32_t Http2Transport::HeaderListLimit() const {
  return static_cast<uint32_t>(std::max<int32_t>(settings_.receiveBufferSize, 1));
}

Http2Stream* Http2Transport::FindStream(uint32_t streamId) {
  auto found = streams_.find(streamId);
  return found != streams_.end() ? &found->second : nullptr;
}

// ---------------------------------------------------------------------------
// Connection input

void Http2Transport::OnData(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
                            std::vector<uint8_t>& output, uint32_t& receiveSize, bool& pollAgain,
                            const uint8_t* bytes, size_t count) {
  pollAgain = false;
  // Empty output means the peer took every answer queued before.
  if (output.empty() && output_.empty()) queuedControlAnswers_ = 0;
  connectionOutput_ = output.size();
  if (recvBuffer_ != nullptr && count != 0) {
    recvBuffer_->Write(bytes, static_cast<uint32_t>(count));
  }
  bool failed = recvBuffer_ == nullptr;
  if (!failed && !prefaceDone_ && IsReading() && recvBuffer_->GetReadableSize() >= kPrefaceSize) {
    char preface[kPrefaceSize];
    recvBuffer_->Peek(preface, kPrefaceSize);
    const int settings = std::memcmp(preface, kHttp2ClientPreface.data(), kPrefaceSize) == 0
                             ? InitialSettings()
                             : -1;
    if (settings < 0) {
      StopReading();
      failed = true;
    }
  }
  if (!failed) {
    if (prefaceDone_) ReadFrames(pollAgain);
    FlushBlockedStreams();
    if (HandOutRequests(newRequests, output.size())) pollAgain = true;
    for (uint32_t id : blockedStreams_) {
      const Http2Stream* stream = FindStream(id);
      if (stream != nullptr && stream->context != nullptr &&
          stream->context->responseBodyStream != nullptr) {
        pollAgain = true;
        break;
      }
    }
  }
  HandOverOutput(output_, output);
  receiveSize = IsReading() && recvBuffer_ != nullptr ? recvBuffer_->GetWritableSize() : 0;
}

int Http2Transport::InitialSettings() {
  const uint32_t buffered = recvBuffer_->GetReadableSize();
  if (buffered <= kPrefaceSize + kHttp2FrameHeaderSize - 1) return 0;
  uint8_t head[kPrefaceSize + kHttp2FrameHeaderSize];
  recvBuffer_->Peek(head, sizeof head);
  const Http2FrameHeader header = Http2Codec::ParseFrameHeader(head + kPrefaceSize);
  if (header.type != kHttp2Settings) {
    LogPrintf(kLogOkay, kLogDbg | kLogXtr | kLogNet,
              "Http2Transport: Received invalid initial frame from client: %d",
              static_cast<int>(header.type));
    return -1;
  }
  // A SETTINGS frame longer than any frame taken is refused like one.
  if (header.length > kMaxAcceptedFrameSize) {
    SendGoAway(kHttp2FrameSizeError, "Frame too large");
    return -1;
  }
  if (buffered < sizeof head + header.length) return 0;
  recvBuffer_->Skip(static_cast<uint32_t>(sizeof head));
  frame_.resize(header.length);
  recvBuffer_->Read(frame_.data(), header.length);
  auto parsed = Http2Codec::ParseSettings(header, frame_);
  if (parsed.IsFailure()) {
    LogPrintf(kLogOkay, kLogDbg | kLogXtr | kLogNet,
              "Http2Transport: Received invalid initial frame from client: %s",
              parsed.GetFailure().GetMessage());
    return -1;
  }
  SendGreeting();
  HandleSettings(parsed.GetValue());
  if (!IsReading()) return -1;
  prefaceDone_ = true;
  return 1;
}

void Http2Transport::SendGreeting() {
  const std::pair<uint16_t, uint32_t> settings[] = {
      {kSettingInitialWindowSize, kMaxWindow},
      {kSettingHeaderTableSize, options_.headerTableSize},
      {kSettingMaxFrameSize, kHttp2DefaultMaxFrameSize},
      {kSettingMaxHeaderListSize, HeaderListLimit()},
      {kSettingMaxConcurrentStreams, options_.maxConcurrentStreams},
  };
  Http2Codec::WriteSettings(output_, settings, false);
  Http2Codec::WriteWindowUpdate(output_, 0, kConnectionWindowIncrement);
  if (!settings_.altSvcProtocols.empty() && server_ != nullptr) {
    const std::string url = server_->GetApiInfo().serverUrl;
    const std::string_view host = OriginHost(url);
    const std::string value = AltSvcValue(settings_.altSvcProtocols, host, LocalPort(), true);
    Http2Codec::WriteAltSvc(output_, 0, host, value);
  }
}

void Http2Transport::ReadFrames(bool& pollAgain) {
  uint8_t head[kHttp2FrameHeaderSize];
  while (IsReading() && recvBuffer_->GetReadableSize() > kHttp2FrameHeaderSize - 1) {
    recvBuffer_->Peek(head, sizeof head);
    const Http2FrameHeader header = Http2Codec::ParseFrameHeader(head);
    if (header.length > kMaxAcceptedFrameSize) {
      SendGoAway(kHttp2FrameSizeError, "Frame too large");
      StopReading();
      return;
    }
    if (recvBuffer_->GetReadableSize() < sizeof head + header.length) return;
    if (header.type == kHttp2Data) {
      const Http2Stream* stream = FindStream(header.streamId);
      if (stream != nullptr && stream->context != nullptr &&
          stream->context->bodyPipe != nullptr &&
          stream->context->bodyPipe->WritableSize() < header.length) {
        pollAgain = true;
        return;
      }
    }
    recvBuffer_->Skip(static_cast<uint32_t>(sizeof head));
    frame_.resize(header.length);
    recvBuffer_->Read(frame_.data(), header.length);
    DispatchFrame(header, frame_);
  }
}

size_t Http2Transport::BufferedAnswers() const {
  size_t total = output_.size();
  for (const auto& [id, stream] : streams_) {
    if (stream.context != nullptr) {
      total += stream.context->pendingOutput.size() - stream.context->pendingOffset;
    }
  }
  return total;
}

bool Http2Transport::HandOutRequests(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
                                     size_t unsent) {
  while (std::unique_ptr<RemotingRequest> request = PopSubmittedRequest()) {
    auto* context = dynamic_cast<Http2RequestContext*>(request->context);
    const Http2Stream* stream = context != nullptr ? FindStream(context->streamId) : nullptr;
    if (context != nullptr && (stream == nullptr || stream->context != context)) {
      // Reset before it went out: it never runs.
      request->context = nullptr;
      ReleaseRequestContext(context);
      continue;
    }
    waiting_.push_back(std::move(request));
  }
  if (waiting_.empty()) return false;
  const size_t own = BufferedAnswers();
  const bool answersFull = unsent + own >= kMaxBufferedAnswers;
  for (auto next = waiting_.begin(); next != waiting_.end();) {
    auto* context = dynamic_cast<Http2RequestContext*>((*next)->context);
    // A request whose body is still arriving goes at once: its DATA frames
    // would otherwise hold every later frame in the receive buffer.
    const bool bodyArriving = context != nullptr && context->bodyPipe != nullptr;
    if (!bodyArriving && (answersFull || requestsOut_ >= kMaxRequestsOut)) {
      ++next;
      continue;
    }
    if (context != nullptr) {
      context->handedOut = true;
      ++requestsOut_;
    }
    newRequests.push_back(std::move(*next));
    next = waiting_.erase(next);
  }
  // Held back only by output a layer outside may send without pumping this
  // transport again.
  return !waiting_.empty() && requestsOut_ < kMaxRequestsOut && own < kMaxBufferedAnswers;
}

bool Http2Transport::DropWaitingRequest(Http2RequestContext* context) {
  auto found = std::find_if(waiting_.begin(), waiting_.end(),
                            [context](const auto& request) { return request->context == context; });
  if (found == waiting_.end()) return false;
  (*found)->context = nullptr;
  waiting_.erase(found);
  ReleaseRequestContext(context);
  return true;
}

void Http2Transport::NoteAnswered(RemotingRequestContext* context) {
  auto* http2 = dynamic_cast<Http2RequestContext*>(context);
  if (http2 == nullptr || !http2->handedOut) return;
  http2->handedOut = false;
  if (requestsOut_ > 0) --requestsOut_;
}

void Http2Transport::StopReading() {
  for (auto& [id, stream] : streams_) {
    if (stream.context != nullptr && stream.context->bodyPipe != nullptr) {
      stream.context->bodyPipe->Close(false);
      stream.context->bodyPipe.reset();
    }
  }
  RestTransport::StopReading();
}

void Http2Transport::CancelPendingRequests() {
  if (!IsOpen()) return;
  for (std::unique_ptr<RemotingRequest>& request : waiting_) {
    RemotingRequestContext* context = request->context;
    request->context = nullptr;
    if (context != nullptr) ReleaseContext(context);
  }
  waiting_.clear();
  for (auto& [id, stream] : streams_) {
    // A context with the application belongs to its request, which the
    // server releases.
    if (stream.context != nullptr && !stream.awaitingResponse) {
      Http2RequestContext* context = stream.context;
      stream.context = nullptr;
      ReleaseRequestContext(context);
    }
  }
  streams_.clear();
  blockedStreams_.clear();
  activeStreams_ = 0;
  headerBlock_.clear();
  headerBlockStreamId_ = 0;
  recvBuffer_.reset();
  std::vector<uint8_t>().swap(output_);
  RestTransport::CancelPendingRequests();
}

// ---------------------------------------------------------------------------
// Frame dispatch and connection-level frames

bool Http2Transport::Interleaved() {
  if (headerBlockStreamId_ == 0) return false;
  SendGoAway(kHttp2ProtocolError, "Invalid frame interleaving");
  return true;
}

void Http2Transport::DispatchFrame(const Http2FrameHeader& header,
                                   std::span<const uint8_t> payload) {
  switch (header.type) {
    case kHttp2Data: {
      auto frame = Http2Codec::ParseData(header, payload);
      if (frame.IsFailure()) return ReportFrameError(frame.GetFailure(), header);
      return HandleData(frame.GetValue());
    }
    case kHttp2Headers: {
      auto frame = Http2Codec::ParseHeaders(header, payload);
      if (frame.IsFailure()) return ReportFrameError(frame.GetFailure(), header);
      return HandleHeaders(frame.GetValue());
    }
    case kHttp2Priority: {
      auto frame = Http2Codec::ParsePriority(header, payload);
      if (frame.IsFailure()) return ReportFrameError(frame.GetFailure(), header);
      Interleaved();
      return;
    }
    case kHttp2RstStream: {
      auto frame = Http2Codec::ParseRstStream(header, payload);
      if (frame.IsFailure()) return ReportFrameError(frame.GetFailure(), header);
      return HandleRstStream(frame.GetValue());
    }
    case kHttp2Settings: {
      auto frame = Http2Codec::ParseSettings(header, payload);
      if (frame.IsFailure()) return ReportFrameError(frame.GetFailure(), header);
      return HandleSettings(frame.GetValue());
    }
    case kHttp2PushPromise:
      return SendGoAway(kHttp2ProtocolError, "Clients can't send PUSH_PROMISE");
    case kHttp2Ping: {
      auto frame = Http2Codec::ParsePing(header, payload);
      if (frame.IsFailure()) return ReportFrameError(frame.GetFailure(), header);
      if (Interleaved() || (header.flags & kHttp2FlagAck) != 0) return;
      Http2Codec::WritePingAck(output_, frame.GetValue().opaque);
      CountControlAnswer();
      return;
    }
    case kHttp2GoAway: {
      auto frame = Http2Codec::ParseGoAway(header, payload);
      if (frame.IsFailure()) return ReportFrameError(frame.GetFailure(), header);
      if (!Interleaved()) StopReading();
      return;
    }
    case kHttp2WindowUpdate: {
      auto frame = Http2Codec::ParseWindowUpdate(header, payload);
      if (frame.IsFailure()) return ReportFrameError(frame.GetFailure(), header);
      return HandleWindowUpdate(frame.GetValue());
    }
    case kHttp2Continuation: {
      auto frame = Http2Codec::ParseContinuation(header, payload);
      if (frame.IsFailure()) return ReportFrameError(frame.GetFailure(), header);
      return HandleContinuation(frame.GetValue());
    }
    default:
      Interleaved();
      return;
  }
}

void Http2Transport::ReportFrameError(const Failure& failure, const Http2FrameHeader& header) {
  const uint32_t code = static_cast<uint32_t>(failure.code);
  if ((code & kHttp2ConnectionError) != 0) {
    const char* message = failure.GetMessage();
    SendGoAway(code & ~kHttp2ConnectionError, message != nullptr ? message : "");
  } else if ((header.streamId & 1u) != 0) {
    SendRstStream(header.streamId, code);
  }
}

void Http2Transport::SendGoAway(uint32_t errorCode, std::string_view text) {
  Http2Codec::WriteGoAway(output_, lastClientStreamId_, errorCode, text);
  StopReading();
}

void Http2Transport::SendRstStream(uint32_t streamId, uint32_t errorCode) {
  Http2Codec::WriteRstStream(output_, streamId, errorCode);
  CloseStream(streamId);
  CountControlAnswer();
}

void Http2Transport::CountControlAnswer() {
  if (++queuedControlAnswers_ <= kMaxQueuedControlAnswers || !IsReading()) return;
  SendGoAway(kEnhanceYourCalm, "Flood of control frames");
}

bool Http2Transport::OutputFull() const {
  return connectionOutput_ + output_.size() >= kMaxUnsentOutput;
}

void Http2Transport::HandleRstStream(const Http2RstStreamFrame& frame) {
  if (Interleaved()) return;
  const uint32_t id = frame.header.streamId;
  if (((id & 1u) != 0 && id > lastClientStreamId_) || ((id & 1u) == 0 && id > lastServerStreamId_)) {
    SendGoAway(kHttp2ProtocolError, "Invalid stream");
    return;
  }
  if ((id & 1u) != 0) CloseStream(id);
}

void Http2Transport::HandleSettings(const Http2SettingsFrame& frame) {
  if (Interleaved()) return;
  if ((frame.header.flags & kHttp2FlagAck) != 0) return;
  bool windowChanged = false;
  for (const auto& [identifier, value] : frame.settings) {
    switch (identifier) {
      case kSettingHeaderTableSize:
        peerSettings_.headerTableSize = value;
        codec_.NotePeerTableSize(value);
        break;
      case kSettingMaxConcurrentStreams:
        peerSettings_.maxConcurrentStreams = static_cast<int32_t>(value);
        break;
      case kSettingMaxHeaderListSize:
        peerSettings_.maxHeaderListSize = static_cast<int32_t>(value);
        break;
      case kSettingEnablePush:
        if (value > 1) {
          LogPrintf(kLogOkay, kLogDbg | kLogXtr | kLogNet,
                    "Http2Transport: Received invalid value for SETTINGS_ENABLE_PUSH from "
                    "client: %d",
                    static_cast<int>(value));
          SendGoAway(kHttp2ProtocolError, "Invalid SETTINGS_ENABLE_PUSH value");
          return;
        }
        peerSettings_.enablePush = value == 1;
        break;
      case kSettingInitialWindowSize: {
        if (value > kMaxWindow) {
          LogPrintf(kLogOkay, kLogDbg | kLogXtr | kLogNet,
                    "Http2Transport: Received invalid value for SETTINGS_INITIAL_WINDOW_SIZE "
                    "from client: %d",
                    static_cast<int32_t>(value));
          SendGoAway(kHttp2FlowControlError, "Invalid SETTINGS_INITIAL_WINDOW_SIZE value");
          return;
        }
        const int64_t delta = static_cast<int64_t>(value) - peerSettings_.initialWindowSize;
        // No stream window may pass 2^31-1 through the change.
        for (const auto& [id, stream] : streams_) {
          if (stream.sendWindow + delta > static_cast<int64_t>(kMaxWindow)) {
            SendGoAway(kHttp2FlowControlError, "Invalid flow control window");
            return;
          }
        }
        for (auto& [id, stream] : streams_) {
          stream.sendWindow = static_cast<int32_t>(stream.sendWindow + delta);
        }
        if (delta != 0) windowChanged = true;
        peerSettings_.initialWindowSize = static_cast<int32_t>(value);
        break;
      }
      case kSettingMaxFrameSize:
        if (value < 16384 || value > 16777215) {
          LogPrintf(kLogOkay, kLogDbg | kLogXtr | kLogNet,
                    "Http2Transport: Received invalid value for SETTINGS_MAX_FRAME_SIZE from "
                    "client: %d",
                    static_cast<int>(value));
          SendGoAway(kHttp2ProtocolError, "Invalid SETTINGS_MAX_FRAME_SIZE value");
          return;
        }
        peerSettings_.maxFrameSize = static_cast<int32_t>(value);
        break;
      default:
        break;
    }
  }
  Http2Codec::WriteSettings(output_, {}, true);
  CountControlAnswer();
  if (windowChanged) FlushBlockedStreams();
}

void Http2Transport::HandleWindowUpdate(const Http2WindowUpdateFrame& frame) {
  if (Interleaved()) return;
  const uint32_t id = frame.header.streamId;
  if (((id & 1u) != 0 && id > lastClientStreamId_) ||
      ((id & 1u) == 0 && id != 0 && id > lastServerStreamId_)) {
    SendGoAway(kHttp2ProtocolError, "Invalid stream");
    return;
  }
  if (id == 0) {
    if (frame.increment > kMaxWindow - static_cast<uint32_t>(connectionSendWindow_)) {
      SendGoAway(kHttp2FlowControlError, "Invalid flow control window");
      return;
    }
    connectionSendWindow_ += static_cast<int32_t>(frame.increment);
    FlushBlockedStreams();
    return;
  }
  Http2Stream* stream = FindStream(id);
  if (stream == nullptr) return;
  if (static_cast<int64_t>(stream->sendWindow) + frame.increment > kMaxWindow) {
    SendRstStream(id, kHttp2FlowControlError);
    return;
  }
  stream->sendWindow += static_cast<int32_t>(frame.increment);
  if (stream->phase == kHttp2PhaseResponding && stream->sendWindow > 0 &&
      connectionSendWindow_ > 0 && stream->context != nullptr) {
    FillPendingOutput(*stream->context);
    SendStreamData(id);
    CloseIfSent(id);
  }
}

// ---------------------------------------------------------------------------
// Streams and request assembly

bool Http2Transport::AppendFragment(std::span<const uint8_t> fragment) {
  if (headerBlock_.size() + fragment.size() > HeaderListLimit()) {
    SendGoAway(kEnhanceYourCalm, "Header list too large");
    return false;
  }
  headerBlock_.insert(headerBlock_.end(), fragment.begin(), fragment.end());
  return true;
}

bool Http2Transport::DecodeBlock(HpackHeaderList& list) {
  auto decoded = codec_.DecodeHeaderBlock(headerBlock_, options_.headerTableSize,
                                          HeaderListLimit());
  if (decoded.IsFailure()) {
    const char* message = decoded.GetFailure().GetMessage();
    const std::string_view text = message != nullptr ? message : "";
    SendGoAway(text == "Header list too large" ? kEnhanceYourCalm : kHttp2CompressionError, text);
    return false;
  }
  list = std::move(decoded.GetValue());
  NoteRequestRead();
  headerBlockStreamId_ = 0;
  headerBlockRefused_ = false;
  std::vector<uint8_t>().swap(headerBlock_);
  return true;
}

void Http2Transport::HandleHeaders(const Http2HeadersFrame& frame) {
  const uint32_t id = frame.header.streamId;
  const bool endStream = (frame.header.flags & kHttp2FlagEndStream) != 0;
  const bool endHeaders = (frame.header.flags & kHttp2FlagEndHeaders) != 0;
  if ((id & 1u) == 0) {
    SendGoAway(kHttp2ProtocolError, "Invalid stream identifier");
    return;
  }
  if (headerBlockStreamId_ != 0 && headerBlockStreamId_ != id) {
    SendGoAway(kHttp2ProtocolError, "Invalid frame interleaving");
    return;
  }
  headerBlockStreamId_ = id;
  if (!AppendFragment(frame.fragment)) return;
  HpackHeaderList list;
  if (endHeaders && !DecodeBlock(list)) return;

  Http2Stream* stream = FindStream(id);
  if (stream == nullptr) {
    if (id <= lastClientStreamId_) {
      SendGoAway(kHttp2ProtocolError, "Closed stream");
      return;
    }
    lastClientStreamId_ = id;
    if (activeStreams_ >= options_.maxConcurrentStreams) {
      SendRstStream(id, kHttp2RefusedStream);
      // A block that goes on in CONTINUATION frames is still decoded.
      headerBlockRefused_ = headerBlockStreamId_ == id;
      return;
    }
    Http2Stream& added = streams_[id];
    added.id = id;
    added.sendWindow = peerSettings_.initialWindowSize;
    auto context = std::make_unique<Http2RequestContext>();
    InitRequestContext(*context);
    context->streamId = id;
    added.context = context.release();
    ++activeStreams_;
    stream = &added;
  }
  lastClientStreamId_ = std::max(lastClientStreamId_, id);
  switch (stream->state) {
    case kHttp2StreamIdle:
      stream->state = kHttp2StreamOpen;
      stream->phase = kHttp2PhaseHeaders;
      break;
    case kHttp2StreamOpen:
      if (endStream && stream->phase != kHttp2PhaseTrailers && stream->phase < kHttp2PhaseResponding) {
        stream->phase = kHttp2PhaseTrailers;
      } else {
        SendRstStream(id, kHttp2ProtocolError);
        return;
      }
      break;
    default:
      SendRstStream(id, kHttp2StreamClosed);
      return;
  }
  if (endHeaders && !ApplyHeaderList(list, id)) {
    CloseIfSent(id);
    return;
  }
  stream = FindStream(id);
  if (stream == nullptr) return;
  if (endStream) {
    stream->state = kHttp2StreamHalfClosedRemote;
    endedStreams_.insert(id);
    // A body pipe of a request already dispatched ends here.
    if (stream->context != nullptr && stream->context->bodyPipe != nullptr) {
      stream->context->bodyPipe->Close(true);
      stream->context->bodyPipe.reset();
    }
    if (endHeaders && !stream->awaitingResponse && stream->phase < kHttp2PhaseResponding) {
      DispatchStreamRequest(id);
    }
  } else if (endHeaders) {
    HeadersWithoutEnd(id);
  }
}

void Http2Transport::HandleContinuation(const Http2ContinuationFrame& frame) {
  const uint32_t id = frame.header.streamId;
  if ((id & 1u) == 0) {
    SendGoAway(kHttp2ProtocolError, "Invalid stream identifier");
    return;
  }
  if (headerBlockStreamId_ == 0 || headerBlockStreamId_ != id) {
    SendGoAway(kHttp2ProtocolError, "Invalid frame interleaving");
    return;
  }
  Http2Stream* stream = FindStream(id);
  if (stream == nullptr && !headerBlockRefused_) {
    MissingStream(id);
    return;
  }
  if (!AppendFragment(frame.fragment)) return;
  if ((frame.header.flags & kHttp2FlagEndHeaders) == 0) return;
  HpackHeaderList list;
  if (!DecodeBlock(list) || stream == nullptr) return;
  if (!ApplyHeaderList(list, id)) {
    CloseIfSent(id);
    return;
  }
  stream = FindStream(id);
  if (stream == nullptr || stream->context == nullptr || stream->awaitingResponse ||
      stream->phase >= kHttp2PhaseResponding) {
    return;
  }
  if (stream->state == kHttp2StreamHalfClosedRemote) {
    DispatchStreamRequest(id);
  } else {
    HeadersWithoutEnd(id);
  }
}

void Http2Transport::HeadersWithoutEnd(uint32_t streamId) {
  const Http2Stream* stream = FindStream(streamId);
  if (stream == nullptr || stream->context == nullptr || stream->phase != kHttp2PhaseHeaders) {
    return;
  }
  if (stream->context->streamsRequestBody) {
    DispatchStreamRequest(streamId);
    return;
  }
  const auto& headers = stream->context->headers;
  if (auto length = headers.find("content-length");
      length != headers.end() && LeadingNumber(length->second) > BodyLimit()) {
    RefuseLargeBody(streamId);
  }
}

void Http2Transport::RefuseLargeBody(uint32_t streamId) {
  const Http2Stream* stream = FindStream(streamId);
  if (stream == nullptr || stream->context == nullptr) return;
  WriteError(*stream->context, 413, RestErrors::kBadRequestHeaders, kBodyTooLarge);
  // As after any answer made from the headers: further DATA is answered by
  // RST_STREAM STREAM_CLOSED. (Some clients take a RST_STREAM NO_ERROR
  // during their upload for a failure and lose the answer.)
  CloseIfSent(streamId);
}

void Http2Transport::MissingStream(uint32_t streamId) {
  if (endedStreams_.contains(streamId)) {
    SendGoAway(kHttp2ProtocolError, "Closed stream");
  } else if ((streamId & 1u) != 0 && streamId <= lastClientStreamId_) {
    SendRstStream(streamId, kHttp2StreamClosed);
  } else {
    SendGoAway(kHttp2ProtocolError, "Invalid stream state");
  }
}

bool Http2Transport::ApplyHeaderList(HpackHeaderList& list, uint32_t streamId) {
  Http2Stream* stream = FindStream(streamId);
  if (stream == nullptr || stream->context == nullptr) return false;
  // Fields arriving while the application reads the request are dropped:
  // its header map is no longer the transport's to change.
  if (stream->awaitingResponse) return true;
  Http2RequestContext& context = *stream->context;
  const bool trailers = stream->phase == kHttp2PhaseTrailers;
  std::string cookie;
  if (auto found = context.headers.find("cookie"); found != context.headers.end()) {
    cookie = found->second;
  }
  bool regularSeen = false;
  uint8_t pseudoSeen = 0;
  auto reject = [&] {
    SendRstStream(streamId, kHttp2ProtocolError);
    return false;
  };
  for (auto& [name, value] : list) {
    if (!name.empty() && name[0] == ':') {
      uint8_t bit = 0;
      if (name == ":method") {
        bit = 1;
      } else if (name == ":scheme") {
        bit = 2;
      } else if (name == ":path") {
        bit = 4;
      } else if (name == ":authority") {
        bit = 8;
      }
      if (regularSeen || bit == 0 || (pseudoSeen & bit) != 0) return reject();
      pseudoSeen |= bit;
      // A method that is no token, or a path with control characters, makes
      // the request malformed (RFC 9113 8.2.1, 8.3.1), as its request line
      // would be in HTTP/1.1.
      if ((bit == 1 && !IsHttpToken(value)) || (bit == 4 && HasControlCharacter(value))) {
        return reject();
      }
      if (bit == 1) {
        HttpMethod method = ParseHttpMethod(value);
        if (method == HttpMethod::None) {
          method = HttpMethod::Other;
          context.methodText = value;
        }
        context.method = static_cast<uint32_t>(method);
      } else if (bit == 2) {
        context.schemeSeen = true;
      } else if (bit == 4) {
        context.target = value;
      }
      context.headers[name] = std::move(value);
      continue;
    }
    regularSeen = true;
    if (HasUpperCase(name) || name == "connection" || (name == "te" && value != "trailers")) {
      return reject();
    }
    if (name == "cookie") {
      if (!cookie.empty()) cookie += "; ";
      cookie += value;
    } else {
      context.headers[name] = std::move(value);
    }
  }
  if (!cookie.empty()) context.headers["cookie"] = std::move(cookie);
  // Trailers never move the request to another route.
  if (trailers || context.method == 0 || context.target.empty()) return true;
  return ResolveUri(context);
}

void Http2Transport::HandleData(const Http2DataFrame& frame) {
  const uint32_t id = frame.header.streamId;
  if ((id & 1u) == 0) {
    SendGoAway(kHttp2ProtocolError, "Invalid stream identifier");
    return;
  }
  if (Interleaved()) return;
  if (frame.header.length != 0) {
    Http2Codec::WriteWindowUpdate(output_, 0, frame.header.length);
    Http2Codec::WriteWindowUpdate(output_, id, frame.header.length);
  }
  Http2Stream* stream = FindStream(id);
  if (stream == nullptr) {
    MissingStream(id);
    return;
  }
  if (stream->state != kHttp2StreamOpen) {
    SendRstStream(id, kHttp2StreamClosed);
    return;
  }
  if (stream->phase == kHttp2PhaseHeaders) stream->phase = kHttp2PhaseBody;
  if (stream->phase != kHttp2PhaseBody || stream->context == nullptr) {
    SendRstStream(id, kHttp2ProtocolError);
    return;
  }
  Http2RequestContext& context = *stream->context;
  if (context.bodyPipe != nullptr) {
    context.bodyPipe->Write(frame.data.data(), static_cast<uint32_t>(frame.data.size()));
  } else if (!stream->awaitingResponse) {
    if (context.body.size() + frame.data.size() > BodyLimit()) {
      RefuseLargeBody(id);
      return;
    }
    context.body.append(reinterpret_cast<const char*>(frame.data.data()), frame.data.size());
  }
  context.receivedBodyLength += frame.data.size();
  if ((frame.header.flags & kHttp2FlagEndStream) == 0) return;
  stream->state = kHttp2StreamHalfClosedRemote;
  endedStreams_.insert(id);
  if (context.bodyPipe != nullptr) {
    // The length is checked before the body counts as complete.
    const bool complete = context.expectedContentLength == 0 ||
                          context.expectedContentLength == context.receivedBodyLength;
    context.bodyPipe->Close(complete);
    context.bodyPipe.reset();
    if (!complete) SendRstStream(id, kHttp2ProtocolError);
    return;
  }
  if (!stream->awaitingResponse) DispatchStreamRequest(id);
}

void Http2Transport::DispatchStreamRequest(uint32_t streamId) {
  Http2Stream* stream = FindStream(streamId);
  if (stream == nullptr || stream->context == nullptr) return;
  Http2RequestContext* context = stream->context;
  if (context->method == 0 || !context->schemeSeen || context->target.empty()) {
    SendRstStream(streamId, kHttp2ProtocolError);
    return;
  }
  if (context->streamsRequestBody) {
    auto pipe = std::make_shared<StreamPipe>(kRequestPipeSize);
    context->bodyStream = pipe;
    context->bodyPipe = pipe;
  }
  if (auto length = context->headers.find("content-length"); length != context->headers.end()) {
    context->expectedContentLength = LeadingNumber(length->second);
    if (context->bodyPipe != nullptr) {
      context->bodyPipe->SetSize(context->expectedContentLength);
    } else if (context->body.size() != context->expectedContentLength) {
      SendRstStream(streamId, kHttp2ProtocolError);
      return;
    }
  }
  context->bodyLength = context->bodyPipe != nullptr ? context->expectedContentLength
                                                     : context->body.size();
  if (context->bodyPipe != nullptr && stream->state == kHttp2StreamHalfClosedRemote) {
    // The client already ended the stream: an empty body.
    context->bodyPipe->Close(true);
    context->bodyPipe.reset();
  }
  if (auto expect = context->headers.find("expect"); expect != context->headers.end()) {
    if (!EqualsIgnoringCase(expect->second, "100-continue")) {
      WriteError(*context, 417, RestErrors::kBadRequestHeaders, "Unsupported Expect header value");
      CloseIfSent(streamId);
      return;
    }
    if (!context->continueSent) {
      QueueHeaders(streamId, {{":status", "100"}}, false);
      context->continueSent = true;
    }
  }
  // The stream keeps the context unless a request takes it.
  std::unique_ptr<HttpRequestContext> holder(context);
  DispatchRequest(holder);
  const bool taken = holder == nullptr;
  (void)holder.release();
  stream = FindStream(streamId);
  if (stream == nullptr) return;
  if (stream->phase == kHttp2PhaseSent) {
    CloseStream(streamId);
  } else if (stream->phase < kHttp2PhaseResponding && taken) {
    stream->awaitingResponse = true;
  }
}

void Http2Transport::CloseStream(uint32_t streamId) {
  auto found = streams_.find(streamId);
  if (found == streams_.end()) return;
  if (headerBlockStreamId_ == streamId) {
    headerBlockStreamId_ = 0;
    std::vector<uint8_t>().swap(headerBlock_);
  }
  Http2Stream& stream = found->second;
  if ((streamId & 1u) != 0) {
    if (activeStreams_ > 0) --activeStreams_;
    if (stream.context != nullptr && !stream.awaitingResponse) {
      Http2RequestContext* context = stream.context;
      stream.context = nullptr;
      ReleaseRequestContext(context);
    } else if (stream.context != nullptr && !stream.context->handedOut &&
               DropWaitingRequest(stream.context)) {
      // Not yet with the server: it never runs.
    } else if (stream.context != nullptr && stream.context->bodyPipe != nullptr) {
      // The body the handler reads ends short.
      stream.context->bodyPipe->Close(false);
      stream.context->bodyPipe.reset();
    }
  }
  blockedStreams_.erase(streamId);
  streams_.erase(streamId);
}

void Http2Transport::CloseIfSent(uint32_t streamId) {
  const Http2Stream* stream = FindStream(streamId);
  if (stream != nullptr && stream->phase == kHttp2PhaseSent) CloseStream(streamId);
}

void Http2Transport::ReleaseContext(RemotingRequestContext* context) {
  auto* http2 = dynamic_cast<Http2RequestContext*>(context);
  if (http2 == nullptr) {
    RestTransport::ReleaseContext(context);
    return;
  }
  ReleaseRequestContext(http2);
}

void Http2Transport::ReleaseRequestContext(Http2RequestContext* context) {
  if (context == nullptr) return;
  NoteAnswered(context);
  if (context->bodyPipe != nullptr) {
    context->bodyPipe->Close(false);
    context->bodyPipe.reset();
  }
  if (Http2Stream* stream = FindStream(context->streamId);
      stream != nullptr && stream->context == context) {
    stream->context = nullptr;
    stream->awaitingResponse = false;
  }
  delete context;
}

bool Http2Transport::CompleteRequest(std::unique_ptr<RemotingRequest> request) {
  auto* context = dynamic_cast<Http2RequestContext*>(request->context);
  NoteAnswered(context);
  const uint32_t streamId = context != nullptr ? context->streamId : 0;
  Http2Stream* stream = context != nullptr ? FindStream(streamId) : nullptr;
  const bool owned = stream != nullptr && stream->context == context;
  // The answer hands the context back to its stream.
  if (owned) stream->awaitingResponse = false;
  request->context = context;
  RestTransport::CompleteRequest(std::move(request));
  if (owned) {
    CloseIfSent(streamId);
  } else if (context != nullptr) {
    // The stream was reset meanwhile: the result is dropped.
    ReleaseRequestContext(context);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Responses and flow-controlled sending

void Http2Transport::QueueHeaders(uint32_t streamId, const HpackHeaderList& headers,
                                  bool endStream) {
  const std::vector<uint8_t> block =
      codec_.EncodeHeaderBlock(headers, peerSettings_.headerTableSize);
  Http2HeadersSpec spec;
  spec.block = block.data();
  spec.length = block.size();
  spec.streamId = streamId;
  spec.maxFrameSize = MaxFrameSize();
  spec.endStream = endStream;
  Http2Codec::WriteHeaders(output_, spec);
}

void Http2Transport::FinishHead(HttpResponseData& response, HttpRequestContext& context,
                                HpackHeaderList& list) {
  if (settings_.responseHook) settings_.responseHook(response, context);
  // Connection-specific fields have no place in HTTP/2.
  response.headers.erase("transfer-encoding");
  response.headers.erase("connection");
  response.headers.erase("keep-alive");
  list.reserve(response.headers.size() + 1);
  list.emplace_back(":status", std::to_string(response.status));
  for (auto& [name, value] : response.headers) list.emplace_back(ToLowerCopy(name), value);
}

void Http2Transport::WriteResult(HttpRequestContext& context, RemotingResult& result,
                                 std::span<const uint8_t> body,
                                 std::unique_ptr<BodyStream> source) {
  auto* http2 = dynamic_cast<Http2RequestContext*>(&context);
  Http2Stream* stream = http2 != nullptr ? FindStream(http2->streamId) : nullptr;
  if (stream == nullptr || stream->context != http2 || stream->phase >= kHttp2PhaseResponding) {
    return;
  }
  stream->awaitingResponse = false;
  http2->contentEncoding = result.http.contentEncoding;
  const bool head = IsHead(*http2);
  std::vector<uint8_t> compressed;
  if (!head) {
    http2->compressor = CreateCompressor(http2->headers, http2->contentEncoding, body.size(),
                                         source != nullptr, settings_.compressionLevel);
    if (http2->compressor != nullptr && source == nullptr) {
      CompressResponseBody(compressed, *http2->compressor, body, true);
      http2->compressor.reset();
      body = compressed;
    }
  }
  const int32_t format = result.format.set ? result.format.format : http2->responseFormat;
  std::string asyncLocation;
  if (http2->asyncOperationId != 0 && server_ != nullptr) {
    asyncLocation = AsyncOperationUrl(*server_, settings_.basePath, "status",
                                      static_cast<uint32_t>(http2->asyncOperationId));
  }
  HttpResponseData response;
  response.headers = ResultResponseHeaders(headerSettings_, http2->headers, result.http.headers,
                                           format, body.size(), source != nullptr,
                                           http2->contentEncoding, asyncLocation);
  response.status = result.http.status;
  if (response.status == 0) {
    response.status = !result.Succeeded()
                          ? 400
                          : DefaultSuccessStatus(
                                http2->function != nullptr && http2->function->async,
                                http2->method, source != nullptr ? 1 : body.size());
  }
  if (settings_.responseHook) {
    response.body.assign(body.begin(), body.end());
    response.responseSource = std::move(source);
  }
  HpackHeaderList list;
  FinishHead(response, *http2, list);
  if (settings_.responseHook) {
    body = response.body;
    source = std::move(response.responseSource);
  }
  if (!head) http2->responseBodyStream = std::move(source);
  SendResponse(*stream, *http2, list, body);
}

void Http2Transport::WriteResponse(HttpRequestContext& context, int32_t status,
                                   std::span<const uint8_t> body, const HttpFieldMap& headers,
                                   std::string_view errorCode, std::string_view message) {
  auto* http2 = dynamic_cast<Http2RequestContext*>(&context);
  Http2Stream* stream = http2 != nullptr ? FindStream(http2->streamId) : nullptr;
  if (stream == nullptr || stream->context != http2 || stream->phase >= kHttp2PhaseResponding) {
    return;
  }
  HttpResponseData response;
  response.status = status;
  response.errorCode = errorCode;
  response.message = message;
  response.headers = PlainResponseHeaders(headerSettings_, http2->headers, http2->responseFormat,
                                          body.size(), headers);
  if (settings_.responseHook) response.body.assign(body.begin(), body.end());
  HpackHeaderList list;
  FinishHead(response, *http2, list);
  if (settings_.responseHook) body = response.body;
  SendResponse(*stream, *http2, list, body);
}

void Http2Transport::SendResponse(Http2Stream& stream, Http2RequestContext& context,
                                  const HpackHeaderList& headers,
                                  std::span<const uint8_t> body) {
  stream.phase = kHttp2PhaseResponding;
  const uint32_t id = stream.id;
  if (IsHead(context)) {
    QueueHeaders(id, headers, true);
    stream.phase = kHttp2PhaseSent;
    return;
  }
  QueueHeaders(id, headers, false);
  context.pendingOutput.insert(context.pendingOutput.end(), body.begin(), body.end());
  FillPendingOutput(context);
  SendStreamData(id);
  Http2Stream* still = FindStream(id);
  if (still != nullptr && still->phase != kHttp2PhaseSent) blockedStreams_.insert(id);
}

void Http2Transport::SendStreamData(uint32_t streamId) {
  for (;;) {
    Http2Stream* stream = FindStream(streamId);
    if (stream == nullptr || stream->context == nullptr || stream->phase != kHttp2PhaseResponding) {
      return;
    }
    Http2RequestContext& context = *stream->context;
    const size_t unsent = context.pendingOutput.size() - context.pendingOffset;
    const size_t amount =
        std::min<size_t>({static_cast<size_t>(std::max<int32_t>(stream->sendWindow, 0)),
                          static_cast<size_t>(std::max<int32_t>(connectionSendWindow_, 0)),
                          unsent});
    if (amount == 0) {
      if (unsent == 0 && context.responseFailed) {
        // A body that broke off is not passed off as complete; the caller
        // closes the stream as it does after the last frame.
        Http2Codec::WriteRstStream(output_, streamId, kHttp2InternalError);
        stream->phase = kHttp2PhaseSent;
        blockedStreams_.erase(streamId);
        return;
      }
      if (unsent == 0 && context.responseBodyStream == nullptr) {
        Http2DataSpec end;
        end.streamId = streamId;
        end.endStream = true;
        Http2Codec::WriteData(output_, end);
        stream->phase = kHttp2PhaseSent;
        blockedStreams_.erase(streamId);
      }
      return;
    }
    Http2DataSpec spec;
    spec.data = context.pendingOutput.data() + context.pendingOffset;
    spec.length = amount;
    spec.streamId = streamId;
    spec.maxFrameSize = MaxFrameSize();
    Http2Codec::WriteData(output_, spec);
    stream->sendWindow -= static_cast<int32_t>(amount);
    connectionSendWindow_ -= static_cast<int32_t>(amount);
    context.pendingOffset += static_cast<uint32_t>(amount);
    if (context.pendingOffset == context.pendingOutput.size()) {
      std::vector<uint8_t>().swap(context.pendingOutput);
      context.pendingOffset = 0;
      // A large body goes out piece by piece, never whole into memory.
      if (context.responseBodyStream != nullptr && OutputFull()) return;
      FillPendingOutput(context);
    }
  }
}

bool Http2Transport::FillPendingOutput(Http2RequestContext& context) {
  if (!context.pendingOutput.empty()) return true;
  if (context.responseBodyStream == nullptr) return false;
  const int32_t limit = std::max<int32_t>(settings_.responsePumpLimit, 1);
  uint32_t budget = static_cast<uint32_t>(limit);
  context.pendingOutput.reserve(budget);
  uint8_t buffer[kReadStep];
  bool ended = false;
  while (budget > 0) {
    const uint32_t asked = std::min(budget, kReadStep);
    uint32_t length = asked;
    bool more = false;
    if (!context.responseBodyStream->Read(buffer, length, more)) {
      ended = true;
      context.responseFailed = true;
      break;
    }
    length = std::min(length, asked);
    const std::span<const uint8_t> piece(buffer, length);
    if (context.compressor != nullptr) {
      CompressResponseBody(context.pendingOutput, *context.compressor, piece, !more);
    } else {
      context.pendingOutput.insert(context.pendingOutput.end(), piece.begin(), piece.end());
    }
    budget -= length;
    if (!more) {
      ended = true;
      break;
    }
    if (length < asked) break;
  }
  if (ended) {
    context.responseBodyStream.reset();
    context.compressor.reset();
  }
  if (context.pendingOutput.empty()) std::vector<uint8_t>().swap(context.pendingOutput);
  return !context.pendingOutput.empty();
}

void Http2Transport::FlushBlockedStreams() {
  if (blockedStreams_.empty()) return;
  std::vector<uint32_t> done;
  const std::vector<uint32_t> ids(blockedStreams_.begin(), blockedStreams_.end());
  for (uint32_t id : ids) {
    if (connectionSendWindow_ <= 0 || OutputFull()) break;
    Http2Stream* stream = FindStream(id);
    if (stream == nullptr || stream->context == nullptr) continue;
    FillPendingOutput(*stream->context);
    SendStreamData(id);
    stream = FindStream(id);
    if (stream != nullptr && stream->phase == kHttp2PhaseSent) done.push_back(id);
  }
  for (uint32_t id : done) CloseStream(id);
}

// ---------------------------------------------------------------------------
// Factory

Http2TransportFactory::Http2TransportFactory(const Http2TransportOptions& options)
    : options_(options) {
  options_.basePath = NormalizeBasePath(options_.basePath);
  options_.docsPath = NormalizeEndpointPath(options_.docsPath, true);
}

std::vector<std::string> Http2TransportFactory::ProtocolNames() {
  static const std::vector<std::string> kNames = {"h2", "h2c"};
  return kNames;
}

void Http2TransportFactory::RegisterBuiltins(RemotingServer& server) {
  RegisterTransportBuiltins(server, "Http2", options_.docsPath, options_.basePath);
}

bool Http2TransportFactory::Probe(const uint8_t* bytes, size_t count) {
  return count >= kPrefaceSize && std::memcmp(bytes, kHttp2ClientPreface.data(), kPrefaceSize) == 0;
}

std::unique_ptr<RemotingTransport> Http2TransportFactory::Create(uint32_t transportId,
                                                                 uint32_t connectionId,
                                                                 std::string_view peer,
                                                                 RemotingTransport* outer,
                                                                 RemotingServer& server) {
  if (server.RefusesPlainConnection(options_.securedOnly, options_.allowLocalPlaintext, outer,
                                    connectionId, "HTTP/2")) {
    return nullptr;
  }
  auto transport = std::make_unique<Http2Transport>();
  transport->Init(options_, transportId, connectionId, peer, outer, &server);
  return transport;
}

}  // namespace Kest
