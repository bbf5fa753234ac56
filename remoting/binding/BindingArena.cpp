/*
 * Hands out blocks by size: up to 256 bytes from a free list or the newest chunk, above that from
 * the heap with a header in front. The size given back must equal the size asked for, since it
 * alone decides which way a block returns.
 */
#include "remoting/binding/BindingArena.h"

#include <initializer_list>

namespace Kest {

namespace {

// Works only for a power of two: 40 with a grain of 16 gives 48.
size_t RoundUp(size_t bytes, size_t grain) { return (bytes + grain - 1) & ~(grain - 1); }

}  // namespace

// Only memory is freed here; destructors of objects in the blocks must have run before if they
// matter.
BindingArena::~BindingArena() {
  for (Link* list : {chunks_, large_}) {
    while (list != nullptr) {
      Link* next = list->next;
      ::operator delete(list);
      list = next;
    }
  }
}

void* BindingArena::Allocate(size_t bytes) {
  if (bytes > kMaxPooled) return AllocateLarge(bytes);
  bytes = bytes == 0 ? kGrain : RoundUp(bytes, kGrain);
  // One list for each multiple of 16: 48 bytes use index 2, 256 bytes the last, 15.
  FreeBlock*& head = free_[bytes / kGrain - 1];
  if (head != nullptr) {
    FreeBlock* block = head;
    head = block->next;
    return block;
  }
  if (static_cast<size_t>(limit_ - cursor_) >= bytes) {
    void* block = cursor_;
    cursor_ += bytes;
    return block;
  }
  return Carve(bytes);
}

void BindingArena::Deallocate(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes > kMaxPooled) {
    // The header lies just before the block that AllocateLarge returned.
    Link* link = static_cast<Link*>(block) - 1;
    Unlink(large_, link);
    bytes_ -= sizeof(Link) + bytes;
    ::operator delete(link);
    return;
  }
  bytes = bytes == 0 ? kGrain : RoundUp(bytes, kGrain);
  FreeBlock*& head = free_[bytes / kGrain - 1];
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = head;
  head = freed;
}

void* BindingArena::Carve(size_t bytes) {
  // The rest of the current chunk goes to the free lists before a new one.
  while (static_cast<size_t>(limit_ - cursor_) >= kGrain) {
    // The rest is a multiple of 16, as chunk and block sizes are, so each piece fits a size class
    // exactly.
    size_t piece = static_cast<size_t>(limit_ - cursor_);
    if (piece > kMaxPooled) piece = kMaxPooled;
    Deallocate(cursor_, piece);
    cursor_ += piece;
  }
  const size_t size = nextChunk_;
  if (nextChunk_ < kLastChunk) nextChunk_ *= 2;
  auto* chunk = static_cast<Link*>(::operator new(sizeof(Link) + size));
  bytes_ += sizeof(Link) + size;
  chunk->prev = nullptr;
  chunk->next = chunks_;
  if (chunks_ != nullptr) chunks_->prev = chunk;
  chunks_ = chunk;
  cursor_ = reinterpret_cast<char*>(chunk + 1);
  limit_ = cursor_ + size;
  void* block = cursor_;
  cursor_ += bytes;
  return block;
}

void* BindingArena::AllocateLarge(size_t bytes) {
  auto* link = static_cast<Link*>(::operator new(sizeof(Link) + bytes));
  bytes_ += sizeof(Link) + bytes;
  link->prev = nullptr;
  link->next = large_;
  if (large_ != nullptr) large_->prev = link;
  large_ = link;
  return link + 1;
}

void BindingArena::Unlink(Link*& head, Link* link) noexcept {
  if (link->prev != nullptr) {
    link->prev->next = link->next;
  } else {
    head = link->next;
  }
  if (link->next != nullptr) link->next->prev = link->prev;
}

}  // namespace Kest
