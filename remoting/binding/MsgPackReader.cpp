/*
 * Decodes one MessagePack item from a byte buffer into a value tree, using an explicit stack of
 * frames instead of recursion. A loop looks at the innermost frame: a slot is filled by the next
 * item, and a container gets its next element, key or member value until its count is reached.
 * Each read moves a shared position forward, and the first failure records a message and ends the
 * loop. One entry point accepts an item at the front of the buffer and reports how far it read,
 * while the other demands that the item is finished and fills the buffer exactly.
 */
#include "remoting/binding/MsgPackReader.h"

#include <cstring>
#include <string>
#include <vector>

#include "remoting/binding/BindingProperty.h"
#include "remoting/binding/BindingResult.h"
#include "remoting/binding/MsgPackFormat.h"
#include "remoting/binding/ReaderLimits.h"

namespace Kest {
namespace {

using namespace MsgPack;

// Open frames reserved at the start.
constexpr size_t kInitialFrames = 16;

// One open item: the slot the next item fills, or an array or map whose
// elements (keys and values alternating for a map) follow.
struct Frame {
  BindingProperty* target = nullptr;
  uint64_t total = 0;  // elements of an array, twice the pairs of a map, 0 for a slot
  uint64_t index = 0;  // of those, the items already begun
  bool container = false;
  bool map = false;
  // Kept in the frame because a key and its value are read in two turns of the loop in Run.
  std::string key;     // the last map key read
};

// Serves a single Run, as nothing resets the position or the failure. The bytes are not copied, so
// they must outlive the reader. Throughout, pos_ <= size_ holds, so size_ - pos_ cannot wrap.
class Reader {
public:
  Reader(const uint8_t* data, uint32_t size, size_t maxTreeBytes)
      : data_(data), size_(size), maxTreeBytes_(maxTreeBytes) {
    frames_.resize(kInitialFrames);
  }

  void Run(BindingProperty& root);

  uint32_t Position() const { return pos_; }
  // The first item is read whole: no slot or container is left open.
  bool Complete() const {
    // Run stops as soon as the bytes end, so containers that are already full may still be on the
    // stack. The single byte 0x90, an empty array, leaves a container with index 0 of 0 and counts
    // as complete; empty input leaves the root slot and does not.
    for (size_t i = 0; i < depth_; ++i) {
      if (!frames_[i].container || frames_[i].index < frames_[i].total) return false;
    }
    return true;
  }
  bool Failed() const { return failed_; }
  const std::string& Error() const { return error_; }

private:
  Frame& Top() { return frames_[depth_ - 1]; }
  void Push(BindingProperty* target) {
    // Growing moves the frames, so a Frame reference taken before a Push must not be used after
    // it. The old key is left in a reused frame, since ReadKey assigns a new one before a member
    // is selected.
    if (depth_ == frames_.size()) frames_.resize(frames_.size() * 2);
    Frame& f = frames_[depth_++];
    f.target = target;
    f.total = f.index = 0;
    f.container = f.map = false;
  }
  void Pop() { --depth_; }

  void Fail(std::string message) {
    // Nothing is popped on failure: callers just return, and the loop in Run sees the flag.
    failed_ = true;
    error_ = std::move(message);
  }
  // False (failed) when adding a node to parent with a text of textBytes
  // would take the tree past its bound.
  bool Fits(const BindingProperty& parent, uint64_t textBytes);

  // Reads a big-endian number of width bytes; fails when it is cut short.
  bool ReadNumber(int width, uint64_t& value);
  // Checks that length bytes remain; fails with the string or raw message.
  bool CheckBytes(uint64_t length, bool text);
  // Length of a string item of the given type byte, or false when it is none.
  bool StringLength(uint8_t type, bool& isString, uint64_t& length);

  void ReadKey(Frame& map);
  void ReadValue(Frame& frame);
  void OpenContainer(Frame& frame, bool map, uint64_t count);

  const uint8_t* data_;
  uint32_t size_;
  size_t maxTreeBytes_;
  BindingProperty* root_ = nullptr;
  uint32_t pos_ = 0;
  bool failed_ = false;
  std::string error_;
  std::vector<Frame> frames_;  // frames_[0, depth_) are open; the rest keep their buffers
  size_t depth_ = 0;
};

std::string At(const std::string& before, uint64_t value, const std::string& after) {
  return before + std::to_string(value) + after;
}

bool Reader::Fits(const BindingProperty& parent, uint64_t textBytes) {
  if (TreeFits(*root_, parent, maxTreeBytes_, static_cast<size_t>(textBytes))) return true;
  Fail(At("Invalid MessagePack data at position ", pos_, ". " + TreeBoundText(maxTreeBytes_)));
  return false;
}

// Also reads lengths, counts and float bits, so their truncation is reported as an integer too.
// The type byte is already consumed: for the bytes CD 01 the message names a 16-bit value at
// position 1.
bool Reader::ReadNumber(int width, uint64_t& value) {
  if (size_ - pos_ < static_cast<uint32_t>(width)) {
    Fail(At("Invalid MessagePack data. " + std::to_string(width * 8) +
                "-bit integer value at position ",
            pos_, " is truncated."));
    return false;
  }
  const uint8_t* p = data_ + pos_;
  switch (width) {
    case 1: value = p[0]; break;
    case 2: value = Load16(p); break;
    case 4: value = Load32(p); break;
    default: value = Load64(p); break;
  }
  pos_ += width;
  return true;
}

bool Reader::CheckBytes(uint64_t length, bool text) {
  // Comparing with what remains, rather than adding length to pos_, keeps a 32-bit length near its
  // maximum from wrapping.
  if (length <= size_ - pos_) return true;
  std::string size = std::to_string(length);
  std::string at = std::to_string(pos_);
  if (text) {
    Fail("Invalid MessagePack data. String of size " + size + " at position " + at +
         " is truncated.");
  } else {
    Fail("Invalid MessagePack data. Raw bytes of size " + size + " at position " + at +
         " are truncated.");
  }
  return false;
}

// The result is false only when the length field is cut short. A type that is no string returns
// true with isString false and consumes nothing, so callers test both.
bool Reader::StringLength(uint8_t type, bool& isString, uint64_t& length) {
  isString = true;
  if ((type & 0xE0) == kFixStr) {
    // 0xA5, for example, is a string of 5 bytes.
    length = type & 0x1F;
    return true;
  }
  switch (type) {
    case kStr8: return ReadNumber(1, length);
    case kStr16: return ReadNumber(2, length);
    case kStr32: return ReadNumber(4, length);
    default: isString = false; return true;
  }
}

void Reader::ReadKey(Frame& map) {
  uint8_t type = data_[pos_++];
  bool isString;
  uint64_t length;
  if (!StringLength(type, isString, length)) return;
  if (!isString) {
    Fail(At("Invalid MessagePack data at position ", pos_, ". Map keys must be strings."));
    return;
  }
  if (!CheckBytes(length, true)) return;
  map.key.assign(reinterpret_cast<const char*>(data_ + pos_), length);
  pos_ += static_cast<uint32_t>(length);
}

void Reader::OpenContainer(Frame& frame, bool map, uint64_t count) {
  // The frame's parents are the open containers above it.
  if (depth_ > kMaxReaderDepth) {
    // depth_ counts this frame too, so kMaxReaderDepth nested containers are accepted and the next
    // one fails.
    Fail(At("Invalid MessagePack data at position ", pos_,
            ". Nesting is deeper than " + std::to_string(kMaxReaderDepth) + " levels."));
    return;
  }
  if (map) {
    frame.target->MakeStructure();
  } else {
    frame.target->MakeCollection();
  }
  frame.container = true;
  frame.map = map;
  // Keys and values are counted separately. The sum is 64-bit, so the largest map32 count,
  // 4294967295, doubles without overflow. No storage is sized from the count; elements are made as
  // their bytes arrive.
  frame.total = map ? count * 2 : count;
  frame.index = 0;
}

// The caller guarantees one unread byte. A scalar pops its frame, a container keeps it open for
// its elements, and a failure leaves it in place.
void Reader::ReadValue(Frame& frame) {
  BindingProperty& target = *frame.target;
  uint8_t type = data_[pos_++];
  uint64_t n = 0;

  if (type <= kPositiveFixIntMax || type >= kNegativeFixIntMin) {
    // Going through int8_t gives the sign: 0xFF becomes -1 and 0xE0 becomes -32. Positive fixints
    // are stored as signed values as well.
    target = static_cast<int64_t>(static_cast<int8_t>(type));
    Pop();
    return;
  }
  if ((type & 0xF0) == kFixMap) return OpenContainer(frame, true, type & 0x0F);
  if ((type & 0xF0) == kFixArray) return OpenContainer(frame, false, type & 0x0F);

  bool isString;
  if (!StringLength(type, isString, n)) return;
  if (isString) {
    if (!CheckBytes(n, true) || !Fits(target, n)) return;
    target = std::string_view(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += static_cast<uint32_t>(n);
    Pop();
    return;
  }

  switch (type) {
    case kNil:
      // Nothing is assigned, so a new slot stays empty.
      break;
    case kFalse:
    case kTrue:
      target = type == kTrue;
      break;
    case kBin8:
    case kBin16:
    case kBin32: {
      if (!ReadNumber(type == kBin8 ? 1 : type == kBin16 ? 2 : 4, n)) return;
      if (!CheckBytes(n, false)) return;
      target.SetBlob(std::vector<uint8_t>(data_ + pos_, data_ + pos_ + n));
      pos_ += static_cast<uint32_t>(n);
      break;
    }
    case kFloat32: {
      if (!ReadNumber(4, n)) return;
      uint32_t bits = static_cast<uint32_t>(n);
      float f;
      std::memcpy(&f, &bits, 4);
      target = static_cast<double>(f);
      break;
    }
    case kFloat64: {
      if (!ReadNumber(8, n)) return;
      double d;
      std::memcpy(&d, &n, 8);
      target = d;
      break;
    }
    case kUInt8:
    case kUInt16:
    case kUInt32:
    case kUInt64:
      // The four type bytes are consecutive, so the shift gives widths 1, 2, 4 and 8; 0xCE gives 1
      // << 2 = 4.
      if (!ReadNumber(1 << (type - kUInt8), n)) return;
      target = n;
      break;
    case kInt8:
      if (!ReadNumber(1, n)) return;
      // Narrowing to the wire width first makes the widening extend the sign: 0x80 is read as 128
      // and becomes -128.
      target = static_cast<int64_t>(static_cast<int8_t>(n));
      break;
    case kInt16:
      if (!ReadNumber(2, n)) return;
      target = static_cast<int64_t>(static_cast<int16_t>(n));
      break;
    case kInt32:
      if (!ReadNumber(4, n)) return;
      target = static_cast<int64_t>(static_cast<int32_t>(n));
      break;
    case kInt64:
      if (!ReadNumber(8, n)) return;
      target = static_cast<int64_t>(n);
      break;
    case kArray16:
    case kArray32:
    case kMap16:
    case kMap32: {
      bool wide = type == kArray32 || type == kMap32;
      if (!ReadNumber(wide ? 4 : 2, n)) return;
      return OpenContainer(frame, type == kMap16 || type == kMap32, n);
    }
    default:  // never used, ext and fixext
      Fail(At("Invalid MessagePack data at position ", pos_, "."));
      return;
  }
  Pop();
}

void Reader::Run(BindingProperty& root) {
  root_ = &root;
  Push(&root);
  while (!failed_ && pos_ < size_) {
    if (depth_ == 0) break;
    Frame& f = Top();
    // Only the root arrives here as a slot; elements and member values are read right after their
    // Push.
    if (!f.container) {
      ReadValue(f);
      continue;
    }
    if (f.index >= f.total) {
      Pop();
      continue;
    }
    if (!f.map) {
      if (f.index >= BindingProperty::kMaxElements) {
        Fail(At("Invalid MessagePack data at position ", pos_, ". Too many array elements."));
        break;
      }
      if (!Fits(*f.target, 0)) break;
      BindingProperty* element = &(*f.target)[static_cast<size_t>(f.index++)];
      // From here f may be dangling, which is why index was advanced before and the new frame is
      // fetched with Top().
      Push(element);
      ReadValue(Top());
    } else if (f.index % 2 == 0) {
      // The key takes a turn of its own, so the loop condition checks again that a byte is left
      // for the value.
      ++f.index;
      ReadKey(f);
    } else {
      ++f.index;
      if (!Fits(*f.target, f.key.size())) break;
      BindingProperty* member = &(*f.target)[f.key];
      Push(member);
      ReadValue(Top());
    }
  }
}

}  // namespace

void ParseMessagePack(BindingResult& out, uint32_t& consumed, const uint8_t* data, uint32_t size,
                      size_t maxTreeBytes) {
  BindingProperty root;
  Reader reader(data, size, maxTreeBytes);
  reader.Run(root);
  // Set on failure too, to where reading stopped. Input ending between items is no failure here:
  // 92 01, an array of two with one element present, gives a one-element array and consumed 2.
  consumed = reader.Position();
  if (reader.Failed()) {
    out.SetError(reader.Error());
  } else {
    out.Reset();
    out.value = std::move(root);
  }
}

void ParseWholeMessagePack(BindingResult& out, const uint8_t* data, size_t size,
                           size_t maxTreeBytes) {
  // Positions are 32-bit, so a larger size would be cut by the cast below.
  if (size > UINT32_MAX) {
    out.SetError("Invalid MessagePack data. The data is too large.");
    return;
  }
  BindingProperty root;
  Reader reader(data, static_cast<uint32_t>(size), maxTreeBytes);
  reader.Run(root);
  if (reader.Failed()) {
    out.SetError(reader.Error());
  } else if (!reader.Complete()) {
    out.SetError(At("Invalid MessagePack data. The data ends at position ", size,
                    " inside an item."));
  } else if (reader.Position() != size) {
    out.SetError(At("Invalid MessagePack data at position ", reader.Position(),
                    ". Bytes follow the item."));
  } else {
    out.Reset();
    out.value = std::move(root);
  }
}

bool LooksLikeMessagePack(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  uint8_t b = data[0];
  // Accepts only array and map headers, so a lone scalar or string is not recognised. JSON text
  // starts with an ASCII byte, below 0x80, and never matches.
  return (b >= kFixMap && b <= 0x9F) || (b >= kArray16 && b <= kMap32);
}

}  // namespace Kest
