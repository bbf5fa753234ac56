/*
 * Decodes a VCDIFF patch that arrives in pieces of arbitrary size and writes the target to a sink
 * window by window. Feed drives a state machine: file header, optional application header, then
 * window head and window body in turn. Heads are gathered in head_ and parsed again from their
 * start until complete; bodies are decoded straight from the input or from sections_. DecodeWindow
 * rebuilds one window in target_, reading older bytes from the source, and passes it on once
 * checked. Finish must follow the last Feed, as only it notices a patch that stops midway. Errors
 * go through Fail, which ends decoding.
 */
#include "KUPS/Common/VcdiffDecoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "KUPS/Common/VcdiffFormat.h"
#include "foundation/Format.h"

namespace Kest::KUPS::Common {
namespace {

using namespace Vcdiff;

// One code table entry: up to two instructions (RFC 3284 5.4).
struct CodeEntry {
  uint8_t type[2];
  // A size of 0 means that the real size follows as a varint in the instruction section. The mode
  // matters only for a kCopy half.
  uint8_t size[2];
  uint8_t mode[2];
};

struct CodeTable {
  CodeEntry entries[256];
};

// The default code table of RFC 3284 5.6.
constexpr CodeTable MakeDefaultCodeTable() {
  CodeTable table{};
  // The index is the opcode byte in the patch, so the order of these loops is part of the format.
  // The groups hold 2 + 17 + 144 + 72 + 12 + 9 entries, which fills all 256.
  int i = 0;
  table.entries[i++] = {{kRun, kNoop}, {0, 0}, {0, 0}};
  table.entries[i++] = {{kAdd, kNoop}, {0, 0}, {0, 0}};
  for (int size = 1; size <= 17; ++size)
    table.entries[i++] = {{kAdd, kNoop}, {uint8_t(size), 0}, {0, 0}};
  // Each mode takes 16 opcodes: mode 0 starts at 19 with the explicit size, 20 is a copy of 4
  // bytes, and mode 1 starts at 35.
  for (int mode = 0; mode < 9; ++mode) {
    table.entries[i++] = {{kCopy, kNoop}, {0, 0}, {uint8_t(mode), 0}};
    for (int size = 4; size <= 18; ++size)
      table.entries[i++] = {{kCopy, kNoop}, {uint8_t(size), 0}, {uint8_t(mode), 0}};
  }
  for (int mode = 0; mode < 6; ++mode)
    for (int add = 1; add <= 4; ++add)
      for (int copy = 4; copy <= 6; ++copy)
        table.entries[i++] = {{kAdd, kCopy}, {uint8_t(add), uint8_t(copy)}, {0, uint8_t(mode)}};
  for (int mode = 6; mode < 9; ++mode)
    for (int add = 1; add <= 4; ++add)
      table.entries[i++] = {{kAdd, kCopy}, {uint8_t(add), 4}, {0, uint8_t(mode)}};
  for (int mode = 0; mode < 9; ++mode)
    table.entries[i++] = {{kCopy, kAdd}, {4, 1}, {uint8_t(mode), 0}};
  return table;
}

// Built as a constant expression, so a loop running past the last entry would fail to compile.
constexpr CodeTable kDefaultTable = MakeDefaultCodeTable();

// The header parsers wait for more input on kNeedMore. DecodeWindow has its sections complete, so
// there it is an error like kOverflow.
enum class VarintRead { kOk, kNeedMore, kOverflow };

// Reads one varint at *cursor; advances it only on kOk.
VarintRead ReadVarint(const uint8_t** cursor, const uint8_t* end, uint64_t* value) {
  const uint8_t* p = *cursor;
  uint64_t v = 0;
  for (int n = 0; n < kMaxVarintBytes; ++n) {
    if (p == end) return VarintRead::kNeedMore;
    const uint8_t byte = *p++;
    // Tested before the shift, which would otherwise push the top bits out unnoticed. The most
    // significant group comes first: 0x81 0x00 reads as 1, then 1 * 128 + 0 = 128.
    if (v > (UINT64_MAX >> 7)) return VarintRead::kOverflow;
    v = (v << 7) | (byte & 0x7F);
    if ((byte & 0x80) == 0) {
      *value = v;
      *cursor = p;
      return VarintRead::kOk;
    }
  }
  return VarintRead::kOverflow;
}

// Copies `size` bytes within one buffer from `from` to `to` (from < to) as a
// byte-by-byte copy would: an overlapping source repeats with period to - from.
void CopyWithin(uint8_t* buffer, uint64_t from, uint64_t to, uint64_t size) {
  if (from + size <= to) {
    std::memcpy(buffer + to, buffer + from, size);
    return;
  }
  // The copied part grows by doubling and stays a whole number of periods.
  for (uint64_t done = 0; done < size;) {
    // With from 0, to 3 and size 10 the chunks are 3, 6 and 1 bytes. Each starts again at `from`
    // and ends no later than to + done, so source and destination of one memcpy do not overlap.
    const uint64_t chunk = std::min(size - done, to + done - from);
    std::memcpy(buffer + to + done, buffer + from, chunk);
    done += chunk;
  }
}

// xdelta3's secondary compressors by id: "lzma (id 2)", else "id 7".
std::string SecondaryCompressorName(uint8_t id) {
  const char* name = id == 1 ? "djw" : id == 2 ? "lzma" : id == 16 ? "fgk" : nullptr;
  if (name == nullptr) return Format("id %1", static_cast<int>(id));
  return Format("%1 (id %2)", name, static_cast<int>(id));
}

}  // namespace

VcdiffDecoder::VcdiffDecoder(PatchSource* source, PatchSink& sink,
                             const CancellationToken* cancel)
    : source_(source), sink_(sink), cancel_(cancel) {}

// Returns false so that callers can report and leave in one statement. Once state_ is kFailed,
// Feed and Finish return false without further work.
bool VcdiffDecoder::Fail(Error error, int code, std::string message) {
  state_ = State::kFailed;
  error_ = error;
  code_ = code;
  message_ = std::move(message);
  return false;
}

size_t VcdiffDecoder::FeedHead(std::span<const uint8_t> input,
                               Parse (VcdiffDecoder::*parse)(size_t*), Parse* result) {
  // Bytes kept from earlier calls count towards `used` but not towards this input. With 3 kept, 10
  // arriving and a header of 5, the parser uses 5 and the call returns 2; the other 8 copied bytes
  // are dropped from head_ and read again from the input.
  const size_t before = head_.length;
  const size_t take = std::min(input.size(), head_.bytes.size() - before);
  std::memcpy(head_.bytes.data() + before, input.data(), take);
  head_.length += take;
  size_t used = 0;
  *result = (this->*parse)(&used);
  if (*result == Parse::kDone) {
    head_.length = 0;
    return used - before;
  }
  // The buffer is full and the header still incomplete, so waiting for more input would not help.
  // Otherwise kNeedMore means that the whole input was taken, which lets Feed return.
  if (*result == Parse::kNeedMore && head_.length == head_.bytes.size()) {
    Fail(Error::kInvalid, kCodeInvalidInput, "header too long");
    *result = Parse::kFailed;
  }
  return take;
}

// Runs from the first byte on every attempt, so it must not depend on what an unfinished attempt
// left behind.
VcdiffDecoder::Parse VcdiffDecoder::ParseFileHeader(size_t* used) {
  const uint8_t* p = head_.bytes.data();
  const uint8_t* end = p + head_.length;
  // Compares byte by byte, so a wrong input is refused at its first differing byte instead of
  // after a full magic.
  for (size_t i = 0; i < sizeof kMagic; ++i) {
    if (p + i == end) return Parse::kNeedMore;
    if (p[i] != kMagic[i]) {
      Fail(Error::kInvalid, kCodeInvalidInput, "not a VCDIFF input");
      return Parse::kFailed;
    }
  }
  p += sizeof kMagic;
  if (p == end) return Parse::kNeedMore;
  const uint8_t indicator = *p++;
  if (indicator & ~(kHeaderDecompress | kHeaderCodeTable | kHeaderAppHeader)) {
    Fail(Error::kInvalid, kCodeInvalidInput, "unknown header indicator bits");
    return Parse::kFailed;
  }
  if (indicator & kHeaderDecompress) {
    // Waits for the compressor id only to name it in the message; the patch is refused either way.
    if (p == end) return Parse::kNeedMore;
    Fail(Error::kInvalid, kCodeNoSecondary,
         Format("VCDIFF patch uses secondary compressor %1, which is not supported: make patches "
                "with xdelta3 -S none",
                SecondaryCompressorName(*p)));
    return Parse::kFailed;
  }
  if (indicator & kHeaderCodeTable) {
    Fail(Error::kInvalid, kCodeInvalidInput, "application-defined code tables are not supported");
    return Parse::kFailed;
  }
  appHeaderLeft_ = 0;
  if (indicator & kHeaderAppHeader) {
    switch (ReadVarint(&p, end, &appHeaderLeft_)) {
      case VarintRead::kNeedMore:
        return Parse::kNeedMore;
      case VarintRead::kOverflow:
        Fail(Error::kInvalid, kCodeInvalidInput, "application header length overflows");
        return Parse::kFailed;
      case VarintRead::kOk:
        break;
    }
  }
  *used = static_cast<size_t>(p - head_.bytes.data());
  return Parse::kDone;
}

// Collects the fields in a local Window and stores it only when the whole head has passed, so an
// attempt cut short by missing input leaves window_ untouched.
VcdiffDecoder::Parse VcdiffDecoder::ParseWindowHead(size_t* used) {
  const uint8_t* p = head_.bytes.data();
  const uint8_t* end = p + head_.length;
  auto invalid = [this](const std::string& text) {
    Fail(Error::kInvalid, kCodeInvalidInput, text);
    return Parse::kFailed;
  };
  if (p == end) return Parse::kNeedMore;
  const uint8_t indicator = *p++;
  if (indicator & ~(kWindowSource | kWindowTarget | kWindowAdler32))
    return invalid("unknown window indicator bits");
  if (indicator & kWindowTarget) return invalid("VCD_TARGET windows are not supported");

  Window w;
  uint64_t deltaLength = 0;
  uint8_t deltaIndicator = 0;
  const uint8_t* encodingStart = nullptr;
  // Reads the next varint into *v; false (with *result set) when it cannot.
  Parse result = Parse::kDone;
  // Wraps ReadVarint so that fields can be chained with ||: on false, `result` already holds what
  // the parser must return.
  auto varint = [&](uint64_t* v, const char* what) {
    switch (ReadVarint(&p, end, v)) {
      case VarintRead::kOk:
        return true;
      case VarintRead::kNeedMore:
        result = Parse::kNeedMore;
        return false;
      case VarintRead::kOverflow:
        result = invalid(Format("%1 overflows 64 bits", what));
        return false;
    }
    return false;
  };
  if (indicator & kWindowSource) {
    if (!varint(&w.segmentLength, "source segment length") ||
        !varint(&w.segmentOffset, "source segment position"))
      return result;
    // Without a source only an empty segment at position 0 passes the next check. That check
    // subtracts instead of adding, so huge values cannot wrap: size 100, offset 90 and length 20
    // fail because 20 > 10.
    const uint64_t sourceSize = source_ != nullptr ? source_->Size() : 0;
    if (w.segmentOffset > sourceSize || w.segmentLength > sourceSize - w.segmentOffset)
      return invalid("source segment ends past the source file");
  }
  if (!varint(&deltaLength, "delta encoding length")) return result;
  // The delta encoding length counts from just after itself, so the position is noted here for the
  // comparison at the end.
  encodingStart = p;
  if (!varint(&w.targetLength, "target window length")) return result;
  if (w.targetLength > kMaxTargetWindow)
    return invalid(Format("target window of %1 bytes exceeds the maximum", w.targetLength));
  // Each window has to fit in what is left of the limit. With a fixed limit this keeps
  // targetBytes_ from passing it, so the difference does not wrap.
  if (w.targetLength > targetLimit_ - targetBytes_)
    return invalid(Format("target passes its expected size of %1 bytes", targetLimit_));
  if (p == end) return Parse::kNeedMore;
  deltaIndicator = *p++;
  if (deltaIndicator != 0) return invalid("compressed delta sections are not supported");
  if (!varint(&w.dataLength, "data section length") ||
      !varint(&w.instructionsLength, "instruction section length") ||
      !varint(&w.addressesLength, "address section length"))
    return result;
  if (indicator & kWindowAdler32) {
    if (end - p < 4) return Parse::kNeedMore;
    w.hasChecksum = true;
    // The checksum is stored with its most significant byte first; building it from bytes works
    // for either host byte order and without alignment.
    w.checksum = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    p += 4;
  }
  // Each length is bounded on its own first, so that huge lengths cannot wrap the sum back under
  // the limit.
  if (w.dataLength > kMaxWindowSections || w.instructionsLength > kMaxWindowSections ||
      w.addressesLength > kMaxWindowSections ||
      w.dataLength + w.instructionsLength + w.addressesLength > kMaxWindowSections)
    return invalid("window sections exceed the maximum");
  const uint64_t sections = w.dataLength + w.instructionsLength + w.addressesLength;
  // With one-byte varints and a checksum the fields after encodingStart take 1 + 1 + 3 + 4 = 9
  // bytes, so sections of 20 bytes need a delta length of 29.
  if (deltaLength != static_cast<uint64_t>(p - encodingStart) + sections)
    return invalid("delta encoding length does not match its sections");
  window_ = w;
  sectionsLength_ = sections;
  *used = static_cast<size_t>(p - head_.bytes.data());
  return Parse::kDone;
}

// Returns true when the input is used up, even in the middle of a header or window; what is still
// needed stays in head_, appHeaderLeft_ or sections_ for the next call.
bool VcdiffDecoder::Feed(std::span<const uint8_t> input) {
  while (state_ != State::kFailed) {
    switch (state_) {
      case State::kFileHeader:
      case State::kWindowHead: {
        if (input.empty()) return true;
        const bool file = state_ == State::kFileHeader;
        // Cancellation is polled only before the first byte of a window head, so a window once
        // begun is not broken off by it.
        if (!file && head_.length == 0 && cancel_ != nullptr && cancel_->IsCancelled())
          return Fail(Error::kCancelled, 0, "Cancelled");
        Parse result;
        const size_t taken = FeedHead(
            input, file ? &VcdiffDecoder::ParseFileHeader : &VcdiffDecoder::ParseWindowHead,
            &result);
        input = input.subspan(taken);
        if (result == Parse::kFailed) return false;
        if (result == Parse::kNeedMore) return true;
        if (file) {
          state_ = appHeaderLeft_ > 0 ? State::kSkipAppHeader : State::kWindowHead;
        } else {
          state_ = State::kWindowBody;
          sections_.clear();
        }
        break;
      }
      case State::kSkipAppHeader: {
        // The application header is dropped as it streams past, so its length is not tied to the
        // size of head_.
        const uint64_t skip = std::min<uint64_t>(appHeaderLeft_, input.size());
        input = input.subspan(skip);
        appHeaderLeft_ -= skip;
        if (appHeaderLeft_ > 0) return true;
        state_ = State::kWindowHead;
        break;
      }
      case State::kWindowBody: {
        // A window that lies whole in the input is decoded where it is.
        if (sections_.empty() && input.size() >= sectionsLength_) {
          // Avoids a copy into sections_. A window without section bytes also comes here, even
          // with no input left, so it is finished at once and not taken for a cut-off one by
          // Finish.
          if (!DecodeWindow(input.first(sectionsLength_))) return false;
          input = input.subspan(sectionsLength_);
        } else {
          const size_t take = std::min<uint64_t>(sectionsLength_ - sections_.size(), input.size());
          sections_.insert(sections_.end(), input.begin(), input.begin() + take);
          input = input.subspan(take);
          if (sections_.size() < sectionsLength_) return true;
          if (!DecodeWindow(sections_)) return false;
          sections_.clear();
        }
        state_ = State::kWindowHead;
        break;
      }
      case State::kFailed:
        break;
    }
  }
  return false;
}

// A patch may end only between windows, with no byte of a next head pending. A file header without
// a window after it is accepted.
bool VcdiffDecoder::Finish() {
  switch (state_) {
    case State::kFailed:
      return false;
    case State::kFileHeader:
      return Fail(Error::kInvalid, kCodeInvalidInput, "patch ends inside the file header");
    case State::kSkipAppHeader:
      return Fail(Error::kInvalid, kCodeInvalidInput, "patch ends inside the application header");
    case State::kWindowHead:
      if (head_.length == 0) return true;
      return Fail(Error::kInvalid, kCodeInvalidInput, "patch ends inside a window header");
    case State::kWindowBody:
      return Fail(Error::kInvalid, kCodeInvalidInput,
                  Format("patch ends inside a window: %1 of its %2 section bytes",
                         sections_.size(), sectionsLength_));
  }
  return false;
}

// The address is relative to the window's source segment; the caller has already limited `size` to
// what the segment holds.
bool VcdiffDecoder::CopyFromSource(uint64_t address, uint8_t* out, uint64_t size) {
  if (source_ == nullptr || !source_->Read(window_.segmentOffset + address, {out, size}))
    return Fail(Error::kSource, kCodeInternal,
                Format("source bytes at %1 could not be read", window_.segmentOffset + address));
  return true;
}

// Expects exactly the three sections in the order data, instructions, addresses. Each has its own
// read pointer, and an instruction draws on the other two as it needs them.
bool VcdiffDecoder::DecodeWindow(std::span<const uint8_t> sections) {
  const Window& w = window_;
  const uint8_t* data = sections.data();
  const uint8_t* dataEnd = data + w.dataLength;
  const uint8_t* ip = dataEnd;
  const uint8_t* ipEnd = ip + w.instructionsLength;
  const uint8_t* ap = ipEnd;
  const uint8_t* apEnd = ap + w.addressesLength;

  // The buffer is reused from window to window and replaced only when a larger one is needed. It
  // may hold old bytes, which the address check below keeps copies from reading.
  if (!target_ || w.targetLength > targetCapacity_) {
    // Never null, so empty copies need no special case.
    targetCapacity_ = std::max<uint64_t>(w.targetLength, 1);
    target_.reset(new uint8_t[targetCapacity_]);
  }
  uint8_t* out = target_.get();
  const uint64_t targetLength = w.targetLength;
  const uint64_t segment = w.segmentLength;
  // Both address caches start at zero for each window, so windows can be decoded without knowing
  // the copies of the one before.
  uint64_t near[kNearCacheSize] = {};
  int nextNear = 0;
  uint64_t same[kSameCacheEntries] = {};
  uint64_t pos = 0;
  auto invalid = [this](const std::string& text) {
    return Fail(Error::kInvalid, kCodeInvalidInput, text);
  };

  while (ip < ipEnd) {
    const CodeEntry& entry = kDefaultTable.entries[*ip++];
    for (int half = 0; half < 2; ++half) {
      const uint8_t type = entry.type[half];
      if (type == kNoop) continue;
      uint64_t size = entry.size[half];
      if (size == 0 && ReadVarint(&ip, ipEnd, &size) != VarintRead::kOk)
        return invalid("instruction size is cut short or overflows");
      // pos does not exceed targetLength, so the subtraction cannot wrap. This one check bounds
      // the writes of all three instruction types.
      if (size > targetLength - pos) return invalid("instruction writes past the target window");
      if (type == kAdd) {
        if (size > static_cast<uint64_t>(dataEnd - data)) return invalid("data section too short");
        if (size > 0) std::memcpy(out + pos, data, size);
        data += size;
      } else if (type == kRun) {
        if (data == dataEnd) return invalid("data section too short");
        std::memset(out + pos, *data++, size);
      } else {
        // Copy addresses run through the source segment first and then through the target decoded
        // so far; `here` is the first one not yet available.
        const uint64_t here = segment + pos;
        const int mode = entry.mode[half];
        uint64_t address = 0;
        if (mode >= kFirstSameMode) {
          if (ap == apEnd) return invalid("address section too short");
          // One byte picks among 256 slots per mode: the second such mode with byte 5 reads slot
          // 261.
          address = same[(mode - kFirstSameMode) * 256 + *ap++];
        } else {
          uint64_t value = 0;
          if (ReadVarint(&ap, apEnd, &value) != VarintRead::kOk)
            return invalid("address is cut short or overflows");
          if (mode == kModeSelf) {
            address = value;
          } else if (mode == kModeHere) {
            if (value > here) return invalid("address before the source segment");
            // The value is a distance back from `here`. A distance of 0 gives `here` itself, which
            // the range check below refuses.
            address = here - value;
          } else {
            const uint64_t base = near[mode - kFirstNearMode];
            if (value > UINT64_MAX - base) return invalid("address overflows");
            address = base + value;
          }
        }
        if (address >= here) return invalid(Format("copy address %1 outside the source segment "
                                                   "and the decoded target", address));
        // Both caches are updated after each copy, whatever its mode, because the encoder does the
        // same; skipping one would shift the meaning of later addresses.
        near[nextNear] = address;
        nextNear = (nextNear + 1) % kNearCacheSize;
        same[address % kSameCacheEntries] = address;
        uint64_t done = 0;
        uint64_t from = 0;  // target offset of what is left
        if (address < segment) {
          // A copy may start in the source segment and run on into the target. With segment 100,
          // pos 20, address 95 and size 10, 5 bytes come from the source and the other 5 from
          // target offset 0.
          done = std::min(size, segment - address);
          if (done > 0 && !CopyFromSource(address, out + pos, done)) return false;
        } else {
          from = address - segment;
        }
        // The start lies before the destination, as CopyWithin requires, but the ranges may
        // overlap; a short pattern is then repeated.
        if (done < size) CopyWithin(out, from, pos + done, size - done);
      }
      pos += size;
    }
  }
  // Leftover data or address bytes, or a target that is too short, mean that instructions and
  // sections disagree.
  if (pos != targetLength || data != dataEnd || ap != apEnd)
    return invalid("window sections not consumed exactly");
  if (w.hasChecksum) {
    // The inner call with a null buffer yields Adler-32's starting value, 1.
    const uint32_t sum = static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), out,
                                                       static_cast<uInt>(targetLength)));
    if (sum != w.checksum) return invalid("target window checksum mismatch");
  }
  // The sink gets a window only after every check on it has passed; empty windows are not passed
  // on.
  if (targetLength > 0 && !sink_.Write({out, targetLength}))
    return Fail(Error::kSink, 0, "Failed to write");
  targetBytes_ += targetLength;
  return true;
}

}  // namespace Kest::KUPS::Common
