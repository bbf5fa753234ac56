// RemotingConnection: one accepted socket of the local API with its outermost
// transport, its output buffer and its event queue. Owned by the server's map
// of connections by socket; only the server thread touches it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "remoting/server/RemotingTransport.h"

namespace Kest {

struct EventDescription;
struct FiredEvent;

// One event in a connection's queue with the bytes counted for it there:
// its shared wire bytes in the form the subscriber had when it was fired,
// sent as they are; null when the transport makes its message as it sends
// it (RemotingTransport::SendQueuedEvent).
struct QueuedEvent {
  std::shared_ptr<FiredEvent> fired;
  EventWireBytes bytes;
  size_t Size() const { return bytes != nullptr ? bytes->size() : 0; }
};

// RemotingConnection::queuedAtLook before the first look.
inline constexpr size_t kNotLooked = SIZE_MAX;

struct RemotingConnection {
  RemotingConnection() = default;
  RemotingConnection(const RemotingConnection&) = delete;
  RemotingConnection& operator=(const RemotingConnection&) = delete;
  // Closes the socket; the transport chain goes with the record.
  ~RemotingConnection();

  // Non-blocking; -1 once closed.
  int socket = -1;
  sockaddr_in peerAddress{};
  // FormatPeerAddress of peerAddress.
  std::string peer;
  // Random, non-zero, unique among open connections.
  uint32_t connectionId = 0;
  // Name under which the connection last authenticated.
  std::string userName;
  // Most bytes the next read may take; 0 stops reading. Set through OnData.
  uint32_t receiveSize = 4096;
  // Bytes produced by the transport; the first outputSent of them went out.
  std::vector<uint8_t> output;
  size_t outputSent = 0;
  // Events this connection subscribed to, in subscription order.
  std::vector<const EventDescription*> subscriptions;
  // Events waiting to be sent, oldest first; at most kMaxConnectionEvents.
  // A FiredEvent's reference count is the number of queues holding it.
  std::deque<QueuedEvent> events;
  // The sum of the queued events' Size(); at most kMaxConnectionEventBytes.
  size_t eventBytes = 0;
  // The peer took output since the last event entered the connection's
  // output; set by sends that move bytes (RemotingServer::TookOutput). Past
  // the host's answer budget a connection without it, or with events still
  // queued or not yet in its output, has not taken its last event: it gets
  // no new fire, and its queued events wait.
  bool tookSinceEvent = true;
  // An event was lost for this connection (its queue was full, or the host
  // past its budget) and logged; later losses are not.
  bool lostEventLogged = false;
  // Steady-clock nanoseconds of the accept or the last pump.
  int64_t lastActivity = 0;
  // Steady-clock nanoseconds of the accept.
  int64_t acceptedAt = 0;
  // Steady-clock nanoseconds of the last read that brought bytes, or of the
  // accept: at the cap, once no unadmitted connection is left whose peer sent
  // nothing, the one heard from longest ago makes room, so that one in the
  // middle of its handshake or request is not the first to go. Server thread.
  int64_t lastHeard = 0;
  // Steady-clock nanoseconds from which the send time-out counts: the last
  // send that left the connection holding less than heldToBeat, the last
  // completed request or written waiting answer, the moment the connection
  // began to hold answer bytes (reportedHeld from 0), or the last look that
  // found the peer took bytes (set back so that the next look comes
  // kSendQueueLookNs later). While requests are out (pendingRequests) the
  // connection is not timed. Once closing, the handshake deadline counts
  // from the start of closing and from such sends instead. Server thread.
  int64_t lastSendProgress = 0;
  // Steady-clock nanoseconds of the last restart of the send clock or of the
  // last look that found the peer took bytes: a look that finds it took
  // nothing resets the connection only a time-out after it. Server thread.
  int64_t lastTook = 0;
  // Bytes received before any factory recognised the protocol; at most
  // kMaxProtocolProbeBytes.
  std::vector<uint8_t> firstBytes;
  // The outermost transport; null until the first bytes arrive.
  std::unique_ptr<RemotingTransport> transport;
  // Requests handed to the request callback and not yet completed.
  uint32_t pendingRequests = 0;
  // Completed requests whose answers wait for room under the host's answer
  // ceiling (RemotingServer::AnswerOrDefer). Their reserves are not timed:
  // the send clock counts from when an answer is written.
  uint32_t deferredAnswers = 0;
  // Set by the transport through OnData: pump again in about 10 ms, or as
  // soon as the socket takes more when the last pump produced output.
  bool pollAgain = false;
  // The last pump added output.
  bool pumpProduced = false;
  // A request of the connection passed the access decision (its transport's
  // HasAdmittedRequest); from then on no deadline and no eviction applies,
  // however many of its later requests are refused. Final.
  bool admitted = false;
  // The peer ended its side (recv gave 0): the socket is not read again;
  // the transport answers what came before and then stops reading
  // (RemotingTransport::EndOfInput). Final.
  bool peerEnded = false;
  // No more reading; the connection is being closed. Final.
  bool closing = false;
  bool sendShutDown = false;
  // The peer took output since the connection's last request went out; set
  // by sends that move bytes, cleared when requests go out. Past the host's
  // answer budget a connection without it gets no new request.
  bool tookSinceRequest = true;
  // Its transports held a request back while the requests' trees were past
  // kHostRequestBytes: pumped again once they are under it.
  bool heldForTrees = false;
  // What the connection last reported to the server's AnswerBudget: its
  // unsent output and what its transports hold.
  size_t reportedHeld = 0;
  // The part of it that reserves for requests out (AnswerBytesReserved).
  size_t reportedReserved = 0;
  // The kernel's send queue (bytes) when the send time-out last looked at
  // it; kNotLooked since lastSendProgress was last restarted.
  size_t queuedAtLook = kNotLooked;
  // Bytes written to the socket since that look (or the restart): with the
  // queue then and now, what the peer took in between.
  size_t sentSinceLook = 0;
  // Bytes that pumps of the peer's own frames added since that look (PING
  // ACKs, pongs), with those of earlier ones it may not have taken at the
  // look: the peer's taking them proves nothing.
  size_t repliesSinceLook = 0;
  // What a send must leave the connection holding less of for its peer to
  // count as having taken answer bytes: the least it held since the clock
  // last restarted, raised by what the host made since (answers, streamed
  // pieces, events), not by what the peer's own bytes called for (a PING
  // ACK, a pong): sending those proves nothing of the peer. SIZE_MAX from a
  // restart to the next report. Server thread.
  size_t heldToBeat = 0;
  // The largest such report: the allocator is asked to give memory back
  // once a connection that held more than its output bound closes.
  size_t mostHeld = 0;
  // Bytes read from the socket: as after holding much, the allocator is
  // asked to give memory back once a connection that read more than its
  // output bound closes (what it buffered on the way in is freed then).
  // Server thread.
  uint64_t bytesRead = 0;

  // Requests out or answers waiting: the connection is not idle, and it
  // closes only once they are answered or dropped.
  bool Answering() const { return pendingRequests != 0 || deferredAnswers != 0; }
  // Bytes produced and not yet sent.
  size_t Unsent() const { return output.size() - outputSent; }
  // Starts the send time-out again at now (steady-clock nanoseconds), with
  // no look at the kernel's send queue yet and nothing held since.
  void RestartSendClock(int64_t now) {
    lastSendProgress = now;
    lastTook = now;
    queuedAtLook = kNotLooked;
    sentSinceLook = 0;
    repliesSinceLook = 0;
    heldToBeat = SIZE_MAX;
  }
  // What the connection holds for its peer now: its unsent output and what
  // its transports hold.
  size_t Held() const {
    return Unsent() + (transport != nullptr ? transport->AnswerBytesHeld() : 0);
  }
};

// How long an admitted connection may hold answer bytes (unsent output,
// answers and events its transports hold, TLS plaintext among them, or
// bytes in the kernel's send queue) while its peer takes nothing, before it
// is reset, as a server's send time-out does: a peer that stopped reading
// would otherwise keep its answers in memory and its slot for as long as it
// keeps the connection.
//
// The clock (lastSendProgress) restarts when a send leaves the connection
// holding less than before (heldToBeat), when a request completes, and when
// the connection begins to hold; control frames sent in reply to the peer
// (PING ACKs, pongs) do not restart it. A connection with a request still
// out is never timed, nor one that holds only the reserves of answers that
// wait for room (RemotingServer::AnswerOrDefer). The kernel's send queue is
// looked at kSendQueueLookNs (5 s) after the clock restarted and again at
// the time-out: the peer took the queue at the first look and what was
// written since, less the queue at the second. A connection whose peer took
// nothing between the two looks but replies to its own frames is reset at
// the time-out; one whose peer took more is looked at again every 5 s, and
// reset once it took nothing for a time-out (lastTook).
inline constexpr int64_t kSendTimeoutNs = 60'000'000'000;
// Time between two looks at a connection's kernel send queue.
inline constexpr int64_t kSendQueueLookNs = 5'000'000'000;

// Most bytes read before the protocol must be decided: while no factory
// recognises the first bytes, one may still do so, and no line end has
// arrived, reading goes on up to this count (a request line of HTTP may be
// long, and may come in pieces).
inline constexpr size_t kMaxProtocolProbeBytes = 16384;

}  // namespace Kest
