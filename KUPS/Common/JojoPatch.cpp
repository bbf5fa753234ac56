/*
 * Decodes a JojoDiff patch as a stream and rebuilds the patched file from the source. Feed is a
 * state machine over the patch bytes: data of MOD and INS goes straight to the sink, while the
 * other operations first collect a length and then run in RunCounted. position_ is the read
 * position in the source and ties the operations together. The first failure stays in exit_ and
 * stops decoding, and Finish must be called after the last piece to catch a patch that was cut
 * off. RunJPatch wraps this in a command-line tool over three files.
 */
#include "KUPS/Common/JojoPatch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/Path.h"

namespace Kest::KUPS::Common {
namespace {

// Keeps source positions within a signed 64-bit file offset.
constexpr uint64_t kMaxPosition = INT64_MAX;
// The piece in which EQL copies move source bytes to the output.
constexpr size_t kCopyChunk = 256 * 1024;
// The piece in which the tool reads its patch, and its output buffer.
constexpr size_t kPatchChunk = 1 << 20;

bool IsOpcode(uint8_t byte) { return byte >= Jojo::kBkt && byte <= Jojo::kMod; }

// Bytes of a whole length, from its first byte.
int LengthSize(uint8_t first) {
  // A first byte below 252 is the whole length; 252 is followed by 1 byte, 253 by 2, 254 by 4 and
  // 255 by 8.
  if (first < 252) return 1;
  switch (first) {
    case 252:
      return 2;
    case 253:
      return 3;
    case 254:
      return 5;
    default:
      return 9;
  }
}

}  // namespace

bool JojoPatchDecoder::WriteData(const uint8_t* bytes, size_t count) {
  if (count == 0) return true;
  // MOD replaces source bytes, so the source position moves along with the output; INS adds bytes
  // and leaves it alone. The limit is tested by subtraction because a sum could overflow.
  if (operation_ == Jojo::kMod) {
    if (count > kMaxPosition - position_) return Fail(kJPatchSeek);
    position_ += count;
  }
  return sink_.Write({bytes, count}) || Fail(kJPatchWrite);
}

bool JojoPatchDecoder::StartOperation(uint8_t opcode) {
  if (!IsOpcode(opcode)) return Fail(kJPatchRead);  // data outside MOD and INS
  operation_ = opcode;
  if (opcode == Jojo::kMod || opcode == Jojo::kIns) {
    state_ = State::kData;
  } else {
    state_ = State::kLength;
    lengthHave_ = 0;
    lengthNeed_ = 0;
  }
  return true;
}

bool JojoPatchDecoder::RunCounted(uint64_t length) {
  // Set before the operation runs: after a counted operation the next patch byte has to be an
  // escape.
  state_ = State::kOperation;
  switch (operation_) {
    case Jojo::kDel:
      if (length > kMaxPosition - position_) return Fail(kJPatchSeek);
      position_ += length;
      return true;
    case Jojo::kBkt:
      if (length > position_) return Fail(kJPatchSeek);
      position_ -= length;
      return true;
    default:
      break;
  }
  const uint64_t size = source_.Size();
  // MOD and DEL may move past the end of the source, so the position is tested first. At position
  // 120 in a source of 100 bytes, size - position_ would wrap to a huge number and let the copy
  // through.
  if (position_ > size || length > size - position_) return Fail(kJPatchRead);
  if (length == 0) return true;
  if (!copyBuffer_) copyBuffer_.reset(new uint8_t[kCopyChunk]);
  // A copy of 600,000 bytes runs as 262,144, 262,144 and 75,712.
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, kCopyChunk));
    if (!source_.Read(position_, {copyBuffer_.get(), n})) return Fail(kJPatchRead);
    if (!sink_.Write({copyBuffer_.get(), n})) return Fail(kJPatchWrite);
    position_ += n;
    length -= n;
  }
  return true;
}

// All progress is kept in members, so the patch may be split between calls at any byte, even
// inside an escape or a length. Results of the helpers can be ignored in the loop because its
// condition tests exit_.
int JojoPatchDecoder::Feed(std::span<const uint8_t> patch) {
  const uint8_t* p = patch.data();
  const uint8_t* end = p + patch.size();
  while (exit_ == kJPatchSuccess && p < end) {
    switch (state_) {
      case State::kOperation:
        if (*p++ != Jojo::kEscape) {
          Fail(kJPatchRead);  // data before an operation
          break;
        }
        state_ = State::kOpcode;
        break;
      case State::kOpcode:
        StartOperation(*p++);
        break;
      case State::kData: {
        // Without an escape the rest of the piece is data, and the state stays kData for the next
        // call. An escape right at p gives an empty run, which WriteData accepts.
        const auto* escape = static_cast<const uint8_t*>(std::memchr(p, Jojo::kEscape, end - p));
        const uint8_t* runEnd = escape != nullptr ? escape : end;
        if (!WriteData(p, runEnd - p)) break;
        p = runEnd;
        if (escape != nullptr) {
          ++p;
          state_ = State::kDataEscape;
        }
        break;
      }
      case State::kDataEscape: {
        const uint8_t byte = *p++;
        // An opcode ends the data. To carry an escape followed by an opcode value as data, a patch
        // doubles the escape: the pair yields one escape, and the next byte is read as plain data.
        if (IsOpcode(byte)) {
          StartOperation(byte);
        } else {
          // ESC ESC is one ESC; ESC and another byte are both data.
          const uint8_t pair[2] = {Jojo::kEscape, byte};
          state_ = State::kData;
          WriteData(pair, byte == Jojo::kEscape ? 1 : 2);
        }
        break;
      }
      case State::kLength: {
        lengthBytes_[lengthHave_++] = *p++;
        if (lengthHave_ == 1) lengthNeed_ = LengthSize(lengthBytes_[0]);
        if (lengthHave_ < lengthNeed_) break;
        uint64_t length = 0;
        // Short forms carry an offset, so they do not overlap: byte 9 means 10, 251 means 252, and
        // 252 then 5 means 258. Longer forms are plain big-endian numbers: 253, 1, 44 means 300.
        if (lengthNeed_ == 1) {
          length = lengthBytes_[0] + 1u;
        } else if (lengthNeed_ == 2) {
          length = 253u + lengthBytes_[1];
        } else {
          for (int i = 1; i < lengthNeed_; ++i) length = (length << 8) | lengthBytes_[i];
          if (length > kMaxPosition) {
            Fail(kJPatchLength64);
            break;
          }
        }
        RunCounted(length);
        break;
      }
    }
  }
  return exit_;
}

// Ending within MOD or INS data is normal, since nothing marks the end of the last run.
int JojoPatchDecoder::Finish() {
  if (exit_ == kJPatchSuccess &&
      (state_ == State::kOpcode || state_ == State::kDataEscape || state_ == State::kLength))
    exit_ = kJPatchRead;  // the patch ends inside an escape or a length
  return exit_;
}

namespace {

// The source file read through a C stream, seeking only when a read does not
// continue the last one.
class StdioPatchSource : public PatchSource {
 public:
  StdioPatchSource(FILE* file, uint64_t size) : file_(file), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, std::span<uint8_t> out) override {
    // position_ mirrors the stream's own offset and starts at 0, so the file must be handed over
    // rewound.
    if (offset != position_) {
      if (offset > kMaxPosition || fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0)
        return false;
      position_ = offset;
    }
    const size_t got = std::fread(out.data(), 1, out.size(), file_);
    position_ += got;
    return got == out.size();
  }

 private:
  FILE* file_;
  uint64_t size_;
  uint64_t position_ = 0;
};

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

int ApplyFiles(FILE* source, FILE* patch, FILE* output) {
  if (fseeko(source, 0, SEEK_END) != 0) return kJPatchSeek;
  const off_t size = ftello(source);
  if (size < 0 || fseeko(source, 0, SEEK_SET) != 0) return kJPatchSeek;
  StdioPatchSource reader(source, static_cast<uint64_t>(size));
  StdioPatchSink writer(output);
  JojoPatchDecoder decoder(reader, writer);
  std::vector<uint8_t> buffer(kPatchChunk);
  for (;;) {
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), patch);
    if (got > 0 && decoder.Feed({buffer.data(), got}) != kJPatchSuccess) return decoder.Finish();
    if (got < buffer.size()) break;
  }
  // A short read means either the end of the patch or an error; only the stream's error flag tells
  // them apart.
  if (std::ferror(patch)) return kJPatchRead;
  return decoder.Finish();
}

}  // namespace

int RunJPatch(int argc, const char* const* argv) {
  if (argc != 4) return kJPatchBadArguments;
  FilePtr source(OpenStdioFile(argv[1], "rb"));
  if (!source) return kJPatchSourceOpen;
  FilePtr patch(OpenStdioFile(argv[2], "rb"));
  if (!patch) return kJPatchPatchOpen;
  // Opened last, because "wb" empties an existing file: a missing source or patch leaves the old
  // output untouched. It is a raw pointer because the result of its close is needed.
  FILE* output = OpenStdioFile(argv[3], "wb");
  if (output == nullptr) return kJPatchOutputOpen;
  std::setvbuf(output, nullptr, _IOFBF, kPatchChunk);
  int result = ApplyFiles(source.get(), patch.get(), output);
  // Buffered bytes reach the disk at the close: its failure is a failed write.
  if (std::fclose(output) != 0 && result == kJPatchSuccess) result = kJPatchWrite;
  return result;
}

}  // namespace Kest::KUPS::Common
