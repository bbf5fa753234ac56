// YAML output of value trees through the libyaml emitter, plain or with
// colour marks turned into ANSI 256-colour sequences. Safe on any thread for
// trees that thread owns.
#pragma once

#include <string>

#include "foundation/Failure.h"
#include "remoting/binding/BindingWriter.h"

namespace Kest {

class BindingProperty;
class BindingRegistry;
class BindingResult;

// The YAML text of value: indent 4, no line wrapping, string values
// double-quoted, doubles with six decimals. Keys are plain, except those a
// YAML 1.1 or 1.2 reader would read as something other than their text
// ("true", "no", "null", "~", "12", "1.5", "0x1F", "2001-01-01", "<<", ...),
// which are single-quoted, as libyaml quotes keys that cannot be plain. Lines end with CR LF when
// lineBreak is "\r\n", CR when it starts with "\r", LF otherwise. With
// explicitDocument the text starts with "---". An empty value gives the
// empty text, and so does a value that cannot be written: a text or member
// name that is not UTF-8 (YAML text is Unicode), or an emitter error.
std::string WriteYaml(const BindingProperty& value, const BindingRegistry* registry,
                      const char* lineBreak, bool explicitDocument);

// Codes of the failures of the writers below.
enum YamlWriteFailure : int32_t {
  // A text or member name that is not UTF-8.
  kYamlTextNotUtf8 = 1,
  // The emitter refused an event or its output.
  kYamlEmitterFailed = 2,
};

// WriteYaml's text, or why the value cannot be written: "A text that is not
// UTF-8 cannot be written as YAML" or "A member name that is not UTF-8 cannot
// be written as YAML" (kYamlTextNotUtf8), "The YAML emitter failed: <its
// problem>" (kYamlEmitterFailed). An empty value gives the empty text.
MaybeType<Failure, std::string> WriteYamlText(const BindingProperty& value,
                                              const BindingRegistry* registry,
                                              const char* lineBreak, bool explicitDocument);

// WriteYamlText (or with coloured, WriteColouredYaml's text) of what walk
// writes, made only until it passes limit bytes: a text longer than limit
// was cut there.
MaybeType<Failure, std::string> WriteYamlWalk(const BindingWalk& walk,
                                              const BindingRegistry* registry,
                                              const char* lineBreak, bool explicitDocument,
                                              bool coloured, size_t limit);

// As WriteYaml with every scalar coloured; the emitter's default line break
// is kept unless lineBreak starts with "\r" or "\n".
std::string WriteColouredYaml(const BindingProperty& value, const BindingRegistry* registry,
                              const char* lineBreak, bool explicitDocument);

// The coloured YAML of a successful result's value; for a failed one the
// plain YAML of its {"error": ...} value in the colour of failures.
std::string WriteColouredYamlResult(const BindingResult& result, const BindingRegistry* registry,
                                    const char* lineBreak, bool explicitDocument);
// The same, or why it cannot be written (as WriteYamlText).
MaybeType<Failure, std::string> WriteColouredYamlResultText(const BindingResult& result,
                                                            const BindingRegistry* registry,
                                                            const char* lineBreak,
                                                            bool explicitDocument);

// Writes WriteYaml of value to the file at path (replacing it). Returns no
// failure on success; "Failed to serialize BindingProperty." for an empty
// text, followed by WriteYamlText's reason (and its code) for a value that
// cannot be written (no file is made in either case), "Couldn't open file:
// <path>" and "Couldn't write file: <path>" (also when closing fails)
// otherwise.
Failure WriteYamlFile(const std::string& path, const BindingProperty& value,
                      const BindingRegistry* registry, const char* lineBreak,
                      bool explicitDocument);

}  // namespace Kest
