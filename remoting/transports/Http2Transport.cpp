// Http2Transport, the connection: set-up, the preface and first SETTINGS,
// the input loop that cuts frames, frame dispatch and the connection-level
// frames, stopping and closing, and the factory. Streams and requests are in
// Http2Streams.cpp, responses in Http2Responses.cpp.
#include "remoting/transports/Http2Transport.h"

#include <algorithm>
#include <cstring>

#include "foundation/Logger.h"
#include "remoting/server/Builtins.h"
#include "remoting/server/OutputBuffer.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRequestTarget.h"
#include "remoting/transports/Http2Limits.h"

namespace Kest {

using namespace Http2Limits;

namespace {

// The same length serves Probe, the comparison in OnData and the header offset in InitialSettings,
// so these three agree on where the first frame starts.
constexpr size_t kPrefaceSize = kHttp2ClientPreface.size();

constexpr uint16_t kSettingHeaderTableSize = 1;
constexpr uint16_t kSettingEnablePush = 2;
constexpr uint16_t kSettingMaxConcurrentStreams = 3;
constexpr uint16_t kSettingInitialWindowSize = 4;
constexpr uint16_t kSettingMaxFrameSize = 5;
constexpr uint16_t kSettingMaxHeaderListSize = 6;

// "https://127.0.0.1:5000" gives "127.0.0.1".
std::string_view OriginHost(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  const size_t colon = url.rfind(':');
  if (colon != std::string_view::npos) url = url.substr(0, colon);
  return url;
}

}  // namespace

Http2Transport::~Http2Transport() { CancelPendingRequests(); }

void Http2Transport::Init(const Http2TransportOptions& options, uint32_t transportId,
                          uint32_t connectionId, std::string_view peer, RemotingTransport* outer,
                          RemotingServer* server) {
  // Releases what an earlier connection left behind before the state below is overwritten; on a
  // transport that is not open it does nothing.
  CancelPendingRequests();
  contextType_ = StaticTypeId<HttpRequestContext>::kId;
  Setup(false, "HTTP/2", transportId, connectionId, peer, outer, server);
  InitRestTransport(options);
  options_ = options;
  // The ALTSVC frame announces the alternatives, not a header.
  headerSettings_.altSvcProtocols.clear();
  // The clamp keeps a zero or negative setting from becoming an empty buffer or, through the
  // unsigned cast, a huge one.
  recvBuffer_ = std::make_unique<RingBuffer>(
      static_cast<uint32_t>(std::max<int32_t>(settings_.receiveBufferSize, 1)));
  output_.clear();
  // Header compression state belongs to one connection, so a reused transport must start with a
  // new codec.
  codec_ = Http2Codec();
  peerSettings_ = Http2PeerSettings{};
  // HTTP/2 starts each connection window at 65535 octets. SETTINGS moves stream windows alone;
  // this one grows through WINDOW_UPDATE on stream 0.
  connectionSendWindow_ = 65535;
  prefaceDone_ = false;
  queuedControlAnswers_ = 0;
  connectionOutput_ = 0;
  streams_.clear();
  blockedStreams_.clear();
  activeStreams_ = 0;
  lastClientStreamId_ = 0;
  lastServerStreamId_ = 0;
  resetsLeft_ = kResetAllowance;
  headerBlock_.clear();
  headerBlockStreamId_ = 0;
  headerBlockRefused_ = false;
  requestsOut_ = 0;
}

// Announced to the client in SendGreeting. It uses the same clamp as the receive buffer in Init,
// so the two sizes stay equal.
uint32_t Http2Transport::HeaderListLimit() const {
  return static_cast<uint32_t>(std::max<int32_t>(settings_.receiveBufferSize, 1));
}

// Null stands for a stream that was closed as well as one never opened; callers that must tell
// them apart compare the id with the last stream ids. The pointer is dead once the stream is
// erased, so look it up again after a call that may close it.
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
  // OutputFull adds this to output_, so octets the caller has not sent yet count against the bound
  // too.
  connectionOutput_ = output.size();
  if (recvBuffer_ != nullptr && count != 0) {
    recvBuffer_->Write(bytes, static_cast<uint32_t>(count));
  }
  bool failed = recvBuffer_ == nullptr;
  // A partial preface stays in the buffer for a later call. InitialSettings leaves it there as
  // well until the whole first SETTINGS frame is in, so the comparison may run several times.
  if (!failed && !prefaceDone_ && IsReading() && recvBuffer_->GetReadableSize() >= kPrefaceSize) {
    char preface[kPrefaceSize];
    recvBuffer_->Peek(preface, kPrefaceSize);
    const int settings = std::memcmp(preface, kHttp2ClientPreface.data(), kPrefaceSize) == 0
                             ? InitialSettings()
                             : -1;
    // Zero is no failure but a wait for more octets; a negative result ends input for good.
    if (settings < 0) {
      StopReading();
      failed = true;
    }
  }
  if (!failed) {
    // InitialSettings may have set the flag just now, so frames that arrived together with the
    // first SETTINGS are read in this same call.
    if (prefaceDone_) ReadFrames(pollAgain);
    // Runs after the frames, so window updates just read already count for the answers that were
    // waiting.
    FlushBlockedStreams();
    if (HandOutRequests(newRequests, output.size())) pollAgain = true;
    for (uint32_t id : blockedStreams_) {
      const Http2Stream* stream = FindStream(id);
      if (stream == nullptr || stream->context == nullptr) continue;
      const Http2RequestContext& context = *stream->context;
      // A body stream to pull, or octets the windows let go that only the
      // output bound held back: once that output leaves (the socket takes
      // it without pumping this transport) they go on.
      const bool sendable = !context.PendingUnsent().empty() &&
                            stream->sendWindow > 0 && connectionSendWindow_ > 0;
      if (context.responseBodyStream != nullptr || sendable) {
        pollAgain = true;
        break;
      }
    }
  }
  // Done on failure too: a GOAWAY queued in output_ still has to reach the client.
  HandOverOutput(output_, output);
  // Answers completed before the next pump count what was handed over.
  connectionOutput_ = output.size();
  // Tells the caller how much the next read may bring. It shrinks while frames wait in the buffer,
  // which slows the sender down, and is 0 once reading has stopped.
  receiveSize = IsReading() && recvBuffer_ != nullptr ? recvBuffer_->GetWritableSize() : 0;
}

// Returns 0 while octets are missing, -1 when the connection must fail and 1 when the first
// SETTINGS is applied. Nothing is consumed before the frame is complete, so after a 0 the next
// call can start over from the preface.
int Http2Transport::InitialSettings() {
  const uint32_t buffered = recvBuffer_->GetReadableSize();
  // The preface has 24 octets and a frame header 9, so 32 buffered octets are still too few and 33
  // are enough.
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
  // With a payload of 30 octets this waits for 33 + 30 = 63. The type and length were checked
  // above, so a bad header is refused without waiting for its payload.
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
  // The greeting comes before HandleSettings, which queues the acknowledgement: the server's own
  // SETTINGS must be the first frame the client gets.
  SendGreeting();
  HandleSettings(parsed.GetValue());
  // HandleSettings returns nothing; a refused value shows in that SendGoAway has stopped reading.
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
  // The window size in SETTINGS covers streams alone, so the connection window has to be raised by
  // its own frame on stream 0.
  Http2Codec::WriteWindowUpdate(output_, 0, kConnectionWindowIncrement);
  if (!settings_.altSvcProtocols.empty() && server_ != nullptr) {
    // Kept in a local string because host is a view into it.
    const std::string url = server_->GetApiInfo().serverUrl;
    const std::string_view host = OriginHost(url);
    const std::string value = AltSvcValue(settings_.altSvcProtocols, host, LocalPort(), true);
    Http2Codec::WriteAltSvc(output_, 0, host, value);
  }
}

void Http2Transport::ReadFrames(bool& pollAgain) {
  uint8_t head[kHttp2FrameHeaderSize];
  // Takes whole frames off the buffer until one is incomplete, a body pipe is short of room or a
  // handler stops reading. The condition is tested again after each dispatch, since a handler may
  // have sent GOAWAY.
  while (IsReading() && recvBuffer_->GetReadableSize() > kHttp2FrameHeaderSize - 1) {
    recvBuffer_->Peek(head, sizeof head);
    const Http2FrameHeader header = Http2Codec::ParseFrameHeader(head);
    // Checked before waiting for the payload, so an oversized frame is refused on its header
    // alone.
    if (header.length > kMaxAcceptedFrameSize) {
      SendGoAway(kHttp2FrameSizeError, "Frame too large");
      StopReading();
      return;
    }
    if (recvBuffer_->GetReadableSize() < sizeof head + header.length) return;
    if (header.type == kHttp2Data) {
      const Http2Stream* stream = FindStream(header.streamId);
      // A DATA frame that its body pipe cannot take whole stays in the buffer: with 10000 octets
      // free, a frame of 16384 waits. Frames behind it wait too, whatever their stream, because
      // order must be kept. pollAgain brings the caller back to try again once the request has
      // read some of its body.
      if (stream != nullptr && stream->context != nullptr &&
          stream->context->bodyPipe != nullptr &&
          stream->context->bodyPipe->WritableSize() < header.length) {
        pollAgain = true;
        return;
      }
    }
    recvBuffer_->Skip(static_cast<uint32_t>(sizeof head));
    // frame_ is reused for each frame, so a span into the payload is good only until the next one
    // is read.
    frame_.resize(header.length);
    recvBuffer_->Read(frame_.data(), header.length);
    DispatchFrame(header, frame_);
  }
}

// Ends input, not output: the streams stay in streams_ so that answers can still go out. Body
// pipes are closed and let go because no more DATA will come to fill them.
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
  // Both Init and the destructor call this, so it must be harmless on a transport never opened or
  // already closed.
  if (!IsOpen()) return;
  // The pending requests first: their contexts go with them.
  while (std::unique_ptr<RemotingRequest> request = PopSubmittedRequest()) {
    RemotingRequestContext* context = request->context;
    // Detached before the release, so the request, destroyed at the end of this turn, holds no
    // pointer to a released context.
    request->context = nullptr;
    if (context != nullptr) ReleaseContext(context);
  }
  for (auto& [id, stream] : streams_) {
    // A context with the server belongs to its request, which the server
    // releases.
    if (stream.context != nullptr && !stream.AwaitingResponse()) {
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
  // The swap gives the memory back; clear() would keep the capacity.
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
      // Priorities are not used. The frame is still parsed, so a malformed one is reported, and it
      // still may not split a header block.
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
      // The interleaving test comes first, so an acknowledgement inside a header block is an error
      // as well. Outside one it gets no answer, or the two ends would answer each other forever.
      if (Interleaved() || (header.flags & kHttp2FlagAck) != 0) return;
      Http2Codec::WritePingAck(output_, frame.GetValue().opaque);
      CountControlAnswer();
      return;
    }
    case kHttp2GoAway: {
      auto frame = Http2Codec::ParseGoAway(header, payload);
      if (frame.IsFailure()) return ReportFrameError(frame.GetFailure(), header);
      // The client will open no more streams, but answers under way may still be sent.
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
      // HTTP/2 has unknown frame types ignored, except inside a header block.
      Interleaved();
      return;
  }
}

// The failure code carries a flag bit that tells connection errors from stream errors; it is
// masked off before the code goes on the wire. Stream errors are answered on odd ids, those the
// client opens; on even ids, 0 included, nothing is sent.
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
  // The last client stream id tells the client which requests may have been handled; those with
  // higher ids it can repeat elsewhere.
  Http2Codec::WriteGoAway(output_, lastClientStreamId_, errorCode, text);
  StopReading();
}

// Closes the stream as well, so pointers to it must not be used afterwards. The reset counts as a
// control answer, since a client can provoke any number of them, and that count may end the
// connection.
void Http2Transport::SendRstStream(uint32_t streamId, uint32_t errorCode) {
  Http2Codec::WriteRstStream(output_, streamId, errorCode);
  CloseStream(streamId);
  CountControlAnswer();
}

void Http2Transport::CountControlAnswer() {
  // The answer that passes the limit triggers one GOAWAY. That stops reading, and the IsReading
  // test then keeps later answers from queuing another.
  if (++queuedControlAnswers_ <= kMaxQueuedControlAnswers || !IsReading()) return;
  SendGoAway(kEnhanceYourCalm, "Flood of control frames");
}

// With 300 octets in the caller's output and 200 in output_, 500 are held against the bound.
bool Http2Transport::OutputFull() const {
  return connectionOutput_ + output_.size() >= kMaxUnsentOutput;
}

void Http2Transport::HandleRstStream(const Http2RstStreamFrame& frame) {
  if (Interleaved()) return;
  const uint32_t id = frame.header.streamId;
  // An id above the last one opened names a stream that never existed, which is a connection
  // error. With 5 as the last client stream, 7 ends the connection, while a reset for a closed 3
  // is ignored below as a late arrival.
  if (((id & 1u) != 0 && id > lastClientStreamId_) || ((id & 1u) == 0 && id > lastServerStreamId_)) {
    SendGoAway(kHttp2ProtocolError, "Invalid stream");
    return;
  }
  if ((id & 1u) == 0) return;
  if (FindStream(id) == nullptr) return;
  // A stream cancelled before its answer started spends one of the reset
  // allowance (CloseStream): the client made the server read, route and
  // perhaps run a request for nothing. (One cancelled while its answer is
  // sent, as a player seeking does, costs nothing more.)
  CloseStream(id);
}

void Http2Transport::HandleSettings(const Http2SettingsFrame& frame) {
  if (Interleaved()) return;
  if ((frame.header.flags & kHttp2FlagAck) != 0) return;
  bool windowChanged = false;
  // Values take effect in the order sent. A bad one ends the connection at once, without an
  // acknowledgement, and those before it stay applied.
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
        // The change is signed and applies to windows already in use. Going from 65535 to 16384
        // gives -49151, so a stream with 10000 left drops to -39151 and must wait for window
        // updates before it sends again.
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
        // The limits HTTP/2 sets for this value: 2^14 and 2^24-1.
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
  // Left until after the acknowledgement, so that DATA sent under the new windows follows it, and
  // until all settings are read, so that a frame size later in the same frame already counts.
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
    // Subtracting avoids overflow in the sum: at 65535 the largest increment taken is 2147418112.
    // It needs a window that is not negative, which holds because SETTINGS never lowers this one.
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
  // Unlike the connection window, a stream's can be negative after a SETTINGS change, hence the
  // signed 64-bit sum. Too large a window here costs the stream, not the connection.
  if (static_cast<int64_t>(stream->sendWindow) + frame.increment > kMaxWindow) {
    SendRstStream(id, kHttp2FlowControlError);
    return;
  }
  stream->sendWindow += static_cast<int32_t>(frame.increment);
  // The window may still be below zero after the increment: -39151 plus 20000 leaves -19151, and
  // nothing is sent yet.
  if (stream->phase == kHttp2PhaseResponding && stream->sendWindow > 0 &&
      connectionSendWindow_ > 0 && stream->context != nullptr) {
    FillPendingOutput(*stream->context);
    SendStreamData(id);
    CloseIfSent(id);
  }
}

// ---------------------------------------------------------------------------
// Factory

Http2TransportFactory::Http2TransportFactory(const Http2TransportOptions& options)
    : options_(options) {
  // Normalized once here, so RegisterBuiltins and each transport from Create work with the same
  // form of the paths.
  options_.basePath = NormalizeBasePath(options_.basePath);
  options_.docsPath = NormalizeEndpointPath(options_.docsPath, true);
}

std::vector<std::string> Http2TransportFactory::ProtocolNames() {
  // The registered names for HTTP/2 over TLS and over plain TCP.
  static const std::vector<std::string> kNames = {"h2", "h2c"};
  return kNames;
}

void Http2TransportFactory::RegisterBuiltins(RemotingServer& server) {
  RegisterTransportBuiltins(server, "Http2", options_.docsPath, options_.basePath);
}

// False also means too few octets so far, so a caller with a partial read cannot take it as a
// final no. Nothing is consumed: the transport expects the preface again in OnData.
bool Http2TransportFactory::Probe(const uint8_t* bytes, size_t count) {
  return count >= kPrefaceSize && std::memcmp(bytes, kHttp2ClientPreface.data(), kPrefaceSize) == 0;
}

std::unique_ptr<RemotingTransport> Http2TransportFactory::Create(uint32_t transportId,
                                                                 uint32_t connectionId,
                                                                 std::string_view peer,
                                                                 RemotingTransport* outer,
                                                                 RemotingServer& server) {
  // Null tells the caller that the connection was refused; no transport is built in that case.
  if (server.RefusesPlainConnection(options_.securedOnly, options_.allowLocalPlaintext, outer,
                                    connectionId, "HTTP/2")) {
    return nullptr;
  }
  auto transport = std::make_unique<Http2Transport>();
  transport->Init(options_, transportId, connectionId, peer, outer, &server);
  return transport;
}

}  // namespace Kest
