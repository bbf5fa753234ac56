// TextBuffer: a NUL-terminated text with its length that either owns a heap
// block or borrows writable storage it does not free, and grows
// geometrically when appended to.
//
// Not synchronised: one thread at a time per buffer.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <optional>

namespace Kest {

class TextBuffer {
 public:
  // Empty: the shared empty literal.
  TextBuffer() = default;
  // An owned copy of text (null: empty).
  TextBuffer(const char* text);  // NOLINT: implicit, like the C string it holds
  // Borrows size bytes of writable storage (inline room), empty; the storage
  // must outlive the buffer's use of it.
  TextBuffer(char* storage, uint32_t size);
  TextBuffer(const TextBuffer& other);
  // Steals an owned block; a borrowed source is copied and then cleared.
  TextBuffer(TextBuffer&& other) noexcept;
  TextBuffer& operator=(const TextBuffer& other);
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  ~TextBuffer();

  const char* Data() const { return data_; }
  uint32_t Length() const { return length_; }
  bool IsEmpty() const { return length_ == 0; }
  // The capacity value: an owned block's (odd) size, a borrowed storage's
  // size with bit 0 cleared, 0 on the shared literal.
  uint32_t Capacity() const { return capacity_; }
  bool IsOwned() const { return (capacity_ & 1) != 0; }

  // Frees an owned block and returns to the shared literal; a borrowed
  // buffer keeps its storage with a NUL at position 0.
  void Clear();

  // Replace the text. A text that does not fit replaces an owned block by
  // one of (length + 1) | 1 bytes. False when that allocation fails (the
  // buffer is then unchanged).
  bool Assign(const TextBuffer& other);
  bool Assign(const char* text);
  bool Assign(const char* begin, const char* end);
  // The same, folding A-Z to a-z.
  bool AssignLower(const char* begin, const char* end);

  // Append; a result that does not fit grows the block to
  // max(total, capacity / 2 * 3) + 1, bit 0 set. False when the allocation
  // fails or the text would pass 32-bit lengths (the buffer is unchanged).
  bool Append(const TextBuffer& other);
  bool Append(const char* text);
  bool Append(const char* characters, uint32_t count);
  bool AppendChar(char c);

  // printf into the buffer. A text that measures 0 or less, or a failure,
  // leaves the buffer empty; false on failure.
  bool Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool FormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

  // Replaces from with to from start (none: the beginning) to the end, at
  // most maxCount times (0: no limit); returns the replacements made.
  uint32_t ReplaceChar(char from, char to, uint32_t maxCount = 0,
                       std::optional<uint32_t> start = std::nullopt);

  // Same length and characters (ignoreCase: ASCII case folded).
  bool Equals(const TextBuffer& other, bool ignoreCase = false) const;
  // Equal to a C string (false for null).
  bool Equals(const char* text) const;
  // Prefix and suffix tests; false when other is longer.
  bool StartsWith(const TextBuffer& other, bool ignoreCase = false) const;
  bool EndsWith(const TextBuffer& other, bool ignoreCase = false) const;

  bool operator==(const TextBuffer& other) const { return Equals(other); }
  bool operator==(const char* text) const { return Equals(text); }

 private:
  // Characters that fit before the NUL.
  uint32_t Room() const { return capacity_ == 0 ? 0 : capacity_ - 1; }
  bool IsLiteral() const;
  // Makes room for length characters for an assignment; false on failure.
  bool ReserveForAssign(uint32_t length);
  void ReleaseBlock();
  // Steals other's owned block, or copies its borrowed text and clears it.
  void TakeFrom(TextBuffer& other);
  bool AssignRange(const char* begin, uint32_t length, bool lower);

  char* data_ = const_cast<char*>(kEmpty);  // never written while it is kEmpty
  uint32_t length_ = 0;                     // characters before the NUL
  uint32_t capacity_ = 0;                   // bit 0: owned

  static const char kEmpty[1];
};

// Base holding the inline room, so it exists before the TextBuffer borrows it.
template <uint32_t N>
struct InlineTextStorage {
  char inlineStorage[N];
};

// A TextBuffer with N bytes of inline room; longer texts move to the heap.
template <uint32_t N>
class InlineTextBuffer : private InlineTextStorage<N>, public TextBuffer {
 public:
  InlineTextBuffer() : TextBuffer(this->inlineStorage, N) {}
  explicit InlineTextBuffer(const char* text) : InlineTextBuffer() { Assign(text); }
  InlineTextBuffer(const InlineTextBuffer& other) : InlineTextBuffer() { Assign(other); }
  InlineTextBuffer& operator=(const InlineTextBuffer& other) {
    Assign(other);
    return *this;
  }
};

}  // namespace Kest
