// Http2Transport, the streams: header blocks, request assembly, the request
// phases with the pending list and the gate that hands requests to the
// server, and closing streams.
#include <algorithm>

#include "foundation/Logger.h"
#include "foundation/StringUtil.h"
#include "net/HttpFields.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/Http1Parser.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestErrorAnswer.h"
#include "remoting/server/RestRequestTarget.h"
#include "remoting/transports/Http2Limits.h"
#include "remoting/transports/Http2Transport.h"

namespace Kest {

using namespace Http2Limits;

namespace {

bool HasUpperCase(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Entries of a field map that count against kMaxRequestHeaderFields.
size_t RegularFields(const HttpFieldMap& headers) {
  size_t pseudo = 0;
  for (const char* name : {":method", ":scheme", ":path", ":authority"}) {
    pseudo += headers.count(name);
  }
  return headers.size() - pseudo;
}

// A "content-length" that ApplyHeaderList let through, read as HTTP/1.1
// reads it.
uint64_t ContentLength(std::string_view text) {
  uint64_t value = 0;
  ParseContentLength(text, value);
  return value;
}

// What a stream's field map costs the heap: its names, values and
// kFieldEntryBytes an entry.
size_t FieldMapCost(const HttpFieldMap& headers) {
  size_t bytes = 0;
  for (const auto& [name, value] : headers) bytes += name.size() + value.size() + kFieldEntryBytes;
  return bytes;
}

// The stream's request is answered or shed: only what its answer needs
// stays, and what it kept leaves the pool of stream bytes.
void ShedRequest(Http2RequestContext& context) {
  context.held.Give(context.held.Bytes());
  context.heldBody = 0;
  HttpFieldMap().swap(context.headers);
  HttpFieldMap().swap(context.query);
  HttpFieldMap().swap(context.headerArguments);
  PathValues().swap(context.pathParameters);
  std::vector<std::string>().swap(context.allowedMethods);
  std::string().swap(context.body);
  std::string().swap(context.target);
  std::string().swap(context.methodText);
  std::string().swap(context.queryText);
  std::string().swap(context.digestSource);
}

}  // namespace

// ---------------------------------------------------------------------------
// Header blocks and request assembly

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
      if (!SpendReset()) return;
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
  if (stream->draining && stream->state == kHttp2StreamOpen && endStream) {
    // Trailers of a request answered from its header block: dropped (a
    // block continued is decoded first, HandleContinuation).
    if (endHeaders) {
      EndDrainingStream(*stream);
    } else {
      stream->state = kHttp2StreamHalfClosedRemote;
    }
    return;
  }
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
  if (endHeaders && !ApplyHeaderList(list, id, endStream)) {
    SettleAnsweredStream(id, endStream);
    return;
  }
  stream = FindStream(id);
  if (stream == nullptr) return;
  if (endStream) {
    stream->state = kHttp2StreamHalfClosedRemote;
    // A body pipe of a request already dispatched ends here.
    if (stream->context != nullptr && stream->context->bodyPipe != nullptr) {
      stream->context->bodyPipe->Close(true);
      stream->context->bodyPipe.reset();
    }
    if (endHeaders && !stream->AwaitingResponse() && stream->phase < kHttp2PhaseResponding) {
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
  if (stream->draining) {
    // The trailers that end it.
    EndDrainingStream(*stream);
    return;
  }
  const bool ended = stream->state == kHttp2StreamHalfClosedRemote;
  if (!ApplyHeaderList(list, id, ended)) {
    SettleAnsweredStream(id, ended);
    return;
  }
  stream = FindStream(id);
  if (stream == nullptr || stream->context == nullptr || stream->AwaitingResponse() ||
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
  // The access decision first: a peer it refuses learns nothing of the
  // bounds of the route.
  if (AnswerBeforeBody(streamId)) return;
  stream = FindStream(streamId);
  if (stream == nullptr || stream->context == nullptr) return;
  const bool streamed = stream->context->streamsRequestBody;
  const auto& headers = stream->context->headers;
  if (auto length = headers.find("content-length");
      !streamed && length != headers.end() && ContentLength(length->second) > BodyLimit()) {
    RefuseLargeBody(streamId, false);
    return;
  }
  // What the stream keeps until dispatch is counted once its caller passed:
  // a stranger's stream is answered 401 whatever the pool holds.
  if (!HoldHeaderList(*stream->context)) return;
  if (streamed) DispatchStreamRequest(streamId);
}

bool Http2Transport::AnswerBeforeBody(uint32_t streamId) {
  Http2Stream* stream = FindStream(streamId);
  if (stream == nullptr || stream->context == nullptr || stream->AwaitingResponse()) {
    return false;
  }
  Http2RequestContext& context = *stream->context;
  // The checks DispatchRequest makes first; a refusal (401 without the
  // password) is answered now, so that nothing of the body is kept for a
  // peer that has not shown it. They are made again when the request ends:
  // the caller they log in counts for one request.
  if (PassesAccess(context)) {
    // A preflight is answered whatever its body (RouteRequest), so its
    // body is not kept either.
    if (context.useFallback || !context.redirectLocation.empty() || !IsPreflight(context)) {
      AdmitOnAccess(context);
      return false;
    }
    AnswerOptions(context);
  }
  SettleAnsweredStream(streamId, false);
  return true;
}

void Http2Transport::SettleAnsweredStream(uint32_t streamId, bool endStream) {
  Http2Stream* stream = FindStream(streamId);
  if (stream == nullptr || stream->AwaitingResponse() || stream->phase < kHttp2PhaseResponding) {
    return;
  }
  // Its request made the server decode, judge and answer for nothing: a
  // flood of such streams is a flood of resets.
  if (!SpendStream(*stream)) return;
  if (endStream) {
    stream->state = kHttp2StreamHalfClosedRemote;
  } else if (stream->state == kHttp2StreamOpen && !stream->draining) {
    stream->draining = true;
    if (const Http2RequestContext* context = stream->context; context != nullptr) {
      if (auto length = context->headers.find("content-length");
          length != context->headers.end()) {
        // One past 2^64 reads as the largest: still a length declared.
        stream->declaredLength =
            std::min(ContentLength(length->second), Http2Stream::kNoDeclaredLength - 1);
      }
      stream->drainedLength = context->receivedBodyLength;
    }
  }
  ShedDrainingStream(*stream);
  CloseIfSent(streamId);
}

bool Http2Transport::SpendReset() {
  if (resetsLeft_ == 0) {
    // Said once; streams closing after it spend nothing more.
    if (IsReading()) SendGoAway(kEnhanceYourCalm, "Too many streams reset or refused");
    return false;
  }
  --resetsLeft_;
  return true;
}

bool Http2Transport::SpendStream(Http2Stream& stream) {
  if (stream.spent) return true;
  stream.spent = true;
  return SpendReset();
}

void Http2Transport::ShedDrainingStream(Http2Stream& stream) {
  Http2RequestContext* context = stream.context;
  if (context == nullptr || context->HeldByRequest()) return;
  if (stream.phase == kHttp2PhaseSent) {
    stream.context = nullptr;
    ReleaseRequestContext(context);
    return;
  }
  // The answer waits for the peer's windows: only its octets stay.
  if (context->bodyPipe != nullptr) {
    context->bodyPipe->Close(false);
    context->bodyPipe.reset();
  }
  ShedRequest(*context);
}

void Http2Transport::EndDrainingStream(Http2Stream& stream) {
  if (stream.declaredLength != Http2Stream::kNoDeclaredLength &&
      stream.drainedLength != stream.declaredLength) {
    SendRstStream(stream.id, kHttp2ProtocolError);
    return;
  }
  stream.state = kHttp2StreamHalfClosedRemote;
  // Closed now if its answer went out; else once it does (CloseIfSent).
  if (stream.phase == kHttp2PhaseSent) CloseStream(stream.id);
}

void Http2Transport::RefuseLargeBody(uint32_t streamId, bool endStream) {
  const Http2Stream* stream = FindStream(streamId);
  if (stream == nullptr || stream->context == nullptr) return;
  // As over HTTP/1.1. Further DATA is dropped, without RST_STREAM: some
  // clients take one during their upload for a failure and lose the answer.
  WriteError(*stream->context, 413, RestErrors::kBadRequestHeaders,
             RequestTooLargeMessage(BodyLimit()));
  SettleAnsweredStream(streamId, endStream);
}

void Http2Transport::MissingStream(uint32_t streamId) {
  // Known from the id alone: a client stream up to the highest opened is
  // closed, whether it ended, was reset or was answered early.
  if ((streamId & 1u) != 0 && streamId <= lastClientStreamId_) {
    SendRstStream(streamId, kHttp2StreamClosed);
  } else {
    SendGoAway(kHttp2ProtocolError, "Invalid stream state");
  }
}

bool Http2Transport::ApplyHeaderList(HpackHeaderList& list, uint32_t streamId,
                                     bool endStream) {
  Http2Stream* stream = FindStream(streamId);
  if (stream == nullptr || stream->context == nullptr) return false;
  // Fields arriving while the application reads the request are dropped:
  // its header map is no longer the transport's to change. So are those of
  // a request already answered from its header block.
  if (stream->AwaitingResponse() || stream->draining) return true;
  Http2RequestContext& context = *stream->context;
  const bool trailers = stream->phase == kHttp2PhaseTrailers;
  std::string cookie;
  if (auto found = context.headers.find("cookie"); found != context.headers.end()) {
    cookie = found->second;
  }
  bool regularSeen = false;
  uint8_t pseudoSeen = 0;
  // A malformed block is a stream error at once, whether or not it ends
  // the stream; it counts as a reset.
  auto reject = [&] {
    NoteRequestRefused();
    SendRstStream(streamId, kHttp2ProtocolError);
    return false;
  };
  // Past the bound of fields the map keeps no more: 431 (the stream then
  // drains, SettleAnsweredStream).
  auto tooMany = [&] {
    NoteRequestRefused();
    WriteError(context, 431, RestErrors::kBadRequestHeaders, RestErrors::kTooManyHeaderFields);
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
      // Pseudo-header fields only lead a request's header block (RFC 9113
      // 8.3), never in trailers.
      if (trailers || regularSeen || bit == 0 || (pseudoSeen & bit) != 0) return reject();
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
    // Digits only, as over HTTP/1.1 (RFC 9110 8.6).
    if (uint64_t length = 0; name == "content-length" && !ParseContentLength(value, length)) {
      return reject();
    }
    if (name == "cookie") {
      if (!cookie.empty()) cookie += "; ";
      cookie += value;
    } else {
      context.headers[name] = std::move(value);
      if (context.headers.size() > kMaxRequestHeaderFields &&
          RegularFields(context.headers) > kMaxRequestHeaderFields) {
        return tooMany();
      }
    }
  }
  if (!cookie.empty()) {
    context.headers["cookie"] = std::move(cookie);
    if (RegularFields(context.headers) > kMaxRequestHeaderFields) return tooMany();
  }
  // Trailers never move the request to another route.
  if (trailers) return true;
  // A request without :method, :scheme or :path is malformed (RFC 9113
  // 8.3.1): nothing of it is kept.
  if (context.method == 0 || !context.schemeSeen || context.target.empty()) return reject();
  return ResolveUri(context);
}

void Http2Transport::HandleData(const Http2DataFrame& frame) {
  const uint32_t id = frame.header.streamId;
  if ((id & 1u) == 0) {
    SendGoAway(kHttp2ProtocolError, "Invalid stream identifier");
    return;
  }
  if (Interleaved()) return;
  Http2Stream* stream = FindStream(id);
  if (frame.header.length != 0) {
    Http2Codec::WriteWindowUpdate(output_, 0, frame.header.length);
    // A kept body's window goes back once its octets are counted.
    if (!KeepsBody(stream)) Http2Codec::WriteWindowUpdate(output_, id, frame.header.length);
  }
  if (stream == nullptr) {
    MissingStream(id);
    return;
  }
  if (stream->state != kHttp2StreamOpen) {
    SendRstStream(id, kHttp2StreamClosed);
    return;
  }
  if (stream->draining) {
    // Its windows were given back above; nothing of it is kept but its
    // length.
    stream->drainedLength += frame.data.size();
    if (stream->drainedLength > stream->declaredLength) {
      SendRstStream(id, kHttp2ProtocolError);
    } else if ((frame.header.flags & kHttp2FlagEndStream) != 0) {
      EndDrainingStream(*stream);
    }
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
  } else if (!stream->AwaitingResponse()) {
    if (context.body.size() + frame.data.size() > BodyLimit()) {
      context.receivedBodyLength += frame.data.size();
      RefuseLargeBody(id, (frame.header.flags & kHttp2FlagEndStream) != 0);
      return;
    }
    if (!HoldBodyBytes(context, frame.data.size(), frame.header.length)) return;
    context.body.append(reinterpret_cast<const char*>(frame.data.data()), frame.data.size());
  }
  context.receivedBodyLength += frame.data.size();
  if ((frame.header.flags & kHttp2FlagEndStream) == 0) return;
  stream->state = kHttp2StreamHalfClosedRemote;
  if (context.bodyPipe != nullptr) {
    // The length is checked before the body counts as complete.
    const bool complete = context.expectedContentLength == 0 ||
                          context.expectedContentLength == context.receivedBodyLength;
    context.bodyPipe->Close(complete);
    context.bodyPipe.reset();
    if (!complete) SendRstStream(id, kHttp2ProtocolError);
    return;
  }
  if (!stream->AwaitingResponse()) DispatchStreamRequest(id);
}

// ---------------------------------------------------------------------------
// What streams keep until answered, and admission

bool Http2Transport::HoldHeaderList(Http2RequestContext& context) {
  if (server_ == nullptr) return true;
  // The body counts as its DATA comes (HoldBodyBytes), not as declared: a
  // peer that declares bodies and sends nothing holds only its field maps.
  if (!context.held.Take(server_->StreamBytes(), FieldMapCost(context.headers))) {
    SendRstStream(context.streamId, kHttp2RefusedStream);
    return false;
  }
  return true;
}

bool Http2Transport::KeepsBody(const Http2Stream* stream) const {
  return stream != nullptr && stream->state == kHttp2StreamOpen && !stream->draining &&
         (stream->phase == kHttp2PhaseHeaders || stream->phase == kHttp2PhaseBody) &&
         stream->context != nullptr && stream->context->bodyPipe == nullptr &&
         !stream->AwaitingResponse();
}

bool Http2Transport::HoldBodyBytes(Http2RequestContext& context, size_t bytes, uint32_t frame) {
  if (server_ != nullptr) {
    const size_t body = context.body.size() + bytes;
    if (body > context.heldBody) {
      if (!context.held.Take(server_->StreamBytes(), body - context.heldBody)) {
        SendRstStream(context.streamId, kHttp2RefusedStream);
        return false;
      }
      context.heldBody = body;
    }
  }
  // Past the bound the peer gets no more window for bodies not dispatched.
  if (frame != 0 && (server_ == nullptr || !server_->StreamBytes()->PastBound())) {
    Http2Codec::WriteWindowUpdate(output_, context.streamId, frame);
  }
  return true;
}

bool Http2Transport::ExpireStalledInput(int64_t now) {
  if (server_ == nullptr || !IsReading() || now < nextStallLook_) return false;
  nextStallLook_ = now + kStallLookNs;
  const bool roomWanted = server_->StreamBytes()->Room() < BodyLimit();
  std::vector<uint32_t> stalled;
  for (auto& [id, stream] : streams_) {
    if (!KeepsBody(&stream) || stream.context->held.Bytes() == 0) continue;
    const uint64_t received = stream.context->receivedBodyLength;
    if (received != stream.watchedBody) {
      stream.watchedBody = received;
      stream.stillSince = now;
    } else if (roomWanted && now - stream.stillSince >= kStalledBodyNs) {
      stalled.push_back(id);
    }
  }
  for (uint32_t id : stalled) {
    if (!IsReading()) break;
    // Its request never ran: the close spends one of the reset allowance.
    SendRstStream(id, kHttp2RefusedStream);
  }
  if (!stalled.empty()) {
    LogPrintf(kLogOkay, kLogNet | kLogDbg,
              "Http2Transport: Reset %zu streams from %s: their bodies stalled for %d s.",
              stalled.size(), Peer().c_str(), static_cast<int>(kStalledBodyNs / 1'000'000'000));
  }
  return !stalled.empty();
}

void Http2Transport::AdmitOnAccess(const HttpRequestContext& context) {
  // Nothing runs for a fallback or a redirect. The caller PassesAccess
  // logged in is the one asked about.
  if (HasAdmittedRequest() || context.useFallback || !context.redirectLocation.empty()) return;
  if (CheckTransportAccess(*this, context.route).allowed) NoteRequestAdmitted();
}

void Http2Transport::DispatchStreamRequest(uint32_t streamId) {
  Http2Stream* stream = FindStream(streamId);
  if (stream == nullptr || stream->context == nullptr) return;
  Http2RequestContext* context = stream->context;
  // A request whole at its header block is never refused for the pool, but
  // what it keeps counts in it as any stream's does, until it is answered.
  if (server_ != nullptr && context->held.Bytes() == 0) {
    context->held.TakeAnyway(server_->StreamBytes(), FieldMapCost(context->headers));
  }
  if (context->method == 0 || !context->schemeSeen || context->target.empty()) {
    SendRstStream(streamId, kHttp2ProtocolError);
    return;
  }
  // Past the bound of the requests' trees, or of those waiting here, nothing
  // of a new request is made: refused before any processing, which a client
  // may retry at once. A caller the access decision refuses gets its
  // refusal first, as over HTTP/1.1.
  if (server_ != nullptr &&
      (server_->RequestTrees()->PastBound() || WaitingTreeBytes() >= kMaxWaitingTreeBytes)) {
    if (!PassesAccess(*context)) {
      SettleAnsweredStream(streamId, stream->state != kHttp2StreamOpen);
      return;
    }
    SendRstStream(streamId, kHttp2RefusedStream);
    return;
  }
  if (context->streamsRequestBody) {
    auto pipe = std::make_shared<StreamPipe>(kRequestPipeSize);
    context->bodyStream = pipe;
    context->bodyPipe = pipe;
  }
  if (auto length = context->headers.find("content-length"); length != context->headers.end()) {
    context->expectedContentLength = ContentLength(length->second);
    if (context->bodyPipe != nullptr) {
      context->bodyPipe->SetSize(context->expectedContentLength);
    } else if (context->body.size() != context->expectedContentLength) {
      // Malformed (RFC 9113 8.1.1): a head the host does not take.
      NoteRequestRefused();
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
      SettleAnsweredStream(streamId, stream->state != kHttp2StreamOpen);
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
  stream->ran = taken;
  if (!taken) {
    // Answered here (a refusal, a route error, a preflight): its request
    // never ran.
    SettleAnsweredStream(streamId, stream->state != kHttp2StreamOpen);
  } else if (stream->phase == kHttp2PhaseSent) {
    CloseStream(streamId);
  } else if (taken && stream->context == context &&
             context->requestPhase == Http2RequestPhase::kReading) {
    // Neither answered nor dropped: a request in the pending list holds it.
    SetRequestPhase(*context, Http2RequestPhase::kWaiting);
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
  // Every stream's end is counted here: an answer gone out whole to a
  // caller the access decision let in (or on an admitted connection) lets
  // the client end one more stream unanswered; a stream whose request did
  // not run, or whose answer had not started, spends one (SpendStream, at
  // most once a stream: an answered one spent as it was answered).
  if (stream.answeredWhole && resetsLeft_ < kResetAllowance) ++resetsLeft_;
  if (!stream.ran || stream.phase < kHttp2PhaseResponding) SpendStream(stream);
  if ((streamId & 1u) != 0 && activeStreams_ > 0) --activeStreams_;
  if ((streamId & 1u) != 0 && stream.context != nullptr) {
    Http2RequestContext* context = stream.context;
    switch (context->requestPhase) {
      case Http2RequestPhase::kReading:
      case Http2RequestPhase::kAnswered:
        stream.context = nullptr;
        ReleaseRequestContext(context);
        break;
      case Http2RequestPhase::kWaiting:
        // Not yet with the server: it never runs.
        DropWaitingRequest(context);
        break;
      case Http2RequestPhase::kWithServer:
        // The server's request keeps the context until it comes back; the
        // body the handler reads ends short.
        if (context->bodyPipe != nullptr) {
          context->bodyPipe->Close(false);
          context->bodyPipe.reset();
        }
        break;
    }
  }
  blockedStreams_.erase(streamId);
  streams_.erase(streamId);
}

void Http2Transport::CloseIfSent(uint32_t streamId) {
  Http2Stream* stream = FindStream(streamId);
  if (stream == nullptr || stream->phase != kHttp2PhaseSent) return;
  if (stream->draining && stream->state == kHttp2StreamOpen) {
    ShedDrainingStream(*stream);
    return;
  }
  CloseStream(streamId);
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
  // Also a request the server dropped without an answer.
  SetRequestPhase(*context, Http2RequestPhase::kAnswered);
  if (context->bodyPipe != nullptr) {
    context->bodyPipe->Close(false);
    context->bodyPipe.reset();
  }
  if (Http2Stream* stream = FindStream(context->streamId);
      stream != nullptr && stream->context == context) {
    stream->context = nullptr;
  }
  delete context;
}

bool Http2Transport::CompleteRequest(std::unique_ptr<RemotingRequest> request) {
  auto* context = dynamic_cast<Http2RequestContext*>(request->context);
  // The answer hands the context back to its stream.
  if (context != nullptr) SetRequestPhase(*context, Http2RequestPhase::kAnswered);
  const uint32_t streamId = context != nullptr ? context->streamId : 0;
  Http2Stream* stream = context != nullptr ? FindStream(streamId) : nullptr;
  const bool owned = stream != nullptr && stream->context == context;
  request->context = context;
  RestTransport::CompleteRequest(std::move(request));
  if (owned) {
    CloseIfSent(streamId);
    // The answer waits for the peer's windows: the request goes.
    if (Http2Stream* waiting = FindStream(streamId);
        waiting != nullptr && waiting->context != nullptr) {
      ShedRequest(*waiting->context);
    }
  } else if (context != nullptr) {
    // The stream was reset meanwhile: the result is dropped.
    ReleaseRequestContext(context);
  }
  return true;
}


// ---------------------------------------------------------------------------
// Request phases and the gate

size_t Http2Transport::BufferedAnswers() const { return output_.size() + HeldBodies(); }

size_t Http2Transport::AnswerBytesHeld() const { return BufferedAnswers() + AnswerBytesReserved(); }

size_t Http2Transport::AnswerBytesReserved() const {
  // A request out for a peer that takes nothing is reserved at the whole
  // bound of what one connection may hold: nothing of its answer will leave.
  const size_t reserve = WindowsShut() ? kMaxBufferedAnswers : kAnswerReserve;
  return requestsOut_ * reserve;
}

size_t Http2Transport::HeldBodies() const {
  size_t total = 0;
  for (uint32_t id : blockedStreams_) {
    auto found = streams_.find(id);
    if (found == streams_.end() || found->second.context == nullptr) continue;
    const Http2RequestContext& context = *found->second.context;
    total += context.PendingHeld();
  }
  return total;
}

bool Http2Transport::WindowsShut() const {
  return connectionSendWindow_ < kOpenWindow || peerSettings_.initialWindowSize < kOpenWindow;
}

uint32_t Http2Transport::RequestsOutAllowed(size_t held, bool hostBudgetSpent) const {
  if (held >= kMaxBufferedAnswers) return 0;
  // A peer that takes nothing: its answers would only be held.
  const bool notReading = held >= kMaxUnsentOutput || WindowsShut();
  if (hostBudgetSpent) return notReading ? 0 : 1;
  return notReading ? 1 : kMaxRequestsOut;
}

void Http2Transport::SetRequestPhase(Http2RequestContext& context, Http2RequestPhase phase) {
  if (context.requestPhase == Http2RequestPhase::kWithServer && requestsOut_ > 0) --requestsOut_;
  if (phase == Http2RequestPhase::kWithServer) ++requestsOut_;
  context.requestPhase = phase;
}

size_t Http2Transport::WaitingTreeBytes() const {
  size_t bytes = 0;
  for (const auto& request : submitted_) bytes += request->trees.Bytes();
  return bytes;
}

bool Http2Transport::HandOutRequests(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
                                     size_t unsent) {
  if (submitted_.empty()) return false;
  const size_t held = unsent + BufferedAnswers();
  const bool hostBudgetSpent = server_ != nullptr && server_->HeldAnswers().CountedPastBudget();
  // Only the answers gate: these requests were taken in under the trees
  // gate and are counted, and running them is what frees their trees.
  const uint32_t allowed = hostBudgetSpent && server_->HoldsBackForAnswers(*this)
                               ? 0
                               : RequestsOutAllowed(held, hostBudgetSpent);
  for (auto next = submitted_.begin(); next != submitted_.end();) {
    auto* context = dynamic_cast<Http2RequestContext*>((*next)->context);
    // A request whose body is still arriving goes at once: its DATA frames
    // would otherwise hold every later frame in the receive buffer.
    const bool bodyArriving = context != nullptr && context->bodyPipe != nullptr;
    if (!bodyArriving && requestsOut_ >= allowed) {
      ++next;
      continue;
    }
    if (context != nullptr) SetRequestPhase(*context, Http2RequestPhase::kWithServer);
    newRequests.push_back(std::move(*next));
    next = submitted_.erase(next);
  }
  // Held back by output a layer outside may send without pumping this
  // transport again, or by the answers other connections hold: neither
  // comes with new input.
  return !submitted_.empty() && requestsOut_ < RequestsOutAllowed(HeldBodies(), false);
}

void Http2Transport::DropWaitingRequest(Http2RequestContext* context) {
  auto found = std::find_if(submitted_.begin(), submitted_.end(),
                            [context](const auto& request) { return request->context == context; });
  if (found == submitted_.end()) return;
  (*found)->context = nullptr;
  submitted_.erase(found);
  ReleaseRequestContext(context);
}

}  // namespace Kest
