// An incremental parser of multipart/byteranges bodies (RFC 7233, appendix
// A): the body goes into a fixed 64 KiB buffer block by block, and each
// part's bytes are handed to the part callback straight from that buffer,
// with the part's headers. Bytes after the closing delimiter are discarded.
// One parser per response; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/Failure.h"

namespace Kest {

class MultipartByterangesParser {
 public:
  // Lower-cased header name -> trimmed value, of the current part.
  using PartHeaders = std::unordered_map<std::string, std::string>;
  // (part index, its headers, bytes, count, last piece of the part) → a
  // failure (with a message) or an empty one. The bytes are borrowed for the
  // call.
  using PartCallback = std::function<Failure(uint32_t part, const PartHeaders& headers,
                                             const char* data, size_t length, bool final)>;

  // The input buffer; bytes not yet consumed stay at its start.
  static constexpr size_t kBufferSize = 65536;
  // The most bytes of one part's header block (names, values and line
  // ends); part headers are a few short lines, and a larger block would
  // otherwise grow without bound.
  static constexpr size_t kMaxPartHeaderBlock = 16 * 1024;
  // Bytes of a block buffered at a time between parts: a delimiter and a
  // part's header block usually take a few hundred, and the part bytes
  // after them are read from the block itself, not through the buffer.
  static constexpr size_t kHeaderStep = 512;

  enum class State : uint8_t { Start = 0, Boundary = 1, HeaderName = 2, HeaderValue = 3, Body = 4, Done = 5 };

  // `boundary` is at most kMaxMultipartBoundaryLength characters (longer
  // ones are refused when the Content-Type is read).
  MultipartByterangesParser(std::string boundary, PartCallback onPart);

  // Takes a block of the body. A failure (DownloadedCorruptData) ends the
  // parse: this and every later call return it.
  Failure Feed(const char* data, size_t length);

  State GetState() const { return state_; }
  uint32_t PartIndex() const { return part_; }

 private:
  // Parses the buffered bytes until more are needed, a failure or Done;
  // moves what is left to the buffer's start.
  Failure Parse();
  // Each handles one step at cursor_; false when it needs more bytes.
  bool StepStart();
  bool StepBoundary(Failure& failure);
  bool StepHeaderName(Failure& failure);
  bool StepHeaderValue(Failure& failure);
  bool StepBody(Failure& failure);
  // Part bytes of [begin, end) up to the next delimiter, handed over in
  // place; returns how many bytes were consumed (through the CR LF of a
  // delimiter found, which moves to Boundary).
  size_t ScanBody(const char* begin, const char* end, Failure& failure);
  Failure HandOver(const char* data, size_t length, bool final);
  Failure Fail(const char* message);

  const std::string boundary_;
  const std::string partDelimiter_;  // CR LF "--" boundary, the end of a part
  const size_t delimiterLength_;     // boundary + 4
  PartCallback onPart_;
  std::unique_ptr<char[]> buffer_;
  size_t fill_ = 0;    // bytes in buffer_
  size_t cursor_ = 0;  // next unparsed byte, during Parse
  uint32_t part_ = 0;
  PartHeaders headers_;
  std::string name_;
  std::string value_;
  size_t headerBlock_ = 0;  // bytes of the current part's header block so far
  State state_ = State::Start;
  Failure failure_;  // set once the parse failed
};

}  // namespace Kest
