// BindingWriter: the interface through which a value tree is written out.
// BindingProperty::Write walks a tree once and calls one operation per node;
// each implementation (JSON, YAML, MessagePack, text, console) produces its
// own format. A writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace Kest {

class BindingRegistry;
struct BindingEnumValue;

class BindingWriter {
public:
  virtual ~BindingWriter() = default;

  virtual void WriteEmpty() = 0;
  virtual void WriteBool(bool value) = 0;
  virtual void WriteSigned(int64_t value) = 0;
  virtual void WriteUnsigned(uint64_t value) = 0;
  virtual void WriteDouble(double value) = 0;
  // The text of a string value; it is not NUL-terminated.
  virtual void WriteString(std::string_view text) = 0;
  virtual void WriteBlob(const std::vector<uint8_t>& bytes) = 0;
  virtual void WriteEnum(const BindingEnumValue& value) = 0;
  // A collection of count elements: BeginElement(i), the element, EndElement(i)
  // for each, then EndCollection.
  virtual void BeginCollection(uint32_t count) = 0;
  virtual void BeginElement(uint32_t index) {}
  virtual void EndElement(uint32_t index) {}
  virtual void EndCollection() = 0;
  // A structure of count members in member order: BeginMember(name), the
  // value, EndMember(name) for each, then EndStructure.
  virtual void BeginStructure(uint32_t count) = 0;
  virtual void BeginMember(std::string_view name) = 0;
  virtual void EndMember(std::string_view name) {}
  virtual void EndStructure() = 0;
  // True once the writer's output passed the limit it was given: the walk
  // stops there (BindingProperty::Write starts no further element or
  // member), the writer closes nothing of what was open (the walk may have
  // stopped inside it), and what was made only tells that the limit was
  // passed.
  virtual bool Full() const { return false; }
};

// A walk that hands values to a writer: a value's Write, or values inside a
// frame that the walk writes around them.
using BindingWalk = std::function<void(BindingWriter&)>;

// No limit on a writer's output.
inline constexpr size_t kNoWriteLimit = SIZE_MAX;

// The name of an enumerator value as the writers print it: the registry's name
// for it, or null when there is no registry or no enumerator has the value.
const char* FindEnumName(const BindingRegistry* registry, const BindingEnumValue& value);

// The common enumeration rule: the name through writer.WriteString when one is
// found, otherwise the number through writer.WriteSigned.
void WriteEnumByNameOrNumber(BindingWriter& writer, const BindingRegistry* registry,
                             const BindingEnumValue& value);

}  // namespace Kest
