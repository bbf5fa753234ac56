/*
 * Pairs a hash map from block number to list node with a recency list, so lookup, promotion and
 * eviction need no scan; each change must keep the two in step.
 */
#include "KUPS/Common/SourceBlockCache.h"

namespace Kest::KUPS::Common {

SourceBlockCache::SourceBlockCache(size_t capacity) : capacity_(capacity), map_(8) {
  map_.max_load_factor(1.0f);
}

SourceBlockCache::Block* SourceBlockCache::Find(uint64_t number) {
  auto found = map_.find(number);
  if (found == map_.end()) return nullptr;
  // Splicing relinks the node without moving it, so the iterators in the map and Block pointers
  // handed out earlier stay valid.
  recency_.splice(recency_.begin(), recency_, found->second);
  return &found->second->block;
}

uint8_t* SourceBlockCache::LeastRecentBuffer() const {
  return map_.size() < capacity_ || recency_.empty() ? nullptr : recency_.back().block.bytes;
}

SourceBlockCache::Block* SourceBlockCache::Put(uint64_t number, Block block) {
  auto found = map_.find(number);
  if (found != map_.end()) {
    found->second->block = block;
    recency_.splice(recency_.begin(), recency_, found->second);
    return &found->second->block;
  }
  if (map_.size() >= capacity_ && !recency_.empty()) {
    // The key is read from the list node, so the map entry has to go before the node does.
    map_.erase(recency_.back().number);
    recency_.pop_back();
  }
  recency_.push_front({number, block});
  map_[number] = recency_.begin();
  return &recency_.front().block;
}

}  // namespace Kest::KUPS::Common
