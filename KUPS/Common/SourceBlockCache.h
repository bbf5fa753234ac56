// The least-recently-used blocks of a VCDIFF source that lie in the
// decoder's source buffer: block number -> where its bytes lie and how many
// are valid. The front of the recency list is the most recently used block.
// One Decode, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

namespace Kest::KUPS::Common {

class SourceBlockCache {
 public:
  struct Block {
    uint8_t* bytes = nullptr;  // inside the source buffer
    uint64_t count = 0;        // valid bytes
  };

  explicit SourceBlockCache(size_t capacity);

  size_t Capacity() const { return capacity_; }
  size_t Size() const { return map_.size(); }

  // The cached block, moved to the front; null on a miss.
  Block* Find(uint64_t number);
  // The buffer the next Put takes over from the least recently used block
  // (null while the cache is not full).
  uint8_t* LeastRecentBuffer() const;
  // Caches `block` as `number` at the front, replacing an entry of that
  // number; a full cache first evicts its least recently used entry.
  // Returns the cached entry (valid until it is evicted).
  Block* Put(uint64_t number, Block block);

 private:
  struct Entry {
    uint64_t number;
    Block block;
  };
  size_t capacity_;
  std::list<Entry> recency_;  // front: most recently used
  std::unordered_map<uint64_t, std::list<Entry>::iterator> map_;
};

}  // namespace Kest::KUPS::Common
