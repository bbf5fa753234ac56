// JSON input: a JSON text becomes a value tree. Safe on any thread; each call
// has its own state.
#pragma once

#include <string>

namespace Kest {

class BindingResult;

// Parses text (up to its first NUL byte). Whitespace alone gives a successful
// empty value. Non-negative integers become unsigned, negative ones signed,
// numbers with a fraction or exponent and integers beyond 64 bits doubles. A
// repeated key reaches the same member: scalars replace, objects and arrays
// merge. A failure gives "Error: <reason> at offset <byte offset>."; nesting
// deeper than kMaxReaderDepth is one.
BindingResult ParseJson(const char* text);
BindingResult ParseJson(const std::string& text);

}  // namespace Kest
