// A byte ring over one contiguous block, in which connections collect
// incoming and outgoing bytes.
//
// Not synchronised: its owner uses it from one thread at a time.
#pragma once

#include <cstdint>

namespace Kest {

class RingBuffer {
 public:
  // Over caller storage, which the ring does not free; empty.
  RingBuffer(uint8_t* block, uint32_t capacity);
  // Over a block of its own from the program's allocator; a failed
  // allocation leaves a ring of capacity 0 that takes no bytes.
  explicit RingBuffer(uint32_t capacity);
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  uint32_t GetReadableSize() const;
  uint32_t GetWritableSize() const;

  // Each returns the number of bytes copied or consumed, at most n: Write is
  // cut to the free space, the others to the stored bytes.
  uint32_t Write(const void* bytes, uint32_t n);
  uint32_t Peek(void* out, uint32_t n) const;
  uint32_t Read(void* out, uint32_t n);
  uint32_t Skip(uint32_t n);

  uint32_t Capacity() const { return capacity_; }
  uint32_t ReadPosition() const { return read_; }
  uint32_t WritePosition() const { return write_; }
  bool IsEmpty() const { return empty_; }

 private:
  // Moves the read position past n stored bytes.
  void Consume(uint32_t n);

  uint8_t* data_;
  uint32_t capacity_;  // bytes in data_
  uint32_t read_ = 0;   // < capacity_ (0 when capacity_ is 0)
  uint32_t write_ = 0;  // < capacity_; equal to read_ when empty or full
  bool empty_ = true;   // tells empty from full when read_ == write_
  bool ownsData_;
};

}  // namespace Kest
