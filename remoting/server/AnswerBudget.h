// AnswerBudget: the answer bytes that one server's connections hold unsent,
// plus a reserve for each request out whose answer has not come back (its
// size is not known before it is made). The socket loop reports what each
// connection holds, whatever its protocol: the bytes waiting for the socket
// (ciphertext inside TLS) and what its transports hold (RemotingTransport::
// AnswerBytesHeld). Past kHostAnswerBudget a connection whose peer has taken
// nothing since its last request went out gets no new request, so peers that
// never read cannot make the host hold more than about the budget and one
// answer each between them.
//
// The shared bytes of fired events that connection queues or transports
// still hold count too, once for the host however many connections hold
// them (FiredEvent::WireBytes): past the budget a connection whose peer has
// not taken its last event gets no new one.
//
// Answers made for requests already out count as well: once the bytes held
// (events and reserves apart) reach kHostAnswerBudget, an answer is
// measured before it is written (the text made to measure one that fits is
// the one written), and one that would take them past kHostAnswerCeiling
// waits, its result kept, until it fits (RemotingServer::AnswerOrDefer).
//
// Server thread only (BatchAnswerPool: any thread).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace Kest {

// Held answer bytes of the whole host before peers that do not read get no
// new requests: eight connections at their own bound of held answers.
inline constexpr size_t kHostAnswerBudget = size_t{32} << 20;
// Counted for each request out until its answer comes back, from before its
// handler runs, so that a burst of requests from many connections meets the
// budget before their answers exist: 64 requests out reach it with nothing
// held. (A transport reserves more for a peer that reads nothing.)
inline constexpr size_t kAnswerReserve = size_t{512} << 10;
// Most answer bytes the host holds for all peers (events and reserves
// apart): the budget, an answer at its bound (kMaxAnswerBytes, 64 MiB)
// written while under it, and room for a reader's answer at the bound
// beside them.
inline constexpr size_t kHostAnswerCeiling = kHostAnswerBudget + (size_t{128} << 20);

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
  // True once the held bytes and reserves reach kHostAnswerBudget.
  bool Exceeded() const { return total_ >= kHostAnswerBudget; }
  size_t Total() const { return total_; }
  // The shared event bytes held (part of Total).
  size_t EventBytes() const { return eventBytes_; }
  // The answer bytes made and held: Total without event bytes and reserves.
  size_t Made() const {
    const size_t apart = eventBytes_ + reserved_;
    return total_ > apart ? total_ - apart : 0;
  }

 private:
  // Sum of the holders' last reports and the shared event bytes.
  size_t total_ = 0;
  size_t eventBytes_ = 0;
  size_t reserved_ = 0;
};

// Most answer bytes that the JSON-RPC batches of all connections keep while
// their calls run on job threads, before their answers are written: one
// batch at the answer bound (kMaxAnswerBytes, 64 MiB) and the budget beside
// it.
inline constexpr size_t kHostBatchAnswerBytes = size_t{96} << 20;

// The answer bytes that running batches keep, against kHostBatchAnswerBytes.
// Any thread.
class BatchAnswerPool {
 public:
  // Takes bytes when they fit; false leaves the pool as it was.
  bool Take(size_t bytes) {
    size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > kHostBatchAnswerBytes - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  // What is left to take.
  size_t Room() const { return kHostBatchAnswerBytes - held_.load(std::memory_order_relaxed); }
  size_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::atomic<size_t> held_{0};
};

// What one request took from a pool; given back when the request goes (its
// answer written, or the request dropped).
class BatchAnswerShare {
 public:
  BatchAnswerShare() = default;
  BatchAnswerShare(const BatchAnswerShare&) = delete;
  BatchAnswerShare& operator=(const BatchAnswerShare&) = delete;
  ~BatchAnswerShare() {
    if (pool_ != nullptr) pool_->Give(bytes_);
  }
  // What the share holds.
  size_t Bytes() const { return bytes_; }
  // Takes bytes from pool for this share (one pool per share).
  bool Take(const std::shared_ptr<BatchAnswerPool>& pool, size_t bytes) {
    if (!pool->Take(bytes)) return false;
    pool_ = pool;
    bytes_ += bytes;
    return true;
  }

 private:
  std::shared_ptr<BatchAnswerPool> pool_;
  size_t bytes_ = 0;
};

}  // namespace Kest
