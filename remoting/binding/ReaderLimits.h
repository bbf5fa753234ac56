// Limits shared by the readers of outside input (JSON, YAML, MessagePack).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remoting/binding/BindingProperty.h"

namespace Kest {

// Deepest nesting of collections and structures a reader accepts. Writers
// walk trees recursively, and a small body of nested array headers would
// otherwise build a tree deep enough to exhaust the stack; 1000 is far beyond
// any document the API exchanges.
inline constexpr uint32_t kMaxReaderDepth = 1000;

// The tree bound of a reader whose caller counts the tree itself (the local
// API's requests, in RequestTreePool) or reads only its own files.
inline constexpr size_t kUnboundedTree = SIZE_MAX;

// What a reader says when the tree it builds would pass maxTreeBytes.
inline std::string TreeBoundText(size_t maxTreeBytes) {
  return "The decoded tree passes its bound of " + std::to_string(maxTreeBytes) + " bytes.";
}

// True when a failure's text is that of a tree bound.
inline bool IsTreeBoundFailure(std::string_view message) {
  return message.find("The decoded tree passes its bound of ") != std::string_view::npos;
}

// True when root, the tree a reader builds (BindingProperty::TreeBytes),
// what appending to parent grows it by and the bytes of a text about to be
// added stay within maxTreeBytes. Readers ask before each node they add, so
// a tree never passes its bound by more than one node's small blocks.
inline bool TreeFits(const BindingProperty& root, const BindingProperty& parent,
                     size_t maxTreeBytes, size_t textBytes = 0) {
  if (maxTreeBytes == kUnboundedTree) return true;
  const size_t held = root.TreeBytes();
  if (held > maxTreeBytes) return false;
  const size_t room = maxTreeBytes - held;
  const size_t growth = parent.AppendGrowthBytes();
  return growth <= room && textBytes <= room - growth;
}

}  // namespace Kest
