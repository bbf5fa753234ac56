// The local API over WebSocket: RemotingServerWebSocketTransportFactory
// claims an HTTP/1.1 upgrade request (directly on the socket or inside TLS
// for "http/1.1"), and RemotingServerWebSocketTransport answers the upgrade
// handshake, reads frames, assembles messages (inflating permessage-deflate
// ones), answers pings and close frames, hands each message to the message
// dispatcher (WAMP v1, JSON-RPC 2.0) with at most one request in flight,
// and sends results and subscribed events as messages. The factory
// registers the built-in WebSocketFormat.
//
// Server thread only, like every transport; WebSocketFormat runs on a job
// thread and changes the transport through the request's server actions.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RingBuffer.h"
#include "remoting/server/HttpResponse.h"
#include "remoting/server/RemotingTransport.h"
#include "remoting/server/RestTransport.h"
#include "remoting/transports/WebSocketFrameCodec.h"
#include "remoting/transports/WebSocketHandshake.h"

typedef struct z_stream_s z_stream;

namespace Kest {

// A message about to be sent or just received, as observers see it.
struct WebSocketMessage {
  // 0 none, 1 text, 2 binary.
  int32_t kind = 0;
  std::string text;
  std::vector<uint8_t> bytes;
};

// The request context of one WebSocket message.
struct WebSocketMessageContext : RemotingRequestContext {
  std::string message;
};

template <>
struct StaticTypeId<WebSocketMessageContext> {
  static constexpr uint32_t kId = StaticTypeIds::kWebSocketMessageContext;
};

struct WebSocketTransportSettings {
  uint32_t maxMessageSize = 65536;
  uint32_t maxFrameSize = 65536;
  // The factory makes it begin and end with "/".
  std::string basePath = "/";
  // Empty: every origin passes.
  std::vector<std::string> allowedOrigins;
  std::function<void(const WebSocketFailure&)> failureObserver;
  std::function<void(const std::string& path)> pathObserver;
  std::function<void(const WebSocketCloseInfo&)> closeObserver;
  // Fills the message with an answer (kind 1 or 2) or leaves kind 0 to
  // dispatch the received message.
  std::function<void(WebSocketMessage&, WebSocketMessageContext&)> messageInterceptor;
  // Sees each message sent for a context; may replace it.
  std::function<void(WebSocketMessage&, RemotingRequestContext&)> outboundObserver;
  // Asked about each upgrade request that passed the origin check, with its
  // path and header fields, as HTTP's pre-route hook is; a status it sets
  // refuses the upgrade with that status. Empty: no such check.
  std::function<void(HttpResponseData&, HttpRequestContext&)> upgradeGate;
  // Refuse plain (non-TLS) connections.
  bool secureOnly = true;
  // With secureOnly, still admit plain connections from this machine.
  bool allowLocalPlain = false;
};

// The host's observers: log lines of refused messages (with the bytes in
// base64 pieces; of an answer, its first bytes) and of close frames sent.
void LogWebSocketFailure(const WebSocketFailure& failure);
void LogWebSocketClose(const WebSocketCloseInfo& close);

class RemotingServerWebSocketTransport final : public RemotingTransport {
 public:
  RemotingServerWebSocketTransport();
  ~RemotingServerWebSocketTransport() override;

  void Init(const WebSocketTransportSettings& settings, uint32_t transportId,
            uint32_t connectionId, std::string_view peer, RemotingTransport* outer,
            RemotingServer* server);

  void OnData(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
              std::vector<uint8_t>& output, uint32_t& receiveSize, bool& pollAgain,
              const uint8_t* bytes, size_t count) override;
  // Queues the event's shared bytes behind what is pending and copies what
  // fits under the output bound; the rest follows as the peer takes output.
  // With an outbound observer each subscriber's message is made for it.
  void SendQueuedEvent(const FiredEvent& event) override;
  // The event's frames in this connection's form; null for an event meant
  // for another connection, before the handshake, after a close, and with an
  // outbound observer.
  EventWireBytes WireBytesOf(const FiredEvent& event) override;
  // Queues the bytes behind what is pending, as SendQueuedEvent does.
  void SendEventBytes(EventWireBytes bytes) override;
  // Only with an outbound observer.
  bool MakesEventsWhenSent() const override;
  size_t EventBytesPending() const override;
  bool CompleteRequest(std::unique_ptr<RemotingRequest> request) override;
  void ReleaseContext(RemotingRequestContext* context) override;
  void CancelPendingRequests() override;
  // The output not yet handed to the connection, the transport's own frames
  // waiting (each piece whole until all of it went into the output), and the
  // reserve of the message out. Shared
  // event bytes not copied yet do not count here: they are held once for
  // all subscribers and counted so in the server's budget.
  size_t AnswerBytesHeld() const override;
  size_t AnswerBytesReserved() const override;
  void Subscribe(const EventDescription& event, const SubscriptionOptions& options) override;
  void Unsubscribe(const EventDescription& event) override;
  bool SendBytes(RemotingResult& result, std::span<const uint8_t> bytes,
                 RemotingRequestContext* context) override;
  bool SendText(RemotingResult& result, std::string_view text,
                RemotingRequestContext* context) override;

  // RemotingSerializedFormat code of results and events (1 JSON at first).
  int32_t OutputFormat() const { return outputFormat_; }
  void SetOutputFormat(int32_t format) { outputFormat_ = format; }
  const std::string& Subprotocol() const { return subprotocol_; }
  const PerMessageDeflateParameters& Deflate() const { return deflate_; }
  bool HandshakeDone() const { return handshakeDone_; }
  bool RequestInFlight() const { return inFlight_ != nullptr; }

 private:
  // True when a message was handed on.
  bool ProcessInput();
  // True when the handshake completed or needs more bytes.
  bool PerformHandshake();
  // The upgrade gate's answer; false after writing the refusal.
  bool PassUpgradeGate(const WebSocketUpgradeRequest& request);
  bool CheckAuthorization(const HttpFieldMap& headers);
  // Assembles one message; false when none is complete (or one was refused).
  bool ReadMessage(std::string& message);
  bool AppendFramePayload(const WebSocketFrame& frame);
  // Inflates the compressed message into message; false after closing.
  bool InflateMessage(std::string& message, int32_t kind);
  void HandleCloseFrame(const WebSocketFrame& frame);
  void SendClose(uint32_t code, std::string_view reason);
  bool SendMessage(int32_t kind, const uint8_t* data, size_t length,
                   RemotingRequestContext* context);
  void ReportFailure(WebSocketFailureKind failure, WebSocketMessageKind kind,
                     WebSocketContextKind context, std::string_view bytes);
  void ResetInflater();
  // The frames of an event's message in this connection's form, or null
  // when nothing is sent for it.
  EventWireBytes MakeEventFrames(const FiredEvent& event, int32_t deliveryMode, int32_t format);
  // Where the transport's own frames go (those of a message of length
  // bytes): output_, or behind the pending output while there is some or
  // when the message is larger than the output bound.
  std::vector<uint8_t>& FrameOutput(size_t length = 0);
  // At most what a message of length bytes takes in the codec's frames.
  size_t FramedBytes(size_t length) const;
  // Copies pending output to output_ until it holds limit bytes: pieces no
  // larger than the output bound whole, larger ones cut at the limit. While
  // some is pending output_ is full, so no message is read meanwhile.
  void FillOutput(size_t limit);

  // Output that goes out in pieces: the shared bytes of events, the frames
  // of a message past the output bound, or the transport's own frames
  // written after them.
  struct PendingOutput {
    EventWireBytes shared;
    std::vector<uint8_t> own;  // when shared is null
    // Bytes already copied to output_.
    size_t offset = 0;
    const std::vector<uint8_t>& Bytes() const { return shared != nullptr ? *shared : own; }
  };

  WebSocketTransportSettings settings_;
  WebSocketFrameCodec codec_;
  std::unique_ptr<RingBuffer> ring_;
  WebSocketFrame frame_;
  std::string messageBuffer_;
  int32_t messageKind_ = 0;
  bool messageCompressed_ = false;
  std::string subprotocol_;
  PerMessageDeflateParameters deflate_;
  std::unique_ptr<z_stream> inflater_;
  std::vector<uint8_t> output_;
  // In order, after output_; whole frames, the front one partly copied.
  std::deque<PendingOutput> pending_;
  // By event identity: delivery mode and format.
  std::map<const EventDescription*, SubscriptionOptions> subscriptions_;
  int32_t outputFormat_ = 1;
  bool handshakeDone_ = false;
  // The request handed to the server and not completed yet; only compared.
  const RemotingRequest* inFlight_ = nullptr;
};

class RemotingServerWebSocketTransportFactory final : public RemotingTransportFactory {
 public:
  explicit RemotingServerWebSocketTransportFactory(const WebSocketTransportSettings& settings);

  std::vector<std::string> ProtocolNames() override { return {"http/1.1"}; }
  uint8_t Priority() override { return 100; }
  // Registers WebSocketFormat.
  void RegisterBuiltins(RemotingServer& server) override;
  // "GET" and, within the first 1024 bytes, "sec-websocket-version" in any case.
  bool Probe(const uint8_t* bytes, size_t count) override;
  // Null (after logging) for a plain connection while only secure ones are
  // allowed.
  std::unique_ptr<RemotingTransport> Create(uint32_t transportId, uint32_t connectionId,
                                            std::string_view peer, RemotingTransport* outer,
                                            RemotingServer& server) override;

  const WebSocketTransportSettings& Settings() const { return settings_; }

 private:
  WebSocketTransportSettings settings_;
};

// Registers WebSocketFormat (the factory does this when it is added).
void RegisterWebSocketBuiltins(RemotingServer& server);

}  // namespace Kest
