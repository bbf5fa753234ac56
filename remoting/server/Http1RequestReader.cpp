/*
 * Cuts the byte stream of one connection into requests, with state_ deciding which call may act.
 * ReadHead parses the head but leaves it buffered; ReadBody, StartStream or SkipBody must follow
 * to consume it, and until then ReadHead reports NeedMore. The reader is Idle again once the body
 * is read, streamed to its end by FeedStream, or dropped by SkipBody and later Append calls. Where
 * the next request's start cannot be known it goes to Stopped, which it does not leave.
 */
#include "remoting/server/Http1RequestReader.h"

#include <algorithm>

#include "remoting/server/RestErrorAnswer.h"

namespace Kest {
namespace {

constexpr std::string_view kHeadersCode = RestErrors::kBadRequestHeaders;
constexpr std::string_view kBodyCode = RestErrors::kBadRequestBody;
// Failure holds views of its texts, so they must outlive the call that fails.
constexpr std::string_view kInvalidChunked = "Invalid chunked body";
constexpr std::string_view kInvalidLength = "Content length not found";

// A field value without the blanks that may follow it (RFC 9110 5.5); those
// before it are gone already.
std::string_view WithoutTrailingBlanks(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

}  // namespace

// input_ works in the memory of storage_, so storage_ must be declared before it and keep its
// size.
Http1RequestReader::Http1RequestReader(uint32_t bufferSize)
    : storage_(bufferSize), input_(storage_.data(), bufferSize) {}

uint32_t Http1RequestReader::FreeSpace() const {
  return state_ == State::Stopped ? 0 : input_.GetWritableSize();
}

void Http1RequestReader::Append(std::span<const uint8_t> bytes) {
  if (state_ == State::Stopped) return;
  if (state_ == State::Skipping) {
    // With 100 bytes still to skip and 150 arriving, 100 are dropped, the state turns Idle and the
    // other 50 are buffered as the start of the next request.
    uint64_t drop = std::min<uint64_t>(bodyCount_, bytes.size());
    bodyCount_ -= drop;
    bytes = bytes.subspan(static_cast<size_t>(drop));
    if (bodyCount_ == 0) state_ = State::Idle;
  }
  input_.Write(bytes.data(), static_cast<uint32_t>(std::min<size_t>(bytes.size(), FreeSpace())));
}

void Http1RequestReader::Stop() {
  state_ = State::Stopped;
  input_.Skip(input_.GetReadableSize());
}

std::span<const uint8_t> Http1RequestReader::Peek(uint32_t limit) {
  const uint32_t size = std::min(input_.GetReadableSize(), limit);
  const uint32_t start = input_.ReadPosition();
  // With a capacity of 100 and the read position at 90, 10 bytes are returned in place, while 20
  // wrap and are copied. A copy lasts only until the next Peek that wraps.
  if (size <= input_.Capacity() - start) return {storage_.data() + start, size};
  scratch_.resize(size);
  input_.Peek(scratch_.data(), size);
  return scratch_;
}

void Http1RequestReader::Consume(uint64_t count) {
  input_.Skip(static_cast<uint32_t>(std::min<uint64_t>(count, input_.GetReadableSize())));
}

bool Http1RequestReader::SendContinueOnce() {
  // ReadBody may run many times while a body arrives; without the flag each run would ask for
  // another "100 Continue".
  if (!framing_.expectContinue || continueSent_) return false;
  continueSent_ = true;
  return true;
}

Http1RequestReader::Status Http1RequestReader::Fail(Failure& failure, int32_t status,
                                                    std::string_view code,
                                                    std::string_view message) {
  failure = {status, code, message};
  Stop();
  return Status::Failed;
}

Http1RequestReader::Status Http1RequestReader::ReadHead(RequestHead& head, RequestFraming& framing,
                                                        Failure& failure) {
  if (state_ != State::Idle) return Status::NeedMore;
  // Only the head window is looked at: nothing is allocated from the peer's
  // bytes before the head is complete.
  const std::span<const uint8_t> window = Peek(static_cast<uint32_t>(kMaxRequestHeadBytes));
  HeadScan scan = ScanRequestHead(window);
  if (scan.status == HeadScanStatus::NeedMore) return Status::NeedMore;
  if (scan.status == HeadScanStatus::TooLarge) {
    return Fail(failure, 400, kHeadersCode, "Couldn't find end of request headers");
  }
  // Leaves out the four bytes of the empty line, so that splitting the text gives no empty line
  // after the last header.
  std::string_view text(reinterpret_cast<const char*>(window.data()), scan.headLength - 4);
  head = RequestHead{};
  switch (ParseRequestHead(text, head)) {
    case RequestHeadError::InvalidHeaders:
      return Fail(failure, 400, kHeadersCode, "Invalid headers");
    case RequestHeadError::InvalidRequestLine:
      return Fail(failure, 400, kHeadersCode, "Invalid request line");
    case RequestHeadError::None:
      break;
  }
  if (head.headers.size() > kMaxRequestHeaderFields) {
    return Fail(failure, 431, kHeadersCode, RestErrors::kTooManyHeaderFields);
  }
  headLength_ = scan.headLength;
  continueSent_ = false;
  // An error found here is acted on only further down: SkipBody needs the stored framing, length
  // and HeadRead state, and the caller gets framing for a refused request too.
  FramingError error = CheckFramingHeaders(head.headers, framing_);
  auto coding = head.headers.find("transfer-encoding");
  // Only a body framed by its content-length can be skipped unread.
  codedBody_ = coding != head.headers.end() && !coding->second.empty() &&
               !EqualsIgnoringCase(coding->second, "identity");
  auto length = head.headers.find("content-length");
  contentLength_ = 0;
  const bool lengthValid = length == head.headers.end() ||
                           ParseContentLength(WithoutTrailingBlanks(length->second), contentLength_);
  framing = framing_;
  state_ = State::HeadRead;
  if (error == FramingError::ConflictingFraming) {
    return Fail(failure, 400, kHeadersCode, "Invalid headers");
  }
  // Whatever follows could not be told apart from the next request.
  if (!lengthValid) return Fail(failure, 400, kHeadersCode, kInvalidLength);
  if (error == FramingError::None) return Status::Ready;
  if (error == FramingError::UnsupportedExpect) {
    failure = {417, kHeadersCode, "Unsupported Expect header value"};
  } else {
    failure = {501, kHeadersCode, "Unsupported transfer encoding"};
  }
  // A 417 without a body leaves the reader Idle for the next head. A 501 ends Stopped, because a
  // coding that is refused also sets codedBody_.
  SkipBody();
  return Status::Failed;
}

void Http1RequestReader::SkipBody() {
  if (state_ != State::HeadRead) return;
  Consume(headLength_);
  state_ = State::Idle;
  if (!framing_.hasBody) return;
  // A peer that sent "expect" may hold the body back until it is asked for
  // it: whatever follows cannot be told apart from the next request.
  if (codedBody_ || framing_.hasExpect) {
    Stop();
    return;
  }
  uint64_t buffered = input_.GetReadableSize();
  // With a content-length of 1000 and 300 bytes buffered after the head, 300 go now and 700 are
  // left for Append to drop. Bytes beyond the body stay as the next request.
  uint64_t drop = std::min(buffered, contentLength_);
  Consume(drop);
  bodyCount_ = contentLength_ - drop;
  if (bodyCount_ != 0) state_ = State::Skipping;
}

Http1RequestReader::Status Http1RequestReader::ReadBody(std::string& body, HttpFieldMap& headers,
                                                        bool& sendContinue, Failure& failure) {
  sendContinue = false;
  if (state_ != State::HeadRead) return Status::NeedMore;
  body.clear();
  if (!framing_.hasBody) {
    Consume(headLength_);
    state_ = State::Idle;
    return Status::Ready;
  }
  sendContinue = SendContinueOnce();
  const uint64_t capacity = input_.Capacity();
  // A length capped at the 64-bit maximum would wrap when the head is added, so it is first
  // compared with the capacity alone. With a capacity of 65536 and a head of 500 bytes, a body of
  // 65036 fits and one of 65037 gets the 413.
  if (!framing_.chunked) {
    // Head and body must fit the buffer together, or the request could never
    // complete.
    if (contentLength_ > capacity || headLength_ + contentLength_ > capacity) {
      tooLarge_ = RequestTooLargeMessage(static_cast<uint32_t>(capacity));
      return Fail(failure, 413, kHeadersCode, tooLarge_);
    }
    if (input_.GetReadableSize() < headLength_ + contentLength_) return Status::NeedMore;
    Consume(headLength_);
    body.resize(static_cast<size_t>(contentLength_));
    input_.Read(body.data(), static_cast<uint32_t>(contentLength_));
    state_ = State::Idle;
    return Status::Ready;
  }
  std::span<const uint8_t> buffered = Peek();
  ChunkedBody chunked = DecodeChunkedBody(buffered.subspan(headLength_), capacity, &body);
  // A full buffer can take no more bytes, so a body still incomplete then would wait forever.
  if (chunked.status == ChunkedStatus::Invalid ||
      (chunked.status == ChunkedStatus::NeedMore && buffered.size() == capacity)) {
    body.clear();
    return Fail(failure, 400, kBodyCode, kInvalidChunked);
  }
  if (chunked.status == ChunkedStatus::NeedMore) return Status::NeedMore;
  for (auto& [name, value] : chunked.trailers) {
    auto [it, added] = headers.try_emplace(name, value);
    if (!added) it->second += ", " + value;
  }
  Consume(headLength_ + chunked.consumed);
  state_ = State::Idle;
  return Status::Ready;
}

Http1RequestReader::Status Http1RequestReader::StartStream(bool& sendContinue, Failure& failure) {
  sendContinue = false;
  if (state_ != State::HeadRead) return Status::NeedMore;
  if (framing_.hasBody) sendContinue = SendContinueOnce();
  Consume(headLength_);
  // Counts up to contentLength_ while streaming. Without a body both are 0, and the first
  // FeedStream finishes.
  bodyCount_ = 0;
  state_ = State::Streaming;
  return Status::Ready;
}

Http1RequestReader::StreamStatus Http1RequestReader::FeedStream(RequestBodySink& sink) {
  if (state_ != State::Streaming) return StreamStatus::Failed;
  if (!framing_.chunked) {
    while (bodyCount_ < contentLength_) {
      uint64_t step = std::min<uint64_t>({sink.WritableSize(), kStreamStep,
                                          contentLength_ - bodyCount_, input_.GetReadableSize()});
      if (step == 0) return StreamStatus::Open;
      uint8_t buffer[kStreamStep];
      uint32_t count = input_.Peek(buffer, static_cast<uint32_t>(step));
      // Only what the sink took is consumed; the rest is offered again. A sink that reports room
      // must take at least one byte, or the loop would not end.
      count = sink.Write(buffer, count);
      Consume(count);
      bodyCount_ += count;
    }
    state_ = State::Idle;
    return StreamStatus::Finished;
  }
  std::span<const uint8_t> buffered = Peek();
  size_t position = 0;
  StreamStatus status = StreamStatus::Open;
  while (true) {
    ChunkFrame frame = ParseChunk(buffered, position, input_.Capacity());
    if (frame.status == ChunkStatus::Invalid) {
      status = StreamStatus::Failed;
      break;
    }
    if (frame.status == ChunkStatus::NeedMore) {
      // Chunks already moved free space when they are consumed below, so a full buffer is a
      // failure only if not even its first chunk is complete.
      if (position == 0 && buffered.size() == input_.Capacity()) status = StreamStatus::Failed;
      break;
    }
    if (frame.status == ChunkStatus::Last) {
      // Only up to the end of the trailers: what follows is the next request.
      TrailerScan trailers = ScanChunkTrailers(buffered, frame.next);
      if (trailers.status == ChunkedStatus::Invalid) {
        status = StreamStatus::Failed;
      } else if (trailers.status == ChunkedStatus::Complete) {
        // While the trailers are incomplete, position stays before the last chunk, which is parsed
        // again on the next call.
        position = trailers.end;
        status = StreamStatus::Finished;
      }
      break;
    }
    // A chunk is moved whole or stays buffered, so the sink must be able to hold the largest one,
    // or the stream never gets past it.
    if (sink.WritableSize() < frame.size) break;
    sink.Write(buffered.data() + frame.dataOffset, static_cast<uint32_t>(frame.size));
    bodyCount_ += frame.size;
    position = frame.next;
  }
  if (status == StreamStatus::Failed) {
    Stop();
    return status;
  }
  // Consumed only now, because buffered may be a view of the ring and the offsets count from its
  // start.
  Consume(position);
  if (status == StreamStatus::Finished) state_ = State::Idle;
  return status;
}

}  // namespace Kest
