// An incremental VCDIFF (RFC 3284) decoder for the xdelta3 dialect: the
// default code table, source-segment windows, the application header and the
// Adler-32 window checksum. Secondary compression, custom code tables and
// target-segment windows are refused. Patch bytes may arrive split anywhere;
// each decoded target window goes to the sink whole. One thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "KUPS/Common/PatchStreams.h"
#include "foundation/Cancellation.h"

namespace Kest::KUPS::Common {

class VcdiffDecoder {
 public:
  enum class Error {
    kNone,
    kInvalid,     // malformed or unsupported patch; Code() tells the kind
    kSource,      // the source could not be read
    kSink,        // the sink refused a window
    kCancelled,   // the token was set at a window's start
  };

  // `source` may be null (no source file: a window that names a source
  // segment fails). Both, and the token, are borrowed for the decoder's life.
  VcdiffDecoder(PatchSource* source, PatchSink& sink,
                const CancellationToken* cancel = nullptr);

  // Decodes what `input` completes; keeps a partial header or window for the
  // next call. False once decoding failed (this and every later call).
  bool Feed(std::span<const uint8_t> input);
  // The input has ended: fails (kInvalid) unless it ended between windows,
  // after a whole file header; false once decoding failed.
  bool Finish();
  // The most target bytes the patch may make; a window that would pass it
  // fails (kInvalid) before anything of it is decoded. No limit by default.
  void SetTargetLimit(uint64_t limit) { targetLimit_ = limit; }

  Error GetError() const { return error_; }
  // What failed, for messages; the decoder's return code (Vcdiff::kCode*).
  const std::string& Message() const { return message_; }
  int Code() const { return code_; }
  // True when the input so far ended between windows (after the header).
  bool AtWindowBoundary() const { return state_ == State::kWindowHead && head_.size() == 0; }
  // Bytes of target delivered to the sink so far.
  uint64_t TargetBytes() const { return targetBytes_; }

 private:
  enum class State { kFileHeader, kSkipAppHeader, kWindowHead, kWindowBody, kFailed };
  enum class Parse { kNeedMore, kDone, kFailed };

  // A small inline buffer for a header or window head that arrives in
  // pieces; its largest form is 76 bytes.
  struct HeadBuffer {
    std::array<uint8_t, 96> bytes{};
    size_t length = 0;
    size_t size() const { return length; }
  };

  struct Window {
    uint64_t segmentLength = 0;
    uint64_t segmentOffset = 0;
    uint64_t targetLength = 0;
    uint64_t dataLength = 0;
    uint64_t instructionsLength = 0;
    uint64_t addressesLength = 0;
    bool hasChecksum = false;
    uint32_t checksum = 0;
  };

  // Each parses what `head_` holds; kDone sets *used to the bytes taken.
  Parse ParseFileHeader(size_t* used);
  Parse ParseWindowHead(size_t* used);
  // Runs one parser over head_ plus the front of `input`; returns the input
  // bytes taken (all of it while more is needed).
  size_t FeedHead(std::span<const uint8_t> input, Parse (VcdiffDecoder::*parse)(size_t*),
                  Parse* result);
  bool DecodeWindow(std::span<const uint8_t> sections);
  bool CopyFromSource(uint64_t address, uint8_t* out, uint64_t size);
  bool Fail(Error error, int code, std::string message);

  PatchSource* source_;
  PatchSink& sink_;
  const CancellationToken* cancel_;

  State state_ = State::kFileHeader;
  HeadBuffer head_;
  uint64_t appHeaderLeft_ = 0;  // bytes of the application header to skip
  Window window_;
  uint64_t sectionsLength_ = 0;         // of the current window
  std::vector<uint8_t> sections_;       // a window's sections split across calls
  std::unique_ptr<uint8_t[]> target_;   // the window being decoded
  uint64_t targetCapacity_ = 0;         // bytes at target_; only grows
  uint64_t targetBytes_ = 0;
  uint64_t targetLimit_ = UINT64_MAX;

  Error error_ = Error::kNone;
  int code_ = 0;
  std::string message_;
};

}  // namespace Kest::KUPS::Common
