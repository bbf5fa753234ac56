// RemotingServer: the local API server of the process. One object is both the
// registry of callable functions, types and events (BindingRegistry) and the
// network server that exposes them: a listening TCP socket on 127.0.0.1, the
// server thread "Remoting" running one poll loop over every connection, the
// table of transport factories, the completion queue through which finished
// requests come back from job threads, the fired-event queue and the
// authorization settings.
//
// Threads: configuration, Bind, InitializeRegistry, Start, Stop and
// destruction run on the host's main thread. The server thread owns the
// sockets, the connection maps, the subscriber map and the id generator. Job
// threads touch only the completion queue and the wake-up (ProcessRequest);
// publishers only the fired-event queue and the wake-up (QueueFiredEvent).
// Lock order: callbackMutex_, then completionMutex_, then wakeMutex_.
//
// Operations defined with other concepts of the server:
//   QueueFiredEvent, DispatchFiredEvents, DeliverQueuedEvents,
//   NotifySubscription                       event delivery (EventDelivery.h)
//   SetAuthSettings, HashPassword, Authenticate,
//   IsLocalConnection                        authorization (Authorization.h)
//   FindRestRoute, GetOrAddRestRoute, GetRestRoutes, RemoveFunction,
//   AddRestEndpoint                          REST routes (RestRoutes.h,
//                                            RestRegistration.h)
//   AddEndpoint                              endpoints (EndpointRegistration.h)
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "remoting/binding/Registry.h"
#include "remoting/server/AnswerBudget.h"
#include "remoting/server/RemotingConnection.h"
#include "remoting/server/RemotingFormats.h"
#include "remoting/server/RemotingRequest.h"
#include "remoting/server/RemotingTransport.h"
#include "remoting/server/RequestContext.h"

namespace Kest {

struct FiredEvent;
struct RemotingAuthSettings;
struct RestRoute;
class FunctionDefinition;
enum class HttpMethod : uint32_t;

// The API's title, description, server URL, base path and version.
struct RemotingApiInfo {
  std::string title;
  std::string description;
  std::string serverUrl;
  std::string basePath = "/";
  std::string version = "1.0.0";
};

// Given to the subscription observer when a connection subscribes to an
// event or stops.
struct SubscriptionNotice {
  RemotingServer* server = nullptr;
  std::string eventName;
  uint32_t connectionId = 0;
  bool subscribed = false;
};

// Called on the server thread, under the callback mutex, once for each
// request in the order the transports hand them out, and once with a null
// request when the callback is replaced or removed. It must return promptly
// and see that ProcessRequest runs exactly once for the request, on any
// thread. It must not call SetRequestCallback.
using RemotingRequestCallback =
    std::function<void(RemotingServer& server, std::unique_ptr<RemotingRequest> request)>;
using SubscriptionObserver = std::function<void(const SubscriptionNotice& notice)>;

// "%1.%2.%3.%4:%5" of an IPv4 socket address, e.g. 127.0.0.1:50123.
std::string FormatPeerAddress(const sockaddr_in& address);

// Why RejectRequest fails a request, each answered 503 (JSON-RPC -32603
// with the text as data): no callback took it, or it was dropped unrun as
// the host stops.
inline constexpr const char* kNoHandlerMessage = "No handler for this request";
inline constexpr const char* kHostStoppingMessage = "Host is stopping: the call did not run";

// Default idle time-out: 600 s.
inline constexpr int64_t kDefaultIdleTimeoutNs = 600'000'000'000;
// Default time a connection has, from its accept or its last send, for its
// TLS handshake and a request that passes the access decision: 10 s.
inline constexpr int64_t kDefaultHandshakeTimeoutNs = 10'000'000'000;

class RemotingServer : public BindingRegistry, public BindingEventSink {
 public:
  RemotingServer();
  // Stop (false).
  ~RemotingServer() override;

  // The registry's change notification; also advances the route generation
  // so that transports re-import their route tables.
  void NotifyChanged() override;
  // The registry's event sink: QueueFiredEvent.
  void OnEvent(const EventDescription& event, const BindingProperty& payload,
               uint32_t subscriber) override;

  // Configuration (main thread, before Start).
  void SetApiInfo(const RemotingApiInfo& info);
  const RemotingApiInfo& GetApiInfo() const { return apiInfo_; }
  void SetIdleTimeout(int64_t nanoseconds);
  // A connection none of whose requests passed the access decision is
  // closed this long after its accept or its last send (a refusal), and so
  // is a closing one whose sends made no progress this long; admitted
  // connections are never closed for idleness by it.
  void SetHandshakeTimeout(int64_t nanoseconds);
  // How long an admitted connection may hold answer bytes its peer takes none
  // of before it is reset; kSendTimeoutNs unless set.
  void SetSendTimeout(int64_t nanoseconds);
  // The installed callback first receives one call with no request; an empty
  // callable removes the callback. Waits for a running callback.
  void SetRequestCallback(RemotingRequestCallback callback);
  void SetSubscriptionObserver(SubscriptionObserver observer);
  // Installs a copy when none is installed; true in both cases.
  bool SetAuthSettings(const RemotingAuthSettings& settings);
  // The installed settings, or null. Written during set-up, read on the
  // server thread.
  const RemotingAuthSettings* AuthSettings() const { return authSettings_.get(); }
  // Takes the factory, lets it register its built-ins and files it under the
  // empty name and each of its protocol names, by priority.
  void AddTransportFactory(std::unique_ptr<RemotingTransportFactory> factory);

  // Resolves host:port, stops a running server keeping its registration and
  // binds a new listening socket. Logs and returns false on failure.
  bool Bind(std::string_view host, uint16_t port);
  // The listening socket's local address (zeroed first).
  void GetBoundAddress(sockaddr_in& address) const;
  // Refreshes the local addresses, sets the running flag and, once, fills the
  // registry with its built-ins, the server's enumerations and the "$builtin"
  // functions.
  void InitializeRegistry();
  // Listens and starts the server thread; the running flag (false when
  // InitializeRegistry never ran or listening failed).
  bool Start(const RemotingApiInfo& info);
  // Ends the server thread after a final pass, removes the callback, discards
  // queued completions and events, closes every connection, deletes the
  // factories and the settings; without keepRegistration it also empties the
  // routes and the registry.
  void Stop(bool keepRegistration);
  bool IsRunning() const { return running_; }
  // The local addresses of this machine (IPv4), as InitializeRegistry found them.
  const std::vector<sockaddr_in>& LocalAddresses() const { return localAddresses_; }

  // Requests (any thread).
  // Runs the request's function or calls and queues it for completion.
  void ProcessRequest(std::unique_ptr<RemotingRequest> request);
  RemotingResult ExecuteCall(const FunctionDescription& function,
                             RemotingRequestContext* context, uint32_t contextTypeId,
                             void* preparedArguments, uint32_t connectionId);
  // Fails the request and its calls that have not failed yet with reason
  // (503) and queues it for completion.
  void RejectRequest(std::unique_ptr<RemotingRequest> request,
                     const char* reason = kNoHandlerMessage);
  // Ends the server thread's pending wait at once.
  void WakeServerThread();
  bool IsServerThread() const;

  // Transports (server thread).
  std::unique_ptr<RemotingTransport> CreateTransport(const uint8_t* bytes, size_t count,
                                                     std::string_view protocolName,
                                                     uint32_t connectionId,
                                                     std::string_view peer,
                                                     RemotingTransport* outer);
  // True when the first bytes that no factory took yet may still be
  // recognised once more arrive: fewer than kMaxProtocolProbeBytes, no line
  // end, and a factory filed under protocolName ("": every factory) may
  // still match them.
  bool MayRecogniseLater(const uint8_t* bytes, size_t count, std::string_view protocolName = {});
  std::unique_ptr<RemotingTransport> CreateTransportForProtocol(const uint8_t* bytes,
                                                                size_t count,
                                                                std::string_view protocolName,
                                                                RemotingTransport& outer);
  // The connection of the transport's outermost transport, or null.
  RemotingConnection* FindConnection(RemotingTransport& transport);
  RemotingConnection* FindConnectionById(uint32_t connectionId);

  // Event delivery.
  void QueueFiredEvent(const EventDescription& event, const BindingProperty& payload,
                       uint32_t subscriber);
  // True when an event of bytes must wait for the server thread to take
  // the queue; under firedEventMutex_.
  bool FiredQueueFull(size_t bytes) const;
  // Marks the server thread as taking the fired-event queue, or no longer;
  // the server thread, as it starts and ends.
  void SetTakingFiredEvents(bool taking);
  // Takes the whole fired-event queue, giving its bytes back, and wakes
  // the publishers that wait.
  std::deque<std::shared_ptr<FiredEvent>> TakeFiredEvents();
  void DispatchFiredEvents();
  void DeliverQueuedEvents(RemotingTransport& transport);
  void NotifySubscription(const EventDescription& event, uint32_t connectionId,
                          bool subscribed);
  // Subscription bookkeeping (server thread). AddSubscriber is false when
  // the connection had subscribed already; WithdrawSubscriptions ends every
  // subscription of a closing connection with a notice.
  bool AddSubscriber(const EventDescription& event, RemotingConnection& connection);
  void RemoveSubscriber(const EventDescription& event, RemotingConnection& connection);
  void WithdrawSubscriptions(RemotingConnection& connection);

  // Authorization.
  std::string HashPassword(std::string_view userName, std::string_view password);
  bool Authenticate(uint8_t& privilege, std::vector<std::string>& identities,
                    std::string_view userName, std::string_view password,
                    const EVP_PKEY* publicKey, RemotingTransport& transport);
  bool IsLocalConnection(uint32_t connectionId);
  // Whether a factory that serves only secured connections refuses this one:
  // plain (no outer transport) and not a local connection that allowLocal
  // admits. Logs "RemotingServer: Refusing <protocol> connection because only
  // secured <protocol> connections are allowed." when it refuses.
  bool RefusesPlainConnection(bool secureOnly, bool allowLocal, const RemotingTransport* outer,
                              uint32_t connectionId, std::string_view protocol);
  // Unsent answers held for all connections (AnswerBudget.h); server thread.
  AnswerBudget& HeldAnswers() { return heldAnswers_; }
  // Answer bytes that running JSON-RPC batches keep (AnswerBudget.h); any
  // thread.
  BatchAnswerPool& BatchAnswers() { return *batchAnswers_; }
  // Bytes of the trees that requests made on the way in, from their
  // submission until they ran (AnswerBudget.h); any thread.
  const std::shared_ptr<RequestTreePool>& RequestTrees() const { return requestTrees_; }
  // Bytes of the trees of the results not yet written, from their calls'
  // return (AnswerBudget.h); any thread.
  const ResultTreePool& ResultTrees() const { return *resultTrees_; }
  ResultTreePool& ResultTrees() { return *resultTrees_; }
  // The same pool for a holder that keeps a share of it (a forwarded
  // answer, from its decoding until the host made its result).
  const std::shared_ptr<ResultTreePool>& SharedResultTrees() const { return resultTrees_; }
  // Bytes that HTTP/2 streams keep until their requests are answered
  // (AnswerBudget.h); any thread.
  const std::shared_ptr<StreamBytesPool>& StreamBytes() const { return streamBytes_; }
  // The trees gate: true while the requests' trees are past
  // kHostRequestBytes; the transport takes no new request in (the
  // connection is pumped again once they are under it). Requests already
  // taken in and counted are not held by it: running them frees their
  // trees. Server thread.
  bool HoldsBackForTrees(RemotingTransport& transport);
  // The answers gate: true past the host's answer budget for the connection
  // of the transport when it holds answers or requests out and its peer has
  // taken nothing since its last request went out; its transports hand out
  // no new request (the peer taking output pumps the connection again).
  // Server thread.
  bool HoldsBackForAnswers(RemotingTransport& transport);
  // Either gate, as a transport asks before it reads a new request.
  bool HoldsBackRequests(RemotingTransport& transport) {
    return HoldsBackForTrees(transport) || HoldsBackForAnswers(transport);
  }

  // In-process tests only: admit callers while no settings are installed
  // (otherwise nobody is admitted then).
  void SetAdmitWithoutSettings(bool admit) { admitWithoutSettings_ = admit; }
  bool AdmitWithoutSettings() const { return admitWithoutSettings_; }

  // REST routes.
  RestRoute* FindRestRoute(const FunctionDescription* function);
  RestRoute* GetOrAddRestRoute(FunctionDescription* function);
  std::unordered_map<const FunctionDescription*, RestRoute*> GetRestRoutes();
  void RemoveFunction(FunctionDescription* function);
  template <typename Handler>
  FunctionDefinition AddRestEndpoint(const std::string& name, Handler&& handler);
  // A function named after method and path with its route (path and method
  // set); the first registration of a name wins.
  template <typename Handler>
  FunctionDefinition AddEndpoint(HttpMethod method, std::string_view path, Handler&& handler);
  template <typename Object, typename Member>
  FunctionDefinition AddEndpoint(HttpMethod method, std::string_view path, Object* object,
                                 Member member);
  // Advances with every registry change; guarded by routeMutex_.
  uint32_t RouteGeneration();

 private:
  friend class RemotingServerTestAccess;

  // Sets TCP_DEFER_ACCEPT on the listening socket for the handshake
  // deadline: only connections whose peers sent bytes (or a FIN) are
  // accepted before it ends. Logs a failure; connections then come at once.
  void DeferAcceptUntilBytes();
  // Socket loop (server thread).
  void ServerThread();
  // Fills the poll list (wake-up first, then the listening socket while
  // fewer than kMaxConnections are open or one may be evicted, then the
  // connections) and returns the time-out in milliseconds.
  int BuildPollSet(std::vector<pollfd>& fds);
  // Accepts one connection; with every slot taken, an unadmitted one makes
  // room (ConnectionToEvict), and the eviction is counted for the log.
  void AcceptConnection();
  // Updates and returns connection.admitted from its transport.
  static bool IsAdmitted(RemotingConnection& connection);
  // Whether a connection may make room for a new one: an unadmitted one
  // without a request out. Asks no socket.
  bool MayEvict();
  // The unadmitted connection without a request out that makes room for a
  // new one at the cap, or null: of those with a request refused before the
  // access decision let it in (HasRefusedRequest), the one whose peer has been silent longest
  // (RemotingConnection::lastHeard); else the oldest whose peer sent nothing
  // (none of its bytes read, none waiting in its socket: FIONREAD), else the
  // one whose peer has been silent longest, one with bytes waiting counting
  // as heard now.
  RemotingConnection* ConnectionToEvict();
  // Logs the evictions since the last line, at most once per
  // kEvictionLogIntervalNs.
  void LogEvictions(int64_t now);
  // Closes connections past the handshake deadline, closing ones that made
  // no progress for as long, and resets admitted ones that held answer bytes
  // (reportedHeld) while their peer took nothing for the send time-out.
  void CloseStalledConnections(int64_t now);
  // For a connection whose send clock reached kSendQueueLookNs before the
  // send time-out: looks at the kernel's send queue, once before the
  // time-out and again from it on. The bytes it and the kernel hold for a
  // peer that took none of them between two looks, the second at or past
  // the time-out; else 0, after moving its clock on when it holds nothing
  // or its peer took bytes from the kernel since the last look.
  size_t StoppedTaking(RemotingConnection& connection, int64_t now, int64_t sendTimeout);
  bool ReadSocket(int socket);
  // Pumps the connection and hands its new requests to the request callback.
  void PumpConnection(RemotingConnection& connection, const uint8_t* bytes, size_t count);
  // The part of a pump every driver of a transport shares: OnData, then the
  // new requests counted as pending and what the connection holds (with
  // their reserve) reported to the budget, before any handler runs.
  void PumpTransport(RemotingConnection& connection, const uint8_t* bytes, size_t count,
                     std::vector<std::unique_ptr<RemotingRequest>>& requests);
  // What changed what a connection holds, for its send clock.
  enum class HeldChange {
    // A pump of the peer's bytes: what it adds (PING ACKs, pongs, answers
    // written at once) is not counted as made.
    kRead,
    // A pump without bytes (completions, streamed pieces, events), or
    // output dropped.
    kMade,
    // A send that moved bytes.
    kSent,
  };
  // Reports the connection's unsent output and what its transports hold;
  // starts the send time-out when the connection begins to hold something,
  // and again after a send that left it holding less than heldToBeat.
  // streamed: bytes of streamed bodies a pump of the peer's bytes pulled,
  // counted as made.
  void ReportHeldAnswers(RemotingConnection& connection, HeldChange change,
                         uint64_t streamed = 0);
  // Gives freed memory back to the system when a connection that held much
  // closed, at most once per kTrimIntervalNs.
  void ReturnFreedMemory(int64_t now);
  bool WriteSocket(RemotingConnection& connection);
  // What the loop and every driver of a connection do when its peer took
  // count bytes of the unsent output (count > 0): marks that the peer took
  // output (for requests and events), drops what went out and reports to
  // the budget. True when requests were held back until the peer took
  // output.
  bool TookOutput(RemotingConnection& connection, size_t count);
  void FlushWritableSockets(const std::vector<int>& writable);
  // Sends what the pumps of this turn produced.
  void FlushProducedOutput();
  // Looks at the completion queue for a short time; true once it holds a
  // request.
  bool SpinForCompletions() const;
  void CloseDrainedConnections();
  void CloseConnection(RemotingConnection& connection);
  // The part of closing every driver of a connection shares: takes it out of
  // the maps, the budget and the subscriber lists (with notices), and empties
  // its event queue; the record itself stays with its owner.
  void UnfileConnection(RemotingConnection& connection);
  void DrainCompletedRequests();
  // Answers a completed request at once, or keeps it waiting in order behind
  // the connection's waiting answers: while the answer bytes the host holds
  // (AnswerBudget::Made) are past kHostAnswerBudget, an answer is measured
  // first and waits when it would take them past kHostAnswerCeiling.
  void AnswerOrDefer(RemotingConnection& connection, std::unique_ptr<RemotingRequest> request);
  void AnswerRequest(RemotingConnection& connection, std::unique_ptr<RemotingRequest> request);
  // Writes the waiting answers that fit now, each connection's in order.
  void AnswerDeferredRequests();
  // Pumps the connections that held a request back for the requests' trees
  // while they are under kHostRequestBytes.
  void PumpHeldBackRequests();
  // Drops the waiting answers of a connection that closes.
  void DropDeferredAnswers(RemotingConnection& connection);
  struct DeferredAnswer;
  // The bytes a completed request's answer will have as its transport
  // writes it, counted up to limit (more: past it); 0 for a streamed one
  // (its pieces stay within the output bound) and for one past
  // kMaxAnswerBytes (a short failure goes instead).
  // What it makes to measure one is kept on the result, which is sent as it
  // stands, only when its buffer (cut to it past limit) fits; else freed.
  size_t AnswerSize(RemotingRequest& request, size_t limit);
  // What answers may still make under kHostAnswerCeiling; SIZE_MAX under
  // kHostAnswerBudget.
  size_t AnswerRoom() const;
  // True when the request's answer may be written now; else what waiting
  // knows of its size grows.
  bool AnswerFits(RemotingRequest& request, DeferredAnswer& waiting);
  void StartClosing(RemotingConnection& connection);
  uint32_t DrawId();
  void DiscardQueues();
  void DeleteFactories();
  // Counts the result (HoldResult), appends it to the completion queue and
  // wakes the loop; after Stop the request is dropped with its context.
  // Any thread.
  void QueueCompletion(std::unique_ptr<RemotingRequest> request);
  // Counts the trees of a completed request's result until its answer is
  // written or dropped; one that would take the results past
  // kHostResultTreeBytes (unless none are held) is dropped, a short
  // failure in its place. A batch's result is kept: its items are bytes
  // counted apart. Any thread.
  void HoldResult(RemotingRequest& request);
  // Writes a completed request's answer where its call returned, so the
  // server thread only sends it: a successful plain result without a stream,
  // written as its transport would write it (SerializeResult sends it as it
  // stands) within the room of the result pool, its tree freed and its share
  // moved to the written bytes. One that does not fit, is refused by its
  // format, or comes while the answers made are past kHostAnswerBudget, is
  // left to the server thread as before. Any thread.
  void WriteAnswerAhead(RemotingRequest& request);
  // Calls the function through its REST adapter when it has one; false when
  // it has none.
  bool ExecuteRestCall(RemotingResult& result, const FunctionDescription& function,
                       RemotingRequestContext* context, uint32_t contextTypeId,
                       void* preparedArguments, uint32_t connectionId);
  // The route path of a call's function, or its name without a route.
  std::string CallTarget(const RpcCall& call);

  // Bytes of one read; server thread only.
  std::vector<uint8_t> readBuffer_;
  // Sockets whose output grew in this turn, and the list being flushed;
  // server thread only.
  std::vector<int> produced_;
  std::vector<int> flushing_;
  // Completions taken from the queue in one drain; server thread only.
  std::deque<std::unique_ptr<RemotingRequest>> completing_;
  // Requests handed to the callback and not yet taken back; server thread
  // only.
  size_t requestsInFlight_ = 0;
  // Answers the connections' transports hold unsent; server thread only.
  AnswerBudget heldAnswers_;
  std::shared_ptr<BatchAnswerPool> batchAnswers_ = std::make_shared<BatchAnswerPool>();
  std::shared_ptr<RequestTreePool> requestTrees_ = std::make_shared<RequestTreePool>();
  std::shared_ptr<ResultTreePool> resultTrees_ = std::make_shared<ResultTreePool>();
  // heldAnswers_.MadePastBudget() as the server thread saw it at its last
  // pass, for the threads that write answers ahead (a pass late at most:
  // what they write is counted in resultTrees_ either way).
  std::atomic<bool> answersPastBudget_{false};
  std::shared_ptr<StreamBytesPool> streamBytes_ = std::make_shared<StreamBytesPool>();
  // Connections with heldForTrees set; server thread only.
  size_t heldForTrees_ = 0;
  // Completed requests whose answers wait for room (AnswerOrDefer), in the
  // order they came back; server thread only.
  struct DeferredAnswer {
    std::unique_ptr<RemotingRequest> request;
    uint32_t connectionId = 0;
    // The answer's size when exact, else the least it is (0: not measured).
    size_t bytes = 0;
    bool exact = false;
  };
  std::deque<DeferredAnswer> deferredAnswers_;
  // A connection that held more than its output bound closed since the
  // last trim (loop clock, nanoseconds); server thread only.
  bool trimDue_ = false;
  int64_t lastTrim_ = 0;
  // malloc_trim calls so far; written by the server thread, read by tests.
  std::atomic<size_t> trims_{0};
  int listenSocket_ = -1;
  // eventfd written by WakeServerThread, drained by the server thread.
  int wakeFd_ = -1;
  std::mutex wakeMutex_;
  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};
  // Written by InitializeRegistry only.
  std::vector<sockaddr_in> localAddresses_;

  // Scratch list of ConnectionToEvict; server thread only.
  std::vector<RemotingConnection*> evictionCandidates_;
  // Evictions at the cap not yet logged, and the loop clock (nanoseconds)
  // of the last line about them once there was one; server thread only.
  size_t unloggedEvictions_ = 0;
  bool evictionLogged_ = false;
  int64_t lastEvictionLog_ = 0;

  // Server thread only.
  std::map<int, std::unique_ptr<RemotingConnection>> connections_;
  std::map<RemotingTransport*, RemotingConnection*> connectionsByTransport_;
  std::map<uint32_t, RemotingConnection*> connectionsById_;
  std::map<const EventDescription*, std::vector<RemotingConnection*>> subscribers_;

  // Fired-event queue, at most kMaxQueuedEvents; guarded by firedEventMutex_.
  std::deque<std::shared_ptr<FiredEvent>> firedEvents_;
  // Payload bytes of the queued events (FiredEvent::queuedBytes each); at
  // most kHostFiredEventBytes, or one event, while takingFiredEvents_.
  // Guarded by firedEventMutex_.
  size_t firedEventBytes_ = 0;
  // Set while the server thread runs to take the queue: only then does a
  // publisher wait for bytes (before the thread starts, the thread that
  // will start it may be the publisher). Guarded by firedEventMutex_.
  bool takingFiredEvents_ = false;
  std::mutex firedEventMutex_;
  // Signalled when the queue is taken or discarded.
  std::condition_variable firedEventTaken_;

  // Completed requests waiting for the server thread; guarded by
  // completionMutex_.
  std::deque<std::unique_ptr<RemotingRequest>> completions_;
  // Set while a loop runs that will answer completions.
  bool acceptingCompletions_ = false;
  std::mutex completionMutex_;
  // Set with every completion queued, cleared when the loop takes the
  // queue; read without the lock by the spinning loop, which takes the queue
  // under completionMutex_ anyway: a stale value only shortens or lengthens
  // a spin.
  std::atomic<bool> completionsWaiting_{false};

  // Protocol name to factories in descending priority; every factory is
  // filed under "". Owned; guarded by factoryMutex_.
  std::unordered_map<std::string, std::vector<RemotingTransportFactory*>> factories_;
  std::mutex factoryMutex_;

  // Written during set-up and by Stop, read on the server thread.
  std::shared_ptr<RemotingAuthSettings> authSettings_;
  bool admitWithoutSettings_ = false;

  RemotingRequestCallback requestCallback_;
  std::mutex callbackMutex_;
  SubscriptionObserver subscriptionObserver_;
  std::mutex observerMutex_;

  RemotingApiInfo apiInfo_;

  // Guarded by routeMutex_.
  uint32_t routeGeneration_ = 0;
  std::unordered_map<const FunctionDescription*, std::shared_ptr<RestRoute>> restRoutes_;
  std::mutex routeMutex_;

  // Minimal-standard engine; server thread only.
  std::minstd_rand idGenerator_;
  std::atomic<int64_t> idleTimeout_{kDefaultIdleTimeoutNs};
  std::atomic<int64_t> handshakeTimeout_{kDefaultHandshakeTimeoutNs};
  std::atomic<int64_t> sendTimeout_{kSendTimeoutNs};
  std::atomic<bool> stopFlag_{false};
  bool running_ = false;
  bool threadStarted_ = false;
};

}  // namespace Kest
