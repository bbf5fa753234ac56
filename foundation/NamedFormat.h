// The named-field formatter: one pass over a template such as
// "Error decompressing chunk {#chunkId@hex}: {#error}" files every named
// argument, with its type, in a property map and turns the template into a
// positional one ("... chunk %1$016llX: %2") for `Format`.
//
// Inside braces: "#" right after "{" appends a type suffix to the name,
// "@hex"/"@str" choose a rendering, "!" hides the field (and trims the blank
// before it), "?text" prints text instead of an empty value, ":spec" adds a
// printf specification, "\" escapes the next character. "{{" and "}}" print
// one brace; "%%" stays "%%"; other "%" specifications outside braces are
// positional ones and are copied as written.
//
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/StructuredField.h"

namespace Kest {

// What one placeholder said, collected while walking it.
struct NamedFieldState {
  std::string name;
  std::string alternative;    // text after "?"
  std::string specification;  // after ":", or the whole "%..." of a printf placeholder
  std::string rendering;      // after "@"
  bool typed = false;         // "#"
  bool hidden = false;        // "!"
  bool hasAlternative = false;
  bool hasSpecification = false;
  bool printfPlaceholder = false;
  bool hasRendering = false;

  // Back to the state of a new placeholder, keeping the texts' storage.
  void Reset() {
    name.clear();
    alternative.clear();
    specification.clear();
    rendering.clear();
    typed = hidden = hasAlternative = hasSpecification = printfPlaceholder = hasRendering = false;
  }
};

// Walks `pattern`, appending the positional template to `positional` and
// filing named fields in `properties` (a later field of the same name
// replaces an earlier one). Field N takes `values[N - 1]`; a placeholder
// beyond `count` prints and files nothing; an unclosed one is dropped.
// Never fails. A null pattern appends nothing.
void FormatNamedFields(const char* pattern, const StructuredLogging::Field* values, size_t count,
                       std::string& positional, StructuredLogging::PropertyMap& properties);

// Renders placeholder number `fieldNumber` (1-based, at most the count of
// `values`) into `positional` and `properties`.
void RenderNamedField(const NamedFieldState& state, const StructuredLogging::Field* values,
                      size_t fieldNumber, std::string& positional,
                      StructuredLogging::PropertyMap& properties);

}  // namespace Kest
