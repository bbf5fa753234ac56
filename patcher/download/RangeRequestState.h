// The receiving side of one range attempt: where the next body byte of the
// remote file goes, and the multipart parser when the answer is
// multipart/byteranges. Bytes are copied straight into the request's range
// buffers, whether or not the server honoured the ranges.
//
// Created on the first body bytes of an attempt; used by the HTTP client's
// worker thread only, read by the downloader after the attempt completed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "foundation/Failure.h"
#include "patcher/download/MultipartByterangesParser.h"
#include "patcher/download/RangeRequest.h"

namespace Kest {

class RangeRequestState {
 public:
  // `ranges` in ascending, non-overlapping offset order; their buffers stay
  // the request's. A non-empty boundary makes the body multipart.
  RangeRequestState(std::span<const RangeBuffer> ranges, const ContentRange& contentRange,
                    const std::string& boundary);
  RangeRequestState(const RangeRequestState&) = delete;
  RangeRequestState& operator=(const RangeRequestState&) = delete;

  // Places a block of the body: through the multipart parser, or as bytes
  // from the current position. A failure (DownloadedCorruptData) ends the
  // attempt.
  Failure Receive(const char* data, size_t length);

  // Copies the bytes at the current position into the ranges they belong
  // to; bytes outside every range are skipped. The position saturates at
  // 2^64 - 1, so it never wraps onto a range.
  void Append(const char* data, size_t length);

  // A piece of part `part`: its first piece reads the part's Content-Range
  // (DownloadedCorruptData, "Error parsing part: ..." when absent, invalid
  // or overlapping an earlier part's) and moves the position there; bytes
  // past the part's range fail the same way.
  Failure OnPart(uint32_t part, const MultipartByterangesParser::PartHeaders& headers,
                 const char* data, size_t length);

  bool IsMultipart() const { return parser_ != nullptr; }
  uint64_t Position() const { return position_; }
  uint64_t Written() const { return written_; }
  uint64_t Received() const { return received_; }
  uint64_t Total() const { return total_; }

 private:
  // Copies `n` bytes to `into` of the range's buffer, leaving alone those
  // below its published prefix and publishing the prefix's new length.
  static void Place(const RangeBuffer& range, uint64_t into, const char* data, uint64_t n);

  std::vector<RangeBuffer> ranges_;
  std::vector<uint64_t> offsets_;  // ranges_' offsets, for the binary search
  uint64_t position_ = 0;          // file offset of the next body byte
  std::unique_ptr<MultipartByterangesParser> parser_;
  int64_t part_ = -1;      // the part being placed; -1 before the first
  uint64_t partRoom_ = 0;  // bytes its Content-Range still holds
  std::map<uint64_t, uint64_t> parts_;  // first → last byte of each part so far
  uint64_t written_ = 0;   // bytes copied into the range buffers
  uint64_t received_ = 0;  // bytes placed (multipart: part data only)
  uint64_t total_ = 0;     // total length of the last Content-Range seen
};

}  // namespace Kest
