// What peers can make the host hold: every host-wide bound, each derived
// from those it rests on, and AnswerBudget, the sums the socket loop keeps
// against them. remoting/README.md ("What peers can make the host hold")
// gives the whole figure (kHostHeldBytes) and how it was measured.
//
// AnswerBudget: what one server's connections hold for their peers. The
// socket loop reports what each connection holds, whatever its protocol:
// the bytes waiting for the socket (ciphertext inside TLS) and what its
// transports keep (RemotingTransport::AnswerBytesHeld), with a reserve for
// each request out whose answer has not come back (its size is not known
// before it is made). The shared bytes of fired events that connection
// queues or transports still hold count once for the host, however many
// connections hold them (FiredEvent::WireBytes). Two sums are kept:
// - Counted: answers made, event bytes and reserves. Past kHostAnswerBudget
//   (CountedPastBudget) a connection whose peer has taken nothing since its
//   last request went out gets no new request, and one whose peer has not
//   taken its last event gets no new event.
// - Made: the answer bytes alone. Past kHostAnswerBudget (MadePastBudget)
//   an answer is measured before it is written (a result's text made to
//   measure it is the one written; a JSON-RPC call's item and a WAMP reply
//   are written anew), and one that would take Made past
//   kHostAnswerCeiling waits, its result kept, until it fits
//   (RemotingServer::AnswerOrDefer); the trees of results, from their
//   calls' return until written, are held to kHostResultTreeBytes.
//
// Server thread only (BatchAnswerPool: any thread).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Kest {

// Most connections served at once; more wait in the listen backlog. At the
// cap a new connection evicts one never admitted: of those with a request
// refused before the access decision let it in, the one heard from longest
// ago; else the oldest whose peer sent nothing; else the one heard from
// longest ago.
inline constexpr size_t kMaxConnections = 62;
// Largest serialized answer sent; a larger one is replaced by a failure with
// HTTP status 500 and kAnswerTooLargeMessage. Far beyond any answer of the
// API, and a bound on what one small request can make the host build.
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;
// Unsent output above which a connection is not read (the kernel pushes
// back on the peer) and its transports produce no more: the bound of what
// one connection's answers hold in memory.
inline constexpr size_t kMaxUnsentOutput = size_t{1} << 20;
// Counted for each request out until its answer comes back, from before its
// handler runs, so that a burst of requests from many connections meets the
// budget before their answers exist. (A transport reserves more for a peer
// that reads nothing.)
inline constexpr size_t kAnswerReserve = size_t{512} << 10;
// Counted bytes of the whole host before peers that do not read get no new
// requests or events: 64 requests out reach it with nothing held.
inline constexpr size_t kHostAnswerBudget = 64 * kAnswerReserve;
// Most answer bytes the host makes for all peers (Made): the budget, an
// answer at the bound written while under it, and room for a reader's
// answer at the bound beside them.
inline constexpr size_t kHostAnswerCeiling = kHostAnswerBudget + 2 * kMaxAnswerBytes;
// Most answer bytes that the JSON-RPC batches of all connections keep while
// their calls run on job threads, before their answers are written: one
// batch at the answer bound and the budget beside it.
inline constexpr size_t kHostBatchAnswerBytes = kMaxAnswerBytes + kHostAnswerBudget;
// Part of kHostBatchAnswerBytes that results never take: the room a batch
// takes for its error items as it starts (one for each call, before any
// runs) comes from the whole pool, results only from what they leave of it,
// so that a batch starts while others keep their results. A batch whose
// room the pool cannot give is answered at once with one short error.
inline constexpr size_t kBatchStartReserve = size_t{4} << 20;
// Most events in the server's fired-event queue; a publisher waits beyond.
inline constexpr size_t kMaxQueuedEvents = 1024;
// Most heap bytes of the payload trees (BindingProperty::TreeBytes of each
// event's copy) in the server's fired-event queue while the server thread
// runs: a publisher whose event does not fit waits until the server thread
// takes the queue, as at kMaxQueuedEvents, since an event must reach every
// subscriber that can take it. An empty queue takes any one event, so the
// host always makes progress. The queue is taken whole, and the batch the
// server thread fans out holds as much again until each event's forms are
// made: twice the bound in kHostHeldBytes.
inline constexpr size_t kHostFiredEventBytes = size_t{32} << 20;
// Most events queued on one connection.
inline constexpr size_t kMaxConnectionEvents = 1024;
// Most wire bytes of the events queued on one connection: one event of the
// largest answer with its framing fits, so any event the host can send
// reaches a connection whose queue is empty; what a peer that does not read
// keeps queued stays within it.
inline constexpr size_t kMaxConnectionEventBytes = kMaxAnswerBytes + kMaxUnsentOutput;
// The forms one event can be made in (EventForm): two delivery modes, the
// structure named after the event or the WAMP EVENT message, each in three
// formats, framed with or without the "wamp" subprotocol.
inline constexpr size_t kEventForms = 12;
// Event bytes beside the answers made: they count within the budget, and
// past it only a peer that took its last event gets a new one, so the
// budget and one event of each form being taken.
inline constexpr size_t kHostEventBytes =
    kHostAnswerBudget + kEventForms * kMaxConnectionEventBytes;
// Heap bytes of the value trees that requests made on the way in (their
// bound arguments and the copies conversion makes of them, RequestTreeBytes)
// from binding until they ran. Past it no new request is taken: HTTP/1.1
// and WebSocket peers' requests wait in their sockets, a new HTTP/2 stream
// is refused (REFUSED_STREAM, which clients retry). An empty pool lets any
// one request in, so the host always makes progress: the bound and the one
// request let in past it. A 64 KiB body makes trees of a few MiB (tens with
// YAML aliases, remoting/README.md), so a few such requests run at once,
// and thousands of ordinary ones.
inline constexpr size_t kHostRequestBytes = size_t{64} << 20;
// Heap bytes of the value trees of results (ResultTreeBytes) from when their
// calls return until their answers are written or dropped: on their way to
// the server thread (the jobs that make them may outrun it) and while their
// answers wait for room under kHostAnswerCeiling. A result that would take
// them past it is dropped where its call returned, and a short failure goes
// in its place (kResultPoolBusyMessage, HTTP 503): its call ran. With
// nothing held any one result is kept whole, however large. New requests
// are not held back for it, so a peer that reads is still served while
// others' answers wait.
// As large as the ceiling: as much may wait as was made, so that the
// answers of the requests out when the ceiling is reached (about 64, the
// budget's reserves) wait whole; a dozen of the largest settings answers
// (a 4 MiB file of empty maps makes a tree of 13 MiB).
inline constexpr size_t kHostResultTreeBytes = kHostAnswerCeiling;
// Heap bytes of what HTTP/2 streams keep until their requests are
// answered: each one's field map (its names and values and
// kFieldEntryBytes an entry) and its buffered body (its bytes, or the
// content-length it declared), from its header block until its request is
// answered, it is closed or reset, or its connection goes. Past it a new stream
// whose header block does not end it is refused once its caller passed the
// access decision (REFUSED_STREAM, which clients retry; a stranger's gets
// its 401 as ever) and DATA that does not fit resets its stream the same way;
// a stream's window is given back only while the pool is under it. Without
// it, 62 connections of 100 streams (a 64 KiB header list and a 64 KiB body
// each) keep 775 MiB. 512 streams at both bounds, five connections' worth,
// fill it: far more than clients keep open while they send, and a small
// term of kHostHeldBytes. Requests whole at their header block are
// dispatched at once and never wait for it, but count in it all the same,
// fitting or not (a connection has kMaxRequestsOut out and the rest of its
// streams waiting).
inline constexpr size_t kHostStreamBytes = size_t{64} << 20;
// What one entry of a field map costs beside its name and value: the hash
// node with its two strings, its bucket and the two texts' allocations.
inline constexpr size_t kFieldEntryBytes = 128;
// What one connection that writes answers keeps beside what is counted: its
// output's sent part and spare capacity, the TLS layer's plaintext and its
// records waiting in the memory BIO, each up to about the output bound.
inline constexpr size_t kConnectionBufferBytes = 4 * kMaxUnsentOutput;
// Telemetry events that callers posted, waiting for their batch, and the
// batch on its way to the collector until its send returns (the services'
// EventCollector): each event counted as its tree and its part of the
// batch's JSON body, so the body made for a send is within it too. Past it
// an event is dropped. A stalled collector holds a batch up to the request
// time-out while the queue fills again.
inline constexpr size_t kHostTelemetryEventBytes = size_t{32} << 20;
// Trace records waiting for the tracing worker's next pass (services'
// Tracing): each counted as its record, its texts and its queue slot when
// it is queued; the worker takes them all at once. Past it a record is
// dropped and counted, and the count is written into the trace with the
// next batch. The batch the worker writes holds as much again: twice the
// bound in kHostHeldBytes. A pass comes every 100 ms, so the bound lets
// through 320 MiB of records a second.
inline constexpr size_t kHostTraceRecordBytes = size_t{32} << 20;
// The host's whole figure for its peers, besides the value trees of
// results their calls are still making, the one request let in past
// kHostRequestBytes, the one result kept past kHostResultTreeBytes, the
// one fired event let into an empty queue past kHostFiredEventBytes and
// what HTTP/2 requests whole at their header block keep past
// kHostStreamBytes: the pool of batches, the answers made, the events, the
// requests' trees, the trees of results not yet written, what open HTTP/2
// streams keep until answered, every connection's buffers, the telemetry
// events, the payloads of fired events and the trace records (each queue
// with the batch taken from it).
inline constexpr size_t kHostHeldBytes = kHostBatchAnswerBytes + kHostAnswerCeiling +
                                         kHostEventBytes + kHostRequestBytes +
                                         kHostResultTreeBytes + kHostStreamBytes +
                                         kMaxConnections * kConnectionBufferBytes +
                                         kHostTelemetryEventBytes + 2 * kHostFiredEventBytes +
                                         2 * kHostTraceRecordBytes;
// The figures remoting/README.md gives: a change above changes them there.
static_assert(kHostAnswerBudget == size_t{32} << 20 && kHostAnswerCeiling == size_t{160} << 20 &&
                  kHostBatchAnswerBytes == size_t{96} << 20 &&
                  kHostEventBytes == size_t{812} << 20 && kHostStreamBytes == size_t{64} << 20 &&
                  kHostHeldBytes == size_t{1764} << 20,
              "remoting/README.md gives these figures");

class AnswerBudget {
 public:
  // Replaces what a holder reported last (kept by the holder in reported) by
  // bytes.
  void Report(size_t& reported, size_t bytes) {
    total_ = total_ - reported + bytes;
    reported = bytes;
  }
  // The same for the part of a holder's bytes that are reserves for
  // requests out, not bytes made.
  void ReportReserved(size_t& reported, size_t bytes) {
    reserved_ = reserved_ - reported + bytes;
    reported = bytes;
  }
  // Counts the shared bytes of an event's form from when they are made
  // until the last holder lets them go.
  void HoldEventBytes(size_t bytes) {
    total_ += bytes;
    eventBytes_ += bytes;
  }
  void ReleaseEventBytes(size_t bytes) {
    total_ -= bytes;
    eventBytes_ -= bytes;
  }
  // Answers made, event bytes and reserves.
  size_t Counted() const { return total_; }
  // True once Counted reaches kHostAnswerBudget: requests and events are
  // held back.
  bool CountedPastBudget() const { return total_ >= kHostAnswerBudget; }
  // The shared event bytes held (part of Counted).
  size_t EventBytes() const { return eventBytes_; }
  // The answer bytes made and held: Counted without event bytes and
  // reserves.
  size_t Made() const {
    const size_t apart = eventBytes_ + reserved_;
    return total_ > apart ? total_ - apart : 0;
  }
  // True once Made reaches kHostAnswerBudget: answers are measured against
  // kHostAnswerCeiling.
  bool MadePastBudget() const { return Made() >= kHostAnswerBudget; }

 private:
  // Sum of the holders' last reports and the shared event bytes.
  size_t total_ = 0;
  size_t eventBytes_ = 0;
  size_t reserved_ = 0;
};

// Bytes held by all requests of one kind against a host-wide bound. Any
// thread.
template <size_t kBound>
class HostBytePool {
 public:
  // Takes bytes when they fit with leaving bytes still free; false leaves
  // the pool as it was.
  bool Take(size_t bytes, size_t leaving = 0) {
    size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held > kBound || bytes > kBound - held || leaving > kBound - held - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  // Takes bytes whether they fit or not: what was made before it could be
  // measured (a request's trees, the one request let through past the bound).
  void TakeAnyway(size_t bytes) { held_.fetch_add(bytes, std::memory_order_relaxed); }
  void Give(size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  // What is left to take.
  size_t Room() const {
    const size_t held = held_.load(std::memory_order_relaxed);
    return held < kBound ? kBound - held : 0;
  }
  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  // True once the bound is reached: nothing more is let in. An empty pool
  // is never past it, so one request always gets through.
  bool PastBound() const { return Room() == 0; }

 private:
  std::atomic<size_t> held_{0};
};

// The answer bytes that running batches keep, against kHostBatchAnswerBytes.
using BatchAnswerPool = HostBytePool<kHostBatchAnswerBytes>;
// The bytes of the trees requests made on the way in, against
// kHostRequestBytes.
using RequestTreePool = HostBytePool<kHostRequestBytes>;
// The bytes of the trees of results not yet written, against
// kHostResultTreeBytes.
using ResultTreePool = HostBytePool<kHostResultTreeBytes>;
// What HTTP/2 streams keep until answered, against kHostStreamBytes.
using StreamBytesPool = HostBytePool<kHostStreamBytes>;

// What one request took from a pool; given back when the request goes (its
// answer written, or the request dropped) or earlier through Give.
template <typename Pool>
class HostByteShare {
 public:
  HostByteShare() = default;
  HostByteShare(const HostByteShare&) = delete;
  HostByteShare& operator=(const HostByteShare&) = delete;
  ~HostByteShare() {
    if (pool_ != nullptr) pool_->Give(bytes_);
  }
  // What the share holds.
  size_t Bytes() const { return bytes_; }
  // Takes bytes from pool for this share (one pool per share), when they fit
  // with leaving bytes still free.
  bool Take(const std::shared_ptr<Pool>& pool, size_t bytes, size_t leaving = 0) {
    if (!pool->Take(bytes, leaving)) return false;
    pool_ = pool;
    bytes_ += bytes;
    return true;
  }
  // Takes bytes from pool whether they fit or not.
  void TakeAnyway(const std::shared_ptr<Pool>& pool, size_t bytes) {
    pool->TakeAnyway(bytes);
    pool_ = pool;
    bytes_ += bytes;
  }
  // Gives back bytes of what the share holds.
  void Give(size_t bytes) {
    bytes = std::min(bytes, bytes_);
    if (pool_ != nullptr) pool_->Give(bytes);
    bytes_ -= bytes;
  }

 private:
  std::shared_ptr<Pool> pool_;
  size_t bytes_ = 0;
};

using BatchAnswerShare = HostByteShare<BatchAnswerPool>;
using RequestTreeShare = HostByteShare<RequestTreePool>;
using ResultTreeShare = HostByteShare<ResultTreePool>;
using StreamBytesShare = HostByteShare<StreamBytesPool>;

}  // namespace Kest
