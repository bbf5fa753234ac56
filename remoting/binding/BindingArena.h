// BindingArena: the memory of one value tree (member map nodes, element
// vectors, interned entries). Small blocks are carved from a few large chunks
// and recycled through free lists by size; larger blocks come from the heap
// and are tracked. Everything left is freed at once with the arena, so a tree
// is destroyed without visiting its nodes.
//
// An arena belongs to one BindingContext and is used by the thread that uses
// the tree. Freed small blocks stay in the arena for reuse until it goes.
#pragma once

#include <cstddef>
#include <new>

namespace Kest {

class BindingArena {
 public:
  BindingArena() = default;
  BindingArena(const BindingArena&) = delete;
  BindingArena& operator=(const BindingArena&) = delete;
  ~BindingArena();

  // A block of bytes, aligned to 16; throws std::bad_alloc.
  void* Allocate(size_t bytes);
  // Gives back a block of Allocate with the same byte count.
  void Deallocate(void* block, size_t bytes) noexcept;
  // Bytes taken from the heap: every chunk and the large blocks still held.
  size_t Bytes() const { return bytes_; }

 private:
  // Blocks are rounded up to this; it is also their alignment.
  static constexpr size_t kGrain = 16;
  // Larger blocks come from the heap one by one.
  static constexpr size_t kMaxPooled = 256;
  // Chunk sizes start small (most trees are small) and double up to the last.
  static constexpr size_t kFirstChunk = 512;
  static constexpr size_t kLastChunk = 64 * 1024 - 64;

  struct FreeBlock {
    FreeBlock* next;
  };
  // Header of a chunk and of a heap block: the list of all of them.
  struct alignas(kGrain) Link {
    Link* prev;
    Link* next;
  };

  void* Carve(size_t bytes);
  void* AllocateLarge(size_t bytes);
  static void Unlink(Link*& head, Link* link) noexcept;

  // Free lists by size class (bytes / kGrain - 1).
  FreeBlock* free_[kMaxPooled / kGrain] = {};
  // Unused rest of the newest chunk.
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  size_t nextChunk_ = kFirstChunk;
  Link* chunks_ = nullptr;
  Link* large_ = nullptr;
  // Heap bytes of the chunks and large blocks, headers included.
  size_t bytes_ = 0;
};

// std allocator over an arena; without one it uses the heap. Copies of a
// container get a heap allocator, so they never borrow a tree's memory.
template <typename T>
class BindingAllocator {
 public:
  using value_type = T;

  BindingAllocator() noexcept = default;
  explicit BindingAllocator(BindingArena* arena) noexcept : arena_(arena) {}
  template <typename U>
  BindingAllocator(const BindingAllocator<U>& other) noexcept : arena_(other.arena_) {}

  T* allocate(size_t n) {
    static_assert(alignof(T) <= 16, "arena blocks are aligned to 16");
    const size_t bytes = n * sizeof(T);
    return static_cast<T*>(arena_ != nullptr ? arena_->Allocate(bytes) : ::operator new(bytes));
  }
  void deallocate(T* block, size_t n) noexcept {
    if (arena_ != nullptr) {
      arena_->Deallocate(block, n * sizeof(T));
    } else {
      ::operator delete(block);
    }
  }
  BindingAllocator select_on_container_copy_construction() const { return BindingAllocator(); }

  template <typename U>
  bool operator==(const BindingAllocator<U>& other) const noexcept {
    return arena_ == other.arena_;
  }

 private:
  template <typename U>
  friend class BindingAllocator;
  BindingArena* arena_ = nullptr;
};

}  // namespace Kest
