// Limits shared by the readers of outside input (JSON, YAML, MessagePack).
#pragma once

#include <cstdint>

namespace Kest {

// Deepest nesting of collections and structures a reader accepts. Writers
// walk trees recursively, and a small body of nested array headers would
// otherwise build a tree deep enough to exhaust the stack; 1000 is far beyond
// any document the API exchanges.
inline constexpr uint32_t kMaxReaderDepth = 1000;

}  // namespace Kest
