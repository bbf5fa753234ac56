/*
 * Keeps bytes in a circle over one block: Write appends at write_, Peek copies from read_ without
 * moving it, and Read and Skip advance read_ through Consume. Equal positions mean either empty or
 * full, so empty_ has to change together with them.
 */
#include "foundation/RingBuffer.h"

#include <algorithm>
#include <cstring>

#include "foundation/Memory.h"

namespace Kest {

RingBuffer::RingBuffer(uint8_t* block, uint32_t capacity)
    : data_(block), capacity_(block ? capacity : 0), ownsData_(false) {}

RingBuffer::RingBuffer(uint32_t capacity)
    : data_(static_cast<uint8_t*>(AllocateMemory(capacity))),
      capacity_(data_ ? capacity : 0),
      ownsData_(true) {}

RingBuffer::~RingBuffer() {
  if (ownsData_) FreeMemory(data_);
}

uint32_t RingBuffer::GetReadableSize() const {
  if (empty_) return 0;
  // With capacity 8, read_ 6 and write_ 2, the unsigned difference wraps and adding 8 brings it to
  // 4; equal positions give 8, a full ring.
  return read_ < write_ ? write_ - read_ : write_ - read_ + capacity_;
}

uint32_t RingBuffer::GetWritableSize() const {
  if (empty_) return capacity_;
  return read_ < write_ ? read_ + capacity_ - write_ : read_ - write_;
}

uint32_t RingBuffer::Write(const void* bytes, uint32_t n) {
  n = std::min(n, GetWritableSize());
  if (n == 0) return 0;
  auto* in = static_cast<const uint8_t*>(bytes);
  // A write that ends exactly at the block's end takes the else branch, so write_ becomes 0 and
  // stays below capacity_.
  if (write_ + n < capacity_) {
    memcpy(data_ + write_, in, n);
    write_ += n;
  } else {
    uint32_t toEnd = capacity_ - write_;
    memcpy(data_ + write_, in, toEnd);
    memcpy(data_, in + toEnd, n - toEnd);
    write_ = n - toEnd;
  }
  empty_ = false;
  return n;
}

uint32_t RingBuffer::Peek(void* out, uint32_t n) const {
  n = std::min(n, GetReadableSize());
  if (n == 0) return 0;
  auto* bytes = static_cast<uint8_t*>(out);
  if (read_ + n < capacity_) {
    memcpy(bytes, data_ + read_, n);
  } else {
    uint32_t toEnd = capacity_ - read_;
    memcpy(bytes, data_ + read_, toEnd);
    memcpy(bytes + toEnd, data_, n - toEnd);
  }
  return n;
}

uint32_t RingBuffer::Read(void* out, uint32_t n) {
  n = Peek(out, n);
  Consume(n);
  return n;
}

uint32_t RingBuffer::Skip(uint32_t n) {
  n = std::min(n, GetReadableSize());
  Consume(n);
  return n;
}

void RingBuffer::Consume(uint32_t n) {
  // Nothing consumed leaves a full ring full.
  if (n == 0) return;
  read_ = uint32_t((uint64_t(read_) + n) % capacity_);
  // Meeting write_ after consuming at least one byte means the ring has drained. Restarting at 0
  // gives the next write one contiguous run.
  if (read_ == write_) {
    empty_ = true;
    read_ = write_ = 0;
  }
}

}  // namespace Kest
