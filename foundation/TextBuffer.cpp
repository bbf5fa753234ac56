/*
 * Keeps a counted, NUL-terminated text in one of three states: the shared empty literal, borrowed
 * storage or an owned heap block. Owned sizes are odd and borrowed capacities even, so bit 0 of
 * capacity_ alone decides whether ReleaseBlock frees the memory. Assignments meet in AssignRange
 * and appends in the counted Append; formatted text is built aside and then assigned. Growing
 * allocates the new block before giving up the old one, so a failed allocation leaves the text
 * intact.
 */
#include "foundation/TextBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "foundation/Memory.h"

namespace Kest {
namespace {

// Largest block size a 32-bit capacity can describe.
constexpr uint64_t kMaximumBlock = 0xFFFFFFFFu;

// Folds ASCII letters only, whatever the locale; other bytes stay as they are.
inline char Fold(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

bool SameCharacters(const char* a, const char* b, uint32_t n, bool ignoreCase) {
  if (!ignoreCase) return n == 0 || memcmp(a, b, n) == 0;
  for (uint32_t i = 0; i < n; ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

}  // namespace

const char TextBuffer::kEmpty[1] = "";

TextBuffer::TextBuffer(const char* text) { Assign(text); }

TextBuffer::TextBuffer(char* storage, uint32_t size) {
  if (!storage || size == 0) return;
  data_ = storage;
  data_[0] = '\0';
  // Clearing bit 0 marks the storage as borrowed and may give up one byte: a size of 33 becomes
  // 32, which leaves room for 31 characters and the NUL.
  capacity_ = size & ~1u;
}

TextBuffer::TextBuffer(const TextBuffer& other) { AssignRange(other.data_, other.length_, false); }

TextBuffer::TextBuffer(TextBuffer&& other) noexcept { TakeFrom(other); }

void TextBuffer::TakeFrom(TextBuffer& other) {
  if (other.IsOwned()) {
    // Borrowed storage of this buffer is dropped here too, and the stolen block takes its place.
    ReleaseBlock();
    data_ = other.data_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    // The source must forget the block, or both destructors would free it.
    other.data_ = const_cast<char*>(kEmpty);
    other.length_ = other.capacity_ = 0;
  } else {
    // Borrowed storage belongs to someone else and may end with the source, so its text is copied
    // instead of its pointer.
    Assign(other);
    other.Clear();
  }
}

TextBuffer& TextBuffer::operator=(const TextBuffer& other) {
  Assign(other);
  return *this;
}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  // Without this test a self-move of an owned buffer would free its block and lose the text.
  if (this != &other) TakeFrom(other);
  return *this;
}

TextBuffer::~TextBuffer() { ReleaseBlock(); }

bool TextBuffer::IsLiteral() const { return data_ == kEmpty; }

// Ends at the shared literal from any state. Borrowed storage is not freed but is forgotten, so
// Clear handles that case separately to keep it.
void TextBuffer::ReleaseBlock() {
  if (IsOwned()) FreeMemory(data_);
  data_ = const_cast<char*>(kEmpty);
  length_ = capacity_ = 0;
}

void TextBuffer::Clear() {
  if (IsOwned()) {
    ReleaseBlock();
  } else if (!IsLiteral()) {
    data_[0] = '\0';
    length_ = 0;
  }
}

bool TextBuffer::ReserveForAssign(uint32_t length) {
  if (length <= Room()) return true;
  // One byte for the NUL, then bit 0 set to mark ownership: 10 characters take 11 bytes, 11 take
  // 13. The sum is made in 64 bits so that it cannot wrap.
  uint64_t size = (uint64_t(length) + 1) | 1;
  if (size > kMaximumBlock) return false;
  auto* block = static_cast<char*>(AllocateMemory(size_t(size)));
  if (!block) return false;
  block[0] = '\0';
  // The old text is not carried over; the caller writes the new one and sets length_.
  ReleaseBlock();
  data_ = block;
  capacity_ = uint32_t(size);
  return true;
}

bool TextBuffer::AssignRange(const char* begin, uint32_t length, bool lower) {
  if (length == 0) {
    // The shared literal is never written; a block or storage is kept.
    if (!IsLiteral()) data_[0] = '\0';
    length_ = 0;
    return true;
  }
  // A source inside this buffer is at most length_ long, so it fits in place.
  if (!ReserveForAssign(length)) return false;
  // memmove, since the source may overlap the target, as when a buffer is assigned a part of its
  // own text.
  memmove(data_, begin, length);
  if (lower)
    for (uint32_t i = 0; i < length; ++i) data_[i] = Fold(data_[i]);
  data_[length] = '\0';
  length_ = length;
  return true;
}

bool TextBuffer::Assign(const TextBuffer& other) {
  if (this == &other) return true;
  return AssignRange(other.data_, other.length_, false);
}

bool TextBuffer::Assign(const char* text) {
  // Null counts as length 0, and AssignRange then returns before it reads the pointer, so null
  // empties the buffer and succeeds.
  size_t length = text ? strlen(text) : 0;
  // Tested before the cast to 32 bits, which would otherwise cut a longer length to a wrong small
  // one.
  if (length >= kMaximumBlock - 1) return false;
  return AssignRange(text, uint32_t(length), false);
}

bool TextBuffer::Assign(const char* begin, const char* end) {
  // A null begin is refused here, unlike in the C string overload; equal pointers give an empty
  // text.
  if (!begin || end < begin || uint64_t(end - begin) >= kMaximumBlock - 1) return false;
  return AssignRange(begin, uint32_t(end - begin), false);
}

bool TextBuffer::AssignLower(const char* begin, const char* end) {
  if (!begin || end < begin || uint64_t(end - begin) >= kMaximumBlock - 1) return false;
  return AssignRange(begin, uint32_t(end - begin), true);
}

bool TextBuffer::Append(const char* characters, uint32_t count) {
  if (count == 0) return true;
  if (!characters) return false;
  uint64_t total = uint64_t(length_) + count;
  if (total > Room()) {
    // Growing by about half keeps repeated small appends from allocating each time. A full block
    // of 33 bytes that gets one more character needs 33, but max(33, 16 * 3) + 1 gives 49; a first
    // append of 5 to the literal gives 7.
    uint64_t size = (std::max<uint64_t>(total, uint64_t(capacity_ / 2) * 3) + 1) | 1;
    if (size > kMaximumBlock) return false;
    // The characters may lie in the old block: copy them before it goes.
    auto* block = static_cast<char*>(AllocateMemory(size_t(size)));
    if (!block) return false;
    memcpy(block, data_, length_);
    memcpy(block + length_, characters, count);
    // ReleaseBlock sets length_ to 0, so the old length is saved across it.
    uint32_t length = length_;
    ReleaseBlock();
    data_ = block;
    capacity_ = uint32_t(size);
    length_ = length;
  } else {
    memmove(data_ + length_, characters, count);
  }
  length_ = uint32_t(total);
  // The source is counted and its NUL is not copied, so the end is written anew.
  data_[length_] = '\0';
  return true;
}

// Appending a buffer to itself works, because the count is passed by value before length_ changes.
bool TextBuffer::Append(const TextBuffer& other) { return Append(other.data_, other.length_); }

bool TextBuffer::Append(const char* text) {
  if (!text) return true;
  size_t length = strlen(text);
  if (length >= kMaximumBlock) return false;
  return Append(text, uint32_t(length));
}

bool TextBuffer::AppendChar(char c) { return Append(&c, 1); }

bool TextBuffer::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = FormatV(format, args);
  va_end(args);
  return ok;
}

bool TextBuffer::FormatV(const char* format, va_list args) {
  if (!format) {
    Clear();
    return false;
  }
  va_list measure;
  // Measuring uses up its argument list, so it gets a copy and args stays fresh for the second
  // pass.
  va_copy(measure, args);
  int n = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  // A measure of 0 is a valid empty text and returns true; a negative one, an error of vsnprintf,
  // or one too long returns false.
  if (n <= 0 || uint64_t(n) >= kMaximumBlock - 1) {
    Clear();
    return n == 0;
  }
  // Formatted aside first: the arguments may point into this buffer.
  char local[512];
  // Up to 511 characters fit the local array with their NUL; 512 or more take a heap block of n +
  // 1 bytes.
  char* text = size_t(n) < sizeof local ? local : static_cast<char*>(AllocateMemory(size_t(n) + 1));
  // The second pass must give the measured length, or the result is rejected. The chain stops at a
  // null text, so a failed allocation is never written to.
  bool ok = text && vsnprintf(text, size_t(n) + 1, format, args) == n &&
            AssignRange(text, uint32_t(n), false);
  if (text != local) FreeMemory(text);
  if (!ok) Clear();
  return ok;
}

uint32_t TextBuffer::ReplaceChar(char from, char to, uint32_t maxCount,
                                 std::optional<uint32_t> start) {
  uint32_t made = 0;
  for (uint32_t i = start.value_or(0); i < length_; ++i) {
    if (data_[i] != from) continue;
    data_[i] = to;
    // The count is raised before the test, so it is at least 1 here and a maxCount of 0 never
    // stops the loop.
    if (++made == maxCount) break;
  }
  return made;
}

bool TextBuffer::Equals(const TextBuffer& other, bool ignoreCase) const {
  return length_ == other.length_ && SameCharacters(data_, other.data_, length_, ignoreCase);
}

// Compares up to the first NUL, whereas the counted overload also compares what follows a NUL
// inside the text.
bool TextBuffer::Equals(const char* text) const { return text && strcmp(data_, text) == 0; }

bool TextBuffer::StartsWith(const TextBuffer& other, bool ignoreCase) const {
  return other.length_ <= length_ && SameCharacters(data_, other.data_, other.length_, ignoreCase);
}

bool TextBuffer::EndsWith(const TextBuffer& other, bool ignoreCase) const {
  // The length test comes first so that the subtraction below cannot wrap: with lengths 5 and 2,
  // the comparison starts at position 3. An empty suffix matches.
  return other.length_ <= length_ &&
         SameCharacters(data_ + (length_ - other.length_), other.data_, other.length_, ignoreCase);
}

}  // namespace Kest
