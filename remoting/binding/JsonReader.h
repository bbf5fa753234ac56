// JSON input: a JSON text becomes a value tree. Safe on any thread; each call
// has its own state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "remoting/binding/ReaderLimits.h"

namespace Kest {

class BindingResult;

// Parses the whole text; a NUL byte outside a string is a syntax error like
// any other stray byte (the const char* form reads up to its NUL). Whitespace
// alone gives a successful empty value. An escaped NUL ("\u0000") is read;
// texts and names end there, as every text of a value does. Non-negative
// integers become unsigned, negative ones signed, numbers with a fraction or
// exponent and integers beyond 64 bits doubles. A repeated key reaches the
// same member: scalars replace, objects and arrays merge. A failure gives
// "Error: <reason> at offset <byte offset>."; nesting deeper than
// kMaxReaderDepth is one. Texts are not checked for UTF-8 (nor are those of
// the MessagePack reader): a store that must hold only UTF-8, such as the
// install settings, refuses other text itself. Once the tree would pass
// maxTreeBytes it fails with TreeBoundText ("Error: The decoded tree passes
// its bound of N bytes at offset <offset>.").
BindingResult ParseJson(std::string_view text, size_t maxTreeBytes = kUnboundedTree);
BindingResult ParseJson(const char* text);
BindingResult ParseJson(const std::string& text);

}  // namespace Kest
