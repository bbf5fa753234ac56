// RemotingTransport: the protocol layer of one connection. It consumes the
// bytes the socket loop reads, turns them into RemotingRequests, and turns
// completed requests, fired events and results back into bytes. Transports
// stack: an outer transport (TLS) owns an inner one chosen by the negotiated
// protocol; the connection holds only the outermost.
//
// RemotingTransportFactory recognises a protocol from a connection's first
// bytes or from a negotiated protocol name and creates its transport.
//
// Every operation runs on the server thread, except ReleaseContext of
// discarded completions, which RemotingServer::Stop runs on the main thread
// after the server thread has ended.
//
// Base operations defined with other concepts of the server:
//   Subscribe, Unsubscribe, SendEvent            event delivery (EventDelivery.h)
//   Authenticate, AuthenticateCertificate,
//   AuthorizeRequest                             authorization (Authorization.h)
//   GetHelp                                      help generator
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/binding/BindingWriter.h"
#include "remoting/binding/Registry.h"
#include "remoting/server/EventDelivery.h"
#include "remoting/server/RemotingRequest.h"
#include "remoting/server/RequestContext.h"

namespace Kest {

class RemotingServer;
struct FiredEvent;
struct EventDescription;

// Options of one subscription.
struct SubscriptionOptions {
  // 0 a structure named after the event, 1 the WAMP EVENT form.
  int32_t deliveryMode = 0;
  // RemotingSerializedFormat code; 0 the transport's default.
  int32_t format = 0;
};

// What replaces an answer past kMaxAnswerBytes (AnswerBudget.h).
inline constexpr std::string_view kAnswerTooLargeMessage = "Answer is too large";
// The data of a batch's error item that replaces a result past the bound.
inline constexpr std::string_view kBatchItemTooLargeMessage =
    "Answer is too large: the answer of a batch is at most 64 MiB; send fewer calls per batch";
static_assert(kMaxAnswerBytes == size_t{64} << 20, "kBatchItemTooLargeMessage names the bound");
// The data of a batch's error item that replaces a result within the bound
// for which the host's pool of batch answers had no room (AnswerBudget.h).
// No longer than kBatchItemTooLargeMessage: both take the same error item's
// room.
inline constexpr std::string_view kBatchItemPoolMessage =
    "Server is busy: other batches hold the room of batch answers; the result was dropped";
static_assert(kBatchItemPoolMessage.size() <= kBatchItemTooLargeMessage.size());
// The one error of a batch that did not start because the host's pool of
// batch answers could not give its error items' room (AnswerBudget.h), with
// the HTTP status it goes with: the same batch sent again gets through once
// other batches are answered.
inline constexpr std::string_view kBatchPoolBusyMessage =
    "Server is busy: other batches hold the room of batch answers; send the batch again later";
inline constexpr int32_t kBatchPoolBusyStatus = 503;
// What replaces a result whose answer would wait with the trees of the
// waiting results past kHostResultTreeBytes (AnswerBudget.h), with the HTTP
// status it goes with: the call ran, its result was dropped.
inline constexpr std::string_view kResultPoolBusyMessage =
    "Server is busy: the answers of other requests wait for their peers; the result was dropped";
inline constexpr int32_t kResultPoolBusyStatus = 503;

// The bytes of the value of a result without a stream, in format as
// SerializeResult sends them (0 text, 1 JSON, 2 YAML, 3 MessagePack; another
// format writes nothing), refused when larger than kMaxAnswerBytes or not
// writable in the format.
// The writers stop once the text passes the bound (or limit, when smaller).
WrittenResult WriteResult(RemotingResult& result, int32_t format, bool consoleFlag,
                          const BindingRegistry* registry, size_t limit = kMaxAnswerBytes);
// What walk writes, written as WriteResult writes a successful result in
// format; refused when larger than limit (after about limit bytes are made)
// or not writable in the format.
WrittenResult WriteAnswer(const BindingWalk& walk, int32_t format, bool consoleFlag,
                          const BindingRegistry* registry, size_t limit);
// The size in bytes of what a writer given limit made: limit + 1 when it
// refused a larger text; 0 for what the format cannot write.
size_t MeasuredSize(const WrittenResult& written, size_t limit);
// The size in bytes of WriteAnswer's text, counted only up to limit
// (MeasuredSize).
size_t MeasureAnswer(const BindingWalk& walk, int32_t format, bool consoleFlag,
                     const BindingRegistry* registry, size_t limit);

// Message kinds passed to SendResult.
enum RemotingMessageKind : int32_t {
  kPlainResultMessage = 0,
  kJsonRpcResponseMessage = 1,
  kWampMessage = 2,
};

// A transport's copy of the registry's function table, refreshed when the
// registry's version changes (message dispatch looks names up here).
struct FunctionSnapshot {
  FunctionTable functions;
  // The same descriptors in the table's iteration order.
  std::vector<FunctionDescription*> list;
  // Registry version of the copy; never matches at first.
  uint32_t version = 0xFFFFFFFFu;
};

class RemotingTransport {
 public:
  RemotingTransport() = default;
  RemotingTransport(const RemotingTransport&) = delete;
  RemotingTransport& operator=(const RemotingTransport&) = delete;

  // Consumes count bytes (none when pumped to poll), appends output to the
  // connection's output buffer, may change receiveSize (0 stops reading) and
  // pollAgain (pump again in about 10 ms), and moves the submitted requests
  // into newRequests (PopSubmittedRequest).
  virtual void OnData(std::vector<std::unique_ptr<RemotingRequest>>& newRequests,
                      std::vector<uint8_t>& output, uint32_t& receiveSize, bool& pollAgain,
                      const uint8_t* bytes, size_t count) = 0;
  // Sends one event of the connection's queue (HTTP transports do nothing).
  virtual void SendQueuedEvent(const FiredEvent& event) = 0;
  // The bytes SendQueuedEvent sends for the event, made once per form and
  // shared with the other subscribers of that form (FiredEvent::WireBytes);
  // null when the transport sends none, or does not share what it sends.
  virtual EventWireBytes WireBytesOf(const FiredEvent& event) { return nullptr; }
  // Sends bytes WireBytesOf gave for a queued event, as they are.
  virtual void SendEventBytes(EventWireBytes bytes) {}
  // Whether SendQueuedEvent makes a message from the event's payload where
  // WireBytesOf gave no bytes; if not, such an event sends nothing and is
  // not queued.
  virtual bool MakesEventsWhenSent() const { return true; }
  // Of the bytes given to SendEventBytes, those not yet in the output.
  virtual size_t EventBytesPending() const { return 0; }
  // Runs the context's server actions still queued, then sends the
  // request's outcome and destroys the request; false closes the connection.
  virtual bool CompleteRequest(std::unique_ptr<RemotingRequest> request);
  // Deletes a context this transport created.
  virtual void ReleaseContext(RemotingRequestContext* context);
  // Clears the reading flag; final.
  virtual void StopReading();
  // The peer ended its side (a TCP FIN, a TLS close_notify): no bytes come
  // after those already handed to OnData. By default the transport stops
  // reading; one that answers what it was sent before the end stops once
  // that is done.
  virtual void EndOfInput() { StopReading(); }
  // Cancels the submitted requests while open.
  virtual ~RemotingTransport();
  // When open: releases every submitted request (context and request), then
  // clears the queue and the open flag.
  virtual void CancelPendingRequests();
  virtual void Subscribe(const EventDescription& event, const SubscriptionOptions& options);
  virtual void Unsubscribe(const EventDescription& event);
  virtual bool SendEvent(const FiredEvent& event, int32_t deliveryMode, int32_t format,
                         bool consoleFlag, RemotingRequestContext* context);
  // Reads the stream in pieces of 4096 bytes and sends them with SendBytes.
  virtual bool SendStream(RemotingResult& result, BodyStream& stream,
                          RemotingRequestContext* context);
  virtual bool SendBytes(RemotingResult& result, std::span<const uint8_t> bytes,
                         RemotingRequestContext* context) = 0;
  virtual bool SendText(RemotingResult& result, std::string_view text,
                        RemotingRequestContext* context) = 0;
  // Sends an answer written whole (kText or kBinary) and takes it over: a
  // transport may send it from where it lies instead of copying it. By
  // default SendText or SendBytes send a view of it.
  virtual bool SendWritten(RemotingResult& result, WrittenResult&& written,
                           RemotingRequestContext* context);
  // Serialises by format (SerializeResult).
  virtual bool SendResult(RemotingResult& result, int32_t kind, int32_t format, bool consoleFlag,
                          RemotingRequestContext* context);
  // Answer bytes this transport (and the ones it owns) holds that have not
  // reached the connection's output, plus kAnswerReserve (AnswerBudget.h),
  // or more for a peer whose answers could not leave, for each request out
  // whose answer has not come back. The socket loop reports it with the
  // connection's unsent output to the server's AnswerBudget.
  virtual size_t AnswerBytesHeld() const { return 0; }
  // The part of AnswerBytesHeld that reserves for requests out.
  virtual size_t AnswerBytesReserved() const { return 0; }
  // Bytes of streamed answer bodies pulled from their sources so far, a
  // running count: the socket loop counts them as made in whichever pump
  // pulled them, the pump of a peer's WINDOW_UPDATE among them.
  virtual uint64_t StreamedAnswerBytes() const { return 0; }
  // Called by the socket loop's housekeeping with its clock: gives up input
  // the peer stopped sending that holds room others need. True when that
  // made output; the loop then pumps the connection.
  virtual bool ExpireStalledInput(int64_t now) { return false; }
  // Help of a function, type or event; with an empty name the listing.
  virtual RemotingResult GetHelp(std::string_view name, std::optional<int32_t> format);

  // Stores the identity of the transport; every factory's Create calls it.
  // setupFlag: function, type and event names are matched exactly (else
  // without regard to case).
  void Setup(bool setupFlag, std::string_view protocolName, uint32_t transportId,
             uint32_t connectionId, std::string_view peer, RemotingTransport* outer,
             RemotingServer* server);
  void SetProtocolName(std::string_view name) { protocolName_ = name; }

  RemotingServer* Server() const { return server_; }
  RemotingTransport* Outer() const { return outer_; }
  // The last transport of the outer links (this one when outermost).
  RemotingTransport* Outermost();
  uint32_t ConnectionId() const { return connectionId_; }
  uint32_t TransportId() const { return transportId_; }
  const std::string& ProtocolName() const { return protocolName_; }
  const std::string& Peer() const { return peer_; }
  bool SetupFlag() const { return setupFlag_; }
  bool IsReading() const { return reading_; }
  bool IsOpen() const { return open_; }
  bool IsAuthenticated() const { return authenticated_; }
  // True once a request of this transport (or, for an outer transport, of
  // its inner one) passed the access decision: a call that was authorized
  // and will run, or an accepted WebSocket upgrade. Refused requests, however
  // many, never set it.
  virtual bool HasAdmittedRequest() const { return requestAdmitted_; }
  // True once a request of this transport (or of its inner one) was refused
  // before it passed the access decision: no valid credentials, the host's
  // gate, or a head the host does not take (malformed, too many fields, an
  // HTTP/1.1 framing it does not support). At
  // the cap such a connection makes room before one not judged yet.
  virtual bool HasRefusedRequest() const { return requestRefused_; }
  // True when this transport or an outer one authenticated by a client
  // certificate (a password login authenticates one request, not the chain).
  bool IsCertificateAuthenticated() const;
  uint8_t GetPrivilege() const { return callerPrivilege_; }
  const std::vector<std::string>& GetIdentities() const { return callerIdentities_; }
  const std::string& UserName() const { return userName_; }

  // Applies, in order, the changes of server-thread state that a call queued
  // on context (subscriptions, the reading flag) to this transport, and
  // empties the queue. Server thread.
  void RunServerActions(RemotingRequestContext& context);
  // The oldest submitted request, or null.
  std::unique_ptr<RemotingRequest> PopSubmittedRequest();
  bool HasSubmittedRequests() const { return !submitted_.empty(); }
  // Fills connectionId, peer, transport, server and startTicks.
  void InitRequestContext(RemotingRequestContext& context);
  // Authorizes the request; one that failed entirely is answered at once
  // (CompleteRequest's result is returned), any other is queued for the next
  // OnData, and one that runs a function admits the transport
  // (HasAdmittedRequest). Server thread.
  bool SubmitRequest(std::unique_ptr<RemotingRequest> request);
  // The caller's privilege and identities against the route's requirements;
  // fails the result or single calls. True when nothing failed.
  bool AuthorizeRequest(RemotingRequest& request);
  bool Authenticate(std::string_view userName, std::string_view password,
                    const EVP_PKEY* publicKey);
  bool AuthenticateCertificate(std::string_view userName, std::string_view password,
                               const EVP_PKEY* publicKey);
  // Drops the caller state of a password login (privilege, identities, user
  // name), so that it does not carry over to the next request of a
  // keep-alive connection; a certificate login of this transport stays.
  void ResetRequestCaller();
  // Records that a request passed the access decision (HasAdmittedRequest).
  void NoteRequestAdmitted() { requestAdmitted_ = true; }
  // Records that a request was refused before the access decision let it
  // in (HasRefusedRequest).
  void NoteRequestRefused() { requestRefused_ = true; }

  // The serialisation of SendResult's base behaviour; an answer over
  // kMaxAnswerBytes is replaced by a 500 failure.
  bool SerializeResult(RemotingResult& result, int32_t kind, int32_t format, bool consoleFlag,
                       RemotingRequestContext* context);

  // Per-connection state of message dispatch.
  std::map<std::string, std::string>& WampPrefixes() { return wampPrefixes_; }
  FunctionSnapshot& Functions() { return functions_; }

 protected:
  std::string protocolName_;
  uint32_t transportId_ = 0;
  uint32_t connectionId_ = 0;
  std::string peer_;
  RemotingServer* server_ = nullptr;
  RemotingTransport* outer_ = nullptr;
  // The WAMP prefix map of the connection (CURIE prefix to URI).
  std::map<std::string, std::string> wampPrefixes_;
  FunctionSnapshot functions_;
  std::deque<std::unique_ptr<RemotingRequest>> submitted_;
  // Caller state, written by Authenticate.
  uint8_t callerPrivilege_ = 0;
  std::vector<std::string> callerIdentities_;
  // Empty, or the authenticated user's name ("anonymous" is never stored).
  std::string userName_;
  bool setupFlag_ = false;
  bool reading_ = false;
  bool authenticated_ = false;
  bool certificateAuthenticated_ = false;
  bool open_ = false;
  bool requestAdmitted_ = false;
  bool requestRefused_ = false;
};

class RemotingTransportFactory {
 public:
  virtual ~RemotingTransportFactory() = default;
  // Negotiated protocol names served ("http/1.1", "h2", ...).
  virtual std::vector<std::string> ProtocolNames() = 0;
  // Higher first.
  virtual uint8_t Priority() = 0;
  virtual void RegisterBuiltins(RemotingServer& server) {}
  // True when the first bytes belong to this protocol.
  virtual bool Probe(const uint8_t* bytes, size_t count) = 0;
  // True when the first bytes, which Probe did not recognise, may still
  // begin this protocol: the connection then reads on before it decides.
  virtual bool MayMatchLater(const uint8_t* bytes, size_t count) { return false; }
  // A new transport (already Setup), or null after logging why.
  virtual std::unique_ptr<RemotingTransport> Create(uint32_t transportId, uint32_t connectionId,
                                                    std::string_view peer,
                                                    RemotingTransport* outer,
                                                    RemotingServer& server) = 0;
};

}  // namespace Kest
