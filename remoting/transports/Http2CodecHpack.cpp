// The HPACK half of Http2Codec: header block decoding and encoding.
#include <algorithm>
#include <functional>

#include "foundation/StringUtil.h"
#include "remoting/transports/Http2Codec.h"

namespace Kest {

namespace {

// Why a block failed; the Failure is made only then.
enum class BlockError : uint8_t { None, Primitive, Index, Position, Grow, ListTooLarge };

// `primitive` matters only for Primitive, `first` for Index and Grow, and `second` for Grow alone;
// the other kinds leave them at their defaults.
struct BlockStatus {
  BlockError kind = BlockError::None;
  HpackError primitive = HpackError::None;
  uint32_t first = 0;   // the index, or the current maximum
  uint32_t second = 0;  // the requested size
};

BlockStatus Primitive(HpackError error) { return {BlockError::Primitive, error, 0, 0}; }

Failure ToFailure(const BlockStatus& status) {
  switch (status.kind) {
    case BlockError::Primitive:
      return Failure(HpackErrorText(status.primitive));
    case BlockError::Index:
      return Failure("Invalid header index {index}", status.first);
    case BlockError::Position:
      return Failure("Invalid dynamic table size update position");
    case BlockError::Grow:
      return Failure("Can't grow dynamic header table over max of {current} to {new}", status.first,
                     status.second);
    case BlockError::ListTooLarge:
      return Failure("Header list too large");
    case BlockError::None:
      break;
  }
  return Failure();
}

// Reads the representations of one block into `headers`. `listSize` counts
// name + value + 32 per decoded field and is checked before a field is kept.
BlockStatus DecodeBlock(HpackTable& table, std::span<const uint8_t> block,
                        uint32_t advertisedTableSize, uint32_t maxHeaderListSize,
                        HpackHeaderList& headers) {
  const uint8_t* cursor = block.data();
  const uint8_t* end = cursor + block.size();
  uint64_t listSize = 0;
  // Each call adds to the running total even when it returns false, so it must be called once per
  // field. A one-letter name with a one-letter value counts 34. The 64-bit total can't wrap on the
  // way past the 32-bit limit.
  auto fits = [&](size_t nameSize, size_t valueSize) {
    listSize += uint64_t{nameSize} + valueSize + kHpackEntryOverhead;
    return listSize <= maxHeaderListSize;
  };
  while (cursor != end) {
    // The octet is only looked at here; the cursor stays on it because its low bits are the start
    // of the integer decoded next.
    const uint8_t first = *cursor;
    uint32_t index = 0;
    HpackError error;
    // An indexed field: 0x82 has the top bit set and index 2 in the low seven. Index 0 is refused
    // by Find.
    if ((first & 0x80) != 0) {
      if ((error = HpackDecodeInteger(cursor, end, 7, index)) != HpackError::None) {
        return Primitive(error);
      }
      HpackTable::EntryView entry;
      if (!table.Find(index, entry)) return {BlockError::Index, HpackError::None, index, 0};
      if (!fits(entry.name.size(), entry.value.size())) return {BlockError::ListTooLarge};
      headers.emplace_back(std::piecewise_construct, std::forward_as_tuple(entry.name),
                           std::forward_as_tuple(entry.value));
      continue;
    }
    if ((first & 0xE0) == 0x20) {
      // Size updates may only precede the first field of a block, but several can follow each
      // other.
      if (!headers.empty()) return {BlockError::Position};
      uint32_t size = 0;
      if ((error = HpackDecodeInteger(cursor, end, 5, size)) != HpackError::None) {
        return Primitive(error);
      }
      // Compared with the advertised size, not the table's current maximum, so a block can shrink
      // the table to 0 to empty it and then raise it again.
      if (size > advertisedTableSize) {
        return {BlockError::Grow, HpackError::None, table.MaxSize(), size};
      }
      table.SetMaxSize(size);
      continue;
    }
    // Literals: 01 with incremental indexing, 0000 without, 0001 never indexed.
    const bool indexing = (first & 0xC0) == 0x40;
    // The two kinds without indexing share a 4-bit prefix and are decoded alike; the never-indexed
    // mark isn't kept in the list.
    if ((error = HpackDecodeInteger(cursor, end, indexing ? 6 : 4, index)) != HpackError::None) {
      return Primitive(error);
    }
    HpackHeader field;
    // Index 0 says that the name follows as a string.
    if (index == 0) {
      if ((error = HpackDecodeString(cursor, end, field.first)) != HpackError::None) {
        return Primitive(error);
      }
    } else {
      HpackTable::EntryView entry;
      if (!table.Find(index, entry)) return {BlockError::Index, HpackError::None, index, 0};
      // The name is copied because the view may point into an entry that Add evicts below.
      field.first.assign(entry.name);
    }
    if ((error = HpackDecodeString(cursor, end, field.second)) != HpackError::None) {
      return Primitive(error);
    }
    // Checked before Add, so a field that breaks the limit doesn't enter the table.
    if (!fits(field.first.size(), field.second.size())) return {BlockError::ListTooLarge};
    // The table takes copies first; moving the field into the list earlier would leave nothing to
    // add.
    if (indexing) table.Add(field.first, field.second);
    headers.push_back(std::move(field));
  }
  return {};
}

// Static table indexes grouped by name length, in index order, for the
// encoder's search.
constexpr size_t kLongestStaticName = 27;  // "access-control-allow-origin"

// Indexed directly by name length, hence the extra slot. The constant must cover the longest
// static name, or building the groups would write out of bounds.
struct StaticNames {
  std::vector<uint8_t> byLength[kLongestStaticName + 1];
};

// Built on first use and then only read, so codecs on different threads can share it; C++ makes
// the initialization of a function-local static thread-safe.
const StaticNames& StaticNamesByLength() {
  static const StaticNames names = [] {
    StaticNames built;
    for (uint32_t i = 0; i < kHpackStaticEntries; ++i) {
      built.byLength[HpackStaticTable[i].name.size()].push_back(static_cast<uint8_t>(i + 1));
    }
    return built;
  }();
  return names;
}

// Names whose fields the encoder never adds to its table.
bool IsNeverAdded(std::string_view name) {
  return name == ":path" || name == "content-length" || name == "etag" || name == "location" ||
         name == "set-cookie";
}

// Hashes of names and values, to skip most table entries without comparing
// texts.
uint32_t TextHash(std::string_view text) {
  // Equal hashes don't prove equal texts, so EncodeHeaderField still compares the strings after a
  // match.
  return static_cast<uint32_t>(std::hash<std::string_view>()(text));
}

bool HasUpperCase(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

MaybeType<Failure, HpackHeaderList> Http2Codec::DecodeHeaderBlock(std::span<const uint8_t> block,
                                                                  uint32_t advertisedTableSize,
                                                                  uint32_t maxHeaderListSize) {
  decoderTable_.SetMaxSize(advertisedTableSize);
  HpackHeaderList headers;
  // Only a first guess, capped so that a large block doesn't reserve one slot per octet.
  headers.reserve(std::min<size_t>(block.size(), 16));
  BlockStatus status =
      DecodeBlock(decoderTable_, block, advertisedTableSize, maxHeaderListSize, headers);
  if (status.kind != BlockError::None) return ToFailure(status);
  return headers;
}

void Http2Codec::NotePeerTableSize(uint32_t peerTableSize) {
  smallestNotedSize_ = std::min({smallestNotedSize_, peerTableSize, kEncoderTableSize});
}

std::vector<uint8_t> Http2Codec::EncodeHeaderBlock(const HpackHeaderList& headers,
                                                   uint32_t peerTableSize) {
  std::vector<uint8_t> output;
  EncodeHeaderBlock(output, headers, peerTableSize);
  return output;
}

void Http2Codec::EncodeHeaderBlock(std::vector<uint8_t>& output, const HpackHeaderList& headers,
                                   uint32_t peerTableSize) {
  NotePeerTableSize(peerTableSize);
  const uint32_t effective = std::min(peerTableSize, kEncoderTableSize);
  // Say the peer went from 4096 to 0 and back to 4096 since the last block. The smallest size is
  // 0, so an update to 0 is written and the table emptied, then the next test writes an update to
  // 4096. Without the first update the peer would have dropped entries that this side still refers
  // to.
  if (smallestNotedSize_ < effective && smallestNotedSize_ < signalledTableSize_) {
    output.push_back(0x20);
    HpackWriteInteger(output, smallestNotedSize_, 5);
    encoderTable_.SetMaxSize(smallestNotedSize_);
    TrimEncoderHashes();
    signalledTableSize_ = smallestNotedSize_;
  }
  if (effective != signalledTableSize_) {
    output.push_back(0x20);
    HpackWriteInteger(output, effective, 5);
    signalledTableSize_ = effective;
  }
  smallestNotedSize_ = effective;
  // Needed even when no update was written: the table starts with a maximum of 0 while
  // `signalledTableSize_` starts at 4096, so the first block may raise it silently.
  encoderTable_.SetMaxSize(effective);
  TrimEncoderHashes();
  size_t estimate = 0;
  for (const HpackHeader& field : headers) estimate += field.first.size() + field.second.size() + 2;
  output.reserve(output.size() + estimate);
  for (const HpackHeader& field : headers) EncodeHeaderField(output, field.first, field.second);
}

void Http2Codec::EncodeHeaderField(std::vector<uint8_t>& output, std::string_view name,
                                   std::string_view value) {
  // The copy is made only when needed. `name` then views `lowerName_`, which must stay unchanged
  // until the end of the call.
  if (HasUpperCase(name)) {
    lowerName_.assign(name);
    ToLowerInPlace(lowerName_);
    name = lowerName_;
  }
  uint32_t nameIndex = 0;
  auto writeIndexed = [&](uint32_t index) {
    output.push_back(0x80);
    HpackWriteInteger(output, index, 7);
  };
  if (name.size() <= kLongestStaticName) {
    for (uint8_t index : StaticNamesByLength().byLength[name.size()]) {
      const HpackStaticEntry& entry = HpackStaticTable[index - 1];
      if (entry.name != name) continue;
      // The first entry with the right name is remembered for a literal, while the search goes on
      // for one that has the value too.
      if (nameIndex == 0) nameIndex = index;
      if (entry.value == value) return writeIndexed(index);
    }
  }
  const uint32_t nameHash = TextHash(name);
  uint32_t valueHash = 0;
  bool valueHashed = false;
  const size_t count = encoderHashes_.size();
  for (size_t i = 0; i < count; ++i) {
    // Hashes run oldest to newest and table positions newest to oldest. With 3 entries, i = 0
    // reads hash 2 and stands for index 62.
    const EntryHashes& hashes = encoderHashes_[count - 1 - i];
    if (hashes.name != nameHash) continue;
    if (!valueHashed) {
      valueHash = TextHash(value);
      valueHashed = true;
    }
    // Once a name index is known, only a full match can improve the result, so a different value
    // hash ends the comparison. Without one, an entry with the right name is still useful.
    if (nameIndex != 0 && hashes.value != valueHash) continue;
    const HpackHeader& entry = encoderTable_.DynamicEntry(i);
    if (entry.first != name) continue;
    const uint32_t index = kHpackStaticEntries + 1 + static_cast<uint32_t>(i);
    if (nameIndex == 0) nameIndex = index;
    if (hashes.value == valueHash && entry.second == value) return writeIndexed(index);
  }
  const bool indexing = !IsNeverAdded(name);
  output.push_back(indexing ? 0x40 : 0x00);
  HpackWriteInteger(output, nameIndex, indexing ? 6 : 4);
  if (nameIndex == 0) HpackWriteString(output, name);
  HpackWriteString(output, value);
  if (indexing) {
    // The same test as in Add, made beforehand because Add doesn't report whether it stored the
    // entry. The two must agree, or hashes and entries would no longer line up.
    const bool fits =
        uint64_t{name.size()} + value.size() + kHpackEntryOverhead <= encoderTable_.MaxSize();
    encoderTable_.Add(std::string(name), std::string(value));
    if (fits) {
      encoderHashes_.push_back({nameHash, valueHashed ? valueHash : TextHash(value)});
    } else {
      // Add has emptied the table in this case, so no hash may remain.
      encoderHashes_.clear();
    }
    TrimEncoderHashes();
  }
}

// Must run after each change that can evict. Evictions take the oldest entries, so the surplus is
// at the front: 5 hashes for 3 entries lose the first 2.
void Http2Codec::TrimEncoderHashes() {
  const size_t count = encoderTable_.DynamicCount();
  if (encoderHashes_.size() > count) {
    encoderHashes_.erase(
        encoderHashes_.begin(),
        encoderHashes_.begin() + static_cast<ptrdiff_t>(encoderHashes_.size() - count));
  }
}

}  // namespace Kest
