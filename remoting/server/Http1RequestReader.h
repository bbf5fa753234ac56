// The request side of one HTTP/1.1 connection: buffers the received bytes in
// a ring buffer of fixed capacity and frames them into requests, one at a
// time, with the policy of the transport (limits, error answers, skipping
// the body of a request answered early, streaming a body as it arrives). It
// knows nothing of routes or sockets: the transport reads a head, resolves
// it, then asks for the body in the form the route wants. Server thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RingBuffer.h"
#include "remoting/server/Http1Parser.h"

namespace Kest {

// Receiving end of a streamed request body (the transport's StreamPipe).
class RequestBodySink {
 public:
  virtual ~RequestBodySink() = default;
  virtual uint32_t WritableSize() = 0;
  // Returns the count taken.
  virtual uint32_t Write(const void* bytes, uint32_t count) = 0;
};

// A streamed body is moved in steps of at most this many bytes.
constexpr uint32_t kStreamStep = 16384;

class Http1RequestReader {
 public:
  enum class Status { NeedMore, Ready, Failed };
  enum class StreamStatus { Open, Finished, Failed };

  // The error answer for a request that cannot be read.
  struct Failure {
    int32_t status = 0;
    std::string_view errorCode;
    std::string_view message;
  };

  // bufferSize: the input capacity, the largest buffered request (head and
  // body) and the largest chunk.
  explicit Http1RequestReader(uint32_t bufferSize);

  // Room for received bytes; 0 once stopped.
  uint32_t FreeSpace() const;
  // Buffers received bytes (at most FreeSpace; the rest is dropped). Bytes of
  // a body being skipped are dropped as they arrive.
  void Append(std::span<const uint8_t> bytes);
  uint32_t Buffered() const { return input_.GetReadableSize(); }
  bool IsStopped() const { return state_ == State::Stopped; }
  // Takes no further input and drops what is buffered.
  void Stop();
  bool IsStreaming() const { return state_ == State::Streaming; }
  // A head has been read and waits for ReadBody, StartStream or SkipBody.
  bool HasHead() const { return state_ == State::HeadRead; }
  // The "content-length" of the head read last, 0 without one.
  uint64_t ContentLength() const { return contentLength_; }

  // Reads the next request head. Ready: head and framing are filled. Failed:
  // answer failure; on 400 (also for both content-length and
  // transfer-encoding, and for a content-length that is not one decimal
  // number, blanks after it apart) the reader stops, on 501 the request's
  // body is skipped when its length is known, else (and on a 417 with a
  // body) the reader stops.
  Status ReadHead(RequestHead& head, RequestFraming& framing, Failure& failure);

  // Reads a buffered body (content-length or chunked) after ReadHead; trailer
  // fields are added to headers. sendContinue is set once per request when
  // the peer waits for "100 Continue". Failed: answer failure; the reader
  // has stopped.
  Status ReadBody(std::string& body, HttpFieldMap& headers, bool& sendContinue, Failure& failure);

  // Starts streaming the body after ReadHead: the head is consumed and
  // FeedStream moves the body on as it arrives. Failed: as ReadBody.
  Status StartStream(bool& sendContinue, Failure& failure);
  // Moves buffered body bytes into sink. Finished once the content-length is
  // reached or the last chunk and its trailers are read (nothing after them
  // is taken); Failed on broken chunk framing, after which the reader stops.
  StreamStatus FeedStream(RequestBodySink& sink);

  // Ends a request answered before its body was read: a body of known
  // content-length is dropped, a request without one is done, anything else
  // (chunked, a request with "expect") stops the reader.
  void SkipBody();

 private:
  enum class State { Idle, HeadRead, Streaming, Skipping, Stopped };

  // The first limit buffered bytes: a view of the ring when they do not wrap
  // around its end, else a copy in scratch_.
  std::span<const uint8_t> Peek(uint32_t limit = UINT32_MAX);
  void Consume(uint64_t count);
  bool SendContinueOnce();
  Status Fail(Failure& failure, int32_t status, std::string_view code, std::string_view message);

  std::vector<uint8_t> storage_;
  RingBuffer input_;
  std::vector<uint8_t> scratch_;
  // The message a Failure of a request past the buffer points to.
  std::string tooLarge_;
  State state_ = State::Idle;
  // Of the head read last (valid from HeadRead on).
  size_t headLength_ = 0;
  RequestFraming framing_;
  // Its "content-length", 0 without one.
  uint64_t contentLength_ = 0;
  // "transfer-encoding" other than empty or "identity": the body's end is
  // only known by decoding it.
  bool codedBody_ = false;
  bool continueSent_ = false;
  // Streaming: body bytes moved so far. Skipping: body bytes still to drop.
  uint64_t bodyCount_ = 0;
};

}  // namespace Kest
