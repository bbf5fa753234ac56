/*
 * Serves one WebSocket connection of the remoting server, from the HTTP upgrade to the close
 * frame, and holds the factory that recognises and creates such connections. OnData puts received
 * bytes into a ring buffer and pumps it: first the handshake, then frames, which are joined,
 * inflated and checked as UTF-8 before a message is dispatched. One request is in flight at a
 * time, and CompleteRequest opens the way for the next. Outgoing frames go to output_ or, once
 * something waits, behind it in pending_, so their order holds. SendClose stops reading, and later
 * messages and events are dropped.
 */
#include "remoting/transports/WebSocketTransport.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>

#include "foundation/Base64.h"
#include "foundation/Logger.h"
#include "foundation/StringUtil.h"
#include "foundation/TextCodec.h"
#include "remoting/server/Authorization.h"
#include "remoting/server/EventDelivery.h"
#include "remoting/server/HttpReasonPhrases.h"
#include "remoting/server/MessageDispatch.h"
#include "remoting/server/OutputBuffer.h"
#include "remoting/server/RemotingFormats.h"
#include "remoting/server/RemotingServer.h"
#include "remoting/server/RestRoutes.h"
#include "remoting/server/RestRegistration.h"
#include "remoting/server/TransportFunction.h"
#include "remoting/server/Wamp.h"

namespace Kest {
namespace {

constexpr const char* kServerIdentity = "WAMP-1.0-KestRemoting";
constexpr const char* kInvalidMessage = "RemotingServerWebSocketTransport: Invalid Message";
constexpr const char* kBadCloseReason = "*UTF-8 validation of close message failed*";
constexpr size_t kMessageReserve = 4096;
constexpr size_t kBase64Piece = 2048;
// The empty stored block that ends every compressed message (RFC 7692).
constexpr uint8_t kDeflateTail[4] = {0x00, 0x00, 0xFF, 0xFF};

// A 401 must carry a challenge, which WriteHttpError would leave out. The upgrade gate and
// CheckAuthorization share this answer.
void WriteUnauthorized(std::vector<uint8_t>& output) {
  WriteHttpResponse(output, 401, "Unauthorized",
                    {"WWW-Authenticate: Basic realm=\"KestRemoting\"", "Content-Length: 0"});
}

// Accepts 1000-1003, 1007-1011 and 3000-4999. 1005 and 1006 are reserved for local reporting and
// may not appear in a frame, so a peer that sends 1005 is answered with 1002 by HandleCloseFrame.
bool IsSendableCloseCode(uint32_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

// failure.bytes may be just the start of the data while failure.size is its full length; the two
// differ when ReportFailure cut a failure on the sending side.
void LogWebSocketFailure(const WebSocketFailure& failure) {
  LogPrintf(kLogError, kLogDbg | kLogNet, "RemotingServerWebSocketTransport: Invalid Message: %s - %s - %s",
            WebSocketContextKindName(failure.context), WebSocketMessageKindName(failure.message),
            WebSocketFailureKindName(failure.failure));
  if (failure.size > failure.bytes.size()) {
    LogPrintf(kLogError, kLogDbg | kLogNet,
              "%s: Base64 encoded chunks follow: the first %zu of %zu bytes.", kInvalidMessage,
              failure.bytes.size(), failure.size);
  } else {
    LogPrintf(kLogError, kLogDbg | kLogNet, "%s: Base64 encoded chunks follow.", kInvalidMessage);
  }
  // The bytes are those that failed a check, so they may hold anything; as Base64 they stay
  // printable and hold no NUL that would end "%s" early.
  const std::string encoded = Base64Encode(failure.bytes);
  // 3000 bytes encode to 4000 characters and give two lines, of 2048 and 1952. The piece size is a
  // multiple of 4, so each line can be decoded alone.
  for (size_t offset = 0; offset < encoded.size(); offset += kBase64Piece) {
    const std::string piece = encoded.substr(offset, kBase64Piece);
    LogPrintf(kLogError, kLogDbg | kLogNet, "%s: %s", kInvalidMessage, piece.c_str());
  }
}

// The reason can be text from the peer, so the finished line is passed as an argument of "%s" and
// a "%" in it is not read as a format.
void LogWebSocketClose(const WebSocketCloseInfo& close) {
  std::string line = "RemotingServerWebSocketTransport: Closing: " + close.codeText;
  if (!close.reason.empty()) line += " - \"" + close.reason + "\"";
  if (close.normal) {
    LogPrintf(kLogOkay, kLogGen | kLogNet, "%s", line.c_str());
  } else {
    LogPrintf(kLogError, kLogDbg | kLogNet, "%s", line.c_str());
  }
}

RemotingServerWebSocketTransport::RemotingServerWebSocketTransport() {
  messageBuffer_.reserve(kMessageReserve);
}

// inflater_ is non-null only after a successful inflateInit2. The pointer frees just the z_stream
// struct, so inflateEnd must release zlib's own memory first.
RemotingServerWebSocketTransport::~RemotingServerWebSocketTransport() {
  CancelPendingRequests();
  subscriptions_.clear();
  if (inflater_ != nullptr) inflateEnd(inflater_.get());
}

// Puts the connection state back to its start before any data arrives: no handshake, no partial
// message, nothing waiting, no request in flight.
void RemotingServerWebSocketTransport::Init(const WebSocketTransportSettings& settings,
                                            uint32_t transportId, uint32_t connectionId,
                                            std::string_view peer, RemotingTransport* outer,
                                            RemotingServer* server) {
  CancelPendingRequests();
  settings_ = settings;
  // PerformHandshake lowers the Origin header and compares for equality, so the allowed list has
  // to be in lower case as well.
  for (std::string& origin : settings_.allowedOrigins) ToLowerInPlace(origin);
  Setup(true, "WebSocket", transportId, connectionId, peer, outer, server);
  // Room for one frame of the largest size with its longest head; in a smaller ring such a frame
  // could never become complete.
  ring_ = std::make_unique<RingBuffer>(settings_.maxFrameSize + kWebSocketMaxHeaderSize);
  messageBuffer_.clear();
  messageKind_ = 0;
  messageCompressed_ = false;
  pending_.clear();
  subprotocol_.clear();
  deflate_ = PerMessageDeflateParameters{};
  // The default when the request path names no format. The path or the WebSocketFormat endpoint
  // can change it later.
  outputFormat_ = kMessageFormatJson;
  handshakeDone_ = false;
  inFlight_ = nullptr;
}

// Drops the received bytes and whatever still waits in pending_. ring_ is null afterwards, which
// is why OnData tests it before each use.
void RemotingServerWebSocketTransport::CancelPendingRequests() {
  if (!IsOpen()) return;
  ring_.reset();
  pending_.clear();
  RemotingTransport::CancelPendingRequests();
}

void RemotingServerWebSocketTransport::ReleaseContext(RemotingRequestContext* context) {
  delete context;
}

// Called with new bytes, or with none to pump again. It hands out at most one request per call and
// goes on through messages that need no request, such as those the interceptor answered.
void RemotingServerWebSocketTransport::OnData(
    std::vector<std::unique_ptr<RemotingRequest>>& newRequests, std::vector<uint8_t>& output,
    uint32_t& receiveSize, bool& pollAgain, const uint8_t* bytes, size_t count) {
  pollAgain = false;
  if (count > 0 && ring_ != nullptr && IsReading()) {
    ring_->Write(bytes, static_cast<uint32_t>(std::min<size_t>(count, UINT32_MAX)));
  }
  // What waits behind an event follows as the peer takes output.
  const auto room = [&output] {
    // What may still be added before output reaches the bound; 0 when it is already full, where a
    // plain subtraction would wrap around.
    return kMaxUnsentOutput - std::min(output.size(), kMaxUnsentOutput);
  };
  // Older pieces go first: while pending_ is not empty, new frames have to line up behind them
  // instead of going straight to output_.
  FillOutput(room());
  while (inFlight_ == nullptr && IsReading() && ring_ != nullptr) {
    // Answers past the bound wait, as over HTTP/1.1: the next message is
    // read once the peer takes what it was sent (pumped again for it). Past
    // the host's budget they wait while the peer takes nothing.
    if (output.size() + output_.size() >= kMaxUnsentOutput) {
      pollAgain = true;
      break;
    }
    if (server_ != nullptr && server_->HoldsBackRequests(*this)) break;
    if (!ProcessInput() || !IsReading()) break;
    if (std::unique_ptr<RemotingRequest> request = PopSubmittedRequest()) {
      // Kept as a bare pointer for comparison in CompleteRequest; ownership moves to the caller
      // with the next line. While it is set, the loop reads no further message.
      inFlight_ = request.get();
      newRequests.push_back(std::move(request));
      break;
    }
  }
  FillOutput(room());
  if (!pending_.empty()) pollAgain = true;
  // Tells the caller how much the ring can still take, so that the next Write fits; 0 once reading
  // has stopped.
  receiveSize = IsReading() && ring_ != nullptr ? ring_->GetWritableSize() : 0;
  HandOverOutput(output_, output);
}

// Counts the capacity of own pieces, since that is the memory really held. Shared event bytes are
// left out here and counted by EventBytesPending.
size_t RemotingServerWebSocketTransport::AnswerBytesHeld() const {
  size_t held = output_.size() + AnswerBytesReserved();
  for (const PendingOutput& piece : pending_) {
    if (piece.shared == nullptr) held += piece.own.capacity();
  }
  return held;
}

// The size of an answer is unknown until its request completes, so a fixed amount stands for it
// while one is in flight.
size_t RemotingServerWebSocketTransport::AnswerBytesReserved() const {
  return inFlight_ != nullptr ? kAnswerReserve : 0;
}

// Handles one step of input: the handshake if it is still due, then one message. False ends the
// loop in OnData, either because more bytes are needed or because reading has stopped.
bool RemotingServerWebSocketTransport::ProcessInput() {
  if (!handshakeDone_) {
    if (!PerformHandshake()) {
      StopReading();
      return false;
    }
    if (!handshakeDone_) return false;
  }
  std::string message;
  if (!ReadMessage(message)) return false;
  // Owned through a raw pointer and freed by ReleaseContext: below when the interceptor answers,
  // otherwise in CompleteRequest for the context its request carries.
  auto* context = new WebSocketMessageContext();
  InitRequestContext(*context);
  context->message = std::move(message);
  if (settings_.messageInterceptor) {
    WebSocketMessage answer;
    settings_.messageInterceptor(answer, *context);
    // Kind 1 answers with text and kind 2 with bytes, and the message is then not dispatched. Any
    // other kind lets it go on. The answer is sent with the context, so outboundObserver sees it
    // too.
    if (answer.kind == 1 || answer.kind == 2) {
      RemotingResult result;
      const bool sent = answer.kind == 1 ? SendText(result, answer.text, context)
                                         : SendBytes(result, answer.bytes, context);
      ReleaseContext(context);
      return sent;
    }
  }
  const CallerCredentials caller = CallerOfTransport(*this);
  if (!DispatchMessage(*this, context->message, caller.privilege, caller.identities, outputFormat_,
                       false, context, StaticTypeIds::kWebSocketMessageContext, connectionId_)) {
    StopReading();
    return false;
  }
  return true;
}

// False means an error answer was written and the caller must stop reading. True has two meanings,
// told apart by handshakeDone_: the upgrade is complete, or the head has not fully arrived and the
// next call starts again from the first byte.
bool RemotingServerWebSocketTransport::PerformHandshake() {
  char head[kWebSocketMaxHeadSize];
  // Peek leaves the bytes in the ring, so an incomplete head costs nothing but another look. With
  // 4095 bytes present and no blank line among them the head is too long and gets a 400.
  const uint32_t peeked = ring_->Peek(head, sizeof head);
  const std::string_view text(head, peeked);
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (peeked < kWebSocketMaxHeadSize) return true;
    WriteHttpError(output_, 400, "Bad Request");
    return false;
  }
  // Takes just the head and its 4 end bytes; frames the client sent right behind it stay in the
  // ring for ReadMessage. The text view remains valid because it points into the local copy.
  ring_->Skip(static_cast<uint32_t>(end + 4));

  WebSocketUpgradeRequest request;
  if (ParseWebSocketUpgradeHead(text.substr(0, end), request) != 0) {
    WriteHttpError(output_, 400, "Bad Request");
    return false;
  }
  if (settings_.pathObserver) settings_.pathObserver(request.path);
  const std::string& base = settings_.basePath;
  // The path must begin with the base, in the same case. With base "/ws/", the path "/ws/" keeps
  // the default format, "/ws" gets a 404, and what follows "/ws/" must be a known format name.
  if (request.path.compare(0, base.size(), base) != 0) {
    WriteHttpError(output_, 404, "Not Found");
    return false;
  }
  if (request.path.size() > base.size()) {
    const RemotingSerializedFormat format =
        ParseSerializedFormat(std::string_view(request.path).substr(base.size()));
    if (format == RemotingSerializedFormat::None) {
      WriteHttpError(output_, 404, "Not Found");
      return false;
    }
    outputFormat_ = static_cast<int32_t>(format);
  }
  const HttpFieldMap& headers = request.headers;
  if (!HasWebSocketUpgradeFields(headers)) {
    WriteHttpError(output_, 400, "Bad Request");
    return false;
  }
  if (headers.at("sec-websocket-version") != "13") {
    WriteHttpResponse(output_, 400, "Bad Request",
                      {"Sec-WebSocket-Version: 13", "Content-Length: 0"});
    return false;
  }
  // A request without an Origin header passes, and so does any origin when the allowed list is
  // empty.
  if (auto origin = headers.find("origin");
      origin != headers.end() && !settings_.allowedOrigins.empty()) {
    const std::string lowered = ToLowerCopy(origin->second);
    if (std::find(settings_.allowedOrigins.begin(), settings_.allowedOrigins.end(), lowered) ==
        settings_.allowedOrigins.end()) {
      WriteHttpError(output_, 403, "Forbidden");
      return false;
    }
  }
  if (!PassUpgradeGate(request)) return false;
  std::vector<HeaderValueItem> items;
  if (auto protocols = headers.find("sec-websocket-protocol"); protocols != headers.end()) {
    ParseHeaderValueList(items, protocols->second);
    for (const HeaderValueItem& item : items) {
      if (item.value == "wamp") {
        subprotocol_ = "wamp";
        break;
      }
    }
  }
  if (!CheckAuthorization(headers)) return false;
  // The upgrade passed the origin rule, the gate and the credentials.
  NoteRequestAdmitted();
  std::string extensions;
  if (auto offers = headers.find("sec-websocket-extensions"); offers != headers.end()) {
    ParseHeaderValueList(items, offers->second);
    for (const HeaderValueItem& item : items) {
      // Offers are tried in the order the client listed them and the first accepted one wins. A
      // declined offer records nothing, so the next one starts from the defaults.
      if (item.value == "permessage-deflate" && !deflate_.negotiated) {
        NegotiatePerMessageDeflate(extensions, item, deflate_);
      }
    }
  }
  const std::string accept = "Sec-WebSocket-Accept: " +
                             WebSocketAcceptKey(headers.at("sec-websocket-key"));
  // The answer writer takes views, so the composed lines are kept in locals that outlive the call.
  const std::string extensionLine = "Sec-WebSocket-Extensions: " + extensions;
  const std::string protocolLine = "Sec-WebSocket-Protocol: " + subprotocol_;
  // A header line without a value must not be sent for an extension or subprotocol that was not
  // agreed on, hence one call for each combination.
  if (!extensions.empty() && !subprotocol_.empty()) {
    WriteHttpResponse(output_, 101, "Switching Protocols",
                      {"Upgrade: websocket", "Connection: Upgrade", accept, extensionLine,
                       protocolLine});
  } else if (!extensions.empty()) {
    WriteHttpResponse(output_, 101, "Switching Protocols",
                      {"Upgrade: websocket", "Connection: Upgrade", accept, extensionLine});
  } else if (!subprotocol_.empty()) {
    WriteHttpResponse(output_, 101, "Switching Protocols",
                      {"Upgrade: websocket", "Connection: Upgrade", accept, protocolLine});
  } else {
    WriteHttpResponse(output_, 101, "Switching Protocols",
                      {"Upgrade: websocket", "Connection: Upgrade", accept});
  }
  codec_.Configure(settings_.maxFrameSize, deflate_.negotiated, true);
  // Must come after the codec is configured and before the WAMP welcome, because SendMessage drops
  // everything until this is set.
  handshakeDone_ = true;
  if (subprotocol_ == "wamp") {
    std::random_device device;
    // Eight hex digits and the terminating NUL: a device value of 42 becomes "0000002a".
    char sessionId[9];
    std::snprintf(sessionId, sizeof sessionId, "%08x", static_cast<unsigned>(device()));
    RemotingResult welcome;
    MakeWampWelcome(welcome.status.value, sessionId, kServerIdentity);
    SendResult(welcome, kPlainResultMessage, outputFormat_, false, nullptr);
  }
  return true;
}

// Lets the host refuse an upgrade. A response status of 0, which is also the result without a
// gate, means go on; any other status is sent as the answer and ends the handshake.
bool RemotingServerWebSocketTransport::PassUpgradeGate(const WebSocketUpgradeRequest& request) {
  if (!settings_.upgradeGate) return true;
  HttpRequestContext context;
  InitRequestContext(context);
  context.method = static_cast<uint32_t>(HttpMethod::Get);
  context.target = request.path;
  context.headers = request.headers;
  HttpResponseData response;
  settings_.upgradeGate(response, context);
  if (response.status == 0) return true;
  if (response.status == 401) {
    WriteUnauthorized(output_);
  } else {
    WriteHttpError(output_, response.status, ReasonPhrase(response.status));
  }
  return false;
}

// Writes the 401 itself when it refuses. When the header is present, the user and derived password
// stay empty unless it holds Basic credentials that split into exactly two parts, and Authenticate
// then decides on the empty pair.
bool RemotingServerWebSocketTransport::CheckAuthorization(const HttpFieldMap& headers) {
  bool authorized;
  if (auto field = headers.find("authorization"); field != headers.end()) {
    std::string user;
    std::string derived;
    std::string_view value = field->second;
    if (StartsWithIgnoringCase(value, "Basic")) {
      value.remove_prefix(5);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      const std::vector<std::string> parts = SplitString(Base64Decode(value), ":");
      if (parts.size() == 2 && server_ != nullptr) {
        user = parts[0];
        derived = server_->HashPassword(user, parts[1]);
      }
    }
    authorized = Authenticate(user, derived, nullptr);
  } else {
    // A password login admits one chain only through its own header; a
    // client certificate admits the chain it authenticated.
    authorized = IsCertificateAuthenticated() || Authenticate("", "", nullptr);
  }
  if (!authorized) WriteUnauthorized(output_);
  return authorized;
}

// Reads frames until one whole, non-empty message is ready. Fragments collect in messageBuffer_,
// with messageKind_ and messageCompressed_ describing them, so a message can span several calls.
// False means that more bytes are needed or that the connection is closing.
bool RemotingServerWebSocketTransport::ReadMessage(std::string& message) {
  for (;;) {
    uint32_t code = 0;
    if (!codec_.ReadFrame(*ring_, frame_, code)) {
      // A code of 0 means no protocol error: the frame is just not complete yet, and nothing is
      // sent.
      if (code != 0) SendClose(code, "");
      return false;
    }
    switch (frame_.opcode) {
      case kWebSocketContinuation:
        // messageKind_ is 0 when no message is open. A continuation needs an open message and a
        // text or binary frame needs none; both violations close with 1002.
        if (messageKind_ == 0) {
          SendClose(1002, "");
        } else {
          AppendFramePayload(frame_);
        }
        break;
      case kWebSocketText:
      case kWebSocketBinary:
        if (messageKind_ != 0) {
          SendClose(1002, "");
        } else {
          messageKind_ = static_cast<int32_t>(frame_.opcode);
          AppendFramePayload(frame_);
        }
        break;
      case kWebSocketClose:
        HandleCloseFrame(frame_);
        break;
      case kWebSocketPing:
        if (WebSocketFrameCodec::IsAnswerablePing(frame_)) {
          const std::vector<uint8_t> pong = codec_.BuildControlFrame(
              frame_.payload.data(), frame_.payload.size(), kWebSocketPong);
          // FrameOutput places the pong behind waiting output, never inside it: a waiting piece
          // may have been sent in part, and a frame in its middle would break the stream.
          std::vector<uint8_t>& out = FrameOutput();
          out.insert(out.end(), pong.begin(), pong.end());
        } else {
          SendClose(1002, "");
        }
        break;
      default:
        break;
    }
    // The one check for all failures above: each of them went through SendClose, which stops
    // reading. That is why the result of AppendFramePayload is not looked at.
    if (!IsReading()) return false;
    // Control frames may come between the fragments of a message, so they must not finish it even
    // though their own fin bit is set.
    if (frame_.opcode >= kWebSocketClose || !frame_.fin) continue;

    const int32_t kind = messageKind_;
    messageKind_ = 0;
    if (messageCompressed_) {
      messageCompressed_ = false;
      if (!InflateMessage(message, kind)) return false;
      messageBuffer_.clear();
    } else {
      // The swap hands the collected text over without a copy. The buffer gets fresh room because
      // its storage left with the message.
      message.swap(messageBuffer_);
      messageBuffer_.clear();
      messageBuffer_.reserve(kMessageReserve);
    }
    // Checked on the whole inflated message, since a character may be split across two fragments.
    // Binary messages are not checked.
    if (kind == kWebSocketText && !IsValidUtf8(message.data(), message.size())) {
      ReportFailure(WebSocketFailureKind::ValidateUtf8, WebSocketMessageKind::Text,
                    WebSocketContextKind::Receive, message);
      SendClose(1007, "");
      return false;
    }
    // An empty message yields nothing to dispatch, so the loop goes on to the next frame.
    if (!message.empty()) return true;
  }
}

bool RemotingServerWebSocketTransport::AppendFramePayload(const WebSocketFrame& frame) {
  // The used part is clamped so that the subtraction cannot wrap. With a limit of 1000 and 900
  // bytes collected, a payload of 100 fits and one of 101 closes with 1009. For a compressed
  // message this bounds the compressed size; InflateMessage bounds the result.
  if (settings_.maxMessageSize - std::min<size_t>(messageBuffer_.size(), settings_.maxMessageSize) <
      frame.payload.size()) {
    SendClose(1009, "");
    return false;
  }
  if (frame.rsv1) messageCompressed_ = true;
  // Grows at least by doubling, so a message in many small fragments does not copy the buffer for
  // each of them.
  if (messageBuffer_.capacity() < messageBuffer_.size() + frame.payload.size()) {
    messageBuffer_.reserve(
        std::max(messageBuffer_.capacity() * 2, messageBuffer_.size() + frame.payload.size()));
  }
  messageBuffer_.append(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
  return true;
}

void RemotingServerWebSocketTransport::ResetInflater() {
  if (inflater_ != nullptr) inflateReset(inflater_.get());
}

// Inflates messageBuffer_ into message. The stream is created on first use and kept between
// messages, because with context takeover a message may refer back to data of earlier ones.
bool RemotingServerWebSocketTransport::InflateMessage(std::string& message, int32_t kind) {
  if (inflater_ == nullptr) {
    inflater_ = std::make_unique<z_stream>();
    // zlib reads the allocator and input fields during inflateInit2; zeros select its default
    // allocator and no input.
    std::memset(inflater_.get(), 0, sizeof(z_stream));
    // The largest window inflates what any smaller window produced.
    if (inflateInit2(inflater_.get(), -15) != Z_OK) {
      // Leaves no half-made stream behind, as the destructor calls inflateEnd on whatever
      // inflater_ holds. The negative window size in the call above selects raw deflate, without a
      // zlib header.
      inflater_.reset();
      SendClose(1011, "");
      return false;
    }
  }
  // The sender strips these four bytes from a compressed message; without them inflate would not
  // reach the block boundary and could hold back output.
  messageBuffer_.append(reinterpret_cast<const char*>(kDeflateTail), sizeof kDeflateTail);
  const size_t limit = settings_.maxMessageSize;
  // One byte more than allowed, so that an oversized message shows itself: with a limit of 100 the
  // buffer has 101 bytes, and 101 produced means too long. Memory use stays bounded however far
  // the data would expand.
  message.resize(limit + 1);
  z_stream& stream = *inflater_;
  stream.next_in = reinterpret_cast<Bytef*>(messageBuffer_.data());
  stream.avail_in = static_cast<uInt>(messageBuffer_.size());
  stream.next_out = reinterpret_cast<Bytef*>(message.data());
  stream.avail_out = static_cast<uInt>(message.size());
  int status = Z_OK;
  while (stream.avail_in > 0 && stream.avail_out > 0 && status == Z_OK) {
    status = inflate(&stream, Z_SYNC_FLUSH);
    // A final block ends the stream; what follows starts a new one.
    if (status == Z_STREAM_END) {
      inflateReset(&stream);
      status = Z_OK;
      // Four bytes or fewer are what remains of the tail appended above, not the start of another
      // stream.
      if (stream.avail_in <= sizeof kDeflateTail) break;
    }
  }
  const size_t produced = message.size() - stream.avail_out;
  message.erase(produced);  // only shrinks
  // Z_BUF_ERROR only says that no further progress was possible. It is not treated as corrupt
  // data, and the size check below still applies.
  if (status != Z_OK && status != Z_BUF_ERROR) {
    ReportFailure(WebSocketFailureKind::Decompression,
                  kind == kWebSocketText ? WebSocketMessageKind::Text
                                                     : WebSocketMessageKind::Binary,
                  WebSocketContextKind::Receive,
                  std::string_view(messageBuffer_.data(), messageBuffer_.size() - 4));
    message.clear();
    inflateReset(&stream);
    SendClose(1007, "");
    return false;
  }
  // Seen only when the extra byte was used. The stream stopped partway through the input, so it is
  // reset before closing with 1009.
  if (produced > limit) {
    message.clear();
    inflateReset(&stream);
    SendClose(1009, "");
    return false;
  }
  // Without takeover the client compresses each message with an empty window, so the inflater
  // starts each one afresh too.
  if (!deflate_.c2sContextTakeover) ResetInflater();
  return true;
}

// Chooses the code to answer with: 1000 for an empty payload, the peer's own code when it is
// sendable, and 1002 for a fragmented, oversized or one-byte payload or any other code.
void RemotingServerWebSocketTransport::HandleCloseFrame(const WebSocketFrame& frame) {
  uint32_t code = 1002;
  std::string reason;
  if (!frame.fin || frame.payload.size() > kWebSocketMaxControlPayload) {
    code = 1002;
  } else if (frame.payload.empty()) {
    code = 1000;
  } else if (frame.payload.size() == 1) {
    code = 1002;
  } else {
    // The code is in network byte order: 0x03 0xE8 gives 3 * 256 + 232 = 1000. The size was
    // checked above, so both bytes exist.
    const uint32_t received = (uint32_t{frame.payload[0]} << 8) | frame.payload[1];
    if (IsSendableCloseCode(received)) {
      code = received;
      reason.assign(reinterpret_cast<const char*>(frame.payload.data()) + 2,
                    frame.payload.size() - 2);
      if (!IsValidUtf8(reason.data(), reason.size())) {
        ReportFailure(WebSocketFailureKind::ValidateUtf8, WebSocketMessageKind::Text,
                      WebSocketContextKind::ReceiveClose, reason);
        // The reason is not sent back but passed to the close observer, so the bad bytes are
        // replaced by a fixed text there.
        reason = kBadCloseReason;
      }
    }
  }
  SendClose(code, reason);
}

// The frame carries just the code, high byte first: 1007 goes out as 0x03 0xEF. The reason is for
// the observer alone.
void RemotingServerWebSocketTransport::SendClose(uint32_t code, std::string_view reason) {
  const uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  const std::vector<uint8_t> frame = codec_.BuildControlFrame(payload, 2, kWebSocketClose);
  std::vector<uint8_t>& out = FrameOutput();
  out.insert(out.end(), frame.begin(), frame.end());
  // From here on SendMessage and SendEventBytes drop what they get, so the close frame stays the
  // last one. It is already queued, because it does not go through SendMessage.
  StopReading();
  if (settings_.closeObserver) {
    settings_.closeObserver(
        WebSocketCloseInfo{code == 1000 || code == 1001, WebSocketCloseCodeText(code),
                           std::string(reason)});
  }
}

void RemotingServerWebSocketTransport::ReportFailure(WebSocketFailureKind failure,
                                                     WebSocketMessageKind kind,
                                                     WebSocketContextKind context,
                                                     std::string_view bytes) {
  if (settings_.failureObserver) {
    // A failed outgoing text is cut to a fixed number of bytes, a received one is kept whole. The
    // full length is passed along in both cases.
    const size_t kept =
        context == WebSocketContextKind::Send ? kWebSocketFailureBytes : bytes.size();
    settings_.failureObserver(WebSocketFailure{
        failure, kind, context, std::string(bytes.substr(0, kept)), bytes.size()});
  }
}

// The common path of SendText (kind 1) and SendBytes (kind 2). It returns true even when the
// message is dropped because the handshake is not done or the connection is closing.
bool RemotingServerWebSocketTransport::SendMessage(int32_t kind, const uint8_t* data,
                                                   size_t length,
                                                   RemotingRequestContext* context) {
  // Declared out here, like repaired below, because data may point into it until WriteFrames has
  // run.
  WebSocketMessage replaced;
  if (context != nullptr && settings_.outboundObserver) {
    replaced.kind = kind;
    if (kind == 1) {
      replaced.text.assign(reinterpret_cast<const char*>(data), length);
    } else {
      replaced.bytes.assign(data, data + length);
    }
    settings_.outboundObserver(replaced, *context);
    // An observer that leaves a kind other than 1 or 2 gets the original message sent; otherwise
    // its version, changed or not, takes over.
    if (replaced.kind == 1) {
      kind = 1;
      data = reinterpret_cast<const uint8_t*>(replaced.text.data());
      length = replaced.text.size();
    } else if (replaced.kind == 2) {
      kind = 2;
      data = replaced.bytes.data();
      length = replaced.bytes.size();
    }
  }
  std::string repaired;
  if (kind == 1 && !IsValidUtf8(reinterpret_cast<const char*>(data), length)) {
    // A text frame must hold UTF-8 (RFC 6455 section 8.1): the answer goes
    // out with U+FFFD for each byte that is not, and the session goes on.
    const std::string_view text(reinterpret_cast<const char*>(data), length);
    ReportFailure(WebSocketFailureKind::ValidateUtf8, WebSocketMessageKind::Text,
                  WebSocketContextKind::Send, text);
    repaired = ReplaceInvalidUtf8(text);
    data = reinterpret_cast<const uint8_t*>(repaired.data());
    length = repaired.size();
  }
  // Nothing is sent after a close frame.
  if (!handshakeDone_ || !IsReading()) return true;
  // An empty message would be no valid WAMP message. Without WAMP it goes out as an empty frame.
  if (length == 0 && subprotocol_ == "wamp") return true;
  codec_.WriteFrames(FrameOutput(length), kind == 1 ? kWebSocketText : kWebSocketBinary, false,
                     data, length);
  return true;
}

// Picks where the next frames are appended. Callers must append at once: FillOutput may remove the
// piece the reference points into.
std::vector<uint8_t>& RemotingServerWebSocketTransport::FrameOutput(size_t length) {
  // A message past the output bound waits whole behind it, counted whole,
  // and goes into it as the peer takes what was sent.
  if (pending_.empty() && length <= kMaxUnsentOutput) return output_;
  // Event pieces are shared with other holders and must not be appended to, so a new own piece is
  // started behind them. An own piece at the back simply grows.
  if (pending_.empty() || pending_.back().shared != nullptr) {
    pending_.emplace_back();
    // Room for its frames' heads too: grown by doubling, the piece could
    // keep twice the message.
    if (length > kMaxUnsentOutput) pending_.back().own.reserve(FramedBytes(length));
  }
  return pending_.back().own;
}

// An upper bound on the size once framed. With 10 bytes and a largest payload of 4 it allows 10 /
// 4 + 1 = 3 heads. A largest payload of 0 stands for no splitting; length + 1 then gives one head
// and avoids a division by zero.
size_t RemotingServerWebSocketTransport::FramedBytes(size_t length) const {
  const uint64_t piece = codec_.MaxPayload() == 0 ? length + 1 : codec_.MaxPayload();
  return length + (length / piece + 1) * kWebSocketMaxHeaderSize;
}

// Moves waiting pieces, oldest first, into output_ until it holds limit bytes. With a bound and
// limit of 100 and 30 bytes in output_, a piece of 250 gives 70 and keeps its offset, while a
// piece of 80 goes whole and leaves 110.
void RemotingServerWebSocketTransport::FillOutput(size_t limit) {
  while (!pending_.empty() && output_.size() < limit) {
    PendingOutput& front = pending_.front();
    const std::vector<uint8_t>& bytes = front.Bytes();
    // What fits in one output bound goes whole, as answers and events always
    // did; only a larger piece is cut at the limit.
    size_t count = bytes.size() - front.offset;
    if (bytes.size() > kMaxUnsentOutput) count = std::min(count, limit - output_.size());
    const auto from = bytes.begin() + static_cast<ptrdiff_t>(front.offset);
    output_.insert(output_.end(), from, from + static_cast<ptrdiff_t>(count));
    front.offset += count;
    if (front.offset == bytes.size()) pending_.pop_front();
  }
}

bool RemotingServerWebSocketTransport::SendText(RemotingResult&, std::string_view text,
                                                RemotingRequestContext* context) {
  return SendMessage(1, reinterpret_cast<const uint8_t*>(text.data()), text.size(), context);
}

bool RemotingServerWebSocketTransport::SendBytes(RemotingResult&, std::span<const uint8_t> bytes,
                                                 RemotingRequestContext* context) {
  return SendMessage(2, bytes.data(), bytes.size(), context);
}

bool RemotingServerWebSocketTransport::CompleteRequest(std::unique_ptr<RemotingRequest> request) {
  // Whatever it carried, the request handed out is answered now.
  if (request.get() == inFlight_) inFlight_ = nullptr;
  // A format set by the handler applies to this one answer; the connection's outputFormat_ is not
  // touched.
  if (request->result.format.set) request->responseFormat = request->result.format.format;
  // Fetched before the request is moved away, and released only after the base class has sent the
  // answer, which may still use it.
  RemotingRequestContext* context = request->context;
  const bool sent = RemotingTransport::CompleteRequest(std::move(request));
  if (context != nullptr) ReleaseContext(context);
  return sent;
}

// A subscriber of 0 addresses every connection, any other value just the connection with that id.
void RemotingServerWebSocketTransport::SendQueuedEvent(const FiredEvent& event) {
  if (event.subscriber != 0 && event.subscriber != connectionId_) return;
  if (settings_.outboundObserver) {
    // The observer may replace each subscriber's message: made for each.
    SubscriptionOptions options;
    if (auto found = subscriptions_.find(event.event); found != subscriptions_.end()) {
      options = found->second;
    }
    // Lives on the stack, as the event is sent before this returns; ReleaseContext must not be
    // called on it.
    WebSocketMessageContext context;
    InitRequestContext(context);
    SendEvent(event, options.deliveryMode, options.format != 0 ? options.format : outputFormat_,
              false, &context);
    return;
  }
  SendEventBytes(WireBytesOf(event));
}

// Only the unsent rest of each shared piece counts, so a partly sent event shrinks here as the
// peer takes it.
size_t RemotingServerWebSocketTransport::EventBytesPending() const {
  size_t bytes = 0;
  for (const PendingOutput& pending : pending_) {
    if (pending.shared != nullptr) bytes += pending.shared->size() - pending.offset;
  }
  return bytes;
}

// Accepts null, which WireBytesOf returns when there is nothing to send.
void RemotingServerWebSocketTransport::SendEventBytes(EventWireBytes bytes) {
  if (bytes == nullptr || bytes->empty() || !handshakeDone_ || !IsReading()) return;
  // The event takes its place in the queue even when nothing waits; FillOutput then moves it on as
  // far as the bound allows, so earlier answers stay ahead of it.
  pending_.push_back(PendingOutput{std::move(bytes), {}, 0});
  FillOutput(kMaxUnsentOutput);
}

// True with an outboundObserver: WireBytesOf then returns null and SendQueuedEvent makes the
// message itself.
bool RemotingServerWebSocketTransport::MakesEventsWhenSent() const {
  return static_cast<bool>(settings_.outboundObserver);
}

// Gives the event's finished frames in the form this connection needs, or null when it gets none.
// The frames are built through the callback below, so connections with the same form can share
// them.
EventWireBytes RemotingServerWebSocketTransport::WireBytesOf(const FiredEvent& event) {
  if (event.subscriber != 0 && event.subscriber != connectionId_) return nullptr;
  // Nothing is sent before the handshake or after a close frame.
  if (!handshakeDone_ || !IsReading() || settings_.outboundObserver) return nullptr;
  SubscriptionOptions options;
  if (auto found = subscriptions_.find(event.event); found != subscriptions_.end()) {
    options = found->second;
  }
  const int32_t format = options.format != 0 ? options.format : outputFormat_;
  // Frames are cut at the frame size; an empty message goes out unless
  // WAMP is spoken.
  const uint64_t framing = codec_.MaxPayload() * 2 + (subprotocol_ == "wamp" ? 1 : 0);
  return event.WireBytes(EventForm{options.deliveryMode, format, framing}, [&] {
    return MakeEventFrames(event, options.deliveryMode, format);
  });
}

// Writes one event as complete frames, or returns null when there is nothing to send: no text or
// binary result, text that is not UTF-8, or an empty message under WAMP. Unlike SendMessage, it
// does not repair bad text.
EventWireBytes RemotingServerWebSocketTransport::MakeEventFrames(const FiredEvent& event,
                                                                 int32_t deliveryMode,
                                                                 int32_t format) {
  EventMessage message = MakeEventMessage(event.event->name, event.payload, deliveryMode);
  RemotingResult result;
  result.status.value = std::move(message.value);
  WrittenResult written = WriteResult(result, format, false, server_);
  if (written.kind == WrittenResult::kRefused) {
    // As for an answer: a small failure in the same format takes its place.
    RemotingResult replacement;
    replacement.SetError(written.reason);
    replacement.http.status = 500;
    written = WriteResult(replacement, format, false, server_);
  }
  const bool text = written.kind == WrittenResult::kText;
  if (!text && written.kind != WrittenResult::kBinary) return nullptr;
  // Points into written, which therefore must stay unchanged until WriteFrames has copied the
  // bytes.
  const auto* data = text ? reinterpret_cast<const uint8_t*>(written.text.data())
                          : written.binary.data();
  const size_t length = text ? written.text.size() : written.binary.size();
  if (text && !IsValidUtf8(written.text.data(), length)) {
    ReportFailure(WebSocketFailureKind::ValidateUtf8, WebSocketMessageKind::Text,
                  WebSocketContextKind::Send, written.text);
    return nullptr;
  }
  if (length == 0 && subprotocol_ == "wamp") return nullptr;
  auto frames = std::make_shared<std::vector<uint8_t>>();
  // No spare capacity: the bytes are held, and counted, for as long as a
  // queue holds the event.
  frames->reserve(FramedBytes(length));
  codec_.WriteFrames(*frames, text ? kWebSocketText : kWebSocketBinary, false, data, length);
  return frames;
}

void RemotingServerWebSocketTransport::Subscribe(const EventDescription& event,
                                                 const SubscriptionOptions& options) {
  RemotingTransport::Subscribe(event, options);
  // The key is the address of the description, so the lookup finds it only if the fired event
  // refers to the same object. Subscribing again replaces the options; a format of 0 in them means
  // the connection's format at the time of sending.
  subscriptions_[&event] = options;
}

void RemotingServerWebSocketTransport::Unsubscribe(const EventDescription& event) {
  RemotingTransport::Unsubscribe(event);
  subscriptions_.erase(&event);
}

RemotingServerWebSocketTransportFactory::RemotingServerWebSocketTransportFactory(
    const WebSocketTransportSettings& settings)
    : settings_(settings) {
  std::string& base = settings_.basePath;
  // PerformHandshake compares the base as a prefix and reads the rest as a format name, so it
  // needs a slash at both ends: "ws" becomes "/ws/" and an empty base becomes "/".
  if (!base.starts_with('/')) base.insert(base.begin(), '/');
  if (!base.ends_with('/')) base.push_back('/');
}

void RemotingServerWebSocketTransportFactory::RegisterBuiltins(RemotingServer& server) {
  RegisterWebSocketBuiltins(server);
}

// Decides from the first bytes whether this is a WebSocket upgrade rather than plain HTTP. The
// size test comes first because memcmp reads three bytes.
bool RemotingServerWebSocketTransportFactory::Probe(const uint8_t* bytes, size_t count) {
  if (count <= 2 || std::memcmp(bytes, "GET", 3) != 0) return false;
  // Only the first 1024 bytes are searched, in lower case because header names may come in any
  // case.
  std::string head(reinterpret_cast<const char*>(bytes), std::min<size_t>(count, 1024));
  ToLowerInPlace(head);
  return head.find("sec-websocket-version") != std::string::npos;
}

// Returns null when the server refuses an unencrypted connection under the secureOnly and
// allowLocalPlain settings.
std::unique_ptr<RemotingTransport> RemotingServerWebSocketTransportFactory::Create(
    uint32_t transportId, uint32_t connectionId, std::string_view peer, RemotingTransport* outer,
    RemotingServer& server) {
  if (server.RefusesPlainConnection(settings_.secureOnly, settings_.allowLocalPlain, outer,
                                    connectionId, "WebSocket")) {
    return nullptr;
  }
  auto transport = std::make_unique<RemotingServerWebSocketTransport>();
  transport->Init(settings_, transportId, connectionId, peer, outer, &server);
  return transport;
}

// Adds the endpoint that reads or switches a connection's output format. It changes the transport
// only through a server action, not in the handler itself.
void RegisterWebSocketBuiltins(RemotingServer& server) {
  server
      .AddRestEndpoint(
          "WebSocketFormat",
          [](RemotingRequestContext* context, const RemotingSerializedFormat* format) {
            RemotingResult result;
            auto* transport =
                context != nullptr
                    ? dynamic_cast<RemotingServerWebSocketTransport*>(context->transport)
                    : nullptr;
            // Reached without a context or when the call came in over another kind of transport,
            // which has no such format to switch.
            if (transport == nullptr) {
              result.SetError(kNoTransportMessage);
              result.http.status = kNoTransportStatus;
              return result;
            }
            // Read on this job thread while the connection's one request is
            // in flight: nothing else changes it meanwhile.
            int32_t code = transport->OutputFormat();
            if (format != nullptr && *format != RemotingSerializedFormat::None) {
              code = static_cast<int32_t>(*format);
              // Makes this answer go out in the new format already; the action below switches the
              // messages after it.
              result.SetFormat(code);
              // The actions run on the outermost transport of the chain (TLS
              // around this one) while the connection lives, and so does this
              // transport.
              context->serverActions.push_back(
                  [transport, code](RemotingTransport&) { transport->SetOutputFormat(code); });
            }
            // Names the new format after a switch, and the current one when the argument is absent
            // or None.
            result.status.value["format"] = std::string(SerializedFormatToName(code));
            return result;
          })
      .Parameter("format", "Output format to switch to", ArgumentLocation::Automatic)
      .Description("Controls the console output format")
      .Usage("With no arguments, returns the current output format being used. If a format is "
             "specified, switches the console output to that format.")
      .Tag("$builtin")
      .Tag("websocket")
      .ThreadSafe();
}

}  // namespace Kest
