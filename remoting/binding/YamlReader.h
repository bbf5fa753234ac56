// YAML input through the libyaml event parser: one document becomes a value
// tree. Safe on any thread; each call has its own state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remoting/binding/ReaderLimits.h"

namespace Kest {

class BindingResult;

// Parses the whole of text. Untagged plain scalars become empty ("", "~",
// null words), numbers (strtod; whole numbers unsigned or signed), booleans
// (YAML 1.1 words) or strings; quoted scalars are strings; the standard tags
// str, int, float and bool convert explicitly. Anchors and aliases of
// mappings, sequences, scalars and keys are copied. Failures (multiple
// documents, cyclic, undefined or duplicate anchors, non-string keys,
// unsupported tags, bad numbers, parser errors, nesting deeper than
// kMaxReaderDepth, aliases expanding beyond kMaxYamlAliasNodes or
// kMaxYamlAliasBytes, a tree that would pass maxTreeBytes with
// TreeBoundText) give a failed result with the position in the message.
BindingResult ParseYaml(std::string_view text, size_t maxTreeBytes = kUnboundedTree);

// ParseYaml of the whole file at path; "Couldn't open file: <path>" when it
// cannot be opened, "Couldn't read file: <path>" when it cannot be read
// whole (a folder, a read error).
BindingResult ParseYamlFile(const std::string& path);

// Most nodes that aliases of one document may copy in total: a few nested
// aliases ("billion laughs") would otherwise expand a small document into
// gigabytes. 100,000 nodes is far beyond what any settings file or request
// body copies.
inline constexpr uint64_t kMaxYamlAliasNodes = 100000;
// Most bytes (texts, blobs, member names and keys) that aliases of one
// document may copy in total: few aliases of one long text would otherwise
// expand a request body of kilobytes into hundreds of megabytes. 4 MiB is
// far beyond what any settings file or request body copies.
inline constexpr uint64_t kMaxYamlAliasBytes = 4 * 1024 * 1024;

}  // namespace Kest
