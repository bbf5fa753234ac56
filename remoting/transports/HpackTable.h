// One HPACK dynamic table (RFC 7541 section 2.3.2) and lookups in the index
// space it shares with the static table. Used by one thread at a time (the
// codec of one connection).
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "foundation/Failure.h"
#include "remoting/transports/HpackPrimitives.h"

namespace Kest {

class HpackTable {
 public:
  // Inserts (name, value) as the newest entry, first evicting the oldest
  // entries until it fits. An entry larger than the maximum empties the table
  // and is not stored.
  void Add(std::string name, std::string value);

  // Evicts the oldest entries until the size is at most `maxSize`, then
  // keeps `maxSize` as the maximum.
  void SetMaxSize(uint32_t maxSize);

  // A copy of the pair at `index` of the combined index space (1 to 61
  // static, 62 the newest dynamic entry). Fails with "Invalid header index
  // {index}" for 0 and past the last entry.
  MaybeType<Failure, HpackHeader> Get(uint32_t index) const;

  // The same lookup without copies: false for an invalid index. The views
  // stay valid until the table changes.
  struct EntryView {
    std::string_view name;
    std::string_view value;
  };
  bool Find(uint32_t index, EntryView& entry) const;

  // The dynamic entry at position `i`, 0 the newest.
  const HpackHeader& DynamicEntry(size_t i) const { return entries_[i]; }
  size_t DynamicCount() const { return entries_.size(); }
  uint32_t Size() const { return size_; }
  uint32_t MaxSize() const { return maxSize_; }

 private:
  void EvictOldest();

  std::deque<HpackHeader> entries_;  // newest first
  uint32_t size_ = 0;                // octets of all entries, never above maxSize_
  uint32_t maxSize_ = 0;             // octets
};

}  // namespace Kest
