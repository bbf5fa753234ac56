// JSON output of value trees (pretty and compact) and a builder of one flat
// JSON object. Functions are safe on any thread for trees that thread owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "remoting/binding/BindingWriter.h"

namespace Kest {

class BindingProperty;
class BindingRegistry;

// The JSON text of value: pretty (four-space indents, one element or member
// per line, lines ended by lineBreak) when lineBreak is given and not empty,
// compact otherwise. An empty value gives the empty text. Enumerations are
// written by name when registry (may be null) knows them; blobs as base64;
// doubles that are not finite as null.
std::string WriteJson(const BindingProperty& value, const BindingRegistry* registry,
                      const char* lineBreak);
// The same text of what walk writes, made only until it passes limit bytes:
// a text longer than limit was cut there.
std::string WriteJsonWalk(const BindingWalk& walk, const BindingRegistry* registry,
                          const char* lineBreak, size_t limit);

// Writes one flat JSON object without a value tree:
// StartObject, Add... (key, then value), EndObject, GetText.
class JsonObjectBuilder {
public:
  explicit JsonObjectBuilder(const BindingRegistry* registry = nullptr);
  ~JsonObjectBuilder();
  JsonObjectBuilder(const JsonObjectBuilder&) = delete;
  JsonObjectBuilder& operator=(const JsonObjectBuilder&) = delete;

  void StartObject();
  void AddString(const char* key, const std::string& text);
  void AddUnsigned(const char* key, uint32_t value);
  void AddUnsigned64(const char* key, uint64_t value);
  void AddBool(const char* key, bool value);
  void EndObject();
  // The text written so far.
  std::string GetText() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Kest
