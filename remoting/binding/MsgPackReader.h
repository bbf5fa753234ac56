// MessagePack input: one item at the start of a buffer becomes a value tree.
// Safe on any thread; each call has its own state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "remoting/binding/ReaderLimits.h"

namespace Kest {

class BindingResult;

// Reads the first item of data[0, size) into out. consumed receives the bytes
// used (the position reached, also on failure); bytes after the first
// complete item are not read. Data that ends on an item boundary inside open
// arrays or maps gives the items read so far, successfully. Failures (bad or
// unsupported type bytes, non-string map keys, truncated items, nesting
// deeper than kMaxReaderDepth, a tree that would pass maxTreeBytes with
// TreeBoundText; ReaderLimits.h) leave out failed with an "error" message.
void ParseMessagePack(BindingResult& out, uint32_t& consumed, const uint8_t* data, uint32_t size,
                      size_t maxTreeBytes = kUnboundedTree);

// Reads data[0, size) as exactly one item, for callers that take a whole
// body: besides ParseMessagePack's failures, data that ends inside the item
// or bytes after it fail.
void ParseWholeMessagePack(BindingResult& out, const uint8_t* data, size_t size,
                           size_t maxTreeBytes = kUnboundedTree);

// True when data starts like a MessagePack body: a fixmap, fixarray, array 16,
// array 32, map 16 or map 32 byte. Scalars and strings are not recognized.
bool LooksLikeMessagePack(const uint8_t* data, size_t size);

}  // namespace Kest
