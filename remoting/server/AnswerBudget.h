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
// Server thread only.
#pragma once

#include <cstddef>

namespace Kest {

// Held answer bytes of the whole host before peers that do not read get no
// new requests: eight connections at their own bound of held answers.
inline constexpr size_t kHostAnswerBudget = size_t{32} << 20;
// Counted for each request out until its answer comes back, from before its
// handler runs, so that a burst of requests from many connections meets the
// budget before their answers exist: 64 requests out reach it with nothing
// held. (A transport reserves more for a peer that reads nothing.)
inline constexpr size_t kAnswerReserve = size_t{512} << 10;

class AnswerBudget {
 public:
  // Replaces what a holder reported last (kept by the holder in reported) by
  // bytes.
  void Report(size_t& reported, size_t bytes) {
    total_ = total_ - reported + bytes;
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

 private:
  // Sum of the holders' last reports and the shared event bytes.
  size_t total_ = 0;
  size_t eventBytes_ = 0;
};

}  // namespace Kest
