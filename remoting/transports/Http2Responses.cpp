// Http2Transport, the answers: response heads, DATA within the client's
// flow-control windows, streamed bodies pulled chunk by chunk.
#include <algorithm>

#include "foundation/StringUtil.h"
#include "remoting/server/Builtins.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRequestTarget.h"
#include "remoting/transports/Http2Limits.h"
#include "remoting/transports/Http2Transport.h"

namespace Kest {

using namespace Http2Limits;

namespace {

bool IsHead(const HttpRequestContext& context) {
  return context.method == static_cast<uint32_t>(HttpMethod::Head);
}

}  // namespace

// Encodes and writes in one go, since HPACK ties each header block to its place in the
// connection's sequence. The spec only points into block, which has to live until WriteHeaders
// returns.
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

// The hook runs before the list is built, so its changes to status and headers go out, and before
// the erasures, so it cannot bring back the fields removed below.
void Http2Transport::FinishHead(HttpResponseData& response, HttpRequestContext& context,
                                HpackHeaderList& list) {
  if (settings_.responseHook) settings_.responseHook(response, context);
  // Connection-specific fields have no place in HTTP/2.
  response.headers.erase("transfer-encoding");
  response.headers.erase("connection");
  response.headers.erase("keep-alive");
  list.reserve(response.headers.size() + 1);
  // HTTP/2 wants pseudo-header fields ahead of the regular ones, and field names in lower case:
  // "Content-Type" leaves as "content-type".
  list.emplace_back(":status", std::to_string(response.status));
  for (auto& [name, value] : response.headers) list.emplace_back(ToLowerCopy(name), value);
}

void Http2Transport::WriteResult(HttpRequestContext& context, RemotingResult& result,
                                 std::span<const uint8_t> body,
                                 std::unique_ptr<BodyStream> source) {
  WriteResultBody(context, result, body, std::move(source), nullptr);
}

// Passes the body twice, as a view and as its owner. SendResponse compares the two to see whether
// the bytes can be taken over instead of copied.
void Http2Transport::WriteOwnedResult(HttpRequestContext& context, RemotingResult& result,
                                      WrittenResult&& body) {
  const std::string_view bytes = body.Bytes();
  WriteResultBody(context, result,
                  {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, nullptr, &body);
}

void Http2Transport::WriteResultBody(HttpRequestContext& context, RemotingResult& result,
                                     std::span<const uint8_t> body,
                                     std::unique_ptr<BodyStream> source, WrittenResult* owned) {
  auto* http2 = dynamic_cast<Http2RequestContext*>(&context);
  Http2Stream* stream = http2 != nullptr ? FindStream(http2->streamId) : nullptr;
  // The stream may have been reset while the request ran, or be answered already. The result is
  // then dropped, so a stream gets at most one final answer.
  if (stream == nullptr || stream->context != http2 || stream->phase >= kHttp2PhaseResponding) {
    return;
  }
  http2->contentEncoding = result.http.contentEncoding;
  const bool head = IsHead(*http2);
  std::vector<uint8_t> compressed;
  if (!head) {
    // A HEAD answer skips this, so its head is made from the uncompressed size. A body in memory
    // is compressed whole here; with a source the compressor stays in the context and
    // FillPendingOutput feeds it piece by piece.
    http2->compressor = CreateCompressor(http2->headers, http2->contentEncoding, body.size(),
                                         source != nullptr, settings_.compressionLevel);
    if (http2->compressor != nullptr && source == nullptr) {
      CompressResponseBody(compressed, *http2->compressor, body, true);
      http2->compressor.reset();
      body = compressed;
    }
  }
  // Comes after compression because the head is given the size that will be sent: a body of 50000
  // bytes compressed to 9000 is announced to ResultHead as 9000.
  HttpResponseData response = ResultHead(*http2, result, body.size(), source != nullptr);
  if (settings_.responseHook) {
    // The hook sees the bytes through a view, without a copy, and holds the source while it runs.
    // Afterwards a non-empty response.body replaces the bytes, an empty one leaves them as they
    // were, and whatever source the response then holds is taken back.
    response.bodyView = body;
    response.responseSource = std::move(source);
  }
  HpackHeaderList list;
  FinishHead(response, *http2, list);
  if (settings_.responseHook) {
    if (!response.body.empty()) body = response.body;
    source = std::move(response.responseSource);
  }
  if (!head) http2->responseBodyStream = std::move(source);
  SendResponse(*stream, *http2, list, body, owned);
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
  // Here the hook gets its own copy to edit, and the result is taken even when it is empty, unlike
  // in WriteResultBody. The view stays valid because response outlives SendResponse.
  if (settings_.responseHook) response.body.assign(body.begin(), body.end());
  HpackHeaderList list;
  FinishHead(response, *http2, list);
  if (settings_.responseHook) body = response.body;
  SendResponse(*stream, *http2, list, body);
}

// Queues the head and as much of the body as fits now. It does not close the stream: the callers
// do that through CloseIfSent, and FlushBlockedStreams for what is sent later.
void Http2Transport::SendResponse(Http2Stream& stream, Http2RequestContext& context,
                                  const HpackHeaderList& headers, std::span<const uint8_t> body,
                                  WrittenResult* owned) {
  // Set before anything is queued, as the guards in WriteResultBody and WriteResponse go by it.
  // The request phase set next also gives back the request's place in requestsOut_ if the server
  // had it.
  stream.phase = kHttp2PhaseResponding;
  SetRequestPhase(context, Http2RequestPhase::kAnswered);
  const uint32_t id = stream.id;
  if (IsHead(context)) {
    QueueHeaders(id, headers, true);
    stream.phase = kHttp2PhaseSent;
    // CloseStream gives one reset back to the client for an answer marked whole, so the mark is
    // kept for callers the access decision let in and for admitted connections.
    stream.answeredWhole = context.callerPassed || HasAdmittedRequest();
    return;
  }
  // END_STREAM is not set even for an empty body; SendStreamData then ends the stream with an
  // empty DATA frame.
  QueueHeaders(id, headers, false);
  if (owned != nullptr && !body.empty() && !context.HasPending() &&
      static_cast<const void*>(body.data()) == owned->Bytes().data()) {
    // Sent as it was written (not compressed, not replaced by the hook):
    // DATA frames are cut from where it lies.
    if (owned->text.empty()) {
      context.pendingOutput.swap(owned->binary);
    } else {
      context.pendingText.swap(owned->text);
    }
    context.pendingOffset = 0;
  } else {
    context.pendingOutput.insert(context.pendingOutput.end(), body.begin(), body.end());
  }
  FillPendingOutput(context);
  SendStreamData(id);
  Http2Stream* still = FindStream(id);
  // Whatever is left waits for the peer's windows or for room in the output. Being in this set
  // gets the stream visited by FlushBlockedStreams and its body counted by HeldBodies.
  if (still != nullptr && still->phase != kHttp2PhaseSent) blockedStreams_.insert(id);
}

void Http2Transport::SendStreamData(uint32_t streamId) {
  for (;;) {
    Http2Stream* stream = FindStream(streamId);
    if (stream == nullptr || stream->context == nullptr || stream->phase != kHttp2PhaseResponding) {
      return;
    }
    Http2RequestContext& context = *stream->context;
    const std::span<const uint8_t> pending = context.PendingUnsent();
    const size_t unsent = pending.size();
    // The connection's output takes no more than its bound, whatever the
    // windows allow: the rest waits here, made once, for the next pump.
    const size_t queued = connectionOutput_ + output_.size();
    const size_t room = queued < kMaxUnsentOutput ? kMaxUnsentOutput - queued : 0;
    // The smallest of four bounds. With 20000 left in the stream's window, 50000 in the
    // connection's, 30000 unsent and ample room, 20000 go out; the next turn finds amount 0 and
    // leaves 10000 waiting. A SETTINGS change can make a stream's window negative, hence the clamp
    // before the cast to an unsigned type.
    const size_t amount =
        std::min<size_t>({static_cast<size_t>(std::max<int32_t>(stream->sendWindow, 0)),
                          static_cast<size_t>(std::max<int32_t>(connectionSendWindow_, 0)),
                          unsent, room});
    if (amount == 0) {
      if (unsent == 0 && context.responseFailed) {
        // A body that broke off is not passed off as complete; the caller
        // closes the stream as it does after the last frame.
        Http2Codec::WriteRstStream(output_, streamId, kHttp2InternalError);
        stream->phase = kHttp2PhaseSent;
        blockedStreams_.erase(streamId);
        return;
      }
      // An empty DATA frame uses no window, so the stream can end even while the windows are shut.
      // If a body stream is still there, it just has nothing ready and the stream keeps waiting.
      if (unsent == 0 && context.responseBodyStream == nullptr) {
        Http2DataSpec end;
        end.streamId = streamId;
        end.endStream = true;
        Http2Codec::WriteData(output_, end);
        stream->phase = kHttp2PhaseSent;
        stream->answeredWhole = context.callerPassed || HasAdmittedRequest();
        blockedStreams_.erase(streamId);
      }
      return;
    }
    Http2DataSpec spec;
    spec.data = pending.data();
    spec.length = amount;
    spec.streamId = streamId;
    spec.maxFrameSize = MaxFrameSize();
    Http2Codec::WriteData(output_, spec);
    stream->sendWindow -= static_cast<int32_t>(amount);
    connectionSendWindow_ -= static_cast<int32_t>(amount);
    context.pendingOffset += static_cast<uint32_t>(amount);
    if (amount == unsent) {
      // Swapping with an empty container frees the memory, where clear() would keep the capacity
      // for as long as the stream lives.
      std::vector<uint8_t>().swap(context.pendingOutput);
      std::string().swap(context.pendingText);
      context.pendingOffset = 0;
      // A large body goes out piece by piece, never whole into memory.
      if (context.responseBodyStream != nullptr && OutputFull()) return;
      // The first condition spares small blocks the copy. Past it, a block of 500000 with 300000
      // sent is cut, as 300000 is at least 250000, and the remaining 200000 move to a new vector.
      FillPendingOutput(context);
    } else if (context.pendingOffset >= kMaxUnsentOutput &&
               context.pendingOffset >= (context.pendingOffset + unsent - amount) / 2) {
      // What went out is let go once it is half the block: a stream keeps
      // at most twice what it has left to send, and each byte moves at most
      // once more. Until then the block counts whole (HeldBodies). A text
      // taken over whole goes the same way: its rest moves into
      // pendingOutput.
      const std::span<const uint8_t> left = context.PendingUnsent();
      std::vector<uint8_t> rest(left.begin(), left.end());
      context.pendingOutput.swap(rest);
      std::string().swap(context.pendingText);
      context.pendingOffset = 0;
    }
  }
}

// Makes the next piece of a streamed body and returns whether there is anything to send. It reads
// only when nothing is pending, so at most one piece per stream is in memory.
bool Http2Transport::FillPendingOutput(Http2RequestContext& context) {
  if (context.HasPending()) return true;
  if (context.responseBodyStream == nullptr) return false;
  const int32_t limit = std::max<int32_t>(settings_.responsePumpLimit, 1);
  // The budget counts bytes read, before compression. A limit of 40000 is read as 16384, 16384 and
  // 7232.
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
      // Pieces read before the failure stay pending and go out first; SendStreamData resets the
      // stream once they are gone.
      context.responseFailed = true;
      break;
    }
    // Keeps the span inside buffer whatever length Read reports.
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
    // A short read means the source has no more for now, so the round ends instead of asking
    // again.
    if (length < asked) break;
  }
  if (ended) {
    context.responseBodyStream.reset();
    context.compressor.reset();
  }
  streamedAnswerBytes_ += context.pendingOutput.size();
  // A compressor may take input and give nothing out yet. The reserved memory is then freed, and
  // the stream waits for a later round.
  if (context.pendingOutput.empty()) std::vector<uint8_t>().swap(context.pendingOutput);
  return !context.pendingOutput.empty();
}

void Http2Transport::FlushBlockedStreams() {
  if (blockedStreams_.empty()) return;
  std::vector<uint32_t> done;
  // A copy, because SendStreamData erases ids from blockedStreams_ as streams finish.
  const std::vector<uint32_t> ids(blockedStreams_.begin(), blockedStreams_.end());
  for (uint32_t id : ids) {
    if (connectionSendWindow_ <= 0 || OutputFull()) break;
    Http2Stream* stream = FindStream(id);
    if (stream == nullptr || stream->context == nullptr) continue;
    // A stream whose source had nothing ready has no pending bytes, and SendStreamData alone would
    // return without reading, so the source is asked again here.
    FillPendingOutput(*stream->context);
    SendStreamData(id);
    stream = FindStream(id);
    if (stream != nullptr && stream->phase == kHttp2PhaseSent) done.push_back(id);
  }
  // CloseIfSent keeps a stream open if the client is still sending a body that is being drained.
  for (uint32_t id : done) CloseIfSent(id);
}

}  // namespace Kest
