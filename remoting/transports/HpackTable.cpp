// The HPACK dynamic table with its size accounting and eviction.
#include "remoting/transports/HpackTable.h"

namespace Kest {

namespace {

// Widened to 64 bits before adding, so a huge name or value can't wrap the sum and pass the size
// test in Add.
uint64_t EntrySize(std::string_view name, std::string_view value) {
  return uint64_t{name.size()} + value.size() + kHpackEntryOverhead;
}

}  // namespace

void HpackTable::EvictOldest() {
  size_ -= static_cast<uint32_t>(EntrySize(entries_.back().first, entries_.back().second));
  entries_.pop_back();
}

// `maxSize_ - size_` can't wrap because `size_` stays at or below `maxSize_`. With maximum 100 and
// entries of 40 (oldest) and 50, adding 45 evicts the 40, leaving 50 free, and `size_` becomes 95.
void HpackTable::Add(std::string name, std::string value) {
  uint64_t size = EntrySize(name, value);
  while (!entries_.empty() && maxSize_ - size_ < size) EvictOldest();
  if (size > maxSize_) return;
  entries_.emplace_front(std::move(name), std::move(value));
  size_ += static_cast<uint32_t>(size);
}

void HpackTable::SetMaxSize(uint32_t maxSize) {
  while (size_ > maxSize) EvictOldest();
  // Lowered after evicting, so `size_` doesn't exceed the maximum.
  maxSize_ = maxSize;
}

bool HpackTable::Find(uint32_t index, EntryView& entry) const {
  if (index == 0) return false;
  if (index <= kHpackStaticEntries) {
    const HpackStaticEntry& e = HpackStaticTable[index - 1];
    entry = {e.name, e.value};
    return true;
  }
  // Index 62 gives position 0, the newest entry.
  size_t position = index - kHpackStaticEntries - 1;
  if (position >= entries_.size()) return false;
  const HpackHeader& e = entries_[position];
  entry = {e.first, e.second};
  return true;
}

MaybeType<Failure, HpackHeader> HpackTable::Get(uint32_t index) const {
  EntryView entry;
  if (!Find(index, entry)) return Failure("Invalid header index {index}", index);
  return HpackHeader(std::string(entry.name), std::string(entry.value));
}

}  // namespace Kest
